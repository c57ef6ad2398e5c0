// The token relay request of the three clients against the relay's fake.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "cloud/RestClient.h"
#include "cloud/RestClientFixture.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "fakecloud/FakeRelay.h"
#include "support/CapturedCallbacks.h"

using fakecloud::FakeCloudTest;
using fakecloud::FakeRelay;

namespace {

// A bare client over the shared base: OAuth goes straight to RelayOAuth, and the headers of each
// request are copied into sent as it goes out. The hook captures this, so a RelayClient must stay
// where it was built.
class RelayClient : public CRestClientBase {
public:
    explicit RelayClient(const RestPolicy& policy) : CRestClientBase(policy) {
        // Replaces the client's waits with nothing, so that a retry would cost the tests no time.
        SetSleeper([](int64_t) {});
        m_onSend = [this](const CHttpRequest& r) { sent.push_back(r.m_lstHeaders); };
    }
    bool OAuth(const std::u16string& user, std::u16string& access, std::u16string& refresh) override {
        return RelayOAuth(user, access, refresh);
    }
    bool AccountInfo() override { return false; }
    std::vector<std::list<std::string>> sent;
};

// Sixty-four hex digits, passed where a user name would go. The log is expected to show only the
// first eight, as "01234567...".
const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// type is the name the relay knows the service by; it also picks the header order and the expected
// log texts below.
struct Service {
    const RestPolicy* policy;
    std::string type;
};

const Service kServices[] = {
    {&kDropboxRestPolicy, "Dropbox"},
    {&kGoogleRestPolicy, "GDrive"},
    {&kOneDriveRestPolicy, "OneDrive"},
};

class TokenRelayTest : public LoggedFakeCloudTest {
protected:
    void SetUp() override {
        LoggedFakeCloudTest::SetUp();
        relay = std::make_unique<FakeRelay>(*fake);
    }
    // Gives up the relay through the base fixture's hook; left to the member's destructor it would
    // go only after TearDown.
    void ReleaseClients() override { relay.reset(); }
    // Header lines in the client's order: Dropbox and Google user, type,
    // refresh; OneDrive type, refresh, user.
    static std::list<std::string> Expected(const Service& s, const std::string& user, const std::string& refresh) {
        // A std::list like the client's own header list, so that comparing the two checks the
        // order as well as the text.
        std::list<std::string> out;
        const std::string type = "Quillmere-TokenType: " + s.type;
        if (s.type == "OneDrive") {
            out.push_back(type);
            // An empty refresh token sends no header at all, while the user header goes out even
            // when its value is empty.
            if (!refresh.empty()) out.push_back("Quillmere-RefreshToken: " + refresh);
            out.push_back("Quillmere-UserName: " + user);
        } else {
            out.push_back("Quillmere-UserName: " + user);
            out.push_back(type);
            if (!refresh.empty()) out.push_back("Quillmere-RefreshToken: " + refresh);
        }
        return out;
    }
    std::unique_ptr<FakeRelay> relay;
};

TEST_F(TokenRelayTest, KnownRefreshTokenKeepsIt) {
    for (const Service& s : kServices) {
        SCOPED_TRACE(s.type);
        relay->AddRefreshToken(s.type, "refresh-" + s.type + "-Zx9", "alice");
        // With an empty user the refresh token alone identifies the authorization.
        for (const std::string user : {"alice", ""}) {
            RelayClient client(*s.policy);
            std::u16string access;
            std::u16string refresh = UTF8ToUnicode("refresh-" + s.type + "-Zx9");
            EXPECT_TRUE(client.OAuth(UTF8ToUnicode(user), access, refresh));
            EXPECT_FALSE(access.empty());
            EXPECT_EQ(client.m_strAccessToken, access);
            EXPECT_TRUE(fake->Tokens().IsValid(UnicodeToUTF8(access)));
            EXPECT_EQ(UnicodeToUTF8(refresh), "refresh-" + s.type + "-Zx9");
            EXPECT_TRUE(client.m_strRefreshToken.empty());  // a token passed in is not copied
            // ASSERT, as the next line indexes the first entry; a size of 1 also shows that
            // nothing was retried.
            ASSERT_EQ(client.sent.size(), 1u);
            EXPECT_EQ(client.sent[0], Expected(s, user, "refresh-" + s.type + "-Zx9"));
        }
    }
    // No request carried a bearer header, each was a GET of the relay page.
    for (const auto& r : fake->Requests(EndpointHost::TokenRelay)) {
        EXPECT_FALSE(r.HasHeader("Authorization"));
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.target, "/oauth/oauth.php");
    }
    // Three services times two users, one request each.
    EXPECT_EQ(fake->Requests(EndpointHost::TokenRelay).size(), 6u);
}

TEST_F(TokenRelayTest, CompletedSessionHandsOutBothTokens) {
    for (const Service& s : kServices) {
        SCOPED_TRACE(s.type);
        relay->CompleteSession(kHash, "bob");
        RelayClient client(*s.policy);
        std::u16string access, refresh;
        EXPECT_TRUE(client.OAuth(UTF8ToUnicode(kHash), access, refresh));
        EXPECT_FALSE(access.empty());
        EXPECT_FALSE(refresh.empty());
        // A refresh token that the relay hands out is stored in the client, unlike one that the
        // caller passed in.
        EXPECT_EQ(client.m_strRefreshToken, refresh);
        ASSERT_EQ(client.sent.size(), 1u);
        EXPECT_EQ(client.sent[0], Expected(s, kHash, ""));  // no refresh header when empty
    }
}

TEST_F(TokenRelayTest, FailuresPerService) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas below can't capture: the relay comes as an
        // argument, and kHash is reachable because it is a namespace-scope constant.
        void (*plant)(FakeRelay&);
        std::string user, refresh;
        size_t requests;
        bool accessKept;  // a new access token is in the client although the call failed
    };
    const Case cases[] = {
        {"nothing to identify the authorization", [](FakeRelay&) {}, "", "", 0, false},
        {"pending session", [](FakeRelay& r) { r.BeginSession(kHash); }, kHash, "", 1, false},
        {"unknown refresh token", [](FakeRelay&) {}, "alice", "stale-refresh-Q1", 1, false},
        {"no refresh token answered", [](FakeRelay& r) { r.CompleteSession(kHash, "carol", true); }, kHash, "", 1,
         true},
    };
    for (const Service& s : kServices) {
        for (const Case& c : cases) {
            SCOPED_TRACE(s.type + ": " + c.name);
            // The request list and the captured log live across the rows; clearing both keeps the
            // counts and the log matches to the row at hand.
            fake->ClearRequests();
            {
                std::lock_guard<std::mutex> g(captured.lock);
                captured.logs.clear();
            }
            // Sessions planted by earlier rows are still there. From the second service on, the
            // pending row follows a completed session under the same hash, so BeginSession has to
            // put that back to pending.
            c.plant(*relay);
            RelayClient client(*s.policy);
            // Starting from "old" lets the accessKept check show that the caller's access token
            // was overwritten although the call failed.
            std::u16string access = u"old", refresh = UTF8ToUnicode(c.refresh);
            EXPECT_FALSE(client.OAuth(UTF8ToUnicode(c.user), access, refresh));
            EXPECT_EQ(fake->Requests(EndpointHost::TokenRelay).size(), c.requests);
            EXPECT_EQ(!client.m_strAccessToken.empty(), c.accessKept);
            if (c.accessKept) {
                EXPECT_EQ(client.m_strAccessToken, access);
                EXPECT_TRUE(refresh.empty());
                const bool dropbox = s.type == "Dropbox";
                EXPECT_TRUE(Logged(dropbox ? "Failed to get refresh token for 01234567... from server "
                                             "{\"result\":\"ok\"} ok (this is deprecated behaviour)"
                                           : "Failed to get refresh token for 01234567... from server "
                                             "{\"result\":\"ok\"} ok "));
            }
            if (c.requests == 0) {
                EXPECT_TRUE(Logged("No OAuth token id or session hash"));
            }
            if (std::string(c.name) == "pending session") {
                const std::string line =
                    s.type == "Dropbox" ? "Failed to get Dropbox token for 01234567... from server"
                    : s.type == "GDrive"
                        ? "Failed to get Google Drive token for 01234567... from server"
                        : "Failed to get access token for 01234567... from server {\"result\":\"pending\"} pending ";
                EXPECT_TRUE(Logged(line)) << line;
            }
        }
    }
}

TEST_F(TokenRelayTest, NoLogLineHoldsATokenOrTheSessionHash) {
    relay->AddRefreshToken("Dropbox", "refresh-secret-Aa1", "alice");
    for (const Service& s : kServices) {
        // Withholding the refresh token from one service brings its failure line into the searched
        // log as well.
        relay->CompleteSession(kHash, "dave", s.type == "GDrive");
        RelayClient client(*s.policy);
        std::u16string access, refresh;
        client.OAuth(UTF8ToUnicode(kHash), access, refresh);
        relay->BeginSession(kHash);
        client.OAuth(UTF8ToUnicode(kHash), access, refresh);
        // Registered above for Dropbox alone; the other two services present it without its being
        // registered for them.
        std::u16string stale = u"refresh-secret-Aa1";
        client.OAuth(u"alice", access, stale);
    }
    std::vector<std::string> secrets = relay->HandedOut();
    secrets.push_back("refresh-secret-Aa1");
    secrets.push_back(kHash);
    // An empty log would pass the search below without proving anything.
    ASSERT_FALSE(Lines().empty());
    for (const std::string& line : Lines()) {
        for (const std::string& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
}

TEST_F(TokenRelayTest, UnsetRelayHostSendsNothing) {
    ASSERT_TRUE(LoadConfiguration("{\"CAFile\":\"" + fake->CAFile() + "\"}"));
    RelayClient client(kDropboxRestPolicy);
    // A user and a refresh token are both given, so the missing relay host is the only reason left
    // to refuse.
    std::u16string access, refresh = u"r";
    EXPECT_FALSE(client.OAuth(u"alice", access, refresh));
    EXPECT_TRUE(fake->Requests().empty());
}

}  // namespace
