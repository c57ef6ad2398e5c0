// What a destination folder's file system keeps apart and keeps exactly:
// whether it folds the case of names (FAT, exFAT) and how exactly it keeps
// a file's modification time. A run looks once, with a probe file.
#pragma once

#include <ctime>
#include <string>

namespace localfs {

class TempRecord;

struct FolderTraits {
    // "A.txt" and "a.txt" name one file there.
    bool foldsCase = false;
    // The seconds a copy's time may lie from the time it was given: 0 where
    // times are kept to the second, 2 where they are that coarse (FAT).
    int timeSlack = 2;
    // False: a time given to a file does not stay.
    bool keepsTimes = true;
    // Where timeSlack is 0: the part of a second that a time keeps, in
    // nanoseconds (100 at the finest: a copy's time is kept to 100 ns;
    // 10,000,000 on exFAT; 1,000,000,000 where only seconds stay).
    int64_t timeUnitNs = 1000000000;

    // Whether a stored copy's time is the source's, at this precision.
    bool SameTime(int64_t sourceSeconds, int64_t sourceNs, int64_t storedSeconds, int64_t storedNs) const;
};

// Looks at folder with a temporary file (noted in record, so a crash leaves
// nothing behind for good). False when no probe can be made there; out then
// holds the cautious answers.
bool LookAtFolder(const std::string& folder, TempRecord* record, FolderTraits& out);
// The same in the open folder dirfd.
bool LookAtFolderAt(int dirfd, TempRecord* record, FolderTraits& out);

// FAT through FUSE gives a file the time it is closed or renamed at,
// whatever it was given: where the file system of dirfd makes its numbers
// up (InodesLast), the entry name is given mtime again by name once it has
// its final name. Elsewhere nothing is done.
bool RestampByName(int dirfd, const std::string& name, const struct timespec& mtime);
// The same with InodesLast(dirfd) already known.
bool RestampByName(int dirfd, const std::string& name, const struct timespec& mtime, bool inodesLast);

// True where the file system of fd keeps no permission bits and answers
// modes it makes up (FAT and exFAT, in the kernel or through FUSE).
bool KeepsNoModes(int fd);

// The form two names that fold to one take: every letter folded by the
// Unicode case tables, so that names a case-folding destination takes for
// one meet; names that differ otherwise stay apart.
std::string FoldedName(const std::string& name);

}  // namespace localfs
