// The names and records of a versioned backup's version folders.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// The folder name of a run on the local date of t: day of month in two
// digits, English month abbreviation, four-digit year ("07Mar2026").
// Empty when the date cannot be had.
std::string VersionFolderDate(time_t t);

// A name CreateVersionFolder gives: a date of VersionFolderDate, alone or
// followed by "." and a number from 2 to 2048.
bool IsVersionFolderName(const std::string& name);

// "backup.version": byte 1 (record version), then the folder's creation
// time as 32-bit little-endian seconds since 1970.
std::string EncodeVersionRecord(uint32_t time);
// The time of a record file: exactly 5 bytes, the first 1.
bool ReadVersionFile(const std::string& path, uint32_t& time);
