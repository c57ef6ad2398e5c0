// The in-memory cloud drive of the engine tests as a member of the drive
// conformance suite, so that it behaves as the drives it stands for.
#include "CloudConformanceSupport.h"
#include "support/FakeCloudDrive.h"

namespace drivetest {
namespace {

using fakedrive::FakeCloudDrive;
using fakedrive::FakeCloudStore;
using fakedrive::FakeOp;

class FakeCloudUnderTest : public CloudDriveUnderTest {
public:
    // Code 101 before each chunk (and once after the last) stops the
    // transfer with -1; 104 is a source that cannot be opened, and a chunk
    // lost to the network (102) is given up.
    explicit FakeCloudUnderTest(const DriveSetup& setup)
        : CloudDriveUnderTest(-1), m_store(SharedPerScratch<FakeCloudStore>(setup.scratch)), m_drive(m_store) {
        m_drive.m_bCompress = setup.compress;
        m_drive.SetKey(setup.key);
        AnswerFor(m_drive);
    }

    bool ReadStored(const std::string& path, std::string& bytes) override { return m_store->GetStored(path, bytes); }
    bool PlantStored(const std::string& path, const std::string& bytes) override {
        return m_store->PutStored(path, bytes);
    }

    bool InjectFault(Fault where, int64_t afterBytes) override {
        const FakeOp op = where == Fault::Upload ? FakeOp::Upload : where == Fault::Download ? FakeOp::Download
                                                                                             : FakeOp::List;
        m_store->Fail(op, eDriveNetwork, 1, std::string(), afterBytes);
        return true;
    }
    void ClearFaults() override { m_store->ClearFaults(); }

    int ChunkSize() const override { return m_store->chunkSize; }
    // The fake lists a folder in one answer.
    int ListingPageSize() const override { return 50; }

protected:
    CGenericDrive& Drive() override { return m_drive; }

private:
    std::shared_ptr<FakeCloudStore> m_store;
    FakeCloudDrive m_drive;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(FakeCloud, DriveConformance, ::testing::Values(CloudFactory<FakeCloudUnderTest>("FakeCloud")),
                         DriveFactoryName);

}  // namespace drivetest
