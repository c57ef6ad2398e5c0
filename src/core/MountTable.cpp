#include "core/MountTable.h"

#include <algorithm>

#include "core/ProcFile.h"

namespace {

// A mount table far beyond any real one is not read.
constexpr size_t kMountInfoLimit = 64u << 20;

// The mount table escapes blank, tab, newline and backslash as "\ooo".
std::string Unescape(std::string_view field) {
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

bool ParseDeviceNumber(std::string_view text, unsigned& major, unsigned& minor) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 >= text.size()) return false;
    auto number = [](std::string_view digits, unsigned& value) {
        value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9' || value > 0x0FFFFFFFu) return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        return !digits.empty();
    };
    return number(text.substr(0, colon), major) && number(text.substr(colon + 1), minor);
}

std::vector<MOUNTENTRY> ParseMountTable(std::string_view text) {
    std::vector<MOUNTENTRY> mounts;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        std::vector<std::string_view> fields;
        for (size_t pos = 0; pos <= line.size();) {
            const size_t next = std::min(line.find(' ', pos), line.size());
            if (next > pos) fields.push_back(line.substr(pos, next - pos));
            pos = next + 1;
        }
        size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-") ++separator;
        if (separator + 2 >= fields.size()) continue;
        MOUNTENTRY m;
        if (!ParseDeviceNumber(fields[2], m.major, m.minor)) continue;
        m.mountPoint = Unescape(fields[4]);
        m.source = Unescape(fields[separator + 2]);
        m.type = Unescape(fields[separator + 1]);
        if (m.mountPoint.empty() || m.mountPoint[0] != '/') continue;
        mounts.push_back(std::move(m));
    }
    return mounts;
}

bool ReadMountTable(const std::string& path, std::vector<MOUNTENTRY>& out) {
    out.clear();
    std::string table;
    if (!ReadProcFile(path, table, kMountInfoLimit)) return false;
    out = ParseMountTable(table);
    return true;
}

std::vector<MOUNTENTRY> ReadSystemMountTable() {
    std::vector<MOUNTENTRY> mounts;
    ReadMountTable("/proc/self/mountinfo", mounts);
    return mounts;
}

bool MountHoldsPath(const std::string& mountPoint, const std::string& path) {
    if (mountPoint.empty() || path.compare(0, mountPoint.size(), mountPoint) != 0) return false;
    return path.size() == mountPoint.size() || mountPoint.back() == '/' || path[mountPoint.size()] == '/';
}

const MOUNTENTRY* FindMountOfPath(const std::vector<MOUNTENTRY>& mounts, const std::string& path) {
    if (path.empty() || path[0] != '/') return nullptr;
    const MOUNTENTRY* holder = nullptr;
    for (const MOUNTENTRY& m : mounts) {
        if (MountHoldsPath(m.mountPoint, path) && (!holder || m.mountPoint.size() >= holder->mountPoint.size()))
            holder = &m;
    }
    return holder;
}

std::string MountOfPath(const std::vector<MOUNTENTRY>& mounts, const std::string& path) {
    const MOUNTENTRY* m = FindMountOfPath(mounts, path);
    return m ? m->mountPoint : std::string();
}
