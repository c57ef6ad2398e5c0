// One set of behaviours that every destination drive shows, run over a
// drive factory. A drive joins by giving an adapter (DriveUnderTest) and
// instantiating the suite:
//
//   INSTANTIATE_TEST_SUITE_P(Dropbox, DriveConformance,
//                            ::testing::Values(DriveFactory{"Dropbox", &MakeDropboxUnderTest}),
//                            DriveFactoryName);
//
// Paths are the drive's relative paths ("/" and names joined by "/"); the
// suite picks stored names itself (file001, dir001, "<name>.gz") as the
// backup layout says.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace drivetest {

// How the drive under test is set up.
struct DriveSetup {
    std::string scratch;           // a private temporary folder the adapter may use
    bool compress = false;
    const uint8_t* key = nullptr;  // 32 bytes, or null for a backup without a key
};

struct ListedEntry {
    std::string name;
    std::string realname;
    bool directory = false;
    int64_t size = 0;
};

// The drive behind the common operations.
class DriveUnderTest {
public:
    virtual ~DriveUnderTest() = default;

    // A folder with its real name (its "index" record with a key).
    virtual bool CreateDirectory(const std::string& path, const std::string& realName) = 0;
    virtual bool List(const std::string& path, std::vector<ListedEntry>& entries) = 0;
    // A local file stored at path through the drive's chain.
    virtual bool Upload(const std::string& path, const std::string& local) = 0;
    virtual bool Download(const std::string& path, const std::string& local) = 0;
    // Gives the folder at path the real name newName.
    virtual bool RenameDirectory(const std::string& path, const std::string& newName) = 0;
    virtual bool DeleteFile(const std::string& path) = 0;
    virtual bool DeleteDirectory(const std::string& path) = 0;
    virtual int LastError() = 0;

    // The bytes the destination holds at path, read past the drive.
    virtual bool ReadStored(const std::string& path, std::string& bytes) = 0;
    // Puts bytes at path past the drive (a service file, a planted header).
    virtual bool PlantStored(const std::string& path, const std::string& bytes) = 0;

    // The drive's own codes and ways.
    virtual int NotFoundError() const = 0;
    virtual int WrongKeyError() const = 0;
    // A download carries the stored copy's modification time, which is the source's.
    virtual bool KeepsModificationTime() const = 0;
    // Listing a folder that does not exist succeeds with nothing in it
    // (otherwise it fails with NotFoundError()).
    virtual bool MissingFolderListsEmpty() const = 0;
};

struct DriveFactory {
    std::string name;
    // A drive over one destination: drives made from the same scratch
    // folder see the same backup.
    std::function<std::unique_ptr<DriveUnderTest>(const DriveSetup&)> make;
};

// Test names show the drive, not the factory's bytes.
inline void PrintTo(const DriveFactory& factory, std::ostream* os) { *os << factory.name; }

inline std::string DriveFactoryName(const ::testing::TestParamInfo<DriveFactory>& info) { return info.param.name; }

class DriveConformance : public ::testing::TestWithParam<DriveFactory> {
protected:
    std::unique_ptr<DriveUnderTest> Make(bool compress, const uint8_t* key) {
        DriveSetup setup;
        setup.scratch = m_scratch.path();
        setup.compress = compress;
        setup.key = key;
        return GetParam().make(setup);
    }
    std::string Local(const std::string& name) { return m_local / name; }

    testsupport::TempDir m_scratch;
    testsupport::TempDir m_local;
};

}  // namespace drivetest
