// Files deeper than the longest path the system takes whole: backed up,
// restored and left alone when unchanged, every folder reached from its
// parent's descriptor. The tests build and read such trees by descriptors
// too, as no path names them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "engines/local/LocalEngineTestSupport.h"

using namespace localtest;

namespace {

// 20 folders of 240 bytes: more than PATH_MAX below any folder.
const std::string kPart(240, 'd');
constexpr int kDepth = 20;

// Opens (with create, makes) depth folders of kPart below the folder at
// top, one at a time; -1 when one is missing or no folder.
int OpenDeep(const std::string& top, int depth, bool create) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; fd >= 0 && i < depth; ++i) {
        if (create) ::mkdirat(fd, kPart.c_str(), 0755);
        const int next = ::openat(fd, kPart.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    return fd;
}

std::string DeepPath(const std::string& top, int depth) {
    std::string path = top;
    for (int i = 0; i < depth; ++i) path += "/" + kPart;
    return path;
}

void WriteAt(int dirfd, const std::string& name, const std::string& bytes) {
    const int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    const struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
}

// The file's bytes, or "<missing>".
std::string ReadAt(int dirfd, const std::string& name) {
    const int fd = dirfd < 0 ? -1 : ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "<missing>";
    std::string out;
    char buffer[65536];
    for (ssize_t r; (r = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(r));
    ::close(fd);
    return out;
}

struct Mode {
    const char* name;
    bool compressed, encrypted;
};

class LongPath : public LocalEngineTest, public ::testing::WithParamInterface<Mode> {
protected:
    void TearDown() override {
        // The temporary folder cannot remove what no path names.
        for (const std::string& top : {Src(), root / "out/P1/src", Backup()}) {
            const int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) continue;
            std::vector<std::string> names;
            ListFolderNames(top, names);
            for (const std::string& n : names) testsupport::RemoveTreeAt(fd, n);
            ::close(fd);
        }
        LocalEngineTest::TearDown();
    }

    std::string deepBytes = [] {
        std::string bytes(200000, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) % 251);
        return bytes;
    }();

    // near.txt at the top, far.bin (and mid.txt halfway down) in the tree.
    void MakeDeepSource() {
        Put("near.txt", "n");
        const int mid = OpenDeep(Src(), kDepth / 2, true);
        ASSERT_GE(mid, 0);
        WriteAt(mid, "mid.txt", "m");
        ::close(mid);
        const int deep = OpenDeep(Src(), kDepth, true);
        ASSERT_GE(deep, 0);
        WriteAt(deep, "far.bin", deepBytes);
        ::close(deep);
        ASSERT_GT(DeepPath(Src(), kDepth).size(), static_cast<size_t>(PATH_MAX));
    }
};

}  // namespace

TEST_P(LongPath, AFileBeyondTheLongestPathIsBackedUpRestoredAndLeftAloneWhenUnchanged) {
    const Mode mode = GetParam();
    profile.compressed = mode.compressed;
    if (mode.encrypted) UseEncryption();
    MakeDeepSource();

    std::string log;
    const ENGINESTATUS first = Run(&log);
    EXPECT_EQ(first.iLastError, 0);
    EXPECT_EQ(first.iProgress, 100);
    EXPECT_EQ(first.iFilesErrors, 0) << log;
    EXPECT_EQ(first.i64FilesInspected, 3);
    EXPECT_EQ(first.i64FilesBackedUp, 3);

    const ENGINESTATUS second = Run();
    EXPECT_EQ(second.iLastError, 0);
    EXPECT_EQ(second.iFilesErrors, 0);
    EXPECT_EQ(second.i64FilesInspected, 3);
    EXPECT_EQ(second.i64FilesBackedUp, 0) << "unchanged, also where no path names it";

    const ENGINESTATUS restored = RestoreAll(root / "out");
    EXPECT_EQ(restored.iLastError, 0);
    EXPECT_EQ(restored.iFilesErrors, 0);
    EXPECT_EQ(ReadFile(root / "out/P1/src/near.txt"), "n");
    const int mid = OpenDeep(root / "out/P1/src", kDepth / 2, false);
    EXPECT_EQ(ReadAt(mid, "mid.txt"), "m");
    if (mid >= 0) ::close(mid);
    const int deep = OpenDeep(root / "out/P1/src", kDepth, false);
    const std::string back = ReadAt(deep, "far.bin");
    EXPECT_TRUE(back == deepBytes) << back.size() << " bytes back of " << deepBytes.size();
    struct stat st {};
    EXPECT_EQ(::fstatat(deep, "far.bin", &st, 0), 0);
    EXPECT_EQ(st.st_mtime, 1700000000) << "with its time";
    if (deep >= 0) ::close(deep);
}

INSTANTIATE_TEST_SUITE_P(Modes, LongPath,
                         ::testing::Values(Mode{"plain", false, false}, Mode{"compressed", true, false},
                                           Mode{"encrypted", false, true}, Mode{"both", true, true}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

TEST_F(LongPath, ALinkWhereADeepFolderIsRestoredIsACountedErrorAndNothingGoesThroughIt) {
    MakeDeepSource();
    const ENGINESTATUS backedUp = Run();
    ASSERT_EQ(backedUp.iFilesErrors, 0);
    ASSERT_EQ(backedUp.i64FilesBackedUp, 3);

    // The target already holds the tree down to a folder beyond PATH_MAX,
    // where a link to elsewhere stands in for the next folder.
    const std::string elsewhere = root / "elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    ASSERT_TRUE(CreateDirectoryTree(root / "out/P1/src", false));
    const int above = OpenDeep(root / "out/P1/src", kDepth - 3, true);
    ASSERT_GE(above, 0);
    ASSERT_EQ(::symlinkat(elsewhere.c_str(), above, kPart.c_str()), 0);
    ::close(above);
    ASSERT_GT(DeepPath(root / "out/P1/src", kDepth - 3).size(), static_cast<size_t>(PATH_MAX));

    const ENGINESTATUS restored = RestoreAll(root / "out");
    EXPECT_EQ(restored.iLastError, 0);
    EXPECT_EQ(restored.iFilesErrors, 1) << "the file below the link, counted";
    EXPECT_EQ(ReadFile(root / "out/P1/src/near.txt"), "n");
    const int mid = OpenDeep(root / "out/P1/src", kDepth / 2, false);
    EXPECT_EQ(ReadAt(mid, "mid.txt"), "m");
    if (mid >= 0) ::close(mid);
    std::vector<std::string> there;
    ListFolderNames(elsewhere, there);
    EXPECT_TRUE(there.empty()) << "nothing was written through the link";
    const std::vector<std::string> lines = [&] {
        std::vector<std::string> out;
        for (const auto& l : logs.TakeLogs()) {
            std::string text;
            platform::Utf16ToUtf8(l.text, text);
            if (text.find("symbolic link") != std::string::npos) out.push_back(text);
        }
        return out;
    }();
    EXPECT_FALSE(lines.empty()) << "the reason is said";
}

// Sources that themselves lie beyond the longest path, a folder and a file:
// found, backed up and restored, not reported missing.
TEST_F(LongPath, ASourceBeyondTheLongestPathIsBackedUpAndRestored) {
    const int deep = OpenDeep(Src(), kDepth, true);
    ASSERT_GE(deep, 0);
    ASSERT_EQ(::mkdirat(deep, "item", 0755), 0);
    const int item = ::openat(deep, "item", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(item, 0);
    WriteAt(item, "inside.txt", "in");
    ::close(item);
    WriteAt(deep, "alone.bin", deepBytes);
    ::close(deep);
    const std::string folder = DeepPath(Src(), kDepth) + "/item";
    const std::string file = DeepPath(Src(), kDepth) + "/alone.bin";
    ASSERT_GT(folder.size(), static_cast<size_t>(PATH_MAX));
    profile.sourceItems = {folder, file};
    profile.itemIds = {{folder, 1}, {file, 2}};

    const ENGINESTATUS first = Run();
    EXPECT_EQ(first.iLastError, 0);
    EXPECT_EQ(first.iFilesErrors, 0);
    EXPECT_EQ(first.iFilesAutoSkip, 0);
    EXPECT_EQ(first.i64FilesBackedUp, 2);
    const std::vector<int> types = server.Types();
    EXPECT_EQ(std::count(types.begin(), types.end(), 6), 0) << "no source is missing";

    const ENGINESTATUS restored = RestoreAll(root / "out");
    EXPECT_EQ(restored.iLastError, 0);
    EXPECT_EQ(restored.iFilesErrors, 0);
    EXPECT_EQ(ReadFile(root / "out/P1/item/inside.txt"), "in");
    EXPECT_TRUE(ReadFile(root / "out/P1/alone.bin") == deepBytes);
}
