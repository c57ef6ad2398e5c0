// Whole reads of the kernel's text files (/proc and the like), which report
// a size of 0 and are read until their end.
#pragma once

#include <cstddef>
#include <string>

// Reads a regular file to its end; false, with out empty, when it cannot be
// opened or read or holds more than limit bytes.
bool ReadProcFile(const std::string& path, std::string& out, size_t limit = 1 << 20);
