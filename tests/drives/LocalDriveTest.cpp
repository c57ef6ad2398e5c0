// The local-folder drive: path rule, listings, copies and the owner's
// answers, versioning, and what hostile paths and links cannot reach.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <random>

#include "DriveTestSupport.h"
#include "core/CompressionPool.h"
#include "core/EncryptedStream.h"
#include "core/StreamTestSupport.h"
#include "drives/BackupLayout.h"
#include "drives/LocalDrive.h"
#include "drives/LocalFs.h"
#include "platform/Text.h"
#include "support/FakeSnapshot.h"
#include "support/Gunzip.h"
#include "support/TempDir.h"

using namespace drivetest;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// While set, renaming a temporary file onto this name fails with EIO: the
// last step of a copy failing. Each test runs in a process of its own.
std::string& FailingRenameTarget() {
    static std::string name;
    return name;
}

}  // namespace

// Every renameat of the test program passes through here.
extern "C" int renameat(int oldDir, const char* oldName, int newDir, const char* newName) noexcept {
    using Real = int (*)(int, const char*, int, const char*);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "renameat"));
    const std::string& failing = FailingRenameTarget();
    if (!failing.empty() && oldName && newName && failing == newName && localfs::IsTempFileName(oldName)) {
        errno = EIO;
        return -1;
    }
    return real(oldDir, oldName, newDir, newName);
}

namespace {

constexpr int kBlock = 65536;

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string RandomData(size_t n, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// Everything below a folder as path -> content ("<dir>" for folders,
// "-> target" for links), to show that nothing changed.
void Snapshot(const std::string& folder, const std::string& prefix, std::map<std::string, std::string>& out) {
    for (const std::string& name : RawNames(folder)) {
        const std::string path = folder + "/" + name;
        struct stat st {};
        ::lstat(path.c_str(), &st);
        if (S_ISDIR(st.st_mode)) {
            out[prefix + name] = "<dir>";
            Snapshot(path, prefix + name + "/", out);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096] = {};
            const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
            out[prefix + name] = "-> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
        } else {
            out[prefix + name] = ReadFile(path);
        }
    }
}
std::map<std::string, std::string> Tree(const std::string& folder) {
    std::map<std::string, std::string> out;
    Snapshot(folder, "", out);
    return out;
}

class LocalDriveTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::mkdir(m_root.c_str(), 0755);
        ::mkdir(m_work.c_str(), 0755);
        m_drive.SetRoot(m_root);
        m_drive.SetCallback(&Owner::Callback, &m_owner);
    }
    // A source file in the work folder.
    std::string Source(const std::string& name, const std::string& content) {
        const std::string path = m_work + "/" + name;
        WriteFile(path, content);
        return path;
    }
    std::string Work(const std::string& name) const { return m_work + "/" + name; }
    std::string Stored(const std::string& rel) const { return m_root + rel; }

    TempDir m_dir;
    const std::string m_root = m_dir / "backup";
    const std::string m_work = m_dir / "work";
    Owner m_owner;
    CLocalDrive m_drive;
};

// --- the path rule -----------------------------------------------------

TEST(LocalDrivePaths, PathRule) {
    for (const char* good : {"/", "/a", "/a/b", "/dir001/file001", "/a b/c", "/back\\slash", "/.hidden", "/...",
                             "/a.gz"})
        EXPECT_TRUE(CLocalDrive::IsValidPath(good)) << good;
    const std::string bad[] = {"",      "a",       "a/b",   "/a/",    "//",         "//a",   "/a//b",
                               "/.",    "/..",     "/a/..", "/a/./b", "/../outside", "/a/b/", std::string("/a\0b", 4)};
    for (const std::string& path : bad) EXPECT_FALSE(CLocalDrive::IsValidPath(path)) << path;
}

TEST(LocalDrivePaths, FullPath) {
    CLocalDrive drive;
    EXPECT_EQ(drive.GetFullPath("/etc"), "");  // no root yet
    drive.SetRoot("/media/disk/Backup/");
    EXPECT_EQ(drive.GetFullPath("/"), "/media/disk/Backup");
    EXPECT_EQ(drive.GetFullPath("/a/b.gz"), "/media/disk/Backup/a/b.gz");
    drive.SetVersioning(true);
    EXPECT_EQ(drive.GetFullPath("/"), "/media/disk/Backup/current");
    EXPECT_EQ(drive.GetFullPath("/a"), "/media/disk/Backup/current/a");
    EXPECT_EQ(drive.GetFullPath("/a/"), "");
    EXPECT_EQ(drive.GetFullPath("/../x"), "");
}

// --- listings ----------------------------------------------------------

TEST_F(LocalDriveTest, DamagedFileHeadersAreSkippedWithTheirLogLine) {
    const TestKey key(0x41);
    m_drive.SetKey(key.bytes);
    ASSERT_TRUE(m_drive.PutFile("/file001", Source("good.txt", "good"), false, false));
    std::string damaged = ReadFile(Stored("/file001"));
    damaged[10] = static_cast<char>(damaged[10] ^ 0x01);
    WriteFile(Stored("/file002"), damaged);
    WriteFile(Stored("/file003"), std::string("\x01\x00", 2));   // cut short
    WriteFile(Stored("/file004"), std::string("\x02\x00\x40", 3));  // not the format

    LogCapture log;
    LocalItemList items;
    ASSERT_TRUE(m_drive.ListDirectory("/", items));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.front().name, "file001");
    EXPECT_EQ(items.front().realname, "good.txt");
    EXPECT_EQ(m_drive.GetLastDriveError(), 0);
    int skipped = 0;
    for (const auto& line : log.Lines()) {
        if (line.text == "Failed to read file header. File will be skiped.") {
            EXPECT_EQ(line.level, eLogWarning);
            ++skipped;
        }
    }
    EXPECT_EQ(skipped, 3);
}

TEST_F(LocalDriveTest, FolderRecordsUnderAnotherKeyFailTheListing) {
    const TestKey key(0x41), other(0x42);
    m_drive.SetKey(key.bytes);
    ASSERT_TRUE(m_drive.CreateDirectory("/dir001", "Music"));
    ASSERT_EQ(::mkdir(Stored("/dir002").c_str(), 0755), 0);  // a folder without a record

    LocalItemList items;
    ASSERT_TRUE(m_drive.ListDirectory("/", items));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items.front().realname, "Music");
    EXPECT_EQ(items.back().name, "dir002");
    EXPECT_EQ(items.back().realname, "dir002");

    CLocalDrive wrong;
    wrong.SetRoot(m_root);
    wrong.SetKey(other.bytes);
    LogCapture log;
    EXPECT_FALSE(wrong.ListDirectory("/", items));
    EXPECT_EQ(wrong.GetLastDriveError(), eLocalDriveWrongKey);
    EXPECT_TRUE(items.empty());
    EXPECT_EQ(log.Count("CLocalDrive::ListDirectory failed at line "), 1);
    LOCALITEM item;
    EXPECT_FALSE(wrong.GetItemInfo("/dir001", item));
    EXPECT_EQ(wrong.GetLastDriveError(), eLocalDriveWrongKey);
}

TEST_F(LocalDriveTest, NamesFromTheBackupThatWouldLeaveTheFolderAreRefused) {
    const TestKey key(0x43);
    m_drive.SetKey(key.bytes);
    auto plantHeader = [&](const std::string& path, const std::string& name) {
        std::vector<uint8_t> header(16384);
        int length = static_cast<int>(header.size());
        ASSERT_TRUE(WriteEncryptionHeader(name, header.data(), &length, key.bytes));
        WriteFile(path, std::string(reinterpret_cast<const char*>(header.data()), static_cast<size_t>(length)));
    };
    ASSERT_EQ(::mkdir(Stored("/dir001").c_str(), 0755), 0);
    plantHeader(Stored("/dir001/index"), "..");
    plantHeader(Stored("/file001"), "a/b");
    plantHeader(Stored("/file002"), "fine.txt");
    EXPECT_FALSE(m_drive.CreateDirectory("/dir002", ".."));
    EXPECT_FALSE(m_drive.CreateDirectory("/dir002", ""));
    EXPECT_FALSE(Exists(Stored("/dir002")));

    LogCapture log;
    LocalItemList items;
    ASSERT_TRUE(m_drive.ListDirectory("/", items));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.front().realname, "fine.txt");
    EXPECT_TRUE(log.Has("Refused an unsafe name read from the backup: /dir001", eLogWarning));
    EXPECT_TRUE(log.Has("Refused an unsafe name read from the backup: /file001", eLogWarning));
}

// A listing reads the name headers of an encrypted backup without leaving
// a trace on the stored files (their access times stay as they were; on a
// removable disk each would be a write), and gives each kind of backup the
// names and sizes it always gave.
TEST_F(LocalDriveTest, ListingsGiveNamesAndSizesAndLeaveAccessTimesAlone) {
    const TestKey key(0x46);
    const struct {
        const char* name;
        bool compressed, encrypted;
        std::vector<std::pair<std::string, std::string>> stored;  // stored name, real name
    } cases[] = {
        {"plain", false, false, {{"a.txt", "a.txt"}, {"b.bin", "b.bin"}}},
        {"compressed", true, false, {{"a.txt.gz", "a.txt"}, {"b.bin.gz", "b.bin"}}},
        {"encrypted", false, true, {{"file001", "a.txt"}, {"file002", "b.bin"}}},
        {"both", true, true, {{"file001", "a.txt"}, {"file002", "b.bin"}}},
    };
    const std::string a = Source("a.txt", "alpha\n"), b = Source("b.bin", RandomData(150000, 7));
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLocalDrive drive;
        const std::string root = m_dir / ("set" + std::to_string(n++));
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        drive.SetRoot(root);
        drive.SetCompress(c.compressed);
        if (c.encrypted) drive.SetKey(key.bytes);
        if (c.encrypted) {
            ASSERT_TRUE(drive.CreateDirectory("/dir001", "Docs"));
        } else {
            ASSERT_TRUE(drive.CreateFolder("/Docs"));
        }
        const std::string folder = c.encrypted ? "/dir001" : "/Docs";
        ASSERT_TRUE(drive.PutFile("/" + c.stored[0].first, a, false, false));
        ASSERT_TRUE(drive.PutFile(folder + "/" + c.stored[1].first, b, false, false));
        // Read long ago: a read that keeps access times would set them now.
        const std::vector<std::string> files = {root + "/" + c.stored[0].first,
                                                root + folder + "/" + c.stored[1].first};
        std::vector<std::string> touched = files;
        if (c.encrypted) touched.push_back(root + "/dir001/index");
        for (const std::string& path : touched) {
            const struct timespec times[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
        }

        LocalItemList top, inner;
        ASSERT_TRUE(drive.ListDirectory("/", top));
        ASSERT_TRUE(drive.ListDirectory(folder, inner));
        ASSERT_EQ(top.size(), 2u);
        // In byte order of the stored names.
        const bool folderFirst = folder.substr(1) < c.stored[0].first;
        const LOCALITEM& file = folderFirst ? top.back() : top.front();
        const LOCALITEM& sub = folderFirst ? top.front() : top.back();
        EXPECT_EQ(file.name, c.stored[0].first);
        EXPECT_EQ(file.realname, "a.txt");
        EXPECT_FALSE(file.directory);
        EXPECT_EQ(sub.name, folder.substr(1));
        EXPECT_EQ(sub.realname, "Docs");
        EXPECT_TRUE(sub.directory);
        EXPECT_EQ(sub.filesize, 0);
        ASSERT_EQ(inner.size(), 1u);
        EXPECT_EQ(inner.front().name, c.stored[1].first);
        EXPECT_EQ(inner.front().realname, "b.bin");
        for (const std::string& path : touched) {
            struct stat st {};
            ASSERT_EQ(::lstat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_atim.tv_sec, 1000000000) << path;
        }
        EXPECT_EQ(file.filesize, static_cast<int64_t>(ReadFile(files[0]).size()));
        EXPECT_EQ(inner.front().filesize, static_cast<int64_t>(ReadFile(files[1]).size()));
        if (!c.compressed && !c.encrypted) {
            EXPECT_EQ(file.filesize, 6);
            EXPECT_EQ(inner.front().filesize, 150000);
        }
        if (c.encrypted && !c.compressed) {
            // Each chunk carries its own vector and padding.
            EXPECT_GT(inner.front().filesize, 150000);
        }
    }
}

// Headers longer than one read are read whole.
TEST_F(LocalDriveTest, LongNameHeadersAreReadWhole) {
    const TestKey key(0x47);
    m_drive.SetKey(key.bytes);
    const std::string name(6000, 'n');
    std::vector<uint8_t> header(16384);
    int length = static_cast<int>(header.size());
    ASSERT_TRUE(WriteEncryptionHeader(name, header.data(), &length, key.bytes));
    ASSERT_GT(length, 4096);
    WriteFile(Stored("/file001"), std::string(reinterpret_cast<const char*>(header.data()), static_cast<size_t>(length)));
    // Cut inside the header: damaged, not a shorter name.
    WriteFile(Stored("/file002"), std::string(reinterpret_cast<const char*>(header.data()), 5000));
    ASSERT_EQ(::mkdir(Stored("/dir001").c_str(), 0755), 0);
    WriteFile(Stored("/dir001/index"),
              std::string(reinterpret_cast<const char*>(header.data()), static_cast<size_t>(length)));
    LocalItemList items;
    ASSERT_TRUE(m_drive.ListDirectory("/", items));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items.front().name, "dir001");
    EXPECT_EQ(items.front().realname, name);
    EXPECT_EQ(items.back().name, "file001");
    EXPECT_EQ(items.back().realname, name);
}

TEST_F(LocalDriveTest, UnfinishedFilesShowTheirEnding) {
    const TestKey key(0x44);
    m_drive.SetKey(key.bytes);
    ASSERT_TRUE(m_drive.PutFile("/file001", Source("movie.mkv", "frames"), false, false));
    ASSERT_EQ(::rename(Stored("/file001").c_str(), Stored("/file001.incomplete").c_str()), 0);
    LocalItemList items;
    ASSERT_TRUE(m_drive.ListDirectory("/", items));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.front().realname, "movie.mkv.incomplete");
}

// Without the drive's record a name tells nothing: names of the temporary
// pattern and names that only look alike are entries like any other.
TEST_F(LocalDriveTest, NamesOfTheTemporaryPatternAreEntries) {
    // Names that only look alike are entries like any other.
    const std::vector<std::string> alike = {".0123abcd.x.incomplete", ".89abcdef.index.incomplete",
                                            ".0123abc.x.incomplete", ".0123ABCD.x.incomplete",
                                            ".0123abcg.x.incomplete", ".0123abcd..incomplete",
                                            ".0123abcd.x.incomplete2", "0123abcd.x.incomplete"};
    for (const std::string& name : alike) WriteFile(Stored("/" + name), "x");
    LocalItemList items;
    ASSERT_TRUE(m_drive.ListDirectory("/", items));
    std::vector<std::string> names;
    for (const LOCALITEM& item : items) names.push_back(item.name);
    std::vector<std::string> sorted = alike;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(names, sorted);
}

TEST(LocalFsTempNames, FitNameMaxAndStartWithTheFinalName) {
    TempDir dir;
    const localfs::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.Valid());
    std::string accents;
    for (int i = 0; i < 127; ++i) accents += "\xC3\xA9";  // 254 bytes of "é"
    // ".", 8 hex digits, ".", the name, ".incomplete": 234 bytes are left for the name.
    const struct {
        std::string finalName;
        size_t kept;
    } cases[] = {{"a", 1},
                 {std::string(234, 'b'), 234},
                 {std::string(235, 'c'), 234},
                 {std::string(NAME_MAX, 'd'), 234},
                 {accents + "x", 234},
                 {std::string(233, 'e') + "\xC3\xA9", 233}};  // never half a character
    for (const auto& c : cases) {
        SCOPED_TRACE(c.finalName.size());
        std::string temp;
        const localfs::UniqueFd fd = localfs::CreateTempFileAt(folder.Get(), c.finalName, temp);
        ASSERT_TRUE(fd.Valid()) << errno;
        EXPECT_LE(temp.size(), static_cast<size_t>(NAME_MAX));
        EXPECT_EQ(temp.size(), 21 + c.kept);
        EXPECT_TRUE(localfs::IsTempFileName(temp)) << temp;
        ASSERT_GT(temp.size(), 10u);
        EXPECT_EQ(temp[0], '.');
        EXPECT_EQ(temp.find_first_not_of("0123456789abcdef", 1), 9u);
        EXPECT_EQ(temp.substr(9, 1 + c.kept), "." + c.finalName.substr(0, c.kept));
        EXPECT_EQ(temp.substr(temp.size() - 11), ".incomplete");
        EXPECT_TRUE(platform::IsValidUtf8(temp));
        EXPECT_EQ(ModeOf(dir / temp), 0600u);
    }
}

// "...gz" and "..gz" would list as "." and "..".
TEST_F(LocalDriveTest, CompressedNamesThatWouldBeDotOrDotDotAreRefused) {
    m_drive.SetCompress(true);
    for (const char* name : {"/...gz", "/..gz", "/....gz", "/...gz.incomplete"}) WriteFile(Stored(name), "x");
    LogCapture log;
    LocalItemList items;
    ASSERT_TRUE(m_drive.ListDirectory("/", items));
    std::vector<std::pair<std::string, std::string>> names;
    for (const LOCALITEM& item : items) names.emplace_back(item.name, item.realname);
    EXPECT_EQ(names, (std::vector<std::pair<std::string, std::string>>{{"....gz", "..."},
                                                                       {"...gz.incomplete", "...incomplete"}}));
    EXPECT_TRUE(log.Has("Refused an unsafe name read from the backup: /...gz", eLogWarning));
    EXPECT_TRUE(log.Has("Refused an unsafe name read from the backup: /..gz", eLogWarning));
    LOCALITEM item;
    EXPECT_FALSE(m_drive.GetItemInfo("/..gz", item));
    EXPECT_EQ(m_drive.GetLastDriveError(), eLocalDriveNotFound);
}

TEST_F(LocalDriveTest, CompressedBackupWithoutKeyUsesTheEnding) {
    m_drive.SetCompress(true);
    ASSERT_TRUE(m_drive.PutFile("/a.txt.gz", Source("a.txt", "aaaa"), false, false));
    WriteFile(Stored("/b.GZ.incomplete"), "partial");
    WriteFile(Stored("/stray.txt"), "not ours");
    WriteFile(Stored("/backup.attr"), "\x01");
    ASSERT_EQ(::mkdir(Stored("/folder").c_str(), 0755), 0);

    LogCapture log;
    LocalItemList items;
    ASSERT_TRUE(m_drive.ListDirectory("/", items));
    std::vector<std::pair<std::string, std::string>> names;
    for (const LOCALITEM& item : items) names.emplace_back(item.name, item.realname);
    EXPECT_EQ(names, (std::vector<std::pair<std::string, std::string>>{
                         {"a.txt.gz", "a.txt"}, {"b.GZ.incomplete", "b.incomplete"}, {"folder", "folder"}}));
    EXPECT_TRUE(log.Has("Skipped, not a file of a compressed backup: /stray.txt", eLogWarning));
}

TEST_F(LocalDriveTest, MissingFoldersAndEntries) {
    LocalItemList items{LOCALITEM{}};
    EXPECT_TRUE(m_drive.ListDirectory("/no/such", items));
    EXPECT_TRUE(items.empty());
    LOCALITEM item;
    EXPECT_FALSE(m_drive.GetItemInfo("/no/such/x", item));
    EXPECT_EQ(m_drive.GetLastDriveError(), eLocalDriveNotFound);
    EXPECT_FALSE(m_drive.GetFile("/no/such/x", Work("x")));
    EXPECT_EQ(m_drive.GetLastDriveError(), eLocalDriveNotFound);
    EXPECT_TRUE(m_drive.RemoveTree("/no/such", false));
    EXPECT_FALSE(m_drive.GetItemInfo("/", item));

    // The backup's own files are no entries.
    WriteFile(Stored("/backup.attr"), "\x01");
    EXPECT_FALSE(m_drive.GetItemInfo("/backup.attr", item));
    EXPECT_EQ(m_drive.GetLastDriveError(), eLocalDriveNotFound);

    // A root that does not exist yet lists empty too.
    CLocalDrive fresh;
    fresh.SetRoot(m_dir / "not-made");
    EXPECT_TRUE(fresh.ListDirectory("/", items));
    EXPECT_TRUE(items.empty());
}

TEST_F(LocalDriveTest, ItemInfoMatchesTheListing) {
    const TestKey key(0x45);
    m_drive.SetKey(key.bytes);
    ASSERT_TRUE(m_drive.CreateDirectory("/dir001", "Docs"));
    ASSERT_TRUE(m_drive.PutFile("/dir001/file001", Source("r.txt", "report"), false, false));
    LOCALITEM folder, file;
    ASSERT_TRUE(m_drive.GetItemInfo("/dir001", folder));
    EXPECT_EQ(folder.name, "dir001");
    EXPECT_EQ(folder.realname, "Docs");
    EXPECT_TRUE(folder.directory);
    EXPECT_EQ(folder.filesize, 0);
    ASSERT_TRUE(m_drive.GetItemInfo("/dir001/file001", file));
    EXPECT_EQ(file.realname, "r.txt");
    EXPECT_FALSE(file.directory);
    EXPECT_EQ(file.filesize, static_cast<int64_t>(ReadFile(Stored("/dir001/file001")).size()));
    LOCALITEM byCase;
    EXPECT_FALSE(m_drive.GetItemInfo("/DIR001", byCase));
}

TEST_F(LocalDriveTest, SpecialEntriesAreSkippedWithALogLine) {
    ASSERT_EQ(::mkfifo(Stored("/pipe").c_str(), 0644), 0);
    ASSERT_EQ(::symlink("/etc", Stored("/link").c_str()), 0);
    WriteFile(Stored("/bad\xff"), "x");
    WriteFile(Stored("/good"), "x");
    LogCapture log;
    LocalItemList items;
    ASSERT_TRUE(m_drive.ListDirectory("/", items));  // must not block on the FIFO
    // A name that is not UTF-8 is a name like any other.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items.front().name, "bad\xff");
    EXPECT_EQ(items.back().name, "good");
    EXPECT_TRUE(log.Has("Skipped, not a regular file: /pipe (FIFO)", eLogWarning));
    EXPECT_TRUE(log.Has("Skipped, not a regular file: /link (symbolic link)", eLogWarning));

    // A tree holding a FIFO is not removed whole; the rest goes.
    log.Clear();
    EXPECT_FALSE(m_drive.RemoveTree("/", true));
    EXPECT_EQ(RawNames(m_root), std::vector<std::string>{"pipe"});
    EXPECT_EQ(log.Count("Skipped, not a regular file: "), 1);
    EXPECT_TRUE(Exists("/etc/hostname") || Exists("/etc/passwd"));
}

// --- copies --------------------------------------------------------------

TEST_F(LocalDriveTest, OwnerIsAskedBeforeEveryBlock) {
    const std::string data = TestData(3 * kBlock + 7, 5);
    ASSERT_TRUE(m_drive.PutFile("/f.bin", Source("f.bin", data), false, false));
    const std::vector<Owner::Call> put = {{200, 0}, {201, 0},          {200, 0},
                                          {201, kBlock}, {200, 0},    {201, 2 * kBlock},
                                          {200, 0}, {201, 3 * kBlock}, {201, 3 * kBlock + 7}};
    EXPECT_EQ(m_owner.calls, put);

    m_owner.calls.clear();
    ASSERT_TRUE(m_drive.GetFile("/f.bin", Work("back.bin")));
    const std::vector<Owner::Call> get = {
        {201, 0}, {201, kBlock}, {201, 2 * kBlock}, {201, 3 * kBlock}, {201, 3 * kBlock + 7}};
    EXPECT_EQ(m_owner.calls, get);
    EXPECT_EQ(ReadFile(Work("back.bin")), data);
}

TEST_F(LocalDriveTest, AbortLeavesThePreviousCopyAndNoPartialFile) {
    const TestKey key(0x46);
    for (const bool versioned : {false, true}) {
        SCOPED_TRACE(versioned ? "versioned" : "plain");
        TempDir place;
        CLocalDrive drive;
        drive.SetRoot(place.path());
        drive.SetKey(key.bytes);
        drive.SetCompress(true);
        drive.SetVersioning(versioned);
        drive.SetVersionFolder("01Jan2026");
        drive.SetCallback(&Owner::Callback, &m_owner);
        m_owner.answer = nullptr;
        ASSERT_TRUE(drive.PutFile("/file001", Source("v.bin", "the previous copy"), false, false));
        const std::string folder = place.path() + (versioned ? "/current" : "");
        const std::string previous = ReadFile(folder + "/file001");

        int asked = 0;
        m_owner.answer = [&](int code, int64_t) { return code == 200 && ++asked == 2 ? -1 : 0; };
        EXPECT_FALSE(drive.PutFile("/file001", Source("v.bin", TestData(3 * kBlock, 9)), false, true));
        EXPECT_EQ(drive.GetLastDriveError(), eLocalDriveAborted);
        EXPECT_EQ(ReadFile(folder + "/file001"), previous);
        EXPECT_EQ(RawNames(folder), std::vector<std::string>{"file001"});
        EXPECT_FALSE(Exists(place.path() + "/01Jan2026/file001"));

        m_owner.answer = nullptr;
        ASSERT_TRUE(drive.GetFile("/file001", Work("check.bin")));
        EXPECT_EQ(ReadFile(Work("check.bin")), "the previous copy");
    }
}

TEST_F(LocalDriveTest, FailedRestoreLeavesTheFileThatWasThere) {
    const std::string data = TestData(2 * kBlock, 3);
    ASSERT_TRUE(m_drive.PutFile("/f.bin", Source("f.bin", data), false, false));
    WriteFile(Work("target.bin"), "already here");

    // Cancelled through 201.
    m_owner.answer = [](int code, int64_t value) { return code == 201 && value > 0 ? 1 : 0; };
    EXPECT_FALSE(m_drive.GetFile("/f.bin", Work("target.bin")));
    EXPECT_EQ(ReadFile(Work("target.bin")), "already here");

    // A stored file that cannot be read back.
    m_owner.answer = nullptr;
    WriteFile(Stored("/broken.bin"), "not gzip at all");
    m_drive.SetCompress(true);
    EXPECT_FALSE(m_drive.GetFile("/broken.bin", Work("target.bin")));
    EXPECT_EQ(ReadFile(Work("target.bin")), "already here");
    EXPECT_EQ(RawNames(m_work), (std::vector<std::string>{"f.bin", "target.bin"}));
}

TEST_F(LocalDriveTest, FileAccessErrorsAskTheOwner) {
    const std::string missing = Work("late.txt");
    {
        CLocalDrive silent;
        silent.SetRoot(m_root);
        EXPECT_FALSE(silent.PutFile("/late.txt", missing, false, false));
        EXPECT_EQ(silent.GetLastDriveError(), 0);
    }
    m_owner.answer = [](int code, int64_t) { return code == 202 ? 2 : 0; };
    EXPECT_FALSE(m_drive.PutFile("/late.txt", missing, false, false));
    EXPECT_EQ(m_drive.GetLastDriveError(), eLocalDriveAborted);
    ASSERT_EQ(m_owner.accessErrors.size(), 1u);
    EXPECT_EQ(m_owner.accessErrors[0].error, ENOENT);
    EXPECT_EQ(m_owner.accessErrors[0].path, missing);

    m_owner.answer = [](int code, int64_t) { return code == 202 ? 3 : 0; };
    EXPECT_FALSE(m_drive.PutFile("/late.txt", missing, false, false));
    EXPECT_EQ(m_drive.GetLastDriveError(), 0);

    // Answer 1: the owner made the file meanwhile, and the copy goes on.
    m_owner.answer = [&](int code, int64_t) {
        if (code != 202) return 0;
        WriteFile(missing, "arrived");
        return 1;
    };
    ASSERT_TRUE(m_drive.PutFile("/late.txt", missing, false, false));
    EXPECT_EQ(ReadFile(Stored("/late.txt")), "arrived");
}

// Deflate grows incompressible data: a photo is a file of a compressed
// backup like any other.
TEST_F(LocalDriveTest, IncompressibleFilesRoundTripInACompressedBackupWithoutKey) {
    m_drive.SetCompress(true);
    const std::string photo = RandomData(200000, 1);
    ASSERT_TRUE(m_drive.PutFile("/photo.jpg.gz", Source("photo.jpg", photo), false, false));
    std::string unzipped;
    ASSERT_TRUE(testsupport::Gunzip(ReadFile(Stored("/photo.jpg.gz")), unzipped));
    EXPECT_TRUE(unzipped == photo);
    ASSERT_TRUE(m_drive.GetFile("/photo.jpg.gz", Work("back.jpg")));
    EXPECT_TRUE(ReadFile(Work("back.jpg")) == photo);
}

// A large file is compressed on the drive's pool, several chunks at once,
// into the bytes a drive without one stores, read from a file or through the
// snapshot; it restores, and a copy aborted half-way leaves no work behind.
TEST_F(LocalDriveTest, LargeFilesAreCompressedOnThePoolIntoTheSameBytes) {
    CSnapshotFunctions engine;
    CBackupVss vss;
    testsupport::UseFakeSnapshot(engine, vss);
    const TestKey key(0x51);
    const std::string data = TestData(40 * kBlock + 5, 8);
    const std::string source = Source("large.bin", data);
    streamtest::ScopedRandomSource random(streamtest::CountingBytes);
    CCompressionPool pool(3);
    for (const bool encrypted : {false, true}) {
        for (const bool snapshot : {false, true}) {
            SCOPED_TRACE(std::string(encrypted ? "encrypted" : "compressed") + (snapshot ? ", snapshot" : ""));
            TempDir serialRoot, parallelRoot;
            CLocalDrive serial, parallel;
            for (CLocalDrive* drive : {&serial, &parallel}) {
                drive->SetRoot(drive == &serial ? serialRoot.path() : parallelRoot.path());
                drive->SetCompress(true);
                drive->SetEngine(&engine);
                if (encrypted) drive->SetKey(key.bytes);
            }
            parallel.SetCompressionPool(&pool);
            const char* rel = encrypted ? "/file001" : "/large.bin.gz";
            ASSERT_TRUE(snapshot ? serial.PutVSSFile(rel, source, false) : serial.PutFile(rel, source, false, false));
            ASSERT_TRUE(snapshot ? parallel.PutVSSFile(rel, source, false)
                                 : parallel.PutFile(rel, source, false, false));
            const std::string stored = ReadFile(parallelRoot.path() + rel);
            EXPECT_TRUE(stored == ReadFile(serialRoot.path() + rel));
            ASSERT_TRUE(parallel.GetFile(rel, Work("large-back.bin")));
            EXPECT_TRUE(ReadFile(Work("large-back.bin")) == data);
        }
    }
    EXPECT_GE(pool.PeakRunning(), 1);

    // Aborted at its third block, with chunks queued and running: the next
    // copy on the drive is whole, and the pool's end finds nothing left.
    m_drive.SetCompress(true);
    m_drive.SetCompressionPool(&pool);
    int asked = 0;
    m_owner.answer = [&](int code, int64_t) { return code == 200 && ++asked == 3 ? -1 : 0; };
    EXPECT_FALSE(m_drive.PutFile("/large.bin.gz", source, false, false));
    EXPECT_EQ(m_drive.GetLastDriveError(), eLocalDriveAborted);
    m_owner.answer = nullptr;
    ASSERT_TRUE(m_drive.PutFile("/large.bin.gz", source, false, false));
    std::string unzipped;
    ASSERT_TRUE(testsupport::Gunzip(ReadFile(Stored("/large.bin.gz")), unzipped));
    EXPECT_TRUE(unzipped == data);
}

// A file of a few chunks is not worth the pool.
TEST_F(LocalDriveTest, SmallFilesAreCompressedOnTheCopyingThread) {
    CCompressionPool pool(2);
    m_drive.SetCompress(true);
    m_drive.SetCompressionPool(&pool);
    const std::string data = TestData(4 * kBlock, 9);
    ASSERT_TRUE(m_drive.PutFile("/small.bin.gz", Source("small.bin", data), false, false));
    EXPECT_EQ(pool.PeakRunning(), 0);
    std::string unzipped;
    ASSERT_TRUE(testsupport::Gunzip(ReadFile(Stored("/small.bin.gz")), unzipped));
    EXPECT_TRUE(unzipped == data);
}

// An encrypted file cut right after its header or after a whole chunk is
// refused, and the user's file stays as it was.
TEST_F(LocalDriveTest, EncryptedFilesCutAtAChunkBoundaryAreNotRestored) {
    const TestKey key(0x50);
    m_drive.SetKey(key.bytes);
    const std::string data = TestData(3 * 65440 + 100, 1);
    ASSERT_TRUE(m_drive.PutFile("/file001", Source("big.bin", data), false, false));
    const std::string stored = ReadFile(Stored("/file001"));
    const size_t header = 35 + 32;          // "big.bin": P = 32
    const size_t fullChunk = 6 + 32 + 65440;  // C = 65472
    ASSERT_EQ(stored.size(), header + 3 * fullChunk + 6 + 32 + 128);
    for (const size_t cut : {header, header + fullChunk, header + 2 * fullChunk}) {
        SCOPED_TRACE(cut);
        WriteFile(Stored("/file001"), stored.substr(0, cut));
        WriteFile(Work("big.bin"), "the user's current file");
        EXPECT_FALSE(m_drive.GetFile("/file001", Work("big.bin")));
        EXPECT_EQ(ReadFile(Work("big.bin")), "the user's current file");
        EXPECT_EQ(RawNames(m_work), std::vector<std::string>{"big.bin"});
    }
    WriteFile(Stored("/file001"), stored);
    ASSERT_TRUE(m_drive.GetFile("/file001", Work("big.bin")));
    EXPECT_TRUE(ReadFile(Work("big.bin")) == data);
}

// A stored copy has its source's permission bits; a restore over a file
// keeps that file's, a new one gets the stored copy's. Nothing is readable
// by others while it is being written.
TEST_F(LocalDriveTest, CopiesKeepPermissionBits) {
    const TestKey key(0x51);
    CSnapshotFunctions engine;
    CBackupVss vss;
    testsupport::UseFakeSnapshot(engine, vss);
    const struct {
        const char* name;
        bool compress, encrypt;
    } modes[] = {{"plain", false, false}, {"gzip", true, false}, {"key", false, true}, {"gzip+key", true, true}};
    std::vector<mode_t> tempModes;
    m_owner.answer = [&](int code, int64_t) {
        if (code != eLocalDrivePosition) return 0;
        for (const std::string& folder : {m_root, m_work})
            for (const std::string& name : RawNames(folder))
                if (localfs::IsTempFileName(name)) tempModes.push_back(ModeOf(folder + "/" + name));
        return 0;
    };
    // Named temporary files, so that their modes can be seen during the copy.
    m_drive.SetNamedTempFiles(true);
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.name);
        m_drive.SetCompress(mode.compress);
        m_drive.SetKey(mode.encrypt ? key.bytes : nullptr);
        m_drive.SetEngine(&engine);
        const auto stored = [&](const char* real, const char* number) {
            return mode.encrypt ? std::string("/") + number : "/" + StoredFileNameInClear(real, mode.compress, false);
        };
        const std::string secret = Source("secret.txt", "private notes");
        const std::string shared = Source("shared.txt", "for the group");
        ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
        ASSERT_EQ(::chmod(shared.c_str(), 0640), 0);
        ASSERT_TRUE(m_drive.PutFile(stored("secret.txt", "file001"), secret, false, false));
        ASSERT_TRUE(m_drive.PutVSSFile(stored("shared.txt", "file002"), shared, false));
        EXPECT_EQ(ModeOf(Stored(stored("secret.txt", "file001"))), 0600u);
        EXPECT_EQ(ModeOf(Stored(stored("shared.txt", "file002"))), 0640u);

        // New files.
        ::unlink(secret.c_str());
        ::unlink(shared.c_str());
        ASSERT_TRUE(m_drive.GetFile(stored("secret.txt", "file001"), secret));
        ASSERT_TRUE(m_drive.GetFile(stored("shared.txt", "file002"), shared));
        EXPECT_EQ(ReadFile(secret), "private notes");
        EXPECT_EQ(ModeOf(secret), 0600u);
        EXPECT_EQ(ModeOf(shared), 0640u);

        // Over files that are there: their modes stay.
        WriteFile(secret, "changed since");
        ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
        ASSERT_TRUE(m_drive.GetFile(stored("shared.txt", "file002"), secret));
        EXPECT_EQ(ReadFile(secret), "for the group");
        EXPECT_EQ(ModeOf(secret), 0600u);
        ASSERT_EQ(::chmod(shared.c_str(), 0664), 0);
        ASSERT_TRUE(m_drive.GetFile(stored("secret.txt", "file001"), shared));
        EXPECT_EQ(ReadFile(shared), "private notes");
        EXPECT_EQ(ModeOf(shared), 0664u);
        EXPECT_TRUE(m_drive.RemoveTree("/", true));
    }
    ASSERT_FALSE(tempModes.empty());
    for (const mode_t tempMode : tempModes) EXPECT_EQ(tempMode, 0600u);
}

TEST_F(LocalDriveTest, RestoreOverAFileKeepsItsOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    ASSERT_TRUE(m_drive.PutFile("/report.txt", Source("report.txt", "stored"), false, false));
    WriteFile(Work("theirs.txt"), "theirs");
    ASSERT_EQ(::chown(Work("theirs.txt").c_str(), 4242, 4343), 0);
    ASSERT_EQ(::chmod(Work("theirs.txt").c_str(), 0640), 0);
    ASSERT_TRUE(m_drive.GetFile("/report.txt", Work("theirs.txt")));
    struct stat st {};
    ASSERT_EQ(::lstat(Work("theirs.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadFile(Work("theirs.txt")), "stored");
}

TEST_F(LocalDriveTest, RawCopiesKeepTheStoredBytes) {
    const TestKey key(0x47);
    m_drive.SetKey(key.bytes);
    m_drive.SetCompress(true);
    const std::string bytes = TestData(kBlock + 3, 4);
    ASSERT_TRUE(m_drive.PutFile("/backup.version", Source("v", bytes), true, false));
    EXPECT_EQ(ReadFile(Stored("/backup.version")), bytes);
    ASSERT_TRUE(m_drive.GetFile("/backup.version", Work("raw-back"), true));
    EXPECT_EQ(ReadFile(Work("raw-back")), bytes);
    EXPECT_FALSE(m_drive.PutFile("/file001", Source("v", bytes), true, true));
    EXPECT_FALSE(Exists(Stored("/file001")));
}

TEST_F(LocalDriveTest, SnapshotCopiesReadThroughTheEngine) {
    CSnapshotFunctions engine;
    CBackupVss vss;
    testsupport::UseFakeSnapshot(engine, vss);
    vss.maxPiece = 1000;  // the engine's reads come back short
    const TestKey key(0x48);
    m_drive.SetEngine(&engine);
    m_drive.SetKey(key.bytes);
    m_drive.SetCompress(true);
    const std::string data = TestData(2 * kBlock + 11, 6);
    const std::string source = Source("snap.bin", data);
    SetMtime(source, 1600000000, 500);
    ASSERT_TRUE(m_drive.PutVSSFile("/file001", source, false));
    EXPECT_GT(vss.reads, 100);
    ASSERT_TRUE(m_drive.GetFile("/file001", Work("snap-back.bin")));
    EXPECT_EQ(ReadFile(Work("snap-back.bin")), data);
    EXPECT_EQ(GetMtime(Work("snap-back.bin")).tv_sec, 1600000000);
    LocalItemList items;
    ASSERT_TRUE(m_drive.ListDirectory("/", items));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.front().realname, "snap.bin");

    // An open that fails is put to the owner.
    vss.failOpen = true;
    m_owner.answer = [](int code, int64_t) { return code == 202 ? 2 : 0; };
    EXPECT_FALSE(m_drive.PutVSSFile("/file002", source, false));
    EXPECT_EQ(m_drive.GetLastDriveError(), eLocalDriveAborted);
    EXPECT_EQ(m_owner.CountOf(202), 1);
    EXPECT_FALSE(Exists(Stored("/file002")));

    CLocalDrive noEngine;
    noEngine.SetRoot(m_root);
    EXPECT_FALSE(noEngine.PutVSSFile("/file003", source, false));
}

// --- folders, renames, deletions ---------------------------------------------

TEST_F(LocalDriveTest, FolderRecordsNameTheFolder) {
    const TestKey key(0x49);
    m_drive.SetKey(key.bytes);
    ASSERT_TRUE(m_drive.CreateDirectory("/dir001", "Holiday 2025"));
    const std::string record = ReadFile(Stored("/dir001/index"));
    ASSERT_GE(record.size(), 3u);
    EXPECT_EQ(record[0], 1);
    const int n = (static_cast<uint8_t>(record[1]) << 8) | static_cast<uint8_t>(record[2]);
    ASSERT_EQ(record.size(), static_cast<size_t>(3 + n));  // the header alone
    std::string name;
    ASSERT_TRUE(DecryptEncryptionHeader(name, record.data() + 3, static_cast<int>(record.size()) - 3, key.bytes, nullptr));
    EXPECT_EQ(name, "Holiday 2025");

    // Made again: the record is written anew.
    ASSERT_TRUE(m_drive.CreateDirectory("/dir001", "Holiday 2026"));
    LOCALITEM item;
    ASSERT_TRUE(m_drive.GetItemInfo("/dir001", item));
    EXPECT_EQ(item.realname, "Holiday 2026");

    // The parent must exist; nothing is left behind.
    EXPECT_FALSE(m_drive.CreateDirectory("/dir009/dir001", "x"));
    EXPECT_FALSE(Exists(Stored("/dir009")));
    EXPECT_EQ(RawNames(Stored("/dir001")), std::vector<std::string>{"index"});

    // Renaming rewrites only the record.
    ASSERT_TRUE(m_drive.RenameDirectory("/dir001", "/home/user/Renamed"));
    ASSERT_TRUE(m_drive.GetItemInfo("/dir001", item));
    EXPECT_EQ(item.realname, "Renamed");
    EXPECT_EQ(RawNames(m_root), std::vector<std::string>{"dir001"});
    EXPECT_FALSE(m_drive.RenameDirectory("/dir404", "/x"));
    EXPECT_EQ(m_drive.GetLastDriveError(), eLocalDriveNotFound);
}

TEST_F(LocalDriveTest, FoldersWithoutKey) {
    ASSERT_TRUE(m_drive.CreateFolder("/a/b/c"));
    ASSERT_TRUE(m_drive.CreateDirectory("/a/d", "ignored without a key"));
    EXPECT_EQ(RawNames(Stored("/a")), (std::vector<std::string>{"b", "d"}));
    ASSERT_TRUE(m_drive.PutFile("/a/b/c/f.txt", Source("f.txt", "f"), false, false));
    ASSERT_TRUE(m_drive.RenameDirectory("/a/b", "/a/e"));
    EXPECT_EQ(ReadFile(Stored("/a/e/c/f.txt")), "f");
    EXPECT_FALSE(m_drive.RenameDirectory("/a/missing", "/a/x"));
    EXPECT_EQ(m_drive.GetLastDriveError(), eLocalDriveNotFound);

    ASSERT_TRUE(m_drive.RemoveTree("/a/e", true));
    EXPECT_TRUE(RawNames(Stored("/a/e")).empty());
    ASSERT_TRUE(m_drive.RemoveTree("/a", false));
    EXPECT_FALSE(Exists(Stored("/a")));
    ASSERT_TRUE(m_drive.PutFile("/top.txt", Source("t", "t"), false, false));
    ASSERT_TRUE(m_drive.RemoveTree("/", true));
    EXPECT_TRUE(Exists(m_root));
    EXPECT_TRUE(RawNames(m_root).empty());
}

// --- versioning --------------------------------------------------------------

class LocalVersioningTest : public LocalDriveTest {
protected:
    void SetUp() override {
        LocalDriveTest::SetUp();
        m_drive.SetVersioning(true);
        m_drive.SetVersionFolder("07Mar2026");
    }
    std::string Current(const std::string& rel) const { return m_root + "/current" + rel; }
    std::string Version(const std::string& rel) const { return m_root + "/07Mar2026" + rel; }
};

TEST_F(LocalVersioningTest, ReplacedFilesMoveIntoTheVersionFolder) {
    ASSERT_TRUE(m_drive.PutFile("/docs/a.txt", Source("a.txt", "version one"), false, false));
    ASSERT_TRUE(m_drive.PutFile("/docs/a.txt", Source("a.txt", "version two"), false, true));
    EXPECT_EQ(ReadFile(Current("/docs/a.txt")), "version two");
    EXPECT_EQ(ReadFile(Version("/docs/a.txt")), "version one");

    // Without keeping the old version the copy is simply replaced.
    ASSERT_TRUE(m_drive.PutFile("/docs/b.txt", Source("b.txt", "b one"), false, false));
    ASSERT_TRUE(m_drive.PutFile("/docs/b.txt", Source("b.txt", "b two"), false, false));
    EXPECT_FALSE(Exists(Version("/docs/b.txt")));

    // Replaced twice in one run: the version folder keeps the copy from before the run.
    ASSERT_TRUE(m_drive.PutFile("/docs/a.txt", Source("a.txt", "version three"), false, true));
    EXPECT_EQ(ReadFile(Current("/docs/a.txt")), "version three");
    EXPECT_EQ(ReadFile(Version("/docs/a.txt")), "version one");
}

// The old copy gets its place in the version folder before the new one
// takes its place in the tree: when that last step fails, the tree still
// holds the old copy.
TEST_F(LocalVersioningTest, AFailedReplacementKeepsTheOldCopyInTheTree) {
    const TestKey key(0x52);
    for (const bool withKey : {false, true}) {
        SCOPED_TRACE(withKey ? "key" : "no key");
        m_drive.SetKey(withKey ? key.bytes : nullptr);
        const std::string rel = withKey ? "/file001" : "/a.txt";
        ASSERT_TRUE(m_drive.PutFile(rel, Source("a.txt", "version one"), false, false));
        FailingRenameTarget() = rel.substr(1);
        EXPECT_FALSE(m_drive.PutFile(rel, Source("a.txt", "version two"), false, true));
        FailingRenameTarget().clear();
        ASSERT_TRUE(m_drive.GetFile(rel, Work("check.txt")));
        EXPECT_EQ(ReadFile(Work("check.txt")), "version one");
        EXPECT_FALSE(Exists(Version(rel)));
        EXPECT_EQ(RawNames(Current("")), std::vector<std::string>{rel.substr(1)});

        // Once it goes through, the version folder holds the old copy, and
        // keeps it when the file is replaced again in the same run.
        ASSERT_TRUE(m_drive.PutFile(rel, Source("a.txt", "version two"), false, true));
        LogCapture log;
        ASSERT_TRUE(m_drive.PutFile(rel, Source("a.txt", "version three"), false, true));
        EXPECT_TRUE(log.Has("The version folder already holds " + rel + "; the later copy is removed.", eLogInfo));
        ASSERT_TRUE(m_drive.GetFile(rel, Work("check.txt")));
        EXPECT_EQ(ReadFile(Work("check.txt")), "version three");
        CLocalDrive reader;
        reader.SetRoot(m_root);
        reader.SetKey(withKey ? key.bytes : nullptr);
        ASSERT_TRUE(reader.GetFile("/07Mar2026" + rel, Work("old.txt")));
        EXPECT_EQ(ReadFile(Work("old.txt")), "version one");
        EXPECT_EQ(RawNames(Current("")), std::vector<std::string>{rel.substr(1)});
        ASSERT_TRUE(m_drive.RemoveTree("/", true));
        ASSERT_EQ(::unlink(Version(rel).c_str()), 0);
    }
}

TEST_F(LocalVersioningTest, DeletedFoldersMergeIntoTheVersionFolder) {
    ASSERT_TRUE(m_drive.PutFile("/docs/a.txt", Source("a.txt", "a before"), false, false));
    ASSERT_TRUE(m_drive.PutFile("/docs/sub/c.txt", Source("c.txt", "c before"), false, false));
    ASSERT_TRUE(m_drive.PutFile("/docs/a.txt", Source("a.txt", "a during"), false, true));
    ASSERT_TRUE(m_drive.PutFile("/docs/b.txt", Source("b.txt", "b"), false, false));
    ASSERT_TRUE(Exists(Version("/docs")));

    LogCapture log;
    ASSERT_TRUE(m_drive.Delete("/docs", false, true));
    EXPECT_FALSE(Exists(Current("/docs")));
    EXPECT_EQ(Tree(Version("")), (std::map<std::string, std::string>{{"docs", "<dir>"},
                                                                      {"docs/a.txt", "a before"},
                                                                      {"docs/b.txt", "b"},
                                                                      {"docs/sub", "<dir>"},
                                                                      {"docs/sub/c.txt", "c before"}}));
    EXPECT_TRUE(log.Has("The version folder already holds /docs/a.txt; the later copy is removed.", eLogInfo));

    // Deleting without the version folder removes; a missing entry is already gone.
    ASSERT_TRUE(m_drive.PutFile("/x.txt", Source("x", "x"), false, false));
    ASSERT_TRUE(m_drive.Delete("/x.txt", false, false));
    EXPECT_FALSE(Exists(Current("/x.txt")));
    EXPECT_FALSE(Exists(Version("/x.txt")));
    EXPECT_TRUE(m_drive.Delete("/never.txt", false, true));
}

TEST_F(LocalVersioningTest, WithAKeyTheVersionFolderGetsTheFolderRecords) {
    const TestKey key(0x4A);
    m_drive.SetKey(key.bytes);
    ASSERT_TRUE(m_drive.CreateFolder("/"));
    ASSERT_TRUE(m_drive.CreateDirectory("/dir001", "Projects"));
    ASSERT_TRUE(m_drive.CreateDirectory("/dir001/dir001", "Alpha"));
    ASSERT_EQ(::mkdir(Current("/dir002").c_str(), 0755), 0);  // no record
    ASSERT_TRUE(m_drive.PutFile("/dir001/dir001/file001", Source("plan.txt", "plan one"), false, false));
    ASSERT_TRUE(m_drive.PutFile("/dir002/file001", Source("loose.txt", "loose one"), false, false));
    ASSERT_TRUE(m_drive.PutFile("/dir001/dir001/file001", Source("plan.txt", "plan two"), false, true));
    ASSERT_TRUE(m_drive.PutFile("/dir002/file001", Source("loose.txt", "loose two"), false, true));

    EXPECT_EQ(ReadFile(Version("/dir001/index")), ReadFile(Current("/dir001/index")));
    EXPECT_EQ(ReadFile(Version("/dir001/dir001/index")), ReadFile(Current("/dir001/dir001/index")));
    EXPECT_FALSE(Exists(Version("/dir002/index")));

    // The version folder reads as a backup of its own.
    CLocalDrive reader;
    reader.SetRoot(m_root);
    reader.SetKey(key.bytes);
    LocalItemList items;
    ASSERT_TRUE(reader.ListDirectory("/07Mar2026/dir001", items));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.front().realname, "Alpha");
    ASSERT_TRUE(reader.GetFile("/07Mar2026/dir001/dir001/file001", Work("old-plan.txt")));
    EXPECT_EQ(ReadFile(Work("old-plan.txt")), "plan one");
    ASSERT_TRUE(reader.GetFile("/07Mar2026/dir002/file001", Work("old-loose.txt")));
    EXPECT_EQ(ReadFile(Work("old-loose.txt")), "loose one");

    // Deleting the folder merges it, its record kept once.
    ASSERT_TRUE(m_drive.Delete("/dir001", false, true));
    EXPECT_EQ(RawNames(Version("/dir001")), (std::vector<std::string>{"dir001", "index"}));
    EXPECT_EQ(RawNames(Version("/dir001/dir001")), (std::vector<std::string>{"file001", "index"}));
    ASSERT_TRUE(reader.GetFile("/07Mar2026/dir001/dir001/file001", Work("old-plan.txt")));
    EXPECT_EQ(ReadFile(Work("old-plan.txt")), "plan one");
}

TEST_F(LocalVersioningTest, MovesNeedVersioningAndAFolderName) {
    ASSERT_TRUE(m_drive.PutFile("/a.txt", Source("a", "a"), false, false));
    EXPECT_FALSE(m_drive.MoveToVersionFolder("/missing"));
    EXPECT_EQ(m_drive.GetLastDriveError(), eLocalDriveNotFound);
    for (const char* bad : {"", "..", "current", "a/b"}) {
        m_drive.SetVersionFolder(bad);
        EXPECT_FALSE(m_drive.MoveToVersionFolder("/a.txt")) << bad;
    }
    EXPECT_EQ(ReadFile(Current("/a.txt")), "a");
    m_drive.SetVersionFolder("07Mar2026");
    m_drive.SetVersioning(false);
    EXPECT_FALSE(m_drive.MoveToVersionFolder("/a.txt"));
    EXPECT_FALSE(m_drive.CopyVersionDirectoryChain("/a.txt"));
}

// --- hostile paths and links ---------------------------------------------------

class LocalConfinementTest : public LocalDriveTest {
protected:
    void SetUp() override {
        LocalDriveTest::SetUp();
        ::mkdir(m_outside.c_str(), 0755);
        ::mkdir((m_outside + "/sub").c_str(), 0755);
        WriteFile(m_outside + "/secret.txt", "secret");
        WriteFile(m_outside + "/sub/deep.txt", "deep");
        m_before = Tree(m_outside);
    }
    void ExpectOutsideUntouched() { EXPECT_EQ(Tree(m_outside), m_before); }

    const std::string m_outside = m_dir / "outside";
    std::map<std::string, std::string> m_before;
};

TEST_F(LocalConfinementTest, HostilePathsAreRefusedByEveryOperation) {
    const TestKey key(0x4B);
    const std::string source = Source("s.txt", "s");
    const std::string hostile[] = {"",
                                   "outside",
                                   "/../outside",
                                   "/../outside/secret.txt",
                                   "/./x",
                                   "/x/..",
                                   "/x/../../outside",
                                   "//outside",
                                   "/x/",
                                   std::string("/x\0/../../outside", 17)};
    for (const bool withKey : {false, true}) {
        m_drive.SetKey(withKey ? key.bytes : nullptr);
        m_drive.SetVersioning(true);
        m_drive.SetVersionFolder("..");
        for (const std::string& rel : hostile) {
            SCOPED_TRACE(rel);
            LocalItemList items;
            LOCALITEM item;
            EXPECT_FALSE(m_drive.CreateFolder(rel));
            EXPECT_FALSE(m_drive.CreateDirectory(rel, "name"));
            EXPECT_FALSE(m_drive.ListDirectory(rel, items));
            EXPECT_FALSE(m_drive.GetItemInfo(rel, item));
            EXPECT_FALSE(m_drive.PutFile(rel, source, false, false));
            EXPECT_FALSE(m_drive.PutVSSFile(rel, source, false));
            EXPECT_FALSE(m_drive.GetFile(rel, Work("out")));
            EXPECT_FALSE(m_drive.RenameDirectory(rel, "/x"));
            EXPECT_FALSE(m_drive.Delete(rel, false, true));
            EXPECT_FALSE(m_drive.RemoveTree(rel, false));
            EXPECT_FALSE(m_drive.MoveToVersionFolder(rel));
            EXPECT_FALSE(m_drive.CopyVersionDirectoryChain(rel));
            EXPECT_TRUE(m_drive.GetFullPath(rel).empty());
        }
        // A rename target, and a version folder, that would leave the root.
        ASSERT_TRUE(m_drive.PutFile("/x", source, false, false));
        if (!withKey) {
            EXPECT_FALSE(m_drive.RenameDirectory("/x", "/../outside/x"));
        }
        EXPECT_FALSE(m_drive.Delete("/x", false, true));
        ASSERT_TRUE(m_drive.RemoveTree("/x", false));
    }
    ExpectOutsideUntouched();
    EXPECT_EQ(RawNames(m_dir.path()), (std::vector<std::string>{"backup", "outside", "work"}));
    EXPECT_FALSE(Exists(Work("out")));
}

TEST_F(LocalConfinementTest, LinksToAnOutsideFolderAreNeverFollowed) {
    const TestKey key(0x4C);
    ASSERT_EQ(::symlink(m_outside.c_str(), Stored("/link").c_str()), 0);
    ASSERT_EQ(::symlink((m_outside + "/secret.txt").c_str(), Stored("/file001").c_str()), 0);
    const std::string source = Source("s.txt", "mine");

    for (const bool withKey : {false, true}) {
        SCOPED_TRACE(withKey ? "with key" : "without key");
        m_drive.SetKey(withKey ? key.bytes : nullptr);
        LocalItemList items;
        LOCALITEM item;
        ASSERT_TRUE(m_drive.ListDirectory("/", items));
        EXPECT_TRUE(items.empty());
        EXPECT_FALSE(m_drive.ListDirectory("/link", items));
        EXPECT_FALSE(m_drive.ListDirectory("/link/sub", items));
        EXPECT_FALSE(m_drive.GetItemInfo("/link/secret.txt", item));
        EXPECT_FALSE(m_drive.GetItemInfo("/file001", item));
        EXPECT_FALSE(m_drive.CreateFolder("/link/new"));
        EXPECT_FALSE(m_drive.CreateDirectory("/link/dir001", "x"));
        EXPECT_FALSE(m_drive.PutFile("/link/secret.txt", source, false, false));
        EXPECT_FALSE(m_drive.PutFile("/link/sub/new.txt", source, false, false));
        EXPECT_FALSE(m_drive.GetFile("/link/secret.txt", Work("out")));
        EXPECT_FALSE(m_drive.GetFile("/file001", Work("out")));
        // With a key the record would land in the folder the link points at.
        if (withKey) {
            EXPECT_FALSE(m_drive.RenameDirectory("/link", "/renamed"));
        }
        EXPECT_FALSE(m_drive.RenameDirectory("/link/sub", "/renamed"));
        EXPECT_FALSE(m_drive.RemoveTree("/link/secret.txt", false));
        EXPECT_FALSE(m_drive.RemoveTree("/link/sub", false));
        ExpectOutsideUntouched();
        EXPECT_FALSE(Exists(Work("out")));
    }

    // With versioning, a "current" that is a link is no tree of the backup.
    {
        TempDir other;
        ASSERT_EQ(::symlink(m_outside.c_str(), (other / "current").c_str()), 0);
        CLocalDrive drive;
        drive.SetRoot(other.path());
        drive.SetVersioning(true);
        drive.SetVersionFolder("07Mar2026");
        LocalItemList items;
        EXPECT_FALSE(drive.ListDirectory("/", items));
        EXPECT_FALSE(drive.PutFile("/new.txt", source, false, false));
        EXPECT_FALSE(drive.MoveToVersionFolder("/secret.txt"));
        EXPECT_FALSE(drive.RemoveTree("/", true));
        ExpectOutsideUntouched();
    }

    // Storing over a link replaces the link, not what it points at.
    m_drive.SetKey(nullptr);
    ASSERT_TRUE(m_drive.PutFile("/file001", source, false, false));
    struct stat st {};
    ASSERT_EQ(::lstat(Stored("/file001").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(Stored("/file001")), "mine");

    // Removing a link removes the link alone.
    ASSERT_TRUE(m_drive.RemoveTree("/link", false));
    EXPECT_FALSE(Exists(Stored("/link")));
    ASSERT_EQ(::symlink(m_outside.c_str(), Stored("/link2").c_str()), 0);
    ASSERT_TRUE(m_drive.RemoveTree("/", true));
    EXPECT_TRUE(RawNames(m_root).empty());
    ExpectOutsideUntouched();
}

}  // namespace

TEST_F(LocalConfinementTest, AFolderReplacedByALinkBetweenTwoCopiesIsNotWrittenThrough) {
    // Files spread over many folders, stored in turn, each where it belongs,
    // and restored from there into a target folder by folder.
    std::map<std::string, std::string> want;
    for (int i = 0; i < 40; ++i) {
        const std::string rel = "/f" + std::to_string(i % 5) + "/g" + std::to_string(i % 3) + "/h/n" +
                                std::to_string(i) + ".txt";
        want[rel] = "bytes " + std::to_string(i);
        ASSERT_TRUE(m_drive.PutFile(rel, Source("s.txt", want[rel]), false, false)) << rel;
    }
    for (const auto& [rel, bytes] : want) {
        EXPECT_EQ(ReadFile(Stored(rel)), bytes) << rel;
        ASSERT_TRUE(m_drive.GetFile(rel, Work("back.txt"))) << rel;
        EXPECT_EQ(ReadFile(Work("back.txt")), bytes) << rel;
    }

    // A folder on the way, then the file's own folder, made a link between
    // two copies: the next copy fails at its place and nothing goes through.
    for (const std::string folder : {"/f1", "/f2/g0/h"}) {
        SCOPED_TRACE(folder);
        const std::string moved = Stored(folder) + ".moved";
        ASSERT_EQ(::rename(Stored(folder).c_str(), moved.c_str()), 0);
        ASSERT_EQ(::symlink(m_outside.c_str(), Stored(folder).c_str()), 0);
        const std::string rel = folder == "/f1" ? "/f1/g0/h/later.txt" : "/f2/g0/h/later.txt";
        EXPECT_FALSE(m_drive.PutFile(rel, Source("s.txt", "later"), false, false));
        EXPECT_EQ(m_drive.GetLastPlaceError(), ELOOP);
        EXPECT_FALSE(m_drive.GetFile(rel, Work("out.txt")));
        LOCALITEM item;
        EXPECT_FALSE(m_drive.GetItemInfo(rel.substr(0, rel.rfind('/')) + "/n1.txt", item));
        ExpectOutsideUntouched();
        EXPECT_FALSE(Exists(moved + rel.substr(folder.size()))) << "nor into the folder moved away";
    }
}
