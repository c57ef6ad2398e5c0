// Google Drive uploads and downloads on the fake: empty files, the declared
// size of compressed uploads, replacing copies, many threads into one new
// folder, and the fault table (each fault ends with the file complete and
// done, or the previous copy and a clear failure).
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "Backup.h"
#include "DriveTestSupport.h"
#include "GoogleDriveTestSupport.h"
#include "support/FakeSnapshot.h"
#include "support/Gunzip.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using fakecloud::Fault;
using fakecloud::FakeGoogle;
using gdrivetest::DriveOptions;
using gdrivetest::GoogleService;
using gdrivetest::MakeGoogleDrive;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

constexpr const char* kPieces = "/upload/drive/v2/files";

// An owning engine that runs a backup and collects its drive's events (the
// function each authorization-needed event names).
struct BackupOwner : IDriveOwner {
    bool RunsBackup() const override { return true; }
    bool RunsRestore() const override { return false; }
    std::string GetOwnerId() const override { return "profile-6"; }
    int GetOwnerMedia() const override { return 6; }
    void OnAuthorizationNeeded(std::string_view function) override { authorizations.emplace_back(function); }
    CSnapshotFunctions* GetSnapshotFunctions() override { return &snapshot; }
    std::vector<std::string> authorizations;
    CSnapshotFunctions snapshot;
};

class GoogleTransfers : public ::testing::Test {
protected:
    void SetUp() override {
        DriveOptions options;
        options.map = &m_map;
        options.lookups = false;
        ASSERT_TRUE(MakeGoogleDrive(options)->InitRootFolder());
    }
    // A backup thread's drive: the engine's map, lookups off.
    std::unique_ptr<CGoogleDrive> Drive(bool compress, const uint8_t* key, drivetest::Owner* owner = nullptr) {
        DriveOptions options;
        options.map = &m_map;
        options.lookups = false;
        options.compress = compress;
        options.key = key;
        if (owner) {
            options.callback = &drivetest::Owner::Callback;
            options.context = owner;
        }
        return MakeGoogleDrive(options);
    }
    // What a restore reads back at path, through a drive that knows nothing
    // yet; "<failed>" when it cannot.
    std::string Restored(const std::string& path, bool compress, const uint8_t* key) {
        CPathIdMap fresh;
        DriveOptions options;
        options.map = &fresh;
        options.compress = compress;
        options.key = key;
        auto reader = MakeGoogleDrive(options);
        const std::string target = m_local / "restored";
        ::unlink(target.c_str());
        if (!reader->DownloadFile(path, target, false, false)) return "<failed>";
        return ReadFile(target);
    }
    // Titles under the backup's root folder at path.
    std::vector<std::string> Titles(const std::string& folder) {
        std::vector<std::string> titles;
        const auto item = m_service.At(folder);
        if (!item) return titles;
        for (const auto& child : m_service.google->ChildrenOf(item->id)) titles.push_back(child.title);
        return titles;
    }
    std::string Local(const std::string& name) { return m_local / name; }

    testsupport::LogCapture m_log;
    GoogleService m_service;
    CPathIdMap m_map;
    testsupport::TempDir m_local;
};

// An empty file is made from metadata alone only when the stored form is
// empty too; compressed it is a gzip member, with a key a header.
TEST_F(GoogleTransfers, EmptyFilesRoundTripInEveryForm) {
    const drivetest::TestKey key(0x61);
    const struct {
        const char* name;
        bool compress;
        bool withKey;
        bool raw;
        bool fromMetadata;
    } cases[] = {
        {"plain", false, false, false, true},
        {"gzip", true, false, false, false},
        {"key", false, true, false, false},
        {"gzip and key", true, true, false, false},
        {"raw in a gzip backup", true, false, true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/empty" + std::to_string(++n);
        WriteFile(Local("empty"), "");
        auto drive = Drive(c.compress, c.withKey ? key.bytes : nullptr);
        const size_t sessions = m_service.google->SessionRecords().size();
        ASSERT_TRUE(drive->UploadFile(path, Local("empty"), 0, c.raw, 0, false, 0));
        const auto stored = m_service.At(path);
        ASSERT_TRUE(stored);
        EXPECT_EQ(m_map.Get(UTF8ToUnicode(path)), stored->id);
        EXPECT_EQ(m_service.google->SessionRecords().size(), sessions + (c.fromMetadata ? 0 : 1));
        EXPECT_EQ(stored->bytes.empty(), c.fromMetadata);
        if (c.compress && !c.withKey && !c.raw) {
            std::string inflated = "not inflated";
            EXPECT_TRUE(testsupport::Gunzip(stored->bytes, inflated));
            EXPECT_EQ(inflated, "");
        }
        const std::string target = Local("back");
        WriteFile(target, "previous");
        ASSERT_TRUE(drive->DownloadFile(path, target, c.raw, false));
        EXPECT_EQ(ReadFile(target), "");
    }
}

// The declared total of a session is exactly what the service received.
TEST_F(GoogleTransfers, CompressedUploadsDeclareTheBytesTheySend) {
    const drivetest::TestKey key(0x62);
    const std::string data = drivetest::TestData(3 * 1048576 + 5000, 7);
    WriteFile(Local("data.bin"), data);
    for (const bool withKey : {false, true}) {
        SCOPED_TRACE(withKey ? "gzip and key" : "gzip");
        const std::string path = withKey ? "/file001" : "/data.bin.gz";
        auto drive = Drive(true, withKey ? key.bytes : nullptr);
        ASSERT_TRUE(drive->UploadFile(path, Local("data.bin"), 0, false, 0, false, 0));
        const auto sessions = m_service.google->SessionRecords();
        ASSERT_FALSE(sessions.empty());
        const auto& session = sessions.back();
        EXPECT_TRUE(session.complete);
        EXPECT_EQ(session.declared, session.received);
        EXPECT_LT(session.declared, static_cast<int64_t>(data.size()));
        EXPECT_EQ(static_cast<int64_t>(m_service.At(path)->bytes.size()), session.declared);
        EXPECT_EQ(Restored(path, true, withKey ? key.bytes : nullptr), data);
    }
}

// A snapshot upload makes its folders and declares the snapshot's size.
TEST_F(GoogleTransfers, SnapshotUploadsMakeTheirFoldersAndDeclareTheSnapshotSize) {
    const std::string data = drivetest::TestData(1048576 + 3, 9);
    WriteFile(Local("snap.bin"), data);
    CBackupVss vss;
    vss.maxPiece = 70000;  // short reads from the snapshot
    BackupOwner engine;
    testsupport::UseFakeSnapshot(engine.snapshot, vss);
    auto drive = Drive(false, nullptr);
    drive->m_pEngine = &engine;
    ASSERT_TRUE(drive->UploadVSSFile("/a/b/snap.bin", Local("snap.bin"), 0, false, 0, false, 0));
    const auto session = m_service.google->SessionRecords().back();
    EXPECT_EQ(session.declared, static_cast<int64_t>(data.size()));
    EXPECT_TRUE(session.complete);
    EXPECT_EQ(m_service.At("/a/b/snap.bin")->bytes, data);
    EXPECT_GE(vss.opens, 1);
}

// A new copy goes up under a fresh id before the old one is deleted; if
// the old one cannot be deleted, the new one is taken back.
TEST_F(GoogleTransfers, ReplacingAFileKeepsOneCopy) {
    auto drive = Drive(false, nullptr);
    WriteFile(Local("f.txt"), "first");
    // A path the map does not know is uploaded as a new file, also simply.
    ASSERT_TRUE(drive->UploadFileSimple("/f.txt", Local("f.txt"), 0, 0));
    const std::string first = m_map.Get(u"/f.txt");
    WriteFile(Local("f.txt"), "second");
    ASSERT_TRUE(drive->UploadFileSimple("/f.txt", Local("f.txt"), 0, 0));
    const std::string second = m_map.Get(u"/f.txt");
    EXPECT_NE(second, first);
    EXPECT_FALSE(m_service.google->Get(first));
    EXPECT_EQ(Titles("/"), std::vector<std::string>{"f.txt"});
    EXPECT_EQ(Restored("/f.txt", false, nullptr), "second");

    m_service.fake->AddFault(EndpointHost::GoogleApi,
                             Fault::Status(500).On("DELETE", "/drive/v2/files/" + second).Times(-1));
    WriteFile(Local("f.txt"), "third");
    EXPECT_FALSE(drive->UploadFile("/f.txt", Local("f.txt"), 0, false, 0, false, 0));
    m_service.fake->ClearFaults();
    EXPECT_EQ(m_map.Get(u"/f.txt"), second);
    EXPECT_EQ(Restored("/f.txt", false, nullptr), "second");
    // The new copy was taken back: one copy stands.
    EXPECT_EQ(Titles("/"), std::vector<std::string>{"f.txt"});
}

// A copy carries the stored bytes as they are, under a session of its own.
TEST_F(GoogleTransfers, CopiesKeepTheStoredBytes) {
    const drivetest::TestKey key(0x64);
    const std::string data = drivetest::TestData(1048576 + 77, 8);
    WriteFile(Local("c.bin"), data);
    auto drive = Drive(true, key.bytes);
    ASSERT_TRUE(drive->UploadFile("/file001", Local("c.bin"), 0, false, 0, false, 0));
    ASSERT_TRUE(drive->CopyRemoteFile("/copies/file002", "/file001", 0, false, 0, false));
    EXPECT_EQ(m_service.At("/copies/file002")->bytes, m_service.At("/file001")->bytes);
    EXPECT_EQ(Restored("/copies/file002", true, key.bytes), data);
}

// Threads of one backup each upload into a folder none of them has made yet.
TEST_F(GoogleTransfers, ThreadsUploadingIntoOneNewFolderMakeOneFolder) {
    constexpr int kThreads = 4;
    std::vector<std::unique_ptr<CGoogleDrive>> drives;
    for (int i = 0; i < kThreads; ++i) {
        drives.push_back(Drive(false, nullptr));
        WriteFile(Local("f" + std::to_string(i)), "file " + std::to_string(i));
    }
    std::vector<int> results(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            const std::string name = "f" + std::to_string(i);
            results[i] = drives[i]->UploadFile("/new/deeper/" + name, Local(name), 0, false, 0, false, 0) ? 1 : 0;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(results, std::vector<int>(kThreads, 1));
    EXPECT_EQ(Titles("/"), std::vector<std::string>{"new"});
    EXPECT_EQ(Titles("/new"), std::vector<std::string>{"deeper"});
    auto files = Titles("/new/deeper");
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"f0", "f1", "f2", "f3"}));
}

enum class Outcome { Done, Failed, Either };

struct TransferFault {
    const char* name;
    Fault fault;
    Outcome outcome;
};

// A 3 MiB gzip+key file over faults of the upload pieces and of the
// download ranges: the file complete and done, or the previous copy (or
// file) and a clear failure; never a partial file reported done.
TEST_F(GoogleTransfers, FaultTable) {
    const drivetest::TestKey key(0x63);
    const std::string before = drivetest::TestData(3 * 1048576, 1), after = drivetest::TestData(3 * 1048576, 2);
    const std::string path = "/set/file001";
    {
        WriteFile(Local("v1"), before);
        ASSERT_TRUE(Drive(true, key.bytes)->UploadFile(path, Local("v1"), 0, false, 0, false, 0));
    }
    WriteFile(Local("v2"), after);
    const TransferFault uploads[] = {
        {"a piece cut mid-body before it was stored", Fault::CutRequest(100000).On("PUT", kPieces).Nth(2),
         Outcome::Done},
        {"a piece stored, its answer lost", Fault::CutBody(0).On("PUT", kPieces).Nth(2), Outcome::Done},
        {"503 on a piece", Fault::Status(503, "{}").On("PUT", kPieces).Nth(2), Outcome::Done},
        {"429 with Retry-After", Fault::Status(429, "{}", {{"Retry-After", "1"}}).On("PUT", kPieces).Nth(2),
         Outcome::Either},
        {"every piece cut", Fault::CutRequest(1000).On("PUT", kPieces).Times(-1), Outcome::Failed},
        {"the session refused", Fault::Status(500).On("POST", kPieces).Times(-1), Outcome::Failed},
        {"the session request dropped", Fault::Drop().On("POST", kPieces).Times(-1), Outcome::Failed},
    };
    std::string expected = before;
    for (const TransferFault& c : uploads) {
        SCOPED_TRACE(c.name);
        const std::string storedBefore = m_service.At(path)->bytes;
        drivetest::Owner owner;
        auto drive = Drive(true, key.bytes, &owner);
        m_service.fake->AddFault(EndpointHost::GoogleApi, c.fault);
        const bool done = drive->UploadFile(path, Local("v2"), 0, false, 0, false, 0);
        m_service.fake->ClearFaults();
        if (c.outcome != Outcome::Either) {
            EXPECT_EQ(done, c.outcome == Outcome::Done);
        }
        if (done) {
            expected = after;
            EXPECT_EQ(Restored(path, true, key.bytes), after);
        } else {
            EXPECT_NE(drive->GetLastDriveError(), eDriveNotFound);
            // The previous copy, byte for byte.
            EXPECT_EQ(m_service.At(path)->bytes, storedBefore);
        }
        EXPECT_EQ(Titles("/set"), std::vector<std::string>{"file001"});
    }
    EXPECT_EQ(Restored(path, true, key.bytes), expected);

    const TransferFault downloads[] = {
        {"a range cut once", Fault::CutBody(1000).On("GET", "/download/.*").Nth(2), Outcome::Done},
        {"a short range once", Fault::ShortBody(1000).On("GET", "/download/.*").Nth(2), Outcome::Done},
        {"every range short", Fault::ShortBody(300000).On("GET", "/download/.*").Times(-1), Outcome::Done},
        {"every range cut", Fault::CutBody(1000).On("GET", "/download/.*").Times(-1), Outcome::Failed},
        {"503 on every range", Fault::Status(503).On("GET", "/download/.*").Times(-1), Outcome::Failed},
    };
    for (const TransferFault& c : downloads) {
        SCOPED_TRACE(c.name);
        auto drive = Drive(true, key.bytes);
        const std::string target = Local("target");
        WriteFile(target, "previous local file");
        m_service.fake->AddFault(EndpointHost::GoogleApi, c.fault);
        const bool done = drive->DownloadFile(path, target, false, false);
        m_service.fake->ClearFaults();
        EXPECT_EQ(done, c.outcome == Outcome::Done);
        EXPECT_EQ(ReadFile(target), done ? expected : "previous local file");
        if (!done) {
            EXPECT_NE(drive->GetLastDriveError(), eDriveNotFound);
        }
    }
}

// An answer shorter than its range is read on from where it stopped, to
// the size the file's metadata gives: a plain file has no format that
// would notice a missing tail.
TEST_F(GoogleTransfers, ShortAnswersAreReadOnToTheFilesSize) {
    const std::string data = drivetest::TestData(1048576 + 150001, 6);
    WriteFile(Local("plain.bin"), data);
    auto drive = Drive(false, nullptr);
    ASSERT_TRUE(drive->UploadFile("/plain.bin", Local("plain.bin"), 0, false, 0, false, 0));
    m_service.fake->AddFault(EndpointHost::GoogleApi,
                             Fault::ShortBody(100000).On("GET", "/download/.*").Times(-1));
    ASSERT_TRUE(drive->DownloadFile("/plain.bin", Local("back.bin"), false, false));
    EXPECT_EQ(ReadFile(Local("back.bin")), data);
    m_service.fake->ClearFaults();

    // Gone while it was read: not found, and no local file.
    m_service.fake->AddFault(EndpointHost::GoogleApi,
                             Fault::Status(404, "{\"error\":{\"code\":404}}").On("GET", "/download/.*").Nth(2));
    EXPECT_FALSE(drive->DownloadFile("/plain.bin", Local("gone.bin"), false, false));
    EXPECT_EQ(drive->GetLastDriveError(), eDriveNotFound);
    EXPECT_NE(::access(Local("gone.bin").c_str(), F_OK), 0);
}

// A token that expires mid-upload is renewed and the refused piece sent
// again: the upload completes and the host is asked nothing.
TEST_F(GoogleTransfers, ATokenExpiringMidUploadIsRenewed) {
    WriteFile(Local("f.bin"), drivetest::TestData(600000, 6));
    BackupOwner engine;
    drivetest::Owner owner;
    auto drive = Drive(false, nullptr, &owner);
    drive->m_pEngine = &engine;
    ASSERT_TRUE(drive->UploadFile("/warm.bin", Local("f.bin"), 0, false, 0, false, 0));
    m_service.fake->Tokens().Expire(UnicodeToUTF8(drive->m_rest.m_strAccessToken));
    const size_t handedOut = m_service.relay->HandedOut().size();
    ASSERT_TRUE(drive->UploadFile("/f.bin", Local("f.bin"), 0, false, 0, false, 0));
    EXPECT_EQ(m_service.relay->HandedOut().size(), handedOut + 1);
    EXPECT_TRUE(engine.authorizations.empty());
    EXPECT_EQ(Restored("/f.bin", false, nullptr), ReadFile(Local("f.bin")));
}

// A request refused also with the renewed token tells the owner once that
// authorization is needed; the next call renews the token through the relay and succeeds.
TEST_F(GoogleTransfers, UnauthorizedAnswersAskTheHostAndTheNextCallRenews) {
    WriteFile(Local("f.bin"), drivetest::TestData(600000, 3));
    BackupOwner engine;
    drivetest::Owner owner;
    auto drive = Drive(false, nullptr, &owner);
    drive->m_pEngine = &engine;
    ASSERT_TRUE(drive->UploadFile("/warm.bin", Local("f.bin"), 0, false, 0, false, 0));
    ASSERT_TRUE(engine.authorizations.empty());

    m_service.fake->ClearRequests();
    m_service.fake->AddFault(EndpointHost::GoogleApi,
                             Fault::Status(401, "{\"error\":{\"code\":401}}").On("PUT", kPieces).Times(-1));
    EXPECT_FALSE(drive->UploadFile("/f.bin", Local("f.bin"), 0, false, 0, false, 0));
    m_service.fake->ClearFaults();
    size_t refused = 0;
    for (const auto& r : m_service.fake->Requests(EndpointHost::GoogleApi)) refused += r.method == "PUT";
    // Each request went twice: with the old token and with the renewed one.
    ASSERT_GE(refused, 2u);
    ASSERT_EQ(refused % 2, 0u);
    EXPECT_EQ(engine.authorizations, std::vector<std::string>(refused / 2, "CGoogleDrive::_onTransferStatus"));

    const size_t handedOut = m_service.relay->HandedOut().size();
    ASSERT_TRUE(drive->UploadFile("/f.bin", Local("f.bin"), 0, false, 0, false, 0));
    EXPECT_GT(m_service.relay->HandedOut().size(), handedOut);
    EXPECT_EQ(Restored("/f.bin", false, nullptr), ReadFile(Local("f.bin")));
}

// A request the owner ends while it hangs: the chunk fails with no error
// code, no question is asked and nothing is left at the path.
TEST_F(GoogleTransfers, AStallEndedByTheOwner) {
    WriteFile(Local("f.bin"), drivetest::TestData(600000, 4));
    drivetest::Owner owner;
    fakecloud::FakeServer* fake = m_service.fake.get();
    owner.answer = [fake](int code, int64_t) { return code == eDriveTransferPoll && fake->Stalled() > 0 ? -1 : 0; };
    auto drive = Drive(false, nullptr, &owner);
    m_service.fake->AddFault(EndpointHost::GoogleApi, Fault::Stall().On("PUT", kPieces));
    EXPECT_FALSE(drive->UploadFile("/f.bin", Local("f.bin"), 0, false, 0, false, 0));
    // Looked at while the request still hangs: a service may apply it later.
    EXPECT_FALSE(m_service.At("/f.bin"));
    m_service.fake->ReleaseStalls();
    EXPECT_EQ(drive->GetLastDriveError(), eDriveOK);
    EXPECT_EQ(owner.CountOf(eDriveChunkNetworkFailed), 0);
    EXPECT_EQ(owner.CountOf(eDriveChunkDestinationFull), 0);
    EXPECT_EQ(m_map.Get(u"/f.bin"), "");
}

// A full destination is asked about (code 103); answered 1, the same
// chunk goes again.
TEST_F(GoogleTransfers, AFullDestinationIsAskedAbout) {
    WriteFile(Local("f.bin"), drivetest::TestData(2 * 1048576 + 10, 5));
    drivetest::Owner owner;
    int asked = 0;
    owner.answer = [&](int code, int64_t) {
        if (code != eDriveChunkDestinationFull) return 0;
        ++asked;
        return 1;
    };
    auto drive = Drive(false, nullptr, &owner);
    const std::string full =
        "{\"error\":{\"errors\":[{\"domain\":\"usageLimits\",\"reason\":\"quotaExceeded\"}],\"code\":403}}";
    m_service.fake->AddFault(EndpointHost::GoogleApi, Fault::Status(403, full).On("PUT", kPieces).Nth(2).Times(2));
    ASSERT_TRUE(drive->UploadFile("/f.bin", Local("f.bin"), 0, false, 0, false, 0));
    EXPECT_GE(asked, 1);
    EXPECT_EQ(Restored("/f.bin", false, nullptr), ReadFile(Local("f.bin")));

    // Not answered 1: the upload fails with -2.
    owner.answer = nullptr;
    m_service.fake->AddFault(EndpointHost::GoogleApi, Fault::Status(403, full).On("PUT", kPieces).Times(-1));
    EXPECT_FALSE(drive->UploadFile("/g.bin", Local("f.bin"), 0, false, 0, false, 0));
    EXPECT_EQ(drive->GetLastDriveError(), eDriveFull);
    EXPECT_FALSE(m_service.At("/g.bin"));
}

}  // namespace
