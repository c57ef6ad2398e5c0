#include <gtest/gtest.h>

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
