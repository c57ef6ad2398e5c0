// The local-folder drive's temporary files: a user's file of any name is an
// entry like any other, and only what the drive's record names is taken for
// the leftover of a cut-off copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DriveTestSupport.h"
#include "drives/LocalDrive.h"
#include "drives/LocalFs.h"
#include "drives/LocalTempFiles.h"
#include "support/ChildProcess.h"
#include "support/CutOffCopy.h"
#include "support/TempDir.h"

using namespace drivetest;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

std::vector<std::string> RealNames(CLocalDrive& drive, const std::string& rel) {
    LocalItemList items;
    EXPECT_TRUE(drive.ListDirectory(rel, items));
    std::vector<std::string> names;
    for (const LOCALITEM& item : items) names.push_back(item.realname);
    return names;
}

struct Mode {
    const char* name;
    bool compress, encrypt, named;
};
const Mode kModes[] = {{"plain", false, false, false},     {"plain, named", false, false, true},
                       {"gzip", true, false, false},       {"gzip, named", true, false, true},
                       {"key", false, true, false},        {"key, named", false, true, true},
                       {"gzip+key, named", true, true, true}};

class LocalTempFilesTest : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override {
        ::mkdir(m_root.c_str(), 0755);
        ::mkdir(m_work.c_str(), 0755);
        ::mkdir(m_out.c_str(), 0755);
        const Mode& mode = GetParam();
        m_drive.SetRoot(m_root);
        m_drive.SetCompress(mode.compress);
        m_drive.SetKey(mode.encrypt ? m_key.bytes : nullptr);
        m_drive.SetTempRecord(m_record);
        m_drive.SetNamedTempFiles(mode.named);
    }
    std::string Source(const std::string& name, const std::string& content) {
        const std::string path = m_work + "/" + name;
        WriteFile(path, content);
        return path;
    }
    // Where a file of that real name is stored in the root.
    std::string StoredName(const std::string& real, int number) const {
        const Mode& mode = GetParam();
        if (mode.encrypt) return "/file00" + std::to_string(number);
        return "/" + real + (mode.compress ? ".gz" : "");
    }

    TempDir m_dir;
    const std::string m_root = m_dir / "backup";
    const std::string m_work = m_dir / "work";
    const std::string m_out = m_dir / "out";
    const TestKey m_key{0x3c};
    std::shared_ptr<localfs::TempRecord> m_record = std::make_shared<localfs::TempRecord>(m_dir / "data/record");
    CLocalDrive m_drive;
};

}  // namespace

// Names of the temporary pattern, the very pattern included, are stored,
// listed, found, restored and never removed as leftovers.
TEST_P(LocalTempFilesTest, UserFilesNamedLikeTemporaryCopiesAreEntries) {
    const std::vector<std::string> names = {".0123abcd.report.incomplete", ".0123abcd.report.gz.incomplete"};
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string content = "user data " + std::to_string(i) + std::string(70000, 'x');
        ASSERT_TRUE(m_drive.PutFile(StoredName(names[i], static_cast<int>(i) + 1), Source(names[i], content), false,
                                    false));
    }
    std::vector<std::string> listed = RealNames(m_drive, "/");
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> expected = names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const std::string stored = StoredName(names[i], static_cast<int>(i) + 1);
        LOCALITEM item;
        ASSERT_TRUE(m_drive.GetItemInfo(stored, item));
        EXPECT_EQ(item.realname, names[i]);
        ASSERT_TRUE(m_drive.GetFile(stored, m_out + "/" + names[i]));
        EXPECT_EQ(ReadFile(m_out + "/" + names[i]), ReadFile(m_work + "/" + names[i]));
    }
    // Restored under their names, nothing else beside them.
    EXPECT_EQ(RawNames(m_out), expected);
    // A run long after keeps them all.
    ASSERT_TRUE(m_drive.RemoveUnfinishedCopies(::time(nullptr) + 3600));
    for (size_t i = 0; i < names.size(); ++i) EXPECT_TRUE(Exists(m_root + StoredName(names[i], int(i) + 1)));
}

// A copy cut off by a crash leaves nothing where the file system makes
// unnamed files, else a noted file that no listing shows and the next run
// removes; a user's file of the same pattern beside it stays.
TEST_P(LocalTempFilesTest, CopiesCutOffLeaveNothingOrANotedLeftover) {
    const Mode& mode = GetParam();
    m_drive.SetVersioning(true);
    const std::string big = Source("big.bin", TestData(300000, 5));
    ASSERT_TRUE(m_drive.CreateFolder("/a/b"));
    const std::string folder = m_root + "/current/a/b";
    const std::string lookAlike = ".0123abcd." + StoredName("big.bin", 1).substr(1) + ".incomplete";
    WriteFile(folder + "/" + lookAlike, "a user's file");
    // The first copy and one that would replace it.
    for (const bool replacing : {false, true}) {
        SCOPED_TRACE(replacing);
        if (replacing) {
            ASSERT_TRUE(m_drive.PutFile("/a/b" + StoredName("big.bin", 1), big, false, false));
        }
        const std::vector<std::string> before = RawNames(folder);
        testsupport::CutOffCopy(m_drive, [&](CLocalDrive& d) {
            d.PutFile("/a/b" + StoredName("big.bin", 1), big, false, false);
        });
        std::vector<std::string> left;
        for (const std::string& name : RawNames(folder))
            if (std::find(before.begin(), before.end(), name) == before.end()) left.push_back(name);
        if (!mode.named) {
            EXPECT_TRUE(left.empty()) << left.front();
            continue;
        }
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(localfs::IsTempFileName(left[0])) << left[0];
        // Not listed; the user's file is.
        const std::vector<std::string> listed = RealNames(m_drive, "/a/b");
        EXPECT_EQ(std::count(listed.begin(), listed.end(), "big.bin"), replacing ? 1 : 0);
        EXPECT_EQ(listed.size(), (replacing ? 1u : 0u) + (mode.encrypt ? 0u : 1u)) << ::testing::PrintToString(listed);

        // A run that began when it was last changed may be making it: it
        // stays. One that began just after, in the same second (a file
        // system of whole seconds tells no more), takes it for a leftover.
        struct stat st {};
        ASSERT_EQ(::lstat((folder + "/" + left[0]).c_str(), &st), 0);
        ASSERT_TRUE(m_drive.RemoveUnfinishedCopies(st.st_ctim.tv_sec, st.st_ctim.tv_nsec));
        EXPECT_TRUE(Exists(folder + "/" + left[0]));
        LogCapture log;
        const bool lastOfSecond = st.st_ctim.tv_nsec == 999999999;
        ASSERT_TRUE(m_drive.RemoveUnfinishedCopies(st.st_ctim.tv_sec + (lastOfSecond ? 1 : 0),
                                                   lastOfSecond ? 0 : st.st_ctim.tv_nsec + 1));
        EXPECT_FALSE(Exists(folder + "/" + left[0]));
        EXPECT_TRUE(log.Has("Removed the leftover of an unfinished copy: /current/a/b/" + left[0], eLogInfo));
        EXPECT_TRUE(Exists(folder + "/" + lookAlike));
        EXPECT_EQ(ReadFile(folder + "/" + lookAlike), "a user's file");
    }
    // The record holds nothing more to remove.
    size_t standing = 0;
    m_record->Sweep([&](const localfs::TempEntry&) {
        ++standing;
        return false;
    });
    EXPECT_EQ(standing, 0u);
    // The stored copy is whole.
    ASSERT_TRUE(m_drive.GetFile("/a/b" + StoredName("big.bin", 1), m_out + "/big.bin"));
    EXPECT_EQ(ReadFile(m_out + "/big.bin"), ReadFile(big));
}

INSTANTIATE_TEST_SUITE_P(Modes, LocalTempFilesTest, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                             std::string n;
                             for (const char* c = info.param.name; *c; ++c)
                                 n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return n;
                         });

// A record entry never leads outside the root, follows no link and never
// removes what is no longer the file it names.
TEST(LocalTempRecord, RemovesOnlyTheFileItNoted) {
    TempDir dir;
    const std::string root = dir / "backup";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "outside").c_str(), 0755), 0);
    auto record = std::make_shared<localfs::TempRecord>(dir / "record");
    const auto note = [&](const std::string& folder, const std::string& name) {
        struct stat fst {}, st {};
        ASSERT_EQ(::stat(folder.c_str(), &fst), 0);
        ASSERT_EQ(::stat((folder + "/" + name).c_str(), &st), 0);
        char real[PATH_MAX];
        ASSERT_TRUE(::realpath(folder.c_str(), real));
        record->Add({fst.st_dev, fst.st_ino, st.st_ino, localfs::BirthTimeAt(AT_FDCWD, folder + "/" + name), real,
                     name});
    };
    // Outside the root, through a link, and one whose file was replaced.
    WriteFile(dir / "outside/.0123abcd.x.incomplete", "outside");
    note(dir / "outside", ".0123abcd.x.incomplete");
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (root + "/link").c_str()), 0);
    {
        // The record says "<root>/link" (as if the folder had been there).
        struct stat fst {}, st {};
        ASSERT_EQ(::stat((dir / "outside").c_str(), &fst), 0);
        ASSERT_EQ(::stat((dir / "outside/.0123abcd.x.incomplete").c_str(), &st), 0);
        char real[PATH_MAX];
        ASSERT_TRUE(::realpath(root.c_str(), real));
        record->Add({fst.st_dev, fst.st_ino, st.st_ino, 0, std::string(real) + "/link", ".0123abcd.x.incomplete"});
    }
    WriteFile(root + "/.0123abcd.y.incomplete", "first");
    note(root, ".0123abcd.y.incomplete");
    ASSERT_EQ(::unlink((root + "/.0123abcd.y.incomplete").c_str()), 0);
    WriteFile(dir / "other", "the user's");
    ASSERT_EQ(::rename((dir / "other").c_str(), (root + "/.0123abcd.y.incomplete").c_str()), 0);

    CLocalDrive drive;
    drive.SetRoot(root);
    drive.SetTempRecord(record);
    ASSERT_TRUE(drive.RemoveUnfinishedCopies(::time(nullptr) + 3600));
    EXPECT_EQ(ReadFile(dir / "outside/.0123abcd.x.incomplete"), "outside");
    EXPECT_EQ(ReadFile(root + "/.0123abcd.y.incomplete"), "the user's");
}

// An entry is taken only for a name of the drive's temporary pattern, and
// one without a birth time only where the file system tells none: a record
// naming a user's file (as a damaged or planted one may) neither hides it
// from the listing nor removes it.
TEST(LocalTempRecord, NamesOnlyTheDrivesOwnTemporaryFiles) {
    TempDir dir;
    const std::string root = dir / "backup";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    auto record = std::make_shared<localfs::TempRecord>(dir / "record");
    struct stat fst {};
    ASSERT_EQ(::stat(root.c_str(), &fst), 0);
    char real[PATH_MAX];
    ASSERT_TRUE(::realpath(root.c_str(), real));
    const bool birthTimes = localfs::BirthTimeAt(AT_FDCWD, root) != 0;
    ASSERT_TRUE(record->Open());
    struct timespec now {};
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
    const uint64_t anHourAgo = (static_cast<uint64_t>(now.tv_sec) - 3600) * 1000000000ull;
    enum class Noted {
        kWithBirthTime,
        kWithoutBirthTime,  // no birth time where there is one
        kBeforeMadeAtZero,  // a name noted before its file, with a time of 0
        kBeforeTheRecord,   // the same, with a time older than the record
    };
    struct Case {
        const char* name;
        Noted noted;
    } cases[] = {
        {"u0.txt", Noted::kWithBirthTime},
        {".0123abcd.u1.txt", Noted::kWithBirthTime},
        {"0123abcd.u2.txt.incomplete", Noted::kWithBirthTime},
        {".0123abcd.u3.txt.incomplete", Noted::kWithoutBirthTime},
        {".0123abcd.u5.txt.incomplete", Noted::kBeforeMadeAtZero},
        {".0123abcd.u6.txt.incomplete", Noted::kBeforeTheRecord},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        if (c.noted == Noted::kWithoutBirthTime && !birthTimes) continue;
        const std::string path = root + "/" + c.name;
        WriteFile(path, std::string("the user's ") + c.name);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        localfs::TempEntry entry{fst.st_dev, fst.st_ino, st.st_ino, localfs::BirthTimeAt(AT_FDCWD, path), real, c.name};
        if (c.noted == Noted::kWithoutBirthTime) entry.born = 0;
        if (c.noted == Noted::kBeforeMadeAtZero) entry.file = entry.born = 0;
        if (c.noted == Noted::kBeforeTheRecord) {
            entry.file = 0;
            entry.born = anHourAgo;
        }
        record->Add(entry);
        expected.push_back(c.name);
    }
    // A name of the pattern in the folder has the listing look at the record.
    const std::string unnoted = ".0123abcd.u4.txt.incomplete";
    WriteFile(root + "/" + unnoted, "the user's " + unnoted);
    expected.push_back(unnoted);
    std::sort(expected.begin(), expected.end());

    CLocalDrive drive;
    drive.SetRoot(root);
    drive.SetTempRecord(record);
    std::vector<std::string> listed = RealNames(drive, "/");
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, expected);
    ASSERT_TRUE(drive.RemoveUnfinishedCopies(::time(nullptr) + 3600));
    EXPECT_EQ(RawNames(root), expected);
    for (const std::string& name : expected) EXPECT_EQ(ReadFile(root + "/" + name), "the user's " + name);
}

// A long run notes two lines a file; the record stays small and keeps what
// still stands.
TEST(LocalTempRecord, StaysSmallOverALongRun) {
    TempDir dir;
    localfs::TempRecord record(dir / "record");
    const localfs::TempEntry standing{1, 2, 3, 4, "/backup/a", ".0123abcd.kept.incomplete"};
    record.Add(standing);
    for (unsigned i = 0; i < 20000; ++i) {
        const localfs::TempEntry e{1, 2, 100 + i, 5, "/backup/a/b/c/d/e/f", ".89abcdef.some-longer-file-name.incomplete"};
        record.Add(e);
        record.Drop(e);
    }
    struct stat st {};
    ASSERT_EQ(::stat((dir / "record").c_str(), &st), 0);
    EXPECT_LT(st.st_size, 2 * 1024 * 1024);
    std::vector<std::string> names;
    record.Sweep([&](const localfs::TempEntry& e) {
        names.push_back(e.name + "@" + e.folderPath);
        return false;
    });
    EXPECT_EQ(names, std::vector<std::string>{".0123abcd.kept.incomplete@/backup/a"});
}

// A sweep's rewrite of the record cut off (here by a limit on the size of
// the files a process may write, as a full disk or a crash would cut it)
// leaves the record as it was: no entry is lost, so no leftover is later
// taken for a user's file.
TEST(LocalTempRecord, ARewriteCutOffLosesNoEntry) {
    TempDir dir;
    const std::string path = dir / "data/record";
    std::vector<localfs::TempEntry> entries;
    {
        localfs::TempRecord record(path);
        for (unsigned i = 0; i < 40; ++i) {
            entries.push_back({1, 2, 100 + i, 5, "/backup/a/b/c", ".0123abcd.file" + std::to_string(i) + ".incomplete"});
            record.Add(entries.back());
        }
        // Lines of entries gone: the next sweep folds them.
        for (unsigned i = 0; i < 10; ++i) record.Drop(entries[i]);
    }
    entries.erase(entries.begin(), entries.begin() + 10);
    const pid_t child = testsupport::RunInChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit {1024, 1024};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
        localfs::TempRecord record(path);
        // Only one gone, so that the sweep writes more than the limit.
        return record.Sweep([&](const localfs::TempEntry& e) { return e.name == entries.front().name; }) ? 1 : 0;
    });
    EXPECT_EQ(testsupport::WaitForChild(child), 0) << "the cut-off rewrite was reported done";
    localfs::TempRecord record(path);
    const std::vector<localfs::TempEntry> standing = record.InFolder(1, 2);
    std::vector<std::string> names;
    for (const localfs::TempEntry& e : standing) names.push_back(e.name);
    std::vector<std::string> expected;
    for (const localfs::TempEntry& e : entries) expected.push_back(e.name);
    EXPECT_EQ(names, expected);
    EXPECT_EQ(RawNames(dir / "data"), std::vector<std::string>{"record"}) << "the cut-off rewrite left a file";
    // An uncut sweep still folds the record.
    ASSERT_TRUE(record.Sweep([](const localfs::TempEntry&) { return false; }));
    EXPECT_EQ(record.InFolder(1, 2).size(), entries.size());
    EXPECT_EQ(RawNames(dir / "data"), std::vector<std::string>{"record"});
}

// A copy made under a temporary name is in the record before its file is
// made, so a crash between the two leaves no file that no entry names (on
// FAT and exFAT it would become the user's after a remount). The record is
// a full pipe here: the first note stalls the copy right where it is taken.
TEST(LocalTempRecord, NotesANameBeforeItsFileIsMade) {
    TempDir dir;
    const std::string folder = dir / "backup";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string path = dir / "record";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    localfs::UniqueFd reader(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    {
        localfs::UniqueFd filler(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(filler);
        const std::string line(512, '#');
        while (::write(filler.Get(), line.data(), line.size()) > 0) {
        }
        while (::write(filler.Get(), "#", 1) > 0) {
        }
    }
    localfs::TempRecord record(path);
    const localfs::UniqueFd dirfd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dirfd);

    std::atomic<long> tid{0};
    std::atomic<bool> done{false};
    std::string tempName;
    bool created = false;
    std::thread copy([&] {
        tid = ::syscall(SYS_gettid);
        localfs::PendingFile file;
        created = file.Create(dirfd.Get(), "a.txt", &record, true);
        tempName = file.TempName();
        done = true;
    });
    const auto drain = [&] {
        std::string got;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(reader.Get(), buffer, sizeof buffer);
            if (n > 0) got.append(buffer, static_cast<size_t>(n));
            else if (done) break;
            else std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        copy.join();
        return got;
    };
    // Until the copy's thread sits in its first write to the record.
    bool stalled = false;
    while (!stalled && !done) {
        if (tid != 0) {
            std::ifstream in("/proc/self/task/" + std::to_string(tid.load()) + "/syscall");
            std::string call;
            if (!(in >> call)) {
                drain();
                GTEST_SKIP() << "this system does not show what a thread waits in";
            }
            stalled = call == std::to_string(SYS_write);
        }
        if (!stalled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(stalled) << "the copy wrote no record line";
    EXPECT_EQ(RawNames(folder), std::vector<std::string>{}) << "the file was made before its name was noted";

    const std::string lines = drain();
    ASSERT_TRUE(created);
    // The first line notes the name (no file numbers yet), and what the
    // record keeps standing in the end is the file with its numbers.
    std::istringstream in(lines.substr(lines.find_first_not_of('#')));
    std::string op, dev, folderIno, file;
    ASSERT_TRUE(in >> op >> dev >> folderIno >> file);
    EXPECT_EQ(op, "+");
    EXPECT_EQ(file, "0");
    EXPECT_NE(lines.find("- " + dev + " " + folderIno + " 0 "), std::string::npos);
    EXPECT_FALSE(tempName.empty());
}
