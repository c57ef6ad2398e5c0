/*
 * Converts between Unix seconds, broken-down local time, OLE dates and file times. LocalTime is
 * the hub: Unix seconds reach an OLE date through UnixToLocal and LocalTimeToOleDate, and come
 * back through OleDateToLocalTime and LocalToUnix. The system's time zone rules enter in the Unix
 * steps alone; the OLE steps are pure calendar arithmetic on day numbers counted from 1970-01-01.
 * File times are handled apart, by integer arithmetic on a timespec.
 */
#include "platform/Time.h"

#include <chrono>
#include <cmath>

namespace platform {
namespace {

// Days from 1970-01-01 for a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so that a leap day falls at the end of its year; January and
    // February belong to the year before.
    y -= m <= 2;
    // Rounds down for negative years too, which keeps yoe within 0..399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year: 1 March gives 0, 1 April (153 + 2) / 5 = 31, 1 January 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil, by the same 400-year eras of 146097 days and March-based years. For z
// = 0, yoe is 369 and doy 306, so mp is 10 and the date 1970-01-01.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365; the last term keeps the final day of the era
    // in year 399 instead of 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// Comes to -25569; subtracting it turns a day number from 1970 into an OLE day number.
const int64_t kOleEpochDays = DaysFromCivil(1899, 12, 30);

// The range of OLE dates: 100-01-01 to 9999-12-31.
constexpr double kOleFirstDay = -657434.0;
constexpr double kOleLastDay = 2958465.0;
constexpr int64_t kLastMsOfDay = 86399999;

}  // namespace

// The clock's starting point is unspecified, so a single value means nothing; use differences.
int64_t TickMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

LocalTime UnixToLocal(int64_t unixSeconds, int millisecond) {
    const time_t t = static_cast<time_t>(unixSeconds);
    struct tm tm {};
    localtime_r(&t, &tm);
    LocalTime lt;
    lt.year = tm.tm_year + 1900;
    lt.month = tm.tm_mon + 1;
    lt.day = tm.tm_mday;
    lt.hour = tm.tm_hour;
    lt.minute = tm.tm_min;
    lt.second = tm.tm_sec;
    lt.millisecond = millisecond;
    lt.dayOfWeek = tm.tm_wday;
    return lt;
}

LocalTime NowLocal() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Seconds and milliseconds come from one reading, so they cannot disagree at a second's edge.
    return UnixToLocal(ts.tv_sec, static_cast<int>(ts.tv_nsec / 1000000));
}

int64_t LocalToUnix(const LocalTime& t) {
    struct tm tm {};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    // Leaves it to mktime to find out whether daylight saving applies. The millisecond and
    // dayOfWeek fields play no part in the result.
    tm.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&tm));
}

double LocalTimeToOleDate(const LocalTime& t) {
    const int64_t days = DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) - kOleEpochDays;
    const double frac = (t.hour * 3600.0 + t.minute * 60.0 + t.second + t.millisecond / 1000.0) / 86400.0;
    // Before the epoch the fraction still counts forward from midnight.
    return days >= 0 ? static_cast<double>(days) + frac : static_cast<double>(days) - frac;
}

LocalTime OleDateToLocalTime(double date) {
    // Outside the range of OLE dates (and for NaN) the conversion to whole
    // days would overflow: clamp to it first.
    if (std::isnan(date)) date = 0.0;
    else if (date <= kOleFirstDay - 1.0) date = kOleFirstDay;
    else if (date >= kOleLastDay + 1.0) date = kOleLastDay + kLastMsOfDay / 86400000.0;
    // Truncation goes toward zero, so -1.25 is day -1 with fraction 0.25: 1899-12-29 at 06:00.
    double whole = std::trunc(date);
    double frac = std::fabs(date - whole);
    int64_t ms = std::llround(frac * 86400000.0);
    if (ms >= 86400000) {
        // Rounding reached the next midnight; before the epoch too, the
        // fraction counts forward from the day's midnight.
        ms -= 86400000;
        whole += 1;
        // A time that rounds up past 9999-12-31 stays at the last millisecond of that day.
        if (whole > kOleLastDay) {
            whole = kOleLastDay;
            ms = kLastMsOfDay;
        }
    }
    LocalTime lt;
    const int64_t days = static_cast<int64_t>(whole) + kOleEpochDays;
    CivilFromDays(days, lt.year, lt.month, lt.day);
    lt.hour = static_cast<int>(ms / 3600000);
    lt.minute = static_cast<int>(ms / 60000 % 60);
    lt.second = static_cast<int>(ms / 1000 % 60);
    lt.millisecond = static_cast<int>(ms % 1000);
    // days % 7 lies in -6..6, and adding 11 keeps the sum positive. Day 0 gives 4, Thursday; day
    // -25569 gives 6, Saturday.
    lt.dayOfWeek = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    return lt;
}

double UnixToOleDate(int64_t unixSeconds) { return LocalTimeToOleDate(UnixToLocal(unixSeconds)); }

int64_t OleDateToUnix(double date) { return LocalToUnix(OleDateToLocalTime(date)); }

int64_t TimespecToFileTime(const struct timespec& ts) {
    // Parts of a 100 ns unit are dropped.
    return kFileTimeUnixEpoch + static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

struct timespec FileTimeToTimespec(int64_t fileTime) {
    int64_t rel = fileTime - kFileTimeUnixEpoch;
    int64_t sec = rel / 10000000;
    int64_t rem = rel % 10000000;
    // Division truncates toward zero, but tv_nsec must not be negative. One unit before 1970 gives
    // sec 0 and rem -1, which become -1 and 9999999, that is 999999900 ns.
    if (rem < 0) {
        rem += 10000000;
        --sec;
    }
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(rem * 100);
    return ts;
}

}  // namespace platform
