#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/JsonValue.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace {

JsonValue Floaty(float f) {
    JsonValue v;
    v.mValueType = JsonValue::FloatVal;
    v.mFloatValue = f;
    return v;
}

JsonValue Array(std::initializer_list<JsonValue> items) { return JsonValue(JsonArray(items)); }

// Parses a copy of the text in a buffer of exactly its size, so the
// sanitizer build catches any read past the end.
JsonValue ParseExact(std::string_view text) {
    auto buf = std::make_unique<char[]>(text.size());
    std::memcpy(buf.get(), text.data(), text.size());
    return JsonValue::Parse(std::string_view(buf.get(), text.size()));
}

}  // namespace

// --- writer ----------------------------------------------------------------

TEST(JsonValueWriter, ExactTexts) {
    JsonValue ordered(JsonObject{});
    ordered["b"] = 1;
    ordered["a"] = "x/y";

    JsonValue byteOrder(JsonObject{});
    for (const char* name : {"ab", "\xC3\xA9", "a", "_", "B"}) byteOrder[name] = true;

    JsonValue nested(JsonObject{});
    nested["x"] = JsonValue(JsonObject{});
    nested["x"]["y"] = Array({1, JsonValue(JsonObject{}), JsonValue(JsonArray{})});

    JsonValue escapes = Array({JsonValue(std::string("\b\t\n\f\r\"/\\"))});
    // Other control bytes are written as \u00XX; DEL and UTF-8 stay as they are.
    JsonValue raw = Array({JsonValue(std::string("\x00\x01\x0B\x1F\x7F" "caf\xC3\xA9 \xE2\x82\xAC", 14))});

    JsonValue names(JsonObject{});
    names["a\"b"] = 1;
    names["c\\"] = 2;

    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        JsonValue value;
        std::string text;
    } cases[] = {
        {"member order, slash escaped, bare int", ordered, R"({"a":"x\/y","b":1})"},
        {"names in unsigned byte order", byteOrder, "{\"B\":true,\"_\":true,\"a\":true,\"ab\":true,\"\xC3\xA9\":true}"},
        {"nested, empty object and array", nested, R"({"x":{"y":[1,{},[]]}})"},
        {"empty object", JsonValue(JsonObject{}), "{}"},
        {"empty array", JsonValue(JsonArray{}), "[]"},
        {"numbers of each kind",
         Array({0.1, -2.0, -7, 3e9, Floaty(1.5f), std::numeric_limits<int32_t>::min(), 0}),
         "[0.100000,-2.000000,-7,3000000000.000000,1.500000,-2147483648,0]"},
        {"bool, null, string", Array({true, false, JsonValue(), "s"}), R"([true,false,null,"s"])"},
        {"the eight escapes", escapes, R"(["\b\t\n\f\r\"\/\\"])"},
        {"other control bytes as \\u00XX", raw,
         "[\"\\u0000\\u0001\\u000B\\u001F\x7F" "caf\xC3\xA9 \xE2\x82\xAC\"]"},
        {"names escaped like values", names, R"({"a\"b":1,"c\\":2})"},
        {"non-finite doubles", Array({inf, -inf, std::nan("")}), "[null,null,null]"},
        {"string at top level", JsonValue("text"), ""},
        {"int at top level", JsonValue(5), ""},
        {"null at top level", JsonValue(), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.value.Serialize(), c.text) << c.what;
}

// --- model -----------------------------------------------------------------

TEST(JsonValueModel, ConstructorsKeepNumbersConsistent) {
    const JsonValue i(-7);
    EXPECT_EQ(i.mValueType, JsonValue::IntVal);
    EXPECT_EQ(i.mIntValue, -7);
    EXPECT_EQ(i.mFloatValue, -7.0f);
    EXPECT_EQ(i.mDoubleValue, -7.0);

    const JsonValue d(-2.75);
    EXPECT_EQ(d.mValueType, JsonValue::DoubleVal);
    EXPECT_EQ(d.mIntValue, -2);  // truncated toward zero
    EXPECT_EQ(d.mFloatValue, -2.75f);

    // Beyond the int range the int saturates instead of overflowing.
    EXPECT_EQ(JsonValue(3e9).mIntValue, std::numeric_limits<int32_t>::max());
    EXPECT_EQ(JsonValue(-3e9).mIntValue, std::numeric_limits<int32_t>::min());

    const JsonValue floatOnly = Floaty(2.5f);
    const JsonValue f(floatOnly);  // a copy derives the others from the float
    EXPECT_EQ(f.mIntValue, 2);
    EXPECT_EQ(f.mDoubleValue, 2.5);

    EXPECT_EQ(JsonValue(true).mValueType, JsonValue::BoolVal);
    EXPECT_EQ(JsonValue("x").mValueType, JsonValue::StringVal);
    EXPECT_EQ(JsonValue(std::string("x")).mStringValue, "x");
    EXPECT_EQ(JsonValue().mValueType, JsonValue::NullVal);
}

TEST(JsonValueModel, CopiesAreDeepAndTakeOnlyTheSourcePayload) {
    JsonValue a(JsonObject{});
    a["list"] = Array({1, "two"});
    JsonValue b = a;
    b["list"].mArrayValue.push_back(3);
    EXPECT_EQ(a.Serialize(), R"({"list":[1,"two"]})");
    EXPECT_EQ(b.Serialize(), R"({"list":[1,"two",3]})");

    // Assignment drops the old payload of another kind.
    JsonValue s("old");
    s = JsonValue(4);
    EXPECT_EQ(s.mValueType, JsonValue::IntVal);
    EXPECT_TRUE(s.mStringValue.empty());

    // Assigning a value its own member (copy and move) keeps the member's content.
    JsonValue outer = JsonValue::Parse(R"({"in":{"k":[1,2]}})");
    outer = outer["in"];
    EXPECT_EQ(outer.Serialize(), R"({"k":[1,2]})");
    outer = std::move(outer["k"]);
    EXPECT_EQ(outer.Serialize(), "[1,2]");
    JsonValue& self = outer;
    outer = self;
    EXPECT_EQ(outer.Serialize(), "[1,2]");
}

TEST(JsonValueModel, MemberAccessAndWrongKind) {
    JsonValue obj(JsonObject{});
    EXPECT_EQ(obj.mObjectValue.Find("missing").mValueType, JsonValue::NullVal);
    EXPECT_EQ(obj.mObjectValue.size(), 0u);  // Find never inserts
    EXPECT_EQ(obj["missing"].mValueType, JsonValue::NullVal);
    EXPECT_EQ(obj.Serialize(), R"({"missing":null})");  // operator[] does
    obj["n"] = 1;
    obj["n"] = "replaced";
    EXPECT_EQ(obj.mObjectValue.Find("n").mStringValue, "replaced");
    EXPECT_EQ(obj.GetObject().size(), 2u);

    const JsonValue arr = Array({1});
    EXPECT_EQ(arr.GetArray().size(), 1u);

    auto message = [](auto&& f) {
        try {
            f();
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    JsonValue notObject = Array({});
    EXPECT_EQ(message([&] { notObject["a"]; }), "json mValueType==ObjectVal required");
    EXPECT_EQ(message([&] { notObject.GetObject(); }), "json mValueType==ObjectVal required");
    EXPECT_EQ(message([&] { obj.GetArray(); }), "json mValueType==ArrayVal required");
    EXPECT_EQ(message([&] { JsonValue()["a"]; }), "json mValueType==ObjectVal required");
    EXPECT_EQ(notObject.Serialize(), "[]");  // nothing was modified
    EXPECT_TRUE(JsonValue::EmptyString().empty());
}

// --- parser ----------------------------------------------------------------

TEST(JsonValueParser, TableOfTexts) {
    // Expected: the compact text of the result, or "" for a null value.
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        // valid and lenient
        {" \t\r\n{ \"a\" : 1 , \"b\" : \"x\" , \"c\" : [ 2 ] }\n ", R"({"a":1,"b":"x","c":[2]})"},
        {"{\n  \"kind\": \"list\",\n  \"items\": [\n    {\"id\": \"1\"}\n  ]\n}\n", R"({"items":[{"id":"1"}],"kind":"list"})"},
        {"[]", "[]"},
        {"{}", "{}"},
        {"[ ]", "[]"},
        {R"([true, NULL, "s"])", R"([true,"s"])"},
        {"[TrUe,fALSE,nUlL,null]", "[true,false]"},
        {"[2147483647,-2147483648]", "[2147483647,-2147483648]"},
        {"[2147483648,-2147483649]", "[2147483648.000000,-2147483649.000000]"},
        {"[99999999999999999999]", "[100000000000000000000.000000]"},
        {"[007,+5,-0]", "[7,5,0]"},
        {"[1 000]", "[1000]"},
        {"[1e5,2E-3,1.5,+2.5,-1.25e+2]", "[100000.000000,0.002000,1.500000,2.500000,-125.000000]"},
        {R"(["  padded  ","x\n","\t"])", R"(["  padded  ","x\n","\t"])"},  // white space kept
        {R"(["a\qb","\"\/\\\b\f\r"])", R"(["ab","\"\/\\\b\f\r"])"},  // unknown escape dropped
        {R"([["a\\"],"b"])", R"([["a\\"],"b"])"},
        {R"(["a,b","c"])", R"(["a,b","c"])"},
        {R"({"a":,"b":1})", R"({"a":0,"b":1})"},
        {R"({"a":})", R"({"a":null})"},
        {"[[1] 2,3]", "[[1],2,3]"},
        {"[1,,2,]", "[1,2]"},
        {"[1]2]", "[1,2]"},  // the top level is only checked at its ends
        {R"({"a":1,"a":2})", R"({"a":2})"},
        {R"({"a" junk :1, ] "b":2})", R"({"a":1,"b":2})"},
        {R"({"a":{"b" 1},"c":2})", R"({"a":null,"c":2})"},  // unreadable nested object: null member
        {R"([{"b" 1},2,[3,{"x"}]])", "[2,[3]]"},           // ... and no element
        {R"({"s":"]}{[","t":["]"]})", R"({"s":"]}{[","t":["]"]})"},
        {R"({"a\"b":1," c ":2})", R"({" c ":2,"a\"b":1})"},  // names unescaped, not trimmed
        {R"(["\u0041\u00e9\u20ac"])", "[\"A\xC3\xA9\xE2\x82\xAC\"]"},
        {R"(["\ud83d\ude00","\uD83D\uDE00"])", "[\"\xF0\x9F\x98\x80\",\"\xF0\x9F\x98\x80\"]"},
        {R"(["\ud83dx","\ude00","\ud83d\u0041"])", "[\"\xEF\xBF\xBDx\",\"\xEF\xBF\xBD\",\"\xEF\xBF\xBD" "A\"]"},
        {"[\"a\\\"]\"]", R"(["a\"]"])"},
        // a colon search that skips a lone quote: the bracket scans read that text as quoted
        {R"([{"a" " : [1] , "b" " : [2]}])", R"([{"a":[1],"b":[2]}])"},
        {R"([{"a" " : [{"b" " : [3] , "c" " : [4]}] , "d" " : [5]}])", R"([{"a":[{"b":[3],"c":[4]}],"d":[5]}])"},
        // not a container at the top level
        {"42", ""},
        {R"("s")", ""},
        {"true", ""},
        {"null", ""},
        {"", ""},
        {"   ", ""},
        {"{", ""},
        {"[", ""},
        {"{]", ""},
        {R"({"a":1}{"b":2})", ""},
        // broken
        {R"({"a":1)", ""},
        {R"({"a":[1,2})", ""},
        {R"({"a":[1,2}})", ""},
        {R"({"a":[1,2]]})", ""},
        {R"({"a":"x)", ""},
        {R"({"a)", ""},
        {R"({"a" 1})", ""},
        {R"({"":1})", ""},
        {R"({"a":tru})", ""},
        {R"({"a":nulle})", ""},
        {"[1.2.3]", ""},
        {"[.5]", ""},
        {"[e5]", ""},
        {"[1e5e3]", ""},
        {"[1e]", ""},
        {"[1e400]", ""},
        {"[0x10]", ""},
        {"[1-2]", ""},
        {"[-]", ""},
        {"[1}]", ""},
        {R"([1"a"])", ""},
        {R"(["\u12"])", ""},
        {R"(["\u12G4"])", ""},
        {R"(["unterminated])", ""},
        {R"([{"a":1},"x])", ""},
    };
    for (const Case& c : cases) {
        const JsonValue v = ParseExact(c.text);
        if (c.expected.empty()) {
            EXPECT_EQ(v.mValueType, JsonValue::NullVal) << c.text;
        } else {
            EXPECT_EQ(v.Serialize(), c.expected) << c.text;
        }
    }
}

TEST(JsonValueParser, KindsOfParsedValues) {
    const JsonValue v = JsonValue::Parse(R"({"i":2147483647,"d":2147483648,"e":1e5,"s":"x","b":false,"o":{},"a":[]})");
    ASSERT_EQ(v.mValueType, JsonValue::ObjectVal);
    const JsonObject& o = v.mObjectValue;
    EXPECT_EQ(o.Find("i").mValueType, JsonValue::IntVal);
    EXPECT_EQ(o.Find("i").mDoubleValue, 2147483647.0);
    EXPECT_EQ(o.Find("d").mValueType, JsonValue::DoubleVal);
    EXPECT_EQ(o.Find("d").mDoubleValue, 2147483648.0);
    EXPECT_EQ(o.Find("e").mValueType, JsonValue::DoubleVal);
    EXPECT_EQ(o.Find("s").mValueType, JsonValue::StringVal);
    EXPECT_EQ(o.Find("b").mValueType, JsonValue::BoolVal);
    EXPECT_FALSE(o.Find("b").mBoolValue);
    EXPECT_EQ(o.Find("o").mValueType, JsonValue::ObjectVal);
    EXPECT_EQ(o.Find("a").mValueType, JsonValue::ArrayVal);

    // Escapes may produce any byte, NUL included.
    const JsonValue nul = JsonValue::Parse(R"(["a\u0000b"])");
    ASSERT_EQ(nul.mArrayValue.size(), 1u);
    EXPECT_EQ(nul.mArrayValue[0].mStringValue, std::string("a\0b", 3));
}

TEST(JsonValueParser, WriterOutputParsesBack) {
    JsonValue v(JsonObject{});
    v["name with \"quotes\" and \\ / \t"] = "value \"q\" \\ / \b\f\n\r\t end";
    v["list"] = Array({1, -2.5, true, "x", JsonValue(JsonObject{})});
    v["list"].mArrayValue[4]["deep"] = Array({Array({"y"})});
    const std::string text = v.Serialize();
    EXPECT_EQ(JsonValue::Parse(text).Serialize(), text);
}

TEST(JsonValueParser, EveryControlByteReadsBack) {
    std::string all;
    for (int c = 0; c < 0x20; ++c) all += static_cast<char>(c);
    all += "x";
    JsonValue v(JsonObject{});
    v["name\x01"] = all;
    const std::string text = v.Serialize();
    for (const char c : text) EXPECT_GE(static_cast<unsigned char>(c), 0x20u) << text;
    const JsonValue back = JsonValue::Parse(text);
    ASSERT_EQ(back.mValueType, JsonValue::ObjectVal);
    EXPECT_EQ(back.mObjectValue.Find("name\x01").mStringValue, all);
    EXPECT_EQ(back.Serialize(), text);
}

namespace {

// A locale whose decimal separator is a comma, made from a small source in a
// temporary folder (LOCPATH), as a desktop session sets LC_NUMERIC.
class CommaLocale {
public:
    CommaLocale() {
        const std::string source = m_dir / "comma.src";
        testsupport::WriteFile(source,
                               "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\nEND LC_NUMERIC\n");
        const std::string command = "localedef -c -i '" + source + "' '" + (m_dir / "comma") + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) == -1) return;
        const char* old = std::getenv("LOCPATH");
        if (old) m_oldPath = old;
        m_hadPath = old != nullptr;
        ::setenv("LOCPATH", m_dir.path().c_str(), 1);
        const char* previous = std::setlocale(LC_NUMERIC, nullptr);
        m_previous = previous ? previous : "C";
        m_active = std::setlocale(LC_NUMERIC, "comma") != nullptr;
    }
    ~CommaLocale() {
        std::setlocale(LC_NUMERIC, m_previous.c_str());
        if (m_hadPath) ::setenv("LOCPATH", m_oldPath.c_str(), 1);
        else ::unsetenv("LOCPATH");
    }
    bool active() const { return m_active; }

private:
    testsupport::TempDir m_dir;
    std::string m_previous, m_oldPath;
    bool m_hadPath = false;
    bool m_active = false;
};

}  // namespace

TEST(JsonValueWriter, NumbersIgnoreTheLocale) {
    CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma can be made here";
    char probe[16];
    std::snprintf(probe, sizeof probe, "%f", 1.5);
    ASSERT_STREQ(probe, "1,500000");

    JsonValue v(JsonObject{});
    v["speed"] = 1.5;
    v["list"] = Array({-0.25, 3e9, Floaty(2.5f), 7});
    const std::string text = v.Serialize();
    EXPECT_EQ(text, R"({"list":[-0.250000,3000000000.000000,2.500000,7],"speed":1.500000})");
    const JsonValue back = JsonValue::Parse(text);
    ASSERT_EQ(back.mValueType, JsonValue::ObjectVal);
    EXPECT_EQ(back.mObjectValue.Find("speed").mDoubleValue, 1.5);
    EXPECT_EQ(back.Serialize(), text);
}

// A text may hold one value per few bytes of it: texts of many tiny values
// would take far more memory than their size. Texts of real answers and
// records, even dense ones, stay well within.
TEST(JsonValueParser, ValueCountLimit) {
    auto repeat = [](const std::string& piece, size_t times) {
        std::string out;
        out.reserve(piece.size() * times);
        for (size_t i = 0; i < times; ++i) out += piece;
        return out;
    };
    const size_t tiny = 50000;
    // Two bytes per value: an array of small numbers, an array of empty arrays.
    EXPECT_EQ(ParseExact("[" + repeat("1,", tiny) + "1]").mValueType, JsonValue::NullVal);
    EXPECT_EQ(ParseExact("[" + repeat("[],", tiny) + "[]]").mValueType, JsonValue::NullVal);
    // Inside an object that would otherwise read.
    EXPECT_EQ(ParseExact(R"({"ok":1,"list":[)" + repeat("0,", tiny) + "0]}").mValueType, JsonValue::NullVal);

    // Four bytes per value still read, and so does a folder record with a
    // member per child.
    const JsonValue spaced = ParseExact("[" + repeat("1 , ", tiny) + "1]");
    ASSERT_EQ(spaced.mValueType, JsonValue::ArrayVal);
    EXPECT_EQ(spaced.mArrayValue.size(), tiny + 1);
    std::string record = R"({"ch":{)";
    for (int i = 0; i < 30000; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "%03x", i % 4096);
        record += std::string(i ? "," : "") + "\"" + name + std::to_string(i / 4096) + "\":0";
    }
    record += R"(},"f":6})";
    const JsonValue folder = ParseExact(record);
    ASSERT_EQ(folder.mValueType, JsonValue::ObjectVal);
    EXPECT_EQ(folder.mObjectValue.Find("ch").mObjectValue.size(), 30000u);

    // Small texts have room for a thousand values beyond their share.
    EXPECT_EQ(ParseExact("[" + repeat("1,", 1500) + "1]").mArrayValue.size(), 1501u);
    EXPECT_EQ(ParseExact("[" + repeat("1,", 3000) + "1]").mValueType, JsonValue::NullVal);
}

TEST(JsonValueParser, DeepNestingFailsCleanly) {
    const size_t n = 100000;
    const std::string open(n, '[');
    EXPECT_EQ(ParseExact(open).mValueType, JsonValue::NullVal);
    EXPECT_EQ(ParseExact(open + std::string(n, ']')).mValueType, JsonValue::NullVal);
    EXPECT_EQ(ParseExact(open + "1" + std::string(n, ']')).mValueType, JsonValue::NullVal);
    std::string objects;
    for (size_t i = 0; i < n; ++i) objects += "{\"a\":";
    EXPECT_EQ(ParseExact(objects + "1" + std::string(n, '}')).mValueType, JsonValue::NullVal);
    // A too-deep value fails the whole text, even where a nested failure would only give null.
    const std::string tooDeep(JsonValue::kMaxParseDepth + 1, '[');
    EXPECT_EQ(ParseExact("{\"ok\":1,\"deep\":" + tooDeep + std::string(tooDeep.size(), ']') + "}").mValueType,
              JsonValue::NullVal);

    // The limit itself still parses.
    const size_t depth = JsonValue::kMaxParseDepth;
    JsonValue v = ParseExact(std::string(depth, '[') + "7" + std::string(depth, ']'));
    ASSERT_EQ(v.mValueType, JsonValue::ArrayVal);
    const JsonValue* p = &v;
    size_t levels = 1;
    while (p->mArrayValue.size() == 1 && p->mArrayValue[0].mValueType == JsonValue::ArrayVal) {
        p = &p->mArrayValue[0];
        ++levels;
    }
    EXPECT_EQ(levels, depth);
    ASSERT_EQ(p->mArrayValue.size(), 1u);
    EXPECT_EQ(p->mArrayValue[0].mIntValue, 7);
}

TEST(JsonValueParser, HostileTextsStayLinearAndInBounds) {
    // Every cut of a document reads nothing past its end (checked by the
    // sanitizer build through ParseExact) and never throws.
    const std::string doc =
        R"({"entries":[{"name":"a\"b\\","id":"\ud83d\ude00","size":12,"x":[1,2.5e3,{"y":null}]},)"
        R"({"name":"c","tag":"file","ok":TRUE}],"cursor":"AAE\/x","has_more":false})";
    ASSERT_EQ(JsonValue::Parse(doc).mValueType, JsonValue::ObjectVal);
    for (size_t cut = 0; cut <= doc.size(); ++cut) ParseExact(doc.substr(0, cut));
    for (size_t start = 0; start < doc.size(); ++start) ParseExact(doc.substr(start));

    // Deep nesting around long strings keeps every level's content.
    std::string nested;
    for (int i = 0; i < 400; ++i) nested += "[\"" + std::string(3000, 'x') + "\",";
    nested += "1" + std::string(400, ']');
    JsonValue deep = ParseExact(nested);
    const JsonValue* p = &deep;
    for (int i = 0; i < 399; ++i) {
        ASSERT_EQ(p->mArrayValue.size(), 2u) << i;
        EXPECT_EQ(p->mArrayValue[0].mStringValue.size(), 3000u);
        p = &p->mArrayValue[1];
    }
    ASSERT_EQ(p->mArrayValue.size(), 2u);
    EXPECT_EQ(p->mArrayValue[1].mIntValue, 1);

    // Runs of quotes and backslashes.
    // (padded so that the text may hold that many values)
    EXPECT_EQ(ParseExact("[" + std::string(1 << 16, '"') + std::string(1 << 16, ' ') + "]").mArrayValue.size(),
              size_t{1} << 15);
    EXPECT_EQ(ParseExact("[\"" + std::string(1 << 20, '\\') + "\"]").mArrayValue.at(0).mStringValue.size(),
              size_t{1} << 19);
    EXPECT_EQ(ParseExact("[\"" + std::string((1 << 20) + 1, '\\') + "\"]").mValueType, JsonValue::NullVal);
}

TEST(JsonValueParser, SizeGuard) {
    std::string text = "[" + std::string(JsonValue::kMaxParseSize - 2, ' ') + "]";
    EXPECT_EQ(JsonValue::Parse(text).mValueType, JsonValue::ArrayVal);
    text.insert(1, " ");
    EXPECT_EQ(JsonValue::Parse(text).mValueType, JsonValue::NullVal);
}

// The colon search of "a" and of "b" runs into text the bracket scans read
// as quoted, so the object holding "b" ends before the closing bracket an
// earlier scan found for the array after "y:".
TEST(JsonValueParser, ObjectCutShortOfAnEarlierBracketMatch) {
    EXPECT_EQ(ParseExact(R"({"o":{"a" "x:{"b" "y:["}"]}})").Serialize(), R"({"o":null})");
    EXPECT_EQ(ParseExact(R"([{"a" "x:{"b" "y:["}"]}])").Serialize(), "[]");
}

// A parsed text takes many times its size; running out of memory gives the
// null value like any other text that cannot be read.
TEST(JsonValueParser, RunningOutOfMemoryGivesNull) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator ends the process instead of throwing";
#else
    std::string text = "[";
    for (int i = 0; i < (2 << 20); ++i) text += "[],";
    text += "]";
    const pid_t child = testsupport::RunInChild([&] {
        unsigned long pages = 0;
        FILE* f = std::fopen("/proc/self/statm", "r");
        if (!f || std::fscanf(f, "%lu", &pages) != 1) return 2;
        std::fclose(f);
        const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{64} << 20);
        const rlimit rl{limit, limit};
        if (::setrlimit(RLIMIT_AS, &rl) != 0) return 3;
        return JsonValue::Parse(text).mValueType == JsonValue::NullVal ? 0 : 1;
    });
    ASSERT_GT(child, 0);
    EXPECT_EQ(testsupport::WaitForChild(child), 0);  // 101: an exception left the parser
#endif
}

// --- 64-bit integers -------------------------------------------------------

TEST(JsonValue64, WrittenAsPlainDigitsAndSmallValuesAsBefore) {
    struct Case {
        int64_t value;
        int32_t kind;
        const char* text;
        int32_t asInt;
    } cases[] = {
        {5368709120, JsonValue::Int64Val, "[5368709120]", std::numeric_limits<int32_t>::max()},
        {int64_t{1} << 31, JsonValue::Int64Val, "[2147483648]", std::numeric_limits<int32_t>::max()},
        {(int64_t{1} << 31) - 1, JsonValue::IntVal, "[2147483647]", 2147483647},
        {1048576, JsonValue::IntVal, "[1048576]", 1048576},
        {0, JsonValue::IntVal, "[0]", 0},
        {-(int64_t{1} << 31), JsonValue::IntVal, "[-2147483648]", std::numeric_limits<int32_t>::min()},
        {-(int64_t{1} << 31) - 1, JsonValue::Int64Val, "[-2147483649]", std::numeric_limits<int32_t>::min()},
        {std::numeric_limits<int64_t>::max(), JsonValue::Int64Val, "[9223372036854775807]",
         std::numeric_limits<int32_t>::max()},
        {std::numeric_limits<int64_t>::min(), JsonValue::Int64Val, "[-9223372036854775808]",
         std::numeric_limits<int32_t>::min()},
    };
    for (const Case& c : cases) {
        const JsonValue v(c.value);
        EXPECT_EQ(v.mValueType, c.kind) << c.text;
        EXPECT_EQ(v.mInt64Value, c.value) << c.text;
        EXPECT_EQ(v.mIntValue, c.asInt) << c.text;
        EXPECT_EQ(v.mDoubleValue, static_cast<double>(c.value)) << c.text;
        EXPECT_EQ(JsonValue(JsonArray{v}).Serialize(), c.text);
        const JsonValue copy(v);  // copies keep the exact value
        EXPECT_EQ(copy.mInt64Value, c.value) << c.text;
        EXPECT_EQ(copy.mValueType, c.kind) << c.text;
    }
    JsonValue cursor(JsonObject{});
    cursor["offset"] = int64_t{1048576};
    cursor["session_id"] = "S";
    JsonValue arg(JsonObject{});
    arg["close"] = false;
    arg["cursor"] = cursor;
    EXPECT_EQ(arg.Serialize(), R"({"close":false,"cursor":{"offset":1048576,"session_id":"S"}})");
}

TEST(JsonValue64, ParsedIntegersKeepTheirExactDigits) {
    // Beyond 32 bits a parsed integer stays a DoubleVal, with the exact
    // value beside it (2^53 + 1 is not a double).
    const JsonValue p = JsonValue::Parse(
        R"({"a":9007199254740993,"b":-5368709120,"c":7,"d":99999999999999999999,"e":1.5e3})");
    ASSERT_EQ(p.mValueType, JsonValue::ObjectVal);
    const JsonValue& a = p.mObjectValue.Find("a");
    EXPECT_EQ(a.mValueType, JsonValue::DoubleVal);
    EXPECT_EQ(a.mInt64Value, 9007199254740993);
    EXPECT_EQ(JsonValue(a).mInt64Value, 9007199254740993);
    EXPECT_EQ(p.mObjectValue.Find("b").mInt64Value, -5368709120);
    EXPECT_EQ(p.mObjectValue.Find("c").mInt64Value, 7);
    const JsonValue& d = p.mObjectValue.Find("d");  // beyond 64 bits: saturates
    EXPECT_EQ(d.mValueType, JsonValue::DoubleVal);
    EXPECT_EQ(d.mInt64Value, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(p.mObjectValue.Find("e").mInt64Value, 1500);
    // A written 64-bit value parses back to the same number.
    EXPECT_EQ(JsonValue::Parse(JsonValue(JsonArray{JsonValue(int64_t{5368709120})}).Serialize())
                  .mArrayValue.at(0).mInt64Value,
              5368709120);
}
