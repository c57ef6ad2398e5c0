// The in-memory cloud drive of the engine tests as a member of the drive
// conformance suite, so that it behaves as the drives it stands for.
#include <map>
#include <mutex>

#include "DriveConformance.h"
#include "support/FakeCloudDrive.h"

namespace drivetest {
namespace {

using fakedrive::FakeCloudDrive;
using fakedrive::FakeCloudStore;
using fakedrive::FakeOp;

// Drives made from one scratch folder share one destination.
std::shared_ptr<FakeCloudStore> StoreOf(const std::string& scratch) {
    static std::mutex lock;
    static std::map<std::string, std::weak_ptr<FakeCloudStore>> stores;
    std::lock_guard<std::mutex> g(lock);
    std::shared_ptr<FakeCloudStore> store = stores[scratch].lock();
    if (!store) {
        store = std::make_shared<FakeCloudStore>();
        stores[scratch] = store;
    }
    return store;
}

class FakeCloudUnderTest : public DriveUnderTest {
public:
    explicit FakeCloudUnderTest(const DriveSetup& setup) : m_store(StoreOf(setup.scratch)), m_drive(m_store) {
        m_drive.m_bCompress = setup.compress;
        m_drive.SetKey(setup.key);
        m_drive.m_pfnCallback = &FakeCloudUnderTest::Callback;
        m_drive.m_pCallbackContext = this;
    }

    bool CreateDirectory(const std::string& path, const std::string& realName) override {
        return m_drive.CreateDirectory(path, realName);
    }
    bool List(const std::string& path, std::vector<ListedEntry>& entries) override {
        DriveItemList items;
        const bool ok = m_drive.ListDirectory(path, items, 0, false);
        entries.clear();
        for (const DRIVEITEM& item : items) entries.push_back({item.name, item.realname, item.directory, item.filesize});
        return ok;
    }
    bool Upload(const std::string& path, const std::string& local) override {
        m_attempt = 0;
        return m_drive.UploadFile(path, local, 0, false, 0, true, 0);
    }
    bool Download(const std::string& path, const std::string& local) override {
        return m_drive.DownloadFile(path, local, false, true);
    }
    bool RenameDirectory(const std::string& path, const std::string& newName) override {
        return m_drive.RenameDirectory(path, newName);
    }
    bool DeleteFile(const std::string& path) override { return m_drive.DeleteFile(path, 0); }
    bool DeleteDirectory(const std::string& path) override { return m_drive.DeleteDirectory(path, 0); }
    int LastError() override { return m_drive.m_nLastError; }

    bool ReadStored(const std::string& path, std::string& bytes) override { return m_store->GetStored(path, bytes); }
    bool PlantStored(const std::string& path, const std::string& bytes) override {
        return m_store->PutStored(path, bytes);
    }

    void SetOwner(OwnerScript script) override { m_script = std::move(script); }
    bool InjectFault(Fault where, int64_t afterBytes) override {
        const FakeOp op = where == Fault::Upload ? FakeOp::Upload : where == Fault::Download ? FakeOp::Download
                                                                                             : FakeOp::List;
        m_store->Fail(op, eDriveNetwork, 1, std::string(), afterBytes);
        return true;
    }
    void ClearFaults() override { m_store->ClearFaults(); }

    int NotFoundError() const override { return eDriveNotFound; }
    int WrongKeyError() const override { return eDriveWrongKey; }
    bool KeepsModificationTime() const override { return false; }
    bool MissingFolderListsEmpty() const override { return false; }
    int ChunkSize() const override { return m_store->chunkSize; }
    bool EncryptsNames() const override { return true; }
    // The fake lists a folder in one answer.
    int ListingPageSize() const override { return 50; }

private:
    // Code 101 before each chunk (and once after the last), 104 for a source
    // that cannot be opened; a chunk lost to the network (102) is given up.
    static int Callback(int code, unsigned lo, int hi, void* context) {
        auto* self = static_cast<FakeCloudUnderTest*>(context);
        switch (code) {
        case eDriveTransferPosition:
            return self->m_script.onBlock && self->m_script.onBlock(JoinDriveValue(lo, hi)) == OwnerAnswer::Cancel
                       ? -1
                       : 0;
        case eDriveFileAccessError: {
            const OwnerAnswer answer =
                self->m_script.onAccessError ? self->m_script.onAccessError(++self->m_attempt) : OwnerAnswer::Cancel;
            if (answer == OwnerAnswer::Retry) return eFileAccessRetry;
            if (answer == OwnerAnswer::Skip) return eFileAccessGiveUp;
            return 0;
        }
        default:
            return 0;
        }
    }

    std::shared_ptr<FakeCloudStore> m_store;
    FakeCloudDrive m_drive;
    OwnerScript m_script;
    int m_attempt = 0;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(FakeCloud, DriveConformance,
                         ::testing::Values(DriveFactory{"FakeCloud",
                                                        [](const DriveSetup& setup) -> std::unique_ptr<DriveUnderTest> {
                                                            return std::make_unique<FakeCloudUnderTest>(setup);
                                                        }}),
                         DriveFactoryName);

}  // namespace drivetest
