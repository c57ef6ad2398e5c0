// CHttpRequest over TLS against the loopback HTTPS fakes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "cloud/HttpRequest.h"
#include "fakecloud/FakeServer.h"
#include "platform/Time.h"
#include "support/TempDir.h"

using fakecloud::FakeCloudTest;
using fakecloud::FakeRequest;
using fakecloud::FakeResponse;
using fakecloud::FakeServer;
using fakecloud::Fault;
using fakecloud::LoggedRequest;
using testsupport::ReadFile;
using testsupport::TempDir;

namespace {

// The routes, faults, URLs and log checks below all name this one host, so its request and
// connection counts cover the whole traffic of a case.
constexpr EndpointHost kHost = EndpointHost::DropboxContent;

// The letters step by 7 and shift by one more every 251 bytes, so a lost or misplaced block shows
// up in a comparison. Position 1 gives 'h'; position 251 gives 1757 + 1 = 1758, which is 16 modulo
// 26, so 'q' where the plain step would give 'p'.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// The transfer events a request reported, and the answers it got.
struct Events {
    std::vector<std::pair<int, int64_t>> seen;
    // 0 lets the transfer go on and -1 stops it.
    int pollAnswer = 0;
    // 1 asks for the failed request to be repeated; 0 lets the failure stand.
    int errorAnswer = 0;
    // Static, so that it fits a plain function pointer; the object comes back through the context
    // pointer, which must point at a live Events while Perform runs.
    static int Callback(int event, unsigned lo, int hi, void* context) {
        auto* self = static_cast<Events*>(context);
        // The value arrives in two 32-bit halves. Making the high half unsigned before widening
        // keeps its sign from spreading: hi 1 and lo 0 give 4294967296, and two halves with all
        // bits set give -1.
        const int64_t value = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(hi)) << 32) | lo);
        self->seen.emplace_back(event, value);
        if (event == eTransferPoll) return self->pollAnswer;
        if (event == eTransferError) return self->errorAnswer;
        return 0;
    }
    int Count(int event) const {
        int n = 0;
        for (const auto& [e, v] : seen) n += e == event;
        return n;
    }
};

// The idle clock of the stall case: ten seconds pass once the fake holds
// the stalled request, so the time-out strikes on the next progress call.
std::atomic<FakeServer*> g_stallFake{nullptr};
// The clock hook takes no context, so the fake is found through the global. With no fake set, or
// nothing stalled yet, this is the real clock, and time spent connecting is not stretched.
int64_t StallClock() {
    FakeServer* fake = g_stallFake.load();
    return platform::TickMs() + ((fake && fake->Stalled() > 0) ? 10000 : 0);
}

// A file of 1000 bytes that honours "Range: bytes=N-".
void RouteFile(FakeServer& fake, const std::string& content) {
    // The handler keeps its own copy of the content, since InstallRoutes passes a temporary that
    // is gone before the first request.
    fake.Route(kHost, "GET", "/file", [content](const FakeRequest& req, FakeResponse& res) {
        const std::string range = req.Header("Range");
        if (range.empty()) {
            res.body = content;
            return;
        }
        // Skips the six characters of "bytes=" and lets stoul stop at the dash, so "bytes=400-"
        // gives 400.
        const size_t from = std::stoul(range.substr(6));
        res.status = 206;
        // The last position is inclusive, hence the minus one: from 400 in 1000 bytes this reads
        // "bytes 400-999/1000".
        res.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                      std::to_string(content.size() - 1) + "/" +
                                                      std::to_string(content.size()));
        res.body = content.substr(from);
    });
}

// A folder of its own for each case, inside one temporary folder.
struct CaseDir {
    // Just a name: the folder itself is made by the loop in Table and lies inside that test's
    // TempDir.
    std::string path;
    std::string operator/(std::string_view name) const { return path + "/" + std::string(name); }
};

// References to the locals of one pass of the table loop, so that fill and check work on the same
// objects. Nothing may keep a Context past that pass.
struct Context {
    FakeServer& fake;
    CaseDir& dir;
    CHttpRequest& request;
    Events& events;
    std::string& text;
    std::vector<char>& buffer;
    CURLHOLDER& holder;
};

// The loop calls fill, runs Perform, compares its return value with ok and m_nResult with result,
// then calls check. A false ok with result 0 marks a failure in set-up. The members are
// std::function because some lambdas capture the upload text.
struct Case {
    const char* name;
    std::function<void(Context&)> fill;
    bool ok;
    int result;
    std::function<void(Context&)> check;
};

void InstallRoutes(FakeServer& fake) {
    // Eleven bytes, one more than the capacity the first case declares.
    fake.Route(kHost, "GET", "/eleven", [](const FakeRequest&, FakeResponse& res) { res.body = "0123456789A"; });
    fake.Route(kHost, "GET", "/hello", [](const FakeRequest&, FakeResponse& res) { res.body = "hello world"; });
    // Answers POST and PUT alike; the echoed method and body size tell the test which one arrived
    // and whether it was complete.
    fake.Route(kHost, "", "/up", [](const FakeRequest& req, FakeResponse& res) {
        res.body = req.method + " " + std::to_string(req.body.size());
    });
    RouteFile(fake, Pattern(1000));
}

class HttpTransferTest : public FakeCloudTest {
protected:
    // Every case starts on fresh listeners, with the settings pointing at them.
    void Fresh() {
        // Cleared before the old fake is replaced, because StallClock would otherwise follow a
        // pointer to a destroyed server.
        g_stallFake = nullptr;
        fake->Stop();
        fake = std::make_unique<FakeServer>();
        fake->Start();
        InstallRoutes(*fake);
        // Loaded after Start, when the new listeners exist. It also replaces the settings that a
        // previous case loaded for itself.
        ASSERT_TRUE(LoadConfiguration(fake->ConfigurationJson()));
    }
    void TearDown() override {
        // The pointer has to go before the base class takes the fake down.
        g_stallFake = nullptr;
        FakeCloudTest::TearDown();
    }
};

TEST_F(HttpTransferTest, Table) {
    // Declared ahead of the table because its lambdas capture this text by reference and the
    // requests point into it.
    const std::string upload = Pattern(300000);
    const Case cases[] = {
        {"fixed sink of 10 given 11",
         [](Context& c) {
             c.request.m_strUrl = c.fake.Url(kHost, "/eleven");
             c.request.m_pBuffer = c.buffer.data();
             // The buffer really holds 64 bytes, so the declared capacity is what stops the
             // eleventh byte, and an overrun would still land inside the buffer.
             c.request.m_nBufferCapacity = 10;
             c.events.errorAnswer = 1;  // asked to repeat: an overflow is never repeated
         },
         false, eHttpSinkOverflow,
         [](Context& c) {
             EXPECT_EQ(c.fake.Requests(kHost).size(), 1u);
             // The error event is not even raised, so the callback's 1 is never returned.
             EXPECT_EQ(c.events.Count(eTransferError), 0);
         }},
        {"poll answered -1",
         [](Context& c) {
             c.request.m_strUrl = c.fake.Url(kHost, "/hello");
             c.request.m_pstrResponse = &c.text;
             c.events.pollAnswer = -1;
             // The callback would agree to a repeat, which shows that a stop asked for by the poll
             // is final and does not lead to an error event.
             c.events.errorAnswer = 1;
         },
         false, 42,
         [](Context& c) {
             // The poll may stop the transfer before or after the request reaches the fake, so
             // zero and one are both right. The finished event comes exactly once either way.
             EXPECT_LE(c.fake.Requests(kHost).size(), 1u);
             EXPECT_LE(c.fake.Connections(kHost), 1);
             EXPECT_EQ(c.events.Count(eTransferError), 0);
             EXPECT_EQ(c.events.Count(eTransferFinished), 1);
         }},
        {"error answered 1 repeats from the stored count",
         [](Context& c) {
             // The fault hits one request: the first answer breaks off after 400 of 1000 bytes and
             // the repeat is served normally.
             c.fake.AddFault(kHost, Fault::CutBody(400).On("GET", "/file"));
             c.request.m_strUrl = c.fake.Url(kHost, "/file");
             c.request.m_pstrResponse = &c.text;
             c.request.m_bResumeOnRetry = true;
             c.events.errorAnswer = 1;
         },
         true, 0,
         [](Context& c) {
             // 400 bytes from the first answer and 600 from the second. A repeat that ignored the
             // stored count would leave 1400.
             EXPECT_EQ(c.text, Pattern(1000));
             const auto log = c.fake.Requests(kHost);
             ASSERT_EQ(log.size(), 2u);
             EXPECT_FALSE(log[0].HasHeader("Range"));
             EXPECT_EQ(log[1].Header("Range"), "bytes=400-");
             // The offset keeps its value after success, and the status is that of the last
             // answer, 206 and not the first one's 200.
             EXPECT_EQ(c.request.m_nResumeOffset, 400);
             EXPECT_EQ(c.request.m_nHttpStatus, 206);
             EXPECT_EQ(c.events.Count(eTransferError), 1);
             ASSERT_FALSE(c.events.seen.empty());
         }},
        {"error answered 1 without resume starts again",
         [](Context& c) {
             c.fake.AddFault(kHost, Fault::CutBody(400).On("GET", "/file"));
             c.request.m_strUrl = c.fake.Url(kHost, "/file");
             c.text = "kept|";
             c.request.m_pstrResponse = &c.text;
             c.events.errorAnswer = 1;
         },
         true, 0,
         [](Context& c) {
             // The cut answer's bytes are gone; what the caller had stays.
             EXPECT_EQ(c.text, "kept|" + Pattern(1000));
             const auto log = c.fake.Requests(kHost);
             ASSERT_EQ(log.size(), 2u);
             // With m_bResumeOnRetry left alone the repeat asks for the whole file, so the 400
             // bytes already stored have to be dropped first.
             EXPECT_FALSE(log[1].HasHeader("Range"));
         }},
        {"POST with one Content-Length on the strict fake",
         [&upload](Context& c) {
             c.fake.SetStrict(true);
             c.request.m_strUrl = c.fake.Url(kHost, "/up");
             c.request.m_pBody = upload.data();
             c.request.m_nBodySize = static_cast<int64_t>(upload.size());
             c.request.m_pstrResponse = &c.text;
         },
         true, 0,
         [&upload](Context& c) {
             EXPECT_EQ(c.text, "POST 300000");
             const auto log = c.fake.Requests(kHost);
             ASSERT_EQ(log.size(), 1u);
             EXPECT_EQ(log[0].refused, "");
             // HTTP frames a body by its length or by chunks. A second length, or a
             // Transfer-Encoding beside it, would make the end of the body ambiguous, so both are
             // ruled out.
             EXPECT_EQ(log[0].HeaderCount("Content-Length"), 1u);
             EXPECT_EQ(log[0].Header("Content-Length"), "300000");
             EXPECT_FALSE(log[0].HasHeader("Transfer-Encoding"));
             EXPECT_EQ(log[0].body, upload);
         }},
        {"PUT with one Content-Length on the strict fake",
         [&upload](Context& c) {
             c.fake.SetStrict(true);
             c.request.m_strUrl = c.fake.Url(kHost, "/up");
             c.request.m_pBody = upload.data();
             c.request.m_nBodySize = static_cast<int64_t>(upload.size());
             // A body alone is sent as POST; this flag turns the same request into a PUT.
             c.request.m_bPut = true;
             c.request.m_pstrResponse = &c.text;
         },
         true, 0,
         [&upload](Context& c) {
             EXPECT_EQ(c.text, "PUT 300000");
             const auto log = c.fake.Requests(kHost);
             ASSERT_EQ(log.size(), 1u);
             EXPECT_EQ(log[0].HeaderCount("Content-Length"), 1u);
             EXPECT_EQ(log[0].Header("Content-Length"), "300000");
             EXPECT_FALSE(log[0].HasHeader("Transfer-Encoding"));
             EXPECT_EQ(log[0].body, upload);
         }},
        {"an empty PUT body declares 0",
         [](Context& c) {
             c.fake.SetStrict(true);
             // A real pointer with size 0 is still a body, unlike a request given none. It is
             // static because fill returns before Perform uses the pointer.
             static const char nothing[1] = {0};
             c.request.m_strUrl = c.fake.Url(kHost, "/up");
             c.request.m_pBody = nothing;
             c.request.m_nBodySize = 0;
             c.request.m_bPut = true;
             c.request.m_pstrResponse = &c.text;
         },
         true, 0,
         [](Context& c) {
             EXPECT_EQ(c.text, "PUT 0");
             const auto log = c.fake.Requests(kHost);
             ASSERT_EQ(log.size(), 1u);
             // The length has to be stated even when it is zero; leaving the header out would not
             // pass.
             EXPECT_EQ(log[0].Header("Content-Length"), "0");
             EXPECT_FALSE(log[0].HasHeader("Transfer-Encoding"));
         }},
        {"form fields in name order, escaped",
         [](Context& c) {
             c.request.m_strUrl = c.fake.Url(kHost, "/up");
             // Set in the order b, a, so the order in the body must come from the map's sorting
             // and not from the assignments.
             c.request.m_mapParams["b"] = "x y";
             c.request.m_mapParams["a"] = "1";
             c.request.m_pstrResponse = &c.text;
         },
         true, 0,
         [](Context& c) {
             const auto log = c.fake.Requests(kHost);
             ASSERT_EQ(log.size(), 1u);
             EXPECT_EQ(log[0].method, "POST");
             // Parameters without a body become a POST form. "a=1" is 3 bytes, "&" is 1 and
             // "b=x%20y" is 7, which makes the 11 declared. A space is sent as %20, not as a plus
             // sign.
             EXPECT_EQ(log[0].body, "a=1&b=x%20y");
             EXPECT_EQ(log[0].Header("Content-Length"), "11");
         }},
        {"missing CA file",
         [](Context& c) {
             c.request.m_strUrl = c.fake.Url(kHost, "/hello");
             c.request.m_bVerifyPeer = true;
             c.request.m_strCAFile = c.dir / "no-such-ca.pem";
             c.request.m_pstrResponse = &c.text;
         },
         false, 0,
         [](Context& c) {
             EXPECT_EQ(c.request.m_nHttpStatus, 0);
             EXPECT_EQ(c.fake.Connections(kHost), 0);
             // A set-up failure is reported by the return value alone; the transfer callback is
             // not called at all.
             EXPECT_TRUE(c.events.seen.empty());
         }},
        {"missing CA file of the setting",
         [](Context& c) {
             // Here the path comes from the configuration, not from the request, and a missing
             // file fails just as early. The settings of this case last until the next Fresh.
             ASSERT_TRUE(LoadConfiguration("{\"CAFile\":\"" + (c.dir / "gone.pem") + "\"}"));
             c.request.m_strUrl = c.fake.Url(kHost, "/hello");
             c.request.m_pstrResponse = &c.text;
         },
         false, 0, [](Context& c) { EXPECT_EQ(c.fake.Connections(kHost), 0); }},
        {"CA that did not sign the server",
         [](Context& c) {
             c.request.m_strUrl = c.fake.Url(kHost, "/hello");
             c.request.m_bVerifyPeer = true;
             // This file exists, so set-up succeeds and the failure comes in the TLS handshake.
             // That is why the result is not 0 and why the fake logs no request.
             c.request.m_strCAFile = c.fake.UntrustedCAFile();
             c.request.m_pstrResponse = &c.text;
         },
         false, 60, [](Context& c) { EXPECT_TRUE(c.fake.Requests(kHost).empty()); }},
        {"response headers by exact case",
         [](Context& c) {
             c.request.m_strUrl = c.fake.Url(kHost, "/hello");
             c.request.m_pstrResponse = &c.text;
         },
         true, 0,
         [](Context& c) {
             EXPECT_EQ(c.text, "hello world");
             EXPECT_EQ(c.request.GetResponseHeader("Content-Length"), "11");
             // The lookup compares names exactly, so the caller must use the spelling the server
             // sent. The status line is found under "HTTP/1.1" because the header parser cuts it
             // at the first space.
             EXPECT_EQ(c.request.GetResponseHeader("content-length"), "");
             EXPECT_EQ(c.request.GetResponseHeader("HTTP/1.1"), "200 OK");
             EXPECT_EQ(c.request.m_nHttpStatus, 200);
         }},
        {"a body resent after the fake closed the kept-alive connection",
         [&upload](Context& c) {
             c.fake.AddFault(kHost, Fault::CloseAfterAnswer().On("GET", "/hello"));
             std::string first;
             // The first request ends with this lambda, but the shared holder keeps its libcurl
             // handle, and with it the connection the second request tries to reuse.
             CHttpRequest warm;
             warm.m_strUrl = c.fake.Url(kHost, "/hello");
             warm.m_pstrResponse = &first;
             warm.m_pCurlHolder = &c.holder;
             ASSERT_TRUE(warm.Perform());
             ASSERT_EQ(first, "hello world");
             c.request.m_strUrl = c.fake.Url(kHost, "/up");
             c.request.m_pCurlHolder = &c.holder;
             c.request.m_pBody = upload.data();
             c.request.m_nBodySize = static_cast<int64_t>(upload.size());
             c.request.m_pstrResponse = &c.text;
         },
         true, 0,
         [&upload](Context& c) {
             EXPECT_EQ(c.text, "POST 300000");
             const auto log = c.fake.Requests(kHost);
             // The log holds the GET, the POST dropped on connection 1 and the POST sent again on
             // connection 2. The callback's error answer is 0, so the repeat does not come from
             // there, and the second sending has to start the body from its first byte.
             ASSERT_EQ(log.size(), 3u);
             EXPECT_TRUE(log[1].dropped);
             EXPECT_EQ(log[1].connection, 1);
             EXPECT_FALSE(log[2].dropped);
             EXPECT_EQ(log[2].body, upload);
             EXPECT_EQ(log[2].connection, 2);
             EXPECT_EQ(c.fake.Connections(kHost), 2);
         }},
        {"libcurl offers only http/1.1",
         [](Context& c) {
             c.request.m_strUrl = c.fake.Url(kHost, "/hello");
             c.request.m_pstrResponse = &c.text;
             // The offered protocols cannot be seen in the answer, so the test reads them from the
             // verbose log.
             c.request.m_bVerbose = true;
             c.request.m_strVerboseLogFile = c.dir / "verbose.log";
         },
         true, 0,
         [](Context& c) {
             const std::string log = ReadFile(c.dir / "verbose.log");
             EXPECT_NE(log.find("ALPN: offers http/1.1\n"), std::string::npos) << log;
             // Only the ALPN lines: the log's paths hold random letters.
             for (size_t at = log.find("ALPN"); at != std::string::npos; at = log.find("ALPN", at + 1)) {
                 // Should the last line lack a newline, find gives npos and substr still stops at
                 // the end of the log.
                 const std::string line = log.substr(at, log.find('\n', at) - at);
                 EXPECT_EQ(line.find("h2"), std::string::npos) << line;
             }
             EXPECT_EQ(log.find("HTTP/2"), std::string::npos) << log;
             // Searching backwards from position 0 tests for a prefix: the log has to begin with
             // this block heading.
             EXPECT_EQ(log.rfind(".\r\n.\r\n=== CURLINFO_TEXT ===\r\n", 0), 0u);
             EXPECT_NE(log.find(".\r\n.\r\n=== CURLINFO_HEADER_OUT ===\r\nGET /hello HTTP/1.1\r\n"), std::string::npos);
             EXPECT_NE(log.find(".\r\n.\r\n=== CURLINFO_DATA_IN ===\r\nhello world"), std::string::npos);
         }},
        {"idle time-out on a stall",
         [](Context& c) {
             c.fake.AddFault(kHost, Fault::Stall().On("GET", "/hello"));
             g_stallFake = &c.fake;
             c.request.m_strUrl = c.fake.Url(kHost, "/hello");
             c.request.m_pstrResponse = &c.text;
             // The limit is 1 second and StallClock leaps 10000 ms, so the case ends without a
             // real wait.
             c.request.m_nIdleTimeoutSec = 1;
             c.request.m_pfnTickMs = &StallClock;
         },
         false, eHttpIdleTimeout,
         [](Context& c) {
             EXPECT_TRUE(c.request.m_bIdleTimedOut);
             EXPECT_EQ(c.fake.Requests(kHost).size(), 1u);
         }},
        {"response file on a full disk",
         [](Context& c) {
             // /dev/full opens normally and fails writes with "no space left", which stands in for
             // a full disk. The link gives it a name in the case's folder that can be removed.
             ASSERT_EQ(symlink("/dev/full", (c.dir / "full").c_str()), 0);
             c.request.m_strUrl = c.fake.Url(kHost, "/file");
             c.request.m_bReceiveBody = true;
             c.request.m_strResponseFile = c.dir / "full";
         },
         false, eHttpDiskFull,
         [](Context& c) {
             EXPECT_TRUE(c.request.m_bDiskFull);
             struct stat st {};
             // lstat looks at the link itself; stat would follow it to the device and succeed if
             // the link were still there.
             EXPECT_NE(lstat((c.dir / "full").c_str(), &st), 0);  // the failed file is removed
             EXPECT_EQ(c.request.m_nBytesStored, 0);
         }},
        {"response file written whole",
         [](Context& c) {
             c.request.m_strUrl = c.fake.Url(kHost, "/file");
             c.request.m_bReceiveBody = true;
             c.request.m_strResponseFile = c.dir / "out.bin";
         },
         true, 0, [](Context& c) { EXPECT_EQ(ReadFile(c.dir / "out.bin"), Pattern(1000)); }},
        {"status answered as a failure with fail-on-error",
         [](Context& c) {
             c.fake.AddFault(kHost, Fault::Status(503, "busy").On("GET", "/hello"));
             c.request.m_strUrl = c.fake.Url(kHost, "/hello");
             // The 503 makes Perform return false, yet the status stays readable, so a caller can
             // tell it from a transfer that got no answer.
             c.request.m_pstrResponse = &c.text;
         },
         false, 22, [](Context& c) { EXPECT_EQ(c.request.m_nHttpStatus, 503); }},
    };

    TempDir root;
    int number = 0;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Fresh();
        // Folders are numbered from 1, so files left by one case cannot be met by another.
        CaseDir dir{root / std::to_string(++number)};
        ASSERT_EQ(mkdir(dir.path.c_str(), 0700), 0);
        // The holder comes before the request so that it is destroyed after it.
        CURLHOLDER holder;
        CHttpRequest request;
        Events events;
        std::string text;
        std::vector<char> buffer(64);
        request.m_pfnTransferStatus = &Events::Callback;
        request.m_pTransferContext = &events;
        Context c{*fake, dir, request, events, text, buffer, holder};
        tc.fill(c);
        // A failed ASSERT in fill or Fresh leaves just that function, so the loop has to stop here
        // itself and not run Perform on a half-filled request. This ends the whole table.
        if (HasFatalFailure()) return;
        EXPECT_EQ(request.Perform(), tc.ok);
        EXPECT_EQ(request.m_nResult, tc.result);
        tc.check(c);
    }
}

}  // namespace
