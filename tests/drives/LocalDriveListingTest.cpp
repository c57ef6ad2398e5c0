// The local-folder drive's listings with the compression pool set: a large
// folder's entries are looked at ahead on the pool, and folders a walk
// lists next are read ahead there; the listings, their log lines and their
// failures are those of the listing one by one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LocalDriveFixture.h"
#include "support/LogCapture.h"

using namespace localdrivetest;

namespace {

struct Listed {
    bool ok = false;
    int error = 0;
    std::vector<std::string> items;
    std::vector<std::string> logs;
};

// The listing as the drive is set up now.
Listed ListNow(CLocalDrive& drive, const std::string& folder, std::vector<std::string>* folders = nullptr) {
    testsupport::LogCapture capture;
    LocalItemList items;
    Listed out;
    out.ok = drive.ListDirectory(folder, items);
    out.error = drive.GetLastDriveError();
    for (const LOCALITEM& item : items) {
        out.items.push_back(item.name + " | " + item.realname + " | " + (item.directory ? "dir" : "file") + " | " +
                            std::to_string(item.filesize) + " | " + std::to_string(item.storedtime));
        if (folders && item.directory) folders->push_back((folder == "/" ? "" : folder) + "/" + item.name);
    }
    for (const auto& line : capture.Lines()) out.logs.push_back(std::to_string(line.level) + " " + line.text);
    return out;
}

Listed ListWith(CLocalDrive& drive, CCompressionPool* pool, const std::string& folder) {
    drive.SetCompressionPool(pool);
    Listed out = ListNow(drive, folder);
    drive.SetCompressionPool(nullptr);
    return out;
}

size_t OpenFds() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator()));
}

// Returns once every job queued on the pool before has ended: as many jobs
// as it has threads, each held until all of them run, take every thread.
// Nothing waits on a job, so none of them runs on this thread.
void DrainPool(CCompressionPool& pool) {
    struct Hold : POOLJOB {
        std::mutex* lock = nullptr;
        std::condition_variable* cv = nullptr;
        int* running = nullptr;
        int all = 0;
        bool Run(ZLIBSTATES&) override {
            std::unique_lock<std::mutex> held(*lock);
            ++*running;
            cv->notify_all();
            cv->wait(held, [&] { return *running == all; });
            ok = true;
            return true;
        }
    };
    std::mutex lock;
    std::condition_variable cv;
    int running = 0;
    std::vector<Hold> holds(static_cast<size_t>(pool.ThreadCount()));
    for (Hold& hold : holds) {
        hold.lock = &lock;
        hold.cv = &cv;
        hold.running = &running;
        hold.all = pool.ThreadCount();
        pool.Submit(hold);
    }
    for (Hold& hold : holds)
        while (!pool.IsDone(hold)) std::this_thread::yield();
    for (Hold& hold : holds) pool.Withdraw(hold);
}

// Lists folder and what lies below it as a restore walks it: a folder's
// folders, those the walk goes into first asked for ahead when ahead is set,
// and those whose name ends in "3" passed over.
void WalkListing(CLocalDrive& drive, const std::string& folder, bool ahead, std::map<std::string, Listed>& out,
                 size_t& mostFds) {
    std::vector<std::string> folders;
    out[folder] = ListNow(drive, folder, &folders);
    std::vector<std::string> walked;
    for (const std::string& sub : folders)
        if (sub.back() != '3') walked.push_back(sub);
    // Those passed over are asked for too: the walk asks before it knows.
    if (ahead) drive.ListAhead(folders);
    mostFds = std::max(mostFds, OpenFds());
    for (const std::string& sub : walked) WalkListing(drive, sub, ahead, out, mostFds);
}

TEST_F(LocalDriveTest, ALargeFolderListsAsOneByOneWithItsEntriesLookedAtOnThePool) {
    const TestKey key(0x31);
    CCompressionPool pool(4);
    struct Mode {
        const char* name;
        bool encrypted;
        bool compressed;
    };
    for (const Mode mode : {Mode{"encrypted", true, false}, Mode{"encrypted and compressed", true, true},
                            Mode{"compressed", false, true}, Mode{"plain", false, false}}) {
        SCOPED_TRACE(mode.name);
        TempDir place;
        CLocalDrive drive;
        drive.SetRoot(place.path());
        drive.SetKey(mode.encrypted ? key.bytes : nullptr);
        drive.SetCompress(mode.compressed);
        // More entries than one batch looked at ahead, and a last slice
        // that is not full.
        // The caller names a compressed file of a backup without a key.
        const std::string ending = mode.compressed && !mode.encrypted ? ".gz" : "";
        for (int i = 0; i < 700; ++i) {
            const std::string name = "n" + std::to_string(1000 + i) + ".txt" + ending;
            ASSERT_TRUE(drive.PutFile("/big/" + name, Source("s.txt", "content " + std::to_string(i)), false, false));
        }
        for (int i = 0; i < 70; ++i) {
            const std::string name = "top" + std::to_string(i) + ending;
            ASSERT_TRUE(drive.PutFile("/" + name, Source("s.txt", "at the top"), false, false));
        }
        ASSERT_TRUE(drive.PutFile("/big/sub/inner.txt", Source("s.txt", "below"), false, false));
        // What else a stored folder may hold, each listed or refused as it
        // is one by one: a header that is damaged, one cut short, an empty
        // file, a link, a pipe, a folder without its record.
        std::string big;
        for (const auto& e : std::filesystem::directory_iterator(place.path()))
            if (e.is_directory()) big = e.path().string();
        ASSERT_FALSE(big.empty());
        WriteFile(big + "/damaged", std::string("\x01\x00\x40", 3) + std::string(64, 'x'));
        WriteFile(big + "/short", std::string("\x01\x02", 2));
        WriteFile(big + "/empty", "");
        ASSERT_EQ(::symlink("n1000.txt", (big + "/link").c_str()), 0);
        ASSERT_EQ(::mkfifo((big + "/pipe").c_str(), 0644), 0);
        ASSERT_EQ(::mkdir((big + "/bare").c_str(), 0755), 0);
        if (mode.encrypted) {
            // Headers that run on past the bytes looked at ahead: one whose
            // name is refused as too long, one written with another key.
            const TestKey other(0x52);
            for (const auto& [file, bytes] : {std::pair{"longname", key.bytes}, std::pair{"longother", other.bytes}}) {
                std::string header(kMaxIndexRecordSize, '\0');
                int length = static_cast<int>(header.size());
                ASSERT_TRUE(WriteEncryptionHeader(std::string(5000, 'y'), header.data(), &length, bytes));
                header.resize(static_cast<size_t>(length));
                ASSERT_GT(header.size(), 4096u);
                WriteFile(big + "/" + file, header + "body");
            }
        }

        const Listed one = ListWith(drive, nullptr, "/big");
        const Listed ahead = ListWith(drive, &pool, "/big");
        ASSERT_TRUE(one.ok);
        EXPECT_GE(one.items.size(), 702u);
        EXPECT_TRUE(ahead.ok);
        EXPECT_EQ(ahead.items, one.items);
        EXPECT_EQ(ahead.logs, one.logs);
        EXPECT_FALSE(one.logs.empty()) << "the odd entries are named";
        const Listed top = ListWith(drive, nullptr, "/");
        ASSERT_TRUE(top.ok);
        EXPECT_GE(top.items.size(), 71u);
        EXPECT_EQ(ListWith(drive, &pool, "/").items, top.items);

        if (mode.encrypted) {
            // Another key: no stored file's name can be read, each refused
            // and named as one by one, and the pool holds none of the
            // listing's work afterwards.
            const TestKey other(0x77);
            CLocalDrive wrong;
            wrong.SetRoot(place.path());
            wrong.SetKey(other.bytes);
            wrong.SetCompress(mode.compressed);
            const Listed refusedOne = ListWith(wrong, nullptr, "/");
            const Listed refusedAhead = ListWith(wrong, &pool, "/");
            EXPECT_EQ(refusedAhead.ok, refusedOne.ok);
            EXPECT_EQ(refusedAhead.error, refusedOne.error);
            EXPECT_EQ(refusedAhead.items, refusedOne.items);
            EXPECT_EQ(refusedAhead.logs, refusedOne.logs);
            EXPECT_GE(refusedOne.logs.size(), 70u);

            // A folder whose record another key wrote, among the many: the
            // listing fails on it as the wrong key, with the slices after
            // it still on the pool taken back.
            std::string record(kMaxIndexRecordSize, '\0');
            int length = static_cast<int>(record.size());
            ASSERT_TRUE(WriteEncryptionHeader("Foreign", record.data(), &length, other.bytes));
            record.resize(static_cast<size_t>(length));
            ASSERT_EQ(::mkdir((big + "/dir999").c_str(), 0755), 0);
            WriteFile(big + "/dir999/" + kIndexFileName, record);
            const Listed mixedOne = ListWith(drive, nullptr, "/big");
            const Listed mixedAhead = ListWith(drive, &pool, "/big");
            EXPECT_FALSE(mixedOne.ok);
            EXPECT_EQ(mixedOne.error, eLocalDriveWrongKey);
            EXPECT_EQ(mixedAhead.ok, mixedOne.ok);
            EXPECT_EQ(mixedAhead.error, mixedOne.error);
            EXPECT_TRUE(mixedAhead.items.empty());
            EXPECT_EQ(mixedAhead.logs, mixedOne.logs);
            std::filesystem::remove_all(big + "/dir999");
            EXPECT_EQ(ListWith(drive, &pool, "/big").items, one.items);
        }
    }
}

TEST_F(LocalDriveTest, FoldersListedAheadListAsOneByOne) {
    const TestKey key(0x31);
    const TestKey other(0x52);
    CCompressionPool pool(4);
    m_drive.SetKey(key.bytes);
    const auto put = [&](const std::string& rel, const std::string& content) {
        ASSERT_TRUE(m_drive.PutFile(rel, Source("s.txt", content), false, false)) << rel;
    };
    // A folder of some size with folders in it, one too large to look at
    // in one go, an empty one, and more folders than are read ahead at once.
    for (int i = 0; i < 70; ++i) put("/t/a/f" + std::to_string(i), "in a " + std::to_string(i));
    for (const char* sub : {"/t/a/s1", "/t/a/s2", "/t/a/s3", "/t/a/s1/deep"})
        for (int i = 0; i < 4; ++i) put(std::string(sub) + "/g" + std::to_string(i), sub);
    for (int i = 0; i < 600; ++i) put("/t/b/h" + std::to_string(i), "in b");
    ASSERT_TRUE(m_drive.CreateFolder("/t/c"));
    for (int d = 0; d < 12; ++d)
        for (int i = 0; i < 3; ++i) put("/t/d" + std::to_string(d) + "/k" + std::to_string(i), "in d");
    // Headers that run past the bytes read ahead (no file of them is held
    // open while their listing waits), and a folder record another key
    // wrote, which fails its listing as the wrong key.
    std::string header(kMaxIndexRecordSize, '\0');
    int length = static_cast<int>(header.size());
    ASSERT_TRUE(WriteEncryptionHeader(std::string(5000, 'y'), header.data(), &length, key.bytes));
    header.resize(static_cast<size_t>(length));
    ASSERT_GT(header.size(), 4096u);
    for (int i = 0; i < 12; ++i) WriteFile(Stored("/t/a/long" + std::to_string(i)), header + "body");
    std::string record(kMaxIndexRecordSize, '\0');
    length = static_cast<int>(record.size());
    ASSERT_TRUE(WriteEncryptionHeader("Foreign", record.data(), &length, other.bytes));
    record.resize(static_cast<size_t>(length));
    ASSERT_TRUE(m_drive.CreateFolder("/t/d5/foreign"));
    WriteFile(Stored("/t/d5/foreign/") + kIndexFileName, record);

    std::map<std::string, Listed> one, ahead;
    size_t unused = 0;
    WalkListing(m_drive, "/", false, one, unused);
    ASSERT_EQ(one.size(), 19u);
    EXPECT_GE(one["/t/b"].items.size(), 600u);
    EXPECT_FALSE(one["/t/d5"].ok);
    EXPECT_EQ(one["/t/d5"].error, eLocalDriveWrongKey);
    EXPECT_EQ(one.count("/t/a/s3"), 0u) << "passed over";
    const size_t fdsBefore = OpenFds();
    size_t mostFds = 0;
    m_drive.SetCompressionPool(&pool);
    WalkListing(m_drive, "/", true, ahead, mostFds);
    for (const auto& [folder, listed] : one) {
        SCOPED_TRACE(folder);
        ASSERT_EQ(ahead.count(folder), 1u);
        EXPECT_EQ(ahead[folder].ok, listed.ok);
        EXPECT_EQ(ahead[folder].error, listed.error);
        EXPECT_EQ(ahead[folder].items, listed.items);
        EXPECT_EQ(ahead[folder].logs, listed.logs);
    }
    EXPECT_EQ(ahead.size(), one.size());
    // A few folders are held open ahead at a time, however many are asked for.
    EXPECT_LE(mostFds, fdsBefore + 8);

    // Listings read ahead and waiting their turn hold their folders open,
    // a few at a time, and none of their files.
    {
        CCompressionPool two(2);
        m_drive.SetCompressionPool(&two);
        const size_t fdsNow = OpenFds();
        m_drive.ListAhead({"/t/a", "/t/b", "/t/d0", "/t/d1", "/t/d2", "/t/d4"});
        DrainPool(two);
        EXPECT_EQ(OpenFds(), fdsNow + 2);
        EXPECT_EQ(ListNow(m_drive, "/t/a").items, one["/t/a"].items);
        m_drive.SetCompressionPool(&pool);
    }

    // Read ahead under one key, listed under another (a set of its own):
    // read again with the key in force.
    m_drive.ListAhead({"/t/a", "/t/d1"});
    m_drive.SetKey(other.bytes);
    CLocalDrive wrong;
    wrong.SetRoot(m_root);
    wrong.SetKey(other.bytes);
    const Listed refused = ListNow(wrong, "/t/a");
    EXPECT_GE(refused.logs.size(), 70u) << "no name can be read";
    const Listed underOther = ListNow(m_drive, "/t/a");
    EXPECT_EQ(underOther.items, refused.items);
    EXPECT_EQ(underOther.logs, refused.logs);
    m_drive.SetKey(key.bytes);
    EXPECT_EQ(ListNow(m_drive, "/t/d1").items, one["/t/d1"].items);

    // A folder that is not there yet when asked for is looked at on its turn.
    m_drive.ListAhead({"/later", "/t/c"});
    put("/later/new", "made after");
    const Listed later = ListNow(m_drive, "/later");
    EXPECT_TRUE(later.ok);
    EXPECT_EQ(later.items.size(), 1u);

    // Taken back however the drive ends: with a pool set to none, and with
    // the drive gone.
    EXPECT_EQ(ListNow(m_drive, "/t/c").items, one["/t/c"].items);
    const size_t fdsHeld = OpenFds();
    m_drive.ListAhead({"/t/a", "/t/b", "/t/d0", "/t/d1", "/t/d2"});
    m_drive.SetCompressionPool(nullptr);
    EXPECT_EQ(ListNow(m_drive, "/t/b").items, one["/t/b"].items);
    {
        CLocalDrive gone;
        gone.SetRoot(m_root);
        gone.SetKey(key.bytes);
        gone.SetCompressionPool(&pool);
        gone.ListAhead({"/t/a", "/t/b", "/t/d0", "/t/d1", "/t/d2"});
    }
    EXPECT_EQ(OpenFds(), fdsHeld);
}

// A listing taken while the pool's threads still read folders asked for
// before it (a loaded machine, large folders): the next listings started
// ahead give no place away that is not theirs, and every listing after it
// still lists its folder whole.
TEST_F(LocalDriveTest, AListingTakenWhileEarlierOnesStillRunKeepsTheOthersInHand) {
    // Two folders whose listings keep both of the pool's threads busy for a
    // while, and small ones the walk asks for after them.
    std::map<std::string, std::vector<std::string>> names;
    for (const char* folder : {"/A", "/B"}) {
        ASSERT_EQ(::mkdir((m_root + folder).c_str(), 0755), 0);
        for (int i = 0; i < 20000; ++i) {
            const std::string name = "f" + std::to_string(i);
            const int fd = ::open((m_root + folder + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ::close(fd);
            names[folder].push_back(name);
        }
    }
    for (const char* folder : {"/P", "/Q", "/R", "/S", "/T"}) {
        ASSERT_EQ(::mkdir((m_root + folder).c_str(), 0755), 0);
        for (const char* file : {"one", "two"}) {
            WriteFile(m_root + folder + "/" + file, folder);
            names[folder].push_back(file);
        }
    }
    for (auto& [folder, list] : names) std::sort(list.begin(), list.end());
    const auto listedNames = [&](const std::string& folder) {
        LocalItemList items;
        EXPECT_TRUE(m_drive.ListDirectory(folder, items)) << folder;
        std::vector<std::string> out;
        for (const LOCALITEM& item : items) out.push_back(item.name);
        std::sort(out.begin(), out.end());
        return out;
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        CCompressionPool pool(2);
        m_drive.SetCompressionPool(&pool);
        // Both threads take the large folders; the small ones wait their turn.
        m_drive.ListAhead({"/A", "/B"});
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pool.PeakRunning() < 2 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        m_drive.ListAhead({"/P", "/Q", "/R"});
        for (const char* folder : {"/P", "/Q", "/R"}) EXPECT_EQ(listedNames(folder), names[folder]) << folder;
        m_drive.ListAhead({"/S", "/T"});
        for (const char* folder : {"/S", "/T", "/A", "/B"}) EXPECT_EQ(listedNames(folder), names[folder]) << folder;
        m_drive.SetCompressionPool(nullptr);
    }
}

}  // namespace
