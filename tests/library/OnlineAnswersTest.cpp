// Online backups and restores against answers that cannot be taken as they
// come: success pages that are no answer, ranged reads answered with other
// bytes, upload sessions that break in the middle of a file, a wrong pass
// phrase. A run that says success must restore byte for byte; anything else
// must fail and be said, leaving no second copy of the backup behind.
#include <atomic>
#include <cstdio>

#include "OnlineEndToEndFixture.h"

namespace {

using fakecloud::FakeRequest;
using fakecloud::FakeResponse;

bool Says(const std::string& logs, const std::string& text) { return logs.find(text) != std::string::npos; }

const char* const kHtmlPage = "<html><head><title>Maintenance</title></head><body>Back soon.</body></html>";

void AnswerWithPage(FakeResponse& res) {
    res.status = 200;
    res.headers.clear();
    res.contentType = "text/html";
    res.body = kHtmlPage;
}

// A big file alone in the source: its pieces are the only uploads.
std::string BigBytes() {
    std::string big(3 * 1048576 + 1000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    return big;
}

// --- Google Drive title queries answered by a page that is no JSON --------

class OnlineGoogleUnreadableTitleQuery : public OnlineBackupEndToEnd {
protected:
    // Folders (by path of titles) whose title repeats in their parent.
    std::vector<std::string> Repeated(const std::string& folder = fakecloud::FakeGoogle::kRootId,
                                      const std::string& shown = "") {
        std::vector<std::string> out;
        std::map<std::string, int> titles;
        for (const auto& item : google->ChildrenOf(folder)) {
            if (item.trashed) continue;
            if (++titles[item.title] == 2) out.push_back(shown + "/" + item.title);
            if (item.mimeType == "application/vnd.google-apps.folder")
                for (const std::string& more : Repeated(item.id, shown + "/" + item.title)) out.push_back(more);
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
    // Every title query (or all but the top folder's) answered by an HTML
    // page with status 200.
    void PageForTitleQueries(bool belowTop) {
        fake->RewriteAnswers(EndpointHost::GoogleApi, "GET", "/drive/v2/files/[^/]+/children",
                             [belowTop](const FakeRequest& req, FakeResponse& res) {
                                 const std::string q = req.Query("q");
                                 if (q.empty() || (belowTop && q.find(CGoogleDrive::kRootTitle) != std::string::npos))
                                     return;
                                 AnswerWithPage(res);
                             });
    }
    void FailsWithoutSecondChain(bool deleteCache, bool belowTop) {
        CreateProfile();
        ASSERT_TRUE(Clean(Run())) << Logs();
        if (deleteCache) DeleteCache();
        WriteFile(root / "src/a.txt", "alpha, now thirty-six bytes long...\n");
        fs::last_write_time(root / "src/a.txt", fs::file_time_type::clock::now() + std::chrono::hours(1));
        PageForTitleQueries(belowTop);
        const std::string failed = Run();
        EXPECT_FALSE(Clean(failed)) << failed << Logs();
        EXPECT_EQ(Repeated(), std::vector<std::string>{}) << Logs();
        // Answered properly again, the next run is clean on the one chain.
        fake->ClearAnswerRewrites();
        const std::string next = Run();
        EXPECT_TRUE(Clean(next)) << next << Logs();
        EXPECT_EQ(Repeated(), std::vector<std::string>{}) << Logs();
        EXPECT_EQ(Restore(), Tree(root / "src")) << Logs();
    }
};

TEST_P(OnlineGoogleUnreadableTitleQuery, WithTheCacheFailsTheRun) { FailsWithoutSecondChain(false, false); }

TEST_P(OnlineGoogleUnreadableTitleQuery, AfterALostCacheFailsTheRun) { FailsWithoutSecondChain(true, false); }

// Only the queries below the top folder are pages: the set's folders are not made twice.
TEST_P(OnlineGoogleUnreadableTitleQuery, BelowTheTopFolderFailsTheRun) { FailsWithoutSecondChain(true, true); }

INSTANTIATE_TEST_SUITE_P(Services, OnlineGoogleUnreadableTitleQuery,
                         ::testing::Values(Setup{kGoogle, Storage::kPlain}, Setup{kGoogle, Storage::kEncryptedNames}),
                         SetupName);

// --- Dropbox upload sessions that break in the middle of a file -----------

using OnlineDropboxBrokenUpload = OnlineBackupEndToEnd;

TEST_P(OnlineDropboxBrokenUpload, RecoversWithinTheRun) {
    const std::string big = BigBytes();
    const struct {
        const char* what;
        int status;
        std::string body;
    } rows[] = {
        {"a refused token", 401,
         R"({"error_summary":"expired_access_token/..","error":{".tag":"expired_access_token"}})"},
        {"an expired session", 409, R"({"error_summary":"not_found/..","error":{".tag":"not_found"}})"},
        {"a failed precondition", 412, R"({"error_summary":"precondition_failed/.."})"},
    };
    fs::remove_all(root / "src");
    fs::create_directories(root / "src");
    CreateProfile();
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        WriteFile(root / "src/big.bin", big.substr(0, big.size() - static_cast<size_t>(++round)));
        fs::last_write_time(root / "src/big.bin", fs::file_time_type::clock::now() + std::chrono::hours(round));
        fake->ClearFaults();
        // The second piece of the file is refused once.
        fake->AddFault(EndpointHost::DropboxContent,
                       Fault::Status(row.status, row.body, {{"Content-Type", "application/json"}})
                           .On("POST", "/2/files/upload_session/append_v2")
                           .Nth(2));
        const std::string status = Run();
        EXPECT_TRUE(Clean(status)) << status << Logs();
        // Mended within the file's own upload, not by reading the file
        // again after its upload failed.
        EXPECT_FALSE(Says(Logs(), "UploadVSSFile failed")) << Logs();
        fake->ClearFaults();
        EXPECT_EQ(Restore(), Tree(root / "src")) << Logs();
    }

    // Refused again and again: the file is a counted failed one and the
    // stored copy stays.
    std::string stored;
    for (const std::string& path : fake->Account("alice").AllPaths())
        if (path.find("big.bin") != std::string::npos) stored = path;
    const auto before = fake->Account("alice").Get(stored);
    ASSERT_TRUE(before);
    fake->ClearRequests();
    WriteFile(root / "src/big.bin", big);
    fs::last_write_time(root / "src/big.bin", fs::file_time_type::clock::now() + std::chrono::hours(10));
    fake->AddFault(EndpointHost::DropboxContent,
                   Fault::Status(409, rows[1].body, {{"Content-Type", "application/json"}})
                       .On("POST", "/2/files/upload_session/append_v2")
                       .Nth(2)
                       .Times(-1));
    const std::string failed = Run();
    fake->ClearFaults();
    EXPECT_NE(failed.find("\"iFilesErrors\":1,"), std::string::npos) << failed << Logs();
    EXPECT_LT(fake->Requests(EndpointHost::DropboxContent).size(), 50u);
    const auto after = fake->Account("alice").Get(stored);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->bytes, before->bytes);
}

INSTANTIATE_TEST_SUITE_P(Services, OnlineDropboxBrokenUpload,
                         ::testing::Values(Setup{kDropbox, Storage::kPlain}, Setup{kDropbox, Storage::kCompressed}),
                         SetupName);

// --- ranged downloads answered with a page ---------------------------------

using OnlineRangedReadAnsweredWithAPage = OnlineBackupEndToEnd;

TEST_P(OnlineRangedReadAnsweredWithAPage, FailsTheAttempt) {
    WriteFile(root / "src/big.bin", BigBytes());
    CreateProfile();
    ASSERT_TRUE(Clean(Run())) << Logs();
    const std::string set = RemoteRoot();
    const bool dropbox = Svc().media == 5;
    const EndpointHost host = dropbox ? EndpointHost::DropboxContent : EndpointHost::GoogleApi;
    const std::string method = dropbox ? "POST" : "GET";
    const std::string pattern = dropbox ? "/2/files/download" : "/download/.*";
    // Only big.bin's reads (Google Drive's address names its id).
    std::string bigId;
    if (!dropbox) {
        std::string id = fakecloud::FakeGoogle::kRootId;
        for (const std::string& name : SplitPath("/" + std::string(CGoogleDrive::kRootTitle) + set + "/src/big.bin")) {
            const auto child = google->FindChild(id, name);
            ASSERT_TRUE(child) << name;
            id = child->id;
        }
        bigId = id;
    }
    auto pages = std::make_shared<std::atomic<int>>(0);
    auto isBig = [dropbox, bigId](const FakeRequest& req) {
        return dropbox ? req.Header("Dropbox-API-Arg").find("big.bin") != std::string::npos
                       : req.path == "/download/" + bigId;
    };
    // Once: the next attempt reads on and the file comes back whole.
    fake->RewriteAnswers(host, method, pattern, [pages, isBig](const FakeRequest& req, FakeResponse& res) {
        if (!isBig(req) || req.Header("Range").rfind("bytes=0-", 0) == 0) return;
        if (pages->fetch_add(1) == 0) AnswerWithPage(res);
    });
    EXPECT_EQ(Restore(), Tree(root / "src")) << Logs();
    EXPECT_GE(pages->load(), 1);

    // Every time: the file fails after a few requests and never carries its name.
    fake->ClearAnswerRewrites();
    fake->RewriteAnswers(host, method, pattern, [isBig](const FakeRequest& req, FakeResponse& res) {
        if (!isBig(req) || req.Header("Range").rfind("bytes=0-", 0) == 0) return;
        AnswerWithPage(res);
    });
    fake->ClearRequests();
    const std::string status = RestoreSet(set, "0", root / "paged");
    EXPECT_NE(status.find("\"iFilesErrors\":1"), std::string::npos) << status << Logs();
    bool bigRestored = false;
    for (const auto& [path, bytes] : Tree(root / "paged"))
        bigRestored = bigRestored || path.find("big.bin") != std::string::npos;
    EXPECT_FALSE(bigRestored);
    int reads = 0;
    for (const auto& r : fake->Requests(host))
        if (std::regex_match(r.path, std::regex(pattern))) ++reads;
    EXPECT_LT(reads, 30) << Logs();
}

INSTANTIATE_TEST_SUITE_P(Services, OnlineRangedReadAnsweredWithAPage,
                         ::testing::Values(Setup{kDropbox, Storage::kPlain}, Setup{kGoogle, Storage::kPlain}),
                         SetupName);

// --- a wrong pass phrase ---------------------------------------------------

using OnlineRestoreWithAWrongPassPhrase = OnlineBackupEndToEnd;

TEST_P(OnlineRestoreWithAWrongPassPhrase, LeavesNothingAndSaysSo) {
    CreateProfile();
    ASSERT_TRUE(Clean(Run())) << Logs();
    const std::string set = RemoteRoot();
    const std::string out = root / "wrong";
    const std::string json = "{\"source\":{\"media\":" + std::to_string(Svc().media) + ",\"item\":[\"" + set +
                             "\"],\"attr\":[{\"key\":\"" + set + "\",\"value\":3}],\"passphrase\":[{\"key\":\"" + set +
                             "\",\"value\":\"" + Wrap("not the pass phrase") +
                             "\"}]},\"destination\":{\"location\":\"" + out +
                             "\",\"accountname\":\"alice\",\"authorizationresult\":\"" + Svc().refresh + "\"}}";
    Open();
    ASSERT_EQ(CreateRestoreProfileImpl(u"job", W(json).c_str()), 0);
    std::string last;
    ASSERT_TRUE(WaitForStatus(false, last)) << Logs();
    bool asked = false;
    {
        std::lock_guard<std::mutex> g(cap->lock);
        for (const auto& status : cap->restores) asked = asked || status.type == 6;
    }
    UninitializeLibrary();
    EXPECT_TRUE(asked) << "the host hears that the pass phrase is wrong\n" << Logs();
    EXPECT_EQ(last.find("\"iLastError\":0,"), std::string::npos) << last;
    // Nothing, not even the set's folder, is left in the target.
    EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out)) << testing::PrintToString(Tree(out));
}

INSTANTIATE_TEST_SUITE_P(Services, OnlineRestoreWithAWrongPassPhrase,
                         ::testing::Values(Setup{kDropbox, Storage::kEncryptedNames},
                                           Setup{kGoogle, Storage::kEncryptedNames},
                                           Setup{kOneDrive, Storage::kEncryptedNames}),
                         SetupName);

// --- a first Google Drive backup ------------------------------------------

using OnlineGoogleFirstBackup = OnlineBackupEndToEnd;

TEST_P(OnlineGoogleFirstBackup, LogsNewItemsWithoutErrors) {
    CreateProfile();
    ASSERT_TRUE(Clean(Run())) << Logs();
    std::lock_guard<std::mutex> g(cap->lock);
    for (const auto& l : cap->logs) {
        const std::string text = N(l.text);
        if (text.find("Could not find id") != std::string::npos) {
            EXPECT_NE(l.level, 1) << text;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Services, OnlineGoogleFirstBackup, ::testing::Values(Setup{kGoogle, Storage::kPlain}),
                         SetupName);

}  // namespace
