// What one processing thread of the local engine leaves for another.
#include <thread>

#include "engines/core/ChangeItem.h"
#include "engines/local/LocalEngineTestSupport.h"

using namespace localtest;

namespace {

// The failing thread's drive callback: passes each report to the engine and,
// right after the first file-access report, has a second processing thread
// carry out an item of its own to the end, before the failing copy reads
// why it failed.
struct InterleavingHook {
    CBackupLocal* engine;
    CLocalDrive* otherDrive;
    BACKUPITEM* other;
    bool otherOk = false;
    int accessReports = 0;

    static int Call(int code, unsigned lo, int hi, void* context) {
        auto* self = static_cast<InterleavingHook*>(context);
        const int answer = CBackupLocal::SendHideProgress(code, lo, hi, self->engine);
        if (code == eLocalDriveFileAccessError && self->accessReports++ == 0) {
            std::thread second([self] { self->otherOk = self->engine->ProcessItem(*self->otherDrive, self->other); });
            second.join();
        }
        return answer;
    }
};

}  // namespace

// A change whose source cannot be read fails with the error its own drive
// reported, however the other processing threads go on meanwhile, so the
// change is tried again later instead of being dropped.
TEST_F(LocalEngineTest, AFailedChangeKeepsItsAccessErrorWhileAnotherThreadEndsAnItem) {
    Put("other.txt", "other");
    ASSERT_TRUE(CreateDirectoryTree(Backup(), false));
    auto engine = MakeEngine();

    CHANGEITEM seed;
    seed.path = Src() + "/gone.txt";
    seed.changeType = eFCTChanged;
    ASSERT_TRUE(engine->m_changeQueue.AddChanges({seed}));
    CHANGEITEM* change = nullptr;
    ASSERT_TRUE(engine->m_changeQueue.GetNextChange(change));
    BACKUPITEM failing;
    failing.localPath = seed.path;
    failing.remotePath = "/src/gone.txt";
    failing.action = eActionUploadFile;
    failing.fromChange = true;
    failing.change = change;
    ASSERT_TRUE(engine->AddDataToProcess(&failing, nullptr, eFCTChanged));
    BACKUPITEM* queued = nullptr;
    ASSERT_TRUE(engine->m_queue.GetNextItem(queued));

    BACKUPITEM other;
    other.localPath = Src() + "/other.txt";
    other.remotePath = "/src/other.txt";
    other.action = eActionUploadFile;
    other.size = 5;
    auto otherDrive = Reader();
    otherDrive->SetCallback(&CBackupLocal::SendHideProgress, engine.get());
    InterleavingHook hook{engine.get(), otherDrive.get(), &other};
    auto drive = Reader();
    drive->SetCallback(&InterleavingHook::Call, &hook);

    EXPECT_FALSE(engine->ProcessItem(*drive, queued));
    EXPECT_EQ(hook.accessReports, 1);
    EXPECT_TRUE(hook.otherOk);
    EXPECT_EQ(ReadFile(Backup() + "/src/other.txt"), "other");
    // Still queued, held back for its first counted retry.
    ASSERT_EQ(engine->m_changeQueue.Count(), 1);
    EXPECT_EQ(change->retryCount, 1);
    EXPECT_TRUE(change->notBefore);
    EXPECT_FALSE(change->taken);
}
