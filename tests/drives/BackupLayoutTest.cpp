// The backup layout: stored-name allocation, endings, service files and
// the names a backup may hand back.
#include <gtest/gtest.h>

#include <optional>

#include "drives/BackupLayout.h"

namespace {

// One stored file or folder: name is what it is called in the backup, realname what the user calls
// it.
struct Entry {
    const char* name;
    const char* realname;
};

// Builds either listing type from the same entries, so both allocators see equal input. Other
// members keep their default values.
template <typename Item>
std::list<Item> MakeListing(const std::vector<Entry>& entries) {
    std::list<Item> items;
    for (const Entry& e : entries) {
        Item item;
        item.name = e.name;
        item.realname = e.realname;
        items.push_back(item);
    }
    return items;
}

// One listing and one request with two sets of answers, because the local and the cloud allocation
// differ over unfinished uploads.
struct AllocationCase {
    const char* what;
    std::vector<Entry> listing;
    const char* realName;
    bool folder;
    // Empty means that a null counter is passed, in which case there is nothing to advance
    // afterwards.
    std::optional<int> counter;
    // What the local and the cloud allocation answer.
    const char* localName;
    const char* cloudName;
    bool localFound;
    bool cloudFound;
    // One past the number that was given out, or unchanged when an existing stored name was
    // reused.
    std::optional<int> localCounterAfter;
    std::optional<int> cloudCounterAfter;
};

// With file001 and file002 taken and the counter at 1, the search stops at file003 and leaves the
// counter at 4. For x.bin with an entry x.bin.incomplete, the cloud answer is that entry's stored
// name with the counter still 1, while the local answer skips the taken file001, gives file002 and
// leaves 3. Real names compare by case, stored names do not.
const AllocationCase kAllocationCases[] = {
    {"empty folder, file", {}, "a.txt", false, 1, "file001", "file001", false, false, 2, 2},
    {"empty folder, folder, no counter", {}, "Photos", true, std::nullopt, "dir001", "dir001", false, false,
     std::nullopt, std::nullopt},
    {"next free after taken ones",
     {{"file001", "a"}, {"file002", "b"}},
     "c",
     false,
     1,
     "file003",
     "file003",
     false,
     false,
     4,
     4},
    {"an existing real name gives its stored name, counter untouched",
     {{"file001", "a"}, {"file007", "Report.txt"}},
     "Report.txt",
     false,
     5,
     "file007",
     "file007",
     true,
     true,
     5,
     5},
    {"an unfinished upload is found again only by the cloud allocation",
     {{"file001.incomplete", "x.bin.incomplete"}, {"file001", "other"}},
     "x.bin",
     false,
     1,
     "file002",
     "file001.incomplete",
     false,
     true,
     3,
     1},
    {"the unfinished ending may be in any case",
     {{"file004", "x.bin.INCOMPLETE"}},
     "x.bin",
     false,
     1,
     "file001",
     "file004",
     false,
     true,
     2,
     1},
    {"real names differing only by case get two stored names",
     {{"file001", "photo.jpg"}},
     "PHOTO.JPG",
     false,
     1,
     "file002",
     "file002",
     false,
     false,
     3,
     3},
    {"stored names compare without regard to case",
     {{"FILE001", "x"}, {"Dir001", "y"}},
     "z",
     true,
     1,
     "dir002",
     "dir002",
     false,
     false,
     3,
     3},
    {"the counter's start is taken when free", {{"file001", "a"}}, "b", false, 9, "file009", "file009", false, false,
     10, 10},
    {"numbers grow past three digits", {{"dir999", "a"}}, "b", true, 999, "dir1000", "dir1000", false, false, 1001,
     1001},
    {"a folder's stored name does not block a file number",
     {{"dir001", "a"}},
     "b",
     false,
     1,
     "file001",
     "file001",
     false,
     false,
     2,
     2},
};

TEST(StoredNameAllocation, Table) {
    for (const AllocationCase& c : kAllocationCases) {
        SCOPED_TRACE(c.what);
        {
            const LocalItemList listing = MakeListing<LOCALITEM>(c.listing);
            // Each allocation gets its own copy, or the number taken by the local one would shift
            // the start of the cloud one.
            std::optional<int> counter = c.counter;
            bool found = false;
            // The address of the optional's value lets the call advance the counter in place.
            EXPECT_EQ(AllocateLocalStoredName(c.realName, c.folder, listing, counter ? &*counter : nullptr, &found),
                      c.localName);
            EXPECT_EQ(found, c.localFound);
            EXPECT_EQ(counter, c.localCounterAfter);
        }
        {
            const DriveItemList listing = MakeListing<DRIVEITEM>(c.listing);
            std::optional<int> counter = c.counter;
            bool found = false;
            EXPECT_EQ(AllocateStoredName(c.realName, c.folder, listing, counter ? &*counter : nullptr, &found),
                      c.cloudName);
            EXPECT_EQ(found, c.cloudFound);
            EXPECT_EQ(counter, c.cloudCounterAfter);
        }
    }
}

TEST(StoredNameAllocation, FoundIsLeftAloneWithoutAMatch) {
    const LocalItemList listing = MakeListing<LOCALITEM>({{"file001", "a"}});
    // The flag is set on a match but not cleared without one, so a caller must start it as false.
    // The null counter also shows that the search then begins at 1: file001 is taken, file002 is
    // free.
    bool found = true;
    EXPECT_EQ(AllocateLocalStoredName("b", false, listing, nullptr, &found), "file002");
    EXPECT_TRUE(found);
}

TEST(StoredNameAllocation, ConsecutiveAllocationsWithOneCounter) {
    LocalItemList listing;
    int files = 1, folders = 1;
    std::vector<std::string> names;
    for (const char* real : {"a", "b", "c"}) {
        LOCALITEM item;
        // Each new item joins the listing before the next call, as in a real backup run. The
        // counter has then already moved past the taken names, so no number is tried twice.
        item.name = AllocateLocalStoredName(real, false, listing, &files);
        item.realname = real;
        names.push_back(item.name);
        listing.push_back(item);
    }
    // Folders count separately: three files took the file counter to 4, yet the first folder is
    // still dir001.
    names.push_back(AllocateLocalStoredName("sub", true, listing, &folders));
    EXPECT_EQ(names, (std::vector<std::string>{"file001", "file002", "file003", "dir001"}));
    EXPECT_EQ(files, 4);
    EXPECT_EQ(folders, 2);
}

TEST(BackupLayout, CompressedEndings) {
    struct Case {
        const char* stored;
        const char* real;  // null: refused
    };
    // The ending is matched in any case, and a following ".incomplete" is kept, in lower case:
    // "a.Gz.INCOMPLETE" gives "a.incomplete". ".gz" alone is refused because no name would be
    // left, and "a.gzip" because the ending must match whole.
    const Case cases[] = {
        {"a.txt.gz", "a.txt"},           {"A.GZ", "A"},
        {"a.gz.incomplete", "a.incomplete"}, {"a.Gz.INCOMPLETE", "a.incomplete"},
        {".gz", nullptr},                {".gz.incomplete", nullptr},
        {"a.txt", nullptr},              {"a.gzip", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        std::string real = "unchanged";
        EXPECT_EQ(StripCompressedEnding(c.stored, real), c.real != nullptr);
        // The output is compared only for accepted names; for refused ones the return value is
        // what counts.
        if (c.real) {
            EXPECT_EQ(real, c.real);
        }
    }
    // The ending needs the second argument true and the third false: with both true, the name
    // stays as it is.
    EXPECT_EQ(StoredFileNameInClear("a.txt", true, false), "a.txt.gz");
    EXPECT_EQ(StoredFileNameInClear("a.txt", true, true), "a.txt");
    EXPECT_EQ(StoredFileNameInClear("a.txt", false, false), "a.txt");
}

TEST(BackupLayout, ServiceFiles) {
    for (const char* name : {"backup.attr", "BACKUP.VERSION", "DeviceInfo.xml", "userinfo.xml",
                             "QuillmereProfileInfo.xml"})
        EXPECT_TRUE(IsCloudServiceFileName(name, false)) << name;
    // "index" is an ordinary name a user's file may have, so it counts as a service file only when
    // the second argument is true.
    EXPECT_FALSE(IsCloudServiceFileName("index", false));
    EXPECT_TRUE(IsCloudServiceFileName("INDEX", true));

    EXPECT_TRUE(IsLocalServiceFileName("backup.attr", false));
    EXPECT_TRUE(IsLocalServiceFileName("Backup.Version", false));
    // The local list is shorter than the cloud one: DeviceInfo.xml is an ordinary file here,
    // whatever the flag says.
    EXPECT_FALSE(IsLocalServiceFileName("DeviceInfo.xml", true));
    EXPECT_FALSE(IsLocalServiceFileName("index", false));
    EXPECT_TRUE(IsLocalServiceFileName("index", true));
    // The whole name has to match, so a longer name that begins with "index" is not taken.
    EXPECT_FALSE(IsLocalServiceFileName("index.txt", true));
}

TEST(BackupLayout, SafeEntryNames) {
    // Three dots and a backslash are plain characters in a file name here; only "." and ".." have
    // a meaning as path steps.
    for (const char* name : {"a", "...", ".hidden", "a b", "caf\xC3\xA9", "back\\slash"})
        EXPECT_TRUE(IsSafeEntryName(name)) << name;
    // An entry name must be a single path step. A slash would lead into another folder, and a zero
    // byte would cut the path short, turning "a\0b" into "a" for the system. The length of 3 keeps
    // that byte in the string.
    for (std::string name : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                             std::string("/"), std::string("a\0b", 3)})
        EXPECT_FALSE(IsSafeEntryName(name)) << name;
}

}  // namespace
