// What the one restore walk reads of a backup: each restore engine lists
// folders, reads set words and steps into nested sets through its own drive
// behind this interface, and the walk in CRestoreEngine does the rest (the
// excludes, the refusal of unsafe names, the target's folders, the queue).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "drives/BackupAttr.h"
#include "drives/DriveTypes.h"

// One entry of a backup folder as the walk sees it.
struct RestoreEntry {
    std::string name;      // as stored: the path below the folder
    std::string realname;  // as the user named it
    bool directory = false;
    int64_t size = 0;
    int32_t modifyTime = 0;  // seconds since 1970 UTC; 0 where the source keeps none
};
using RestoreEntryList = std::vector<RestoreEntry>;

// The entry of a listing record (a local drive's or a cloud drive's); no time.
inline RestoreEntry EntryOfListing(const LOCALITEM& item) {
    RestoreEntry entry;
    entry.name = item.name;
    entry.realname = item.realname;
    entry.directory = item.directory;
    entry.size = item.filesize;
    return entry;
}

// The settings in force while the walk is in one set; every work item
// carries those of the set it was found in.
struct RestoreSet {
    RestoreSet() = default;
    RestoreSet(const RestoreSet&) = default;
    RestoreSet& operator=(const RestoreSet&) = default;
    ~RestoreSet();

    uint32_t word = eBackupAttrMissing;  // the set's attribute word
    std::string root;                    // the set's root; empty when none is known
    bool compressed = false;
    bool hasKey = false;
    bool namesInClear = false;
    std::array<uint8_t, 32> key{};
    // The set lies in one whose root holds that set's "index" record.
    bool inIndexedSet = false;
};

class IRestoreSource {
public:
    virtual ~IRestoreSource() = default;

    // The name the entry at path comes back under.
    virtual std::string RestoredName(const std::string& path, const RestoreEntry& entry, const RestoreSet& set) = 0;
    // The word of a set whose root is folder; eBackupAttrMissing when the
    // folder starts none. False when a word is there but cannot be read.
    virtual bool ReadNestedWord(const std::string& folder, uint32_t& word) = 0;
    // set: the settings of the set found at folder with word, inside
    // outer, put in force; false (the host told) ends the walk.
    virtual bool EnterNestedSet(const std::string& folder, uint32_t word, const RestoreSet& outer,
                                RestoreSet& set) = 0;
    // Puts the set's settings back in force, once a nested set is left.
    virtual void Apply(const RestoreSet& set) = 0;
    // The entries of folder; false when it cannot be listed (a wrong key
    // told to the host).
    virtual bool ListFolder(const std::string& folder, const RestoreSet& set, RestoreEntryList& entries) = 0;
    // The stored files the last listing could not give (said in the log).
    virtual int LeftOutOfListing() const { return 0; }
    // The folders among a listing's entries that the walk goes into next,
    // in its order: the source may read their listings ahead.
    virtual void ListAhead(std::vector<std::string> folders) { (void)folders; }
    // A file of the set's own layout at this place: not restored.
    virtual bool IsLayoutFile(const std::string& folder, const RestoreEntry& entry, const RestoreSet& set) const = 0;

    // True: a folder is made before it is listed, and one that cannot be
    // made is walked all the same, each file below it failing on its own.
    // False: it is made once its listing was read, and one that cannot be
    // made is one error with nothing below it restored.
    virtual bool WalksBelowUnmadeFolders() const = 0;
    // Whether entries a case-folding target cannot keep apart are left out.
    virtual bool KeepsFoldedNamesApart() const = 0;
};
