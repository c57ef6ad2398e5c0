// SendRequest's retries, waits and result rules for the three services, on
// the loopback fakes, with the sleeps recorded instead of slept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/RestClient.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "fakecloud/FakeServer.h"
#include "support/CapturedCallbacks.h"

using fakecloud::FakeCloudTest;
using fakecloud::FakeRequest;
using fakecloud::FakeResponse;
using fakecloud::Fault;

namespace {

// The shared base on its own: the services' endpoints come on top of it.
class TestClient : public CRestClientBase {
public:
    using CRestClientBase::CRestClientBase;
    bool OAuth(const std::u16string&, std::u16string&, std::u16string&) override { return false; }
    bool AccountInfo() override { return false; }
};

struct DriveEvents {
    std::vector<std::pair<int, int64_t>> seen;
    int pollAnswer = 0;
    static int Callback(int event, unsigned lo, int hi, void* context) {
        auto* self = static_cast<DriveEvents*>(context);
        self->seen.emplace_back(event, static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(hi)) << 32) | lo));
        return event == eTransferPoll ? self->pollAnswer : 0;
    }
};

constexpr EndpointHost kHost = EndpointHost::GoogleApi;

class RestClientTest : public FakeCloudTest {
protected:
    void SetUp() override {
        FakeCloudTest::SetUp();
        ResetLogForTesting();
        SetLogCallback(&testsupport::CapturedCallbacks::OnLog, &captured);
        fake->Route(kHost, "GET", "/json", [](const FakeRequest&, FakeResponse& res) { res.Json(200, "{\"ok\":1}"); });
        fake->Route(kHost, "GET", "/empty", [](const FakeRequest&, FakeResponse& res) { res.status = 200; });
        fake->Route(kHost, "GET", "/bytes/([0-9]+)", [](const FakeRequest& req, FakeResponse& res) {
            res.body = std::string(std::stoul(req.captures[0]), 'b');
        });
    }
    void TearDown() override {
        ClearLogCallback();
        ResetLogForTesting();
        FakeCloudTest::TearDown();
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> g(captured.lock);
        std::vector<std::string> out;
        for (const auto& l : captured.logs) out.push_back(UnicodeToUTF8(l.text));
        return out;
    }
    bool Logged(const std::string& part) {
        for (const std::string& line : Lines()) {
            if (line.find(part) != std::string::npos) return true;
        }
        return false;
    }
    testsupport::CapturedCallbacks captured;
};

TEST_F(RestClientTest, SendRequestTable) {
    const std::string html = "<html><body>Service Unavailable</body></html>";
    struct Case {
        const char* name;
        const RestPolicy* policy;
        std::vector<Fault> faults;
        std::string path;
        int pollAnswer;
        std::vector<int64_t> sleeps;
        bool ok;
        int status;
        int curlError;
        std::string response;
        size_t requests;
        std::vector<std::string> lines;  // parts of lines that must be logged
    };
    const Case cases[] = {
        {"Dropbox: three 429s", &kDropboxRestPolicy,
         {Fault::Status(429, "{\"error\":\"too_many_requests\"}", {{"Retry-After", "1"}}).Times(3)}, "/json", 0,
         {500, 2000, 4500}, false, 429, 0, "{\"error\":\"too_many_requests\"}", 3,
         {"Dropbox error 429 : Your app is making too many requests and is being rate limited."}},
        {"Google: a 503 is not retried", &kGoogleRestPolicy,
         {Fault::Status(503, "{\"error\":{\"code\":503}}").Times(3)}, "/json", 0, {}, false, 503, 0,
         "{\"error\":{\"code\":503}}", 1, {"GoogleDrive error 503 << "}},
        {"OneDrive: 502, then 200", &kOneDriveRestPolicy, {Fault::Status(502, "{\"error\":\"bad gateway\"}")},
         "/json", 0, {2000, 1000}, true, 200, 0, "{\"ok\":1}", 2, {}},
        {"OneDrive: 503 waits 1000 first", &kOneDriveRestPolicy, {Fault::Status(503, "busy")}, "/json", 0,
         {1000, 1000}, true, 200, 0, "{\"ok\":1}", 2, {}},
        {"poll answered -1", &kDropboxRestPolicy, {}, "/json", -1, {}, false, 666, 42, "", 0,
         {"Dropbox transfer error 42: ", "Giving up after 0 retries."}},
        {"Dropbox: an empty 200", &kDropboxRestPolicy, {}, "/empty", 0, {}, true, 200, 0, "", 1, {"Invalid JSON "}},
        {"Google: an empty 200", &kGoogleRestPolicy, {}, "/empty", 0, {}, true, 200, 0, "", 1, {}},
        {"OneDrive: an empty 200", &kOneDriveRestPolicy, {}, "/empty", 0, {}, true, 200, 0, "", 1, {}},
        {"Dropbox: 400 with a text body fails", &kDropboxRestPolicy, {Fault::Status(400, "Bad request text").Times(3)},
         "/json", 0, {500, 2000, 4500}, false, 400, 0, "Bad request text", 3,
         {"Invalid JSON Bad request text", "Dropbox error 400 : Bad input parameter."}},
        {"Dropbox: 503 with an HTML body fails", &kDropboxRestPolicy, {Fault::Status(503, html).Times(3)}, "/json",
         0, {500, 2000, 4500}, false, 503, 0, html, 3, {"Invalid JSON <html>"}},
        {"Google: 404 with an empty body fails", &kGoogleRestPolicy, {Fault::Status(404, "")}, "/json", 0, {}, false,
         404, 0, "", 1, {"GoogleDrive error 404"}},
        {"OneDrive: 404 logs its line", &kOneDriveRestPolicy, {Fault::Status(404, "{\"error\":{}}")}, "/json", 0, {},
         false, 404, 0, "{\"error\":{}}", 1,
         {"OneDrive error 404 : Not Found. The requested resource doesn't exist. { {\"error\":{}} } >>> Op<<< ('arg')>>>  https://"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake->ClearFaults();
        fake->ClearRequests();
        {
            std::lock_guard<std::mutex> g(captured.lock);
            captured.logs.clear();
        }
        for (const Fault& f : c.faults) fake->AddFault(kHost, f);
        TestClient client(*c.policy);
        std::vector<int64_t> sleeps;
        client.SetSleeper([&](int64_t ms) { sleeps.push_back(ms); });
        DriveEvents drive;
        drive.pollAnswer = c.pollAnswer;
        client.m_pfnTransferStatus = &DriveEvents::Callback;
        client.m_pTransferStatusContext = &drive;
        CHttpRequest request;
        client.PrepareRequest(request, true);
        EXPECT_EQ(client.m_nHttpStatus, -1);
        request.m_strUrl = fake->Url(kHost, c.path);
        EXPECT_EQ(client.SendRequest(request, "Op", u"arg"), c.ok);
        EXPECT_EQ(sleeps, c.sleeps);
        EXPECT_EQ(client.m_nHttpStatus, c.status);
        EXPECT_EQ(client.m_nCurlError, c.curlError);
        EXPECT_EQ(client.m_strResponse, c.response);
        EXPECT_EQ(fake->Requests(kHost).size(), c.requests);
        for (const std::string& part : c.lines) EXPECT_TRUE(Logged(part)) << part;
        // The drive hears polls and one finish per answered attempt, never 101 or 102.
        for (const auto& [event, value] : drive.seen) EXPECT_TRUE(event == eTransferPoll || event == eTransferFinished);
    }
}

TEST_F(RestClientTest, ClosedPortKeepsTheUnansweredStatus) {
    const std::string url = fake->Url(kHost, "/json");
    fake->Stop();
    struct Case {
        const RestPolicy* policy;
        int status;
        std::vector<int64_t> sleeps;
        const char* giveUp;
    };
    const Case cases[] = {
        {&kDropboxRestPolicy, 666, {500, 2000, 4500}, "Failed to send request to Dropbox << https://"},
        {&kGoogleRestPolicy, 666, {500, 2000, 4500}, "Failed to send request to Google Drive << https://"},
        {&kOneDriveRestPolicy, -666, {1000, 4000, 9000}, "Transfer error 7: "},
    };
    for (const Case& c : cases) {
        TestClient client(*c.policy);
        std::vector<int64_t> sleeps;
        client.SetSleeper([&](int64_t ms) { sleeps.push_back(ms); });
        CHttpRequest request;
        client.PrepareRequest(request, false);
        request.m_strUrl = url;
        EXPECT_FALSE(client.SendRequest(request));
        EXPECT_EQ(client.m_nHttpStatus, c.status);
        EXPECT_EQ(client.m_nCurlError, 7);
        EXPECT_EQ(sleeps, c.sleeps);
        EXPECT_TRUE(Logged(c.giveUp)) << c.giveUp;
    }
    EXPECT_TRUE(Logged("Giving up after 3 retries."));
    EXPECT_TRUE(Logged("; giving up after 3 retries."));
}

TEST_F(RestClientTest, CallersBufferKeepsAtMost32BytesOfAGoodAnswer) {
    struct Case {
        const RestPolicy* policy;
        std::string path;
        Fault* fault;
        size_t kept;
        bool ok;
    };
    Fault notFound = Fault::Status(404, std::string(100, 'e'));
    const Case cases[] = {
        {&kDropboxRestPolicy, "/bytes/10", nullptr, 10, true},
        {&kDropboxRestPolicy, "/bytes/100", nullptr, 32, true},
        {&kDropboxRestPolicy, "/bytes/100", &notFound, 100, true},  // the caller judges
        {&kGoogleRestPolicy, "/bytes/100", &notFound, 100, true},
        {&kOneDriveRestPolicy, "/bytes/100", &notFound, 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        fake->ClearFaults();
        if (c.fault) fake->AddFault(kHost, *c.fault);
        TestClient client(*c.policy);
        client.SetSleeper([](int64_t) {});
        std::vector<char> buffer(200);
        CHttpRequest request;
        request.m_pBuffer = buffer.data();
        request.m_nBufferCapacity = static_cast<int64_t>(buffer.size());
        client.PrepareRequest(request, true);
        EXPECT_EQ(request.m_pstrResponse, nullptr);
        request.m_strUrl = fake->Url(kHost, c.path);
        EXPECT_EQ(client.SendRequest(request), c.ok);
        EXPECT_EQ(client.m_strResponse.size(), c.kept);
        EXPECT_EQ(client.m_jsonResponse.mValueType, JsonValue::NullVal);
    }
}

TEST_F(RestClientTest, PrepareRequestSetsTheCommonFields) {
    TestClient dropbox(kDropboxRestPolicy);
    dropbox.m_strAccessToken = u"sl.T0ken";
    CHttpRequest request;
    dropbox.PrepareRequest(request, true);
    EXPECT_EQ(request.m_pCurlHolder, dropbox.m_pCurlHolder.get());
    EXPECT_EQ(request.m_strCAFile, fake->CAFile());
    EXPECT_TRUE(request.m_bVerifyPeer);
    EXPECT_EQ(request.m_nConnectTimeoutMs, 30000);
    EXPECT_FALSE(request.m_bFailOnError);
    EXPECT_EQ(request.m_lstHeaders, std::list<std::string>{"Authorization: Bearer sl.T0ken"});
    EXPECT_EQ(request.m_pstrResponse, &dropbox.m_strResponse);
    EXPECT_TRUE(request.m_bReceiveBody);
    // OneDrive's requests without the bearer run on a handle of their own.
    TestClient onedrive(kOneDriveRestPolicy);
    CHttpRequest plain;
    onedrive.PrepareRequest(plain, false);
    EXPECT_EQ(plain.m_pCurlHolder, nullptr);
    EXPECT_TRUE(plain.m_lstHeaders.empty());
    CHttpRequest bearer;
    onedrive.PrepareRequest(bearer, true);
    EXPECT_EQ(bearer.m_pCurlHolder, onedrive.m_pCurlHolder.get());
}

TEST(RestStatusTexts, Tables) {
    EXPECT_STREQ(DropboxStatusText(409),
                 "Conflict, One of the more common causes for many of these categories of errors is path_not_found");
    EXPECT_STREQ(DropboxStatusText(502), "Server error. Check DropboxOps.");
    EXPECT_STREQ(DropboxStatusText(418), "Unknown error");
    EXPECT_STREQ(DropboxStatusText(302), "Redirected.");
    EXPECT_STREQ(GetStatusText(302), "Found. Redirect fallows.");
    EXPECT_STREQ(GetStatusText(405), "Method Not Allowed. The HTTP method in the request is not allowed on the resource..");
    EXPECT_STREQ(GetStatusText(599), "Server error.");
    EXPECT_STREQ(GetStatusText(302 + 1), "Unknown error");
}

}  // namespace
