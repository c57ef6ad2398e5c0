// The profile exports through the loaded library, as a host calls them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/RegistryStore.h"
#include "library/BoundaryExports.h"
#include "platform/Text.h"
#include "support/CapturedCallbacks.h"
#include "support/TempDir.h"

using boundarytest::Api;
using boundarytest::Lib;
using boundarytest::N;
using boundarytest::W;
using testsupport::CapturedCallbacks;
using testsupport::TempDir;

namespace {

// A configuration text: a Dropbox profile with one source folder.
std::string ProfileJson(const std::string& id, const std::string& name, const std::string& schedule = "{\"type\":0}",
                        int media = 5) {
    return "{\"id\":\"" + id + "\",\"name\":\"" + name +
           "\",\"usersid\":\"S-1-22-1-1000\",\"source\":{\"item\":[{\"path\":\"/home/ann/Photos\"}]},"
           "\"destination\":{\"media\":" +
           std::to_string(media) + ",\"online\":\"/Backups\",\"local\":\"\"},\"schedule\":" + schedule + "}";
}

class BoundaryProfiles : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("QUILLMERE_FOLDER_ROOT", root.path().c_str(), 1);
        // No desktop session: no process of this machine is borrowed.
        testsupport::WriteFile(root / "utmp", "");
        setenv("QUILLMERE_UTMP", (root / "utmp").c_str(), 1);
        Lib().Uninitialize();
        ASSERT_EQ(Lib().Initialize(u"{}", &CapturedCallbacks::OnLog, &CapturedCallbacks::OnBackup,
                                   &CapturedCallbacks::OnRestore, &cap),
                  0);
        cap.TakeLogs();
    }
    void TearDown() override {
        Lib().Uninitialize();
        unsetenv("QUILLMERE_UTMP");
        unsetenv("QUILLMERE_FOLDER_ROOT");
    }

    int Create(const std::string& id, const std::string& json) {
        const std::u16string i = W(id), j = W(json);
        return Api().Create(i.c_str(), j.c_str());
    }
    // The list text, or the failure code as text.
    std::string List() {
        char16_t* out = reinterpret_cast<char16_t*>(this);  // must be reset
        const int rc = Api().List(&out);
        if (rc != 0) {
            EXPECT_EQ(out, nullptr);
            return "rc " + std::to_string(rc);
        }
        std::string text = N(out);
        Lib().FreeResultString(out);
        return text;
    }
    // The warnings and errors logged, without the store's own diagnostics.
    std::string ErrorLogs() {
        std::string all;
        for (const auto& l : cap.TakeLogs()) {
            const std::string text = N(l.text.c_str());
            if (l.level <= 2 && text.rfind("[e] ", 0) != 0) all += std::to_string(l.level) + " " + text + "\n";
        }
        return all;
    }
    std::string ProfilesFolder() const { return root / "data/Profiles"; }

    TempDir root;
    CapturedCallbacks cap;
};

}  // namespace

TEST_F(BoundaryProfiles, CreateRefusesWithItsCodesAndTexts) {
    struct Case {
        const char16_t* id;
        const char16_t* json;
        int want;
        const char* log;
    } cases[] = {
        {nullptr, u"{}", 7, "1 Error: One or more parameters are invalid  for profile  error [7].\n"},
        {u"p1", nullptr, 7, "1 Error: One or more parameters are invalid  for profile p1 error [7].\n"},
        {u"p1", u"", 7, "1 Error: One or more parameters are invalid  for profile p1 error [7].\n"},
        {u"", u"{}", 7, "1 Error: One or more parameters are invalid  for profile  error [7].\n"},
        {u"p1", u"[1]", 8, "1 Error: Could not DeserializeConfiguration profile p1 error[8].\n"},
        {u"p1", u"{\"id\":\"\xD800\"}", 36, "1 Error: Could not DeserializeConfiguration profile p1 error[36].\n"},
        {u"p1", u"{\"name\":\"n\",\"usersid\":\"S-1-22-1-1000\",\"destination\":{\"media\":5}}", 20,
         "1 Error: Profile json missing id\n1 Error: Could not validate profile p1 error[20].\n"},
        {u"p1", u"{\"id\":\"p1\",\"usersid\":\"S-1-22-1-1000\",\"destination\":{\"media\":9}}", 31,
         "1 Error [BACKUPPROFILE::Validate]: The destination media for the profile p1 is not in range 9\n"
         "1 Error: Could not validate profile p1 error[31].\n"},
        // Ids that would leave the profile folder or name a status file.
        {u"../p1", u"{\"id\":\"p1\",\"usersid\":\"S\",\"destination\":{\"media\":5}}", 7,
         "1 Error: Could not save profile ../p1 error[7].\n"},
        {u"p1_status", u"{\"id\":\"p1\",\"usersid\":\"S\",\"destination\":{\"media\":5}}", 7,
         "1 Error: Could not save profile p1_status error[7].\n"},
        // Ids of blanks only would give files named " .json".
        {u" ", u"{\"id\":\"p1\",\"usersid\":\"S\",\"destination\":{\"media\":5}}", 7,
         "1 Error: The profile id ' ' is only blanks, error [7].\n"},
        {u"   ", u"{\"id\":\"p1\",\"usersid\":\"S\",\"destination\":{\"media\":5}}", 7,
         "1 Error: The profile id '   ' is only blanks, error [7].\n"},
        // A pass phrase given in clear (or cut short) instead of its wrapped form.
        {u"p1",
         u"{\"id\":\"p1\",\"usersid\":\"S\",\"destination\":{\"media\":5},"
         u"\"settings\":{\"encrypted\":true,\"encryption\":{\"passphrase\":\"my secret words\"}}}",
         7, "1 Error: The encryption phrase of profile p1 is not a wrapped pass phrase, error [7].\n"},
        {u"p1",
         u"{\"id\":\"p1\",\"usersid\":\"S\",\"destination\":{\"media\":5},"
         u"\"settings\":{\"encrypted\":true,\"encryption\":{\"passphrase\":\"0A1B\"}}}",
         7, "1 Error: The encryption phrase of profile p1 is not a wrapped pass phrase, error [7].\n"},
    };
    for (const auto& c : cases) {
        const std::string id = c.id ? N(c.id) : "(null)";
        EXPECT_EQ(Api().Create(c.id, c.json), c.want) << id;
        EXPECT_EQ(ErrorLogs(), c.log) << id;
    }
    EXPECT_EQ(List(), "[]");
    EXPECT_EQ(testsupport::ReadFile(root / "data/p1.json"), "");
}

TEST_F(BoundaryProfiles, CreateChangeListInformationDeleteRoundTrip) {
    // The id inside the text is not the one the profile is saved under.
    ASSERT_EQ(Create("p1", ProfileJson("other", "Photos")), 0);
    ASSERT_EQ(Create("p2", ProfileJson("p2", "Caf\xC3\xA9")), 0);
    EXPECT_EQ(ErrorLogs(), "");
    EXPECT_EQ(List(), "[{\"p1\":\"Photos\"},{\"p2\":\"Caf\xC3\xA9\"}]");

    const std::u16string p1 = u"p1";
    EXPECT_TRUE(testsupport::ReadFile(ProfilesFolder() + "/other.json").empty());
    char16_t* info = nullptr;
    ASSERT_EQ(Api().Information(p1.c_str(), &info), 0);
    EXPECT_EQ(N(info).rfind("{\"id\":\"other\",\"name\":\"Photos\",", 0), 0u) << N(info);
    Lib().FreeResultString(info);

    ASSERT_EQ(Api().Change(p1.c_str(), W(ProfileJson("p1", "Pictures")).c_str()), 0);
    EXPECT_EQ(List(), "[{\"p1\":\"Pictures\"},{\"p2\":\"Caf\xC3\xA9\"}]");

    ASSERT_EQ(Api().Information(p1.c_str(), &info), 0);
    EXPECT_EQ(N(info),
              "{\"id\":\"p1\",\"name\":\"Pictures\",\"lastbackup\":0.0,\"lastcompleted\":0.0,\"lastsize\":-1,"
              "\"lastfilescount\":-1,\"source\":{\"item\":[{\"path\":\"/home/ann/Photos\"}],\"lastKnownID\":[]},"
              "\"destination\":{\"lastmedia\":0,\"lastonline\":\"\",\"dropbox\":{}},\"settings\":{}}");
    Lib().FreeResultString(info);

    // Failures leave the out-argument as it was.
    char16_t keep = u'k';
    char16_t* out = &keep;
    EXPECT_EQ(Api().Information(u"", &out), 7);
    EXPECT_EQ(Api().Information(nullptr, &out), 7);
    EXPECT_EQ(Api().Information(u"nope", &out), 11);
    EXPECT_EQ(Api().Information(u"../p1", &out), 7);
    EXPECT_EQ(out, &keep);
    EXPECT_EQ(ErrorLogs(),
              "1 Error [GetBackupProfileInformation]: Empty backup profile guid.\n"
              "1 Error [GetBackupProfileInformation]: Empty backup profile guid.\n"
              "1 Error [GetBackupProfileInformation]: Error loading profile[11]\n"
              "1 Error [GetBackupProfileInformation]: Error loading profile[7]\n");

    EXPECT_EQ(Api().Delete(p1.c_str()), 0);
    EXPECT_EQ(Api().Delete(p1.c_str()), 14);
    EXPECT_EQ(Api().Delete(u"../p2"), 7);
    EXPECT_EQ(Api().Delete(nullptr), 7);
    EXPECT_EQ(List(), "[{\"p2\":\"Caf\xC3\xA9\"}]");
    EXPECT_EQ(Api().Information(p1.c_str(), &out), 11);
}

TEST_F(BoundaryProfiles, AnEncryptedProfileTakesOnlyAWrappedPassPhrase) {
    auto generate = Lib().Get<decltype(::GenerateEncryptionPassPhrase)>("GenerateEncryptionPassPhrase");
    char16_t* wrapped = nullptr;
    ASSERT_EQ(generate(u"my secret words", &wrapped), 0);
    const std::string good = N(wrapped);
    Lib().FreeResultString(wrapped);
    auto encrypted = [](const std::string& name, const std::string& phrase) {
        return "{\"id\":\"p1\",\"name\":\"" + name +
               "\",\"usersid\":\"S\",\"destination\":{\"media\":5},"
               "\"settings\":{\"encrypted\":true,\"encryption\":{\"passphrase\":\"" +
               phrase + "\"}}}";
    };
    ASSERT_EQ(Create("p1", encrypted("Photos", good)), 0);
    EXPECT_EQ(ErrorLogs(), "");
    // A change to a phrase that is not wrapped keeps the stored profile;
    // one character off in a wrapped form is not wrapped either.
    std::string bad = good;
    bad[5] = 'x';
    for (const std::string& phrase : {std::string("my secret words"), bad}) {
        const std::u16string json = W(encrypted("Pictures", phrase));
        EXPECT_EQ(Api().Change(u"p1", json.c_str()), 7);
        EXPECT_EQ(ErrorLogs(), "1 Error: The encryption phrase of profile p1 is not a wrapped pass phrase, error [7].\n");
    }
    EXPECT_EQ(List(), "[{\"p1\":\"Photos\"}]");
}

TEST_F(BoundaryProfiles, ListFailsWithTheStoresCode) {
    ASSERT_EQ(Create("p1", ProfileJson("p1", "Photos")), 0);
    testsupport::WriteFile(ProfilesFolder() + "/p0.json", "");
    EXPECT_EQ(List(), "rc 16");
    testsupport::WriteFile(ProfilesFolder() + "/p0.json", std::string("{\0}\0", 4));
    EXPECT_EQ(List(), "rc 8");
}

TEST_F(BoundaryProfiles, ScheduledBackupsDue) {
    char16_t* out = nullptr;
    EXPECT_EQ(Api().Scheduled(&out), 0);
    EXPECT_EQ(N(out), "{\"ScheduledBackups\":[]}");
    Lib().FreeResultString(out);

    ASSERT_EQ(Create("p1", ProfileJson("p1", "a", "{\"type\":2,\"interval\":1,\"nextbackup\":1.5}")), 0);
    ASSERT_EQ(Create("p2", ProfileJson("p2", "b", "{\"type\":2,\"interval\":1,\"nextbackup\":2958465.0}")), 0);
    ASSERT_EQ(Create("p3", ProfileJson("p3", "c", "{\"type\":0,\"nextbackup\":1.5}")), 0);
    ASSERT_EQ(Create("p4\"x", ProfileJson("p4\\\"x", "d", "{\"type\":2,\"interval\":1,\"nextbackup\":2.0}")), 0);
    out = nullptr;
    ASSERT_EQ(Api().Scheduled(&out), 0);
    EXPECT_EQ(N(out), "{\"ScheduledBackups\":[\"p1\",\"p4\\\"x\"]}");
    Lib().FreeResultString(out);

    Lib().Uninitialize();
    char16_t keep = u'k';
    out = &keep;
    EXPECT_EQ(Api().Scheduled(&out), 1);
    EXPECT_EQ(out, &keep);
}

TEST_F(BoundaryProfiles, AnIdTooLongForItsFilesIsRefusedAndBreaksNoOtherProfile) {
    ASSERT_EQ(Create("p1", ProfileJson("p1", "a", "{\"type\":2,\"interval\":1,\"nextbackup\":1.5}")), 0);
    // 240 bytes: the configuration file would fit, its status file's
    // temporary name would not.
    const std::string id(240, 'x');
    EXPECT_EQ(Create(id, ProfileJson(id, "b")), 7);
    EXPECT_EQ(ErrorLogs(), "1 Error: Could not save profile " + id + " error[7].\n");
    EXPECT_EQ(Api().Start(W(id).c_str()), 7);
    cap.TakeLogs();
    EXPECT_FALSE(std::filesystem::exists(ProfilesFolder() + "/" + id + ".json"));
    // The other profiles are listed and scheduled as before.
    EXPECT_EQ(List(), "[{\"p1\":\"a\"}]");
    char16_t* out = nullptr;
    ASSERT_EQ(Api().Scheduled(&out), 0);
    EXPECT_EQ(N(out), "{\"ScheduledBackups\":[\"p1\"]}");
    Lib().FreeResultString(out);
    // 200 bytes is the longest id taken.
    const std::string longest(200, 'y');
    EXPECT_EQ(Create(longest, ProfileJson(longest, "c")), 0);
    EXPECT_EQ(List(), "[{\"p1\":\"a\"},{\"" + longest + "\":\"c\"}]");
}

namespace {

const char kServiceHive[] = "{\"SYSTEM\\\\CurrentControlSet\\\\Services\\\\QsBackup\":{\"Start\":{\"type\":\"REG_DWORD\",\"value\":3}}}";

std::string Utf16Le(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

}  // namespace

TEST_F(BoundaryProfiles, StartRefusesInItsOrder) {
    const std::string hive = root / "data/registry-machine.json";
    std::filesystem::create_directories(root / "data/Profiles");
    testsupport::WriteFile(hive, kServiceHive);

    EXPECT_EQ(Api().Start(nullptr), 7);
    EXPECT_EQ(Api().Start(u""), 7);
    EXPECT_EQ(ErrorLogs(),
              "1 Error [StartBackupProfile]: Empty backup profile guid.\n"
              "1 Error [StartBackupProfile]: Empty backup profile guid.\n");

    // Disabled: refused before the registry or the profile is touched (the
    // profile does not even exist).
    EXPECT_EQ(Api().SetModel(2), 0);
    EXPECT_EQ(Api().Start(u"nope"), 23);
    EXPECT_EQ(ErrorLogs(), "2 Warning [StartBackupProfile]: Performance Model is set to disabled, StartBackupProfile not run\n");
    EXPECT_EQ(testsupport::ReadFile(hive), kServiceHive);

    // A value that is no model is kept, and refuses nothing.
    EXPECT_EQ(Api().SetModel(7), 31);
    EXPECT_TRUE(cap.HasLog(u"Invalid performance model!", 3));
    EXPECT_EQ(Api().Start(u"nope"), 11);
    EXPECT_EQ(ErrorLogs(), "2 Error [StartBackupProfile]: Cannot load profile nope, error=11\n");
    // The registered service now starts automatically.
    EXPECT_EQ(testsupport::ReadFile(hive),
              "{\"SYSTEM\\\\CurrentControlSet\\\\Services\\\\QsBackup\":{\"Start\":{\"type\":\"REG_DWORD\",\"value\":2}}}");
    EXPECT_EQ(Api().Start(u"../p1"), 7);
    cap.TakeLogs();

    EXPECT_EQ(Api().SetModel(-1), 31);
    EXPECT_EQ(Api().SetModel(1), 0);
    EXPECT_EQ(Api().SetModel(0), 0);

    // A stored profile that does not validate.
    testsupport::WriteFile(ProfilesFolder() + "/p9.json",
                           Utf16Le("{\"id\":\"p9\",\"usersid\":\"S-1-22-1-1000\",\"destination\":{\"media\":9}}"));
    testsupport::WriteFile(ProfilesFolder() + "/p9_status.json", Utf16Le("{\"id\":\"p9\"}"));
    EXPECT_EQ(Api().Start(u"p9"), 31);
    EXPECT_EQ(ErrorLogs(),
              "1 Error [BACKUPPROFILE::Validate]: The destination media for the profile p9 is not in range 9\n"
              "1 Error [StartBackupProfile]: Could not validate profile p9 error[31].\n");

    Lib().Uninitialize();
    EXPECT_EQ(Api().SetModel(0), 1);
    EXPECT_EQ(Api().Start(u"p9"), 1);
}

TEST_F(BoundaryProfiles, StartOfAScheduledProfile) {
    // Next run in the year 9999: not due.
    ASSERT_EQ(Create("p1", ProfileJson("p1", "a", "{\"type\":2,\"interval\":1,\"nextbackup\":2958465.0}")), 0);
    EXPECT_EQ(Api().Start(u"p1"), 24);
    EXPECT_TRUE(cap.HasLog(u"Info [StartBackupProfile]: The scheduled backup p1 not needed to run", 3));
    EXPECT_EQ(ErrorLogs(), "");
    // Due: it reaches the factory, which has no engine for it in this build.
    ASSERT_EQ(Create("p2", ProfileJson("p2", "b", "{\"type\":2,\"interval\":1,\"nextbackup\":1.5}")), 0);
    EXPECT_EQ(Api().Start(u"p2"), 25);
    const std::string logs = ErrorLogs();
    EXPECT_NE(logs.find("1 Error [StartBackupProfile]: Failed to init engine\n"), std::string::npos) << logs;
}

TEST_F(BoundaryProfiles, ADestinationThatIsOrHoldsASourceIsRefused) {
    const std::string docs = root / "home/docs";
    std::filesystem::create_directories(docs + "/backups");
    std::filesystem::create_directories(root / "elsewhere");
    std::filesystem::create_symlink(docs, root / "docs-link");
    auto local = [](const std::string& source, const std::string& dest, int media = 3) {
        return "{\"id\":\"p1\",\"name\":\"Docs\",\"usersid\":\"S-1-22-1-1000\",\"source\":{\"item\":[{\"path\":\"" +
               source + "\"}]},\"destination\":{\"media\":" + std::to_string(media) + ",\"local\":\"" + dest +
               "\"}}";
    };
    const struct {
        const char* name;
        std::string json;
        int want;
    } cases[] = {
        {"the source itself", local(docs, docs), 7},
        {"the source with a trailing slash", local(docs, docs + "/"), 7},
        {"the source by a link", local(docs, root / "docs-link"), 7},
        {"above the source", local(docs, root / "home"), 7},
        {"above a source that is not there yet", local(root / "home/later/x", root / "home/later"), 7},
        {"ask every time, the source itself", local(docs, docs, 4), 7},
        {"inside the source", local(docs, docs + "/backups"), 0},
        {"beside the source", local(docs, root / "elsewhere"), 0},
        {"a cloud profile's unused local folder", local(docs, docs, 5), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(ProfilesFolder());
        const int created = Create("p1", c.json);
        EXPECT_EQ(created, c.want);
        const std::string logs = ErrorLogs();
        if (c.want == 7) {
            EXPECT_NE(logs.find("1 Error: The destination of profile p1 holds its source "), std::string::npos) << logs;
            EXPECT_EQ(List(), "[]");
        } else {
            EXPECT_EQ(logs, "");
        }
    }
    // A change to such a destination is refused and the profile stays.
    ASSERT_EQ(Create("p1", local(docs, root / "elsewhere")), 0);
    EXPECT_EQ(Api().Change(u"p1", W(local(docs, docs)).c_str()), 7);
    EXPECT_NE(ErrorLogs().find("1 Error: The destination of profile p1 holds its source " + docs + " error[7]."),
              std::string::npos);
    const std::string bytes = testsupport::ReadFile(ProfilesFolder() + "/p1.json");
    std::string kept;
    platform::Utf16ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2), kept);
    EXPECT_NE(kept.find("\"local\":\"" + root / "elsewhere" + "\""), std::string::npos) << kept;
}
