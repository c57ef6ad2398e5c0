// A data folder with one local backup profile, a host that records the
// engine's notifications, and runs of CBackupLocal to their end.
#pragma once

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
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
#include "core/Utils.h"
#include "drives/BackupAttr.h"
#include "drives/LocalDrive.h"
#include "engines/core/EngineClass.h"
#include "engines/local/BackupLocal.h"
#include "engines/restore/RestoreEngine.h"
#include "engines/restore/RestoreTestSupport.h"
#include "engines/devices/DeviceNotificationMgr.h"
#include "platform/NamedMutex.h"
#include "platform/Text.h"
#include "records/RestoreProfile.h"
#include "support/CapturedCallbacks.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace localtest {

using testsupport::ReadFile;
using testsupport::WriteFile;

struct Notice {
    int type;
    std::string json;
};

// The host: records every notification and answers per type (3 unless set).
class FakeServer : public IBackupServer {
public:
    void RefreshUploadThrottleParams() override {}
    void StoreOptimalUploadSpeed(int) override {}
    int ThrottleTarget() const override { return 0; }
    int SendBackupStatus(int type, std::string_view, std::u16string_view json) override {
        std::string narrow;
        platform::Utf16ToUtf8(json, narrow);
        std::function<void(int)> hook;
        int answer = 3;
        {
            std::lock_guard<std::mutex> g(lock);
            notices.push_back({type, narrow});
            hook = onNotice;
            if (auto found = answers.find(type); found != answers.end()) answer = found->second;
        }
        if (hook) hook(type);
        return answer;
    }
    int SendRestoreStatus(int, std::string_view, std::u16string_view) override { return 3; }

    std::vector<Notice> Notices() {
        std::lock_guard<std::mutex> g(lock);
        return notices;
    }
    std::vector<int> Types() {
        std::vector<int> out;
        for (const Notice& n : Notices()) out.push_back(n.type);
        return out;
    }

    std::mutex lock;
    std::vector<Notice> notices;
    std::map<int, int> answers;
    std::function<void(int)> onNotice;
};

inline void SetTime(const std::string& path, time_t t) {
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimes(path.c_str(), tv), 0) << path;
}

inline time_t MTime(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

class LocalEngineTest : public ::testing::Test {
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
        ASSERT_TRUE(CreateDirectoryTree(Dest(), false));
        g_nShellProfileId = -1;
        ResetLogForTesting();
        SetLogCallback(&testsupport::CapturedCallbacks::OnLog, &logs);

        profile.uniqueId = "P1";
        profile.name = "Docs";
        profile.media = 3;
        profile.localPath = Dest();
        profile.sourceItems = {Src()};
        profile.itemIds = {{Src(), 1}};
        profile.scheduleType = 0;
    }
    void TearDown() override {
        ClearLogCallback();
        // A failed test shows what the engine said, the only account of a
        // failure that comes with no sanitizer report.
        if (HasFailure()) PrintEngineLog();
        ResetLogForTesting();
        platform::SetNamedMutexFoldersForTesting("", "");
        ResetConfigurationForTesting();
        unsetenv("QUILLMERE_FOLDER_ROOT");
        unsetenv("XDG_CONFIG_HOME");
    }

    // The engine's last log lines, after the callback is gone.
    void PrintEngineLog() {
        constexpr size_t kLast = 150;
        std::lock_guard<std::mutex> g(logs.lock);
        const size_t from = logs.logs.size() > kLast ? logs.logs.size() - kLast : 0;
        std::string out;
        for (size_t i = from; i < logs.logs.size(); ++i) {
            std::string text;
            platform::Utf16ToUtf8(logs.logs[i].text, text);
            out += "  " + std::to_string(logs.logs[i].level) + " " + text + "\n";
        }
        std::printf("The engine's last %zu of %zu log lines:\n%s", logs.logs.size() - from, logs.logs.size(),
                    out.c_str());
    }

    std::string Data() const { return root / "a/b/data"; }
    std::string Src() const { return root / "src"; }
    // The destination folder; a test may put it elsewhere (a mounted disk).
    std::string Dest() const { return destination.empty() ? root / "dest" : destination; }
    std::string Backup() const { return Dest() + "/P1"; }
    std::string ProfilePath() const { return Data() + "/Profiles/P1.json"; }

    void UseEncryption() {
        profile.encrypted = true;
        std::string wrapped;
        platform::Utf16ToUtf8(WrapPassphrase(u"correct horse"), wrapped);
        profile.passphrase = wrapped;
    }

    void Put(const std::string& rel, const std::string& bytes, time_t mtime = 1700000000) {
        const std::string path = Src() + "/" + rel;
        ASSERT_TRUE(CreateDirectoryTree(path, true));
        WriteFile(path, bytes);
        SetTime(path, mtime);
    }

    // A new engine for the saved profile, initialised.
    std::unique_ptr<CBackupLocal> MakeEngine() {
        // The settings are the test's; the status is what earlier runs left.
        BACKUPPROFILE stored;
        if (BACKUPPROFILE::Load(ProfilePath(), &stored, true) == 0) profile.completedItems = stored.completedItems;
        EXPECT_EQ(BACKUPPROFILE::Save(ProfilePath(), &profile, true), 0);
        auto engine = std::make_unique<CBackupLocal>();
        engine->m_pServer = &server;
        engine->m_dwUserPid = userPid ? userPid : ::getpid();
        engine->m_dwFlags = flags;
        if (clock) engine->m_pfnNow = clock;
        engine->m_dwDeviceWaitMs = deviceWaitMs;
        engine->m_bNamedTempFiles = namedTempFiles;
        if (prepareEngine) prepareEngine(*engine);
        EXPECT_TRUE(engine->Init(ProfilePath(), deviceMgr));
        return engine;
    }

    // One whole run: started, polled to its end, stopped. The final status.
    ENGINESTATUS Run(std::string* runLog = nullptr) {
        server.notices.clear();
        auto engine = MakeEngine();
        EXPECT_TRUE(engine->Start());
        ENGINESTATUS status;
        EXPECT_TRUE(testsupport::WaitFor([&] {
            engine->GetStatus(status);
            return status.iLastError != 0 || status.iProgress == 100;
        })) << "the run did not end: progress " << status.iProgress << ", files backed up " << status.i64FilesBackedUp
            << ", failed " << status.iFilesErrors << ", remaining " << status.i64FilesRemaining;
        engine->Stop();
        engine->GetStatus(status);
        // The engine's log follows at the test's end.
        if (status.iLastError != 0 && status.iLastError != eEngineErrorCancelled && !expectError)
            ADD_FAILURE() << "the run ended with error " << status.iLastError;
        if (runLog) *runLog = ReadFile(engine->m_pBackupLog->GetLogFilePath());
        return status;
    }

    // Restores the whole backup through the local restore engine into
    // out: the run's final status.
    ENGINESTATUS RestoreAll(const std::string& out) {
        RESTOREPROFILE job;
        job.uniqueId = "r1";
        job.userSid = "S-1-5-21-1";
        job.media = 3;
        job.sourceLocation = Dest();
        job.items = {"/P1"};
        job.destinationLocation = out;
        uint32_t word = eBackupAttrMissing;
        CLocalDrive reader;
        reader.SetRoot(Dest());
        ReadLocalBackupAttr("/P1", word, reader);
        job.attributes["/P1"] = static_cast<int32_t>(word);
        if (profile.encrypted) job.passphrases["/P1"] = profile.passphrase;
        EXPECT_TRUE(RESTOREPROFILE::Save(job.uniqueId, &job));
        auto engine = MakeEngineOfClass(EngineClass::RestoreLocal);
        EXPECT_NE(engine, nullptr);
        if (!engine) return {};
        restoretest::FakeServer host;
        engine->m_pServer = &host;
        engine->m_dwUserPid = ::getpid();
        engine->m_dwFlags = eEngineFlagRestore | eEngineFlagLocal;
        if (auto* restore = dynamic_cast<CRestoreEngine*>(engine.get())) restore->m_bNamedTempFiles = namedTempFiles;
        EXPECT_TRUE(engine->Init(RESTOREPROFILE::RestoreProfilePath(job.uniqueId), nullptr));
        const restoretest::RunResult run = restoretest::RunToEnd(*engine);
        EXPECT_TRUE(run.started);
        return run.status;
    }

    // A drive over the backup as the engine writes it.
    std::unique_ptr<CLocalDrive> Reader() {
        auto drive = std::make_unique<CLocalDrive>();
        drive->SetRoot(Backup());
        drive->SetCompress(profile.compressed);
        if (profile.encrypted) {
            std::u16string wrapped;
            platform::Utf8ToUtf16(profile.passphrase, wrapped);
            auto key = UnwrapPassphraseKey(wrapped);
            drive->SetKey(key->bytes);
        }
        drive->SetVersioning(profile.versioned);
        return drive;
    }

    testsupport::TempDir root;
    std::string destination;
    BACKUPPROFILE profile;
    testsupport::CapturedCallbacks logs;
    FakeServer server;
    pid_t userPid = 0;
    bool expectError = false;  // a run that ends in an error prints no log
    time_t (*clock)() = nullptr;
    uint32_t flags = eEngineFlagLocal | eEngineFlagManual;
    CDeviceNotificationMgr* deviceMgr = nullptr;
    uint32_t deviceWaitMs = 10000;
    // Copies under noted temporary names, as where no unnamed file can be made.
    bool namedTempFiles = false;
    // Called on each new engine before its Init.
    std::function<void(CBackupLocal&)> prepareEngine;
};

// Every stored file by its real path below rel, read back through the drive.
inline void ReadTree(CLocalDrive& drive, const std::string& rel, const std::string& real, const std::string& scratch,
                     std::map<std::string, std::string>& out) {
    LocalItemList items;
    ASSERT_TRUE(drive.ListDirectory(rel, items)) << rel;
    for (const LOCALITEM& item : items) {
        const std::string childRel = (rel == "/" ? "" : rel) + "/" + item.name;
        const std::string childReal = (real.empty() ? "" : real + "/") + item.realname;
        if (item.directory) {
            ReadTree(drive, childRel, childReal, scratch, out);
        } else {
            ::unlink(scratch.c_str());
            ASSERT_TRUE(drive.GetFile(childRel, scratch)) << childRel;
            out[childReal] = ReadFile(scratch);
        }
    }
}

// The run-log entry of a path with a status, as the saved log holds it.
inline std::string Entry(const std::string& path, int status) {
    return "path=\"" + path + "\" istatus=\"" + std::to_string(status) + "\"";
}

inline size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace localtest
