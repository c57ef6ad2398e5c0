// Sign-in sessions: the authorize addresses, the registry and its polling
// thread, with scripted clients, a settable clock and no waits between rounds.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "cloud/Authorization.h"
#include "core/Configuration.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "fakecloud/FakeAuthorize.h"
#include "fakecloud/FakeDropbox.h"
#include "fakecloud/FakeGoogle.h"
#include "fakecloud/FakeOneDrive.h"
#include "fakecloud/FakeRelay.h"
#include "fakecloud/TestBrowser.h"
#include "support/CapturedCallbacks.h"

namespace {

// What one client answers; the test changes it between rounds.
struct Script {
    // Guards the plain fields, which the test changes while the polling thread reads them. stalled
    // is atomic instead, because a test spins on it without taking the lock.
    std::mutex lock;
    bool relayHasTokens = false;
    std::string account;  // the account answer's JSON text
    // Counts every OAuth call, successful or not, so a test can tell whether a round sent
    // anything.
    int relayCalls = 0;
    std::u16string lastUser;
    // When set, OAuth blocks until the manager's status callback aborts.
    bool stall = false;
    std::atomic<bool> stalled{false};
};

// Answers the manager's client calls from a Script instead of the network. It keeps a reference,
// so the Script must outlive the manager that owns the client.
class ScriptedClient : public CRestClientBase {
public:
    explicit ScriptedClient(Script& script) : CRestClientBase(kOneDriveRestPolicy), m_script(script) {}
    // Stands for the question to the relay: false means that it has no tokens yet. The stall flag
    // is copied under the lock and acted on after its release, so a stalled call does not keep the
    // test from reading or changing the script.
    bool OAuth(const std::u16string& user, std::u16string& access, std::u16string& refresh) override {
        bool stall = false;
        {
            std::lock_guard<std::mutex> hold(m_script.lock);
            ++m_script.relayCalls;
            m_script.lastUser = user;
            stall = m_script.stall;
        }
        if (stall) {
            // Stands in for a transfer that never completes: only the
            // transfer callback's abort ends it.
            m_script.stalled = true;
            while (m_pfnTransferStatus(eTransferPoll, 0, 0, m_pTransferStatusContext) != -1) std::this_thread::yield();
            return false;
        }
        std::lock_guard<std::mutex> hold(m_script.lock);
        if (!m_script.relayHasTokens) return false;
        // The tokens go to the caller and into the client's own members as well, so both hold the
        // same pair after a success.
        access = u"ACCESS";
        refresh = u"REFRESH";
        m_strAccessToken = u"ACCESS";
        m_strRefreshToken = u"REFRESH";
        return true;
    }
    // Parses whatever account text the test has set at that moment; anything but a JSON object
    // counts as a failed request.
    bool AccountInfo() override {
        std::lock_guard<std::mutex> hold(m_script.lock);
        m_jsonResponse = JsonValue::Parse(m_script.account);
        return m_jsonResponse.mValueType == JsonValue::ObjectVal;
    }

private:
    Script& m_script;
};

// Rounds of the polling thread one at a time: each round stops before its
// merge until the test releases it, so no test depends on timing.
class Rounds {
public:
    // The hook keeps a pointer to this object, so Rounds must live until the manager's polling
    // thread has ended. It runs on that thread and holds it there, after the poll and before the
    // results reach the session map.
    void Hook(CAuthorizationManager& manager) {
        manager.m_onBeforeMerge = [this] {
            std::unique_lock<std::mutex> hold(m_lock);
            ++m_done;
            m_cv.notify_all();
            // Round 1 raises m_done to 1 while m_released is 0, so it waits; Release sets
            // m_released to 1 and it goes on. Round 2 then raises m_done to 2 and waits again, so
            // one release frees one round.
            m_cv.wait(hold, [&] { return m_open || m_released >= m_done; });
        };
    }
    // Waits until round n has polled and stands before its merge.
    void WaitRound(int n) {
        // One thread runs the rounds in order, so the arrival of round n also proves that round
        // n-1 has merged. The tests rely on this whenever they read a result.
        std::unique_lock<std::mutex> hold(m_lock);
        m_cv.wait(hold, [&] { return m_done >= n; });
    }
    void Release() {
        // Frees only rounds that have already arrived. A call made too early grants nothing to the
        // coming round, which is why WaitRound goes first.
        std::lock_guard<std::mutex> hold(m_lock);
        m_released = m_done;
        m_cv.notify_all();
    }
    // Lets every round run on (before a stop).
    void Open() {
        // Without this a thread held in the hook could not finish, and Stop could not end it.
        std::lock_guard<std::mutex> hold(m_lock);
        m_open = true;
        m_cv.notify_all();
    }
    // Counts from the start again, for the next polling thread.
    void Restart() {
        // Meant for the time after Stop, when no thread stands in the hook: it closes the gate
        // again and makes the next thread's first round number 1.
        std::lock_guard<std::mutex> hold(m_lock);
        m_done = m_released = 0;
        m_open = false;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    int m_done = 0;
    int m_released = 0;
    bool m_open = false;
};

// Takes the script's lock because the polling thread may be counting at the same moment.
int RelayCalls(Script& script) {
    std::lock_guard<std::mutex> hold(script.lock);
    return script.relayCalls;
}

// Sets up a known configuration, a clock that the test moves by hand and managers whose only
// client is a ScriptedClient. script, rounds and now belong to the fixture and so outlive the
// managers, which are locals of the tests.
class AuthorizationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetConfigurationForTesting();
        // The hosts and client ids given here come back literally in the addresses that
        // AuthorizeAddressesExactly expects, so the two must change together.
        ASSERT_TRUE(LoadConfiguration(
            R"({"DropboxAuthorizeHost":"127.0.0.1:4001","GoogleOAuthHost":"127.0.0.1:4002",)"
            R"("GoogleApiHost":"127.0.0.1:4003","MicrosoftLoginHost":"127.0.0.1:4004",)"
            R"("TokenRelayHost":"127.0.0.1:4005","DropboxAppKey":"abcdefghij12345",)"
            R"("GoogleClientId":"123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.example",)"
            R"("MicrosoftClientId":"0000000012345678"})"));
    }
    void TearDown() override { ResetConfigurationForTesting(); }

    // The manager gets a client for this one media; a test has to create its sessions with the
    // same number.
    std::unique_ptr<CAuthorizationManager> Make(int32_t media) {
        CAuthorizationManager::ClientMap clients;
        clients[media] = std::make_unique<ScriptedClient>(script);
        CAuthorizationManager::Timing timing;
        // The polling thread calls this while the test moves the clock, hence the atomic now. With
        // waitMs at 0 the rounds follow each other without a pause and only the clock decides
        // whether a session is due.
        timing.clock = [this] { return now.load(); };
        timing.waitMs = 0;
        auto manager = std::make_unique<CAuthorizationManager>(std::move(clients), timing);
        rounds.Hook(*manager);
        return manager;
    }

    Script script;
    Rounds rounds;
    std::atomic<int64_t> now{1000000};
};

// 64 upper-case hexadecimal digits, the same form GenerateSessionHash produces.
const std::u16string kHash = u"00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";

// Compares whole strings, so the order of the fields counts too. The spaces between the scopes are
// expected as they are, not percent-encoded.
TEST_F(AuthorizationTest, AuthorizeAddressesExactly) {
    EXPECT_EQ(BuildAuthorizationURL(5, kHash),
              "https://127.0.0.1:4001/oauth2/authorize?client_id=abcdefghij12345&response_type=code"
              "&redirect_uri=https://127.0.0.1:4005/oauth/callbackDropbox.php&state=" +
                  std::string(kHash.begin(), kHash.end()) + "&token_access_type=offline&force_reapprove=true");
    EXPECT_EQ(BuildAuthorizationURL(6, kHash),
              "https://127.0.0.1:4002/o/oauth2/v2/auth?client_id=123456789012-abcdefghijklmnopqrstuvwxyz012345."
              "apps.example&response_type=code&redirect_uri=https://127.0.0.1:4005/oauth/GDrive/index.php"
              "&scope=https://127.0.0.1:4003/auth/drive.file https://127.0.0.1:4003/auth/drive.appfolder "
              "https://127.0.0.1:4003/auth/drive.install&state=" +
                  std::string(kHash.begin(), kHash.end()) + "&access_type=offline&prompt=consent");
    EXPECT_EQ(BuildGoogleAuthorizationURL(kHash), BuildAuthorizationURL(6, kHash));
    EXPECT_EQ(BuildAuthorizationURL(7, kHash),
              "https://127.0.0.1:4004/oauth20_authorize.srf?client_id=0000000012345678"
              "&scope=wl.offline_access onedrive.appfolder&response_type=code"
              "&redirect_uri=https://127.0.0.1:4005/oauth/OneDrive/index.php&state=" +
                  std::string(kHash.begin(), kHash.end()) + "&locale=en&display=popup");
    // Includes 4 and 8, the direct neighbours of the three cloud media; each number outside 5 to 7
    // has to give an empty address.
    for (int media : {0, 1, 4, 8, -1}) EXPECT_EQ(BuildAuthorizationURL(media, kHash), "") << media;
}

// Two hashes in a row must differ, since the hash is what tells one sign-in session from another
// at the relay.
TEST(SessionHash, SixtyFourUpperHexDigitsAndFresh) {
    std::u16string a, b;
    ASSERT_TRUE(GenerateSessionHash(a));
    ASSERT_TRUE(GenerateSessionHash(b));
    ASSERT_EQ(a.size(), 64u);
    for (char16_t c : a) EXPECT_TRUE((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'));
    EXPECT_NE(a, b);
}

// The 38 characters are 32 hexadecimal digits, 4 hyphens and 2 braces. With the brace at index 0
// the groups end before indexes 9, 14, 19 and 24, and index 15 opens the third group, where a
// random GUID carries its version digit 4.
TEST(GenerationId, BracedGuidGivenOnce) {
    AUTHORIZATIONSESSION s;
    s.GenerateId();
    ASSERT_EQ(s.strGenerationId.size(), 38u);
    EXPECT_EQ(s.strGenerationId[0], u'{');
    EXPECT_EQ(s.strGenerationId[37], u'}');
    for (size_t i : {9u, 14u, 19u, 24u}) EXPECT_EQ(s.strGenerationId[i], u'-');
    EXPECT_EQ(s.strGenerationId[15], u'4');
    const std::u16string first = s.strGenerationId;
    // A second call must keep the id, or a session would stop matching the copy taken of it
    // earlier.
    s.GenerateId();
    EXPECT_EQ(s.strGenerationId, first);
}

// Follows one session through six rounds: a poll at once, two rounds inside the interval, a poll
// that is still pending, a poll that gets the tokens, and a round after the merge. Each clock
// change is made while a round stands in the hook, so the next round is the first to see it.
TEST_F(AuthorizationTest, PendingUntilRelayHasTokensThenAuthorized) {
    auto manager = Make(7);
    script.account = R"({"name":"Ann Example","id":"x"})";
    const int32_t key = manager->CreateSession(7, kHash);
    ASSERT_GE(key, 1);
    ASSERT_LE(key, 32767);
    ASSERT_TRUE(manager->EnsurePollingThread());
    AUTHORIZATIONRESULT r;
    // First round: due at once, the relay has nothing yet.
    rounds.WaitRound(1);
    EXPECT_EQ(RelayCalls(script), 1);
    EXPECT_EQ(script.lastUser, kHash);
    rounds.Release();
    // Within the interval nothing is sent.
    rounds.WaitRound(2);
    EXPECT_EQ(RelayCalls(script), 1);
    // The first poll was at 1000000. Round 3 sees 1002999, one short of the interval of 3000, and
    // sends nothing; the next step brings 1003000 and round 4 polls.
    now += 2999;
    rounds.Release();
    rounds.WaitRound(3);
    EXPECT_EQ(RelayCalls(script), 1);
    now += 1;
    rounds.Release();
    // Due again: still pending.
    rounds.WaitRound(4);
    EXPECT_EQ(RelayCalls(script), 2);
    ASSERT_TRUE(manager->GetSessionResult(key, r));
    EXPECT_EQ(r.nStatus, eAuthStatusNone);
    {
        // Changed while round 4 stands before its merge, so round 5 is the first to find tokens.
        std::lock_guard<std::mutex> hold(script.lock);
        script.relayHasTokens = true;
    }
    now += 3000;
    rounds.Release();
    rounds.WaitRound(5);
    EXPECT_EQ(RelayCalls(script), 3);
    rounds.Release();
    rounds.WaitRound(6);  // round 5 merged
    EXPECT_EQ(RelayCalls(script), 3);  // an authorized session is not polled again
    ASSERT_TRUE(manager->GetSessionResult(key, r));
    EXPECT_EQ(r.nStatus, eAuthStatusAuthorized);
    EXPECT_EQ(r.strAccountName, u"Ann Example");
    EXPECT_EQ(r.strAccessToken, u"ACCESS");
    EXPECT_EQ(r.strRefreshToken, u"REFRESH");
    // Reading a result leaves the session in place, as the repeated reads above show; it is gone
    // only after this call.
    manager->RemoveSession(key);
    EXPECT_FALSE(manager->GetSessionResult(key, r));
    rounds.Open();
    manager->Stop();
    EXPECT_FALSE(manager->IsPolling());
}

// One account answer and what a poll should make of it; a case that is not authorized expects an
// empty name.
struct NameCase {
    int32_t media;
    const char* answer;
    bool authorized;
    const char16_t* name;
};

// Calls Poll directly, without a polling thread. Poll returns true for every row, also for those
// that stay pending, so the status and the name tell the outcome and not the return value.
TEST_F(AuthorizationTest, AccountNamesByService) {
    // OneDrive falls back to a fixed name when the name is absent, null or empty. Dropbox needs a
    // non-empty email text, and Google needs emailAddress inside a user object; without them the
    // session is not authorized even though the tokens arrived.
    const NameCase cases[] = {
        {7, R"({"id":"1"})", true, u"Microsoft Live User"},
        {7, R"({"name":null})", true, u"Microsoft Live User"},
        {7, R"({"name":""})", true, u"Microsoft Live User"},
        {7, R"({"name":"Zo\u00eb"})", true, u"Zo\u00eb"},
        {5, R"({"account_id":"a"})", false, u""},
        {5, R"({"email":7})", false, u""},
        {5, R"({"email":""})", false, u""},
        {5, R"({"email":"a@example.com"})", true, u"a@example.com"},
        {6, R"({"user":{"emailAddress":"g@example.com"}})", true, u"g@example.com"},
        {6, R"({"user":"g@example.com"})", false, u""},
        {6, R"({"user":{}})", false, u""},
    };
    for (const NameCase& c : cases) {
        script.relayHasTokens = true;
        script.account = c.answer;
        CAuthorizationManager::ClientMap clients;
        clients[c.media] = std::make_unique<ScriptedClient>(script);
        CAuthorizationManager manager(std::move(clients));
        AUTHORIZATIONSESSION s;
        s.strSessionHash = kHash;
        s.nDriveType = c.media;
        // The session stands outside the manager's map, so this pointer is its only way to the
        // scripted client.
        s.pManager = &manager;
        EXPECT_TRUE(s.Poll()) << c.answer;
        EXPECT_EQ(s.result.nStatus == eAuthStatusAuthorized, c.authorized) << c.answer;
        EXPECT_EQ(s.result.strAccountName, c.name) << c.answer;
    }
}

// The first poll gets tokens for a session that is replaced before the merge. Old and new session
// share the key, so a merge that compared only keys would hand the old account to the new session.
TEST_F(AuthorizationTest, ResultTakenBetweenSnapshotAndMergeStaysGone) {
    auto manager = Make(7);
    script.relayHasTokens = true;
    script.account = R"({"name":"Ann"})";
    const int32_t key = manager->CreateSession(7, kHash);
    // Doubles as the sign that the swap has happened. The hook sets it while holding m_cs and the
    // loop below reads it under the same lock, so the two threads need no atomic here.
    int32_t replacement = 0;
    // The key is removed and a new session put under it while the poll runs.
    manager->m_onBeforeMerge = [&] {
        // The hook runs in every round, but only the first one may swap the sessions.
        if (replacement != 0) return;
        manager->RemoveSession(key);
        CCritSecLock hold(manager->m_cs);
        AUTHORIZATIONSESSION fresh;
        fresh.nKey = key;
        fresh.nDriveType = 7;
        fresh.pManager = manager.get();
        fresh.strSessionHash = u"OTHER";
        {
            std::lock_guard<std::mutex> scriptHold(script.lock);
            // From here on the new session cannot be authorized by a poll of its own, so an
            // authorized status at the end could only come from the old result.
            script.relayHasTokens = false;
        }
        manager->m_mapSessions[key] = fresh;
        replacement = key;
    };
    ASSERT_TRUE(manager->EnsurePollingThread());
    // Wait for the first merge to pass: the test's own lock taken after it.
    for (;;) {
        CCritSecLock hold(manager->m_cs);
        if (replacement != 0) break;
    }
    // Ends the polling thread first, so the result read below can no longer change.
    manager->Stop();
    AUTHORIZATIONRESULT r;
    ASSERT_TRUE(manager->GetSessionResult(key, r));
    EXPECT_EQ(r.nStatus, eAuthStatusNone);
    EXPECT_EQ(r.strAccountName, u"");
}

// The scripted client loops until the manager's status callback returns -1, so Stop can only come
// back if it makes that callback abort. Afterwards the sessions must still be there and polling
// must be able to start again.
TEST_F(AuthorizationTest, StopDuringStalledRequestReturnsAndRestarts) {
    auto manager = Make(5);
    script.stall = true;
    const int32_t key = manager->CreateSession(5, kHash);
    ASSERT_TRUE(manager->EnsurePollingThread());
    while (!script.stalled) std::this_thread::yield();
    // Opened before Stop because a round that was cut short may still reach the hook and would
    // wait there for a release.
    rounds.Open();
    manager->Stop();
    EXPECT_FALSE(manager->IsPolling());
    AUTHORIZATIONRESULT r;
    EXPECT_TRUE(manager->GetSessionResult(key, r));  // sessions stay
    // Needs no lock, as no polling thread is running between Stop and the next start.
    script.stall = false;
    ASSERT_TRUE(manager->EnsurePollingThread());
    EXPECT_TRUE(manager->IsPolling());
    manager->Stop();
    // Stopping a manager that has already stopped must return too.
    manager->Stop();
}

// Drawing 2000 keys blindly from 32767 would give about 61 equal pairs (2000 * 1999 / 2 / 32767),
// so a manager that did not look for keys in use would fail here.
TEST_F(AuthorizationTest, KeysAreDistinct) {
    auto manager = Make(7);
    std::set<int32_t> keys;
    for (int i = 0; i < 2000; ++i) {
        int32_t key = manager->CreateSession(7, kHash);
        ASSERT_GE(key, 1);
        ASSERT_LE(key, 32767);
        EXPECT_TRUE(keys.insert(key).second) << key;
    }
    AUTHORIZATIONRESULT r;
    // 0 lies below the key range, so it never names a session.
    EXPECT_FALSE(manager->GetSessionResult(0, r));
}

}  // namespace

// --- sign-in against the fakes --------------------------------------------------

namespace {

using fakecloud::Fault;

// Threads of this process that carry the polling thread's name.
int PollingThreads() {
    // Linux lists each thread of the process as a directory under /proc/self/task, with its name
    // in comm. A thread that ends during the walk leaves the name empty and is not counted. The
    // kernel keeps at most 15 characters of a name, so kThreadName has to fit into that for the
    // comparison to match.
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            n += name == CAuthorizationManager::kThreadName;
        }
        closedir(d);
    }
    return n;
}

// accountHost is where the service's account question goes, so the test can check that nothing is
// asked there before the sign-in.
struct SignInCase {
    int32_t media;
    EndpointHost accountHost;
    const char16_t* name;  // the account name the session ends with
};

// Runs the manager with its real clients against local fake services: the test opens the authorize
// page as a browser would, the fake relay keeps the tokens, and the polling thread fetches them.
// Clock and rounds are controlled as in AuthorizationTest.
class SignInTest : public fakecloud::FakeCloudTest {
protected:
    void SetUp() override {
        FakeCloudTest::SetUp();
        ResetConfigurationForTesting();
        ASSERT_TRUE(LoadConfiguration(fake->ConfigurationJson(fakecloud::FakeAuthorize::ConfigurationMembers())));
        // The relay comes first because the authorize pages hold a reference to it; TearDown
        // destroys them in the opposite order.
        relay = std::make_unique<fakecloud::FakeRelay>(*fake);
        pages = std::make_unique<fakecloud::FakeAuthorize>(*fake, *relay);
        dropbox = std::make_unique<fakecloud::FakeDropbox>(*fake);
        google = std::make_unique<fakecloud::FakeGoogle>(*fake);
        onedrive = std::make_unique<fakecloud::FakeOneDrive>(*fake);
        pages->SetAccount("Ann Example");
        CAuthorizationManager::Timing timing;
        timing.clock = [this] { return now.load(); };
        timing.waitMs = 0;
        manager = std::make_unique<CAuthorizationManager>(CAuthorizationManager::MakeClients(), timing);
        // Replaces the clients' waiting with nothing, so a pause between attempts costs no real
        // time.
        for (auto& [media, client] : manager->m_mapRestApis) client->SetSleeper([](int64_t) {});
        rounds.Hook(*manager);
        ResetLogForTesting();
        // The log keeps a pointer to captured, which is why TearDown clears the callback before
        // the fixture's members are destroyed.
        SetLogCallback(&testsupport::CapturedCallbacks::OnLog, &captured);
    }
    void TearDown() override {
        // No request may still run into a fake being destroyed.
        if (fake) fake->Stop();
        // Open comes before Stop so that a round standing in the hook can leave. The pointer
        // checks matter when SetUp ended early at an assertion and some members were never made.
        rounds.Open();
        if (manager) manager->Stop();
        manager.reset();
        ClearLogCallback();
        ResetLogForTesting();
        onedrive.reset();
        google.reset();
        dropbox.reset();
        pages.reset();
        relay.reset();
        FakeCloudTest::TearDown();
    }
    // A new session of the service, known to the relay as pending.
    int32_t Begin(int32_t media, std::u16string& hash, std::string& url) {
        // The relay learns the hash before the manager has the session, so even the first poll
        // asks about a hash that the relay knows.
        EXPECT_TRUE(GenerateSessionHash(hash));
        url = BuildAuthorizationURL(media, hash);
        relay->BeginSession(UnicodeToUTF8(hash));
        return manager->CreateSession(media, hash);
    }
    // Counts only the relay requests that carry this hash, because the fake also keeps the
    // requests of earlier sessions in the same test.
    int RelayRequests(const std::u16string& hash) {
        int n = 0;
        for (const auto& r : fake->Requests(EndpointHost::TokenRelay))
            n += r.path == "/oauth/oauth.php" && r.Header("Quillmere-UserName") == UnicodeToUTF8(hash);
        return n;
    }
    AUTHORIZATIONRESULT Result(int32_t key) {
        AUTHORIZATIONRESULT r;
        EXPECT_TRUE(manager->GetSessionResult(key, r));
        return r;
    }
    // Lets the round standing before its merge go on, the next poll due.
    void NextRound(int n) {
        // The clock moves before the release, so round n already sees the interval of 3000 as over
        // and polls. On return round n-1 has merged and round n stands before its merge.
        now += 3000;
        rounds.Release();
        rounds.WaitRound(n);
    }
    std::string AllLogs() {
        // The polling thread may be adding a line at the same moment.
        std::lock_guard<std::mutex> g(captured.lock);
        std::string out;
        for (const auto& l : captured.logs) out += UnicodeToUTF8(l.text) + "\n";
        return out;
    }

    std::unique_ptr<fakecloud::FakeRelay> relay;
    std::unique_ptr<fakecloud::FakeAuthorize> pages;
    std::unique_ptr<fakecloud::FakeDropbox> dropbox;
    std::unique_ptr<fakecloud::FakeGoogle> google;
    std::unique_ptr<fakecloud::FakeOneDrive> onedrive;
    std::unique_ptr<CAuthorizationManager> manager;
    Rounds rounds;
    std::atomic<int64_t> now{1000000};
    testsupport::CapturedCallbacks captured;
};

TEST_F(SignInTest, BrowserThroughTheAuthorizePageThenThePolledResult) {
    // With the same account set up on the pages, Dropbox and Google end with a mail address and
    // OneDrive with the display name.
    const SignInCase cases[] = {
        {5, EndpointHost::DropboxApi, u"Ann Example@example.com"},
        {6, EndpointHost::GoogleApi, u"alice@example.test"},
        {7, EndpointHost::LiveApi, u"Ann Example"},
    };
    for (const SignInCase& c : cases) {
        SCOPED_TRACE(c.media);
        std::u16string hash;
        std::string url;
        const int32_t key = Begin(c.media, hash, url);
        // The closing & makes sure that the state value is the hash and nothing more.
        ASSERT_NE(url.find("&state=" + UnicodeToUTF8(hash) + "&"), std::string::npos);
        ASSERT_TRUE(manager->EnsurePollingThread());
        rounds.WaitRound(1);
        // Two polls while the user has not signed in: both pending.
        EXPECT_EQ(RelayRequests(hash), 1);
        NextRound(2);
        EXPECT_EQ(RelayRequests(hash), 2);
        EXPECT_EQ(Result(key).nStatus, eAuthStatusNone);
        // Without tokens no account question may be sent. The list can be expected empty because
        // each case uses a host of its own, untouched by the cases before it.
        EXPECT_TRUE(fake->Requests(c.accountHost).empty());

        const fakecloud::BrowserVisit visit = fakecloud::VisitAsBrowser(url, fake->CAFile());
        EXPECT_EQ(visit.firstStatus, 302) << testing::PrintToString(pages->Refusals());
        // rfind with position 0 looks only at the start, so this checks that the redirect leads to
        // the relay.
        EXPECT_EQ(visit.location.rfind(fake->Url(EndpointHost::TokenRelay, "/oauth/"), 0), 0u) << visit.location;
        EXPECT_EQ(visit.finalStatus, 200);

        NextRound(3);  // polls: the relay has the tokens, the account its name
        EXPECT_EQ(RelayRequests(hash), 3);
        rounds.Release();
        rounds.WaitRound(4);  // the third round merged
        const AUTHORIZATIONRESULT r = Result(key);
        EXPECT_EQ(r.nStatus, eAuthStatusAuthorized);
        EXPECT_EQ(r.strAccountName, c.name);
        EXPECT_TRUE(fake->Tokens().IsValid(UnicodeToUTF8(r.strAccessToken)));
        const std::vector<std::string> handed = relay->HandedOut();
        // The refresh token must be one that the relay gave out in this run, which shows that it
        // came through unchanged.
        EXPECT_NE(std::find(handed.begin(), handed.end(), UnicodeToUTF8(r.strRefreshToken)), handed.end());
        EXPECT_EQ(UnicodeToUTF8(r.strRefreshToken).rfind("fake-refresh-", 0), 0u);
        EXPECT_EQ(RelayRequests(hash), 3);  // an authorized session is not polled again
        // No secret in the log.
        const std::string logs = AllLogs();
        EXPECT_EQ(logs.find(UnicodeToUTF8(hash)), std::string::npos);
        EXPECT_EQ(logs.find(UnicodeToUTF8(r.strRefreshToken)), std::string::npos);
        manager->RemoveSession(key);
        // Ends this case's thread and sets the counters back, so that the next case can again wait
        // for rounds 1 to 4.
        rounds.Open();
        manager->Stop();
        rounds.Restart();
    }
    EXPECT_TRUE(pages->Refusals().empty());
}

// Each address differs from a good one in a single place, and the page must name exactly that
// field as its reason.
TEST_F(SignInTest, AuthorizePagesRefuseWhatTheServiceWouldRefuse) {
    std::u16string hash;
    ASSERT_TRUE(GenerateSessionHash(hash));
    // The good address already has locale=en, so adding locale=fr makes a duplicate, and display
    // is its last field, so cutting there removes nothing else.
    const std::string good = BuildAuthorizationURL(7, hash);
    const std::string state = "&state=" + UnicodeToUTF8(hash);
    struct Case {
        std::string url;
        const char* why;
    } cases[] = {
        {good + "&locale=fr", "field locale given twice"},
        {good.substr(0, good.find("&display=")), "field display missing"},
        {good.substr(0, good.find(state)) + "&state=abc" + good.substr(good.find(state) + state.size()),
         "state is not 64 hexadecimal digits"},
        {good + "&extra=1", "unknown field extra"},
    };
    for (const Case& c : cases) {
        const fakecloud::BrowserVisit visit = fakecloud::VisitAsBrowser(c.url, fake->CAFile());
        EXPECT_EQ(visit.firstStatus, 400) << c.url;
        // An assertion, not an expectation: back() on an empty list would be undefined.
        ASSERT_FALSE(pages->Refusals().empty());
        EXPECT_EQ(pages->Refusals().back(), c.why);
    }
    // The browser trusts only the test CA.
    EXPECT_EQ(fakecloud::VisitAsBrowser(good, fake->UntrustedCAFile()).firstStatus, 0);
}

// Follows the fallback name through the whole sign-in, for an account answer that lacks the name
// and for one where it is null.
TEST_F(SignInTest, OneDriveWithoutANameIsTheLiveUser) {
    for (auto mode : {fakecloud::FakeOneDrive::NameMode::kAbsent, fakecloud::FakeOneDrive::NameMode::kNull}) {
        onedrive->SetNameMode(mode);
        std::u16string hash;
        std::string url;
        const int32_t key = Begin(7, hash, url);
        // The user signs in before polling starts, so round 1 already finds the tokens and its
        // result can be read once round 2 arrives.
        ASSERT_EQ(fakecloud::VisitAsBrowser(url, fake->CAFile()).finalStatus, 200);
        ASSERT_TRUE(manager->EnsurePollingThread());
        rounds.WaitRound(1);
        rounds.Release();
        rounds.WaitRound(2);
        const AUTHORIZATIONRESULT r = Result(key);
        EXPECT_EQ(r.nStatus, eAuthStatusAuthorized);
        EXPECT_EQ(r.strAccountName, u"Microsoft Live User");
        EXPECT_FALSE(r.strRefreshToken.empty());
        manager->RemoveSession(key);
        rounds.Open();
        manager->Stop();
        rounds.Restart();
    }
}

TEST_F(SignInTest, DropboxWithoutAnEmailStaysPending) {
    // A successful answer with an account id and a display name but no email. It has to hold for
    // all three account requests of this test.
    fake->AddFault(EndpointHost::DropboxApi,
                   Fault::Status(200, R"({"account_id":"dbid:x","name":{"display_name":"Ann"}})",
                                 {{"Content-Type", "application/json"}})
                       .On("POST", "/2/users/get_current_account")
                       .Times(-1));
    std::u16string hash;
    std::string url;
    const int32_t key = Begin(5, hash, url);
    ASSERT_EQ(fakecloud::VisitAsBrowser(url, fake->CAFile()).finalStatus, 200);
    ASSERT_TRUE(manager->EnsurePollingThread());
    rounds.WaitRound(1);
    NextRound(2);
    NextRound(3);
    // Rounds 1 and 2 have merged by now; had either been taken as a sign-in, the status would show
    // it.
    const AUTHORIZATIONRESULT r = Result(key);
    EXPECT_EQ(r.nStatus, eAuthStatusNone);
    EXPECT_EQ(r.strAccountName, u"");
    // Polled again every round: the relay and the account asked each time.
    EXPECT_EQ(RelayRequests(hash), 3);
    EXPECT_EQ(fake->Requests(EndpointHost::DropboxApi).size(), 3u);
}

// Here the key is removed and not reused: the merge of a round that still holds a copy of the
// session must not create the entry again.
TEST_F(SignInTest, AResultTakenBeforeTheMergeIsNotPutBack) {
    std::u16string hash;
    std::string url;
    const int32_t key = Begin(7, hash, url);
    ASSERT_EQ(fakecloud::VisitAsBrowser(url, fake->CAFile()).finalStatus, 200);
    ASSERT_TRUE(manager->EnsurePollingThread());
    rounds.WaitRound(1);
    rounds.Release();
    rounds.WaitRound(2);  // round 1 merged: authorized; round 2 snapshot holds it too
    AUTHORIZATIONRESULT r = Result(key);
    ASSERT_EQ(r.nStatus, eAuthStatusAuthorized);
    manager->RemoveSession(key);  // the host took it while round 2 stands before its merge
    rounds.Release();
    // Waits for round 3 because only its arrival proves that round 2 has merged; an earlier check
    // would pass without testing anything.
    rounds.WaitRound(3);
    EXPECT_FALSE(manager->GetSessionResult(key, r));
}

// Like the scripted stall above, but with a real transfer that hangs at the relay, and with a
// count of the process's threads to show that the polling thread is truly gone.
TEST_F(SignInTest, StopWhileTheRelayStallsReturnsAndLeavesNoThread) {
    fake->AddFault(EndpointHost::TokenRelay, Fault::Stall().On("GET", "/oauth/oauth\\.php"));
    std::u16string hash;
    std::string url;
    const int32_t key = Begin(6, hash, url);
    ASSERT_TRUE(manager->EnsurePollingThread());
    // Makes sure that the request is under way, so Stop has a transfer to cut and not an idle
    // thread.
    ASSERT_TRUE(fake->WaitForStalled(1));
    EXPECT_EQ(PollingThreads(), 1);
    rounds.Open();
    manager->Stop();
    EXPECT_FALSE(manager->IsPolling());
    EXPECT_EQ(PollingThreads(), 0);
    // Released only after Stop has returned, so Stop cannot have been helped by a late answer.
    fake->ReleaseStalls();
    AUTHORIZATIONRESULT r;
    EXPECT_TRUE(manager->GetSessionResult(key, r));  // the session stays
    EXPECT_EQ(r.nStatus, eAuthStatusNone);
    // The cut poll got no answer: the session is due at once when polling resumes.
    CCritSecLock hold(manager->m_cs);
    // With this value even a clock at 0 finds 600000 passed against an interval of 3000, so the
    // next round polls whatever the time is.
    EXPECT_EQ(manager->m_mapSessions[key].nLastPoll, -600000);
}

}  // namespace
