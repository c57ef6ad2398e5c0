#include <gtest/gtest.h>

#include <map>

#include "RestoreTexts.h"

namespace restoretool {
namespace {

TEST(RestoreTexts, TheBuiltInConfigurationIsLaidOutKeyByKey) {
    EXPECT_EQ(BuiltInConfiguration("someone@example.com"),
              "{\n"
              "  \t\"UserName\" : \"someone@example.com\",\n"
              "  \t\"ProxyEnabled\" : 0,\n"
              "  \t\"ProxyServer\" : \"\",\n"
              "  \t\"ProxyPort\" : 8080,\n"
              "  \t\"ProxyUser\" : \"\",\n"
              "  \t\"ProxyPassword\" : \"\",\n"
              "  \t\"RemoteBackupThrottleMinBandwidth\" : 20,\n"
              "  \t\"RemoteBackupThrottleComputeLatencyFreq\" : 30,\n"
              "  \t\"RemoteBackupThrottleAdjustLatencyFreq\" : 300,\n"
              "  \t\"RemoteBackupThrottleBwExtremityDif\" : 10240,\n"
              "  \t\"RemoteBackupThrottleLatencyPercentAnomaly\" : 25,\n"
              "  \t\"RemoteBackupThrottleMinLatencyDif\" : 75,\n"
              "  \t\"RemoteBackupThrottleTarget\" : 3,\n"
              "  \t\"RemoteBackupWarnMissingLevel\" : 2\n"
              "}");
    // A user name is text in the document, whatever it holds.
    EXPECT_NE(BuiltInConfiguration("a\"b\\c\n").find("\"UserName\" : \"a\\\"b\\\\c\\u000a\","), std::string::npos);
}

TEST(RestoreTexts, TheSettingsFileLiesUnderTheUsersConfigFolder) {
    auto with = [](const char* value) {
        return [value](const char* name) { return std::string(name) == "XDG_CONFIG_HOME" ? value : nullptr; };
    };
    EXPECT_EQ(ToolConfigurationPath(with("/cfg/"), "/home/u"), "/cfg/Quillmere/restore-tool.json");
    EXPECT_EQ(ToolConfigurationPath(with(nullptr), "/home/u"), "/home/u/.config/Quillmere/restore-tool.json");
    EXPECT_EQ(ToolConfigurationPath(with("relative"), "/home/u"), "/home/u/.config/Quillmere/restore-tool.json");
    EXPECT_EQ(ToolConfigurationPath(with(nullptr), ""), "");
    // Nothing but an object adds to the built-in text.
    EXPECT_EQ(ToolConfiguration("a@b", "[1]"), BuiltInConfiguration("a@b"));
    EXPECT_EQ(ToolConfiguration("a@b", ""), BuiltInConfiguration("a@b"));
}

TEST(RestoreTexts, TheLogLiesUnderTheUsersStateFolder) {
    struct Case {
        const char* state;  // null: unset
        const char* home;
        const char* expected;
    };
    const Case cases[] = {
        {"/run/state", "/home/u", "/run/state/Ferrowick/FerrowickRestore.log"},
        {"/run/state/", "/home/u", "/run/state/Ferrowick/FerrowickRestore.log"},
        {nullptr, "/home/u", "/home/u/.local/state/Ferrowick/FerrowickRestore.log"},
        {"", "/home/u", "/home/u/.local/state/Ferrowick/FerrowickRestore.log"},
        {"relative/state", "/home/u", "/home/u/.local/state/Ferrowick/FerrowickRestore.log"},
        {nullptr, "", ""},
    };
    for (const Case& c : cases) {
        const auto getenvFn = [&](const char* name) -> const char* {
            return std::string(name) == "XDG_STATE_HOME" ? c.state : nullptr;
        };
        EXPECT_EQ(RestoreLogPath(getenvFn, c.home), c.expected) << (c.state ? c.state : "(unset)");
    }
}

TEST(RestoreTexts, UnreadableUtf16KeepsWhatPrecedesIt) {
    const char16_t text[] = {u'a', u'\u00fc', 0xD800, u'b', 0};
    EXPECT_EQ(ToUtf8(text), "a\xc3\xbc");
    EXPECT_EQ(ToUtf8(nullptr), "");
}

TEST(RestoreTexts, AnEndedStatusTellsOfFailedFilesErrorsAndARunCutShort) {
    struct Case {
        const char* text;
        bool failed;
        int failedFiles;
    };
    const Case cases[] = {
        {R"({"iFilesErrors":0,"iLastError":0,"iProgress":100})", false, 0},
        {R"({"iFilesErrors":63,"iLastError":0,"iProgress":100})", true, 63},
        {R"({"iFilesErrors":0,"iLastError":0,"iProgress":99})", true, 0},
        {R"({"iFilesErrors":0,"iLastError":211,"iProgress":100})", true, 0},
        {R"({"iFilesErrors":0,"iProgress":0})", true, 0},
        // Nothing to go by: no box on a guess.
        {R"({"progress":5})", false, 0},
        {R"({"iFilesErrors":"3","iProgress":50.5})", false, 0},
        {"{}", false, 0},
        {"", false, 0},
        {"[1]", false, 0},
        {R"({"iFilesErrors":2)", false, 0},
    };
    for (const Case& c : cases) {
        const RestoreEnd end = ReadRestoreEnd(c.text);
        EXPECT_EQ(end.failed, c.failed) << c.text;
        EXPECT_EQ(end.failedFiles, c.failedFiles) << c.text;
    }
    EXPECT_EQ(FillIn("%1 files", "12"), "12 files");
    EXPECT_EQ(FillIn("no blank", "12"), "no blank");
}

}  // namespace
}  // namespace restoretool
