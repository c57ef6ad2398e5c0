// The one printf-style formatting helper. Formats are standard printf
// formats over UTF-8 text (%s takes a narrow UTF-8 char*), so the texts the
// engine emits are checked by the compiler.
#pragma once

#include <cstdarg>
#include <string>

namespace platform {

std::string StrFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string StrFormatV(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));

}  // namespace platform
