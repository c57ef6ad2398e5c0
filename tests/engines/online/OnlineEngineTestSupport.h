// A data folder with one cloud backup profile, a host that records the
// engine's notifications, and an online engine over FakeCloudDrive whose
// walk, item work, change log and continuous loop the test scripts.
#pragma once

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Configuration.h"
#include "core/Crypto.h"
#include "core/GlobalSettings.h"
#include "core/Log.h"
#include "core/MachineKey.h"
#include "core/Utils.h"
#include "engines/EngineTestSupport.h"
#include "engines/online/BackupOnline.h"
#include "platform/NamedMutex.h"
#include "platform/Text.h"
#include "support/FakeCloudDrive.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace onlinetest {

using fakedrive::FakeCloudDrive;
using fakedrive::FakeCloudStore;
using fakedrive::FakeOp;

struct Notice {
    int type;
    std::string json;
};

// The host: records every notification and answers per type (3 unless set).
class FakeServer : public IBackupServer {
public:
    void RefreshUploadThrottleParams() override {}
    void StoreOptimalUploadSpeed(int speed) override { storedSpeeds.push_back(speed); }
    int ThrottleTarget() const override { return 0; }
    int SendBackupStatus(int type, std::string_view, std::u16string_view json) override {
        std::string narrow;
        platform::Utf16ToUtf8(json, narrow);
        std::lock_guard<std::mutex> g(lock);
        notices.push_back({type, narrow});
        auto found = answers.find(type);
        return found == answers.end() ? 3 : found->second;
    }
    int SendRestoreStatus(int, std::string_view, std::u16string_view) override { return 3; }

    std::vector<int> Types() {
        std::lock_guard<std::mutex> g(lock);
        std::vector<int> out;
        for (const Notice& n : notices) out.push_back(n.type);
        return out;
    }
    std::vector<Notice> Notices() {
        std::lock_guard<std::mutex> g(lock);
        return notices;
    }

    std::mutex lock;
    std::vector<Notice> notices;
    std::map<int, int> answers;
    std::vector<int> storedSpeeds;
};

// The online engine with its later work scripted.
class ScriptedOnline : public CBackupOnline {
public:
    ~ScriptedOnline() override { ShutDownWorkers(); }

    bool ReindexBackup(const std::string* path) override {
        reindexCalls.push_back(path ? *path : std::string("<all>"));
        return reindex ? reindex(path) : true;
    }
    bool ProcessItem(CGenericDrive* drive, BACKUPITEM* item) override {
        {
            std::lock_guard<std::mutex> g(lock);
            processed.push_back(*item);
        }
        const bool ok = process ? process(drive, item) : true;
        m_queue.RemoveItem(item);
        return ok;
    }
    bool ProcessOplog() override {
        ++oplogCalls;
        return oplog ? oplog() : true;
    }
    bool ProcessValidateCache(CGenericDrive* drive, BACKUPITEM* item) override {
        std::lock_guard<std::mutex> g(lock);
        validated.push_back(item->remotePath);
        (void)drive;
        return true;
    }
    bool PerformBackup(nsRCDW::CFilesystemWatcher&) override {
        ++continuousLoops;
        while (!m_bStop) WaitStop(5);
        return true;
    }

    // Made visible for the tests.
    using CBackupOnline::CacheFolder;
    using CBackupOnline::WaitStop;

    std::vector<BACKUPITEM> Processed() {
        std::lock_guard<std::mutex> g(lock);
        return processed;
    }

    std::function<bool(const std::string*)> reindex;
    std::function<bool(CGenericDrive*, BACKUPITEM*)> process;
    std::function<bool()> oplog;
    std::vector<std::string> reindexCalls;
    std::vector<std::string> validated;
    int oplogCalls = 0;
    int continuousLoops = 0;
    std::mutex lock;
    std::vector<BACKUPITEM> processed;
};

inline std::string MachineText(const std::u16string& clear) {
    std::u16string wrapped;
    EXPECT_TRUE(EncryptWithMachineKey(clear, wrapped));
    std::string out;
    platform::Utf16ToUtf8(wrapped, out);
    return out;
}

class OnlineEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        xmlInitParser();
        setenv("QUILLMERE_FOLDER_ROOT", root.path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ASSERT_EQ(::mkdir((root / "locks").c_str(), 0700), 0);
        platform::SetNamedMutexFoldersForTesting(root / "locks", root / "locks");
        ResetConfigurationForTesting();
        g_strInternalStorageLocation = Data();
        ASSERT_TRUE(CreateDirectoryTree(Data() + "/Profiles", false));
        ASSERT_TRUE(CreateDirectoryTree(Src(), false));
        g_nShellProfileId = -1;
        ResetLogForTesting();

        profile.uniqueId = "7";
        profile.name = "Docs";
        profile.media = eMediaDropbox;
        profile.onlinePath = "/$DeviceName/$UserName/$ProfileName";
        profile.sourceItems = {Src()};
        profile.itemIds = {{Src(), 1}};
        profile.scheduleType = 0;
        profile.accountName = MachineText(u"me@example.com");
        profile.authorizationResult = MachineText(u"refresh-secret");
        store->SetQuota(1000000, 10);
    }
    void TearDown() override {
        engine.reset();
        platform::SetNamedMutexFoldersForTesting("", "");
        ResetConfigurationForTesting();
        unsetenv("QUILLMERE_FOLDER_ROOT");
        unsetenv("XDG_CONFIG_HOME");
    }

    std::string Data() const { return root / "a/b/data"; }
    std::string Src() const { return root / "src"; }
    std::string ProfilePath() const { return Data() + "/Profiles/7.json"; }
    // The remote root of the test's profile.
    std::string Root() const { return "/DEV1/USER1/Docs"; }

    void UseEncryption(bool namesInClear = false) {
        profile.encrypted = true;
        profile.unencryptedFileNames = namesInClear;
        std::string wrapped;
        platform::Utf16ToUtf8(WrapPassphrase(u"correct horse"), wrapped);
        profile.passphrase = wrapped;
    }

    // A drive over the test's destination with the profile's settings.
    std::unique_ptr<FakeCloudDrive> Reader() {
        auto drive = std::make_unique<FakeCloudDrive>(store);
        drive->m_bCompress = profile.compressed;
        if (profile.encrypted) {
            std::u16string wrapped;
            platform::Utf8ToUtf16(profile.passphrase, wrapped);
            auto key = UnwrapPassphraseKey(wrapped);
            drive->SetKey(key->bytes);
            drive->m_bUnencryptedNames = profile.unencryptedFileNames;
        }
        return drive;
    }

    // The test's host, user, computer and destination on an engine of this
    // kind; its timed waits end at once unless the run stops meanwhile.
    void Prepare(CBackupOnline& e, uint32_t kind) {
        e.m_pServer = &server;
        e.m_dwUserPid = ::getpid();
        e.m_dwFlags = eEngineFlagOnline | kind;
        e.m_strUserId = "USER1";
        e.m_pfnDeviceId = [] { return std::string("DEV1"); };
        e.m_dwDeviceWaitMs = 0;
        auto shared = store;
        e.m_makeDrive = [shared](int32_t media) -> std::unique_ptr<CGenericDrive> {
            if (media < eMediaDropbox || media > eMediaOneDrive) return nullptr;
            return std::make_unique<FakeCloudDrive>(shared);
        };
        CBackupOnline* self = &e;
        e.m_pfnWaitStop = [self](uint32_t ms) { return self->m_hStopEvent.Wait(std::min<uint32_t>(ms, 2)); };
    }

    // A new engine for the saved profile, initialised.
    ScriptedOnline& MakeEngine(uint32_t kind = eEngineFlagManual, bool init = true) {
        EXPECT_EQ(BACKUPPROFILE::Save(ProfilePath(), &profile, true), 0);
        engine = std::make_unique<ScriptedOnline>();
        Prepare(*engine, kind);
        if (init) {
            EXPECT_TRUE(engine->Init(ProfilePath(), nullptr));
        }
        return *engine;
    }

    // Start, polled to its end, Stop. The final status.
    ENGINESTATUS Run(uint32_t kind = eEngineFlagManual) {
        ScriptedOnline& e = MakeEngine(kind);
        EXPECT_TRUE(e.Start());
        ENGINESTATUS status;
        EXPECT_TRUE(testsupport::WaitFor([&] {
            e.GetStatus(status);
            return status.iLastError != 0 || status.iProgress == 100;
        }));
        e.Stop();
        e.GetStatus(status);
        return status;
    }

    testsupport::TempDir root;
    BACKUPPROFILE profile;
    FakeServer server;
    std::shared_ptr<FakeCloudStore> store = std::make_shared<FakeCloudStore>();
    std::unique_ptr<ScriptedOnline> engine;
    bool oplogAnswer = true;
    bool walkAnswer = true;
};

inline bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

inline int CountContaining(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

}  // namespace onlinetest
