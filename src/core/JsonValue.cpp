#include "core/JsonValue.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace {

constexpr size_t npos = std::string_view::npos;

const char kObjectRequired[] = "json mValueType==ObjectVal required";
const char kArrayRequired[] = "json mValueType==ArrayVal required";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool EqualsNoCase(std::string_view a, std::string_view lowerB) {
    if (a.size() != lowerB.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lowerB[i]) return false;
    }
    return true;
}

// Truncation toward zero that saturates instead of overflowing.
int32_t TruncateToInt(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (d <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(d);
}

// The same for 64 bits; 2^63 itself is not representable, hence >=.
int64_t TruncateToInt64(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
}

int32_t SaturateToInt(int64_t v) {
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

float RoundToFloat(double d) {
    if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
        return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(d);
}

// True when the quote at text[pos] is escaped: an odd run of backslashes
// (not reaching before from) stands right before it.
bool IsEscaped(std::string_view text, size_t pos, size_t from) {
    size_t run = 0;
    while (pos > from && text[pos - 1] == '\\') {
        --pos;
        ++run;
    }
    return (run & 1) != 0;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hexadecimal digits at text[pos]; -1 when fewer are there or one is not a digit.
long ReadHex4(std::string_view text, size_t pos) {
    if (pos + 4 > text.size()) return -1;
    long v = 0;
    for (size_t i = 0; i < 4; ++i) {
        const int d = HexDigit(text[pos + i]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

void AppendUtf8(uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decimal floating point over the whole text, no range error.
bool ConvertDouble(std::string_view lit, double& out) {
    // The C library's reading takes one leading plus sign; from_chars does not.
    if (lit.size() > 1 && lit[0] == '+' && lit[1] != '-' && lit[1] != '+') lit.remove_prefix(1);
    if (lit.empty()) return false;
    const char* end = lit.data() + lit.size();
    const auto r = std::from_chars(lit.data(), end, out, std::chars_format::general);
    return r.ec == std::errc() && r.ptr == end && std::isfinite(out);
}

// Base 10 with an optional sign over the whole text. A value beyond 32 bits
// is out of range; wide64 tells whether it still fits 64 bits (then in out64).
enum class IntResult { Ok, OutOfRange, Invalid };
IntResult ConvertInt(std::string_view lit, int32_t& out, int64_t& out64, bool& wide64) {
    size_t i = 0;
    bool negative = false;
    wide64 = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) negative = lit[i++] == '-';
    if (i == lit.size()) return IntResult::Invalid;
    uint64_t v = 0;
    bool overflow = false;
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    for (; i < lit.size(); ++i) {
        const char c = lit[i];
        if (c < '0' || c > '9') return IntResult::Invalid;
        const auto d = static_cast<uint64_t>(c - '0');
        if (overflow || v > (limit - d) / 10) overflow = true;
        else v = v * 10 + d;
    }
    if (overflow) return IntResult::OutOfRange;
    const int64_t s = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    out64 = s;
    wide64 = true;
    if (s < std::numeric_limits<int32_t>::min() || s > std::numeric_limits<int32_t>::max()) {
        return IntResult::OutOfRange;
    }
    out = static_cast<int32_t>(s);
    return IntResult::Ok;
}

// The eight bytes the writer escapes with a letter, and the letter after the
// backslash; the other control bytes (0x00-0x1F) are marked 'u' and written
// as \u00XX, which strict readers require and the parser reads back.
struct EscapeTable {
    char letter[256] = {};
    constexpr EscapeTable() {
        for (int c = 0; c < 0x20; ++c) letter[c] = 'u';
        letter[static_cast<unsigned char>('\b')] = 'b';
        letter[static_cast<unsigned char>('\t')] = 't';
        letter[static_cast<unsigned char>('\n')] = 'n';
        letter[static_cast<unsigned char>('\f')] = 'f';
        letter[static_cast<unsigned char>('\r')] = 'r';
        letter[static_cast<unsigned char>('"')] = '"';
        letter[static_cast<unsigned char>('/')] = '/';
        letter[static_cast<unsigned char>('\\')] = '\\';
    }
};
constexpr EscapeTable kEscapes;

// The characters the bracket scan stops at.
struct ScanStops {
    bool stop[256] = {};
    constexpr ScanStops() {
        for (const char c : {'"', '[', ']', '{', '}'}) stop[static_cast<unsigned char>(c)] = true;
    }
};
constexpr ScanStops kScanStops;

size_t FindChar(std::string_view text, char c, size_t from) {
    for (size_t i = from; i < text.size(); ++i) {
        if (text[i] == c) return i;
    }
    return npos;
}

// A literal's characters without white space; short ones stay on the stack.
class LiteralText {
public:
    void push_back(char c) {
        if (m_size < sizeof m_small) {
            m_small[m_size++] = c;
            return;
        }
        if (m_big.empty()) m_big.assign(m_small, m_size);
        m_big += c;
        ++m_size;
    }
    std::string_view view() const {
        return m_size <= sizeof m_small ? std::string_view(m_small, m_size) : std::string_view(m_big);
    }

private:
    char m_small[48];
    size_t m_size = 0;
    std::string m_big;
};

size_t EscapedSize(std::string_view text) {
    size_t n = text.size();
    for (const char c : text) {
        const char letter = kEscapes.letter[static_cast<unsigned char>(c)];
        n += letter == 'u' ? 5 : letter != 0;
    }
    return n;
}

// "%f" of the C locale: fixed notation, six decimals. to_chars gives the
// same digits whatever LC_NUMERIC says (a comma would not read back).
constexpr size_t kFixedBuffer = 500;  // holds any finite double in this notation

size_t FixedSize(double d) {
    if (!std::isfinite(d)) return 4;
    char buf[kFixedBuffer];
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 6);
    return r.ec == std::errc() ? static_cast<size_t>(r.ptr - buf) : 0;
}

void AppendFixed(double d, std::string& out) {
    if (!std::isfinite(d)) {
        // JSON has no text for these; null keeps the document readable.
        out += "null";
        return;
    }
    char buf[kFixedBuffer];
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 6);
    if (r.ec == std::errc()) out.append(buf, r.ptr);
}

}  // namespace

// --- JsonObject ------------------------------------------------------------

JsonValue& JsonObject::operator[](std::string_view name) {
    auto it = m_map.lower_bound(name);
    if (it != m_map.end() && it->first == name) return it->second;
    return m_map.emplace_hint(it, std::string(name), JsonValue())->second;
}

const JsonValue& JsonObject::Find(std::string_view name) const {
    static const JsonValue null;
    const auto it = m_map.find(name);
    return it == m_map.end() ? null : it->second;
}

// --- construction ----------------------------------------------------------

void JsonValue::SetInt(int32_t value) {
    mIntValue = value;
    mInt64Value = value;
    mFloatValue = static_cast<float>(value);
    mDoubleValue = value;
}

void JsonValue::SetInt64(int64_t value) {
    mInt64Value = value;
    mIntValue = SaturateToInt(value);
    mDoubleValue = static_cast<double>(value);
    mFloatValue = static_cast<float>(value);
}

void JsonValue::SetFloat(float value) {
    mFloatValue = value;
    mIntValue = TruncateToInt(value);
    mInt64Value = TruncateToInt64(value);
    mDoubleValue = value;
}

void JsonValue::SetDouble(double value) {
    mDoubleValue = value;
    mFloatValue = RoundToFloat(value);
    mIntValue = TruncateToInt(value);
    mInt64Value = TruncateToInt64(value);
}

JsonValue::JsonValue(int32_t value) : mValueType(IntVal) { SetInt(value); }
JsonValue::JsonValue(int64_t value) : mValueType(IntVal) {
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
        mValueType = Int64Val;
        SetInt64(value);
    } else {
        SetInt(static_cast<int32_t>(value));
    }
}
JsonValue::JsonValue(double value) : mValueType(DoubleVal) { SetDouble(value); }
JsonValue::JsonValue(bool value) : mValueType(BoolVal), mBoolValue(value) {}
JsonValue::JsonValue(const char* value) : mValueType(StringVal), mStringValue(value ? value : "") {}
JsonValue::JsonValue(std::string value) : mValueType(StringVal), mStringValue(std::move(value)) {}
JsonValue::JsonValue(const JsonObject& value) : mValueType(ObjectVal), mObjectValue(value) {}
JsonValue::JsonValue(JsonObject&& value) : mValueType(ObjectVal), mObjectValue(std::move(value)) {}
JsonValue::JsonValue(const JsonArray& value) : mValueType(ArrayVal), mArrayValue(value) {}
JsonValue::JsonValue(JsonArray&& value) : mValueType(ArrayVal), mArrayValue(std::move(value)) {}

// A parsed integer beyond 32 bits keeps its exact digits in mInt64Value,
// which the double alone cannot hold above 2^53.
void JsonValue::CopyDouble(const JsonValue& other) {
    SetDouble(other.mDoubleValue);
    if (static_cast<double>(other.mInt64Value) == other.mDoubleValue) mInt64Value = other.mInt64Value;
}

JsonValue::JsonValue(const JsonValue& other) : mValueType(other.mValueType) {
    switch (other.mValueType) {
        case StringVal: mStringValue = other.mStringValue; break;
        case IntVal: SetInt(other.mIntValue); break;
        case FloatVal: SetFloat(other.mFloatValue); break;
        case DoubleVal: CopyDouble(other); break;
        case Int64Val: SetInt64(other.mInt64Value); break;
        case ObjectVal: mObjectValue = other.mObjectValue; break;
        case ArrayVal: mArrayValue = other.mArrayValue; break;
        case BoolVal: mBoolValue = other.mBoolValue; break;
        default: break;
    }
}

JsonValue::JsonValue(JsonValue&& other) noexcept : mValueType(other.mValueType) {
    switch (other.mValueType) {
        case StringVal: mStringValue = std::move(other.mStringValue); break;
        case IntVal: SetInt(other.mIntValue); break;
        case FloatVal: SetFloat(other.mFloatValue); break;
        case DoubleVal: CopyDouble(other); break;
        case Int64Val: SetInt64(other.mInt64Value); break;
        case ObjectVal: mObjectValue = std::move(other.mObjectValue); break;
        case ArrayVal: mArrayValue = std::move(other.mArrayValue); break;
        case BoolVal: mBoolValue = other.mBoolValue; break;
        default: break;
    }
}

JsonValue& JsonValue::operator=(const JsonValue& other) {
    if (this != &other) *this = JsonValue(other);  // the source may live inside this value
    return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
    if (this == &other) return *this;
    // Take the payload out first: the source may be a member or element of this value.
    JsonValue taken(std::move(other));
    mValueType = taken.mValueType;
    mIntValue = taken.mIntValue;
    mInt64Value = taken.mInt64Value;
    mFloatValue = taken.mFloatValue;
    mDoubleValue = taken.mDoubleValue;
    mStringValue = std::move(taken.mStringValue);
    mObjectValue.m_map = std::move(taken.mObjectValue.m_map);
    mArrayValue = std::move(taken.mArrayValue);
    mBoolValue = taken.mBoolValue;
    return *this;
}

// --- access ----------------------------------------------------------------

JsonValue& JsonValue::operator[](std::string_view name) {
    if (mValueType != ObjectVal) throw std::runtime_error(kObjectRequired);
    return mObjectValue[name];
}

JsonObject JsonValue::GetObject() const {
    if (mValueType != ObjectVal) throw std::runtime_error(kObjectRequired);
    return mObjectValue;
}

JsonArray JsonValue::GetArray() const {
    if (mValueType != ArrayVal) throw std::runtime_error(kArrayRequired);
    return mArrayValue;
}

const std::string& JsonValue::EmptyString() {
    static const std::string empty;
    return empty;
}

// --- writer ----------------------------------------------------------------

void JsonValue::EscapeString(std::string_view text, std::string& out) {
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char letter = kEscapes.letter[static_cast<unsigned char>(text[i])];
        if (!letter) continue;
        out.append(text.data() + start, i - start);
        if (letter == 'u') {
            static constexpr char kHex[] = "0123456789ABCDEF";
            const auto byte = static_cast<unsigned char>(text[i]);
            const char unit[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 15]};
            out.append(unit, 6);
        } else {
            const char pair[2] = {'\\', letter};
            out.append(pair, 2);
        }
        start = i + 1;
    }
    out.append(text.data() + start, text.size() - start);
}

void JsonValue::SerializeValue(const JsonValue& value, std::string& out) {
    switch (value.mValueType) {
        case StringVal:
            out += '"';
            EscapeString(value.mStringValue, out);
            out += '"';
            break;
        case IntVal: {
            char buf[16];
            const auto r = std::to_chars(buf, buf + sizeof buf, value.mIntValue);
            out.append(buf, r.ptr);
            break;
        }
        case Int64Val: {
            char buf[24];
            const auto r = std::to_chars(buf, buf + sizeof buf, value.mInt64Value);
            out.append(buf, r.ptr);
            break;
        }
        case FloatVal: AppendFixed(static_cast<double>(value.mFloatValue), out); break;
        case DoubleVal: AppendFixed(value.mDoubleValue, out); break;
        case ObjectVal: SerializeObject(value.mObjectValue, out); break;
        case ArrayVal: SerializeArray(value.mArrayValue, out); break;
        case BoolVal: out += value.mBoolValue ? "true" : "false"; break;
        default: out += "null"; break;
    }
}

void JsonValue::SerializeArray(const JsonArray& array, std::string& out) {
    out += '[';
    bool first = true;
    for (const JsonValue& v : array) {
        if (!first) out += ',';
        first = false;
        SerializeValue(v, out);
    }
    out += ']';
}

void JsonValue::SerializeObject(const JsonObject& object, std::string& out) {
    out += '{';
    bool first = true;
    for (const auto& [name, v] : object.m_map) {
        if (!first) out += ',';
        first = false;
        // Names are escaped like values: local file names (cache records)
        // may hold quotes and backslashes.
        out += '"';
        EscapeString(name, out);
        out += "\":";
        SerializeValue(v, out);
    }
    out += '}';
}

// The exact length SerializeValue writes: reserving it up front keeps large
// documents from being copied and faulted in again at every growth step.
size_t JsonValue::SerializedSize(const JsonValue& value) {
    switch (value.mValueType) {
        case StringVal: return EscapedSize(value.mStringValue) + 2;
        case IntVal: {
            char buf[16];
            return static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, value.mIntValue).ptr - buf);
        }
        case Int64Val: {
            char buf[24];
            return static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, value.mInt64Value).ptr - buf);
        }
        case FloatVal: return FixedSize(static_cast<double>(value.mFloatValue));
        case DoubleVal: return FixedSize(value.mDoubleValue);
        case ObjectVal: {
            size_t n = 2 + (value.mObjectValue.empty() ? 0 : value.mObjectValue.size() - 1);
            for (const auto& [name, v] : value.mObjectValue.m_map) {
                n += EscapedSize(name) + 3 + SerializedSize(v);
            }
            return n;
        }
        case ArrayVal: {
            size_t n = 2 + (value.mArrayValue.empty() ? 0 : value.mArrayValue.size() - 1);
            for (const JsonValue& v : value.mArrayValue) n += SerializedSize(v);
            return n;
        }
        case BoolVal: return value.mBoolValue ? 4 : 5;
        default: return 4;
    }
}

std::string JsonValue::Serialize() const {
    std::string out;
    if (mValueType != ObjectVal && mValueType != ArrayVal) return out;
    out.reserve(SerializedSize(*this));
    if (mValueType == ObjectVal) SerializeObject(mObjectValue, out);
    else if (mValueType == ArrayVal) SerializeArray(mArrayValue, out);
    return out;
}

// --- parser ----------------------------------------------------------------

// Matching brackets are found by a forward scan from each nested opening
// bracket. A scan from bracket q passes every bracket r it meets outside
// quoted text in the same state a fresh scan from r starts in, so r's match
// is recorded and nested values do not scan their text again (which would
// make parsing quadratic in the nesting depth).
struct JsonValue::ParseState {
    const char* base = nullptr;
    size_t depth = 1;
    bool aborted = false;
    // Values stored so far and the most the text may hold (see kMaxParseValues).
    size_t values = 1;
    size_t maxValues = 0;
    // Pairs (open, close) of the scans made outside every earlier scan, in
    // order of the opening bracket; close is 0 while unknown. Lookups come in
    // increasing position, so a cursor walks the list once.
    std::vector<std::pair<size_t, size_t>> matches;
    size_t cursor = 0;
    size_t coveredEnd = 0;
    // Matches of scans started inside an earlier one (only texts whose quotes
    // the object rule and the bracket rule read differently need them).
    std::unordered_map<size_t, size_t> inner;
    std::vector<std::pair<char, size_t>> stack;
};

std::string_view JsonValue::Trim(std::string_view text) {
    while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    return text;
}

size_t JsonValue::FindUnescapedQuote(std::string_view text, size_t from) {
    size_t pos = from;
    while (pos < text.size()) {
        const void* hit = std::memchr(text.data() + pos, '"', text.size() - pos);
        if (!hit) return npos;
        pos = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
        if (!IsEscaped(text, pos, from)) return pos;
        ++pos;
    }
    return npos;
}

size_t JsonValue::FindClosingBracket(std::string_view text, ParseState& st) {
    const size_t open = static_cast<size_t>(text.data() - st.base);
    // A remembered match is what a scan from here finds in any text that
    // reaches it. The object rule may cut a text short of it (its colon
    // search can take a quote the scans read as an opening one): this text
    // then ends before the bracket that closes, and the scan would fail.
    auto remembered = [&](size_t close) { return close - open < text.size() ? close - open : npos; };
    while (st.cursor < st.matches.size() && st.matches[st.cursor].first < open) ++st.cursor;
    if (st.cursor < st.matches.size() && st.matches[st.cursor].first == open && st.matches[st.cursor].second) {
        return remembered(st.matches[st.cursor].second);
    }
    if (const auto it = st.inner.find(open); it != st.inner.end()) return remembered(it->second);

    const bool outer = open >= st.coveredEnd && (st.matches.empty() || st.matches.back().first < open);
    auto& stack = st.stack;
    stack.clear();
    auto push = [&](char kind, size_t pos) {
        if (outer) {
            stack.emplace_back(kind, st.matches.size());
            st.matches.emplace_back(pos, 0);
        } else {
            stack.emplace_back(kind, pos);
        }
    };
    auto record = [&](size_t slot, size_t pos) {
        if (outer) st.matches[slot].second = pos;
        else st.inner.emplace(slot, pos);
    };

    push(text[0], open);
    const size_t from = 1;
    bool quoted = false;
    for (size_t i = from; i < text.size(); ++i) {
        if (quoted) {
            i = FindUnescapedQuote(text, i);
            if (i == npos) return npos;
            quoted = false;
            continue;
        }
        const char c = text[i];
        if (!kScanStops.stop[static_cast<unsigned char>(c)]) continue;
        switch (c) {
            case '"':
                if (!IsEscaped(text, i, from)) quoted = true;
                break;
            case '[':
            case '{': push(c, open + i); break;
            case ']':
            case '}': {
                if (stack.back().first != (c == ']' ? '[' : '{')) return npos;
                record(stack.back().second, open + i);
                stack.pop_back();
                if (stack.empty()) {
                    if (outer) st.coveredEnd = open + i + 1;
                    return i;
                }
                break;
            }
            default: break;
        }
    }
    return npos;
}

bool JsonValue::UnescapeString(std::string_view text, std::string& out) {
    out.clear();
    const void* first = std::memchr(text.data(), '\\', text.size());
    if (!first) {
        out.assign(text);
        return true;
    }
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const void* hit = std::memchr(text.data() + i, '\\', text.size() - i);
        const size_t bs = hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data()) : text.size();
        out.append(text.data() + i, bs - i);
        if (bs + 1 >= text.size()) {
            // A backslash that is the last character remains.
            if (bs < text.size()) out += '\\';
            break;
        }
        const char e = text[bs + 1];
        i = bs + 2;
        switch (e) {
            case '"': out += '"'; break;
            case '/': out += '/'; break;
            case '\\': out += '\\'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                const long unit = ReadHex4(text, i);
                if (unit < 0) return false;
                i += 4;
                uint32_t cp = static_cast<uint32_t>(unit);
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // A high surrogate pairs with a following escaped low one.
                    const long low = (i + 1 < text.size() && text[i] == '\\' && text[i + 1] == 'u')
                                         ? ReadHex4(text, i + 2)
                                         : -1;
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
                        i += 6;
                    } else {
                        cp = 0xFFFD;
                    }
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    cp = 0xFFFD;
                }
                AppendUtf8(cp, out);
                break;
            }
            default: break;  // an unknown escape drops both characters
        }
    }
    return true;
}

bool JsonValue::CountValue(ParseState& st) {
    if (++st.values <= st.maxValues) return true;
    st.aborted = true;
    return false;
}

bool JsonValue::ParseLiteral(std::string_view& text, JsonValue& out) {
    LiteralText chars;
    bool digit = false, fraction = false, exponent = false;
    size_t i = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ',') break;
        if (IsSpace(c)) continue;
        switch (c) {
            case '[':
            case '{':
            case ']':
            case '}': return false;
            case '.':
                if (!digit) return false;
                fraction = true;
                break;
            case 'e':
            case 'E':
                // The probes that let "true" and "false" through.
                if (EqualsNoCase(chars.view(), "fals") || EqualsNoCase(chars.view(), "tru")) break;
                if (!digit || exponent) return false;
                exponent = true;
                break;
            default:
                if (c >= '0' && c <= '9') digit = true;
                break;
        }
        chars.push_back(c);
    }
    text.remove_prefix(i);  // the rest begins at the comma

    const std::string_view lit = chars.view();
    if (EqualsNoCase(lit, "true") || EqualsNoCase(lit, "false")) {
        out.mValueType = BoolVal;
        out.mBoolValue = lit.size() == 4;
        return true;
    }
    if (fraction || exponent) {
        double d = 0;
        if (!ConvertDouble(lit, d)) return false;
        out.mValueType = DoubleVal;
        out.SetDouble(d);
        return true;
    }
    if (EqualsNoCase(lit, "null")) return true;
    if (lit.empty()) {
        out.mValueType = IntVal;
        out.SetInt(0);
        return true;
    }
    int32_t n = 0;
    int64_t n64 = 0;
    bool wide64 = false;
    switch (ConvertInt(lit, n, n64, wide64)) {
        case IntResult::Ok:
            out.mValueType = IntVal;
            out.SetInt(n);
            return true;
        case IntResult::OutOfRange: {
            // Still a DoubleVal, as readers of large numbers expect, with
            // the exact digits beside it.
            double d = 0;
            if (!ConvertDouble(lit, d)) return false;
            out.mValueType = DoubleVal;
            out.SetDouble(d);
            if (wide64) out.mInt64Value = n64;
            return true;
        }
        case IntResult::Invalid: break;
    }
    return false;
}

bool JsonValue::ParseValue(std::string_view& text, JsonValue& out, ParseState& st) {
    text = Trim(text);
    if (text.empty()) return true;
    const char c = text.front();
    if (c == '[' || c == '{') {
        const size_t close = FindClosingBracket(text, st);
        if (close == npos) return false;
        const std::string_view inner = text.substr(1, close - 1);
        text.remove_prefix(close + 1);
        if (++st.depth > kMaxParseDepth) {
            st.aborted = true;
            return false;
        }
        const bool ok = c == '[' ? ParseArray(inner, out, st) : ParseObject(inner, out, st);
        --st.depth;
        if (st.aborted) return false;
        // A nested container that cannot be read is a null value, not a failure.
        if (!ok) out = JsonValue();
        return true;
    }
    if (c == '"') {
        const size_t close = FindUnescapedQuote(text, 1);
        if (close == npos) return false;
        // Strings keep their white space: a file name may begin or end with it.
        if (!UnescapeString(text.substr(1, close - 1), out.mStringValue)) return false;
        out.mValueType = StringVal;
        text.remove_prefix(close + 1);
        return true;
    }
    return ParseLiteral(text, out);
}

bool JsonValue::ParseArray(std::string_view text, JsonValue& out, ParseState& st) {
    out.mValueType = ArrayVal;
    JsonArray& elements = out.mArrayValue;
    while (!text.empty()) {
        size_t i = 0;
        while (i < text.size()) {
            const char c = text[i];
            if (c == '{' || c == '[' || c == '"' || c == ',' || c == ']') break;
            ++i;
        }
        std::string_view element;
        bool nested = false;
        if (i == text.size()) {
            element = text;
            text = {};
        } else if (text[i] == ',' || text[i] == ']') {
            element = text.substr(0, i);
            text.remove_prefix(i + 1);
        } else {
            nested = true;
        }
        if (!nested && Trim(element).empty()) continue;  // an empty element leaves nothing
        if (!CountValue(st)) return false;
        JsonValue& v = elements.emplace_back();
        const bool ok = nested ? ParseValue(text, v, st) : ParseValue(element, v, st);
        if (!ok) return false;
        if (v.mValueType == NullVal) elements.pop_back();
    }
    // Growth leaves up to half of the room unused; a parsed document keeps
    // only what it holds.
    if (elements.capacity() - elements.size() > elements.size() / 4) elements.shrink_to_fit();
    return true;
}

bool JsonValue::ParseObject(std::string_view text, JsonValue& out, ParseState& st) {
    out.mValueType = ObjectVal;
    JsonObject::Map& members = out.mObjectValue.m_map;
    std::string unescaped;
    for (;;) {
        // White space after the last value (a pretty-printed answer) ends the object.
        text = Trim(text);
        if (text.empty()) return true;
        const size_t q1 = FindChar(text, '"', 0);
        if (q1 == npos) return false;
        const size_t q2 = FindUnescapedQuote(text, q1 + 1);
        if (q2 == npos) return false;
        const size_t colon = FindChar(text, ':', q2 + 1);
        if (colon == npos) return false;
        std::string_view name = text.substr(q1 + 1, q2 - q1 - 1);
        if (FindChar(name, '\\', 0) != npos) {
            if (!UnescapeString(name, unescaped)) return false;
            name = unescaped;
        }
        if (name.empty()) return false;
        if (!CountValue(st)) return false;
        text.remove_prefix(colon + 1);

        JsonValue* slot;
        if (members.empty() || JsonNameLess()(members.rbegin()->first, name)) {
            slot = &members.emplace_hint(members.end(), std::string(name), JsonValue())->second;
        } else {
            auto [it, added] = members.try_emplace(std::string(name));
            if (!added) it->second = JsonValue();  // a later duplicate replaces the value
            slot = &it->second;
        }
        if (!ParseValue(text, *slot, st)) return false;
    }
}

JsonValue JsonValue::ParseContainer(std::string_view text) {
    JsonValue result;
    if (text.size() > kMaxParseSize) return result;
    text = Trim(text);
    if (text.size() < 2) return result;
    ParseState st;
    st.base = text.data();
    st.maxValues = std::min(kMaxParseValues, kMinParseValues + text.size() / kMinBytesPerValue);
    const std::string_view inner = text.substr(1, text.size() - 2);
    bool ok = false;
    if (text.front() == '{' && text.back() == '}') ok = ParseObject(inner, result, st);
    else if (text.front() == '[' && text.back() == ']') ok = ParseArray(inner, result, st);
    else return result;
    if (!ok || st.aborted) return JsonValue();
    return result;
}

JsonValue JsonValue::Parse(std::string_view text) {
    // The value limits keep a parsed text within a few dozen times its
    // size; running out of memory all the same makes one more text that
    // cannot be read.
    try {
        return ParseContainer(text);
    } catch (const std::exception&) {
        return JsonValue();
    }
}
