// The online restore engine run as the library's runner runs it, over
// backups planted in the remote layout of an in-memory cloud destination.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/Configuration.h"
#include "core/Crypto.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "drives/BackupAttr.h"
#include "drives/PathIdMap.h"
#include "engines/core/EngineClass.h"
#include "engines/restore/RestoreOnline.h"
#include "platform/NamedMutex.h"
#include "records/RestoreProfile.h"
#include "support/CapturedCallbacks.h"
#include "support/FakeCloudDrive.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"
#include "RestoreTestSupport.h"

namespace fs = std::filesystem;
using fakedrive::FakeCloudDrive;
using fakedrive::FakeCloudStore;
using fakedrive::FakeOp;
using restoretest::Bytes;
using restoretest::FakeServer;
using restoretest::PhraseKey;
using restoretest::RunResult;
using restoretest::RunToEnd;
using restoretest::TreeDigest;
using restoretest::WrappedPhrase;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// The time a planted file is stored with; one file of every tree carries 0.
int32_t StoredTime(const std::string& rel) {
    return rel == "docs/empty" ? 0 : 1600000000 + static_cast<int32_t>(rel.size()) * 1000;
}

// A time no restored file may keep: the test drive leaves it on every file
// it downloads, so the times seen afterwards are the engine's.
constexpr int64_t kDriveTime = 1234567;

// What the test drives of one run report, shared by the engine's threads.
struct DriveLog {
    struct SignIn {
        int operationFlags;
        bool callback;
        std::string owner;
        int ownerMedia;
        std::string account;
        std::string token;
    };
    std::mutex lock;
    std::vector<std::pair<int32_t, CPathIdMap*>> made;
    std::vector<std::pair<std::string, int>> listings;  // path and options
    std::vector<SignIn> signIns;
    std::map<std::string, DriveItemList> extra;  // entries a listing of the path adds
    std::function<void()> beforeSignIn;          // called as a drive signs in
    std::function<void(const std::string& path)> beforeListing;  // called as a drive lists a folder
};

class TestDrive final : public FakeCloudDrive {
public:
    TestDrive(std::shared_ptr<FakeCloudStore> store, DriveLog& log) : FakeCloudDrive(std::move(store)), m_log(log) {}

    bool SetTokens(const std::string& access, const std::string* refresh) override {
        if (m_log.beforeSignIn) m_log.beforeSignIn();
        {
            std::lock_guard<std::mutex> g(m_log.lock);
            m_log.signIns.push_back({m_nOperationFlags, m_pfnCallback != nullptr && m_pCallbackContext != nullptr,
                                     m_pEngine ? m_pEngine->GetOwnerId() : "", m_pEngine ? m_pEngine->GetOwnerMedia() : 0,
                                     m_strAccountName, refresh ? *refresh : ""});
        }
        return FakeCloudDrive::SetTokens(access, refresh);
    }
    bool ListDirectory(const std::string& path, DriveItemList& items, int flags, bool rawNames) override {
        if (m_log.beforeListing) m_log.beforeListing(path);
        std::lock_guard<std::mutex> g(m_log.lock);
        m_log.listings.emplace_back(path, flags);
        if (!FakeCloudDrive::ListDirectory(path, items, flags, rawNames)) return false;
        const auto extra = m_log.extra.find(path);
        if (extra != m_log.extra.end()) items.insert(items.end(), extra->second.begin(), extra->second.end());
        return true;
    }
    bool DownloadFile(const std::string& path, const std::string& local, bool raw, bool progress) override {
        if (!FakeCloudDrive::DownloadFile(path, local, raw, progress)) return false;
        const struct timespec times[2] = {{kDriveTime, 0}, {kDriveTime, 0}};
        ::utimensat(AT_FDCWD, local.c_str(), times, 0);
        return true;
    }

private:
    DriveLog& m_log;
};

class RestoreOnline : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("QUILLMERE_FOLDER_ROOT", root.path().c_str(), 1);
        fs::create_directories(root / "locks");
        platform::SetNamedMutexFoldersForTesting(root / "locks", root / "locks");
        ResetConfigurationForTesting();
        g_strInternalStorageLocation = root / "data";
        ResetLogForTesting();
        SetLogCallback(&testsupport::CapturedCallbacks::OnLog, &logs);

        restoretest::WriteSourceTree(root / "src");
    }
    void TearDown() override { restoretest::ResetRestoreCaseGlobals(); }

    std::string Src(const std::string& rel) {
        const std::string path = root / ("src/" + rel);
        fs::create_directories(fs::path(path).parent_path());
        return path;
    }

    // A drive planting with the settings of the word.
    std::unique_ptr<FakeCloudDrive> Planter(uint32_t word) {
        auto drive = std::make_unique<FakeCloudDrive>(store);
        drive->m_bCompress = (word & eBackupAttrCompressed) != 0;
        drive->m_bUnencryptedNames = (word & eBackupAttrUnencryptedFilenames) != 0;
        const auto key = PhraseKey();
        if (word & eBackupAttrEncrypted) drive->SetKey(key.data());
        return drive;
    }

    // Plants the tree below src at the remote folder as a backup stores it:
    // "dir001"/"file001" names with encrypted names, ".gz" endings when
    // compressed without a key.
    void PlantTreeDigest(FakeCloudDrive& drive, const std::string& src, const std::string& folder,
                   const std::string& rel = "") {
        std::vector<fs::directory_entry> entries(fs::directory_iterator(src), fs::directory_iterator{});
        std::sort(entries.begin(), entries.end());
        int n = 1;
        const bool storedNames = drive.Key() && !drive.m_bUnencryptedNames;
        for (const auto& e : entries) {
            const std::string name = e.path().filename().string();
            const bool isFolder = e.is_directory();
            const std::string stored = storedNames ? StrFormat("%s%03d", isFolder ? "dir" : "file", n++)
                                       : !isFolder && drive.m_bCompress && !drive.Key() ? name + ".gz"
                                                                                        : name;
            const std::string at = folder + "/" + stored;
            const std::string path = rel.empty() ? name : rel + "/" + name;
            if (isFolder) {
                ASSERT_TRUE(drive.PlantFolder(at, name)) << at;
                PlantTreeDigest(drive, e.path().string(), at, path);
            } else {
                ASSERT_TRUE(drive.PlantFile(at, ReadFile(e.path().string()), name, StoredTime(path))) << at;
            }
        }
    }
    void PutWord(const std::string& folder, uint32_t word) {
        unsigned char bytes[4];
        EncodeBackupAttr(word, bytes);
        ASSERT_TRUE(store->PutStored(folder + "/backup.attr", std::string(reinterpret_cast<char*>(bytes), 4)));
    }
    // A set of the word at the remote folder, holding the tree below src.
    void PlantSet(const std::string& folder, uint32_t word, const std::string& src) {
        ASSERT_TRUE(store->MakeFolder(folder));
        PutWord(folder, word);
        PlantTreeDigest(*Planter(word), src, folder);
    }

    RESTOREPROFILE Job(const std::vector<std::string>& items, int32_t media = 5) {
        RESTOREPROFILE job;
        job.uniqueId = "r1";
        job.userSid = "S-1-5-21-1";
        job.media = media;
        job.items = items;
        job.destinationLocation = out;
        job.accountName = "someone@example.com";
        job.authorizationResult = "refresh-token";
        for (const std::string& item : items) {
            std::string bytes;
            if (!store->GetStored(item + "/backup.attr", bytes) || bytes.size() != 4) continue;
            const uint32_t word = DecodeBackupAttr(reinterpret_cast<const unsigned char*>(bytes.data()));
            job.attributes[item] = static_cast<int32_t>(word);
            if (word & eBackupAttrEncrypted) job.passphrases[item] = WrappedPhrase();
        }
        return job;
    }

    std::unique_ptr<CBackupEngine> MakeEngine(const RESTOREPROFILE& job) {
        EXPECT_TRUE(RESTOREPROFILE::Save(job.uniqueId, &job));
        auto engine = MakeEngineOfClass(EngineClass::RestoreOnline);
        auto* online = dynamic_cast<CRestoreOnline*>(engine.get());
        EXPECT_NE(online, nullptr);
        if (!online) return nullptr;
        online->SetDriveMaker([this](int32_t media, CPathIdMap* map) -> std::unique_ptr<CGenericDrive> {
            std::lock_guard<std::mutex> g(drives.lock);
            drives.made.emplace_back(media, map);
            return std::make_unique<TestDrive>(store, drives);
        });
        engine->m_pServer = &server;
        engine->m_dwUserPid = ::getpid();
        engine->m_dwFlags = eEngineFlagRestore | eEngineFlagOnline;
        EXPECT_TRUE(engine->Init(RESTOREPROFILE::RestoreProfilePath(job.uniqueId), nullptr));
        return engine;
    }
    RunResult RunJob(const RESTOREPROFILE& job) {
        auto engine = MakeEngine(job);
        return engine ? RunToEnd(*engine) : RunResult{};
    }

    // Whether the host was sent EncryptionKeyNeeded with this text.
    bool AskedForKey(const std::u16string& text) {
        for (const auto& n : server.Notes())
            if (n.type == 6 && n.json == text) return true;
        return false;
    }
    // The downloads of stored files (the attribute words left out).
    int FileDownloads() {
        int n = 0;
        for (const std::string& call : store->Calls())
            n += call.rfind("DownloadFile ", 0) == 0 && call.find("backup.attr") == std::string::npos ? 1 : 0;
        return n;
    }

    TempDir root;
    testsupport::CapturedCallbacks logs;
    FakeServer server;
    std::shared_ptr<FakeCloudStore> store = std::make_shared<FakeCloudStore>();
    DriveLog drives;
    const std::string out = root / "out";
};

int64_t MTime(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtim.tv_sec) : -1;
}

}  // namespace

TEST_F(RestoreOnline, EachKindOfSetComesBackByteForByteWithItsTimes) {
    const struct {
        const char* name;
        uint32_t word;
    } cases[] = {
        {"Plain", 0x00},     {"Compressed", 0x01},        {"Encrypted", 0x02},
        {"Both", 0x03},      {"ClearNames", 0x0A},        {"ClearNamesCompressed", 0x0B},
    };
    std::vector<std::string> items;
    for (const auto& c : cases) {
        PlantSet(std::string("/Dev/User/") + c.name, c.word, root / "src");
        items.push_back(std::string("/Dev/User/") + c.name);
    }
    const RunResult run = RunJob(Job(items));
    ASSERT_NO_FATAL_FAILURE(restoretest::ExpectACleanEnd(run));
    const auto want = TreeDigest(root / "src");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string set = out + "/" + c.name;
        EXPECT_EQ(TreeDigest(set), want);
        // The stored times; 0 gives the epoch.
        for (const auto& [rel, bytes] : want)
            if (rel.back() != '/') {
                EXPECT_EQ(MTime(set + "/" + rel), StoredTime(rel)) << rel;
            }
        EXPECT_EQ(MTime(set + "/docs/empty"), 0);
    }

    // Started by Start and again by the feeding thread, Ended last, progress
    // in between, all with the job's id.
    const auto types = server.Types();
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types[0], 1);
    EXPECT_EQ(types[1], 1);
    EXPECT_EQ(types.back(), 4);
    EXPECT_GE(server.Count(3), 1);
    EXPECT_EQ(server.Count(6), 0);
    for (const auto& n : server.Notes()) EXPECT_EQ(n.id, "r1");
    const std::u16string ended = server.Notes().back().json;
    EXPECT_NE(ended.find(u"\"iProgress\":100"), std::u16string::npos) << UnicodeToANSI(ended);
}

// The idle processing thread waits, without looking every few milliseconds,
// until the feeding has queued a first batch or has ended: a small restore
// is downloaded after its feeding, so it tells its progress before 100. The
// feeding is held as it lists the second set, the first one's files queued.
TEST_F(RestoreOnline, ASmallRestoreIsDownloadedAfterItsFeedingAndTellsItsProgress) {
    PlantSet("/Dev/User/A", 0x00, root / "src");
    PlantSet("/Dev/User/B", 0x03, root / "src");
    auto engine = MakeEngine(Job({"/Dev/User/A", "/Dev/User/B"}));
    ASSERT_NE(engine, nullptr);
    int holds = 0;
    bool allHeld = false;
    int downloadedDuringFeeding = -1;
    drives.beforeListing = [&](const std::string& path) {
        if (path != "/Dev/User/B" || holds++ > 0) return;
        allHeld = restoretest::AllWorkersHeld(*engine);
        downloadedDuringFeeding = FileDownloads();
    };
    const RunResult run = RunToEnd(*engine);
    drives.beforeListing = nullptr;
    ASSERT_TRUE(run.started);
    EXPECT_EQ(holds, 1);
    EXPECT_TRUE(allHeld) << "the thread looked for work while the feeding was held";
    EXPECT_EQ(downloadedDuringFeeding, 0);
    EXPECT_EQ(run.error, 0);
    EXPECT_EQ(run.status.iProgress, 100);
    EXPECT_EQ(run.status.iFilesErrors, 0);
    EXPECT_EQ(TreeDigest(out + "/A"), TreeDigest(root / "src"));
    EXPECT_EQ(TreeDigest(out + "/B"), TreeDigest(root / "src"));
    EXPECT_GE(restoretest::ProgressBelow100(server), 1) << "no progress before 100";
}

TEST_F(RestoreOnline, FilesAlreadyAtTheDestinationAreNotDownloadedAgain) {
    PlantSet("/Dev/User/Set", 0x00, root / "src");
    const RESTOREPROFILE job = Job({"/Dev/User/Set"});
    ASSERT_EQ(RunJob(job).error, 0);
    ASSERT_EQ(TreeDigest(out + "/Set"), TreeDigest(root / "src"));

    // The copy of top.dat is changed in size or time; the others stay.
    const std::string top = out + "/Set/top.dat";
    const int64_t stored = StoredTime("top.dat");
    const struct {
        const char* name;
        int64_t shift;
        bool resize;
        bool downloaded;
    } cases[] = {
        {"the same", 0, false, false},         {"2 s later", 2, false, false}, {"2 s earlier", -2, false, false},
        {"3 s later", 3, false, true},         {"3 s earlier", -3, false, true},
        {"another size", 0, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.resize) WriteFile(top, "shorter");
        const struct timespec times[2] = {{stored + c.shift, 0}, {stored + c.shift, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, top.c_str(), times, 0), 0);
        store->ClearCalls();
        const RunResult run = RunJob(job);
        EXPECT_EQ(run.error, 0);
        EXPECT_EQ(run.status.iProgress, 100);
        // The file stored at time 0 reads back as 10 s after the epoch (times
        // up to 1970 do) and is fetched every run.
        EXPECT_EQ(FileDownloads(), (c.downloaded ? 1 : 0) + 1);
        EXPECT_EQ(store->CountCalls("DownloadFile /Dev/User/Set/top.dat"), c.downloaded ? 1 : 0);
        EXPECT_EQ(TreeDigest(out + "/Set"), TreeDigest(root / "src"));
        EXPECT_EQ(MTime(top), c.downloaded ? stored : stored + c.shift);
    }
}

TEST_F(RestoreOnline, SetsNestedInOthersRestoreWithTheirOwnSettings) {
    // The outer set holds the tree and, in its folder "inner", a set of its
    // own holding the tree again. A file listed after the inner set must be
    // read with the outer's settings again.
    const struct {
        const char* name;
        uint32_t outer, inner;
        bool restores;
    } cases[] = {
        {"encrypted in encrypted, one key", 0x02, 0x03, true},
        {"plain in encrypted", 0x03, 0x00, true},
        {"compressed in plain", 0x00, 0x01, true},
        {"plain in compressed", 0x01, 0x00, true},
        {"encrypted in plain", 0x00, 0x02, false},
    };
    WriteFile(Src("zz-last.txt"), "after the inner set\n");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string set = "/Dev/User/N" + std::to_string(n++);
        PlantSet(set, c.outer, root / "src");
        auto outer = Planter(c.outer);
        const std::string inner = set + (outer->Key() ? "/dir900" : "/inner");
        ASSERT_TRUE(outer->PlantFolder(inner, "inner"));
        PutWord(inner, c.inner);
        PlantTreeDigest(*Planter(c.inner), root / "src", inner);

        fs::remove_all(out);
        const RunResult run = RunJob(Job({set}));
        ASSERT_TRUE(run.started);
        if (!c.restores) {
            // Nothing can hand the engine the inner set's key: it asks the
            // host once (special action 4) and fails at once.
            EXPECT_EQ(run.error, 100);
            EXPECT_EQ(run.status.eSpecialAction, 4);
            EXPECT_FALSE(fs::exists(out + "/" + fs::path(set).filename().string() + "/inner/top.dat"));
            EXPECT_EQ(server.Notes().back().type, 4);
            continue;
        }
        EXPECT_EQ(run.error, 0);
        EXPECT_EQ(run.status.iFilesErrors, 0);
        auto want = TreeDigest(root / "src");
        for (const auto& [rel, bytes] : TreeDigest(root / "src")) want["inner/" + rel] = bytes;
        want["inner/"] = "";
        EXPECT_EQ(TreeDigest(out + "/" + fs::path(set).filename().string()), want);
    }
}

TEST_F(RestoreOnline, AFolderPickedInsideASetTakesTheSetsWord) {
    PlantSet("/Dev/User/Set", 0x01, root / "src");
    for (const int32_t word : {0x20, -1}) {
        SCOPED_TRACE(word);
        fs::remove_all(out);
        RESTOREPROFILE job = Job({"/Dev/User/Set/docs"});
        job.attributes.clear();
        if (word != -1) job.attributes["/Dev/User/Set/docs"] = word;
        const RunResult run = RunJob(job);
        EXPECT_EQ(run.error, 0);
        EXPECT_EQ(run.status.iFilesErrors, 0);
        EXPECT_EQ(TreeDigest(out + "/docs"), TreeDigest(root / "src/docs"));
    }
}

TEST_F(RestoreOnline, AFileItemIntoATargetThatIsNotThereYetMakesItsFolders) {
    PlantSet("/Dev/User/Set", 0x00, root / "src");
    RESTOREPROFILE job = Job({"/Dev/User/Set/top.dat"});
    job.destinationLocation = out + "/not/yet";
    const RunResult run = RunJob(job);
    EXPECT_EQ(run.error, 0);
    EXPECT_EQ(run.status.iFilesErrors, 0);
    EXPECT_EQ(TreeDigest(out + "/not/yet"), (std::map<std::string, std::string>{
                                                {"top.dat", TreeDigest(root / "src").at("top.dat")}}));
}

TEST_F(RestoreOnline, ListingOptionsFollowTheDepth) {
    PlantSet("/Set", 0x00, root / "src");
    PlantSet("/A/Set", 0x00, root / "src");
    ASSERT_EQ(RunJob(Job({"/Set", "/A/Set"})).error, 0);
    std::map<std::string, std::set<int>> options;
    for (const auto& [path, flags] : drives.listings) options[path].insert(flags);
    const std::map<std::string, std::set<int>> want = {
        {"/Set", {160}},      {"/Set/docs", {160}},      {"/Set/docs/sub", {136}},
        {"/A/Set", {160}},    {"/A/Set/docs", {136}},    {"/A/Set/docs/sub", {136}},
    };
    EXPECT_EQ(options, want);
}

TEST_F(RestoreOnline, TheHostRefusingEitherStartEndsTheRun) {
    PlantSet("/Dev/User/Set", 0x00, root / "src");
    const struct {
        const char* name;
        int first, later;
        bool started;
        std::vector<int> types;
    } cases[] = {
        {"the first", 0, 3, false, {1}},
        {"the second", 3, 0, true, {1, 1, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer host;
        host.startAnswer = c.first;
        host.laterStartAnswer = c.later;
        auto engine = MakeEngine(Job({"/Dev/User/Set"}));
        ASSERT_NE(engine, nullptr);
        engine->m_pServer = &host;
        const RunResult run = RunToEnd(*engine);
        EXPECT_EQ(run.started, c.started);
        EXPECT_EQ(run.error, 103);
        EXPECT_EQ(host.Types(), c.types);
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(FileDownloads(), 0);
    }
    EXPECT_TRUE(logs.HasLog(u"User Cancelled current backup!", 3));
}

TEST_F(RestoreOnline, AnEmptyItemListEndsAtOnce) {
    const RunResult run = RunJob(Job({}));
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.error, 0);
    EXPECT_EQ(run.status.iProgress, 100);
    EXPECT_EQ(run.status.eSpecialAction, 7);
    EXPECT_EQ(server.Types(), (std::vector<int>{1, 1, 4}));
}

TEST_F(RestoreOnline, AFailedDownloadCountsOneErrorAndTheRestRestore) {
    PlantSet("/Dev/User/Set", 0x03, root / "src");
    // An older copy of the file that fails stays as it was.
    fs::create_directories(out + "/Set/docs");
    WriteFile(out + "/Set/docs/a.txt", "the old copy");
    store->Fail(FakeOp::Download, eDriveNetwork, 1, "/Dev/User/Set/dir001/file001");
    const RunResult run = RunJob(Job({"/Dev/User/Set"}));
    EXPECT_EQ(run.error, 0);
    EXPECT_EQ(run.status.iProgress, 100);
    EXPECT_EQ(run.status.iFilesErrors, 1);
    auto want = TreeDigest(root / "src");
    want["docs/a.txt"] = "12:" + ComputeMD5Hex("the old copy", 12);
    EXPECT_EQ(TreeDigest(out + "/Set"), want) << "no partial or temporary file is left";
    EXPECT_TRUE(logs.HasLog(
        u"Failed to download /Dev/User/Set/dir001/file001 to " + UTF8ToUnicode(out + "/Set/docs/a.txt"), 1));
}

TEST_F(RestoreOnline, ListingFailuresAreReportedByTheirCause) {
    PlantSet("/Dev/User/Set", 0x03, root / "src");
    const struct {
        const char* name;
        int error;  // of the listing of "docs"; 0: the job's pass phrase is another
        bool badPassphrase;
    } cases[] = {
        {"the network", eDriveNetwork, false},
        {"a missing folder", eDriveNotFound, false},
        {"a wrong key", eDriveWrongKey, true},
        {"another pass phrase", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer host;
        fs::remove_all(out);
        RESTOREPROFILE job = Job({"/Dev/User/Set"});
        if (c.error) store->Fail(FakeOp::List, c.error, 1, "/Dev/User/Set/dir001");
        else job.passphrases["/Dev/User/Set"] = UnicodeToANSI(WrapPassphrase(u"another pass phrase"));
        auto engine = MakeEngine(job);
        ASSERT_NE(engine, nullptr);
        engine->m_pServer = &host;
        const RunResult run = RunToEnd(*engine);
        EXPECT_EQ(run.error, 100);
        bool bad = false;
        for (const auto& n : host.Notes()) bad |= n.type == 6 && n.json == u"{passphrase:\"bad\"}";
        EXPECT_EQ(bad, c.badPassphrase);
        EXPECT_EQ(host.Types().back(), 4);
        store->ClearFaults();
    }
}

TEST_F(RestoreOnline, ItemsThatCannotBeLookedUp) {
    PlantSet("/Dev/User/Set", 0x00, root / "src");
    PlantSet("/Dev/User/Other", 0x00, root / "src");
    const struct {
        const char* name;
        int error;
        int32_t runError;
    } cases[] = {
        // A set the service no longer holds fails the job; nothing of it
        // is restored, not even the items that are there.
        {"missing: the run fails", eDriveNotFound, 100},
        {"the network: the run fails", eDriveNetwork, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        store->Fail(FakeOp::ItemInfo, c.error, 1, "/Dev/User/Set");
        const RunResult run = RunJob(Job({"/Dev/User/Set", "/Dev/User/Other"}));
        EXPECT_EQ(run.error, c.runError);
        EXPECT_FALSE(fs::exists(out + "/Set"));
        EXPECT_FALSE(fs::exists(out + "/Other"));
        store->ClearFaults();
    }
    EXPECT_TRUE(logs.HasLog(u"Not found on the service, not restored: /Dev/User/Set", 1));
}

TEST_F(RestoreOnline, KeysTheJobCannotGive) {
    PlantSet("/Dev/User/Plain", 0x00, root / "src");
    PlantSet("/Dev/User/Set", 0x02, root / "src");
    const struct {
        const char* name;
        std::vector<std::string> items;
        const char* phrase;  // null: none
        std::u16string asked;
        int32_t error;  // 0: either worker's
    } cases[] = {
        // The processing thread asks while it prepares its drive; the
        // feeding thread fails on the same item.
        {"no pass phrase", {"/Dev/User/Set"}, nullptr, u"{}", 0},
        {"not a wrapped pass phrase", {"/Dev/User/Plain", "/Dev/User/Set"}, "0123", u"{intermediate:\"bad\"}", 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer host;
        fs::remove_all(out);
        RESTOREPROFILE job = Job(c.items);
        job.passphrases.clear();
        if (c.phrase) job.passphrases["/Dev/User/Set"] = c.phrase;
        // The feeding thread signs in only once the host was asked, so
        // that its failure cannot stop the run before.
        drives.beforeSignIn = [&] {
            testsupport::WaitFor([&] {
                for (const auto& n : host.Notes())
                    if (n.type == 6) return true;
                return c.error != 0;
            });
        };
        auto engine = MakeEngine(job);
        ASSERT_NE(engine, nullptr);
        engine->m_pServer = &host;
        const RunResult run = RunToEnd(*engine);
        if (c.error) EXPECT_EQ(run.error, c.error);
        else EXPECT_TRUE(run.error == 100 || run.error == 101) << run.error;
        bool asked = false;
        for (const auto& n : host.Notes()) asked |= n.type == 6 && n.json == c.asked;
        EXPECT_TRUE(asked);
        EXPECT_FALSE(fs::exists(out + "/Set/top.dat"));
        EXPECT_EQ(host.Types().back(), 4);
    }
}

TEST_F(RestoreOnline, NamesFromTheBackupOrTheJobNeverLeaveTheDestination) {
    const std::vector<std::string> bad = {"../evil", "/etc/x", "a/b", ".."};
    // Names of the job's real-name map, one item each, and a good one.
    std::vector<std::string> items;
    RESTOREPROFILE job;
    for (size_t i = 0; i < bad.size(); ++i) {
        const std::string item = "/Dev/User/Named" + std::to_string(i);
        PlantSet(item, 0x00, root / "src");
        items.push_back(item);
    }
    PlantSet("/Dev/User/Good", 0x00, root / "src");
    items.push_back("/Dev/User/Good");
    // Names in headers and "index" records of an encrypted set.
    PlantSet("/Dev/User/Enc", 0x02, root / "src");
    auto planter = Planter(0x02);
    std::vector<std::string> headerNames = bad;
    headerNames.push_back(".");
    headerNames.push_back(std::string("a\0b", 3));
    for (size_t i = 0; i < headerNames.size(); ++i) {
        ASSERT_TRUE(planter->PlantFolder("/Dev/User/Enc/dir5" + std::to_string(i), headerNames[i]));
        ASSERT_TRUE(planter->PlantFile("/Dev/User/Enc/dir5" + std::to_string(i) + "/file001", "in", "inside"));
        ASSERT_TRUE(planter->PlantFile("/Dev/User/Enc/file5" + std::to_string(i), "x", headerNames[i]));
    }
    items.push_back("/Dev/User/Enc");
    // Names a listing gives.
    for (const std::string& name : bad) {
        DRIVEITEM entry;
        entry.name = "entry";
        entry.realname = name;
        entry.directory = name.size() % 2 == 0;
        drives.extra["/Dev/User/Good/docs"].push_back(entry);
    }
    job = Job(items);
    for (size_t i = 0; i < bad.size(); ++i) job.realNames[items[i]] = bad[i];
    job.realNames["/Dev/User/Good"] = "Renamed";

    const RunResult run = RunJob(job);
    EXPECT_EQ(run.error, 0);
    EXPECT_EQ(run.status.iProgress, 100);
    // Every name was refused and counted: the job's with the files of its
    // set, the listing's, each folder and file of the encrypted set and the
    // file below each folder.
    int32_t setFiles = 0;
    for (const auto& e : fs::recursive_directory_iterator(root / "src")) setFiles += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(run.status.iFilesErrors,
              static_cast<int32_t>(bad.size() * (1 + setFiles) + bad.size() + 3 * headerNames.size()));
    EXPECT_EQ(TreeDigest(out + "/Renamed"), TreeDigest(root / "src"));
    EXPECT_EQ(TreeDigest(out + "/Enc"), TreeDigest(root / "src"));
    std::set<std::string> inside;
    for (const auto& e : fs::directory_iterator(out)) inside.insert(e.path().filename().string());
    EXPECT_EQ(inside, (std::set<std::string>{"Enc", "Renamed"}));
    std::set<std::string> top;
    for (const auto& e : fs::directory_iterator(root.path())) top.insert(e.path().filename().string());
    EXPECT_EQ(top, (std::set<std::string>{"data", "locks", "out", "src"}));
    EXPECT_FALSE(fs::exists("/etc/x"));
}

TEST_F(RestoreOnline, WorkersGetTheirDrivesFromTheMakerByMedia) {
    PlantSet("/Dev/User/Set", 0x00, root / "src");
    for (const int32_t media : {5, 6, 7}) {
        SCOPED_TRACE(media);
        {
            std::lock_guard<std::mutex> g(drives.lock);
            drives.made.clear();
            drives.signIns.clear();
        }
        fs::remove_all(out);
        const RunResult run = RunJob(Job({"/Dev/User/Set"}, media));
        EXPECT_EQ(run.error, 0);
        std::lock_guard<std::mutex> g(drives.lock);
        // Both workers made one; the Google Drive ones share one map.
        ASSERT_EQ(drives.made.size(), 2u);
        for (const auto& [m, map] : drives.made) {
            EXPECT_EQ(m, media);
            EXPECT_EQ(map != nullptr, media == 6);
        }
        EXPECT_EQ(drives.made[0].second, drives.made[1].second);
        ASSERT_EQ(drives.signIns.size(), 2u);
        for (const auto& s : drives.signIns) {
            EXPECT_EQ(s.operationFlags, 0x10003);
            EXPECT_TRUE(s.callback);
            EXPECT_EQ(s.owner, "r1");
            EXPECT_EQ(s.ownerMedia, media);
            EXPECT_EQ(s.account, "someone@example.com");
            EXPECT_EQ(s.token, "refresh-token");
        }
    }
}

TEST_F(RestoreOnline, AMediaWithoutADriveFailsTheWorkers) {
    PlantSet("/Dev/User/Set", 0x00, root / "src");
    RESTOREPROFILE job = Job({"/Dev/User/Set"}, 9);
    ASSERT_TRUE(RESTOREPROFILE::Save(job.uniqueId, &job));
    CRestoreOnline engine;  // the library's maker
    engine.m_pServer = &server;
    engine.m_dwUserPid = ::getpid();
    ASSERT_TRUE(engine.Init(RESTOREPROFILE::RestoreProfilePath(job.uniqueId), nullptr));
    const RunResult run = RunToEnd(engine);
    EXPECT_TRUE(run.error == 100 || run.error == 101) << run.error;
    EXPECT_FALSE(fs::exists(out + "/Set"));
    EXPECT_EQ(server.Types().back(), 4);
}

TEST_F(RestoreOnline, TheDriveCallbackEndsTransfersWhenItMust) {
    RESTOREPROFILE job = Job({});
    ASSERT_TRUE(RESTOREPROFILE::Save(job.uniqueId, &job));
    CRestoreOnline engine;
    engine.m_pServer = &server;
    ASSERT_TRUE(engine.Init(RESTOREPROFILE::RestoreProfilePath(job.uniqueId), nullptr));
    // Before the feeding is done a position changes no progress.
    EXPECT_EQ(CRestoreOnline::SendHideProgress(eDriveTransferPosition, 10, 0, &engine), 0);
    EXPECT_EQ(CRestoreOnline::SendHideProgress(eDriveTransferPoll, 0, 0, &engine), 0);
    // A lost chunk is never sent again.
    EXPECT_EQ(CRestoreOnline::SendHideProgress(eDriveChunkNetworkFailed, 0, 0, &engine), -1);
    ENGINESTATUS s;
    engine.GetStatus(s);
    EXPECT_EQ(s.i64CurrentFilePosition, 10);
    EXPECT_EQ(s.iProgress, 0);
    engine.m_bStop = true;
    EXPECT_EQ(CRestoreOnline::SendHideProgress(eDriveTransferPoll, 0, 0, &engine), -1);
    EXPECT_EQ(CRestoreOnline::SendHideProgress(eDriveTransferPosition, 20, 0, &engine), -1);
    EXPECT_TRUE(server.Types().empty());
}
