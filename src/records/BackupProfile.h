// The backup profile: the configuration the host gives through the profile
// exports and the status the engines fill in during and after runs, with the
// JSON form of each half. Texts are UTF-8 (paths included); the JSON texts
// are UTF-16, as the files and the library boundary hold them.
//
// The record has no lock: whoever holds it serialises access.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/EngineServices.h"
#include "core/MachineKey.h"

inline bool operator==(const DEVICEVOLUME& a, const DEVICEVOLUME& b) {
    return a.deviceid == b.deviceid && a.devicename == b.devicename && a.volume == b.volume &&
           a.volumeidx == b.volumeidx;
}

// A change an engine recorded for a path.
struct ITEMCHANGE {
    int32_t changeType = -1;   // an eFCT value; -1 when none
    std::string prevLocation;  // the path the item had before; empty when none
    bool operator==(const ITEMCHANGE&) const = default;
};

// The three values the engines keep per source item.
struct LASTKNOWNID {
    uint64_t d0 = 0;
    int64_t d1 = 0;
    int64_t d2 = 0;
    bool operator==(const LASTKNOWNID&) const = default;
};

// Media codes of a destination.
enum eBackupMedia : int32_t {
    eMediaLocal = 3,
    eMediaAskEveryTime = 4,
    eMediaDropbox = 5,
    eMediaGoogleDrive = 6,
    eMediaOneDrive = 7,
};

struct DesktopUserFinder;  // ProfileStore.h

// Keys compare exactly (byte by byte, so case-sensitive).
struct BACKUPPROFILE {
    std::string uniqueId;  // also names the profile's files
    std::string name;
    double lastBackup = 0;     // OLE date, status
    double lastCompleted = 0;  // OLE date, status
    int64_t lastSize = -1;
    int64_t lastFilesCount = -1;
    std::vector<std::string> sourceItems;      // in the host's order, none empty
    std::map<std::string, int32_t> itemIds;     // per source item, at least 1
    std::vector<std::string> excludes;         // none empty
    std::map<int32_t, std::string> filters;     // filter type (1 to 7) -> value
    std::map<std::string, LASTKNOWNID> lastKnownIds;  // status
    std::vector<std::string> profileList;      // carried, not interpreted
    std::map<std::string, DEVICEVOLUME> deviceVolumes;  // source items and the local destination folder
    std::set<std::string> completedItems;      // status
    std::map<std::string, ITEMCHANGE> itemChanges;  // status
    int32_t media = 0;
    int32_t lastMedia = 0;        // status
    std::string onlinePath;       // may hold "$DeviceName", "$UserName", "$ProfileName"
    std::string localPath;        // may hold "$ProfileName"
    std::string lastOnlinePath;   // status
    int32_t scheduleType = -1;    // -1 none, 0 manual, 2 by interval; 1 and 3 carried
    int32_t interval = 0;
    double nextBackup = 0;        // OLE date, local time
    bool syncMode = false;
    bool compressed = false;
    bool encrypted = false;
    bool unencryptedFileNames = false;
    std::string passphrase;       // wrapped form
    bool reminder = true;
    double lastReminder = 0;      // status
    bool versioned = false;
    int32_t maxDays = 30;
    int32_t maxType = 2;
    int32_t maxSize = 10240;
    std::string sessionHash;      // status; a secret, never logged
    std::string dropboxCursor;    // status
    std::string googleDriveCursor;  // status
    std::string oneDriveCursor;   // status
    std::string accountName;      // machine-key text form; never logged
    std::string authorizationResult;  // machine-key text form; never logged
    std::string profileVersion;   // carried, not interpreted
    std::string userSid;

    bool operator==(const BACKUPPROFILE&) const = default;

    // The stored account name and authorization result in clear; empty when
    // the stored text is empty, too short or does not decrypt.
    std::string DecryptAccountName(const MachineKeySource& source = {}) const;
    std::string DecryptAuthorizationResult(const MachineKeySource& source = {}) const;

    // Records a change of a path; a completed mark on the previous location
    // moves to the path.
    void SetItemChange(const std::string& path, const ITEMCHANGE& change);

    // Marks a source item completed (the status JSON's "completed" "1").
    void AddCompletedItem(const std::string& path) { completedItems.insert(path); }

    // Takes over the status values of a record read from a status text: the
    // last run's times, size, count, media and remote root, the item changes,
    // the last-known ids, the completed marks, the session hash, the cursors
    // and the last reminder. Id, name and version stay this record's.
    void TakeOverStatus(const BACKUPPROFILE& status);

    // --- the profile store (ProfileStore.cpp, details in ProfileStore.h) ---
    static std::string GetProfilesFolder();
    static std::string GetStatusFilePath(const std::string& configurationPath);
    static int32_t Load(const std::string& idOrPath, BACKUPPROFILE* profile, bool isPath);
    static int32_t Load(const std::string& id, std::u16string& text);
    static int32_t Save(const std::string& idOrPath, const BACKUPPROFILE* profile, bool isPath);
    static int32_t SaveConfiguration(const std::string& id, const BACKUPPROFILE* profile);
    static int32_t Update(const std::string& idOrPath, bool isPath, const std::function<void(BACKUPPROFILE&)>& change);
    static bool Exists(const std::string& id);
    static int32_t Delete(const std::string& id);
    static int32_t ListBackupProfiles(std::u16string& out);
    static int32_t ListAllScheduledProfiles(std::vector<std::string>& ids);
    static int32_t ListAllScheduledProfiles(std::vector<std::string>& ids, double now);
    static int32_t Validate(BACKUPPROFILE* profile);
    static int32_t Validate(BACKUPPROFILE* profile, const DesktopUserFinder& finder);
    static bool IsInLocalDestination(const std::string& path, const BACKUPPROFILE& profile);
    // The local destination folder as the local engine writes into it: the
    // profile's folder without surrounding white space or trailing "/".
    static std::string LocalDestinationFolder(const BACKUPPROFILE& profile);
    // True when the local destination folder is one of the sources or lies
    // above one (the first such source in *source); folders are compared
    // by device and inode where they exist, else by name. A destination
    // inside a source does not count: the walk leaves it out.
    static bool DestinationHoldsSource(const BACKUPPROFILE& profile, std::string* source = nullptr);

    // --- filters and path classes (PathFilters.cpp) ---
    static bool IsFilteredOut(const std::string& path, const BACKUPPROFILE& profile);
    static bool ClassifyPath(const std::string& path, const BACKUPPROFILE& profile, int32_t& pathClass);
};

// The configuration JSON. Source items without a device entry get the device
// that holds them now (GetDeviceVolumeForPath), not stored in the record.
int32_t SerializeConfiguration(const BACKUPPROFILE& profile, std::u16string& out);
// Fills a fresh record from a configuration text: 0, 7 for an empty text or
// a destination path holding NUL, 36 for a text that is not valid UTF-16, 8
// for one that is not a JSON object. Keys absent or of another kind leave
// their field as it was. Source items and exclusions whose paths hold NUL
// are skipped, each with a warning: logged by the first form, handed back by
// the second (for callers that log only once they leave a lock).
int32_t DeserializeConfiguration(std::u16string_view text, BACKUPPROFILE& profile);
int32_t DeserializeConfiguration(std::u16string_view text, BACKUPPROFILE& profile, std::vector<std::string>& warnings);

// The status JSON.
int32_t SerializeStatus(const BACKUPPROFILE& profile, std::u16string& out);
// Fills the status fields of a fresh record: results as above, and 8 for a
// text without a non-empty "id".
int32_t Deserialize(std::u16string_view text, BACKUPPROFILE& profile);
