#include "support/FakeCloudDrive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/EncryptedStream.h"
#include "core/Log.h"
#include "core/StreamChain.h"
#include "core/Utils.h"
#include "drives/BackupLayout.h"
#include "drives/SourceCheck.h"

namespace fakedrive {
namespace {

std::string Parent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

std::string Leaf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/" or "/name/..." without empty, "." or ".." components.
bool ValidPath(const std::string& path) {
    if (path == "/") return true;
    if (path.empty() || path[0] != '/' || path.back() == '/') return false;
    for (size_t start = 1; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

bool Below(const std::string& path, const std::string& folder) {
    if (folder == "/") return path.size() > 1;
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// A source read from memory: the chains' innermost stream.
class CMemoryStream : public CGenericStream {
public:
    explicit CMemoryStream(const std::string& bytes) : m_bytes(bytes) {}
    bool ReadRaw(void* buffer, int* length) override {
        if (!length || *length < 0) return false;
        const size_t n = std::min(m_bytes.size() - m_at, static_cast<size_t>(*length));
        std::memcpy(buffer, m_bytes.data() + m_at, n);
        m_at += n;
        *length = static_cast<int>(n);
        m_eof = m_at >= m_bytes.size();
        return true;
    }
    // As a file's stream: the end is known once a read reached it, so an
    // empty source still gets one read (a compressed empty file has bytes).
    bool IsEOF() override { return m_eof; }
    int64_t Position() const { return static_cast<int64_t>(m_at); }

private:
    const std::string& m_bytes;
    size_t m_at = 0;
    bool m_eof = false;
};

// Every chunk of a chain, appended.
bool Drain(CGenericStream& top, std::string& out) {
    std::vector<char> buffer(static_cast<size_t>(top.GetBufferSize()));
    while (!top.IsEOF()) {
        int length = 0;
        if (!top.Read(buffer.data(), &length) || length < 0) return false;
        out.append(buffer.data(), static_cast<size_t>(length));
    }
    return true;
}

}  // namespace

// --- the store ---------------------------------------------------------------

FakeCloudStore::FakeCloudStore() { m_nodes["/"].directory = true; }

bool FakeCloudStore::PutLocked(const std::string& path, FakeNode node) {
    if (!ValidPath(path) || path == "/") return false;
    for (std::string folder = Parent(path); folder != "/"; folder = Parent(folder)) {
        auto& above = m_nodes[folder];
        if (!above.directory && !above.bytes.empty()) return false;
        above.directory = true;
    }
    m_nodes[path] = std::move(node);
    return true;
}

bool FakeCloudStore::PutStored(const std::string& path, const std::string& bytes, int32_t modifyTime) {
    std::lock_guard<std::mutex> g(m_lock);
    return PutLocked(path, FakeNode{false, bytes, modifyTime});
}

bool FakeCloudStore::MakeFolder(const std::string& path) {
    std::lock_guard<std::mutex> g(m_lock);
    if (path == "/") return true;
    const auto found = m_nodes.find(path);
    if (found != m_nodes.end()) return found->second.directory;
    return PutLocked(path, FakeNode{true, {}, 0});
}

bool FakeCloudStore::GetStored(const std::string& path, std::string& bytes) const {
    std::lock_guard<std::mutex> g(m_lock);
    const auto found = m_nodes.find(path);
    if (found == m_nodes.end() || found->second.directory) return false;
    bytes = found->second.bytes;
    return true;
}

bool FakeCloudStore::Exists(const std::string& path) const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_nodes.count(path) != 0;
}

bool FakeCloudStore::IsFolder(const std::string& path) const {
    std::lock_guard<std::mutex> g(m_lock);
    const auto found = m_nodes.find(path);
    return found != m_nodes.end() && found->second.directory;
}

std::vector<std::string> FakeCloudStore::Paths() const {
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<std::string> out;
    for (const auto& [path, node] : m_nodes)
        if (path != "/") out.push_back(path);
    return out;
}

bool FakeCloudStore::Remove(const std::string& path) {
    std::lock_guard<std::mutex> g(m_lock);
    if (path == "/" || !m_nodes.count(path)) return false;
    for (auto it = m_nodes.begin(); it != m_nodes.end();)
        it = it->first == path || Below(it->first, path) ? m_nodes.erase(it) : std::next(it);
    return true;
}

void FakeCloudStore::SetQuota(int32_t total, int32_t used) {
    std::lock_guard<std::mutex> g(m_lock);
    m_quotaTotal = total;
    m_quotaUsed = used;
}

void FakeCloudStore::SetByteLimit(int64_t limit) {
    std::lock_guard<std::mutex> g(m_lock);
    m_byteLimit = limit;
}

void FakeCloudStore::SetLatestCursor(const std::string& cursor) {
    std::lock_guard<std::mutex> g(m_lock);
    m_latestCursor = cursor;
}

void FakeCloudStore::SetChanges(const std::string& cursor, const std::string& text) {
    std::lock_guard<std::mutex> g(m_lock);
    m_changes[cursor] = text;
}

void FakeCloudStore::Fail(FakeOp op, int error, int times, const std::string& path, int64_t afterBytes) {
    std::lock_guard<std::mutex> g(m_lock);
    m_faults.push_back(FaultRule{op, error, times, path, afterBytes});
}

void FakeCloudStore::ClearFaults() {
    std::lock_guard<std::mutex> g(m_lock);
    m_faults.clear();
}

int FakeCloudStore::TakeFault(FakeOp op, const std::string& path, int64_t endByte) {
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        if (it->op != op || it->remaining <= 0) continue;
        if (!it->path.empty() && path != it->path && !Below(path, it->path)) continue;
        if (endByte >= 0 && endByte <= it->afterBytes) continue;
        const int error = it->error;
        if (--it->remaining == 0) m_faults.erase(it);
        return error;
    }
    return 0;
}

void FakeCloudStore::Record(const std::string& call) {
    std::lock_guard<std::mutex> g(m_lock);
    m_calls.push_back(call);
}

std::vector<std::string> FakeCloudStore::Calls() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_calls;
}

void FakeCloudStore::ClearCalls() {
    std::lock_guard<std::mutex> g(m_lock);
    m_calls.clear();
}

int FakeCloudStore::CountCalls(const std::string& prefix) const {
    std::lock_guard<std::mutex> g(m_lock);
    int n = 0;
    for (const std::string& call : m_calls) n += call.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return n;
}

// --- the drive ---------------------------------------------------------------

FakeCloudDrive::FakeCloudDrive(std::shared_ptr<FakeCloudStore> store) : m_store(std::move(store)) {}

STREAMCHAINOPTIONS FakeCloudDrive::ChainOptions(bool raw, const std::string& name) const {
    STREAMCHAINOPTIONS options;
    options.compress = m_bCompress && !raw;
    options.key = raw ? nullptr : Key();
    options.namesInClear = m_bUnencryptedNames;
    options.name = name;
    options.bufferSize = m_store->chunkSize;
    return options;
}

bool FakeCloudDrive::PlantFile(const std::string& path, const std::string& plain, const std::string& realName,
                               int32_t modifyTime) {
    CMemoryStream source(plain);
    CStreamChain chain;
    std::string stored;
    if (!Drain(chain.BuildUpload(source, ChainOptions(false, realName)), stored)) return false;
    return m_store->PutStored(path, stored, modifyTime);
}

bool FakeCloudDrive::PlantFolder(const std::string& path, const std::string& realName) {
    if (!m_store->MakeFolder(path)) return false;
    if (!EncryptsNames()) return true;
    std::string header(kMaxIndexRecordSize + 64, '\0');
    int capacity = static_cast<int>(header.size());
    if (!WriteEncryptionHeader(realName, header.data(), &capacity, m_pKey->bytes)) return false;
    header.resize(static_cast<size_t>(capacity));
    return m_store->PutStored((path == "/" ? "" : path) + "/" + kIndexFileName, header);
}

bool FakeCloudDrive::ReadBack(const std::string& path, std::string& plain) {
    std::string stored;
    if (!m_store->GetStored(path, stored)) return false;
    CMemoryStream source(stored);
    CStreamChain chain;
    plain.clear();
    return Drain(chain.BuildDownload(source, ChainOptions(false, std::string())), plain);
}

bool FakeCloudDrive::SetUserName(const std::string& account, int) {
    m_store->Record("SetUserName");
    {
        std::lock_guard<std::mutex> g(m_store->m_lock);
        if (const int error = m_store->TakeFault(FakeOp::Auth, "/")) {
            m_nLastError = error;
            return false;
        }
    }
    m_strAccountName.clear();
    if (account.empty()) return false;
    m_strAccountName = account;
    return true;
}

bool FakeCloudDrive::SetTokens(const std::string&, const std::string* refreshToken) {
    if (refreshToken) m_refreshToken = *refreshToken;
    return true;
}

bool FakeCloudDrive::CheckRemoteChanges(const std::string&, bool& changed) {
    changed = false;
    return true;
}

bool FakeCloudDrive::CreateDirectory(const std::string& path, std::string_view realName) {
    m_nLastError = eDriveOK;
    m_store->Record("CreateDirectory " + path);
    {
        std::lock_guard<std::mutex> g(m_store->m_lock);
        if (const int error = m_store->TakeFault(FakeOp::CreateDirectory, path)) {
            m_nLastError = error;
            return false;
        }
    }
    if (!ValidPath(path) || !m_store->MakeFolder(path)) return false;
    if (!EncryptsNames() || realName.empty()) return true;
    return PlantFolder(path, std::string(realName));
}

bool FakeCloudDrive::CreateFolder(const std::string& path) {
    m_nLastError = eDriveOK;
    m_store->Record("CreateFolder " + path);
    {
        std::lock_guard<std::mutex> g(m_store->m_lock);
        if (const int error = m_store->TakeFault(FakeOp::CreateDirectory, path)) {
            m_nLastError = error;
            return false;
        }
    }
    return ValidPath(path) && m_store->MakeFolder(path);
}

std::string FakeCloudDrive::HeaderHex(const std::string& path, const FakeNode& node) const {
    const std::string* bytes = &node.bytes;
    std::string index;
    if (node.directory) {
        const auto found = m_store->m_nodes.find((path == "/" ? "" : path) + "/" + kIndexFileName);
        if (found == m_store->m_nodes.end() || found->second.directory) return {};
        index = found->second.bytes;
        bytes = &index;
    }
    std::string text;
    const int length = static_cast<int>(std::min<size_t>(bytes->size(), kMaxIndexRecordSize));
    if (EncryptionHeaderToHex(text, bytes->data(), length) < 0)
        return BytesToHexString(bytes->data(), static_cast<size_t>(length));
    return text;
}

bool FakeCloudDrive::ListDirectory(const std::string& path, DriveItemList& items, int flags, bool rawNames) {
    m_nLastError = eDriveOK;
    m_store->Record("ListDirectory " + path);
    if ((flags & 3) == 3 || !ValidPath(path)) return false;
    std::lock_guard<std::mutex> g(m_store->m_lock);
    if (const int error = m_store->TakeFault(FakeOp::List, path)) {
        m_nLastError = error;
        return false;
    }
    const auto folder = m_store->m_nodes.find(path);
    if (folder == m_store->m_nodes.end() || !folder->second.directory) {
        m_nLastError = eDriveNotFound;
        return false;
    }
    const bool realNames = !rawNames && !m_bUnencryptedNames;
    const std::string prefix = path == "/" ? "/" : path + "/";
    DriveItemList listed;
    for (auto it = m_store->m_nodes.upper_bound(prefix); it != m_store->m_nodes.end(); ++it) {
        if (it->first.compare(0, prefix.size(), prefix) != 0) break;
        if (it->first.find('/', prefix.size()) != std::string::npos) continue;
        const std::string name = it->first.substr(prefix.size());
        if (!it->second.directory && IsCloudServiceFileName(name, m_pKey && realNames)) continue;
        DRIVEITEM item;
        item.name = name;
        item.realname = name;
        item.directory = it->second.directory;
        item.filesize = it->second.directory ? 0 : static_cast<int64_t>(it->second.bytes.size());
        item.modifytime = it->second.modifyTime;
        if (realNames && !DetermineRealName(item, HeaderHex(it->first, it->second))) {
            if (m_nLastError == eDriveWrongKey) {
                LogMessage(eLogError, "Wrong key detected. Stopping backup/restore.");
                return false;
            }
            continue;
        }
        listed.push_back(std::move(item));
    }
    items.splice(items.end(), listed);
    return true;
}

bool FakeCloudDrive::GetItemInfo(const std::string& path, int flags, DRIVEITEM& item, bool rawNames, bool force) {
    m_nLastError = eDriveOK;
    m_store->Record("GetItemInfo " + path);
    if (((flags & 8) && !force) || !ValidPath(path)) return false;
    std::lock_guard<std::mutex> g(m_store->m_lock);
    if (const int error = m_store->TakeFault(FakeOp::ItemInfo, path)) {
        m_nLastError = error;
        return false;
    }
    const auto found = m_store->m_nodes.find(path);
    if (found == m_store->m_nodes.end()) {
        m_nLastError = eDriveNotFound;
        return false;
    }
    item = DRIVEITEM{};
    item.name = path == "/" ? std::string() : Leaf(path);
    item.realname = item.name;
    item.directory = found->second.directory;
    item.filesize = found->second.directory ? 0 : static_cast<int64_t>(found->second.bytes.size());
    item.modifytime = found->second.modifyTime;
    if (item.directory) {
        const std::string prefix = path == "/" ? "/" : path + "/";
        const auto next = m_store->m_nodes.upper_bound(prefix);
        item.haschildren = next != m_store->m_nodes.end() && next->first.compare(0, prefix.size(), prefix) == 0;
    }
    // An item query fills the record whether or not its real name was found.
    if (!rawNames && !m_bUnencryptedNames && !DetermineRealName(item, HeaderHex(path, found->second)))
        item.realname = item.name;
    return true;
}

bool FakeCloudDrive::ItemExists(const std::string& path, bool& exists, bool rawNames) {
    m_store->Record("ItemExists " + path);
    DRIVEITEM item;
    exists = GetItemInfo(path, 0, item, rawNames, false);
    return exists || m_nLastError == eDriveNotFound;
}

bool FakeCloudDrive::IsDirectoryEmpty(const std::string& path, bool& empty, bool rawNames) {
    m_store->Record("IsDirectoryEmpty " + path);
    DriveItemList items;
    if (!ListDirectory(path, items, 0, rawNames)) {
        empty = m_nLastError == eDriveNotFound;
        return empty;
    }
    empty = items.empty();
    return true;
}

bool FakeCloudDrive::RemoveEntry(const char* operation, const std::string& path, bool folder) {
    m_nLastError = eDriveOK;
    m_store->Record(std::string(operation) + " " + path);
    if (!ValidPath(path) || path == "/") return false;
    std::lock_guard<std::mutex> g(m_store->m_lock);
    if (const int error = m_store->TakeFault(FakeOp::Delete, path)) {
        m_nLastError = error;
        return false;
    }
    const auto found = m_store->m_nodes.find(path);
    if (found == m_store->m_nodes.end() || found->second.directory != folder) {
        m_nLastError = eDriveNotFound;
        return false;
    }
    for (auto it = m_store->m_nodes.begin(); it != m_store->m_nodes.end();)
        it = it->first == path || Below(it->first, path) ? m_store->m_nodes.erase(it) : std::next(it);
    return true;
}

bool FakeCloudDrive::DeleteDirectory(const std::string& path, int) { return RemoveEntry("DeleteDirectory", path, true); }
bool FakeCloudDrive::DeleteFile(const std::string& path, int) { return RemoveEntry("DeleteFile", path, false); }

bool FakeCloudDrive::MoveEntry(const char* operation, const std::string& from, const std::string& to) {
    m_nLastError = eDriveOK;
    m_store->Record(std::string(operation) + " " + from + " -> " + to);
    if (!ValidPath(from) || !ValidPath(to) || from == "/" || to == "/" || Below(to, from)) return false;
    std::lock_guard<std::mutex> g(m_store->m_lock);
    if (const int error = m_store->TakeFault(FakeOp::Move, from)) {
        m_nLastError = error;
        return false;
    }
    if (!m_store->m_nodes.count(from)) {
        m_nLastError = eDriveNotFound;
        return false;
    }
    if (m_store->m_nodes.count(to)) return false;
    std::map<std::string, FakeNode> moved;
    for (auto it = m_store->m_nodes.begin(); it != m_store->m_nodes.end();) {
        if (it->first == from || Below(it->first, from)) {
            moved[to + it->first.substr(from.size())] = std::move(it->second);
            it = m_store->m_nodes.erase(it);
        } else {
            ++it;
        }
    }
    bool ok = true;
    for (auto& [path, node] : moved) ok = m_store->PutLocked(path, std::move(node)) && ok;
    return ok;
}

bool FakeCloudDrive::MoveFile(const std::string& from, const std::string& to) { return MoveEntry("MoveFile", from, to); }
bool FakeCloudDrive::MoveDirectory(const std::string& from, const std::string& to) {
    return MoveEntry("MoveDirectory", from, to);
}

bool FakeCloudDrive::RenameDirectory(const std::string& path, const std::string& newName) {
    if (!EncryptsNames()) return MoveEntry("RenameDirectory", path, Parent(path) + (Parent(path) == "/" ? "" : "/") + newName);
    m_store->Record("RenameDirectory " + path + " -> " + newName);
    if (!m_store->IsFolder(path)) {
        m_nLastError = eDriveNotFound;
        return false;
    }
    return PlantFolder(path, newName);
}

bool FakeCloudDrive::RenameFile(const std::string& path, const std::string& newName) {
    return MoveEntry("RenameFile", path, Parent(path) + (Parent(path) == "/" ? "" : "/") + newName);
}

bool FakeCloudDrive::GetQuota(int& total, int& used, bool cachedOnly) {
    m_nLastError = eDriveOK;
    m_store->Record(cachedOnly ? "GetQuota cached" : "GetQuota");
    if (cachedOnly) return CachedQuota(total, used);
    std::lock_guard<std::mutex> g(m_store->m_lock);
    if (const int error = m_store->TakeFault(FakeOp::Quota, "/")) {
        m_nLastError = error;
        return false;
    }
    total = m_nCachedQuotaTotal = m_store->m_quotaTotal;
    used = m_nCachedQuotaUsed = m_store->m_quotaUsed;
    return true;
}

std::string FakeCloudDrive::GetChanges(const std::string& cursor, const std::string&) {
    m_nLastError = eDriveOK;
    m_store->Record("GetChanges " + cursor);
    std::lock_guard<std::mutex> g(m_store->m_lock);
    if (const int error = m_store->TakeFault(FakeOp::Changes, "/")) {
        m_nLastError = error;
        return {};
    }
    const auto found = m_store->m_changes.find(cursor);
    return found == m_store->m_changes.end() ? std::string() : found->second;
}

std::string FakeCloudDrive::GetLatestCursor(const std::string&) {
    m_store->Record("GetLatestCursor");
    std::lock_guard<std::mutex> g(m_store->m_lock);
    if (const int error = m_store->TakeFault(FakeOp::Cursor, "/")) {
        m_nLastError = error;
        return {};
    }
    return m_store->m_latestCursor;
}

bool FakeCloudDrive::DownloadRange(const std::string& path, int64_t offset, void* buffer, int* length,
                                   bool* endOfFile) {
    if (!length || *length < 0 || offset < 0) return false;
    std::lock_guard<std::mutex> g(m_store->m_lock);
    const auto found = m_store->m_nodes.find(path);
    if (found == m_store->m_nodes.end() || found->second.directory) {
        m_nLastError = eDriveNotFound;
        return false;
    }
    const std::string& bytes = found->second.bytes;
    const auto from = static_cast<size_t>(std::min<int64_t>(offset, static_cast<int64_t>(bytes.size())));
    const size_t n = std::min(bytes.size() - from, static_cast<size_t>(*length));
    if (const int error = m_store->TakeFault(FakeOp::Download, path, static_cast<int64_t>(from + n))) {
        m_nLastError = error;
        return false;
    }
    std::memcpy(buffer, bytes.data() + from, n);
    *length = static_cast<int>(n);
    if (endOfFile) *endOfFile = from + n >= bytes.size();
    return true;
}

bool FakeCloudDrive::DownloadFile(const std::string& path, const std::string& local, bool raw, bool) {
    m_nLastError = eDriveOK;
    m_store->Record("DownloadFile " + path);
    int32_t time = 0;
    {
        std::lock_guard<std::mutex> g(m_store->m_lock);
        const auto found = m_store->m_nodes.find(path);
        if (found == m_store->m_nodes.end() || found->second.directory) {
            m_nLastError = eDriveNotFound;
            return false;
        }
        time = found->second.modifyTime;
    }
    COnlineStream source(this, path);
    CStreamChain chain;
    CGenericStream& top = chain.BuildDownload(source, ChainOptions(raw, std::string()));
    // Written beside the target and renamed over it only when complete.
    std::string temp = GetParentPath(local) + "/.fake-download-XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return false;
    std::vector<char> buffer(static_cast<size_t>(top.GetBufferSize()));
    bool ok = true;
    while (ok && !top.IsEOF()) {
        if (Ask(eDriveTransferPosition, source.GetBytesReceived()) != 0) {
            m_nLastError = eDriveNetwork;
            ok = false;
            break;
        }
        int length = 0;
        ok = top.Read(buffer.data(), &length) && length >= 0 &&
             ::write(fd, buffer.data(), static_cast<size_t>(length)) == length;
    }
    if (ok) Ask(eDriveTransferPosition, source.GetBytesReceived());
    ::close(fd);
    if (ok && time > 0) {
        struct timespec times[2] = {{time, 0}, {time, 0}};
        ::utimensat(AT_FDCWD, temp.c_str(), times, 0);
    }
    if (!ok || ::rename(temp.c_str(), local.c_str()) != 0) {
        if (m_nLastError == eDriveOK) m_nLastError = eDriveNetwork;
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

bool FakeCloudDrive::_UploadFileChunk(const std::string& path, int64_t offset, const void* data, int size, bool last,
                                      int fileTime, bool, int64_t) {
    std::lock_guard<std::mutex> g(m_store->m_lock);
    if (offset == 0) {
        m_sessionPath = path;
        m_sessionBytes.clear();
        m_sessionTime = fileTime;
    }
    if (path != m_sessionPath || offset != static_cast<int64_t>(m_sessionBytes.size()) || size < 0) return false;
    if (const int error = m_store->TakeFault(FakeOp::Upload, path, offset + size)) {
        m_nLastError = error;
        return false;
    }
    if (m_store->m_byteLimit >= 0 && offset + size > m_store->m_byteLimit) {
        m_nLastError = eDriveFull;
        return false;
    }
    m_sessionBytes.append(static_cast<const char*>(data), static_cast<size_t>(size));
    if (!last) return true;
    const bool stored = m_store->PutLocked(path, FakeNode{false, std::move(m_sessionBytes), m_sessionTime});
    m_sessionBytes.clear();
    m_sessionPath.clear();
    return stored;
}

bool FakeCloudDrive::Upload(const char* operation, const std::string& path, const std::string& local, bool raw,
                            bool snapshot) {
    m_nLastError = eDriveOK;
    m_store->Record(std::string(operation) + " " + path);
    if (!ValidPath(path) || path == "/") return false;
    const eCopyAttempt outcome = StoreReadWhole(local, [&] {
        bool changed = false;
        if (UploadOnce(path, local, raw, snapshot, changed)) return eCopyAttempt::Stored;
        return changed ? eCopyAttempt::SourceChanged : eCopyAttempt::Failed;
    });
    if (outcome == eCopyAttempt::SourceChanged) m_nLastError = eDriveSourceChanged;
    return outcome == eCopyAttempt::Stored;
}

bool FakeCloudDrive::UploadOnce(const std::string& path, const std::string& local, bool raw, bool snapshot,
                                bool& changed) {
    m_nLastError = eDriveOK;
    CSourceMark mark;
    mark.TakePath(local);
    CLocalStream localSource;
    CVssLocalStream vssSource(m_pEngine ? m_pEngine->GetSnapshotFunctions() : nullptr);
    CGenericStream* source = &localSource;
    for (;;) {
        const bool opened = snapshot ? vssSource.Open(local) : localSource.Open(local);
        if (opened) break;
        if (!OnFileAccessError(local)) {
            if (m_nLastError == eDriveOK) m_nLastError = eDriveNetwork;
            return false;
        }
    }
    if (snapshot) source = &vssSource;
    struct stat st {};
    const int32_t fileTime = ::stat(local.c_str(), &st) == 0 ? static_cast<int32_t>(st.st_mtime) : 0;
    const auto position = [&]() -> int64_t {
        return snapshot ? vssSource.GetBytesRead() : localSource.GetBytesRead();
    };
    CStreamChain chain;
    CGenericStream& top = chain.BuildUpload(*source, ChainOptions(raw, GetFileNameFromPath(local)));
    std::vector<char> buffer(static_cast<size_t>(top.GetBufferSize()));
    int64_t offset = 0;
    for (;;) {
        if (Ask(eDriveTransferPosition, position()) != 0) {
            m_nLastError = eDriveNetwork;
            return false;
        }
        int length = 0;
        if (!top.Read(buffer.data(), &length) || length < 0) {
            changed = !mark.Unchanged(local);
            m_nLastError = eDriveNetwork;
            return false;
        }
        const bool last = top.IsEOF();
        if (last && !mark.Unchanged(local)) {
            changed = true;
            return false;
        }
        for (;;) {
            if (_UploadFileChunk(path, offset, buffer.data(), length, last, offset == 0 ? fileTime : 0, false, 0))
                break;
            const int code = m_nLastError == eDriveFull ? eDriveChunkDestinationFull : eDriveChunkNetworkFailed;
            if (m_nLastError != eDriveFull) m_nLastError = eDriveNetwork;
            if (Ask(code, 0) != 1) return false;
            m_nLastError = eDriveOK;
        }
        offset += length;
        if (last) break;
    }
    Ask(eDriveTransferPosition, position());
    return true;
}

bool FakeCloudDrive::UploadFile(const std::string& path, const std::string& local, int64_t, bool raw, int, bool,
                                int64_t) {
    return Upload("UploadFile", path, local, raw, false);
}

bool FakeCloudDrive::UploadVSSFile(const std::string& path, const std::string& local, int64_t, bool raw, int, bool,
                                   int64_t) {
    return Upload("UploadVSSFile", path, local, raw, true);
}

bool FakeCloudDrive::CopyRemoteFile(const std::string& target, const std::string& source, int64_t, bool, int, bool) {
    m_nLastError = eDriveOK;
    m_store->Record("CopyRemoteFile " + source + " -> " + target);
    std::string bytes;
    int32_t time = 0;
    {
        std::lock_guard<std::mutex> g(m_store->m_lock);
        const auto found = m_store->m_nodes.find(source);
        if (found == m_store->m_nodes.end() || found->second.directory) {
            m_nLastError = eDriveNotFound;
            return false;
        }
        bytes = found->second.bytes;
        time = found->second.modifyTime;
    }
    return m_store->PutStored(target, bytes, time);
}

}  // namespace fakedrive
