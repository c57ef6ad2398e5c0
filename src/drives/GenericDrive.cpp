#include "drives/GenericDrive.h"

#include <cerrno>
#include <vector>

#include "cloud/RestClient.h"
#include "core/Configuration.h"
#include "core/EncryptedStream.h"
#include "core/FailureLine.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "drives/BackupLayout.h"
#include "Backup.h"
#include "platform/Text.h"

namespace {

// Strict upper- or lower-case hex; false for anything else.
bool HexToBytes(std::string_view text, std::vector<uint8_t>& out) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    if (text.size() % 2 != 0) return false;
    out.resize(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        const int hi = digit(text[2 * i]);
        const int lo = digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

std::chrono::steady_clock::time_point SystemSteadyNow() { return std::chrono::steady_clock::now(); }

}  // namespace

CGenericDrive::CGenericDrive() : m_clock(&SystemSteadyNow) {}

CGenericDrive::~CGenericDrive() = default;  // SecretKey wipes itself

void CGenericDrive::SetKey(const uint8_t* key) {
    if (!key) {
        m_pKey.reset();
        return;
    }
    auto copy = std::make_unique<SecretKey>();
    std::copy(key, key + kCipherKeySize, copy->bytes);
    m_pKey = std::move(copy);
}

void CGenericDrive::SetSteadyClock(SteadyClock clock) { m_clock = clock ? std::move(clock) : SteadyClock(&SystemSteadyNow); }

void CGenericDrive::AttachRestClient(CRestClientBase& client) {
    m_pRestClient = &client;
    client.m_pfnTransferStatus = &CGenericDrive::_onTransferStatus;
    client.m_pTransferStatusContext = this;
    // A token that expired mid-run is renewed and the refused request sent
    // again (for the services whose client does so).
    client.m_renewToken = [this] { return RefreshAccessToken(); };
}

// --- authorization -----------------------------------------------------------

bool CGenericDrive::ItemExists(const std::string& path, bool& exists, bool rawNames) {
    m_nLastError = eDriveOK;
    DRIVEITEM scratch;
    if (GetItemInfo(path, 0, scratch, rawNames, false)) {
        exists = true;
        return true;
    }
    if (GetLastDriveError() != eDriveNotFound) return false;
    exists = false;
    return true;
}

bool CGenericDrive::IsDirectoryEmpty(const std::string& path, bool& empty, bool rawNames) {
    m_nLastError = eDriveOK;
    DriveItemList items;
    if (ListDirectory(path, items, 0, rawNames)) {
        empty = items.empty();
        return true;
    }
    if (GetLastDriveError() != eDriveNotFound) return false;
    empty = true;
    return true;
}

bool CGenericDrive::ConfigureAuth(const std::string& account, const std::string* authorization) {
    if (!SetUserName(account, 0)) return false;
    SetupProxy();
    // A null authorization leaves no refresh token behind either.
    const std::string refresh = authorization ? *authorization : std::string();
    return SetTokens(std::string(), &refresh);
}

void CGenericDrive::SetupProxy() {
    m_strProxy.clear();
    m_strProxyUserPassword.clear();
    if (g_bProxyEnabled != 0) {
        m_strProxy = g_strProxyServer + ":" + std::to_string(g_nProxyPort);
        m_strProxyUserPassword = g_strProxyUser + ":" + g_strProxyPassword;
    }
    // Requests go through the proxy only when a server is named.
    if (m_pRestClient) {
        const bool use = g_bProxyEnabled != 0 && !g_strProxyServer.empty();
        m_pRestClient->m_strProxy = use ? m_strProxy : std::string();
        m_pRestClient->m_strProxyUserPwd = use ? m_strProxyUserPassword : std::string();
    }
}

bool CGenericDrive::SetUserName(const std::string& account, int /*reserved*/) {
    if (!m_pRestClient) return false;
    if (!m_strAccountName.empty()) {
        m_strAccountName.clear();
        m_pRestClient->m_strAccessToken.clear();
        m_tokenTime.reset();
    }
    if (account.empty()) {
        LOG_FAILURE_LINE();
        return false;
    }
    m_strAccountName = account;
    return true;
}

bool CGenericDrive::SetTokens(const std::string& accessToken, const std::string* refreshToken) {
    if (!m_pRestClient) return false;
    m_pRestClient->m_strAccessToken = UTF8ToUnicode(accessToken);
    if (refreshToken) m_pRestClient->m_strRefreshToken = UTF8ToUnicode(*refreshToken);
    return true;
}

bool CGenericDrive::RefreshAccessToken() {
    if (!m_pRestClient) return false;
    m_tokenTime = m_clock();
    std::u16string refresh = m_pRestClient->m_strRefreshToken;
    std::u16string access;
    return m_pRestClient->OAuth(UTF8ToUnicode(m_strAccountName), access, refresh);
}

bool CGenericDrive::EnsureAccessToken() {
    if (!m_pRestClient) return false;
    if (!m_pRestClient->m_strAccessToken.empty() && m_pRestClient->m_nHttpStatus != 401 && m_tokenTime) {
        const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(m_clock() - *m_tokenTime).count();
        if (minutes < kTokenLifetimeMinutes) return true;
    }
    return RefreshAccessToken();
}

// --- names -------------------------------------------------------------------

bool CGenericDrive::RefusedEntryPath(const std::string& path, const char* operation) {
    const bool usable = platform::IsValidUtf8(path) && path != "/" &&
                        IsSafeEntryName(GetFileNameFromPath(path));
    if (!usable) LogMessage(eLogError, "Refused to %s the unusable path \"%s\"", operation, path.c_str());
    return !usable;
}

bool CGenericDrive::DetermineRealName(DRIVEITEM& item, std::string_view headerHex) {
    item.realname = item.name;
    if (m_pKey && !m_bUnencryptedNames) {
        if (headerHex.empty()) return item.directory;
        std::vector<uint8_t> bytes;
        if (!HexToBytes(headerHex, bytes) || bytes.size() < 3 || bytes[0] != kEncryptionFormat) return false;
        // A header cut short is damaged, not a sign of another key.
        const int n = bytes[1] << 8 | bytes[2];
        if (bytes.size() - 3 < static_cast<size_t>(n)) return false;
        std::string name;
        int result = 0;
        if (!DecryptEncryptionHeader(name, bytes.data() + 3, n, m_pKey->bytes, &result)) {
            if (result == -1) m_nLastError = eDriveWrongKey;
            return false;
        }
        if (!IsSafeEntryName(name) && !m_bKeepsRefusedNames) {
            LogMessage(eLogError, "Refused the stored name %s: its real name cannot be a path component.",
                       item.name.c_str());
            return false;
        }
        item.realname = std::move(name);
        if (!item.directory && item.name.size() > kIncompleteEnding.size() &&
            EndsWithNoCase(item.name, kIncompleteEnding)) {
            item.realname += kIncompleteEnding;
        }
        return true;
    }
    if (m_bCompress && !m_pKey && !item.directory) {
        std::string real;
        if (!StripCompressedEnding(item.name, real)) return false;
        item.realname = std::move(real);
        return true;
    }
    return true;
}

// --- questions to the owner --------------------------------------------------

int CGenericDrive::Ask(int code, int64_t value) {
    if (!m_pfnCallback) return 0;
    unsigned lo = 0;
    int hi = 0;
    SplitDriveValue(value, lo, hi);
    return m_pfnCallback(code, lo, hi, m_pCallbackContext);
}

bool CGenericDrive::OnFileAccessError(const std::string& local) {
    const int error = errno;
    if (!m_pfnCallback) return false;
    auto record = std::make_unique<DRIVEFILEACCESSERROR>();
    record->error = error;
    record->path = local;
    const auto address = static_cast<int64_t>(reinterpret_cast<intptr_t>(record.get()));
    const int answer = Ask(eDriveFileAccessError, address);
    record.reset();
    if (answer == eFileAccessRetry) return true;
    if (answer == eFileAccessGiveUp) m_nLastError = eDriveSkipped;
    return false;
}

int CGenericDrive::_onTransferStatus(int event, unsigned lo, int hi, void* context) {
    auto* drive = static_cast<CGenericDrive*>(context);
    if (!drive || !drive->m_pfnCallback) return 0;
    if (event == eTransferFinished && lo == 401 && hi == 0 && drive->m_pEngine) {
        drive->m_pEngine->OnAuthorizationNeeded(drive->TransferStatusFunction());
    }
    return drive->Ask(eDriveTransferPoll, 0) == -1 ? -1 : 0;
}

// --- defaults ----------------------------------------------------------------

std::string CGenericDrive::GetLatestCursor(const std::string& /*path*/) { return std::string(); }

bool CGenericDrive::BeginUploadSession(const std::string& /*path*/, int64_t /*total*/) { return true; }
bool CGenericDrive::PrepareSnapshotTarget(const std::string& /*path*/) { return true; }
bool CGenericDrive::PrepareDownload(const std::string& /*path*/) { return true; }

bool CGenericDrive::CachedQuota(int& total, int& used) const {
    if (m_nCachedQuotaTotal <= 0 || m_nCachedQuotaUsed < 0) return false;
    total = m_nCachedQuotaTotal;
    used = m_nCachedQuotaUsed;
    return true;
}
