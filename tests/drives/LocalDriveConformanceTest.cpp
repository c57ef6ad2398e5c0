// The local-folder drive as the first member of the drive conformance suite.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "DriveConformance.h"
#include "LocalDriveFixture.h"
#include "core/Utils.h"
#include "drives/LocalDrive.h"
#include "drives/LocalFs.h"

using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// The local drive's transport is the file system. A fault is made by
// failing the writes into the temporary file of a copy once a byte budget
// is spent (-1: no fault), or the next read of a folder.
std::atomic<int64_t> g_writeBudget{-1};
std::atomic<bool> g_failNextReaddir{false};

bool IsCopyInProgress(int fd) {
    char link[PATH_MAX] = {};
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(self.c_str(), link, sizeof link - 1);
    if (n <= 0) return false;
    const std::string path(link, static_cast<size_t>(n));
    const std::string name = path.substr(path.rfind('/') + 1);
    // A named temporary file, or one without a name ("/folder/#123 (deleted)").
    static constexpr std::string_view kUnnamed = " (deleted)";
    return localfs::IsTempFileName(name) ||
           (name.size() > kUnnamed.size() && name[0] == '#' &&
            name.compare(name.size() - kUnnamed.size(), kUnnamed.size(), kUnnamed) == 0);
}

}  // namespace

// Every write and readdir of the test program passes through here; the
// writes into copies are counted while a test asks for it.
extern "C" ssize_t write(int fd, const void* bytes, size_t count) {
    using Real = ssize_t (*)(int, const void*, size_t);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "write"));
    const int64_t budget = g_writeBudget.load();
    const bool counting = localdrivetest::CopyWrites().counting.load();
    if (budget < 0 && !counting) return real(fd, bytes, count);
    const bool copy = IsCopyInProgress(fd);
    if (copy && counting) ++localdrivetest::CopyWrites().calls;
    if (budget < 0 || !copy) return real(fd, bytes, count);
    if (budget == 0) {
        g_writeBudget = -1;  // one failure per fault
        errno = EIO;
        return -1;
    }
    const ssize_t written = real(fd, bytes, std::min<size_t>(count, static_cast<size_t>(budget)));
    if (written > 0) g_writeBudget -= written;
    return written;
}

extern "C" struct dirent* readdir(DIR* folder) {
    using Real = struct dirent* (*)(DIR*);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "readdir"));
    if (g_failNextReaddir.exchange(false)) {
        errno = EIO;
        return nullptr;
    }
    return real(folder);
}

namespace drivetest {
namespace {

class LocalUnderTest : public DriveUnderTest {
public:
    explicit LocalUnderTest(const DriveSetup& setup) : m_root(setup.scratch + "/backup") {
        ::mkdir(m_root.c_str(), 0755);
        m_drive.SetRoot(m_root);
        m_drive.SetCompress(setup.compress);
        m_drive.SetKey(setup.key);
        m_drive.SetCallback(&LocalUnderTest::Callback, this);
    }
    ~LocalUnderTest() override { ClearFaults(); }

    bool CreateDirectory(const std::string& path, const std::string& realName) override {
        return m_drive.CreateDirectory(path, realName);
    }
    bool List(const std::string& path, std::vector<ListedEntry>& entries) override {
        LocalItemList items;
        const bool ok = m_drive.ListDirectory(path, items);
        entries.clear();
        for (const LOCALITEM& item : items) entries.push_back({item.name, item.realname, item.directory, item.filesize});
        return ok;
    }
    bool Upload(const std::string& path, const std::string& local) override {
        m_downloading = false;
        m_position = 0;
        m_attempt = 0;
        return m_drive.PutFile(path, local, false, false);
    }
    bool Download(const std::string& path, const std::string& local) override {
        m_downloading = true;
        const bool ok = m_drive.GetFile(path, local);
        m_downloading = false;
        return ok;
    }
    bool RenameDirectory(const std::string& path, const std::string& newName) override {
        const std::string parent = GetParentPath(path);
        return m_drive.RenameDirectory(path, (parent == "/" ? "" : parent) + "/" + newName);
    }
    bool DeleteFile(const std::string& path) override { return m_drive.Delete(path, false, false); }
    bool DeleteDirectory(const std::string& path) override { return m_drive.Delete(path, false, false); }
    int LastError() override { return m_drive.GetLastDriveError(); }

    bool ReadStored(const std::string& path, std::string& bytes) override {
        struct stat st {};
        if (::stat((m_root + path).c_str(), &st) != 0) return false;
        bytes = ReadFile(m_root + path);
        return true;
    }
    bool PlantStored(const std::string& path, const std::string& bytes) override {
        for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
            ::mkdir((m_root + path.substr(0, at)).c_str(), 0755);
        WriteFile(m_root + path, bytes);
        return true;
    }

    void SetOwner(OwnerScript script) override { m_script = std::move(script); }
    bool InjectFault(Fault where, int64_t afterBytes) override {
        if (where == Fault::Listing) g_failNextReaddir = true;
        else g_writeBudget = afterBytes;
        return true;
    }
    void ClearFaults() override {
        g_writeBudget = -1;
        g_failNextReaddir = false;
    }

    int NotFoundError() const override { return eLocalDriveNotFound; }
    int WrongKeyError() const override { return eLocalDriveWrongKey; }
    int SourceChangedError() const override { return eLocalDriveSourceChanged; }
    bool KeepsModificationTime() const override { return true; }
    bool MissingFolderListsEmpty() const override { return true; }
    int ChunkSize() const override { return 65536; }
    bool EncryptsNames() const override { return true; }
    // A folder read hands out its names in buffers of about this many.
    int ListingPageSize() const override { return 600; }

private:
    // Codes 200 (before a block of a copy into the backup), 201 (bytes so
    // far; before a block of a restore) and 202 (a source cannot be opened).
    static int Callback(int code, unsigned lo, int hi, void* context) {
        auto* self = static_cast<LocalUnderTest*>(context);
        const int64_t value = JoinDriveValue(lo, hi);
        const auto block = [&](int64_t position) {
            return self->m_script.onBlock ? self->m_script.onBlock(position) : OwnerAnswer::GoOn;
        };
        switch (code) {
            case eLocalDriveGoOn: return block(self->m_position) == OwnerAnswer::Cancel ? -1 : 0;
            case eLocalDrivePosition:
                self->m_position = value;
                return self->m_downloading && block(value) == OwnerAnswer::Cancel ? 1 : 0;
            case eLocalDriveFileAccessError: {
                const OwnerAnswer answer = self->m_script.onAccessError ? self->m_script.onAccessError(++self->m_attempt)
                                                                        : OwnerAnswer::Cancel;
                if (answer == OwnerAnswer::Retry) return eFileAccessRetry;
                if (answer == OwnerAnswer::Skip) return eFileAccessGiveUp;
                return 0;
            }
            default: return 0;
        }
    }

    std::string m_root;
    CLocalDrive m_drive;
    OwnerScript m_script;
    bool m_downloading = false;
    int64_t m_position = 0;
    int m_attempt = 0;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Local, DriveConformance,
                         ::testing::Values(DriveFactory{"LocalFolder",
                                                        [](const DriveSetup& setup) -> std::unique_ptr<DriveUnderTest> {
                                                            return std::make_unique<LocalUnderTest>(setup);
                                                        }}),
                         DriveFactoryName);

}  // namespace drivetest
