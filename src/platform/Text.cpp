/*
 * Converts text between UTF-8, UTF-16 and UTF-16LE bytes. DecodeUtf8 is the one place that judges
 * UTF-8: the strict and the lenient conversion and the validity check all walk their input through
 * it, and differ in what they do when it answers -1. AppendUtf16 turns each decoded code point
 * into one or two code units. The functions share no state.
 */
#include "platform/Text.h"

namespace platform {
namespace {

// Decodes one UTF-8 sequence at in[i]; returns the code point and advances i,
// or returns -1 (i unchanged) when the sequence is malformed, overlong, a
// surrogate or above U+10FFFF.
long DecodeUtf8(std::string_view in, size_t& i) {
    // Plain char may be signed: without the cast a byte such as 0xE2 would be negative and pass
    // the ASCII test below.
    const auto b0 = static_cast<unsigned char>(in[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len;
    unsigned long cp;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return -1;
    }
    // Must come before the loop, which reads up to in[i + len - 1].
    if (i + len > in.size()) return -1;
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(in[i + k]);
        if ((b & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Indexed by sequence length: the smallest code point that needs that many bytes. The bytes C0
    // 80 decode to 0 with length 2, and 0 < 0x80 rejects them as overlong.
    static const unsigned long kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    i += len;
    return static_cast<long>(cp);
}

void AppendUtf16(std::u16string& out, unsigned long cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        // The 20 bits left are split in half: U+1F600 leaves 0xF600, which gives the pair D83D
        // DE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

}  // namespace

bool Utf16ToUtf8(std::u16string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        unsigned long cp = in[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // The bounds test stands first, so a high surrogate at the very end is refused without
            // reading past the input.
            if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) {
                out.clear();
                return false;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            // Steps over the low surrogate; the loop's own increment would otherwise meet it again
            // and refuse it as a lone one.
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            out.clear();
            return false;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return true;
}

bool Utf8ToUtf16(std::string_view in, std::u16string& out) {
    out.clear();
    // Enough for any input, since no UTF-8 sequence yields more code units than it has bytes.
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        const long cp = DecodeUtf8(in, i);
        if (cp < 0) {
            out.clear();
            return false;
        }
        AppendUtf16(out, static_cast<unsigned long>(cp));
    }
    return true;
}

std::u16string Utf8ToUtf16Lenient(std::string_view in) {
    std::u16string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        const long cp = DecodeUtf8(in, i);
        if (cp < 0) {
            // The cast avoids sign extension, so byte E9 becomes 00E9 and not FFE9. A cut-off
            // sequence E2 82 comes out as 00E2 0082, one unit per byte.
            out.push_back(static_cast<unsigned char>(in[i]));
            ++i;
        } else {
            AppendUtf16(out, static_cast<unsigned long>(cp));
        }
    }
    return out;
}

bool IsValidUtf8(std::string_view in) {
    size_t i = 0;
    while (i < in.size()) {
        if (DecodeUtf8(in, i) < 0) return false;
    }
    return true;
}

std::string Utf16ToLeBytes(std::u16string_view in) {
    std::string out;
    out.resize(in.size() * 2);
    for (size_t i = 0; i < in.size(); ++i) {
        // Low byte first whatever the machine's byte order: 20AC is written as AC 20.
        out[2 * i] = static_cast<char>(in[i] & 0xFF);
        out[2 * i + 1] = static_cast<char>(in[i] >> 8);
    }
    return out;
}

std::u16string LeBytesToUtf16(std::string_view bytes) {
    std::u16string out;
    out.resize(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        // Without the unsigned casts a low byte of 0x80 or more would be sign-extended and
        // overwrite the high byte.
        out[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                       (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    }
    return out;
}

size_t U16Length(const char16_t* s) {
    if (!s) return 0;
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

}  // namespace platform
