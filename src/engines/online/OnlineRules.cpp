#include "engines/online/OnlineRules.h"

#include "core/PathExtension.h"
#include "core/Utils.h"
#include "engines/core/BackupEngine.h"
#include "platform/Format.h"
#include "records/BackupProfile.h"

uint32_t OnlineOperationWord(uint32_t engineFlags) {
    const bool scheduled = (engineFlags & eEngineFlagScheduled) != 0;
    const bool continuous = (engineFlags & eEngineFlagContinuous) != 0;
    uint32_t word = scheduled || continuous ? 0x1 : 0x10001;
    if (scheduled) word += 0x20000;
    if (continuous) word += 0x80000;
    return word;
}

const char* OnlineRunKindName(uint32_t engineFlags) {
    if (engineFlags & eEngineFlagContinuous) return "continuous";
    if (engineFlags & eEngineFlagScheduled) return "scheduled";
    if (engineFlags & eEngineFlagManual) return "manual";
    return "";
}

std::string OnlineStatisticsLine(std::string_view profileName, uint32_t engineFlags, bool success) {
    return StrFormat("Backup of \"%s\" started as %s and finished with %s.", std::string(profileName).c_str(),
                     OnlineRunKindName(engineFlags), success ? "success" : "error");
}

bool IsUsableRemoteRoot(std::string_view root) {
    if (root.size() < 2 || root[0] != '/') return false;
    size_t start = 1;
    while (start <= root.size()) {
        size_t end = root.find('/', start);
        if (end == std::string_view::npos) end = root.size();
        const std::string_view part = root.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
        start = end + 1;
    }
    return true;
}

void ReplacePlaceholder(std::string& text, std::string_view placeholder, std::string_view value) {
    if (placeholder.empty()) return;
    for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
}

std::string SourceEntryName(const std::string& source, bool isFolder, const BACKUPPROFILE& profile) {
    std::string name = GetFileNameFromPath(RemoveTrailingBackslash(source));
    const auto id = profile.itemIds.find(source);
    if (profile.itemIds.empty() || id == profile.itemIds.end()) return name;
    if (isFolder) return StrFormat("%s-%d", name.c_str(), static_cast<int>(id->second));
    const std::string extension(PathFindExtension(name));
    const std::string stem = name.substr(0, name.size() - extension.size());
    return StrFormat("%s-%d%s", stem.c_str(), static_cast<int>(id->second), extension.c_str());
}
