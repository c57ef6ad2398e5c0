// Online backups and restores against services that misbehave: answers
// rewritten after the fake's route ran, listings that fail or never end,
// downloads cut short, sets that went away. A run that says success must
// restore byte for byte; a failure must be counted and said, and must cost
// no good stored copy.
#include <atomic>
#include <cstdio>

#include "OnlineEndToEndFixture.h"
#include "core/JsonValue.h"

namespace {

using fakecloud::FakeRequest;
using fakecloud::FakeResponse;

bool Says(const std::string& logs, const std::string& text) { return logs.find(text) != std::string::npos; }

// A OneDrive listing of the set that carries an entry without
// "parentReference" (and so without a place) and one whose name is the
// folder itself: neither may remove anything.
using OnlineOneDriveOddEntries = OnlineBackupEndToEnd;

TEST_P(OnlineOneDriveOddEntries, AreLeftOutAndRemoveNothing) {
    CreateProfile();
    ASSERT_TRUE(Clean(Run())) << Logs();
    fake->RewriteAnswers(EndpointHost::OneDriveApi, "GET", "/v1\\.0/drive/special/approot:.*",
                         [](const FakeRequest& req, FakeResponse& res) {
                             if (req.Query("expand") != "children" || res.status != 200) return;
                             const size_t at = res.body.find("\"children\":[");
                             if (at == std::string::npos) return;
                             const size_t open = at + std::string("\"children\":[").size();
                             const bool empty = res.body.compare(open, 1, "]") == 0;
                             res.body.insert(open, std::string("{\"name\":\"ghost\",\"size\":3},{\"name\":\"\","
                                                               "\"size\":1,\"parentReference\":{\"path\":\"/\"}}") +
                                                       (empty ? "" : ","));
                         });
    const std::string status = Run();
    EXPECT_TRUE(Says(Logs(), "Invalid entry in One folder contents")) << Logs();
    fake->ClearAnswerRewrites();
    EXPECT_TRUE(Clean(status)) << status << Logs();
    EXPECT_TRUE(fake->Account("alice").Get(RemoteRoot())) << Logs();
    EXPECT_EQ(Restore(), Tree(root / "src"));
}

INSTANTIATE_TEST_SUITE_P(Services, OnlineOneDriveOddEntries,
                         ::testing::Values(Setup{kOneDrive, Storage::kPlain}, Setup{kOneDrive, Storage::kEncryptedNames}),
                         SetupName);

// Dropbox downloads of big.bin answered without "Dropbox-API-Result" (so
// without the file's size): cut short once, the restore reads on and gets
// the whole file; ending early for good (416 past the cut), the file is a
// failed one and never carries its name.
using OnlineDropboxShortDownload = OnlineBackupEndToEnd;

TEST_P(OnlineDropboxShortDownload, ReadsOnOrFailsTheFile) {
    std::string big(kBigSize, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    WriteFile(root / "src/big.bin", big);
    CreateProfile();
    ASSERT_TRUE(Clean(Run())) << Logs();
    const std::string set = RemoteRoot();

    // Without the result header throughout, the first answer cut at 1,000
    // bytes: the whole file comes back.
    auto cuts = std::make_shared<std::atomic<int>>(0);
    fake->RewriteAnswers(EndpointHost::DropboxContent, "POST", "/2/files/download",
                         [cuts](const FakeRequest& req, FakeResponse& res) {
                             if (req.Header("Dropbox-API-Arg").find("big.bin") == std::string::npos) return;
                             for (auto it = res.headers.begin(); it != res.headers.end();)
                                 it = it->first == "Dropbox-API-Result" ? res.headers.erase(it) : it + 1;
                             if (res.body.size() > 1000 && cuts->fetch_add(1) == 0) res.body.resize(1000);
                         });
    EXPECT_EQ(Restore(), Tree(root / "src")) << Logs();
    EXPECT_EQ(cuts->load(), 2) << "one cut answer, then the rest";

    // Every read past 1,000 bytes answered as beyond the end.
    fake->ClearAnswerRewrites();
    fake->RewriteAnswers(EndpointHost::DropboxContent, "POST", "/2/files/download",
                         [](const FakeRequest& req, FakeResponse& res) {
                             if (req.Header("Dropbox-API-Arg").find("big.bin") == std::string::npos) return;
                             long long first = 0, last = 0;
                             if (std::sscanf(req.Header("Range").c_str(), "bytes=%lld-%lld", &first, &last) != 2)
                                 return;
                             if (first >= 1000) {
                                 res.status = 416;
                                 res.body.clear();
                             } else if (res.body.size() > static_cast<size_t>(1000 - first)) {
                                 res.body.resize(static_cast<size_t>(1000 - first));
                             }
                         });
    const std::string out = root / "short";
    const std::string status = RestoreSet(set, "0", out);
    EXPECT_NE(status.find("\"iFilesErrors\":1"), std::string::npos) << status << Logs();
    bool bigRestored = false;
    for (const auto& [path, bytes] : Tree(out)) bigRestored = bigRestored || path.find("big.bin") != std::string::npos;
    EXPECT_FALSE(bigRestored);
    EXPECT_TRUE(Says(Logs(), "big.bin is 1000 bytes long, the backup holds 1049576")) << Logs();
}

INSTANTIATE_TEST_SUITE_P(Services, OnlineDropboxShortDownload, ::testing::Values(Setup{kDropbox, Storage::kPlain}),
                         SetupName);

// A set the service no longer holds: the restore ends with an error that
// names it, and nothing is restored.
using OnlineRestoreOfAGoneSet = OnlineBackupEndToEnd;

TEST_P(OnlineRestoreOfAGoneSet, FailsAndRestoresNothing) {
    CreateProfile();
    ASSERT_TRUE(Clean(Run())) << Logs();
    const std::string set = RemoteRoot();
    ASSERT_FALSE(set.empty());
    if (Svc().media == 6) {
        std::string id = fakecloud::FakeGoogle::kRootId;
        for (const std::string& name : SplitPath("/" + std::string(CGoogleDrive::kRootTitle) + set)) {
            const auto child = google->FindChild(id, name);
            ASSERT_TRUE(child) << name;
            id = child->id;
        }
        auto item = google->Get(id);
        ASSERT_TRUE(item);
        item->trashed = true;
        ASSERT_TRUE(google->Update(*item));
    } else {
        ASSERT_TRUE(fake->Account("alice").Remove(set));
    }
    const std::string out = root / "gone";
    const std::string status = RestoreSet(set, "0", out);
    EXPECT_EQ(status.find("\"iLastError\":0,"), std::string::npos) << status << Logs();
    EXPECT_TRUE(Tree(out).empty());
    EXPECT_TRUE(Says(Logs(), "Not found on the service, not restored: " + set)) << Logs();
}

INSTANTIATE_TEST_SUITE_P(Services, OnlineRestoreOfAGoneSet,
                         ::testing::Values(Setup{kDropbox, Storage::kPlain}, Setup{kGoogle, Storage::kPlain},
                                           Setup{kOneDrive, Storage::kPlain}),
                         SetupName);

// A folder whose listing fails (OneDrive answering without "children"):
// nothing in it is sent again or removed, its files count as failed, and
// the run does not end clean. The next run, answered properly, is clean and
// restores equal.
using OnlineFailedFolderListing = OnlineBackupEndToEnd;

TEST_P(OnlineFailedFolderListing, IsAFailedFolder) {
    CreateProfile();
    ASSERT_TRUE(Clean(Run())) << Logs();
    fake->ClearRequests();
    fake->RewriteAnswers(EndpointHost::OneDriveApi, "GET", "/v1\\.0/drive/special/approot:.*/src/sub",
                         [](const FakeRequest& req, FakeResponse& res) {
                             if (req.Query("expand") != "children" || res.status != 200) return;
                             const size_t at = res.body.find(",\"children\":[");
                             if (at != std::string::npos) res.body = res.body.substr(0, at) + "}";
                         });
    const std::string failed = Run();
    EXPECT_FALSE(Clean(failed)) << failed;
    // b.bin and deep/c.txt.
    EXPECT_NE(failed.find("\"iFilesErrors\":2,"), std::string::npos) << failed << Logs();
    EXPECT_EQ(Uploads(), 0);
    for (const auto& r : fake->Requests()) EXPECT_NE(r.method, "DELETE") << r.path;

    fake->ClearAnswerRewrites();
    const std::string next = Run();
    EXPECT_TRUE(Clean(next)) << next << Logs();
    EXPECT_EQ(Restore(), Tree(root / "src"));
}

INSTANTIATE_TEST_SUITE_P(Services, OnlineFailedFolderListing, ::testing::Values(Setup{kOneDrive, Storage::kPlain}),
                         SetupName);

// Google Drive finds folders and files through the run's path-to-id map.
// After a failed first run, with the cache deleted, or with a change log
// that cannot be read, the next run must find the backup's folders and
// files by their titles: one copy of the backup stays, and it restores the
// newest files.
class OnlineGoogleMapLoss : public OnlineBackupEndToEnd {
protected:
    // Folders (by path of titles) whose title repeats in their parent.
    std::vector<std::string> Repeated(const std::string& folder = fakecloud::FakeGoogle::kRootId,
                                      const std::string& shown = "") {
        std::vector<std::string> out;
        std::map<std::string, int> titles;
        for (const auto& item : google->ChildrenOf(folder)) {
            if (item.trashed) continue;
            if (++titles[item.title] == 2) out.push_back(shown + "/" + item.title);
            if (item.mimeType == "application/vnd.google-apps.folder") {
                for (const std::string& more : Repeated(item.id, shown + "/" + item.title)) out.push_back(more);
            }
        }
        return out;
    }
    void DeleteCache() {
        std::vector<fs::path> caches;
        for (const auto& e : fs::recursive_directory_iterator(root.path()))
            if (e.is_directory() && e.path().filename() == "LocalCache") caches.push_back(e.path());
        ASSERT_FALSE(caches.empty());
        for (const auto& c : caches) fs::remove_all(c);
    }
    // The run after the loss sends the changed a.txt (36 bytes for 6) and
    // must leave one copy of everything, restoring the newest bytes.
    void RunAfterLossAndCheck() {
        WriteFile(root / "src/a.txt", "alpha, now thirty-six bytes long...\n");
        // Clearly newer than the stored copy, which carries the service's
        // time of its upload.
        fs::last_write_time(root / "src/a.txt", fs::file_time_type::clock::now() + std::chrono::hours(1));
        const std::string status = Run();
        EXPECT_TRUE(Clean(status)) << status << Logs();
        EXPECT_EQ(Repeated(), std::vector<std::string>{}) << Logs();
        EXPECT_EQ(Restore(), Tree(root / "src")) << Logs();
    }
};

TEST_P(OnlineGoogleMapLoss, AfterAFailedFirstRun) {
    CreateProfile();
    // Every upload of file bytes fails: folders are made, files are not.
    fake->AddFault(EndpointHost::GoogleApi, Fault::Status(500).On("PUT", "/upload/.*").Times(-1));
    const std::string failed = Run();
    EXPECT_FALSE(Clean(failed)) << failed;
    fake->ClearFaults();
    RunAfterLossAndCheck();
}

TEST_P(OnlineGoogleMapLoss, AfterTheCacheWasDeleted) {
    CreateProfile();
    ASSERT_TRUE(Clean(Run())) << Logs();
    DeleteCache();
    RunAfterLossAndCheck();
}

TEST_P(OnlineGoogleMapLoss, AfterAnUnreadableChangeLog) {
    CreateProfile();
    ASSERT_TRUE(Clean(Run())) << Logs();
    fake->AddFault(EndpointHost::GoogleApi, Fault::Status(500).On("GET", "/drive/v2/changes").Times(-1));
    Run();
    fake->ClearFaults();
    RunAfterLossAndCheck();
}

INSTANTIATE_TEST_SUITE_P(Services, OnlineGoogleMapLoss,
                         ::testing::Values(Setup{kGoogle, Storage::kPlain}, Setup{kGoogle, Storage::kEncryptedNames}),
                         SetupName);

// A listing whose next page never ends (the service hands back the
// continuation it gave before) ends the run with an error instead of
// holding it; nothing is removed on its account, and once the service
// answers properly the next run is clean and restores equal.
using OnlineEndlessListing = OnlineBackupEndToEnd;

TEST_P(OnlineEndlessListing, EndsTheRunWithAnError) {
    CreateProfile();
    ASSERT_TRUE(Clean(Run())) << Logs();
    if (Svc().media == 5) {
        // Dropbox lists from its cache: without it the set is listed anew.
        std::vector<fs::path> caches;
        for (const auto& e : fs::recursive_directory_iterator(root.path()))
            if (e.is_directory() && e.path().filename() == "LocalCache") caches.push_back(e.path());
        for (const auto& c : caches) fs::remove_all(c);
        fake->RewriteAnswers(EndpointHost::DropboxApi, "POST", "/2/files/list_folder(/continue)?",
                             [](const FakeRequest&, FakeResponse& res) {
                                 if (res.status != 200) return;
                                 JsonValue body = JsonValue::Parse(res.body);
                                 if (body.mValueType != JsonValue::ObjectVal) return;
                                 body["has_more"] = true;
                                 body["cursor"] = "again";
                                 res.body = body.Serialize();
                             });
    } else {
        fake->RewriteAnswers(EndpointHost::OneDriveApi, "GET", "/v1\\.0/drive/special/approot:.*/src/sub(:/children)?",
                             [this](const FakeRequest& req, FakeResponse& res) {
                                 if (res.status != 200) return;
                                 JsonValue body = JsonValue::Parse(res.body);
                                 if (body.mValueType != JsonValue::ObjectVal) return;
                                 std::string folder = req.path;
                                 const std::string pages = ":/children";
                                 if (folder.size() > pages.size() &&
                                     folder.compare(folder.size() - pages.size(), pages.size(), pages) == 0)
                                     folder.resize(folder.size() - pages.size());
                                 const std::string link =
                                     fake->Url(EndpointHost::OneDriveApi, folder + pages + "?$skiptoken=1");
                                 body[body.mObjectValue.Find("value").mValueType == JsonValue::ArrayVal
                                          ? "@odata.nextLink"
                                          : "children@odata.nextLink"] = link;
                                 res.body = body.Serialize();
                             });
        // The repeated page is the sub folder's second one.
        onedrive->SetPageSize(1);
    }
    fake->ClearRequests();
    const std::string endless = Run();
    EXPECT_FALSE(Clean(endless)) << endless;
    for (const auto& r : fake->Requests()) {
        EXPECT_NE(r.method, "DELETE") << r.path;
        EXPECT_EQ(r.path.find("files/delete"), std::string::npos) << r.path;
    }
    EXPECT_LT(fake->Requests().size(), 2000u);

    fake->ClearAnswerRewrites();
    const std::string next = Run();
    EXPECT_TRUE(Clean(next)) << next << Logs();
    EXPECT_EQ(Restore(), Tree(root / "src"));
}

INSTANTIATE_TEST_SUITE_P(Services, OnlineEndlessListing,
                         ::testing::Values(Setup{kDropbox, Storage::kPlain}, Setup{kOneDrive, Storage::kPlain}),
                         SetupName);

}  // namespace
