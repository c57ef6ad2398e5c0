// The profile store: per backup profile a configuration file "<id>.json"
// and a status file "<id>_status.json" in the data folder's "Profiles"
// folder, both UTF-16LE JSON without byte-order mark or terminator, written
// 0600 and replaced atomically. Every read and write of these files (and of
// the restore-job files) runs under the profile mutex, so that a load never
// sees the configuration of one save with the status of another, and under
// the library's own identity.
//
// The BACKUPPROFILE members (declared with the record):
//   GetProfilesFolder()          the data folder followed by "/Profiles"
//   GetStatusFilePath(path)      "_status" put in front of the extension of
//                                the last path component ("/d/P.json" gives
//                                "/d/P_status.json")
//   Load(idOrPath, p, isPath)    fills a fresh record from both files: 0, 7
//                                (bad id, no record), 11 (a file cannot be
//                                read; a missing status file included), or
//                                the JSON readers' 7, 8, 36; the reader's
//                                warnings are logged after the mutex is left
//   Load(id, text)               the configuration file's text, up to its
//                                first zero unit: 0, 7 or 11
//   Save(idOrPath, p, isPath)    writes both files: 0, 7, 10 (folder), 12
//                                (write); a failed write keeps the old file,
//                                a failed status write keeps the new
//                                configuration
//   SaveConfiguration(id, p)     writes only the configuration file when
//                                the stored profile loads, so a run status
//                                saved meanwhile is kept; otherwise both
//                                files as Save does. Load leaves out the
//                                marks and changes of items the configuration
//                                no longer names
//   Update(idOrPath, isPath, f)  loads the stored profile, lets f change
//                                it and saves it back, all under one hold
//                                of the profile mutex: the engines' saves of
//                                a run's status, so that neither they nor a
//                                changed configuration from another process
//                                undo each other; the load's code, else the
//                                save's (f must not log or call the host)
//   Exists(id)                   the configuration file exists
//   Delete(id)                   removes the configuration file only: 0, 7,
//                                14 (missing), 15 (access denied), 1
//   ListBackupProfiles(out)      [{"<stem>":"<name>"},...] sorted by file
//                                name; 0, or the first failing profile's
//                                code (8, 11, 16, 36, ...), 28 or 29
//   ListAllScheduledProfiles     appends the stems (the ids StartBackupProfile
//                                takes) of the profiles scheduled by interval
//                                whose next run has passed (now: an OLE date
//                                in local time, the clock by default)
//   Both listings skip, with one log line each, an entry whose stem is not a
//   valid id, one that is no regular file, and one removed since the search.
//   Validate(p)                  0, 17, 18 (no identity for the desktop
//                                process), 19 (no desktop process), 20 (no
//                                id), 21 (encrypted without pass phrase) or
//                                31 (media not 3 to 7); an empty userSid is
//                                filled with the desktop user's
//   IsInLocalDestination(path, p)
//
// With isPath true the text is the full path of the configuration file (the
// engines keep it); otherwise it is a profile id, which must pass
// IsValidProfileId: every operation refuses another id (7, false for
// Exists) before it touches the file system.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "records/BackupProfile.h"
#include "records/Identity.h"

// Orders every access to profile and restore-job files, across processes.
inline constexpr char kProfileMutexName[] = "Global\\Ferrowick.Mutex.Profile.{ABF63B2B-70A5-420F-9DA4-359F63873D9A}";

// The longest id accepted, in bytes of its UTF-8 text: its status file's
// name, and the temporary name an atomic save writes first, must stay within
// the file system's 255-byte name limit.
inline constexpr size_t kMaxProfileIdBytes = 200;

// Whether an id may name files in the Profiles folder. Refused: the empty
// id, an id longer than kMaxProfileIdBytes, "." and "..", any id holding
// "/", "\", NUL or another control character (U+0001 to U+001F, U+007F),
// and an id that is something followed by "_status" (exact case): its
// configuration file would be another profile's status file, and the
// listings skip it. Every other character is allowed.
bool IsValidProfileId(std::string_view id);

// The configuration file of an id in the Profiles folder (no check).
std::string ProfileConfigurationPath(std::string_view id);

// How Validate finds the user of a profile that names none: the process of
// the active desktop session and its user's identity text. Tests put their
// own in.
struct DesktopUserFinder {
    std::function<pid_t()> findProcess = [] { return FindActiveSessionExplorerPid(); };
    std::function<std::string(pid_t)> processUserSid = [](pid_t pid) { return GetProcessUserSid(pid); };
};

// A profile or restore job that names no user (userSid empty) belongs to
// whoever uses the desktop now: userSid is filled with that user's, with a
// log line of what was taken. 0, or 19 (no desktop process) or 18 (no
// identity for it) with userSid left empty.
int32_t TakeDesktopUser(std::string& userSid, const DesktopUserFinder& finder = {});
// False, with a log line, for the empty id a profile's or job's text gave.
bool HasProfileId(const std::string& id);

// Whether a profile scheduled by interval (type 2) is due at now.
bool IsScheduledProfileDue(const BACKUPPROFILE& profile, double now);

// The profile's name fit for a folder name: each of / \ : * ? " < > |
// becomes "-"; then "." becomes "-" and ".." becomes "--".
std::string MakeSafeFolderName(const BACKUPPROFILE& profile);

// Classes of BACKUPPROFILE::ClassifyPath.
enum ePathClass : int32_t {
    ePathUnrelated = 0,
    ePathSourceItem = 1,
    ePathInSourceItem = 2,   // no exclusion in between
    ePathExcluded = 3,
    ePathInExcluded = 4,     // below the outermost source item holding it, if any
};
