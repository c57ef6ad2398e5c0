#include "engines/snapshot/SnapshotFunctions.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/Log.h"
#include "platform/Token.h"

bool VssInit(CBackupVss** vss) {
    if (!vss) return false;
    // The table is a plain-function boundary: the context travels as a raw
    // pointer until VssFree takes it back.
    *vss = std::make_unique<CBackupVss>().release();
    return true;
}

bool VssFree(CBackupVss* vss) {
    if (!vss) return false;
    std::unique_ptr<CBackupVss> owned(vss);
    owned->DeleteSnapshots();
    return true;
}

bool VssCreateSnapshot(CBackupVss* vss, const std::string& path) { return vss && vss->CreateSnapshot(path); }

bool VssDeleteSnapshots(CBackupVss* vss) {
    if (vss) vss->DeleteSnapshots();
    return true;
}

bool VssGetFileSize(CBackupVss* vss, const std::string& path, int64_t* size) {
    return vss && size && vss->SendFileSize(path, size);
}

bool VssGetFileAttributesEx(CBackupVss* vss, const std::string& path, FILEATTRIBUTEDATA* data) {
    return vss && data && vss->GetFileAttributesEx(path, data);
}

bool VssGetFileTime(CBackupVss* vss, const std::string& path, int64_t* creationTime, int64_t* lastWriteTime) {
    return vss && creationTime && lastWriteTime && vss->GetFileTime(path, creationTime, lastWriteTime);
}

bool VssOpenFile(CBackupVss* vss, const std::string& path, SnapshotFileHandle* handle) {
    return vss && handle && vss->OpenFileHandle(path, handle);
}

bool VssSetProcessId(CBackupVss* vss, pid_t pid) {
    if (!vss) return false;
    vss->SetProcessId(pid);
    return true;
}

bool VssReadFile(CBackupVss* vss, SnapshotFileHandle* handle, void** buffer, int32_t* length, uint32_t* read) {
    if (!length || !read) return false;
    if (!vss || *length < 0 || !buffer || !*buffer || !handle || *handle < 0) {
        *length = 0;
        *read = 0xFFFFFFFFu;
        LogInfo("VssReadFile: invalid state for read");
        return false;
    }
    // One call fills the whole count unless the file ends first, so the
    // streams above never mistake a short read for the end.
    char* at = static_cast<char*>(*buffer);
    size_t done = 0;
    const size_t want = static_cast<size_t>(*length);
    while (done < want) {
        const ssize_t got = ::read(*handle, at + done, want - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            *read = static_cast<uint32_t>(done);
            return false;
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    *read = static_cast<uint32_t>(done);
    return true;
}

bool VssSetFilePointer(CBackupVss* vss, SnapshotFileHandle* handle, int64_t* offset) {
    if (!vss || !handle || !offset || *offset < 0 || *handle < 0) return false;
    return ::lseek(*handle, static_cast<off_t>(*offset), SEEK_SET) == static_cast<off_t>(*offset);
}

bool VssEnumerateDirectory(CBackupVss* vss, const std::string& folder, std::vector<LOCALDIRITEM>* list) {
    return vss && list && vss->EnumerateDirectory(folder, list);
}

bool VssImpersonate(CBackupVss* vss) {
    if (!vss) return false;
    const auto token = vss->UserToken();
    if (!token || platform::ImpersonateToken(*token) != 0) {
        LogInfo("Impersonate user failed PID : %d", static_cast<int>(vss->ProcessId()));
        return false;
    }
    return true;
}

void FillSnapshotFunctions(CSnapshotFunctionTable& table) {
    table.m_fQMVSS_Init = VssInit;
    table.m_fQMVSS_Free = VssFree;
    table.m_fQMVSS_CreateSnapshot = VssCreateSnapshot;
    table.m_fQMVSS_DeleteSnapshots = VssDeleteSnapshots;
    table.m_fQMVSS_GetFileSize = VssGetFileSize;
    table.m_fQMVSS_GetFileAttributesEx = VssGetFileAttributesEx;
    table.m_fQMVSS_GetFileTime = VssGetFileTime;
    table.m_fQMVSS_OpenFile = VssOpenFile;
    table.m_fQMVSS_SetProcessId = VssSetProcessId;
    table.m_fQMVSS_ReadFile = VssReadFile;
    table.m_fQMVSS_SetFilePointer = VssSetFilePointer;
    table.m_fQMVSS_EnumerateDirectory = VssEnumerateDirectory;
    table.m_fQMVSS_Impersonate = VssImpersonate;
}
