// The local-folder drive where a backup meets damage, odd entries and
// limits: damaged folder records, the first versioned run, unreadable
// sources and folders, special restore targets, deep trees, leftovers of
// crashed copies, renames, and names that are not UTF-8.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "DriveTestSupport.h"
#include "LocalDriveFixture.h"
#include "core/EncryptedStream.h"
#include "drives/BackupLayout.h"
#include "drives/LocalDrive.h"
#include "drives/LocalFs.h"
#include "support/ChildProcess.h"
#include "support/CutOffCopy.h"
#include "support/TempDir.h"

using namespace drivetest;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

using localdrivetest::ModeOf;

// Writes a file, making its missing folders first.
void WriteWithParents(const std::string& path, const std::string& bytes) {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        ::mkdir(path.substr(0, at).c_str(), 0755);
    WriteFile(path, bytes);
}

mode_t TypeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

// The local drive's fixture: a backup root and a work folder.
class LocalFaultsTest : public localdrivetest::LocalDriveTest {};

// A valid header of name under key, as an index record holds it.
std::string HeaderOf(const std::string& name, const TestKey& key) {
    std::string out(kMaxIndexRecordSize, '\0');
    int capacity = static_cast<int>(out.size());
    EXPECT_TRUE(WriteEncryptionHeader(name, out.data(), &capacity, key.bytes));
    out.resize(static_cast<size_t>(capacity));
    return out;
}

}  // namespace

// --- damaged folder records ----------------------------------------------

// Only a header whose check fails says "wrong key" (which makes the engine
// reset the destination); a record cut short or of another format is
// damage, and the folder keeps its stored name.
TEST_F(LocalFaultsTest, DamagedFolderRecordsKeepTheStoredNameAndOnlyAFailedCheckIsAWrongKey) {
    const TestKey key(0x61), other(0x62);
    const std::string good = HeaderOf("Pictures", key);
    std::string flipped = good;
    flipped[40] = static_cast<char>(flipped[40] ^ 0x10);
    const struct {
        const char* what;
        std::string record;
        bool wrongKey;
        const char* realname;
    } cases[] = {
        {"good", good, false, "Pictures"},
        {"0 bytes", "", false, "dir001"},
        {"2 bytes", std::string("\x01\x00", 2), false, "dir001"},
        {"format 2", "\x02" + good.substr(1), false, "dir001"},
        {"n = 63", std::string("\x01\x00\x3F", 3) + good.substr(3, 63), false, "dir001"},
        {"cut inside the block", good.substr(0, good.size() - 1), false, "dir001"},
        {"one ciphertext bit flipped", flipped, true, ""},
        {"another key", HeaderOf("Pictures", other), true, ""},
    };
    m_drive.SetKey(key.bytes);
    ASSERT_EQ(::mkdir(Stored("/dir001").c_str(), 0755), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(Stored("/dir001/index"), c.record);
        LogCapture log;
        LocalItemList items;
        LOCALITEM item;
        if (c.wrongKey) {
            EXPECT_FALSE(m_drive.ListDirectory("/", items));
            EXPECT_EQ(m_drive.GetLastDriveError(), eLocalDriveWrongKey);
            EXPECT_FALSE(m_drive.GetItemInfo("/dir001", item));
            EXPECT_EQ(m_drive.GetLastDriveError(), eLocalDriveWrongKey);
            continue;
        }
        ASSERT_TRUE(m_drive.ListDirectory("/", items));
        EXPECT_EQ(m_drive.GetLastDriveError(), 0);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items.front().name, "dir001");
        EXPECT_EQ(items.front().realname, c.realname);
        EXPECT_TRUE(items.front().directory);
        ASSERT_TRUE(m_drive.GetItemInfo("/dir001", item));
        EXPECT_EQ(item.realname, c.realname);
        const bool damaged = std::string(c.realname) == "dir001";
        EXPECT_EQ(log.Count("The name record of /dir001 cannot be read; the folder keeps its stored name."),
                  damaged ? 2 : 0);
    }
}

// --- the first versioned run -------------------------------------------------

// The first versioned run has no version folder: replacing and deleting go
// straight through, said once in the log.
TEST_F(LocalFaultsTest, WithoutAVersionFolderReplacementsAndDeletionsActDirectly) {
    m_drive.SetVersioning(true);
    m_drive.SetVersionFolder("");
    LogCapture log;
    ASSERT_TRUE(m_drive.PutFile("/docs/a.txt", Source("a.txt", "one"), false, false));
    ASSERT_TRUE(m_drive.PutFile("/docs/a.txt", Source("a.txt", "two"), false, true));
    EXPECT_EQ(ReadFile(Stored("/current/docs/a.txt")), "two");
    ASSERT_TRUE(m_drive.PutFile("/docs/b.txt", Source("b.txt", "b"), false, false));
    ASSERT_TRUE(m_drive.Delete("/docs/b.txt", false, true));
    EXPECT_FALSE(Exists(Stored("/current/docs/b.txt")));
    ASSERT_TRUE(m_drive.Delete("/docs", false, true));
    EXPECT_FALSE(Exists(Stored("/current/docs")));
    EXPECT_EQ(RawNames(m_root), std::vector<std::string>{"current"});
    EXPECT_EQ(log.Count("No version folder in this run: replaced and deleted entries are not kept."), 1);

    // A version folder set later is used again.
    m_drive.SetVersionFolder("08Mar2026");
    ASSERT_TRUE(m_drive.PutFile("/c.txt", Source("c.txt", "c one"), false, false));
    ASSERT_TRUE(m_drive.PutFile("/c.txt", Source("c.txt", "c two"), false, true));
    EXPECT_EQ(ReadFile(Stored("/08Mar2026/c.txt")), "c one");
}

// --- permission bits ------------------------------------------------------------

// A stored copy is always readable and writable by its owner, the engine's
// user: else it could not read its own copy back.
TEST_F(LocalFaultsTest, StoredCopiesAlwaysGiveTheOwnerReadAndWrite) {
    const TestKey key(0x63);
    const struct {
        mode_t source, stored;
    } cases[] = {{0044, 0644}, {0000, 0600}, {0400, 0600}, {0755, 0755}, {0640, 0640}};
    for (const bool withKey : {false, true}) {
        m_drive.SetKey(withKey ? key.bytes : nullptr);
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << (withKey ? "key " : "no key ") << std::oct << c.source);
            // Only root reads a source its owner may not read.
            if (!(c.source & S_IRUSR) && ::geteuid() != 0) continue;
            const std::string source = Source("s.txt", "stored");
            ASSERT_EQ(::chmod(source.c_str(), c.source), 0);
            const std::string rel = withKey ? "/file001" : "/s.txt";
            ASSERT_TRUE(m_drive.PutFile(rel, source, false, false));
            EXPECT_EQ(ModeOf(Stored(rel)), c.stored);
            // A restore to a new file takes the stored copy's mode.
            ::unlink(Work("back.txt").c_str());
            ASSERT_TRUE(m_drive.GetFile(rel, Work("back.txt")));
            EXPECT_EQ(ModeOf(Work("back.txt")), c.stored);
            ::chmod(source.c_str(), 0644);
        }
    }
}

// --- service files --------------------------------------------------------------

// "backup.attr" belongs at the root and "backup.version" at the top of a
// version folder; a user's files of those names anywhere else are his.
TEST_F(LocalFaultsTest, ServiceFileNamesAreHiddenOnlyWhereTheLayoutPutsThem) {
    // A backup without versions.
    WriteFile(Stored("/backup.attr"), std::string("\x00", 1));
    for (const char* rel : {"/docs/backup.attr", "/docs/backup.version", "/docs/deep/backup.attr", "/backup.version"})
        ASSERT_TRUE(m_drive.PutFile(rel, Source("user.txt", rel), false, false)) << rel;
    const auto names = [&](const char* rel) {
        LocalItemList items;
        EXPECT_TRUE(m_drive.ListDirectory(rel, items)) << rel;
        std::vector<std::string> out;
        for (const LOCALITEM& item : items) out.push_back(item.name);
        return out;
    };
    EXPECT_EQ(names("/"), (std::vector<std::string>{"backup.version", "docs"}));
    EXPECT_EQ(names("/docs"), (std::vector<std::string>{"backup.attr", "backup.version", "deep"}));
    EXPECT_EQ(names("/docs/deep"), std::vector<std::string>{"backup.attr"});
    LOCALITEM item;
    EXPECT_TRUE(m_drive.GetItemInfo("/docs/backup.version", item));
    EXPECT_FALSE(m_drive.GetItemInfo("/backup.attr", item));
    EXPECT_EQ(m_drive.GetLastDriveError(), eLocalDriveNotFound);
    ASSERT_TRUE(m_drive.GetFile("/docs/backup.attr", Work("back.txt")));
    EXPECT_EQ(ReadFile(Work("back.txt")), "/docs/backup.attr");

    // A versioned backup: "current" and a version folder beside it.
    ASSERT_TRUE(m_drive.RemoveTree("/", true));
    WriteFile(Stored("/backup.attr"), std::string("\x04", 1));
    ASSERT_EQ(::mkdir(Stored("/07Mar2026").c_str(), 0755), 0);
    WriteFile(Stored("/07Mar2026/backup.version"), "12345");
    m_drive.SetVersioning(true);
    for (const char* rel : {"/backup.attr", "/backup.version", "/docs/backup.version"})
        ASSERT_TRUE(m_drive.PutFile(rel, Source("user.txt", rel), false, false)) << rel;
    EXPECT_EQ(names("/"), (std::vector<std::string>{"backup.attr", "backup.version", "docs"}));
    m_drive.SetVersioning(false);
    EXPECT_EQ(names("/"), (std::vector<std::string>{"07Mar2026", "current"}));
    EXPECT_TRUE(names("/07Mar2026").empty());
    EXPECT_EQ(names("/current"), (std::vector<std::string>{"backup.attr", "backup.version", "docs"}));
}

// --- restore targets ---------------------------------------------------------------

// A restore replaces a regular file or a link; a FIFO, socket, device or
// folder in the target's place stays, and the file fails with a log line.
TEST_F(LocalFaultsTest, RestoresOntoSpecialFilesAreRefused) {
    ASSERT_TRUE(m_drive.PutFile("/f.txt", Source("f.txt", "stored"), false, false));
    ASSERT_EQ(::mkfifo(Work("pipe").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir(Work("folder").c_str(), 0755), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = Work("sock");
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::vector<std::pair<std::string, std::string>> targets = {
        {"pipe", "FIFO"}, {"sock", "socket"}, {"folder", "folder"}};
    if (::geteuid() == 0) {
        ASSERT_EQ(::mknod(Work("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        targets.push_back({"null", "device"});
    }
    for (const auto& [name, kind] : targets) {
        SCOPED_TRACE(name);
        const mode_t type = TypeOf(Work(name));
        LogCapture log;
        EXPECT_FALSE(m_drive.GetFile("/f.txt", Work(name)));
        EXPECT_EQ(TypeOf(Work(name)), type);
        EXPECT_TRUE(log.Has("Not restored, the target is no regular file: " + Work(name) + " (" + kind + ")",
                            eLogWarning));
    }
    ::close(sock);
    // What the refusals leave: no temporary file.
    std::vector<std::string> expected = {"f.txt", "folder", "pipe", "sock"};
    if (::geteuid() == 0) expected.insert(expected.begin() + 2, "null");
    EXPECT_EQ(RawNames(m_work), expected);

    // A link is replaced, never followed.
    WriteFile(Work("elsewhere.txt"), "untouched");
    ASSERT_EQ(::symlink(Work("elsewhere.txt").c_str(), Work("link").c_str()), 0);
    ASSERT_TRUE(m_drive.GetFile("/f.txt", Work("link")));
    EXPECT_EQ(TypeOf(Work("link")), static_cast<mode_t>(S_IFREG));
    EXPECT_EQ(ReadFile(Work("link")), "stored");
    EXPECT_EQ(ReadFile(Work("elsewhere.txt")), "untouched");
}

// --- errors that are not "not found" -------------------------------------------------

// -2 means the entry is not there; a link in the way or a folder that may
// not be entered is a failure of its own, with a log line.
TEST_F(LocalFaultsTest, OnlyMissingEntriesAreNotFound) {
    ASSERT_TRUE(m_drive.PutFile("/real/f.txt", Source("f.txt", "f"), false, false));
    ASSERT_EQ(::symlink(Stored("/real").c_str(), Stored("/link").c_str()), 0);
    LOCALITEM item;
    const struct {
        const char* rel;
        bool missing;
    } cases[] = {{"/nothing/f.txt", true}, {"/real/nothing.txt", true}, {"/real/f.txt/below", true},
                 {"/link/f.txt", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        LogCapture log;
        EXPECT_FALSE(m_drive.GetItemInfo(c.rel, item));
        EXPECT_EQ(m_drive.GetLastDriveError(), c.missing ? eLocalDriveNotFound : 0);
        EXPECT_FALSE(m_drive.GetFile(c.rel, Work("out.txt")));
        EXPECT_EQ(m_drive.GetLastDriveError(), c.missing ? eLocalDriveNotFound : 0);
        EXPECT_EQ(log.Count("Cannot look up " + std::string(c.rel) + ": "), c.missing ? 0 : 2);
    }
}

TEST_F(LocalFaultsTest, AFolderThatMayNotBeEnteredIsNoMissingFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a second account";
    ASSERT_EQ(::chmod(m_dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(m_work.c_str(), 0777), 0);
    ASSERT_TRUE(m_drive.PutFile("/private/f.txt", Source("f.txt", "f"), false, false));
    ASSERT_EQ(::chmod(Stored("/private").c_str(), 0700), 0);
    const pid_t child = testsupport::RunInChild([&] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
        CLocalDrive drive;
        drive.SetRoot(m_root);
        LOCALITEM item;
        if (drive.GetItemInfo("/private/f.txt", item)) return 11;
        if (drive.GetLastDriveError() == eLocalDriveNotFound) return 12;
        if (drive.GetFile("/private/f.txt", Work("out.txt"))) return 13;
        if (drive.GetLastDriveError() == eLocalDriveNotFound) return 14;
        // Still -2 for what is truly missing.
        if (drive.GetItemInfo("/nothing", item) || drive.GetLastDriveError() != eLocalDriveNotFound) return 15;
        return 0;
    });
    EXPECT_EQ(testsupport::WaitForChild(child), 0);
}

// --- deep trees ------------------------------------------------------------------------

namespace {

constexpr int kDeepLevels = 400;

// Makes a chain of kDeepLevels folders "d" below folder, with a file at
// the bottom, holding two descriptors at a time.
void MakeDeepTree(const std::string& folder, const std::string& bottomContent) {
    ::mkdir(folder.c_str(), 0755);
    localfs::UniqueFd at(::open(folder.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(at.Valid());
    for (int i = 0; i < kDeepLevels; ++i) {
        at = localfs::OpenFolderAt(at.Get(), "d", true);
        ASSERT_TRUE(at.Valid()) << i;
    }
    localfs::UniqueFd file(::openat(at.Get(), "bottom.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_TRUE(file.Valid());
    ASSERT_TRUE(localfs::WriteAll(file.Get(), bottomContent.data(), bottomContent.size()));
}

std::string ReadDeepBottom(const std::string& folder) {
    localfs::UniqueFd at(::open(folder.c_str(), O_RDONLY | O_DIRECTORY));
    for (int i = 0; i < kDeepLevels && at.Valid(); ++i) at = localfs::OpenFolderAt(at.Get(), "d", false);
    if (!at) return "<missing>";
    localfs::UniqueFd file = localfs::OpenRegularFileAt(at.Get(), "bottom.txt");
    if (!file) return "<missing>";
    char buffer[256];
    const ssize_t n = localfs::ReadFully(file.Get(), buffer, sizeof buffer);
    return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

// Lowers the descriptor limit while it lives.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        struct rlimit lowered = m_saved;
        lowered.rlim_cur = soft;
        m_ok = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
    bool ok() const { return m_ok; }

private:
    struct rlimit m_saved {};
    bool m_ok = false;
};

}  // namespace

// Removing and merging a tree hold a few descriptors, not one per level.
TEST_F(LocalFaultsTest, TreesDeeperThanTheDescriptorLimitAreRemovedAndMerged) {
    MakeDeepTree(Stored("/deep"), "bottom");
    m_drive.SetVersionFolder("07Mar2026");
    {
        DescriptorLimit limit(256);
        ASSERT_TRUE(limit.ok());
        EXPECT_TRUE(m_drive.RemoveTree("/deep", false));
    }
    EXPECT_FALSE(Exists(Stored("/deep")));

    // The same tree in the tree and in the version folder: a deletion into
    // the version folder merges level by level down to the bottom.
    m_drive.SetVersioning(true);
    ASSERT_EQ(::mkdir(Stored("/current").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(Stored("/07Mar2026").c_str(), 0755), 0);
    MakeDeepTree(Stored("/current/deep"), "this run");
    MakeDeepTree(Stored("/07Mar2026/deep"), "before the run");
    WriteFile(Stored("/current/deep/d/only-here.txt"), "moved");
    {
        DescriptorLimit limit(256);
        ASSERT_TRUE(limit.ok());
        EXPECT_TRUE(m_drive.Delete("/deep", false, true));
    }
    EXPECT_FALSE(Exists(Stored("/current/deep")));
    EXPECT_EQ(ReadDeepBottom(Stored("/07Mar2026/deep")), "before the run");
    EXPECT_EQ(ReadFile(Stored("/07Mar2026/deep/d/only-here.txt")), "moved");

    {
        DescriptorLimit limit(256);
        ASSERT_TRUE(limit.ok());
        m_drive.SetVersioning(false);
        EXPECT_TRUE(m_drive.RemoveTree("/", true));
    }
    EXPECT_TRUE(RawNames(m_root).empty());
}

// --- leftovers of crashed copies ---------------------------------------------------------

// What a crash left (noted temporary files changed before the run began)
// goes, wherever it lies in the backup; files that only have such names,
// whether they look like a leftover or not, stay.
TEST_F(LocalFaultsTest, LeftoversOfCrashedCopiesAreRemovedAtTheEndOfARun) {
    auto record = std::make_shared<localfs::TempRecord>(m_dir / "data/record");
    m_drive.SetTempRecord(record);
    m_drive.SetNamedTempFiles(true);
    m_drive.SetVersioning(true);
    m_drive.SetVersionFolder("07Mar2026");
    const std::string big = Source("big.bin", std::string(200000, 'b'));
    const std::vector<std::string> places = {"/photo.jpg", "/a/b/x"};
    // A run that began before the copies were made: they may be its own.
    const time_t runStart = ::time(nullptr);
    for (const std::string& rel : places) {
        ASSERT_TRUE(m_drive.CreateFolder(rel.substr(0, rel.rfind('/') + 1) == "/" ? "/" : rel.substr(0, rel.rfind('/'))));
        testsupport::CutOffCopy(m_drive, [&](CLocalDrive& d) { d.PutFile(rel, big, false, false); });
    }
    std::vector<std::string> leftovers;
    for (const std::string& folder : {Stored("/current"), Stored("/current/a/b")})
        for (const std::string& name : RawNames(folder))
            if (localfs::IsTempFileName(name)) leftovers.push_back(folder + "/" + name);
    ASSERT_EQ(leftovers.size(), 2u);
    const std::vector<std::string> kept = {"/backup.attr", "/current/a/x.incomplete", "/current/a/.0123abcd.x",
                                           "/current/a/.0123ABCD.x.incomplete", "/current/a/b/file002",
                                           "/current/a/b/.00000000.x.incomplete",
                                           "/07Mar2026/.ffffffff.old.txt.incomplete"};
    for (const std::string& rel : kept) WriteWithParents(Stored(rel), "kept");
    struct stat st {};
    time_t newest = 0;
    for (const std::string& path : leftovers) {
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        newest = std::max(newest, st.st_ctim.tv_sec);
    }

    ASSERT_TRUE(m_drive.RemoveUnfinishedCopies(runStart));
    for (const std::string& path : leftovers) EXPECT_TRUE(Exists(path)) << path;

    // A run that began after the last of them was changed.
    LogCapture log;
    ASSERT_TRUE(m_drive.RemoveUnfinishedCopies(newest + 1));
    for (const std::string& path : leftovers) {
        EXPECT_FALSE(Exists(path)) << path;
        EXPECT_TRUE(log.Has("Removed the leftover of an unfinished copy: " + path.substr(m_root.size()), eLogInfo))
            << path;
    }
    for (const std::string& rel : kept) EXPECT_EQ(ReadFile(Stored(rel)), "kept") << rel;
}

// --- renames -------------------------------------------------------------------------------

TEST_F(LocalFaultsTest, FilesAreRenamedInsideTheBackupOnly) {
    const TestKey key(0x64);
    m_drive.SetKey(key.bytes);
    ASSERT_TRUE(m_drive.CreateDirectory("/dir001", "docs"));
    ASSERT_TRUE(m_drive.PutFile("/dir001/file001.incomplete", Source("a.txt", "new"), false, false));
    ASSERT_TRUE(m_drive.PutFile("/dir001/file001", Source("a.txt", "old"), false, false));
    ASSERT_TRUE(m_drive.RenameFile("/dir001/file001.incomplete", "/dir001/file001"));
    EXPECT_EQ(RawNames(Stored("/dir001")), (std::vector<std::string>{"file001", "index"}));
    ASSERT_TRUE(m_drive.GetFile("/dir001/file001", Work("back.txt")));
    EXPECT_EQ(ReadFile(Work("back.txt")), "new");

    EXPECT_FALSE(m_drive.RenameFile("/dir001/file009", "/dir001/file010"));
    EXPECT_EQ(m_drive.GetLastDriveError(), eLocalDriveNotFound);
    // Folders, special files and paths through links are not renamed.
    EXPECT_FALSE(m_drive.RenameFile("/dir001", "/dir002"));
    EXPECT_EQ(m_drive.GetLastDriveError(), 0);
    ASSERT_EQ(::mkfifo(Stored("/pipe").c_str(), 0644), 0);
    EXPECT_FALSE(m_drive.RenameFile("/pipe", "/file003"));
    EXPECT_FALSE(m_drive.RenameFile("/dir001/file001", "/pipe"));
    EXPECT_EQ(TypeOf(Stored("/pipe")), static_cast<mode_t>(S_IFIFO));
    const std::string outside = m_dir / "outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    WriteFile(outside + "/victim", "outside");
    ASSERT_EQ(::symlink(outside.c_str(), Stored("/link").c_str()), 0);
    EXPECT_FALSE(m_drive.RenameFile("/link/victim", "/stolen"));
    EXPECT_FALSE(m_drive.RenameFile("/dir001/file001", "/link/victim"));
    EXPECT_EQ(ReadFile(outside + "/victim"), "outside");
    EXPECT_EQ(RawNames(outside), std::vector<std::string>{"victim"});
    for (const char* bad : {"", "/", "/../x", "dir001/file001"}) EXPECT_FALSE(m_drive.RenameFile(bad, "/y")) << bad;
    EXPECT_FALSE(m_drive.RenameFile("/dir001/file001", "/../y"));
    EXPECT_TRUE(Exists(Stored("/dir001/file001")));
}

// --- names that are not UTF-8 -----------------------------------------------------------------

// An old Latin-1 name is legal on Linux: it is stored, listed and restored
// with its bytes, with and without a key.
TEST_F(LocalFaultsTest, NamesThatAreNotUtf8AreBackedUpByteForByte) {
    const TestKey key(0x65);
    const std::string latin1 = "caf\xE9.txt";
    const std::string folder = "Pi\xE8" "ces";
    const struct {
        const char* what;
        bool encrypt, compress;
    } modes[] = {{"plain", false, false}, {"gzip", false, true}, {"key", true, false}, {"gzip+key", true, true}};
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.what);
        m_drive.SetKey(mode.encrypt ? key.bytes : nullptr);
        m_drive.SetCompress(mode.compress);
        const std::string source = Source(latin1, "cr\xE8me br\xFBl\xE9" "e");
        const std::string folderRel = mode.encrypt ? "/dir001" : "/" + folder;
        const std::string rel = folderRel + (mode.encrypt ? std::string("/file001")
                                                           : "/" + StoredFileNameInClear(latin1, mode.compress, false));
        ASSERT_TRUE(m_drive.CreateDirectory(folderRel, folder));
        ASSERT_TRUE(m_drive.PutFile(rel, source, false, false));

        LocalItemList items;
        ASSERT_TRUE(m_drive.ListDirectory("/", items));
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items.front().realname, folder);
        ASSERT_TRUE(m_drive.ListDirectory(folderRel, items));
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items.front().realname, latin1);
        LOCALITEM item;
        ASSERT_TRUE(m_drive.GetItemInfo(rel, item));
        EXPECT_EQ(item.realname, latin1);

        if (mode.encrypt) {
            // The header carries the name's bytes.
            const std::string stored = ReadFile(Stored(rel));
            ASSERT_GE(stored.size(), 3u);
            const int n = (static_cast<uint8_t>(stored[1]) << 8) | static_cast<uint8_t>(stored[2]);
            EXPECT_EQ(n, 32 + 32);
            std::string name;
            ASSERT_TRUE(DecryptEncryptionHeader(name, stored.data() + 3, n, key.bytes, nullptr));
            EXPECT_EQ(name, latin1);
        }
        const std::string restored = Work("restored-" + latin1);
        ASSERT_TRUE(m_drive.GetFile(rel, restored));
        EXPECT_EQ(ReadFile(restored), "cr\xE8me br\xFBl\xE9" "e");
        ASSERT_TRUE(m_drive.RemoveTree("/", true));
    }
}

// The source changes while its copy reads it, made from the drive's own
// progress callback after the first block: no race. A copy read while the
// source changed is read again once; a second change fails the file, and
// the copy stored before stays.
TEST_F(LocalFaultsTest, ASourceChangedWhileItIsReadIsReadAgainOrFailsKeepingTheEarlierCopy) {
    const std::string big(3 << 20, 'x');
    struct Case {
        const char* what;
        std::function<void(const std::string& path, int attempt)> change;
    };
    const Case changes[] = {
        {"cut short", [](const std::string& path, int attempt) { ASSERT_EQ(::truncate(path.c_str(), (1 << 20) >> attempt), 0); }},
        {"replaced by a rename",
         [&](const std::string& path, int attempt) {
             WriteFile(path + ".new", std::string(2 << 20, static_cast<char>('a' + attempt)));
             ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
         }},
        {"written in place",
         [](const std::string& path, int attempt) {
             const int fd = ::open(path.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             const char byte = static_cast<char>('0' + attempt);
             ASSERT_EQ(::pwrite(fd, &byte, 1, 10), 1);
             ::close(fd);
         }},
    };
    for (const Case& c : changes) {
        for (const int changedReads : {1, 2}) {
            SCOPED_TRACE(std::string(c.what) + ", changed reads " + std::to_string(changedReads));
            const std::string source = Source("big.bin", "earlier");
            ASSERT_TRUE(m_drive.PutFile("/big.bin", source, false, false));
            WriteFile(source, big);
            int attempt = 0;
            bool changedThisRead = false;
            m_owner.answer = [&](int code, int64_t value) {
                if (code != eLocalDrivePosition) return 0;
                if (value == 0) {
                    ++attempt;
                    changedThisRead = false;
                } else if (!changedThisRead && attempt <= changedReads) {
                    changedThisRead = true;
                    c.change(source, attempt);
                }
                return 0;
            };
            const bool stored = m_drive.PutFile("/big.bin", source, false, false);
            m_owner.answer = nullptr;
            EXPECT_EQ(attempt, 2);
            if (changedReads == 1) {
                ASSERT_TRUE(stored);
                EXPECT_EQ(ReadFile(Stored("/big.bin")), ReadFile(source));
            } else {
                EXPECT_FALSE(stored);
                EXPECT_EQ(m_drive.GetLastDriveError(), eLocalDriveSourceChanged);
                EXPECT_EQ(m_drive.GetLastFailureReason(), "it changed while it was read");
                EXPECT_EQ(ReadFile(Stored("/big.bin")), "earlier");
            }
            // No copy of either read is left beside it.
            std::vector<std::string> names;
            ASSERT_TRUE(localfs::ListNamesAt(localfs::UniqueFd(::open(m_root.c_str(), O_RDONLY | O_DIRECTORY)).Get(), names));
            EXPECT_EQ(names, std::vector<std::string>{"big.bin"});
        }
    }
}
