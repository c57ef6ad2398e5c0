// The per-user global settings: six state values, their text form and the
// state file "<data folder>/state-<user name>.json" (compact JSON as
// UTF-16LE without byte-order mark), read and written only under the
// GlobalSettings named mutex. Whoever changes a state value saves it with
// SaveGlobalSettingsValues, which keeps the other values in the file.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

// Read and written by the server and engine threads without a lock.
extern std::atomic<int32_t> g_nShellProfileId;             // State; -1 none
extern std::atomic<int32_t> g_nDefaultProfileStatus;       // Information
extern std::atomic<int32_t> g_nOptimalUploadSpeed;         // Information; -1 while unknown
extern std::atomic<int32_t> g_nUploadThrottleType;         // Settings
extern std::atomic<int32_t> g_nUploadThrottleDesiredSpeed; // Settings
extern std::atomic<int32_t> g_nUploadThrottlingBandwidth;  // Settings

extern const char kGlobalSettingsMutexName[];
// The built-in state text Initialize applies.
extern const char kDefaultGlobalSettingsText[];

// Applies the members of a state text that exist and hold integers; false,
// with nothing applied, when the text is not a JSON object.
bool ParseGlobalSettings(std::string_view text);
// The state values as state text.
std::u16string SerializeGlobalSettings();
// Replaces the state file with the text; false for an empty text or when
// the file cannot be written.
bool SaveGlobalSettings(std::u16string_view text);
// Stores the current values of the given state globals in the state file
// and keeps the others it holds (written by other processes, or never
// loaded here): read, change and replace under the mutex. Values the file
// lacks are written from memory. False when the file cannot be written.
bool SaveGlobalSettingsValues(std::initializer_list<const std::atomic<int32_t>*> changed);
// Reads the state file and applies it; false when it cannot be read.
bool LoadGlobalSettings();

// The state file's path; characters of the user name that could lead out
// of the data folder ("/", NUL and other control characters, and "%"
// itself) are written as %XX. Empty when there is no data folder.
std::string GlobalSettingsFilePath();
