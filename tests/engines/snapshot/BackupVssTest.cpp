/*
 * Runs the snapshot operations against real files, sockets and FIFOs in temporary folders. A
 * context comes from VssInit, records the mounts it serves through VssCreateSnapshot, and then
 * answers for paths on those mounts; without such a record, lookups by path fail. A recorded
 * snapshot is no frozen copy: the live files are read, so a test may add files after making it.
 * File handles are plain descriptors that the tests close themselves. The last two tests look into
 * the context to see which mounts were recorded.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engines/EngineTestSupport.h"
#include "engines/snapshot/SnapshotFunctions.h"
#include "platform/Time.h"
#include "support/TempDir.h"

using enginetest::LogCapture;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Lets unique_ptr release a context through VssFree, so a test that leaves early at an ASSERT
// still gives it back. The deleter is not called for a null pointer.
struct VssFree_ {
    void operator()(CBackupVss* vss) const { VssFree(vss); }
};
using VssPtr = std::unique_ptr<CBackupVss, VssFree_>;

VssPtr MakeContext() {
    CBackupVss* vss = nullptr;
    EXPECT_TRUE(VssInit(&vss));
    return VssPtr(vss);
}

// A folder with one file and one sub-folder, snapshotted.
struct Fixture {
    // Member order matters: file and folder are built from dir, and destruction runs from bottom
    // to top, so the context is freed before dir goes.
    TempDir dir;
    VssPtr vss = MakeContext();
    std::string file = dir / "file.bin";
    std::string folder = dir / "sub";
    Fixture() {
        WriteFile(file, "0123456789");
        ::mkdir(folder.c_str(), 0700);
        EXPECT_TRUE(VssCreateSnapshot(vss.get(), dir.path()));
    }
};

// Sets access and modification time alike, and acts on a link itself rather than on its target.
// The ASSERT only leaves this helper; the calling test goes on with the failure recorded.
void SetMtime(const std::string& path, time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

}  // namespace

TEST(SnapshotTable, FillsTheThirteenOperations) {
    CSnapshotFunctionTable table;
    FillSnapshotFunctions(table);
    EXPECT_EQ(table.m_fQMVSS_Init, &VssInit);
    EXPECT_EQ(table.m_fQMVSS_Free, &VssFree);
    EXPECT_EQ(table.m_fQMVSS_CreateSnapshot, &VssCreateSnapshot);
    EXPECT_EQ(table.m_fQMVSS_DeleteSnapshots, &VssDeleteSnapshots);
    EXPECT_EQ(table.m_fQMVSS_GetFileSize, &VssGetFileSize);
    EXPECT_EQ(table.m_fQMVSS_GetFileAttributesEx, &VssGetFileAttributesEx);
    EXPECT_EQ(table.m_fQMVSS_GetFileTime, &VssGetFileTime);
    EXPECT_EQ(table.m_fQMVSS_OpenFile, &VssOpenFile);
    EXPECT_EQ(table.m_fQMVSS_SetProcessId, &VssSetProcessId);
    EXPECT_EQ(table.m_fQMVSS_ReadFile, &VssReadFile);
    EXPECT_EQ(table.m_fQMVSS_SetFilePointer, &VssSetFilePointer);
    EXPECT_EQ(table.m_fQMVSS_EnumerateDirectory, &VssEnumerateDirectory);
    EXPECT_EQ(table.m_fQMVSS_Impersonate, &VssImpersonate);
    EXPECT_EQ(table.m_pVss, nullptr);
}

// One open handle serves the whole table of cases, so no case may close it or leave it away from
// offset 0, where the read after the loop starts.
TEST(SnapshotTable, ArgumentChecks) {
    Fixture f;
    LogCapture log;
    SnapshotFileHandle fileHandle = kNoSnapshotFile;
    ASSERT_TRUE(VssOpenFile(f.vss.get(), f.file, &fileHandle));
    char bytes[16] = {};
    void* buffer = bytes;
    void* noBuffer = nullptr;

    // Each call gets length, read and number preset to 7, 7 and 77. A column that still holds its
    // preset shows that the operation left that variable alone.
    struct Case {
        const char* name;
        std::function<bool(int32_t& length, uint32_t& read, int64_t& number)> call;
        bool result;
        int32_t length;     // after the call (the read cases)
        uint32_t read;      // after the call (the read cases)
        int64_t number;     // size or file time after the call, where one is written
        const char* logged;  // a line the call must log, or null
    };
    SnapshotFileHandle invalid = kNoSnapshotFile;
    // A refused read stores 0 in the length and 0xFFFFFFFF in the read count: the first row passes
    // -1 as length and expects 0 back. The size operation clears its output when the path is a
    // folder (77 becomes 0) but not when the context is null (77 stays). A refused offset is not
    // corrected, so -1 stays -1.
    const std::vector<Case> cases = {
        {"negative count",
         [&](int32_t& l, uint32_t& r, int64_t&) { l = -1; return VssReadFile(f.vss.get(), &fileHandle, &buffer, &l, &r); },
         false, 0, 0xFFFFFFFFu, 77, "VssReadFile: invalid state for read"},
        {"null buffer",
         [&](int32_t& l, uint32_t& r, int64_t&) { l = 4; return VssReadFile(f.vss.get(), &fileHandle, &noBuffer, &l, &r); },
         false, 0, 0xFFFFFFFFu, 77, "VssReadFile: invalid state for read"},
        {"invalid handle",
         [&](int32_t& l, uint32_t& r, int64_t&) { l = 4; return VssReadFile(f.vss.get(), &invalid, &buffer, &l, &r); },
         false, 0, 0xFFFFFFFFu, 77, "VssReadFile: invalid state for read"},
        {"null handle pointer",
         [&](int32_t& l, uint32_t& r, int64_t&) { l = 4; return VssReadFile(f.vss.get(), nullptr, &buffer, &l, &r); },
         false, 0, 0xFFFFFFFFu, 77, "VssReadFile: invalid state for read"},
        {"offset -1",
         [&](int32_t&, uint32_t&, int64_t& n) { n = -1; return VssSetFilePointer(f.vss.get(), &fileHandle, &n); },
         false, 7, 7, -1, nullptr},
        {"offset 0", [&](int32_t&, uint32_t&, int64_t& n) { n = 0; return VssSetFilePointer(f.vss.get(), &fileHandle, &n); },
         true, 7, 7, 0, nullptr},
        {"offset on an invalid handle",
         [&](int32_t&, uint32_t&, int64_t& n) { n = 0; return VssSetFilePointer(f.vss.get(), &invalid, &n); },
         false, 7, 7, 0, nullptr},
        {"size of a folder", [&](int32_t&, uint32_t&, int64_t& n) { return VssGetFileSize(f.vss.get(), f.folder, &n); },
         false, 7, 7, 0, nullptr},
        {"size of a file", [&](int32_t&, uint32_t&, int64_t& n) { return VssGetFileSize(f.vss.get(), f.file, &n); },
         true, 7, 7, 10, nullptr},
        {"time of a folder",
         [&](int32_t&, uint32_t&, int64_t& n) {
             int64_t creation = 77;
             return VssGetFileTime(f.vss.get(), f.folder, &creation, &n);
         },
         false, 7, 7, 77, nullptr},
        {"open of a folder",
         [&](int32_t&, uint32_t&, int64_t&) {
             SnapshotFileHandle h = kNoSnapshotFile;
             // A folder does open, with a real descriptor, although its size and times are
             // refused. It is closed inside the row, so nothing stays open for later rows.
             const bool ok = VssOpenFile(f.vss.get(), f.folder, &h);
             if (h != kNoSnapshotFile) ::close(h);
             return ok && h != kNoSnapshotFile;
         },
         true, 7, 7, 77, nullptr},
        {"open of a missing file",
         [&](int32_t&, uint32_t&, int64_t&) {
             SnapshotFileHandle h = kNoSnapshotFile;
             // The row expects false, which needs both halves to be false: the open must fail and
             // h must still hold no file.
             return VssOpenFile(f.vss.get(), f.dir / "missing", &h) || h != kNoSnapshotFile;
         },
         false, 7, 7, 77, nullptr},
        {"init without an out pointer", [&](int32_t&, uint32_t&, int64_t&) { return VssInit(nullptr); }, false, 7, 7,
         77, nullptr},
        {"null context", [&](int32_t&, uint32_t&, int64_t& n) { return VssGetFileSize(nullptr, f.file, &n); }, false,
         7, 7, 77, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        int32_t length = 7;
        uint32_t read = 7;
        int64_t number = 77;
        EXPECT_EQ(c.call(length, read, number), c.result);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(read, c.read);
        EXPECT_EQ(number, c.number);
        // A null logged only skips this check; it does not claim that the call was silent.
        if (c.logged) {
            EXPECT_EQ(log.Count(c.logged), 1);
        }
    }
    // The failed calls left the file where it was.
    int32_t length = 4;
    uint32_t read = 0;
    ASSERT_TRUE(VssReadFile(f.vss.get(), &fileHandle, &buffer, &length, &read));
    EXPECT_EQ(std::string(bytes, read), "0123");
    ::close(fileHandle);
}

TEST(SnapshotTable, SizeOfAFolderIsLoggedWithItsPath) {
    Fixture f;
    LogCapture log;
    int64_t size = 5;
    EXPECT_FALSE(VssGetFileSize(f.vss.get(), f.folder, &size));
    EXPECT_EQ(size, 0);
    EXPECT_EQ(log.Count("SendFileSize failed CBackupVss::SendFileSize failed path=" + f.folder), 1);
}

// The folder exists, but VssCreateSnapshot was not called, so the context has no mount to serve it
// from. These failures leave the outputs at their presets: size stays 5 here, while for a folder
// inside a snapshot it becomes 0.
TEST(SnapshotTable, PathsNoSnapshotHoldsFailQuietly) {
    TempDir dir;
    WriteFile(dir / "a", "x");
    VssPtr vss = MakeContext();
    LogCapture log;
    int64_t size = 5, creation = 5, lastWrite = 5;
    FILEATTRIBUTEDATA data;
    data.nFileSize = 5;
    SnapshotFileHandle handle = kNoSnapshotFile;
    std::vector<LOCALDIRITEM> list;
    EXPECT_FALSE(VssGetFileSize(vss.get(), dir / "a", &size));
    EXPECT_FALSE(VssGetFileAttributesEx(vss.get(), dir / "a", &data));
    EXPECT_FALSE(VssGetFileTime(vss.get(), dir / "a", &creation, &lastWrite));
    EXPECT_FALSE(VssOpenFile(vss.get(), dir / "a", &handle));
    EXPECT_FALSE(VssEnumerateDirectory(vss.get(), dir.path(), &list));
    EXPECT_EQ(size, 5);
    EXPECT_EQ(data.nFileSize, 5);
    EXPECT_EQ(creation, 5);
    EXPECT_EQ(handle, kNoSnapshotFile);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"SendFileSize failed, no snapshot for path=" + dir / "a"});
}

// Reading needs only the handle: this context has no snapshot and the handle is a socket. Nine
// bytes wait in packets of 3, 3, 2 and 1. Asking for 6 takes two packets; asking for 10 takes the
// other two and then meets the end, which gives 3 bytes and still counts as success.
TEST(SnapshotTable, ReadLoopsUntilTheCountOrTheEnd) {
    VssPtr vss = MakeContext();
    // A packet socket hands out one packet per read: a single read would
    // come back short (packets fit the reads, which never split one).
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    ASSERT_EQ(::write(fds[1], "abc", 3), 3);
    ASSERT_EQ(::write(fds[1], "def", 3), 3);
    ASSERT_EQ(::write(fds[1], "gh", 2), 2);
    ASSERT_EQ(::write(fds[1], "i", 1), 1);
    ::close(fds[1]);
    // The writing end is closed by now. Otherwise the read for 10 bytes would wait for more
    // packets instead of finding the end after 3 bytes.
    char bytes[16] = {};
    void* buffer = bytes;
    SnapshotFileHandle handle = fds[0];
    int32_t length = 6;
    uint32_t read = 0;
    ASSERT_TRUE(VssReadFile(vss.get(), &handle, &buffer, &length, &read));
    EXPECT_EQ(read, 6u);
    EXPECT_EQ(std::string(bytes, read), "abcdef");
    length = 10;
    ASSERT_TRUE(VssReadFile(vss.get(), &handle, &buffer, &length, &read));
    EXPECT_EQ(std::string(bytes, read), "ghi");
    ASSERT_TRUE(VssReadFile(vss.get(), &handle, &buffer, &length, &read));
    EXPECT_EQ(read, 0u);
    ::close(fds[0]);
}

TEST(SnapshotTable, SeekThenReadAndReopenClosesTheOldHandle) {
    Fixture f;
    SnapshotFileHandle handle = kNoSnapshotFile;
    ASSERT_TRUE(VssOpenFile(f.vss.get(), f.file, &handle));
    int64_t offset = 7;
    ASSERT_TRUE(VssSetFilePointer(f.vss.get(), &handle, &offset));
    char bytes[8] = {};
    void* buffer = bytes;
    int32_t length = 8;
    uint32_t read = 0;
    ASSERT_TRUE(VssReadFile(f.vss.get(), &handle, &buffer, &length, &read));
    EXPECT_EQ(std::string(bytes, read), "789");
    // Opening again through the same handle closes the first descriptor; a
    // failed open stores "no file" and leaves nothing open.
    ASSERT_TRUE(VssOpenFile(f.vss.get(), f.file, &handle));
    const int second = handle;
    EXPECT_FALSE(VssOpenFile(f.vss.get(), f.dir / "missing", &handle));
    EXPECT_EQ(handle, kNoSnapshotFile);
    // F_GETFD fails on a descriptor that is not open. Nothing may open a file just before this
    // line, because the system could hand out the same number again.
    EXPECT_EQ(::fcntl(second, F_GETFD), -1);
}

TEST(SnapshotTable, LinksAndSpecialFilesAreNeverOpened) {
    Fixture f;
    LogCapture log;
    const std::string link = f.dir / "link", fifo = f.dir / "fifo";
    ASSERT_EQ(::symlink(f.file.c_str(), link.c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {link, fifo}) {
        SCOPED_TRACE(path);
        SnapshotFileHandle handle = kNoSnapshotFile;
        int64_t size = 9, creation = 9, lastWrite = 9;
        // A FIFO opened for reading would wait for a writer: these return.
        EXPECT_FALSE(VssOpenFile(f.vss.get(), path, &handle));
        EXPECT_EQ(handle, kNoSnapshotFile);
        EXPECT_FALSE(VssGetFileTime(f.vss.get(), path, &creation, &lastWrite));
        EXPECT_FALSE(VssGetFileSize(f.vss.get(), path, &size));
        EXPECT_EQ(size, 0);
    }
    // At least one, not an exact number, because three operations are tried on the FIFO and more
    // than one may log it.
    EXPECT_GE(log.Count("Special file skipped: " + fifo), 1);
}

TEST(SnapshotTable, AttributesAndTimes) {
    Fixture f;
    const std::string link = f.dir / "link";
    ASSERT_EQ(::symlink(f.folder.c_str(), link.c_str()), 0);
    SetMtime(f.file, 1700000000);
    // File times count units of 100 nanoseconds, 10000000 to the second, from an earlier start
    // than Unix time. The product is 1.7e16, far beyond 32 bits, hence the int64_t.
    const int64_t fileTime = platform::kFileTimeUnixEpoch + int64_t{1700000000} * 10000000;

    FILEATTRIBUTEDATA data;
    ASSERT_TRUE(VssGetFileAttributesEx(f.vss.get(), f.file, &data));
    EXPECT_EQ(data.dwFileAttributes, eFileAttributeNormal);
    EXPECT_EQ(data.nFileSize, 10);
    EXPECT_EQ(data.ftLastWriteTime, fileTime);
    ASSERT_TRUE(VssGetFileAttributesEx(f.vss.get(), f.folder, &data));
    EXPECT_EQ(data.dwFileAttributes, eFileAttributeDirectory);
    EXPECT_EQ(data.nFileSize, 0);
    // The link itself, not the folder it names.
    ASSERT_TRUE(VssGetFileAttributesEx(f.vss.get(), link, &data));
    // Masking with both bits and comparing with one proves that the directory bit is clear, while
    // other attribute bits may be set.
    EXPECT_EQ(data.dwFileAttributes & (eFileAttributeReparsePoint | eFileAttributeDirectory),
              eFileAttributeReparsePoint);
    data.nFileSize = 3;
    EXPECT_FALSE(VssGetFileAttributesEx(f.vss.get(), f.dir / "missing", &data));
    EXPECT_EQ(data.nFileSize, 0);

    int64_t creation = 0, lastWrite = 0;
    ASSERT_TRUE(VssGetFileTime(f.vss.get(), f.file, &creation, &lastWrite));
    EXPECT_EQ(lastWrite, fileTime);
    // The file was made moments ago, yet its creation time is reported as the older modification
    // time set above.
    EXPECT_EQ(creation, fileTime);
}

// The snapshot is made before the files exist and they are listed all the same, since the live
// folder is read. Of seven entries four are listed; the two links and the FIFO are left out.
TEST(SnapshotTable, EnumerationSortsAndSkipsLinksAndSpecialFiles) {
    TempDir dir;
    VssPtr vss = MakeContext();
    ASSERT_TRUE(VssCreateSnapshot(vss.get(), dir.path()));
    WriteFile(dir / "b.txt", "12345");
    WriteFile(dir / "a.txt", "");
    ::mkdir((dir / "c").c_str(), 0700);
    ::mkdir((dir / "A").c_str(), 0700);
    SetMtime(dir / "b.txt", 1600000000);
    SetMtime(dir / "a.txt", 0);
    ASSERT_EQ(::symlink("/etc", (dir / "link").c_str()), 0);
    ASSERT_EQ(::symlink("missing", (dir / "dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    LogCapture log;

    std::vector<LOCALDIRITEM> list(1);
    list[0].strName = "kept";
    ASSERT_TRUE(VssEnumerateDirectory(vss.get(), dir.path(), &list));
    ASSERT_EQ(list.size(), 5u);
    struct Want {
        const char* name;
        bool directory;
        int64_t size;
        int32_t time;
    };
    // New entries are appended and sorted by byte value, so A comes before a.txt, while kept stays
    // first although it would sort last. A modification time of 0 comes back as 10; 1600000000
    // comes back unchanged. Folders carry 0 for size and time.
    const Want want[] = {{"kept", false, 0, 0},
                         {"A", true, 0, 0},
                         {"a.txt", false, 0, 10},
                         {"b.txt", false, 5, 1600000000},
                         {"c", true, 0, 0}};
    for (size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(list[i].strName, want[i].name);
        EXPECT_EQ(list[i].bDirectory, want[i].directory);
        EXPECT_EQ(list[i].i64Size, want[i].size);
        EXPECT_EQ(list[i].iTime, want[i].time);
    }
    EXPECT_EQ(log.Count("Reparse point skipped: " + dir / "link"), 1);
    EXPECT_EQ(log.Count("Reparse point skipped: " + dir / "dangling"), 1);
    EXPECT_EQ(log.Count("Special file skipped: " + dir / "fifo"), 1);
}

TEST(SnapshotTable, EnumerationOfMissingFoldersAndLinks) {
    TempDir dir;
    VssPtr vss = MakeContext();
    ASSERT_TRUE(VssCreateSnapshot(vss.get(), dir.path()));
    ::mkdir((dir / "real").c_str(), 0700);
    WriteFile(dir / "real/x", "x");
    ASSERT_EQ(::symlink("real", (dir / "link").c_str()), 0);
    // None of them is an empty folder: a walk must not take it for one.
    const struct {
        std::string folder;
        int error;
    } cases[] = {{dir / "missing", ENOENT}, {dir / "link", ENOTDIR}, {dir / "real/x", ENOTDIR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        std::vector<LOCALDIRITEM> list;
        errno = 0;
        EXPECT_FALSE(VssEnumerateDirectory(vss.get(), c.folder, &list));
        EXPECT_EQ(errno, c.error);
        EXPECT_TRUE(list.empty());
    }
    std::vector<LOCALDIRITEM> list;
    EXPECT_FALSE(VssEnumerateDirectory(vss.get(), "real", &list));
}

TEST(SnapshotContext, OneEntryPerMount) {
    VssPtr vss = MakeContext();
    vss->SetMountPointSource([] { return enginetest::Mounts({"/", "/srv/disk", "/srv/disk/inner"}); });
    LogCapture log;
    struct Case {
        const char* path;
        bool result;
        size_t count;
    };
    // The rows build on each other, since count is a running total. The first three fall on
    // /srv/disk, so it stays 1. /srv/diskette/x shares only letters with that mount and belongs to
    // /, giving 2, and the inner mount gives 3. Relative and empty paths fail and add nothing;
    // /home/u finds / already recorded.
    const Case cases[] = {
        {"/srv/disk/a", true, 1},       {"/srv/disk/b/c", true, 1}, {"/srv/disk", true, 1},
        {"/srv/diskette/x", true, 2},   {"/srv/disk/inner/y", true, 3}, {"relative/path", false, 3},
        {"", false, 3},                 {"/home/u", true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(VssCreateSnapshot(vss.get(), c.path), c.result);
        EXPECT_EQ(vss->SnapshotCount(), c.count);
    }
    const auto snapshots = vss->Snapshots();
    ASSERT_EQ(snapshots.size(), 3u);
    EXPECT_EQ(snapshots[0].strVolumeName, "/srv/disk");
    EXPECT_EQ(snapshots[1].strVolumeName, "/");
    EXPECT_EQ(snapshots[2].strVolumeName, "/srv/disk/inner");
    EXPECT_EQ(snapshots[2].strSnapshotDevicePath, "/srv/disk/inner");
    // Six successful calls produce this line once, and the two failed ones log nothing.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"No volume snapshot on this platform; reading live files"});

    // A path is served by the deepest recorded mount, and is itself.
    std::string inside;
    EXPECT_TRUE(vss->SnapshotPath("/srv/disk/inner/z", &inside));
    EXPECT_EQ(inside, "/srv/disk/inner/z");
    EXPECT_TRUE(VssDeleteSnapshots(vss.get()));
    EXPECT_EQ(vss->SnapshotCount(), 0u);
    EXPECT_FALSE(vss->SnapshotPath("/srv/disk/inner/z", &inside));
}

// Uses the machine's own mount table. The two new folders lie on the same file system as their
// parent, so they share one entry, whose device number is the one stat reports.
TEST(SnapshotContext, TwoSourcesOnTheRealMountTable) {
    TempDir dir;
    ::mkdir((dir / "one").c_str(), 0700);
    ::mkdir((dir / "two").c_str(), 0700);
    VssPtr vss = MakeContext();
    EXPECT_TRUE(VssCreateSnapshot(vss.get(), dir / "one"));
    EXPECT_TRUE(VssCreateSnapshot(vss.get(), dir / "two"));
    ASSERT_EQ(vss->SnapshotCount(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
    EXPECT_EQ(vss->Snapshots()[0].device, st.st_dev);
}
