// SendRequest's retries, waits and result rules for the three services, on
// the loopback fakes, with the sleeps recorded instead of slept.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "cloud/RestClient.h"
#include "cloud/RestClientFixture.h"
#include "core/Configuration.h"
#include "core/Log.h"
#include "platform/Format.h"
#include "core/Utils.h"
#include "fakecloud/FakeServer.h"
#include "support/CapturedCallbacks.h"
#include "support/ClosedPort.h"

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

class RestClientTest : public LoggedFakeCloudTest {
protected:
    void SetUp() override {
        LoggedFakeCloudTest::SetUp();
        fake->Route(kHost, "GET", "/json", [](const FakeRequest&, FakeResponse& res) { res.Json(200, "{\"ok\":1}"); });
        fake->Route(kHost, "GET", "/empty", [](const FakeRequest&, FakeResponse& res) { res.status = 200; });
        fake->Route(kHost, "GET", "/bytes/([0-9]+)", [](const FakeRequest& req, FakeResponse& res) {
            res.body = std::string(std::stoul(req.captures[0]), 'b');
        });
    }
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
         {1000, 1000}, false, 429, 0, "{\"error\":\"too_many_requests\"}", 3,
         {"Dropbox error 429 : Your app is making too many requests and is being rate limited."}},
        {"Google: three 503s are retried as by the others", &kGoogleRestPolicy,
         {Fault::Status(503, "{\"error\":{\"code\":503}}").Times(3)}, "/json", 0, {500, 2000}, false, 503, 0,
         "{\"error\":{\"code\":503}}", 3, {"GoogleDrive error 503 << "}},
        {"Google: a 429 then the answer", &kGoogleRestPolicy, {Fault::Status(429, "{\"error\":{\"code\":429}}")},
         "/json", 0, {500}, true, 200, 0, "{\"ok\":1}", 2, {}},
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
         "/json", 0, {500, 2000}, false, 400, 0, "Bad request text", 3,
         {"Invalid JSON Bad request text", "Dropbox error 400 : Bad input parameter."}},
        {"Dropbox: 503 with an HTML body fails", &kDropboxRestPolicy, {Fault::Status(503, html).Times(3)}, "/json",
         0, {500, 2000}, false, 503, 0, html, 3, {"Invalid JSON <html>"}},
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
    const testsupport::ClosedPort closed;
    ASSERT_NE(closed.Port(), 0);
    const std::string url = closed.Url("/json");
    struct Case {
        const RestPolicy* policy;
        int status;
        std::vector<int64_t> sleeps;
        const char* giveUp;
    };
    const Case cases[] = {
        // No wait after the last attempt: nothing follows it.
        {&kDropboxRestPolicy, 666, {500, 2000}, "Failed to send request to Dropbox << https://"},
        {&kGoogleRestPolicy, 666, {500, 2000}, "Failed to send request to Google Drive << https://"},
        {&kOneDriveRestPolicy, -666, {1000, 4000}, "Transfer error 7: "},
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

// A request that cannot be set up never reaches the network: every
// service fails it at once, with a line of its own and no repetition.
TEST_F(RestClientTest, ARequestThatNeverRanFails) {
    struct Setup {
        const char* name;
        const char* reason;
        void (*fill)(CHttpRequest&, const std::string& url);
    };
    const Setup setups[] = {
        {"empty address", "the address is empty", [](CHttpRequest&, const std::string&) {}},
        {"missing CA file", "the CA file /nonexistent/ca.pem is missing",
         [](CHttpRequest& r, const std::string& url) {
             r.m_strUrl = url;
             r.m_strCAFile = "/nonexistent/ca.pem";
         }},
        {"response file not opened", "the response file cannot be opened",
         [](CHttpRequest& r, const std::string& url) {
             r.m_strUrl = url;
             r.m_strResponseFile = "/nonexistent/folder/answer.bin";
         }},
    };
    const RestPolicy* policies[] = {&kDropboxRestPolicy, &kGoogleRestPolicy, &kOneDriveRestPolicy};
    for (const RestPolicy* policy : policies) {
        for (const Setup& setup : setups) {
            SCOPED_TRACE(std::string(policy->serviceName) + ": " + setup.name);
            {
                std::lock_guard<std::mutex> g(captured.lock);
                captured.logs.clear();
            }
            fake->ClearRequests();
            TestClient client(*policy);
            std::vector<int64_t> sleeps;
            client.SetSleeper([&](int64_t ms) { sleeps.push_back(ms); });
            CHttpRequest request;
            client.PrepareRequest(request, true);
            setup.fill(request, fake->Url(kHost, "/json"));
            EXPECT_FALSE(client.SendRequest(request, "Op", u"arg"));
            EXPECT_EQ(client.m_nCurlError, eHttpNotSent);
            EXPECT_EQ(client.m_nHttpStatus, policy->unanswered);
            EXPECT_TRUE(sleeps.empty());
            EXPECT_TRUE(fake->Requests(kHost).empty());
            EXPECT_TRUE(Logged(std::string(policy->serviceName) + " request not sent << ")) << setup.name;
            EXPECT_TRUE(Logged(setup.reason)) << setup.reason;
            EXPECT_FALSE(Logged("rror 0: "));
        }
    }
}

// A stalled answer ends its attempt once less than the low-speed limit
// arrived for the configured time; the attempt fails as a transfer error
// and the service's repeat rules send the request again.
TEST_F(RestClientTest, AStalledAnswerFailsItsAttemptAndIsRepeated) {
    ASSERT_TRUE(LoadConfiguration(fake->ConfigurationJson(",\"RequestLowSpeedTime\":1")));
    const RestPolicy* policies[] = {&kDropboxRestPolicy, &kGoogleRestPolicy, &kOneDriveRestPolicy};
    for (const RestPolicy* policy : policies) {
        SCOPED_TRACE(policy->serviceName);
        fake->ClearRequests();
        fake->AddFault(kHost, Fault::Stall().On("GET", "/json"));
        TestClient client(*policy);
        std::vector<int64_t> sleeps;
        client.SetSleeper([&](int64_t ms) { sleeps.push_back(ms); });
        CHttpRequest request;
        client.PrepareRequest(request, true);
        EXPECT_EQ(request.m_nLowSpeedTimeSec, 1);
        request.m_strUrl = fake->Url(kHost, "/json");
        EXPECT_TRUE(client.SendRequest(request));
        fake->ReleaseStalls();
        EXPECT_EQ(client.m_strResponse, "{\"ok\":1}");
        EXPECT_EQ(sleeps, std::vector<int64_t>{policy->backoffUnitMs});
        EXPECT_TRUE(Logged(StrFormat(policy->transferError, 28, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT))));
    }
}

TEST(RestRetryAfter, SecondsAndDatesCapped) {
    const int64_t now = 1797436800;  // Wed, 16 Dec 2026 16:00:00 GMT
    struct Case {
        const char* value;
        int64_t ms;
    };
    const Case cases[] = {
        {"7", 7000},
        {" 0 ", 0},
        {"300", 300000},
        {"301", 300000},
        {"99999999999999999999", 300000},
        {"Wed, 16 Dec 2026 16:00:30 GMT", 30000},
        {"Wednesday, 16-Dec-26 16:01:00 GMT", 60000},
        {"Wed Dec 16 16:00:05 2026", 5000},
        {"Wed, 16 Dec 2026 15:00:00 GMT", 0},  // already past
        {"Thu, 17 Dec 2026 16:00:00 GMT", 300000},
        {"", -1},
        {"soon", -1},
        {"-5", -1},
        {"Wed, 16 Dec 2026 16:00:30", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(CRestClientBase::RetryAfterMs(c.value, now), c.ms) << c.value;
}

// 429 and 503 wait what "Retry-After" asks for, on every service; the
// owner's stop ends the wait and the request.
TEST_F(RestClientTest, RetryAfterIsWaitedAndAStopEndsTheWait) {
    struct Case {
        const char* name;
        const RestPolicy* policy;
        Fault fault;
        bool stop;
        std::vector<int64_t> waits;
        bool ok;
        int curlError;
        size_t requests;
    };
    const Case cases[] = {
        {"Dropbox 429 for 7 s", &kDropboxRestPolicy, Fault::Status(429, "{}", {{"Retry-After", "7"}}), false, {7000},
         true, 0, 2},
        {"Google 503 for 7 s", &kGoogleRestPolicy, Fault::Status(503, "{}", {{"Retry-After", "7"}}), false, {7000},
         true, 0, 2},
        {"OneDrive 503 until a date", &kOneDriveRestPolicy,
         Fault::Status(503, "{}", {{"retry-after", "Wed, 16 Dec 2026 16:00:20 GMT"}}), false, {20000}, true, 0, 2},
        {"OneDrive 429 for an hour, capped", &kOneDriveRestPolicy, Fault::Status(429, "{}", {{"Retry-After", "3600"}}),
         false, {300000}, true, 0, 2},
        {"Google 429 stopped while waiting", &kGoogleRestPolicy, Fault::Status(429, "{}", {{"Retry-After", "60"}}),
         true, {60000}, false, 42, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake->ClearFaults();
        fake->ClearRequests();
        fake->AddFault(kHost, c.fault);
        TestClient client(*c.policy);
        client.m_nowSeconds = [] { return int64_t{1797436800}; };
        std::vector<int64_t> waits;
        client.SetWaiter([&](int64_t ms) {
            waits.push_back(ms);
            return !c.stop;
        });
        CHttpRequest request;
        client.PrepareRequest(request, true);
        request.m_strUrl = fake->Url(kHost, "/json");
        EXPECT_EQ(client.SendRequest(request), c.ok);
        EXPECT_EQ(waits, c.waits);
        EXPECT_EQ(client.m_nCurlError, c.curlError);
        EXPECT_EQ(fake->Requests(kHost).size(), c.requests);
    }
}

// The default wait ends as soon as the owner's poll answers -1, long
// before the 300 seconds asked for.
TEST_F(RestClientTest, TheDefaultWaitEndsOnTheOwnersStop) {
    fake->AddFault(kHost, Fault::Status(429, "{}", {{"Retry-After", "300"}}));
    TestClient client(kGoogleRestPolicy);
    struct Owner {
        std::atomic<int> answered{0};
        static int Callback(int event, unsigned lo, int, void* context) {
            auto* self = static_cast<Owner*>(context);
            // The attempt runs; the stop comes once the 429 is in.
            if (event == eTransferFinished && lo == 429) self->answered = 1;
            return event == eTransferPoll && self->answered ? -1 : 0;
        }
    } owner;
    client.m_pfnTransferStatus = &Owner::Callback;
    client.m_pTransferStatusContext = &owner;
    CHttpRequest request;
    client.PrepareRequest(request, true);
    request.m_strUrl = fake->Url(kHost, "/json");
    EXPECT_FALSE(client.SendRequest(request));
    EXPECT_EQ(client.m_nCurlError, CURLE_ABORTED_BY_CALLBACK);
    EXPECT_EQ(fake->Requests(kHost).size(), 1u);
}

// A 401 on a service that renews tokens: the token is renewed once and
// the request sent again with it; the drive hears only a 401 that stands.
TEST_F(RestClientTest, ARefusedTokenIsRenewedOnceAndTheRequestRepeated) {
    struct Case {
        const char* name;
        const RestPolicy* policy;
        int refusals;
        bool renewal;  // what the renewal answers
        bool ok;
        int status;
        int renewals;
        size_t requests;
        int heard401;  // 103 events with 401 the drive got
    };
    const std::string refused = "{\"error\":{\"code\":401}}";
    const Case cases[] = {
        {"Google: one 401", &kGoogleRestPolicy, 1, true, true, 200, 1, 2, 0},
        {"OneDrive: one 401", &kOneDriveRestPolicy, 1, true, true, 200, 1, 2, 0},
        {"Google: the new token refused too", &kGoogleRestPolicy, 2, true, false, 401, 1, 2, 1},
        {"OneDrive: no new token", &kOneDriveRestPolicy, 1, false, false, 401, 1, 1, 1},
        {"Dropbox: one 401", &kDropboxRestPolicy, 1, true, true, 200, 1, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake->ClearFaults();
        fake->ClearRequests();
        fake->AddFault(kHost, Fault::Status(401, refused).Times(c.refusals));
        TestClient client(*c.policy);
        client.SetSleeper([](int64_t) {});
        client.m_strAccessToken = u"old";
        int renewals = 0;
        client.m_renewToken = [&] {
            ++renewals;
            if (c.renewal) client.m_strAccessToken = u"new";
            return c.renewal;
        };
        DriveEvents drive;
        client.m_pfnTransferStatus = &DriveEvents::Callback;
        client.m_pTransferStatusContext = &drive;
        CHttpRequest request;
        client.PrepareRequest(request, true);
        request.m_strUrl = fake->Url(kHost, "/json");
        EXPECT_EQ(client.SendRequest(request), c.ok);
        EXPECT_EQ(client.m_nHttpStatus, c.status);
        EXPECT_EQ(renewals, c.renewals);
        const auto sent = fake->Requests(kHost);
        ASSERT_EQ(sent.size(), c.requests);
        EXPECT_EQ(sent[0].Header("Authorization"), "Bearer old");
        if (sent.size() > 1) {
            EXPECT_EQ(sent[1].Header("Authorization"), "Bearer new");
        }
        if (!c.ok) {
            EXPECT_EQ(client.m_strResponse, refused);
        }
        int heard = 0;
        for (const auto& [event, value] : drive.seen) heard += event == eTransferFinished && value == 401;
        EXPECT_EQ(heard, c.heard401);
    }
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
    // Under 1 byte a second for 60 seconds ends an attempt.
    EXPECT_EQ(request.m_nLowSpeedLimit, 1);
    EXPECT_EQ(request.m_nLowSpeedTimeSec, 60);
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
