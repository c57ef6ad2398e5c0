// Service time texts ("2015-03-04T05:06:07.000Z") into broken-down times:
// a strptime work-alike with English names whose year counts from 1970,
// and the RFC 3339 reader the listings use.
#pragma once

#include <cstddef>
#include <cstdint>

// The C library's tm layout, except that the year counts from 1970.
struct TimeRecord {
    int32_t tm_sec = 0;
    int32_t tm_min = 0;
    int32_t tm_hour = 0;
    int32_t tm_mday = 0;
    int32_t tm_mon = 0;   // 0..11
    int32_t tm_year = 0;  // years since 1970
    int32_t tm_wday = 0;  // 0 = Sunday
    int32_t tm_yday = 0;  // 0..365
};

// The Windows broken-down time the drives fill their items from.
struct SYSTEMTIME {
    uint16_t wYear = 0;
    uint16_t wMonth = 0;
    uint16_t wDayOfWeek = 0;
    uint16_t wDay = 0;
    uint16_t wHour = 0;
    uint16_t wMinute = 0;
    uint16_t wSecond = 0;
    uint16_t wMilliseconds = 0;
};

// Case-insensitive comparison of at most n characters (ASCII letters).
int CompareTextNoCase(const char* a, const char* b, size_t n);

// Reads a number in [low, high] at *text, advancing past the digits taken.
bool ParseTimeNumber(const char*& text, int32_t& field, int32_t low, int32_t high);

// The text position after the last character consumed, or null on failure
// (fields written before the failure stay written). Only the fields the
// conversions name are written: clear the record first.
const char* ParseTime(const char* text, const char* format, TimeRecord& record);
// The record, read as UTC, in seconds since 1970.
int64_t UtcSecondsOf(const TimeRecord& record);

// Date and time of an RFC 3339 text, fraction and zone dropped, no zone
// conversion. False when the text does not read as a date and time; the
// fields read so far are filled all the same.
bool ParseRFC3339Time(const char* text, SYSTEMTIME& time);
// The milliseconds of an RFC 3339 time's fraction of a second ("...:07.123Z"
// gives 123); -1 when the text carries no fraction.
int32_t RFC3339Milliseconds(const char* text);
