#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/Log.h"
#include "core/Security.h"
#include "core/Utils.h"
#include "platform/NamedMutex.h"
#include "platform/Text.h"
#include "support/CapturedCallbacks.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

using platform::CNamedMutex;
using platform::MutexWait;
using testsupport::CapturedCallbacks;
using testsupport::RunInChild;
using testsupport::Signal;
using testsupport::TempDir;
using testsupport::ReadFile;
using testsupport::WaitForChild;
using testsupport::WaitForChildOrKill;

namespace {

// A folder that cannot be opened gives an empty set, just like an empty one, so a caller cannot
// tell the two apart.
std::set<std::string> List(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.insert(n);
        }
        ::closedir(d);
    }
    return names;
}

// The mask 07777 keeps the sticky bit beside the permission bits, so a shared folder reads as
// 01777. A path that stat cannot reach gives 0, which differs from the modes expected in these
// tests.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

constexpr uid_t kOther = 65534;  // nobody

// A child process that takes a global mutex and owns it until Leave(). A
// child that cannot take it (or whose before() fails) says so at once.
class ChildHolder {
public:
    // Blocks until the child has reported, so Owns() is settled once the constructor returns.
    // before() runs in the child ahead of the mutex being created, and its nonzero result becomes
    // the exit code.
    explicit ChildHolder(const std::string& name, const std::function<int()>& before = {}) {
        m_pid = RunInChild([&] {
            int rc = before ? before() : 0;
            std::unique_ptr<CNamedMutex> m;
            if (rc == 0) {
                m = CreateGlobalMutex(name);
                if (!m || m->Wait() != MutexWait::kOwned) rc = 1;
            }
            // Sent in both outcomes, because the parent's constructor waits for one character
            // whatever happened.
            m_ready.Send(rc == 0 ? '!' : 'x');
            // Only an owner waits here, which matches Leave(): it sends only when m_owned is set.
            // There is no explicit release; the handle is destroyed as the lambda ends.
            if (rc == 0) m_go.Receive();
            return rc;
        });
        m_owned = m_pid > 0 && m_ready.Receive() == '!';
    }
    ~ChildHolder() { Leave(); }
    ChildHolder(const ChildHolder&) = delete;
    ChildHolder& operator=(const ChildHolder&) = delete;

    bool Owns() const { return m_owned; }
    // The child's exit code.
    int Leave() {
        // A second call, such as the destructor's after a test has called Leave() itself, returns
        // -1 and does not wait for the same pid again.
        if (m_pid <= 0) return -1;
        if (m_owned) m_go.Send();
        const int rc = WaitForChild(m_pid);
        m_pid = -1;
        return rc;
    }

private:
    Signal m_ready, m_go;
    pid_t m_pid = -1;
    bool m_owned = false;
};

// Lock folders in a temporary folder; the test's names carry the pid so
// that runs never meet.
class NamedMutexTest : public ::testing::Test {
protected:
    // The mutex code does not create folders that are set this way (a later test sets a missing
    // one and gets "No such file or directory"), so both are made here first.
    void SetUp() override {
        m_global = m_dir / "global";
        m_local = m_dir / "local";
        ASSERT_EQ(::mkdir(m_global.c_str(), 0777), 0);
        ASSERT_EQ(::mkdir(m_local.c_str(), 0700), 0);
        platform::SetNamedMutexFoldersForTesting(m_global, m_local);
    }
    void TearDown() override { platform::SetNamedMutexFoldersForTesting("", ""); }

    // The prefix "Global\" has 7 characters, which the substr(7) calls in this file cut off to get
    // the lock file's base name. The pid is the calling process's: a child that must meet its
    // parent has to be handed the finished name, since calling Name() itself would give another
    // one.
    static std::string Name(const char* base) {
        return std::string("Global\\Test.") + base + "." + std::to_string(::getpid());
    }

    TempDir m_dir;
    std::string m_global, m_local;
};

}  // namespace

// The holder leaves without releasing: by exiting, or by being killed.
class HolderEnd : public NamedMutexTest, public ::testing::WithParamInterface<bool> {};

// In both variants the child ends while it owns the mutex. The parent must time out as long as the
// holder lives and then get a plain kOwned, so a mutex left by a dead process is reported like one
// that was released.
TEST_P(HolderEnd, SecondProcessWaitsUntilHolderIsGone) {
    const bool kill = GetParam();
    const std::string name = Name(kill ? "killed" : "exited");
    Signal ready, go;
    const pid_t holder = RunInChild([&] {
        auto m = CreateGlobalMutex(name);
        if (!m || m->Wait() != MutexWait::kOwned) return 1;
        ready.Send();
        go.Receive();
        return 0;  // leaves owning it
    });
    ASSERT_GT(holder, 0);
    ASSERT_EQ(ready.Receive(), '!');

    bool existed = false;
    // Creating only opens a handle. existed tells that the child's mutex was found, and the parent
    // owns nothing until a Wait succeeds.
    auto m = CNamedMutex::Create(name, true, &existed);
    ASSERT_TRUE(m);
    EXPECT_TRUE(existed);
    EXPECT_EQ(m->Wait(200), MutexWait::kTimeout);
    if (kill) {
        ::kill(holder, SIGKILL);
        // The child ended by a signal and has no exit code of its own, hence -1.
        EXPECT_EQ(WaitForChild(holder), -1);
    } else {
        go.Send();
        EXPECT_EQ(WaitForChild(holder), 0);
    }
    // A limit of 20 seconds instead of an endless wait: a mutex that stayed locked would fail the
    // test, not hang it.
    EXPECT_EQ(m->Wait(20000), MutexWait::kOwned);
    EXPECT_TRUE(m->Release());
}

INSTANTIATE_TEST_SUITE_P(NamedMutex, HolderEnd, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Killed" : "Exited"; });

// Follows one name through its life: ENOENT before it is created, present while some process has a
// handle, and gone once the last handle is closed.
TEST_F(NamedMutexTest, ExistsWhileAnyProcessHasAHandle) {
    const std::string name = Name("exists");
    int error = 0;
    EXPECT_FALSE(CNamedMutex::Open(name, &error));
    EXPECT_EQ(error, ENOENT);

    Signal ready, go;
    const pid_t child = RunInChild([&] {
        bool existed = true;
        auto m = CreateGlobalMutex(name);
        auto again = CNamedMutex::Create(name, true, &existed);
        if (!m || !again || !existed) return 1;  // a second handle in one process finds the first
        ready.Send();
        go.Receive();
        return 0;
    });
    ASSERT_GT(child, 0);
    ASSERT_EQ(ready.Receive(), '!');
    // The handle returned here is a temporary that closes at the end of the statement, so it does
    // not keep the name alive for the later checks.
    EXPECT_TRUE(CNamedMutex::Open(name));
    bool existed = false;
    auto m = CNamedMutex::Create(name, true, &existed);
    ASSERT_TRUE(m);
    EXPECT_TRUE(existed);
    // Not owned by anyone: existing is not holding.
    EXPECT_EQ(m->Wait(0), MutexWait::kOwned);
    EXPECT_TRUE(m->Release());
    // The parent's handle goes first, so that the child's exit closes the last one and the Open
    // after it finds nothing.
    m.reset();
    go.Send();
    EXPECT_EQ(WaitForChild(child), 0);
    EXPECT_FALSE(CNamedMutex::Open(name));

    // existed is still true from the earlier Create, so the check below also shows that it is
    // written for a new name.
    m = CNamedMutex::Create(name, true, &existed);
    ASSERT_TRUE(m);
    EXPECT_FALSE(existed);
}

// Holds are counted per owner thread across its handles: two waits on mine and one on sameThread
// make three, so three releases are needed before another thread gets in. step keeps the two
// threads in order: 1 after the first blocked wait, 2 after two releases, 3 after the second
// blocked wait.
TEST_F(NamedMutexTest, OwnerThreadReentersOthersWaitForLastRelease) {
    const std::string name = Name("recursion");
    auto mine = CreateGlobalMutex(name);
    ASSERT_TRUE(mine);
    ASSERT_EQ(mine->Wait(), MutexWait::kOwned);
    EXPECT_EQ(mine->Wait(0), MutexWait::kOwned);
    auto sameThread = CreateGlobalMutex(name);
    ASSERT_TRUE(sameThread);
    EXPECT_EQ(sameThread->Wait(0), MutexWait::kOwned);  // any handle of the owner thread re-enters

    std::atomic<int> step{0};
    std::atomic<bool> otherReleaseRefused{false}, blockedWhileTaken{false}, gotItAfterLast{false};
    std::thread other([&] {
        auto h = CreateGlobalMutex(name);
        // A thread that owns nothing is refused the release, and the timeout that follows shows
        // that the owner's holds were not touched.
        otherReleaseRefused = !h->Release();
        bool blocked = h->Wait(50) == MutexWait::kTimeout;
        step = 1;
        while (step != 2) std::this_thread::yield();
        blocked = blocked && h->Wait(50) == MutexWait::kTimeout;  // two of three released
        blockedWhileTaken = blocked;
        // Set before the long wait, because the main thread makes the last release only after it
        // has seen 3.
        step = 3;
        gotItAfterLast = h->Wait(20000) == MutexWait::kOwned;
        h->Release();
    });
    while (step != 1) std::this_thread::yield();
    EXPECT_TRUE(mine->Release());
    EXPECT_TRUE(sameThread->Release());
    step = 2;
    while (step != 3) std::this_thread::yield();
    EXPECT_TRUE(mine->Release());
    other.join();
    EXPECT_TRUE(otherReleaseRefused);
    EXPECT_TRUE(blockedWhileTaken);
    EXPECT_TRUE(gotItAfterLast);
    EXPECT_FALSE(mine->Release());  // no longer the owner
}

// Each thread opens a handle of its own, so exclusion has to work between separate handles within
// one process and not just between processes.
TEST_F(NamedMutexTest, ThreadsOfOneProcessExcludeEachOther) {
    const std::string name = Name("threads");
    int counter = 0;  // guarded by the named mutex only
    constexpr int kThreads = 4, kRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            auto m = CreateGlobalMutex(name);
            for (int i = 0; i < kRounds; ++i) {
                if (m->Wait() != MutexWait::kOwned) return;
                // The yield between reading and writing counter invites another thread in. If two
                // threads were inside together, both could read 5 and both write 6, and the total
                // would end below 4 * 200 = 800.
                const int seen = counter;
                std::this_thread::yield();
                counter = seen + 1;
                m->Release();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, kThreads * kRounds);
}

// m is held twice when it is destroyed, so closing must give up both holds, not one. keep was
// opened before that, so the thread waits on the same mutex and not on one made afresh.
TEST_F(NamedMutexTest, ClosingAHandleGivesUpItsHolds) {
    const std::string name = Name("close");
    auto m = CreateGlobalMutex(name);
    auto keep = CreateGlobalMutex(name);
    ASSERT_EQ(m->Wait(), MutexWait::kOwned);
    ASSERT_EQ(m->Wait(), MutexWait::kOwned);
    m.reset();
    std::atomic<bool> got{false};
    // The wait and the release share one thread because ownership belongs to the thread, not to
    // the handle.
    std::thread([&] { got = keep->Wait(5000) == MutexWait::kOwned && keep->Release(); }).join();
    EXPECT_TRUE(got);
}

// A leading dot, slashes, backslashes, percent signs and zero bytes become % and two hex digits,
// so what is left cannot act as a path. For "Global\..\..\etc\passwd" the prefix is dropped, the
// first dot turns into %2E, the later dots stay, and each backslash turns into %5C.
TEST_F(NamedMutexTest, HostileNamesStayInsideTheirFolder) {
    struct Case {
        std::string name;
        // False for "Local\" names and for names without a prefix, which share the local folder.
        // Just one prefix is taken off: in "Global\Global\x" the second stays as part of the name.
        bool global;
        std::string file;  // the lock file's exact name
    };
    // The name with a zero byte is built with its length, 9 (6 for "Local\" and 3 for the rest),
    // since a plain literal would end at the zero.
    const std::vector<Case> cases = {
        {"Global\\..\\..\\etc\\passwd", true, "%2E.%5C..%5Cetc%5Cpasswd.lock"},
        {"Global\\../../x", true, "%2E.%2F..%2Fx.lock"},
        {"Global\\.", true, "%2E.lock"},
        {"Global\\..", true, "%2E..lock"},
        {"Local\\a/b", false, "a%2Fb.lock"},
        {"Local\\.hidden", false, "%2Ehidden.lock"},
        {"/etc/shadow", false, "%2Fetc%2Fshadow.lock"},
        {"Global\\Global\\x", true, "Global%5Cx.lock"},
        {std::string("Local\\a\0b", 9), false, "a%00b.lock"},
        {"Global\\100%", true, "100%25.lock"},
        {"Global\\Ferrowick.Mutex.Profile.{ABF63B2B-70A5-420F-9DA4-359F63873D9A}", true,
         "Ferrowick.Mutex.Profile.{ABF63B2B-70A5-420F-9DA4-359F63873D9A}.lock"},
    };
    const std::set<std::string> outside = List(m_dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string folder = c.global ? m_global : m_local;
        EXPECT_EQ(platform::NamedMutexLockPath(c.name), folder + "/" + c.file);
        auto m = CNamedMutex::Create(c.name, true);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->Wait(0), MutexWait::kOwned);
        EXPECT_TRUE(m->Release());
        EXPECT_TRUE(PathExists(folder + "/" + c.file));
    }
    EXPECT_EQ(List(m_dir.path()), outside);  // nothing landed beside the two folders
    EXPECT_EQ(List("/etc").count("passwd.lock"), 0u);
}

TEST_F(NamedMutexTest, RefusedNames) {
    int error = 0;
    // A bare prefix leaves nothing to name a lock file with, so there is no handle and the reason
    // comes back through the last argument.
    EXPECT_FALSE(CNamedMutex::Create("Global\\", true, nullptr, &error));
    EXPECT_EQ(error, EINVAL);
    EXPECT_FALSE(CNamedMutex::Create("", true, nullptr, &error));
    EXPECT_EQ(error, EINVAL);
}

// A name too long for a file name keeps a prefix and ends in a hash of the
// whole name; it stays in its folder and still excludes other processes.
TEST_F(NamedMutexTest, LongNamesAreCutAndHashed) {
    // The accented letter is two bytes, so its escape takes 6 characters. "Profil-" uses 7 of the
    // 183 characters that may be kept, which leaves 176: room for 58 byte escapes (174
    // characters), or 29 letters. The kept prefix is therefore 181 characters long, not 183.
    std::string accents, escapes;
    for (int i = 0; i < 60; ++i) accents += "\xC3\xA9";
    for (int i = 0; i < 29; ++i) escapes += "%C3%A9";
    struct Case {
        std::string name;
        std::string file;
    };
    // Up to 200 characters the name is used whole. At 201 the first 183 are kept and followed by
    // "~" and 16 hex digits, which makes 200 again before ".lock" is added.
    const std::vector<Case> cases = {
        {"Global\\" + std::string(200, 'a'), std::string(200, 'a') + ".lock"},
        {"Global\\" + std::string(201, 'a'), std::string(183, 'a') + "~9A253EDA0CE95884.lock"},
        {"Global\\" + std::string(300, 'a'), std::string(183, 'a') + "~EE7717EBA7A17E21.lock"},
        // The cut never splits the escape of a byte.
        {"Global\\Profil-" + accents, "Profil-" + escapes + "~05482668CF2E3F86.lock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(platform::NamedMutexLockPath(c.name), m_global + "/" + c.file);
        // The child owns the mutex before the parent opens it, so the timeout below shows that
        // both processes arrive at the same lock file from the long name.
        ChildHolder holder(c.name);
        ASSERT_TRUE(holder.Owns());
        auto m = CreateGlobalMutex(c.name);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->Wait(100), MutexWait::kTimeout);
        EXPECT_EQ(holder.Leave(), 0);
        EXPECT_EQ(m->Wait(20000), MutexWait::kOwned);
        EXPECT_TRUE(m->Release());
        EXPECT_TRUE(PathExists(m_global + "/" + c.file));
    }
    EXPECT_EQ(List(m_dir.path()), (std::set<std::string>{"global", "local"}));
    // The two names differ in their last character alone, far behind the cut, so it is the hash
    // that keeps their files apart.
    EXPECT_NE(platform::NamedMutexLockPath("Global\\" + std::string(300, 'a')),
              platform::NamedMutexLockPath("Global\\" + std::string(299, 'a') + "b"));
}

TEST_F(NamedMutexTest, EveryoneMayOpenGlobalMutexFiles) {
    auto everyone = CreateGlobalMutex(Name("everyone"));
    ASSERT_TRUE(everyone);
    const std::string lock = platform::NamedMutexLockPath(Name("everyone"));
    // Exactly 0666 is expected, which leaves no room for a umask: 022 would turn it into 0644.
    EXPECT_EQ(ModeOf(lock), 0666u);
    // With false as the second argument the file is for its owner alone, even though the name is a
    // global one.
    auto own = CNamedMutex::Create(Name("own"), false);
    ASSERT_TRUE(own);
    EXPECT_EQ(ModeOf(platform::NamedMutexLockPath(Name("own"))), 0600u);
}

// The lock object holds the mutex until the inner block closes. The probes run in threads of their
// own, because the owner thread would re-enter and not find it taken.
TEST_F(NamedMutexTest, TakingPatternHoldsForItsScope) {
    const std::string name = Name("pattern");
    {
        CGlobalMutexLock lock(name);
        EXPECT_TRUE(lock.IsOwned());
        std::atomic<bool> blocked{false};
        std::thread([&] { blocked = CreateGlobalMutex(name)->Wait(50) == MutexWait::kTimeout; }).join();
        EXPECT_TRUE(blocked);
    }
    std::atomic<bool> free{false};
    std::thread([&] {
        auto m = CreateGlobalMutex(name);
        free = m->Wait(0) == MutexWait::kOwned && m->Release();
    }).join();
    EXPECT_TRUE(free);
}

TEST_F(NamedMutexTest, TakingPatternGoesOnWithoutAHandleAndSaysSoOnce) {
    // The global folder does not exist, so the mutex cannot be created in either round. Both
    // rounds must go on unowned, and the second must not log again for the same name.
    platform::SetNamedMutexFoldersForTesting(m_dir / "missing", m_local);
    // A name of its own, so that a repeated run logs again.
    static int run = 0;
    const std::string name = Name("unguarded") + "." + std::to_string(++run);
    CapturedCallbacks captured;
    SetLogCallback(&CapturedCallbacks::OnLog, &captured);
    for (int i = 0; i < 2; ++i) {
        CGlobalMutexLock lock(name);
        EXPECT_FALSE(lock.IsOwned());
    }
    ResetLogForTesting();
    const auto logs = captured.TakeLogs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, 2);
    EXPECT_EQ(logs[0].text, platform::Utf8ToUtf16Lenient("The lock file " + (m_dir / "missing/") + name.substr(7) +
                                                         ".lock cannot be used (No such file or directory); the "
                                                         "work it guards goes on without it"));
}

// The default folders under stand-ins for "/run" and "/run/lock": "run"
// (root's, 0755, as the real one) and "run/lock" (01777, open to all).
class DefaultFolders : public NamedMutexTest {
protected:
    void SetUp() override {
        NamedMutexTest::SetUp();
        // The skip leaves SetUp at this point, but TearDown still runs, so TearDown must not
        // depend on the folders made below.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to stand for the system folders";
        ASSERT_EQ(::chmod(m_dir.path().c_str(), 0755), 0);
        m_run = m_dir / "run";
        m_lock = m_run + "/lock";
        ASSERT_EQ(::mkdir(m_run.c_str(), 0755), 0);
        // mkdir's mode is reduced by the umask, so the exact 01777 is set by a separate chmod.
        ASSERT_EQ(::mkdir(m_lock.c_str(), 0), 0);
        ASSERT_EQ(::chmod(m_lock.c_str(), 01777), 0);
        platform::SetNamedMutexFoldersForTesting("", "");
        platform::SetNamedMutexSystemFoldersForTesting(m_run, m_lock);
    }
    void TearDown() override {
        platform::SetNamedMutexSystemFoldersForTesting("", "");
        NamedMutexTest::TearDown();
    }

    // Runs body in a child of the other account (XDG_RUNTIME_DIR as given,
    // unset when null); its exit code.
    static int AsOther(const char* runtime, const std::function<int()>& body) {
        // The change of account and of environment happens in the child, so the test process stays
        // root and keeps its own variables.
        const pid_t child = RunInChild([&] {
            // The group has to change first: after setuid the process is no longer root and setgid
            // would be refused. 90 lies apart from the small codes that the bodies return, so a
            // failed switch can be told from a failed check.
            if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) return 90;
            if (runtime) {
                ::setenv("XDG_RUNTIME_DIR", runtime, 1);
            } else {
                ::unsetenv("XDG_RUNTIME_DIR");
            }
            return body();
        });
        return WaitForChildOrKill(child);
    }

    std::string m_run, m_lock;
};

// The parent is 0755, so other accounts can pass through but not add to it. Inside, global is open
// to all with the sticky bit, which stops accounts from removing each other's files, and local-0,
// named after root's uid, is for root alone.
TEST_F(DefaultFolders, RootsFoldersLieUnderAParentOnlyRootMakes) {
    auto g = CreateGlobalMutex(Name("made"));
    auto l = CNamedMutex::Create("Local\\Test.made", false);
    ASSERT_TRUE(g);
    ASSERT_TRUE(l);
    EXPECT_EQ(platform::NamedMutexLockPath(Name("made")), m_run + "/Quillmere/global/" + Name("made").substr(7) + ".lock");
    EXPECT_EQ(platform::NamedMutexLockPath("Local\\Test.made"), m_run + "/Quillmere/local-0/Test.made.lock");
    EXPECT_EQ(ModeOf(m_run + "/Quillmere"), 0755u);
    EXPECT_EQ(ModeOf(m_run + "/Quillmere/global"), 01777u);
    EXPECT_EQ(ModeOf(m_run + "/Quillmere/local-0"), 0700u);
    // XDG_RUNTIME_DIR plays no part for root.
    ::setenv("XDG_RUNTIME_DIR", m_dir.path().c_str(), 1);
    EXPECT_EQ(platform::NamedMutexLockPath("x"), m_run + "/Quillmere/local-0/x.lock");
    ::unsetenv("XDG_RUNTIME_DIR");
}

// Three ways in which the folder tree can be in place already without being root's own. Neither a
// global nor a local mutex may then be created in it.
TEST_F(DefaultFolders, ALinkOrAFolderOfAnotherAccountIsRefused) {
    struct Case {
        const char* label;
        // Returns void because the ASSERT macros leave their function with a plain return. A
        // failure therefore ends the lambda and not the test.
        std::function<void(const std::string& parent)> make;
    };
    const Case cases[] = {
        {"parent is a link", [&](const std::string& parent) {
             ASSERT_EQ(::mkdir((m_dir / "real").c_str(), 0755), 0);
             ASSERT_EQ(::symlink((m_dir / "real").c_str(), parent.c_str()), 0);
         }},
        {"parent of another account", [](const std::string& parent) {
             ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
             ASSERT_EQ(::chown(parent.c_str(), kOther, kOther), 0);
         }},
        {"folders of another account", [](const std::string& parent) {
             // The parent is root's own in this case, so the refusal has to come from looking at
             // the owner of the folders inside it.
             ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
             for (const char* sub : {"/global", "/local-0"}) {
                 ASSERT_EQ(::mkdir((parent + sub).c_str(), 0777), 0);
                 ASSERT_EQ(::chown((parent + sub).c_str(), kOther, kOther), 0);
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string parent = m_run + "/Quillmere";
        c.make(parent);
        int error = 0;
        EXPECT_FALSE(CreateGlobalMutex(Name("refused")));
        EXPECT_FALSE(CNamedMutex::Create("Local\\Test.refused", false, nullptr, &error));
        EXPECT_EQ(error, EPERM);
        // In the link case this shows that nothing was made in the link's target; in the other
        // cases "real" does not exist and the list is empty anyway.
        EXPECT_TRUE(List(m_dir / "real").empty());
        // rm takes away the link and not what it points to, so the target is named as well. The
        // next case needs both places free.
        ASSERT_EQ(std::system(("rm -rf '" + parent + "' '" + (m_dir / "real") + "'").c_str()), 0);
    }
}

// What another account can do first in places open to it (the old lock
// folders in "/run/lock", the parent in "/run") neither stops root's
// mutexes nor their exclusion of a second process.
TEST_F(DefaultFolders, TakeOversByAnotherAccountLeaveRootsExclusion) {
    struct Case {
        const char* label;
        // Returns 0 when things stand as the case needs them. The last case turns the result of
        // mkdir round, because there the other account must fail: it has no right to write in
        // "run".
        std::function<int()> takeOver;
    };
    const std::string lock = m_lock;
    const std::string run = m_run;
    const Case cases[] = {
        {"its folder where root's own one went",
         [lock] { return ::mkdir((lock + "/Quillmere-0").c_str(), 0777) == 0 ? 0 : 1; }},
        {"a file where the shared folder went",
         [lock] {
             const int fd = ::open((lock + "/Quillmere").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
             if (fd < 0) return 1;
             ::close(fd);
             return 0;
         }},
        {"the parent made first",
         [run] { return ::mkdir((run + "/Quillmere").c_str(), 0777) == 0 ? 1 : 0; }},  // refused
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(AsOther(nullptr, c.takeOver), 0);
        // A new suffix for each case gives new names, so no case works with a lock file left by an
        // earlier one.
        const std::string suffix = std::to_string(++n);
        for (const std::string& name : {Name("backup") + suffix, "Local\\Test.backup" + suffix}) {
            SCOPED_TRACE(name);
            ChildHolder holder(name);
            ASSERT_TRUE(holder.Owns());
            auto m = CNamedMutex::Create(name, true);
            ASSERT_TRUE(m);
            // The child holds the mutex, so a timeout here proves that both processes still use
            // one lock file after the takeover.
            EXPECT_EQ(m->Wait(0), MutexWait::kTimeout);
            EXPECT_EQ(holder.Leave(), 0);
            EXPECT_EQ(m->Wait(20000), MutexWait::kOwned);
            EXPECT_TRUE(m->Release());
        }
    }
}

// Another account: root's shared folder only when root made it as it
// should be, else its own folder; its own names in $XDG_RUNTIME_DIR when that
// is its own, else in its per-uid folder.
TEST_F(DefaultFolders, FoldersOfAnotherAccount) {
    const std::string uid = std::to_string(kOther);
    const std::string runtime = m_dir / "runtime";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    // Ownership decides whether the runtime folder is used: this one belongs to the account, while
    // the third case names "run", which is root's, and so falls back to the per-uid folder.
    ASSERT_EQ(::chown(runtime.c_str(), kOther, kOther), 0);
    const std::string own = m_lock + "/Quillmere-" + uid;
    struct Case {
        const char* label;
        mode_t sharedMode;   // 0: root made no shared folder
        const char* xdg;     // XDG_RUNTIME_DIR
        std::string global;  // the folder of a "Global\" name
        std::string local;
    };
    const Case cases[] = {
        {"root's shared folder, runtime folder", 01777, runtime.c_str(), m_run + "/Quillmere/global",
         runtime + "/Quillmere"},
        {"no shared folder, no runtime folder", 0, nullptr, own, own},
        {"shared folder not sticky, runtime folder of root", 0777, m_run.c_str(), own, own},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The folders of the previous case go first. The shared folder from the first case would
        // otherwise still be found in the second, which expects none.
        ASSERT_EQ(std::system(("rm -rf '" + m_run + "/Quillmere' '" + own + "' '" + runtime + "/Quillmere'").c_str()), 0);
        if (c.sharedMode) {
            ASSERT_EQ(::mkdir((m_run + "/Quillmere").c_str(), 0755), 0);
            ASSERT_EQ(::mkdir((m_run + "/Quillmere/global").c_str(), 0), 0);
            ASSERT_EQ(::chmod((m_run + "/Quillmere/global").c_str(), c.sharedMode), 0);
        }
        const std::string global = c.global, local = c.local;
        // The child reports by exit code: 1 or 2 for a wrong lock path, 3 for a mutex that was not
        // created or taken, 4 for a wrong mode of the local folder. A failure thus names its step.
        EXPECT_EQ(AsOther(c.xdg, [&] {
                      const std::string name = Name("other");
                      if (platform::NamedMutexLockPath(name) != global + "/" + name.substr(7) + ".lock") return 1;
                      if (platform::NamedMutexLockPath("Local\\x") != local + "/x.lock") return 2;
                      auto g = CreateGlobalMutex(name);
                      auto l = CNamedMutex::Create("Local\\x", false);
                      if (!g || g->Wait(0) != MutexWait::kOwned || !l || l->Wait(0) != MutexWait::kOwned) return 3;
                      return ModeOf(local) == 0700u ? 0 : 4;
                  }),
                  0);
    }
    // Its per-uid folder made first by someone else is refused.
    ASSERT_EQ(std::system(("rm -rf '" + own + "'").c_str()), 0);
    // Root makes the folder here, so its owner is not the account that asks, and Create must give
    // EPERM instead of using it.
    ASSERT_EQ(::mkdir(own.c_str(), 0777), 0);
    EXPECT_EQ(AsOther(nullptr, [] {
                  int error = 0;
                  return !CNamedMutex::Create("Local\\x", false, nullptr, &error) && error == EPERM ? 0 : 1;
              }),
              0);
}

// Another account holding the shared folder's guard file delays only the
// opening of a shared name: other names open, and held ones are released.
TEST_F(NamedMutexTest, AHeldGuardFileBlocksNothingElse) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process of another account";
    ASSERT_EQ(::chmod(m_dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(m_global.c_str(), 01777), 0);
    // A thread holds a mutex before the guard file is taken, and releases
    // it (and opens another) once the guard is held and waited for.
    std::atomic<bool> proceed{false};
    // Counts the steps of the thread below: 1 when it holds its mutex, then one each for opening
    // another name, releasing, and closing the handle. A failed open or release leaves the count
    // below 4.
    std::atomic<int> done{0};
    std::thread others([&] {
        auto held = CNamedMutex::Create("Local\\Test.held", false);
        if (!held || held->Wait(0) != MutexWait::kOwned) return;
        ++done;
        while (!proceed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (CNamedMutex::Create("Local\\Test.other", false)) ++done;
        if (held->Release()) ++done;
        held.reset();
        ++done;
    });
    ASSERT_TRUE(testsupport::WaitFor([&] { return done == 1; }));
    // Made once, so the child opens the guard file as it is.
    ASSERT_TRUE(CreateGlobalMutex(Name("first")));
    const std::string guard = m_global + "/.guard";
    Signal ready, go;
    const pid_t child = RunInChild([&] {
        if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) return 1;
        const int fd = ::open(guard.c_str(), O_RDWR);
        // The lock belongs to the open descriptor, which the child keeps until it exits, so the
        // guard file stays locked until go is sent.
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 2;
        ready.Send();
        go.Receive();
        return 0;
    });
    ASSERT_GT(child, 0);
    ASSERT_EQ(ready.Receive(), '!');
    std::atomic<bool> globalOpened{false};
    // The call blocks while the guard file is locked, so it needs a thread of its own.
    std::thread opener([&] { globalOpened = CreateGlobalMutex(Name("waits")) != nullptr; });
    // The opener waits for the guard file: a blocked lock on its inode in
    // /proc/locks ("... -> FLOCK ... MAJ:MIN:INODE ...").
    struct stat st {};
    ASSERT_EQ(::stat(guard.c_str(), &st), 0);
    // The colon and the space make the whole number match: ":12 " is not found in an entry for
    // inode 123 or 312.
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    EXPECT_TRUE(testsupport::WaitFor([&] {
        std::istringstream locks(ReadFile("/proc/locks"));
        for (std::string line; std::getline(locks, line);) {
            if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
        }
        return false;
    }));
    // Set only after the wait for the opener, so that the open and the release happen while a
    // thread of the same process is stuck on the guard file.
    proceed = true;
    EXPECT_TRUE(testsupport::WaitFor([&] { return done == 4; }));
    EXPECT_FALSE(globalOpened);
    // The child has to be let go before the join, since its exit frees the guard file that the
    // opener is waiting for.
    go.Send();
    opener.join();
    others.join();
    EXPECT_EQ(WaitForChild(child), 0);
    EXPECT_TRUE(globalOpened);
}

// Runs without the fixture, on the default folders of the machine, and therefore removes its own
// files at the end.
TEST(NamedMutexDefaults, SharedFolderIsUsableByEveryAccount) {
    const std::string name = "Global\\Quillmere.Test." + std::to_string(::getpid());
    const std::string lock = platform::NamedMutexLockPath(name);
    ASSERT_FALSE(lock.empty());
    auto m = CreateGlobalMutex(name);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Wait(0), MutexWait::kOwned);
    EXPECT_TRUE(m->Release());
    const std::string folder = GetParentPath(lock);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The folder may have been made by another account; the mode is checked only if it belongs to
    // this one.
    if (st.st_uid == ::geteuid()) {
        EXPECT_EQ(st.st_mode & 07777, 01777u);
    }
    // The handle is closed before the files are unlinked, so that this process does not keep a
    // lock on a file that others can no longer find by its path.
    m.reset();
    ::unlink(lock.c_str());
    ::unlink((folder + "/Quillmere.Test." + std::to_string(::getpid()) + ".open").c_str());
}
