/*
 * Checks the text, time and hex helpers of core/Utils.h by exact results, including bad encodings,
 * times out of range and malformed hex. Tables drive the file time, hour and decode tests, and no
 * test shares state with another, so their order is free.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/Utils.h"

TEST(TextUtils, NarrowingIsUtf8) {
    EXPECT_EQ(UnicodeToANSI(u"caf\u00E9 \u20AC"), "caf\xC3\xA9 \xE2\x82\xAC");
    // A lone surrogate has no UTF-8 form, so the result is empty.
    EXPECT_EQ(UnicodeToANSI(std::u16string(1, char16_t(0xD800))), "");
    EXPECT_EQ(ANSIToUnicode("\xE9"), u"\u00E9");  // not UTF-8: kept as its byte value
    EXPECT_EQ(ANSIToUnicode("\xC3\xA9"), u"\u00E9");
    // Old content shows that a failed conversion empties the output.
    std::string out = "stale";
    EXPECT_FALSE(UnicodeToUTF8(static_cast<const char16_t*>(nullptr), out));
    EXPECT_TRUE(out.empty());
    std::u16string wide;
    EXPECT_FALSE(UTF8ToUnicode("\xFF", wide));
    EXPECT_TRUE(UTF8ToUnicode("ok", wide));
    EXPECT_EQ(wide, u"ok");
}

TEST(TextUtils, Numbers) {
    EXPECT_EQ(IntToString(-2147483647 - 1), "-2147483648");
    EXPECT_EQ(Int64ToString(9223372036854775807LL), "9223372036854775807");
}

TEST(TimeUtils, FileTimeClamps) {
    constexpr int64_t k1970 = 116444736000000000LL;
    // 10000000 ticks of 100 ns make a second. Times at or before 1970 give 10, and one second past
    // 2147483647 gives 2147483637, 10 below that limit. The last case drops its 9999999 ticks,
    // just short of a second.
    struct Case {
        int64_t fileTime;
        int64_t want;
    } cases[] = {
        {k1970, 10},
        {k1970 + 10000000, 1},
        {k1970 - 10000000, 10},
        {0, 10},
        {k1970 + 2147483647LL * 10000000, 2147483647},
        {k1970 + 2147483648LL * 10000000, 2147483637},
        {k1970 + 1700000000LL * 10000000 + 9999999, 1700000000},
    };
    for (const auto& c : cases) EXPECT_EQ(FileTimeToUnixTime(c.fileTime), c.want) << c.fileTime;
}

TEST(TimeUtils, HoursBetweenRoundsByHalfSecond) {
    const double base = 46000.25;
    const double minute = 1.0 / 1440.0, second = 1.0 / 86400.0;
    // The gap counts as if rounded to whole seconds before the hours are cut: 119 min 59.6 s gives
    // 2, 119 min 59.4 s gives 1. The fraction of an OLE date runs forward even on a negative day,
    // so -1.25 to 0.25 is 24 hours, not the 36 of a plain subtraction.
    struct Case {
        double from, to;
        int64_t want;
    } cases[] = {
        {base, base + 89 * minute, 1},
        {base + 89 * minute, base, -1},
        {base, base + 119 * minute + 59.6 * second, 2},
        {base, base + 119 * minute + 59.4 * second, 1},
        {base, base, 0},
        {base, base + 48.0 / 24.0, 48},
        {-1.25, 0.25, 24},  // 1899-12-29 06:00 to 1899-12-30 06:00
    };
    for (const auto& c : cases) EXPECT_EQ(GetHoursBetween(c.from, c.to), c.want) << c.from << " " << c.to;
}

TEST(TimeUtils, CurrentOleDateIsWholeSecond) {
    const double d = GetCurrentOleDate();
    const double seconds = d * 86400.0;
    // The tolerance absorbs the rounding of a day fraction held in a double, which is under a
    // microsecond here.
    EXPECT_NEAR(seconds, std::round(seconds), 1e-3);
    EXPECT_GT(d, 45000.0);
}

TEST(TimeUtils, SystemErrorMessage) {
    EXPECT_EQ(GetSystemErrorMessage(0), "");
    EXPECT_EQ(GetSystemErrorMessage(2), "No such file or directory");
}

TEST(HexUtils, Encode) {
    const uint8_t bytes[] = {0x00, 0x0A, 0xFF, 0x9c};
    EXPECT_EQ(BytesToHexString(bytes, 4), "000AFF9C");
    EXPECT_EQ(BytesToHexString(bytes, 0), "");
}

TEST(HexUtils, Decode) {
    struct Case {
        const char* text;
        size_t count;
        bool ok;
        // The whole buffer after the call. It starts as 0x55, so the zeros of a refused text prove
        // that the function cleared it.
        std::vector<uint8_t> want;
    } cases[] = {
        {"0A1B", 2, true, {0x0A, 0x1B}},
        {"0a1b", 2, true, {0x0A, 0x1B}},
        {"0A1", 2, false, {0, 0}},      // odd length
        {"0A1B2C", 2, false, {0, 0}},   // too long
        {"G1", 1, true, {0x00}},        // no leading valid digit
        {"1G", 1, true, {0x01}},        // only the leading digit counts
        {"ff00", 2, true, {0xFF, 0x00}},
        {"", 0, true, {}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> out(c.count, 0x55);
        EXPECT_EQ(HexStringToBytes(std::string_view(c.text), out.data(), c.count), c.ok) << c.text;
        EXPECT_EQ(out, c.want) << c.text;
        std::vector<uint8_t> wide(c.count, 0x55);
        const std::string narrow(c.text);
        EXPECT_EQ(HexStringToBytes(std::u16string(narrow.begin(), narrow.end()), wide.data(), c.count), c.ok);
        EXPECT_EQ(wide, c.want);
    }
}
