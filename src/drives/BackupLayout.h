// How one backup lies at its destination, on a local folder and on the
// cloud services alike:
//
//   <root>/                       the backup's root
//     backup.attr                 attribute word; DeviceInfo.xml, UserInfo.xml beside it
//     current/                    the backed-up tree, when the backup keeps versions
//     <date>/                     a run's version folder: what that run replaced or deleted
//     <tree per source item>      (without versions)
//
// With a key and names not in clear, folders are stored as "dir001", ...
// holding an "index" file (the encryption header of the real name), and
// files as "file001", ... whose content starts with the header of their real
// name. Otherwise entries keep their real names. A compressed backup without
// a key stores files as "<name>.gz". A file still being written ends in
// ".incomplete" (after ".gz").
#pragma once

#include <string>
#include <string_view>

#include "drives/DriveTypes.h"

// The backup's own files.
inline constexpr const char* kBackupAttrFileName = "backup.attr";
inline constexpr const char* kBackupVersionFileName = "backup.version";
inline constexpr const char* kDeviceInfoFileName = "DeviceInfo.xml";
inline constexpr const char* kUserInfoFileName = "UserInfo.xml";
inline constexpr const char* kProfileInfoFileName = "QuillmereProfileInfo.xml";
inline constexpr const char* kIndexFileName = "index";
// The largest "index" record: the longest encryption header.
inline constexpr int kMaxIndexRecordSize = 16384 + 3;

// Stored names.
inline constexpr const char* kStoredFolderPrefix = "dir";
inline constexpr const char* kStoredFilePrefix = "file";
inline constexpr const char* kStoredNameFormat = "%s%03i";

// Endings.
inline constexpr std::string_view kCompressedEnding = ".gz";
inline constexpr std::string_view kIncompleteEnding = ".incomplete";

// The folder of the backed-up tree in a versioned backup.
inline constexpr const char* kCurrentFolderName = "current";
// A cloud backup's root before the engine fills in the three names.
inline constexpr const char* kCloudBackupRootTemplate = "/$DeviceName/$UserName/$ProfileName";

// ASCII case-insensitive comparisons, for the machine-made parts of names.
bool EqualsNoCase(std::string_view a, std::string_view b);
bool EndsWithNoCase(std::string_view text, std::string_view ending);

// Files that the cloud drives leave out of listings: the five service files
// always, "index" when a key is set and real names are asked for.
bool IsCloudServiceFileName(std::string_view name, bool indexToo);
// Files that the local-folder drive leaves out of listings: "backup.attr"
// and "backup.version" always, "index" when a key is set.
bool IsLocalServiceFileName(std::string_view name, bool indexToo);

// A name read from a backup (a decoded header, an index record, a listing)
// that can be used as one path component: not empty, not "." or "..", no
// "/" and no NUL.
bool IsSafeEntryName(std::string_view name);

// The real name of a file of a compressed backup without a key:
// "x.gz" gives "x", "x.gz.incomplete" gives "x.incomplete" (endings in any
// case). False for any other name, "x" being empty.
bool StripCompressedEnding(std::string_view stored, std::string& real);

// The name a file of that real name is stored under when names are kept in
// clear: with ".gz" in a compressed backup without a key.
std::string StoredFileNameInClear(std::string_view realName, bool compressed, bool hasKey);

// Stored names for a backup with encrypted names. The listing is that of
// the folder the entry lives in, read with real names.
//
// The first entry whose real name is realName (or, for AllocateStoredName
// only, realName followed by ".incomplete") gives its stored name and sets
// *found. Otherwise the first of "dir<n>" or "file<n>" (n in at least three
// digits, from *counter or 1) that no entry is stored under; *counter then
// becomes n + 1 and *found is left alone. Real names compare exactly (local
// names are case-sensitive); stored names without regard to case.
std::string AllocateStoredName(std::string_view realName, bool isFolder, const DriveItemList& listing,
                               int* counter = nullptr, bool* found = nullptr);
std::string AllocateLocalStoredName(std::string_view realName, bool isFolder, const LocalItemList& listing,
                                    int* counter = nullptr, bool* found = nullptr);
