// The run log of one backup run: an XML document per run (continuous
// profiles: per block of 4000 items) in the profile's log folder
// "<roaming app data>/Quillmere/Backup/Logs/<profile id>", numbered
// "00000.log" to "64999.log"; "index" names the file the next save writes,
// and continuous profiles keep "log_index", an XML index of their files.
//
// The engine sets the profile, the continuous flag, the times, the status
// and the totals directly; its worker threads add items concurrently. The
// lock guards the items and the whole of Save; an engine may hold it around
// a group of its own updates (it is re-entrant).
//
// The files belong to the library: they are written under its own identity
// even when the calling thread impersonates the desktop user.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CritSec.h"
#include "records/BackupProfile.h"

// One item entry of a run log.
struct LOGITEMSTATUS {
    std::string path;
    std::string statusText;
    int32_t statusCode = 0;
    double time = 0;  // OLE date, local time, whole seconds
};

// One "log" entry of the index document.
struct LOGINDEXENTRY {
    double start = 0;
    double end = 0;
    int32_t itemCount = 0;
    bool valid = true;  // cleared when a time text did not read back
    // The texts that did not read back, written again as they were.
    std::optional<std::string> rawStart;
    std::optional<std::string> rawEnd;
    bool operator==(const LOGINDEXENTRY&) const = default;
};
// Keyed by file name, in byte order of the names.
using LogIndex = std::map<std::string, LOGINDEXENTRY>;

class CBackupLog {
public:
    // The present time as an OLE date (local time, whole seconds).
    using Clock = std::function<double()>;

    static constexpr size_t kItemsPerContinuousFile = 4000;
    static constexpr int kMaxLogFiles = 65000;

    // An empty record: no profile, status 3, counters 0, texts empty. A null
    // clock is the system's.
    explicit CBackupLog(Clock clock = {});
    CBackupLog(const CBackupLog&) = delete;
    CBackupLog& operator=(const CBackupLog&) = delete;

    // Adds one entry stamped with the present time. While the status is 2
    // (a continuous backup runs), codes 1, 2 and 3 become code 10 with the
    // texts "IDS_BK_STATUS_NEW", "IDS_BK_STATUS_CHANGED", "IDS_BK_STATUS_DELETED".
    void AddItemStatus(std::string_view statusText, std::string_view path, int32_t statusCode);

    // Writes the document (and, for a continuous log, the index) and the
    // "index" file. False when deferred (continuous, not forced, fewer than
    // 4000 items), without a profile, when no file number is free, or when
    // a file cannot be read or written; pending items are never dropped by
    // a failed save.
    bool Save(bool force);

    // The current log file; when none is set yet the next free one, which
    // from then on is the file this log writes.
    std::string GetLogFilePath();

    // "<roaming app data>/Quillmere/Backup/Logs", created; empty on failure.
    static std::string GetLogsFolder();
    // The profile's folder below it (not created); empty without a profile
    // or for an id that would leave the folder.
    std::string GetProfileLogFolder() const;

    CCritSec& Lock() { return m_cs; }
    size_t PendingItemCount();
    int32_t SkippedFiles() const { return m_nSkippedFiles; }
    int32_t OtherErrors() const { return m_nOtherErrors; }

    // Set by the engine.
    const BACKUPPROFILE* m_pProfile = nullptr;
    double m_dtStartTime = 0;
    double m_dtEndTime = 0;
    int32_t m_nStatus = 3;
    int32_t m_nTotalFiles = 0;
    int32_t m_nFilesTransferred = 0;
    int64_t m_i64TotalData = 0;
    bool m_bContinuous = false;

private:
    std::string GetNextLogFilePath() const;
    void SetFilters();
    double Now() const;

    // Guards the entries, the file path, the filters and the counters above (written
    // under Lock()); taken before an engine's top-level and profile-file locks.
    CCritSec m_cs;
    Clock m_clock;
    std::string m_strLogFilePath;

    // Filled by Save from the profile.
    std::string m_strTarget;
    int32_t m_nSynchronization = 0;
    int32_t m_nCompression = 0;
    int32_t m_nVersioning = 0;
    int32_t m_nEncryption = 0;
    std::string m_strSmallerThan;
    std::string m_strLargerThan;
    std::string m_strUnchangedForTheLast;
    std::string m_strUnchangedSince;
    int32_t m_nExcludeExtensions = 0;
    int32_t m_nIncludeOnlyExtensions = 0;
    int32_t m_nFileVersion = 0;
    std::string m_strExtensionList;
    std::string m_strNamesList;

    int32_t m_nSkippedFiles = 0;
    int32_t m_nOtherErrors = 0;
    std::vector<LOGITEMSTATUS> m_items;
};

// Unit names by index: 0 "GB", 1 "MB", 2 "KB", 3 "B", others "".
const char* GetSizeUnitName(int index);
// A decimal byte count as "<number> <unit>", divided by 1024 while it is
// 1024 or more and a larger unit remains: "5000" gives "4 KB".
std::string SizeText(std::string_view value);

// The run log's one time text, "YYYY-MM-DD hh:mm:ss" (local time, 24-hour
// clock, no locale), and its reader; the reader takes exactly that form.
std::string LogTimeToText(double oleDate);
bool LogTimeFromText(std::string_view text, double& oleDate);

// The index document: false when it cannot be read, a child of the root is
// not a "log" element, or a name occurs twice.
bool LoadLogIndex(const std::string& path, LogIndex& index);
bool SaveLogIndex(const std::string& path, const LogIndex& index);
// A name already present keeps the earlier start and the later end of the
// two and takes the new count.
void StoreLogIndexEntry(LogIndex& index, const std::string& name, const LOGINDEXENTRY& entry);
