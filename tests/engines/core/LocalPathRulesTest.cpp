/*
 * Tests the rules for local paths as free functions, without an engine: which names are ignored,
 * which changed paths are refused, what size and time a queue item gets, and how sources with the
 * same folder name are numbered. The functions report through a callback, which EngineLog
 * collects, while UpdateFriendlySourceNames writes to the program's log and is watched with
 * LogCapture. Tests that read through snapshots must initialise the function table first and free
 * it at the end.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "core/Configuration.h"
#include "core/Log.h"
#include "engines/EngineTestSupport.h"
#include "engines/core/LocalPathRules.h"
#include "platform/NamedMutex.h"
#include "records/BackupProfile.h"
#include "support/TempDir.h"

using enginetest::LogCapture;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Collects level and text of the lines a rule reports. The callback points back to this object, so
// the object must stay in place while the callback is in use.
struct EngineLog {
    std::vector<std::pair<int, std::string>> lines;
    EngineLogFn Fn() {
        return [this](int level, const std::string& text) { lines.emplace_back(level, text); };
    }
};

void SetMtime(const std::string& path, time_t seconds) {
    // Sets access and modification time alike, in whole seconds. A link would be changed itself
    // and not its target.
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

}  // namespace

TEST(LocalPathRules, IgnoredNames) {
    struct Case {
        const char* name;
        bool ignored;
    };
    // Two rules: a name that starts with "~$", or one that starts with "~" and ends in ".tmp" in
    // any case. So "~.tmp" is ignored, but "~tmp" lacks the dot and "a~$b" has the mark in the
    // wrong place.
    const Case cases[] = {{"~$a", true},     {"~$", true},       {"~a.tmp", true}, {"~a.TMP", true},
                          {"~a.Tmp", true},  {"~a.txt", false},  {"a.tmp", false}, {"~.tmp", true},
                          {"~tmp", false},   {"a~$b", false},    {"~", false},     {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsIgnoredChangeName(c.name), c.ignored);
    }
}

TEST(LocalPathRules, InspectMissingIgnoredAndSpecialPaths) {
    TempDir dir;
    WriteFile(dir / "doc.txt", "x");
    WriteFile(dir / "~$doc.txt", "x");
    ::mkdir((dir / "folder").c_str(), 0700);
    // The link's target exists, yet the path counts as missing: links are not followed.
    ASSERT_EQ(::symlink("doc.txt", (dir / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    WriteFile(dir / "locked", "x");
    // Without any permissions the file can't be read, but its attributes still can, and that is
    // what the check needs.
    ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
    const std::string missing = "[CBackupEngine::InspectLocalPath] LocalPath doesn't exists";
    const std::string ignored = "[CBackupEngine::InspectLocalPath] Ignore file";
    struct Case {
        std::string path;
        int result;
        std::string logged;  // empty: nothing
    };
    // The existence check comes before the name check, which is why "~$gone.txt" is logged as
    // missing and not as ignored. A path below a plain file and a name of 300 characters, too long
    // for the file system, count as missing too.
    const std::vector<Case> cases = {
        {dir / "doc.txt", 0, ""},
        {dir / "folder", 0, ""},
        // Unreadable is not missing: the copy reports its own error.
        {dir / "locked", 0, ""},
        {dir / "~$doc.txt", -1, ignored},
        {dir / "~$gone.txt", -1, missing},
        {dir / "gone", -1, missing},
        {dir / "doc.txt/below", -1, missing},
        {dir / "link", -1, missing},
        {dir / std::string(300, 'n'), -1, missing},
        {dir / "fifo", -1, "Special file skipped: " + dir / "fifo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EngineLog log;
        EXPECT_EQ(InspectLocalPathRules(c.path, log.Fn()), c.result);
        if (c.logged.empty()) {
            EXPECT_TRUE(log.lines.empty());
        } else {
            // Exactly one line at level 0, so a path that breaks two rules is still reported once.
            EXPECT_EQ(log.lines, (std::vector<std::pair<int, std::string>>{{0, c.logged}}));
        }
    }
}

TEST(LocalPathRules, QueueDataTimeClamps) {
    TempDir dir;
    const std::string file = dir / "f";
    WriteFile(file, "12345");
    // The time must fit a positive 32-bit number. Zero and earlier become 10, and anything above
    // 2147483647 becomes 2147483637, ten below the limit; 1 and 2147483647 themselves are kept.
    struct Case {
        time_t mtime;
        int32_t time;
    };
    const Case cases[] = {{-86400, 10},         {0, 10},
                          {1, 1},               {1700000000, 1700000000},
                          {2147483647, 2147483647}, {2147483648LL, 2147483637},
                          {4102444800LL, 2147483637}};
    // Both ways of reading must clamp alike, so the cases run directly and through the snapshot
    // table.
    for (bool snapshots : {false, true}) {
        CSnapshotFunctionTable table;
        FillSnapshotFunctions(table);
        ASSERT_TRUE(table.m_fQMVSS_Init(&table.m_pVss));
        // Made before the times are changed, and the new times are still expected, so this table's
        // snapshot shows the live file and not a frozen copy.
        ASSERT_TRUE(table.m_fQMVSS_CreateSnapshot(table.m_pVss, dir.path()));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.mtime) + (snapshots ? " through snapshots" : ""));
            SetMtime(file, c.mtime);
            ITEMQUEUEDATA data;
            EngineLog log;
            ASSERT_TRUE(ReadItemQueueData(file, nullptr, snapshots, &table, &data, log.Fn()));
            EXPECT_EQ(data.iTime, c.time);
            EXPECT_EQ(data.i64Size, 5);
            EXPECT_FALSE(data.bDirectory);
        }
        table.m_fQMVSS_Free(table.m_pVss);
    }
}

TEST(LocalPathRules, QueueDataFromEntriesFoldersAndFailures) {
    TempDir dir;
    WriteFile(dir / "f", "12345");
    ::mkdir((dir / "d").c_str(), 0700);
    CSnapshotFunctionTable table;
    FillSnapshotFunctions(table);
    ASSERT_TRUE(table.m_fQMVSS_Init(&table.m_pVss));

    // An entry wins over the file system.
    LOCALDIRITEM entry{false, 99, 1234, "f"};
    ITEMQUEUEDATA data;
    EngineLog log;
    ASSERT_TRUE(ReadItemQueueData(dir / "f", &entry, false, &table, &data, log.Fn()));
    EXPECT_EQ(data.i64Size, 99);
    EXPECT_EQ(data.iTime, 1234);

    // A folder keeps the size it had.
    data = ITEMQUEUEDATA{false, 77, 0};
    ASSERT_TRUE(ReadItemQueueData(dir / "d", nullptr, false, &table, &data, log.Fn()));
    EXPECT_TRUE(data.bDirectory);
    // No size is written for a folder, so a caller that reuses the structure finds the earlier
    // value, here 77.
    EXPECT_EQ(data.i64Size, 77);
    EXPECT_TRUE(log.lines.empty());

    // Missing: false without a line, the data untouched.
    data = ITEMQUEUEDATA{false, 7, 7};
    EXPECT_FALSE(ReadItemQueueData(dir / "gone", nullptr, false, &table, &data, log.Fn()));
    EXPECT_TRUE(log.lines.empty());
    // No snapshot holds the path: the table's failure line.
    EXPECT_FALSE(ReadItemQueueData(dir / "f", nullptr, true, &table, &data, log.Fn()));
    // The failed snapshot lookup is logged once at level 2, unlike the missing file above.
    EXPECT_EQ(log.lines, (std::vector<std::pair<int, std::string>>{
                             {2, "CBackupOnline::SetItemQueueData m_fQMVSS_GetFileAttributesEx failed"}}));
    // Neither of the two failed calls has touched the values set before them.
    EXPECT_EQ(data.i64Size, 7);
    EXPECT_EQ(data.iTime, 7);
    table.m_fQMVSS_Free(table.m_pVss);
}

// Sources are compared by their last folder name without regard to case. The first of a name gets
// no number and the later ones count up from 1: of /a/x, /b/x and /c/X the second gets 1 and the
// third 2.
TEST(LocalPathRules, DuplicateSourceNumbers) {
    struct Case {
        const char* name;
        std::vector<std::string> sources;
        // Numbers from an earlier run, keyed by full path. They are kept even when their source is
        // gone: with /old/x holding 1, /c/x gets 2, so an old number isn't handed out again.
        std::map<std::string, int32_t> before;
        bool duplicates;
        std::map<std::string, int32_t> after;
    };
    const std::vector<Case> cases = {
        {"no collision", {"/a/Docs", "/b/Pics"}, {}, false, {}},
        {"names differing in case", {"/a/Docs", "/b/docs"}, {}, true, {{"/b/docs", 1}}},
        {"three of a name",
         {"/a/x", "/b/x", "/c/X"},
         {},
         true,
         {{"/b/x", 1}, {"/c/X", 2}}},
        {"numbered before keep their number",
         {"/a/x", "/b/x", "/c/x"},
         {{"/b/x", 1}},
         true,
         {{"/b/x", 1}, {"/c/x", 2}}},
        {"a number left by a removed source counts",
         {"/a/x", "/c/x"},
         {{"/old/x", 1}},
         true,
         {{"/old/x", 1}, {"/c/x", 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, because the function adds its numbers to the map it is given.
        std::map<std::string, int32_t> ids = c.before;
        // True also when a colliding source already had its number, so the result means that names
        // collide, not that the map changed.
        EXPECT_EQ(NumberDuplicateSources(c.sources, ids), c.duplicates);
        EXPECT_EQ(ids, c.after);
    }
}

TEST(LocalPathRules, DuplicateNumbersAreLoggedAndSaved) {
    TempDir tmp;
    ResetConfigurationForTesting();
    ASSERT_EQ(::mkdir((tmp / "locks").c_str(), 0700), 0);
    platform::SetNamedMutexFoldersForTesting(tmp / "locks", tmp / "locks");
    g_strInternalStorageLocation = tmp / "data";

    BACKUPPROFILE saved;
    saved.uniqueId = "P1";
    saved.name = "Docs";
    saved.userSid = "S-1-5-21-1-2-3-1001";
    saved.media = eMediaDropbox;
    saved.onlinePath = "/$DeviceName/$ProfileName";
    saved.sourceItems = {"/home/a/Docs", "/media/b/docs"};
    saved.lastSize = 42;
    // Saved by id, so the profile lands in the storage folder set above, where the update looks
    // for it.
    ASSERT_EQ(BACKUPPROFILE::Save("P1", &saved, false), 0);

    // The engine's copy differs from the stored one in a status value: only
    // the numbers go into the file.
    BACKUPPROFILE running = saved;
    // The file holds 42. If the running copy were saved as a whole, the 7 would end up in the
    // file.
    running.lastSize = 7;
    {
        LogCapture log;
        UpdateFriendlySourceNames(running);
        // Counts the sources that need a number, not those sharing the name: two folders collide,
        // but the first keeps its plain name.
        EXPECT_EQ(log.Count("Found 1 duplicate source names"), 1);
    }
    EXPECT_EQ(running.itemIds, (std::map<std::string, int32_t>{{"/media/b/docs", 1}}));
    BACKUPPROFILE reread;
    ASSERT_EQ(BACKUPPROFILE::Load("P1", &reread, false), 0);
    EXPECT_EQ(reread.itemIds, running.itemIds);
    // The stored value has survived, so the numbers were merged into the stored profile.
    EXPECT_EQ(reread.lastSize, 42);

    // Nothing collides: nothing logged.
    BACKUPPROFILE single = saved;
    single.sourceItems = {"/home/a/Docs"};
    {
        LogCapture log;
        UpdateFriendlySourceNames(single);
        EXPECT_TRUE(log.Lines().empty());
    }
    // The mutex folders and the configuration are process-wide and point into the temporary
    // folder, so they are reset before it goes.
    platform::SetNamedMutexFoldersForTesting("", "");
    ResetConfigurationForTesting();
}
