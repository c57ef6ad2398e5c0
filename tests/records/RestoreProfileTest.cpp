/*
 * Pins the JSON form of a restore job and the file that stores it. Text goes through Serialize and
 * Deserialize in memory first; the later tests save and load real files under a temporary root.
 * The media number decides which fields are written and read: 3 acts as a local job with a source
 * location, 5 and 6 as cloud jobs with an account. A fake device table is registered while each
 * test that needs one runs, and supplies the volume details for the destination path.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/Configuration.h"
#include "core/MachineKey.h"
#include "platform/Text.h"
#include "records/RestoreProfile.h"
#include "support/TempDir.h"
#include "RecordsSupport.h"

using recordstest::FakeDevices;
using recordstest::Utf8;
using recordstest::Wide;

namespace {

// A failed write is reported but the text is still returned, as a fatal assertion cannot be used
// in a function that returns a value.
std::string Json(const RESTOREPROFILE& p) {
    std::u16string out;
    EXPECT_EQ(Serialize(p, out), 0);
    return Utf8(out);
}

// Checks the result code, 0 for success unless the caller expects another, and prints the input on
// a mismatch.
RESTOREPROFILE Read(const std::string& json, int32_t expected = 0) {
    RESTOREPROFILE p;
    EXPECT_EQ(Deserialize(Wide(json), p), expected) << json;
    return p;
}

// The whole text is compared, so key order counts as well. The record sets no volume of its own;
// the device fields come from the table because the destination lies below /media/usb. 0x1234ABCD
// appears in decimal as 305441741, and each backslash is doubled by JSON. The attributes sit in a
// map and so come out sorted by key.
TEST(RestoreProfileJson, LocalJobGolden) {
    FakeDevices devices;
    devices.Add("/media/usb", DEVICEVOLUME{"DISK\\Stick\\42", "Stick", 0x1234ABCD, 0});
    RESTOREPROFILE p;
    p.uniqueId = "6669";
    p.userSid = "S-1-22-1-1000";
    p.media = 3;
    p.sourceLocation = "/media/usb/backups";
    p.items = {"/Set1", "/Фото"};
    p.excludes = {"/Set1/tmp"};
    p.attributes = {{"/Set1", 1}, {"/Фото", 11}};
    p.passphrases = {{"/Фото", "AB12"}};
    p.realNames = {{"k", "v"}};
    p.destinationLocation = "/media/usb/restored";
    p.accountName = "not written for local jobs";
    EXPECT_EQ(Json(p),
              "{\"id\":\"6669\",\"usersid\":\"S-1-22-1-1000\",\"source\":{\"media\":3,\"location\":\"/media/usb/"
              "backups\",\"item\":[\"/Set1\",\"/Фото\"],\"exclude\":[\"/Set1/tmp\"],\"attr\":[{\"key\":\"/Set1\","
              "\"value\":1},{\"key\":\"/Фото\",\"value\":11}],\"passphrase\":[{\"key\":\"/Фото\",\"value\":\"AB12\"}],"
              "\"realname\":[{\"key\":\"k\",\"value\":\"v\"}]},\"destination\":{\"deviceid\":\"DISK\\\\Stick\\\\42\","
              "\"devicename\":\"Stick\",\"volume\":305441741,\"volumeidx\":0,\"location\":\"/media/usb/restored\"}}");
}

// For a cloud job the source location is left out even when set, while empty lists and empty
// account fields are still written. Without a device the id and name are omitted, the volume is 0
// and the index -1.
TEST(RestoreProfileJson, CloudJobGoldenWritesTheAccountEvenEmpty) {
    FakeDevices devices;  // the destination lies on no device
    RESTOREPROFILE p;
    p.uniqueId = "R";
    p.userSid = "S";
    p.media = 5;
    p.sourceLocation = "/not/written";
    p.items = {"/Dev/User/Docs"};
    p.destinationLocation = "/home/u/Desktop";
    EXPECT_EQ(Json(p),
              "{\"id\":\"R\",\"usersid\":\"S\",\"source\":{\"media\":5,\"item\":[\"/Dev/User/Docs\"],\"exclude\":[],"
              "\"attr\":[],\"passphrase\":[],\"realname\":[]},\"destination\":{\"accountname\":\"\","
              "\"authorizationresult\":\"\",\"volume\":0,\"volumeidx\":-1,\"location\":\"/home/u/Desktop\"}}");
}

TEST(RestoreProfileJson, ARecordKeepsItsOwnDeviceValues) {
    FakeDevices devices;
    // The prefix "/" matches every absolute path, so a lookup for /x would find this device.
    devices.Add("/", DEVICEVOLUME{"DISK\\Other\\1", "Other", 7, 3});
    RESTOREPROFILE p;
    p.uniqueId = "R";
    p.userSid = "S";
    p.media = 3;
    p.destinationLocation = "/x";
    // The name is left empty on purpose: it is omitted from the text rather than filled with
    // "Other", so values of two devices are not mixed.
    p.destinationVolume = DEVICEVOLUME{"DISK\\Mine\\2", "", 9, 1};
    EXPECT_NE(Json(p).find("\"destination\":{\"deviceid\":\"DISK\\\\Mine\\\\2\",\"volume\":9,\"volumeidx\":1,"),
              std::string::npos);
}

TEST(RestoreProfileJson, ReaderRules) {
    FakeDevices devices;
    devices.Add("/dest", DEVICEVOLUME{"DISK\\D\\1", "D", 5, 2});
    // Wrong entries are dropped or defaulted without failing the read. The number among the items
    // and the bare 5 among the attributes are skipped, the second "/a" replaces 3 with 7, "/b"
    // without a value gets 0, and a passphrase that is no string becomes empty.
    const RESTOREPROFILE p = Read(
        "{\"id\":\"J\",\"usersid\":\"S-1\",\"source\":{\"media\":3,\"location\":\"/src\",\"item\":[\"/a\",1,\"/b\"],"
        "\"exclude\":[\"/a/x\"],\"attr\":[{\"key\":\"/a\",\"value\":3},{\"key\":\"/a\",\"value\":7},{\"key\":\"/b\"},"
        "5],\"passphrase\":[{\"key\":\"/a\",\"value\":\"W\"},{\"key\":\"/b\",\"value\":2}]},"
        "\"destination\":{\"location\":\"/dest/here\",\"accountname\":\"local jobs have none\"}}");
    EXPECT_EQ(p.uniqueId, "J");
    EXPECT_EQ(p.userSid, "S-1");
    EXPECT_EQ(p.media, 3);
    EXPECT_EQ(p.sourceLocation, "/src");
    EXPECT_EQ(p.items, (std::vector<std::string>{"/a", "/b"}));
    EXPECT_TRUE(p.excludes.empty());
    EXPECT_EQ(p.attributes, (std::map<std::string, int32_t>{{"/a", 7}, {"/b", 0}}));
    EXPECT_EQ(p.passphrases, (std::map<std::string, std::string>{{"/a", "W"}, {"/b", ""}}));
    EXPECT_EQ(p.destinationLocation, "/dest/here");
    // The text names no device; these values were looked up from the location /dest/here.
    EXPECT_EQ(p.destinationVolume.deviceid, "DISK\\D\\1");
    EXPECT_EQ(p.destinationVolume.volumeidx, 2);
    EXPECT_TRUE(p.accountName.empty());
    EXPECT_NE(Json(p).find("\"exclude\":[]"), std::string::npos);
}

TEST(RestoreProfileJson, CloudJobsReadTheirAccountAndNoLocation) {
    FakeDevices devices;
    // The source location is ignored but the destination's is not part of that rule. A missing
    // user id does not fail the read.
    const RESTOREPROFILE p = Read(
        "{\"id\":\"J\",\"source\":{\"media\":6,\"location\":\"/ignored\"},\"destination\":{\"location\":\"/d\","
        "\"accountname\":\"someone@example.com\",\"authorizationresult\":\"token\"}}");
    EXPECT_TRUE(p.sourceLocation.empty());
    EXPECT_EQ(p.accountName, "someone@example.com");
    EXPECT_EQ(p.authorizationResult, "token");
}

TEST(RestoreProfileJson, WithoutDestinationNothingIsLookedUp) {
    FakeDevices devices;
    const RESTOREPROFILE p = Read("{\"id\":\"J\",\"source\":{\"media\":3}}");
    // The fake records each path it is asked about, so an empty list proves that no lookup took
    // place.
    EXPECT_TRUE(devices.asked().empty());
    EXPECT_EQ(p.destinationVolume.volumeidx, -1);
}

TEST(RestoreProfileJson, TextsThatAreNoObjectGive8) {
    // Valid JSON is not enough: an array or a plain string at the top gives 8, just like empty,
    // broken or cut-off text.
    for (const char* text : {"", "not json", "[1]", "{\"id\":", "\"text\""}) Read(text, 8);
    RESTOREPROFILE p;
    // Half of a surrogate pair has no valid UTF-8 form, so this text is built from UTF-16 units
    // instead of going through Wide. The closing 0 is needed because the string constructor reads
    // up to it.
    const char16_t lone[] = {u'{', u'"', u'i', u'd', u'"', u':', u'"', 0xD800, u'"', u'}', 0};
    EXPECT_EQ(Deserialize(std::u16string(lone), p), 8);
}

TEST(RestoreProfileJson, NamesAboveLatinOneAreRead) {
    FakeDevices devices;
    const RESTOREPROFILE p = Read("{\"id\":\"J\",\"source\":{\"media\":3,\"item\":[\"/Фото\"]}}");
    EXPECT_EQ(p.items, (std::vector<std::string>{"/Фото"}));
}

// The members exist before SetUp runs and outlast TearDown, so the folder and the device table are
// there for the whole test. The table stays empty, so no destination has a device.
class RestoreProfileFile : public ::testing::Test {
protected:
    void SetUp() override { setenv("QUILLMERE_FOLDER_ROOT", root.path().c_str(), 1); }
    void TearDown() override { unsetenv("QUILLMERE_FOLDER_ROOT"); }
    testsupport::TempDir root;
    FakeDevices devices;
};

TEST_F(RestoreProfileFile, TheFileHoldsOnlyTheEncryptedToken) {
    RESTOREPROFILE p;
    p.uniqueId = "job1";
    p.userSid = "S-1-22-1-0";
    p.media = 7;
    p.items = {"/a"};
    p.destinationLocation = "/d";
    p.accountName = "someone";
    p.authorizationResult = "refresh-token-secret";
    ASSERT_TRUE(RESTOREPROFILE::Save("job1", &p));

    const std::string path = RESTOREPROFILE::RestoreProfilePath("job1");
    EXPECT_EQ(path, GetDataFolder() + "/Restore/job1.json");
    // Only the owner may read or write the file. The mask limits the comparison to the permission
    // bits proper, leaving out set-id and sticky bits.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::string bytes = testsupport::ReadFile(path);
    // The file is UTF-16, with a zero byte after each ASCII character. Searching the raw bytes for
    // the token would find nothing even if it were there in clear, so the text is converted first.
    const std::string text = Utf8(platform::LeBytesToUtf16(bytes));
    EXPECT_EQ(text.find("refresh-token-secret"), std::string::npos);
    EXPECT_NE(text.find("\"accountname\":\"someone\""), std::string::npos);
    // The length is given because the literal contains a zero byte, at which the string would
    // otherwise end.
    ASSERT_EQ(bytes.substr(0, 2), std::string("{\0", 2));  // no byte-order mark

    RESTOREPROFILE back;
    ASSERT_TRUE(RESTOREPROFILE::Load(path, &back));
    // Load returns the token in clear, so callers do not handle the encrypted form.
    EXPECT_EQ(back.authorizationResult, "refresh-token-secret");
    EXPECT_EQ(back.items, p.items);
}

TEST_F(RestoreProfileFile, AClearTokenInTheFileIsKept) {
    const std::string path = RESTOREPROFILE::GetRestoreFolder() + "/clear.json";
    // No Save has run in this test, so the folder is made here before the file is written.
    std::filesystem::create_directories(RESTOREPROFILE::GetRestoreFolder());
    testsupport::WriteFile(path, platform::Utf16ToLeBytes(
                                     u"{\"id\":\"clear\",\"source\":{\"media\":5},\"destination\":"
                                     u"{\"authorizationresult\":\"plain\"}}"));
    RESTOREPROFILE back;
    ASSERT_TRUE(RESTOREPROFILE::Load(path, &back));
    // A token that was not stored in encrypted form is passed on unchanged and does not make the
    // load fail.
    EXPECT_EQ(back.authorizationResult, "plain");
}

TEST_F(RestoreProfileFile, FailuresAnswerFalse) {
    RESTOREPROFILE p;
    p.uniqueId = "x";
    p.userSid = "S";
    // The id becomes the file name. An empty one names nothing, ".." and "a/b" would lead out of
    // the folder's flat list of files, and the ending _status is refused as well.
    for (const char* id : {"", "..", "a/b", "x_status"}) EXPECT_FALSE(RESTOREPROFILE::Save(id, &p)) << id;
    EXPECT_FALSE(RESTOREPROFILE::Save("x", nullptr));
    RESTOREPROFILE back;
    EXPECT_FALSE(RESTOREPROFILE::Load(RESTOREPROFILE::GetRestoreFolder() + "/missing.json", &back));
    // This file exists and can be read, so the failure comes from its content, unlike the missing
    // one above.
    testsupport::WriteFile(root / "bad.json", platform::Utf16ToLeBytes(u"not json"));
    EXPECT_FALSE(RESTOREPROFILE::Load(root / "bad.json", &back));
}

}  // namespace
