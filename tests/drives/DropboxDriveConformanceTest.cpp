// The Dropbox drive as a member of the drive conformance suite, on the
// service's fake: the adapter reads and plants the fake's store, and the
// suite's faults are the fake's scripted faults.
#include "CloudConformanceSupport.h"
#include "DropboxTestSupport.h"

namespace drivetest {
namespace {

using fakecloud::Fault;

// Lets the shared suite drive a real CDropboxDrive against a fake Dropbox service. The suite's
// uploads and listings go through the drive, while ReadStored and PlantStored reach the fake's
// store directly, and injected faults are scripted on its server until ClearFaults. The service is
// obtained per scratch folder, so it must exist before the drive made from it.
class DropboxUnderTest : public CloudDriveUnderTest {
public:
    explicit DropboxUnderTest(const DriveSetup& setup)
        : CloudDriveUnderTest(1),
          m_service(SharedPerScratch<DropboxService>(
              setup.scratch, [](DropboxService& service) { service.Dropbox().SetPageSize(kCloudPageSize); })),
          m_drive(m_service->MakeDrive(setup.compress, setup.key)) {
        AnswerFor(*m_drive);
    }

    bool ReadStored(const std::string& path, std::string& bytes) override {
        return ReadStoredFile(m_service->Store(), path, bytes);
    }
    bool PlantStored(const std::string& path, const std::string& bytes) override {
        m_service->Plant(path, bytes);
        return true;
    }

    // Unqualified Fault means the fake's class here, so the suite's enum needs its namespace.
    bool InjectFault(drivetest::Fault where, int64_t afterBytes) override {
        auto& server = m_service->Server();
        // The cut is split into nth, which picks the request to hit, and rest, the cut point
        // handed to the fault.
        const PieceCut cut = CutAfter(afterBytes, ChunkSize());
        switch (where) {
            case drivetest::Fault::Upload:
                server.AddFault(EndpointHost::DropboxContent, Fault::CutRequest(cut.rest)
                                                                  .On("POST", "/2/files/upload_session/append_v2")
                                                                  .Nth(cut.nth)
                                                                  .Times(-1));
                return true;
            case drivetest::Fault::Download:
                server.AddFault(EndpointHost::DropboxContent,
                                Fault::CutBody(cut.rest).On("POST", "/2/files/download").Nth(cut.nth).Times(-1));
                return true;
            case drivetest::Fault::Listing:
                // Fails the listing call itself, so afterBytes plays no part.
                server.AddFault(EndpointHost::DropboxApi, Fault::Drop().On("POST", "/2/files/list_folder").Times(-1));
                return true;
        }
        // Reached only for a value the switch has no case for.
        return false;
    }
    void ClearFaults() override { m_service->Server().ClearFaults(); }

protected:
    CGenericDrive& Drive() override { return *m_drive; }

private:
    // Declared before the drive, so it is initialised first and released last.
    std::shared_ptr<DropboxService> m_service;
    std::unique_ptr<CDropboxDrive> m_drive;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Dropbox, DriveConformance, ::testing::Values(CloudFactory<DropboxUnderTest>("Dropbox")),
                         DriveFactoryName);

}  // namespace drivetest
