#include <gtest/gtest.h>

#include "platform/Format.h"
#include "platform/Text.h"

using namespace platform;

struct Utf16Case {
    std::u16string utf16;
    std::string utf8;
};

TEST(Text, RoundTripsEveryPlane) {
    const Utf16Case cases[] = {
        {u"", ""},
        {u"abc", "abc"},
        {u"\u00E9t\u00E9", "\xC3\xA9t\xC3\xA9"},
        {u"\u20AC", "\xE2\x82\xAC"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        std::string narrow;
        ASSERT_TRUE(Utf16ToUtf8(c.utf16, narrow));
        EXPECT_EQ(narrow, c.utf8);
        std::u16string wide;
        ASSERT_TRUE(Utf8ToUtf16(c.utf8, wide));
        EXPECT_EQ(wide, c.utf16);
    }
}

TEST(Text, RejectsLoneSurrogates) {
    const std::u16string bad[] = {std::u16string(1, char16_t(0xD800)), std::u16string(1, char16_t(0xDC00)),
                                  std::u16string{char16_t(0xD800), u'a'}, std::u16string{u'a', char16_t(0xDBFF)}};
    for (const auto& b : bad) {
        std::string out = "stale";
        EXPECT_FALSE(Utf16ToUtf8(b, out));
        EXPECT_TRUE(out.empty());
    }
}

TEST(Text, RejectsMalformedUtf8) {
    const std::string bad[] = {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "a\x80"};
    for (const auto& b : bad) {
        std::u16string out = u"stale";
        EXPECT_FALSE(Utf8ToUtf16(b, out)) << b;
        EXPECT_TRUE(out.empty());
        EXPECT_FALSE(IsValidUtf8(b));
    }
}

TEST(Text, LenientKeepsInvalidBytesAsLatin1) {
    EXPECT_EQ(Utf8ToUtf16Lenient("\xE9"), u"\u00E9");
    EXPECT_EQ(Utf8ToUtf16Lenient("a\xC3\xA9\xFF"), u"a\u00E9\u00FF");
}

TEST(Text, LittleEndianBytes) {
    EXPECT_EQ(Utf16ToLeBytes(u"A\u20AC"), std::string("A\0\xAC\x20", 4));
    EXPECT_EQ(LeBytesToUtf16(std::string("A\0\xAC\x20\x01", 5)), u"A\u20AC");
}

TEST(Format, FormatsLongAndShortTexts) {
    EXPECT_EQ(StrFormat("%s failed at line %i.", "x.cpp", 12), "x.cpp failed at line 12.");
    EXPECT_EQ(StrFormat("%05d.log", 7), "00007.log");
    const std::string big(1000, 'x');
    EXPECT_EQ(StrFormat("[%s]", big.c_str()), "[" + big + "]");
    EXPECT_EQ(StrFormat("%llu", 18446744073709551615ULL), "18446744073709551615");
}
