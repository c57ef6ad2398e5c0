#include "platform/Browser.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

extern char** environ;

namespace platform {
namespace {

std::mutex g_openerLock;
std::function<bool(const std::string&)> g_opener;
std::vector<pid_t> g_openers;  // started and not yet reaped

// Collects the openers that have ended, never waiting for one.
void ReapEnded() {
    std::lock_guard<std::mutex> hold(g_openerLock);
    for (size_t i = 0; i < g_openers.size();) {
        int status = 0;
        pid_t got = waitpid(g_openers[i], &status, WNOHANG);
        if (got == g_openers[i] || (got < 0 && errno == ECHILD)) {
            g_openers[i] = g_openers.back();
            g_openers.pop_back();
        } else {
            ++i;
        }
    }
}

bool SpawnOpener(const std::string& url) {
    std::string program = "xdg-open";
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return false;
    // The opener may outlive the call (some wait for the browser): it is
    // reaped by a later call once it has ended, so the caller never waits
    // and no thread outlives the library.
    {
        std::lock_guard<std::mutex> hold(g_openerLock);
        g_openers.push_back(pid);
    }
    ReapEnded();
    return true;
}

}  // namespace

bool OpenUrlInBrowser(const std::string& url) {
    ReapEnded();
    if (url.rfind("https://", 0) != 0) return false;
    std::function<bool(const std::string&)> opener;
    {
        std::lock_guard<std::mutex> hold(g_openerLock);
        opener = g_opener;
    }
    return opener ? opener(url) : SpawnOpener(url);
}

void SetUrlOpenerForTesting(std::function<bool(const std::string&)> opener) {
    std::lock_guard<std::mutex> hold(g_openerLock);
    g_opener = std::move(opener);
}

}  // namespace platform
