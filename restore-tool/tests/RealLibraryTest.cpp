// The dialog over the real libBackup.so, loaded with dlopen into the tool's
// export table: a local backup made by backup-host is listed, chosen and
// restored through the dialog, and the restored files equal the sources.
#include <pwd.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <wx/weakref.h>

#include "DialogFixture.h"
#include "RestoreTexts.h"
#include "StringTable.h"
#include "WxTestSupport.h"
#include "support/ChildProcess.h"
#include "support/LoadedLibrary.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace restoretool::testing {
namespace {

template <class Fn>
Fn* Optional(const testsupport::LoadedLibrary& lib, const char* name) {
    try {
        return lib.Get<Fn>(name);
    } catch (const std::runtime_error&) {
        return nullptr;
    }
}

// The tool's table filled from the loaded library, as the program fills it
// from the linked one.
BackupExports RealExports() {
    static testsupport::LoadedLibrary lib(BACKUP_LIBRARY_PATH);
    BackupExports e;
    e.Initialize = lib.Initialize;
    e.Uninitialize = lib.Uninitialize;
    e.FreeResultString = lib.FreeResultString;
    e.ListAvailableBackups = lib.Get<decltype(::ListAvailableBackups)>("ListAvailableBackups");
    e.GenerateEncryptionPassPhrase = lib.Get<decltype(::GenerateEncryptionPassPhrase)>("GenerateEncryptionPassPhrase");
    e.CreateRestoreProfile = lib.Get<decltype(::CreateRestoreProfile)>("CreateRestoreProfile");
    e.SetPerformanceModel = lib.Get<decltype(::SetPerformanceModel)>("SetPerformanceModel");
    // A library without cloud sign-in does not export these two.
    e.GetAuthorizationURL = Optional<int(int, char16_t**)>(lib, "GetAuthorizationURL");
    e.GetAuthorizationResult = Optional<int(int, char16_t**, char16_t**)>(lib, "GetAuthorizationResult");
    return e;
}

// Holds the library's thread in the tool's callback for a restore's Started
// until let go, so that a test acts while the restore surely runs, however
// fast the machine restores the set.
struct StartHold {
    std::mutex lock;
    std::condition_variable changed;
    bool holding = false;
    bool held = false;
    RestoreStatusCallback toolCallback = nullptr;

    void Arm() {
        std::lock_guard<std::mutex> guard(lock);
        holding = true;
        held = false;
    }
    bool Held() {
        std::lock_guard<std::mutex> guard(lock);
        return held;
    }
    void Release() {
        std::lock_guard<std::mutex> guard(lock);
        holding = false;
        changed.notify_all();
    }
};
StartHold g_startHold;

int HoldingRestoreCallback(void* context, int type, const char16_t* id, const char16_t* json) {
    const int answer = g_startHold.toolCallback(context, type, id, json);
    if (type == eRestoreStatusNotificationStarted) {
        std::unique_lock<std::mutex> guard(g_startHold.lock);
        if (g_startHold.holding) g_startHold.held = true;
        g_startHold.changed.wait(guard, [] { return !g_startHold.holding; });
    }
    return answer;
}

int InitializeWithStartHold(const char16_t* configuration, LogCallback log, BackupStatusCallback backup,
                            RestoreStatusCallback restore, void* context) {
    g_startHold.toolCallback = restore;
    return RealExports().Initialize(configuration, log, backup, HoldingRestoreCallback, context);
}

std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Bytes that no compressor shrinks much and that differ from file to file.
std::string Noise(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned state = seed * 2654435761u + 1;
    for (char& c : bytes) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

// A file's size and a 64-bit FNV-1a hash of its bytes: short enough to show
// when trees differ.
std::string Digest(const std::string& bytes) {
    uint64_t hash = 14695981039346656037ull;
    for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    char text[64];
    std::snprintf(text, sizeof text, "%zu bytes, %016llx", bytes.size(), static_cast<unsigned long long>(hash));
    return text;
}

// Every file and folder under `folder` by its relative path ("name/" for a
// folder), with the digest of each file.
std::map<std::string, std::string> Tree(const std::string& folder) {
    std::map<std::string, std::string> out;
    std::error_code error;
    if (!fs::is_directory(folder, error)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string rel = fs::relative(entry.path(), folder).string();
        if (entry.is_directory()) {
            out[rel + "/"] = "";
        } else {
            out[rel] = Digest(testsupport::ReadFile(entry.path().string()));
        }
    }
    return out;
}

constexpr char kPassphrase[] = "correct horse ü 12";
constexpr std::chrono::seconds kLimit(60);
// Bits of a set's attribute word besides the encrypted one.
constexpr int kCompressed = 0x01;
constexpr int kVersioned = 0x04;

class RealLibraryTest : public DialogTest {
protected:
    void SetUp() override {
        DialogTest::SetUp();
        // This user's desktop session, for the backup to read the sources
        // and the restore to write the files as this user.
        const passwd* me = ::getpwuid(::geteuid());
        ASSERT_NE(me, nullptr);
        ASSERT_GT(m_desktopSession.pid(), 0);
        testsupport::WriteFile(m_root + "/utmp", m_desktopSession.LoginRecord(me->pw_name));
        ::setenv("QUILLMERE_UTMP", (m_root + "/utmp").c_str(), 1);
        // The library's data folder and its other folders lie under the root.
        ::setenv("QUILLMERE_FOLDER_ROOT", m_root.c_str(), 1);
        testsupport::WriteFile(m_root + "/config.json", "{}");
        m_sources = m_root + "/Quellen ü/Dokumente";
        m_backups = m_root + "/Sicherung ü";
        m_restoreTo = m_root + "/Wiederherstellung 日本";
        fs::create_directories(m_backups);
        fs::create_directories(m_restoreTo);
    }
    void TearDown() override {
        DialogTest::TearDown();
        ::unsetenv("QUILLMERE_FOLDER_ROOT");
        ::unsetenv("QUILLMERE_UTMP");
    }

    // Runs backup-host with `arguments`; its exit code, and its output in
    // `output`.
    int Host(const std::string& arguments, std::string& output, const std::string& input = "") {
        std::string command = Quoted(BACKUP_HOST_PATH) + " --config " + Quoted(m_root + "/config.json") + " " +
                              arguments + " 2>&1";
        if (!input.empty()) {
            testsupport::WriteFile(m_root + "/host-input", input + "\n");
            command += " < " + Quoted(m_root + "/host-input");
        }
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) return -1;
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        const int status = ::pclose(pipe);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The text of a command's result: the line after "EXPORT: 0".
    std::string HostResult(const std::string& arguments, const std::string& exportName,
                           const std::string& input = "") {
        std::string output;
        EXPECT_EQ(Host(arguments, output, input), 0) << output;
        const std::string mark = exportName + ": 0\n";
        const size_t at = output.find(mark);
        if (at == std::string::npos) return {};
        const size_t from = at + mark.size();
        return output.substr(from, output.find('\n', from) - from);
    }

    // Sources with names outside ASCII, an empty file and files over
    // several blocks (a local backup keeps no empty folder), backed up by
    // backup-host into the set m_set with `settings`.
    void BackUp(std::string settings, bool encrypted) {
        fs::create_directories(m_sources + "/Fotos 日本/2025");
        testsupport::WriteFile(m_sources + "/notes.txt", "hello\n");
        testsupport::WriteFile(m_sources + "/empty.txt", "");
        testsupport::WriteFile(m_sources + "/Fotos 日本/2025/Katze ü.jpg", Noise(300000, 1));
        testsupport::WriteFile(m_sources + "/Fotos 日本/blank.raw", std::string(200000, '\0'));
        testsupport::WriteFile(m_sources + "/numbers.csv", Noise(70000, 2));
        if (encrypted) {
            const std::string wrapped = HostResult("passphrase", "GenerateEncryptionPassPhrase", kPassphrase);
            ASSERT_FALSE(wrapped.empty());
            settings += R"(,"encrypted":true,"encryption":{"passphrase":")" + wrapped + R"("})";
        }
        testsupport::WriteFile(m_root + "/profile.json",
                               R"({"id":")" + m_set + R"(","name":"Fotos ü","usersid":")" + UserSidText(::geteuid()) +
                                   R"(","source":{"item":[{"path":")" + m_sources +
                                   R"("}]},"destination":{"media":3,"local":")" + m_backups +
                                   R"("},"settings":{)" + settings + "}}");
        std::string output;
        ASSERT_EQ(Host("create " + m_set + " --json-file " + Quoted(m_root + "/profile.json"), output), 0) << output;
        ASSERT_EQ(Host("start " + m_set + " --wait " + std::to_string(kLimit.count()), output), 0) << output;
    }

    // A plain set m_set of the files (path below the sources' folder ->
    // bytes) as the backup lays it out: its word, then the tree.
    void MakePlainSet(const std::map<std::string, std::string>& files) {
        const std::string set = m_backups + "/" + m_set;
        for (const auto& [name, bytes] : files) {
            fs::create_directories(fs::path(set + "/Dokumente/" + name).parent_path());
            testsupport::WriteFile(set + "/Dokumente/" + name, bytes);
        }
        testsupport::WriteFile(set + "/backup.attr", std::string(4, '\0'));
    }

    // Opens the dialog over the library, lists the backup folder, picks the
    // restore folder and clicks the set.
    void ListAndChoose(const BackupExports& exports = RealExports()) {
        ASSERT_NO_FATAL_FAILURE(Open(exports));
        services.picks.push_back(Picked(m_backups));
        Choose(3);
        // The limits only keep a hung call from hanging the suite.
        ASSERT_TRUE(PumpUntil([&] { return dlg->Busy().Popup() == nullptr; }, kLimit));
        PumpUntilIdle();
        ASSERT_EQ(ListedItems(), std::vector<wxString>{SetName()}) << LogText();
        EXPECT_TRUE(services.boxes.empty());
        services.picks.push_back(Picked(m_restoreTo));
        Press(IDC_RESTORE_TO);
        ClickItem(IndexOf(SetName()));
    }

    // Presses Go and waits for the box of the restore's end.
    void GoAndWaitForTheEnd() {
        const size_t boxesBefore = services.boxes.size();
        Press(IDC_GO);
        // A small restore may end between two looks: its box says it ran.
        ASSERT_TRUE(PumpUntil([&] { return dlg->RestoreRunning() || services.boxes.size() > boxesBefore; }, kLimit));
        ASSERT_TRUE(PumpUntil([&] { return !dlg->RestoreRunning(); }, kLimit)) << LogText();
        PumpUntilIdle();
        EXPECT_EQ(dlg->Busy().Popup(), nullptr);
        EXPECT_TRUE(dlg->IsEnabled());
    }

    testsupport::SessionProcess m_desktopSession;
    // A profile's run holds a lock that every process of this user shares:
    // runs of this program in other builds use other names.
    const std::string m_set = "fotos-ü-" + std::to_string(::getpid());
    std::string m_sources, m_backups, m_restoreTo;
    wxString SetName() const { return wxString::FromUTF8(m_set); }
};

// The files of Tree, without the folders.
std::map<std::string, std::string> Files(const std::string& folder) {
    std::map<std::string, std::string> files = Tree(folder);
    std::erase_if(files, [](const auto& entry) { return entry.first.back() == '/'; });
    return files;
}

struct RealCase {
    const char* name;
    const char* settings;
    int flags;               // the set's listed attribute word
    const char* restoredAs;  // the sources' folder inside the restored set
};

class RealSetTest : public RealLibraryTest, public ::testing::WithParamInterface<RealCase> {};

TEST_P(RealSetTest, ALocalBackupIsListedChosenAndRestored) {
    const RealCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(BackUp(c.settings, false));
    ASSERT_NO_FATAL_FAILURE(ListAndChoose());
    EXPECT_EQ(dlg->BackupFlags().at(SetName()), c.flags);
    EXPECT_FALSE(Control(IDC_PASSPHRASE)->IsThisEnabled());
    GoAndWaitForTheEnd();
    EXPECT_EQ(services.boxes, (std::vector<RecordedBox>{{245, BoxIcon::Information, 202, true}})) << LogText();

    EXPECT_EQ(Tree(m_restoreTo + "/" + m_set + "/" + c.restoredAs), Tree(m_sources));
    EXPECT_NE(LogText().find("| Ferrowick:RestoreStatusCallbackService: status=4, profileId=6669, "),
              std::string::npos)
        << LogText();
}

INSTANTIATE_TEST_SUITE_P(
    Sets, RealSetTest,
    ::testing::Values(RealCase{"Plain", R"("compressed":false)", 0, "Dokumente"},
                      RealCase{"CompressedAndVersioned", R"("compressed":true,"versioned":true)",
                               kCompressed | kVersioned, "current/Dokumente"}),
    [](const ::testing::TestParamInfo<RealCase>& info) { return std::string(info.param.name); });

TEST_F(RealLibraryTest, ARefusedOrWrongPassPhraseIsToldThenTheRightOneRestoresTheSet) {
    ASSERT_NO_FATAL_FAILURE(BackUp(R"("compressed":true)", true));
    ASSERT_NO_FATAL_FAILURE(ListAndChoose());
    EXPECT_EQ(dlg->BackupFlags().at(SetName()), kCompressed | kBackupAttrEncrypted);
    EXPECT_TRUE(Control(IDC_PASSPHRASE)->IsThisEnabled());

    // Too short for the library to wrap: no restore starts.
    Edit(IDC_PASSPHRASE)->ChangeValue("abcd");
    Press(IDC_GO);
    ASSERT_TRUE(PumpUntil([&] { return !services.boxes.empty() && dlg->Busy().Popup() == nullptr; }, kLimit));
    PumpUntilIdle();
    EXPECT_EQ(services.BoxIds(), std::vector<int>{248});
    services.boxes.clear();

    Edit(IDC_PASSPHRASE)->ChangeValue("not the pass phrase");
    GoAndWaitForTheEnd();
    EXPECT_EQ(services.BoxIds(), (std::vector<int>{216, 247})) << LogText();
    // Not even the set's empty folder is left.
    EXPECT_EQ(Tree(m_restoreTo), (std::map<std::string, std::string>{})) << LogText();
    EXPECT_EQ(Edit(IDC_PASSPHRASE)->GetValue(), "");

    // The same restore id again, now with the right pass phrase.
    services.boxes.clear();
    Edit(IDC_PASSPHRASE)->ChangeValue(wxString::FromUTF8(kPassphrase));
    GoAndWaitForTheEnd();
    EXPECT_EQ(services.boxes, (std::vector<RecordedBox>{{245, BoxIcon::Information, 202, true}})) << LogText();
    EXPECT_EQ(Tree(m_restoreTo + "/" + m_set + "/Dokumente"), Tree(m_sources));
    const std::string log = LogText();
    EXPECT_EQ(log.find(kPassphrase), std::string::npos);
    EXPECT_EQ(log.find("not the pass phrase"), std::string::npos);
}

TEST_F(RealLibraryTest, FilesThatCannotBeWrittenAreCountedInOneBox) {
    ASSERT_NO_FATAL_FAILURE(BackUp(R"("compressed":false)", false));
    // A file where the set's folder would go.
    testsupport::WriteFile(m_restoreTo + "/" + m_set, "in the way");
    ASSERT_NO_FATAL_FAILURE(ListAndChoose());
    GoAndWaitForTheEnd();
    // The set's folder cannot be made: the restore writes nothing below it
    // and counts each of its files.
    EXPECT_EQ(services.boxes, (std::vector<RecordedBox>{{246, BoxIcon::Warning, 202, true}})) << LogText();
    ASSERT_EQ(services.boxTexts.size(), 1u);
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(m_sources)) files += entry.is_regular_file();
    ASSERT_EQ(files, 5u);
    wxString count = wxString::FromUTF8(LoadText(246));
    count.Replace("%1", std::to_string(files));
    EXPECT_TRUE(services.boxTexts[0].StartsWith(count)) << services.boxTexts[0] << "\n" << LogText();
    // Nothing was restored: no folder holds any of it.
    EXPECT_EQ(services.boxTexts[0].Find(wxString::FromUTF8(m_restoreTo)), wxNOT_FOUND) << services.boxTexts[0];
    EXPECT_EQ(testsupport::ReadFile(m_restoreTo + "/" + m_set), "in the way");
}

TEST_F(RealLibraryTest, ClosingDuringARestoreStopsItAndLeavesOnlyWholeFiles) {
    ASSERT_NO_FATAL_FAILURE(BackUp(R"("compressed":true)", false));
    BackupExports exports = RealExports();
    exports.Initialize = InitializeWithStartHold;
    ASSERT_NO_FATAL_FAILURE(ListAndChoose(exports));
    g_startHold.Arm();
    Press(IDC_GO);
    // Let go however the test ends: the library's thread must not stay held.
    struct LetGo {
        ~LetGo() { g_startHold.Release(); }
    } letGo;
    ASSERT_TRUE(PumpUntil([&] { return dlg->RestoreRunning() && g_startHold.Held(); }, kLimit)) << LogText();
    // Closing asks, stops the run through the library, waits for its end,
    // says so and then closes.
    services.answers.push_back(true);
    wxWeakRef<wxWindow> open(dlg);
    dlg->Close();
    ASSERT_TRUE(PumpUntil(
        [&] {
            // Once the question is answered the stop is on its way.
            if (!services.questions.empty()) g_startHold.Release();
            return !open;
        },
        kLimit))
        << LogText();
    dlg = nullptr;
    EXPECT_EQ(services.questions, std::vector<int>{250});
    ASSERT_EQ(services.boxes.size(), 1u);
    // A restore that ended before the stop reached it says it completed.
    EXPECT_TRUE(services.boxes[0].textId == 249 || services.boxes[0].textId == 245) << services.boxes[0].textId;
    const auto sources = Tree(m_sources);
    for (const auto& [name, digest] : Files(m_restoreTo)) {
        const std::string prefix = m_set + "/Dokumente/";
        ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
        const auto source = sources.find(name.substr(prefix.size()));
        ASSERT_NE(source, sources.end()) << name;
        EXPECT_EQ(digest, source->second) << name;
    }
}

// A tmpfs over a folder for the length of a test.
class MountedTmpfs {
public:
    MountedTmpfs(const std::string& folder, unsigned long flags, const char* options) : m_folder(folder) {
        m_mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", flags, options) == 0;
    }
    ~MountedTmpfs() {
        if (m_mounted) ::umount2(m_folder.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return m_mounted; }

private:
    std::string m_folder;
    bool m_mounted = false;
};

// The box of a restore into a target that takes no more files names why,
// from the library's Ended, and names the folder only when it got files.
TEST_F(RealLibraryTest, ATargetWithoutRoomOrThatCannotBeWrittenIsNamedInTheEndBox) {
    struct Case {
        const char* name;
        unsigned long flags;
        const char* options;
        int reason;
        bool restoredSome;
    };
    std::map<std::string, std::string> sources;
    for (unsigned i = 0; i < 40; ++i) sources["Teil " + std::to_string(i / 10) + "/" + std::to_string(i)] = Noise(100000, i);
    MakePlainSet(sources);
    for (const Case& c : {Case{"no room", 0, "size=1m", 258, true}, Case{"read-only", MS_RDONLY, "size=1m", 261, false}}) {
        SCOPED_TRACE(c.name);
        services.boxes.clear();
        services.boxTexts.clear();
        const MountedTmpfs target(m_restoreTo, c.flags, c.options);
        if (!target.Mounted()) GTEST_SKIP() << "no tmpfs here";
        ASSERT_NO_FATAL_FAILURE(ListAndChoose());
        GoAndWaitForTheEnd();
        ASSERT_EQ(services.BoxIds(), std::vector<int>{246}) << LogText();
        const std::string text = services.boxTexts[0].utf8_string();
        EXPECT_NE(text.find(LoadText(c.reason)), std::string::npos) << text;
        const size_t restored = Files(m_restoreTo).size();
        EXPECT_EQ(restored > 0, c.restoredSome) << restored;
        EXPECT_EQ(text.find(FillIn(LoadText(256), m_restoreTo)) != std::string::npos, c.restoredSome) << text;
        // The files restored are whole.
        for (const auto& [name, digest] : Files(m_restoreTo)) {
            const auto source = sources.find(name.substr((m_set + "/Dokumente/").size()));
            ASSERT_NE(source, sources.end()) << name;
            EXPECT_EQ(digest, Digest(source->second)) << name;
        }
        Close();
    }
}

// Threads that keep every core busy at the lowest priority while they
// live: the library's and the dialog's threads then run in other orders
// than on an idle machine.
class CpuLoad {
public:
    explicit CpuLoad(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i) {
            m_threads.emplace_back([this] {
                ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
                unsigned long spin = 0;
                while (!m_stop.load(std::memory_order_relaxed)) spin = spin * 6364136223846793005ul + 1;
                m_sink.fetch_add(spin, std::memory_order_relaxed);
            });
        }
    }
    ~CpuLoad() {
        m_stop = true;
        for (std::thread& t : m_threads) t.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<unsigned long> m_sink{0};
    std::vector<std::thread> m_threads;
};

// Set by hand for a longer run: RESTORE_TOOL_LARGE_FILES=120000.
size_t LargeSetFiles() {
    const char* text = std::getenv("RESTORE_TOOL_LARGE_FILES");
    const long files = text != nullptr ? std::atol(text) : 0;
    return files > 0 ? static_cast<size_t>(files) : 10000;
}

TEST_F(RealLibraryTest, ALargePlainSetRestoresWholeUnderLoad) {
    const size_t files = LargeSetFiles();
    // Folders three deep, eight of each in the next: the walk reads the
    // listings of a folder's folders ahead while it goes deeper.
    constexpr size_t kPerFolder = 40;
    std::map<std::string, std::string> sources;
    for (size_t i = 0; i < files; ++i) {
        const size_t leaf = i / kPerFolder;
        const std::string folder = "Ordner " + std::to_string(leaf / 64) + (leaf % 7 == 0 ? " ü" : "") + "/Teil " +
                                   std::to_string(leaf / 8 % 8) + "/Stück " + std::to_string(leaf % 8);
        // Mostly small files, some over a megabyte, whose progress is told
        // as they are written.
        const size_t size = i % 997 == 0 ? (1u << 20) + i : 1 + (i * 7919) % 3000;
        sources[folder + "/" + std::to_string(i) + ".dat"] = Noise(size, static_cast<unsigned>(i));
    }
    MakePlainSet(sources);

    ASSERT_NO_FATAL_FAILURE(ListAndChoose());
    {
        const CpuLoad load(std::max(2u, std::thread::hardware_concurrency()));
        const size_t boxesBefore = services.boxes.size();
        Press(IDC_GO);
        // Bounds for a hung run only: the sanitizer builds on a loaded machine
        // take most of it.
        const auto limit = std::chrono::seconds(240);
        ASSERT_TRUE(PumpUntil([&] { return dlg->RestoreRunning() || services.boxes.size() > boxesBefore; }, limit));
        ASSERT_TRUE(PumpUntil([&] { return !dlg->RestoreRunning(); }, limit)) << LogText();
        PumpUntilIdle();
    }
    EXPECT_EQ(services.boxes, (std::vector<RecordedBox>{{245, BoxIcon::Information, 202, true}})) << LogText();
    std::map<std::string, std::string> want;
    for (const auto& [name, bytes] : sources) want[name] = Digest(bytes);
    EXPECT_EQ(Files(m_restoreTo + "/" + m_set + "/Dokumente"), want);
}

}  // namespace
}  // namespace restoretool::testing
