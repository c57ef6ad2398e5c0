// The destination exports on a cloud account, over the loopback Dropbox
// fake: which sets an account holds, what a set contains, and the codes of
// what goes wrong.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "Backup.h"
#include "drives/BackupAttr.h"
#include "fakecloud/FakeDropbox.h"
#include "fakecloud/FakeRelay.h"
#include "fakecloud/FakeServer.h"
#include "library/DestinationExports.h"
#include "platform/Text.h"

using fakecloud::Fault;

namespace {

std::string Word(uint32_t word) {
    return std::string{static_cast<char>(word), static_cast<char>(word >> 8), static_cast<char>(word >> 16),
                       static_cast<char>(word >> 24)};
}

std::string TakeText(char16_t* text) {
    std::string out;
    if (text) platform::Utf16ToUtf8(std::u16string_view(text), out);
    std::free(text);
    return out;
}

class CloudDestinationExports : public fakecloud::FakeCloudTest {
protected:
    void SetUp() override {
        FakeCloudTest::SetUp();
        dropbox = std::make_unique<fakecloud::FakeDropbox>(*fake);
        relay = std::make_unique<fakecloud::FakeRelay>(*fake);
        relay->AddRefreshToken("Dropbox", "refresh-dropbox", "alice");
        auto& account = fake->Account("alice");
        // The fake's store holds no folder it was not given.
        for (const char* folder : {"/DEV1", "/DEV1/USER1", "/DEV1/USER1/Set1", "/DEV1/USER1/Set2", "/Photos"}) {
            account.MakeFolder(folder);
        }
        account.PutFile("/DEV1/USER1/Set1/backup.attr", Word(eBackupAttrCompressed));
        account.PutFile("/DEV1/USER1/Set1/notes.txt.gz", std::string("\x1f\x8b", 2) + "stored bytes");
        account.MakeFolder("/DEV1/USER1/Set1/Docs");
        // A set inside a set is not reported.
        account.PutFile("/DEV1/USER1/Set1/Docs/backup.attr", Word(0));
        account.PutFile("/DEV1/USER1/Set2/backup.attr", Word(eBackupAttrCompressed | eBackupAttrEncrypted));
        account.PutFile("/DEV1/USER1/Set2/file001", "header and bytes");
        account.MakeFolder("/Photos/2025");
        account.PutFile("/Photos/2025/beach.jpg", "jpeg");
    }
    int Available(int media, const char16_t* account, const char16_t* refresh, std::string& text) {
        char16_t* out = reinterpret_cast<char16_t*>(1);
        const int rc = ListAvailableBackupsImpl(media, u"", account, refresh, &out);
        EXPECT_TRUE(rc == eSdkOk || out == nullptr);
        text = TakeText(out);
        return rc;
    }
    int Content(const char16_t* set, const char16_t* sub, std::string& text,
                const char16_t* refresh = u"refresh-dropbox") {
        char16_t* out = nullptr;
        const int rc = ListBackupContentImpl(5, u"", set, sub, u"alice", refresh, &out);
        text = TakeText(out);
        return rc;
    }
    std::unique_ptr<fakecloud::FakeDropbox> dropbox;
    std::unique_ptr<fakecloud::FakeRelay> relay;
};

TEST_F(CloudDestinationExports, SetsAreFoundByTheirWordsAndNotLookedInto) {
    std::string text;
    ASSERT_EQ(Available(5, u"alice", u"refresh-dropbox", text), eSdkOk);
    EXPECT_EQ(text, "{\"AvailableBackups\":[{\"/DEV1/USER1/Set1\":1},{\"/DEV1/USER1/Set2\":3}]}");
}

TEST_F(CloudDestinationExports, AnAccountWithoutSetsGivesAnEmptyList) {
    relay->AddRefreshToken("Dropbox", "refresh-bob", "bob");
    fake->Account("bob").MakeFolder("/Music");
    std::string text;
    ASSERT_EQ(Available(5, u"bob", u"refresh-bob", text), eSdkOk);
    EXPECT_EQ(text, "{\"AvailableBackups\":[]}");
}

TEST_F(CloudDestinationExports, FailuresAreNeverAnEmptyAccount) {
    struct Case {
        const char* name;
        int media;
        const char16_t* account;
        const char16_t* refresh;
        int expected;
    } cases[] = {
        {"unknown medium", 4, u"alice", u"refresh-dropbox", eSdkValueOutOfRange},
        {"no account name", 5, u"", u"refresh-dropbox", eSdkAuthConfigFailed},
        {"refresh token the relay does not know", 5, u"alice", u"refresh-stranger", eSdkListingFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        EXPECT_EQ(Available(c.media, c.account, c.refresh, text), c.expected);
        EXPECT_EQ(text, "");
    }
    // The service refusing every listing.
    fake->AddFault(EndpointHost::DropboxApi, Fault::Status(409, "{}").On("", ".*list_folder.*").Times(-1));
    std::string text;
    EXPECT_EQ(Available(5, u"alice", u"refresh-dropbox", text), eSdkListingFailed);
}

TEST_F(CloudDestinationExports, ContentHasTheNineMembersAndRealNames) {
    std::string text;
    ASSERT_EQ(Content(u"DEV1/USER1/Set1", nullptr, text), eSdkOk);
    EXPECT_EQ(text,
              // Dropbox listings mark every entry as having children and carry no time.
              "[{\"name\":\"Docs\",\"realname\":\"Docs\",\"filesize\":0,\"directory\":true,\"haschildren\":true,"
              "\"modifytime\":0,\"hash\":\"\",\"directorytype\":0,\"devicetype\":0},"
              "{\"name\":\"notes.txt.gz\",\"realname\":\"notes.txt\",\"filesize\":14,\"directory\":false,"
              "\"haschildren\":true,\"modifytime\":0,\"hash\":\"\",\"directorytype\":0,\"devicetype\":0}]");
    // Encrypted names stay as stored without the key; no compression ending is asked for.
    ASSERT_EQ(Content(u"/DEV1/USER1/Set2", nullptr, text), eSdkOk);
    EXPECT_NE(text.find("\"name\":\"file001\",\"realname\":\"file001\""), std::string::npos) << text;
    // A sub-path of the set.
    ASSERT_EQ(Content(u"DEV1/USER1/Set1", u"Docs", text), eSdkOk);
    EXPECT_EQ(text, "[]");
}

TEST_F(CloudDestinationExports, ContentFailuresHaveTheirCodes) {
    std::string text;
    EXPECT_EQ(Content(u"DEV1/USER1/Missing", nullptr, text), eSdkListingFailed);
    fake->Account("alice").PutFile("/DEV1/USER1/Short/backup.attr", "abc");
    EXPECT_EQ(Content(u"DEV1/USER1/Short", nullptr, text), eSdkAttrInvalid);
    EXPECT_EQ(Content(u"DEV1/USER1/Set1", nullptr, text, u"refresh-stranger"), eSdkAttrReadFailed);
    EXPECT_EQ(text, "");
}

}  // namespace
