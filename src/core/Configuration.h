// The configuration the host hands to Initialize and the throttle's
// tunables. The globals are written only by LoadConfiguration, which runs
// before any other engine thread exists; afterwards any thread reads them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

extern std::string g_strInternalStorageLocation;  // the data folder
extern std::string g_strUserName;                 // the account user name; names the state file
extern std::string g_strProxyUser;
extern std::string g_strProxyPassword;            // a secret: never logged
extern std::string g_strProxyServer;
extern int32_t g_nProxyPort;
extern int32_t g_bProxyEnabled;  // the drives use the proxy only when not 0

// Applies a configuration text (a JSON object). Text keys missing or not
// strings become empty, integer keys missing or not 32-bit integers become
// 0, and so does every tunable; an empty data folder becomes the default
// one. False, with nothing changed, when the text is not a JSON object.
bool LoadConfiguration(std::string_view text);

// True, with type 0 and the value, for one of the tunables (exact,
// case-sensitive name); false with the outs untouched otherwise.
bool GetTunableValue(std::string_view name, uint32_t& type, int32_t& value);
// Whether the last configuration gave the tunable as an integer (its users
// keep their own defaults for one it left out).
bool IsTunableConfigured(std::string_view name);

// The data folder: the configured one, else the default.
std::string GetDataFolder();

// The upload throttle's settings beside its tunables, read by
// LoadConfiguration: the host its latency probes go to
// ("RemoteBackupThrottleProbeHost", the built-in host when absent or empty),
// the chance in percent that automatic mode switches on
// ("RemoteBackupThrottleEnablePercent") and the chance per thousand that it
// keeps statistics ("RemoteBackupThrottleSendStatsPerThousand"); both 0 when absent.
inline constexpr char kDefaultThrottleProbeHost[] = "latency.quillmere.com";
std::string GetThrottleProbeHost();
int32_t GetThrottleEnablePercent();
int32_t GetThrottleSendStatsPerThousand();

// The network endpoints of the cloud services and the token relay, each a
// setting "host[:port]" read by LoadConfiguration. Absent or empty keeps the
// service's public host; the relay has none, so an unset relay host stays
// empty and a request to it fails before any connection.
enum class EndpointHost : int {
    DropboxApi,        // "DropboxApiHost"
    DropboxContent,    // "DropboxContentHost"
    DropboxAuthorize,  // "DropboxAuthorizeHost"
    GoogleApi,         // "GoogleApiHost"
    GoogleOAuth,       // "GoogleOAuthHost"
    OneDriveApi,       // "OneDriveApiHost"
    LiveApi,           // "LiveApiHost"
    MicrosoftLogin,    // "MicrosoftLoginHost"
    TokenRelay,        // "TokenRelayHost"
};
inline constexpr int kEndpointHostCount = 9;
const char* EndpointHostSettingName(EndpointHost host);
std::string GetEndpointHost(EndpointHost host);

// The application identifiers sent in the authorize addresses; empty unless
// configured.
enum class ApplicationId : int {
    DropboxAppKey,      // "DropboxAppKey"
    GoogleClientId,     // "GoogleClientId"
    MicrosoftClientId,  // "MicrosoftClientId"
};
inline constexpr int kApplicationIdCount = 3;
const char* ApplicationIdSettingName(ApplicationId id);
std::string GetApplicationId(ApplicationId id);

// The CA bundle every HTTPS request verifies its peer against ("CAFile");
// empty means the system's trust store.
std::string GetCAFile();

// The time limits of every HTTP request to a service or the token relay,
// read by LoadConfiguration: "RequestConnectTimeout" (seconds to connect,
// 30), "RequestLowSpeedLimit" (bytes a second, 1) and "RequestLowSpeedTime"
// (seconds, 60): an attempt that moves fewer bytes a second than the limit
// for that long fails. Absent, not an integer or below 1 keeps the default.
struct RequestTimeouts {
    int32_t connectSeconds = 30;
    int32_t lowSpeedLimit = 1;
    int32_t lowSpeedSeconds = 60;
};
RequestTimeouts GetRequestTimeouts();

// Test hook: the tunables and the configuration globals as at load.
void ResetConfigurationForTesting();
