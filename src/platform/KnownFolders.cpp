/*
 * Maps folder numbers to paths without creating anything. KnownFolderPath asks three sources in
 * order: an override set by a test, the root folder named in the environment, then the user's real
 * folders from the XDG variables and HomeFolder. The overrides are shared by the whole process and
 * guarded by their own mutex, while the environment is read afresh on each call.
 */
#include "platform/KnownFolders.h"
#include "platform/Token.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace platform {
namespace {

struct Overrides {
    std::mutex m;
    std::map<int, std::string> paths;
};

Overrides& GetOverrides() {
    static Overrides o;
    return o;
}

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    // Only an absolute path counts; an unset, empty or relative value reads as empty, which sends
    // callers to their default.
    return v && *v == '/' ? std::string(v) : std::string();
}

// The size test keeps the root itself: "/a//" becomes "/a", but "//" becomes "/".
std::string StripSlash(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

std::string UnderRoot(const std::string& root, int folder) {
    switch (folder) {
        case kFolderPersonal: return root + "/home/Documents";
        case kFolderDesktop: return root + "/home/Desktop";
        case kFolderRoamingAppData: return root + "/home/.config";
        case kFolderLocalAppData: return root + "/home/.local/share";
        case kFolderInternetCache: return root + "/home/.cache";
        case kFolderCommonAppData: return root + "/var/lib";
        case kFolderSystem: return root;
        case kFolderProfile: return root + "/home";
        case kFolderEngineData: return root + "/data";
        default: return {};
    }
}

}  // namespace

std::string HomeFolder() {
    std::string home = Env("HOME");
    if (!home.empty()) return StripSlash(home);
    std::string fromDatabase;
    // HOME gave nothing usable, so the account of the effective user decides; the result stays
    // empty unless the lookup fills it.
    LookUpUser(geteuid(), nullptr, &fromDatabase);
    return fromDatabase;
}

std::string KnownFolderPath(int folder) {
    {
        Overrides& o = GetOverrides();
        std::lock_guard<std::mutex> lock(o.m);
        auto it = o.paths.find(folder);
        if (it != o.paths.end()) return it->second;
    }
    const std::string root = Env("QUILLMERE_FOLDER_ROOT");
    // With a root set, HOME, the XDG variables and the user id no longer matter.
    if (!root.empty()) return UnderRoot(StripSlash(root), folder);

    const std::string home = HomeFolder();
    // A usable variable replaces the whole default, so the fallback is joined to the home folder
    // only without one; with no home either, the answer is empty rather than a path such as
    // "/.config".
    auto xdg = [&](const char* var, const char* fallback) {
        std::string v = Env(var);
        if (!v.empty()) return StripSlash(v);
        return home.empty() ? std::string() : home + fallback;
    };
    switch (folder) {
        case kFolderPersonal: return home.empty() ? std::string() : home + "/Documents";
        case kFolderDesktop: return home.empty() ? std::string() : home + "/Desktop";
        case kFolderRoamingAppData: return xdg("XDG_CONFIG_HOME", "/.config");
        case kFolderLocalAppData: return xdg("XDG_DATA_HOME", "/.local/share");
        case kFolderInternetCache: return xdg("XDG_CACHE_HOME", "/.cache");
        case kFolderCommonAppData: return "/var/lib";
        case kFolderSystem: return "/";
        case kFolderProfile: return home;
        case kFolderEngineData:
            // Root gets the system-wide folder whatever its HOME or XDG_DATA_HOME says.
            if (geteuid() == 0) return "/var/lib/Quillmere/Backup";
            {
                std::string base = xdg("XDG_DATA_HOME", "/.local/share");
                return base.empty() ? std::string() : base + "/Quillmere/Backup";
            }
        default: return {};
    }
}

void SetKnownFolderOverride(int folder, const std::string& path) {
    Overrides& o = GetOverrides();
    std::lock_guard<std::mutex> lock(o.m);
    if (path.empty()) o.paths.erase(folder); else o.paths[folder] = StripSlash(path);
}

void ClearKnownFolderOverrides() {
    Overrides& o = GetOverrides();
    std::lock_guard<std::mutex> lock(o.m);
    o.paths.clear();
}

}  // namespace platform
