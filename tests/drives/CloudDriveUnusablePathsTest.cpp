// Deletes, moves and renames of paths that name no entry of their own (the
// root, an empty text, a text that is not UTF-8 and so converts to the
// root, a last part "." or "..") are refused by every cloud drive before
// anything reaches its service.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DropboxTestSupport.h"
#include "GoogleDriveTestSupport.h"
#include "OneDriveTestSupport.h"
#include "drives/PathIdMap.h"

namespace {

struct ServiceUnderTest {
    std::unique_ptr<CGenericDrive> drive;
    // Requests that change the service's tree, sent so far.
    std::function<size_t()> changes;
    // Whether "/keep/f.txt" is still stored.
    std::function<bool()> kept;
};

bool Changes(const fakecloud::LoggedRequest& r) {
    return r.method == "DELETE" || r.method == "PATCH" || r.path.find("delete") != std::string::npos ||
           r.path.find("move") != std::string::npos || r.path.find("/trash") != std::string::npos;
}

size_t CountChanges(const std::vector<fakecloud::LoggedRequest>& requests) {
    size_t n = 0;
    for (const auto& r : requests) n += Changes(r);
    return n;
}

void Exercise(ServiceUnderTest& s) {
    const std::vector<std::string> paths = {"", "/", "/keep/\xff\xfe", "/\xc3", "/keep/..", "/keep/.", "/keep/"};
    for (const std::string& path : paths) {
        SCOPED_TRACE("path \"" + path + "\"");
        EXPECT_FALSE(s.drive->DeleteFile(path, 0));
        EXPECT_FALSE(s.drive->DeleteDirectory(path, 0));
        EXPECT_FALSE(s.drive->MoveFile(path, "/other"));
        EXPECT_FALSE(s.drive->MoveDirectory("/keep", path));
        EXPECT_FALSE(s.drive->RenameFile(path, "renamed"));
        EXPECT_FALSE(s.drive->RenameDirectory(path, "renamed"));
    }
    EXPECT_EQ(s.changes(), 0u);
    EXPECT_TRUE(s.kept());
}

TEST(CloudDriveUnusablePaths, DropboxSendsNothing) {
    drivetest::DropboxService service;
    service.Plant("/keep/f.txt", "data");
    ServiceUnderTest s{service.MakeDrive(false, nullptr),
                       [&] { return CountChanges(service.Server().Requests()); },
                       [&] { return service.Store().Get("/keep/f.txt").has_value(); }};
    Exercise(s);
}

TEST(CloudDriveUnusablePaths, GoogleDriveSendsNothing) {
    gdrivetest::GoogleService service;
    service.Plant("/keep/f.txt", "data");
    CPathIdMap map;
    gdrivetest::DriveOptions options;
    options.map = &map;
    ServiceUnderTest s{gdrivetest::MakeGoogleDrive(options),
                       [&] { return CountChanges(service.fake->Requests(EndpointHost::GoogleApi)); },
                       [&] { return service.At("/keep/f.txt").has_value(); }};
    Exercise(s);
}

TEST(CloudDriveUnusablePaths, OneDriveSendsNothing) {
    onedrivetest::OneDriveService service;
    service.Plant("/keep/f.txt", "data");
    onedrivetest::DriveOptions options;
    ServiceUnderTest s{onedrivetest::MakeOneDrive(options), [&] { return CountChanges(service.Requests()); },
                       [&] { return service.Store().Get("/keep/f.txt").has_value(); }};
    Exercise(s);
}

}  // namespace
