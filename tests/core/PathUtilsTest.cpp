#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/Utils.h"
#include "platform/KnownFolders.h"
#include "support/TempDir.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(PathUtils, ParentPath) {
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b/", "/a"}, {"/a/b", "/a"}, {"/a", "/"}, {"/", ""}, {"name", ""},
        {"a/b//c", "a/b"}, {"/a//b//", "/a"}, {"", ""}, {"a\\b", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(GetParentPath(in), want) << in;
}

TEST(PathUtils, FileName) {
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b", "b"}, {"/a/b.txt", "b.txt"}, {"name", "name"}, {"/a/b/", "b/"}, {"/", "/"}, {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(GetFileNameFromPath(in), want) << in;
}

TEST(PathUtils, TrailingSlash) {
    EXPECT_EQ(RemoveTrailingBackslash("/a/b//"), "/a/b");
    EXPECT_EQ(RemoveTrailingBackslash("/"), "/");
    EXPECT_EQ(RemoveTrailingBackslash("//"), "/");
    EXPECT_EQ(RemoveTrailingBackslash("a"), "a");
}

TEST(PathUtils, SubPath) {
    struct Case {
        const char* folder;
        const char* path;
        bool want;
    } cases[] = {
        {"/a", "/a/b", true},   {"/a/", "/a/b/", true}, {"/a", "/A/b", false},  // case matters
        {"/a", "/ab", false},   {"/a", "/a/", false},   {"/a", "/a", false},
        {"/", "/a", true},      {"/", "/", false},      {"", "/a", false},
        {"/a", "", false},      {"/a/b", "/a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsSubPath(c.folder, c.path), c.want) << c.folder << " " << c.path;
}

TEST(PathUtils, Split) {
    struct Case {
        const char* text;
        const char* sep;
        std::vector<std::string> want;
    } cases[] = {
        {"a/b/", "/", {"a", "b"}},
        {"/a", "/", {"", "a"}},
        {"a//b", "/", {"a", "", "b"}},
        {"", "/", {}},
        {"abc", "/", {"abc"}},
        {"a::b::", "::", {"a", "b"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> out{"stale"};
        SplitString(c.text, c.sep, out);
        EXPECT_EQ(out, c.want) << c.text;
    }
}

TEST(PathUtils, SnapshotPathJoinsRoot) {
    EXPECT_EQ(BuildSnapshotPath("", "/home/u/f"), "/home/u/f");
    EXPECT_EQ(BuildSnapshotPath("/snap/1/", "/home/u/f"), "/snap/1/home/u/f");
}

TEST(PathUtils, ExistsWithPatternsAndKinds) {
    TempDir dir;
    WriteFile(dir / "file.txt", "x");
    ASSERT_TRUE(CreateDirectoryTree(dir / "sub", false));
    EXPECT_TRUE(PathExists(dir / "file.txt"));
    EXPECT_TRUE(PathExists(dir / "*.txt"));
    EXPECT_FALSE(PathExists(dir / "*.doc"));
    EXPECT_TRUE(PathExistsAs(dir / "sub", true));
    EXPECT_FALSE(PathExistsAs(dir / "sub", false));
    EXPECT_TRUE(PathExistsAs(dir / "file.txt", false));
    EXPECT_FALSE(PathExists(""));
}

TEST(PathUtils, CreateTreeAndParentOnly) {
    TempDir dir;
    EXPECT_TRUE(CreateDirectoryTree(dir / "a/b/c/", false));
    EXPECT_TRUE(PathExistsAs(dir / "a/b/c", true));
    EXPECT_TRUE(CreateDirectoryTree(dir / "x/y/file", true));
    EXPECT_TRUE(PathExistsAs(dir / "x/y", true));
    EXPECT_FALSE(PathExists(dir / "x/y/file"));
    EXPECT_FALSE(CreateDirectoryTree("name", true));  // empty parent
    EXPECT_TRUE(CreateDirectoryTree("/", false));
    WriteFile(dir / "plain", "x");
    EXPECT_FALSE(CreateDirectoryTree(dir / "plain", false));
}

TEST(PathUtils, SpecialFolderIsCreated) {
    TempDir dir;
    platform::SetKnownFolderOverride(platform::kFolderRoamingAppData, dir / "roaming/");
    EXPECT_EQ(GetSpecialFolder(platform::kFolderRoamingAppData), dir / "roaming");
    EXPECT_TRUE(PathExistsAs(dir / "roaming", true));
    EXPECT_EQ(GetSpecialFolder(platform::kFolderNetHood), "");
    platform::ClearKnownFolderOverrides();
}

TEST(PathUtils, ModuleFolderIsAbsolute) {
    const std::string folder = GetModuleFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder[0], '/');
    EXPECT_TRUE(PathExistsAs(folder, true));
}
