// The files of the profile and restore-job stores: UTF-16LE text without a
// byte-order mark or terminator, written 0600 and replaced atomically.
#pragma once

#include <string>
#include <string_view>

// The file's text up to its first zero unit; false with the system's error
// code when it cannot be read (or is over 2 GiB).
bool ReadStoreFile(const std::string& path, std::u16string& text, int& error);
bool WriteStoreFile(const std::string& path, std::u16string_view text);
