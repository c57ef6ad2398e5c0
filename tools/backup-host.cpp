// backup-host: a small command-line host of libBackup.so. It initializes the
// library with a configuration file, prints every callback the library
// makes, runs the command it was given and uninitializes.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Backup.h"
#include "platform/Text.h"

namespace {

std::mutex g_printLock;  // callbacks arrive on the library's threads

std::string Narrow(const char16_t* text) {
    std::string out;
    if (text && !platform::Utf16ToUtf8(std::u16string_view(text), out)) out = "<invalid UTF-16>";
    return out;
}

std::u16string Widen(const std::string& text) { return platform::Utf8ToUtf16Lenient(text); }

void OnLog(void*, const char16_t* message, int level) {
    std::lock_guard<std::mutex> lock(g_printLock);
    std::printf("log %d: %s\n", level, Narrow(message).c_str());
    std::fflush(stdout);
}

int OnBackupStatus(void*, int type, const char16_t* id, const char16_t* json) {
    std::lock_guard<std::mutex> lock(g_printLock);
    std::printf("backup-status %d %s: %s\n", type, Narrow(id).c_str(), Narrow(json).c_str());
    std::fflush(stdout);
    return eStatusCallbackContinue;
}

int OnRestoreStatus(void*, int type, const char16_t* id, const char16_t* json) {
    std::lock_guard<std::mutex> lock(g_printLock);
    std::printf("restore-status %d %s: %s\n", type, Narrow(id).c_str(), Narrow(json).c_str());
    std::fflush(stdout);
    return eStatusCallbackContinue;
}

void Usage(FILE* out) {
    std::fputs(
        "usage: backup-host --config FILE\n"
        "\n"
        "Loads libBackup.so, calls Initialize with the configuration JSON read\n"
        "from FILE, prints every callback the library makes (log lines as\n"
        "\"log LEVEL: TEXT\", status notifications as \"backup-status TYPE ID: JSON\"\n"
        "and \"restore-status TYPE ID: JSON\"), then calls Uninitialize.\n"
        "\n"
        "Exit status: 0 on success, 1 when Initialize fails (its result is\n"
        "printed), 2 on a usage error.\n",
        out);
}

bool ReadWhole(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string configPath;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        }
        if (arg == "--config" && i + 1 < argc) {
            configPath = argv[++i];
        } else {
            std::fprintf(stderr, "backup-host: unknown argument %s\n", arg.c_str());
            Usage(stderr);
            return 2;
        }
    }
    if (configPath.empty()) {
        Usage(stderr);
        return 2;
    }
    std::string config;
    if (!ReadWhole(configPath, config)) {
        std::fprintf(stderr, "backup-host: cannot read %s\n", configPath.c_str());
        return 2;
    }
    const std::u16string wide = Widen(config);
    const int rc = Initialize(wide.c_str(), &OnLog, &OnBackupStatus, &OnRestoreStatus, nullptr);
    if (rc != eSdkOk) {
        std::printf("Initialize: %d\n", rc);
        Uninitialize();
        return 1;
    }
    Uninitialize();
    return 0;
}
