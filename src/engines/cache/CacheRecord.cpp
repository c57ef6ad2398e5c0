#include "engines/cache/CacheRecord.h"

#include <charconv>
#include <cmath>

namespace {

// Doubles hold every integer up to 2^53 exactly.
constexpr double kExactLimit = 9007199254740992.0;

bool IsWholeNumber(const JsonValue& v) {
    return v.mValueType == JsonValue::DoubleVal && std::isfinite(v.mDoubleValue) &&
           std::fabs(v.mDoubleValue) <= kExactLimit && std::trunc(v.mDoubleValue) == v.mDoubleValue;
}

// JsonValue's own text of one value, through a one-element array.
void AppendPlain(const JsonValue& v, std::string& out) {
    const std::string text = JsonValue(JsonArray{v}).Serialize();
    out.append(text, 1, text.size() - 2);
}

void Append(const JsonValue& v, std::string& out) {
    if (v.mValueType == JsonValue::ObjectVal) {
        out += '{';
        bool first = true;
        for (const auto& [name, member] : v.mObjectValue) {
            if (!first) out += ',';
            first = false;
            AppendPlain(JsonValue(name), out);
            out += ':';
            Append(member, out);
        }
        out += '}';
    } else if (v.mValueType == JsonValue::ArrayVal) {
        out += '[';
        for (size_t i = 0; i < v.mArrayValue.size(); ++i) {
            if (i) out += ',';
            Append(v.mArrayValue[i], out);
        }
        out += ']';
    } else if (IsWholeNumber(v)) {
        char buf[32];
        const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v.mDoubleValue));
        out.append(buf, r.ptr);
    } else {
        AppendPlain(v, out);
    }
}

}  // namespace

std::string SerializeCacheRecord(const JsonValue& value) {
    if (value.mValueType != JsonValue::ObjectVal && value.mValueType != JsonValue::ArrayVal) return {};
    std::string out;
    Append(value, out);
    return out;
}

int64_t CacheRecordNumber(const JsonValue& value) {
    switch (value.mValueType) {
        case JsonValue::IntVal: return value.mIntValue;
        case JsonValue::FloatVal:
        case JsonValue::DoubleVal: {
            const double d = value.mDoubleValue;
            if (!std::isfinite(d)) return 0;
            if (d >= 9.2e18) return INT64_MAX;
            if (d <= -9.2e18) return INT64_MIN;
            return static_cast<int64_t>(d);
        }
        default: return 0;
    }
}

JsonValue CacheRecordInt64(int64_t value) {
    if (value >= INT32_MIN && value <= INT32_MAX) return JsonValue(static_cast<int32_t>(value));
    return JsonValue(static_cast<double>(value));
}
