/*
 * Checks how worker threads take on a user's identity, register themselves, throttle and change
 * priority. Tokens are read from a live process by its id and then put on the calling thread;
 * registration lasts as long as a scope object; throttling runs on a clock the test sets. The
 * registration and priority tests use a separate thread and join it before reading its results.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "engines/EngineTestSupport.h"
#include "engines/threads/Impersonation.h"
#include "engines/threads/ThreadRegistry.h"
#include "engines/threads/ThreadThrottle.h"
#include "support/ChildProcess.h"

using enginetest::LogCapture;
using testsupport::RunInChild;
using testsupport::WaitForChild;

TEST(ProcessUserToken, BadArgumentsAndEndedProcesses) {
    // Filled beforehand to show that a failed lookup empties the token instead of leaving an old
    // user in it.
    std::optional<platform::CUserToken> token = platform::CUserToken{1, 1, {}};
    EXPECT_EQ(GetProcessUserToken(0, &token), 87);
    EXPECT_FALSE(token);
    EXPECT_EQ(GetProcessUserToken(::getpid(), nullptr), 87);
    const pid_t gone = RunInChild([] { return 0; });
    ASSERT_EQ(WaitForChild(gone), 0);
    token = platform::CUserToken{1, 1, {}};
    EXPECT_EQ(GetProcessUserToken(gone, &token), ESRCH);
    EXPECT_FALSE(token);
    ASSERT_EQ(GetProcessUserToken(::getpid(), &token), 0);
    EXPECT_EQ(token->uid, ::geteuid());
}

TEST(ProcessUserToken, ImpersonationFailuresAreLoggedWithTheirCode) {
    LogCapture log;
    EXPECT_EQ(ImpersonateProcessUser(0), kErrorNotFound);
    EXPECT_EQ(ImpersonateUserToken(std::nullopt, 42), kErrorNotFound);
    std::optional<platform::CUserToken> own;
    ASSERT_EQ(GetProcessUserToken(::getpid(), &own), 0);
    EXPECT_EQ(ImpersonateUserToken(own, 42), 0);
    platform::RevertToSelf();
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Failed impersonating PID, err=1168",
                                                     "Failed impersonating PID, err=1168", "Impersonating PID 42 "}));
}

TEST(ThreadRegistration, AThreadIsRegisteredWhileItRuns) {
    CThreadRegistry registry;
    pid_t seen = 0;
    bool registeredInside = false;
    std::thread worker([&] {
        CThreadRegistration registration(registry);
        seen = registration.ThreadId();
        registeredInside = registry.Contains(::gettid());
        const auto threads = registry.Threads();
        registeredInside = registeredInside && threads.size() == 1 && pthread_equal(threads.at(seen), pthread_self());
    });
    worker.join();
    EXPECT_TRUE(registeredInside);
    EXPECT_NE(seen, ::gettid());
    // The registration object dies at the end of the thread's function, before join returns, so
    // the registry must be empty by now.
    EXPECT_FALSE(registry.Contains(seen));
    EXPECT_TRUE(registry.Threads().empty());
}

TEST(ThreadThrottle, OffAndEvaluatedOncePerSecond) {
    int64_t now = 5000;
    CThreadThrottle throttle([&] { return now; });
    struct Step {
        int64_t at;
        int evaluations;
    };
    // A second is measured from the last evaluation: 5999 is 999 after 5000 and adds none, 6000 is
    // 1000 after it and does. From 6000 to 9000 three seconds pass but only one evaluation is
    // added, and the repeated 9000 adds none.
    const Step steps[] = {{5000, 1}, {5999, 1}, {6000, 2}, {6500, 2}, {9000, 3}, {9000, 3}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at);
        now = s.at;
        EXPECT_FALSE(throttle.UpdateThreadThrottling());
        EXPECT_EQ(throttle.Evaluations(), s.evaluations);
    }
}

TEST(ThreadThrottle, PrioritiesOfAThread) {
    if (::geteuid() != 0) GTEST_SKIP() << "raising a priority back needs root";
    int errors[2] = {-1, -1};
    int niceLow = 0, niceNormal = 0;
    std::thread worker([&] {
        const pid_t tid = ::gettid();
        // true gives a nice value of 10 and false gives 0. Linux keeps this value per thread, so
        // the test's own thread is not slowed.
        errors[0] = SetThreadWorkPriority(tid, true);
        niceLow = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
        errors[1] = SetThreadWorkPriority(tid, false);
        niceNormal = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    });
    worker.join();
    EXPECT_EQ(errors[0], 0);
    EXPECT_EQ(errors[1], 0);
    EXPECT_EQ(niceLow, 10);
    EXPECT_EQ(niceNormal, 0);
}
