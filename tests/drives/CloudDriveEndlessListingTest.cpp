// Listings whose next page never ends: a service that hands back the
// continuation it gave before (cursor, page token, next link) makes every
// cloud drive's listing fail, in a bounded number of requests, instead of
// following it for ever.
#include <gtest/gtest.h>

#include <string>

#include "DropboxTestSupport.h"
#include "GoogleDriveTestSupport.h"
#include "OneDriveTestSupport.h"
#include "core/JsonValue.h"
#include "drives/PathIdMap.h"

namespace {

using fakecloud::FakeRequest;
using fakecloud::FakeResponse;

// Requests a listing may take at most here (the lookups of its path and
// each repeated page), far below what an endless listing would send.
constexpr size_t kBoundedRequests = 40;

// Sets a member of a JSON answer's object.
void SetMember(FakeResponse& res, const std::string& name, JsonValue value) {
    JsonValue body = JsonValue::Parse(res.body);
    if (body.mValueType != JsonValue::ObjectVal) return;
    body[name] = std::move(value);
    res.body = body.Serialize();
}

TEST(CloudDriveEndlessListing, DropboxCursorThatRepeats) {
    drivetest::DropboxService service;
    service.Plant("/set/a.txt", "a");
    service.Plant("/set/b.txt", "b");
    // The first page and every one after it say "more, from cursor again".
    service.Server().RewriteAnswers(EndpointHost::DropboxApi, "POST", "/2/files/list_folder",
                                    [](const FakeRequest&, FakeResponse& res) {
                                        if (res.status != 200) return;
                                        SetMember(res, "has_more", JsonValue(true));
                                        SetMember(res, "cursor", JsonValue(std::string("again")));
                                    });
    service.Server().RewriteAnswers(EndpointHost::DropboxApi, "POST", "/2/files/list_folder/continue",
                                    [](const FakeRequest&, FakeResponse& res) {
                                        res.Json(200, "{\"entries\":[],\"cursor\":\"again\",\"has_more\":true}");
                                    });
    auto drive = service.MakeDrive(false, nullptr);
    DriveItemList items;
    EXPECT_FALSE(drive->ListDirectory("/set", items, 0, false));
    EXPECT_NE(drive->GetLastDriveError(), eDriveOK);
    EXPECT_NE(drive->GetLastDriveError(), eDriveNotFound);
    EXPECT_LE(service.Server().Requests(EndpointHost::DropboxApi).size(), kBoundedRequests);
}

TEST(CloudDriveEndlessListing, GooglePageTokenThatRepeats) {
    gdrivetest::GoogleService service;
    service.Plant("/set/a.txt", "a");
    service.fake->RewriteAnswers(EndpointHost::GoogleApi, "GET", "/drive/v2/files/[^/]+/children",
                                 [](const FakeRequest&, FakeResponse& res) {
                                     if (res.status == 200) SetMember(res, "nextPageToken", JsonValue(std::string("p1")));
                                 });
    CPathIdMap map;
    gdrivetest::DriveOptions options;
    options.map = &map;
    auto drive = gdrivetest::MakeGoogleDrive(options);
    DriveItemList items;
    EXPECT_FALSE(drive->ListDirectory("/set", items, 0, false));
    EXPECT_LE(service.Requests("GET", "/children"), kBoundedRequests);
}

TEST(CloudDriveEndlessListing, OneDriveNextLinkThatRepeats) {
    onedrivetest::OneDriveService service;
    service.Plant("/set/a.txt", "a");
    service.Plant("/set/b.txt", "b");
    service.onedrive->SetPageSize(1);
    // Every page of children points at the second page again.
    std::string link;
    service.fake->RewriteAnswers(EndpointHost::OneDriveApi, "GET", "/v1\\.0/drive/special/approot:.*",
                                 [&link](const FakeRequest&, FakeResponse& res) {
                                     if (res.status != 200) return;
                                     JsonValue body = JsonValue::Parse(res.body);
                                     if (body.mValueType != JsonValue::ObjectVal) return;
                                     const JsonValue& first = body.mObjectValue.Find("children@odata.nextLink");
                                     if (first.mValueType == JsonValue::StringVal) link = first.mStringValue;
                                     if (!link.empty() && body.mObjectValue.Find("value").mValueType ==
                                                              JsonValue::ArrayVal) {
                                         SetMember(res, "@odata.nextLink", JsonValue(link));
                                     }
                                 });
    auto drive = onedrivetest::MakeOneDrive();
    DriveItemList items;
    EXPECT_FALSE(drive->ListDirectory("/set", items, 0, false));
    EXPECT_LE(service.Count("GET", "/set"), kBoundedRequests);
}

}  // namespace
