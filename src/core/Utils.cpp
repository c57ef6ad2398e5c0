#include "core/Utils.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/LongPath.h"
#include "platform/KnownFolders.h"
#include "platform/Text.h"
#include "platform/Time.h"

namespace {

bool HasWildcard(const std::string& path) { return path.find_first_of("*?") != std::string::npos; }

// Lists a pattern through glob(3); true with the first match's stat data.
bool FirstMatch(const std::string& path, struct stat& st) {
    if (!HasWildcard(path)) return platform::StatPath(path, &st, false) == 0;
    glob_t g{};
    bool found = false;
    if (::glob(path.c_str(), GLOB_NOSORT, nullptr, &g) == 0 && g.gl_pathc > 0) {
        found = ::lstat(g.gl_pathv[0], &st) == 0;
    }
    ::globfree(&g);
    return found;
}

bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// A temporary file beside target, created 0600: ".<name>.XXXXXX", with the
// name cut (never inside a UTF-8 character) so that it fits in a file name.
int MakeTempBeside(const std::string& target, std::string& tempPath) {
    const std::string folder = GetParentPath(target);
    std::string name = GetFileNameFromPath(target);
    constexpr size_t kRoom = NAME_MAX - 1 - 7;  // the "." before, ".XXXXXX" after
    if (name.size() > kRoom) {
        size_t cut = kRoom;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    tempPath = (folder.empty() ? std::string(".") : folder) + (folder == "/" ? "" : "/") + "." + name + ".XXXXXX";
    return ::mkostemp(tempPath.data(), O_CLOEXEC);
}

void SyncFolderOf(const std::string& path) {
    const std::string folder = GetParentPath(path);
    const int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

bool IsOnlySlashes(std::string_view p) {
    return !p.empty() && p.find_first_not_of('/') == std::string_view::npos;
}

void RemoveTreeAt(int dirfd) {
    const int listfd = ::dup(dirfd);
    if (listfd < 0) return;
    DIR* d = ::fdopendir(listfd);
    if (!d) {
        ::close(listfd);
        return;
    }
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            const int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                RemoveTreeAt(sub);
                ::close(sub);
            }
            ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
        } else {
            ::unlinkat(dirfd, name.c_str(), 0);
        }
    }
}

int HexDigit(char16_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

template <typename Str>
bool HexToBytes(const Str& text, uint8_t* out, size_t count) {
    if (text.size() != 2 * count) {
        if (out) std::memset(out, 0, count);
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        const int hi = HexDigit(static_cast<char16_t>(text[2 * i]));
        const int lo = HexDigit(static_cast<char16_t>(text[2 * i + 1]));
        // Like the C run-time's base-16 read: the leading valid digits count.
        if (hi < 0) out[i] = 0;
        else if (lo < 0) out[i] = static_cast<uint8_t>(hi);
        else out[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return true;
}

}  // namespace

// --- paths and folders ---------------------------------------------------

bool CreateDirectoryTree(const std::string& pathIn, bool parentOnly) {
    std::string path = RemoveTrailingBackslash(pathIn);
    if (path.empty()) return false;
    if (parentOnly) {
        path = GetParentPath(path);
        if (path.empty()) return false;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    // Create each missing component from the top down.
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        if (part.empty()) continue;
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string GetParentPath(std::string_view path) {
    auto cut = [](std::string_view& p) {
        while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    };
    cut(path);
    const size_t pos = path.rfind('/');
    if (pos == std::string_view::npos) return {};
    if (pos == 0) return "/";
    std::string_view parent = path.substr(0, pos);
    cut(parent);
    return parent.empty() ? std::string("/") : std::string(parent);
}

std::string GetFileNameFromPath(std::string_view path) {
    size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) return std::string(path);
    const size_t pos = path.rfind('/', end - 1);
    return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string RemoveTrailingBackslash(std::string_view path) {
    if (IsOnlySlashes(path)) return "/";
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return std::string(path);
}

bool IsSubPath(std::string_view folder, std::string_view path) {
    if (folder.empty() || path.empty()) return false;
    const std::string f = RemoveTrailingBackslash(folder);
    const std::string p = RemoveTrailingBackslash(path);
    if (f == "/") return p.size() > 1 && p[0] == '/';
    return p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/';
}

std::string GetSpecialFolder(int folder) {
    std::string path = platform::KnownFolderPath(folder);
    if (path.empty() || !CreateDirectoryTree(path, false)) return {};
    return RemoveTrailingBackslash(path);
}

std::string GetModuleFolder() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&GetModuleFolder), &info) == 0 || !info.dli_fname) return {};
    std::string path = CanonicalPath(info.dli_fname);
    return GetParentPath(path.empty() ? std::string(info.dli_fname) : path);
}

std::string CanonicalPath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return {};
    std::string out(resolved);
    std::free(resolved);
    return out;
}

std::string BuildSnapshotPath(std::string_view root, std::string_view path) {
    const std::string r = root.empty() ? std::string() : RemoveTrailingBackslash(root);
    if (r.empty() || r == "/") return std::string(path);
    return r + std::string(path);
}

void SplitString(std::string_view text, std::string_view separator, std::vector<std::string>& out) {
    out.clear();
    if (separator.empty()) return;
    size_t start = 0;
    for (;;) {
        const size_t pos = text.find(separator, start);
        if (pos == std::string_view::npos) {
            if (start < text.size()) out.emplace_back(text.substr(start));
            return;
        }
        out.emplace_back(text.substr(start, pos - start));
        start = pos + separator.size();
    }
}

bool ListFolderNames(const std::string& folder, std::vector<std::string>& names) {
    names.clear();
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return false;
    bool ok = true;
    for (;;) {
        errno = 0;
        const struct dirent* e = ::readdir(dir);
        if (!e) {
            ok = errno == 0;
            break;
        }
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return ok;
}

bool PathExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && FirstMatch(path, st);
}

bool PathExistsAs(const std::string& path, bool directory) {
    struct stat st {};
    if (path.empty() || !FirstMatch(path, st)) return false;
    return S_ISDIR(st.st_mode) == directory;
}

// --- files ---------------------------------------------------------------

int OpenRegularFileForRead(const std::string& path, struct stat* stOut, bool* notRegular) {
    if (notRegular) *notRegular = false;
    if (path.empty()) return -1;
    const int fd = platform::OpenPath(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (notRegular) *notRegular = true;
        ::close(fd);
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (stOut) *stOut = st;
    return fd;
}

int64_t GetFileSizeByPath(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
}

int64_t GetFileModifiedTime(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return FileTimeToUnixTime(platform::TimespecToFileTime(timespec{::time(nullptr), 0}));
    return FileTimeToUnixTime(platform::TimespecToFileTime(st.st_mtim));
}

bool GetFileSizeAndTime(const std::string& path, int64_t& size, int64_t& unixTime) {
    struct stat st {};
    if (platform::StatPath(path, &st, true) != 0 || S_ISDIR(st.st_mode) || st.st_size < 0) return false;
    size = static_cast<int64_t>(st.st_size);
    unixTime = FileTimeToUnixTime(platform::TimespecToFileTime(st.st_mtim));
    return true;
}

int64_t LoadFileIntoMemoryBuffer(const std::string& path, std::vector<char>& out, int64_t limit, bool terminator) {
    out.clear();
    if (limit < 0 || limit >= (int64_t{1} << 31)) return -1;
    struct stat st {};
    const int fd = OpenRegularFileForRead(path, &st);
    if (fd < 0) return -1;
    const int64_t size = static_cast<int64_t>(st.st_size);
    if (size > limit) {
        ::close(fd);
        return -1;
    }
    out.resize(static_cast<size_t>(size) + (terminator ? 2 : 0), '\0');
    size_t got = 0;
    while (got < static_cast<size_t>(size)) {
        const ssize_t r = ::read(fd, out.data() + got, static_cast<size_t>(size) - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    ::close(fd);
    if (got != static_cast<size_t>(size)) {
        out.clear();
        return -1;
    }
    return size;
}

bool IsUniqueNameOf(std::string_view name, std::string_view leaf) {
    if (name.size() != leaf.size() + 7 || name.substr(0, leaf.size()) != leaf || name[leaf.size()] != '.') return false;
    for (const char c : name.substr(leaf.size() + 1)) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

bool SaveBufferToFile(const std::string& path, const void* bytes, int64_t count, mode_t mode) {
    if (path.empty() || count < 0 || (count > 0 && !bytes)) return false;
    std::string temp;
    const int fd = MakeTempBeside(path, temp);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, static_cast<const char*>(bytes), static_cast<size_t>(count)) &&
              ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    SyncFolderOf(path);
    return true;
}

bool CopyFileKeepingTime(const std::string& source, const std::string& target, bool writeThrough) {
    struct stat st {};
    const int in = OpenRegularFileForRead(source, &st);
    if (in < 0) return false;
    std::string temp;
    const int out = MakeTempBeside(target, temp);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = ::fchmod(out, st.st_mode & 0777) == 0;
    std::vector<char> block(65536);
    while (ok) {
        const ssize_t r = ::read(in, block.data(), block.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) ok = false;
        if (r <= 0) break;
        ok = WriteAll(out, block.data(), static_cast<size_t>(r));
    }
    if (ok && writeThrough) ok = ::fsync(out) == 0;
    if (ok) {
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out, times);
    }
    ok = (::close(out) == 0) && ok;
    ::close(in);
    if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    if (writeThrough) SyncFolderOf(target);
    return true;
}

namespace {

// The root folder is known by its device and inode, whatever the text
// ("/..", "/tmp/..", "/./") says.
bool IsRootFolder(const struct stat& st) {
    struct stat root {};
    return ::stat("/", &root) == 0 && st.st_dev == root.st_dev && st.st_ino == root.st_ino;
}

}  // namespace

bool DeleteFileOrFolder(const std::string& path, std::optional<bool> isDirectory) {
    if (path.empty() || IsOnlySlashes(path)) return false;
    {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && IsRootFolder(st)) return false;
    }
    bool dir;
    if (isDirectory) {
        dir = *isDirectory;
    } else {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return false;
        dir = S_ISDIR(st.st_mode);
    }
    return (dir ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) == 0;
}

void DeleteDirectoryTree(const std::string& folderIn, bool keepFolder) {
    const std::string folder = RemoveTrailingBackslash(folderIn);
    if (folder.empty() || folder[0] != '/' || folder == "/") return;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        // A link standing where the folder should be is removed, not followed.
        if (S_ISLNK(st.st_mode) && !keepFolder) ::unlink(folder.c_str());
        return;
    }
    if (IsRootFolder(st)) return;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    // Checked again on the folder opened, in case the path changed meanwhile.
    if (::fstat(fd, &st) != 0 || IsRootFolder(st)) {
        ::close(fd);
        return;
    }
    RemoveTreeAt(fd);
    ::close(fd);
    if (!keepFolder) ::rmdir(folder.c_str());
}

// --- text, numbers and time ----------------------------------------------

std::u16string ANSIToUnicode(std::string_view text) { return platform::Utf8ToUtf16Lenient(text); }

std::string UnicodeToANSI(std::u16string_view text) {
    std::string out;
    platform::Utf16ToUtf8(text, out);
    return out;
}

bool UnicodeToUTF8(const char16_t* text, std::string& out) {
    out.clear();
    if (!text) return false;
    return platform::Utf16ToUtf8(std::u16string_view(text), out);
}

bool UnicodeToUTF8(std::u16string_view text, std::string& out) { return platform::Utf16ToUtf8(text, out); }

std::string UnicodeToUTF8(std::u16string_view text) {
    std::string out;
    platform::Utf16ToUtf8(text, out);
    return out;
}

bool UTF8ToUnicode(const char* text, std::u16string& out) {
    out.clear();
    if (!text) return false;
    return platform::Utf8ToUtf16(std::string_view(text), out);
}

bool UTF8ToUnicode(std::string_view text, std::u16string& out) { return platform::Utf8ToUtf16(text, out); }

std::u16string UTF8ToUnicode(std::string_view text) {
    std::u16string out;
    platform::Utf8ToUtf16(text, out);
    return out;
}

std::string IntToString(int32_t value) { return std::to_string(value); }
std::string Int64ToString(int64_t value) { return std::to_string(value); }

double GetCurrentOleDate() {
    platform::LocalTime now = platform::NowLocal();
    now.millisecond = 0;
    return platform::LocalTimeToOleDate(now);
}

int64_t GetHoursBetween(double from, double to) {
    constexpr double kHalfSecond = 0.5 / 86400.0;
    auto linear = [](double d) {
        if (d > -kHalfSecond) return d;
        const double c = std::ceil(d);
        return c - (d - c);
    };
    double diff = linear(to) - linear(from);
    diff += diff >= 0 ? kHalfSecond : -kHalfSecond;
    return static_cast<int64_t>(std::trunc(diff * 24.0));
}

std::string GetSystemErrorMessage(int code) {
    if (code == 0) return {};
    char buf[256];
    const char* msg = ::strerror_r(code, buf, sizeof buf);
    return msg ? std::string(msg) : std::string();
}

int64_t FileTimeToUnixTime(int64_t fileTime) {
    const int64_t s = fileTime / 10000000 - 11644473600LL;
    if (s <= 0) return 10;
    if (s > 2147483647LL) return 2147483637LL;
    return s;
}

// --- hexadecimal ---------------------------------------------------------

std::string BytesToHexString(const void* bytes, size_t count) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out(count * 2, '0');
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = kDigits[p[i] >> 4];
        out[2 * i + 1] = kDigits[p[i] & 0x0F];
    }
    return out;
}

bool HexStringToBytes(std::string_view text, uint8_t* out, size_t count) { return HexToBytes(text, out, count); }
bool HexStringToBytes(std::u16string_view text, uint8_t* out, size_t count) { return HexToBytes(text, out, count); }

bool IsHexDigits(std::u16string_view text) {
    for (const char16_t c : text) {
        if (HexDigit(c) < 0) return false;
    }
    return true;
}
