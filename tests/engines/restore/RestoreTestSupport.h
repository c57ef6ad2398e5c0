// What the restore engine tests share: a host that records the restore
// notifications and answers them, the test pass phrase and its key, file
// contents and trees to compare.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/Configuration.h"
#include "core/Crypto.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "engines/core/BackupEngine.h"
#include "engines/restore/RestoreEngine.h"
#include "platform/NamedMutex.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace restoretest {

inline constexpr char16_t kPhrase[] = u"correct horse battery";

// The host: records the restore notifications and answers them.
class FakeServer final : public IBackupServer {
public:
    struct Note {
        int type;
        std::string id;
        std::u16string json;
    };
    int SendBackupStatus(int, std::string_view, std::u16string_view) override { return 3; }
    int SendRestoreStatus(int type, std::string_view id, std::u16string_view json) override {
        if (onNote) onNote(type);
        std::lock_guard<std::mutex> g(m_lock);
        notes.push_back({type, std::string(id), std::u16string(json)});
        if (type == 1) return starts++ == 0 || laterStartAnswer == -1 ? startAnswer : laterStartAnswer;
        if (type == 3 && refuseProgress > 0) {
            --refuseProgress;
            return 0;
        }
        return 3;
    }
    void RefreshUploadThrottleParams() override {}
    void StoreOptimalUploadSpeed(int) override {}
    int ThrottleTarget() const override { return 0; }

    std::vector<Note> Notes() {
        std::lock_guard<std::mutex> g(m_lock);
        return notes;
    }
    std::vector<int> Types() {
        std::vector<int> out;
        for (const Note& n : Notes()) out.push_back(n.type);
        return out;
    }
    int Count(int type) {
        const auto t = Types();
        return static_cast<int>(std::count(t.begin(), t.end(), type));
    }

    int startAnswer = 3;
    int laterStartAnswer = -1;  // when not -1, the answer to every Started after the first
    int refuseProgress = 0;  // Progress notifications answered 0 before the others get 3
    // Called first with each notification's type, on the engine's thread
    // that sends it: a test holds the engine there.
    std::function<void(int type)> onNote;

private:
    std::mutex m_lock;
    std::vector<Note> notes;
    int starts = 0;
};

// The file key of kPhrase, as the wrapped pass phrase of a job gives it.
inline std::string WrappedPhrase() { return UnicodeToANSI(WrapPassphrase(kPhrase)); }
inline std::array<uint8_t, 32> PhraseKey() {
    std::array<uint8_t, 32> key{};
    const auto k = UnwrapPassphraseKey(WrapPassphrase(kPhrase));
    std::copy(k->bytes, k->bytes + 32, key.begin());
    return key;
}

inline std::string Bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return s;
}

// The source tree the restore cases start from, written below `src`: text,
// blocks of binary, an empty file, a sub-folder.
inline void WriteSourceTree(const std::string& src) {
    std::filesystem::create_directories(src + "/docs/sub");
    testsupport::WriteFile(src + "/docs/a.txt", "hello, restore\n");
    testsupport::WriteFile(src + "/docs/sub/b.bin", Bytes(200000, 1));
    testsupport::WriteFile(src + "/docs/empty", "");
    testsupport::WriteFile(src + "/top.dat", Bytes(70000, 2));
}

// Takes back what a restore case set for the process: the log callback,
// the named-mutex folders, the configuration and the folder root.
inline void ResetRestoreCaseGlobals() {
    ClearLogCallback();
    ResetLogForTesting();
    platform::SetNamedMutexFoldersForTesting("", "");
    ResetConfigurationForTesting();
    unsetenv("QUILLMERE_FOLDER_ROOT");
}

// Every file below folder (relative path -> content), folders as "<path>/".
inline std::map<std::string, std::string> Tree(const std::string& folder) {
    std::map<std::string, std::string> out;
    if (!std::filesystem::exists(folder)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string rel = std::filesystem::relative(e.path(), folder).string();
        out[e.is_directory() ? rel + "/" : rel] = e.is_directory() ? "" : testsupport::ReadFile(e.path().string());
    }
    return out;
}

// Tree with each file's content as its size and MD5, for short messages.
inline std::map<std::string, std::string> TreeDigest(const std::string& folder) {
    std::map<std::string, std::string> out = Tree(folder);
    for (auto& [rel, bytes] : out)
        if (rel.empty() || rel.back() != '/')
            bytes = std::to_string(bytes.size()) + ":" + ComputeMD5Hex(bytes.data(), static_cast<int>(bytes.size()));
    return out;
}

// Waits until every processing thread of the restore engine is held at its
// gate, waiting for the feeding; false when they never all are.
inline bool AllWorkersHeld(CBackupEngine& engine) {
    auto* restore = dynamic_cast<CRestoreEngine*>(&engine);
    return restore && testsupport::WaitFor([&] {
               return restore->m_workGate.BlockedWaiters() == static_cast<size_t>(restore->m_nThreadCount);
           });
}

// The Progress notifications the host had below 100.
inline int ProgressBelow100(FakeServer& server) {
    int told = 0;
    for (const auto& n : server.Notes())
        if (n.type == 3 && n.json.find(u"\"iProgress\":100") == std::u16string::npos) ++told;
    return told;
}

// A run as the library's runner drives it: Start, GetStatus until an error
// or progress 100, Stop. error is the last error GetStatus handed out.
struct RunResult {
    bool started = false;
    int32_t error = 0;
    ENGINESTATUS status;
};
inline RunResult RunToEnd(CBackupEngine& engine) {
    RunResult run;
    run.started = engine.Start();
    if (!run.started) {
        engine.GetStatus(run.status);
        run.error = run.status.iLastError;
        EXPECT_FALSE(engine.m_hFeedingThread.joinable());
        EXPECT_TRUE(engine.m_vecThreads.empty());
        return run;
    }
    EXPECT_TRUE(testsupport::WaitFor([&] {
        ENGINESTATUS s;
        engine.GetStatus(s);
        run.status = s;
        if (s.iLastError) run.error = s.iLastError;
        return s.iLastError != 0 || s.iProgress == 100;
    }));
    EXPECT_TRUE(engine.Stop());
    return run;
}

// A run that ended whole: started, no error, at 100, no failed file.
inline void ExpectACleanEnd(const RunResult& run) {
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.error, 0);
    EXPECT_EQ(run.status.iProgress, 100);
    EXPECT_EQ(run.status.iFilesErrors, 0);
}

}  // namespace restoretest
