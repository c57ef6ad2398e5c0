// Small rules of the online backup engine that need no engine: the drive's
// operation word, the throttle's closing statistics line, the run kind's
// name, the backup's remote root and the remote names of the sources.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct BACKUPPROFILE;

// The operation word a drive of this run carries: 0x10001 for a run that is
// neither scheduled nor continuous, else 0x1; plus 0x20000 when scheduled
// and 0x80000 when continuous.
uint32_t OnlineOperationWord(uint32_t engineFlags);

// "continuous", "scheduled", "manual" (in that order of precedence), or
// empty for flags without a run kind.
const char* OnlineRunKindName(uint32_t engineFlags);

// "Backup of "<name>" started as <kind> and finished with <success|error>."
std::string OnlineStatisticsLine(std::string_view profileName, uint32_t engineFlags, bool success);

// A remote root the engine may work under: absolute, not "/" alone, no
// empty, "." or ".." component (a trailing "/" counts as an empty one).
bool IsUsableRemoteRoot(std::string_view root);

// Replaces every occurrence of placeholder in text by value.
void ReplacePlaceholder(std::string& text, std::string_view placeholder, std::string_view value);

// The name of a source's top-level entry below the backup root, before any
// stored-name or ".gz" rule: its last component, with "-<n>" added when the
// profile gives the source the item id n (for a file before its extension:
// "a.txt" with id 3 is "a-3.txt").
std::string SourceEntryName(const std::string& source, bool isFolder, const BACKUPPROFILE& profile);
