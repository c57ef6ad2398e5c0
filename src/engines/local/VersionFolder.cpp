#include "engines/local/VersionFolder.h"

#include <vector>

#include "core/Utils.h"
#include "platform/Format.h"

std::string VersionFolderDate(time_t t) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm local {};
    if (!::localtime_r(&t, &local) || local.tm_mon < 0 || local.tm_mon > 11) return {};
    return StrFormat("%02d%s%04d", local.tm_mday, kMonths[local.tm_mon], local.tm_year + 1900);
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
