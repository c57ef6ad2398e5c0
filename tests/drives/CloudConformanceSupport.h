// What the cloud drives' conformance adapters share: one destination per
// scratch folder, the small listing pages of the fakes, the drive calls
// behind the common operations and the owner's answers mapped onto the
// cloud callback codes. A service's adapter adds how its store is read and
// planted and how its faults are made.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "DriveConformance.h"
#include "drives/GenericDrive.h"

namespace drivetest {

// Entries of one listing page of the services' fakes: a folder of a few
// entries spans several.
constexpr int kCloudPageSize = 5;

// The destination that drives made from one scratch folder share (the
// threads of one engine); it lives while one of them does. setUp runs once,
// on a new one.
template <class Destination>
std::shared_ptr<Destination> SharedPerScratch(const std::string& scratch,
                                              const std::function<void(Destination&)>& setUp = {}) {
    static std::mutex lock;
    static std::map<std::string, std::weak_ptr<Destination>> destinations;
    std::lock_guard<std::mutex> guard(lock);
    std::shared_ptr<Destination> destination = destinations[scratch].lock();
    if (!destination) {
        destination = std::make_shared<Destination>();
        if (setUp) setUp(*destination);
        destinations[scratch] = destination;
    }
    return destination;
}

// Where a fault that strikes after some bytes falls when they travel in
// pieces of one size: the piece (counted from 1) and the bytes of it that go.
struct PieceCut {
    int nth;
    size_t rest;
};

inline PieceCut CutAfter(int64_t afterBytes, int64_t piece) {
    return {static_cast<int>(afterBytes / piece) + 1, static_cast<size_t>(afterBytes % piece)};
}

// A file's bytes in a fake service's store, read past the drive; a folder
// or a missing path has none.
template <class Store>
bool ReadStoredFile(Store& store, const std::string& path, std::string& bytes) {
    const auto item = store.Get(path);
    if (!item || item->folder) return false;
    bytes = item->bytes;
    return true;
}

class CloudDriveUnderTest : public DriveUnderTest {
public:
    bool CreateDirectory(const std::string& path, const std::string& realName) override {
        return Drive().CreateDirectory(path, realName);
    }
    bool List(const std::string& path, std::vector<ListedEntry>& entries) override {
        DriveItemList items;
        const bool ok = Drive().ListDirectory(path, items, 0, false);
        entries.clear();
        for (const DRIVEITEM& item : items) entries.push_back({item.name, item.realname, item.directory, item.filesize});
        return ok;
    }
    bool Upload(const std::string& path, const std::string& local) override {
        m_attempt = 0;
        return Drive().UploadFile(path, local, 0, false, 0, true, 0);
    }
    bool Download(const std::string& path, const std::string& local) override {
        return Drive().DownloadFile(path, local, false, true);
    }
    bool RenameDirectory(const std::string& path, const std::string& newName) override {
        return Drive().RenameDirectory(path, newName);
    }
    bool DeleteFile(const std::string& path) override { return Drive().DeleteFile(path, 0); }
    bool DeleteDirectory(const std::string& path) override { return Drive().DeleteDirectory(path, 0); }
    int LastError() override { return Drive().GetLastDriveError(); }

    void SetOwner(OwnerScript script) override { m_script = std::move(script); }

    int NotFoundError() const override { return eDriveNotFound; }
    int WrongKeyError() const override { return eDriveWrongKey; }
    int SourceChangedError() const override { return eDriveSourceChanged; }
    bool KeepsModificationTime() const override { return false; }
    bool MissingFolderListsEmpty() const override { return false; }
    int ChunkSize() const override { return CGenericDrive::kTransferChunkSize; }
    bool EncryptsNames() const override { return true; }
    int ListingPageSize() const override { return kCloudPageSize; }

protected:
    // cancelCode: what the drive takes as "stop" before a block.
    explicit CloudDriveUnderTest(int cancelCode) : m_cancelCode(cancelCode) {}

    virtual CGenericDrive& Drive() = 0;

    // The drive's callback and its context, for the drive of this adapter.
    static int OwnerCallback(int code, unsigned lo, int hi, void* context) {
        auto* self = static_cast<CloudDriveUnderTest*>(context);
        switch (code) {
            case eDriveTransferPosition:
                return self->m_script.onBlock && self->m_script.onBlock(JoinDriveValue(lo, hi)) == OwnerAnswer::Cancel
                           ? self->m_cancelCode
                           : 0;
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
    void* OwnerContext() { return this; }
    void AnswerFor(CGenericDrive& drive) {
        drive.m_pfnCallback = &CloudDriveUnderTest::OwnerCallback;
        drive.m_pCallbackContext = OwnerContext();
    }

private:
    const int m_cancelCode;
    OwnerScript m_script;
    int m_attempt = 0;
};

// The suite's factory for an adapter made from a DriveSetup.
template <class Adapter>
DriveFactory CloudFactory(const std::string& name) {
    return DriveFactory{name, [](const DriveSetup& setup) -> std::unique_ptr<DriveUnderTest> {
                            return std::make_unique<Adapter>(setup);
                        }};
}

}  // namespace drivetest
