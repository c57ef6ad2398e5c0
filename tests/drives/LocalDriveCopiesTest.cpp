// The local-folder drive's copies into and out of a backup: the owner's
// answers, compression and keys, modes and owners, snapshots, and how a
// restored file is written.
#include <atomic>
#include <mutex>
#include <set>

#include "LocalDriveFixture.h"

using namespace localdrivetest;

namespace {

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

}  // namespace

// --- how a restored file is written -------------------------------------

namespace {

// While on, the threads that read the file of the inode watched are noted.
struct ReadWatch {
    std::atomic<bool> on{false};
    ino_t watched = 0;
    std::mutex lock;
    std::set<pid_t> readers;
};
ReadWatch& Reads() {
    static ReadWatch watch;
    return watch;
}

}  // namespace

// Every read of the test program passes through here.
extern "C" ssize_t read(int fd, void* buffer, size_t count) {
    using Real = ssize_t (*)(int, void*, size_t);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "read"));
    if (Reads().on.load()) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_ino == Reads().watched) {
            std::lock_guard<std::mutex> guard(Reads().lock);
            Reads().readers.insert(static_cast<pid_t>(::gettid()));
        }
    }
    return real(fd, buffer, count);
}

namespace {

// A restore writes each run of data blocks in one call per chunk the chain
// hands out, not one per block, and leaves each run of zero blocks a hole,
// in every mode. A large file is read and decoded on other
// threads than the one that writes it, into the same bytes; a small one
// all on the restoring thread.
TEST_F(LocalDriveTest, RestoresWriteEachRunOfDataInOneCallAndKeepTheHoles) {
    const std::string probe = Work("probe");
    {
        WriteFile(probe, "");
        const int fd = ::open(probe.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "x", 1, 8 << 20), 1);
        ::close(fd);
        struct stat st {};
        ASSERT_EQ(::stat(probe.c_str(), &st), 0);
        if (st.st_blocks * 512 > (1 << 20)) GTEST_SKIP() << "this file system keeps no holes";
    }
    constexpr size_t kK = 1024;
    // Runs of data and of zeros, the last a hole at the end; the data runs
    // (in 4 KiB blocks) are what the writes go by.
    struct Layout {
        const char* name;
        std::vector<std::pair<size_t, bool>> runs;  // length, data
    };
    const Layout layouts[] = {
        {"small", {{40 * kK, true}, {64 * kK, false}, {10 * kK, true}, {8 * kK, false}}},
        {"large", {{192 * kK, true}, {512 * kK, false}, {296 * kK, true}, {24 * kK, false}}},
    };
    const struct {
        const char* name;
        bool compress;
        bool encrypt;
    } modes[] = {{"plain", false, false}, {"compressed", true, false}, {"encrypted", false, true}, {"both", true, true}};
    const TestKey key(0x52);
    const pid_t self = static_cast<pid_t>(::gettid());
    unsigned seed = 20;
    for (const Layout& layout : layouts) {
        std::string data;
        size_t zeros = 0;
        size_t dataBlocks = 0;
        for (const auto& [length, isData] : layout.runs) {
            data += isData ? RandomData(length, ++seed) : std::string(length, '\0');
            if (isData) dataBlocks += length / 4096;
            else zeros += length;
        }
        const std::string source = Source(std::string(layout.name) + ".bin", data);
        for (const auto& mode : modes) {
            SCOPED_TRACE(std::string(layout.name) + ", " + mode.name);
            TempDir place;
            CLocalDrive drive;
            drive.SetRoot(place.path());
            drive.SetCompress(mode.compress);
            if (mode.encrypt) drive.SetKey(key.bytes);
            ASSERT_TRUE(drive.PutFile("/file001", source, false, false));
            struct stat stored {};
            ASSERT_EQ(::stat((place.path() + "/file001").c_str(), &stored), 0);
            Reads().watched = stored.st_ino;
            Reads().readers.clear();
            CopyWrites().calls = 0;
            Reads().on = true;
            CopyWrites().counting = true;
            const bool restored = drive.GetFile("/file001", Work("back.bin"));
            CopyWrites().counting = false;
            Reads().on = false;
            ASSERT_TRUE(restored);
            EXPECT_TRUE(ReadFile(Work("back.bin")) == data);
            EXPECT_GE(CopyWrites().calls.load(), 2);
            EXPECT_LE(CopyWrites().calls.load(), static_cast<int>(dataBlocks / 2)) << "not a write per block";
            struct stat back {};
            ASSERT_EQ(::stat(Work("back.bin").c_str(), &back), 0);
            EXPECT_EQ(static_cast<size_t>(back.st_size), data.size());
            EXPECT_LE(static_cast<size_t>(back.st_blocks) * 512, data.size() - zeros + 64 * kK) << "the holes are kept";
            const std::set<pid_t> readers = Reads().readers;
            ASSERT_FALSE(readers.empty());
            if (data.size() > 4 * static_cast<size_t>(kBlock))
                EXPECT_EQ(readers.count(self), 0u) << "read and decoded beside the writes";
            else
                EXPECT_EQ(readers, std::set<pid_t>{self});
        }
    }
}

}  // namespace
