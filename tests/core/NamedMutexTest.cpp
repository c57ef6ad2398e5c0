#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Security.h"
#include "core/Utils.h"
#include "platform/NamedMutex.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

using platform::CNamedMutex;
using platform::MutexWait;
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
    EXPECT_FALSE(CNamedMutex::Create("Global\\" + std::string(201, 'a'), true, nullptr, &error));
    EXPECT_EQ(error, ENAMETOOLONG);
    EXPECT_TRUE(CNamedMutex::Create("Global\\" + std::string(200, 'a'), true));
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

TEST_F(NamedMutexTest, TakingPatternGoesOnWithoutAHandle) {
    platform::SetNamedMutexFoldersForTesting(m_dir / "missing", m_local);
    CGlobalMutexLock lock(Name("unguarded"));
    EXPECT_FALSE(lock.IsOwned());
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
