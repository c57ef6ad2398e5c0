/*
 * Formats printf-style text of any length into a std::string, trying a stack buffer first and
 * allocating only when that is too small.
 */
#include "platform/Format.h"

#include <cstdio>

namespace platform {

std::string StrFormatV(const char* fmt, va_list args) {
    if (!fmt) return {};
    char small[256];
    // vsnprintf uses up the list it is given, so each pass gets its own copy.
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return {};
    // The length leaves out the terminator: 255 bytes fit, 256 need the second pass.
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n), '\0');
    va_copy(copy, args);
    std::vsnprintf(out.data(), out.size() + 1, fmt, copy);
    va_end(copy);
    return out;
}

std::string StrFormat(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string out = StrFormatV(fmt, args);
    va_end(args);
    return out;
}

}  // namespace platform
