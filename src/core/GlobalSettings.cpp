#include "core/GlobalSettings.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core/Configuration.h"
#include "core/Security.h"
#include "core/Utils.h"
#include "platform/Text.h"
#include "platform/Token.h"

std::atomic<int32_t> g_nShellProfileId{-1};
std::atomic<int32_t> g_nDefaultProfileStatus{-1};
std::atomic<int32_t> g_nOptimalUploadSpeed{-1};
std::atomic<int32_t> g_nUploadThrottleType{1};
std::atomic<int32_t> g_nUploadThrottleDesiredSpeed{0};
std::atomic<int32_t> g_nUploadThrottlingBandwidth{0};

const char kGlobalSettingsMutexName[] = "Global\\Ferrowick.Mutex.GlobalSettings.{ABF63B2B-70A5-420F-9DA4-359F63873D9A}";

const char kDefaultGlobalSettingsText[] =
    "{\"State\":{\"ShellProfileId\":-1},"
    "\"Information\":{\"DefaultProfileStatus\":-1,\"OptimalUploadSpeed\":-1},"
    "\"Settings\":{\"UploadThrottleType\":1,\"UploadThrottleDesiredSpeed\":0,\"UploadThrottlingBandwidth\":0}}";

namespace {

// The state file reaches 2 GiB at most.
constexpr int64_t kMaxStateFileBytes = 2147483647;

struct StateKey {
    const char* group;
    const char* key;
    std::atomic<int32_t>* value;
};

// In the order of the state text.
const StateKey kStateKeys[] = {
    {"State", "ShellProfileId", &g_nShellProfileId},
    {"Information", "DefaultProfileStatus", &g_nDefaultProfileStatus},
    {"Information", "OptimalUploadSpeed", &g_nOptimalUploadSpeed},
    {"Settings", "UploadThrottleType", &g_nUploadThrottleType},
    {"Settings", "UploadThrottleDesiredSpeed", &g_nUploadThrottleDesiredSpeed},
    {"Settings", "UploadThrottlingBandwidth", &g_nUploadThrottlingBandwidth},
};

std::string EncodeUserName(std::string_view name) {
    std::string out;
    for (unsigned char c : name) {
        if (c == '/' || c == '%' || c < 0x20 || c == 0x7F) {
            out += StrFormat("%%%02X", c);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace

bool ParseGlobalSettings(std::string_view text) {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (doc.HasParseError() || !doc.IsObject()) return false;
    for (const StateKey& k : kStateKeys) {
        auto group = doc.FindMember(k.group);
        if (group == doc.MemberEnd() || !group->value.IsObject()) continue;
        auto member = group->value.FindMember(k.key);
        if (member == group->value.MemberEnd() || !member->value.IsInt()) continue;
        k.value->store(member->value.GetInt());
    }
    return true;
}

namespace {

// The state text of the given values, in the order of kStateKeys.
std::u16string SerializeValues(const int32_t (&values)[std::size(kStateKeys)]) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.StartObject();
    const char* open = nullptr;
    for (const StateKey& k : kStateKeys) {
        if (!open || std::string_view(open) != k.group) {
            if (open) w.EndObject();
            w.Key(k.group);
            w.StartObject();
            open = k.group;
        }
        w.Key(k.key);
        w.Int(values[&k - kStateKeys]);
    }
    w.EndObject();
    w.EndObject();
    return ANSIToUnicode(std::string_view(sb.GetString(), sb.GetSize()));
}

// The state file's text; false when it cannot be read. The caller holds the
// mutex.
bool ReadStateFile(const std::string& path, std::u16string& text) {
    std::vector<char> buf;
    const int64_t size = LoadFileIntoMemoryBuffer(path, buf, kMaxStateFileBytes, true);
    if (size < 0) return false;
    text = platform::LeBytesToUtf16(std::string_view(buf.data(), static_cast<size_t>(size)));
    // The text ends at its first zero, as a terminated string would.
    const size_t zero = text.find(u'\0');
    if (zero != std::u16string::npos) text.resize(zero);
    return true;
}

bool WriteStateFile(const std::string& path, std::u16string_view text) {
    if (!CreateDirectoryTree(path, true)) return false;
    const std::string bytes = platform::Utf16ToLeBytes(text);
    return SaveBufferToFile(path, bytes.data(), static_cast<int64_t>(bytes.size()), 0644);
}

}  // namespace

std::u16string SerializeGlobalSettings() {
    int32_t values[std::size(kStateKeys)];
    for (size_t i = 0; i < std::size(kStateKeys); ++i) values[i] = kStateKeys[i].value->load();
    return SerializeValues(values);
}

std::string GlobalSettingsFilePath() {
    const std::string folder = GetDataFolder();
    if (folder.empty()) return {};
    return StrFormat("%s/state-%s.json", folder.c_str(), EncodeUserName(g_strUserName).c_str());
}

bool SaveGlobalSettings(std::u16string_view text) {
    if (text.empty()) return false;
    const std::string path = GlobalSettingsFilePath();
    if (path.empty()) return false;
    // The state file is the engine's own, whoever the thread stands for.
    platform::CScopedSelfIdentity self;
    CGlobalMutexLock lock(kGlobalSettingsMutexName);
    return WriteStateFile(path, text);
}

bool SaveGlobalSettingsValues(std::initializer_list<const std::atomic<int32_t>*> changed) {
    const std::string path = GlobalSettingsFilePath();
    if (path.empty()) return false;
    platform::CScopedSelfIdentity self;
    CGlobalMutexLock lock(kGlobalSettingsMutexName);
    int32_t values[std::size(kStateKeys)];
    for (size_t i = 0; i < std::size(kStateKeys); ++i) values[i] = kStateKeys[i].value->load();
    std::u16string stored;
    rapidjson::Document doc;
    if (ReadStateFile(path, stored)) {
        const std::string narrow = UnicodeToANSI(stored);
        doc.Parse<rapidjson::kParseIterativeFlag>(narrow.data(), narrow.size());
    }
    if (!doc.HasParseError() && doc.IsObject()) {
        for (size_t i = 0; i < std::size(kStateKeys); ++i) {
            const StateKey& k = kStateKeys[i];
            if (std::find(changed.begin(), changed.end(), k.value) != changed.end()) continue;
            auto group = doc.FindMember(k.group);
            if (group == doc.MemberEnd() || !group->value.IsObject()) continue;
            auto member = group->value.FindMember(k.key);
            if (member != group->value.MemberEnd() && member->value.IsInt()) values[i] = member->value.GetInt();
        }
    }
    return WriteStateFile(path, SerializeValues(values));
}

bool LoadGlobalSettings() {
    const std::string path = GlobalSettingsFilePath();
    if (path.empty()) return false;
    std::u16string text;
    {
        platform::CScopedSelfIdentity self;
        CGlobalMutexLock lock(kGlobalSettingsMutexName);
        if (!ReadStateFile(path, text)) return false;
    }
    ParseGlobalSettings(UnicodeToANSI(text));
    return true;
}
