// The engine's snapshot function table: thirteen plain functions, each
// taking the engine's snapshot context first, in the order the engine keeps
// them. Five of the types (size, time, open, seek, read) are declared with
// the streams in core/EngineServices.h; the others are here.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/EngineServices.h"
#include "engines/snapshot/BackupVss.h"

using QMVSS_InitFn = bool (*)(CBackupVss** vss);
using QMVSS_FreeFn = bool (*)(CBackupVss* vss);
using QMVSS_CreateSnapshotFn = bool (*)(CBackupVss* vss, const std::string& path);
using QMVSS_DeleteSnapshotsFn = bool (*)(CBackupVss* vss);
using QMVSS_GetFileAttributesExFn = bool (*)(CBackupVss* vss, const std::string& path, FILEATTRIBUTEDATA* data);
using QMVSS_SetProcessIdFn = bool (*)(CBackupVss* vss, pid_t pid);
using QMVSS_EnumerateDirectoryFn = bool (*)(CBackupVss* vss, const std::string& folder,
                                            std::vector<LOCALDIRITEM>* list);
using QMVSS_ImpersonateFn = bool (*)(CBackupVss* vss);

// The whole table. The five members the streams use come from
// CSnapshotFunctions; an engine carries this record and fills it with
// FillSnapshotFunctions.
struct CSnapshotFunctionTable : CSnapshotFunctions {
    QMVSS_InitFn m_fQMVSS_Init = nullptr;
    QMVSS_FreeFn m_fQMVSS_Free = nullptr;
    QMVSS_CreateSnapshotFn m_fQMVSS_CreateSnapshot = nullptr;
    QMVSS_DeleteSnapshotsFn m_fQMVSS_DeleteSnapshots = nullptr;
    // m_fQMVSS_GetFileSize
    QMVSS_GetFileAttributesExFn m_fQMVSS_GetFileAttributesEx = nullptr;
    // m_fQMVSS_GetFileTime, m_fQMVSS_OpenFile
    QMVSS_SetProcessIdFn m_fQMVSS_SetProcessId = nullptr;
    // m_fQMVSS_ReadFile, m_fQMVSS_SetFilePointer
    QMVSS_EnumerateDirectoryFn m_fQMVSS_EnumerateDirectory = nullptr;
    QMVSS_ImpersonateFn m_fQMVSS_Impersonate = nullptr;
};

// The thirteen operations. Each answers false for a null context or a null
// out pointer.
//
// A new empty context into *vss (process 0); false for a null out pointer.
bool VssInit(CBackupVss** vss);
// Deletes the snapshots, then the context.
bool VssFree(CBackupVss* vss);
bool VssCreateSnapshot(CBackupVss* vss, const std::string& path);
bool VssDeleteSnapshots(CBackupVss* vss);
bool VssGetFileSize(CBackupVss* vss, const std::string& path, int64_t* size);
bool VssGetFileAttributesEx(CBackupVss* vss, const std::string& path, FILEATTRIBUTEDATA* data);
bool VssGetFileTime(CBackupVss* vss, const std::string& path, int64_t* creationTime, int64_t* lastWriteTime);
bool VssOpenFile(CBackupVss* vss, const std::string& path, SnapshotFileHandle* handle);
// Stores the process whose user the context impersonates and reads its
// token; true.
bool VssSetProcessId(CBackupVss* vss, pid_t pid);
// Reads until *length bytes are in or the file ends; *read gets the count.
// A negative length, a null buffer or a null or invalid handle sets *length
// to 0 and *read to 0xFFFFFFFF, is logged, and answers false.
bool VssReadFile(CBackupVss* vss, SnapshotFileHandle* handle, void** buffer, int32_t* length, uint32_t* read);
bool VssSetFilePointer(CBackupVss* vss, SnapshotFileHandle* handle, int64_t* offset);
bool VssEnumerateDirectory(CBackupVss* vss, const std::string& folder, std::vector<LOCALDIRITEM>* list);
// The calling thread takes on the stored token of the requested process;
// false, logged, when there is none or the switch fails.
bool VssImpersonate(CBackupVss* vss);

// Points every member of the table at the operations above (the context is
// left as it is).
void FillSnapshotFunctions(CSnapshotFunctionTable& table);
