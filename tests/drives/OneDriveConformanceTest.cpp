// The OneDrive drive as a member of the drive conformance suite: drives of
// one scratch folder share one fake service, whose small listing pages make
// a folder of a few entries span several.
#include "CloudConformanceSupport.h"
#include "OneDriveTestSupport.h"

namespace drivetest {
namespace {

using onedrivetest::OneDriveService;

// What one upload session's fragments carry: three 320 KiB units of each
// 1 MiB chunk, the rest held back for the next.
constexpr int64_t kFragment = 3 * fakecloud::FakeOneDrive::kFragmentUnit;

class OneDriveUnderTest : public CloudDriveUnderTest {
public:
    explicit OneDriveUnderTest(const DriveSetup& setup)
        : CloudDriveUnderTest(1),
          m_service(SharedPerScratch<OneDriveService>(
              setup.scratch, [](OneDriveService& service) { service.onedrive->SetPageSize(kCloudPageSize); })) {
        onedrivetest::DriveOptions options;
        options.compress = setup.compress;
        options.key = setup.key;
        options.callback = &OneDriveUnderTest::OwnerCallback;
        options.context = OwnerContext();
        m_drive = onedrivetest::MakeOneDrive(options);
    }
    ~OneDriveUnderTest() override { ClearFaults(); }

    bool ReadStored(const std::string& path, std::string& bytes) override {
        return ReadStoredFile(m_service->Store(), path, bytes);
    }
    bool PlantStored(const std::string& path, const std::string& bytes) override {
        m_service->Plant(path, bytes);
        return true;
    }

    bool InjectFault(Fault where, int64_t afterBytes) override {
        fakecloud::FakeServer& fake = *m_service->fake;
        switch (where) {
            case drivetest::Fault::Upload: {
                // Every fragment from the one holding that byte on is cut, so
                // that the session's recovery cannot mend it.
                const PieceCut cut = CutAfter(afterBytes, kFragment);
                fake.AddFault(EndpointHost::OneDriveApi, fakecloud::Fault::CutRequest(cut.rest)
                                                             .On("PUT", "/upload/sessions/.*")
                                                             .Nth(cut.nth)
                                                             .Times(-1));
                return true;
            }
            case drivetest::Fault::Download: {
                const PieceCut cut = CutAfter(afterBytes, ChunkSize());
                fake.AddFault(EndpointHost::OneDriveApi,
                              fakecloud::Fault::CutBody(cut.rest).On("GET", "/download/.*").Nth(cut.nth).Times(-1));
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

protected:
    CGenericDrive& Drive() override { return *m_drive; }

private:
    std::shared_ptr<OneDriveService> m_service;
    std::unique_ptr<COneDrive> m_drive;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(OneDrive, DriveConformance, ::testing::Values(CloudFactory<OneDriveUnderTest>("OneDrive")),
                         DriveFactoryName);

}  // namespace drivetest
