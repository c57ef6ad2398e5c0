#include <gtest/gtest.h>

#include "records/BackupProfile.h"
#include "records/RecordsSupport.h"

using recordstest::Configuration;
using recordstest::FakeDevices;
using recordstest::Status;
using recordstest::Utf8;
using recordstest::Wide;

namespace {

const char kFreshStatus[] =
    R"({"id":"","name":"","lastbackup":0.0,"lastcompleted":0.0,"lastsize":-1,"lastfilescount":-1,)"
    R"("source":{"item":[],"lastKnownID":[]},"destination":{"lastmedia":0,"lastonline":""},"settings":{}})";

BACKUPPROFILE ReadStatus(const std::string& text, int expected = 0) {
    BACKUPPROFILE p;
    EXPECT_EQ(Deserialize(Wide(text), p), expected) << text;
    return p;
}

std::string WithSource(const std::string& source) { return R"({"id":"1","source":)" + source + "}"; }

// A profile with every status value set, its cursor the one of its media.
BACKUPPROFILE WithStatus(int32_t media) {
    BACKUPPROFILE p;
    p.uniqueId = "1700000001";
    p.name = "Docs";
    p.media = media;
    p.sourceItems = {"/home/ann/Docs", "/home/ann/New", "/home/ann/Pics"};
    p.deviceVolumes = {{"/home/ann/Docs", {}}, {"/home/ann/New", {}}, {"/home/ann/Pics", {}}};
    p.lastBackup = 45678.5;
    p.lastCompleted = 45678.25;
    p.lastSize = 9007199254740993;  // beyond a double's exact integers
    p.lastFilesCount = 0;
    p.completedItems = {"/home/ann/Docs", "/home/ann/New"};
    p.itemChanges = {{"/home/ann/New", {4, "/home/ann/Old"}}};
    p.lastKnownIds = {{"/home/ann/Docs", {18446744073709551615ull, -9223372036854775807 - 1, 9223372036854775807}},
                      {"/gone", {1, 0, 0}}};
    p.lastMedia = media;
    p.lastOnlinePath = "/dev/ann/Docs";
    p.sessionHash = "5EC2E7";
    if (media == eMediaDropbox) p.dropboxCursor = "AAH-cursor";
    if (media == eMediaGoogleDrive) p.googleDriveCursor = "12345";
    if (media == eMediaOneDrive) p.oneDriveCursor = "aHR0c";
    p.encrypted = true;
    p.passphrase = "PP";
    p.lastReminder = 45600.75;
    p.profileVersion = "2";
    return p;
}

}  // namespace

TEST(StatusJson, FreshRecordWritesTheBareStatus) {
    EXPECT_EQ(Status(BACKUPPROFILE{}), kFreshStatus);
    // A status needs the id of its profile.
    ReadStatus(kFreshStatus, 8);
}

TEST(StatusJson, FullStatusTextIsPinned) {
    EXPECT_EQ(Status(WithStatus(eMediaGoogleDrive)),
              R"({"id":"1700000001","name":"Docs","lastbackup":45678.5,"lastcompleted":45678.25,)"
              R"("lastsize":9007199254740993,"lastfilescount":0,"source":{"item":[)"
              R"({"path":"/home/ann/Docs","completed":"1"},)"
              R"({"path":"/home/ann/New","completed":"1","changetype":4,"prevlocation":"/home/ann/Old"},)"
              R"({"path":"/home/ann/Pics"}],)"
              R"("lastKnownID":[{"srcitem":"/gone","d0":1,"d1":0,"d2":0},)"
              R"({"srcitem":"/home/ann/Docs","d0":18446744073709551615,"d1":-9223372036854775808,"d2":9223372036854775807}]},)"
              R"("destination":{"lastmedia":6,"lastonline":"/dev/ann/Docs","googledrive":{"sessionhash":"5EC2E7","cursor":"12345"}},)"
              R"("settings":{"encryption":{"lastreminder":45600.75}},"profileversion":"2"})");
}

TEST(StatusJson, ConfigurationAndStatusTogetherGiveBackTheWholeRecord) {
    FakeDevices devices;
    for (int32_t media : {eMediaDropbox, eMediaGoogleDrive, eMediaOneDrive}) {
        const BACKUPPROFILE p = WithStatus(media);
        BACKUPPROFILE loaded, status;
        ASSERT_EQ(DeserializeConfiguration(Wide(Configuration(p)), loaded), 0);
        ASSERT_EQ(Deserialize(Wide(Status(p)), status), 0);
        loaded.TakeOverStatus(status);
        EXPECT_TRUE(loaded == p) << "media " << media;
        // A later save keeps the completed marks.
        EXPECT_EQ(Status(loaded), Status(p));
    }
}

TEST(StatusJson, TakeOverKeepsTheConfigurationsIdentity) {
    BACKUPPROFILE profile;
    profile.uniqueId = "1";
    profile.name = "config name";
    profile.profileVersion = "c";
    profile.media = eMediaDropbox;
    BACKUPPROFILE status = WithStatus(eMediaDropbox);
    status.googleDriveCursor = "g";
    status.oneDriveCursor = "o";
    profile.TakeOverStatus(status);
    EXPECT_EQ(profile.uniqueId, "1");
    EXPECT_EQ(profile.name, "config name");
    EXPECT_EQ(profile.profileVersion, "c");
    EXPECT_TRUE(profile.sourceItems.empty());
    EXPECT_EQ(profile.completedItems, status.completedItems);
    EXPECT_EQ(profile.itemChanges, status.itemChanges);
    EXPECT_EQ(profile.lastKnownIds, status.lastKnownIds);
    EXPECT_EQ(profile.lastSize, status.lastSize);
    EXPECT_EQ(profile.lastMedia, status.lastMedia);
    EXPECT_EQ(profile.lastOnlinePath, status.lastOnlinePath);
    EXPECT_EQ(profile.sessionHash, status.sessionHash);
    EXPECT_EQ(profile.dropboxCursor, status.dropboxCursor);
    EXPECT_EQ(profile.googleDriveCursor, "g");
    EXPECT_EQ(profile.oneDriveCursor, "o");
    EXPECT_EQ(profile.lastReminder, status.lastReminder);
    EXPECT_FALSE(profile.encrypted);

    // The taken-over maps replace what the profile held.
    BACKUPPROFILE empty;
    empty.uniqueId = "2";
    profile.TakeOverStatus(empty);
    EXPECT_TRUE(profile.completedItems.empty());
    EXPECT_TRUE(profile.itemChanges.empty());
    EXPECT_TRUE(profile.lastKnownIds.empty());
}

TEST(StatusJson, ReaderResults) {
    struct Case {
        const char* name;
        std::u16string text;
        int result;
    } cases[] = {
        {"empty", u"", 7},
        {"lone surrogate", u"{\"id\":\"1\",\"name\":\"\xDBFF\"}", 36},
        {"broken", u"{\"id\":\"1\"", 8},
        {"array root", u"[{\"id\":\"1\"}]", 8},
        {"no id", u"{\"name\":\"n\"}", 8},
        {"empty id", u"{\"id\":\"\"}", 8},
        {"id of another kind", u"{\"id\":1}", 8},
        {"deep nesting", u"{\"id\":\"1\",\"x\":" + std::u16string(100000, u'{'), 8},
        {"id only", u"{\"id\":\"1\"}", 0},
    };
    for (const auto& c : cases) {
        BACKUPPROFILE p;
        EXPECT_EQ(Deserialize(c.text, p), c.result) << c.name;
    }
}

TEST(StatusJson, CompletedMarksAndChanges) {
    struct Case {
        const char* items;
        std::set<std::string> completed;
        std::map<std::string, ITEMCHANGE> changes;
    } cases[] = {
        {R"({"path":"/a","completed":"1"})", {"/a"}, {}},
        {R"({"path":"/a","completed":"yes"})", {"/a"}, {}},
        {R"({"path":"/a","completed":""})", {}, {}},
        {R"({"path":"/a","completed":1})", {}, {}},
        {R"({"path":"/a","completed":true})", {}, {}},
        {R"({"path":"/a","changetype":2,"prevlocation":"/z"})", {}, {{"/a", {2, "/z"}}}},
        {R"({"path":"/a","changetype":0,"prevlocation":"/z"})", {}, {{"/a", {0, "/z"}}}},
        {R"({"path":"/a","changetype":2})", {}, {}},
        {R"({"path":"/a","changetype":2,"prevlocation":""})", {}, {}},
        {R"({"path":"/a","changetype":-1,"prevlocation":"/z"})", {}, {}},
        {R"({"path":"/a","prevlocation":"/z"})", {}, {}},
        {R"({"path":"/a","changetype":"2","prevlocation":"/z"})", {}, {}},
        {R"({"path":"/a","changetype":2,"prevlocation":3})", {}, {}},
        // The mark of an earlier element follows the item to its new place.
        {R"({"path":"/old","completed":"1"},{"path":"/new","changetype":4,"prevlocation":"/old"})",
         {"/new"}, {{"/new", {4, "/old"}}}},
        // A later change of the same path replaces the earlier one.
        {R"({"path":"/a","changetype":1,"prevlocation":"/x"},{"path":"/a","changetype":4,"prevlocation":"/y"})",
         {}, {{"/a", {4, "/y"}}}},
        {R"(1,"a",null,[])", {}, {}},
    };
    for (const auto& c : cases) {
        const BACKUPPROFILE p = ReadStatus(WithSource(std::string(R"({"item":[)") + c.items + "]}"));
        EXPECT_EQ(p.completedItems, c.completed) << c.items;
        EXPECT_EQ(p.itemChanges, c.changes) << c.items;
        EXPECT_TRUE(p.sourceItems.empty()) << c.items;  // the status names items, it adds none
    }
}

TEST(StatusJson, SetItemChangeMovesTheMark) {
    BACKUPPROFILE p;
    p.completedItems = {"/a", "/b"};
    p.SetItemChange("/c", {4, "/a"});
    EXPECT_EQ(p.completedItems, (std::set<std::string>{"/b", "/c"}));
    p.SetItemChange("/d", {4, "/unmarked"});
    EXPECT_EQ(p.completedItems, (std::set<std::string>{"/b", "/c"}));
    p.SetItemChange("/c", {2, "/x"});
    EXPECT_EQ(p.itemChanges, (std::map<std::string, ITEMCHANGE>{{"/c", {2, "/x"}}, {"/d", {4, "/unmarked"}}}));
}

TEST(StatusJson, LastKnownIds) {
    struct Case {
        const char* element;
        bool kept;
        LASTKNOWNID id;
    } cases[] = {
        {R"({"srcitem":"/a","d0":5,"d1":-6,"d2":7})", true, {5, -6, 7}},
        {R"({"srcitem":"/a","d0":18446744073709551615})", true, {18446744073709551615ull, 0, 0}},
        {R"({"srcitem":"/a","d0":5,"d1":"6","d2":7.5})", true, {5, 0, 0}},
        {R"({"srcitem":"/a","d0":5,"d1":9223372036854775808})", true, {5, 0, 0}},
        {R"({"srcitem":"/a","d0":0,"d1":1,"d2":1})", false, {}},
        {R"({"srcitem":"/a","d1":1,"d2":1})", false, {}},
        {R"({"srcitem":"/a","d0":-5})", false, {}},
        {R"({"srcitem":"/a","d0":5.0})", false, {}},
        {R"({"srcitem":"/a","d0":"5"})", false, {}},
        {R"({"srcitem":"","d0":5})", false, {}},
        {R"({"d0":5})", false, {}},
        {R"({"srcitem":5,"d0":5})", false, {}},
    };
    for (const auto& c : cases) {
        const BACKUPPROFILE p = ReadStatus(WithSource(std::string(R"({"lastKnownID":[)") + c.element + "]}"));
        if (c.kept) {
            ASSERT_EQ(p.lastKnownIds.size(), 1u) << c.element;
            EXPECT_EQ(p.lastKnownIds.at("/a"), c.id) << c.element;
        } else {
            EXPECT_TRUE(p.lastKnownIds.empty()) << c.element;
        }
    }
    const BACKUPPROFILE twice =
        ReadStatus(WithSource(R"({"lastKnownID":[{"srcitem":"/a","d0":1},{"srcitem":"/a","d0":2},"x"]})"));
    EXPECT_EQ(twice.lastKnownIds.at("/a").d0, 2u);
}

TEST(StatusJson, RunValuesOfAnotherKindAreSkipped) {
    struct Case {
        const char* values;
        double lastBackup;
        int64_t lastSize;
        int32_t lastMedia;
    } cases[] = {
        {R"("lastbackup":45000,"lastsize":12,"destination":{"lastmedia":5})", 45000, 12, 5},
        {R"("lastbackup":"45000","lastsize":1.5,"destination":{"lastmedia":5.5})", 0, -1, 0},
        {R"("lastbackup":true,"lastsize":"12","destination":{"lastmedia":"5"})", 0, -1, 0},
        {R"("lastsize":9223372036854775808,"destination":{"lastmedia":2147483648})", 0, -1, 0},
        {R"("lastsize":-9223372036854775808,"destination":[])", 0, INT64_MIN, 0},
    };
    for (const auto& c : cases) {
        const BACKUPPROFILE p = ReadStatus(std::string(R"({"id":"1",)") + c.values + "}");
        EXPECT_EQ(p.lastBackup, c.lastBackup) << c.values;
        EXPECT_EQ(p.lastSize, c.lastSize) << c.values;
        EXPECT_EQ(p.lastMedia, c.lastMedia) << c.values;
    }
}

TEST(StatusJson, CloudValuesByMedia) {
    for (int32_t media : {0, 3, 4, 8}) {
        BACKUPPROFILE p;
        p.media = media;
        p.sessionHash = "H";
        p.dropboxCursor = p.googleDriveCursor = p.oneDriveCursor = "C";
        EXPECT_NE(Status(p).find(R"("destination":{"lastmedia":0,"lastonline":""},)"), std::string::npos) << media;
    }
    BACKUPPROFILE p;
    p.media = eMediaDropbox;
    EXPECT_NE(Status(p).find(R"("lastonline":"","dropbox":{}})"), std::string::npos);
    p.dropboxCursor = "C";
    EXPECT_NE(Status(p).find(R"("dropbox":{"cursor":"C"}})"), std::string::npos);

    // Read whatever the media; the last session hash read wins.
    const BACKUPPROFILE read = ReadStatus(
        R"({"id":"1","destination":{"onedrive":{"sessionhash":"one","cursor":"o"},"dropbox":{"sessionhash":"box","cursor":"d"},)"
        R"("googledrive":{"cursor":"g"}}})");
    EXPECT_EQ(read.sessionHash, "one");
    EXPECT_EQ(read.dropboxCursor, "d");
    EXPECT_EQ(read.googleDriveCursor, "g");
    EXPECT_EQ(read.oneDriveCursor, "o");
}

TEST(StatusJson, LastReminder) {
    BACKUPPROFILE p;
    p.lastReminder = 45000.5;
    EXPECT_NE(Status(p).find(R"("settings":{})"), std::string::npos);
    p.encrypted = true;
    EXPECT_NE(Status(p).find(R"("settings":{"encryption":{"lastreminder":45000.5}})"), std::string::npos);
    // Read whatever the record's encryption flag says.
    EXPECT_EQ(ReadStatus(R"({"id":"1","settings":{"encryption":{"lastreminder":4.25}}})").lastReminder, 4.25);
    EXPECT_EQ(ReadStatus(R"({"id":"1","settings":{"encryption":{"lastreminder":"4"}}})").lastReminder, 0);
}

TEST(StatusJson, MarksOfPathsThatAreNoSourceItemAreNotWritten) {
    BACKUPPROFILE p;
    p.sourceItems = {"/kept"};
    p.completedItems = {"/kept", "/elsewhere"};
    p.itemChanges = {{"/elsewhere", {1, "/x"}}};
    EXPECT_NE(Status(p).find(R"("item":[{"path":"/kept","completed":"1"}])"), std::string::npos) << Status(p);
    EXPECT_EQ(Status(p).find("elsewhere"), std::string::npos);
}

TEST(StatusJson, PathsBeyondLatin1RoundTrip) {
    BACKUPPROFILE p;
    p.uniqueId = "5";
    const std::string moved = "/home/\xE5\xB1\xB1\xE7\x94\xB0/\xF0\x9F\x8E\xB5 new";
    const std::string old = "/home/\xE5\xB1\xB1\xE7\x94\xB0/\xC4\x80 old\t\"";
    p.sourceItems = {moved};
    p.completedItems = {moved};
    p.itemChanges = {{moved, {4, old}}};
    p.lastKnownIds = {{moved, {3, 2, 1}}};
    p.lastOnlinePath = "/\xD0\x9F\xD0\xB5\xD1\x82\xD1\x8F";
    std::u16string text;
    ASSERT_EQ(SerializeStatus(p, text), 0);
    EXPECT_NE(text.find(u"\"completed\":\"1\",\"changetype\":4,\"prevlocation\":\"/home/\u5C71\u7530/\u0100 old\\t\\\"\""),
              std::u16string::npos)
        << Utf8(text);
    BACKUPPROFILE back;
    ASSERT_EQ(Deserialize(text, back), 0);
    EXPECT_EQ(back.completedItems, p.completedItems);
    EXPECT_EQ(back.itemChanges, p.itemChanges);
    EXPECT_EQ(back.lastKnownIds, p.lastKnownIds);
    EXPECT_EQ(back.lastOnlinePath, p.lastOnlinePath);
}
