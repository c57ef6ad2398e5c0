// The Google Drive drive as a member of the drive conformance suite: drives
// of one scratch folder share one fake service and one path-to-id map (the
// threads of one engine), with lookups by title on.
#include <map>
#include <memory>
#include <mutex>

#include "DriveConformance.h"
#include "GoogleDriveTestSupport.h"

namespace drivetest {
namespace {

// The service and map that drives of one scratch folder share; it lives
// while one of them does.
struct SharedDestination {
    gdrivetest::GoogleService service;
    CPathIdMap map;
};

std::shared_ptr<SharedDestination> DestinationFor(const std::string& scratch) {
    static std::mutex lock;
    static std::map<std::string, std::weak_ptr<SharedDestination>> destinations;
    std::lock_guard<std::mutex> guard(lock);
    std::shared_ptr<SharedDestination> destination = destinations[scratch].lock();
    if (!destination) {
        destination = std::make_shared<SharedDestination>();
        // Small pages, so that listings of a few entries span several.
        destination->service.google->SetPageSize(5);
        destinations[scratch] = destination;
    }
    return destination;
}

class GoogleUnderTest : public DriveUnderTest {
public:
    explicit GoogleUnderTest(const DriveSetup& setup) : m_destination(DestinationFor(setup.scratch)) {
        gdrivetest::DriveOptions options;
        options.map = &m_destination->map;
        options.lookups = true;
        options.compress = setup.compress;
        options.key = setup.key;
        options.callback = &GoogleUnderTest::Callback;
        options.context = this;
        m_drive = gdrivetest::MakeGoogleDrive(options);
        // As a backup's feeding thread does before its first upload.
        EXPECT_TRUE(m_drive->InitRootFolder());
    }
    ~GoogleUnderTest() override { ClearFaults(); }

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
        const auto item = m_destination->service.At(path);
        if (!item) return false;
        bytes = item->bytes;
        return true;
    }
    bool PlantStored(const std::string& path, const std::string& bytes) override {
        return !m_destination->service.Plant(path, bytes).empty();
    }

    void SetOwner(OwnerScript script) override { m_script = std::move(script); }
    bool InjectFault(Fault where, int64_t afterBytes) override {
        fakecloud::FakeServer& fake = *m_destination->service.fake;
        const int64_t chunk = ChunkSize();
        switch (where) {
            case drivetest::Fault::Upload:
                // Every piece from the one holding that byte on is cut, so
                // that retries and session queries cannot mend it.
                fake.AddFault(EndpointHost::GoogleApi,
                              fakecloud::Fault::CutRequest(static_cast<size_t>(afterBytes % chunk))
                                  .On("PUT", "/upload/drive/v2/files")
                                  .Nth(static_cast<int>(afterBytes / chunk) + 1)
                                  .Times(-1));
                return true;
            case drivetest::Fault::Download:
                fake.AddFault(EndpointHost::GoogleApi, fakecloud::Fault::CutBody(static_cast<size_t>(afterBytes % chunk))
                                                           .On("GET", "/download/.*")
                                                           .Nth(static_cast<int>(afterBytes / chunk) + 1)
                                                           .Times(-1));
                return true;
            case drivetest::Fault::Listing:
                fake.AddFault(EndpointHost::GoogleApi, fakecloud::Fault::Status(500).On("GET", ".*/children").Times(-1));
                return true;
        }
        return false;
    }
    void ClearFaults() override { m_destination->service.fake->ClearFaults(); }

    int NotFoundError() const override { return eDriveNotFound; }
    int WrongKeyError() const override { return eDriveWrongKey; }
    bool KeepsModificationTime() const override { return false; }
    bool MissingFolderListsEmpty() const override { return false; }
    int ChunkSize() const override { return CGenericDrive::kTransferChunkSize; }
    bool EncryptsNames() const override { return true; }
    int ListingPageSize() const override { return 5; }

private:
    static int Callback(int code, unsigned lo, int hi, void* context) {
        auto* self = static_cast<GoogleUnderTest*>(context);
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

    std::shared_ptr<SharedDestination> m_destination;
    std::unique_ptr<CGoogleDrive> m_drive;
    OwnerScript m_script;
    int m_attempt = 0;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Google, DriveConformance,
                         ::testing::Values(DriveFactory{"GoogleDrive",
                                                        [](const DriveSetup& setup) -> std::unique_ptr<DriveUnderTest> {
                                                            return std::make_unique<GoogleUnderTest>(setup);
                                                        }}),
                         DriveFactoryName);

}  // namespace drivetest
