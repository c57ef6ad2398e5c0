// The local restore tests' fixture: sets written through the local-folder
// drive and restore jobs run on them as the library's runner runs them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/Configuration.h"
#include "core/Crypto.h"
#include "core/EncryptedStream.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "drives/BackupAttr.h"
#include "drives/LocalDrive.h"
#include "drives/LocalFs.h"
#include "drives/LocalTempFiles.h"
#include "engines/core/EngineClass.h"
#include "engines/restore/RestoreLocal.h"
#include "engines/devices/DeviceInfo.h"
#include "platform/NamedMutex.h"
#include "platform/Text.h"
#include "records/RestoreProfile.h"
#include "support/CapturedCallbacks.h"
#include "support/CutOffCopy.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"
#include "RestoreTestSupport.h"

namespace restorelocaltest {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitFor;
using testsupport::WriteFile;
using restoretest::Bytes;
using restoretest::FakeServer;
using restoretest::kPhrase;
using restoretest::PhraseKey;
using restoretest::RunResult;
using restoretest::RunToEnd;
using restoretest::Tree;
using restoretest::WrappedPhrase;



// Stores the tree below src at rel of the drive, as a backup does: stored
// names allocated with a key, ".gz" endings when compressed without one.
inline void StoreTree(CLocalDrive& drive, const std::string& src, const std::string& rel) {
    std::vector<fs::directory_entry> entries(fs::directory_iterator(src), fs::directory_iterator{});
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) {
        const std::string name = e.path().filename().string();
        LocalItemList listing;
        ASSERT_TRUE(drive.ListDirectory(rel.empty() ? "/" : rel, listing));
        const bool folder = e.is_directory();
        const std::string stored = drive.HasKey() ? AllocateLocalStoredName(name, folder, listing)
                                   : folder       ? name
                                                  : StoredFileNameInClear(name, drive.GetCompress(), false);
        const std::string at = rel + "/" + stored;
        if (folder) {
            ASSERT_TRUE(drive.CreateDirectory(at, name)) << at;
            StoreTree(drive, e.path().string(), at);
        } else {
            ASSERT_TRUE(drive.PutFile(at, e.path().string(), false, false)) << at;
        }
    }
}

// Writes a set of the word at folder, holding the tree below src; an
// encrypted one with the key of phrase.
inline void WriteSet(const std::string& folder, uint32_t word, const std::string& src, const char16_t* phrase = kPhrase) {
    fs::create_directories(folder);
    CLocalDrive drive;
    drive.SetRoot(folder);
    drive.SetCompress(word & eBackupAttrCompressed);
    const auto key = UnwrapPassphraseKey(WrapPassphrase(phrase));
    if (word & eBackupAttrEncrypted) drive.SetKey(key->bytes);
    StoreTree(drive, src, "");
    ASSERT_TRUE(WriteLocalBackupAttr(word, drive));
}

class RestoreLocal : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("QUILLMERE_FOLDER_ROOT", root.path().c_str(), 1);
        fs::create_directories(root / "locks");
        platform::SetNamedMutexFoldersForTesting(root / "locks", root / "locks");
        ResetConfigurationForTesting();
        g_strInternalStorageLocation = root / "data";
        ResetLogForTesting();
        SetLogCallback(&testsupport::CapturedCallbacks::OnLog, &logs);
        fs::create_directories(backups);

        restoretest::WriteSourceTree(root / "src");
    }
    void TearDown() override { restoretest::ResetRestoreCaseGlobals(); }

    std::string Src(const std::string& rel) {
        const std::string path = root / ("src/" + rel);
        fs::create_directories(fs::path(path).parent_path());
        return path;
    }

    RESTOREPROFILE Job(const std::vector<std::string>& items) {
        RESTOREPROFILE job;
        job.uniqueId = "r1";
        job.userSid = "S-1-5-21-1";
        job.media = 3;
        job.sourceLocation = backups;
        job.items = items;
        job.destinationLocation = out;
        for (const std::string& item : items) {
            uint32_t word = eBackupAttrMissing;
            CLocalDrive reader;
            reader.SetRoot(backups);
            ReadLocalBackupAttr(item, word, reader);
            job.attributes[item] = static_cast<int32_t>(word);
            if (word != eBackupAttrMissing && (word & eBackupAttrEncrypted)) job.passphrases[item] = WrappedPhrase();
        }
        return job;
    }

    // The engine of the job, made and set up as the runner does; null when
    // it cannot be.
    std::unique_ptr<CBackupEngine> JobEngine(const RESTOREPROFILE& job, const std::vector<std::string>& excludes = {}) {
        EXPECT_TRUE(RESTOREPROFILE::Save(job.uniqueId, &job));
        auto engine = MakeEngineOfClass(EngineClass::RestoreLocal);
        EXPECT_NE(engine, nullptr);
        if (!engine) return nullptr;
        engine->m_pServer = &server;
        engine->m_dwUserPid = ::getpid();
        engine->m_dwFlags = eEngineFlagRestore | eEngineFlagLocal;
        if (!engine->Init(RESTOREPROFILE::RestoreProfilePath(job.uniqueId), nullptr)) return nullptr;
        engine->m_pRestoreProfile->excludes = excludes;
        return engine;
    }

    // An encrypted set at folder holding the source tree and, in its folder
    // "inner" (stored as stored), a set encrypted with a key the job does not
    // have: its names cannot be read.
    void WriteSetWithUnreadableInner(const std::string& folder, std::string& stored) {
        WriteSet(folder, 0x02, root / "src");
        CLocalDrive outer;
        outer.SetRoot(folder);
        const auto key = PhraseKey();
        outer.SetKey(key.data());
        LocalItemList top;
        ASSERT_TRUE(outer.ListDirectory("/", top));
        stored = AllocateLocalStoredName("inner", true, top);
        ASSERT_TRUE(outer.CreateDirectory("/" + stored, "inner"));
        WriteSet(folder + "/" + stored, 0x03, root / "src", u"another pass phrase");
    }

    // Runs the job as the runner does.
    RunResult RunJob(const RESTOREPROFILE& job, const std::vector<std::string>& excludes = {}) {
        auto engine = JobEngine(job, excludes);
        if (!engine) return {};
        return RunToEnd(*engine);
    }

    TempDir root;
    testsupport::CapturedCallbacks logs;
    FakeServer server;
    const std::string backups = root / "backups";
    const std::string out = root / "out";
};


}  // namespace restorelocaltest
