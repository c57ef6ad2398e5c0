#include "model/ModelRoad.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>

#include "fakecloud/FakeDropbox.h"
#include "fakecloud/FakeGoogle.h"
#include "fakecloud/FakeOneDrive.h"
#include "fakecloud/FakeRelay.h"
#include "fakecloud/FakeServer.h"

namespace fs = std::filesystem;

namespace model {

namespace {

struct ServiceInfo {
    int media;
    const char* tokenType;
    const char* refresh;
};

ServiceInfo Service(Destination d) {
    switch (d) {
    case Destination::Dropbox: return {5, "Dropbox", "refresh-model-dropbox"};
    case Destination::Google: return {6, "GDrive", "refresh-model-google"};
    default: return {7, "OneDrive", "refresh-model-onedrive"};
    }
}

EndpointHost ApiHost(Destination d) {
    switch (d) {
    case Destination::Dropbox: return EndpointHost::DropboxApi;
    case Destination::Google: return EndpointHost::GoogleApi;
    default: return EndpointHost::OneDriveApi;
    }
}

std::string Quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string JsonText(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string ReadAll(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

void WriteAll(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

bool IsEmptyFolder(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec) && fs::is_empty(path, ec);
}

}  // namespace

const char* DestinationName(Destination d) {
    switch (d) {
    case Destination::Local: return "local";
    case Destination::Fat: return "fat";
    case Destination::ExFat: return "exfat";
    case Destination::Dropbox: return "dropbox";
    case Destination::Google: return "google";
    case Destination::OneDrive: return "onedrive";
    }
    return "?";
}

bool ParseDestination(const std::string& name, Destination& out) {
    for (Destination d : {Destination::Local, Destination::Fat, Destination::ExFat, Destination::Dropbox,
                          Destination::Google, Destination::OneDrive})
        if (name == DestinationName(d)) {
            out = d;
            return true;
        }
    return false;
}

bool IsCloud(Destination d) {
    return d == Destination::Dropbox || d == Destination::Google || d == Destination::OneDrive;
}

std::string ProfileKind::Text() const {
    std::string t;
    if (compressed) t += "compressed ";
    if (encrypted) t += "encrypted ";
    if (versioned) t += "versioned ";
    if (sync) t += "sync ";
    if (continuous) t += "continuous ";
    if (t.empty()) t = "plain ";
    t.pop_back();
    return t;
}

long long LastNumber(const std::string& out, const std::string& prefix, const std::string& key) {
    const size_t line = out.rfind(prefix);
    if (line == std::string::npos) return -1;
    std::smatch m;
    const std::string rest = out.substr(line, out.find('\n', line) - line);
    if (!std::regex_search(rest, m, std::regex("\"" + key + "\":(-?[0-9]+)"))) return -1;
    return std::stoll(m[1]);
}

Road::Road(Destination d) : m_dest(d) {}

Road::~Road() {
    if (m_fake) {
        m_fake->ReleaseStalls();
        m_fake->Stop();
    }
}

Precision Road::Keeps() const {
    Precision p;
    switch (m_dest) {
    case Destination::Local:
        p.mtimeNs = 1000;
        break;
    case Destination::Fat:
        p.mtimeNs = 2000000000;
        p.keepsModes = false;
        p.foldsCase = true;
        break;
    case Destination::ExFat:
        p.mtimeNs = 2000000000;
        p.keepsModes = false;
        p.foldsCase = true;
        break;
    case Destination::Google:
        p.mtimeNs = 1000000000;
        p.keepsModes = false;
        break;
    default:
        p.mtimeNs = 1000000000;
        p.keepsModes = false;
        p.foldsCase = true;
        break;
    }
    return p;
}

std::string Road::DestinationFolder() const {
    if (m_dest == Destination::Fat || m_dest == Destination::ExFat) return m_disk.Path();
    return m_root / "dest";
}

std::string Road::Prepare() {
    if (m_desktop.pid() <= 0) return "no session process for the desktop user";
    const passwd* me = ::getpwuid(::geteuid());
    if (!me) return "no user database entry";
    WriteAll(m_root / "utmp", m_desktop.LoginRecord(me->pw_name));
    fs::create_directories(m_root / "data");
    fs::create_directories(m_root / "tmp");
    fs::create_directories(m_root / "user");
    fs::create_directories(m_root / "restored");
    std::string config = "{}";
    if (m_dest == Destination::Local) {
        fs::create_directories(m_root / "dest");
    } else if (m_dest == Destination::Fat || m_dest == Destination::ExFat) {
        const std::string why = m_disk.Mount(m_dest == Destination::Fat ? testsupport::RemovableDisk::Kind::Fat
                                                                        : testsupport::RemovableDisk::Kind::ExFat,
                                             256);
        if (!why.empty()) return std::string("no ") + DestinationName(m_dest) + " file system here: " + why;
    } else {
        m_fake = std::make_unique<fakecloud::FakeServer>();
        m_fake->Start();
        m_dropbox = std::make_unique<fakecloud::FakeDropbox>(*m_fake);
        m_google = std::make_unique<fakecloud::FakeGoogle>(*m_fake);
        m_onedrive = std::make_unique<fakecloud::FakeOneDrive>(*m_fake);
        m_relay = std::make_unique<fakecloud::FakeRelay>(*m_fake);
        const ServiceInfo s = Service(m_dest);
        m_relay->AddRefreshToken(s.tokenType, s.refresh, "alice");
        // Dropbox and OneDrive compare names without case.
        m_fake->Account("alice").SetCaseFolding(m_dest != Destination::Google);
        m_fake->SetLogBodies(false);
        // A stalled request fails within seconds, not a minute.
        config = m_fake->ConfigurationJson(",\"RequestLowSpeedTime\":3,\"RequestConnectTimeout\":5");
        WriteAll(m_root / "token", std::string(s.refresh) + "\n");
        ::chmod((m_root / "token").c_str(), 0600);
    }
    WriteAll(m_root / "config.json", config);
    std::string out;
    if (Host("passphrase", out, "model pass phrase\n") != 0) return "no pass phrase: " + out;
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("GenerateEncryptionPassPhrase: 0\n([^\n]+)")))
        return "no pass phrase: " + out;
    m_wrapped = m[1];
    return {};
}

std::string Road::Command(const std::string& args) const {
    return "env QUILLMERE_UTMP=" + Quoted(m_root / "utmp") + " QUILLMERE_FOLDER_ROOT=" + Quoted(m_root / "data") +
           " TMPDIR=" + Quoted(m_root / "tmp") + " '" BACKUP_HOST_PATH "' --config " + Quoted(m_root / "config.json") +
           " " + args;
}

int Road::Host(const std::string& args, std::string& out, const std::string& input) {
    const std::string in = m_root / "host.in";
    WriteAll(in, input);
    FILE* p = ::popen((Command(args) + " <" + Quoted(in) + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    out.clear();
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Road::ProfileJson(const Profile& p) const {
    std::string sources;
    for (const auto& s : p.sources) sources += std::string(sources.empty() ? "" : ",") + "{\"path\":\"" + JsonText(s) + "\"}";
    std::string dest;
    if (IsCloud(m_dest))
        dest = "{\"media\":" + std::to_string(Service(m_dest).media) + ",\"online\":\"/$DeviceName/$UserName/$ProfileName\"}";
    else
        dest = "{\"media\":3,\"local\":\"" + JsonText(DestinationFolder()) + "\"}";
    std::string settings;
    auto add = [&](const std::string& s) { settings += (settings.empty() ? "" : ",") + s; };
    if (p.kind.compressed) add("\"compressed\":true");
    if (p.kind.versioned) add("\"versioned\":true");
    if (p.kind.sync) add("\"syncmode\":true");
    if (p.kind.encrypted) add("\"encrypted\":true,\"encryption\":{\"passphrase\":\"" + JsonText(m_wrapped) + "\"}");
    return "{\"id\":\"" + p.id + "\",\"name\":\"" + JsonText(p.name) + "\",\"usersid\":\"S-1-22-1-" +
           std::to_string(::getuid()) + "\",\"source\":{\"item\":[" + sources + "]},\"destination\":" + dest +
           (p.kind.continuous ? ",\"schedule\":{\"type\":1}" : "") + ",\"settings\":{" + settings + "}}";
}

bool Road::Create(const Profile& p, std::string& out) {
    const std::string file = m_root / ("profile-" + p.id + ".json");
    WriteAll(file, ProfileJson(p));
    std::string args = "create " + p.id + " --json-file " + Quoted(file);
    if (IsCloud(m_dest)) args += " --account alice --authorization-file " + Quoted(m_root / "token");
    return Host(args, out) == 0;
}

HostResult Road::Run(const Profile& p, const std::function<void(pid_t, long)>& tick) {
    HostResult r;
    const std::string log = m_root / ("run-" + std::to_string(++m_runs) + ".out");
    const std::string cmd = "exec " + Command("start " + p.id + " --wait 280") + " >" + Quoted(log) + " 2>&1 </dev/null";
    const pid_t pid = ::fork();
    if (pid < 0) return r;
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        tick(pid, static_cast<long>(ms));
        if (ms > 300000) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            r.output = "(the run did not end within 300 seconds)\n";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    r.killed = WIFSIGNALED(status);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.output += ReadAll(log);
    r.ended = r.output.find("backup-status 4 ") != std::string::npos;
    r.filesErrors = LastNumber(r.output, "backup-status 4 ", "iFilesErrors");
    r.lastError = LastNumber(r.output, "backup-status 4 ", "iLastError");
    return r;
}

std::string Road::RemoteRoot(const Profile& p) {
    std::string out;
    Host("show " + p.id, out);
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("\"lastonline\":\"([^\"]*)\""))) return {};
    return m[1];
}

HostResult Road::Restore(const Profile& p, std::string& setFolder) {
    HostResult r;
    const std::string target = m_root / ("restored/" + std::to_string(++m_restores));
    fs::create_directories(target);
    std::string json;
    const std::string phrase = p.kind.encrypted ? JsonText(m_wrapped) : std::string();
    if (IsCloud(m_dest)) {
        const std::string set = RemoteRoot(p);
        if (set.empty()) {
            r.output = "(the profile names no remote set)\n";
            return r;
        }
        const int word = (p.kind.compressed ? 1 : 0) | (p.kind.encrypted ? 2 : 0) | (p.kind.versioned ? 4 : 0);
        json = "{\"source\":{\"media\":" + std::to_string(Service(m_dest).media) + ",\"item\":[\"" + JsonText(set) +
               "\"],\"attr\":[{\"key\":\"" + JsonText(set) + "\",\"value\":" + std::to_string(word) + "}]";
        if (p.kind.encrypted) json += ",\"passphrase\":[{\"key\":\"" + JsonText(set) + "\",\"value\":\"" + phrase + "\"}]";
        json += "},\"destination\":{\"location\":\"" + JsonText(target) +
                "\",\"accountname\":\"alice\",\"authorizationresult\":\"" + Service(m_dest).refresh + "\"}}";
    } else {
        json = "{\"usersid\":\"S-1-22-1-" + std::to_string(::getuid()) + "\",\"source\":{\"media\":3,\"location\":\"" +
               JsonText(DestinationFolder()) + "\",\"item\":[\"/" + p.id + "\"]";
        if (p.kind.encrypted) json += ",\"passphrase\":[{\"key\":\"/" + p.id + "\",\"value\":\"" + phrase + "\"}]";
        json += "},\"destination\":{\"location\":\"" + JsonText(target) + "\"}}";
    }
    const std::string file = m_root / ("restore-" + std::to_string(m_restores) + ".json");
    WriteAll(file, json);
    r.exitCode = Host("restore r" + std::to_string(m_restores) + p.id + " --json-file " + Quoted(file) + " --wait 280",
                      r.output);
    r.ended = r.output.find("restore-status 4 ") != std::string::npos;
    r.filesErrors = LastNumber(r.output, "restore-status 4 ", "iFilesErrors");
    r.lastError = LastNumber(r.output, "restore-status 4 ", "iLastError");
    setFolder.clear();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(target, ec))
        if (e.is_directory()) setFolder = e.path().string();
    return r;
}

bool Road::TakeAway() {
    if (m_away) return true;
    if (m_dest == Destination::Fat || m_dest == Destination::ExFat) {
        m_away = m_disk.DetachLazily();
    } else if (m_dest == Destination::Local) {
        m_away = ::rename((m_root / "dest").c_str(), (m_root / "dest.away").c_str()) == 0;
    }
    return m_away;
}

bool Road::Replug() {
    if (m_dest != Destination::Fat && m_dest != Destination::ExFat) return true;
    return m_disk.Remount();
}

bool Road::PutBack(std::string& why) {
    if (!m_away) return true;
    m_away = false;
    bool clean = true;
    if (m_dest == Destination::Fat || m_dest == Destination::ExFat) {
        // The empty mount point is on the system disk: nothing may land there.
        const std::string mount = m_disk.MountPoint();
        if (!IsEmptyFolder(mount)) {
            clean = false;
            why = "the run wrote below the empty mount point after the disk was gone:";
            std::error_code ec;
            int shown = 0;
            for (auto it = fs::recursive_directory_iterator(mount, ec); it != fs::recursive_directory_iterator() && shown < 5;
                 it.increment(ec), ++shown)
                why += " " + it->path().string().substr(mount.size());
            for (const auto& e : fs::directory_iterator(mount, ec)) fs::remove_all(e.path(), ec);
        }
        if (!m_disk.Remount()) {
            why += (why.empty() ? "" : "; ") + std::string("the disk could not be mounted again");
            return false;
        }
        return clean;
    }
    std::error_code ec;
    if (fs::exists(m_root / "dest", ec)) {
        clean = false;
        why = "the run made the destination folder again after it was moved away";
        fs::rename(m_root / "dest", m_root / ("dest.made-" + std::to_string(m_runs)), ec);
    }
    ::rename((m_root / "dest.away").c_str(), (m_root / "dest").c_str());
    return clean;
}

std::vector<std::string> Road::Strays(const std::vector<Profile>& profiles) {
    std::vector<std::string> out;
    if (!IsCloud(m_dest)) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(DestinationFolder(), ec)) {
            const std::string name = e.path().filename().string();
            bool own = false;
            for (const auto& p : profiles) own = own || name == p.id;
            if (!own) out.push_back(name);
        }
        return out;
    }
    if (m_dest == Destination::Google) return out;
    std::vector<std::string> roots;
    for (const auto& p : profiles) {
        const std::string r = RemoteRoot(p);
        if (!r.empty()) roots.push_back(r);
    }
    if (roots.empty()) return out;
    const fakecloud::AccountStore& store = m_fake->Account("alice");
    for (const std::string& path : store.AllPaths()) {
        bool inside = false;
        for (const auto& r : roots) {
            // The root itself, what is below it, and the folders above it.
            const std::string folded = FoldCase(path), root = FoldCase(r);
            inside = inside || folded == root || folded.rfind(root + "/", 0) == 0 || root.rfind(folded + "/", 0) == 0;
            // The service documents the system keeps in the device's and
            // the user's folders above the sets.
            const size_t slash = path.rfind('/');
            const std::string name = path.substr(slash + 1), parent = FoldCase(path.substr(0, slash));
            inside = inside || ((name == "DeviceInfo.xml" || name == "UserInfo.xml") && root.rfind(parent + "/", 0) == 0);
        }
        if (!inside) out.push_back(path);
    }
    return out;
}

std::string Road::FaultName(int kind) const {
    static const char* names[] = {"an error answer (503)", "a page that is not JSON", "a stall"};
    return names[kind % 3];
}

void Road::AddServiceFault(int kind, int nth) {
    if (!m_fake) return;
    fakecloud::Fault f;
    switch (kind % 3) {
    case 0:
        f = fakecloud::Fault::Status(503, "{\"error\":\"unavailable\"}", {{"Content-Type", "application/json"}});
        break;
    case 1:
        f = fakecloud::Fault::Status(200, "<html><body>Sign in to the hotel network</body></html>",
                                     {{"Content-Type", "text/html"}});
        break;
    default:
        f = fakecloud::Fault::Stall();
        break;
    }
    f.Nth(nth);
    m_fake->AddFault(ApiHost(m_dest), f);
    if (m_dest == Destination::Dropbox && nth % 2) m_fake->AddFault(EndpointHost::DropboxContent, f);
}

void Road::OnSecondChunk(std::function<void()> hook) {
    if (!m_fake) return;
    // The hook may still be called from the fake's thread after the run
    // ended (an answer to a request of a killed host): it runs only while
    // armed, and disarming waits for one that runs.
    m_hook = std::make_shared<ChunkHook>();
    m_hook->armed = true;
    auto state = m_hook;
    auto rewrite = [state, hook](const fakecloud::FakeRequest& req, fakecloud::FakeResponse&) {
        const std::string range = req.Header("Content-Range");
        if (!range.empty() && range.rfind("bytes 0-", 0) == 0) return;
        std::lock_guard<std::mutex> g(state->lock);
        if (!state->armed) return;
        state->armed = false;
        hook();
    };
    switch (m_dest) {
    case Destination::Dropbox:
        m_fake->RewriteAnswers(EndpointHost::DropboxContent, "POST", "/2/files/upload_session/append.*", rewrite);
        break;
    case Destination::Google:
        m_fake->RewriteAnswers(EndpointHost::GoogleApi, "PUT", "/upload/.*", rewrite);
        break;
    default:
        m_fake->RewriteAnswers(EndpointHost::OneDriveApi, "PUT", "/upload/sessions/.*", rewrite);
        break;
    }
}

void Road::ClearServiceFaults() {
    if (!m_fake) return;
    if (m_hook) {
        std::lock_guard<std::mutex> g(m_hook->lock);
        m_hook->armed = false;
    }
    m_fake->ClearFaults();
    m_fake->ClearAnswerRewrites();
    m_fake->ReleaseStalls();
}

}  // namespace model
