/*
 * Checks how a BACKUPPROFILE is turned into JSON text and read back, through
 * SerializeConfiguration and DeserializeConfiguration or thin helpers around them. One group of
 * tests pins the exact text and requires a full record to come back equal; another feeds
 * hand-written JSON and checks which fields change and which keep their defaults. FakeDevices
 * answers the lookups of which drive holds a path and records the paths asked about, so tests can
 * also tell when no lookup took place. The rest covers number precision, text encoding, paths
 * holding NUL and the encrypted account fields.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "core/Log.h"
#include "core/MachineKey.h"
#include "platform/KnownFolders.h"
#include "records/BackupProfile.h"
#include "records/RecordsSupport.h"
#include "support/TempDir.h"

using recordstest::Configuration;
using recordstest::FakeDevices;
using recordstest::Utf8;
using recordstest::Wide;

namespace {

// The two volumes differ in every field. kInternal's volume, 3735928559, exceeds a signed 32-bit
// integer, so a signed conversion would show in the text.
const DEVICEVOLUME kStick{"DISK\\SANDISK_CRUZER\\4C5300012305", "SanDisk Cruzer", 0x1234ABCDu, 1};
const DEVICEVOLUME kInternal{"DISK\\SAMSUNG_SSD\\S3Z9NB0K", "Samsung SSD", 0xDEADBEEFu, 0};

// Shows what an untouched record leaves out: no schedule type, no encryption or versioning block,
// no account and no profileversion. The adjacent literals join into one line, as the writer emits
// no white space.
const char kFreshText[] =
    R"({"id":"","name":"","usersid":"","source":{"item":[],"exclude":[],"filter":[],"profilelist":[]},)"
    R"("destination":{"media":0,"online":"","local":""},"schedule":{},)"
    R"("settings":{"syncmode":false,"compressed":false,"encrypted":false,"unencrypted_filenames":false,"versioned":false}})";

// Every configuration field set, each device known to the record.
BACKUPPROFILE FullProfile(int32_t media) {
    BACKUPPROFILE p;
    p.uniqueId = "1700000001";
    p.name = "Photos \"2024\" \\ tab\t";
    p.userSid = "S-1-5-21-100-200-300-1001";
    // Neither sorted nor free of nesting, so a writer or reader that reordered the items or merged
    // a folder into its parent would fail.
    p.sourceItems = {"/home/ann/Photos", "/media/usb/Docs", "/home/ann/Photos/2024"};
    // Only two of the three items have an id, one of them the largest int32. The second item must
    // be written without an itemid key.
    p.itemIds = {{"/home/ann/Photos", 1}, {"/home/ann/Photos/2024", 2147483647}};
    p.excludes = {"/home/ann/Photos/tmp", "/media/usb/Docs/cache"};
    p.filters = {{1, "*.jpg;*.png"}, {3, "100"}, {7, "x"}};
    p.profileList = {"1700000002", "1700000003"};
    // The last item has an entry, but an empty one. The writer takes it as known and asks nothing,
    // whereas the reader sees an empty device id and looks the path up.
    p.deviceVolumes = {{"/home/ann/Photos", kInternal}, {"/media/usb/Docs", kStick}, {"/home/ann/Photos/2024", DEVICEVOLUME{}}};
    p.media = media;
    p.onlinePath = "/$DeviceName/$UserName/$ProfileName";
    p.localPath = "/media/usb/Backups/$ProfileName";
    // The drive of a local destination has no field of its own: it sits in deviceVolumes under the
    // key localPath. The account fields are filled for the other media instead.
    if (media == eMediaLocal) {
        p.deviceVolumes[p.localPath] = kStick;
    } else {
        p.accountName = "A1B2C3";
        p.authorizationResult = "D4E5F6";
    }
    p.scheduleType = 2;
    p.interval = 3;
    p.nextBackup = 45678.123456789;
    p.syncMode = true;
    p.compressed = true;
    p.encrypted = true;
    p.unencryptedFileNames = true;
    p.passphrase = std::string(128, 'A');
    // The default is true, so false proves that the value is really read.
    p.reminder = false;
    p.versioned = true;
    p.maxDays = 90;
    p.maxType = 1;
    // A negative size must pass through unchanged and not be clamped.
    p.maxSize = -5;
    p.profileVersion = "3.1";
    return p;
}

// Returns the record even when the result code is not the expected one, so a caller's later checks
// still run and can show which fields were touched.
BACKUPPROFILE Read(const std::string& text, int expected = 0) {
    BACKUPPROFILE p;
    EXPECT_EQ(DeserializeConfiguration(Wide(text), p), expected) << text;
    return p;
}

// A configuration text whose "source" holds the given items.
std::string WithItems(const std::string& items) { return R"({"id":"1","source":{"item":[)" + items + "]}}"; }

}  // namespace

TEST(ConfigurationJson, FreshRecordWritesTheBareConfiguration) {
    FakeDevices devices;
    const BACKUPPROFILE fresh;
    EXPECT_EQ(Configuration(fresh), kFreshText);
    // A record without paths gives no reason to look up a drive.
    EXPECT_TRUE(devices.asked().empty());

    const BACKUPPROFILE back = Read(kFreshText);
    // The empty schedule has to come back as the default type, and the missing blocks as their
    // defaults, for this comparison to hold.
    EXPECT_TRUE(back == fresh);
}

// Pins key order, spacing and escaping at once. Note that localdrive comes before media, itemid is
// written as a string while volume is a number, and no account keys appear for a local
// destination.
TEST(ConfigurationJson, FullProfileTextIsPinned) {
    FakeDevices devices;
    EXPECT_EQ(Configuration(FullProfile(eMediaLocal)),
              R"({"id":"1700000001","name":"Photos \"2024\" \\ tab\t","usersid":"S-1-5-21-100-200-300-1001",)"
              R"("source":{"item":[)"
              R"({"path":"/home/ann/Photos","itemid":"1","deviceid":"DISK\\SAMSUNG_SSD\\S3Z9NB0K","devicename":"Samsung SSD","volume":3735928559,"volumeidx":0},)"
              R"({"path":"/media/usb/Docs","deviceid":"DISK\\SANDISK_CRUZER\\4C5300012305","devicename":"SanDisk Cruzer","volume":305441741,"volumeidx":1},)"
              R"({"path":"/home/ann/Photos/2024","itemid":"2147483647","deviceid":"","devicename":"","volume":0,"volumeidx":-1}],)"
              R"("exclude":[{"path":"/home/ann/Photos/tmp"},{"path":"/media/usb/Docs/cache"}],)"
              R"("filter":[{"type":1,"value":"*.jpg;*.png"},{"type":3,"value":"100"},{"type":7,"value":"x"}],)"
              R"("profilelist":[{"profileid":"1700000002"},{"profileid":"1700000003"}]},)"
              R"("destination":{"localdrive":{"deviceid":"DISK\\SANDISK_CRUZER\\4C5300012305","devicename":"SanDisk Cruzer","volume":305441741,"volumeidx":1},)"
              R"("media":3,"online":"/$DeviceName/$UserName/$ProfileName","local":"/media/usb/Backups/$ProfileName"},)"
              R"("schedule":{"type":2,"interval":3,"nextbackup":45678.123456789},)"
              R"("settings":{"syncmode":true,"compressed":true,"encrypted":true,"unencrypted_filenames":true,"versioned":true,)"
              R"("encryption":{"passphrase":")" + std::string(128, 'A') + R"(","reminder":false},)"
              R"("versioning":{"maxdays":90,"maxtype":1,"maxsize":-5}},"profileversion":"3.1"})");
    // The third item's empty volume counts as known too, so the writer asked about nothing.
    EXPECT_TRUE(devices.asked().empty());
}

TEST(ConfigurationJson, FullProfileReadsBackEqual) {
    FakeDevices devices;
    for (int32_t media : {eMediaLocal, eMediaAskEveryTime, eMediaDropbox, eMediaGoogleDrive, eMediaOneDrive}) {
        BACKUPPROFILE p = FullProfile(media);
        // FullProfile fills these for anything but a local destination, yet they would not be
        // written for this medium, and the comparison would fail.
        if (media == eMediaAskEveryTime) p.accountName = p.authorizationResult = "";  // written for cloud media only
        const BACKUPPROFILE back = Read(Configuration(p));
        EXPECT_TRUE(back == p) << "media " << media << "\n" << Configuration(back);
    }
    // Only the item stored without a device id was looked up (and found on none).
    EXPECT_EQ(devices.asked(), std::vector<std::string>(5, "/home/ann/Photos/2024"));
}

TEST(ConfigurationJson, DevicesComeFromTheRecordElseFromWhatHoldsThePath) {
    FakeDevices devices;
    // Covers whatever lies below this folder, so of the paths used here those under /media/usb
    // belong to the stick and those under /home to no device.
    devices.Add("/media/usb/", kStick);

    BACKUPPROFILE p;
    p.sourceItems = {"/media/usb/a", "/home/b", "/home/c"};
    // Differs from what a lookup would find, which shows that the record's own entry wins.
    p.deviceVolumes["/home/c"] = kInternal;
    p.media = eMediaLocal;
    p.localPath = "/media/usb/backup";
    const std::string text = Configuration(p);
    EXPECT_NE(text.find(R"({"path":"/media/usb/a","deviceid":"DISK\\SANDISK_CRUZER\\4C5300012305","devicename":"SanDisk Cruzer","volume":305441741,"volumeidx":1})"),
              std::string::npos) << text;
    // A path on no known device is still written, with empty names, volume 0 and index -1.
    EXPECT_NE(text.find(R"({"path":"/home/b","deviceid":"","devicename":"","volume":0,"volumeidx":-1})"), std::string::npos);
    EXPECT_NE(text.find(R"({"path":"/home/c","deviceid":"DISK\\SAMSUNG_SSD\\S3Z9NB0K")"), std::string::npos);
    EXPECT_NE(text.find(R"("localdrive":{"deviceid":"DISK\\SANDISK_CRUZER\\4C5300012305")"), std::string::npos);
    // The order matters: source items first, as listed, then the local destination. /home/c is
    // missing because the record already knew its device.
    EXPECT_EQ(devices.asked(), (std::vector<std::string>{"/media/usb/a", "/home/b", "/media/usb/backup"}));
    EXPECT_EQ(p.deviceVolumes.size(), 1u);  // the writer stores nothing

    // Reading looks up every item whose device id is empty and keeps the result.
    devices.ForgetAsked();
    const BACKUPPROFILE back = Read(WithItems(R"({"path":"/media/usb/x","volume":7,"volumeidx":3},)"
                                              R"({"path":"/media/usb/y","deviceid":"KEPT","devicename":"n","volume":9,"volumeidx":2},)"
                                              R"({"path":"/home/z","devicename":"n","volume":9,"volumeidx":2})"));
    EXPECT_EQ(devices.asked(), (std::vector<std::string>{"/media/usb/x", "/home/z"}));
    // A device that is found replaces the entry as a whole: the 7 and 3 from the text are gone.
    EXPECT_TRUE(back.deviceVolumes.at("/media/usb/x") == kStick);
    // A device id in the text is kept without asking, even if the path now lies on another drive.
    EXPECT_TRUE(back.deviceVolumes.at("/media/usb/y") == (DEVICEVOLUME{"KEPT", "n", 9, 2}));
    EXPECT_TRUE(back.deviceVolumes.at("/home/z") == (DEVICEVOLUME{"", "n", 9, 2}));  // no device: as read
}

// The result tells the kind of failure: 7 for an empty text, 36 for UTF-16 with an unpaired
// surrogate, and 8 for text that is not JSON or whose root is not an object. The nesting cases
// need a parser that does not recurse once per bracket, or the stack would run out. The balanced
// one is valid and belongs to an unknown key, so it is skipped with result 0.
TEST(ConfigurationJson, ReaderResults) {
    struct Case {
        const char* name;
        std::u16string text;
        int result;
    } cases[] = {
        {"empty", u"", 7},
        {"lone high surrogate", u"{\"id\":\"a\xD800\"}", 36},
        {"lone low surrogate", std::u16string(u"{\"name\":\"") + char16_t(0xDC01) + u"\"}", 36},
        {"truncated", u"{\"id\":\"1\",", 8},
        {"not JSON", u"profile", 8},
        {"trailing garbage", u"{} {}", 8},
        {"array root", u"[]", 8},
        {"string root", u"\"id\"", 8},
        {"number root", u"3", 8},
        {"white space only", u"  ", 8},
        {"deep nesting", std::u16string(200000, u'['), 8},
        {"deep nesting inside a value", u"{\"x\":" + std::u16string(100000, u'[') + std::u16string(100000, u']') + u"}", 0},
        {"empty object", u"{}", 0},
    };
    for (const auto& c : cases) {
        // A new record per case keeps one text's fields from leaking into the next.
        BACKUPPROFILE p;
        EXPECT_EQ(DeserializeConfiguration(c.text, p), c.result) << c.name;
    }
}

// A value of the wrong kind is treated like a missing key and is not an error: the result stays 0
// and the record equals a fresh one. The texts go from whole sections down to single values,
// including numbers such as 4294967295 and 1.5 that do not fit an int32 field.
TEST(ConfigurationJson, TopLevelKeysAbsentOrOfAnotherKindKeepTheirFields) {
    FakeDevices devices;
    const BACKUPPROFILE fresh;
    for (const char* text : {
             R"({"id":1,"name":null,"usersid":["x"],"profileversion":{}})",
             R"({"source":[],"destination":"x","schedule":1,"settings":true})",
             R"({"source":{"item":{},"exclude":"a","filter":3,"profilelist":null}})",
             R"({"source":{"item":[1,"a",null,[]],"exclude":[2,"b"],"filter":[true],"profilelist":["c"]}})",
             R"({"destination":{"media":"3","online":1,"local":false,"accountname":5,"authorizationresult":[]}})",
             R"({"destination":{"media":4294967295},"schedule":{"type":"2","interval":1.5,"nextbackup":"1"}})",
             R"({"settings":{"syncmode":1,"compressed":"true","encrypted":null,"unencrypted_filenames":0,"versioned":[]}})",
         }) {
        EXPECT_TRUE(Read(text) == fresh) << text;
    }
}

TEST(ConfigurationJson, Schedule) {
    // When a usable interval is present the type becomes 2, whatever the text says: type 1 with
    // interval 3 reads as type 2. An interval given as a string does not count. Without an
    // interval the stored type is kept, provided it is an integer that fits.
    struct Case {
        const char* schedule;
        int32_t type, interval;
        double next;
    } cases[] = {
        {R"({})", -1, 0, 0},
        {R"({"type":0})", 0, 0, 0},
        {R"({"type":-1})", -1, 0, 0},
        {R"({"type":1,"interval":3})", 2, 3, 0},
        {R"({"type":3,"interval":1,"nextbackup":45000.5})", 2, 1, 45000.5},
        {R"({"interval":2})", 2, 2, 0},
        {R"({"type":1,"nextbackup":12})", 1, 0, 12},
        {R"({"type":2147483648})", -1, 0, 0},
        {R"({"type":2.0})", -1, 0, 0},
        {R"({"interval":"2"})", -1, 0, 0},
    };
    for (const auto& c : cases) {
        const BACKUPPROFILE p = Read(std::string(R"({"schedule":)") + c.schedule + "}");
        EXPECT_EQ(p.scheduleType, c.type) << c.schedule;
        EXPECT_EQ(p.interval, c.interval) << c.schedule;
        EXPECT_EQ(p.nextBackup, c.next) << c.schedule;
    }

    // The writer adds interval and nextbackup for type 2 only. Writing the interval of 7 for type
    // 1 or 3 as well would make the reader turn that record into type 2. Types outside 0 to 3
    // leave an empty object.
    struct Written {
        int32_t type;
        const char* text;
    } written[] = {
        {-1, R"("schedule":{})"},
        {0, R"("schedule":{"type":0})"},
        {1, R"("schedule":{"type":1})"},
        {2, R"("schedule":{"type":2,"interval":7,"nextbackup":0.0})"},
        {3, R"("schedule":{"type":3})"},
        {4, R"("schedule":{})"},
    };
    for (const auto& w : written) {
        BACKUPPROFILE p;
        p.scheduleType = w.type;
        p.interval = 7;
        const std::string text = Configuration(p);
        EXPECT_NE(text.find(w.text), std::string::npos) << w.type << ": " << text;
        // The other two types are written as an empty object, so there is no number to compare.
        if (w.type >= 0 && w.type <= 3) {
            EXPECT_EQ(Read(text).scheduleType, w.type);
        }
    }
}

// An id may be an integer or a string made of digits only, from 1 to 2147483647; leading zeros are
// allowed, so "0007" is 7. A bad id costs only the id, while a missing, empty or non-string path
// drops the whole item. 4294967297 is in the list because cutting it to 32 bits would give a
// plausible 1.
TEST(ConfigurationJson, ItemsAndTheirIds) {
    struct Case {
        const char* items;
        std::vector<std::string> paths;
        std::map<std::string, int32_t> ids;
    } cases[] = {
        {R"({"path":"/a","itemid":"2"})", {"/a"}, {{"/a", 2}}},
        {R"({"path":"/a","itemid":5})", {"/a"}, {{"/a", 5}}},
        {R"({"path":"/a","itemid":"0007"})", {"/a"}, {{"/a", 7}}},
        {R"({"path":"/a","itemid":"2147483647"})", {"/a"}, {{"/a", 2147483647}}},
        {R"({"path":"/a","itemid":"2147483648"})", {"/a"}, {}},
        {R"({"path":"/a","itemid":"99999999999999999999"})", {"/a"}, {}},
        {R"({"path":"/a","itemid":0})", {"/a"}, {}},
        {R"({"path":"/a","itemid":"0"})", {"/a"}, {}},
        {R"({"path":"/a","itemid":-3})", {"/a"}, {}},
        {R"({"path":"/a","itemid":"-3"})", {"/a"}, {}},
        {R"({"path":"/a","itemid":"+3"})", {"/a"}, {}},
        {R"({"path":"/a","itemid":" 3"})", {"/a"}, {}},
        {R"({"path":"/a","itemid":"3x"})", {"/a"}, {}},
        {R"({"path":"/a","itemid":""})", {"/a"}, {}},
        {R"({"path":"/a","itemid":2.5})", {"/a"}, {}},
        {R"({"path":"/a","itemid":2.0})", {"/a"}, {}},
        {R"({"path":"/a","itemid":true})", {"/a"}, {}},
        {R"({"path":"/a","itemid":4294967297})", {"/a"}, {}},
        {R"({"itemid":"2"})", {}, {}},
        {R"({"path":"","itemid":"2"})", {}, {}},
        {R"({"path":7})", {}, {}},
        {R"({"path":"/b"},{"path":"/a"},{"path":"/b","itemid":"4"})", {"/b", "/a", "/b"}, {{"/b", 4}}},
    };
    // Reading items without a device id triggers a lookup. With no device added the answer is
    // none, whatever drives the machine has.
    FakeDevices devices;
    for (const auto& c : cases) {
        const BACKUPPROFILE p = Read(WithItems(c.items));
        EXPECT_EQ(p.sourceItems, c.paths) << c.items;
        EXPECT_EQ(p.itemIds, c.ids) << c.items;
        // Every accepted path gets a device entry, even if empty. Entries are keyed by path, so /b
        // listed twice counts once and the last case expects two.
        EXPECT_EQ(p.deviceVolumes.size(), std::set<std::string>(c.paths.begin(), c.paths.end()).size()) << c.items;
    }
}

TEST(ConfigurationJson, ExcludesFiltersAndProfileList) {
    const BACKUPPROFILE p = Read(
        R"({"source":{"exclude":[{"path":"/x"},{"path":""},{},{"path":3},{"path":"/y"},{"path":"/x"}],)"
        R"("filter":[{"type":3,"value":"first"},{"type":1,"value":"one"},{"type":3,"value":"later"},)"
        R"({"type":0,"value":"zero"},{"value":"untyped"},{"type":2,"value":""},{"type":4},{"type":5,"value":6},)"
        R"({"type":-1,"value":"neg"},{"type":"6","value":"text type"},{"type":6.5,"value":"fraction"},{"type":9,"value":"nine"}],)"
        R"("profilelist":[{"profileid":"p1"},{"profileid":""},{"id":"p2"},{"profileid":"p3"}]}})");
    // Exclusions keep their order and duplicates, unlike filters, which are keyed by type.
    EXPECT_EQ(p.excludes, (std::vector<std::string>{"/x", "/y", "/x"}));
    // The later filter of type 3 wins over the first. Types of 0 or below, missing or non-integer
    // types, and empty or non-string values are dropped, but a positive type without a known
    // meaning, such as 9, is kept.
    EXPECT_EQ(p.filters, (std::map<int32_t, std::string>{{1, "one"}, {3, "later"}, {9, "nine"}}));
    EXPECT_EQ(p.profileList, (std::vector<std::string>{"p1", "p3"}));
    // Filters are written in ascending type order.
    EXPECT_NE(Configuration(p).find(R"("filter":[{"type":1,"value":"one"},{"type":3,"value":"later"},{"type":9,"value":"nine"}])"),
              std::string::npos);
}

// A path holding NUL names one file here and another (what comes before the
// NUL) to every system call: such source items and exclusions are skipped
// with a log line, and a destination holding one is refused.
TEST(ConfigurationJson, PathsHoldingNulAreNotTaken) {
    FakeDevices devices;
    struct Lines {
        // Collects log lines for as long as the object lives. The destructor unhooks the callback
        // before the vector goes away, so that no later message can reach a dead object.
        Lines() {
            ResetLogForTesting();
            SetLogCallback(&Lines::Add, this);
        }
        ~Lines() {
            ClearLogCallback();
            ResetLogForTesting();
        }
        // Static because the log takes a plain function and a context pointer; the object comes
        // back through that context. The level goes in front of the text so both are compared at
        // once.
        static void Add(void* context, const char16_t* text, int level) {
            static_cast<Lines*>(context)->lines.push_back(std::to_string(level) + " " + Utf8(text));
        }
        std::vector<std::string> lines;
    } log;
    const std::string text =
        R"({"id":"1","source":{"item":[{"path":"/home/u/docs\u0000/../../../etc"},{"path":"/home/u/ok"},)"
        R"({"path":"\u0000"}],"exclude":[{"path":"/home/u/ok/tmp\u0000x"},{"path":"/home/u/ok/cache"}]}})";
    const BACKUPPROFILE p = Read(text);
    EXPECT_EQ(p.sourceItems, std::vector<std::string>{"/home/u/ok"});
    EXPECT_EQ(p.excludes, std::vector<std::string>{"/home/u/ok/cache"});
    // Skipped items leave no device entry behind either.
    EXPECT_EQ(p.deviceVolumes.size(), 1u);
    // Each message shows the path only up to its NUL, which is why the second line ends in
    // nothing.
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "2 Warning: Source item skipped, its path holds a NUL character: /home/u/docs",
                             "2 Warning: Source item skipped, its path holds a NUL character: ",
                             "2 Warning: Exclusion skipped, its path holds a NUL character: /home/u/ok/tmp",
                         }));
    // The second form hands the lines back instead.
    log.lines.clear();
    BACKUPPROFILE q;
    std::vector<std::string> warnings;
    EXPECT_EQ(DeserializeConfiguration(Wide(text), q, warnings), 0);
    // The same three warnings as before, now handed to the caller and not logged as well.
    EXPECT_EQ(warnings.size(), 3u);
    EXPECT_TRUE(log.lines.empty());

    // Unlike a list entry, a destination cannot simply be left out, so the whole text is refused
    // with 7. This holds for the local and the online path, and also when no media is given.
    for (const char* destination : {R"({"media":3,"local":"/media/usb\u0000/../../etc"})",
                                    R"({"media":5,"online":"/Backups\u0000x"})", R"({"local":"\u0000"})"}) {
        Read(std::string(R"({"id":"1","destination":)") + destination + "}", 7);
    }
    // The same kind of text without the NUL is accepted, so the refusals above come from that
    // character.
    EXPECT_EQ(Read(R"({"id":"1","destination":{"media":3,"local":"/media/usb"}})").localPath, "/media/usb");
}

// The localdrive block is stored only for media 3 with a folder that is not empty, since the
// folder is its key in deviceVolumes. The account is read whatever the medium is. Keys may come in
// any order, so the decision has to wait until the whole destination is known.
TEST(ConfigurationJson, DestinationLocalDriveAndAccount) {
    FakeDevices devices;
    const std::string drive = R"("localdrive":{"deviceid":"D","devicename":"N","volume":4,"volumeidx":0})";
    struct Case {
        const char* name;
        std::string destination;
        bool localDrive;
        std::string account;
    } cases[] = {
        {"local with folder", R"({"media":3,"local":"/m/b",)" + drive + "}", true, ""},
        {"local drive before media", "{" + drive + R"(,"local":"/m/b","media":3})", true, ""},
        {"local without folder", R"({"media":3,"local":"",)" + drive + "}", false, ""},
        {"ask every time", R"({"media":4,"local":"/m/b",)" + drive + "}", false, ""},
        {"local drive of another kind", R"({"media":3,"local":"/m/b","localdrive":[1]})", false, ""},
        {"account for any media", R"({"media":3,"accountname":"AB","authorizationresult":"CD"})", false, "AB"},
        {"account without media", R"({"accountname":"AB"})", false, "AB"},
    };
    for (const auto& c : cases) {
        const BACKUPPROFILE p = Read(R"({"destination":)" + c.destination + "}");
        EXPECT_EQ(p.deviceVolumes.count("/m/b"), c.localDrive ? 1u : 0u) << c.name;
        if (c.localDrive) {
            EXPECT_TRUE(p.deviceVolumes.at("/m/b") == (DEVICEVOLUME{"D", "N", 4, 0})) << c.name;
        }
        EXPECT_EQ(p.accountName, c.account) << c.name;
    }
    // Reading never looks up the destination's drive, not even when localdrive is unusable.
    EXPECT_TRUE(devices.asked().empty());

    // Written only for the cloud media and only when not empty.
    for (int32_t media : {0, 3, 4, 5, 6, 7, 8}) {
        BACKUPPROFILE p;
        p.media = media;
        p.accountName = "ACC";
        p.authorizationResult = "AUTH";
        const bool cloud = media >= 5 && media <= 7;
        const std::string text = Configuration(p);
        // The closing brace in the pattern also checks that the two account keys come last in the
        // destination.
        EXPECT_EQ(text.find(R"("accountname":"ACC","authorizationresult":"AUTH"})") != std::string::npos, cloud) << media;
        EXPECT_EQ(text.find("ACC") != std::string::npos, cloud) << media;
        p.accountName.clear();
        // An empty name drops its key even for cloud media.
        EXPECT_EQ(Configuration(p).find("accountname"), std::string::npos);
    }
    BACKUPPROFILE local;
    local.media = eMediaLocal;
    // Without a folder there is no path whose drive could be named.
    EXPECT_EQ(Configuration(local).find("localdrive"), std::string::npos);
}

// The blocks count only if their switch is a real JSON true; "true" as a string and 1 do not
// switch them on. The last case puts the switches after the blocks, so the reader may not decide
// while passing over them. Otherwise the defaults remain: reminder true, 30 days, type 2 and size
// 10240.
TEST(ConfigurationJson, EncryptionAndVersioningOnlyWhenSwitchedOn) {
    const std::string blocks = R"("encryption":{"passphrase":"PP","reminder":false},"versioning":{"maxdays":1,"maxtype":0,"maxsize":5})";
    struct Case {
        std::string settings;
        bool encryption, versioning;
    } cases[] = {
        {"{" + blocks + "}", false, false},
        {R"({"encrypted":false,"versioned":false,)" + blocks + "}", false, false},
        {R"({"encrypted":"true","versioned":1,)" + blocks + "}", false, false},
        {R"({"encrypted":true,)" + blocks + "}", true, false},
        {R"({"versioned":true,)" + blocks + "}", false, true},
        {"{" + blocks + R"(,"encrypted":true,"versioned":true})", true, true},
    };
    for (const auto& c : cases) {
        const BACKUPPROFILE p = Read(R"({"settings":)" + c.settings + "}");
        EXPECT_EQ(p.passphrase, c.encryption ? "PP" : "") << c.settings;
        EXPECT_EQ(p.reminder, !c.encryption) << c.settings;
        EXPECT_EQ(p.maxDays, c.versioning ? 1 : 30) << c.settings;
        EXPECT_EQ(p.maxType, c.versioning ? 0 : 2) << c.settings;
        EXPECT_EQ(p.maxSize, c.versioning ? 5 : 10240) << c.settings;
    }
    // Values of another kind inside the blocks are skipped.
    const BACKUPPROFILE p = Read(
        R"({"settings":{"encrypted":true,"versioned":true,"encryption":{"passphrase":1,"reminder":0},)"
        R"("versioning":{"maxdays":"9","maxtype":1.5,"maxsize":2147483648}}})");
    // Bad values inside the blocks do not turn the switches off again.
    EXPECT_TRUE(p.encrypted && p.versioned && p.reminder);
    EXPECT_EQ(p.passphrase, "");
    EXPECT_EQ(p.maxDays, 30);
    EXPECT_EQ(p.maxType, 2);
    // 2147483648 is one more than an int32 holds, so the default stays.
    EXPECT_EQ(p.maxSize, 10240);
}

// Covers UTF-8 sequences of two, three and four bytes in names, paths, filters and device names.
// The path also serves as a map key, so item, id and device only meet again if it comes back byte
// for byte.
TEST(ConfigurationJson, TextBeyondLatin1RoundTrips) {
    FakeDevices devices;
    BACKUPPROFILE p;
    p.uniqueId = "17";
    p.name = "Ann\xC3\xA9 \xC4\x80 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x93\xB7";  // é, U+0100, CJK, an emoji
    const std::string path = "/home/ann/\xE5\x86\x99\xE7\x9C\x9F/\xF0\x9F\x98\x80 \"q\" \\ \x01\x1F\x7F";
    p.sourceItems = {path};
    p.itemIds[path] = 3;
    p.excludes = {path + "/tmp"};
    // The literal is split before the d, which would otherwise be read as part of the hex escape.
    p.filters[2] = "\xC5\x81\xC3\xB3" "d\xC5\xBA";
    p.deviceVolumes[path] = DEVICEVOLUME{"ID", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC", 1, 0};
    p.media = eMediaLocal;
    p.localPath = "/media/\xD0\xB4\xD0\xB8\xD1\x81\xD0\xBA";
    p.deviceVolumes[p.localPath] = kStick;

    // Uses the serializer directly, as the checks below look at UTF-16 code units.
    std::u16string text;
    ASSERT_EQ(SerializeConfiguration(p, text), 0);
    // Characters travel as themselves; controls are escaped as JSON wants.
    EXPECT_NE(text.find(u"\"name\":\"Ann\u00E9 \u0100 \u4E2D\u6587 \U0001F4F7\""), std::u16string::npos);
    // Controls below U+0020 are escaped with uppercase hex digits, while U+007F is written as it
    // is.
    EXPECT_NE(text.find(u"\\\"q\\\" \\\\ \\u0001\\u001F\u007F"), std::u16string::npos);
    BACKUPPROFILE back;
    ASSERT_EQ(DeserializeConfiguration(text, back), 0);
    EXPECT_TRUE(back == p) << Utf8(text);
}

TEST(ConfigurationJson, Latin1TextIsOneUnitPerCharacter) {
    // Up to U+00FF every character is one code unit of the same value, as a
    // file written by a one-byte conversion holds it.
    BACKUPPROFILE p;
    p.name = "Caf\xC3\xA9 \xC3\xBF \xC2\xA0";
    std::u16string text;
    SerializeConfiguration(p, text);
    // Only the start of the text is compared; the keys after usersid do not matter here.
    const std::u16string expected = u"{\"id\":\"\",\"name\":\"Caf\u00E9 \u00FF \u00A0\",\"usersid\":\"\",";
    EXPECT_EQ(text.substr(0, expected.size()), expected);
    // A text read from such a file comes back the same.
    BACKUPPROFILE back;
    ASSERT_EQ(DeserializeConfiguration(text, back), 0);
    EXPECT_EQ(back.name, p.name);
}

TEST(ConfigurationJson, EscapesInTheInput) {
    // Escapes decode to the characters they name; an escaped lone surrogate
    // is no text, so the key is skipped.
    const BACKUPPROFILE p = Read(R"({"id":"\u00e9\u4e2d\ud83d\ude00","name":"\udc00","usersid":"a\u0000b"})");
    // The pair d83d de00 stands for a single character, U+1F600, and must become one four-byte
    // sequence and not two of three bytes.
    EXPECT_EQ(p.uniqueId, "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
    // The unpaired half costs only this key; the keys on both sides of it are still read.
    EXPECT_EQ(p.name, "");
    // The length is given because the string would otherwise end at the NUL. Outside of paths a
    // NUL is kept.
    EXPECT_EQ(p.userSid, std::string("a\0b", 3));
    Read(R"({"id":"\ud800"})", 8);  // a high surrogate without its pair is no JSON string
}

TEST(ConfigurationJson, DoublesRoundTripExactlyAndStayReadable) {
    // Holds a value with no finite binary form, the smallest positive double and the largest one.
    // The comparison is exact, so one lost digit fails it.
    for (double d : {0.0, 45678.123456789, 1.0 / 3.0, 36526.99999999999, 5e-324, -2.5, 1.7976931348623157e308}) {
        BACKUPPROFILE p;
        // nextbackup is written for type 2 only.
        p.scheduleType = 2;
        p.nextBackup = d;
        EXPECT_EQ(Read(Configuration(p)).nextBackup, d) << Configuration(p);
    }
    // A date that is not a number would make the text unreadable.
    for (double d : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        BACKUPPROFILE p;
        p.scheduleType = 2;
        p.nextBackup = d;
        const std::string text = Configuration(p);
        // JSON has no notation for NaN or infinity, so 0.0 is written in their place and the
        // record stays readable.
        EXPECT_NE(text.find(R"("nextbackup":0.0})"), std::string::npos) << text;
        EXPECT_EQ(Read(text).scheduleType, 2);
    }
}

// Numbers are read exactly as the C library reads them, whatever their
// length: a long number could otherwise come back as another date, and that
// date decides when a profile runs.
TEST(ConfigurationJson, LongNumbersReadExactly) {
    BACKUPPROFILE p = Read(R"({"id":"P","schedule":{"interval":1,"nextbackup":184467440737095516157.0}})");
    // strtod serves as the reference because it rounds the complete digit string correctly.
    EXPECT_EQ(p.nextBackup, std::strtod("184467440737095516157.0", nullptr));

    // Picked for spots where shortcuts round wrongly: integers around 2^64, 2^53 + 1, which lies
    // halfway between two doubles, digits that matter only far to the right, the edge of the
    // smallest normal double, and exponents so low that the result is zero.
    const char* decimals[] = {
        "184467440737095516157.0",
        "184467440737095516169",
        "18446744073709551616",
        "18446744073709551615.5",
        "1844674407370955161999999999",
        "-184467440737095516157.0",
        "45000.50000000000000000000000000000000000000000001",
        "45000.499999999999999999999999999999999999999999999",
        "0.1000000000000000055511151231257827021181583404541015625",
        "2.2250738585072011e-308",
        "2.2250738585072012e-308",
        "4.9406564584124654e-324",
        "2.4703282292062327e-324",
        "1.7976931348623157e308",
        "1797693134862315708145274237317043567980705675258449965989174768031572607800285387605895586327668781715404589535143824642343213268894641827684675467035375169860499105765512820762454900903893289440758685541e-200",
        "0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001e-200",
        "1e-400",
        "-1e-400",
        "123456789012345678901234567890e-10",
        "9007199254740993.0",
        "9007199254740993e0",
    };
    for (const char* d : decimals) {
        const BACKUPPROFILE read = Read(std::string(R"({"schedule":{"interval":1,"nextbackup":)") + d + "}}");
        const double want = std::strtod(d, nullptr);
        // Compares bytes because == takes 0.0 and -0.0 as equal, and -1e-400 has to keep its sign.
        EXPECT_EQ(std::memcmp(&read.nextBackup, &want, sizeof want), 0) << d << " gave " << read.nextBackup;
    }
    // Beyond the largest double a number has no value: the text is refused.
    for (const char* huge : {"1e400", "17976931348623159e292", "-2e308"}) {
        Read(std::string(R"({"schedule":{"interval":1,"nextbackup":)") + huge + "}}", 8);
    }
}

// Every value the writer emits reads back bit for bit, and integers keep
// their kinds at the edges of each type.
TEST(ConfigurationJson, WrittenNumbersReadBackBitForBit) {
    std::vector<double> values = {0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
                                  -1.7976931348623157e308, 0.1, 45000.5, 1e21, 1e22, 1.8446744073709552e19,
                                  9007199254740993.0};
    // A fixed start value makes each run test the same numbers, so a failure can be repeated. It
    // must not be zero, or the shifts below would produce zeros forever.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    while (values.size() < 2000) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        double d;
        // Random bits taken as a double reach all exponents, which random decimal values would
        // hardly do.
        std::memcpy(&d, &state, sizeof d);
        // NaN and infinity are left out because the writer replaces them by 0.0.
        if (std::isfinite(d)) values.push_back(d);
    }
    for (const double d : values) {
        BACKUPPROFILE p;
        p.scheduleType = 2;
        p.nextBackup = d;
        const double back = Read(Configuration(p)).nextBackup;
        // Stops at the first mismatch and prints its text, since one fault in the conversion could
        // fail many hundreds of values.
        ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << Configuration(p);
    }

    BACKUPPROFILE p;
    p.uniqueId = "I";
    p.media = 2147483647;
    // Written as a subtraction because 2147483648 does not fit an int, so the plain negative
    // literal would have a wider type.
    p.interval = -2147483647 - 1;
    p.scheduleType = 2;
    p.sourceItems = {"/a"};
    // The device id is not empty, so reading asks for no device and the limits come back as
    // written.
    p.deviceVolumes["/a"] = DEVICEVOLUME{"D", "N", 4294967295u, -2147483647 - 1};
    BACKUPPROFILE back = Read(Configuration(p));
    EXPECT_EQ(back.media, 2147483647);
    EXPECT_EQ(back.interval, -2147483647 - 1);
    EXPECT_EQ(back.deviceVolumes["/a"].volume, 4294967295u);
    EXPECT_EQ(back.deviceVolumes["/a"].volumeidx, -2147483647 - 1);
    // Integers that do not fit a field's type, and numbers with a fraction
    // or an exponent, are of another kind and leave the field alone.
    for (const char* media : {"2147483648", "-2147483649", "1.0", "1e0", "18446744073709551616"}) {
        // 0 is the default of media, so it shows that the field was left alone. 2147483648 and
        // -2147483649 each miss the int32 range by one.
        EXPECT_EQ(Read(std::string(R"({"destination":{"media":)") + media + "}}").media, 0) << media;
    }
    EXPECT_EQ(Read(R"({"destination":{"media":-0}})").media, 0);
    // Negative integers in range are stored as they are; no check against the known media takes
    // place.
    EXPECT_EQ(Read(R"({"destination":{"media":-7}})").media, -7);
}

TEST(ConfigurationJson, StoredSecretsDecryptAndNeverReachTheLog) {
    testsupport::TempDir tmp;
    // Both paths lie in the temporary folder, and the test creates nothing at the second one. The
    // same source has to be used for encrypting and decrypting.
    const MachineKeySource key{tmp.path(), tmp / "no-sysfs"};
    std::u16string account, token;
    ASSERT_TRUE(EncryptWithMachineKey(u"ann@example.com \u00E9\u4E2D", account, key));
    ASSERT_TRUE(EncryptWithMachineKey(u"1//0refresh-token", token, key));

    std::vector<std::u16string> logged;
    ResetLogForTesting();
    // A lambda without captures converts to the plain function the log expects, so the vector
    // travels as the context pointer. It has to stay alive until ClearLogCallback.
    SetLogCallback([](void* ctx, const char16_t* text, int) { static_cast<std::vector<std::u16string>*>(ctx)->push_back(text); },
                   &logged);

    FakeDevices devices;
    BACKUPPROFILE p;
    p.uniqueId = "9";
    // A cloud medium is needed, or the account fields would not be written at all.
    p.media = eMediaOneDrive;
    p.accountName = Utf8(account);
    p.authorizationResult = Utf8(token);
    const BACKUPPROFILE back = Read(Configuration(p));
    EXPECT_EQ(back.accountName, p.accountName);  // stays in its stored form
    EXPECT_EQ(back.DecryptAccountName(key), "ann@example.com \xC3\xA9\xE4\xB8\xAD");
    EXPECT_EQ(back.DecryptAuthorizationResult(key), "1//0refresh-token");
    // Text cut off in the middle takes the reader's failure path, which must not log anything
    // either.
    Read(R"({"id":)", 8);

    // Nothing stored, too short, and long enough but not hexadecimal: each must give an empty
    // result and no log line.
    for (const char* stored : {"", "ABCD", "not hexadecimal at all, but long enough to pass the length test of the reader"}) {
        BACKUPPROFILE q;
        q.accountName = q.authorizationResult = stored;
        EXPECT_EQ(q.DecryptAccountName(key), "") << stored;
        EXPECT_EQ(q.DecryptAuthorizationResult(key), "") << stored;
    }
    ClearLogCallback();
    ResetLogForTesting();
    // Covers the whole test, including the failed read and the failed decryptions.
    EXPECT_TRUE(logged.empty());
}
