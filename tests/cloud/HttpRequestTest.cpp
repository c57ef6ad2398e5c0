// CHttpRequest's text helpers, header parser, sinks, debug filter and
// set-up failures: no network.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cloud/HttpRequest.h"
#include "cloud/ThrottleFakes.h"
#include "cloud/UploadThrottle.h"
#include "core/Configuration.h"
#include "support/TempDir.h"

using testsupport::TempDir;

namespace {

// Each non-empty segment comes back as a slash plus its percent-escaped text, so "a/b/" gives
// "/a/b", "/docs//x" loses its empty segment and "/" gives nothing. A backslash counts as ordinary
// text and becomes %5C.
TEST(HttpRequestTest, EscapePathCutsAtSlashOnly) {
    struct Case {
        std::string path;
        std::string expected;
    };
    const Case cases[] = {
        {"/docs//x", "/docs/x"},
        {"", ""},
        {"/", ""},
        {"a\\b", "/a%5Cb"},
        {"/a/b c", "/a/b%20c"},
        {"a/b/", "/a/b"},
        {"/caf\xC3\xA9/%", "/caf%C3%A9/%25"},
    };
    CHttpRequest request;
    for (const Case& c : cases) {
        EXPECT_EQ(request.EscapePath(std::string_view(c.path)), c.expected) << c.path;
    }
    // The UTF-16 overload escapes the UTF-8 form of the text: U+00E9 is the bytes C3 A9 and so
    // becomes %C3%A9.
    EXPECT_EQ(request.EscapePath(std::u16string_view(u"/Fotos/\u00e9t\u00e9 1")), "/Fotos/%C3%A9t%C3%A9%201");
    EXPECT_EQ(request.EscapePath(std::u16string_view(u"/a\\b")), "/a%5Cb");
    // A high surrogate with no low one after it. The closing 0 is needed because a view built from
    // a plain array runs to the first zero. The valid 'a' is lost too: bad input yields an empty
    // result, not a partial one.
    const char16_t lone[] = {u'a', 0xD800, 0};
    EXPECT_EQ(request.EscapePath(std::u16string_view(lone)), "");  // not valid UTF-16
    EXPECT_EQ(request.Escape(std::u16string_view(lone)), "");
    EXPECT_EQ(request.Escape(std::string_view("x y&z=1")), "x%20y%26z%3D1");
}

// With nMaxUses at 1 the count goes from 0 to 1 to 2, because the limit is compared before the new
// use is added and 1 is not past 1. The third call finds 2, renews the handle and counts itself as
// 1.
TEST(HttpRequestTest, EscapeCountsAsAUseOfTheHolder) {
    CURLHOLDER holder;
    ASSERT_NE(holder.pCurl, nullptr);
    holder.nMaxUses = 1;
    CHttpRequest request;
    // The holder is a local declared before the request, so it outlives the pointer stored here.
    request.m_pCurlHolder = &holder;
    EXPECT_EQ(request.Escape(std::string_view("a b")), "a%20b");
    EXPECT_EQ(request.Escape(std::string_view("a b")), "a%20b");
    EXPECT_EQ(holder.nUses, 2);
    // Past the maximum the handle is renewed and the count starts again.
    EXPECT_EQ(request.EscapePath(std::string_view("/x y")), "/x%20y");
    EXPECT_EQ(holder.nUses, 1);
    EXPECT_NE(holder.pCurl, nullptr);
}

// The name ends at the first colon, space or tab. The value then loses blanks and colons at both
// ends, so "  X-Name:  v : " leaves "v", while the colons inside the Location address stay. The
// status line goes through the same cut and is stored under "HTTP/1.1".
TEST(HttpRequestTest, HeaderParser) {
    struct Case {
        std::string line;
        bool stored;
        std::string name, value;
    };
    const Case cases[] = {
        {"Content-Length: 12\r\n", true, "Content-Length", "12"},
        {"HTTP/1.1 200 OK\r\n", true, "HTTP/1.1", "200 OK"},
        {"\r\n", false, "", ""},
        {"  X-Name:  v : \r\n", true, "X-Name", "v"},
        {"Name\tvalue\r\n", true, "Name", "value"},
        {"Quillmere-Result: pending\n", true, "Quillmere-Result", "pending"},
        {"Empty:\r\n", true, "Empty", ""},
        {"Location: https://h/a:b?c=d\r\n", true, "Location", "https://h/a:b?c=d"},
        {"X: " + std::string(16378, 'v'), false, "", ""},  // 16381 bytes: ignored
        {"X: " + std::string(16377, 'v'), true, "X", std::string(16377, 'v')},
    };
    for (const Case& c : cases) {
        std::string name, value;
        // The message shows at most 40 characters, since two of the lines are over 16000 long.
        EXPECT_EQ(CHttpRequest::ParseHeaderLine(c.line, name, value), c.stored) << c.line.substr(0, 40);
        if (c.stored) {
            EXPECT_EQ(name, c.name);
            EXPECT_EQ(value, c.value);
        }
    }
}

// The sink allocates through the caller's pointer and keeps the caller's size up to date. While
// data arrives the size is the capacity; FinishForTesting turns it into the count of stored bytes,
// for example from 8192 to 5000.
TEST(HttpRequestTest, GrowingSinkSizes) {
    struct Case {
        bool wide;
        // With 0 the block starts at 4096 and doubles until the piece fits, so 5000 bytes give
        // 8192. A start that is already large enough, such as 10000, is used as it is.
        int64_t initial;
        int64_t max;
        size_t piece;
        int64_t allocated;  // after the piece
        bool overflow;
    };
    // Growth stops at the maximum: 8192 is cut to 6000, which still holds 5000 bytes. With a
    // maximum of 4999 the piece cannot fit, so it is refused and no block is allocated.
    const Case cases[] = {
        {false, 0, 1048576, 5000, 8192, false},
        {true, 0, 1048576, 5000, 8192, false},
        {false, 10000, 1048576, 5000, 10000, false},
        {false, 0, 6000, 5000, 6000, false},  // capped at the maximum
        {false, 0, 4999, 5000, 0, true},
    };
    const std::string data(5000, 'q');
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "wide " << c.wide << " initial " << c.initial << " max " << c.max);
        char* block = nullptr;
        int64_t size = 0;
        CHttpRequest request;
        request.m_ppHeapBuffer = &block;
        request.m_pnHeapBufferSize = &size;
        request.m_nHeapBufferMax = c.max;
        request.m_nHeapBufferInitial = c.initial;
        request.m_bHeapBufferWide = c.wide;
        const size_t taken = request.DeliverForTesting(data.data(), c.piece);
        if (c.overflow) {
            EXPECT_EQ(taken, 0u);
            EXPECT_TRUE(request.m_bOverflow);
            EXPECT_EQ(block, nullptr);
            // A refused first piece leaves no block, so there is nothing to finish or free.
            continue;
        }
        EXPECT_EQ(taken, c.piece);
        EXPECT_EQ(size, c.allocated);
        ASSERT_TRUE(request.FinishForTesting());
        EXPECT_EQ(size, 5000);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(std::string(block, 5000), data);
        if (c.wide) {
            // A wide block ends in a two-byte zero, one UTF-16 terminator, which the reported size
            // of 5000 leaves out.
            EXPECT_EQ(block[5000], 0);
            EXPECT_EQ(block[5001], 0);
        }
        // The finished block belongs to the caller and is released with free, so the sink has to
        // allocate it with the malloc family.
        free(block);
    }
}

// Running totals of 3000, 6000, 9000, 12000, 15000 and 18000 bytes need 4096, 8192, 16384 three
// times and then 32768. The capacity changes only when the total no longer fits, and finishing
// brings the size down to the 18000 bytes stored.
TEST(HttpRequestTest, GrowingSinkDoublesFromItsSize) {
    char* block = nullptr;
    int64_t size = 0;
    CHttpRequest request;
    request.m_ppHeapBuffer = &block;
    request.m_pnHeapBufferSize = &size;
    request.m_nHeapBufferMax = 1 << 20;
    const std::string piece(3000, 'z');
    const int64_t expected[] = {4096, 8192, 16384, 16384, 16384, 32768};
    for (int64_t want : expected) {
        ASSERT_EQ(request.DeliverForTesting(piece.data(), piece.size()), piece.size());
        EXPECT_EQ(size, want);
    }
    ASSERT_TRUE(request.FinishForTesting());
    EXPECT_EQ(size, 18000);
    free(block);
}

// A piece is taken whole or not at all: 7 + 4 is 11, over the capacity of 10, so none of the
// second piece is stored although 3 bytes would fit. The delivered count still includes the
// refused piece, hence 11 against 7.
TEST(HttpRequestTest, FixedSinkRefusesWhatDoesNotFit) {
    char buffer[10];
    CHttpRequest request;
    request.m_pBuffer = buffer;
    request.m_nBufferCapacity = sizeof buffer;
    EXPECT_EQ(request.DeliverForTesting("0123456", 7), 7u);
    EXPECT_EQ(request.DeliverForTesting("789A", 4), 0u);
    EXPECT_TRUE(request.m_bOverflow);
    EXPECT_EQ(request.m_nBufferUsed, 7);
    EXPECT_EQ(request.m_nBytesStored, 7);
    EXPECT_EQ(request.m_nBytesDelivered, 11);
}

TEST(HttpRequestTest, DebugFilterHidesSecrets) {
    struct Case {
        std::string block, expected;
    };
    // Names match in any letter case and keep the spelling they came with. A hidden line is
    // written again as name, colon, space and stars, with its own line ending, so
    // "Quillmere-GDriveToken:x" gains a space. In a request line just the access_token value is
    // replaced, up to the next "&".
    const Case cases[] = {
        {"POST /oauth/oauth.php HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer sl.AbC\r\nAccept: */*\r\n",
         "POST /oauth/oauth.php HTTP/1.1\r\nHost: h\r\nAuthorization: ***\r\nAccept: */*\r\n"},
        {"Quillmere-RefreshToken: r-123\r\n", "Quillmere-RefreshToken: ***\r\n"},
        {"quillmere-dropboxtoken: t\r\n", "quillmere-dropboxtoken: ***\r\n"},
        {"Quillmere-GDriveToken:x", "Quillmere-GDriveToken: ***"},
        {"Proxy-Authorization: Basic dTpw\r\n", "Proxy-Authorization: ***\r\n"},
        {"Quillmere-Result: pending\r\n", "Quillmere-Result: pending\r\n"},
        {"Quillmere-UserName: alice\r\n", "Quillmere-UserName: alice\r\n"},
        {"GET /v5.0/me?access_token=EwB0&x=1 HTTP/1.1\r\n", "GET /v5.0/me?access_token=***&x=1 HTTP/1.1\r\n"},
        {"Content-Length: 5\r\n", "Content-Length: 5\r\n"},
        // Cut as the header reader cuts: whatever it takes for a secret
        // header is hidden, however the line is spaced.
        {" Authorization: x\r\n", "Authorization: ***\r\n"},
        {"Authorization : token\r\n", "Authorization: ***\r\n"},
        {"\tQuillmere-RefreshToken\tr-1\r\n", "Quillmere-RefreshToken: ***\r\n"},
        {"Authorization:Bearer t\n", "Authorization: ***\n"},
        {"Authorization: " + std::string(20000, 't') + "\r\n", "Authorization: ***\r\n"},  // too long to read
    };
    for (const Case& c : cases) EXPECT_EQ(CHttpRequest::RedactHeaderBlock(c.block), c.expected) << c.block.substr(0, 40);
}

// Set-up failures end the request before any transfer, and a linked
// request leaves no transfer registered in the throttle.
TEST(HttpRequestTest, LinkedRequestFailingInSetUp) {
    TempDir dir;
    // One clock is shared by the prober and the manager, so both see the same time.
    auto clock = std::make_shared<throttletest::FakeClock>();
    auto net = std::make_shared<throttletest::FakeNetwork>();
    UploadThrottleMgr throttle(std::make_unique<throttletest::FakeProber>(clock, net), clock);
    UploadThrottleParams params;
    params.strLogFilePath = dir / "stats.log";
    params.nThrottlingType = eUploadThrottleFixed;
    params.nSpecifiedSpeed = 100000;
    params.nEnablePercent = 100;
    throttle.SetParameters(params);
    // Without this check the zero transfer counts below would prove nothing, as a disabled
    // throttle might register none anyway.
    ASSERT_TRUE(throttle.IsEnabled());

    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; the folder comes
        // in as an argument.
        void (*fill)(CHttpRequest&, const TempDir&);
    };
    const Case cases[] = {
        {"empty URL", [](CHttpRequest&, const TempDir&) {}},
        {"missing CA file",
         [](CHttpRequest& r, const TempDir& d) {
             r.m_bVerifyPeer = true;
             r.m_strCAFile = d / "none.pem";
         }},
        {"response file in a missing folder",
         [](CHttpRequest& r, const TempDir& d) {
             r.m_bReceiveBody = true;
             r.m_strResponseFile = d / "no/such/out.bin";
         }},
        {"debug log in a missing folder",
         [](CHttpRequest& r, const TempDir& d) {
             r.m_bVerbose = true;
             r.m_strVerboseLogFile = d / "no/such/debug.log";
         }},
        {"negative body size",
         [](CHttpRequest& r, const TempDir&) {
             r.m_pBody = "x";
             r.m_nBodySize = -1;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CHttpRequest request;
        request.m_pUploadThrottleMgr = &throttle;
        request.m_mapParams["ChunkSize"] = "1048576";
        // The other cases need a URL, or they would all fail for the empty one. Loopback port 1
        // keeps a request that wrongly gets past set-up on this machine.
        if (std::string(c.name) != "empty URL") request.m_strUrl = "https://127.0.0.1:1/never";
        c.fill(request, dir);
        EXPECT_FALSE(request.Perform());
        // A set-up failure leaves the result at 0, so callers must test what Perform returns and
        // not m_nResult alone.
        EXPECT_EQ(request.m_nResult, 0);
        EXPECT_EQ(request.m_nHttpStatus, 0);
        EXPECT_EQ(request.m_nTransferId, -1);
        // All cases share this throttle, so a transfer left behind by one would show up in the
        // next as well.
        EXPECT_EQ(throttle.GetState().transfers, 0u);
    }
}

TEST(HttpRequestTest, AddressOnAnEmptyHostFailsBeforeAnyConnection) {
    // The configuration is shared by the whole process, so the test resets it here and again at
    // its end.
    ResetConfigurationForTesting();
    ASSERT_TRUE(LoadConfiguration("{}"));
    // The relay host has no built-in value, so its address is empty until a setting names one,
    // while the Dropbox host has a default. The empty address then fails in Perform just as an
    // unset URL does.
    EXPECT_EQ(ServiceUrl(EndpointHost::TokenRelay, "/oauth/oauth.php"), "");
    EXPECT_EQ(ServiceUrl(EndpointHost::DropboxApi, "/2/users/get_current_account"),
              "https://api.dropboxapi.com/2/users/get_current_account");
    CHttpRequest request;
    std::string text;
    request.m_pstrResponse = &text;
    request.m_strUrl = ServiceUrl(EndpointHost::TokenRelay, "/oauth/oauth.php");
    EXPECT_FALSE(request.Perform());
    EXPECT_EQ(request.m_nResult, 0);
    ASSERT_TRUE(LoadConfiguration("{\"TokenRelayHost\":\"relay.example:8443\"}"));
    EXPECT_EQ(ServiceUrl(EndpointHost::TokenRelay, "/oauth/oauth.php"), "https://relay.example:8443/oauth/oauth.php");
    ResetConfigurationForTesting();
}

TEST(HttpRequestTest, WideToUtf8) {
    // The literal is split before the "e" because a hex escape takes every hex digit that follows,
    // and \x9Fe would be read as one number. The last character is a surrogate pair in UTF-16 and
    // four bytes in UTF-8.
    EXPECT_EQ(WideToUtf8(u"Gr\u00fc\u00dfe \U0001F600"), "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80");
    const char16_t lone[] = {0xDC00, 0};
    EXPECT_EQ(WideToUtf8(lone), "");
}

}  // namespace
