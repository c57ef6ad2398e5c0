// The OneDrive drive as a member of the drive conformance suite: drives of
// one scratch folder share one fake service, whose small listing pages make
// a folder of a few entries span several.
#include <map>
#include <memory>
#include <mutex>

#include "DriveConformance.h"
#include "OneDriveTestSupport.h"

namespace drivetest {
namespace {

std::shared_ptr<onedrivetest::OneDriveService> ServiceFor(const std::string& scratch) {
    static std::mutex lock;
    static std::map<std::string, std::weak_ptr<onedrivetest::OneDriveService>> services;
    std::lock_guard<std::mutex> guard(lock);
    std::shared_ptr<onedrivetest::OneDriveService> service = services[scratch].lock();
    if (!service) {
        service = std::make_shared<onedrivetest::OneDriveService>();
        service->onedrive->SetPageSize(5);
        services[scratch] = service;
    }
    return service;
}

// What one upload session's fragments carry: three 320 KiB units of each
// 1 MiB chunk, the rest held back for the next.
constexpr int64_t kFragment = 3 * fakecloud::FakeOneDrive::kFragmentUnit;

class OneDriveUnderTest : public DriveUnderTest {
public:
    explicit OneDriveUnderTest(const DriveSetup& setup) : m_service(ServiceFor(setup.scratch)) {
        onedrivetest::DriveOptions options;
        options.compress = setup.compress;
        options.key = setup.key;
        options.callback = &OneDriveUnderTest::Callback;
        options.context = this;
        m_drive = onedrivetest::MakeOneDrive(options);
    }
    ~OneDriveUnderTest() override { ClearFaults(); }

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
    bool InjectFault(Fault where, int64_t afterBytes) override {
        fakecloud::FakeServer& fake = *m_service->fake;
        switch (where) {
            case drivetest::Fault::Upload:
                // Every fragment from the one holding that byte on is cut, so
                // that the session's recovery cannot mend it.
                fake.AddFault(EndpointHost::OneDriveApi,
                              fakecloud::Fault::CutRequest(static_cast<size_t>(afterBytes % kFragment))
                                  .On("PUT", "/upload/sessions/.*")
                                  .Nth(static_cast<int>(afterBytes / kFragment) + 1)
                                  .Times(-1));
                return true;
            case drivetest::Fault::Download: {
                const int64_t chunk = ChunkSize();
                fake.AddFault(EndpointHost::OneDriveApi,
                              fakecloud::Fault::CutBody(static_cast<size_t>(afterBytes % chunk))
                                  .On("GET", "/download/.*")
                                  .Nth(static_cast<int>(afterBytes / chunk) + 1)
                                  .Times(-1));
                return true;
            }
            case drivetest::Fault::Listing:
                fake.AddFault(EndpointHost::OneDriveApi, fakecloud::FakeOneDrive::ServiceError(503)
                                                             .On("GET", "/v1\\.0/drive/special/approot:[^:]*")
                                                             .Times(-1));
                return true;
        }
        return false;
    }
    void ClearFaults() override { m_service->fake->ClearFaults(); }

    int NotFoundError() const override { return eDriveNotFound; }
    int WrongKeyError() const override { return eDriveWrongKey; }
    bool KeepsModificationTime() const override { return false; }
    bool MissingFolderListsEmpty() const override { return false; }
    int ChunkSize() const override { return CGenericDrive::kTransferChunkSize; }
    bool EncryptsNames() const override { return true; }
    int ListingPageSize() const override { return 5; }

private:
    static int Callback(int code, unsigned lo, int hi, void* context) {
        auto* self = static_cast<OneDriveUnderTest*>(context);
        const int64_t value = JoinDriveValue(lo, hi);
        switch (code) {
            case eDriveTransferPosition:
                return self->m_script.onBlock && self->m_script.onBlock(value) == OwnerAnswer::Cancel ? 1 : 0;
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

    std::shared_ptr<onedrivetest::OneDriveService> m_service;
    std::unique_ptr<COneDrive> m_drive;
    OwnerScript m_script;
    int m_attempt = 0;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(OneDrive, DriveConformance,
                         ::testing::Values(DriveFactory{"OneDrive",
                                                        [](const DriveSetup& setup) -> std::unique_ptr<DriveUnderTest> {
                                                            return std::make_unique<OneDriveUnderTest>(setup);
                                                        }}),
                         DriveFactoryName);

}  // namespace drivetest
