// The Google Drive drive as a member of the drive conformance suite: drives
// of one scratch folder share one fake service and one path-to-id map (the
// threads of one engine), with lookups by title on.
#include "CloudConformanceSupport.h"
#include "GoogleDriveTestSupport.h"

namespace drivetest {
namespace {

// The service and map that drives of one scratch folder share.
struct SharedDestination {
    gdrivetest::GoogleService service;
    CPathIdMap map;
};

class GoogleUnderTest : public CloudDriveUnderTest {
public:
    explicit GoogleUnderTest(const DriveSetup& setup)
        : CloudDriveUnderTest(1),
          m_destination(SharedPerScratch<SharedDestination>(setup.scratch, [](SharedDestination& destination) {
              destination.service.google->SetPageSize(kCloudPageSize);
          })) {
        gdrivetest::DriveOptions options;
        options.map = &m_destination->map;
        options.lookups = true;
        options.compress = setup.compress;
        options.key = setup.key;
        options.callback = &GoogleUnderTest::OwnerCallback;
        options.context = OwnerContext();
        m_drive = gdrivetest::MakeGoogleDrive(options);
        // As a backup's feeding thread does before its first upload.
        EXPECT_TRUE(m_drive->InitRootFolder());
    }
    ~GoogleUnderTest() override { ClearFaults(); }

    bool ReadStored(const std::string& path, std::string& bytes) override {
        const auto item = m_destination->service.At(path);
        if (!item) return false;
        bytes = item->bytes;
        return true;
    }
    bool PlantStored(const std::string& path, const std::string& bytes) override {
        return !m_destination->service.Plant(path, bytes).empty();
    }

    bool InjectFault(Fault where, int64_t afterBytes) override {
        fakecloud::FakeServer& fake = *m_destination->service.fake;
        const PieceCut cut = CutAfter(afterBytes, ChunkSize());
        switch (where) {
            case drivetest::Fault::Upload:
                // Every piece from the one holding that byte on is cut, so
                // that retries and session queries cannot mend it.
                fake.AddFault(EndpointHost::GoogleApi, fakecloud::Fault::CutRequest(cut.rest)
                                                           .On("PUT", "/upload/drive/v2/files")
                                                           .Nth(cut.nth)
                                                           .Times(-1));
                return true;
            case drivetest::Fault::Download:
                fake.AddFault(EndpointHost::GoogleApi,
                              fakecloud::Fault::CutBody(cut.rest).On("GET", "/download/.*").Nth(cut.nth).Times(-1));
                return true;
            case drivetest::Fault::Listing:
                fake.AddFault(EndpointHost::GoogleApi, fakecloud::Fault::Status(500).On("GET", ".*/children").Times(-1));
                return true;
        }
        return false;
    }
    void ClearFaults() override { m_destination->service.fake->ClearFaults(); }

protected:
    CGenericDrive& Drive() override { return *m_drive; }

private:
    std::shared_ptr<SharedDestination> m_destination;
    std::unique_ptr<CGoogleDrive> m_drive;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Google, DriveConformance, ::testing::Values(CloudFactory<GoogleUnderTest>("GoogleDrive")),
                         DriveFactoryName);

}  // namespace drivetest
