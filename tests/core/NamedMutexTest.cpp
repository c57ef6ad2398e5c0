#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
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

using platform::CNamedMutex;
using platform::MutexWait;
using testsupport::CapturedCallbacks;
using testsupport::RunInChild;
using testsupport::Signal;
using testsupport::TempDir;
using testsupport::WaitForChild;

namespace {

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

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

constexpr uid_t kOther = 65534;  // nobody

// A child process that takes a global mutex and owns it until Leave(). A
// child that cannot take it (or whose before() fails) says so at once.
class ChildHolder {
public:
    explicit ChildHolder(const std::string& name, const std::function<int()>& before = {}) {
        m_pid = RunInChild([&] {
            int rc = before ? before() : 0;
            std::unique_ptr<CNamedMutex> m;
            if (rc == 0) {
                m = CreateGlobalMutex(name);
                if (!m || m->Wait() != MutexWait::kOwned) rc = 1;
            }
            m_ready.Send(rc == 0 ? '!' : 'x');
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
    void SetUp() override {
        m_global = m_dir / "global";
        m_local = m_dir / "local";
        ASSERT_EQ(::mkdir(m_global.c_str(), 0777), 0);
        ASSERT_EQ(::mkdir(m_local.c_str(), 0700), 0);
        platform::SetNamedMutexFoldersForTesting(m_global, m_local);
    }
    void TearDown() override { platform::SetNamedMutexFoldersForTesting("", ""); }

    static std::string Name(const char* base) {
        return std::string("Global\\Test.") + base + "." + std::to_string(::getpid());
    }

    TempDir m_dir;
    std::string m_global, m_local;
};

}  // namespace

// The holder leaves without releasing: by exiting, or by being killed.
class HolderEnd : public NamedMutexTest, public ::testing::WithParamInterface<bool> {};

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
    auto m = CNamedMutex::Create(name, true, &existed);
    ASSERT_TRUE(m);
    EXPECT_TRUE(existed);
    EXPECT_EQ(m->Wait(200), MutexWait::kTimeout);
    if (kill) {
        ::kill(holder, SIGKILL);
        EXPECT_EQ(WaitForChild(holder), -1);
    } else {
        go.Send();
        EXPECT_EQ(WaitForChild(holder), 0);
    }
    EXPECT_EQ(m->Wait(20000), MutexWait::kOwned);
    EXPECT_TRUE(m->Release());
}

INSTANTIATE_TEST_SUITE_P(NamedMutex, HolderEnd, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Killed" : "Exited"; });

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
    EXPECT_TRUE(CNamedMutex::Open(name));
    bool existed = false;
    auto m = CNamedMutex::Create(name, true, &existed);
    ASSERT_TRUE(m);
    EXPECT_TRUE(existed);
    // Not owned by anyone: existing is not holding.
    EXPECT_EQ(m->Wait(0), MutexWait::kOwned);
    EXPECT_TRUE(m->Release());
    m.reset();
    go.Send();
    EXPECT_EQ(WaitForChild(child), 0);
    EXPECT_FALSE(CNamedMutex::Open(name));

    m = CNamedMutex::Create(name, true, &existed);
    ASSERT_TRUE(m);
    EXPECT_FALSE(existed);
}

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
        otherReleaseRefused = !h->Release();
        bool blocked = h->Wait(50) == MutexWait::kTimeout;
        step = 1;
        while (step != 2) std::this_thread::yield();
        blocked = blocked && h->Wait(50) == MutexWait::kTimeout;  // two of three released
        blockedWhileTaken = blocked;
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

TEST_F(NamedMutexTest, ClosingAHandleGivesUpItsHolds) {
    const std::string name = Name("close");
    auto m = CreateGlobalMutex(name);
    auto keep = CreateGlobalMutex(name);
    ASSERT_EQ(m->Wait(), MutexWait::kOwned);
    ASSERT_EQ(m->Wait(), MutexWait::kOwned);
    m.reset();
    std::atomic<bool> got{false};
    std::thread([&] { got = keep->Wait(5000) == MutexWait::kOwned && keep->Release(); }).join();
    EXPECT_TRUE(got);
}

TEST_F(NamedMutexTest, HostileNamesStayInsideTheirFolder) {
    struct Case {
        std::string name;
        bool global;
        std::string file;  // the lock file's exact name
    };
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
    EXPECT_FALSE(CNamedMutex::Create("Global\\", true, nullptr, &error));
    EXPECT_EQ(error, EINVAL);
    EXPECT_FALSE(CNamedMutex::Create("", true, nullptr, &error));
    EXPECT_EQ(error, EINVAL);
}

// A name too long for a file name keeps a prefix and ends in a hash of the
// whole name; it stays in its folder and still excludes other processes.
TEST_F(NamedMutexTest, LongNamesAreCutAndHashed) {
    std::string accents, escapes;
    for (int i = 0; i < 60; ++i) accents += "\xC3\xA9";
    for (int i = 0; i < 29; ++i) escapes += "%C3%A9";
    struct Case {
        std::string name;
        std::string file;
    };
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
    EXPECT_NE(platform::NamedMutexLockPath("Global\\" + std::string(300, 'a')),
              platform::NamedMutexLockPath("Global\\" + std::string(299, 'a') + "b"));
}

TEST_F(NamedMutexTest, EveryoneMayOpenGlobalMutexFiles) {
    auto everyone = CreateGlobalMutex(Name("everyone"));
    ASSERT_TRUE(everyone);
    const std::string lock = platform::NamedMutexLockPath(Name("everyone"));
    EXPECT_EQ(ModeOf(lock), 0666u);
    auto own = CNamedMutex::Create(Name("own"), false);
    ASSERT_TRUE(own);
    EXPECT_EQ(ModeOf(platform::NamedMutexLockPath(Name("own"))), 0600u);
}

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

// Folders checked like the default ones are made with their modes.
TEST_F(NamedMutexTest, CheckedFoldersAreMadeWithTheirModes) {
    const std::string global = m_dir / "made-global", local = m_dir / "made-local";
    platform::SetNamedMutexFoldersForTesting(global, local, true);
    auto g = CreateGlobalMutex(Name("made"));
    auto l = CNamedMutex::Create("Local\\Test.made", false);
    ASSERT_TRUE(g);
    ASSERT_TRUE(l);
    EXPECT_EQ(ModeOf(global), 01777u);
    EXPECT_EQ(ModeOf(local), 0700u);
}

TEST_F(NamedMutexTest, CheckedFolderThatIsALinkIsRefused) {
    const std::string real = m_dir / "real";
    ASSERT_EQ(::mkdir(real.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(real.c_str(), 01777), 0);
    ASSERT_EQ(::symlink(real.c_str(), (m_dir / "link").c_str()), 0);
    platform::SetNamedMutexFoldersForTesting(m_dir / "link", m_dir / "link", true);
    int error = 0;
    EXPECT_FALSE(CreateGlobalMutex(Name("link")));
    EXPECT_FALSE(CNamedMutex::Create("Local\\Test.link", false, nullptr, &error));
    EXPECT_NE(error, 0);
    EXPECT_TRUE(List(real).empty());
}

// The shared folder is made by whichever account first takes a global mutex
// after boot; a later process of root (or of anyone) must still meet it there.
TEST_F(NamedMutexTest, SharedFolderMadeByAnotherAccountStillExcludes) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process of another account";
    ASSERT_EQ(::chmod(m_dir.path().c_str(), 0755), 0);
    const std::string pub = m_dir / "pub";
    ASSERT_EQ(::mkdir(pub.c_str(), 0), 0);
    ASSERT_EQ(::chmod(pub.c_str(), 01777), 0);
    const std::string folder = pub + "/Quillmere";
    platform::SetNamedMutexFoldersForTesting(folder, m_local, true);
    const std::string name = Name("first");
    ChildHolder holder(name, [] { return ::setgid(kOther) == 0 && ::setuid(kOther) == 0 ? 0 : 2; });
    ASSERT_TRUE(holder.Owns());
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOther);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    bool existed = false;
    auto m = CNamedMutex::Create(name, true, &existed);
    ASSERT_TRUE(m);
    EXPECT_TRUE(existed);
    EXPECT_EQ(m->Wait(100), MutexWait::kTimeout);
    EXPECT_EQ(holder.Leave(), 0);
    EXPECT_EQ(m->Wait(20000), MutexWait::kOwned);
    EXPECT_TRUE(m->Release());
    m.reset();
    CGlobalMutexLock lock(name);
    EXPECT_TRUE(lock.IsOwned());
}

// Folders of another account are only taken when the worst their owner can
// do is break the exclusion: the shared one, sticky and open to all.
TEST_F(NamedMutexTest, CheckedFoldersOfAnotherAccount) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another account";
    struct Case {
        const char* label;
        bool shared;
        mode_t mode;
        bool taken;
    };
    const Case cases[] = {
        {"shared, sticky, open to all", true, 01777, true},
        {"shared, open to all, not sticky", true, 0777, false},
        {"shared, sticky, closed", true, 01755, false},
        {"own, sticky, open to all", false, 01777, false},
        {"own, private", false, 0700, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string folder = m_dir / ("other" + std::to_string(++n));
        ASSERT_EQ(::mkdir(folder.c_str(), 0), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(folder.c_str(), kOther, kOther), 0);
        platform::SetNamedMutexFoldersForTesting(c.shared ? folder : m_global, c.shared ? m_local : folder, true);
        int error = 0;
        auto m = CNamedMutex::Create(c.shared ? Name("other") : "Local\\Test.other", true, nullptr, &error);
        EXPECT_EQ(m != nullptr, c.taken);
        if (!c.taken) {
            EXPECT_EQ(error, EPERM);
        }
        EXPECT_EQ(ModeOf(folder), c.mode);  // another's folder is never changed
    }
}

// Two processes of one user meet whatever their environments say.
TEST(NamedMutexDefaults, OwnFolderFollowsTheUidAlone) {
    const char* was = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = was ? was : "";
    ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    const std::string withRuntime = platform::NamedMutexLockPath("Local\\x");
    ::unsetenv("XDG_RUNTIME_DIR");
    const std::string without = platform::NamedMutexLockPath("x");
    if (was) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    struct stat st {};
    const bool runLock = ::stat("/run/lock", &st) == 0 && S_ISDIR(st.st_mode);
    const std::string uid = std::to_string(::geteuid());
    EXPECT_EQ(withRuntime, (runLock ? "/run/lock/Quillmere-" : "/tmp/Quillmere-locks-") + uid + "/x.lock");
    EXPECT_EQ(without, withRuntime);
}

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
    if (st.st_uid == ::geteuid()) {
        EXPECT_EQ(st.st_mode & 07777, 01777u);
    }
    m.reset();
    ::unlink(lock.c_str());
    ::unlink((folder + "/Quillmere.Test." + std::to_string(::getpid()) + ".open").c_str());
}
