// The sign-in exports through the loaded library, against the cloud fakes:
// the authorize page in a test browser, the polled result, and the polling
// thread across Uninitialize.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/Utils.h"
#include "fakecloud/FakeAuthorize.h"
#include "fakecloud/FakeDropbox.h"
#include "fakecloud/FakeOneDrive.h"
#include "fakecloud/FakeRelay.h"
#include "fakecloud/TestBrowser.h"
#include "library/BoundaryExports.h"
#include "support/CapturedCallbacks.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

using boundarytest::Api;
using boundarytest::Lib;
using fakecloud::Fault;
using testsupport::CapturedCallbacks;

namespace {

// Signs in through the library's exports as a host would: get an address and a session key, let a
// test browser visit the address, then query with the key until the result is there. The cloud
// services are fakes inside the test process, and the library is pointed at them by the
// configuration passed to Initialize. Polling runs on a thread of the library, which the tests
// count by its name to see it start and end. Texts handed out by the library go back through
// FreeResultString.
std::string N(const char16_t* s) { return s ? UnicodeToUTF8(std::u16string_view(s)) : std::string(); }

// Threads of this process that carry the library's polling thread's name.
int PollingThreads() {
    // Linux lists each thread of a process as a folder under /proc/self/task, with its name in the
    // file comm. Thread names there hold at most 15 characters; the one looked for has 12 and so
    // appears in full.
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            // A thread may end between the listing and this open. The read then fails, the name
            // stays empty and nothing is counted.
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            n += name == "auth-polling";
        }
        closedir(d);
    }
    return n;
}

class BoundaryAuthorization : public fakecloud::FakeCloudTest {
protected:
    void SetUp() override {
        FakeCloudTest::SetUp();
        // Set before Init, so the library already finds the test's own folder when it starts.
        setenv("QUILLMERE_FOLDER_ROOT", root.path().c_str(), 1);
        relay = std::make_unique<fakecloud::FakeRelay>(*fake);
        // Takes the relay by reference, so the relay has to be created first and destroyed later.
        pages = std::make_unique<fakecloud::FakeAuthorize>(*fake, *relay);
        dropbox = std::make_unique<fakecloud::FakeDropbox>(*fake);
        onedrive = std::make_unique<fakecloud::FakeOneDrive>(*fake);
        pages->SetAccount("Ann Example");
        // Ends whatever an earlier test left running in the loaded library, so Init starts afresh.
        Lib().Uninitialize();
        ASSERT_EQ(Init(), 0);
    }
    void TearDown() override {
        // No request may still run into a fake being destroyed.
        if (fake) fake->Stop();
        Lib().Uninitialize();
        unsetenv("QUILLMERE_FOLDER_ROOT");
        // The fakes go in reverse order of creation: the pages refer to the relay, and all four
        // were built on the base fixture's fake, which is left to the base TearDown.
        onedrive.reset();
        dropbox.reset();
        pages.reset();
        relay.reset();
        FakeCloudTest::TearDown();
    }
    int Init() {
        const std::u16string config =
            UTF8ToUnicode(fake->ConfigurationJson(fakecloud::FakeAuthorize::ConfigurationMembers()));
        return Lib().Initialize(config.c_str(), &CapturedCallbacks::OnLog, &CapturedCallbacks::OnBackup,
                                &CapturedCallbacks::OnRestore, &cap);
    }
    // Opens a session and lets the test browser sign in on its page.
    int SignIn(int media) {
        // Returns the session key for Poll and keeps the address in the fixture, where a test can
        // look at it afterwards.
        char16_t* url = nullptr;
        const int key = Api().GetUrl(media, &url);
        EXPECT_GE(key, 1);
        EXPECT_LE(key, 32767);
        address = N(url);
        Lib().FreeResultString(url);
        // The browser gets the fake's CA file so that it accepts the fake's certificate. The
        // authorize page must answer with a redirect (302), and the visit must end on a page with
        // status 200.
        const fakecloud::BrowserVisit visit = fakecloud::VisitAsBrowser(address, fake->CAFile());
        EXPECT_EQ(visit.firstStatus, 302) << testing::PrintToString(pages->Refusals());
        EXPECT_EQ(visit.finalStatus, 200);
        return key;
    }
    // Asks for the result as a host does until it is there.
    int Poll(int key, std::string& name, std::string& result) {
        // If the wait runs out, the answer is still eSdkAuthorizationPending, so the caller's
        // comparison with 0 fails.
        int answer = -1;
        testsupport::WaitFor([&] {
            char16_t* n = nullptr;
            char16_t* r = nullptr;
            answer = Api().GetResult(key, &n, &r);
            if (answer != eSdkAuthorizationPending) {
                name = N(n);
                result = N(r);
            } else {
                // While the sign-in is pending both texts must stay null: a host never gets half a
                // result.
                EXPECT_EQ(n, nullptr);
                EXPECT_EQ(r, nullptr);
            }
            Lib().FreeResultString(n);
            Lib().FreeResultString(r);
            return answer != eSdkAuthorizationPending;
        });
        return answer;
    }
    // Ties the result to this run: it must be one of the tokens the fake relay really gave out.
    bool HandedOut(const std::string& token) {
        const auto all = relay->HandedOut();
        return std::find(all.begin(), all.end(), token) != all.end();
    }

    testsupport::TempDir root;
    CapturedCallbacks cap;
    std::unique_ptr<fakecloud::FakeRelay> relay;
    std::unique_ptr<fakecloud::FakeAuthorize> pages;
    std::unique_ptr<fakecloud::FakeDropbox> dropbox;
    std::unique_ptr<fakecloud::FakeOneDrive> onedrive;
    std::string address;
};

TEST_F(BoundaryAuthorization, SignInThroughTheBrowserGivesNameAndRefreshToken) {
    const int key = SignIn(7);
    // A search backwards from position 0 can match only at the start, so this checks the address's
    // prefix: the right host, path and first parameter.
    EXPECT_EQ(address.rfind(fake->Url(EndpointHost::MicrosoftLogin, "/oauth20_authorize.srf?client_id="), 0), 0u);
    std::string name, result;
    ASSERT_EQ(Poll(key, name, result), 0);
    EXPECT_EQ(name, "Ann Example");
    EXPECT_TRUE(HandedOut(result));
    EXPECT_EQ(result.rfind("fake-refresh-", 0), 0u);
    // Delivered once: the session is gone.
    char16_t* n = reinterpret_cast<char16_t*>(1);
    char16_t* r = reinterpret_cast<char16_t*>(1);
    EXPECT_EQ(Api().GetResult(key, &n, &r), eSdkAuthorizationPending);
    EXPECT_EQ(n, nullptr);
    EXPECT_EQ(r, nullptr);
}

TEST_F(BoundaryAuthorization, OtherMediaAndUnknownSessions) {
    // The tests open sessions for 5 and 7, and the log lines expected below tie 5, 6 and 7 to
    // Dropbox, Google and Microsoft. These four must give no address and a null text.
    for (int media : {3, 4, 0, 8}) {
        char16_t* url = reinterpret_cast<char16_t*>(1);
        EXPECT_EQ(Api().GetUrl(media, &url), -1) << media;
        EXPECT_EQ(url, nullptr);
    }
    // Keys lie between 1 and 32767: three of these are outside that range, while 12345 is inside
    // it but was not handed out. Either way the answer is pending, not an error.
    for (int key : {0, -1, 12345, 40000}) {
        char16_t* n = reinterpret_cast<char16_t*>(1);
        char16_t* r = reinterpret_cast<char16_t*>(1);
        EXPECT_EQ(Api().GetResult(key, &n, &r), eSdkAuthorizationPending) << key;
        EXPECT_EQ(n, nullptr);
        EXPECT_EQ(r, nullptr);
    }
    char16_t* n = nullptr;
    // A missing output pointer is checked before the key matters: the answer differs from that for
    // an unknown session.
    EXPECT_EQ(Api().GetResult(1, &n, nullptr), eSdkInvalidParameter);
    EXPECT_EQ(n, nullptr);
}

// Without the application id of the service or the relay's host the
// authorize address is unusable: the export refuses at once, names the
// missing setting in the log and opens no session.
TEST_F(BoundaryAuthorization, MissingSettingsRefuseTheAddressAtOnce) {
    const fakecloud::FakeAuthorize::AppIds ids;
    std::string withoutRelay = fake->ConfigurationJson(fakecloud::FakeAuthorize::ConfigurationMembers(ids));
    const std::string relay = "\"TokenRelayHost\":\"" + fake->Address(EndpointHost::TokenRelay) + "\"";
    // Stops here if the setting is not found in exactly this form; otherwise the replacement would
    // start from an invalid position.
    ASSERT_NE(withoutRelay.find(relay), std::string::npos);
    withoutRelay.replace(withoutRelay.find(relay), relay.size(), "\"TokenRelayHost\":\"\"");
    struct Case {
        const char* name;
        std::string config;
        int media;
        const char16_t* line;
    };
    const Case cases[] = {
        {"no Dropbox app key", fake->ConfigurationJson(), 5, u"Error: GetAuthorizationURL needs the setting DropboxAppKey."},
        {"no Google client id", fake->ConfigurationJson(), 6,
         u"Error: GetAuthorizationURL needs the setting GoogleClientId."},
        {"no Microsoft client id", fake->ConfigurationJson(), 7,
         u"Error: GetAuthorizationURL needs the setting MicrosoftClientId."},
        {"no relay host", withoutRelay, 6, u"Error: GetAuthorizationURL needs the setting TokenRelayHost."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lib().Uninitialize();
        // Throws away the lines collected so far, so that the line checked below can come only
        // from this case.
        cap.TakeLogs();
        const std::u16string config = UTF8ToUnicode(c.config);
        ASSERT_EQ(Lib().Initialize(config.c_str(), &CapturedCallbacks::OnLog, &CapturedCallbacks::OnBackup,
                                   &CapturedCallbacks::OnRestore, &cap),
                  0);
        fake->ClearRequests();
        char16_t* url = reinterpret_cast<char16_t*>(1);
        EXPECT_EQ(Api().GetUrl(c.media, &url), -1);
        EXPECT_EQ(url, nullptr);
        EXPECT_TRUE(cap.HasLog(c.line, 1));
    }
}

TEST_F(BoundaryAuthorization, UninitializeStopsThePollingThreadAndSessionsStay) {
    // The thread stands inside a relay request when Uninitialize comes.
    fake->AddFault(EndpointHost::TokenRelay, Fault::Stall().On("GET", "/oauth/oauth\\.php"));
    char16_t* url = nullptr;
    const int key = Api().GetUrl(5, &url);
    ASSERT_GE(key, 1);
    address = N(url);
    Lib().FreeResultString(url);
    char16_t* n = nullptr;
    char16_t* r = nullptr;
    // A query is what sets the polling thread going. The relay holds its request back, so the
    // answer can only be pending.
    EXPECT_EQ(Api().GetResult(key, &n, &r), eSdkAuthorizationPending);
    // Waits until the request has really reached the relay. Only then is the thread known to stand
    // inside it when Uninitialize is called.
    ASSERT_TRUE(fake->WaitForStalled(1));
    EXPECT_EQ(PollingThreads(), 1);
    Lib().Uninitialize();
    // Checked at once, without waiting: Uninitialize must return only after the thread has ended.
    // The stalled request is released later, so the thread cannot have ended by getting its
    // answer.
    EXPECT_EQ(PollingThreads(), 0);
    fake->ClearFaults();
    fake->ReleaseStalls();

    // The session is still there: signed in now, the next query starts the
    // thread again and gets the result.
    ASSERT_EQ(Init(), 0);
    // Uses the address handed out before Uninitialize, and the query below uses the old key: both
    // must outlast the restart of the library.
    const fakecloud::BrowserVisit visit = fakecloud::VisitAsBrowser(address, fake->CAFile());
    ASSERT_EQ(visit.finalStatus, 200);
    std::string name, result;
    ASSERT_EQ(Poll(key, name, result), 0);
    // The Dropbox sign-in gives the account in the form of a mail address, whereas the Microsoft
    // one above gives the plain name.
    EXPECT_EQ(name, "Ann Example@example.com");
    EXPECT_TRUE(HandedOut(result));
    Lib().Uninitialize();
    EXPECT_EQ(PollingThreads(), 0);
}

}  // namespace
