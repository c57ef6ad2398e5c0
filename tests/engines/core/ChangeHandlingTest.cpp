// Continuous change handling on a fake engine that records its path and
// cache slots, over real files in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engines/core/BackupEngine.h"
#include "support/TempDir.h"

using testsupport::TempDir;

namespace {

class RecordingEngine : public CBackupEngine {
public:
    bool BuildRemotePath(void*, const std::string& localPath, std::string& remotePath, int32_t type, bool directory,
                         bool suffix) override {
        calls.push_back("8 " + localPath + " " + std::to_string(type) + (directory ? " dir" : "") +
                        (suffix ? " suffix" : ""));
        remotePath = "/R" + localPath.substr(base.size());
        return true;
    }
    bool IsPathForProcessing(void*, BACKUPITEM* item, std::string& remotePath, int32_t type, bool) override {
        calls.push_back("9 " + remotePath + " " + std::to_string(type));
        item->replacesCopy = replacesCopy;
        return processable;
    }
    bool InvalidateCachePath(BACKUPITEM* item) override {
        calls.push_back("10 " + item->localPath.substr(base.size()));
        return true;
    }
    bool VerifyRemotePath(void*, const std::string& remotePath) override {
        calls.push_back("11 " + remotePath);
        return remoteExists;
    }
    void NormalizeCachePath(std::string& path) override { calls.push_back("12 " + path); }
    bool UpdateCacheInfo(const std::string& remotePath, BACKUPITEM*, const CACHEINFO& info,
                         const std::string& newRemotePath, bool success) override {
        calls.push_back("17 " + remotePath + " " + newRemotePath + " " + std::to_string(info.status) +
                        (success ? " ok" : " failed"));
        return true;
    }
    bool GetCacheItem(const std::string& remotePath, CHANGEITEM* change, int32_t status, int32_t,
                      CACHEKEY& entry) override {
        calls.push_back("19 " + remotePath + " " + std::to_string(change->changeType) + " " + std::to_string(status));
        CCritSecLock lock(m_csCacheInfo);
        m_mapCacheInfo["/"].children.emplace(remotePath, CACHEINFO{});
        entry = CACHEKEY{"/", remotePath};
        return true;
    }
    const CACHEINFO& Cached(const std::string& remotePath) { return m_mapCacheInfo.at("/").children.at(remotePath); }
    bool EnsureCacheParentPaths(const std::string& key, const std::string& localPath, int32_t status) override {
        calls.push_back("20 " + key + " " + localPath.substr(base.size()) + " " + std::to_string(status));
        return true;
    }

    std::string base;
    std::vector<std::string> calls;
    bool replacesCopy = false;
    bool remoteExists = false;
    bool processable = true;
};

struct Queued {
    int32_t action;
    std::string localPath, remotePath, newRemotePath;
    bool operator==(const Queued&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Queued& q) {
    return out << "{" << ActionName(q.action) << ", " << q.localPath << ", " << q.remotePath << ", "
               << q.newRemotePath << "}";
}

class ChangeHandling : public ::testing::Test {
protected:
    void SetUp() override {
        engine.base = root.path();
        engine.m_pBackupProfile = std::make_unique<BACKUPPROFILE>();
        engine.m_pBackupProfile->sourceItems = {Path("src")};
        ASSERT_EQ(::mkdir(Path("src").c_str(), 0700), 0);
    }
    std::string Path(const std::string& name) const { return root / name; }
    void Online() { engine.m_dwFlags = eEngineFlagOnline | eEngineFlagContinuous; }
    void Local() { engine.m_dwFlags = eEngineFlagLocal | eEngineFlagContinuous; }

    // The change as the continuous loop hands it over, taken from the queue.
    CHANGEITEM* Take(const std::string& path, int32_t type, const std::string& newPath = {}) {
        std::vector<CHANGEITEM> changes;
        EXPECT_TRUE(engine.AddChangeToQueue(changes, path, type, newPath));
        EXPECT_TRUE(engine.m_changeQueue.AddChanges(changes));
        CHANGEITEM* change = nullptr;
        EXPECT_TRUE(engine.m_changeQueue.GetNextChange(change));
        return change;
    }
    std::vector<Queued> Drain() {
        std::vector<Queued> out;
        BACKUPITEM* item = nullptr;
        while (engine.m_queue.GetNextItem(item)) {
            out.push_back({item->action, item->localPath.substr(root.path().size()), item->remotePath,
                           item->newRemotePath});
            engine.m_queue.RemoveItem(item);
        }
        return out;
    }

    TempDir root;
    RecordingEngine engine;
};

}  // namespace

TEST_F(ChangeHandling, ARenameKeepsItsTwoPathsApartAndSizesTheNewOne) {
    // "|" is an ordinary character of a name.
    const std::string oldPath = Path("src/a|b.txt");
    const std::string newPath = Path("src/big|file.bin");
    testsupport::WriteFile(newPath, "x");
    ASSERT_EQ(::truncate(newPath.c_str(), 2 * 1024 * 1024), 0);

    std::vector<CHANGEITEM> changes;
    ASSERT_TRUE(engine.AddChangeToQueue(changes, oldPath, eFCTRenamed, newPath));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].path, oldPath);
    EXPECT_EQ(changes[0].newPath, newPath);
    EXPECT_EQ(changes[0].changeType, eFCTRenamed);
    EXPECT_FALSE(changes[0].smallFile);
    EXPECT_NE(changes[0].seenTick, 0u);

    // Any other change keeps its one path; a small file is small.
    testsupport::WriteFile(Path("src/small"), "abc");
    ASSERT_TRUE(engine.AddChangeToQueue(changes, Path("src/small"), eFCTChanged, Path("ignored")));
    EXPECT_EQ(changes[1].path, Path("src/small"));
    EXPECT_EQ(changes[1].newPath, "");
    EXPECT_TRUE(changes[1].smallFile);
}

TEST_F(ChangeHandling, TemporaryOfficeNamesProduceNoWork) {
    Online();
    struct Case {
        const char* name;
        bool processed;
    } cases[] = {
        {"~$report.docx", false}, {"~WRL0001.TMP", false}, {"~x.tmp", false}, {"~notes.txt", true},
        {"a~$b.docx", true},      {"~.tmpx", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path(std::string("src/") + c.name);
        testsupport::WriteFile(path, "data");
        engine.calls.clear();
        EXPECT_EQ(engine.IncrementalBackup(Take(path, eFCTChanged), nullptr), c.processed);
        EXPECT_EQ(engine.calls.empty(), !c.processed);
        EXPECT_EQ(Drain().size(), c.processed ? 1u : 0u);
    }
}

TEST_F(ChangeHandling, ADeletionIsMirroredOnlyInSyncMode) {
    Local();
    const std::string path = Path("src/gone.txt");
    EXPECT_FALSE(engine.IncrementalBackup(Take(path, eFCTDeleted), nullptr));
    EXPECT_TRUE(Drain().empty());

    engine.m_pBackupProfile->syncMode = true;
    engine.calls.clear();
    EXPECT_TRUE(engine.IncrementalBackup(Take(path, eFCTDeleted), nullptr));
    EXPECT_EQ(Drain(), (std::vector<Queued>{{eActionRemoveFile, "/src/gone.txt", "/R/src/gone.txt", ""}}));
    // No compression suffix on the path of a deletion; a local backup has no cache.
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"8 " + path + " 3", "9 /R/src/gone.txt 3"}));
}

TEST_F(ChangeHandling, ANewEmptyFolderIsCreatedOnlyOnline) {
    const std::string folder = Path("src/new");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    struct Case {
        const char* name;
        uint32_t flags;
        bool encrypted;
        std::vector<Queued> queued;
        bool invalidated;
    } cases[] = {
        {"online", eEngineFlagOnline, false, {{eActionCreateDirectory, "/src/new", "/R/src/new", ""}}, true},
        {"online, encrypted", eEngineFlagOnline, true, {}, true},
        {"local", eEngineFlagLocal, false, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine.m_dwFlags = c.flags | eEngineFlagContinuous;
        engine.m_pBackupProfile->encrypted = c.encrypted;
        engine.calls.clear();
        // Only an empty folder needs an item of its own; the change lives
        // until that item ends, so the call answers it as queued.
        CHANGEITEM* change = Take(folder, eFCTNew);
        EXPECT_EQ(engine.IncrementalBackup(change, nullptr), !c.queued.empty());
        EXPECT_EQ(Drain(), c.queued);
        EXPECT_EQ(!engine.calls.empty() && engine.calls.back() == "10 /src/new", c.invalidated);
        engine.m_changeQueue.Remove(change);
    }
}

TEST_F(ChangeHandling, ANewFileIsUploadedAndCounted) {
    Online();
    const std::string path = Path("src/doc.txt");
    testsupport::WriteFile(path, "12345");
    EXPECT_TRUE(engine.IncrementalBackup(Take(path, eFCTNew), nullptr));
    EXPECT_EQ(Drain(), (std::vector<Queued>{{eActionUploadFile, "/src/doc.txt", "/R/src/doc.txt", ""}}));
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"8 " + path + " 1 suffix", "19 /R/src/doc.txt 1 2",
                                                      "9 /R/src/doc.txt 1", "12 /r/src", "20 /r/src /src 2"}));
    const ENGINESTATUS status = engine.m_status.Copy();
    EXPECT_EQ(status.i64TotalSize, 5);
    EXPECT_EQ(status.i64FilesInspected, 1);
    EXPECT_EQ(engine.Cached("/R/src/doc.txt").status, 2);
    EXPECT_EQ(engine.m_pathStatusList.Entries(), (std::vector<std::string>{path + ";2"}));
}

TEST_F(ChangeHandling, ARenameOverAnExistingCopyBecomesAPatch) {
    const std::string oldPath = Path("src/draft.txt");
    const std::string newPath = Path("src/final.txt");
    testsupport::WriteFile(newPath, "text");
    struct Case {
        const char* name;
        bool replacesCopy, remoteExists;
        Queued queued;
    } cases[] = {
        {"target stored already", true, true, {eActionPatchFile, "/src/final.txt", "/R/src/final.txt", "/R/src/final.txt"}},
        {"target not stored", true, false,
         {eActionRenameFile, "/src/final.txt", "/R/src/draft.txt", "/R/src/final.txt"}},
        {"no earlier copy", false, false,
         {eActionUploadFile, "/src/final.txt", "/R/src/final.txt", "/R/src/final.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Local();
        engine.replacesCopy = c.replacesCopy;
        engine.remoteExists = c.remoteExists;
        engine.calls.clear();
        CHANGEITEM* change = Take(oldPath, eFCTRenamed, newPath);
        EXPECT_TRUE(engine.IncrementalBackup(change, nullptr));
        EXPECT_EQ(Drain(), (std::vector<Queued>{c.queued}));
        engine.m_changeQueue.Remove(change);
        // The old path's remote path keeps the suffix rules of a rename.
        ASSERT_GE(engine.calls.size(), 3u);
        EXPECT_EQ(engine.calls[0], "8 " + oldPath + " 4");
        EXPECT_EQ(engine.calls[2], "8 " + newPath + " 4");
    }
}

TEST_F(ChangeHandling, AnOnlineRenameLooksUpItsTargetAsNew) {
    Online();
    const std::string oldPath = Path("src/a.txt");
    const std::string newPath = Path("src/b.txt");
    testsupport::WriteFile(newPath, "text");
    CHANGEITEM* change = Take(oldPath, eFCTRenamed, newPath);
    EXPECT_TRUE(engine.IncrementalBackup(change, nullptr));
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"8 " + oldPath + " 4", "19 /R/src/a.txt 4 2",
                                                      "9 /R/src/a.txt 4", "8 " + newPath + " 4",
                                                      "19 /R/src/b.txt 1 2"}));
    EXPECT_EQ(change->changeType, eFCTRenamed);
    EXPECT_EQ(engine.m_pathStatusList.Entries(), (std::vector<std::string>{newPath + ";2"}));
}

TEST_F(ChangeHandling, FinishingARenameRecordsBothPathsAndSettlesTheChange) {
    Online();
    const std::string oldPath = Path("src/a.txt");
    const std::string newPath = Path("src/b.txt");
    testsupport::WriteFile(newPath, "text");
    engine.replacesCopy = true;
    ASSERT_TRUE(engine.IncrementalBackup(Take(oldPath, eFCTRenamed, newPath), nullptr));
    BACKUPITEM* item = nullptr;
    ASSERT_TRUE(engine.m_queue.GetNextItem(item));
    ASSERT_EQ(item->action, eActionRenameFile);
    engine.calls.clear();
    EXPECT_TRUE(engine.FinishChangeItem(item, true));
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"17 /R/src/a.txt /R/src/b.txt 1 ok"}));
    EXPECT_EQ(engine.m_queue.Count(), 0);
    EXPECT_EQ(engine.m_changeQueue.Count(), 0);
    EXPECT_EQ(engine.m_pathStatusList.Entries(), (std::vector<std::string>{newPath + ";2", newPath + ";1"}));
}

TEST_F(ChangeHandling, AnItemNotFromAChangeIsOnlyRemoved) {
    Online();
    BACKUPITEM plain;
    plain.localPath = Path("src/x");
    plain.action = eActionUploadFile;
    ASSERT_TRUE(engine.m_queue.AddItem(plain));
    BACKUPITEM* item = nullptr;
    ASSERT_TRUE(engine.m_queue.GetNextItem(item));
    EXPECT_FALSE(engine.FinishChangeItem(item, true));
    EXPECT_EQ(engine.m_queue.Count(), 0);
    EXPECT_TRUE(engine.calls.empty());
}

TEST_F(ChangeHandling, AMissingPathOrARefusedOneProducesNoWork) {
    Online();
    EXPECT_FALSE(engine.IncrementalBackup(Take(Path("src/none"), eFCTChanged), nullptr));
    EXPECT_TRUE(engine.calls.empty());
    testsupport::WriteFile(Path("src/there"), "x");
    engine.processable = false;
    EXPECT_FALSE(engine.IncrementalBackup(Take(Path("src/there"), eFCTChanged), nullptr));
    EXPECT_TRUE(Drain().empty());
}
