#include "drives/BackupLayout.h"

#include <unordered_set>

#include "platform/Format.h"

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerCopy(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = LowerAscii(c);
    return out;
}

// The name an unfinished upload of realName carries: realName followed by
// ".incomplete" (the ending in any case).
bool IsIncompleteOf(std::string_view candidate, std::string_view realName) {
    return candidate.size() == realName.size() + kIncompleteEnding.size() &&
           candidate.substr(0, realName.size()) == realName && EndsWithNoCase(candidate, kIncompleteEnding);
}

template <typename Item>
std::string Allocate(std::string_view realName, bool isFolder, const std::list<Item>& listing, int* counter,
                     bool* found, bool matchIncomplete) {
    for (const Item& item : listing) {
        if (item.realname == realName || (matchIncomplete && IsIncompleteOf(item.realname, realName))) {
            if (found) *found = true;
            return item.name;
        }
    }
    // Every stored name of the folder once, so each candidate is one look-up.
    std::unordered_set<std::string> taken;
    taken.reserve(listing.size());
    for (const Item& item : listing) taken.insert(LowerCopy(item.name));

    const char* prefix = isFolder ? kStoredFolderPrefix : kStoredFilePrefix;
    int n = counter ? *counter : 1;
    std::string candidate;
    for (;;) {
        candidate = platform::StrFormat(kStoredNameFormat, prefix, n);
        if (!taken.count(LowerCopy(candidate))) break;
        ++n;
    }
    if (counter) *counter = n + 1;
    return candidate;
}

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

bool EndsWithNoCase(std::string_view text, std::string_view ending) {
    return text.size() >= ending.size() && EqualsNoCase(text.substr(text.size() - ending.size()), ending);
}

bool IsCloudServiceFileName(std::string_view name, bool indexToo) {
    return EqualsNoCase(name, kBackupAttrFileName) || EqualsNoCase(name, kBackupVersionFileName) ||
           EqualsNoCase(name, kDeviceInfoFileName) || EqualsNoCase(name, kUserInfoFileName) ||
           EqualsNoCase(name, kProfileInfoFileName) || (indexToo && EqualsNoCase(name, kIndexFileName));
}

bool IsLocalServiceFileName(std::string_view name, bool indexToo) {
    return EqualsNoCase(name, kBackupAttrFileName) || EqualsNoCase(name, kBackupVersionFileName) ||
           (indexToo && EqualsNoCase(name, kIndexFileName));
}

bool IsSafeEntryName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool StripCompressedEnding(std::string_view stored, std::string& real) {
    static constexpr std::string_view kBoth = ".gz.incomplete";
    if (stored.size() > kCompressedEnding.size() && EndsWithNoCase(stored, kCompressedEnding)) {
        real.assign(stored.substr(0, stored.size() - kCompressedEnding.size()));
        return true;
    }
    if (stored.size() > kBoth.size() && EndsWithNoCase(stored, kBoth)) {
        real.assign(stored.substr(0, stored.size() - kBoth.size()));
        real.append(kIncompleteEnding);
        return true;
    }
    return false;
}

std::string StoredFileNameInClear(std::string_view realName, bool compressed, bool hasKey) {
    std::string stored(realName);
    if (compressed && !hasKey) stored.append(kCompressedEnding);
    return stored;
}

std::string AllocateStoredName(std::string_view realName, bool isFolder, const DriveItemList& listing, int* counter,
                               bool* found) {
    return Allocate(realName, isFolder, listing, counter, found, true);
}

std::string AllocateLocalStoredName(std::string_view realName, bool isFolder, const LocalItemList& listing,
                                    int* counter, bool* found) {
    return Allocate(realName, isFolder, listing, counter, found, false);
}
