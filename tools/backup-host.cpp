// backup-host: a small command-line host of libBackup.so. It initializes the
// library with a configuration file, prints every callback the library
// makes, runs the command it was given and uninitializes.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "Backup.h"
#include "platform/Text.h"

namespace {

std::mutex g_printLock;  // callbacks arrive on the library's threads
std::condition_variable g_ended;
bool g_backupEnded = false;   // under g_printLock
bool g_restoreEnded = false;  // under g_printLock
bool g_backupFailed = false;  // under g_printLock: the Ended status carries an error
bool g_restoreFailed = false;  // under g_printLock: the same for a restore
long long g_filesFailed = 0;   // under g_printLock: the Ended status's iFilesErrors
bool g_progress = false;      // --progress: Progress notifications as time-stamped lines
// SIGTERM or SIGINT while a start waits: the host stops the run as it quits.
std::atomic<bool> g_stopAsked{false};

void OnStopSignal(int) { g_stopAsked.store(true); }

// The integer after "key": in a compact status JSON; -1 when absent.
long long JsonNumber(const std::string& json, const char* key) {
    const std::string pattern = std::string("\"") + key + "\":";
    const size_t at = json.find(pattern);
    if (at == std::string::npos) return -1;
    return std::strtoll(json.c_str() + at + pattern.size(), nullptr, 10);
}

// "2026-03-07 14:05:09.123" in local time.
std::string Timestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local {};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    char out[40];
    std::snprintf(out, sizeof out, "%s.%03d", text, static_cast<int>(ms));
    return out;
}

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
    const std::string text = Narrow(json);
    if (g_progress && type == eBackupStatusNotificationProgress) {
        std::printf("%s progress %lld%% files %lld of %lld, %lld bytes of %lld\n", Timestamp().c_str(),
                    JsonNumber(text, "iProgress"), JsonNumber(text, "i64FilesBackedUp"),
                    JsonNumber(text, "i64FilesInspected"), JsonNumber(text, "i64TotalProgress"),
                    JsonNumber(text, "i64TotalSize"));
    } else {
        std::printf("backup-status %d %s: %s\n", type, Narrow(id).c_str(), text.c_str());
    }
    std::fflush(stdout);
    if (type == eBackupStatusNotificationEnded) {
        const long long error = JsonNumber(text, "iLastError");
        g_backupFailed = error != 0;
        g_filesFailed = JsonNumber(text, "iFilesErrors");
        g_backupEnded = true;
        g_ended.notify_all();
    }
    return eStatusCallbackContinue;
}

int OnRestoreStatus(void*, int type, const char16_t* id, const char16_t* json) {
    std::lock_guard<std::mutex> lock(g_printLock);
    const std::string text = Narrow(json);
    std::printf("restore-status %d %s: %s\n", type, Narrow(id).c_str(), text.c_str());
    std::fflush(stdout);
    if (type == eRestoreStatusNotificationEnded) {
        g_restoreFailed = JsonNumber(text, "iLastError") != 0;
        g_filesFailed = JsonNumber(text, "iFilesErrors");
        g_restoreEnded = true;
        g_ended.notify_all();
    }
    return eStatusCallbackContinue;
}

void Usage(FILE* out) {
    std::fputs(
        "usage: backup-host --config FILE [COMMAND [ARGUMENTS]]\n"
        "       backup-host --config FILE --progress start ID [--wait SECONDS]\n"
        "\n"
        "Loads libBackup.so, calls Initialize with the configuration JSON read\n"
        "from FILE, prints every callback the library makes (log lines as\n"
        "\"log LEVEL: TEXT\", status notifications as \"backup-status TYPE ID: JSON\"\n"
        "and \"restore-status TYPE ID: JSON\"), runs the command, then calls\n"
        "Uninitialize. A command prints \"EXPORT: RESULT\" and, on success, the\n"
        "text the export returned on the next line. With --progress a backup's\n"
        "Progress notifications print as one time-stamped line each:\n"
        "\"DATE TIME progress N% files DONE of SEEN, BYTES bytes of TOTAL\".\n"
        "\n"
        "Commands (JSON is given as --json TEXT or --json-file FILE; ACCOUNT, for a\n"
        "cloud profile (media 5 Dropbox, 6 Google Drive, 7 OneDrive), is\n"
        "--account NAME --authorization-file FILE: the account's name and the\n"
        "first line of FILE (\"-\": standard input), its authorization result (the\n"
        "refresh token), go into the profile's destination in the form\n"
        "EncryptString gives; neither is printed):\n"
        "  list                      ListBackupProfiles\n"
        "  create ID JSON [ACCOUNT]  CreateBackupProfile\n"
        "  change ID JSON [ACCOUNT]  ChangeBackupProfile\n"
        "  show ID                   GetBackupProfileInformation\n"
        "  delete ID                 DeleteBackupProfile\n"
        "  start ID [--wait SECONDS] StartBackupProfile; with --wait, waits up to\n"
        "                            SECONDS for the run's Ended notification and\n"
        "                            fails when the run ended with an error or\n"
        "                            with files it could not store; SIGTERM or\n"
        "                            SIGINT meanwhile stops the run (a continuous\n"
        "                            one too) and waits for its Ended notification\n"
        "  scheduled                 RetrieveScheduledBackups\n"
        "  performance-model N       SetPerformanceModel (0 normal, 1 low, 2 disabled)\n"
        "  backups MEDIA PATH        ListAvailableBackups (media 3: the local folder PATH)\n"
        "  content MEDIA PATH SET [SUBPATH]\n"
        "                            ListBackupContent\n"
        "  restore ID JSON [--wait SECONDS]\n"
        "                            CreateRestoreProfile; with --wait, waits up to\n"
        "                            SECONDS for the restore's Ended notification\n"
        "                            and fails as start does\n"
        "  passphrase                GenerateEncryptionPassPhrase of the pass phrase\n"
        "                            read from the first line of standard input\n"
        "  encrypt                   EncryptString of the first line of standard input\n"
        "\n"
        "Exit status: 0 when Initialize and the command succeed, 1 when either\n"
        "fails (its result is printed), 2 on a usage error.\n",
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

// A parsed command line.
struct Command {
    std::string name;
    std::string id;
    std::string json;
    bool hasJson = false;
    std::string account;            // create, change: the cloud account's name
    std::string authorizationFile;  // create, change: where its authorization result is
    int model = 0;
    int waitSeconds = 0;
    int media = 0;
    std::vector<std::string> paths;  // backups and content: PATH, SET, SUBPATH
};

bool ParseInt(const std::string& text, int& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || v < -2147483647L - 1 || v > 2147483647L) return false;
    out = static_cast<int>(v);
    return true;
}

// Reads the arguments after the command name; false (with a message) on a
// usage error.
bool ParseCommand(const std::vector<std::string>& args, Command& cmd) {
    if (args.empty()) return true;
    cmd.name = args[0];
    size_t i = 1;
    auto next = [&](std::string& out) {
        if (i >= args.size()) return false;
        out = args[i++];
        return true;
    };
    const bool takesJson = cmd.name == "create" || cmd.name == "change" || cmd.name == "restore";
    const bool takesWait = cmd.name == "start" || cmd.name == "restore";
    const bool takesAccount = cmd.name == "create" || cmd.name == "change";
    const bool wantsId = takesJson || cmd.name == "show" || cmd.name == "delete" || cmd.name == "start";
    const bool listsDestination = cmd.name == "backups" || cmd.name == "content";
    const bool known = wantsId || listsDestination || cmd.name == "list" || cmd.name == "scheduled" ||
                       cmd.name == "performance-model" || cmd.name == "passphrase" || cmd.name == "encrypt";
    if (!known) {
        std::fprintf(stderr, "backup-host: unknown command %s\n", cmd.name.c_str());
        return false;
    }
    if (wantsId && !next(cmd.id)) {
        std::fprintf(stderr, "backup-host: %s needs a profile id\n", cmd.name.c_str());
        return false;
    }
    if (cmd.name == "performance-model") {
        std::string value;
        if (!next(value) || !ParseInt(value, cmd.model)) {
            std::fprintf(stderr, "backup-host: performance-model needs a number\n");
            return false;
        }
    }
    if (listsDestination) {
        std::string value;
        const size_t least = cmd.name == "backups" ? 1 : 2;
        if (!next(value) || !ParseInt(value, cmd.media)) {
            std::fprintf(stderr, "backup-host: %s needs a media code\n", cmd.name.c_str());
            return false;
        }
        while (i < args.size() && cmd.paths.size() < least + (cmd.name == "content" ? 1 : 0)) cmd.paths.push_back(args[i++]);
        if (cmd.paths.size() < least) {
            std::fprintf(stderr, "backup-host: %s needs %s\n", cmd.name.c_str(),
                         cmd.name == "backups" ? "a path" : "a path and a backup name");
            return false;
        }
    }
    while (i < args.size()) {
        const std::string opt = args[i++];
        std::string value;
        if (takesJson && opt == "--json" && next(value)) {
            cmd.json = value;
            cmd.hasJson = true;
        } else if (takesJson && opt == "--json-file" && next(value)) {
            if (!ReadWhole(value, cmd.json)) {
                std::fprintf(stderr, "backup-host: cannot read %s\n", value.c_str());
                return false;
            }
            cmd.hasJson = true;
        } else if (takesAccount && opt == "--account" && next(value) && !value.empty()) {
            cmd.account = value;
        } else if (takesAccount && opt == "--authorization-file" && next(value) && !value.empty()) {
            cmd.authorizationFile = value;
        } else if (takesWait && opt == "--wait" && next(value) && ParseInt(value, cmd.waitSeconds) &&
                   cmd.waitSeconds >= 0) {
        } else {
            std::fprintf(stderr, "backup-host: unexpected argument %s\n", opt.c_str());
            return false;
        }
    }
    if (takesJson && !cmd.hasJson) {
        std::fprintf(stderr, "backup-host: %s needs --json TEXT or --json-file FILE\n", cmd.name.c_str());
        return false;
    }
    if (cmd.account.empty() != cmd.authorizationFile.empty()) {
        std::fprintf(stderr, "backup-host: --account and --authorization-file go together\n");
        return false;
    }
    return true;
}

// Overwrites and clears a text that held a secret.
void Wipe(std::string& text) {
    std::fill(text.begin(), text.end(), '\0');
    text.clear();
}
void Wipe(std::u16string& text) {
    std::fill(text.begin(), text.end(), u'\0');
    text.clear();
}

// The stored (EncryptString) form of a text; false when the library refuses.
bool StoredForm(const std::string& clear, std::string& stored) {
    std::u16string wide = Widen(clear);
    char16_t* out = nullptr;
    const int rc = EncryptString(wide.c_str(), &out);
    Wipe(wide);
    if (rc != eSdkOk) {
        std::printf("EncryptString: %d\n", rc);
        return false;
    }
    stored = Narrow(out);
    FreeResultString(out);
    return true;
}

// The first line of a file, or of standard input for "-".
bool ReadFirstLine(const std::string& path, std::string& line) {
    std::ifstream file;
    if (path != "-") file.open(path, std::ios::binary);
    std::istream& in = path == "-" ? std::cin : file;
    if (!in || !std::getline(in, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

// Puts the account's name and authorization result, in their stored form,
// into the profile's "destination" object. False (with a message) when the
// profile text is not an object or a secret cannot be read or stored.
bool AddAccount(Command& cmd) {
    if (cmd.account.empty()) return true;
    rapidjson::Document doc;
    doc.Parse(cmd.json.data(), cmd.json.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        std::fprintf(stderr, "backup-host: the profile JSON is not an object\n");
        return false;
    }
    std::string secret;
    if (!ReadFirstLine(cmd.authorizationFile, secret) || secret.empty()) {
        Wipe(secret);
        std::fprintf(stderr, "backup-host: no authorization result in %s\n", cmd.authorizationFile.c_str());
        return false;
    }
    std::string account, authorization;
    const bool stored = StoredForm(cmd.account, account) && StoredForm(secret, authorization);
    Wipe(secret);
    if (!stored) return false;
    auto& alloc = doc.GetAllocator();
    if (!doc.HasMember("destination") || !doc["destination"].IsObject()) {
        doc.RemoveMember("destination");
        doc.AddMember("destination", rapidjson::Value(rapidjson::kObjectType), alloc);
    }
    rapidjson::Value& destination = doc["destination"];
    destination.RemoveMember("accountname");
    destination.RemoveMember("authorizationresult");
    destination.AddMember("accountname", rapidjson::Value(account.c_str(), alloc), alloc);
    destination.AddMember("authorizationresult", rapidjson::Value(authorization.c_str(), alloc), alloc);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    cmd.json.assign(buffer.GetString(), buffer.GetSize());
    return true;
}

// Prints an export's result and the text it returned, which it frees.
int Report(const char* exportName, int rc, char16_t* text = nullptr) {
    {
        std::lock_guard<std::mutex> lock(g_printLock);
        std::printf("%s: %d\n", exportName, rc);
        if (rc == eSdkOk && text) std::printf("%s\n", Narrow(text).c_str());
        std::fflush(stdout);
    }
    if (rc == eSdkOk) FreeResultString(text);
    return rc == eSdkOk ? 0 : 1;
}

int RunCommand(const Command& cmd) {
    const std::u16string id = Widen(cmd.id);
    const std::u16string json = Widen(cmd.json);
    char16_t* out = nullptr;
    // Each export runs before its out-argument is read.
    if (cmd.name == "list") {
        const int rc = ListBackupProfiles(&out);
        return Report("ListBackupProfiles", rc, out);
    }
    if (cmd.name == "create" || cmd.name == "change") {
        // The secrets are stored by the library running here, so the
        // profile opens on this machine only.
        Command withAccount = cmd;
        if (!AddAccount(withAccount)) return 1;
        const std::u16string text = Widen(withAccount.json);
        return cmd.name == "create" ? Report("CreateBackupProfile", CreateBackupProfile(id.c_str(), text.c_str()))
                                    : Report("ChangeBackupProfile", ChangeBackupProfile(id.c_str(), text.c_str()));
    }
    if (cmd.name == "show") {
        const int rc = GetBackupProfileInformation(id.c_str(), &out);
        return Report("GetBackupProfileInformation", rc, out);
    }
    if (cmd.name == "delete") return Report("DeleteBackupProfile", DeleteBackupProfile(id.c_str()));
    if (cmd.name == "scheduled") {
        const int rc = RetrieveScheduledBackups(&out);
        return Report("RetrieveScheduledBackups", rc, out);
    }
    if (cmd.name == "performance-model") return Report("SetPerformanceModel", SetPerformanceModel(cmd.model));
    if (cmd.name == "backups") {
        const std::u16string path = Widen(cmd.paths[0]);
        const int rc = ListAvailableBackups(cmd.media, path.c_str(), nullptr, nullptr, &out);
        return Report("ListAvailableBackups", rc, out);
    }
    if (cmd.name == "content") {
        const std::u16string path = Widen(cmd.paths[0]);
        const std::u16string set = Widen(cmd.paths[1]);
        const std::u16string sub = cmd.paths.size() > 2 ? Widen(cmd.paths[2]) : std::u16string();
        const int rc = ListBackupContent(cmd.media, path.c_str(), set.c_str(),
                                         cmd.paths.size() > 2 ? sub.c_str() : nullptr, nullptr, nullptr, &out);
        return Report("ListBackupContent", rc, out);
    }
    if (cmd.name == "passphrase" || cmd.name == "encrypt") {
        // Secrets come on standard input, never on the command line, which
        // other users can read.
        std::string line;
        std::getline(std::cin, line);
        std::u16string text = Widen(line);
        const int rc = cmd.name == "passphrase" ? GenerateEncryptionPassPhrase(text.c_str(), &out)
                                                : EncryptString(text.c_str(), &out);
        std::fill(line.begin(), line.end(), '\0');
        std::fill(text.begin(), text.end(), u'\0');
        return Report(cmd.name == "passphrase" ? "GenerateEncryptionPassPhrase" : "EncryptString", rc, out);
    }
    const bool restore = cmd.name == "restore";
    const int rc = restore ? Report("CreateRestoreProfile", CreateRestoreProfile(id.c_str(), json.c_str()))
                           : Report("StartBackupProfile", StartBackupProfile(id.c_str()));
    if (rc == 0 && cmd.waitSeconds > 0) {
        std::unique_lock<std::mutex> lock(g_printLock);
        bool& ended = restore ? g_restoreEnded : g_backupEnded;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(cmd.waitSeconds);
        while (!ended && std::chrono::steady_clock::now() < until && !g_stopAsked.load())
            g_ended.wait_for(lock, std::chrono::milliseconds(50));
        if (!ended && g_stopAsked.load() && !restore) {
            // Stopped as a host that quits stops it: the run ends inside
            // Uninitialize, and its Ended says how it went.
            std::printf("backup-host: stopping the run\n");
            std::fflush(stdout);
            lock.unlock();
            Uninitialize();
            lock.lock();
        }
        if (!ended) {
            std::printf("backup-host: no Ended notification within %d seconds\n", cmd.waitSeconds);
            return 1;
        }
        const char* what = restore ? "restore" : "backup";
        if (restore ? g_restoreFailed : g_backupFailed) {
            std::printf("backup-host: the %s ended with an error\n", what);
            return 1;
        }
        if (g_filesFailed > 0) {
            std::printf("backup-host: the %s ended with %lld files that could not be %s\n", what, g_filesFailed,
                        restore ? "restored" : "stored");
            return 1;
        }
    }
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    std::string configPath;
    std::vector<std::string> rest;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        }
        if (arg == "--config" && i + 1 < argc) {
            configPath = argv[++i];
        } else if (arg == "--progress") {
            g_progress = true;
        } else if (!arg.empty() && arg[0] != '-') {
            break;
        } else {
            std::fprintf(stderr, "backup-host: unknown argument %s\n", arg.c_str());
            Usage(stderr);
            return 2;
        }
    }
    for (; i < argc; ++i) rest.emplace_back(argv[i]);
    Command cmd;
    if (configPath.empty() || !ParseCommand(rest, cmd)) {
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
    if (cmd.name == "start" && cmd.waitSeconds > 0) {
        struct sigaction stop {};
        stop.sa_handler = &OnStopSignal;
        sigemptyset(&stop.sa_mask);
        sigaction(SIGTERM, &stop, nullptr);
        sigaction(SIGINT, &stop, nullptr);
    }
    const int status = cmd.name.empty() ? 0 : RunCommand(cmd);
    Uninitialize();
    return status;
}
