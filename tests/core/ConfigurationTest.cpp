/*
 * Loads small JSON texts with LoadConfiguration and checks what ends up in the global settings and
 * behind the getter functions. The settings are process-wide state, so the shared fixture resets
 * them before and after each test and redirects the engine data folder. Together the tests pin
 * down one rule: a successful load replaces the whole configuration, so a key that is absent or of
 * the wrong kind gets its fallback value instead of keeping the previous one. A refused text
 * leaves the earlier values in place. Tunables differ before and after loading: they start with
 * built-in numbers, but a load that omits them sets them to 0.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/Configuration.h"
#include "core/Crypto.h"
#include "core/MachineKey.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "platform/KnownFolders.h"

namespace {

// The order matters: TunablesAtLoad pairs these names by index with its list of expected numbers.
const char* const kTunables[] = {
    "RemoteBackupThrottleMinBandwidth",       "RemoteBackupThrottleComputeLatencyFreq",
    "RemoteBackupThrottleAdjustLatencyFreq",  "RemoteBackupThrottleBwExtremityDif",
    "RemoteBackupThrottleLatencyPercentAnomaly", "RemoteBackupThrottleMinLatencyDif",
    "RemoteBackupThrottleTarget",             "RemoteBackupWarnMissingLevel",
};

// Reads one tunable and also requires the reported type to be 0. It uses EXPECT rather than ASSERT
// because gtest's fatal assertions can't be used in a function that returns a value.
int32_t Tunable(const char* name) {
    // Both start with values no test expects, so a lookup that reports success without writing its
    // outputs still shows up as a failure.
    uint32_t type = 99;
    int32_t value = -12345;
    EXPECT_TRUE(GetTunableValue(name, type, value)) << name;
    EXPECT_EQ(type, 0u);
    return value;
}

class ConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetConfigurationForTesting();
        platform::SetKnownFolderOverride(platform::kFolderEngineData, "/srv/engine-data");
    }
    // gtest runs this even when an ASSERT has left the test body early, so overrides and log state
    // are also reset after a failed test.
    void TearDown() override {
        platform::ClearKnownFolderOverrides();
        ResetConfigurationForTesting();
        ResetLogForTesting();
    }
};

}  // namespace

// Nothing is loaded here, so these are the values in force straight after a reset. For example,
// RemoteBackupThrottleMinBandwidth is 20 now but 0 after a load that omits it.
TEST_F(ConfigurationTest, TunablesAtLoad) {
    const std::vector<int32_t> expected = {20, 30, 300, 10240, 25, 75, 3, 2};
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(Tunable(kTunables[i]), expected[i]) << kTunables[i];
}

TEST_F(ConfigurationTest, TunableLookupIsExact) {
    uint32_t type = 7;
    int32_t value = 8;
    // Near misses: wrong case, a trailing space, an empty name, a setting that is not a tunable,
    // and a mere prefix of real names.
    for (const char* name : {"remotebackupthrottletarget", "RemoteBackupThrottleTarget ", "", "UserName",
                             "RemoteBackupThrottle"}) {
        EXPECT_FALSE(GetTunableValue(name, type, value)) << name;
    }
    // The sentinels must survive all five failed lookups, since a miss may not touch the output
    // arguments.
    EXPECT_EQ(type, 7u);
    EXPECT_EQ(value, 8);
}

// Each key present with the right kind, absent, and of a wrong kind.
TEST_F(ConfigurationTest, EachKeyTakenOnlyWhenOfItsKind) {
    struct TextKey {
        const char* key;
        std::string* global;
    };
    const TextKey texts[] = {{"UserName", &g_strUserName},
                             {"ProxyUser", &g_strProxyUser},
                             {"ProxyPassword", &g_strProxyPassword},
                             {"ProxyServer", &g_strProxyServer}};
    struct IntKey {
        const char* key;
        int32_t* global;
    };
    const IntKey ints[] = {{"ProxyPort", &g_nProxyPort}, {"ProxyEnabled", &g_bProxyEnabled}};

    for (const TextKey& k : texts) {
        SCOPED_TRACE(k.key);
        ASSERT_TRUE(LoadConfiguration(StrFormat("{\"%s\":\"caf\xC3\xA9\"}", k.key)));
        EXPECT_EQ(*k.global, "caf\xC3\xA9");
        // These are inserted without added quotes, so each keeps its own JSON kind: 8080 is a
        // number here, not text. Seeding the global with "before" tells a load that clears it
        // apart from one that merely skips it.
        for (const char* wrong : {"8080", "null", "true", "[\"x\"]", "{\"a\":\"b\"}"}) {
            *k.global = "before";
            ASSERT_TRUE(LoadConfiguration(StrFormat("{\"%s\":%s}", k.key, wrong)));
            EXPECT_EQ(*k.global, "") << wrong;
        }
        *k.global = "before";
        ASSERT_TRUE(LoadConfiguration("{}"));
        EXPECT_EQ(*k.global, "");
    }
    std::vector<std::string> intKeys = {"ProxyPort", "ProxyEnabled"};
    for (const char* t : kTunables) intKeys.push_back(t);
    for (const std::string& key : intKeys) {
        SCOPED_TRACE(key);
        // Integer keys are read in two ways: the proxy ones through their globals, the others
        // through the tunable lookup. Evaluating this after each load lets one table serve both.
        auto value = [&]() -> int32_t {
            for (const IntKey& k : ints) {
                if (key == k.key) return *k.global;
            }
            return Tunable(key.c_str());
        };
        // The two int32 limits are accepted exactly. One past the maximum, 2147483648, must give
        // 0, neither clamped to 2147483647 nor wrapped to -2147483648. A number written as a real
        // is refused even when it is whole, so 1e3 gives 0 and not 1000.
        for (const auto& [json, expected] : std::vector<std::pair<const char*, int32_t>>{
                 {"8080", 8080},
                 {"-2147483648", INT32_MIN},
                 {"2147483647", INT32_MAX},
                 {"2147483648", 0},
                 {"4294967296", 0},
                 {"2.5", 0},
                 {"1e3", 0},
                 {"\"8080\"", 0},
                 {"true", 0},
                 {"null", 0}}) {
            ASSERT_TRUE(LoadConfiguration(StrFormat("{\"%s\":%s}", key.c_str(), json)));
            EXPECT_EQ(value(), expected) << json;
        }
        // The last table row already left 0 behind, so 9 is loaded first; only then does the 0
        // below prove that the absent key reset the value.
        ASSERT_TRUE(LoadConfiguration(StrFormat("{\"%s\":9}", key.c_str())));
        ASSERT_TRUE(LoadConfiguration("{}"));
        EXPECT_EQ(value(), 0);
    }
}

TEST_F(ConfigurationTest, DataFolderDefaultsWhenMissingOrEmpty) {
    for (const char* json : {"{}", "{\"InternalStorageLocation\":\"\"}", "{\"InternalStorageLocation\":5}"}) {
        ASSERT_TRUE(LoadConfiguration(json));
        EXPECT_EQ(g_strInternalStorageLocation, "/srv/engine-data") << json;
    }
    ASSERT_TRUE(LoadConfiguration("{\"InternalStorageLocation\":\"/data/here\"}"));
    EXPECT_EQ(g_strInternalStorageLocation, "/data/here");
    EXPECT_EQ(GetDataFolder(), "/data/here");
    EXPECT_FALSE(PathExists("/srv/engine-data"));  // not created here
}

TEST_F(ConfigurationTest, RefusedTextsChangeNothing) {
    // Gives the settings checked below values that differ from their fallbacks, so a partial reset
    // by a refused text would be noticed.
    ASSERT_TRUE(LoadConfiguration(
        "{\"UserName\":\"alice\",\"ProxyPort\":3128,\"RemoteBackupThrottleTarget\":5,"
        "\"InternalStorageLocation\":\"/d\"}"));
    // Some of these are valid JSON whose root is not an object; others are empty or cut short. The
    // one with a trailing x holds a complete object naming bob, so it would expose values being
    // applied before the whole text is accepted.
    for (const char* bad : {"[1,2]", "\"text\"", "42", "", "{\"UserName\":", "{\"UserName\":\"bob\"} x", "null"}) {
        EXPECT_FALSE(LoadConfiguration(bad)) << bad;
    }
    EXPECT_EQ(g_strUserName, "alice");
    EXPECT_EQ(g_nProxyPort, 3128);
    EXPECT_EQ(Tunable("RemoteBackupThrottleTarget"), 5);
    EXPECT_EQ(g_strInternalStorageLocation, "/d");
}

TEST_F(ConfigurationTest, FullConfigurationAndNothingLogged) {
    struct Captured {
        std::vector<std::u16string> lines;
        // The context pointer carries the Captured object into this static function. Storing the
        // text as a u16string copies it, so the lines stay readable after the callback returns.
        static void Callback(void* ctx, const char16_t* text, int) { static_cast<Captured*>(ctx)->lines.push_back(text); }
    } captured;
    SetLogCallback(&Captured::Callback, &captured);
    ASSERT_TRUE(LoadConfiguration(
        "{\"UserName\":\"u\",\"ProxyUser\":\"pu\",\"ProxyPassword\":\"s3cret\",\"ProxyServer\":\"proxy.local\","
        "\"ProxyPort\":8080,\"ProxyEnabled\":1,\"RemoteBackupThrottleTarget\":4,\"RemoteBackupWarnMissingLevel\":1,"
        "\"Unknown\":\"ignored\",\"InternalStorageLocation\":\"/d\"}"));
    EXPECT_EQ(g_strUserName, "u");
    EXPECT_EQ(g_strProxyUser, "pu");
    EXPECT_EQ(g_strProxyPassword, "s3cret");
    EXPECT_EQ(g_strProxyServer, "proxy.local");
    EXPECT_EQ(g_nProxyPort, 8080);
    EXPECT_EQ(g_bProxyEnabled, 1);
    EXPECT_EQ(Tunable("RemoteBackupThrottleTarget"), 4);
    EXPECT_EQ(Tunable("RemoteBackupWarnMissingLevel"), 1);
    // Absent from the text above, so it is 0 rather than the 20 it has before any load.
    EXPECT_EQ(Tunable("RemoteBackupThrottleMinBandwidth"), 0);
    // Neither the password nor the unknown key may cause any log output.
    EXPECT_TRUE(captured.lines.empty());
    // The callback holds a pointer to a local variable, so it must be removed before that variable
    // goes out of scope.
    ClearLogCallback();
}

TEST_F(ConfigurationTest, DeepNestingFailsCleanly) {
    // 100000 balanced levels, enough to threaten the stack of a parser that recurses once per
    // level.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_FALSE(LoadConfiguration(deep));
    // The same nesting under a key that is not a known setting must not stop the load or lose
    // UserName.
    ASSERT_TRUE(LoadConfiguration("{\"UserName\":\"u\",\"Nested\":" + deep + "}"));
    EXPECT_EQ(g_strUserName, "u");
}

TEST_F(ConfigurationTest, BuiltInSecretsAreSettingsWithTheirDefaults) {
    // Taken before any load, so the built-in values can be compared later without being spelled
    // out here.
    const std::u16string word = GetPassphraseWrappingWord();
    const std::u16string fallback = GetMachineKeyFallbackText();
    ASSERT_TRUE(LoadConfiguration("{\"PassPhraseWrappingWord\":\"other\",\"MachineKeyFallbackText\":\"txt\"}"));
    EXPECT_EQ(GetPassphraseWrappingWord(), u"other");
    EXPECT_EQ(GetMachineKeyFallbackText(), u"txt");
    ASSERT_TRUE(LoadConfiguration("{}"));  // absent: the built-in values again
    EXPECT_EQ(GetPassphraseWrappingWord(), word);
    EXPECT_EQ(GetMachineKeyFallbackText(), fallback);
}

TEST_F(ConfigurationTest, EndpointSettingsDefaultToThePublicHosts) {
    struct Case {
        EndpointHost host;
        const char* key;
        const char* defaultHost;
    };
    const Case cases[] = {
        {EndpointHost::DropboxApi, "DropboxApiHost", "api.dropboxapi.com"},
        {EndpointHost::DropboxContent, "DropboxContentHost", "content.dropboxapi.com"},
        {EndpointHost::DropboxAuthorize, "DropboxAuthorizeHost", "www.dropbox.com"},
        {EndpointHost::GoogleApi, "GoogleApiHost", "www.googleapis.com"},
        {EndpointHost::GoogleOAuth, "GoogleOAuthHost", "accounts.google.com"},
        {EndpointHost::OneDriveApi, "OneDriveApiHost", "api.onedrive.com"},
        {EndpointHost::LiveApi, "LiveApiHost", "apis.live.net"},
        {EndpointHost::MicrosoftLogin, "MicrosoftLoginHost", "login.live.com"},
        {EndpointHost::TokenRelay, "TokenRelayHost", ""},
    };
    // An endpoint added to the enum without a row here fails at this point instead of going
    // untested.
    ASSERT_EQ(std::size(cases), static_cast<size_t>(kEndpointHostCount));
    for (const Case& c : cases) {
        EXPECT_STREQ(EndpointHostSettingName(c.host), c.key);
        ASSERT_TRUE(LoadConfiguration("{}"));
        EXPECT_EQ(GetEndpointHost(c.host), c.defaultHost) << c.key;
        // Not a text, or empty: the default.
        ASSERT_TRUE(LoadConfiguration(std::string("{\"") + c.key + "\":7}"));
        EXPECT_EQ(GetEndpointHost(c.host), c.defaultHost) << c.key;
        ASSERT_TRUE(LoadConfiguration(std::string("{\"") + c.key + "\":\"\"}"));
        EXPECT_EQ(GetEndpointHost(c.host), c.defaultHost) << c.key;
        // The port stays part of the host text and comes back unchanged.
        ASSERT_TRUE(LoadConfiguration(std::string("{\"") + c.key + "\":\"127.0.0.1:4430\"}"));
        EXPECT_EQ(GetEndpointHost(c.host), "127.0.0.1:4430") << c.key;
        // Only its own key moves it.
        for (const Case& other : cases) {
            // The previous case's override must be gone too, because each load starts again from
            // the defaults.
            if (other.host != c.host) {
                EXPECT_EQ(GetEndpointHost(other.host), other.defaultHost) << other.key;
            }
        }
    }
}

TEST_F(ConfigurationTest, ApplicationIdsAndCAFileAreEmptyUnlessSet) {
    ASSERT_TRUE(LoadConfiguration("{}"));
    for (ApplicationId id : {ApplicationId::DropboxAppKey, ApplicationId::GoogleClientId,
                             ApplicationId::MicrosoftClientId}) {
        EXPECT_EQ(GetApplicationId(id), "");
    }
    EXPECT_EQ(GetCAFile(), "");
    ASSERT_TRUE(LoadConfiguration(
        "{\"DropboxAppKey\":\"abc123def456ghi\",\"GoogleClientId\":\"123-x\",\"MicrosoftClientId\":\"0000000040000000\","
        "\"CAFile\":\"/etc/ssl/test-ca.pem\"}"));
    EXPECT_STREQ(ApplicationIdSettingName(ApplicationId::DropboxAppKey), "DropboxAppKey");
    EXPECT_STREQ(ApplicationIdSettingName(ApplicationId::GoogleClientId), "GoogleClientId");
    EXPECT_STREQ(ApplicationIdSettingName(ApplicationId::MicrosoftClientId), "MicrosoftClientId");
    EXPECT_EQ(GetApplicationId(ApplicationId::DropboxAppKey), "abc123def456ghi");
    EXPECT_EQ(GetApplicationId(ApplicationId::GoogleClientId), "123-x");
    EXPECT_EQ(GetApplicationId(ApplicationId::MicrosoftClientId), "0000000040000000");
    EXPECT_EQ(GetCAFile(), "/etc/ssl/test-ca.pem");
    // A reset alone must drop the loaded values, without another load.
    ResetConfigurationForTesting();
    EXPECT_EQ(GetCAFile(), "");
    EXPECT_EQ(GetApplicationId(ApplicationId::DropboxAppKey), "");
}
