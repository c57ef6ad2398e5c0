#include "core/RegistryStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core/Configuration.h"
#include "core/Utils.h"
#include "platform/KnownFolders.h"
#include "platform/Token.h"

namespace {

// Far above what the engine keeps in a hive; a larger file is refused.
constexpr int64_t kMaxHiveBytes = 16 << 20;

rapidjson::Value::StringRefType Ref(std::string_view s) {
    return rapidjson::StringRef(s.data(), s.size());
}

const char* TypeName(uint32_t type) {
    switch (type) {
        case eRegSz: return "REG_SZ";
        case eRegBinary: return "REG_BINARY";
        case eRegDword: return "REG_DWORD";
        case eRegQword: return "REG_QWORD";
        default: return nullptr;
    }
}

template <class T>
std::string LittleEndian(T v) {
    std::string out(sizeof(T), '\0');
    for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

template <class T>
bool FromLittleEndian(const std::string& bytes, T& v) {
    if (bytes.size() != sizeof(T)) return false;
    T r = 0;
    for (size_t i = 0; i < sizeof(T); ++i) r |= static_cast<T>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    v = r;
    return true;
}

bool IsHexText(std::string_view s) {
    if (s.size() % 2 != 0) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

bool DecodeValue(const rapidjson::Value& entry, RegValue& out) {
    if (!entry.IsObject()) return false;
    auto type = entry.FindMember("type");
    auto value = entry.FindMember("value");
    if (type == entry.MemberEnd() || value == entry.MemberEnd() || !type->value.IsString()) return false;
    const std::string_view name(type->value.GetString(), type->value.GetStringLength());
    const rapidjson::Value& v = value->value;
    RegValue r;
    if (name == "REG_DWORD" && v.IsUint()) {
        r = RegValue::Dword(v.GetUint());
    } else if (name == "REG_QWORD" && v.IsUint64()) {
        r = RegValue::Qword(v.GetUint64());
    } else if (name == "REG_SZ" && v.IsString()) {
        r = RegValue::Text(std::string_view(v.GetString(), v.GetStringLength()));
    } else if (name == "REG_BINARY" && v.IsString() && IsHexText(std::string_view(v.GetString(), v.GetStringLength()))) {
        const std::string_view hex(v.GetString(), v.GetStringLength());
        std::string bytes(hex.size() / 2, '\0');
        if (!bytes.empty() && !HexStringToBytes(hex, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size())) {
            return false;
        }
        r.type = eRegBinary;
        r.data = std::move(bytes);
    } else {
        return false;
    }
    out = std::move(r);
    return true;
}

bool EncodeValue(const RegValue& value, rapidjson::Value& out, rapidjson::Document::AllocatorType& alloc) {
    const char* type = TypeName(value.type);
    if (!type) return false;
    rapidjson::Value v;
    uint32_t d = 0;
    uint64_t q = 0;
    switch (value.type) {
        case eRegDword:
            if (!value.AsDword(d)) return false;
            v.SetUint(d);
            break;
        case eRegQword:
            if (!value.AsQword(q)) return false;
            v.SetUint64(q);
            break;
        case eRegSz:
            v.SetString(value.data.data(), static_cast<rapidjson::SizeType>(value.data.size()), alloc);
            break;
        default: {
            const std::string hex = BytesToHexString(value.data.data(), value.data.size());
            v.SetString(hex.data(), static_cast<rapidjson::SizeType>(hex.size()), alloc);
        }
    }
    out.SetObject();
    out.AddMember("type", rapidjson::StringRef(type), alloc);
    out.AddMember("value", v, alloc);
    return true;
}

// The hive's document: an empty one when the file is missing.
RegResult LoadHive(const std::string& path, rapidjson::Document& doc) {
    doc.SetObject();
    if (path.empty()) return RegResult::kFailed;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? RegResult::kNotFound : RegResult::kFailed;
    std::vector<char> buf;
    const int64_t size = LoadFileIntoMemoryBuffer(path, buf, kMaxHiveBytes, true);
    if (size < 0) return RegResult::kFailed;
    rapidjson::Document parsed;
    parsed.Parse<rapidjson::kParseIterativeFlag>(buf.data(), static_cast<size_t>(size));
    if (parsed.HasParseError() || !parsed.IsObject()) return RegResult::kFailed;
    doc.Swap(parsed);
    return RegResult::kOk;
}

bool SaveHive(const std::string& path, const rapidjson::Document& doc, mode_t mode) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> writer(sb);
    if (!doc.Accept(writer)) return false;
    return SaveBufferToFile(path, sb.GetString(), static_cast<int64_t>(sb.GetSize()), mode);
}

// Holds the writers' lock of a hive for one scope.
class CHiveWriteLock {
public:
    CHiveWriteLock(const std::string& path, mode_t mode) {
        m_fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
        if (m_fd < 0) return;
        while (::flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(m_fd);
                m_fd = -1;
                return;
            }
        }
    }
    ~CHiveWriteLock() {
        if (m_fd >= 0) ::close(m_fd);
    }
    CHiveWriteLock(const CHiveWriteLock&) = delete;
    CHiveWriteLock& operator=(const CHiveWriteLock&) = delete;
    bool IsHeld() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

}  // namespace

RegValue RegValue::Dword(uint32_t v) { return {eRegDword, LittleEndian(v)}; }
RegValue RegValue::Qword(uint64_t v) { return {eRegQword, LittleEndian(v)}; }
RegValue RegValue::Text(std::string_view text) { return {eRegSz, std::string(text)}; }
RegValue RegValue::Binary(const void* bytes, size_t count) {
    return {eRegBinary, std::string(static_cast<const char*>(bytes), count)};
}

bool RegValue::AsDword(uint32_t& v) const { return type == eRegDword && FromLittleEndian(data, v); }
bool RegValue::AsQword(uint64_t& v) const { return type == eRegQword && FromLittleEndian(data, v); }

CRegistryStore::CRegistryStore(std::string path, mode_t mode, bool asEngine)
    : m_path(std::move(path)), m_mode(mode), m_asEngine(asEngine) {}

bool CRegistryStore::KeyExists(std::string_view key) const {
    std::optional<platform::CScopedSelfIdentity> self;
    if (m_asEngine) self.emplace();
    rapidjson::Document doc;
    if (LoadHive(m_path, doc) != RegResult::kOk) return false;
    auto k = doc.FindMember(rapidjson::Value(Ref(key)));
    return k != doc.MemberEnd() && k->value.IsObject();
}

RegResult CRegistryStore::ReadValue(std::string_view key, std::string_view name, RegValue& out) const {
    std::optional<platform::CScopedSelfIdentity> self;
    if (m_asEngine) self.emplace();
    rapidjson::Document doc;
    const RegResult loaded = LoadHive(m_path, doc);
    if (loaded != RegResult::kOk) return loaded;
    auto k = doc.FindMember(rapidjson::Value(Ref(key)));
    if (k == doc.MemberEnd() || !k->value.IsObject()) return RegResult::kNotFound;
    auto v = k->value.FindMember(rapidjson::Value(Ref(name)));
    if (v == k->value.MemberEnd()) return RegResult::kNotFound;
    return DecodeValue(v->value, out) ? RegResult::kOk : RegResult::kFailed;
}

bool CRegistryStore::WriteValue(std::string_view key, std::string_view name, const RegValue& value) {
    if (m_path.empty()) return false;
    std::optional<platform::CScopedSelfIdentity> self;
    if (m_asEngine) self.emplace();
    if (!CreateDirectoryTree(m_path, true)) return false;
    CHiveWriteLock lock(m_path, m_mode);
    if (!lock.IsHeld()) return false;
    rapidjson::Document doc;
    // A hive that cannot be read is left as it is rather than replaced.
    if (LoadHive(m_path, doc) == RegResult::kFailed) return false;
    auto& alloc = doc.GetAllocator();
    rapidjson::Value encoded;
    if (!EncodeValue(value, encoded, alloc)) return false;
    auto k = doc.FindMember(rapidjson::Value(Ref(key)));
    if (k == doc.MemberEnd()) {
        doc.AddMember(rapidjson::Value(key.data(), static_cast<rapidjson::SizeType>(key.size()), alloc),
                      rapidjson::Value(rapidjson::kObjectType), alloc);
        k = doc.MemberEnd() - 1;
    } else if (!k->value.IsObject()) {
        k->value.SetObject();
    }
    auto v = k->value.FindMember(rapidjson::Value(Ref(name)));
    if (v != k->value.MemberEnd()) {
        v->value = encoded;
    } else {
        k->value.AddMember(rapidjson::Value(name.data(), static_cast<rapidjson::SizeType>(name.size()), alloc),
                           encoded, alloc);
    }
    return SaveHive(m_path, doc, m_mode);
}

RegResult CRegistryStore::DeleteValue(std::string_view key, std::string_view name) {
    if (m_path.empty()) return RegResult::kFailed;
    std::optional<platform::CScopedSelfIdentity> self;
    if (m_asEngine) self.emplace();
    rapidjson::Document doc;
    // Nothing to lock when there is nothing to delete.
    const RegResult first = LoadHive(m_path, doc);
    if (first != RegResult::kOk) return first;
    CHiveWriteLock lock(m_path, m_mode);
    if (!lock.IsHeld()) return RegResult::kFailed;
    const RegResult loaded = LoadHive(m_path, doc);
    if (loaded != RegResult::kOk) return loaded;
    auto k = doc.FindMember(rapidjson::Value(Ref(key)));
    if (k == doc.MemberEnd() || !k->value.IsObject()) return RegResult::kNotFound;
    auto v = k->value.FindMember(rapidjson::Value(Ref(name)));
    if (v == k->value.MemberEnd()) return RegResult::kNotFound;
    k->value.EraseMember(v);
    return SaveHive(m_path, doc, m_mode) ? RegResult::kOk : RegResult::kFailed;
}

std::string RegistryHivePath(eRegistryHive hive) {
    if (hive == eRegistryHive::LocalMachine) {
        const std::string data = GetDataFolder();
        return data.empty() ? std::string() : data + "/registry-machine.json";
    }
    std::string config;
    if (const auto token = platform::CurrentImpersonation()) {
        const std::string home = platform::HomeFolderOfUser(token->uid);
        if (!home.empty()) config = home + "/.config";
    } else {
        config = platform::KnownFolderPath(platform::kFolderRoamingAppData);
    }
    return config.empty() ? std::string() : config + "/Quillmere/Backup/registry-user.json";
}

CRegistryStore OpenRegistryHive(eRegistryHive hive) {
    if (hive == eRegistryHive::LocalMachine) return CRegistryStore(RegistryHivePath(hive), 0644, true);
    return CRegistryStore(RegistryHivePath(hive), 0600, false);
}
