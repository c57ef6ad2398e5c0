#include "engines/cache/ThirdPartyCache.h"

#include <chrono>

#include "core/FailureLine.h"
#include "core/JsonValue.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "engines/cache/CacheRecord.h"
#include "engines/cache/FileDigest.h"

namespace {

constexpr int kFolderFlag = 2;
constexpr int kChildrenFlag = 4;
constexpr int64_t kMaxCursorFile = int64_t{16} << 20;

// Logs "<tag> took <milliseconds>" when the operation ends, on any path.
class TimedOperation {
public:
    explicit TimedOperation(const char* tag) : m_tag(tag), m_start(std::chrono::steady_clock::now()) {}
    ~TimedOperation() {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start);
        LogInfo("%s took %llu", m_tag, static_cast<unsigned long long>(ms.count()));
    }
    TimedOperation(const TimedOperation&) = delete;
    TimedOperation& operator=(const TimedOperation&) = delete;

private:
    const char* m_tag;
    std::chrono::steady_clock::time_point m_start;
};

JsonValue ParseRecordOrEmpty(bool found, const std::string& stored) {
    return JsonValue::Parse(found ? std::string_view(stored) : std::string_view("{}"));
}

const JsonValue* ChildNames(const JsonValue& record) {
    if (record.mValueType != JsonValue::ObjectVal) return nullptr;
    const JsonValue& ch = record.mObjectValue.Find("ch");
    return ch.mValueType == JsonValue::ObjectVal ? &ch : nullptr;
}

std::string UpperAscii(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// The number at the start of the text as the C library reads an int.
int ParseInt(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && v <= INT32_MAX; ++i) v = v * 10 + (text[i] - '0');
    if (negative) v = -v;
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int>(v);
}

std::string LittleEndianUnits(const std::u16string& text) {
    std::string bytes;
    bytes.reserve(text.size() * 2);
    for (const char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

}  // namespace

CThirdPartyCache::CThirdPartyCache(size_t initialMapSize) : m_db(initialMapSize) {}

CThirdPartyCache::~CThirdPartyCache() = default;

// --- opening and closing ---------------------------------------------------

bool CThirdPartyCache::Initialize(int id, bool, std::string& cursor, const std::string& folderArg) {
    TimedOperation timed("[CDropBoxCache::Initialize] ");
    if (m_db.IsOpen()) {
        LOG_FAILURE_LINE();
        return false;
    }
    const std::string folder = folderArg.empty() ? DefaultCacheFolder(id) : RemoveTrailingBackslash(folderArg);
    bool isNew = false;
    if (folder.empty()) {
        Uninitialize();
        return false;
    }
    if (!PathExistsAs(folder, true)) {
        isNew = true;
        if (!CreateDirectoryTree(folder, false)) {
            Uninitialize();
            return false;
        }
    }
    m_folder = folder;
    m_id = id;
    m_dbPath = folder + "/unqlite.db";
    const bool create = isNew || !PathExists(m_dbPath);
    if (!m_db.Open(m_dbPath, create)) {
        const int code = m_db.LastOpenError();
        if (code == eKvLocked || code == eKvPermission) {
            // In use or out of reach: the file is not known to be damaged.
            Uninitialize();
            return false;
        }
        if (!(RestoreFromBackup(cursor) && m_db.Open(m_dbPath, create)) && !StartEmpty(cursor)) {
            Uninitialize();
            return false;
        }
    }
    // The cache is this run's now: a backup copy a crash cut off is no one's.
    CLmdbStore::RemoveCutOffCopies(m_dbPath + "_backup/unqlite.db");
    LogInfo("The database has initialized with success!");
    return true;
}

bool CThirdPartyCache::StartEmpty(std::string& cursor) {
    // The backup lists the service again for what the cache no longer holds.
    LogMessage(eLogWarning, "Local cache initialization failed, attempting to reset it.");
    cursor.clear();
    DeleteFileOrFolder(m_dbPath);
    DeleteFileOrFolder(m_dbPath + "-lock");
    DeleteFileOrFolder(DigestPathFor(m_dbPath));
    DeleteDirectoryTree(m_dbPath + "_backup", false);
    return m_db.Open(m_dbPath, true);
}

void CThirdPartyCache::Uninitialize() {
    TimedOperation timed("[CDropBoxCache::Uninitialize] ");
    m_db.Close();
}

bool CThirdPartyCache::Commit() {
    CCritSecLock guard(m_db.Lock());
    return m_db.Commit();
}

bool CThirdPartyCache::Reset() {
    Uninitialize();
    if (m_folder.empty()) return false;
    const std::string folder = m_folder;
    DeleteDirectoryTree(folder, false);
    std::string scratch;
    return Initialize(m_id, true, scratch, folder);
}

// --- listings ----------------------------------------------------------------

bool CThirdPartyCache::GetDirectory(const std::string& path, CacheItemList& items) {
    TimedOperation timed("[CDropBoxCache::GetDirectory] ");
    std::string stored;
    if (!m_db.Fetch(path, stored)) {
        LogMessage(eLogError, "[CDropBoxCache::GetDirectory] Failed to fetch database entry %s", path.c_str());
        return false;
    }
    const JsonValue record = JsonValue::Parse(stored);
    // A folder its parent's listing named but that was never listed itself
    // has no children record: that is no listing, not an empty one.
    const JsonValue* ch = ChildNames(record);
    if (!ch) {
        LogInfo("Directory %s was never listed into the local cache", path.c_str());
        return false;
    }
    CacheItemList listed;
    for (const auto& [name, unused] : ch->mObjectValue) {
        std::string childStored;
        if (!m_db.Fetch(path + "/" + name, childStored)) continue;
        const JsonValue child = JsonValue::Parse(childStored);
        static const JsonObject none;
        const JsonObject& members = child.mValueType == JsonValue::ObjectVal ? child.mObjectValue : none;
        CACHEITEM item;
        item.name = name;
        const JsonValue& rn = members.Find("rn");
        if (rn.mValueType == JsonValue::StringVal) item.realname = rn.mStringValue;
        const int64_t flags = CacheRecordNumber(members.Find("f"));
        item.directory = (flags & kFolderFlag) != 0;
        item.haschildren = (flags & kChildrenFlag) != 0;
        item.filesize = CacheRecordNumber(members.Find("sz"));
        item.modifytime = static_cast<int32_t>(CacheRecordNumber(members.Find("ts")));
        item.directorytype = static_cast<int32_t>(CacheRecordNumber(members.Find("dt")));
        listed.push_back(std::move(item));
    }
    if (!CachedNamesAreSafe(listed, path)) return false;
    items.splice(items.end(), listed);
    LogInfo("Directory data for %s was retrieved with success from local cache", path.c_str());
    return true;
}

bool CThirdPartyCache::SetDirectory(const std::string& path, const DriveItemList& items, const std::string&) {
    TimedOperation timed("[CThirdPartyCache::SetDirectory] ");
    std::string stored;
    JsonValue record = ParseRecordOrEmpty(m_db.Fetch(path, stored), stored);
    if (record.mValueType != JsonValue::ObjectVal) return false;
    JsonObject ch;
    for (const DRIVEITEM& item : items) ch[item.name] = JsonValue(0);
    record["ch"] = JsonValue(std::move(ch));
    record["f"] = JsonValue(items.empty() ? kFolderFlag : kFolderFlag | kChildrenFlag);
    record["rn"] = JsonValue(GetFileNameFromPath(path));
    if (m_pathIdMap) {
        const std::string id = m_pathIdMap->Get(path);
        if (!id.empty()) record["id"] = JsonValue(id);
    }
    if (!m_db.Store(path, SerializeCacheRecord(record))) {
        LogMessage(eLogError, "Failed to store %s.", path.c_str());
        return false;
    }

    // Link the folder into its parent, making the parent first when needed.
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash != 0 && slash + 1 < path.size()) {
        const std::string parentKey = path.substr(0, slash);
        const std::string name = path.substr(slash + 1);
        std::string parentStored;
        bool found = m_db.Fetch(parentKey, parentStored);
        if (!found) {
            const std::string parentPath = GetParentPath(path);
            if (!parentPath.empty() && parentPath.size() < path.size()) SetDirectory(parentPath, {}, std::string());
            found = m_db.Fetch(parentKey, parentStored);
        }
        if (found) {
            JsonValue parent = JsonValue::Parse(parentStored);
            if (ChildNames(parent)) {
                parent["ch"][name] = JsonValue(0);
                m_db.Store(parentKey, SerializeCacheRecord(parent));
            }
        }
    }

    for (const DRIVEITEM& item : items) {
        const std::string childPath = path + "/" + item.name;
        std::string childStored;
        JsonValue child = ParseRecordOrEmpty(m_db.Fetch(childPath, childStored), childStored);
        if (child.mValueType != JsonValue::ObjectVal) return false;
        child["sz"] = CacheRecordInt64(item.filesize);
        child["rn"] = JsonValue(item.realname);
        child["ts"] = JsonValue(item.modifytime);
        child["dt"] = JsonValue(item.directorytype);
        child["f"] = JsonValue((item.directory ? kFolderFlag : 0) | (item.haschildren ? kChildrenFlag : 0));
        if (m_pathIdMap) {
            const std::string id = m_pathIdMap->Get(childPath);
            if (!id.empty()) child["id"] = JsonValue(id);
        }
        if (!m_db.Store(childPath, SerializeCacheRecord(child))) {
            LogMessage(eLogError, "Failed to store %s.", childPath.c_str());
            return false;
        }
    }
    return true;
}

// --- deletion and ids --------------------------------------------------------

bool CThirdPartyCache::DeleteEntry(const std::string& path, int kind) {
    LogInfo("Deleting entry %s", path.c_str());
    if (kind != 1) return true;
    return DeleteKey(path, true);
}

bool CThirdPartyCache::DeleteKey(const std::string& key, bool removeFromParent) {
    std::string stored;
    if (!m_db.Fetch(key, stored)) return false;
    JsonObject children;
    const JsonValue record = JsonValue::Parse(stored);
    if (const JsonValue* ch = ChildNames(record)) children = ch->mObjectValue;
    m_db.Delete(key);
    for (const auto& [name, unused] : children) {
        if (!DeleteKey(key + "/" + name, false)) return false;
    }
    const size_t slash = key.rfind('/');
    if (!removeFromParent || slash == std::string::npos) return true;
    const std::string parentKey = key.substr(0, slash);
    const std::string deleted = UpperAscii(key.substr(slash + 1));
    std::string parentStored;
    if (parentKey.empty() || !m_db.Fetch(parentKey, parentStored)) return true;
    JsonValue parent = JsonValue::Parse(parentStored);
    if (const JsonValue* ch = ChildNames(parent)) {
        JsonObject kept;
        for (const auto& [name, unused] : ch->mObjectValue)
            if (UpperAscii(name) != deleted) kept[name] = JsonValue(0);
        parent["ch"] = JsonValue(std::move(kept));
        m_db.Store(parentKey, SerializeCacheRecord(parent));
    }
    return true;
}

bool CThirdPartyCache::SetEntryId(const std::string& path) {
    std::string stored;
    if (m_db.Fetch(path, stored)) return true;
    JsonValue record{JsonObject{}};
    if (m_pathIdMap) {
        const std::string id = m_pathIdMap->Get(path);
        if (!id.empty()) record["id"] = JsonValue(id);
    }
    if (!m_db.Store(path, SerializeCacheRecord(record))) {
        LogMessage(eLogError, "Failed to store %s.", path.c_str());
        return false;
    }
    return true;
}

// --- the backup copy ---------------------------------------------------------

std::string CThirdPartyCache::GetBackupFolder() {
    const std::string folder = m_dbPath + "_backup";
    CreateDirectoryTree(folder, false);
    return folder;
}

bool CThirdPartyCache::SaveCursorBackup(const std::string& cursor) {
    // A closed cache has nothing to copy; the copy there stays usable.
    if (cursor.empty() || !m_db.IsOpen()) return false;
    {
        CCritSecLock guard(m_db.Lock());
        m_db.Commit();
    }
    CCritSecLock guard(m_csBackup);
    const std::string folder = GetBackupFolder();
    // Without its cursor a copy is never used: the old cursor goes before
    // the copy is replaced, the new one comes after.
    DeleteFileOrFolder(folder + "/cursor");
    if (!m_db.CopyTo(folder + "/unqlite.db")) {
        DeleteDirectoryTree(folder, false);
        return false;
    }
    const std::string bytes = LittleEndianUnits(UTF8ToUnicode(cursor));
    SaveBufferToFile(folder + "/cursor", bytes.data(), static_cast<int64_t>(bytes.size()), 0600);
    return true;
}

bool CThirdPartyCache::RestoreFromBackup(std::string& cursor) {
    if (m_dbPath.empty() || m_db.IsOpen()) return false;
    const std::string folder = GetBackupFolder();
    const std::string copy = folder + "/unqlite.db";
    const std::string cursorPath = folder + "/cursor";
    if (!PathExistsAs(copy, false) || !PathExistsAs(cursorPath, false)) return false;
    std::vector<char> buffer;
    const int64_t n = LoadFileIntoMemoryBuffer(cursorPath, buffer, kMaxCursorFile, false);
    std::u16string units;
    for (int64_t i = 0; i + 1 < n; i += 2) {
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(buffer[i]) |
                                              (static_cast<unsigned char>(buffer[i + 1]) << 8)));
    }
    cursor = UnicodeToUTF8(units);
    if (cursor.empty()) return false;
    // A copy without its digest is not known sound. LMDB's lock file
    // belongs to the file it replaces; the copy's digest comes with it.
    const std::string copyDigest = DigestPathFor(copy);
    if (!PathExistsAs(copyDigest, false)) return false;
    DeleteFileOrFolder(m_dbPath + "-lock");
    DeleteFileOrFolder(DigestPathFor(m_dbPath));
    return CopyFileKeepingTime(copy, m_dbPath, true) &&
           CopyFileKeepingTime(copyDigest, DigestPathFor(m_dbPath), true);
}

// --- path ids and versions ---------------------------------------------------

void CThirdPartyCache::SetPathIdMap(IPathIdMap* map) {
    m_pathIdMap = map;
    if (map) m_db.Enumerate(&CThirdPartyCache::OnEnumKey, &CThirdPartyCache::OnEnumFillPathIdMap, this);
}

void CThirdPartyCache::OnEnumKey(const std::string& key, void* context) {
    static_cast<CThirdPartyCache*>(context)->m_currentKey = key;
}

void CThirdPartyCache::OnEnumFillPathIdMap(const std::string& value, void* context) {
    auto* self = static_cast<CThirdPartyCache*>(context);
    if (!self->m_pathIdMap) return;
    const JsonValue record = JsonValue::Parse(value);
    if (record.mValueType == JsonValue::ObjectVal) {
        for (const auto& [name, member] : record.mObjectValue) {
            if (name != "id") continue;
            self->m_pathIdMap->Set(self->m_currentKey,
                                   member.mValueType == JsonValue::StringVal ? member.mStringValue : std::string());
            break;
        }
    }
    self->m_currentKey.clear();
}

void CThirdPartyCache::OnEnumAddId(const std::string& value, void* context) {
    auto* self = static_cast<CThirdPartyCache*>(context);
    if (!self->m_pathIdMap) return;
    const std::string id = self->m_pathIdMap->Get(self->m_currentKey);
    if (!id.empty()) {
        JsonValue record = JsonValue::Parse(value);
        if (record.mValueType == JsonValue::ObjectVal) {
            record["id"] = JsonValue(id);
            self->m_db.Store(self->m_currentKey, SerializeCacheRecord(record));
        }
    }
    self->m_currentKey.clear();
}

int CThirdPartyCache::GetVersion() {
    TimedOperation timed("[CDropBoxCache::GetVersion] ");
    std::string stored;
    return m_db.Fetch("vs", stored) ? ParseInt(stored) : 1;
}

bool CThirdPartyCache::ConvertVersion(int target) {
    const int stored = GetVersion();
    for (int step = stored + 1; step <= target; ++step) {
        if (step != 2) continue;
        if (!m_pathIdMap || !m_db.Enumerate(&CThirdPartyCache::OnEnumKey, &CThirdPartyCache::OnEnumAddId, this))
            return false;
    }
    if (!m_db.Store("vs", StrFormat("%d", target))) return false;
    LogInfo("Finished converting from version %d to %d.", stored, target);
    return true;
}
