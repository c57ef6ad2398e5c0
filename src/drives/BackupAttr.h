// The backup attribute word: "backup.attr" in a backup set's root, exactly
// 4 bytes, an unsigned 32-bit little-endian word telling how the set was
// written. A folder without it is not a backup set.
#pragma once

#include <cstdint>
#include <string_view>

#include "drives/BackupLayout.h"

class CGenericDrive;
class CLocalDrive;

enum eBackupAttr : uint32_t {
    eBackupAttrCompressed = 0x01,
    eBackupAttrEncrypted = 0x02,
    eBackupAttrVersioned = 0x04,
    eBackupAttrUnencryptedFilenames = 0x08,
    // Never stored: the word the readers give for a folder without the file.
    eBackupAttrMissing = 0x20,
};

// The file's name is kBackupAttrFileName of the backup layout.

// Whether a word read from a "backup.attr" is one a set is written with:
// no bit but the four above. A user's own file of that name seldom is.
inline bool IsValidBackupAttr(uint32_t word) {
    return (word & ~static_cast<uint32_t>(eBackupAttrCompressed | eBackupAttrEncrypted | eBackupAttrVersioned |
                                          eBackupAttrUnencryptedFilenames)) == 0;
}

// Results of the readers.
inline constexpr int kBackupAttrOk = 0;
inline constexpr int kBackupAttrUnreadable = 13;  // the file could not be fetched
inline constexpr int kBackupAttrBadSize = 16;     // the file is not exactly 4 bytes long

// A reader's result taken for a set: a file of that name that is not 4
// bytes long, or holds bits no set is written with, is a user's own file,
// and its folder starts no set (0 with eBackupAttrMissing).
inline int TakeSetWord(int readResult, uint32_t& word) {
    if (readResult == kBackupAttrBadSize || (readResult == kBackupAttrOk && !IsValidBackupAttr(word))) {
        word = eBackupAttrMissing;
        return kBackupAttrOk;
    }
    return readResult;
}

// The word of the set whose root is folder (a path of the drive, "/" for the
// drive's root): 0 with the word, or 0 with eBackupAttrMissing when the
// folder has no "backup.attr"; 13 or 16 leave the word as it was.
int ReadLocalBackupAttr(std::string_view folder, uint32_t& word, CLocalDrive& drive);
// Writes the word to "backup.attr" at the root of the drive.
bool WriteLocalBackupAttr(uint32_t word, CLocalDrive& drive);

// The word of the set whose root is folder on a cloud drive (a remote path,
// "/" separators); results as the local reader's. A transport failure is
// 13, never a missing word.
int ReadBackupAttr(std::string_view folder, uint32_t& word, CGenericDrive& drive);
// Uploads the word as "backup.attr" in folder on a cloud drive.
bool WriteBackupAttr(std::string_view folder, uint32_t word, CGenericDrive& drive);

// The four bytes of a word, and back.
void EncodeBackupAttr(uint32_t word, unsigned char bytes[4]);
uint32_t DecodeBackupAttr(const unsigned char bytes[4]);
