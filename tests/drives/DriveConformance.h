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
// backup layout says. What a drive differs in (chunk size, the sizes worth
// trying, names stored encrypted or in clear, listing pages, its codes and
// callbacks, how a transport fault is made) is a property of its adapter.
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

// What the owner answers to the drive's questions, in the suite's words;
// each adapter maps them onto its drive's callback codes.
enum class OwnerAnswer { GoOn, Retry, Skip, Cancel };

struct OwnerScript {
    // Before each block of an upload or a download, with the bytes of the
    // source done so far. Cancel stops the transfer.
    std::function<OwnerAnswer(int64_t position)> onBlock;
    // The local file of an upload cannot be opened (attempt counts from 1):
    // Retry opens it again, Skip and Cancel give up.
    std::function<OwnerAnswer(int attempt)> onAccessError;
};

// Where a scripted transport fault strikes.
enum class Fault {
    Upload,    // the next upload fails after the given bytes have gone
    Download,  // the next download fails after the given bytes have come
    Listing,   // the next listing fails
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
    // Puts bytes at path past the drive (a service file, a planted header),
    // making the folders on the way.
    virtual bool PlantStored(const std::string& path, const std::string& bytes) = 0;

    // The owner's answers from now on (an empty script answers GoOn).
    virtual void SetOwner(OwnerScript script) = 0;
    // Arms one transport fault; false when the drive cannot make this one.
    virtual bool InjectFault(Fault where, int64_t afterBytes) = 0;
    virtual void ClearFaults() = 0;

    // --- the drive's own codes and ways ---------------------------------
    virtual int NotFoundError() const = 0;
    virtual int WrongKeyError() const = 0;
    // The source changed while it was read, twice: nothing was stored.
    virtual int SourceChangedError() const = 0;
    // A download carries the stored copy's modification time, which is the source's.
    virtual bool KeepsModificationTime() const = 0;
    // Listing a folder that does not exist succeeds with nothing in it
    // (otherwise it fails with NotFoundError()).
    virtual bool MissingFolderListsEmpty() const = 0;
    // Bytes of the outermost chunk of the drive's chains (64 KiB local,
    // 1 MiB cloud); an encrypted chunk carries 96 bytes less plaintext.
    virtual int ChunkSize() const = 0;
    // With a key, names are stored encrypted (file001, dir001 and "index"
    // records); otherwise they stay in clear and files carry no header.
    virtual bool EncryptsNames() const = 0;
    // Entries of one page of the destination's listings; the suite lists
    // more than two pages.
    virtual int ListingPageSize() const = 0;
    // Files over 2 GiB can be sent without taking long; 0 when not cheap.
    virtual int64_t CheapLargeFileSize() const { return 0; }
    // The file sizes worth trying: around empty, one chunk and several.
    virtual std::vector<int64_t> SizesToTry() const {
        const int64_t chunk = ChunkSize();
        return {0, 1, chunk - 97, chunk - 96, chunk, chunk + 1, 3 * chunk + 7};
    }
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
