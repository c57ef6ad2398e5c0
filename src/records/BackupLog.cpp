/*
 * Collects the item results of a backup run in memory and writes them as XML run logs, with a
 * second XML document that indexes the files of a continuous log. AddItemStatus appends entries
 * under the lock. Save copies the profile's settings into members, builds a document from them and
 * the pending items, and writes the log before the index entry that refers to it. The file path is
 * picked once, by Save or GetLogFilePath, whichever comes first, and stays until a full block of a
 * continuous log moves on to the next file. Times go out and come back through one pair of text
 * functions, so an index can be loaded, merged and saved again.
 */
#include "records/BackupLog.h"

#include <libxml/tree.h>

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/Utils.h"
#include "core/XmlDocument.h"
#include "platform/KnownFolders.h"
#include "platform/Text.h"
#include "platform/Time.h"
#include "platform/Token.h"
#include "records/ProfileStore.h"

namespace {

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// Engine texts are UTF-8 but paths may hold bytes that are not, and
// characters (control characters are legal in Linux names) that XML cannot
// hold; ToXmlText keeps the document well-formed.
std::string XmlText(std::string_view text) { return ToXmlText(text); }

bool AddTextElement(xmlNode* parent, const char* name, std::string_view text) {
    const std::string value = XmlText(text);
    // xmlNewTextChild escapes "&" and "<" in the value; xmlNewChild would take an ampersand in a
    // path or profile name for the start of an entity reference.
    return xmlNewTextChild(parent, nullptr, X(name), X(value.c_str())) != nullptr;
}

bool AddNumberElement(xmlNode* parent, const char* name, int64_t value) {
    return AddTextElement(parent, name, StrFormat("%" PRId64, value));
}

// "%f" without the locale's decimal separator.
std::string FixedSix(double value) {
    // The longest finite double has 309 digits before the point; with the sign, the point and six
    // decimals that makes 317 characters, so 400 are enough.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
    return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string();
}

bool AddAttribute(xmlNode* node, const char* name, std::string_view text) {
    const std::string value = XmlText(text);
    return xmlNewProp(node, X(name), X(value.c_str())) != nullptr;
}

// The C run-time's decimal reading: leading white space, a sign, the digits
// that follow; 0 when there are none.
int64_t ReadDecimal(std::string_view text) {
    // strtoll needs a terminating NUL, which a string_view does not promise, hence the copy. A
    // number too large for 64 bits comes back as the nearest limit.
    const std::string s(text);
    return std::strtoll(s.c_str(), nullptr, 10);
}

bool CompareLogTime(const LOGITEMSTATUS& a, const LOGITEMSTATUS& b) { return a.time < b.time; }

std::string FileNameOf(const std::string& path) { return GetFileNameFromPath(path); }

XmlDocPtr NewDocument(const char* rootName, xmlNode** root) {
    XmlDocPtr doc(xmlNewDoc(X("1.0")));
    if (!doc) return nullptr;
    xmlNode* r = xmlNewNode(nullptr, X(rootName));
    if (!r) return nullptr;
    // From here the document owns the root node, so the pointer handed out through root is good
    // only while the returned document lives.
    xmlDocSetRootElement(doc.get(), r);
    *root = r;
    return doc;
}

}  // namespace

const char* GetSizeUnitName(int index) {
    switch (index) {
        case 0: return "GB";
        case 1: return "MB";
        case 2: return "KB";
        case 3: return "B";
        default: return "";
    }
}

std::string SizeText(std::string_view value) {
    // Starts at bytes (index 3) and moves one unit up per division, stopping at GB (index 0). Each
    // division drops the remainder, so "1536" gives "1 KB" and "1048576" gives "1 MB". A text
    // without digits gives "0 B".
    int64_t n = ReadDecimal(value);
    int unit = 3;
    while (n >= 1024 && unit > 0) {
        n /= 1024;
        --unit;
    }
    return StrFormat("%s %s", Int64ToString(n).c_str(), GetSizeUnitName(unit));
}

std::string LogTimeToText(double oleDate) {
    const platform::LocalTime t = platform::OleDateToLocalTime(oleDate);
    return StrFormat("%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

bool LogTimeFromText(std::string_view text, double& oleDate) {
    // Exactly "YYYY-MM-DD hh:mm:ss".
    if (text.size() != 19) return false;
    // In the shape a "d" stands for any digit and every other character for itself. Once the loop
    // has passed, the fields below can be cut out at fixed positions without further checks.
    static constexpr char kShape[] = "dddd-dd-dd dd:dd:dd";
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
    }
    // Reads len digits from position at: for "2024-03-09 10:20:30", num(5, 2) gives 3.
    auto num = [&](size_t at, size_t len) {
        int v = 0;
        for (size_t i = at; i < at + len; ++i) v = v * 10 + (text[i] - '0');
        return v;
    };
    platform::LocalTime t;
    t.year = num(0, 4);
    t.month = num(5, 2);
    t.day = num(8, 2);
    t.hour = num(11, 2);
    t.minute = num(14, 2);
    t.second = num(17, 2);
    // February has 29 days here, so the range check lets 29 February through in every year; the
    // leap year test after it turns the wrong ones away.
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (t.year < 100 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > kDays[t.month - 1] || t.hour > 23 ||
        t.minute > 59 || t.second > 59) {
        return false;
    }
    // By this rule 2000 is a leap year and 1900 is not, so "1900-02-29" is refused. oleDate is
    // written only after all checks, and a caller's value survives a failed read.
    const bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
    if (t.month == 2 && t.day == 29 && !leap) return false;
    oleDate = platform::LocalTimeToOleDate(t);
    return true;
}

void StoreLogIndexEntry(LogIndex& index, const std::string& name, const LOGINDEXENTRY& entry) {
    auto it = index.find(name);
    if (it == index.end()) {
        index.emplace(name, entry);
        return;
    }
    LOGINDEXENTRY& old = it->second;
    // A time that did not read back gives way to the new one.
    if (old.rawStart || entry.start < old.start) {
        old.start = entry.start;
        old.rawStart = entry.rawStart;
    }
    if (old.rawEnd || entry.end > old.end) {
        old.end = entry.end;
        old.rawEnd = entry.rawEnd;
    }
    // The count replaces the old one instead of adding to it: Save rewrites a file whole with all
    // its items, so the new count is already the total. Times 10 to 20 merged with 15 to 30 give
    // 10 to 30.
    old.itemCount = entry.itemCount;
    old.valid = !old.rawStart && !old.rawEnd;
}

bool LoadLogIndex(const std::string& path, LogIndex& index) {
    // Cleared before anything can fail. After a false return the index may hold the entries read
    // up to that point, so the caller must not save it.
    index.clear();
    xmlNode* root = nullptr;
    XmlDocPtr doc = LoadXmlDocument(path, &root);
    if (!doc) return false;
    for (xmlNode* child = root->children; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE || xmlStrcmp(child->name, X("log")) != 0) return false;
        std::string name, start, end;
        XmlUnicodeToUTF8(GetXmlAttribute(child, "name"), name);
        XmlUnicodeToUTF8(GetXmlAttribute(child, "StartTime"), start);
        XmlUnicodeToUTF8(GetXmlAttribute(child, "EndTime"), end);
        LOGINDEXENTRY entry;
        // On failure start stays 0 and the text is kept beside it, so that saving the index does
        // not replace an unreadable time with a made-up one.
        if (!LogTimeFromText(start, entry.start)) entry.rawStart = start;
        if (!LogTimeFromText(end, entry.end)) entry.rawEnd = end;
        entry.valid = !entry.rawStart && !entry.rawEnd;
        entry.itemCount = static_cast<int32_t>(ReadDecimal(GetItemCountAttribute(child)));
        // emplace does not overwrite an existing key; its false result is how a repeated name is
        // noticed.
        if (!index.emplace(name, entry).second) return false;
    }
    return true;
}

bool SaveLogIndex(const std::string& path, const LogIndex& index) {
    xmlNode* root = nullptr;
    XmlDocPtr doc = NewDocument("BackupLogIndex", &root);
    if (!doc) return false;
    for (const auto& [name, entry] : index) {
        xmlNode* log = xmlNewChild(root, nullptr, X("log"), nullptr);
        if (!log) return false;
        // The kept text must win over the number, which is still 0 for a time that did not read
        // back.
        const std::string start = entry.rawStart ? *entry.rawStart : LogTimeToText(entry.start);
        const std::string end = entry.rawEnd ? *entry.rawEnd : LogTimeToText(entry.end);
        if (!AddAttribute(log, "name", name) || !AddAttribute(log, "StartTime", start) ||
            !AddAttribute(log, "EndTime", end) || !AddAttribute(log, "ItemCount", StrFormat("%d", entry.itemCount))) {
            return false;
        }
    }
    return SaveXmlDocument(doc.get(), path);
}

CBackupLog::CBackupLog(Clock clock) : m_clock(std::move(clock)) {}

double CBackupLog::Now() const { return m_clock ? m_clock() : GetCurrentOleDate(); }

size_t CBackupLog::PendingItemCount() {
    CCritSecLock lock(m_cs);
    return m_items.size();
}

void CBackupLog::AddItemStatus(std::string_view statusText, std::string_view path, int32_t statusCode) {
    // The time stamp, the counters and the entry change under one lock, so a Save on another
    // thread sees all of them or none.
    CCritSecLock lock(m_cs);
    LOGITEMSTATUS item;
    item.path = std::string(path);
    // Removes the prefix wherever it stands, so "\\?\C:\a" becomes "C:\a". The search starts again
    // from the front after each cut, which also catches a prefix formed by joining the two ends.
    for (size_t at; (at = item.path.find("\\\\?\\")) != std::string::npos;) item.path.erase(at, 4);
    item.statusText = std::string(statusText);
    item.statusCode = statusCode;
    item.time = Now();
    if (statusCode == 4) ++m_nSkippedFiles;
    // 11 is a file the run could not store.
    if (statusCode == 5 || statusCode == 9 || statusCode == 11) ++m_nOtherErrors;
    if (m_nStatus == 2 && statusCode >= 1 && statusCode <= 3) {
        static constexpr const char* kTexts[] = {"IDS_BK_STATUS_NEW", "IDS_BK_STATUS_CHANGED", "IDS_BK_STATUS_DELETED"};
        // The condition above keeps the index within 0 to 2: code 2 takes "IDS_BK_STATUS_CHANGED".
        item.statusText = kTexts[statusCode - 1];
        item.statusCode = 10;
    }
    m_items.push_back(std::move(item));
}

std::string CBackupLog::GetLogsFolder() {
    const std::string roaming = GetSpecialFolder(platform::kFolderRoamingAppData);
    if (roaming.empty()) return {};
    const std::string folder = roaming + "/Quillmere/Backup/Logs";
    return CreateDirectoryTree(folder, false) ? folder : std::string();
}

std::string CBackupLog::GetProfileLogFolder() const {
    if (!m_pProfile || !IsValidProfileId(m_pProfile->uniqueId)) return {};
    const std::string logs = GetLogsFolder();
    return logs.empty() ? std::string() : logs + "/" + m_pProfile->uniqueId;
}

std::string CBackupLog::GetNextLogFilePath() const {
    const std::string folder = GetProfileLogFolder();
    if (folder.empty() || !CreateDirectoryTree(folder, false)) return {};
    // Takes the lowest free number: with 00000.log and 00002.log present the result is 00001.log.
    // Nothing is created at that path here, and the callers hold m_cs until they have stored the
    // result.
    for (int n = 0; n < kMaxLogFiles; ++n) {
        std::string path = StrFormat("%s/%05d.log", folder.c_str(), n);
        if (!PathExists(path)) return path;
    }
    return {};
}

std::string CBackupLog::GetLogFilePath() {
    CCritSecLock lock(m_cs);
    if (m_strLogFilePath.empty()) {
        // Looking for the next path can create the profile's folder, which has to happen under the
        // process's own identity just as in Save.
        platform::CScopedSelfIdentity self;
        m_strLogFilePath = GetNextLogFilePath();
    }
    return m_strLogFilePath;
}

void CBackupLog::SetFilters() {
    // Reads m_pProfile without a check, so Save calls this only after its own test for a null
    // profile. Types 3 and 4 share one list member, and the two flags tell whether the list
    // excludes or includes.
    for (const auto& [type, value] : m_pProfile->filters) {
        switch (type) {
            case 1: m_strLargerThan = SizeText(value); break;
            case 2: m_strSmallerThan = SizeText(value); break;
            case 3:
                m_nExcludeExtensions = 1;
                m_strExtensionList = value;
                break;
            case 4:
                m_nIncludeOnlyExtensions = 1;
                m_strExtensionList = value;
                break;
            case 5: m_strUnchangedForTheLast = value; break;
            // The value is a whole number of days as an OLE date: "45000" gives "2023-03-15
            // 00:00:00".
            case 6: m_strUnchangedSince = LogTimeToText(static_cast<double>(ReadDecimal(value))); break;
            case 7: m_strNamesList = value; break;
            default: break;
        }
    }
}

bool CBackupLog::Save(bool force) {
    // The lock comes first: two saves never pick the same new file.
    CCritSecLock lock(m_cs);
    // With 3999 pending items an unforced save of a continuous log stops here and touches no file;
    // the 4000th item lets it through.
    if (m_bContinuous && !force && m_items.size() < kItemsPerContinuousFile) return false;
    if (!m_pProfile) return false;
    platform::CScopedSelfIdentity self;
    if (m_strLogFilePath.empty()) m_strLogFilePath = GetNextLogFilePath();
    if (m_strLogFilePath.empty()) return false;

    const std::string folder = GetProfileLogFolder();
    if (folder.empty()) return false;
    const std::string indexPath = folder + "/index";
    const std::string logIndexPath = folder + "/log_index";

    m_nFileVersion = 4;
    m_strTarget = m_pProfile->media == eMediaLocal ? m_pProfile->localPath : std::string();
    m_nSynchronization = m_pProfile->syncMode ? 1 : 0;
    m_nCompression = m_pProfile->compressed ? 1 : 0;
    m_nEncryption = m_pProfile->encrypted ? 1 : 0;
    m_nVersioning = m_pProfile->versioned ? 1 : 0;
    SetFilters();

    // Every file of this save carries the same totals and settings.
    xmlNode* itemsStatus = nullptr;
    // Called once more after a rollover, since every file needs its own document. It points
    // itemsStatus at the list of the newest document, which is where addItem appends. The chain of
    // && stops at the first element that cannot be added, and the partial document is then freed
    // with doc.
    auto buildDocument = [&]() -> XmlDocPtr {
        xmlNode* root = nullptr;
        XmlDocPtr doc = NewDocument("BackupLog", &root);
        if (!doc) return nullptr;
        itemsStatus = nullptr;
        const bool ok =
            AddNumberElement(root, "IsContinuousProfile", m_bContinuous ? 1 : 0) &&
            AddNumberElement(root, "FileVersion", m_nFileVersion) &&
            AddTextElement(root, "StartTime", FixedSix(m_dtStartTime)) &&
            AddTextElement(root, "EndTime", FixedSix(m_dtEndTime)) &&
            AddNumberElement(root, "Status", m_nStatus) && AddNumberElement(root, "TotalFiles", m_nTotalFiles) &&
            AddNumberElement(root, "FilesTranfered", m_nFilesTransferred) &&
            AddNumberElement(root, "TotalData", m_i64TotalData) &&
            AddNumberElement(root, "SkippedFiles", m_nSkippedFiles) &&
            AddNumberElement(root, "OtherErrors", m_nOtherErrors) &&
            (itemsStatus = xmlNewChild(root, nullptr, X("ItemsStatus"), nullptr)) != nullptr &&
            AddTextElement(root, "ProfileName", m_pProfile->name) && AddTextElement(root, "Target", m_strTarget) &&
            AddNumberElement(root, "Synchronization", m_nSynchronization) &&
            AddNumberElement(root, "Compression", m_nCompression) &&
            AddNumberElement(root, "Encryption", m_nEncryption) &&
            AddNumberElement(root, "Versioning", m_nVersioning) &&
            AddTextElement(root, "SmallerThan", m_strSmallerThan) &&
            AddTextElement(root, "LargerThan", m_strLargerThan) &&
            AddTextElement(root, "UnchangedForTheLast", m_strUnchangedForTheLast) &&
            AddTextElement(root, "UnchagedSince", m_strUnchangedSince) &&
            AddNumberElement(root, "ExcludeExtensions", m_nExcludeExtensions) &&
            AddNumberElement(root, "IncludeOnlyExtensions", m_nIncludeOnlyExtensions) &&
            AddTextElement(root, "ExtensionList", m_strExtensionList) &&
            AddTextElement(root, "NamesList", m_strNamesList);
        return ok ? std::move(doc) : nullptr;
    };
    auto addItem = [&](const LOGITEMSTATUS& item) {
        xmlNode* node = xmlNewChild(itemsStatus, nullptr, X("item"), nullptr);
        return node && AddAttribute(node, "path", item.path) &&
               AddAttribute(node, "istatus", StrFormat("%i", item.statusCode)) &&
               AddAttribute(node, "sstatus", item.statusText) && AddAttribute(node, "timestamp", LogTimeToText(item.time));
    };

    XmlDocPtr doc = buildDocument();
    if (!doc) return false;

    LogIndex index;
    if (m_bContinuous) {
        // Loaded before any log file is written, so an index that cannot be read stops the save
        // while files and pending items are still unchanged. A missing index simply starts empty.
        if (PathExists(logIndexPath) && !LoadLogIndex(logIndexPath, index)) return false;
        // The code below takes the first and last item of a block for its start and end time,
        // which holds only in time order. Times are whole seconds and often equal; the stable sort
        // keeps such items in the order they were added.
        std::stable_sort(m_items.begin(), m_items.end(), CompareLogTime);
    }

    LOGINDEXENTRY current;
    // A log without items still gets a time span, both ends being the present time.
    if (m_items.empty()) {
        current.start = current.end = Now();
    }

    // A continuous log finishes at most one file of 4000 items per save.
    bool rolledOver = false;
    if (m_bContinuous && m_items.size() >= kItemsPerContinuousFile) {
        // With 4100 pending items, the first 4000 finish the current file here and the other 100
        // go to the next file further down.
        for (size_t i = 0; i < kItemsPerContinuousFile; ++i) {
            if (!addItem(m_items[i])) return false;
        }
        // Must succeed before the erase below: until then the items exist only in memory, and a
        // failed write leaves them all pending for the next save.
        if (!SaveXmlDocument(doc.get(), m_strLogFilePath)) return false;
        current.start = m_items.front().time;
        current.end = m_items[kItemsPerContinuousFile - 1].time;
        current.itemCount = static_cast<int32_t>(kItemsPerContinuousFile);
        StoreLogIndexEntry(index, FileNameOf(m_strLogFilePath), current);
        m_items.erase(m_items.begin(), m_items.begin() + kItemsPerContinuousFile);
        rolledOver = true;
        // The next file; until one is free the finished file must not be
        // written again, so no path is kept.
        m_strLogFilePath = GetNextLogFilePath();
        if (m_strLogFilePath.empty()) {
            // The finished file is on disk and its items are gone from memory, so its index entry
            // is written now even though the save reports failure. With the path left empty, the
            // next save looks for a free number again.
            SaveLogIndex(logIndexPath, index);
            return false;
        }
        doc = buildDocument();
        if (!doc) return false;
        // The times and count of the finished block must not carry over into the entry of the next
        // file.
        current = LOGINDEXENTRY{};
    }

    for (size_t i = 0; i < m_items.size(); ++i) {
        if (!addItem(m_items[i])) return false;
        if (i == 0) current.start = current.end = m_items[i].time;
        current.end = std::max(current.end, m_items[i].time);
    }
    // With exactly 4000 items nothing remains after the rollover, so neither an empty next file
    // nor an index entry for it is written. A save without a rollover does write its document,
    // even with no items.
    const bool wroteNothingNew = rolledOver && m_items.empty();
    if (!wroteNothingNew && !SaveXmlDocument(doc.get(), m_strLogFilePath)) return false;

    if (m_bContinuous) {
        if (!wroteNothingNew) {
            // The items stay pending after this write. The next save puts them into the same file
            // again together with the newer ones, until the block is full.
            current.itemCount = static_cast<int32_t>(m_items.size());
            StoreLogIndexEntry(index, FileNameOf(m_strLogFilePath), current);
        }
        if (!SaveLogIndex(logIndexPath, index)) return false;
    }

    // Written last, as UTF-16 text in little-endian bytes. After a rollover it names the new file,
    // which may not exist yet. If this write fails, the log is already on disk and a repeated save
    // rewrites it under the same path.
    const std::string bytes = platform::Utf16ToLeBytes(ANSIToUnicode(m_strLogFilePath));
    return SaveBufferToFile(indexPath, bytes.data(), static_cast<int64_t>(bytes.size()));
}
