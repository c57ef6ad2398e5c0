#include "fakecloud/FakeRelay.h"

namespace fakecloud {
namespace {

std::string AccessHeader(const std::string& type) { return "Quillmere-" + type + "Token"; }

}  // namespace

FakeRelay::FakeRelay(FakeServer& fake) : m_fake(fake) {
    fake.Route(EndpointHost::TokenRelay, "GET", "/oauth/oauth\\.php",
               [this](const FakeRequest& req, FakeResponse& res) { Answer(req, res); });
}

void FakeRelay::AddRefreshToken(const std::string& type, const std::string& refreshToken, const std::string& account) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_refresh[{type, refreshToken}] = account;
}

void FakeRelay::BeginSession(const std::string& hash) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_sessions[hash] = Session{};
}

void FakeRelay::CompleteSession(const std::string& hash, const std::string& account, bool withoutRefresh) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_sessions[hash] = Session{true, withoutRefresh, account};
}

std::vector<std::string> FakeRelay::HandedOut() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_handedOut;
}

void FakeRelay::Answer(const FakeRequest& req, FakeResponse& res) {
    const std::string type = req.Header("Quillmere-TokenType");
    const std::string user = req.Header("Quillmere-UserName");
    const std::string refresh = req.Header("Quillmere-RefreshToken");
    auto grant = [&](const std::string& account, bool newRefresh) {
        const std::string access = m_fake.Tokens().Issue(account);
        res.headers.emplace_back(AccessHeader(type), access);
        std::lock_guard<std::mutex> lock(m_mu);
        m_handedOut.push_back(access);
        if (newRefresh) {
            const std::string token = "fake-refresh-" + std::to_string(++m_next) + "-Rk2";
            m_refresh[{type, token}] = account;
            m_handedOut.push_back(token);
            res.headers.emplace_back("Quillmere-RefreshToken", token);
        }
        res.headers.emplace_back("Quillmere-Result", "ok");
        res.Json(200, "{\"result\":\"ok\"}");
    };
    if (type != "Dropbox" && type != "GDrive" && type != "OneDrive") {
        res.headers.emplace_back("Quillmere-Result", "invalid_request");
        res.Json(200, "{\"error\":\"invalid_request\"}");
        return;
    }
    std::string account;
    bool known = false, pending = false, withRefresh = false;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        if (!refresh.empty()) {
            auto it = m_refresh.find({type, refresh});
            if (it != m_refresh.end()) {
                known = true;
                account = it->second;
            }
        } else {
            auto it = m_sessions.find(user);
            if (it != m_sessions.end()) {
                if (it->second.complete) {
                    known = true;
                    account = it->second.account;
                    withRefresh = !it->second.withoutRefresh;
                    m_sessions.erase(it);  // a session hands out its tokens once
                } else {
                    pending = true;
                }
            }
        }
    }
    if (known) {
        grant(account, withRefresh);
    } else if (pending) {
        res.headers.emplace_back("Quillmere-Result", "pending");
        res.Json(200, "{\"result\":\"pending\"}");
    } else {
        res.headers.emplace_back("Quillmere-Result", "invalid_grant");
        res.Json(200, "{\"error\":\"invalid_grant\"}");
    }
}

}  // namespace fakecloud
