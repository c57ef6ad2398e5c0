// Temporary files of the local-folder drive that a user's file can never be
// taken for: files without a name until they are complete, and a record of
// the temporary names a drive did make.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "drives/LocalFs.h"

namespace localfs {

// A temporary file made under a name: the folder (device, inode, and its
// path as the system named it when the file was made), the name in it and
// the file's inode and birth time (nanoseconds, 0 where the file system
// tells none): an inode number may be given to a new file. An inode of 0
// notes a name before its file is made, with the time of the note as born.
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
// file of the temporary pattern, of its inode and birth time. errno ENOENT
// when there is none, 0 when something else has the name.
bool IsNotedFile(int dirfd, const TempEntry& entry, struct stat* st = nullptr);

// The temporary files a drive made under a name, noted in a file of their
// own outside the folders they are made in, so that what a cut-off copy left
// can be removed later and a user's file is never taken for it, whatever
// its name. Lines are appended ("+" made, "-" gone); a sweep rewrites the
// file with what still stands. The threads of a process share one through
// its lock, processes through flock. A sweep puts the rewritten file in
// place by a rename, so that a rewrite cut off (a crash, a full disk)
// leaves the old one whole; every user takes the lock on the file the path
// names now. The file's first line tells when it was begun. The record is
// the engine's own: it is opened and rewritten as the engine, whatever
// identity the calling thread borrows. A record that cannot be opened
// notes nothing (logged once).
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
    // The same for the entries this record's owner did not make: copies of
    // the run in hand are never taken for leftovers (on FAT their change
    // time is the source's once they are stamped).
    bool SweepLeftovers(const std::function<bool(const TempEntry&)>& gone);
    // The entries that stand for the folder (device, inode).
    std::vector<TempEntry> InFolder(dev_t dev, ino_t folder);
    // The entries that stand whose folder path ends in place (see PlaceOf).
    std::vector<TempEntry> AtPlace(std::string_view place);

private:
    class FileLock;

    // Each requires m_lock held.
    bool OpenLocked();
    // The lock on the file the path names now, opened again when a rewrite
    // elsewhere replaced it; null when there is none.
    std::unique_ptr<FileLock> LockLocked();
    bool ReadStandingLocked(std::vector<TempEntry>& standing);
    void AppendLocked(char op, const TempEntry& entry);
    bool SweepLocked(const std::function<bool(const TempEntry&)>& gone, bool leftoversOnly);
    // Puts a file holding the standing entries in the record's place; with
    // the lock held.
    bool ReplaceLocked(const std::vector<TempEntry>& standing);

    // Guards m_mine and m_fd; taken before the record file's flock.
    std::mutex m_lock;
    // What this record's owner made and has not dropped.
    std::vector<TempEntry> m_mine;
    std::string m_path;
    UniqueFd m_fd;
    // When the record was begun (nanoseconds, from its first line); 0 for
    // one without that line.
    uint64_t m_begun = 0;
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
    // Notes the temporary name in the folder before the file is made (no
    // file numbers yet); false when there is no record or it cannot.
    bool NoteFolder(TempEntry& entry) const;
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

// --- file systems whose inode numbers do not last ------------------------
// FAT, exFAT and FUSE file systems make device and inode numbers up at each
// mount: there a noted file is known by its folder's place below the backup
// root and its name (the tag in it makes it unique), never by numbers.

// Whether the numbers of the file system holding fd stay across mounts.
bool InodesLast(int fd);
// The place of folder fd below root: "/" and root's last name, then the
// path below root ("/P1/current/a" for "<root>/current/a"); empty when fd
// is not below root.
std::string PlaceOf(int fd, const std::string& root);
// Whether a folder path noted in an entry is the place (the disk may be
// mounted elsewhere now).
bool IsAtPlace(std::string_view folderPath, std::string_view place);
// IsNotedFile where the numbers do not last: a regular file of the entry's
// name (and birth time, where the file system tells one).
bool IsNotedFileByName(int dirfd, const TempEntry& entry, struct stat* st = nullptr);

}  // namespace localfs
