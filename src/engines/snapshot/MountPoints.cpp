#include "engines/snapshot/MountPoints.h"

#include "core/ProcFile.h"

namespace {

std::string DecodeOctalEscapes(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

}  // namespace

std::vector<std::string> ParseMountPoints(std::string_view mountinfo) {
    std::vector<std::string> mounts;
    size_t start = 0;
    while (start < mountinfo.size()) {
        size_t end = mountinfo.find('\n', start);
        if (end == std::string_view::npos) end = mountinfo.size();
        const std::string_view line = mountinfo.substr(start, end - start);
        start = end + 1;
        // id parent major:minor root mountpoint ...
        size_t at = 0;
        std::string_view field;
        for (int n = 0; n < 5; ++n) {
            while (at < line.size() && line[at] == ' ') ++at;
            const size_t stop = line.find(' ', at);
            field = line.substr(at, stop == std::string_view::npos ? std::string_view::npos : stop - at);
            at = stop == std::string_view::npos ? line.size() : stop;
        }
        if (field.empty() || field[0] != '/') continue;
        mounts.push_back(DecodeOctalEscapes(field));
    }
    return mounts;
}

bool PathIsAtOrBelow(std::string_view folder, std::string_view path) {
    while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
    if (folder.empty() || path.substr(0, folder.size()) != folder) return false;
    if (folder == "/") return path[0] == '/';
    return path.size() == folder.size() || path[folder.size()] == '/';
}

std::string MountPointOf(const std::vector<std::string>& mounts, std::string_view path) {
    if (path.empty() || path[0] != '/') return {};
    const std::string* best = nullptr;
    for (const std::string& mount : mounts) {
        if (PathIsAtOrBelow(mount, path) && (!best || mount.size() > best->size())) best = &mount;
    }
    return best ? *best : std::string();
}

std::vector<std::string> CurrentMountPoints() {
    std::string text;
    if (!ReadProcFile("/proc/self/mountinfo", text)) return {};
    return ParseMountPoints(text);
}
