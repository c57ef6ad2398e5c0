#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "platform/Time.h"

using namespace platform;

namespace {
class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) {
        const char* old = std::getenv("TZ");
        m_had = old != nullptr;
        if (old) m_old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneGuard() {
        if (m_had) setenv("TZ", m_old.c_str(), 1); else unsetenv("TZ");
        tzset();
    }

private:
    bool m_had = false;
    std::string m_old;
};
}  // namespace

TEST(OleDate, KnownDates) {
    struct Case {
        LocalTime t;
        double ole;
    } cases[] = {
        {{1899, 12, 30, 0, 0, 0, 0, 0}, 0.0},
        {{1900, 1, 1, 0, 0, 0, 0, 0}, 2.0},
        {{1899, 12, 29, 6, 0, 0, 0, 0}, -1.25},
        {{2026, 3, 7, 12, 0, 0, 0, 0}, 46088.5},
        {{2000, 1, 1, 18, 0, 0, 0, 0}, 36526.75},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(LocalTimeToOleDate(c.t), c.ole);
        const LocalTime back = OleDateToLocalTime(c.ole);
        EXPECT_EQ(back.year, c.t.year);
        EXPECT_EQ(back.month, c.t.month);
        EXPECT_EQ(back.day, c.t.day);
        EXPECT_EQ(back.hour, c.t.hour);
        EXPECT_EQ(back.minute, c.t.minute);
    }
    EXPECT_EQ(OleDateToLocalTime(46088.5).dayOfWeek, 6);  // a Saturday
}

// Dates outside the range of OLE dates (years 100 to 9999) are clamped to
// it; rounding to the next midnight moves forward before the epoch too.
TEST(OleDate, ClampedToTheirRangeAndRoundedForward) {
    struct Case {
        double ole;
        LocalTime t;
    } cases[] = {
        {std::nan(""), {1899, 12, 30, 0, 0, 0, 0, 0}},
        {1e300, {9999, 12, 31, 23, 59, 59, 999, 0}},
        {9223372036854775808.0, {9999, 12, 31, 23, 59, 59, 999, 0}},  // 2^63
        {std::numeric_limits<double>::infinity(), {9999, 12, 31, 23, 59, 59, 999, 0}},
        {-1e300, {100, 1, 1, 0, 0, 0, 0, 0}},
        {-std::numeric_limits<double>::infinity(), {100, 1, 1, 0, 0, 0, 0, 0}},
        {2958465.5, {9999, 12, 31, 12, 0, 0, 0, 0}},
        {2958465.9999999995, {9999, 12, 31, 23, 59, 59, 999, 0}},
        {-657434.5, {100, 1, 1, 12, 0, 0, 0, 0}},
        {-1.9999999999, {1899, 12, 30, 0, 0, 0, 0, 0}},
        {0.9999999999, {1899, 12, 31, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ole);
        const LocalTime t = OleDateToLocalTime(c.ole);
        EXPECT_EQ(t.year, c.t.year);
        EXPECT_EQ(t.month, c.t.month);
        EXPECT_EQ(t.day, c.t.day);
        EXPECT_EQ(t.hour, c.t.hour);
        EXPECT_EQ(t.minute, c.t.minute);
        EXPECT_EQ(t.second, c.t.second);
        EXPECT_EQ(t.millisecond, c.t.millisecond);
    }
    EXPECT_EQ(OleDateToUnix(std::nan("")), OleDateToUnix(0.0));
}

TEST(OleDate, AcrossDaylightSavingChange) {
    ZoneGuard zone("Europe/Berlin");
    // 2026-03-29 02:00 CET jumps to 03:00 CEST: one real hour between 01:30 and 03:30.
    const LocalTime before{2026, 3, 29, 1, 30, 0, 0, 0};
    const LocalTime after{2026, 3, 29, 3, 30, 0, 0, 0};
    EXPECT_EQ(LocalToUnix(after) - LocalToUnix(before), 3600);
    // OLE dates count wall-clock time: two hours apart.
    EXPECT_NEAR((LocalTimeToOleDate(after) - LocalTimeToOleDate(before)) * 24.0, 2.0, 1e-9);
    // Unix -> OLE -> Unix survives the change on both sides.
    for (int64_t u = LocalToUnix(before) - 7200; u <= LocalToUnix(after) + 7200; u += 900) {
        EXPECT_EQ(OleDateToUnix(UnixToOleDate(u)), u);
    }
}

TEST(FileTime, ConvertsBothWays) {
    const struct timespec ts{1700000000, 123456700};
    const int64_t ft = TimespecToFileTime(ts);
    EXPECT_EQ(ft, kFileTimeUnixEpoch + 17000000001234567LL);
    const struct timespec back = FileTimeToTimespec(ft);
    EXPECT_EQ(back.tv_sec, ts.tv_sec);
    EXPECT_EQ(back.tv_nsec, ts.tv_nsec);
    const struct timespec early = FileTimeToTimespec(kFileTimeUnixEpoch - 5);
    EXPECT_EQ(early.tv_sec, -1);
    EXPECT_EQ(early.tv_nsec, 999999500);
}
