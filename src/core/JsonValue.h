// The engine's small JSON document model: a tagged value with a compact
// writer and a lenient parser. REST request bodies are built with it, service
// answers and cache records are parsed into it. It is also compiled into the
// restore tool, so it depends on the standard library only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

class JsonValue;

// Ascending unsigned byte order ("B" before "a", "a" before "ab").
struct JsonNameLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept {
        const size_t n = a.size() < b.size() ? a.size() : b.size();
        for (size_t i = 0; i < n; ++i) {
            const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
            if (x != y) return x < y;
        }
        return a.size() < b.size();
    }
};

// Members in ascending unsigned byte order of their names; names are unique.
class JsonObject {
public:
    using Map = std::map<std::string, JsonValue, JsonNameLess>;
    using iterator = Map::iterator;
    using const_iterator = Map::const_iterator;

    // Lookup-or-insert: a missing member is inserted as a null value.
    JsonValue& operator[](std::string_view name);
    // Never inserts: a missing member gives a shared null value.
    const JsonValue& Find(std::string_view name) const;

    iterator begin() { return m_map.begin(); }
    iterator end() { return m_map.end(); }
    const_iterator begin() const { return m_map.begin(); }
    const_iterator end() const { return m_map.end(); }
    size_t size() const { return m_map.size(); }
    bool empty() const { return m_map.empty(); }
    void clear() { m_map.clear(); }

private:
    friend class JsonValue;
    Map m_map;
};

using JsonArray = std::vector<JsonValue>;

class JsonValue {
public:
    enum ValueType : int32_t {
        NullVal = 0,
        StringVal = 1,
        IntVal = 2,
        FloatVal = 3,
        DoubleVal = 4,
        ObjectVal = 5,
        ArrayVal = 6,
        BoolVal = 7,
        // An integer outside the 32-bit range, written as plain digits. Values
        // inside it are IntVal, so they read and write as before.
        Int64Val = 8,
    };

    // Limits for outside text: deeper nesting or a longer text gives a null value.
    static constexpr size_t kMaxParseDepth = 512;
    static constexpr size_t kMaxParseSize = size_t{64} << 20;
    // A parsed value takes well over a hundred bytes whatever its text, so a
    // text of many tiny values would take many times its size. Every stored
    // value (member, element, nested container) counts: a text may hold
    // kMinParseValues plus one per kMinBytesPerValue bytes of it, and never
    // more than kMaxParseValues; more gives a null value.
    static constexpr size_t kMinParseValues = 1024;
    static constexpr size_t kMinBytesPerValue = 4;
    static constexpr size_t kMaxParseValues = size_t{1} << 20;

    // Readers use the members directly and test mValueType first. The four
    // numbers agree for the numeric kinds (mIntValue saturates beyond 32
    // bits); for every other kind only the payload of that kind is
    // meaningful. mInt64Value is exact for every integer text that fits 64
    // bits, also one parsed as a DoubleVal for being beyond 32 bits.
    int32_t mValueType = NullVal;
    int32_t mIntValue = 0;
    int64_t mInt64Value = 0;
    float mFloatValue = 0.0f;
    double mDoubleValue = 0.0;
    std::string mStringValue;
    JsonObject mObjectValue;
    JsonArray mArrayValue;
    bool mBoolValue = false;

    JsonValue() = default;
    JsonValue(int32_t value);
    // IntVal when the value fits 32 bits, else Int64Val.
    JsonValue(int64_t value);
    JsonValue(double value);
    JsonValue(bool value);
    JsonValue(const char* value);
    JsonValue(std::string value);
    JsonValue(const JsonObject& value);
    JsonValue(JsonObject&& value);
    JsonValue(const JsonArray& value);
    JsonValue(JsonArray&& value);

    // A copy takes the source's kind and only the payload of that kind; the
    // numbers are derived again from the one the kind names.
    JsonValue(const JsonValue& other);
    JsonValue(JsonValue&& other) noexcept;
    JsonValue& operator=(const JsonValue& other);
    JsonValue& operator=(JsonValue&& other) noexcept;
    ~JsonValue() = default;

    // Member lookup-or-insert; throws std::runtime_error
    // "json mValueType==ObjectVal required" on any other kind.
    JsonValue& operator[](std::string_view name);
    // Copies; throw "json mValueType==ObjectVal required" /
    // "json mValueType==ArrayVal required" on the wrong kind.
    JsonObject GetObject() const;
    JsonArray GetArray() const;

    // Compact text of an object or an array; empty for every other kind.
    std::string Serialize() const;
    // An ObjectVal or ArrayVal, or a null value for any text it cannot read.
    static JsonValue Parse(std::string_view text);

    // The shared empty text for readers of a member that is not a string.
    static const std::string& EmptyString();

private:
    struct ParseState;

    void SetInt(int32_t value);
    void SetInt64(int64_t value);
    void SetFloat(float value);
    void SetDouble(double value);
    void CopyDouble(const JsonValue& other);

    // Writer.
    static void EscapeString(std::string_view text, std::string& out);
    static void SerializeValue(const JsonValue& value, std::string& out);
    static void SerializeArray(const JsonArray& array, std::string& out);
    static void SerializeObject(const JsonObject& object, std::string& out);
    static size_t SerializedSize(const JsonValue& value);

    // Parser. A bool result is false for a failure; text arguments passed by
    // reference are consumed up to the rest the value leaves.
    static std::string_view Trim(std::string_view text);
    static size_t FindUnescapedQuote(std::string_view text, size_t from);
    static size_t FindClosingBracket(std::string_view text, ParseState& state);
    static bool UnescapeString(std::string_view text, std::string& out);
    static bool ParseValue(std::string_view& text, JsonValue& out, ParseState& state);
    static bool CountValue(ParseState& state);
    static bool ParseLiteral(std::string_view& text, JsonValue& out);
    static bool ParseArray(std::string_view text, JsonValue& out, ParseState& state);
    static bool ParseObject(std::string_view text, JsonValue& out, ParseState& state);
    static JsonValue ParseContainer(std::string_view text);
};
