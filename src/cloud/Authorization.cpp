#include "cloud/Authorization.h"

#include <pthread.h>

#include <cstdio>
#include <vector>

#include "cloud/DropBoxRESTApi.h"
#include "cloud/GoogleDriveRestApi.h"
#include "cloud/OneDriveRESTApi.h"
#include "core/Configuration.h"
#include "core/Crypto.h"
#include "core/Utils.h"
#include "platform/Time.h"

namespace {

std::string Narrow(const std::u16string& text) { return WideToUtf8(text); }

std::string RelayPage(const char* path) { return ServiceUrl(EndpointHost::TokenRelay, path); }

// The account name of the service's account answer; false when it has
// none (an empty text is no name).
bool ReadAccountName(int32_t media, const JsonValue& answer, std::u16string& name) {
    if (answer.mValueType != JsonValue::ObjectVal) return false;
    const JsonObject& object = answer.mObjectValue;
    const JsonValue* text = nullptr;
    switch (media) {
    case 5:
        text = &object.Find("email");
        break;
    case 6: {
        const JsonValue& user = object.Find("user");
        if (user.mValueType != JsonValue::ObjectVal) return false;
        text = &user.mObjectValue.Find("emailAddress");
        break;
    }
    case 7:
        name = u"Microsoft Live User";
        text = &object.Find("name");
        if (text->mValueType == JsonValue::StringVal && !text->mStringValue.empty())
            name = UTF8ToUnicode(text->mStringValue);
        return true;
    default:
        return false;
    }
    if (text->mValueType != JsonValue::StringVal || text->mStringValue.empty()) return false;
    name = UTF8ToUnicode(text->mStringValue);
    return !name.empty();
}

}  // namespace

bool GenerateSessionHash(std::u16string& hash) {
    unsigned char bytes[32];
    if (!GenerateRandomBytes(bytes, sizeof bytes)) return false;
    std::string hex = BytesToHexStringA(bytes, sizeof bytes);
    if (hex.size() != 64) return false;
    hash.assign(hex.begin(), hex.end());
    return true;
}

std::string BuildGoogleAuthorizationURL(const std::u16string& sessionHash) {
    const std::string base = ServiceUrl(EndpointHost::GoogleOAuth, "/o/oauth2/v2/auth");
    if (base.empty()) return {};
    const std::string scopes = ServiceUrl(EndpointHost::GoogleApi, "/auth/drive.file") + " " +
                               ServiceUrl(EndpointHost::GoogleApi, "/auth/drive.appfolder") + " " +
                               ServiceUrl(EndpointHost::GoogleApi, "/auth/drive.install");
    return base + "?client_id=" + GetApplicationId(ApplicationId::GoogleClientId) +
           "&response_type=code&redirect_uri=" + RelayPage("/oauth/GDrive/index.php") + "&scope=" + scopes +
           "&state=" + Narrow(sessionHash) + "&access_type=offline&prompt=consent";
}

std::string BuildAuthorizationURL(int32_t media, const std::u16string& sessionHash) {
    switch (media) {
    case 5: {
        const std::string base = ServiceUrl(EndpointHost::DropboxAuthorize, "/oauth2/authorize");
        if (base.empty()) return {};
        return base + "?client_id=" + GetApplicationId(ApplicationId::DropboxAppKey) +
               "&response_type=code&redirect_uri=" + RelayPage("/oauth/callbackDropbox.php") +
               "&state=" + Narrow(sessionHash) + "&token_access_type=offline&force_reapprove=true";
    }
    case 6:
        return BuildGoogleAuthorizationURL(sessionHash);
    case 7: {
        const std::string base = ServiceUrl(EndpointHost::MicrosoftLogin, "/oauth20_authorize.srf");
        if (base.empty()) return {};
        return base + "?client_id=" + GetApplicationId(ApplicationId::MicrosoftClientId) +
               "&scope=wl.offline_access onedrive.appfolder&response_type=code&redirect_uri=" +
               RelayPage("/oauth/OneDrive/index.php") + "&state=" + Narrow(sessionHash) +
               "&locale=en&display=popup";
    }
    default:
        return {};
    }
}

const char* MissingAuthorizationSetting(int32_t media) {
    ApplicationId id;
    switch (media) {
    case 5: id = ApplicationId::DropboxAppKey; break;
    case 6: id = ApplicationId::GoogleClientId; break;
    case 7: id = ApplicationId::MicrosoftClientId; break;
    default: return nullptr;
    }
    if (GetApplicationId(id).empty()) return ApplicationIdSettingName(id);
    if (GetEndpointHost(EndpointHost::TokenRelay).empty()) return EndpointHostSettingName(EndpointHost::TokenRelay);
    return nullptr;
}

void AUTHORIZATIONSESSION::GenerateId() {
    if (!strGenerationId.empty()) return;
    unsigned char g[16];
    if (GenerateRandomBytes(g, sizeof g)) {
        g[6] = static_cast<unsigned char>((g[6] & 0x0F) | 0x40);  // version 4
        g[8] = static_cast<unsigned char>((g[8] & 0x3F) | 0x80);  // variant
        char text[40];
        std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g[0],
                      g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
        strGenerationId.assign(text, text + 38);
        return;
    }
    // No random bytes: a tick-based id is still unique enough within one
    // process to tell a session from its successor under the same key.
    const uint32_t tick = static_cast<uint32_t>(platform::TickMs());
    std::minstd_rand draw(tick);
    static const char kHex[] = "0123456789ABCDEF";
    std::string id;
    for (int i = 0; i < 24; ++i) id += kHex[draw() & 0x0F];
    char suffix[9];
    std::snprintf(suffix, sizeof suffix, "%08X", tick);
    id += suffix;
    strGenerationId.assign(id.begin(), id.end());
}

bool AUTHORIZATIONSESSION::Poll() {
    if (result.nStatus == eAuthStatusAuthorized) return true;
    const int64_t now = pManager->Now();
    if (now - nLastPoll < static_cast<int64_t>(nPollInterval)) return false;
    const int64_t previous = nLastPoll;
    nLastPoll = now;
    bool ok = true;
    if (CRestClientBase* client = pManager->Client(nDriveType)) {
        ok = client->OAuth(strSessionHash, result.strAccessToken, result.strRefreshToken) && client->AccountInfo();
        std::u16string name;
        if (ok && ReadAccountName(nDriveType, client->m_jsonResponse, name)) {
            result.strAccountName = name;
            result.strAccessToken = client->m_strAccessToken;
            result.nStatus = eAuthStatusAuthorized;
        }
    }
    // A poll cut short by a stop got no answer: the session is due again
    // as soon as polling resumes.
    if (!ok && pManager->Stopping()) {
        nLastPoll = previous;
        return false;
    }
    nLastPoll = pManager->Now();
    return ok;
}

CAuthorizationManager::ClientMap CAuthorizationManager::MakeClients() {
    ClientMap clients;
    clients[5] = std::make_unique<CDropBoxRESTApi>();
    clients[6] = std::make_unique<CGoogleDriveRESTAPI>();
    clients[7] = std::make_unique<COneDriveRESTApi>();
    return clients;
}

CAuthorizationManager::CAuthorizationManager(ClientMap clients) : CAuthorizationManager(std::move(clients), Timing{}) {}

CAuthorizationManager::CAuthorizationManager(ClientMap clients, Timing timing)
    : m_mapRestApis(std::move(clients)), m_timing(std::move(timing)) {
    uint32_t seed = 0;
    if (!GenerateRandomBytes(&seed, sizeof seed)) seed = static_cast<uint32_t>(platform::TickMs());
    m_keys.seed(seed == 0 ? 1 : seed);
    for (auto& [media, client] : m_mapRestApis) {
        if (!client) continue;
        client->m_pfnTransferStatus = &CAuthorizationManager::OnClientStatus;
        client->m_pTransferStatusContext = this;
    }
}

CAuthorizationManager::~CAuthorizationManager() { Stop(); }

int CAuthorizationManager::OnClientStatus(int, unsigned, int, void* context) {
    return static_cast<CAuthorizationManager*>(context)->Stopping() ? -1 : 0;
}

int64_t CAuthorizationManager::Now() const { return m_timing.clock ? m_timing.clock() : platform::TickMs(); }

CRestClientBase* CAuthorizationManager::Client(int32_t media) const {
    auto it = m_mapRestApis.find(media);
    return it == m_mapRestApis.end() ? nullptr : it->second.get();
}

int32_t CAuthorizationManager::CreateSession(int32_t media, const std::u16string& sessionHash) {
    CCritSecLock hold(m_cs);
    if (m_mapSessions.size() >= 32767) return 0;  // every key taken
    int32_t key = 0;
    do {
        key = static_cast<int32_t>(m_keys() % 32767) + 1;
    } while (m_mapSessions.count(key) != 0);
    AUTHORIZATIONSESSION& session = m_mapSessions[key];
    session.strSessionHash = sessionHash;
    session.nKey = key;
    session.nPollInterval = m_timing.pollIntervalMs;
    session.nDriveType = media;
    session.nLastPoll = -600000;
    session.pManager = this;
    return key;
}

bool CAuthorizationManager::GetSessionResult(int32_t key, AUTHORIZATIONRESULT& result) {
    CCritSecLock hold(m_cs);
    auto it = m_mapSessions.find(key);
    if (it == m_mapSessions.end()) return false;
    result = it->second.GetResult();
    return true;
}

void CAuthorizationManager::RemoveSession(int32_t key) {
    CCritSecLock hold(m_cs);
    m_mapSessions.erase(key);
}

bool CAuthorizationManager::EnsurePollingThread() {
    CCritSecLock hold(m_threadLock);
    if (m_hThread.joinable()) {
        if (!m_bEnded) return true;
        m_hThread.join();  // told to end from its own thread: it has left
    }
    m_bStopping = false;
    m_bEnded = false;
    m_hEvStop.Reset();
    try {
        m_hThread = std::thread(&CAuthorizationManager::PollingThread, this);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

bool CAuthorizationManager::IsPolling() {
    CCritSecLock hold(m_threadLock);
    return m_hThread.joinable() && !m_bEnded;
}

void CAuthorizationManager::Stop() {
    CCritSecLock hold(m_threadLock);
    if (!m_hThread.joinable()) return;
    m_bStopping = true;
    m_hEvStop.Set();
    // The thread cannot wait for itself; it ends once its callback returns.
    if (m_hThread.get_id() == std::this_thread::get_id()) return;
    m_hThread.join();
}

void CAuthorizationManager::PollingThread() {
    pthread_setname_np(pthread_self(), kThreadName);
    struct EndMark {
        std::atomic<bool>& ended;
        ~EndMark() { ended = true; }
    } mark{m_bEnded};
    for (;;) {
        if (m_hEvStop.Wait(m_timing.waitMs)) return;
        std::map<int32_t, AUTHORIZATIONSESSION> snapshot;
        {
            CCritSecLock hold(m_cs);
            for (auto& [key, session] : m_mapSessions) {
                session.GenerateId();
                snapshot.emplace(key, session);
            }
        }
        for (auto& [key, session] : snapshot) {
            if (Stopping()) return;
            session.Poll();
        }
        if (m_onBeforeMerge) m_onBeforeMerge();
        CCritSecLock hold(m_cs);
        for (auto& [key, polled] : snapshot) {
            auto it = m_mapSessions.find(key);
            if (it != m_mapSessions.end() && it->second.strGenerationId == polled.strGenerationId)
                it->second = polled;
        }
    }
}
