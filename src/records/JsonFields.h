// The JSON rules shared by the profile and restore-job texts: compact
// rapidjson output widened to UTF-16, and readers that take a key only when
// it is present and of the expected kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace jsonfields {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Results of the readers.
constexpr int kOk = 0;
constexpr int kEmptyText = 7;      // nothing given
constexpr int kNotJson = 8;        // not valid JSON, or the root is not an object
constexpr int kUnconvertible = 36; // the text is not valid UTF-16

// Narrows and parses a text; kOk leaves an object in doc. The parser works
// without recursion, so deep nesting cannot exhaust the stack, and reads
// numbers exactly (the correctly rounded double of the decimal text), so
// that the doubles written come back equal bit for bit.
int ParseText(std::u16string_view text, rapidjson::Document& doc);

// The finished compact text, widened.
std::u16string Finish(const rapidjson::StringBuffer& buffer);

// The member's value when present and of the kind; null otherwise.
const rapidjson::Value* FindObject(const rapidjson::Value& object, const char* key);
const rapidjson::Value* FindArray(const rapidjson::Value& object, const char* key);

// Each sets out and answers true only when the key is present and of its
// kind; otherwise out keeps its value. A string must be valid text (an
// escaped lone surrogate is not). Signed and unsigned mean a JSON integer
// that fits the type; a double is any JSON number.
bool ReadString(const rapidjson::Value& object, const char* key, std::string& out);
bool ReadInt(const rapidjson::Value& object, const char* key, int32_t& out);
bool ReadUint(const rapidjson::Value& object, const char* key, uint32_t& out);
bool ReadInt64(const rapidjson::Value& object, const char* key, int64_t& out);
bool ReadUint64(const rapidjson::Value& object, const char* key, uint64_t& out);
bool ReadBool(const rapidjson::Value& object, const char* key, bool& out);
bool ReadDouble(const rapidjson::Value& object, const char* key, double& out);

void WriteKey(Writer& writer, std::string_view key);
void WriteString(Writer& writer, std::string_view value);
// A value that is not finite has no JSON form; it is written as 0.0 so that
// the text stays readable.
void WriteDouble(Writer& writer, double value);

}  // namespace jsonfields
