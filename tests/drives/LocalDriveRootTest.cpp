// The backup's own folder ("<destination>/<id>") is the drive's root: a
// write makes it inside a destination that is there, and never makes a
// destination that went away.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "drives/LocalDrive.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(LocalDriveRoot, OnlyTheBackupsOwnFolderIsMadeAndOnlyInADestinationThatIsThere) {
    TempDir dir;
    fs::create_directories(dir / "work");
    WriteFile(dir / "work/a.txt", "alpha");
    const std::string destination = dir / "disk/Backups";
    const struct {
        const char* name;
        bool destinationThere;
        bool versioning;
    } cases[] = {
        {"destination there", true, false},
        {"destination there, versioned", true, true},
        {"destination gone", false, false},
        {"destination gone, versioned", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "disk");
        if (c.destinationThere) fs::create_directories(destination);
        CLocalDrive drive;
        drive.SetRoot(destination + "/P1");
        drive.SetVersioning(c.versioning);
        const std::string stored = destination + "/P1" + (c.versioning ? "/current" : "") + "/docs/a.txt";
        const struct {
            const char* name;
            std::function<bool()> write;
        } writes[] = {
            {"PutFile", [&] { return drive.PutFile("/docs/a.txt", dir / "work/a.txt", false, false); }},
            {"CreateFolder", [&] { return drive.CreateFolder("/docs"); }},
        };
        for (const auto& w : writes) {
            SCOPED_TRACE(w.name);
            const bool written = w.write();
            if (c.destinationThere) {
                EXPECT_TRUE(written);
                EXPECT_TRUE(fs::is_directory(destination + "/P1"));
                fs::remove_all(destination + "/P1");
            } else {
                EXPECT_FALSE(written);
                EXPECT_EQ(drive.GetLastDriveError(), eLocalDriveDestinationMissing);
                EXPECT_FALSE(fs::exists(dir / "disk")) << "the destination was made again";
            }
        }
        if (c.destinationThere) {
            ASSERT_TRUE(drive.PutFile("/docs/a.txt", dir / "work/a.txt", false, false));
            EXPECT_EQ(ReadFile(stored), "alpha");
        }
    }
}
