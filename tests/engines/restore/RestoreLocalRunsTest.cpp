// The local restore of many small files of one folder (taken as runs) and
// of large files (read, decrypted and inflated on threads of their own).
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>


#include "RestoreLocalFixture.h"

using namespace restorelocaltest;


namespace {

// While on, stat calls naming the path watched are counted (the look at
// the target before each lookup below it).
struct StatWatch {
    std::atomic<bool> on{false};
    std::atomic<int> calls{0};
    std::string path;
};
StatWatch& Stats() {
    static StatWatch watch;
    return watch;
}

}  // namespace

// Every stat of the test program passes through here.
extern "C" int stat(const char* path, struct stat* st) noexcept {
    using Real = int (*)(const char*, struct stat*);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "stat"));
    if (Stats().on.load() && Stats().path == path) ++Stats().calls;
    return real(path, st);
}

// Many small files of one folder (and of a folder below it) come back byte
// for byte in every mode; a thread takes a run of a folder's files, so the
// way to the folder is looked up once per run, not once per file.
TEST_F(RestoreLocal, ManySmallFilesOfOneFolderComeBackInRuns) {
    fs::remove_all(root / "src");
    constexpr int kFiles = 300;
    for (int i = 0; i < kFiles; ++i) WriteFile(Src("many/f" + std::to_string(i)), Bytes(20 + i * 37 % 3000, i));
    for (int i = 0; i < 20; ++i) WriteFile(Src("many/sub/g" + std::to_string(i)), Bytes(100 + i, 500 + i));
    const struct {
        const char* name;
        uint32_t word;
    } cases[] = {{"Plain", 0x00}, {"Compressed", 0x01}, {"Encrypted", 0x02}, {"Both", 0x03}};
    std::vector<std::string> items;
    for (const auto& c : cases) {
        WriteSet(backups + "/" + c.name, c.word, root / "src");
        items.push_back(std::string("/") + c.name);
    }
    Stats().path = out;
    Stats().calls = 0;
    Stats().on = true;
    const RunResult run = RunJob(Job(items));
    Stats().on = false;
    ASSERT_NO_FATAL_FAILURE(restoretest::ExpectACleanEnd(run));
    const auto want = Tree(root / "src");
    for (const auto& c : cases) EXPECT_EQ(Tree(out + "/" + c.name), want) << c.name;
    EXPECT_LT(Stats().calls.load(), 4 * kFiles / 8) << "the target looked at once per run";
}

// A large file comes back byte for byte in every mode; one whose stored
// copy is damaged fails, counted and logged, and leaves nothing in its
// place, while the files beside it restore.
TEST_F(RestoreLocal, LargeFilesComeBackInEveryModeAndADamagedOneLeavesNothing) {
    fs::remove_all(root / "src");
    // Text that compresses, then bytes that do not.
    std::string large = Bytes(1500000, 7);
    std::mt19937_64 gen(11);
    for (int i = 0; i < 1500000; ++i) large += static_cast<char>(gen());
    WriteFile(Src("big/large.bin"), large);
    WriteFile(Src("big/beside.txt"), "a small file beside it\n");
    const struct {
        const char* name;
        uint32_t word;
    } cases[] = {{"Plain", 0x00}, {"Compressed", 0x01}, {"Encrypted", 0x02}, {"Both", 0x03}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(backups);
        fs::remove_all(out);
        WriteSet(backups + "/" + c.name, c.word, root / "src");
        const std::string item = std::string("/") + c.name;
        RunResult run = RunJob(Job({item}));
        EXPECT_EQ(run.error, 0);
        EXPECT_EQ(run.status.iFilesErrors, 0);
        EXPECT_EQ(Tree(out + item), Tree(root / "src"));
        if (c.word == 0x00) continue;  // a plain copy holds nothing to check

        // The largest stored file is the large one: damaged in its middle,
        // where the encrypted format alone (which carries no digest) sees
        // it cut short, and gzip's check sees bytes changed.
        std::string stored;
        uintmax_t most = 0;
        for (const auto& e : fs::recursive_directory_iterator(backups))
            if (e.is_regular_file() && e.file_size() > most) {
                most = e.file_size();
                stored = e.path().string();
            }
        std::string bytes = ReadFile(stored);
        if (c.word & eBackupAttrCompressed) {
            for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) bytes[i] = static_cast<char>(~bytes[i]);
        } else {
            bytes.resize(bytes.size() / 2 + 1000);
        }
        WriteFile(stored, bytes);
        fs::remove_all(out);
        logs.TakeLogs();
        run = RunJob(Job({item}));
        EXPECT_EQ(run.error, 0);
        EXPECT_EQ(run.status.iFilesErrors, 1);
        const auto got = Tree(out + item);
        EXPECT_EQ(got, (std::map<std::string, std::string>{{"big/", ""}, {"big/beside.txt", "a small file beside it\n"}}));
        bool said = false;
        for (const auto& l : logs.TakeLogs())
            said = said || UnicodeToANSI(l.text).find("CLocalDrive::GetFile failed") != std::string::npos;
        EXPECT_TRUE(said);
    }
}
