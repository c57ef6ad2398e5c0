// The Dropbox drive as a member of the drive conformance suite, on the
// service's fake: the adapter reads and plants the fake's store, and the
// suite's faults are the fake's scripted faults.
#include <map>
#include <mutex>

#include "DriveConformance.h"
#include "DropboxTestSupport.h"

namespace drivetest {
namespace {

using fakecloud::Fault;

constexpr int kChunk = CGenericDrive::kTransferChunkSize;
constexpr size_t kPageSize = 5;

// Drives made from one scratch folder share one service.
std::shared_ptr<DropboxService> ServiceFor(const std::string& scratch) {
    static std::mutex lock;
    static std::map<std::string, std::weak_ptr<DropboxService>> services;
    std::lock_guard<std::mutex> guard(lock);
    std::shared_ptr<DropboxService> service = services[scratch].lock();
    if (!service) {
        service = std::make_shared<DropboxService>();
        service->Dropbox().SetPageSize(kPageSize);
        services[scratch] = service;
    }
    return service;
}

class DropboxUnderTest : public DriveUnderTest {
public:
    explicit DropboxUnderTest(const DriveSetup& setup)
        : m_service(ServiceFor(setup.scratch)), m_drive(m_service->MakeDrive(setup.compress, setup.key)) {
        m_drive->m_pfnCallback = &DropboxUnderTest::Callback;
        m_drive->m_pCallbackContext = this;
    }

    bool CreateDirectory(const std::string& path, const std::string& realName) override {
        return m_drive->CreateDirectory(path, realName);
    }
    bool List(const std::string& path, std::vector<ListedEntry>& entries) override {
        DriveItemList items;
        const bool ok = m_drive->ListDirectory(path, items, 0, false);
        entries.clear();
        for (const DRIVEITEM& item : items) entries.push_back({item.name, item.realname, item.directory, item.filesize});
        return ok;
    }
    bool Upload(const std::string& path, const std::string& local) override {
        m_attempt = 0;
        return m_drive->UploadFile(path, local, 0, false, 0, true, 0);
    }
    bool Download(const std::string& path, const std::string& local) override {
        return m_drive->DownloadFile(path, local, false, true);
    }
    bool RenameDirectory(const std::string& path, const std::string& newName) override {
        return m_drive->RenameDirectory(path, newName);
    }
    bool DeleteFile(const std::string& path) override { return m_drive->DeleteFile(path, 0); }
    bool DeleteDirectory(const std::string& path) override { return m_drive->DeleteDirectory(path, 0); }
    int LastError() override { return m_drive->GetLastDriveError(); }

    bool ReadStored(const std::string& path, std::string& bytes) override {
        const auto item = m_service->Store().Get(path);
        if (!item || item->folder) return false;
        bytes = item->bytes;
        return true;
    }
    bool PlantStored(const std::string& path, const std::string& bytes) override {
        m_service->Plant(path, bytes);
        return true;
    }

    void SetOwner(OwnerScript script) override { m_script = std::move(script); }
    bool InjectFault(drivetest::Fault where, int64_t afterBytes) override {
        auto& server = m_service->Server();
        const int nth = static_cast<int>(afterBytes / kChunk) + 1;
        const auto rest = static_cast<size_t>(afterBytes % kChunk);
        switch (where) {
            case drivetest::Fault::Upload:
                server.AddFault(EndpointHost::DropboxContent,
                                Fault::CutRequest(rest).On("POST", "/2/files/upload_session/append_v2").Nth(nth).Times(-1));
                return true;
            case drivetest::Fault::Download:
                server.AddFault(EndpointHost::DropboxContent,
                                Fault::CutBody(rest).On("POST", "/2/files/download").Nth(nth).Times(-1));
                return true;
            case drivetest::Fault::Listing:
                server.AddFault(EndpointHost::DropboxApi, Fault::Drop().On("POST", "/2/files/list_folder").Times(-1));
                return true;
        }
        return false;
    }
    void ClearFaults() override { m_service->Server().ClearFaults(); }

    int NotFoundError() const override { return eDriveNotFound; }
    int WrongKeyError() const override { return eDriveWrongKey; }
    bool KeepsModificationTime() const override { return false; }
    bool MissingFolderListsEmpty() const override { return false; }
    int ChunkSize() const override { return kChunk; }
    bool EncryptsNames() const override { return true; }
    int ListingPageSize() const override { return static_cast<int>(kPageSize); }

private:
    static int Callback(int code, unsigned lo, int hi, void* context) {
        auto* self = static_cast<DropboxUnderTest*>(context);
        switch (code) {
            case eDriveTransferPosition:
                if (!self->m_script.onBlock) return 0;
                return self->m_script.onBlock(JoinDriveValue(lo, hi)) == OwnerAnswer::Cancel ? 1 : 0;
            case eDriveFileAccessError: {
                const OwnerAnswer answer =
                    self->m_script.onAccessError ? self->m_script.onAccessError(++self->m_attempt) : OwnerAnswer::Cancel;
                if (answer == OwnerAnswer::Retry) return eFileAccessRetry;
                if (answer == OwnerAnswer::Skip) return eFileAccessGiveUp;
                return 0;
            }
            default: return 0;  // polls go on; failed chunks are not sent again
        }
    }

    std::shared_ptr<DropboxService> m_service;
    std::unique_ptr<CDropboxDrive> m_drive;
    OwnerScript m_script;
    int m_attempt = 0;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Dropbox, DriveConformance,
                         ::testing::Values(DriveFactory{"Dropbox",
                                                        [](const DriveSetup& setup) -> std::unique_ptr<DriveUnderTest> {
                                                            return std::make_unique<DropboxUnderTest>(setup);
                                                        }}),
                         DriveFactoryName);

}  // namespace drivetest
