// File-system steps of the local-folder drive, all relative to an open
// folder so that no symbolic link is ever followed below the drive's root.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace localfs {

// An owned file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset();
            m_fd = other.Release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    explicit operator bool() const { return Valid(); }
    int Release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void Reset(int fd = -1);

private:
    int m_fd = -1;
};

// A folder opened by its path (links on the way followed, as the path is
// someone's choice) and kept for the files that follow: while the path
// still names that same folder it is not opened again. One thread uses it.
class KeptFolder {
public:
    // The folder's descriptor, owned by this object; -1 with errno when the
    // path names no folder. reused: it was kept from an earlier call (a
    // folder removed and made again may have the same number: a lookup in
    // it that finds nothing is worth one more try after Forget).
    int Open(const std::string& path, bool* reused = nullptr);
    // The folder is opened afresh next time.
    void Forget() { m_fd.Reset(); }

private:
    UniqueFd m_fd;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
};

// Opens folders below one base folder for a caller that goes from each to
// one near it (a walk down a tree and back): the way to the last folder is
// kept, so a folder one level down costs one open, and one up costs a step
// to "..", taken only when it leads to the very folder passed on the way
// down (else the way is taken again from the base). A folder moved while
// it is on the way is found where it went; one removed is left and the way
// taken again. One descriptor is kept open, whatever the depth. One thread
// uses it.
class FolderWalker {
public:
    // Folders below base from now on; base is duplicated.
    bool Reset(int base);
    bool HasBase() const { return m_base.Valid(); }
    // The folder at rel ("a/b", "" the base) below the base, reached
    // without following links; with create, made where missing. errno as
    // for OpenFolderAt.
    UniqueFd Open(std::string_view rel, bool create);

private:
    bool GoUpTo(size_t depth);
    void Restart();
    // How many of the way's folders rel starts with.
    size_t CommonDepth(std::string_view rel) const;
    UniqueFd m_base;
    UniqueFd m_current;                          // the folder at m_path
    std::string m_path;                          // the way from the base, "a/b"
    std::vector<size_t> m_ends;                  // where each of its names ends in m_path
    std::vector<std::pair<dev_t, ino_t>> m_ids;  // m_ids[i]: the folder at depth i (0: the base)
};

// Opens the folder name inside dirfd without following a link; with
// create, makes it first when missing. errno tells why it failed: ELOOP
// for a link, ENOTDIR for something else that is no folder.
UniqueFd OpenFolderAt(int dirfd, const std::string& name, bool create);
// Opens the folder at rel ("a/b", "" for dirfd itself) below dirfd one
// component at a time, following no link; with create, makes what is
// missing. errno as for OpenFolderAt.
UniqueFd OpenFolderPathAt(int dirfd, std::string_view rel, bool create);
// Opens a regular file inside dirfd for reading, without following a link
// and without blocking on a FIFO. notRegular is set when the entry exists
// but is no regular file.
UniqueFd OpenRegularFileAt(int dirfd, const std::string& name, struct stat* st = nullptr,
                           bool* notRegular = nullptr);
// The same for a look at the start of a file (a name header): the file's
// access time is left as it is where the system lets us (the owner), and
// the descriptor stays non-blocking, which a regular file's reads ignore.
UniqueFd OpenForPeekAt(int dirfd, const std::string& name, bool* notRegular = nullptr);
// The same for a file the caller has just seen to be a regular file: it is
// not looked at again. Should it have been replaced since, a read from a
// folder or a FIFO fails, and nothing opened this way blocks.
UniqueFd OpenSeenFileForPeekAt(int dirfd, const std::string& name);

// Whether path (links followed) still names the file before describes,
// with its size and its modification and change times as they were.
bool SameFileContent(const struct stat& before, const std::string& path);

// Writes everything; false on the first failed write.
bool WriteAll(int fd, const void* bytes, size_t count);
// Reads until count bytes are in or the file ends; -1 on a failed read.
ssize_t ReadFully(int fd, void* buffer, size_t count);
// The same from offset, leaving the file position alone.
ssize_t ReadFullyAt(int fd, void* buffer, size_t count, off_t offset);

// Creates a fresh file beside finalName in dirfd for writing, readable by
// its owner only, under a hidden temporary name that ends like an
// unfinished file: ".<8 hex digits>.<finalName>.incomplete", finalName
// shortened (at a character boundary) so the name fits NAME_MAX. It never
// replaces an existing entry.
UniqueFd CreateTempFileAt(int dirfd, std::string_view finalName, std::string& tempName);
// Makes the new file name in dirfd for writing, owner only; never replaces
// an entry (EEXIST).
UniqueFd CreateFileAt(int dirfd, const std::string& name);
// A name of that temporary pattern. A user's file may have such a name too:
// only a TempRecord tells which of them are ours.
bool IsTempFileName(std::string_view name);

// A fresh name of the temporary pattern for finalName (it is not made);
// empty when none can be.
std::string MakeTempFileName(std::string_view finalName);

class TempRecord;

// Replaces name in dirfd with the bytes: a temporary file is written,
// flushed, given mode (as far as the file system keeps modes) and put in
// its place. On failure the old file stays. Without flush the caller
// flushes the file system before it counts on the file.
bool WriteFileAtomicAt(int dirfd, const std::string& name, const void* bytes, size_t count, mode_t mode,
                       TempRecord* record = nullptr, bool named = false, bool flush = true);

// The names in an open folder, "." and ".." left out, in byte order.
bool ListNamesAt(int dirfd, std::vector<std::string>& names);

// The folder above fd, when it still is the one with that device and
// inode (ESTALE otherwise: it was moved while we were below it).
UniqueFd OpenParentChecked(int fd, dev_t dev, ino_t ino);

// Walks the tree below an open folder depth first, holding a few
// descriptors whatever its depth: it goes back up through "..", which must
// still be the folder it came from (else the walk fails). Links are never
// followed. where names the top folder in log lines.
class TreeVisitor {
public:
    virtual ~TreeVisitor() = default;
    // Whether to go into the folder name of folderFd (default: yes).
    virtual bool Enter(int folderFd, const std::string& name, const struct stat& st);
    // An entry that is not entered; false counts as a failure.
    virtual bool Visit(int folderFd, const std::string& name, const struct stat& st, const std::string& where) = 0;
    // After the folder name was walked; all: everything inside succeeded.
    virtual bool Leave(int folderFd, const std::string& name, const std::string& where, bool all);
};
// True when every visit and leave succeeded.
bool WalkTreeAt(int dirfd, const std::string& where, TreeVisitor& visitor);

// Removes everything inside the folder: links are removed, never
// followed; FIFOs, sockets and devices are left alone with a log line
// (where names the folder in it). True when the folder is empty afterwards.
bool RemoveContentsAt(int dirfd, const std::string& where);
// Removes one entry of dirfd: a file or link, or a folder with everything
// inside. True when the entry is gone (or never was there).
bool RemoveEntryAt(int dirfd, const std::string& name, const std::string& where);

}  // namespace localfs
