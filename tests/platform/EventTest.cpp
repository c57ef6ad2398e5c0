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

// Spins until n waits are blocked on the event.
void UntilBlocked(const CEvent& e, size_t n) {
    while (e.BlockedWaiters() < n) std::this_thread::yield();
}

}  // namespace

// Two waiters blocked on one event, one by Wait and one by WaitAny. Each Set
// of an auto-reset event releases one of them, even when the Sets come
// faster than the waiters wake; one Set of a manual-reset event releases
// both, also when a Reset follows at once.
TEST(Event, SetsReleaseBlockedWaiters) {
    const struct {
        bool manual;
        int sets;
        bool reset;     // Reset right after the Sets
        bool setAfter;  // the event is still signalled once both woke
    } cases[] = {{false, 2, false, false}, {true, 1, false, true}, {true, 1, true, false}};
    for (const auto& c : cases) {
        for (int round = 0; round < 200; ++round) {
            CEvent e(c.manual);
            std::atomic<int> woke{0};
            std::thread a([&] { woke += e.Wait(2000) ? 1 : 0; });
            std::thread b([&] { woke += CEvent::WaitAny({&e}, 2000) == 0 ? 1 : 0; });
            UntilBlocked(e, 2);
            for (int i = 0; i < c.sets; ++i) e.Set();
            if (c.reset) e.Reset();
            a.join();
            b.join();
            ASSERT_EQ(woke, 2) << "manual " << c.manual << ", reset " << c.reset << ", round " << round;
            EXPECT_EQ(e.IsSet(), c.setAfter) << "manual " << c.manual << ", reset " << c.reset;
        }
    }
}

// A Set with no waiter left to release leaves the event signalled, once.
TEST(Event, AutoResetSetsBeyondTheBlockedWaitersSignalOnce) {
    CEvent e(false);
    std::atomic<bool> woke{false};
    std::thread a([&] { woke = e.Wait(2000); });
    UntilBlocked(e, 1);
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
        std::atomic<int> which{-2};
        std::thread t([&] { which = CEvent::WaitAny({&a, &b}, 2000); });
        UntilBlocked(b, 1);  // registered with both
        a.Set();
        b.Set();
        t.join();
        ASSERT_EQ(which, 0) << "round " << round;
        EXPECT_FALSE(a.IsSet());
        EXPECT_TRUE(b.IsSet());
    }
}

