// UTF-8 <-> UTF-16 conversion. Narrow text inside the engine is UTF-8;
// UTF-16 is used at the library boundary and in UTF-16LE files.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Strict conversions: false (and an empty out) on invalid input, such as a
// lone surrogate or a malformed UTF-8 sequence.
bool Utf16ToUtf8(std::u16string_view in, std::string& out);
bool Utf8ToUtf16(std::string_view in, std::u16string& out);

// Lenient UTF-8 -> UTF-16: a byte that does not start a valid UTF-8
// sequence becomes the code unit of the same value, so nothing is dropped.
std::u16string Utf8ToUtf16Lenient(std::string_view in);

// UTF-16LE bytes (no mark, no terminator) and back. An odd trailing byte is
// ignored on reading.
std::string Utf16ToLeBytes(std::u16string_view in);
std::u16string LeBytesToUtf16(std::string_view bytes);

// True when the text is well-formed UTF-8.
bool IsValidUtf8(std::string_view in);

// Length of a zero-terminated UTF-16 text; 0 for null.
size_t U16Length(const char16_t* s);

}  // namespace platform
