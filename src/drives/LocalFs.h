// File-system steps of the local-folder drive, all relative to an open
// folder so that no symbolic link is ever followed below the drive's root.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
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

// Writes everything; false on the first failed write.
bool WriteAll(int fd, const void* bytes, size_t count);
// Reads until count bytes are in or the file ends; -1 on a failed read.
ssize_t ReadFully(int fd, void* buffer, size_t count);

// Creates a fresh file beside finalName in dirfd for writing, readable by
// its owner only, under a hidden temporary name that ends like an
// unfinished file: ".<8 hex digits>.<finalName>.incomplete", finalName
// shortened (at a character boundary) so the name fits NAME_MAX. It never
// replaces an existing entry.
UniqueFd CreateTempFileAt(int dirfd, std::string_view finalName, std::string& tempName);
// A name of that temporary pattern. A user's file may have such a name too:
// only a TempRecord tells which of them are ours.
bool IsTempFileName(std::string_view name);
// Whether name is of that pattern and made for finalName.
bool IsTempFileNameFor(std::string_view name, std::string_view finalName);


// A temporary file made under a name: the folder (device, inode, and its
// path as the system named it when the file was made), the name in it and
// the file's inode and birth time (nanoseconds, 0 where the file system
// tells none): an inode number may be given to a new file.
struct TempEntry {
    dev_t dev = 0;
    ino_t folder = 0;
    ino_t file = 0;
    uint64_t born = 0;
    std::string folderPath;
    std::string name;
};

// The birth time of the entry name in dirfd (no link followed) in
// nanoseconds; 0 when the file system tells none.
uint64_t BirthTimeAt(int dirfd, const std::string& name);
// Whether the entry name of dirfd still is the file entry names: a regular
// file of its inode and birth time. errno ENOENT when there is none.
bool IsNotedFile(int dirfd, const TempEntry& entry, struct stat* st = nullptr);

// The temporary files a drive made under a name, noted in a file of their
// own outside the folders they are made in, so that what a cut-off copy left
// can be removed later and a user's file is never taken for it, whatever
// its name. Lines are appended ("+" made, "-" gone); a sweep rewrites the
// file with what still stands. The threads of a process share one through
// its lock, processes through flock. A record that cannot be opened notes
// nothing (logged once).
class TempRecord {
public:
    explicit TempRecord(std::string path) : m_path(std::move(path)) {}
    const std::string& Path() const { return m_path; }
    // Opens the file now (it opens on first use otherwise): a caller about
    // to take another identity opens it under its own.
    bool Open();
    void Add(const TempEntry& entry);
    void Drop(const TempEntry& entry);
    // Calls gone for every entry that stands, under the lock; those it
    // answers true for leave the record.
    bool Sweep(const std::function<bool(const TempEntry&)>& gone);
    // The entries that stand for the folder (device, inode).
    std::vector<TempEntry> InFolder(dev_t dev, ino_t folder);

private:
    bool OpenLocked();
    bool ReadStandingLocked(std::vector<TempEntry>& standing);
    void AppendLocked(char op, const TempEntry& entry);

    std::mutex m_lock;
    std::string m_path;
    UniqueFd m_fd;
    bool m_failed = false;
};

// A new file that takes its final name only when complete. Where the file
// system allows it the file has no name until then (O_TMPFILE), so a crash
// leaves nothing; otherwise (or when named is asked for) it is made under a
// temporary name noted in the record. Replacing a file that is there goes
// through a noted temporary name and a rename. The folder descriptor must
// stay open while the object lives; a file neither committed nor kept is
// removed when the object goes.
class PendingFile {
public:
    PendingFile() = default;
    ~PendingFile() { Discard(); }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    bool Create(int dirfd, std::string_view finalName, TempRecord* record, bool named);
    int Fd() const { return m_fd.Get(); }
    // Gives the file its temporary name (noted) when it has none yet.
    bool Name();
    const std::string& TempName() const { return m_temp; }
    // Closes the file; false when the system reports a failed write.
    bool Close();
    // Puts the file in the final name's place, replacing what is there.
    bool Commit();
    // The caller renamed the named file into place itself.
    void Committed();
    // Closes and removes the file.
    void Discard();

private:
    bool NoteName();

    int m_dir = -1;
    std::string m_final;
    std::string m_temp;
    UniqueFd m_fd;
    TempRecord* m_record = nullptr;
    TempEntry m_entry;
    bool m_noted = false;
    bool m_open = false;  // made and neither committed nor discarded
};

// Replaces name in dirfd with the bytes: a temporary file is written,
// flushed, given mode (as far as the file system keeps modes) and put in
// its place. On failure the old file stays.
bool WriteFileAtomicAt(int dirfd, const std::string& name, const void* bytes, size_t count, mode_t mode,
                       TempRecord* record = nullptr, bool named = false);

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
