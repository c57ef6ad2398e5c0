#include "engines/core/EngineStatus.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core/Utils.h"
#include "platform/Text.h"

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void WriteText(Writer& w, const char* key, const std::string& value) {
    w.Key(key);
    if (platform::IsValidUtf8(value)) {
        w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    } else {
        w.String("");
    }
}

}  // namespace

int32_t SerializeProgressStatus(const ENGINESTATUS* s, std::u16string& out) {
    out.clear();
    if (!s) return 36;
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    WriteText(w, "strItemName", s->strItemName);
    WriteText(w, "strFileName", s->strFileName);
    WriteText(w, "strTopLevelItem", s->strTopLevelItem);
    WriteText(w, "strSpecialActionData", s->strSpecialActionData);
    w.Key("eSpecialAction");
    w.Int(s->eSpecialAction);
    w.Key("eProcessingStatus");
    w.Int(s->eProcessingStatus);
    const std::pair<const char*, int64_t> wide[] = {
        {"i64CurrentFileSize", s->i64CurrentFileSize}, {"i64CurrentFilePosition", s->i64CurrentFilePosition},
        {"i64TotalProgress", s->i64TotalProgress},     {"i64TotalSize", s->i64TotalSize},
        {"i64FilesRemaining", s->i64FilesRemaining},   {"i64FilesInspected", s->i64FilesInspected},
        {"i64FilesBackedUp", s->i64FilesBackedUp},
    };
    for (const auto& [key, value] : wide) {
        w.Key(key);
        w.Int64(value);
    }
    const std::pair<const char*, int32_t> narrow[] = {
        {"iFilesAutoSkip", s->iFilesAutoSkip},
        {"iFilesErrors", s->iFilesErrors},
        {"iLastError", s->iLastError},
        {"iProgress", s->iProgress},
    };
    for (const auto& [key, value] : narrow) {
        w.Key(key);
        w.Int(value);
    }
    w.EndObject();
    out = ANSIToUnicode(std::string_view(buffer.GetString(), buffer.GetSize()));
    return out.empty() ? 36 : 0;
}

ENGINESTATUS CStatusRecord::Copy() const {
    CCritSecLock lock(m_cs);
    return m_fields;
}

bool CStatusRecord::SetLastError(int32_t code) {
    {
        CCritSecLock lock(m_cs);
        if (m_fields.iLastError == eEngineErrorCancelled) return false;
        m_fields.iLastError = code;
    }
    if (code != 0) m_settled.Set();
    return true;
}

int32_t CStatusRecord::LastError() const {
    CCritSecLock lock(m_cs);
    return m_fields.iLastError;
}

bool CStatusRecord::MarkDone() {
    {
        CCritSecLock lock(m_cs);
        if (m_fields.iProgress == 100) return false;
        m_fields.eSpecialAction = eSpecialActionDone;
        m_fields.iProgress = 100;
    }
    m_settled.Set();
    return true;
}

void CStatusRecord::RaiseProgress(int32_t percent) {
    CCritSecLock lock(m_cs);
    if (percent > 99) percent = 99;
    if (percent > m_fields.iProgress) m_fields.iProgress = percent;
}

void CStatusRecord::Publish(int32_t action, const std::string& data) {
    CCritSecLock lock(m_cs);
    m_fields.eSpecialAction = action;
    if (!data.empty()) m_fields.strSpecialActionData = data;
}

int32_t CStatusRecord::Serialize(std::u16string& out) const {
    CCritSecLock lock(m_cs);
    return SerializeProgressStatus(&m_fields, out);
}
