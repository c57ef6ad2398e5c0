// Local names equal but for case, backed up online: the services (Dropbox
// and OneDrive fold case; Google Drive does not, but the run's caches do)
// hold one of them. The other is a counted failed file that costs no stored
// copy, and a file renamed in case goes on in its one entry.
#include <algorithm>

#include "OnlineEndToEndFixture.h"

namespace {

using OnlineCaseNames = OnlineBackupEndToEnd;

// The run log the last run wrote.
std::string LastRunLog(const fs::path& root) {
    std::vector<fs::path> logs;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && e.path().extension() == ".log" && e.path().parent_path().string().find("/Logs/") !=
                                                                          std::string::npos)
            logs.push_back(e.path());
    if (logs.empty()) return {};
    return ReadFile(std::max_element(logs.begin(), logs.end())->string());
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

TEST_P(OnlineCaseNames, TheSecondNameIsAFailedFileAndNoCopyHoldsAnotherFilesBytes) {
    const bool folds = Svc().media != kGoogle.media;
    if (folds) fake->Account("alice").SetCaseFolding(true);
    const std::string src = root / "src";
    // Both new in the first run.
    WriteFile(src + "/n.txt", "lower n\n");
    WriteFile(src + "/N.txt", "upper N, longer\n");
    CreateProfile();
    const std::string first = Run();
    EXPECT_FALSE(Clean(first)) << first;
    EXPECT_NE(first.find("\"iFilesErrors\":1,"), std::string::npos) << first << Logs();

    // Beside a stored file and a stored folder.
    WriteFile(src + "/A.txt", "ALPHA, another file\n");
    // Newer than any time the service gave a.txt: a change by time alone too.
    fs::last_write_time(src + "/A.txt", fs::file_time_type::clock::now() + std::chrono::hours(1));
    fs::create_directories(src + "/Sub/y");
    WriteFile(src + "/Sub/x.txt", "x in Sub\n");
    WriteFile(src + "/Sub/y/z.txt", "z in Sub/y\n");
    const std::string second = Run();
    EXPECT_FALSE(Clean(second)) << second;
    EXPECT_NE(second.find("\"iFilesErrors\":4,"), std::string::npos) << second << Logs();
    const std::string log = LastRunLog(root.path());
    EXPECT_EQ(log.find("<Status>1</Status>"), std::string::npos) << log;
    EXPECT_NE(log.find("<SkippedFiles>0</SkippedFiles><OtherErrors>4</OtherErrors>"), std::string::npos) << log;
    for (const std::string& left : {src + "/A.txt", src + "/Sub/x.txt", src + "/Sub/y/z.txt"})
        EXPECT_EQ(Count(log, "path=\"" + left + "\" istatus=\"11\""), 1) << left << "\n" << log;
    EXPECT_TRUE(log.find("apart from a.txt") != std::string::npos) << log;
    EXPECT_TRUE(log.find("apart from sub") != std::string::npos) << log;

    // What is stored is the sources without the second names, each file
    // with its own bytes.
    std::map<std::string, std::string> want = Tree(src);
    for (const char* left : {"A.txt", "Sub/", "Sub/x.txt", "Sub/y/", "Sub/y/z.txt"}) want.erase(left);
    std::map<std::string, std::string> got = Restore();
    EXPECT_EQ(got.count("n.txt") + got.count("N.txt"), 1u) << Logs();
    want.erase(got.count("n.txt") ? "N.txt" : "n.txt");
    EXPECT_EQ(got, want);

    // The stored one gone, its twin is that file renamed in case: its bytes
    // go to the one entry.
    fs::remove(src + "/a.txt");
    fs::remove_all(src + "/Sub");
    const std::string third = Run();
    EXPECT_NE(third.find("\"iFilesErrors\":1,"), std::string::npos) << third << Logs();
    got = Restore();
    const std::string renamed = got.count("a.txt") ? "a.txt" : "A.txt";
    EXPECT_EQ(got.count("a.txt") + got.count("A.txt"), 1u);
    EXPECT_EQ(got[renamed], "ALPHA, another file\n") << Logs();
}

INSTANTIATE_TEST_SUITE_P(Services, OnlineCaseNames,
                         ::testing::Values(Setup{kDropbox, Storage::kPlain}, Setup{kGoogle, Storage::kPlain},
                                           Setup{kOneDrive, Storage::kPlain}, Setup{kDropbox, Storage::kCompressed},
                                           Setup{kGoogle, Storage::kEncryptedNames},
                                           Setup{kOneDrive, Storage::kEncryptedNames}),
                         SetupName);

}  // namespace
