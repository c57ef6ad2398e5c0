// The service's change log: what other clients did in the backup's folder
// since the last run is undone or forgotten before the walk, so that the
// cache names what the destination holds. Dropbox additions and changes are
// deleted; Google Drive additions are deleted, moves and renames put back;
// deletions on both only leave the cache.
//
// Every path the service names is checked before it is acted on: it must
// lie strictly below the remote root and be made of plain components, so a
// change log can never make the engine delete anything outside the backup.
#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "cloud/PagingGuard.h"
#include "core/FailureLine.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "drives/BackupLayout.h"
#include "drives/GoogleDrive.h"
#include "drives/PathIdMap.h"
#include "engines/cache/PathIdMapView.h"
#include "engines/cache/RemoteTreeCache.h"
#include "engines/online/OnlineEngine.h"
#include "engines/online/OnlineRules.h"
#include "platform/Text.h"

namespace {

std::string FoldAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Both services compare names without regard to case (the path-id map holds
// lower-cased paths), so the root test folds ASCII letters.
bool IsBelowRoot(const std::string& root, const std::string& path) {
    return IsSubPath(FoldAscii(root), FoldAscii(path));
}

// "/a/b": absolute, every component a plain name.
bool IsPlainRemotePath(const std::string& path) {
    if (path.size() < 2 || path[0] != '/') return false;
    std::vector<std::string> parts;
    SplitString(std::string_view(path).substr(1), "/", parts);
    if (parts.empty() || path.back() == '/') return false;
    return std::all_of(parts.begin(), parts.end(), [](const std::string& p) { return IsSafeEntryName(p); });
}

// The JSON value's own errors for a value of the wrong kind.
const JsonObject& ObjectOf(const JsonValue& value) {
    if (value.mValueType != JsonValue::ObjectVal) (void)value.GetObject();
    return value.mObjectValue;
}

const JsonArray& ArrayOf(const JsonValue& value) {
    if (value.mValueType != JsonValue::ArrayVal) (void)value.GetArray();
    return value.mArrayValue;
}

const std::string& StringOf(const JsonValue& value) {
    return value.mValueType == JsonValue::StringVal ? value.mStringValue : JsonValue::EmptyString();
}

bool IsTrue(const JsonValue& value) { return value.mValueType == JsonValue::BoolVal && value.mBoolValue; }

std::string Utf8Of(const std::u16string& text) {
    std::string out;
    if (!UnicodeToUTF8(std::u16string_view(text), out)) return {};
    return out;
}

// The path the map holds for an id; empty for an unknown (or empty) id.
std::string PathOfId(CPathIdMap* map, const std::string& id) {
    if (!map || id.empty()) return {};
    return Utf8Of(map->FindPathByIdUnlocked(id));
}

// Sorted, and every path equal to or below one kept before it dropped: a
// deleted folder stands for everything deleted inside it.
std::vector<std::string> OutermostPaths(std::vector<std::string> paths) {
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(paths.size());
    for (std::string& p : paths) keyed.emplace_back(FoldAscii(p), std::move(p));
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::string> kept;
    std::string last;
    for (auto& [key, path] : keyed) {
        if (!last.empty() && (key == last || (key.size() > last.size() && key.compare(0, last.size(), last) == 0 &&
                                              key[last.size()] == '/'))) {
            continue;
        }
        last = key;
        kept.push_back(std::move(path));
    }
    return kept;
}

size_t Depth(const std::string& path) { return static_cast<size_t>(std::count(path.begin(), path.end(), '/')); }

// The largest change id of a page of Google Drive changes; 0 when none reads.
uint64_t LastChangeId(const JsonArray& items) {
    uint64_t last = 0;
    for (const JsonValue& item : items) {
        if (item.mValueType != JsonValue::ObjectVal) continue;
        const std::string& text = StringOf(item.mObjectValue.Find("id"));
        uint64_t id = 0;
        if (CGoogleDriveRESTAPI::ParseDecimal(text, id)) last = std::max(last, id);
    }
    return last;
}

}  // namespace

// --- the processing -----------------------------------------------------------

bool CBackupOnlineEngine::ProcessOplog() {
    if (!m_pBackupProfile) return false;
    const int32_t media = m_pBackupProfile->media;
    if (media != eMediaDropbox && media != eMediaGoogleDrive) return true;
    CGenericDrive* drive = m_pFeedingDrive.get();
    if (!drive) {
        LOG_FAILURE_LINE();
        return false;
    }
    bool exists = false;
    if (!drive->ItemExists(m_strRemoteRoot, exists, true)) {
        LOG_FAILURE_LINE();
        return false;
    }
    if (!exists) {
        // A destination without the backup's folder starts from an empty cache.
        if (m_pPathIdMap) m_pPathIdMap->Clear();
        CCritSecLock lock(m_csCache);
        if (!m_pCache) return true;
        const bool reset = m_pCache->Reset();
        m_bCacheReady = reset;
        return reset;
    }
    const std::string& cursor =
        media == eMediaDropbox ? m_pBackupProfile->dropboxCursor : m_pBackupProfile->googleDriveCursor;
    if (cursor.empty()) return true;  // a first run has nothing to undo

    bool processed = false;
    try {
        processed = ProcessOplogChanges();
    } catch (...) {
        StartCacheAfresh();
        throw;
    }
    if (!processed) StartCacheAfresh();
    return processed;
}

bool CBackupOnlineEngine::ProcessOplogChanges() {
    const int32_t media = m_pBackupProfile->media;
    CGenericDrive* drive = m_pFeedingDrive.get();
    std::vector<std::string> deleted;
    ChangedEntryMap changed;
    std::string newCursor;
    if (media == eMediaDropbox) {
        std::string page = m_pBackupProfile->dropboxCursor;
        CPagingGuard pages("Dropbox change log");
        pages.Start(page);
        for (;;) {
            const JsonValue answer = JsonValue::Parse(drive->GetChanges(page, m_strRemoteRoot));
            const JsonObject& members = ObjectOf(answer);
            ParseDropboxEntries(ArrayOf(members.Find("entries")), deleted, changed);
            newCursor = StringOf(members.Find("cursor"));
            if (!IsTrue(members.Find("has_more"))) break;
            // "More" without a new place to go on from is no change log.
            if (newCursor.empty() || !pages.Next(newCursor)) return false;
            if (m_bStop) return false;
            page = newCursor;
        }
    } else {
        // Taken before the changes are read: a change made meanwhile comes
        // again next run rather than never.
        newCursor = GetLatestCursor();
        std::string start = m_pBackupProfile->googleDriveCursor;
        CPagingGuard pages("Google Drive changes");
        pages.Start(start);
        for (;;) {
            const JsonValue answer = JsonValue::Parse(drive->GetChanges(start, m_strRemoteRoot));
            const JsonObject& members = ObjectOf(answer);
            const JsonArray& items = ArrayOf(members.Find("items"));
            ParseGoogleChanges(items, deleted);
            // The next page starts after the last change of this one.
            if (StringOf(members.Find("nextPageToken")).empty()) break;
            uint64_t from = 0;
            const uint64_t last = LastChangeId(items);
            // A page that says more but gives no change id to go on from, or
            // one that goes back, cannot be followed.
            if (last == 0 || last == UINT64_MAX || (CGoogleDriveRESTAPI::ParseDecimal(start, from) && last < from)) {
                LogMessage(eLogError, "Google Drive changes: a page without a change to go on from");
                return false;
            }
            if (m_bStop) return false;
            start = std::to_string(last + 1);
            if (!pages.Next(start)) return false;
        }
    }

    // Only stored names have name records; with names in clear "index" is
    // a file like any other.
    const bool encryptedNames = m_pBackupProfile->encrypted && !m_pBackupProfile->unencryptedFileNames;
    for (const std::string& path : OutermostPaths(std::move(deleted))) {
        if (!platform::IsValidUtf8(path)) {
            LOG_FAILURE_LINE();
            return false;
        }
        if (!IsBelowRoot(m_strRemoteRoot, path) || !IsPlainRemotePath(path)) {
            LogMessage(eLogError, "A deletion names the unusable path %s; it is left alone.", path.c_str());
            continue;
        }
        const std::string parent = GetParentPath(path);
        // A folder whose name record is gone cannot be read back: it goes
        // whole. The remote root itself never goes this way.
        if (encryptedNames && GetFileNameFromPath(path) == kIndexFileName && IsBelowRoot(m_strRemoteRoot, parent)) {
            if (!drive->DeleteDirectory(parent, 0) && drive->GetLastDriveError() != eDriveNotFound) {
                LOG_FAILURE_LINE();
                return false;
            }
            if (!ForgetCachedPath(parent)) return false;
            continue;
        }
        if (!ForgetCachedPath(path)) return false;
    }
    ApplyChangedEntries(changed);
    SaveDropboxCursor(newCursor);

    if (!m_pPathIdMap) {
        m_pPathIdMap = std::make_unique<CPathIdMap>();
        m_pPathIdMapView = std::make_unique<CPathIdMapView>(*m_pPathIdMap);
    }
    m_pPathIdMap->Clear();
    CCritSecLock lock(m_csCache);
    if (m_bCacheReady && m_pCache) m_pCache->SetPathIdMap(m_pPathIdMapView.get());
    return true;
}

bool CBackupOnlineEngine::ForgetCachedPath(const std::string& path) {
    CCritSecLock lock(m_csCache);
    if (!m_bCacheReady || !m_pCache) return true;
    if (m_pCache->DeleteEntry(path, 1)) return true;
    // The cache also refuses a path it does not hold: nothing to forget.
    CacheItemList scratch;
    if (!m_pCache->GetDirectory(path, scratch)) {
        LogInfo("The cache holds no entry for the deleted %s", path.c_str());
        return true;
    }
    LOG_FAILURE_LINE();
    return false;
}

void CBackupOnlineEngine::StartCacheAfresh() {
    // The run's end saves the service's latest cursor, so changes left
    // unhandled now never come again: a cache that might still name what
    // they removed is not trusted.
    WriteLog("Change log not processed; the remote-tree cache starts afresh.", 0);
    if (m_pPathIdMap) m_pPathIdMap->Clear();
    CCritSecLock lock(m_csCache);
    if (!m_pCache) return;
    m_bCacheReady = m_pCache->Reset();
    if (m_bCacheReady && m_pPathIdMapView) m_pCache->SetPathIdMap(m_pPathIdMapView.get());
}

// --- Dropbox ------------------------------------------------------------------

void CBackupOnlineEngine::ParseDropboxEntries(const JsonArray& entries, std::vector<std::string>& deleted,
                                              ChangedEntryMap& changed) {
    for (const JsonValue& element : entries) {
        const JsonObject& entry = ObjectOf(element);
        const std::string& tag = StringOf(entry.Find(".tag"));
        const std::string& path = StringOf(entry.Find("path_display"));
        if (tag != "deleted" && !platform::IsValidUtf8(path)) {
            // Nothing is undone on its account: its conversion for the
            // service would name the account's root. (A deletion of such a
            // path fails the change log below, so the cache starts afresh.)
            LogMessage(eLogError, "A change names a path that is not UTF-8; it is left alone.");
            continue;
        }
        if (!IsBelowRoot(m_strRemoteRoot, path)) continue;
        if (!IsPlainRemotePath(path)) {
            LogMessage(eLogError, "A change names the unusable path %s; it is left alone.", path.c_str());
            continue;
        }
        if (tag == "deleted") {
            deleted.push_back(path);
            continue;
        }
        CHANGEDENTRY& out = changed[path];
        out.directory = tag == "folder";
        const JsonValue& size = entry.Find("size");
        const bool number = size.mValueType == JsonValue::IntVal || size.mValueType == JsonValue::Int64Val ||
                            size.mValueType == JsonValue::DoubleVal || size.mValueType == JsonValue::FloatVal;
        out.size = !out.directory && number ? size.mInt64Value : 0;
    }
}

void CBackupOnlineEngine::ApplyChangedEntries(const ChangedEntryMap& changed) {
    CGenericDrive* drive = m_pFeedingDrive.get();
    if (!drive) return;
    // What lies below a changed folder is handled before the folder, so
    // that its listing shows the folder as the undoing left it.
    std::vector<const ChangedEntryMap::value_type*> order;
    order.reserve(changed.size());
    for (const auto& entry : changed) order.push_back(&entry);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto* a, const auto* b) { return Depth(a->first) > Depth(b->first); });

    for (const auto* entry : order) {
        const std::string& path = entry->first;
        if (!IsBelowRoot(m_strRemoteRoot, path) || !IsPlainRemotePath(path)) continue;
        if (EqualsNoCase(GetFileNameFromPath(path), kBackupAttrFileName)) continue;
        if (!entry->second.directory) {
            const bool removed = drive->DeleteFile(path, 0);
            if (removed) LogItem(path, 3);
            else LogMessage(eLogError, "The foreign file %s could not be deleted.", path.c_str());
            // Dropped either way: the walk then sends the local copy over
            // whatever another client left there.
            CCritSecLock lock(m_csCache);
            if (m_bCacheReady && m_pCache) m_pCache->DeleteEntry(path, 1);
            continue;
        }
        // The folder stays; the cache takes its listing as the service
        // gives it now.
        DriveItemList listing;
        if (!drive->ListDirectory(path, listing, 8, false)) {
            LogMessage(eLogError, "The changed folder %s could not be listed; its cached listing stays.",
                       path.c_str());
            continue;
        }
        {
            CCritSecLock lock(m_csCache);
            if (m_bCacheReady && m_pCache) m_pCache->SetDirectory(path, listing, std::string());
        }
        LogItem(path, 3);
    }
}

// --- Google Drive -------------------------------------------------------------

void CBackupOnlineEngine::ParseGoogleChanges(const JsonArray& items, std::vector<std::string>& deleted) {
    auto* google = dynamic_cast<CGoogleDrive*>(m_pFeedingDrive.get());
    if (!google) return;
    CPathIdMap* map = m_pPathIdMap.get();
    if (!map) return;
    for (const JsonValue& element : items) {
        const JsonObject& item = ObjectOf(element);
        if (IsTrue(item.Find("deleted"))) {
            const std::string path = PathOfId(map, StringOf(item.Find("fileId")));
            if (IsBelowRoot(m_strRemoteRoot, path)) deleted.push_back(path);
            continue;
        }
        const JsonValue& fileValue = item.Find("file");
        if (fileValue.mValueType == JsonValue::NullVal) continue;
        const JsonObject& file = ObjectOf(fileValue);
        const std::string& id = StringOf(file.Find("id"));
        const std::string& title = StringOf(file.Find("title"));
        if (id.empty()) continue;
        const JsonValue& parentsValue = file.Find("parents");
        std::vector<std::string> parents;
        if (parentsValue.mValueType == JsonValue::ArrayVal) {
            for (const JsonValue& parent : parentsValue.mArrayValue) {
                if (parent.mValueType != JsonValue::ObjectVal) continue;
                const std::string& parentId = StringOf(parent.mObjectValue.Find("id"));
                if (!parentId.empty()) parents.push_back(parentId);
            }
        }
        const std::string known = PathOfId(map, id);

        if (known.empty()) {
            // Not made by this backup: it goes, when it lies in the backup.
            for (const std::string& parentId : parents) {
                const std::string parentPath = PathOfId(map, parentId);
                if (parentPath.empty() ||
                    !(FoldAscii(parentPath) == FoldAscii(m_strRemoteRoot) || IsBelowRoot(m_strRemoteRoot, parentPath))) {
                    continue;
                }
                if (!IsSafeEntryName(title)) {
                    LogMessage(eLogError, "A foreign item in %s has the unusable title %s; it is left alone.",
                               parentPath.c_str(), title.c_str());
                    break;
                }
                const std::string path = MatchLocalCase(parentPath) + "/" + title;
                map->Set(UTF8ToUnicode(path), id);
                if (google->DeleteFile(path, 0)) LogItem(path, 3);
                break;  // one delete takes it from every parent
            }
            continue;
        }
        if (!IsBelowRoot(m_strRemoteRoot, known)) continue;
        const JsonValue& labels = file.Find("labels");
        if (labels.mValueType == JsonValue::ObjectVal && IsTrue(labels.mObjectValue.Find("trashed"))) {
            deleted.push_back(known);
            continue;
        }

        bool logged = false;
        const std::string knownParentId = map->Get(UTF8ToUnicode(GetParentPath(known)));
        if (!knownParentId.empty() && parentsValue.mValueType == JsonValue::ArrayVal) {
            std::list<std::string> others;
            for (const std::string& parentId : parents)
                if (parentId != knownParentId && !PathOfId(map, parentId).empty()) others.push_back(parentId);
            const bool inPlace = std::find(parents.begin(), parents.end(), knownParentId) != parents.end();
            if (!others.empty()) {
                const std::string shown = MatchLocalCase(known);
                LogItem(shown, 2);
                logged = true;
                if (!google->EnsureAccessToken() || !google->m_rest.Move(id, knownParentId, others))
                    LogMessage(eLogError, "%s could not be moved back.", shown.c_str());
            } else if (!inPlace) {
                // Taken out of the backup: no longer there as far as the
                // backup is concerned, so the walk sends it again.
                deleted.push_back(known);
                continue;
            }
        }
        // The map keeps its paths in lower case: the stored name is the one
        // the local file's spelling gives, and a title that differs from it
        // in letter case only is another client's rename too.
        const std::string shown = title.empty() ? std::string() : MatchLocalCase(known);
        if (!title.empty() && GetFileNameFromPath(shown) != title) {
            if (!google->RenameFile(shown, GetFileNameFromPath(shown)))
                LogMessage(eLogError, "%s could not get its name back.", shown.c_str());
            if (!logged) LogItem(shown, 2);
        }
    }
}

// --- letter case ----------------------------------------------------------------

std::string CBackupOnlineEngine::MatchLocalCase(const std::string& remotePath) {
    if (!m_pBackupProfile || !IsBelowRoot(m_strRemoteRoot, remotePath)) return remotePath;
    const BACKUPPROFILE& profile = *m_pBackupProfile;
    std::vector<std::string> parts;
    SplitString(std::string_view(remotePath).substr(RemoveTrailingBackslash(m_strRemoteRoot).size() + 1), "/",
                parts);
    std::string result = RemoveTrailingBackslash(m_strRemoteRoot);
    size_t next = 0;
    if (profile.versioned && next < parts.size() && EqualsNoCase(parts[next], kCurrentFolderName)) {
        result += "/" + std::string(kCurrentFolderName);
        ++next;
    }
    // The source whose entry name the first part is, then the local folders
    // below it, one part at a time; a part without a local match ends the
    // matching and the rest stays as given.
    std::string local;
    if (next < parts.size()) {
        for (const std::string& source : profile.sourceItems) {
            const std::string trimmed = RemoveTrailingBackslash(source);
            const std::string name = SourceEntryName(source, PathExistsAs(trimmed, true), profile);
            if (!name.empty() && EqualsNoCase(name, parts[next])) {
                result += "/" + name;
                local = trimmed;
                ++next;
                break;
            }
        }
    }
    const bool gzipNames = profile.compressed && !profile.encrypted;
    for (; !local.empty() && next < parts.size(); ++next) {
        std::vector<std::string> names;
        if (!ListFolderNames(local, names)) break;
        const std::string& part = parts[next];
        std::string matched;
        std::string stored;
        for (const std::string& name : names) {
            if (EqualsNoCase(name, part)) {
                matched = stored = name;
                break;
            }
            if (gzipNames && EqualsNoCase(name + std::string(kCompressedEnding), part)) {
                matched = name;
                stored = name + std::string(kCompressedEnding);
                break;
            }
        }
        if (matched.empty()) break;
        result += "/" + stored;
        local += "/" + matched;
    }
    for (; next < parts.size(); ++next) result += "/" + parts[next];
    return result;
}
