// The services' authorize pages and the relay's redirect pages. An authorize
// page checks its query as the service would (client id, redirect page,
// state, scopes and the service's extra fields, each once and nothing else)
// and answers 302 to the relay page with a code and the state; the relay
// page trades the code for a completed session of the relay's fake, so that
// the relay hands out tokens for the account that signed in.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakecloud/FakeRelay.h"
#include "fakecloud/FakeServer.h"

namespace fakecloud {

// The application identifiers the pages expect.
struct AuthorizeAppIds {
    std::string dropbox = "qm0dropbox0key1";
    std::string google = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.example";
    std::string microsoft = "0000000012345678";
};

class FakeAuthorize {
public:
    using AppIds = AuthorizeAppIds;

    // Installs the pages; they live as long as the fake.
    FakeAuthorize(FakeServer& fake, FakeRelay& relay, AppIds ids = AppIds());

    // The configuration members that name the ids (",\"DropboxAppKey\":...").
    static std::string ConfigurationMembers(const AppIds& ids = AppIds());

    // The account that signs in on every page ("alice" unless set).
    void SetAccount(const std::string& account);
    // Why the pages refused the requests they refused, in order.
    std::vector<std::string> Refusals() const;

private:
    struct Grant {
        std::string page, state, account;
    };
    struct Page {
        EndpointHost host;
        std::string relayPage;
        std::map<std::string, std::string> fixed;  // fields with a known value, but the redirect page
        bool scoped = false;                        // a "scope" field with the service's scopes
    };
    void Authorize(const Page& page, const FakeRequest& req, FakeResponse& res);
    void Redirected(const std::string& relayPage, const FakeRequest& req, FakeResponse& res);
    void Refuse(FakeResponse& res, const std::string& why);
    std::string Scopes(const Page& page) const;

    FakeServer& m_fake;
    FakeRelay& m_relay;
    mutable std::mutex m_mu;
    std::string m_account = "alice";
    std::map<std::string, Grant> m_codes;
    std::vector<std::string> m_refusals;
    int m_next = 0;
};

}  // namespace fakecloud
