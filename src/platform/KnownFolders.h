// Known folders: the stand-in for the shell's special folders. One function
// maps each folder; tests point folders elsewhere with an override or with
// the environment variable QUILLMERE_FOLDER_ROOT (every folder then lies
// under that root).
#pragma once

#include <string>

namespace platform {

// The special-folder numbers the engine asks for.
enum KnownFolder : int {
    kFolderPersonal = 5,          // the user's documents
    kFolderDesktop = 16,
    kFolderNetHood = 19,          // no equivalent: always empty
    kFolderRoamingAppData = 26,   // $XDG_CONFIG_HOME, default ~/.config
    kFolderLocalAppData = 28,     // $XDG_DATA_HOME, default ~/.local/share
    kFolderInternetCache = 32,    // $XDG_CACHE_HOME, default ~/.cache
    kFolderCommonAppData = 35,    // /var/lib
    kFolderSystem = 37,           // /
    kFolderProfile = 40,          // $HOME
    kFolderEngineData = 0x10000,  // the default data folder of the engine
};

// The folder's path without a trailing "/", not created; empty when the
// folder has no equivalent here.
std::string KnownFolderPath(int folder);

// Test hook: map one folder to a path (an empty path removes the override).
void SetKnownFolderOverride(int folder, const std::string& path);
void ClearKnownFolderOverrides();

// The home folder of the process's user.
std::string HomeFolder();

}  // namespace platform
