// Clocks and time conversions: OLE dates (days since 1899-12-30, local
// time), Windows file times (100 ns units since 1601-01-01 UTC) and Unix
// seconds.
#pragma once

#include <cstdint>
#include <ctime>

namespace platform {

struct LocalTime {
    int year = 1899;
    int month = 12;   // 1..12
    int day = 30;     // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
    int dayOfWeek = 0;  // 0 = Sunday
};

// Milliseconds of a monotonic clock.
int64_t TickMs();

LocalTime NowLocal();
LocalTime UnixToLocal(int64_t unixSeconds, int millisecond = 0);
// Local broken-down time to Unix seconds (daylight saving resolved by the
// system's rules; a time in a spring-forward gap moves forward).
int64_t LocalToUnix(const LocalTime& t);

double LocalTimeToOleDate(const LocalTime& t);
LocalTime OleDateToLocalTime(double date);
double UnixToOleDate(int64_t unixSeconds);
int64_t OleDateToUnix(double date);

constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;  // 1970 in file time
int64_t TimespecToFileTime(const struct timespec& ts);
struct timespec FileTimeToTimespec(int64_t fileTime);

}  // namespace platform
