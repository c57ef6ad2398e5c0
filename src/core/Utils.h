// Path, file, text, time and hexadecimal helpers. Paths are native POSIX
// paths in UTF-8 with "/" as the only separator. The functions are
// stateless, safe from any thread, and report failure only by their result.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CritSec.h"
#include "platform/Format.h"

// --- paths and folders ---------------------------------------------------

// There is no long-path prefix here: path lengths are the file system's.
inline void AddLongPathPrefix(std::string&) {}

// Creates the folder (or, with parentOnly, its parent) with all missing
// parents; true when it exists afterwards.
bool CreateDirectoryTree(const std::string& path, bool parentOnly);
inline bool CreateDirectoryTreeLong(const std::string& path, bool parentOnly) {
    return CreateDirectoryTree(path, parentOnly);
}

// Cuts trailing "/", cuts at the last "/", cuts trailing "/" again; a path
// without "/" gives an empty string. The parent of "/a" is "/".
std::string GetParentPath(std::string_view path);
// The last component ("/a/b" gives "b"; a trailing "/" stays: "/a/b/" gives "b/").
std::string GetFileNameFromPath(std::string_view path);
// A copy without trailing "/"; a path made only of "/" stays "/".
std::string RemoveTrailingBackslash(std::string_view path);
// True when path lies strictly inside folder (exact comparison).
bool IsSubPath(std::string_view folder, std::string_view path);
// The known folder's path, created when missing; empty on failure.
std::string GetSpecialFolder(int folder);
// The folder of the module (shared library or program) holding this code.
std::string GetModuleFolder();
// The path of a file inside a snapshot rooted at root (an empty root is the
// live file system).
std::string BuildSnapshotPath(std::string_view root, std::string_view path);
// Pieces between separators, empty pieces included; the piece after the
// last separator only when it is not empty.
void SplitString(std::string_view text, std::string_view separator, std::vector<std::string>& out);
// The names in a folder except "." and "..", sorted by byte order; false
// when the folder cannot be read.
bool ListFolderNames(const std::string& folder, std::vector<std::string>& names);
// The path with every link and "."/".." resolved; empty when it does not exist.
std::string CanonicalPath(const std::string& path);
// True when the path exists (a pattern with "*" or "?" counts when it matches).
bool PathExists(const std::string& path);
bool PathExistsAs(const std::string& path, bool directory);

// --- files ---------------------------------------------------------------

// Opens a regular file for reading (blocking reads) without ever blocking
// on the open itself: FIFOs, sockets, devices and folders are refused.
// Returns the descriptor or -1; notRegular tells a refused kind from a
// failed open. st, when given, receives the file's status.
int OpenRegularFileForRead(const std::string& path, struct stat* st = nullptr, bool* notRegular = nullptr);

// Size of a regular file; -1 when missing or a directory.
int64_t GetFileSizeByPath(const std::string& path);
// Last-write time in Unix seconds (clamped as FileTimeToUnixTime); the
// current time for a missing path.
int64_t GetFileModifiedTime(const std::string& path);
bool GetFileSizeAndTime(const std::string& path, int64_t& size, int64_t& unixTime);
// Reads a whole regular file of at most limit bytes (limit below 2^31).
// With the terminator flag two zero bytes follow the data in the buffer.
// Returns the file size, or -1 with an empty buffer.
int64_t LoadFileIntoMemoryBuffer(const std::string& path, std::vector<char>& out, int64_t limit, bool terminator);
// Replaces the file atomically: a temporary file in the same folder is
// written, flushed and renamed over the old one. A failed save leaves the
// old file as it was and no temporary file behind.
bool SaveBufferToFile(const std::string& path, const void* bytes, int64_t count, mode_t mode = 0644);
// Whether name is one mkstemp makes of leaf followed by ".XXXXXX": a file
// put beside leaf to take its place, left behind when that was cut off.
bool IsUniqueNameOf(std::string_view name, std::string_view leaf);
// Copies a regular file and its modification time, replacing the target
// atomically. On failure the old target stays as it was.
bool CopyFileKeepingTime(const std::string& source, const std::string& target, bool writeThrough);
// Removes a file, a symbolic link (never its target) or an empty folder.
// Refuses the empty path and the root folder however it is written ("/..",
// "/tmp/.."). isDirectory, when known, saves a lookup.
bool DeleteFileOrFolder(const std::string& path, std::optional<bool> isDirectory = std::nullopt);
// Deletes everything below an absolute folder, then the folder unless
// keepFolder is set. Symbolic links are removed, never followed; relative
// paths and the root folder (however written) are left alone.
void DeleteDirectoryTree(const std::string& folder, bool keepFolder);

// --- text, numbers and time ----------------------------------------------

// Narrow text is UTF-8. ANSIToUnicode never fails: a byte that is not valid
// UTF-8 becomes the code unit of its value. UnicodeToANSI gives an empty
// string for text that is not valid UTF-16 (a lone surrogate).
std::u16string ANSIToUnicode(std::string_view text);
std::string UnicodeToANSI(std::u16string_view text);
bool UnicodeToUTF8(const char16_t* text, std::string& out);
bool UnicodeToUTF8(std::u16string_view text, std::string& out);
std::string UnicodeToUTF8(std::u16string_view text);
bool UTF8ToUnicode(const char* text, std::u16string& out);
bool UTF8ToUnicode(std::string_view text, std::u16string& out);
std::u16string UTF8ToUnicode(std::string_view text);

using platform::StrFormat;
using platform::StrFormatV;

std::string IntToString(int32_t value);
std::string Int64ToString(int64_t value);

// Now as an OLE date in local time, to the whole second.
double GetCurrentOleDate();
// Whole hours from one OLE date to another, rounded by half a second and
// truncated toward zero.
int64_t GetHoursBetween(double from, double to);
// The system's text for an errno value; empty for 0.
std::string GetSystemErrorMessage(int code);
// File time (100 ns since 1601) to Unix seconds: 10 for 1970 or before,
// 2147483637 after 2038-01-19 03:14:07.
int64_t FileTimeToUnixTime(int64_t fileTime);

// --- hexadecimal ---------------------------------------------------------

// Upper-case, two digits per byte.
std::string BytesToHexString(const void* bytes, size_t count);
// The text must hold exactly 2 x count characters, else out is zero-filled
// and the result is false. Each pair is read as the C run-time reads a
// base-16 number: its leading valid digits, or 0.
bool HexStringToBytes(std::string_view text, uint8_t* out, size_t count);
bool HexStringToBytes(std::u16string_view text, uint8_t* out, size_t count);
// True when every character is a hexadecimal digit of either case (and for
// the empty text): the stored key and token forms are written so.
bool IsHexDigits(std::u16string_view text);
inline bool HexStringToBytesA(std::string_view text, uint8_t* out, size_t count) {
    return HexStringToBytes(text, out, count);
}
