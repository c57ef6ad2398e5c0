// The documents that name the device and user folders of a cloud
// destination: written by a first run beside its new root, never again, and
// never part of what a listing or a restore shows.
#include "OnlineEndToEndFixture.h"
#include "records/Identity.h"

namespace {

class OnlineServiceDocuments : public OnlineBackupEndToEnd {
protected:
    // The stored bytes of a file at a path of the account; empty when absent.
    std::string Stored(const std::string& path) {
        if (Svc().media != 6) {
            const auto item = fake->Account("alice").Get(path);
            return item && !item->folder ? item->bytes : std::string();
        }
        std::string id = fakecloud::FakeGoogle::kRootId;
        for (const std::string& name : SplitPath("/" + std::string(CGoogleDrive::kRootTitle) + path)) {
            const auto child = google->FindChild(id, name);
            if (!child) return {};
            id = child->id;
        }
        const auto item = google->Get(id);
        return item ? item->bytes : std::string();
    }
};

TEST_P(OnlineServiceDocuments, AFirstRunWritesThemOnceAndNoListingOrRestoreShowsThem) {
    CreateProfile();
    const std::string first = Run();
    EXPECT_TRUE(Clean(first)) << first << Logs();
    EXPECT_NE(first.find("\"i64FilesBackedUp\":4,"), std::string::npos) << "the documents are no files of the run";
    const std::string set = RemoteRoot();
    const std::vector<std::string> parts = SplitPath(set);
    ASSERT_GE(parts.size(), 3u) << set;
    const std::string device = "/" + parts[0] + "/DeviceInfo.xml";
    const std::string user = "/" + parts[0] + "/" + parts[1] + "/UserInfo.xml";
    const passwd* me = ::getpwuid(::geteuid());
    ASSERT_NE(me, nullptr);
    const std::string deviceText = BuildDeviceInfoXml(GetDeviceFriendlyName());
    const std::string userText = BuildUserInfoXml(me->pw_name);
    ASSERT_FALSE(deviceText.empty());
    EXPECT_EQ(Stored(device), deviceText) << Logs();
    EXPECT_EQ(Stored(user), userText) << Logs();

    fake->ClearRequests();
    const std::string second = Run();
    EXPECT_TRUE(Clean(second)) << second << Logs();
    EXPECT_EQ(Uploads(), 0) << "nothing is sent for them again";
    EXPECT_EQ(Stored(device), deviceText);
    EXPECT_EQ(Stored(user), userText);

    // The account lists the one set; its restore holds the sources alone.
    Open();
    char16_t* listed = nullptr;
    EXPECT_EQ(ListAvailableBackupsImpl(Svc().media, u"", u"alice", W(Svc().refresh).c_str(), &listed), 0);
    UninitializeLibrary();
    const std::string sets = TakeText(listed);
    EXPECT_EQ(sets.find("Info.xml"), std::string::npos) << sets;
    EXPECT_EQ(sets, "{\"AvailableBackups\":[{\"" + set + "\":" + std::to_string(encrypted ? 3 : 0) + "}]}");
    EXPECT_EQ(Restore(), Tree(root / "src"));
    for (const auto& e : fs::recursive_directory_iterator(root.path()))
        EXPECT_EQ(e.path().filename().string().find("Info.xml"), std::string::npos) << e.path();
}

INSTANTIATE_TEST_SUITE_P(Services, OnlineServiceDocuments,
                         ::testing::Values(Setup{kDropbox, Storage::kPlain}, Setup{kGoogle, Storage::kPlain},
                                           Setup{kOneDrive, Storage::kPlain}, Setup{kDropbox, Storage::kEncryptedNames},
                                           Setup{kOneDrive, Storage::kEncryptedNames}),
                         SetupName);

// A document that cannot be written is said in the log; the run still
// backs everything up.
using OnlineServiceDocumentFailed = OnlineServiceDocuments;

TEST_P(OnlineServiceDocumentFailed, IsSaidAndTheRunGoesOn) {
    CreateProfile();
    // A file where the documents' temporary folder goes.
    fs::create_directories(root / "home/.config/Quillmere/Backup");
    WriteFile(root / "home/.config/Quillmere/Backup/Temp", "in the way");
    const std::string status = Run();
    EXPECT_TRUE(Clean(status)) << status << Logs();
    EXPECT_NE(status.find("\"i64FilesBackedUp\":4,"), std::string::npos) << status;
    const std::string logs = Logs();
    EXPECT_NE(logs.find("Could not write "), std::string::npos) << logs;
    EXPECT_NE(logs.find("The device and user documents could not be written."), std::string::npos) << logs;
    const std::vector<std::string> parts = SplitPath(RemoteRoot());
    ASSERT_GE(parts.size(), 2u);
    EXPECT_EQ(Stored("/" + parts[0] + "/DeviceInfo.xml"), "");
    EXPECT_EQ(Restore(), Tree(root / "src"));
}

INSTANTIATE_TEST_SUITE_P(Services, OnlineServiceDocumentFailed, ::testing::Values(Setup{kDropbox, Storage::kPlain}),
                         SetupName);

}  // namespace
