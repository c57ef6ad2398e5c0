/*
 * Turns a UTF-16 text into a rapidjson document and back, and reads or writes single members by
 * kind. ParseText narrows the text and runs the reader inside Populate; the events pass through
 * CExactNumbers into the document, with numbers converted from their own digits. The typed readers
 * look a key up through Find, then test its kind, and a string's encoding too, before they touch
 * out. No state is kept between calls beyond the document or writer the caller passes.
 */
#include "records/JsonFields.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/Utils.h"
#include "platform/Text.h"

namespace jsonfields {

namespace {

// FindMember may be asked of an object alone, so any other kind answers null here and callers need
// no check of their own. Of duplicate keys the first is found.
const rapidjson::Value* Find(const rapidjson::Value& object, const char* key) {
    if (!object.IsObject()) return nullptr;
    auto it = object.FindMember(key);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

// Whether a decimal number whose conversion is out of range is too large
// (else it is too small, and reads as zero): its first significant digit
// stands above the units.
bool IsTooLarge(std::string_view number) {
    // Adds the decimal place of the first significant digit to the exponent. "123.4e400" gives 3 +
    // 400, too large; "0.001e-400" gives -2 - 400, too small. Comparing with zero is enough
    // because the conversion has already failed, so the number lies far from 1 on one side or the
    // other.
    const size_t e = number.find_first_of("eE");
    const std::string_view mantissa = number.substr(0, e);
    const size_t point = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, point);
    int64_t power = 0;  // digits of the whole part from the first significant one, or minus the zeros after the point
    const size_t first = whole.find_first_of("123456789");
    if (first != std::string_view::npos) {
        power = static_cast<int64_t>(whole.size() - first);
    } else {
        const std::string_view fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
        const size_t digit = fraction.find_first_of("123456789");
        // A mantissa of zeros alone is zero whatever its exponent.
        if (digit == std::string_view::npos) return false;
        power = -static_cast<int64_t>(digit);
    }
    int64_t exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = number.substr(e + 1);
        const bool negative = !digits.empty() && digits[0] == '-';
        if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
        // The cap keeps an exponent of any length from overflowing: 2^40 times ten plus a digit
        // still fits 64 bits.
        for (const char c : digits) exponent = std::min<int64_t>(exponent * 10 + (c - '0'), int64_t{1} << 40);
        if (negative) exponent = -exponent;
    }
    return power + exponent > 0;
}

// Hands the document every event of the reader, with numbers taken from
// their text: integers as rapidjson would have typed them, other numbers as
// the correctly rounded double (rapidjson's own full-precision reading
// misreads some long numbers).
template <typename Handler>
class CExactNumbers {
public:
    explicit CExactNumbers(Handler& handler) : m_handler(handler) {}

    bool Null() { return m_handler.Null(); }
    bool Bool(bool b) { return m_handler.Bool(b); }
    // Under kParseNumbersAsStringsFlag the reader delivers numbers to RawNumber instead; the typed
    // forms complete the handler interface it is compiled against.
    bool Int(int i) { return m_handler.Int(i); }
    bool Uint(unsigned u) { return m_handler.Uint(u); }
    bool Int64(int64_t i) { return m_handler.Int64(i); }
    bool Uint64(uint64_t u) { return m_handler.Uint64(u); }
    bool Double(double d) { return m_handler.Double(d); }
    // The copy flag must go through unchanged: it makes the document own the characters, which the
    // reader holds just for the moment of the call.
    bool String(const char* s, rapidjson::SizeType n, bool copy) { return m_handler.String(s, n, copy); }
    bool Key(const char* s, rapidjson::SizeType n, bool copy) { return m_handler.Key(s, n, copy); }
    bool StartObject() { return m_handler.StartObject(); }
    bool EndObject(rapidjson::SizeType n) { return m_handler.EndObject(n); }
    bool StartArray() { return m_handler.StartArray(); }
    bool EndArray(rapidjson::SizeType n) { return m_handler.EndArray(n); }

    // The reader has checked the number's grammar.
    bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
        // Answering false stops the reader with an error, which ParseText reports as kNotJson.
        const std::string_view number(s, n);
        const char* end = s + n;
        if (number.find_first_of(".eE") == std::string_view::npos) {
            if (number[0] == '-') {
                int64_t v = 0;
                const auto r = std::from_chars(s, end, v);
                if (r.ec == std::errc() && r.ptr == end) {
                    // The text began with a minus, so the lower bound is the one to test: -5 goes
                    // out as Int, -3000000000 as Int64.
                    return v >= std::numeric_limits<int32_t>::min() ? m_handler.Int(static_cast<int32_t>(v))
                                                                    : m_handler.Int64(v);
                }
            } else {
                uint64_t v = 0;
                const auto r = std::from_chars(s, end, v);
                if (r.ec == std::errc() && r.ptr == end) {
                    // 4294967295 still goes out as Uint, 4294967296 as Uint64.
                    return v <= std::numeric_limits<uint32_t>::max() ? m_handler.Uint(static_cast<uint32_t>(v))
                                                                     : m_handler.Uint64(v);
                }
            }
        }
        // Fractions and exponents come here, and so do integers beyond 64 bits:
        // 18446744073709551616 becomes a double.
        double d = 0;
        const auto r = std::from_chars(s, end, d, std::chars_format::general);
        if (r.ptr != end) return false;
        if (r.ec == std::errc::result_out_of_range) {
            if (IsTooLarge(number)) return false;
            // Too small a number keeps its sign: "-1e-400" reads as -0.0, while "1e400" was
            // refused above.
            d = number[0] == '-' ? -0.0 : 0.0;
        } else if (r.ec != std::errc()) {
            return false;
        }
        return m_handler.Double(d);
    }

private:
    Handler& m_handler;
};

}  // namespace

int ParseText(std::u16string_view text, rapidjson::Document& doc) {
    if (text.empty()) return kEmptyText;
    const std::string narrow = UnicodeToANSI(text);
    // The text was not empty, so an empty result can only mean that the conversion failed.
    if (narrow.empty()) return kUnconvertible;
    // The reader works without recursion, so deep nesting cannot exhaust
    // the stack.
    bool parsed = false;
    // Populate hands the document in as the event handler and takes over the built root when this
    // answers true. The outcome is also kept in parsed, since Populate returns the document and
    // not the result.
    auto generate = [&](rapidjson::Document& handler) {
        rapidjson::MemoryStream stream(narrow.data(), narrow.size());
        CExactNumbers<rapidjson::Document> numbers(handler);
        rapidjson::Reader reader;
        parsed = !reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag>(stream, numbers)
                      .IsError();
        return parsed;
    };
    // After a failed parse Populate leaves the root as it was; without this, an object from an
    // earlier use of doc would remain in it.
    doc.SetNull();
    doc.Populate(generate);
    // A valid text such as "[1]" is refused too, because the readers look for members of an
    // object.
    if (!parsed || !doc.IsObject()) return kNotJson;
    return kOk;
}

std::u16string Finish(const rapidjson::StringBuffer& buffer) {
    return ANSIToUnicode(std::string_view(buffer.GetString(), buffer.GetSize()));
}

// The pointer leads into the document and holds only while that document lives and is not changed.
const rapidjson::Value* FindObject(const rapidjson::Value& object, const char* key) {
    const rapidjson::Value* v = Find(object, key);
    return v && v->IsObject() ? v : nullptr;
}

const rapidjson::Value* FindArray(const rapidjson::Value& object, const char* key) {
    const rapidjson::Value* v = Find(object, key);
    return v && v->IsArray() ? v : nullptr;
}

bool ReadString(const rapidjson::Value& object, const char* key, std::string& out) {
    const rapidjson::Value* v = Find(object, key);
    if (!v || !v->IsString()) return false;
    std::string_view text(v->GetString(), v->GetStringLength());
    if (!platform::IsValidUtf8(text)) return false;
    out.assign(text);
    return true;
}

bool ReadInt(const rapidjson::Value& object, const char* key, int32_t& out) {
    const rapidjson::Value* v = Find(object, key);
    // The kind follows from how the number was written and its size: 5 passes, 5.0 is a double and
    // does not, and 3000000000 passes ReadUint but not this.
    if (!v || !v->IsInt()) return false;
    out = v->GetInt();
    return true;
}

bool ReadUint(const rapidjson::Value& object, const char* key, uint32_t& out) {
    const rapidjson::Value* v = Find(object, key);
    if (!v || !v->IsUint()) return false;
    out = v->GetUint();
    return true;
}

bool ReadInt64(const rapidjson::Value& object, const char* key, int64_t& out) {
    const rapidjson::Value* v = Find(object, key);
    if (!v || !v->IsInt64()) return false;
    out = v->GetInt64();
    return true;
}

bool ReadUint64(const rapidjson::Value& object, const char* key, uint64_t& out) {
    const rapidjson::Value* v = Find(object, key);
    if (!v || !v->IsUint64()) return false;
    out = v->GetUint64();
    return true;
}

bool ReadBool(const rapidjson::Value& object, const char* key, bool& out) {
    const rapidjson::Value* v = Find(object, key);
    if (!v || !v->IsBool()) return false;
    out = v->GetBool();
    return true;
}

bool ReadDouble(const rapidjson::Value& object, const char* key, double& out) {
    const rapidjson::Value* v = Find(object, key);
    // Integers are taken as well; those above 2^53 may be rounded.
    if (!v || !v->IsNumber()) return false;
    out = v->GetDouble();
    return true;
}

void WriteKey(Writer& writer, std::string_view key) {
    writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
}

void WriteString(Writer& writer, std::string_view value) {
    writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

// The rapidjson writer refuses NaN and infinity, which would leave the key without a value.
void WriteDouble(Writer& writer, double value) { writer.Double(std::isfinite(value) ? value : 0.0); }

}  // namespace jsonfields
