/*
 * Derives the short ids and names of this device and its users, and finds a process that stands
 * for a logged-in user. A user id is made in steps: process status, effective uid, SID text, then
 * a shortened hash. The process searches join two sources, the login records for the live sessions
 * and the process table for each process's session and owner. The roots passed in say where both
 * are read, and this code caches nothing between calls. Failures come back as an empty text or
 * process id 0, not as errors.
 */
#include "records/Identity.h"

#include <pwd.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <utility>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/Crypto.h"
#include "core/EngineServices.h"
#include "core/ProcFile.h"
#include "core/Utils.h"
#include "core/XmlDocument.h"
#include "platform/KnownFolders.h"
#include "platform/Text.h"
#include "records/DeviceProvider.h"

namespace {

constexpr size_t kNetBiosNameLength = 15;
// Upper bound of 1 MiB for the login records read into memory.
constexpr int64_t kUtmpLimit = 1 << 20;

// The caller's root wins over the environment, and the environment over the system path. A
// variable set to an empty text counts as unset.
std::string UtmpPath(const IdentityRoots& roots) {
    if (!roots.utmp.empty()) return roots.utmp;
    const char* env = std::getenv("QUILLMERE_UTMP");
    if (env && *env) return env;
    return _PATH_UTMP;
}

std::string ProcFile(const IdentityRoots& roots, pid_t pid, const char* name) {
    return roots.proc + "/" + std::to_string(pid) + "/" + name;
}

// Accepts digits only, which sorts the process folders from other entries such as "self" or "sys".
// The bound is tested at each digit, so a long number is refused early, and 0 is not a process id.
bool ParsePid(const char* text, pid_t& pid) {
    if (!text || !*text) return false;
    long value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
        if (value > 0x3FFFFFFF) return false;
    }
    pid = static_cast<pid_t>(value);
    return pid > 0;
}

// The processes of the table in ascending id order: the order a snapshot of
// the process list gives.
std::vector<pid_t> ListProcesses(const IdentityRoots& roots) {
    std::vector<pid_t> pids;
    std::vector<std::string> names;
    if (!ListFolderNames(roots.proc, names)) return pids;
    for (const std::string& name : names) {
        pid_t pid = 0;
        if (ParsePid(name.c_str(), pid)) pids.push_back(pid);
    }
    // Sorted as numbers, because as text "10" would come before "9". The searches below return the
    // first match and so the lowest id.
    std::sort(pids.begin(), pids.end());
    return pids;
}

// The effective user of a process: the second number of its "Uid:" line.
bool ProcessUid(const IdentityRoots& roots, pid_t pid, uid_t& uid) {
    std::string text;
    if (pid <= 0 || !ReadProcFile(ProcFile(roots, pid, "status"), text)) return false;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + at, end - at);
        if (line.substr(0, 4) == "Uid:") {
            // The copy ends the text at the line's end; parsing the view directly could run on
            // into the next line.
            const std::string rest(line.substr(4));
            char* next = nullptr;
            std::strtoul(rest.c_str(), &next, 10);  // the real user
            char* last = nullptr;
            // For "Uid: 1000 0 0 0" this yields 0, the user whose rights the process has. If no
            // second number follows, the pointer does not move and the line is refused.
            const unsigned long effective = std::strtoul(next, &last, 10);
            if (last == next) return false;
            uid = static_cast<uid_t>(effective);
            return true;
        }
        at = end + 1;
    }
    return false;
}

// The session of a process: the sixth field of its "stat" line. The command
// name in parentheses may hold blanks and parentheses itself, so the fields
// are counted from the last ")".
bool ProcessSession(const IdentityRoots& roots, pid_t pid, pid_t& session) {
    std::string text;
    if (pid <= 0 || !ReadProcFile(ProcFile(roots, pid, "stat"), text)) return false;
    // In "42 (a) b) S 1 42 40" the last parenthesis ends the name; skipping "S", "1" and "42"
    // leaves 40 as the session.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    const char* p = text.c_str() + close + 1;
    // state, parent, process group, session
    for (int field = 0; field < 3; ++field) {
        while (*p == ' ') ++p;
        while (*p && *p != ' ') ++p;
    }
    char* end = nullptr;
    const long value = std::strtol(p, &end, 10);
    // Session 0, which kernel threads report, counts as none and so cannot match a login.
    if (end == p || value <= 0) return false;
    session = static_cast<pid_t>(value);
    return true;
}

bool ProcessExists(const IdentityRoots& roots, pid_t pid) {
    std::string text;
    return pid > 0 && ReadProcFile(ProcFile(roots, pid, "stat"), text);
}

bool UidOfUserName(const std::string& name, uid_t& uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // The system may state no size, in which case 16384 bytes are the start. Each ERANGE doubles
    // the buffer until it has reached 1 MiB.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* res = nullptr;
    for (;;) {
        const int e = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res);
        if (e == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // A lookup without an error but also without a result means that the user does not exist.
        if (e != 0 || !res) return false;
        uid = res->pw_uid;
        return true;
    }
}

// A login session whose process still runs.
struct LoginSession {
    pid_t session = 0;
    std::string user;
};

// The live user sessions of the login records, in record order. A record
// names its session, or else its process, whose session is taken.
std::vector<LoginSession> ListLoginSessions(const IdentityRoots& roots) {
    std::vector<LoginSession> sessions;
    std::vector<char> bytes;
    if (LoadFileIntoMemoryBuffer(UtmpPath(roots), bytes, kUtmpLimit, false) < 0) return sessions;
    // Only whole records are taken; a partial one at the end is ignored. Each is copied out
    // because the byte buffer gives no alignment guarantee.
    for (size_t at = 0; at + sizeof(struct utmp) <= bytes.size(); at += sizeof(struct utmp)) {
        struct utmp record;
        std::memcpy(&record, bytes.data() + at, sizeof record);
        // A record can outlast its login, so its process must still be present in the process
        // table.
        if (record.ut_type != USER_PROCESS || !ProcessExists(roots, record.ut_pid)) continue;
        LoginSession s;
        // The name field has a fixed width and no terminator when it is full, hence the bounded
        // length.
        s.user.assign(record.ut_user, ::strnlen(record.ut_user, sizeof record.ut_user));
        if (record.ut_session > 0) {
            s.session = static_cast<pid_t>(record.ut_session);
        } else if (!ProcessSession(roots, record.ut_pid, s.session)) {
            continue;
        }
        sessions.push_back(std::move(s));
    }
    return sessions;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The cast is needed because passing a negative char to tolower is undefined.
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x != y && std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

// A document of one root element holding text elements in order.
std::string BuildTextDocument(const char* rootName, std::initializer_list<std::pair<const char*, std::string_view>> items) {
    XmlDocPtr doc(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
    if (!doc) return {};
    xmlNode* root = xmlNewNode(nullptr, reinterpret_cast<const xmlChar*>(rootName));
    if (!root) return {};
    // From here the document owns the root and its children, so each early return frees the whole
    // tree.
    xmlDocSetRootElement(doc.get(), root);
    for (const auto& [name, text] : items) {
        // A name may hold characters XML cannot (control characters).
        const std::string value = ToXmlText(text);
        // This call escapes characters such as "&" in the text, which xmlNewChild would not. If
        // one element fails, no partial document is returned.
        if (!xmlNewTextChild(root, nullptr, reinterpret_cast<const xmlChar*>(name),
                             reinterpret_cast<const xmlChar*>(value.c_str()))) {
            return {};
        }
    }
    std::string out;
    if (!XmlDocumentToString(doc.get(), out)) return {};
    return out;
}

// Names go into the documents as they are; only valid UTF-8 without NUL is
// taken.
bool UsableName(std::string_view name) {
    return !name.empty() && name.find('\0') == std::string_view::npos && platform::IsValidUtf8(name);
}

}  // namespace

std::string GetDeviceId() {
    const std::string system = platform::KnownFolderPath(platform::kFolderSystem);
    if (system.empty() || system[0] != '/') return {};
    DEVICEVOLUME volume;
    // Printed without leading zeros, so a serial of 0x0A1B2C3D becomes "A1B2C3D".
    if (GetDeviceVolumeForPath(system, volume)) return StrFormat("%lX", static_cast<unsigned long>(volume.volume));
    struct statvfs st {};
    // Used when no disk holds the system folder. A file system id of 0 identifies nothing and
    // gives an empty result.
    if (::statvfs(system.c_str(), &st) != 0 || st.f_fsid == 0) return {};
    return StrFormat("%lX", static_cast<unsigned long>(st.f_fsid));
}

// Cuts at the first dot and then at 15 bytes: "workstation-number-7.lan" becomes
// "workstation-num". A name without a dot is only shortened.
std::string ShortComputerName(std::string_view hostName) {
    std::string_view name = hostName.substr(0, hostName.find('.'));
    return std::string(name.substr(0, kNetBiosNameLength));
}

std::string GetDeviceFriendlyName() {
    char buf[256] = {};
    // One byte of the zeroed buffer is held back, so the name is terminated even if the call cuts
    // it short.
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return ShortComputerName(buf);
}

// Uid 1000 gives "S-1-22-1-1000". User ids are hashed from this text, so changing its form would
// change each of them.
std::string UserSidText(uid_t uid) { return "S-1-22-1-" + std::to_string(uid); }

std::string ComputeUserId(std::string_view sidText) {
    std::u16string wide;
    if (sidText.empty() || !platform::Utf8ToUtf16(sidText, wide)) return {};
    // The hash covers the UTF-16 little-endian bytes, not the UTF-8 ones. Letter case counts here,
    // unlike in the search by SID.
    const std::string bytes = platform::Utf16ToLeBytes(wide);
    const std::string digest = ComputeSHA1Hex(bytes.data(), static_cast<int>(bytes.size()));
    return digest.size() < 8 ? std::string() : digest.substr(0, 8);
}

// Takes the effective user, as is done for other processes, so a process gets the same id whether
// it asks for itself or is looked up.
std::string GetCurrentUserId() { return ComputeUserId(UserSidText(::geteuid())); }

std::string GetProcessUserId(pid_t pid, const IdentityRoots& roots) {
    return ComputeUserId(GetProcessUserSid(pid, roots));
}

std::string GetProcessUserSid(pid_t pid, const IdentityRoots& roots) {
    uid_t uid = 0;
    if (!ProcessUid(roots, pid, uid)) return {};
    return UserSidText(uid);
}

// Considers all live login sessions and returns the lowest process id in any of them that belongs
// to the user. An empty SID must be refused first: a process that ends during the search also
// yields an empty one and would match.
pid_t FindExplorerPidForUser(std::string_view sidText, const IdentityRoots& roots) {
    if (sidText.empty()) return 0;
    const std::vector<LoginSession> sessions = ListLoginSessions(roots);
    if (sessions.empty()) return 0;
    for (pid_t pid : ListProcesses(roots)) {
        pid_t session = 0;
        if (!ProcessSession(roots, pid, session)) continue;
        const bool inLogin = std::any_of(sessions.begin(), sessions.end(),
                                         [&](const LoginSession& s) { return s.session == session; });
        if (inLogin && EqualsIgnoringCase(GetProcessUserSid(pid, roots), sidText)) return pid;
    }
    return 0;
}

pid_t FindActiveSessionExplorerPid(const IdentityRoots& roots) {
    const std::vector<LoginSession> sessions = ListLoginSessions(roots);
    if (sessions.empty()) return 0;
    // The first live login in record order is taken as the active one.
    const LoginSession& active = sessions.front();
    uid_t user = 0;
    if (!UidOfUserName(active.user, user)) return 0;
    for (pid_t pid : ListProcesses(roots)) {
        pid_t session = 0;
        uid_t uid = 0;
        // Session and owner must both match, so a process that runs as another user inside the
        // login session is passed over.
        if (ProcessSession(roots, pid, session) && session == active.session && ProcessUid(roots, pid, uid) &&
            uid == user) {
            return pid;
        }
    }
    return 0;
}

std::string BuildDeviceInfoXml(std::string_view deviceName) {
    // An unusable name gives an empty text instead of a document without a name.
    if (!UsableName(deviceName)) return {};
    return BuildTextDocument("Device", {{"DeviceType", "1"}, {"FriendlyName", deviceName}});
}

std::string BuildUserInfoXml(std::string_view userName) {
    if (!UsableName(userName)) return {};
    return BuildTextDocument("User", {{"FriendlyName", userName}});
}
