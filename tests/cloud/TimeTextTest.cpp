// The time-text reader: the conversions, the number rule and the RFC 3339
// texts the services send.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "cloud/TimeText.h"

namespace {

// want is compared for failing rows too, so it holds whatever was written before the parse gave
// up. Months and days of the year count from 0 and years from 1970: 2015 is 45, 1969 is -1.
struct ParseCase {
    const char* text;
    const char* format;
    bool ok;
    const char* rest;  // text left after the parse (when ok)
    TimeRecord want;   // sec, min, hour, mday, mon, year, wday, yday
};

// GoogleTest finds this overload by argument-dependent lookup and names a failing row by its text
// and format; without it the row would be printed as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << '"' << c.text << "\" with \"" << c.format << '"'; }

class ParseTimeTable : public ::testing::TestWithParam<ParseCase> {};

// The test never fills r itself, so the zeros that rows expect for unread fields need a TimeRecord
// that starts out zeroed.
TEST_P(ParseTimeTable, FieldsAndPosition) {
    const ParseCase& c = GetParam();
    TimeRecord r;
    const char* end = ParseTime(c.text, c.format, r);
    ASSERT_EQ(end != nullptr, c.ok) << c.text << " / " << c.format;
    if (c.ok) {
        EXPECT_STREQ(end, c.rest);
    }
    EXPECT_EQ(r.tm_sec, c.want.tm_sec);
    EXPECT_EQ(r.tm_min, c.want.tm_min);
    EXPECT_EQ(r.tm_hour, c.want.tm_hour);
    EXPECT_EQ(r.tm_mday, c.want.tm_mday);
    EXPECT_EQ(r.tm_mon, c.want.tm_mon);
    EXPECT_EQ(r.tm_year, c.want.tm_year);
    EXPECT_EQ(r.tm_wday, c.want.tm_wday);
    EXPECT_EQ(r.tm_yday, c.want.tm_yday);
}

INSTANTIATE_TEST_SUITE_P(
    Conversions, ParseTimeTable,
    ::testing::Values(
        // The OneDrive listing's own format, the zone left unread.
        ParseCase{"2015-03-04T05:06:07Z", "%Y-%m-%dT%H:%M:%S", true, "Z", {7, 6, 5, 4, 2, 45, 0, 0}},
        // %Z is no conversion: the fields read before it stay written.
        ParseCase{"2015-03-04T05:06:07.5Z", "%Y-%m-%dT%H:%M:%S.%Z", false, "", {7, 6, 5, 4, 2, 45, 0, 0}},
        ParseCase{"69", "%y", true, "", {0, 0, 0, 0, 0, -1, 0, 0}},
        ParseCase{"68", "%y", true, "", {0, 0, 0, 0, 0, 98, 0, 0}},
        ParseCase{"00", "%y", true, "", {0, 0, 0, 0, 0, 30, 0, 0}},
        ParseCase{"monday", "%a", true, "", {0, 0, 0, 0, 0, 0, 1, 0}},
        ParseCase{"Mon", "%a", true, "", {0, 0, 0, 0, 0, 0, 1, 0}},
        ParseCase{"SATURDAY!", "%A!", true, "", {0, 0, 0, 0, 0, 0, 6, 0}},
        ParseCase{"Thurs", "%a", true, "rs", {0, 0, 0, 0, 0, 0, 4, 0}},
        ParseCase{"Sept", "%b", true, "t", {0, 0, 0, 0, 8, 0, 0, 0}},
        ParseCase{"december", "%B", true, "", {0, 0, 0, 0, 11, 0, 0, 0}},
        ParseCase{"Foo", "%b", false, "", {}},
        // The digit budget stops after four digits of %Y, two of %M.
        ParseCase{"19999", "%Y", true, "9", {0, 0, 0, 0, 0, 29, 0, 0}},
        ParseCase{"123", "%M", true, "3", {0, 12, 0, 0, 0, 0, 0, 0}},
        ParseCase{"45", "%d", true, "5", {0, 0, 0, 4, 0, 0, 0, 0}},
        ParseCase{"61", "%S", true, "", {61, 0, 0, 0, 0, 0, 0, 0}},
        ParseCase{"0", "%d", false, "", {}},
        ParseCase{"24", "%H", false, "", {}},
        ParseCase{"x", "%H", false, "", {}},
        ParseCase{"12", "%I", true, "", {0, 0, 0, 0, 0, 0, 0, 0}},
        ParseCase{"11", "%l", true, "", {0, 0, 11, 0, 0, 0, 0, 0}},
        ParseCase{"366", "%j", true, "", {0, 0, 0, 0, 0, 0, 0, 365}},
        ParseCase{"12/31/99", "%D", true, "", {0, 0, 0, 31, 11, 29, 0, 0}},
        ParseCase{"01/02/03 04:05:06", "%c", true, "", {6, 5, 4, 2, 0, 33, 0, 0}},
        ParseCase{"07:08", "%R", true, "", {0, 8, 7, 0, 0, 0, 0, 0}},
        ParseCase{"07:08:09", "%EX", true, "", {9, 8, 7, 0, 0, 0, 0, 0}},
        ParseCase{"01:02:03 PM", "%r", false, "", {3, 2, 1, 0, 0, 0, 0, 0}},
        ParseCase{"20 15", "%C %y", true, "", {0, 0, 0, 0, 0, 45, 0, 0}},
        ParseCase{"15 20", "%y %C", true, "", {0, 0, 0, 0, 0, 45, 0, 0}},
        ParseCase{"19", "%C", true, "", {0, 0, 0, 0, 0, -70, 0, 0}},
        ParseCase{"   5", " %e", true, "", {0, 0, 0, 5, 0, 0, 0, 0}},
        ParseCase{"5", " %e", true, "", {0, 0, 0, 5, 0, 0, 0, 0}},
        ParseCase{"3\t\n 4", "%w%n%U", true, "", {0, 0, 0, 0, 0, 0, 3, 0}},
        ParseCase{"7", "%w", false, "", {}},
        ParseCase{"%9", "%%%m", true, "", {0, 0, 0, 0, 8, 0, 0, 0}},
        ParseCase{"2015-03", "%Y/%m", false, "", {0, 0, 0, 0, 0, 45, 0, 0}},
        ParseCase{"5", "%", false, "", {}}));

TEST(ParseTimeNumber, BoundsAndPosition) {
    const char* text = "0123";
    // -5 lies outside the ranges asked for, so finding it again after a failed call proves that
    // the field was left alone.
    int32_t field = -5;
    EXPECT_FALSE(ParseTimeNumber(text, field, 1, 9));  // reads "0", below the bound
    EXPECT_EQ(field, -5);
    text = "";
    EXPECT_FALSE(ParseTimeNumber(text, field, 0, 9));
    text = "42x";
    ASSERT_TRUE(ParseTimeNumber(text, field, 0, 99));
    EXPECT_EQ(field, 42);
    EXPECT_STREQ(text, "x");
}

// The last argument bounds the characters compared: with 2, "abc" and "abd" are equal, with 3 they
// differ. A string's end counts before the bound does, so "ab" equals "ab" even with a bound of 5.
TEST(CompareTextNoCase, LikeBoundedCaseFreeComparison) {
    EXPECT_EQ(CompareTextNoCase("MonDAY", "monday", 6), 0);
    EXPECT_EQ(CompareTextNoCase("abc", "abd", 2), 0);
    EXPECT_LT(CompareTextNoCase("abc", "abd", 3), 0);
    EXPECT_GT(CompareTextNoCase("b", "A", 1), 0);
    EXPECT_EQ(CompareTextNoCase("x", "y", 0), 0);
    EXPECT_LT(CompareTextNoCase("ab", "abc", 5), 0);
    EXPECT_EQ(CompareTextNoCase("ab", "ab", 5), 0);
}

// Unlike TimeRecord above, SYSTEMTIME holds the full year and a month counted from 1: March 2015
// is 2015 and 3 here but 45 and 2 there.
struct Rfc3339Case {
    const char* text;
    bool ok;
    SYSTEMTIME want;  // year, month, day of week, day, hour, minute, second, ms
};

// The fraction is accepted and dropped, and so is the zone: 23:59:59+01:00 stays 23:59:59 with no
// shift to UTC. A text that breaks off keeps the fields read so far, so "2015-03-04" fails with
// its date filled in.
TEST(ParseRFC3339Time, ServiceTexts) {
    const Rfc3339Case cases[] = {
        {"2015-03-04T05:06:07.123Z", true, {2015, 3, 0, 4, 5, 6, 7, 0}},
        {"2015-03-04T05:06:07Z", true, {2015, 3, 0, 4, 5, 6, 7, 0}},
        {"2015-03-04T05:06:07.000Z", true, {2015, 3, 0, 4, 5, 6, 7, 0}},
        {"1999-12-31T23:59:59+01:00", true, {1999, 12, 0, 31, 23, 59, 59, 0}},
        // Unreadable: the caller is told, never handed a made-up date as good.
        {"garbage", false, {1970, 1, 0, 0, 0, 0, 0, 0}},
        {"2015-03-04", false, {2015, 3, 0, 4, 0, 0, 0, 0}},
        {"", false, {1970, 1, 0, 0, 0, 0, 0, 0}},
    };
    for (const Rfc3339Case& c : cases) {
        SYSTEMTIME t;
        // Planted so that the check for 0 below proves that the call itself writes the
        // milliseconds.
        t.wMilliseconds = 99;
        EXPECT_EQ(ParseRFC3339Time(c.text, t), c.ok) << c.text;
        EXPECT_EQ(t.wYear, c.want.wYear) << c.text;
        EXPECT_EQ(t.wMonth, c.want.wMonth) << c.text;
        EXPECT_EQ(t.wDay, c.want.wDay) << c.text;
        EXPECT_EQ(t.wHour, c.want.wHour) << c.text;
        EXPECT_EQ(t.wMinute, c.want.wMinute) << c.text;
        EXPECT_EQ(t.wSecond, c.want.wSecond) << c.text;
        // Not worked out from the date: 4 March 2015 was a Wednesday, yet 0 is expected.
        EXPECT_EQ(t.wDayOfWeek, 0) << c.text;
        EXPECT_EQ(t.wMilliseconds, 0) << c.text;
    }
}

}  // namespace
