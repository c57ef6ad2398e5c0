// The local-folder drive: the path rule and listings.
#include "LocalDriveFixture.h"

#include <cstdlib>
#include <cstring>

using namespace localdrivetest;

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

// The read calls this thread has made so far, as the kernel counts them
// (taking the count costs one more).
uint64_t ReadCallsSoFar() {
    char text[4096];
    const int fd = ::open("/proc/thread-self/io", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return 0;
    text[got] = '\0';
    const char* at = std::strstr(text, "syscr:");
    return at ? std::strtoull(at + 6, nullptr, 10) : 0;
}

// A listing reads the header of a small file, or a folder's record, in one
// read: a file shorter than that read has ended, and is not read again.
TEST_F(LocalDriveTest, AListingReadsEachHeaderOnce) {
    if (ReadCallsSoFar() == 0) GTEST_SKIP() << "the kernel counts no reads here";
    const TestKey key(0x4a);
    m_drive.SetKey(key.bytes);
    constexpr int kFiles = 20;
    for (int i = 1; i <= kFiles; ++i) {
        const std::string source = Source("f" + std::to_string(i) + ".txt", std::string(i * 7, 'x'));
        ASSERT_TRUE(m_drive.PutFile("/file" + std::to_string(1000 + i).substr(1), source, false, false));
    }
    ASSERT_TRUE(m_drive.CreateDirectory("/dir001", "Folder"));
    LocalItemList items;
    const uint64_t before = ReadCallsSoFar();
    ASSERT_TRUE(m_drive.ListDirectory("/", items));
    const uint64_t reads = ReadCallsSoFar() - before;
    ASSERT_EQ(items.size(), static_cast<size_t>(kFiles + 1));
    EXPECT_EQ(items.front().realname, "Folder");
    EXPECT_EQ(items.back().realname, "f20.txt");
    EXPECT_LE(reads, static_cast<uint64_t>(kFiles + 1 + 1));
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

}  // namespace
