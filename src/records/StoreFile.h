// The files of the profile and restore-job stores: UTF-16LE text without a
// byte-order mark or terminator, written 0600 and replaced atomically.
#pragma once

#include <string>
#include <string_view>

enum class ReadResult { kOk, kMissing, kNotRegular, kFailed };

// The file's text up to its first zero unit; error is the system's error
// code when it cannot be read. Only a regular file of at most 2 GiB is read,
// and opening one never blocks.
ReadResult ReadStoreFile(const std::string& path, std::u16string& text, int& error);
bool WriteStoreFile(const std::string& path, std::u16string_view text);
