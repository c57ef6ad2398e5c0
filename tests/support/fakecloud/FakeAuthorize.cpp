#include "fakecloud/FakeAuthorize.h"

#include <algorithm>
#include <set>

namespace fakecloud {
namespace {

bool IsSessionHash(const std::string& state) {
    return state.size() == 64 && std::all_of(state.begin(), state.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace

FakeAuthorize::FakeAuthorize(FakeServer& fake, FakeRelay& relay, AppIds ids) : m_fake(fake), m_relay(relay) {
    const Page pages[] = {
        {EndpointHost::DropboxAuthorize,
         "/oauth/callbackDropbox.php",
         {{"client_id", ids.dropbox},
          {"response_type", "code"},
          {"token_access_type", "offline"},
          {"force_reapprove", "true"}},
         false},
        {EndpointHost::GoogleOAuth,
         "/oauth/GDrive/index.php",
         {{"client_id", ids.google}, {"response_type", "code"}, {"access_type", "offline"}, {"prompt", "consent"}},
         true},
        {EndpointHost::MicrosoftLogin,
         "/oauth/OneDrive/index.php",
         {{"client_id", ids.microsoft},
          {"scope", "wl.offline_access onedrive.appfolder"},
          {"response_type", "code"},
          {"locale", "en"},
          {"display", "popup"}},
         false},
    };
    const char* paths[] = {"/oauth2/authorize", "/o/oauth2/v2/auth", "/oauth20_authorize\\.srf"};
    for (size_t i = 0; i < 3; ++i) {
        const Page page = pages[i];
        fake.Route(page.host, "GET", paths[i],
                   [this, page](const FakeRequest& req, FakeResponse& res) { Authorize(page, req, res); });
        const std::string relayPage = page.relayPage;
        std::string pattern;
        for (char c : relayPage) {
            if (c == '.') pattern += '\\';
            pattern += c;
        }
        fake.Route(EndpointHost::TokenRelay, "GET", pattern,
                   [this, relayPage](const FakeRequest& req, FakeResponse& res) { Redirected(relayPage, req, res); });
    }
}

std::string FakeAuthorize::ConfigurationMembers(const AppIds& ids) {
    return ",\"DropboxAppKey\":\"" + ids.dropbox + "\",\"GoogleClientId\":\"" + ids.google +
           "\",\"MicrosoftClientId\":\"" + ids.microsoft + "\"";
}

void FakeAuthorize::SetAccount(const std::string& account) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_account = account;
}

std::vector<std::string> FakeAuthorize::Refusals() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_refusals;
}

void FakeAuthorize::Refuse(FakeResponse& res, const std::string& why) {
    {
        std::lock_guard<std::mutex> lock(m_mu);
        m_refusals.push_back(why);
    }
    res.status = 400;
    res.body = "invalid_request: " + why;
    res.contentType = "text/plain";
}

std::string FakeAuthorize::Scopes(const Page& page) const {
    if (!page.scoped) return {};
    return m_fake.Url(EndpointHost::GoogleApi, "/auth/drive.file") + " " +
           m_fake.Url(EndpointHost::GoogleApi, "/auth/drive.appfolder") + " " +
           m_fake.Url(EndpointHost::GoogleApi, "/auth/drive.install");
}

void FakeAuthorize::Authorize(const Page& page, const FakeRequest& req, FakeResponse& res) {
    std::map<std::string, std::string> expected = page.fixed;
    expected["redirect_uri"] = m_fake.Url(EndpointHost::TokenRelay, page.relayPage);
    if (page.scoped) expected["scope"] = Scopes(page);
    std::set<std::string> names;
    for (const auto& [name, value] : req.query) {
        if (!names.insert(name).second) return Refuse(res, "field " + name + " given twice");
        if (name == "state") continue;
        auto it = expected.find(name);
        if (it == expected.end()) return Refuse(res, "unknown field " + name);
        if (it->second != value) return Refuse(res, name + " is \"" + value + "\", not \"" + it->second + "\"");
    }
    for (const auto& [name, value] : expected) {
        if (!names.count(name)) return Refuse(res, "field " + name + " missing");
    }
    const std::string state = req.Query("state");
    if (!IsSessionHash(state)) return Refuse(res, "state is not 64 hexadecimal digits");
    std::string code;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        code = "ac" + std::to_string(++m_next) + "Xy";
        m_codes[code] = Grant{page.relayPage, state, m_account};
    }
    res.status = 302;
    res.headers.emplace_back("Location", expected["redirect_uri"] + "?code=" + code + "&state=" + state);
}

void FakeAuthorize::Redirected(const std::string& relayPage, const FakeRequest& req, FakeResponse& res) {
    Grant grant;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        auto it = m_codes.find(req.Query("code"));
        if (it == m_codes.end() || it->second.page != relayPage || it->second.state != req.Query("state")) {
            res.status = 400;
            res.body = "unknown authorization code";
            res.contentType = "text/plain";
            return;
        }
        grant = it->second;
        m_codes.erase(it);  // a code is traded once
    }
    m_relay.CompleteSession(grant.state, grant.account);
    res.status = 200;
    res.body = "<html><body>Signed in. You can close this window.</body></html>";
    res.contentType = "text/html";
}

}  // namespace fakecloud
