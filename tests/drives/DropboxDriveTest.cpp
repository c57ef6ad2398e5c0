// The Dropbox drive on the service's fake: transfers under the service's
// faults, listings with their odd entries, folders with name records, the
// error mapping, the token upkeep and the upload throttle.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "Backup.h"
#include "DriveTestSupport.h"
#include "DropboxTestSupport.h"
#include "cloud/ThrottleFakes.h"
#include "cloud/UploadThrottle.h"
#include "core/EncryptedStream.h"
#include "drives/PathIdMap.h"
#include "support/FakeSnapshot.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace drivetest {
namespace {

using fakecloud::Fault;
using testsupport::ReadFile;
using testsupport::WriteFile;

constexpr int kChunk = CGenericDrive::kTransferChunkSize;
constexpr const char* kAppend = "/2/files/upload_session/append_v2";
constexpr const char* kDownload = "/2/files/download";

std::string Header(const std::string& name, const uint8_t* key) {
    std::string out(20000, '\0');
    int capacity = static_cast<int>(out.size());
    EXPECT_TRUE(WriteEncryptionHeader(name, out.data(), &capacity, key));
    out.resize(static_cast<size_t>(capacity));
    return out;
}

// An owner that counts the drive's events and answers its questions by a
// script.
struct Owner : IDriveOwner {
    bool RunsBackup() const override { return true; }
    bool RunsRestore() const override { return false; }
    std::string GetOwnerId() const override { return "{P1}"; }
    int GetOwnerMedia() const override { return 5; }
    void OnAuthorizationNeeded(std::string_view) override { ++authorizeNeeded; }
    CSnapshotFunctions* GetSnapshotFunctions() override { return nullptr; }

    static int Callback(int code, unsigned, int, void* context) {
        auto* self = static_cast<Owner*>(context);
        if (code == eDriveTransferPoll) return self->poll ? self->poll() : 0;
        if (code == eDriveChunkNetworkFailed || code == eDriveChunkDestinationFull) {
            self->questions.push_back(code);
            return self->resend ? self->resend(code) : 0;
        }
        return 0;
    }
    void Attach(CGenericDrive& drive) {
        drive.m_pEngine = this;
        drive.m_pfnCallback = &Owner::Callback;
        drive.m_pCallbackContext = this;
    }

    std::atomic<int> authorizeNeeded{0};
    std::vector<int> questions;
    std::function<int()> poll;
    std::function<int(int)> resend;
};

class DropboxDriveTest : public ::testing::Test {
protected:
    void SetUp() override { service = std::make_unique<DropboxService>(); }
    void TearDown() override {
        if (service) service->Server().ReleaseStalls();
        service.reset();
    }
    std::string Local(const std::string& name) { return m_local / name; }
    int RelayRequests() {
        int n = 0;
        for (const auto& r : service->Server().Requests(EndpointHost::TokenRelay)) n += !r.dropped;
        return n;
    }

    std::unique_ptr<DropboxService> service;
    testsupport::TempDir m_local;
};

// Upload and download of a 3 MiB gzip+key file under each fault: the file
// is complete and reported done, or the previous copy stays and the call
// fails clearly; never a partial file reported done.
enum class Stage { Upload, Download };
struct FaultCase {
    const char* name;
    Stage stage;
    Fault fault;
    bool done;
    int lastError;  // after a failure
    int authorizeNeeded;
    bool stall;  // the owner ends a stall with -1
    std::vector<int> questions = {};  // 102 and 103 asked
};

Fault JsonStatus(int status, const char* body) {
    return Fault::Status(status, body, {{"Content-Type", "application/json"}});
}

const FaultCase kFaultCases[] = {
    {"DropBeforeThePieceIsStored", Stage::Upload, Fault::CutRequest(300000).On("POST", kAppend).Nth(2), true, 0, 0,
     false},
    {"DropAfterThePieceWasStored", Stage::Upload, Fault::CutBody(0).On("POST", kAppend).Nth(2), true, 0, 0, false},
    {"EveryAttemptDroppedThenTheOwnersResend", Stage::Upload, Fault::Drop().On("POST", kAppend).Nth(2).Times(-1), true,
     0, 0, false, {eDriveChunkNetworkFailed}},
    {"ServiceUnavailable", Stage::Upload, Fault::Status(503, "busy").On("POST", kAppend).Nth(2), true, 0, 0, false},
    {"RateLimitedWithRetryAfter", Stage::Upload, fakecloud::FakeDropbox::RateLimited(3).On("POST", kAppend).Nth(2),
     true, 0, 0, false},
    // One 401 renews the token and the piece goes again; a refusal that
    // stands reaches the owner.
    {"NotAuthorizedOnce", Stage::Upload,
     JsonStatus(401, R"({"error_summary":"expired_access_token/..","error":{".tag":"expired_access_token"}})")
         .On("POST", kAppend)
         .Nth(2),
     true, 0, 0, false},
    {"NotAuthorized", Stage::Upload,
     JsonStatus(401, R"({"error_summary":"expired_access_token/..","error":{".tag":"expired_access_token"}})")
         .On("POST", kAppend)
         .Nth(2)
         .Times(-1),
     false, eDriveNotAuthorized, 1, false},
    // A session the service lost: the file goes again from its start in a
    // new one; lost again, the file fails without asking the owner.
    {"SessionExpired", Stage::Upload,
     JsonStatus(409, R"({"error_summary":"not_found/..","error":{".tag":"not_found"}})").On("POST", kAppend).Nth(2),
     true, 0, 0, false},
    {"PreconditionFailed", Stage::Upload, JsonStatus(412, R"({"error_summary":"x"})").On("POST", kAppend).Nth(2), true,
     0, 0, false},
    {"SessionLostTwice", Stage::Upload,
     JsonStatus(409, R"({"error_summary":"not_found/..","error":{".tag":"not_found"}})")
         .On("POST", kAppend)
         .Nth(2)
         .Times(-1),
     false, eDriveOK, 0, false},
    {"StallEndedByTheOwner", Stage::Upload, Fault::Stall().On("POST", kAppend).Nth(2), false, eDriveOK, 0, true},
    {"DownloadCut", Stage::Download, Fault::CutBody(1000).On("POST", kDownload).Nth(2).Times(-1), false,
     eDriveNetwork, 0, false},
    {"ShortDownloadBody", Stage::Download, Fault::ShortBody(1000).On("POST", kDownload).Nth(2), true, 0, 0, false},
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class DropboxFaultTable : public DropboxDriveTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(DropboxFaultTable, CompleteOrThePreviousCopy) {
    const FaultCase& c = GetParam();
    const TestKey key(0x42);
    const std::string previous = TestData(3 * kChunk, 1), data = TestData(3 * kChunk, 2);
    WriteFile(Local("previous.bin"), previous);
    WriteFile(Local("data.bin"), data);
    auto drive = service->MakeDrive(true, key.bytes);
    Owner owner;
    owner.Attach(*drive);
    // A question comes when the client gave up: the fault ends, and the
    // owner has the chunk sent again.
    owner.resend = [&](int) {
        service->Server().ClearFaults();
        return owner.questions.size() <= 3 ? 1 : 0;
    };
    ASSERT_TRUE(drive->UploadFile("/file001", Local("previous.bin"), 0, false, 0, false, 0));
    const std::string stored = service->Store().Get("/file001")->bytes;
    WriteFile(Local("restored.bin"), "the copy before");

    service->Server().AddFault(EndpointHost::DropboxContent, c.fault);
    if (c.stall) owner.poll = [&] { return service->Server().Stalled() > 0 ? -1 : 0; };
    const bool ok = c.stage == Stage::Upload ? drive->UploadFile("/file001", Local("data.bin"), 0, false, 0, false, 0)
                                             : drive->DownloadFile("/file001", Local("restored.bin"), false, false);
    owner.poll = nullptr;
    service->Server().ReleaseStalls();
    service->Server().ClearFaults();
    EXPECT_EQ(ok, c.done);
    EXPECT_EQ(owner.authorizeNeeded, c.authorizeNeeded);
    if (!ok) {
        EXPECT_EQ(drive->GetLastDriveError(), c.lastError);
    }
    EXPECT_EQ(owner.questions, c.questions);

    if (c.stage == Stage::Upload) {
        // The new file whole, or the old one untouched.
        if (!ok) {
            EXPECT_TRUE(service->Store().Get("/file001")->bytes == stored);
        }
        const int relayBefore = RelayRequests();
        ASSERT_TRUE(drive->DownloadFile("/file001", Local("check.bin"), false, false));
        EXPECT_TRUE(ReadFile(Local("check.bin")) == (ok ? data : previous));
        // After a 401 the next call renews the token through the relay.
        EXPECT_EQ(RelayRequests(), relayBefore + c.authorizeNeeded);
    } else {
        EXPECT_TRUE(ReadFile(Local("restored.bin")) == (ok ? previous : std::string("the copy before")));
    }
    EXPECT_EQ(owner.authorizeNeeded, c.authorizeNeeded);
}

INSTANTIATE_TEST_SUITE_P(Faults, DropboxFaultTable, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// 103 answered 1 sends the same chunk again once there is room.
TEST_F(DropboxDriveTest, DestinationFullAsksTheOwner) {
    testsupport::LogCapture log;
    auto drive = service->MakeDrive(false, nullptr);
    Owner owner;
    owner.Attach(*drive);
    const std::string data = TestData(kChunk + 10, 5);
    WriteFile(Local("f.bin"), data);
    service->Store().SetQuota(kChunk / 2);
    owner.resend = [&](int code) {
        if (code == eDriveChunkDestinationFull) service->Store().SetQuota(int64_t{1} << 30);
        return 1;
    };
    ASSERT_TRUE(drive->UploadFile("/f.bin", Local("f.bin"), 0, true, 0, false, 0)) << [&] {
        std::string all;
        for (const auto& l : log.Lines()) all += l.text + "\n";
        return all;
    }();
    EXPECT_EQ(owner.questions, std::vector<int>{eDriveChunkDestinationFull});
    EXPECT_TRUE(service->Store().Get("/f.bin")->bytes == data);

    service->Store().SetQuota(10);
    owner.resend = [](int) { return 0; };
    EXPECT_FALSE(drive->UploadFile("/g.bin", Local("f.bin"), 0, true, 0, false, 0));
    EXPECT_EQ(drive->GetLastDriveError(), eDriveFull);
    EXPECT_FALSE(service->Store().Get("/g.bin"));
}

// The throttle paces the upload requests: a transfer is registered while
// one runs and gone after it, whether it succeeded or failed.
TEST_F(DropboxDriveTest, UploadsAreRegisteredInTheThrottle) {
    testsupport::TempDir stats;
    auto clock = std::make_shared<throttletest::FakeClock>();
    auto net = std::make_shared<throttletest::FakeNetwork>();
    UploadThrottleMgr throttle(std::make_unique<throttletest::FakeProber>(clock, net), clock);
    UploadThrottleParams params;
    params.strLogFilePath = stats / "stats.log";
    params.nThrottlingType = eUploadThrottleFixed;
    params.nSpecifiedSpeed = 1 << 30;
    params.nEnablePercent = 100;
    throttle.SetParameters(params);
    ASSERT_TRUE(throttle.IsEnabled());

    auto drive = service->MakeDrive(false, nullptr);
    drive->m_pUploadThrottleMgr = &throttle;
    Owner owner;
    owner.Attach(*drive);
    WriteFile(Local("f.bin"), TestData(kChunk + 3, 7));
    for (const bool succeed : {true, false}) {
        SCOPED_TRACE(succeed ? "success" : "failure");
        service->Server().AddFault(EndpointHost::DropboxContent, Fault::Stall().On("POST", kAppend).Nth(2));
        // Written by the watcher, read by the drive's poll on this thread.
        std::atomic<size_t> during{99};
        std::thread watcher([&] {
            if (service->Server().WaitForStalled(1)) during = throttle.GetState().transfers;
            if (succeed) service->Server().ReleaseStalls();
        });
        owner.poll = [&] { return !succeed && during != 99 ? -1 : 0; };
        EXPECT_EQ(drive->UploadFile("/f.bin", Local("f.bin"), 0, true, 0, false, 0), succeed);
        watcher.join();
        service->Server().ReleaseStalls();
        owner.poll = nullptr;
        EXPECT_EQ(during.load(), 1u);
        EXPECT_EQ(throttle.GetState().transfers, 0u);
        service->Server().ClearFaults();
    }
}

// --- listings ----------------------------------------------------------------

std::vector<std::string> Names(const DriveItemList& items) {
    std::vector<std::string> names;
    for (const DRIVEITEM& item : items) names.push_back(item.name + (item.directory ? "/" : "") + "=" + item.realname);
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(DropboxDriveTest, ListingFixture) {
    testsupport::LogCapture log;
    const TestKey key(0x51), other(0x52);
    auto& store = service->Store();
    // "INDEX" in any case, service files and their folder namesakes.
    service->Plant("/D/U/P/INDEX", "not a record");
    service->Plant("/D/U/P/backup.attr", "\x02");
    store.MakeFolder("/D/U/P/DeviceInfo.xml");
    store.MakeFolder("/D/U/backup.attr");
    service->Plant("/D/U/UserInfo.xml", "<user/>");
    service->Plant("/D/U/P/current/backup.attr", "a user's own file");
    service->Plant("/D/U/P/current/UserInfo.xml", "a user's own file");
    service->Plant("/D/U/P/current/index", "a user's own file too");

    struct Case {
        const char* what;
        bool key, namesInClear, raw;
        std::string folder;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"no key: INDEX is a file like any other", false, false, false, "/D/U/P",
         {"DeviceInfo.xml/=DeviceInfo.xml", "INDEX=INDEX", "current/=current"}},
        {"key, names in clear: INDEX is listed", true, true, false, "/D/U/P",
         {"DeviceInfo.xml/=DeviceInfo.xml", "INDEX=INDEX", "current/=current"}},
        {"a folder named backup.attr is listed, the service file is not", false, false, false, "/D/U",
         {"P/=P", "backup.attr/=backup.attr"}},
        {"deeper down the service names are the user's", false, false, false, "/D/U/P/current",
         {"UserInfo.xml=UserInfo.xml", "backup.attr=backup.attr", "index=index"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto drive = service->MakeDrive(false, c.key ? key.bytes : nullptr);
        drive->m_bUnencryptedNames = c.namesInClear;
        DriveItemList items;
        ASSERT_TRUE(drive->ListDirectory(c.folder, items, 0, c.raw));
        EXPECT_EQ(Names(items), c.names);
        for (const DRIVEITEM& item : items) EXPECT_TRUE(item.haschildren) << item.name;
    }

    // Encrypted names: INDEX and index are records, whatever their case;
    // raw names list them.
    store.Remove("/D");
    service->Plant("/E/INDEX", Header("ignored", key.bytes));
    service->Plant("/E/file001", Header("Report.txt", key.bytes) + "body");
    service->Plant("/E/dir001/index", Header("Photos", key.bytes));
    store.MakeFolder("/E/dir002");  // no record: its stored name
    {
        auto drive = service->MakeDrive(false, key.bytes);
        DriveItemList items;
        ASSERT_TRUE(drive->ListDirectory("/E", items, 0, false));
        EXPECT_EQ(Names(items), (std::vector<std::string>{"dir001/=Photos", "dir002/=dir002", "file001=Report.txt"}));
        items.clear();
        ASSERT_TRUE(drive->ListDirectory("/E", items, 0, true));
        EXPECT_EQ(Names(items), (std::vector<std::string>{"INDEX=INDEX", "dir001/=dir001", "dir002/=dir002",
                                                          "file001=file001"}));
        // Flags with both low bits are refused before any request.
        service->Server().ClearRequests();
        EXPECT_FALSE(drive->ListDirectory("/E", items, 3, false));
        EXPECT_TRUE(service->Server().Requests(EndpointHost::DropboxApi).empty());
    }

    // A wrong key: -6 with its line, the records before it kept.
    service->Plant("/E/file000", Header("First.txt", key.bytes) + "x");
    service->Plant("/E/file002", Header("Other.txt", other.bytes) + "y");
    {
        auto drive = service->MakeDrive(false, key.bytes);
        log.Clear();
        DriveItemList items;
        EXPECT_FALSE(drive->ListDirectory("/E", items, 0, false));
        EXPECT_EQ(drive->GetLastDriveError(), eDriveWrongKey);
        EXPECT_TRUE(log.Has("Wrong key detected. Stopping backup/restore.", eLogError));
        EXPECT_FALSE(items.empty());
    }

    // An entry without "path_display" is left out with its line, and makes
    // its folder not empty.
    const std::string answer =
        R"({"cursor":"c","entries":[{".tag":"file","name":"x","size":3},)"
        R"({".tag":"file","name":"y.txt","path_display":"/F/y.txt","size":4}],"has_more":false})";
    service->Server().AddFault(EndpointHost::DropboxApi,
                               Fault::Status(200, answer, {{"Content-Type", "application/json"}})
                                   .On("POST", "/2/files/list_folder")
                                   .Times(2));
    {
        auto drive = service->MakeDrive(false, nullptr);
        log.Clear();
        DriveItemList items;
        ASSERT_TRUE(drive->ListDirectory("/F", items, 0, false));
        EXPECT_EQ(Names(items), std::vector<std::string>{"y.txt=y.txt"});
        EXPECT_EQ(items.front().filesize, 4);
        EXPECT_TRUE(log.Has("Invalid entry in Dropbox folder contents", eLogError));
        const std::string lonely = R"({"cursor":"c","entries":[{".tag":"file","name":"x"}],"has_more":false})";
        service->Server().ClearFaults();
        service->Server().AddFault(EndpointHost::DropboxApi,
                                   Fault::Status(200, lonely, {{"Content-Type", "application/json"}})
                                       .On("POST", "/2/files/list_folder"));
        bool empty = true;
        ASSERT_TRUE(drive->IsDirectoryEmpty("/F", empty, false));
        EXPECT_FALSE(empty);
    }
    service->Server().ClearFaults();

    // Missing folders: -3; IsDirectoryEmpty answers empty.
    {
        auto drive = service->MakeDrive(false, nullptr);
        DriveItemList items;
        EXPECT_FALSE(drive->ListDirectory("/nowhere", items, 0, false));
        EXPECT_EQ(drive->GetLastDriveError(), eDriveNotFound);
        bool empty = false;
        ASSERT_TRUE(drive->IsDirectoryEmpty("/nowhere", empty, false));
        EXPECT_TRUE(empty);
        // Only service files: empty.
        service->Plant("/G/backup.attr", "\x01");
        ASSERT_TRUE(drive->IsDirectoryEmpty("/G", empty, false));
        EXPECT_TRUE(empty);
    }
}

// A header longer than the first read is read again whole; an item query
// of an entry without one keeps the stored name.
TEST_F(DropboxDriveTest, LongHeadersAndItemQueries) {
    const TestKey key(0x61);
    const std::string longName(1500, 'n');
    service->Plant("/H/file001", Header(longName, key.bytes) + "data");
    service->Plant("/H/file002", "no header at all");
    service->Plant("/H/dir001/index", Header("Folder", key.bytes));
    auto drive = service->MakeDrive(false, key.bytes);
    DriveItemList items;
    ASSERT_TRUE(drive->ListDirectory("/H", items, 0, false));
    EXPECT_EQ(Names(items), (std::vector<std::string>{"dir001/=Folder", "file001=" + longName}));

    DRIVEITEM item;
    ASSERT_TRUE(drive->GetItemInfo("/H/file002", 0, item, false, false));
    EXPECT_EQ(item.realname, "file002");
    EXPECT_FALSE(item.haschildren);
    EXPECT_EQ(item.filesize, 16);
    ASSERT_TRUE(drive->GetItemInfo("/H/dir001", 0, item, false, false));
    EXPECT_TRUE(item.directory);
    EXPECT_TRUE(item.haschildren);
    EXPECT_EQ(item.realname, "Folder");
    EXPECT_FALSE(drive->GetItemInfo("/H/dir001", 8, item, false, false));
    EXPECT_TRUE(drive->GetItemInfo("/H/dir001", 8, item, false, true));

    // Missing entries: -3, and ItemExists answers "no".
    EXPECT_FALSE(drive->GetItemInfo("/H/gone", 0, item, false, false));
    EXPECT_EQ(drive->GetLastDriveError(), eDriveNotFound);
    bool exists = true;
    ASSERT_TRUE(drive->ItemExists("/H/gone", exists, false));
    EXPECT_FALSE(exists);
    // A request that got no answer is no missing entry.
    service->Server().AddFault(EndpointHost::DropboxApi, Fault::Drop().On("POST", "/2/files/get_metadata").Times(-1));
    EXPECT_FALSE(drive->ItemExists("/H/gone", exists, false));
    EXPECT_EQ(drive->GetLastDriveError(), eDriveNetwork);
}

// --- folders -----------------------------------------------------------------

TEST_F(DropboxDriveTest, FoldersWithNameRecords) {
    const TestKey key(0x71);
    auto drive = service->MakeDrive(false, key.bytes);
    ASSERT_TRUE(drive->CreateDirectory("/dir001", "Holidays"));
    const std::string record = service->Store().Get("/dir001/index")->bytes;
    EXPECT_EQ(static_cast<int64_t>(record.size()), EncryptionHeaderLength(8));
    std::string name;
    ASSERT_TRUE(DecryptEncryptionHeader(name, record.data() + 3, static_cast<int>(record.size() - 3), key.bytes,
                                        nullptr));
    EXPECT_EQ(name, "Holidays");
    // Without a real name only the folder.
    ASSERT_TRUE(drive->CreateDirectory("/dir002", ""));
    EXPECT_FALSE(service->Store().Get("/dir002/index"));

    // Renaming asks for the folder again (there already: fine) and rewrites
    // the record; the stored name stays.
    service->Server().ClearRequests();
    ASSERT_TRUE(drive->RenameDirectory("/dir001", "Trips"));
    const auto api = service->Server().Requests(EndpointHost::DropboxApi);
    ASSERT_FALSE(api.empty());
    EXPECT_EQ(api.front().path, "/2/files/create_folder");
    DRIVEITEM item;
    ASSERT_TRUE(drive->GetItemInfo("/dir001", 0, item, false, false));
    EXPECT_EQ(item.realname, "Trips");

    // A refused creation leaves the record as it was.
    const std::string before = service->Store().Get("/dir001/index")->bytes;
    service->Server().AddFault(EndpointHost::DropboxApi,
                               Fault::Status(409, R"({"error_summary":"path/disallowed_name/","error":{".tag":"path",)"
                                                  R"("path":{".tag":"disallowed_name"}}})",
                                             {{"Content-Type", "application/json"}})
                                   .On("POST", "/2/files/create_folder"));
    EXPECT_FALSE(drive->RenameDirectory("/dir001", "Elsewhere"));
    EXPECT_TRUE(service->Store().Get("/dir001/index")->bytes == before);
    service->Server().ClearFaults();

    // A file in the folder's place is no folder.
    service->Plant("/taken", "a file");
    EXPECT_FALSE(drive->CreateFolder("/taken"));

    // Names in clear: renames move within the parent.
    auto clear = service->MakeDrive(false, key.bytes);
    clear->m_bUnencryptedNames = true;
    ASSERT_TRUE(clear->CreateDirectory("/a", "a"));
    ASSERT_TRUE(clear->CreateDirectory("/a/b", "b"));
    ASSERT_TRUE(clear->RenameDirectory("/a/b", "c"));
    EXPECT_TRUE(service->Store().Get("/a/c"));
    EXPECT_FALSE(service->Store().Get("/a/c/index"));
    service->Plant("/a/c/file001", "x");
    ASSERT_TRUE(clear->RenameFile("/a/c/file001", "file002"));
    EXPECT_TRUE(service->Store().Get("/a/c/file002"));
}

TEST_F(DropboxDriveTest, FolderPathSkipsWhatThePathMapKnows) {
    auto drive = service->MakeDrive(false, nullptr);
    CPathIdMap map;
    map.Set(u"/a", "id-a");
    drive->m_pPathIdMap = &map;
    service->Store().MakeFolder("/a");
    service->Server().ClearRequests();
    ASSERT_TRUE(drive->CreateFolderPath("/a/b"));
    std::vector<std::string> calls;
    for (const auto& r : service->Server().Requests(EndpointHost::DropboxApi)) calls.push_back(r.path + " " + r.body);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[0].find("/2/files/get_metadata"), std::string::npos);
    EXPECT_NE(calls[0].find(R"("\/a\/b")"), std::string::npos) << calls[0];
    EXPECT_NE(calls[1].find("/2/files/create_folder"), std::string::npos);
    EXPECT_TRUE(service->Store().Get("/a/b"));

    // A snapshot upload makes the folders of its target.
    struct SnapshotOwner : Owner {
        CSnapshotFunctions functions;
        CSnapshotFunctions* GetSnapshotFunctions() override { return &functions; }
    } owner;
    CBackupVss vss;
    testsupport::UseFakeSnapshot(owner.functions, vss);
    owner.Attach(*drive);
    WriteFile(Local("snap.txt"), "from the snapshot");
    ASSERT_TRUE(drive->UploadVSSFile("/a/b/c/d/snap.txt", Local("snap.txt"), 0, false, 0, false, 0));
    EXPECT_TRUE(service->Store().Get("/a/b/c")->folder);
    EXPECT_EQ(service->Store().Get("/a/b/c/d/snap.txt")->bytes, "from the snapshot");
}

// Offline after the token was had: the first check without an answer ends
// the walk, answered false; nothing below it is asked for or made.
TEST_F(DropboxDriveTest, FolderPathStopsAtTheFirstCheckWithoutAnAnswer) {
    auto drive = service->MakeDrive(false, nullptr);
    bool exists = true;
    ASSERT_TRUE(drive->ItemExists("/elsewhere", exists, true));
    ASSERT_FALSE(exists);
    service->Server().ClearRequests();
    service->Server().AddFault(EndpointHost::DropboxApi, Fault::Drop().Times(-1));
    service->Server().AddFault(EndpointHost::TokenRelay, Fault::Drop().Times(-1));
    EXPECT_FALSE(drive->CreateFolderPath("/DEV1/USER1/Docs/Sub/a/b"));
    EXPECT_EQ(drive->GetLastDriveError(), eDriveNetwork);
    const auto requests = service->Server().Requests(EndpointHost::DropboxApi);
    EXPECT_FALSE(requests.empty());
    for (const auto& r : requests) {
        EXPECT_NE(r.path.find("/2/files/get_metadata"), std::string::npos) << r.path;
        EXPECT_NE(r.body.find(R"("\/DEV1")"), std::string::npos) << r.body;
    }
    service->Server().ClearFaults();
    EXPECT_FALSE(service->Store().Get("/DEV1"));
}

// --- tokens, changes, quota ------------------------------------------------

TEST_F(DropboxDriveTest, TokensChangesAndQuota) {
    auto drive = service->MakeDrive(false, nullptr);
    int total = 7, used = 7;
    EXPECT_FALSE(drive->GetQuota(total, used, true));
    EXPECT_FALSE(drive->GetQuota(total, used, false));
    EXPECT_EQ(RelayRequests(), 1);  // the first request got the token

    // Changes since a cursor: the service's text, also when it refused.
    service->Plant("/c/x.txt", "x");
    const std::string cursor = drive->GetLatestCursor("/c");
    EXPECT_FALSE(cursor.empty());
    const std::string refused = drive->GetChanges("bogus", "");
    EXPECT_NE(refused.find("reset"), std::string::npos);

    // No token to be had: the empty text, and nothing else is asked.
    auto stranger = std::make_unique<CDropboxDrive>();
    stranger->m_RestClient.SetSleeper([](int64_t) {});
    const std::string unknown = "unknown refresh token";
    ASSERT_TRUE(stranger->ConfigureAuth("mallory", &unknown));
    service->Server().ClearRequests();
    EXPECT_EQ(stranger->GetChanges(cursor, ""), "");
    EXPECT_EQ(stranger->GetLatestCursor("/c"), "");
    EXPECT_TRUE(service->Server().Requests(EndpointHost::DropboxApi).empty());

    // An expired token: the 401 answer renews it for the next call.
    auto clock = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
    drive->SetSteadyClock([&] { return clock; });
    ASSERT_TRUE(drive->RefreshAccessToken());
    const int relay = RelayRequests();
    clock += std::chrono::minutes(54);
    bool exists = false;
    ASSERT_TRUE(drive->ItemExists("/c/x.txt", exists, true));
    EXPECT_EQ(RelayRequests(), relay);
    clock += std::chrono::minutes(1);
    ASSERT_TRUE(drive->ItemExists("/c/x.txt", exists, true));
    EXPECT_EQ(RelayRequests(), relay + 1);
}

}  // namespace
}  // namespace drivetest
