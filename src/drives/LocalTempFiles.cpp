#include "drives/LocalTempFiles.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/Log.h"
#include "core/Utils.h"
#include "platform/Format.h"
#include "platform/Token.h"

namespace localfs {

namespace {

constexpr int kTempAttempts = 64;
constexpr uint64_t kCoarsestTimeNs = 2'000'000'000ull;

uint64_t NowNs() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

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

// The first line of a record: "= " and the time it was begun.
std::string BegunLine(uint64_t begun) { return platform::StrFormat("= %llu\n", static_cast<unsigned long long>(begun)); }

bool ParseBegunLine(std::string_view line, uint64_t& begun) {
    if (line.size() < 3 || line.size() > 22 || line.substr(0, 2) != "= ") return false;
    uint64_t value = 0;
    for (const char c : line.substr(2)) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    begun = value;
    return true;
}

}  // namespace

uint64_t BirthTimeAt(int dirfd, const std::string& name) {
    struct statx sx {};
    if (::statx(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW | (name.empty() ? AT_EMPTY_PATH : 0), STATX_BTIME, &sx) != 0 ||
        !(sx.stx_mask & STATX_BTIME))
        return 0;
    return static_cast<uint64_t>(sx.stx_btime.tv_sec) * 1000000000ull + sx.stx_btime.tv_nsec;
}

namespace {

// The file an entry names, if it is still the one noted: its inode is
// compared only where inode numbers last.
bool IsNotedFileAt(int dirfd, const TempEntry& entry, struct stat* stOut, bool byInode) {
    // The drive makes only names of its temporary pattern: an entry naming
    // anything else names a user's file, whatever else matches.
    if (!IsTempFileName(entry.name)) {
        errno = 0;
        return false;
    }
    struct stat st {};
    if (::fstatat(dirfd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (stOut) *stOut = st;
    errno = 0;
    if (!S_ISREG(st.st_mode)) return false;
    // Noted before it was made (see PendingFile::Create): the name tells
    // it, and where the file system tells birth times, one not before the
    // note (FAT keeps times to 2 s).
    if (entry.file == 0) {
        // The drive notes the time of the note: an entry without one would
        // take any file of the pattern, whenever it was made.
        if (entry.born == 0) return false;
        const uint64_t born = BirthTimeAt(dirfd, entry.name);
        return born == 0 || born + kCoarsestTimeNs >= entry.born;
    }
    // A birth time of 0 stands for none only where the file system tells none.
    return (!byInode || st.st_ino == entry.file) && BirthTimeAt(dirfd, entry.name) == entry.born;
}

}  // namespace

bool IsNotedFile(int dirfd, const TempEntry& entry, struct stat* stOut) {
    return IsNotedFileAt(dirfd, entry, stOut, true);
}

// Holds the process-wide lock on a record file while it lives, through a
// descriptor of its own: a rewrite may close the record's descriptor while
// the lock is still held.
class TempRecord::FileLock {
public:
    explicit FileLock(int fd) : m_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {
        while (m_fd.Get() >= 0 && ::flock(m_fd.Get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FileLock() {
        if (m_fd) ::flock(m_fd.Get(), LOCK_UN);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool Held() const { return static_cast<bool>(m_fd); }

private:
    UniqueFd m_fd;
};

bool TempRecord::OpenLocked() {
    if (m_fd) return true;
    if (m_failed) return false;
    const platform::CScopedSelfIdentity self;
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

std::unique_ptr<TempRecord::FileLock> TempRecord::LockLocked() {
    const platform::CScopedSelfIdentity self;
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        if (!OpenLocked()) return nullptr;
        auto lock = std::make_unique<FileLock>(m_fd.Get());
        if (!lock->Held()) return nullptr;
        struct stat held {}, named {};
        if (::fstat(m_fd.Get(), &held) == 0 && ::stat(m_path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            // A new record says when it was begun before its first entry.
            if (S_ISREG(held.st_mode) && held.st_size == 0) {
                const std::string begun = BegunLine(NowNs());
                if (!WriteAll(m_fd.Get(), begun.data(), begun.size())) return nullptr;
            }
            return lock;
        }
        // Another process put a rewritten record in place.
        m_fd.Reset();
    }
    return nullptr;
}

void TempRecord::AppendLocked(char op, const TempEntry& entry) {
    const std::unique_ptr<FileLock> lock = LockLocked();
    if (!lock) return;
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
    m_mine.push_back(entry);
}

void TempRecord::Drop(const TempEntry& entry) {
    const std::lock_guard<std::mutex> guard(m_lock);
    AppendLocked('-', entry);
    const auto mine =
        std::find_if(m_mine.begin(), m_mine.end(), [&](const TempEntry& e) { return SameEntry(e, entry); });
    if (mine != m_mine.end()) m_mine.erase(mine);
    // A long run appends two lines a file: fold them now and then, so the
    // record holds little more than the copies in hand.
    struct stat st {};
    if (!m_fd || ::fstat(m_fd.Get(), &st) != 0 || st.st_size < kFoldBytes) return;
    const std::unique_ptr<FileLock> lock = LockLocked();
    std::vector<TempEntry> standing;
    if (!lock || !ReadStandingLocked(standing)) return;
    ReplaceLocked(standing);
}

bool TempRecord::ReplaceLocked(const std::vector<TempEntry>& standing) {
    const platform::CScopedSelfIdentity self;
    std::string text = m_begun != 0 ? BegunLine(m_begun) : std::string();
    for (const TempEntry& e : standing) text += FormatEntry('+', e);
    const size_t slash = m_path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : m_path.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? m_path : m_path.substr(slash + 1);
    // Under the lock no rewrite is under way: one of these is a rewrite a
    // crash cut off.
    std::vector<std::string> names;
    if (ListFolderNames(folder, names)) {
        for (const std::string& name : names)
            if (IsUniqueNameOf(name, leaf)) ::unlink((folder + "/" + name).c_str());
    }
    std::string temp = m_path + ".XXXXXX";
    UniqueFd fd(::mkostemp(temp.data(), O_APPEND | O_CLOEXEC));  // 0600
    const bool ok = fd && WriteAll(fd.Get(), text.data(), text.size()) && ::fsync(fd.Get()) == 0 &&
                    ::rename(temp.c_str(), m_path.c_str()) == 0;
    if (!ok) {
        const int error = errno;
        if (fd) ::unlink(temp.c_str());
        LogMessage(eLogWarning, "Cannot write the record of temporary files %s: %s", m_path.c_str(),
                   std::strerror(error));
        return false;
    }
    // The lock held stays on the old file until its holder lets it go; the
    // others find the new one at their next look.
    m_fd = std::move(fd);
    return true;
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
    // A name noted before its file was made carries the time of the note,
    // never one before the record was begun: one that does not is no note
    // of the drive's.
    uint64_t begun = 0;
    const auto refused = [&begun](const TempEntry& e) {
        return e.file == 0 && (e.born == 0 || (begun != 0 && e.born + kCoarsestTimeNs < begun));
    };
    // What was made and is not gone yet, in the order it was made.
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) break;  // a line cut short is no entry
        char op = 0;
        TempEntry entry;
        const std::string_view line = std::string_view(text).substr(pos, nl - pos);
        if (pos == 0 && ParseBegunLine(line, begun)) {
            pos = nl + 1;
            continue;
        }
        if (ParseEntry(line, op, entry) && !refused(entry)) {
            const auto same = std::find_if(standing.begin(), standing.end(),
                                           [&](const TempEntry& e) { return SameEntry(e, entry); });
            if (op == '+' && same == standing.end()) standing.push_back(std::move(entry));
            else if (op == '-' && same != standing.end()) standing.erase(same);
        }
        pos = nl + 1;
    }
    m_begun = begun;
    return true;
}

std::vector<TempEntry> TempRecord::InFolder(dev_t dev, ino_t folder) {
    const std::lock_guard<std::mutex> guard(m_lock);
    std::vector<TempEntry> standing;
    const std::unique_ptr<FileLock> lock = LockLocked();
    if (!lock) return standing;
    if (!ReadStandingLocked(standing)) standing.clear();
    standing.erase(std::remove_if(standing.begin(), standing.end(),
                                  [&](const TempEntry& e) { return e.dev != dev || e.folder != folder; }),
                   standing.end());
    return standing;
}

std::vector<TempEntry> TempRecord::AtPlace(std::string_view place) {
    const std::lock_guard<std::mutex> guard(m_lock);
    std::vector<TempEntry> standing;
    if (place.empty()) return standing;
    const std::unique_ptr<FileLock> lock = LockLocked();
    if (!lock) return standing;
    if (!ReadStandingLocked(standing)) standing.clear();
    standing.erase(std::remove_if(standing.begin(), standing.end(),
                                  [&](const TempEntry& e) { return !IsAtPlace(e.folderPath, place); }),
                   standing.end());
    return standing;
}

bool TempRecord::Sweep(const std::function<bool(const TempEntry&)>& gone) {
    const std::lock_guard<std::mutex> guard(m_lock);
    return SweepLocked(gone, false);
}

bool TempRecord::SweepLeftovers(const std::function<bool(const TempEntry&)>& gone) {
    const std::lock_guard<std::mutex> guard(m_lock);
    return SweepLocked(gone, true);
}

bool TempRecord::SweepLocked(const std::function<bool(const TempEntry&)>& gone, bool leftoversOnly) {
    const std::unique_ptr<FileLock> lock = LockLocked();
    if (!lock) return false;
    std::vector<TempEntry> standing;
    struct stat st {};
    if (::fstat(m_fd.Get(), &st) != 0 || !ReadStandingLocked(standing)) return false;
    std::vector<TempEntry> kept;
    size_t keptBytes = m_begun != 0 ? BegunLine(m_begun).size() : 0;
    bool dropped = false;
    for (const TempEntry& entry : standing) {
        const bool mine = leftoversOnly && std::any_of(m_mine.begin(), m_mine.end(),
                                                       [&](const TempEntry& e) { return SameEntry(e, entry); });
        if (!mine && gone(entry)) {
            dropped = true;
        } else {
            kept.push_back(entry);
            keptBytes += FormatEntry('+', entry).size();
        }
    }
    // Rewritten when something left it, or to fold the lines of entries
    // made and gone since.
    if (!dropped && static_cast<size_t>(st.st_size) == keptBytes) return true;
    return ReplaceLocked(kept);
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
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        m_temp = MakeTempFileName(m_final);
        if (m_temp.empty()) {
            errno = EINVAL;
            return false;
        }
        // Noted by name before the file is made, so a crash between the two
        // never leaves a file no entry names; its numbers follow once it
        // stands.
        TempEntry before;
        const bool notedBefore = NoteFolder(before);
        m_fd = CreateFileAt(dirfd, m_temp);
        const int error = errno;
        if (m_fd) {
            m_open = true;
            NoteName();
            if (notedBefore) m_record->Drop(before);
            return true;
        }
        if (notedBefore) m_record->Drop(before);
        m_temp.clear();
        errno = error;
        if (error != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
}

bool PendingFile::NoteFolder(TempEntry& entry) const {
    if (!m_record) return false;
    struct stat folder {};
    if (::fstat(m_dir, &folder) != 0) return false;
    entry = TempEntry{};
    entry.dev = folder.st_dev;
    entry.folder = folder.st_ino;
    entry.born = NowNs();
    entry.name = m_temp;
    char path[PATH_MAX + 1];
    const ssize_t n = ::readlink(FdPath(m_dir).c_str(), path, PATH_MAX);
    if (n > 0) entry.folderPath.assign(path, static_cast<size_t>(n));
    m_record->Add(entry);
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
        m_temp = MakeTempFileName(m_final);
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

// --- file systems whose inode numbers do not last ------------------------

namespace {

constexpr long kMsdosMagic = 0x4d44;
constexpr long kExfatMagic = 0x2011BAB0;
constexpr long kFuseMagic = 0x65735546;

std::string RealPathOfFd(int fd) {
    char path[PATH_MAX + 1];
    const ssize_t n = ::readlink(FdPath(fd).c_str(), path, PATH_MAX);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

}  // namespace

bool InodesLast(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return true;
    const long type = static_cast<long>(fs.f_type);
    return type != kMsdosMagic && type != kExfatMagic && type != kFuseMagic;
}

std::string PlaceOf(int fd, const std::string& root) {
    char real[PATH_MAX];
    if (root.empty() || !::realpath(root.c_str(), real)) return {};
    const std::string base = real;
    const std::string here = RealPathOfFd(fd);
    if (base == "/" || here.empty()) return {};
    if (here != base && !(here.size() > base.size() && here.compare(0, base.size(), base) == 0 &&
                          here[base.size()] == '/'))
        return {};
    return base.substr(base.rfind('/')) + here.substr(base.size());
}

bool IsAtPlace(std::string_view folderPath, std::string_view place) {
    return !place.empty() && place[0] == '/' && folderPath.size() >= place.size() &&
           folderPath.substr(folderPath.size() - place.size()) == place;
}

bool IsNotedFileByName(int dirfd, const TempEntry& entry, struct stat* stOut) {
    return IsNotedFileAt(dirfd, entry, stOut, false);
}

}  // namespace localfs
