// What the engine and restore tests rely on in the in-memory cloud drive
// beyond the conformance suite: the owner's callbacks as the cloud drives
// send them, planting and reading back the remote layout, quota, the
// change list and faults by operation.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "DriveTestSupport.h"
#include "core/EncryptedStream.h"
#include "drives/BackupLayout.h"
#include "support/FakeCloudDrive.h"
#include "support/Gunzip.h"
#include "support/TempDir.h"

using fakedrive::FakeCloudDrive;
using fakedrive::FakeCloudStore;
using fakedrive::FakeOp;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

struct Asked {
    int code;
    int64_t value;
};

// Records every question and answers from a table (0 when absent).
struct Owner {
    static int Callback(int code, unsigned lo, int hi, void* context) {
        auto* self = static_cast<Owner*>(context);
        self->asked.push_back({code, JoinDriveValue(lo, hi)});
        if (code == eDriveFileAccessError) {
            const auto* record = reinterpret_cast<const DRIVEFILEACCESSERROR*>(
                static_cast<intptr_t>(JoinDriveValue(lo, hi)));
            self->accessPath = record->path;
        }
        auto& answers = self->answers[code];
        if (answers.empty()) return 0;
        const int answer = answers.front();
        answers.erase(answers.begin());
        return answer;
    }
    std::vector<Asked> asked;
    std::map<int, std::vector<int>> answers;
    std::string accessPath;

    std::vector<int> Codes() const {
        std::vector<int> out;
        for (const Asked& a : asked) out.push_back(a.code);
        return out;
    }
};

class FakeCloudDriveTest : public ::testing::Test {
protected:
    FakeCloudDriveTest() : store(std::make_shared<FakeCloudStore>()), drive(store) {
        store->chunkSize = 65536;
        drive.m_pfnCallback = &Owner::Callback;
        drive.m_pCallbackContext = &owner;
    }
    std::string Local(const std::string& name) { return local / name; }

    testsupport::TempDir local;
    std::shared_ptr<FakeCloudStore> store;
    FakeCloudDrive drive;
    Owner owner;
};

}  // namespace

TEST_F(FakeCloudDriveTest, UploadsAskBeforeEachChunkAndOnceAfterTheLast) {
    WriteFile(Local("f.bin"), std::string(2 * 65536 + 5, 'x'));
    ASSERT_TRUE(drive.UploadFile("/f.bin", Local("f.bin"), 0, false, 0, true, 0));
    std::vector<int64_t> positions;
    for (const Asked& a : owner.asked) {
        EXPECT_EQ(a.code, eDriveTransferPosition);
        positions.push_back(a.value);
    }
    EXPECT_EQ(positions, (std::vector<int64_t>{0, 65536, 131072, 131077}));
    EXPECT_EQ(store->Calls(), (std::vector<std::string>{"UploadFile /f.bin"}));
}

TEST_F(FakeCloudDriveTest, LostAndFullChunksAskTheOwnerWhetherToSendAgain) {
    WriteFile(Local("f.bin"), std::string(100, 'y'));
    const struct {
        const char* what;
        int error;
        int askedCode;
        int answer;
        bool stored;
        int lastError;
    } cases[] = {
        {"network, resent", eDriveNetwork, eDriveChunkNetworkFailed, 1, true, eDriveOK},
        {"network, given up", eDriveNetwork, eDriveChunkNetworkFailed, -1, false, eDriveNetwork},
        {"full, resent", eDriveFull, eDriveChunkDestinationFull, 1, true, eDriveOK},
        {"full, given up", eDriveFull, eDriveChunkDestinationFull, -1, false, eDriveFull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store->Remove("/f.bin");
        owner.asked.clear();
        owner.answers[c.askedCode] = {c.answer};
        store->Fail(FakeOp::Upload, c.error);
        EXPECT_EQ(drive.UploadFile("/f.bin", Local("f.bin"), 0, false, 0, true, 0), c.stored);
        EXPECT_EQ(drive.m_nLastError, c.lastError);
        EXPECT_EQ(store->Exists("/f.bin"), c.stored);
        const std::vector<int> codes = owner.Codes();
        ASSERT_GE(codes.size(), 2u);
        EXPECT_EQ(codes[1], c.askedCode);
    }
    // A byte limit makes the destination full for a file that passes it.
    store->SetByteLimit(50);
    owner.asked.clear();
    EXPECT_FALSE(drive.UploadFile("/g.bin", Local("f.bin"), 0, false, 0, true, 0));
    EXPECT_EQ(drive.m_nLastError, eDriveFull);
    EXPECT_EQ(owner.Codes(), (std::vector<int>{eDriveTransferPosition, eDriveChunkDestinationFull}));
}

TEST_F(FakeCloudDriveTest, AnUnreadableSourceIsNamedToTheOwner) {
    owner.answers[eDriveFileAccessError] = {eFileAccessGiveUp};
    EXPECT_FALSE(drive.UploadFile("/gone.txt", Local("gone.txt"), 0, false, 0, true, 0));
    EXPECT_EQ(drive.m_nLastError, eDriveSkipped);
    EXPECT_EQ(owner.accessPath, Local("gone.txt"));
    EXPECT_FALSE(store->Exists("/gone.txt"));
}

TEST_F(FakeCloudDriveTest, PlantedLayoutsReadBackThroughTheChains) {
    const drivetest::TestKey key(0x42);
    // Compressed without a key: a gzip member under "<name>.gz".
    drive.m_bCompress = true;
    ASSERT_TRUE(drive.PlantFile("/root/a.txt.gz", "alpha", "a.txt", 1700000000));
    std::string stored, plain;
    ASSERT_TRUE(store->GetStored("/root/a.txt.gz", stored));
    ASSERT_TRUE(testsupport::Gunzip(stored, plain));
    EXPECT_EQ(plain, "alpha");
    DriveItemList items;
    ASSERT_TRUE(drive.ListDirectory("/root", items, 0, false));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.front().realname, "a.txt");
    EXPECT_EQ(items.front().modifytime, 1700000000);

    // Encrypted names: a folder with its "index" record and a file whose
    // header names it.
    FakeCloudDrive keyed(store);
    keyed.SetKey(key.bytes);
    keyed.m_bCompress = true;
    ASSERT_TRUE(keyed.PlantFolder("/enc/dir001", "Photos"));
    ASSERT_TRUE(keyed.PlantFile("/enc/dir001/file001", "picture bytes", "holiday.jpg"));
    std::string index;
    ASSERT_TRUE(store->GetStored("/enc/dir001/index", index));
    std::string name;
    ASSERT_TRUE(DecryptEncryptionHeader(name, index.data() + 3, static_cast<int>(index.size()) - 3, key.bytes, nullptr));
    EXPECT_EQ(name, "Photos");
    items.clear();
    ASSERT_TRUE(keyed.ListDirectory("/enc", items, 0, false));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items.front().name, "dir001");
    EXPECT_EQ(items.front().realname, "Photos");
    items.clear();
    ASSERT_TRUE(keyed.ListDirectory("/enc/dir001", items, 0, false));
    ASSERT_EQ(items.size(), 1u) << "no index";
    EXPECT_EQ(items.front().realname, "holiday.jpg");
    ASSERT_TRUE(keyed.ReadBack("/enc/dir001/file001", plain));
    EXPECT_EQ(plain, "picture bytes");
    ASSERT_TRUE(keyed.DownloadFile("/enc/dir001/file001", Local("back.jpg"), false, true));
    EXPECT_EQ(ReadFile(Local("back.jpg")), "picture bytes");
}

TEST_F(FakeCloudDriveTest, QuotaCursorChangesAndFaultsByOperation) {
    int total = 0, used = 0;
    EXPECT_FALSE(drive.GetQuota(total, used, true)) << "nothing cached yet";
    store->SetQuota(1000, 998);
    ASSERT_TRUE(drive.GetQuota(total, used, false));
    EXPECT_EQ(total, 1000);
    EXPECT_EQ(used, 998);
    store->SetQuota(5, 1);
    ASSERT_TRUE(drive.GetQuota(total, used, true));
    EXPECT_EQ(total, 1000) << "the drive's cache";
    store->Fail(FakeOp::Quota, eDriveNetwork);
    EXPECT_FALSE(drive.GetQuota(total, used, false));

    store->SetLatestCursor("c2");
    store->SetChanges("c1", "{\"entries\":[]}");
    EXPECT_EQ(drive.GetLatestCursor("/"), "c2");
    EXPECT_EQ(drive.GetChanges("c1", "/"), "{\"entries\":[]}");

    // A fault on a path strikes that path and what lies below it only.
    ASSERT_TRUE(store->MakeFolder("/a/b"));
    ASSERT_TRUE(store->MakeFolder("/c"));
    store->Fail(FakeOp::ItemInfo, eDriveNetwork, 1, "/a");
    bool exists = false;
    EXPECT_TRUE(drive.ItemExists("/c", exists, true));
    EXPECT_TRUE(exists);
    EXPECT_FALSE(drive.ItemExists("/a/b", exists, true));
    EXPECT_EQ(drive.m_nLastError, eDriveNetwork);
    EXPECT_TRUE(drive.ItemExists("/a/b", exists, true)) << "the fault struck once";
    EXPECT_TRUE(drive.ItemExists("/nothing", exists, true));
    EXPECT_FALSE(exists);
    EXPECT_EQ(store->CountCalls("ItemExists "), 4);
}
