// How full a cloud account is, asked through the quota export of the
// loopback fakes: exact 64-bit counts, and each failure with its code.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "fakecloud/FakeDropbox.h"
#include "fakecloud/FakeGoogle.h"
#include "fakecloud/FakeOneDrive.h"
#include "fakecloud/FakeRelay.h"
#include "fakecloud/FakeServer.h"
#include "library/QuotaExport.h"

using fakecloud::Fault;

namespace {

constexpr int64_t kUnset = -12345;

class QuotaExport : public fakecloud::FakeCloudTest {
protected:
    void SetUp() override {
        FakeCloudTest::SetUp();
        dropbox = std::make_unique<fakecloud::FakeDropbox>(*fake);
        google = std::make_unique<fakecloud::FakeGoogle>(*fake);
        onedrive = std::make_unique<fakecloud::FakeOneDrive>(*fake);
        relay = std::make_unique<fakecloud::FakeRelay>(*fake);
        relay->AddRefreshToken("Dropbox", "refresh-dropbox", "alice");
        relay->AddRefreshToken("GDrive", "refresh-google", "alice");
        relay->AddRefreshToken("OneDrive", "refresh-onedrive", "alice");
    }
    int Ask(int media, const char16_t* refresh) {
        used = kUnset;
        total = kUnset;
        return GetBackupQuotaImpl(media, refresh, &used, &total);
    }
    std::unique_ptr<fakecloud::FakeDropbox> dropbox;
    std::unique_ptr<fakecloud::FakeGoogle> google;
    std::unique_ptr<fakecloud::FakeOneDrive> onedrive;
    std::unique_ptr<fakecloud::FakeRelay> relay;
    int64_t used = kUnset, total = kUnset;
};

TEST_F(QuotaExport, DropboxCountsBeyond32BitsAreExact) {
    fake->Account("alice").SetQuota(10737418240LL);
    fake->Account("alice").SetExtraUsed(5368709120LL);
    ASSERT_EQ(Ask(5, u"refresh-dropbox"), eSdkOk);
    EXPECT_EQ(used, 5368709120LL);
    EXPECT_EQ(total, 10737418240LL);
    // The token came from the relay under the export's own user name.
    bool sawRelay = false;
    for (const auto& r : fake->Requests(EndpointHost::TokenRelay)) {
        sawRelay = true;
        EXPECT_EQ(r.Header("Quillmere-UserName"), "GetBackupQuota");
    }
    EXPECT_TRUE(sawRelay);
}

TEST_F(QuotaExport, GoogleCountsAreDecimalTexts) {
    google->SetQuota(16106127360LL, 4294967297LL);
    ASSERT_EQ(Ask(6, u"refresh-google"), eSdkOk);
    EXPECT_EQ(used, 4294967297LL);
    EXPECT_EQ(total, 16106127360LL);
}

TEST_F(QuotaExport, OneDriveCountsComeFromTheDrivesQuota) {
    fake->Account("alice").SetQuota(5497558138880LL);
    fake->Account("alice").SetExtraUsed(3000000000LL);
    ASSERT_EQ(Ask(7, u"refresh-onedrive"), eSdkOk);
    EXPECT_EQ(used, 3000000000LL);
    EXPECT_EQ(total, 5497558138880LL);
}

TEST_F(QuotaExport, AnswersWithoutBothCountsGiveInvalidResponse) {
    struct Case {
        const char* name;
        int media;
        const char16_t* refresh;
        EndpointHost host;
        const char* pattern;
        const char* body;
        int64_t usedAfter;
    } cases[] = {
        {"google without used", 6, u"refresh-google", EndpointHost::GoogleApi, "/drive/v2/about",
         "{\"quotaBytesTotal\":\"100\"}", kUnset},
        {"google used not decimal", 6, u"refresh-google", EndpointHost::GoogleApi, "/drive/v2/about",
         "{\"quotaBytesUsed\":\"12x\",\"quotaBytesTotal\":\"100\"}", kUnset},
        {"google without total", 6, u"refresh-google", EndpointHost::GoogleApi, "/drive/v2/about",
         "{\"quotaBytesUsed\":\"7\"}", 7},
        {"dropbox without allocation", 5, u"refresh-dropbox", EndpointHost::DropboxApi, ".*get_space_usage",
         "{\"used\":9}", 9},
        {"onedrive without quota", 7, u"refresh-onedrive", EndpointHost::OneDriveApi, "/v1.0/drive",
         "{\"id\":\"x\"}", kUnset},
        {"dropbox answer not an object", 5, u"refresh-dropbox", EndpointHost::DropboxApi, ".*get_space_usage",
         "[1,2]", kUnset},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake->ClearFaults();
        fake->AddFault(c.host, Fault::Status(200, c.body, {{"Content-Type", "application/json"}})
                                   .On("", c.pattern)
                                   .Times(-1));
        EXPECT_EQ(Ask(c.media, c.refresh), eSdkInvalidResponse);
        EXPECT_EQ(used, c.usedAfter);
        EXPECT_EQ(total, kUnset);
    }
}

TEST_F(QuotaExport, FailuresKeepTheCountsUntouched) {
    struct Case {
        const char* name;
        int media;
        const char16_t* refresh;
        int expected;
    } cases[] = {
        {"no authorization result", 5, nullptr, eSdkInvalidParameter},
        {"empty authorization result", 6, u"", eSdkInvalidParameter},
        {"local folder", 3, u"refresh-dropbox", eSdkValueOutOfRange},
        {"unknown medium", 4, u"refresh-dropbox", eSdkValueOutOfRange},
        {"refresh token the relay does not know", 5, u"refresh-stranger", eSdkTokenFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Ask(c.media, c.refresh), c.expected);
        EXPECT_EQ(used, kUnset);
        EXPECT_EQ(total, kUnset);
    }
}

TEST_F(QuotaExport, RefusedQuotaRequestsHaveTheirServiceCode) {
    fake->AddFault(EndpointHost::DropboxApi, Fault::Status(409, "{}").On("", ".*get_space_usage").Times(-1));
    fake->AddFault(EndpointHost::GoogleApi, Fault::Status(404, "{}").On("", "/drive/v2/about").Times(-1));
    EXPECT_EQ(Ask(5, u"refresh-dropbox"), eSdkQuotaRequestFailed);
    EXPECT_EQ(Ask(6, u"refresh-google"), eSdkDriveRequestFailed);
    fake->AddFault(EndpointHost::OneDriveApi, Fault::Status(404, "{}").On("", "/v1.0/drive").Times(-1));
    EXPECT_EQ(Ask(7, u"refresh-onedrive"), eSdkQuotaRequestFailed);
    EXPECT_EQ(used, kUnset);
}

}  // namespace
