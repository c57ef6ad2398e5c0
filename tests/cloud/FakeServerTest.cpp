// The loopback fakes themselves: each fault as libcurl sees it, the strict
// switch, stalls that end with the fake, no thread left behind, tokens and
// the account store.
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "cloud/HttpRequest.h"
#include "fakecloud/FakeServer.h"
#include "support/ClosedPort.h"

using fakecloud::AccountStore;
using fakecloud::FakeCloudTest;
using fakecloud::FakeRequest;
using fakecloud::FakeResponse;
using fakecloud::FakeServer;
using fakecloud::Fault;
using fakecloud::LoggedRequest;

namespace {

// Every request made through Fetch goes to this one listener. The Dropbox listener appears only
// where a test shows that faults and logs are kept per listener.
constexpr EndpointHost kHost = EndpointHost::GoogleApi;

// Linux keeps one entry per thread of the process in this directory. Names starting with a dot are
// skipped, so "." and ".." do not count. If the directory can't be opened the result is 0, and the
// test's check for more threads than before then fails instead of passing unnoticed.
int ThreadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// The 2000 bytes of /text are more than the 500 and 100 that the faults let through, so a cut or
// shortened answer shows in its size. /sink answers with the number of body bytes it received: 15
// bytes give {"got":15}.
void InstallEcho(FakeServer& fake) {
    fake.Route(kHost, "GET", "/text", [](const FakeRequest&, FakeResponse& res) {
        res.body = std::string(2000, 't');
        res.contentType = "text/plain";
    });
    fake.Route(kHost, "POST", "/sink", [](const FakeRequest& req, FakeResponse& res) {
        res.Json(200, "{\"got\":" + std::to_string(req.body.size()) + "}");
    });
}

// Fetch fills this by position, so the order of the fields must match its return line. A
// value-initialised Outcome reads as a failure with status 0.
struct Outcome {
    bool ok;
    int result;
    int status;
    std::string body;
    // Tests look names up with operator[]: a header that did not arrive gives an empty string and
    // fails the comparison.
    std::map<std::string, std::string> headers;
};

// The body is sent for POST only and is handed over as a pointer, so the caller's string has to
// live until Perform returns. A temporary argument does, as it lasts to the end of the calling
// expression.
Outcome Fetch(FakeServer& fake, const std::string& method, const std::string& path, const std::string& body = {}) {
    CHttpRequest r;
    std::string text;
    r.m_strUrl = fake.Url(kHost, path);
    r.m_pstrResponse = &text;
    // Off, so that an answer such as 429 counts as a finished transfer and its status and body can
    // be compared.
    r.m_bFailOnError = false;
    r.m_bVerifyPeer = true;
    // Peer verification stays on; the fake's own CA file is what lets its certificate pass.
    r.m_strCAFile = fake.CAFile();
    if (method == "POST") {
        r.m_pBody = body.data();
        r.m_nBodySize = static_cast<int64_t>(body.size());
    }
    const bool ok = r.Perform();
    return {ok, r.m_nResult, r.m_nHttpStatus, text, r.m_mapResponseHeaders};
}

class FakeServerTest : public FakeCloudTest {
protected:
    // The base sets up first, because the routes are added to the server that fake points to.
    void SetUp() override {
        FakeCloudTest::SetUp();
        InstallEcho(*fake);
    }
};

TEST_F(FakeServerTest, EachFaultAsLibcurlSeesIt) {
    // With 2 MiB to send and a cut after 1000 bytes, the client is most likely still writing when
    // the connection ends.
    const std::string big(2 * 1024 * 1024, 'b');
    struct Case {
        const char* name;
        Fault fault;
        std::string method, path;
        bool ok;
        // libcurl's codes: 0 is success, 18 a partial transfer, 52 no answer at all, 55 a send
        // error and 56 a receive error. A broken connection can surface as more than one of them,
        // depending on what libcurl notices first.
        std::vector<int> results;  // any of these
        // 0 is a real expectation, meaning no status line arrived, as in the row for the dropped
        // request. That is why "not checked" needs a negative value.
        int status;  // -1: not checked
        // Counts what reached the caller even when the transfer failed: the cut answer fails, yet
        // leaves status 200 and 500 of the 2000 bytes. The 21 of the first row is the length of
        // its JSON text.
        size_t bodyBytes;
    };
    const Case cases[] = {
        {"status with headers", Fault::Status(429, "{\"error\":\"slow down\"}", {{"Retry-After", "7"}}), "GET",
         "/text", true, {0}, 429, 21},
        {"503", Fault::Status(503, "busy"), "GET", "/text", true, {0}, 503, 4},
        {"part of the body, then close", Fault::CutBody(500), "GET", "/text", false, {18, 56}, 200, 500},
        {"short but complete answer", Fault::ShortBody(100), "GET", "/text", true, {0}, 200, 100},
        {"chunked answer", Fault::Chunked(), "GET", "/text", true, {0}, 200, 2000},
        {"dropped without an answer", Fault::Drop(), "GET", "/text", false, {52}, 0, 0},
        {"request body cut", Fault::CutRequest(1000), "POST", "/sink", false, {52, 55, 56}, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts with no faults and an empty log, so its own fault is the one that acts
        // and the count of one request below holds.
        fake->ClearFaults();
        fake->ClearRequests();
        fake->AddFault(kHost, c.fault);
        const Outcome out = Fetch(*fake, c.method, c.path, c.method == "POST" ? big : std::string());
        EXPECT_EQ(out.ok, c.ok);
        EXPECT_NE(std::find(c.results.begin(), c.results.end(), out.result), c.results.end()) << out.result;
        if (c.status >= 0) {
            EXPECT_EQ(out.status, c.status);
        }
        EXPECT_EQ(out.body.size(), c.bodyBytes);
        // One logged request per row shows two things: the request object does not repeat a failed
        // request by itself, and the fake logs even those it drops or cuts.
        ASSERT_EQ(fake->Requests(kHost).size(), 1u);
    }
    // The header of the 429 passes through, the chunked answer is chunked.
    fake->ClearFaults();
    fake->AddFault(kHost, Fault::Status(429, "", {{"Retry-After", "7"}}));
    EXPECT_EQ(Fetch(*fake, "GET", "/text").headers["Retry-After"], "7");
    // No clearing is needed here: the 429 was used up by the single fetch before it.
    fake->AddFault(kHost, Fault::Chunked());
    EXPECT_EQ(Fetch(*fake, "GET", "/text").headers["Transfer-Encoding"], "chunked");
    // A request cut after 1000 body bytes reached the route's listener with them.
    fake->ClearRequests();
    fake->AddFault(kHost, Fault::CutRequest(1000));
    Fetch(*fake, "POST", "/sink", big);
    ASSERT_EQ(fake->Requests(kHost).size(), 1u);
    EXPECT_EQ(fake->Requests(kHost)[0].body.size(), 1000u);
    EXPECT_TRUE(fake->Requests(kHost)[0].dropped);
}

TEST_F(FakeServerTest, ClosedPortGivesCouldNotConnect) {
    const testsupport::ClosedPort closed;
    // Port 0 is not a port one can connect to, so the test would prove nothing with it.
    ASSERT_NE(closed.Port(), 0);
    const std::string url = closed.Url("/text");
    CHttpRequest r;
    std::string text;
    r.m_strUrl = url;
    r.m_pstrResponse = &text;
    EXPECT_FALSE(r.Perform());
    // 7 is libcurl's CURLE_COULDNT_CONNECT.
    EXPECT_EQ(r.m_nResult, 7);
}

TEST_F(FakeServerTest, FaultsMatchMethodPathAndCount) {
    // The second and third GET of /text answer 500; POSTs and other paths pass.
    fake->AddFault(kHost, Fault::Status(500).On("GET", "/te.t").Nth(2).Times(2));
    // Only requests that match method and path are counted. This GET is the first and passes; the
    // POST and /other in between do not advance the count, so the next two GETs are the second and
    // third and get 500, and the fourth passes again. The path is a pattern: the dot in /te.t
    // stands for the x.
    EXPECT_EQ(Fetch(*fake, "GET", "/text").status, 200);
    EXPECT_EQ(Fetch(*fake, "POST", "/sink", "x").status, 200);
    // No route exists for this path, so the 404 is the fake's own answer and not the fault's.
    EXPECT_EQ(Fetch(*fake, "GET", "/other").status, 404);
    EXPECT_EQ(Fetch(*fake, "GET", "/text").status, 500);
    EXPECT_EQ(Fetch(*fake, "GET", "/text").status, 500);
    EXPECT_EQ(Fetch(*fake, "GET", "/text").status, 200);
    // Listeners have faults of their own.
    fake->AddFault(EndpointHost::DropboxApi, Fault::Status(503).Times(-1));
    EXPECT_EQ(Fetch(*fake, "GET", "/text").status, 200);
}

TEST_F(FakeServerTest, RequestLogHoldsWhatWasSent) {
    CHttpRequest r;
    std::string text;
    const std::string body = "{\"path\":\"/a b\"}";
    r.m_strUrl = fake->Url(kHost, "/sink?x=1&y=%20z");
    r.m_pstrResponse = &text;
    // The request keeps a pointer to the 15 bytes of body, which stays in scope past Perform.
    r.m_pBody = body.data();
    r.m_nBodySize = static_cast<int64_t>(body.size());
    r.AddHeader("Content-Type: application/json");
    r.AddHeader("Quillmere-TokenType: GDrive");
    ASSERT_TRUE(r.Perform());
    EXPECT_EQ(text, "{\"got\":15}");
    const auto log = fake->Requests(kHost);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "POST");
    // The target is logged as sent, with its query and %20 undecoded, while path ends before the
    // question mark.
    EXPECT_EQ(log[0].target, "/sink?x=1&y=%20z");
    EXPECT_EQ(log[0].path, "/sink");
    EXPECT_EQ(log[0].body, body);
    EXPECT_EQ(log[0].connection, 1);
    // Names keep their case and are found without it.
    bool exact = false;
    for (const auto& [name, value] : log[0].headers) exact |= name == "Quillmere-TokenType" && value == "GDrive";
    EXPECT_TRUE(exact);
    EXPECT_EQ(log[0].Header("quillmere-tokentype"), "GDrive");
    EXPECT_TRUE(fake->Requests(EndpointHost::DropboxApi).empty());
}

TEST_F(FakeServerTest, StrictSwitchRefusesChunkedAndRepeatedLengths) {
    fake->SetStrict(true);
    struct Case {
        const char* name;
        // Extra header lines given to libcurl. The two equal lengths stay two separate lines,
        // which is the case that row is about.
        std::vector<std::string> headers;
        bool chunked;
        // The reason the fake logs for turning the request down. An empty text means accepted, and
        // the expected status follows from it: 200 if empty, otherwise 400.
        std::string refused;
    };
    const Case cases[] = {
        {"chunked", {"Transfer-Encoding: chunked"}, true, "chunked coding"},
        {"chunked with a length", {"Transfer-Encoding: chunked", "Content-Length: 5"}, true,
         "chunked coding with Content-Length"},
        {"two lengths", {"Content-Length: 5", "Content-Length: 5"}, false, "two Content-Length"},
        {"one length", {}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake->ClearRequests();
        // Plain libcurl: the request object never sends such a thing.
        CURL* h = curl_easy_init();
        ASSERT_NE(h, nullptr);
        curl_slist* list = nullptr;
        for (const std::string& line : c.headers) list = curl_slist_append(list, line.c_str());
        const std::string url = fake->Url(kHost, "/sink");
        // Only collects the answer: without a write function libcurl would print it to standard
        // output.
        std::string answer;
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_CAINFO, fake->CAFile().c_str());
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "hello");
        // 5 is the length of "hello". For the chunked rows the size is left unset, and libcurl
        // measures the string itself.
        if (!c.chunked) curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 5L);
        // The plus turns the lambda into a plain function pointer, which a variadic call such as
        // curl_easy_setopt needs. The callback must return the full byte count, as libcurl treats
        // any other number as a write error and aborts.
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* out) {
            static_cast<std::string*>(out)->append(d, s * n);
            return s * n;
        });
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
        // A refusal with 400 is still a completed transfer for libcurl, so every row expects
        // success here.
        EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        // libcurl keeps the list by pointer, so it is freed only after the transfer. List and
        // handle go before the assertion below, which would leave the function early.
        curl_slist_free_all(list);
        curl_easy_cleanup(h);
        const auto log = fake->Requests(kHost);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].refused, c.refused);
        EXPECT_EQ(status, c.refused.empty() ? 200 : 400);
    }
}

TEST_F(FakeServerTest, StallsEndWhenReleasedOrWithTheFake) {
    // One stall for each of the two client threads below.
    fake->AddFault(kHost, Fault::Stall().Times(2));
    Outcome first{}, second{};
    // Fetch blocks while the fake stalls, so it runs in its own thread. Its result is read only
    // after the join.
    std::thread released([&] { first = Fetch(*fake, "GET", "/text"); });
    // Waiting first makes the order certain: a release that came before the request had stalled
    // would have nothing to release.
    EXPECT_TRUE(fake->WaitForStalled(1));
    fake->ReleaseStalls();
    released.join();
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.status, 200);
    // A released stall goes on to the route's normal answer, with all 2000 bytes.
    EXPECT_EQ(first.body.size(), 2000u);

    std::thread stopped([&] { second = Fetch(*fake, "GET", "/text"); });
    EXPECT_TRUE(fake->WaitForStalled(1));
    // Stopping the fake ends the stalled request without an answer, hence the failure and status
    // 0. It must come before the join, which would otherwise wait for that request.
    fake->Stop();
    stopped.join();
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.status, 0);
}

// A plain TEST and not the fixture, so that this server's whole life, from construction to
// destruction, falls between the two counts.
TEST(FakeServerThreads, NoThreadIsLeft) {
    // A sanitizer starts a helper thread of its own with the first thread
    // made: let that happen before counting.
    std::thread([] {}).join();
    const int before = ThreadCount();
    {
        FakeServer fake;
        fake.Start();
        InstallEcho(fake);
        fake.AddFault(kHost, Fault::Stall().On("GET", "/text"));
        EXPECT_GT(ThreadCount(), before);
        Outcome out{};
        std::thread client([&] { out = Fetch(fake, "GET", "/text"); });
        EXPECT_TRUE(fake.WaitForStalled(1));
        // While the GET hangs, a POST is still answered: a stalled request does not hold up the
        // others.
        EXPECT_EQ(Fetch(fake, "POST", "/sink", "abc").status, 200);
        fake.Stop();
        client.join();
        EXPECT_FALSE(out.ok);
    }
    // Compared only after the block, when the client thread is joined and the server is destroyed.
    EXPECT_EQ(ThreadCount(), before);
}

TEST(FakeServerParts, TokensAndAccounts) {
    fakecloud::TokenRegistry tokens;
    const std::string a = tokens.Issue("alice");
    const std::string b = tokens.Issue("bob");
    EXPECT_NE(a, b);
    LoggedRequest req;
    req.headers = {{"Authorization", "Bearer " + a}};
    EXPECT_EQ(tokens.CheckBearer(req), "alice");
    tokens.Expire(a);
    // An empty account name means refused; an expired token, an unknown one and a header without
    // the Bearer scheme give the same result.
    EXPECT_EQ(tokens.CheckBearer(req), "");
    EXPECT_FALSE(tokens.IsValid(a));
    EXPECT_TRUE(tokens.IsValid(b));
    req.headers = {{"Authorization", "Bearer nonsense"}};
    EXPECT_EQ(tokens.CheckBearer(req), "");
    // Token b is still valid, so the refusal comes from the missing scheme alone.
    req.headers = {{"Authorization", b}};
    EXPECT_EQ(tokens.CheckBearer(req), "");  // not a bearer header
    // Expiring a token does not take it off the list of those issued.
    EXPECT_EQ(tokens.AllIssued().size(), 2u);

    AccountStore store;
    store.MakeFolder("/Apps");
    store.PutFile("/Apps/a.txt", "hello");
    store.PutFile("/Apps/sub/b.bin", std::string(10, 'x'));
    // Shares the text "/Apps" but lies outside that folder, so it must be missing from the
    // folder's children and outlive its removal.
    store.PutFile("/Appsx", "1");
    store.SetExtraUsed(5000000000LL);
    // 16 is the sum of the stored files: 5 bytes of "hello", 10 of b.bin and 1 of /Appsx. The
    // extra amount exceeds 32 bits.
    EXPECT_EQ(store.Used(), 5000000000LL + 16);
    const auto children = store.Children("/Apps");
    ASSERT_EQ(children.size(), 1u);  // "sub" was never made a folder: only a.txt is a child
    EXPECT_EQ(children[0].first, "/Apps/a.txt");
    EXPECT_EQ(store.Get("/Apps/a.txt")->bytes, "hello");
    // Removing a folder takes everything beneath it, also b.bin, whose own folder was never made.
    // A second removal finds nothing and returns false.
    EXPECT_TRUE(store.Remove("/Apps"));
    EXPECT_FALSE(store.Get("/Apps/sub/b.bin").has_value());
    EXPECT_TRUE(store.Get("/Appsx").has_value());
    EXPECT_FALSE(store.Remove("/Apps"));
}

}  // namespace
