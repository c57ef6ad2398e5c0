// An encrypted profile with filters: folders are made only for files that
// are copied, each with its name record, so a restore gives the real names
// and an unchanged run copies nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "engines/local/LocalEngineTestSupport.h"

using namespace localtest;

namespace {

// Every stored entry below folder, as relative paths.
std::set<std::string> StoredEntries(const std::string& folder) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        out.insert(std::filesystem::relative(e.path(), folder).string());
    return out;
}

struct FilterCase {
    const char* name;
    std::map<int32_t, std::string> filters;
    bool skipsFolder;  // the folder "skip" is left out
    bool syncMode;
};

class EncryptedWithFilters : public LocalEngineTest, public ::testing::WithParamInterface<FilterCase> {};

}  // namespace

TEST_P(EncryptedWithFilters, RestoresTheRealNamesAndAnUnchangedRunCopiesNothing) {
    const FilterCase c = GetParam();
    UseEncryption();
    profile.filters = c.filters;
    profile.syncMode = c.syncMode;
    std::map<std::string, std::string> files = {
        {"src/top.txt", "top"},
        {"src/letters/note.txt", "note"},
        {"src/letters/2025/deep.txt", "deep"},
        {"src/skip/hidden.txt", "hidden"},
    };
    for (const auto& [rel, bytes] : files) Put(rel.substr(4), bytes);
    ASSERT_EQ(::mkdir((Src() + "/letters/empty").c_str(), 0755), 0);
    if (c.skipsFolder) files.erase("src/skip/hidden.txt");

    const ENGINESTATUS first = Run();
    ASSERT_EQ(first.iLastError, 0);
    EXPECT_EQ(first.iFilesErrors, 0);
    EXPECT_EQ(first.i64FilesBackedUp, static_cast<int64_t>(files.size()));
    std::map<std::string, std::string> stored;
    auto drive = Reader();
    ReadTree(*drive, "/", "", root / "scratch", stored);
    EXPECT_EQ(stored, files);
    const std::set<std::string> layout = StoredEntries(Backup());

    for (int run = 2; run <= 3; ++run) {
        SCOPED_TRACE(run);
        const ENGINESTATUS again = Run();
        EXPECT_EQ(again.iLastError, 0);
        EXPECT_EQ(again.i64FilesInspected, static_cast<int64_t>(files.size()));
        EXPECT_EQ(again.i64FilesBackedUp, 0);
        EXPECT_EQ(StoredEntries(Backup()), layout) << "no new folders, no new copies";
    }

    const ENGINESTATUS restored = RestoreAll(root / "out");
    EXPECT_EQ(restored.iFilesErrors, 0);
    std::map<std::string, std::string> back;
    for (const auto& [rel, bytes] : restoretest::Tree(root / "out/P1"))
        if (rel.back() != '/') back[rel] = bytes;
    EXPECT_EQ(back, files);
}

INSTANTIATE_TEST_SUITE_P(
    Filters, EncryptedWithFilters,
    ::testing::Values(FilterCase{"ExcludesNothing", {{1, "1000000000"}}, false, false},
                      FilterCase{"ExcludesNothingSync", {{1, "1000000000"}}, false, true},
                      FilterCase{"ExcludesAFolder", {{7, "\"skip\""}}, true, false},
                      FilterCase{"ExcludesAFolderSync", {{7, "\"skip\""}}, true, true}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });
