#include "core/Configuration.h"

#include <map>
#include <optional>
#include <set>

#include <rapidjson/document.h>

#include "core/Crypto.h"
#include "core/MachineKey.h"
#include "core/Utils.h"
#include "platform/KnownFolders.h"

std::string g_strInternalStorageLocation;
std::string g_strUserName;
std::string g_strProxyUser;
std::string g_strProxyPassword;
std::string g_strProxyServer;
int32_t g_nProxyPort = 0;
int32_t g_bProxyEnabled = 0;

namespace {

// The tunables and their values at load; no other name is ever added.
std::map<std::string, int32_t, std::less<>> TunablesAtLoad() {
    return {
        {"RemoteBackupThrottleMinBandwidth", 20},
        {"RemoteBackupThrottleComputeLatencyFreq", 30},
        {"RemoteBackupThrottleAdjustLatencyFreq", 300},
        {"RemoteBackupThrottleBwExtremityDif", 10240},
        {"RemoteBackupThrottleLatencyPercentAnomaly", 25},
        {"RemoteBackupThrottleMinLatencyDif", 75},
        {"RemoteBackupThrottleTarget", 3},
        {"RemoteBackupWarnMissingLevel", 2},
    };
}

// The upload throttle's settings that are not tunables.
struct ThrottleSettings {
    std::string probeHost;
    int32_t enablePercent = 0;
    int32_t statsPerThousand = 0;
};

ThrottleSettings& Throttle() {
    static ThrottleSettings s;
    return s;
}

struct EndpointSettings {
    std::string hosts[kEndpointHostCount];
    std::string ids[kApplicationIdCount];
    std::string caFile;
};

EndpointSettings& Endpoints() {
    static EndpointSettings s;
    return s;
}

RequestTimeouts& Timeouts() {
    static RequestTimeouts s;
    return s;
}

struct EndpointDefault {
    const char* key;
    const char* host;
};

// In EndpointHost order.
constexpr EndpointDefault kEndpointDefaults[kEndpointHostCount] = {
    {"DropboxApiHost", "api.dropboxapi.com"},
    {"DropboxContentHost", "content.dropboxapi.com"},
    {"DropboxAuthorizeHost", "www.dropbox.com"},
    {"GoogleApiHost", "www.googleapis.com"},
    {"GoogleOAuthHost", "accounts.google.com"},
    {"OneDriveApiHost", "api.onedrive.com"},
    {"LiveApiHost", "apis.live.net"},
    {"MicrosoftLoginHost", "login.live.com"},
    {"TokenRelayHost", ""},
};

// In ApplicationId order.
constexpr const char* kApplicationIdKeys[kApplicationIdCount] = {"DropboxAppKey", "GoogleClientId",
                                                                 "MicrosoftClientId"};

std::map<std::string, int32_t, std::less<>>& Tunables() {
    static std::map<std::string, int32_t, std::less<>> g_mapTunables = TunablesAtLoad();
    return g_mapTunables;
}

// The tunables the last configuration gave as integers.
std::set<std::string, std::less<>>& ConfiguredTunables() {
    static std::set<std::string, std::less<>> names;
    return names;
}

// A key is taken only when present and of the expected kind.
std::optional<std::string> ReadText(const rapidjson::Value& root, const char* key) {
    auto it = root.FindMember(key);
    if (it == root.MemberEnd() || !it->value.IsString()) return std::nullopt;
    return std::string(it->value.GetString(), it->value.GetStringLength());
}

std::optional<int32_t> ReadInt(const rapidjson::Value& root, const char* key) {
    auto it = root.FindMember(key);
    if (it == root.MemberEnd() || !it->value.IsInt()) return std::nullopt;
    return it->value.GetInt();
}

}  // namespace

bool LoadConfiguration(std::string_view text) {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (doc.HasParseError() || !doc.IsObject()) return false;

    // Further settings of the configuration are read here, one line each.
    g_strUserName = ReadText(doc, "UserName").value_or("");
    g_strProxyUser = ReadText(doc, "ProxyUser").value_or("");
    g_strProxyPassword = ReadText(doc, "ProxyPassword").value_or("");
    g_strProxyServer = ReadText(doc, "ProxyServer").value_or("");
    g_nProxyPort = ReadInt(doc, "ProxyPort").value_or(0);
    g_bProxyEnabled = ReadInt(doc, "ProxyEnabled").value_or(0);
    ConfiguredTunables().clear();
    for (auto& [name, value] : Tunables()) {
        const std::optional<int32_t> read = ReadInt(doc, name.c_str());
        value = read.value_or(0);
        if (read) ConfiguredTunables().insert(name);
    }
    g_strInternalStorageLocation = ReadText(doc, "InternalStorageLocation").value_or("");
    Throttle().probeHost = ReadText(doc, "RemoteBackupThrottleProbeHost").value_or("");
    Throttle().enablePercent = ReadInt(doc, "RemoteBackupThrottleEnablePercent").value_or(0);
    Throttle().statsPerThousand = ReadInt(doc, "RemoteBackupThrottleSendStatsPerThousand").value_or(0);
    for (int i = 0; i < kEndpointHostCount; ++i) {
        Endpoints().hosts[i] = ReadText(doc, kEndpointDefaults[i].key).value_or("");
    }
    for (int i = 0; i < kApplicationIdCount; ++i) {
        Endpoints().ids[i] = ReadText(doc, kApplicationIdKeys[i]).value_or("");
    }
    Endpoints().caFile = ReadText(doc, "CAFile").value_or("");
    auto positive = [&doc](const char* key, int32_t fallback) {
        const int32_t value = ReadInt(doc, key).value_or(0);
        return value >= 1 ? value : fallback;
    };
    const RequestTimeouts defaults;
    Timeouts().connectSeconds = positive("RequestConnectTimeout", defaults.connectSeconds);
    Timeouts().lowSpeedLimit = positive("RequestLowSpeedLimit", defaults.lowSpeedLimit);
    Timeouts().lowSpeedSeconds = positive("RequestLowSpeedTime", defaults.lowSpeedSeconds);
    // Settings for what used to be built into the code; absent keeps the
    // built-in value, so keys and texts made before still open.
    SetPassphraseWrappingWord(UTF8ToUnicode(ReadText(doc, "PassPhraseWrappingWord").value_or("")));
    SetMachineKeyFallbackText(UTF8ToUnicode(ReadText(doc, "MachineKeyFallbackText").value_or("")));
    if (g_strInternalStorageLocation.empty()) {
        g_strInternalStorageLocation = platform::KnownFolderPath(platform::kFolderEngineData);
    }
    return true;
}

bool GetTunableValue(std::string_view name, uint32_t& type, int32_t& value) {
    const auto& tunables = Tunables();
    auto it = tunables.find(name);
    if (it == tunables.end()) return false;
    type = 0;
    value = it->second;
    return true;
}

bool IsTunableConfigured(std::string_view name) { return ConfiguredTunables().contains(name); }

std::string GetDataFolder() {
    if (!g_strInternalStorageLocation.empty()) return g_strInternalStorageLocation;
    return platform::KnownFolderPath(platform::kFolderEngineData);
}

std::string GetThrottleProbeHost() {
    const std::string& host = Throttle().probeHost;
    return host.empty() ? std::string(kDefaultThrottleProbeHost) : host;
}

int32_t GetThrottleEnablePercent() { return Throttle().enablePercent; }

int32_t GetThrottleSendStatsPerThousand() { return Throttle().statsPerThousand; }

const char* EndpointHostSettingName(EndpointHost host) {
    int i = static_cast<int>(host);
    return (i >= 0 && i < kEndpointHostCount) ? kEndpointDefaults[i].key : "";
}

std::string GetEndpointHost(EndpointHost host) {
    int i = static_cast<int>(host);
    if (i < 0 || i >= kEndpointHostCount) return {};
    const std::string& value = Endpoints().hosts[i];
    return value.empty() ? std::string(kEndpointDefaults[i].host) : value;
}

const char* ApplicationIdSettingName(ApplicationId id) {
    int i = static_cast<int>(id);
    return (i >= 0 && i < kApplicationIdCount) ? kApplicationIdKeys[i] : "";
}

std::string GetApplicationId(ApplicationId id) {
    int i = static_cast<int>(id);
    return (i >= 0 && i < kApplicationIdCount) ? Endpoints().ids[i] : std::string();
}

std::string GetCAFile() { return Endpoints().caFile; }

RequestTimeouts GetRequestTimeouts() { return Timeouts(); }

void ResetConfigurationForTesting() {
    Endpoints() = EndpointSettings{};
    Timeouts() = RequestTimeouts{};
    Tunables() = TunablesAtLoad();
    ConfiguredTunables().clear();
    Throttle() = ThrottleSettings{};
    g_strInternalStorageLocation.clear();
    g_strUserName.clear();
    g_strProxyUser.clear();
    g_strProxyPassword.clear();
    g_strProxyServer.clear();
    g_nProxyPort = 0;
    g_bProxyEnabled = 0;
}
