#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/KnownFolders.h"

using namespace platform;

TEST(KnownFolders, OverrideWinsAndIsRemovable) {
    SetKnownFolderOverride(kFolderCommonAppData, "/tmp/x/");
    EXPECT_EQ(KnownFolderPath(kFolderCommonAppData), "/tmp/x");
    SetKnownFolderOverride(kFolderCommonAppData, "");
    if (!std::getenv("QUILLMERE_FOLDER_ROOT")) {
        EXPECT_EQ(KnownFolderPath(kFolderCommonAppData), "/var/lib");
    }
}

TEST(KnownFolders, RootEnvironmentMovesEveryFolder) {
    ClearKnownFolderOverrides();
    setenv("QUILLMERE_FOLDER_ROOT", "/srv/root/", 1);
    EXPECT_EQ(KnownFolderPath(kFolderCommonAppData), "/srv/root/var/lib");
    EXPECT_EQ(KnownFolderPath(kFolderRoamingAppData), "/srv/root/home/.config");
    EXPECT_EQ(KnownFolderPath(kFolderEngineData), "/srv/root/data");
    EXPECT_EQ(KnownFolderPath(kFolderNetHood), "");
    unsetenv("QUILLMERE_FOLDER_ROOT");
}

TEST(KnownFolders, XdgVariablesDecideUserFolders) {
    ClearKnownFolderOverrides();
    const char* oldHome = std::getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(KnownFolderPath(kFolderRoamingAppData), "/cfg");
    setenv("XDG_CONFIG_HOME", "relative", 1);  // ignored: not absolute
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(KnownFolderPath(kFolderRoamingAppData), "/home/u/.config");
    unsetenv("XDG_CONFIG_HOME");
    if (oldHome) setenv("HOME", savedHome.c_str(), 1); else unsetenv("HOME");
}
