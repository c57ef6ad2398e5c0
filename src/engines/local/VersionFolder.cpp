#include "engines/local/VersionFolder.h"

#include <vector>

#include "core/Utils.h"
#include "platform/Format.h"

namespace {

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool AllDigits(const std::string& text, size_t from, size_t count) {
    if (from + count > text.size() || count == 0) return false;
    for (size_t i = from; i < from + count; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

}  // namespace

std::string VersionFolderDate(time_t t) {
    struct tm local {};
    if (!::localtime_r(&t, &local) || local.tm_mon < 0 || local.tm_mon > 11) return {};
    return StrFormat("%02d%s%04d", local.tm_mday, kMonths[local.tm_mon], local.tm_year + 1900);
}

bool IsVersionFolderName(const std::string& name) {
    constexpr size_t kDateLength = 9;  // "07Mar2026"
    if (name.size() < kDateLength || !AllDigits(name, 0, 2) || !AllDigits(name, 5, 4)) return false;
    bool month = false;
    for (const char* m : kMonths) month = month || name.compare(2, 3, m) == 0;
    if (!month) return false;
    if (name.size() == kDateLength) return true;
    const size_t digits = name.size() - kDateLength - 1;
    if (name[kDateLength] != '.' || digits > 4 || !AllDigits(name, kDateLength + 1, digits) ||
        name[kDateLength + 1] == '0')
        return false;
    const int n = std::stoi(name.substr(kDateLength + 1));
    return n >= 2 && n <= 2048;
}

std::string EncodeVersionRecord(uint32_t time) {
    std::string bytes(5, '\0');
    bytes[0] = 1;
    for (int i = 0; i < 4; ++i) bytes[1 + i] = static_cast<char>((time >> (8 * i)) & 0xFF);
    return bytes;
}

bool ReadVersionFile(const std::string& path, uint32_t& time) {
    int64_t size = 0, modified = 0;
    if (!GetFileSizeAndTime(path, size, modified) || size != 5) return false;
    std::vector<char> data;
    if (LoadFileIntoMemoryBuffer(path, data, 5, false) != 5 || data.size() < 5 || data[0] != 1) return false;
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(static_cast<unsigned char>(data[1 + i])) << (8 * i);
    time = value;
    return true;
}
