#include "drives/LocalFs.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "core/Log.h"
#include "core/Utils.h"
#include "platform/Format.h"

namespace localfs {

namespace {

constexpr int kTempAttempts = 64;
constexpr size_t kNameMax = NAME_MAX;
constexpr size_t kTagDigits = 8;
constexpr std::string_view kTempEnding = ".incomplete";
// "." tag "." name ".incomplete"
constexpr size_t kTempOverhead = 1 + kTagDigits + 1 + kTempEnding.size();

// Temporary names only need to be unlikely to collide; O_EXCL makes a
// collision harmless.
std::string RandomTag() {
    thread_local std::mt19937_64 generator{std::random_device{}() ^
                                           static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&generator))};
    return platform::StrFormat("%08llx", static_cast<unsigned long long>(generator() & 0xFFFFFFFFull));
}

// The longest start of name that fits max bytes without splitting a UTF-8
// sequence.
std::string_view ShortenName(std::string_view name, size_t max) {
    if (name.size() <= max) return name;
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return name.substr(0, end);
}

bool IsLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A fresh temporary name for finalName; empty when none can be made.
std::string MakeTempName(std::string_view finalName) {
    const std::string_view part = ShortenName(finalName, kNameMax - kTempOverhead);
    if (part.empty()) return {};
    return "." + RandomTag() + "." + std::string(part) + std::string(kTempEnding);
}

const char* KindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "FIFO";
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
    return "special file";
}

}  // namespace

void UniqueFd::Reset(int fd) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
}

UniqueFd OpenFolderAt(int dirfd, const std::string& name, bool create) {
    if (create && ::mkdirat(dirfd, name.c_str(), 0777) != 0 && errno != EEXIST) return UniqueFd();
    UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd && errno == ENOTDIR) {
        // Tell a link (refused) from a file in the way (no such folder).
        struct stat st {};
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
        else errno = ENOTDIR;
    }
    return fd;
}

UniqueFd OpenFolderPathAt(int dirfd, std::string_view rel, bool create) {
    UniqueFd at(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    size_t pos = 0;
    while (at && pos < rel.size()) {
        const size_t slash = rel.find('/', pos);
        const size_t end = slash == std::string_view::npos ? rel.size() : slash;
        const std::string name(rel.substr(pos, end - pos));
        pos = end + 1;
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            errno = EINVAL;
            return UniqueFd();
        }
        at = OpenFolderAt(at.Get(), name, create);
    }
    return at;
}

UniqueFd OpenRegularFileAt(int dirfd, const std::string& name, struct stat* stOut, bool* notRegular) {
    if (notRegular) *notRegular = false;
    UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        // A link is no regular file either.
        if (errno == ELOOP && notRegular) *notRegular = true;
        return fd;
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return UniqueFd();
    if (!S_ISREG(st.st_mode)) {
        if (notRegular) *notRegular = true;
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return UniqueFd();
    }
    const int flags = ::fcntl(fd.Get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
    if (stOut) *stOut = st;
    return fd;
}

bool WriteAll(int fd, const void* bytes, size_t count) {
    const char* p = static_cast<const char*>(bytes);
    while (count > 0) {
        const ssize_t w = ::write(fd, p, count);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) return false;
        p += w;
        count -= static_cast<size_t>(w);
    }
    return true;
}

ssize_t ReadFully(int fd, void* buffer, size_t count) {
    char* p = static_cast<char*>(buffer);
    size_t got = 0;
    while (got < count) {
        const ssize_t r = ::read(fd, p + got, count - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

UniqueFd CreateTempFileAt(int dirfd, std::string_view finalName, std::string& tempName) {
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        tempName = MakeTempName(finalName);
        if (tempName.empty()) {
            errno = EINVAL;
            return UniqueFd();
        }
        // Owner only: the caller gives the finished file its mode.
        UniqueFd fd(::openat(dirfd, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return UniqueFd();
}

bool IsTempFileName(std::string_view name) {
    if (name.size() <= kTempOverhead || name[0] != '.' || name[1 + kTagDigits] != '.') return false;
    for (size_t i = 1; i <= kTagDigits; ++i)
        if (!IsLowerHexDigit(name[i])) return false;
    return name.substr(name.size() - kTempEnding.size()) == kTempEnding;
}

bool IsTempFileNameFor(std::string_view name, std::string_view finalName) {
    if (!IsTempFileName(name)) return false;
    const std::string_view part = name.substr(2 + kTagDigits, name.size() - kTempOverhead);
    return !part.empty() && part == ShortenName(finalName, kNameMax - kTempOverhead);
}

bool WriteFileAtomicAt(int dirfd, const std::string& name, const void* bytes, size_t count, mode_t mode,
                       TempRecord* record, bool named) {
    PendingFile file;
    if (!file.Create(dirfd, name, record, named)) return false;
    // A FAT volume refuses most modes; the file is no worse for it.
    (void)::fchmod(file.Fd(), mode & 0777);
    const bool ok = WriteAll(file.Fd(), bytes, count) && ::fsync(file.Fd()) == 0 && file.Commit();
    if (!ok) {
        const int saved = errno;
        file.Discard();
        errno = saved;
    }
    return ok;
}

// --- the record of temporary files --------------------------------------

namespace {

// What a sweep reads of a record at most; a longer one is cut there.
constexpr off_t kMaxRecordBytes = 16 * 1024 * 1024;
// The size from which the lines of entries made and gone are folded.
constexpr off_t kFoldBytes = 1024 * 1024;

std::string ToHex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2 + 1);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    // An empty text still takes a field.
    return out.empty() ? std::string("-") : out;
}

bool FromHex(std::string_view hex, std::string& out) {
    out.clear();
    if (hex == "-") return true;
    if (hex.size() % 2 != 0) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int value = 0;
        for (size_t k = i; k < i + 2; ++k) {
            const char c = hex[k];
            value <<= 4;
            if (c >= '0' && c <= '9') value |= c - '0';
            else if (c >= 'a' && c <= 'f') value |= c - 'a' + 10;
            else return false;
        }
        out += static_cast<char>(value);
    }
    return true;
}

std::string FormatEntry(char op, const TempEntry& e) {
    return platform::StrFormat("%c %llu %llu %llu %llu %s %s\n", op, static_cast<unsigned long long>(e.dev),
                               static_cast<unsigned long long>(e.folder), static_cast<unsigned long long>(e.file),
                               static_cast<unsigned long long>(e.born), ToHex(e.folderPath).c_str(),
                               ToHex(e.name).c_str());
}

// One line of a record; false for a line that is not one.
bool ParseEntry(std::string_view line, char& op, TempEntry& e) {
    std::vector<std::string_view> fields;
    size_t pos = 0;
    while (pos <= line.size() && fields.size() < 8) {
        const size_t space = line.find(' ', pos);
        const size_t end = space == std::string_view::npos ? line.size() : space;
        fields.push_back(line.substr(pos, end - pos));
        pos = end + 1;
    }
    if (fields.size() != 7 || fields[0].size() != 1 || (fields[0][0] != '+' && fields[0][0] != '-')) return false;
    op = fields[0][0];
    unsigned long long numbers[4] = {};
    for (int i = 0; i < 4; ++i) {
        const std::string_view f = fields[static_cast<size_t>(i) + 1];
        if (f.empty() || f.size() > 20) return false;
        for (const char c : f) {
            if (c < '0' || c > '9') return false;
            numbers[i] = numbers[i] * 10 + static_cast<unsigned long long>(c - '0');
        }
    }
    e.dev = static_cast<dev_t>(numbers[0]);
    e.folder = static_cast<ino_t>(numbers[1]);
    e.file = static_cast<ino_t>(numbers[2]);
    e.born = numbers[3];
    return FromHex(fields[5], e.folderPath) && FromHex(fields[6], e.name) && !e.name.empty() &&
           e.name.find('/') == std::string::npos && e.name.find('\0') == std::string::npos && e.name != "." &&
           e.name != "..";
}

bool SameEntry(const TempEntry& a, const TempEntry& b) {
    return a.dev == b.dev && a.folder == b.folder && a.file == b.file && a.born == b.born && a.name == b.name;
}

// Holds a process-wide lock on a record file while it lives.
class RecordLock {
public:
    explicit RecordLock(int fd) : m_fd(fd) {
        while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~RecordLock() { ::flock(m_fd, LOCK_UN); }
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

private:
    int m_fd;
};

}  // namespace

uint64_t BirthTimeAt(int dirfd, const std::string& name) {
    struct statx sx {};
    if (::statx(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW | (name.empty() ? AT_EMPTY_PATH : 0), STATX_BTIME, &sx) != 0 ||
        !(sx.stx_mask & STATX_BTIME))
        return 0;
    return static_cast<uint64_t>(sx.stx_btime.tv_sec) * 1000000000ull + sx.stx_btime.tv_nsec;
}

bool IsNotedFile(int dirfd, const TempEntry& entry, struct stat* stOut) {
    struct stat st {};
    if (::fstatat(dirfd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (stOut) *stOut = st;
    errno = 0;
    return S_ISREG(st.st_mode) && st.st_ino == entry.file &&
           (entry.born == 0 || BirthTimeAt(dirfd, entry.name) == entry.born);
}

bool TempRecord::OpenLocked() {
    if (m_fd) return true;
    if (m_failed) return false;
    if (!m_path.empty() && CreateDirectoryTree(m_path, true))
        m_fd.Reset(::open(m_path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!m_fd) {
        m_failed = true;
        LogMessage(eLogWarning, "Cannot keep the record of temporary files %s: %s", m_path.c_str(),
                   std::strerror(errno));
        return false;
    }
    return true;
}

void TempRecord::AppendLocked(char op, const TempEntry& entry) {
    if (!OpenLocked()) return;
    const RecordLock lock(m_fd.Get());
    const std::string line = FormatEntry(op, entry);
    if (!WriteAll(m_fd.Get(), line.data(), line.size()))
        LogMessage(eLogWarning, "Cannot write the record of temporary files %s: %s", m_path.c_str(),
                   std::strerror(errno));
}

bool TempRecord::Open() {
    const std::lock_guard<std::mutex> guard(m_lock);
    return OpenLocked();
}

void TempRecord::Add(const TempEntry& entry) {
    const std::lock_guard<std::mutex> guard(m_lock);
    AppendLocked('+', entry);
}

void TempRecord::Drop(const TempEntry& entry) {
    const std::lock_guard<std::mutex> guard(m_lock);
    AppendLocked('-', entry);
    // A long run appends two lines a file: fold them now and then, so the
    // record holds little more than the copies in hand.
    struct stat st {};
    if (!m_fd || ::fstat(m_fd.Get(), &st) != 0 || st.st_size < kFoldBytes) return;
    const RecordLock lock(m_fd.Get());
    std::vector<TempEntry> standing;
    if (!ReadStandingLocked(standing)) return;
    std::string kept;
    for (const TempEntry& e : standing) kept += FormatEntry('+', e);
    if (::ftruncate(m_fd.Get(), 0) != 0 || !WriteAll(m_fd.Get(), kept.data(), kept.size()))
        LogMessage(eLogWarning, "Cannot write the record of temporary files %s: %s", m_path.c_str(),
                   std::strerror(errno));
}

bool TempRecord::ReadStandingLocked(std::vector<TempEntry>& standing) {
    standing.clear();
    std::string text;
    struct stat st {};
    if (::fstat(m_fd.Get(), &st) != 0) return false;
    text.resize(static_cast<size_t>(std::min<off_t>(st.st_size, kMaxRecordBytes)));
    ssize_t got = 0;
    while (static_cast<size_t>(got) < text.size()) {
        const ssize_t r = ::pread(m_fd.Get(), text.data() + got, text.size() - static_cast<size_t>(got), got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += r;
    }
    text.resize(static_cast<size_t>(got));
    // What was made and is not gone yet, in the order it was made.
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) break;  // a line cut short is no entry
        char op = 0;
        TempEntry entry;
        if (ParseEntry(std::string_view(text).substr(pos, nl - pos), op, entry)) {
            const auto same = std::find_if(standing.begin(), standing.end(),
                                           [&](const TempEntry& e) { return SameEntry(e, entry); });
            if (op == '+' && same == standing.end()) standing.push_back(std::move(entry));
            else if (op == '-' && same != standing.end()) standing.erase(same);
        }
        pos = nl + 1;
    }
    return true;
}

std::vector<TempEntry> TempRecord::InFolder(dev_t dev, ino_t folder) {
    const std::lock_guard<std::mutex> guard(m_lock);
    std::vector<TempEntry> standing;
    if (!OpenLocked()) return standing;
    const RecordLock lock(m_fd.Get());
    if (!ReadStandingLocked(standing)) standing.clear();
    standing.erase(std::remove_if(standing.begin(), standing.end(),
                                  [&](const TempEntry& e) { return e.dev != dev || e.folder != folder; }),
                   standing.end());
    return standing;
}

bool TempRecord::Sweep(const std::function<bool(const TempEntry&)>& gone) {
    const std::lock_guard<std::mutex> guard(m_lock);
    if (!OpenLocked()) return false;
    const RecordLock lock(m_fd.Get());
    std::vector<TempEntry> standing;
    struct stat st {};
    if (::fstat(m_fd.Get(), &st) != 0 || !ReadStandingLocked(standing)) return false;
    std::string kept;
    bool dropped = false;
    for (const TempEntry& entry : standing) {
        if (gone(entry)) dropped = true;
        else kept += FormatEntry('+', entry);
    }
    // Rewritten when something left it, or to fold the lines of entries
    // made and gone since.
    if (!dropped && static_cast<size_t>(st.st_size) == kept.size()) return true;
    if (::ftruncate(m_fd.Get(), 0) != 0 || !WriteAll(m_fd.Get(), kept.data(), kept.size())) {
        LogMessage(eLogWarning, "Cannot write the record of temporary files %s: %s", m_path.c_str(),
                   std::strerror(errno));
        return false;
    }
    return true;
}

// --- files that take their name when complete ----------------------------

namespace {

// errno values of a file system (or kernel) that makes no unnamed files.
bool NoUnnamedFiles(int error) {
    return error == EOPNOTSUPP || error == ENOTSUP || error == EISDIR || error == EINVAL || error == ENOENT;
}

std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Gives the unnamed file fd the name in dirfd; never replaces an entry.
bool LinkUnnamed(int fd, int dirfd, const std::string& name) {
    if (::linkat(AT_FDCWD, FdPath(fd).c_str(), dirfd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    // Without /proc only a process that may open files by handle can.
    if (errno != ENOENT) return false;
    return ::linkat(fd, "", dirfd, name.c_str(), AT_EMPTY_PATH) == 0;
}

}  // namespace

bool PendingFile::Create(int dirfd, std::string_view finalName, TempRecord* record, bool named) {
    Discard();
    m_dir = dirfd;
    m_final = std::string(finalName);
    m_temp.clear();
    m_record = record;
    m_noted = false;
    if (m_final.empty()) {
        errno = EINVAL;
        return false;
    }
    if (!named) {
        // Owner only: the caller gives the finished file its mode.
        m_fd.Reset(::openat(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        if (m_fd) {
            m_open = true;
            return true;
        }
        if (!NoUnnamedFiles(errno)) return false;
    }
    m_fd = CreateTempFileAt(dirfd, m_final, m_temp);
    if (!m_fd) return false;
    m_open = true;
    NoteName();
    return true;
}

bool PendingFile::NoteName() {
    if (!m_record) return true;
    struct stat file {}, folder {};
    if (::fstat(m_fd.Get(), &file) != 0 || ::fstat(m_dir, &folder) != 0) return false;
    m_entry = TempEntry{};
    m_entry.dev = folder.st_dev;
    m_entry.folder = folder.st_ino;
    m_entry.file = file.st_ino;
    m_entry.born = BirthTimeAt(m_fd.Get(), "");
    m_entry.name = m_temp;
    char path[PATH_MAX + 1];
    const ssize_t n = ::readlink(FdPath(m_dir).c_str(), path, PATH_MAX);
    if (n > 0) m_entry.folderPath.assign(path, static_cast<size_t>(n));
    m_record->Add(m_entry);
    m_noted = true;
    return true;
}

bool PendingFile::Name() {
    if (!m_open || !m_fd) {
        errno = EBADF;
        return false;
    }
    if (!m_temp.empty()) return true;
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        m_temp = MakeTempName(m_final);
        if (m_temp.empty()) {
            errno = EINVAL;
            return false;
        }
        // Noted before it has the name: a crash never leaves it unnoted.
        NoteName();
        if (LinkUnnamed(m_fd.Get(), m_dir, m_temp)) return true;
        const int error = errno;
        if (m_noted) m_record->Drop(m_entry);
        m_noted = false;
        m_temp.clear();
        errno = error;
        if (error != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
}

bool PendingFile::Close() {
    if (m_temp.empty() && m_open && !Name()) return false;
    if (!m_fd) return true;
    return ::close(m_fd.Release()) == 0;
}

bool PendingFile::Commit() {
    if (!m_open) {
        errno = EBADF;
        return false;
    }
    if (m_temp.empty()) {
        if (LinkUnnamed(m_fd.Get(), m_dir, m_final)) {
            m_open = false;
            return ::close(m_fd.Release()) == 0;
        }
        // Only a rename replaces what is there.
        if (errno != EEXIST) return false;
    }
    if (!Close() || ::renameat(m_dir, m_temp.c_str(), m_dir, m_final.c_str()) != 0) return false;
    Committed();
    return true;
}

void PendingFile::Committed() {
    if (m_noted) m_record->Drop(m_entry);
    m_noted = false;
    m_open = false;
    m_fd.Reset();
}

void PendingFile::Discard() {
    if (!m_open) return;
    m_fd.Reset();
    // A name that cannot be removed stays noted, for a later sweep.
    const bool removed = m_temp.empty() || ::unlinkat(m_dir, m_temp.c_str(), 0) == 0 || errno == ENOENT;
    if (m_noted && removed) m_record->Drop(m_entry);
    m_noted = false;
    m_open = false;
}

bool ListNamesAt(int dirfd, std::vector<std::string>& names) {
    names.clear();
    const int listfd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listfd < 0) return false;
    DIR* d = ::fdopendir(listfd);
    if (!d) {
        ::close(listfd);
        return false;
    }
    errno = 0;
    bool ok = true;
    for (;;) {
        errno = 0;
        struct dirent* e = ::readdir(d);
        if (!e) {
            ok = errno == 0;
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return ok;
}

bool TreeVisitor::Enter(int, const std::string&, const struct stat&) { return true; }
bool TreeVisitor::Leave(int, const std::string&, const std::string&, bool all) { return all; }

namespace {

// One folder of a walk: who it is (to check the way back up), what is in it.
struct WalkLevel {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;   // in its parent
    std::string where;  // for log lines
    std::vector<std::string> names;
    size_t next = 0;
    bool all = true;
};

}  // namespace

UniqueFd OpenParentChecked(int fd, dev_t dev, ino_t ino) {
    UniqueFd parent(::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!parent || ::fstat(parent.Get(), &st) != 0) return UniqueFd();
    if (st.st_dev != dev || st.st_ino != ino) {
        // Moved while we were below it: going on would act on another folder.
        errno = ESTALE;
        return UniqueFd();
    }
    return parent;
}

bool WalkTreeAt(int dirfd, const std::string& where, TreeVisitor& visitor) {
    struct stat st {};
    if (::fstat(dirfd, &st) != 0) return false;
    UniqueFd current(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    if (!current) return false;
    std::vector<WalkLevel> stack(1);
    stack[0].dev = st.st_dev;
    stack[0].ino = st.st_ino;
    stack[0].where = where;
    if (!ListNamesAt(current.Get(), stack[0].names)) return false;
    for (;;) {
        WalkLevel& top = stack.back();
        if (top.next < top.names.size()) {
            const std::string name = top.names[top.next++];
            struct stat entry {};
            if (::fstatat(current.Get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) top.all = false;
                continue;
            }
            if (S_ISDIR(entry.st_mode) && visitor.Enter(current.Get(), name, entry)) {
                WalkLevel below;
                below.name = name;
                below.where = top.where + "/" + name;
                UniqueFd sub = OpenFolderAt(current.Get(), name, false);
                struct stat subSt {};
                if (!sub || ::fstat(sub.Get(), &subSt) != 0 || !ListNamesAt(sub.Get(), below.names)) {
                    top.all = false;
                    continue;
                }
                below.dev = subSt.st_dev;
                below.ino = subSt.st_ino;
                current = std::move(sub);
                stack.push_back(std::move(below));
                continue;
            }
            if (!visitor.Visit(current.Get(), name, entry, top.where)) top.all = false;
            continue;
        }
        if (stack.size() == 1) return top.all;
        const WalkLevel& up = stack[stack.size() - 2];
        UniqueFd parent = OpenParentChecked(current.Get(), up.dev, up.ino);
        if (!parent) return false;
        const WalkLevel done = std::move(stack.back());
        stack.pop_back();
        current = std::move(parent);
        if (!visitor.Leave(current.Get(), done.name, stack.back().where, done.all)) stack.back().all = false;
    }
}

namespace {

// Removes files and links, and each folder once it is empty.
class RemoveVisitor : public TreeVisitor {
public:
    bool Visit(int folderFd, const std::string& name, const struct stat& st, const std::string& where) override {
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
            LogMessage(eLogWarning, "Skipped, not a regular file: %s/%s (%s)", where.c_str(), name.c_str(),
                       KindOf(st.st_mode));
            return false;
        }
        return ::unlinkat(folderFd, name.c_str(), 0) == 0 || errno == ENOENT;
    }
    bool Leave(int folderFd, const std::string& name, const std::string&, bool all) override {
        return all && (::unlinkat(folderFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT);
    }
};

}  // namespace

bool RemoveEntryAt(int dirfd, const std::string& name, const std::string& where) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (S_ISDIR(st.st_mode)) {
        UniqueFd sub = OpenFolderAt(dirfd, name, false);
        if (!sub) return false;
        const bool emptied = RemoveContentsAt(sub.Get(), where + "/" + name);
        sub.Reset();
        return emptied && (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT);
    }
    RemoveVisitor remover;
    return remover.Visit(dirfd, name, st, where);
}

bool RemoveContentsAt(int dirfd, const std::string& where) {
    RemoveVisitor remover;
    return WalkTreeAt(dirfd, where, remover);
}

}  // namespace localfs
