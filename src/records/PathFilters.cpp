// The profile's file filters and the place of a path among its source items
// and exclusions. Both run for every path an engine meets; they read the
// record only.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "core/PathExtension.h"
#include "core/Utils.h"
#include "platform/Time.h"
#include "records/ProfileStore.h"

namespace {

// Decimal reading as the C library does it: leading blanks and a sign, then
// digits up to the first other character; 0 without digits; out-of-range
// values saturate.
int64_t ReadInt64(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

int32_t ReadInt32(const std::string& text) {
    return static_cast<int32_t>(std::clamp<int64_t>(ReadInt64(text), INT32_MIN, INT32_MAX));
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// The pieces of a comma-separated list, empty ones left out.
std::vector<std::string> Pieces(const std::string& list) {
    std::vector<std::string> pieces;
    SplitString(list, ",", pieces);
    pieces.erase(std::remove_if(pieces.begin(), pieces.end(), [](const std::string& p) { return p.empty(); }),
                 pieces.end());
    return pieces;
}

// Extensions of a file type compare ignoring case: "JPG" is a "jpg" too.
bool ExtensionListed(std::string_view extension, const std::string& list) {
    for (const std::string& piece : Pieces(list)) {
        if (EqualsIgnoringCase(Trim(piece), extension)) return true;
    }
    return false;
}

// Each piece is a name written between two characters (quotes). Names are
// local names, so they compare exactly.
bool NameListed(std::string_view name, const std::string& list) {
    for (const std::string& piece : Pieces(list)) {
        if (piece.size() > 2 && std::string_view(piece).substr(1, piece.size() - 2) == name) return true;
    }
    return false;
}

struct FileFacts {
    int64_t size = 0;
    int64_t unixTime = 0;  // last write
};

bool LeavesOut(int32_t type, const std::string& value, const std::string& path, const FileFacts& file) {
    switch (type) {
        case 1:
            return file.size > ReadInt64(value);
        case 2:
            return file.size < ReadInt64(value);
        case 3:
        case 4: {
            const std::string_view extension = PathFindExtension(path);
            if (extension.empty()) return type == 4;
            const bool listed = ExtensionListed(extension.substr(1), value);
            return type == 3 ? listed : !listed;
        }
        case 5: {
            // Wide arithmetic: a day count of any size must not overflow.
            const __int128 oldest = static_cast<__int128>(std::time(nullptr)) - static_cast<__int128>(ReadInt64(value)) * 86400;
            return file.unixTime < oldest;
        }
        case 6:
            return static_cast<double>(ReadInt32(value)) > platform::UnixToOleDate(file.unixTime);
        case 7:
            return NameListed(GetFileNameFromPath(path), value);
        default:
            return false;
    }
}

}  // namespace

bool BACKUPPROFILE::IsFilteredOut(const std::string& path, const BACKUPPROFILE& profile) {
    if (path.empty() || profile.filters.empty()) return false;
    struct stat st {};
    const bool folder = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    FileFacts file;
    if (!folder && !GetFileSizeAndTime(path, file.size, file.unixTime)) return false;
    // The map holds the filters in ascending type order.
    for (const auto& [type, value] : profile.filters) {
        if (folder && type != 7) continue;
        if (LeavesOut(type, value, path, file)) return true;
    }
    return false;
}

bool BACKUPPROFILE::ClassifyPath(const std::string& path, const BACKUPPROFILE& profile, int32_t& pathClass) {
    pathClass = ePathUnrelated;
    auto isSource = [&](const std::string& p) {
        return std::find(profile.sourceItems.begin(), profile.sourceItems.end(), p) != profile.sourceItems.end();
    };
    auto isExcluded = [&](const std::string& p) {
        return std::find(profile.excludes.begin(), profile.excludes.end(), p) != profile.excludes.end();
    };
    if (isSource(path)) {
        pathClass = ePathSourceItem;
        return true;
    }
    if (isExcluded(path)) {
        pathClass = ePathExcluded;
        return true;
    }
    // Nearest first; "/" is the last ancestor of an absolute path.
    std::vector<std::string> ancestors;
    for (std::string parent = GetParentPath(path); !parent.empty(); parent = GetParentPath(parent)) {
        ancestors.push_back(parent);
    }
    if (ancestors.empty()) return false;
    // The outermost source item holding the path bounds the search for an
    // exclusion: one above it does not count.
    size_t outermostSource = ancestors.size();
    for (size_t i = ancestors.size(); i-- > 0;) {
        if (isSource(ancestors[i])) {
            outermostSource = i;
            break;
        }
    }
    for (size_t i = 0; i < outermostSource; ++i) {
        if (isExcluded(ancestors[i])) {
            pathClass = ePathInExcluded;
            return true;
        }
    }
    if (outermostSource == ancestors.size()) return false;
    pathClass = ePathInSourceItem;
    return true;
}
