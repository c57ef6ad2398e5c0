// The local-folder drive as the first member of the drive conformance suite.
#include <sys/stat.h>

#include "DriveConformance.h"
#include "core/Utils.h"
#include "drives/LocalDrive.h"

using testsupport::ReadFile;
using testsupport::WriteFile;

namespace drivetest {
namespace {

class LocalUnderTest : public DriveUnderTest {
public:
    explicit LocalUnderTest(const DriveSetup& setup) : m_root(setup.scratch + "/backup") {
        ::mkdir(m_root.c_str(), 0755);
        m_drive.SetRoot(m_root);
        m_drive.SetCompress(setup.compress);
        m_drive.SetKey(setup.key);
    }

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
        return m_drive.PutFile(path, local, false, false);
    }
    bool Download(const std::string& path, const std::string& local) override { return m_drive.GetFile(path, local); }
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
        WriteFile(m_root + path, bytes);
        return true;
    }

    int NotFoundError() const override { return eLocalDriveNotFound; }
    int WrongKeyError() const override { return eLocalDriveWrongKey; }
    bool KeepsModificationTime() const override { return true; }
    bool MissingFolderListsEmpty() const override { return true; }

private:
    std::string m_root;
    CLocalDrive m_drive;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Local, DriveConformance,
                         ::testing::Values(DriveFactory{"LocalFolder",
                                                        [](const DriveSetup& setup) -> std::unique_ptr<DriveUnderTest> {
                                                            return std::make_unique<LocalUnderTest>(setup);
                                                        }}),
                         DriveFactoryName);

}  // namespace drivetest
