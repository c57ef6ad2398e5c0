#include "records/JsonFields.h"

#include <cmath>

#include "core/Utils.h"
#include "platform/Text.h"

namespace jsonfields {

namespace {

const rapidjson::Value* Find(const rapidjson::Value& object, const char* key) {
    if (!object.IsObject()) return nullptr;
    auto it = object.FindMember(key);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

}  // namespace

int ParseText(std::u16string_view text, rapidjson::Document& doc) {
    if (text.empty()) return kEmptyText;
    const std::string narrow = UnicodeToANSI(text);
    if (narrow.empty()) return kUnconvertible;
    doc.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag>(narrow.data(), narrow.size());
    if (doc.HasParseError() || !doc.IsObject()) return kNotJson;
    return kOk;
}

std::u16string Finish(const rapidjson::StringBuffer& buffer) {
    return ANSIToUnicode(std::string_view(buffer.GetString(), buffer.GetSize()));
}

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

void WriteDouble(Writer& writer, double value) { writer.Double(std::isfinite(value) ? value : 0.0); }

}  // namespace jsonfields
