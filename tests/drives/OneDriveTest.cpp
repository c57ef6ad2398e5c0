// The OneDrive drive against the OneDrive fake: the listing's reading of
// the service's items, long names, renames and moves, authorization
// failures during a session, and a table of transport faults over a
// compressed and encrypted file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "DriveTestSupport.h"
#include "Backup.h"
#include "OneDriveTestSupport.h"
#include "cloud/ThrottleFakes.h"
#include "drives/CloudDriveMaker.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using fakecloud::FakeOneDrive;
using fakecloud::Fault;
using onedrivetest::BackupOwner;
using onedrivetest::DriveOptions;
using onedrivetest::MakeOneDrive;
using onedrivetest::OneDriveService;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

std::string RandomBytes(size_t n, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// Records the owner's questions; answers -1 to polls once the fake holds a
// stalled request (the owner ending a transfer that hangs).
struct Questions {
    fakecloud::FakeServer* fake = nullptr;
    bool endStalls = false;
    std::vector<int> codes;
    static int Callback(int code, unsigned, int, void* context) {
        auto* self = static_cast<Questions*>(context);
        if (code != eDriveTransferPoll) self->codes.push_back(code);
        if (code == eDriveTransferPoll && self->endStalls && self->fake->Stalled() > 0) return -1;
        return 0;
    }
    int Asked(int code) const { return static_cast<int>(std::count(codes.begin(), codes.end(), code)); }
};

class OneDriveDriveTest : public ::testing::Test {
protected:
    void SetUp() override { service = std::make_unique<OneDriveService>(); }
    void TearDown() override { service.reset(); }
    std::string Local(const std::string& name) { return local / name; }
    int AuthorizeNeeded() const {
        return static_cast<int>(owner.authorizations.size());
    }
    std::unique_ptr<COneDrive> Drive(bool compress = false, const uint8_t* key = nullptr) {
        DriveOptions options;
        options.compress = compress;
        options.key = key;
        options.callback = &Questions::Callback;
        options.context = &questions;
        options.owner = &owner;
        questions.fake = service->fake.get();
        return MakeOneDrive(options);
    }

    std::unique_ptr<OneDriveService> service;
    testsupport::TempDir local;
    BackupOwner owner;
    Questions questions;
};

TEST(OneDriveMaker, MediaSevenMakesTheOneDriveDrive) {
    auto drive = MakeCloudDrive(7);
    ASSERT_NE(drive, nullptr);
    EXPECT_NE(dynamic_cast<COneDrive*>(drive.get()), nullptr);
}

// The listing reads the service's items as they come: an entry without
// "parentReference" is left out (as an empty record it would name the
// folder itself), sizes beyond 32 bits keep every bit, times read with and
// without a fraction of a second.
TEST_F(OneDriveDriveTest, ListingReadsTheServiceItems) {
    const std::string parent = "\"parentReference\":{\"path\":\"/drive/special/approot:/fixture\"}";
    const std::string fixture =
        "{\"id\":\"F1\",\"name\":\"fixture\",\"folder\":{\"childCount\":6},\"parentReference\":{\"path\":\"/drive/"
        "special/approot:\"},\"children\":["
        "{\"name\":\"orphan.txt\",\"size\":5,\"file\":{}},"
        "{\"name\":\"big.iso\",\"size\":3221225472,\"lastModifiedDateTime\":\"2026-03-07T10:20:30.123Z\",\"file\":{}," +
        parent +
        "},"
        "{\"name\":\"plain.txt\",\"size\":12,\"lastModifiedDateTime\":\"2026-03-07T10:20:31Z\",\"file\":{}," +
        parent +
        "},"
        "{\"name\":\"Photos\",\"size\":999,\"lastModifiedDateTime\":\"2026-03-07T10:20:30Z\",\"folder\":{}," +
        parent +
        "},"
        "{\"name\":\"BACKUP.ATTR\",\"size\":1,\"file\":{}," +
        parent +
        "},"
        "{\"name\":\"..\",\"size\":1,\"file\":{}," +
        parent + "}]}";
    service->Store().MakeFolder("/fixture");
    service->fake->AddFault(EndpointHost::OneDriveApi,
                            Fault::Status(200, fixture, {{"Content-Type", "application/json"}})
                                .On("GET", "/v1\\.0/drive/special/approot:/fixture"));
    auto drive = Drive();
    testsupport::LogCapture logs;
    DriveItemList items;
    ASSERT_TRUE(drive->ListDirectory("/fixture", items, 0, false));
    EXPECT_TRUE(logs.Has("Invalid entry in One folder contents", eLogError));

    struct Expected {
        std::string name;
        bool directory, haschildren;
        int64_t size;
        int32_t time;
    };
    const std::vector<Expected> expected = {
        {"big.iso", false, true, 3221225472LL, 1772878830},
        {"plain.txt", false, true, 12, 1772878831},
        {"Photos", true, true, 0, 0},
    };
    ASSERT_EQ(items.size(), expected.size());
    auto it = items.begin();
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(it->name, e.name);
        EXPECT_EQ(it->realname, e.name);
        EXPECT_EQ(it->directory, e.directory);
        EXPECT_EQ(it->haschildren, e.haschildren);
        EXPECT_EQ(it->filesize, e.size);
        EXPECT_EQ(it->modifytime, e.time);
        ++it;
    }
}

// Failures of the listing's request: only the service's 404 reads as
// missing.
TEST_F(OneDriveDriveTest, OnlyTheServicesNotFoundIsMissing) {
    auto drive = Drive();
    const struct {
        const char* what;
        Fault fault;
        int error;
    } cases[] = {
        {"404", FakeOneDrive::ServiceError(404), eDriveNotFound},
        {"503 every time", FakeOneDrive::ServiceError(503).Times(-1), eDriveOK},
        {"401, also to a renewed token", FakeOneDrive::ServiceError(401).Times(-1), eDriveNotAuthorized},
        {"a dropped connection", Fault::Drop().Times(-1), eDriveOK},
    };
    service->Store().MakeFolder("/f");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service->fake->ClearFaults();
        Fault fault = c.fault;
        service->fake->AddFault(EndpointHost::OneDriveApi, fault.On("GET", "/v1\\.0/drive/special/approot:/f"));
        DriveItemList items;
        EXPECT_FALSE(drive->ListDirectory("/f", items, 0, false));
        EXPECT_EQ(drive->GetLastDriveError(), c.error);
        bool exists = true;
        service->fake->ClearFaults();
        service->fake->AddFault(EndpointHost::OneDriveApi, fault.On("GET", "/v1\\.0/drive/special/approot:/f"));
        EXPECT_EQ(drive->ItemExists("/f", exists, true), c.error == eDriveNotFound);
        if (c.error == eDriveNotFound) {
            EXPECT_FALSE(exists);
        }
    }
}

// Item queries and the name headers of an encrypted backup: a folder
// without its record keeps its stored name, a header that cannot be read
// fails the listing rather than pass the stored name off as the real one,
// and names in clear read no header at all.
TEST_F(OneDriveDriveTest, ItemQueriesAndNameHeaders) {
    const drivetest::TestKey key(0x66);
    auto drive = Drive(false, key.bytes);
    service->Store().MakeFolder("/dir001");
    WriteFile(Local("notes.txt"), "notes");
    ASSERT_TRUE(drive->UploadFile("/file001", Local("notes.txt"), 0, false, 0, false, 0));

    DriveItemList items;
    ASSERT_TRUE(drive->ListDirectory("/", items, 0, false));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items.front().name, "dir001");
    EXPECT_EQ(items.front().realname, "dir001");
    EXPECT_EQ(items.back().realname, "notes.txt");

    DRIVEITEM item;
    ASSERT_TRUE(drive->GetItemInfo("/dir001", 0, item, false, false));
    EXPECT_TRUE(item.directory);
    EXPECT_TRUE(item.haschildren);
    ASSERT_TRUE(drive->GetItemInfo("/file001", 0, item, false, false));
    EXPECT_EQ(item.realname, "notes.txt");
    EXPECT_FALSE(item.haschildren);
    EXPECT_FALSE(drive->GetItemInfo("/file002", 0, item, false, false));
    EXPECT_EQ(drive->GetLastDriveError(), eDriveNotFound);
    EXPECT_FALSE(drive->GetItemInfo("/file001", 8, item, false, false));
    EXPECT_TRUE(drive->GetItemInfo("/file001", 8, item, false, true));

    service->fake->AddFault(EndpointHost::OneDriveApi,
                            FakeOneDrive::ServiceError(503).On("GET", "/download/.*").Times(-1));
    testsupport::LogCapture logs;
    items.clear();
    EXPECT_FALSE(drive->ListDirectory("/", items, 0, false));
    EXPECT_NE(drive->GetLastDriveError(), eDriveNotFound);
    EXPECT_TRUE(logs.HasPrefix("COneDrive::ListDirectory failed to read enc header at line "));
    service->fake->ClearFaults();

    DriveOptions clear;
    clear.key = key.bytes;
    clear.namesInClear = true;
    auto inClear = MakeOneDrive(clear);
    service->fake->ClearRequests();
    items.clear();
    ASSERT_TRUE(inClear->ListDirectory("/", items, 0, false));
    EXPECT_EQ(items.size(), 2u);
    EXPECT_EQ(service->Count("GET", ":/content"), 0u);
}

// What needs no service: a folder that exists already, the quota, a change
// listing without a token.
TEST_F(OneDriveDriveTest, ExistingFoldersQuotaAndChanges) {
    auto drive = Drive();
    ASSERT_TRUE(drive->CreateFolder("/a"));
    EXPECT_TRUE(drive->CreateFolder("/a"));  // 409
    EXPECT_EQ(service->Count("POST", ":/children"), 2u);
    int total = 0, used = 0;
    EXPECT_FALSE(drive->GetQuota(total, used, true));
    EXPECT_FALSE(drive->GetQuota(total, used, false));
    EXPECT_NE(drive->GetChanges("", "/").find("@delta.token"), std::string::npos);

    auto refused = MakeOneDrive();
    service->fake->AddFault(EndpointHost::TokenRelay, Fault::Status(500).Times(-1));  // no token can be had
    EXPECT_EQ(refused->GetChanges("", "/"), "");
}

// A name of 200 characters: a file of several chunks goes through a
// session, one that fits a chunk in a single request; each reads back.
TEST_F(OneDriveDriveTest, TwoHundredCharacterNamesRoundTrip) {
    std::string name;
    for (int i = 0; name.size() < 150; ++i) name += static_cast<char>('a' + i % 26);
    for (int i = 0; i < 50; ++i) name += "\xC3\xA9";  // 200 characters, 250 bytes
    auto drive = Drive();
    const struct {
        size_t size;
        size_t sessions, singles;
    } cases[] = {{3 * 1048576, 1, 0}, {1000, 0, 1}, {0, 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        service->fake->ClearRequests();
        const std::string data = RandomBytes(c.size, c.size);
        WriteFile(Local("source.bin"), data);
        const std::string path = "/long/" + name;
        ASSERT_TRUE(drive->UploadFile(path, Local("source.bin"), 0, false, 0, false, 0));
        EXPECT_EQ(service->Count("POST", ":/upload.createSession"), c.sessions);
        EXPECT_EQ(service->Count("PUT", ":/content"), c.singles);
        ASSERT_TRUE(service->Store().Get(path));
        EXPECT_EQ(service->Store().Get(path)->bytes, data);
        ASSERT_TRUE(drive->DownloadFile(path, Local("back.bin"), false, false));
        EXPECT_EQ(ReadFile(Local("back.bin")), data);
        DriveItemList items;
        ASSERT_TRUE(drive->ListDirectory("/long", items, 0, false));
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items.front().name, name);
        EXPECT_EQ(items.front().filesize, static_cast<int64_t>(c.size));
    }
}

// Renames change the item's name in its folder; moves change the parent
// only when the parent path changes.
TEST_F(OneDriveDriveTest, RenamesAndMovesPatchTheItem) {
    auto drive = Drive();
    service->Plant("/a/file.txt", "content");
    service->Store().MakeFolder("/b");

    ASSERT_TRUE(drive->RenameFile("/a/file.txt", "renamed.txt"));
    auto patch = service->Requests().back();
    EXPECT_EQ(patch.method + " " + patch.target, "PATCH /v1.0/drive/special/approot:/a/file.txt");
    EXPECT_EQ(patch.Header("Content-Type"), "application/json; charset=UTF-16");
    const std::u16string renameText = u"{\"name\":\"renamed.txt\"}";
    EXPECT_EQ(patch.body, std::string(reinterpret_cast<const char*>(renameText.data()), renameText.size() * 2));
    EXPECT_EQ(service->Store().Get("/a/renamed.txt")->bytes, "content");
    EXPECT_FALSE(service->Store().Get("/a/file.txt"));

    const struct {
        const char* from;
        const char* to;
        std::u16string body;  // empty: no request
        const char* after;
    } moves[] = {
        {"/a/renamed.txt", "/b/renamed.txt", u"{ \"parentReference\": { \"path\" : \"/drive/special/approot:/b\" } }",
         "/b/renamed.txt"},
        {"/b/renamed.txt", "/a/again.txt",
         u"{\"name\":\"again.txt\",\"parentReference\":{\"path\":\"\\/drive\\/special\\/approot:\\/a\"}}", "/a/again.txt"},
        {"/a/again.txt", "/top.txt", u"{\"name\":\"top.txt\",\"parentReference\":{\"path\":\"\\/drive\\/special\\/approot:\"}}",
         "/top.txt"},
        {"/top.txt", "/top.txt", u"", "/top.txt"},
    };
    for (const auto& m : moves) {
        SCOPED_TRACE(m.to);
        const size_t before = service->Requests().size();
        ASSERT_TRUE(drive->MoveFile(m.from, m.to));
        if (m.body.empty()) {
            EXPECT_EQ(service->Requests().size(), before);
        } else {
            patch = service->Requests().back();
            EXPECT_EQ(patch.method, "PATCH");
            EXPECT_EQ(patch.body, std::string(reinterpret_cast<const char*>(m.body.data()), m.body.size() * 2));
        }
        EXPECT_EQ(service->Store().Get(m.after)->bytes, "content");
    }

    // A folder without encrypted names is renamed in place, with what it holds.
    ASSERT_TRUE(drive->RenameDirectory("/a", "c"));
    EXPECT_TRUE(service->Store().Get("/c"));
    EXPECT_FALSE(service->Store().Get("/a"));

    // A missing item is not found; a name that is no path component is
    // refused before any request.
    EXPECT_FALSE(drive->RenameFile("/c/none.txt", "x.txt"));
    EXPECT_EQ(drive->GetLastDriveError(), eDriveNotFound);
    const size_t before = service->Requests().size();
    EXPECT_FALSE(drive->RenameFile("/top.txt", "../up.txt"));
    EXPECT_FALSE(drive->RenameFile("/top.txt", ".."));
    EXPECT_EQ(service->Requests().size(), before);
}

// A folder of a backup with encrypted names keeps its stored name when
// renamed: the folder's creation answers 409 and its "index" record is
// replaced.
TEST_F(OneDriveDriveTest, EncryptedFolderRenameRewritesItsRecord) {
    const drivetest::TestKey key(0x42);
    auto drive = Drive(false, key.bytes);
    ASSERT_TRUE(drive->CreateDirectory("/dir001", "Before"));
    const std::string first = service->Store().Get("/dir001/index")->bytes;
    ASSERT_TRUE(drive->RenameDirectory("/dir001", "After"));
    EXPECT_NE(service->Store().Get("/dir001/index")->bytes, first);
    DriveItemList items;
    ASSERT_TRUE(drive->ListDirectory("/", items, 0, false));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.front().name, "dir001");
    EXPECT_EQ(items.front().realname, "After");
}

// A token that expires while a session takes the file: the drive renews it
// through the relay, the refused fragment goes again and the file is stored,
// with nothing asked of the host.
TEST_F(OneDriveDriveTest, ATokenExpiringDuringASessionIsRenewedAndTheUploadCompletes) {
    auto drive = Drive();
    const std::string data = RandomBytes(3 * 1048576, 6);
    WriteFile(Local("big.bin"), data);
    WriteFile(Local("small.bin"), "warm");
    ASSERT_TRUE(drive->UploadFile("/small.bin", Local("small.bin"), 0, false, 0, false, 0));  // holds a token
    service->fake->AddFault(EndpointHost::OneDriveApi,
                            FakeOneDrive::ServiceError(401).On("PUT", "/upload/sessions/.*").Nth(2));
    const size_t tokens = service->relay->HandedOut().size();
    ASSERT_TRUE(drive->UploadFile("/big.bin", Local("big.bin"), 0, false, 0, false, 0));
    EXPECT_EQ(service->relay->HandedOut().size(), tokens + 1);
    EXPECT_EQ(service->Store().Get("/big.bin")->bytes, data);
    EXPECT_EQ(AuthorizeNeeded(), 0);
}

// A session whose fragment is refused also with the renewed token: -5, one
// AuthorizeNeeded for the owner's profile, nothing stored; the next upload
// gets a new token through the relay and stores the file.
TEST_F(OneDriveDriveTest, UnauthorizedDuringASessionAsksOnceAndTheNextUploadRefreshes) {
    auto drive = Drive();
    const std::string data = RandomBytes(3 * 1048576, 5);
    WriteFile(Local("big.bin"), data);
    service->fake->AddFault(EndpointHost::OneDriveApi,
                            FakeOneDrive::ServiceError(401).On("PUT", "/upload/sessions/.*").Nth(2).Times(2));
    EXPECT_FALSE(drive->UploadFile("/big.bin", Local("big.bin"), 0, false, 0, false, 0));
    EXPECT_EQ(drive->GetLastDriveError(), eDriveNotAuthorized);
    EXPECT_EQ(AuthorizeNeeded(), 1);
    EXPECT_EQ(owner.authorizations, std::vector<std::string>{"COneDrive::_onTransferStatus"});
    EXPECT_FALSE(service->Store().Get("/big.bin"));
    EXPECT_EQ(questions.Asked(eDriveChunkNetworkFailed) + questions.Asked(eDriveChunkDestinationFull), 0);

    const size_t tokens = service->relay->HandedOut().size();
    ASSERT_TRUE(drive->UploadFile("/big.bin", Local("big.bin"), 0, false, 0, false, 0));
    EXPECT_GT(service->relay->HandedOut().size(), tokens);
    EXPECT_EQ(service->Store().Get("/big.bin")->bytes, data);
    EXPECT_EQ(AuthorizeNeeded(), 1);
}

// Uploads make the file's immediate parent when it is missing and never a
// grandparent; a resumed upload starts again at 0.
TEST_F(OneDriveDriveTest, UploadsMakeTheImmediateParentAndRestartAResume) {
    auto drive = Drive();
    WriteFile(Local("f.txt"), "hello");
    service->Store().MakeFolder("/a");
    ASSERT_TRUE(drive->UploadFile("/a/b/f.txt", Local("f.txt"), 3, false, 0, false, 0));
    EXPECT_EQ(service->Store().Get("/a/b/f.txt")->bytes, "hello");
    EXPECT_FALSE(drive->UploadFile("/x/y/f.txt", Local("f.txt"), 0, false, 0, false, 0));
    EXPECT_FALSE(service->Store().Get("/x"));
}

// Every request that carries file bytes is paced by the owner's throttle:
// a transfer is registered while it runs and none is left after the upload,
// whether it succeeded or failed.
TEST_F(OneDriveDriveTest, UploadsArePacedByTheThrottle) {
    auto clock = std::make_shared<throttletest::FakeClock>();
    UploadThrottleMgr throttle(
        std::make_unique<throttletest::FakeProber>(clock, std::make_shared<throttletest::FakeNetwork>()), clock);
    UploadThrottleParams params;
    params.strLogFilePath = local / "stats.log";
    params.nThrottlingType = eUploadThrottleFixed;
    params.nSpecifiedSpeed = 1000000;
    params.nEnablePercent = 100;
    throttle.SetParameters(params);
    ASSERT_TRUE(throttle.IsEnabled());

    struct Watch {
        UploadThrottleMgr* throttle;
        size_t most = 0;
        static int Callback(int code, unsigned, int, void* context) {
            auto* self = static_cast<Watch*>(context);
            if (code == eDriveTransferPoll) self->most = std::max(self->most, self->throttle->GetState().transfers);
            return 0;
        }
    } watch{&throttle};
    DriveOptions options;
    options.callback = &Watch::Callback;
    options.context = &watch;
    auto drive = MakeOneDrive(options);
    drive->m_pUploadThrottleMgr = &throttle;
    WriteFile(Local("big.bin"), RandomBytes(2 * 1048576, 9));
    WriteFile(Local("empty.bin"), "");  // one request, not a session
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failing" : "succeeding");
        watch.most = 0;
        if (fails) {
            service->fake->AddFault(EndpointHost::OneDriveApi,
                                    FakeOneDrive::ServiceError(503).On("PUT", "/upload/sessions/.*").Times(-1));
        }
        EXPECT_EQ(drive->UploadFile("/big.bin", Local("big.bin"), 0, false, 0, false, 0), !fails);
        EXPECT_EQ(watch.most, 1u);
        EXPECT_EQ(throttle.GetState().transfers, 0u);
    }
    service->fake->ClearFaults();
    watch.most = 0;
    ASSERT_TRUE(drive->UploadFile("/empty.bin", Local("empty.bin"), 0, false, 0, false, 0));
    EXPECT_EQ(watch.most, 1u);
    EXPECT_EQ(throttle.GetState().transfers, 0u);
}

// Transport faults over a 3 MiB file of a compressed, encrypted backup:
// every row ends with the new copy complete and reported done, or with the
// previous copy (and the previous local file) and a clear failure.
enum class Ends { Done, Failed };
struct FaultRow {
    const char* what;
    std::optional<Fault> fault;
    bool expireToken;     // the drive's token is refused from now on (401)
    bool ownerEndsStall;  // the owner answers -1 to polls while a request hangs
    Ends ends;
    int error;  // the last error of a failure
};
const std::string kFragments = "/upload/sessions/.*";
const std::string kRanges = "/download/.*";

class OneDriveFaultTest : public OneDriveDriveTest {
protected:
    enum class Where { Upload, Download };
    static constexpr const char* kPath = "/dir001/file001";

    void SetUp() override {
        OneDriveDriveTest::SetUp();
        auto drive = Drive(true, key.bytes);
        ASSERT_TRUE(drive->CreateDirectory("/dir001", "folder"));
        WriteFile(Local("data.bin"), first);
        ASSERT_TRUE(drive->UploadFile(kPath, Local("data.bin"), 0, false, 0, false, 0));
        stored = service->Store().Get(kPath)->bytes;
        WriteFile(Local("data.bin"), second);
    }

    void Run(Where where, const std::vector<FaultRow>& rows) {
        for (const FaultRow& row : rows) {
            SCOPED_TRACE(row.what);
            service->Store().PutFile(kPath, stored);
            WriteFile(Local("target.bin"), "previous local copy");
            owner.authorizations.clear();
            questions = Questions{};
            auto drive = Drive(true, key.bytes);
            DRIVEITEM item;
            ASSERT_TRUE(drive->GetItemInfo(kPath, 0, item, true, false));  // holds a token

            if (row.fault) service->fake->AddFault(EndpointHost::OneDriveApi, *row.fault);
            if (row.expireToken) service->fake->Tokens().Expire(UnicodeToUTF8(drive->m_rest.m_strAccessToken));
            questions.endStalls = row.ownerEndsStall;
            const bool ok = where == Where::Upload ? drive->UploadFile(kPath, Local("data.bin"), 0, false, 0, false, 0)
                                                   : drive->DownloadFile(kPath, Local("target.bin"), false, false);
            questions.endStalls = false;
            service->fake->ReleaseStalls();
            service->fake->ClearFaults();
            EXPECT_EQ(ok, row.ends == Ends::Done);
            EXPECT_EQ(questions.Asked(eDriveChunkNetworkFailed) + questions.Asked(eDriveChunkDestinationFull), 0);
            // An expired token is renewed; only a refusal that stands asks the
            // host (once for each read or piece it refused).
            if (row.error == eDriveNotAuthorized) {
                EXPECT_GE(AuthorizeNeeded(), 1);
            } else {
                EXPECT_EQ(AuthorizeNeeded(), 0);
            }
            if (!ok) {
                EXPECT_EQ(drive->GetLastDriveError(), row.error);
            }
            if (where == Where::Upload && !ok) {
                EXPECT_EQ(service->Store().Get(kPath)->bytes, stored);
            }
            if (where == Where::Download) {
                EXPECT_EQ(ReadFile(Local("target.bin")), ok ? first : "previous local copy");
                // No temporary file is left behind.
                for (const std::string& n : drivetest::RawNames(local.path())) EXPECT_NE(n[0], '.') << n;
            }
            // The failed drive itself goes on once the fault is gone (its
            // next call after a 401 takes a new token) and reads what is stored.
            ASSERT_TRUE(drive->DownloadFile(kPath, Local("again.bin"), false, false));
            EXPECT_EQ(ReadFile(Local("again.bin")), where == Where::Upload && ok ? second : first);
        }
    }

    const drivetest::TestKey key{0x5A};
    const std::string first = RandomBytes(3 * 1048576, 1), second = RandomBytes(3 * 1048576, 2);
    std::string stored;  // the previous copy as the service holds it
};

TEST_F(OneDriveFaultTest, Uploads) {
    Run(Where::Upload,
        {
            {"dropped before a piece is stored", Fault::Drop().On("PUT", kFragments).Nth(2), false, false, Ends::Done,
             0},
            {"dropped after a piece is stored", Fault::CutBody(5).On("PUT", kFragments).Nth(2), false, false,
             Ends::Done, 0},
            {"503", FakeOneDrive::ServiceError(503).On("PUT", kFragments).Nth(2), false, false, Ends::Done, 0},
            {"429 with Retry-After", FakeOneDrive::ServiceError(429).On("PUT", kFragments).Nth(3), false, false,
             Ends::Done, 0},
            {"503 every time", FakeOneDrive::ServiceError(503).On("PUT", kFragments).Times(-1), false, false,
             Ends::Failed, 0},
            {"a token that expires", std::nullopt, true, false, Ends::Done, 0},
            {"401 also to a renewed token", FakeOneDrive::ServiceError(401).On("PUT", kFragments).Times(-1), false,
             false, Ends::Failed, eDriveNotAuthorized},
            {"a stall the owner ends", Fault::Stall().On("PUT", kFragments).Nth(2), false, true, Ends::Failed, 0},
        });
}

TEST_F(OneDriveFaultTest, Downloads) {
    Run(Where::Download,
        {
            {"a cut body", Fault::CutBody(1000).On("GET", kRanges).Nth(2), false, false, Ends::Done, 0},
            {"a short body", Fault::ShortBody(1000).On("GET", kRanges).Nth(2), false, false, Ends::Done, 0},
            {"cut every time", Fault::CutBody(1000).On("GET", kRanges).Nth(2).Times(-1), false, false, Ends::Failed,
             0},
            {"503", FakeOneDrive::ServiceError(503).On("GET", kRanges).Nth(2), false, false, Ends::Done, 0},
            {"a token that expires", std::nullopt, true, false, Ends::Done, 0},
            {"401 also to a renewed token", FakeOneDrive::ServiceError(401).On("GET", kRanges).Times(-1), false,
             false, Ends::Failed, eDriveNotAuthorized},
            {"a stall the owner ends", Fault::Stall().On("GET", kRanges).Nth(2), false, true, Ends::Failed, 0},
        });
}

}  // namespace
