#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/Event.h"
#include "platform/Time.h"

using platform::CEvent;

TEST(Event, ManualStaysSetUntilReset) {
    CEvent e(true);
    EXPECT_FALSE(e.Wait(0));
    e.Set();
    EXPECT_TRUE(e.Wait(0));
    EXPECT_TRUE(e.Wait(0));
    e.Reset();
    EXPECT_FALSE(e.Wait(0));
}

TEST(Event, AutoResetsOnSuccessfulWait) {
    CEvent e(false, true);
    EXPECT_TRUE(e.Wait(0));
    EXPECT_FALSE(e.Wait(0));
}

TEST(Event, TimedWaitTimesOut) {
    CEvent e(true);
    const int64_t t0 = platform::TickMs();
    EXPECT_FALSE(e.Wait(50));
    EXPECT_GE(platform::TickMs() - t0, 45);
}

TEST(Event, WakesWaiterOnOtherThread) {
    CEvent e(false);
    std::thread t([&] { e.Set(); });
    EXPECT_TRUE(e.Wait(5000));
    t.join();
}

TEST(Event, WaitAnyReturnsSignalledIndex) {
    CEvent a(true), b(false);
    EXPECT_EQ(CEvent::WaitAny({&a, &b}, 0), -1);
    std::thread t([&] { b.Set(); });
    EXPECT_EQ(CEvent::WaitAny({&a, &b}, 5000), 1);
    t.join();
    EXPECT_FALSE(b.IsSet());  // consumed: auto reset
    a.Set();
    EXPECT_EQ(CEvent::WaitAny({&a, &b}, 0), 0);
    EXPECT_TRUE(a.IsSet());
}

namespace {

// Spins until count reaches n, then gives the threads time to block.
void UntilBlocked(const std::atomic<int>& count, int n) {
    while (count < n) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

// Each Set of an auto-reset event releases one waiter blocked on it, even
// when the Sets come faster than the waiters wake.
TEST(Event, AutoResetReleasesOneBlockedWaiterPerSet) {
    for (int round = 0; round < 200; ++round) {
        CEvent e(false);
        std::atomic<int> started{0}, woke{0};
        std::thread a([&] {
            ++started;
            woke += e.Wait(2000) ? 1 : 0;
        });
        std::thread b([&] {
            ++started;
            woke += CEvent::WaitAny({&e}, 2000) == 0 ? 1 : 0;
        });
        UntilBlocked(started, 2);
        e.Set();
        e.Set();
        a.join();
        b.join();
        ASSERT_EQ(woke, 2) << "round " << round;
        EXPECT_FALSE(e.IsSet());  // both Sets went to a waiter
    }
}

// A Set with no waiter left to release leaves the event signalled, once.
TEST(Event, AutoResetSetsBeyondTheBlockedWaitersSignalOnce) {
    CEvent e(false);
    std::atomic<int> started{0};
    std::atomic<bool> woke{false};
    std::thread a([&] {
        ++started;
        woke = e.Wait(2000);
    });
    UntilBlocked(started, 1);
    e.Set();
    e.Set();
    e.Set();
    a.join();
    EXPECT_TRUE(woke);
    EXPECT_TRUE(e.Wait(0));
    EXPECT_FALSE(e.Wait(0));
}

// A waiter on several auto-reset events takes one of them; the Set of the
// other stays for the next waiter.
TEST(Event, WaitAnyConsumesOnlyTheEventItAnswers) {
    for (int round = 0; round < 50; ++round) {
        CEvent a(false), b(false);
        std::atomic<int> started{0};
        std::atomic<int> which{-2};
        std::thread t([&] {
            ++started;
            which = CEvent::WaitAny({&a, &b}, 2000);
        });
        UntilBlocked(started, 1);
        a.Set();
        b.Set();
        t.join();
        ASSERT_EQ(which, 0) << "round " << round;
        EXPECT_FALSE(a.IsSet());
        EXPECT_TRUE(b.IsSet());
    }
}

TEST(Event, ManualSetReleasesEveryBlockedWaiter) {
    CEvent e(true);
    std::atomic<int> started{0}, woke{0};
    std::thread a([&] {
        ++started;
        woke += e.Wait(2000) ? 1 : 0;
    });
    std::thread b([&] {
        ++started;
        woke += CEvent::WaitAny({&e}, 2000) == 0 ? 1 : 0;
    });
    UntilBlocked(started, 2);
    e.Set();
    a.join();
    b.join();
    EXPECT_EQ(woke, 2);
    EXPECT_TRUE(e.IsSet());
}
