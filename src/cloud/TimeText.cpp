#include "cloud/TimeText.h"

#include <cstring>
#include <ctime>
#include <string>

namespace {

const char* const kDayNames[7][2] = {
    {"Sunday", "Sun"},   {"Monday", "Mon"}, {"Tuesday", "Tue"}, {"Wednesday", "Wed"},
    {"Thursday", "Thu"}, {"Friday", "Fri"}, {"Saturday", "Sat"},
};
const char* const kMonthNames[12][2] = {
    {"January", "Jan"}, {"February", "Feb"}, {"March", "Mar"},     {"April", "Apr"},
    {"May", "May"},     {"June", "Jun"},     {"July", "Jul"},      {"August", "Aug"},
    {"September", "Sep"}, {"October", "Oct"}, {"November", "Nov"}, {"December", "Dec"},
};

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void SkipSpace(const char*& text) {
    while (IsSpace(*text)) ++text;
}

// Century and two-digit year seen so far, so %C and %y combine in either
// order into a year counted from 1970.
struct YearParts {
    bool haveCentury = false;
    int32_t century = 0;
    bool haveShortYear = false;
    int32_t shortYear = 0;
};

// Matches one of the names (full form before short) and stores its index.
bool ParseName(const char*& text, const char* const (*names)[2], int count, int32_t& field) {
    for (int i = 0; i < count; ++i) {
        for (int form = 0; form < 2; ++form) {
            const char* name = names[i][form];
            size_t length = std::strlen(name);
            if (CompareTextNoCase(text, name, length) == 0) {
                text += length;
                field = i;
                return true;
            }
        }
    }
    return false;
}

const char* Parse(const char* text, const char* format, TimeRecord& record, YearParts& year) {
    while (*format != '\0') {
        char f = *format++;
        if (IsSpace(f)) {
            SkipSpace(text);
            continue;
        }
        if (f != '%') {
            if (*text != f) return nullptr;
            ++text;
            continue;
        }
        while (*format == 'E' || *format == 'O') ++format;
        char conversion = *format;
        if (conversion == '\0') return nullptr;
        ++format;
        int32_t value = 0;
        switch (conversion) {
        case '%':
            if (*text != '%') return nullptr;
            ++text;
            break;
        case 'A':
        case 'a':
            if (!ParseName(text, kDayNames, 7, record.tm_wday)) return nullptr;
            break;
        case 'B':
        case 'b':
        case 'h':
            if (!ParseName(text, kMonthNames, 12, record.tm_mon)) return nullptr;
            break;
        case 'C':
            if (!ParseTimeNumber(text, value, 0, 99)) return nullptr;
            year.haveCentury = true;
            year.century = value;
            record.tm_year = value * 100 + (year.haveShortYear ? year.shortYear : 0) - 1970;
            break;
        case 'D':
        case 'x':
            text = Parse(text, "%m/%d/%y", record, year);
            if (text == nullptr) return nullptr;
            break;
        case 'H':
        case 'k':
            if (!ParseTimeNumber(text, record.tm_hour, 0, 23)) return nullptr;
            break;
        case 'I':
        case 'l':
            if (!ParseTimeNumber(text, value, 1, 12)) return nullptr;
            record.tm_hour = value == 12 ? 0 : value;
            break;
        case 'M':
            if (!ParseTimeNumber(text, record.tm_min, 0, 59)) return nullptr;
            break;
        case 'R':
            text = Parse(text, "%H:%M", record, year);
            if (text == nullptr) return nullptr;
            break;
        case 'S':
            if (!ParseTimeNumber(text, record.tm_sec, 0, 61)) return nullptr;
            break;
        case 'T':
        case 'X':
            text = Parse(text, "%H:%M:%S", record, year);
            if (text == nullptr) return nullptr;
            break;
        case 'c':
            text = Parse(text, "%x %X", record, year);
            if (text == nullptr) return nullptr;
            break;
        case 'U':
        case 'W':
            if (!ParseTimeNumber(text, value, 0, 53)) return nullptr;
            break;
        case 'Y':
            if (!ParseTimeNumber(text, value, 0, 9999)) return nullptr;
            record.tm_year = value - 1970;
            break;
        case 'd':
        case 'e':
            if (!ParseTimeNumber(text, record.tm_mday, 1, 31)) return nullptr;
            break;
        case 'j':
            if (!ParseTimeNumber(text, value, 1, 366)) return nullptr;
            record.tm_yday = value - 1;
            break;
        case 'm':
            if (!ParseTimeNumber(text, value, 1, 12)) return nullptr;
            record.tm_mon = value - 1;
            break;
        case 'n':
        case 't':
            SkipSpace(text);
            break;
        case 'w':
            if (!ParseTimeNumber(text, record.tm_wday, 0, 6)) return nullptr;
            break;
        case 'y':
            if (!ParseTimeNumber(text, value, 0, 99)) return nullptr;
            year.haveShortYear = true;
            year.shortYear = value;
            if (year.haveCentury)
                record.tm_year = year.century * 100 + value - 1970;
            else
                record.tm_year = value >= 69 ? value - 70 : value + 30;
            break;
        case 'r':
            text = Parse(text, "%I:%M:%S %p", record, year);
            if (text == nullptr) return nullptr;
            break;
        default:
            return nullptr;
        }
    }
    return text;
}

}  // namespace

int CompareTextNoCase(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        int ca = static_cast<unsigned char>(Lower(a[i]));
        int cb = static_cast<unsigned char>(Lower(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
        if (ca == 0) return 0;
    }
    return 0;
}

bool ParseTimeNumber(const char*& text, int32_t& field, int32_t low, int32_t high) {
    if (!IsDigit(*text)) return false;
    int32_t value = 0;
    int32_t budget = high;
    while (IsDigit(*text) && value * 10 <= high && budget > 0) {
        value = value * 10 + (*text - '0');
        budget /= 10;
        ++text;
    }
    if (value < low || value > high) return false;
    field = value;
    return true;
}

const char* ParseTime(const char* text, const char* format, TimeRecord& record) {
    YearParts year;
    return Parse(text, format, record, year);
}

bool ParseRFC3339Time(const char* text, SYSTEMTIME& time) {
    std::string all(text);
    size_t t = all.find('T');
    std::string dateTime = all.substr(0, t);
    if (t != std::string::npos) {
        size_t dot = all.find('.', t + 1);
        dateTime += ' ';
        dateTime += all.substr(t + 1, dot == std::string::npos ? std::string::npos : dot - t - 1);
    }
    TimeRecord record;
    bool read = ParseTime(dateTime.c_str(), "%Y-%m-%d %H:%M:%S", record) != nullptr;
    time = SYSTEMTIME{};
    time.wYear = static_cast<uint16_t>(record.tm_year + 1970);
    time.wMonth = static_cast<uint16_t>(record.tm_mon + 1);
    time.wDay = static_cast<uint16_t>(record.tm_mday);
    time.wHour = static_cast<uint16_t>(record.tm_hour);
    time.wMinute = static_cast<uint16_t>(record.tm_min);
    time.wSecond = static_cast<uint16_t>(record.tm_sec);
    return read;
}

int32_t RFC3339Milliseconds(const char* text) {
    const char* t = std::strchr(text, 'T');
    const char* dot = t ? std::strchr(t, '.') : nullptr;
    if (!dot || dot[1] < '0' || dot[1] > '9') return -1;
    int32_t ms = 0;
    int digits = 0;
    for (const char* c = dot + 1; *c >= '0' && *c <= '9'; ++c)
        if (digits < 3) ms = ms * 10 + (*c - '0'), ++digits;
    for (; digits < 3; ++digits) ms *= 10;
    return ms;
}

int64_t UtcSecondsOf(const TimeRecord& record) {
    std::tm broken{};
    broken.tm_year = record.tm_year + 70;
    broken.tm_mon = record.tm_mon;
    broken.tm_mday = record.tm_mday;
    broken.tm_hour = record.tm_hour;
    broken.tm_min = record.tm_min;
    broken.tm_sec = record.tm_sec;
    return static_cast<int64_t>(::timegm(&broken));
}
