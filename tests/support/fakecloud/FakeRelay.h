// The token relay's fake on its listener: "/oauth/oauth.php" hands out
// tokens for a known refresh token or a completed authorization session.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "fakecloud/FakeServer.h"

namespace fakecloud {

class FakeRelay {
public:
    // Installs the route; the relay lives as long as the fake.
    explicit FakeRelay(FakeServer& fake);

    // A refresh token the relay knows, for a token type ("Dropbox", "GDrive", "OneDrive").
    void AddRefreshToken(const std::string& type, const std::string& refreshToken, const std::string& account);
    // A session the user has not finished yet answers "pending".
    void BeginSession(const std::string& hash);
    // The user finished: the next request hands out an access token and,
    // unless withoutRefresh, a new refresh token.
    void CompleteSession(const std::string& hash, const std::string& account, bool withoutRefresh = false);
    // Every token the relay handed out, to look for in logs.
    std::vector<std::string> HandedOut() const;

private:
    struct Session {
        bool complete = false;
        bool withoutRefresh = false;
        std::string account;
    };
    void Answer(const FakeRequest& request, FakeResponse& response);

    FakeServer& m_fake;
    mutable std::mutex m_mu;
    std::map<std::pair<std::string, std::string>, std::string> m_refresh;  // (type, token) -> account
    std::map<std::string, Session> m_sessions;
    std::vector<std::string> m_handedOut;
    int m_next = 0;
};

}  // namespace fakecloud
