// The inotify watcher on real temporary folders. The 30 s delays run on an
// injected clock; the thread is woken for a pass instead of waited for.
#include "engines/watch/FilesystemWatcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "core/Configuration.h"
#include "core/Log.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

// Runs the folder watcher on real folders and compares what it queues, by path, action and order,
// with exact lists; the printer below makes failed comparisons readable. The test thread changes
// files while the watcher's own thread reads the events, and the two meet in the change queue or,
// for a vanished source, in SourceMissing and the event. Settle wakes the watcher until two more
// passes are counted, and Drain uses it to collect everything queued. Tests on the fixture add
// their items to an initialized watcher and then call Start. Delays pass there only when a test
// moves the fixture's clock.
std::ostream& operator<<(std::ostream& os, const FilesystemChange& c) {
    os << "(" << c.path;
    if (!c.newPath.empty()) os << " -> " << c.newPath;
    return os << ", " << c.action << ")";
}

namespace {

using nsRCDW::CFilesystemWatcher;
using testsupport::TempDir;
using testsupport::WaitFor;
using testsupport::WriteFile;

// A failed ASSERT leaves only this helper, not the test that called it: the test is marked as
// failed but runs on. The same holds for the other file helpers here.
void MakeDir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

void CreateEmpty(const std::string& path) {
    // O_EXCL makes the call fail if the name is already there, so success means a new file.
    // Nothing is written, which keeps the expected result to one addition without a modification.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
}

void Append(const std::string& path, const std::string& bytes) {
    // Without O_CREAT the file must exist already, so this can cause a modification but never an
    // addition.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

void Rename(const std::string& from, const std::string& to) {
    ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
}

// Every log line, for the tests that count the watcher's lines.
struct LogLines {
    // The callback gets this object's address as its context, so the object must stay where it is
    // until the destructor clears the callback.
    LogLines() { SetLogCallback(&LogLines::OnLog, this); }
    ~LogLines() { ClearLogCallback(); }
    static void OnLog(void* ctx, const char16_t* text, int) {
        auto* self = static_cast<LogLines*>(ctx);
        std::string narrow;
        // Keeps the low byte of each UTF-16 unit. That is enough for the ASCII texts the tests
        // search for; other characters come out changed.
        for (const char16_t* p = text; *p; ++p) narrow.push_back(static_cast<char>(*p));
        // The watcher's thread may log while the test thread is counting, so both sides take the
        // lock around the list.
        std::lock_guard<std::mutex> lock(self->m);
        self->lines.push_back(narrow);
    }
    // Counts lines that contain the text, not occurrences: a line holding it twice adds one.
    int Count(const std::string& part) {
        std::lock_guard<std::mutex> lock(m);
        int n = 0;
        for (const auto& l : lines) n += l.find(part) != std::string::npos;
        return n;
    }
    std::mutex m;
    std::vector<std::string> lines;
};

class WatcherTest : public ::testing::Test {
protected:
    // The watcher asks this function for the time, so adding to the clock member is how a test
    // lets a delay run out. The member is atomic because the watcher's thread can read it while
    // the test changes it.
    WatcherTest() : watcher([this] { return clock.load(); }) {}

    void SetUp() override {
        src = dir / "src";
        out = dir / "out";
        MakeDir(src);
        MakeDir(out);
        ASSERT_TRUE(watcher.Initialize(&changed));
    }

    // Lets the thread finish two whole passes from now: whatever the kernel
    // had queued by then has been read.
    void Settle() {
        // One more pass would not do: a pass already under way at this moment may have read the
        // kernel's queue before the latest file operation. With a start count of 7 the wait ends
        // at 9, and the pass counted last began after the call.
        const uint64_t start = watcher.PassesForTesting();
        ASSERT_TRUE(WaitFor([&] {
            watcher.WakeForTesting();
            return watcher.PassesForTesting() >= start + 2;
        }));
    }

    // The changes queued by now, oldest first, once at least `count` came
    // (a move out is reported once the thread has seen that nothing follows).
    std::vector<FilesystemChange> Drain(size_t count) {
        std::vector<FilesystemChange> got;
        // The result of the wait is not checked. If too few changes arrive, the short list is
        // returned and the caller's comparison fails, showing what did come.
        WaitFor([&] {
            FilesystemChange c;
            while (watcher.GetNextChange(c)) got.push_back(c);
            return got.size() >= count;
        });
        // Reaching the count is not the end: settling and reading once more also picks up surplus
        // changes, so an exact comparison catches duplicates and unexpected entries too.
        Settle();
        FilesystemChange c;
        while (watcher.GetNextChange(c)) got.push_back(c);
        return got;
    }

    TempDir dir;
    std::string src, out;
    // Declared before the watcher, as is the event, because members are destroyed in reverse
    // order: both outlive the watcher that holds a reference or pointer to them.
    std::atomic<int64_t> clock{1000000};
    platform::CEvent changed{false};
    CFilesystemWatcher watcher;
};

// One row of the table: `before` prepares the folders while no watcher for them exists, `act`
// makes the changes to be reported. The action numbers in this file are 1 for an addition, 2 for a
// modification, 3 for a removal, 4 for a rename and 5 for a rescan.
struct ChangeCase {
    const char* name;
    std::function<void(const std::string& src, const std::string& out)> before;
    std::function<void(const std::string& src, const std::string& out)> act;
    // Paths relative to src ("^" stands for the outside folder's path).
    std::vector<std::vector<std::string>> expected;  // {path, action} or {old, new, "4"}
};

// Each case gets its own folders and its own watcher, so neither leftover files nor late events
// can reach the next case. The fixture's watcher is not started here.
TEST_F(WatcherTest, ChangesInAFolderTree) {
    const auto none = [](const std::string&, const std::string&) {};
    const std::vector<ChangeCase> cases = {
        {"create", none, [](auto& s, auto&) { CreateEmpty(s + "/f"); }, {{"f", "1"}}},
        {"modify", [](auto& s, auto&) { WriteFile(s + "/f", "a"); },
         [](auto& s, auto&) { Append(s + "/f", "more"); }, {{"f", "2"}}},
        {"delete", [](auto& s, auto&) { WriteFile(s + "/f", "a"); },
         [](auto& s, auto&) { ASSERT_EQ(::unlink((s + "/f").c_str()), 0); }, {{"f", "3"}}},
        {"rename in a folder", [](auto& s, auto&) { WriteFile(s + "/f", "a"); },
         [](auto& s, auto&) { Rename(s + "/f", s + "/g"); }, {{"f", "g", "4"}}},
        {"rename across folders",
         [](auto& s, auto&) {
             MakeDir(s + "/a");
             MakeDir(s + "/b");
             WriteFile(s + "/a/f", "a");
         },
         [](auto& s, auto&) { Rename(s + "/a/f", s + "/b/f"); }, {{"a/f", "b/f", "4"}}},
        {"move out", [](auto& s, auto&) { WriteFile(s + "/f", "a"); },
         [](auto& s, auto& o) { Rename(s + "/f", o + "/f"); }, {{"f", "3"}}},
        {"move in", [](auto&, auto& o) { WriteFile(o + "/f", "a"); },
         [](auto& s, auto& o) { Rename(o + "/f", s + "/f"); }, {{"f", "1"}}},
        {"move a folder in",
         [](auto&, auto& o) {
             MakeDir(o + "/d");
             // The later rename of d brings x along without an event for x itself. The expected
             // addition of d/x therefore depends on the watcher looking into the arrived folder.
             WriteFile(o + "/d/x", "a");
         },
         [](auto& s, auto& o) { Rename(o + "/d", s + "/d"); }, {{"d", "1"}, {"d/x", "1"}}},
        {"renamed folder keeps its watch",
         [](auto& s, auto&) { MakeDir(s + "/d"); },
         [](auto& s, auto&) {
             Rename(s + "/d", s + "/e");
             // The file must be reported as e/y. A watch that still carried the folder's former
             // name would give d/y.
             CreateEmpty(s + "/e/y");
         },
         {{"d", "e", "4"}, {"e/y", "1"}}},
        {"moved-out folder is no longer watched",
         [](auto& s, auto&) { MakeDir(s + "/d"); },
         [](auto& s, auto& o) {
             Rename(s + "/d", o + "/d");
             CreateEmpty(o + "/d/y");
             // This file marks the end: it is made after the one in the moved folder, so once z
             // has been reported, a report about y would have been seen as well.
             CreateEmpty(s + "/z");
         },
         {{"d", "3"}, {"z", "1"}}},
        {"names holding a bar", [](auto& s, auto&) { WriteFile(s + "/a|b", "a"); },
         [](auto& s, auto&) { Rename(s + "/a|b", s + "/c|d"); }, {{"a|b", "c|d", "4"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const std::string s = root / "src", o = root / "out";
        MakeDir(s);
        MakeDir(o);
        c.before(s, o);
        CFilesystemWatcher w;
        // No event is passed; the loop below polls the queue instead.
        ASSERT_TRUE(w.Initialize(nullptr));
        ASSERT_TRUE(w.AddDirectory(s, false));
        ASSERT_TRUE(w.Start());
        c.act(s, o);
        std::vector<FilesystemChange> expected;
        for (const auto& e : c.expected) {
            // Three fields mean a rename: {"a/f", "b/f", "4"} becomes both full paths with
            // eFsChangeRenamed. Two fields leave the new path empty and take the number as the
            // action: {"f", "3"} becomes the removal of f.
            if (e.size() == 3) {
                expected.push_back({s + "/" + e[0], s + "/" + e[1], eFsChangeRenamed});
            } else {
                expected.push_back({s + "/" + e[0], {}, std::stoi(e[1])});
            }
        }
        std::vector<FilesystemChange> got;
        WaitFor([&] {
            FilesystemChange ch;
            while (w.GetNextChange(ch)) got.push_back(ch);
            return got.size() >= expected.size();
        });
        // Same steps as Settle, which works only on the fixture's watcher. They let surplus
        // changes arrive before the exact comparison.
        const uint64_t start = w.PassesForTesting();
        ASSERT_TRUE(WaitFor([&] {
            w.WakeForTesting();
            return w.PassesForTesting() >= start + 2;
        }));
        FilesystemChange ch;
        while (w.GetNextChange(ch)) got.push_back(ch);
        EXPECT_EQ(got, expected);
        // The watcher is shut down while its folders still exist. On an early return the order is
        // the same, as w is declared after root and so destroyed first.
        w.Uninitialize();
    }
}

TEST_F(WatcherTest, ANewTreeIsReportedWhole) {
    ASSERT_TRUE(watcher.AddDirectory(src, false));
    ASSERT_TRUE(watcher.Start());
    // The folders appear one after the other while the thread is running. Whether y is found by
    // listing x or by an event on x depends on timing.
    std::filesystem::create_directories(src + "/x/y");
    CreateEmpty(src + "/x/y/f");
    const std::vector<FilesystemChange> got = Drain(3);
    // The listing and the new watches may both see an entry; each is an addition.
    std::set<std::pair<std::string, int>> distinct;
    // The set drops repeated reports and the order, the two things that timing may change here. A
    // missing path or another action still fails.
    for (const auto& c : got) distinct.insert({c.path, c.action});
    const std::set<std::pair<std::string, int>> expected = {
        {src + "/x", 1}, {src + "/x/y", 1}, {src + "/x/y/f", 1}};
    EXPECT_EQ(distinct, expected);
    // The new folders are watched.
    CreateEmpty(src + "/x/y/g");
    // Compared as an exact list this time: the watch on y already stands, so the new file must
    // give one single addition.
    EXPECT_EQ(Drain(1), (std::vector<FilesystemChange>{{src + "/x/y/g", {}, 1}}));
}

TEST_F(WatcherTest, AFileWatchHearsOnlyItsFile) {
    WriteFile(src + "/f", "a");
    WriteFile(src + "/sibling", "a");
    MakeDir(src + "/sub");
    ASSERT_TRUE(watcher.AddFile(src + "/f", false));
    ASSERT_TRUE(watcher.Start());
    // This change and the next two must leave no trace in the result: a neighbour, a name that
    // merely begins like the watched one, and the same name one folder down.
    Append(src + "/sibling", "b");
    CreateEmpty(src + "/f2");
    CreateEmpty(src + "/sub/f");  // below the folder: not watched at all
    Append(src + "/f", "b");
    // An atomic save: a temporary file renamed over the watched one.
    WriteFile(src + "/.f.tmp", "new");
    Rename(src + "/.f.tmp", src + "/f");
    Rename(src + "/f", src + "/F");  // names compare exactly
    // A rename is reported if either end is the watched name: first f is the target, then the
    // source. The writing of the temporary file itself is not reported.
    EXPECT_EQ(Drain(3), (std::vector<FilesystemChange>{{src + "/f", {}, 2},
                                                       {src + "/.f.tmp", src + "/f", 4},
                                                       {src + "/f", src + "/F", 4}}));
}

TEST_F(WatcherTest, AnOverflowGivesARescanThirtySecondsLater) {
    ASSERT_TRUE(watcher.AddDirectory(src, false));
    ASSERT_TRUE(watcher.Start());
    watcher.InjectOverflowForTesting();
    // The overflow is seen, the item re-established, then started again.
    for (int i = 0; i < 3; ++i) Settle();
    CreateEmpty(src + "/lost");  // covered by the rescan
    // The delay must be exceeded, not just reached: at 1030000 nothing may be queued, and at
    // 1030001 the rescan comes.
    clock += 30000;
    Settle();
    FilesystemChange c;
    EXPECT_FALSE(watcher.GetNextChange(c)) << c;
    clock += 1;
    // The rescan names the watched folder itself, and the file made in between gets no entry of
    // its own.
    EXPECT_EQ(Drain(1), (std::vector<FilesystemChange>{{src, {}, 5}}));
    // Watched normally again.
    CreateEmpty(src + "/later");
    EXPECT_EQ(Drain(1), (std::vector<FilesystemChange>{{src + "/later", {}, 1}}));
}

TEST_F(WatcherTest, AnItemAddedWithRescanYieldsOneRescan) {
    ASSERT_TRUE(watcher.AddDirectory(src, true));
    ASSERT_TRUE(watcher.Start());
    Settle();
    // The clock has not moved since Start, so a rescan asked for when adding comes without the 30
    // s delay. Moving on by 60000 afterwards shows that it is not repeated.
    EXPECT_EQ(Drain(1), (std::vector<FilesystemChange>{{src, {}, 5}}));
    clock += 60000;
    Settle();
    FilesystemChange c;
    EXPECT_FALSE(watcher.GetNextChange(c)) << c;
}

TEST_F(WatcherTest, ASourceMissingAtAddNeverCountsAsMissing) {
    LogLines log;
    const std::string later = dir / "later";
    // Adding a folder that does not exist succeeds; the failure shows up only in the log once the
    // thread tries to open it.
    ASSERT_TRUE(watcher.AddDirectory(later, false));
    ASSERT_TRUE(watcher.Start());
    for (int i = 0; i < 3; ++i) Settle();
    EXPECT_FALSE(watcher.SourceMissing());
    // Three rounds of passes find the folder absent, yet the failure is logged a single time.
    EXPECT_EQ(log.Count("[FilesystemWatcherRDCW] [ERR] Failed to open handler for a directory"), 1);
    // Invalid-handler lines at most once a minute.
    EXPECT_EQ(log.Count("StartMonitoring:: Invalid handler for a directory."), 1);
    MakeDir(later);
    for (int i = 0; i < 3; ++i) Settle();
    // A folder that can be opened only later is reported by a rescan after the delay, which covers
    // whatever was put in it before its watch stood.
    clock += 30001;
    EXPECT_EQ(Drain(1), (std::vector<FilesystemChange>{{later, {}, 5}}));
    CreateEmpty(later + "/f");
    EXPECT_EQ(Drain(1), (std::vector<FilesystemChange>{{later + "/f", {}, 1}}));
    ASSERT_EQ(::unlink((later + "/f").c_str()), 0);
    ASSERT_EQ(::rmdir(later.c_str()), 0);
    // At least eight passes with the folder gone again. For a folder present when added, the
    // second failed reopening is enough to report it missing; here the answer must stay false.
    for (int i = 0; i < 4; ++i) Settle();
    EXPECT_FALSE(watcher.SourceMissing());
}

TEST_F(WatcherTest, AVanishedSourceIsMissingAtItsSecondFailure) {
    LogLines log;
    ASSERT_TRUE(watcher.AddDirectory(src, false));
    ASSERT_TRUE(watcher.Start());
    ASSERT_EQ(::rmdir(src.c_str()), 0);
    // First failed reopen: logged, not yet missing. Unwoken, the thread's
    // next pass is a whole second away.
    ASSERT_TRUE(WaitFor([&] { return log.Count("Failed to open handler for a directory") == 1; }));
    EXPECT_FALSE(watcher.SourceMissing());
    EXPECT_FALSE(changed.IsSet());
    ASSERT_TRUE(WaitFor([&] {
        watcher.WakeForTesting();
        return watcher.SourceMissing();
    }));
    // The missing state sets the event too, so a host waiting on it wakes up although no change
    // was queued. The second failure adds no log line.
    EXPECT_TRUE(changed.IsSet());
    EXPECT_EQ(log.Count("Failed to open handler for a directory"), 1);
}

TEST_F(WatcherTest, MissingWarningsOffWhenTheTunableIsZero) {
    // Loaded before Start, so the value is in place before the thread can meet a failure.
    ASSERT_TRUE(LoadConfiguration(R"({"RemoteBackupWarnMissingLevel":0})"));
    ASSERT_TRUE(watcher.AddDirectory(src, false));
    ASSERT_TRUE(watcher.Start());
    ASSERT_EQ(::rmdir(src.c_str()), 0);
    // At least ten passes, well beyond the second failure that would otherwise mark the source as
    // missing.
    for (int i = 0; i < 5; ++i) Settle();
    ResetConfigurationForTesting();
    EXPECT_FALSE(watcher.SourceMissing());
}

TEST_F(WatcherTest, TwoItemsOnAFolderOneStopped) {
    MakeDir(src + "/sub");
    ASSERT_TRUE(watcher.AddDirectory(src, false));
    ASSERT_TRUE(watcher.AddDirectory(src + "/sub", false));
    ASSERT_TRUE(watcher.Start());
    CreateEmpty(src + "/sub/a");
    // Both items see it; the same change waiting twice in a row is one.
    EXPECT_EQ(Drain(1), (std::vector<FilesystemChange>{{src + "/sub/a", {}, 1}}));

    ASSERT_TRUE(watcher.StopMonitoring(src + "/sub"));
    // Gives the thread two passes after the stop before the items are counted.
    Settle();
    EXPECT_EQ(watcher.ItemCountForTesting(), 1u);
    // The watch they shared still serves the other.
    CreateEmpty(src + "/sub/b");
    EXPECT_EQ(Drain(1), (std::vector<FilesystemChange>{{src + "/sub/b", {}, 1}}));
    // Nothing left on that mount: a second stop has nothing started to stop.
    EXPECT_TRUE(watcher.StopMonitoring(out));
}

TEST_F(WatcherTest, OutOfWatchesFallsBackToRescans) {
    LogLines log;
    MakeDir(src + "/a");
    MakeDir(src + "/b");
    // Three folders, src, a and b, need a watch each, so a limit of 2 runs out within this one
    // item.
    watcher.SetWatchLimitForTesting(2);
    ASSERT_TRUE(watcher.AddDirectory(src, false));
    ASSERT_TRUE(watcher.Start());
    CreateEmpty(src + "/f");
    Settle();
    FilesystemChange c;
    // The new file gives no change of its own: without a full set of watches the item is served by
    // rescans alone.
    EXPECT_FALSE(watcher.GetNextChange(c)) << c;
    EXPECT_EQ(log.Count("Out of inotify watches"), 1);
    // The rescans repeat, unlike the single one after an overflow: each step of 30001 brings
    // exactly one. The second round also shows that the log line is not written again.
    for (int round = 0; round < 2; ++round) {
        clock += 30001;
        EXPECT_EQ(Drain(1), (std::vector<FilesystemChange>{{src, {}, 5}}));
    }
    EXPECT_EQ(log.Count("Out of inotify watches"), 1);
}

TEST_F(WatcherTest, StoppedAndStartedAgainRescans) {
    ASSERT_TRUE(watcher.AddDirectory(src, false));
    ASSERT_TRUE(watcher.Start());
    ASSERT_TRUE(watcher.StopMonitoring());
    EXPECT_FALSE(watcher.m_bStarted);
    CreateEmpty(src + "/while-stopped");
    // Nothing was watched when the file was made, so its addition is lost. The restart makes up
    // for it with one rescan of the folder, again after the delay.
    ASSERT_TRUE(watcher.Start());
    for (int i = 0; i < 3; ++i) Settle();
    clock += 30001;
    EXPECT_EQ(Drain(1), (std::vector<FilesystemChange>{{src, {}, 5}}));
}

// Uses no fixture, because WatcherTest would initialize its watcher in SetUp.
TEST(WatcherUninitialized, EveryCallFails) {
    CFilesystemWatcher w;
    FilesystemChange c;
    EXPECT_FALSE(w.AddDirectory("/tmp", false));
    EXPECT_FALSE(w.AddFile("/tmp/x", false));
    EXPECT_FALSE(w.Start());
    EXPECT_FALSE(w.GetNextChange(c));
    EXPECT_FALSE(w.StopMonitoring("/"));
    EXPECT_FALSE(w.StopMonitoring());
}

TEST_F(WatcherTest, UnusablePathsAreRefused) {
    EXPECT_FALSE(watcher.AddDirectory("", false));
    EXPECT_FALSE(watcher.AddFile("", false));
    // A file is watched through its folder, so the path needs a slash and a name after it: this
    // one lacks the folder part, the next one the name. The final count shows that a refused call
    // leaves no item behind.
    EXPECT_FALSE(watcher.AddFile("noslash", false));
    EXPECT_FALSE(watcher.AddFile(src + "/", false));
    EXPECT_EQ(watcher.ItemCountForTesting(), 0u);
}

}  // namespace
