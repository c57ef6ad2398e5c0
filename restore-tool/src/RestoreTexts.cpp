#include "RestoreTexts.h"

#include <openssl/crypto.h>

#include <utility>
#include <vector>

#include "core/JsonValue.h"
#include "core/Utils.h"
#include "platform/Text.h"

namespace restoretool {

namespace {

std::string Quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            out += StrFormat("\\u%04x", u);
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

std::u16string ToUtf16(std::string_view utf8) { return platform::Utf8ToUtf16Lenient(utf8); }

std::string ToUtf8(const char16_t* text) {
    if (text == nullptr) return {};
    const std::u16string_view view(text, platform::U16Length(text));
    std::string out;
    if (platform::Utf16ToUtf8(view, out)) return out;
    // Keep what precedes the first unreadable code unit.
    for (size_t n = view.size(); n > 0; --n) {
        if (platform::Utf16ToUtf8(view.substr(0, n - 1), out)) return out;
    }
    return {};
}

namespace {

std::vector<std::pair<std::string, std::string>> BuiltInMembers(const std::string& userName) {
    return {
        {"UserName", Quoted(userName)},
        {"ProxyEnabled", "0"},
        {"ProxyServer", "\"\""},
        {"ProxyPort", "8080"},
        {"ProxyUser", "\"\""},
        {"ProxyPassword", "\"\""},
        {"RemoteBackupThrottleMinBandwidth", "20"},
        {"RemoteBackupThrottleComputeLatencyFreq", "30"},
        {"RemoteBackupThrottleAdjustLatencyFreq", "300"},
        {"RemoteBackupThrottleBwExtremityDif", "10240"},
        {"RemoteBackupThrottleLatencyPercentAnomaly", "25"},
        {"RemoteBackupThrottleMinLatencyDif", "75"},
        {"RemoteBackupThrottleTarget", "3"},
        {"RemoteBackupWarnMissingLevel", "2"},
    };
}

std::string LaidOut(const std::vector<std::pair<std::string, std::string>>& members) {
    std::string text = "{";
    bool first = true;
    for (const auto& [key, value] : members) {
        text += first ? "\n  \t" : ",\n  \t";
        first = false;
        text += Quoted(key) + " : " + value;
    }
    return text + "\n}";
}

// A member's value as JSON text.
std::string ValueText(const JsonValue& value) {
    const std::string array = JsonValue(JsonArray{value}).Serialize();
    return array.size() >= 2 ? array.substr(1, array.size() - 2) : std::string("null");
}

}  // namespace

std::string BuiltInConfiguration(const std::string& userName) { return LaidOut(BuiltInMembers(userName)); }

std::string ToolConfigurationPath(const std::function<const char*(const char*)>& getenvFn, const std::string& home) {
    const char* config = getenvFn("XDG_CONFIG_HOME");
    std::string folder;
    if (config != nullptr && config[0] == '/') {
        folder = config;
    } else if (!home.empty()) {
        folder = home + "/.config";
    } else {
        return {};
    }
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder + "/Quillmere/restore-tool.json";
}

std::string ToolConfiguration(const std::string& userName, std::string_view fileText) {
    std::vector<std::pair<std::string, std::string>> members = BuiltInMembers(userName);
    const JsonValue file = JsonValue::Parse(fileText);
    if (file.mValueType != JsonValue::ObjectVal) return LaidOut(members);
    for (const auto& [name, value] : file.mObjectValue) {
        const std::string text = ValueText(value);
        bool replaced = false;
        for (auto& member : members) {
            if (member.first == name) {
                member.second = text;
                replaced = true;
            }
        }
        if (!replaced) members.emplace_back(name, text);
    }
    return LaidOut(members);
}

std::string DesktopFromUserDirs(std::string_view userDirsText, const std::string& home) {
    constexpr std::string_view kKey = "XDG_DESKTOP_DIR=";
    std::string found;
    size_t at = 0;
    while (at < userDirsText.size()) {
        size_t end = userDirsText.find('\n', at);
        if (end == std::string_view::npos) end = userDirsText.size();
        std::string_view line = userDirsText.substr(at, end - at);
        at = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.substr(0, kKey.size()) != kKey) continue;
        line.remove_prefix(kKey.size());
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
        if (line.size() < 2 || line.front() != '"' || line.back() != '"') continue;
        line = line.substr(1, line.size() - 2);
        std::string path;
        if (line == "$HOME" || line.substr(0, 6) == "$HOME/") {
            if (home.empty()) continue;
            path = home + std::string(line.substr(5));
        } else if (!line.empty() && line.front() == '/') {
            path = std::string(line);
        } else {
            continue;
        }
        // The shell quoting the file may use.
        std::string unquoted;
        for (size_t i = 0; i < path.size(); ++i) {
            if (path[i] == '\\' && i + 1 < path.size()) ++i;
            unquoted += path[i];
        }
        found = unquoted;  // the last one counts, as for the shell
    }
    return found;
}

bool HasSignInSettings(std::string_view configuration, int media) {
    const char* idKey = media == eMediaDropbox       ? "DropboxAppKey"
                        : media == eMediaGoogleDrive ? "GoogleClientId"
                        : media == eMediaOneDrive    ? "MicrosoftClientId"
                                                     : nullptr;
    if (idKey == nullptr) return false;
    const JsonValue root = JsonValue::Parse(configuration);
    if (root.mValueType != JsonValue::ObjectVal) return false;
    for (const char* key : {idKey, "TokenRelayHost"}) {
        const JsonValue& value = root.mObjectValue.Find(key);
        if (value.mValueType != JsonValue::StringVal || value.mStringValue.empty()) return false;
    }
    return true;
}

std::string UserSidText(unsigned uid) { return "S-1-22-1-" + std::to_string(uid); }

std::string RestoreLogPath(const std::function<const char*(const char*)>& getenvFn, const std::string& home) {
    const char* state = getenvFn("XDG_STATE_HOME");
    std::string folder;
    if (state != nullptr && state[0] == '/') {
        folder = state;
    } else if (!home.empty()) {
        folder = home + "/.local/state";
    } else {
        return {};
    }
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder + "/Ferrowick/FerrowickRestore.log";
}

AvailableBackups ParseAvailableBackups(std::string_view text) {
    AvailableBackups result;
    const JsonValue root = JsonValue::Parse(text);
    if (root.mValueType != JsonValue::ObjectVal) return result;
    const JsonValue& list = root.mObjectValue.Find("AvailableBackups");
    if (list.mValueType != JsonValue::ArrayVal) return result;
    result.valid = true;
    for (const JsonValue& element : list.mArrayValue) {
        if (element.mValueType != JsonValue::ObjectVal) continue;
        for (const auto& [name, value] : element.mObjectValue) {
            result.sets.emplace_back(name, value.mValueType == JsonValue::IntVal ? value.mIntValue : 0);
        }
    }
    return result;
}

RestoreEnd ReadRestoreEnd(std::string_view statusJson) {
    RestoreEnd end;
    const JsonValue root = JsonValue::Parse(statusJson);
    if (root.mValueType != JsonValue::ObjectVal) return end;
    const JsonValue& errors = root.mObjectValue.Find("iFilesErrors");
    const JsonValue& lastError = root.mObjectValue.Find("iLastError");
    const JsonValue& progress = root.mObjectValue.Find("iProgress");
    if (errors.mValueType == JsonValue::IntVal && errors.mIntValue > 0) end.failedFiles = errors.mIntValue;
    if (lastError.mValueType == JsonValue::IntVal) end.lastError = lastError.mIntValue;
    for (const char* count : {"i64FilesBackedUp", "i64TotalProgress"}) {
        const JsonValue& value = root.mObjectValue.Find(count);
        if ((value.mValueType == JsonValue::IntVal || value.mValueType == JsonValue::Int64Val) &&
            value.mInt64Value > 0)
            end.restoredAny = true;
    }
    end.failed = end.failedFiles > 0 || (lastError.mValueType == JsonValue::IntVal && lastError.mIntValue != 0) ||
                 (progress.mValueType == JsonValue::IntVal && progress.mIntValue < 100);
    return end;
}

std::vector<std::string> WithMnemonics(const std::vector<std::string>& labels) {
    std::string taken;
    std::vector<std::string> marked;
    for (const std::string& label : labels) {
        std::string out;
        bool placed = false;
        for (char c : label) {
            if (c == '&') {
                out += "&&";
                continue;
            }
            const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            // ASCII letters only: a key of every keyboard layout.
            if (!placed && lower >= 'a' && lower <= 'z' && taken.find(lower) == std::string::npos) {
                out += '&';
                taken += lower;
                placed = true;
            }
            out += c;
        }
        marked.push_back(std::move(out));
    }
    return marked;
}

char MnemonicOf(const std::string& label) {
    for (size_t i = 0; i + 1 < label.size(); ++i) {
        if (label[i] != '&') continue;
        if (label[i + 1] == '&') {
            ++i;
            continue;
        }
        const char c = label[i + 1];
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return 0;
}

std::string FillIn(std::string text, std::string_view value) {
    const size_t at = text.find("%1");
    if (at != std::string::npos) text.replace(at, 2, value);
    return text;
}

bool IsSignInUrl(std::string_view url) { return url.size() > 8 && url.substr(0, 8) == "https://"; }

std::string BuildRestoreJob(const RestoreJobRequest& request) {
    const bool local = request.media == eMediaLocal;
    // A local set is named by its folder under the chosen location.
    const std::string item = local ? "/" + request.backupName : request.backupName;

    JsonValue job{JsonObject{}};
    job["id"] = "6669";
    job["usersid"] = request.userSid;

    JsonValue source{JsonObject{}};
    source["media"] = request.media;
    source["item"] = JsonArray{JsonValue(item)};
    JsonValue attr{JsonObject{}};
    attr["key"] = item;
    attr["value"] = request.flags;
    source["attr"] = JsonArray{std::move(attr)};
    if ((request.flags & kBackupAttrEncrypted) != 0) {
        JsonValue phrase{JsonObject{}};
        phrase["key"] = item;
        phrase["value"] = request.wrappedPassphrase;
        source["passphrase"] = JsonArray{std::move(phrase)};
    }
    if (local) source["location"] = request.sourcePath;
    job["source"] = std::move(source);

    JsonValue destination{JsonObject{}};
    if (!local) {
        destination["accountname"] = request.accountName;
        destination["authorizationresult"] = request.authorizationResult;
    }
    destination["location"] = request.restoreTo;
    job["destination"] = std::move(destination);

    std::string text = job.Serialize();
    // The job carries secrets: clear them before the tree is freed.
    JsonValue& built = job["source"]["passphrase"];
    if (built.mValueType == JsonValue::ArrayVal) {
        for (JsonValue& entry : built.mArrayValue) Wipe(entry["value"].mStringValue);
    }
    Wipe(job["destination"]["authorizationresult"].mStringValue);
    return text;
}

void Wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

void Wipe(std::u16string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size() * sizeof(char16_t));
    text.clear();
}

}  // namespace restoretool
