// The backup attribute word on a cloud drive, over the in-memory fake drive.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "FakeCloudDrive.h"
#include "core/Configuration.h"
#include "drives/BackupAttr.h"
#include "support/TempDir.h"
#include "DriveTestSupport.h"

using fakedrive::FakeCloudDrive;
using fakedrive::FakeCloudStore;
using fakedrive::FakeOp;

namespace {

class CloudBackupAttr : public ::testing::Test {
protected:
    void SetUp() override { setenv("QUILLMERE_FOLDER_ROOT", data.path().c_str(), 1); }
    void TearDown() override { unsetenv("QUILLMERE_FOLDER_ROOT"); }
    std::vector<std::string> TempLeft() const { return drivetest::RawNames(GetDataFolder() + "/Temp/BackupAttr"); }

    testsupport::TempDir data;
    std::shared_ptr<FakeCloudStore> store = std::make_shared<FakeCloudStore>();
    FakeCloudDrive drive{store};
};

TEST_F(CloudBackupAttr, ReadsByTheFilesSize) {
    struct Case {
        const char* name;
        const char* folder;       // as given to the reader
        std::string stored;       // bytes of /D/U/Set/backup.attr; "-" for none
        int result;
        uint32_t word;
    } cases[] = {
        {"four bytes", "/D/U/Set", std::string("\x0b\x00\x00\x00", 4), 0, 0x0B},
        {"trailing slash reads the same file", "/D/U/Set/", std::string("\x05\x00\x00\x80", 4), 0, 0x80000005u},
        {"no file", "/D/U/Set", "-", 0, eBackupAttrMissing},
        {"three bytes", "/D/U/Set", "abc", 16, 0x77},
        {"five bytes", "/D/U/Set", "abcde", 16, 0x77},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store->Remove("/D/U/Set/backup.attr");
        store->MakeFolder("/D/U/Set");
        if (c.stored != "-") {
            ASSERT_TRUE(store->PutStored("/D/U/Set/backup.attr", c.stored));
        }
        uint32_t word = 0x77;
        EXPECT_EQ(ReadBackupAttr(c.folder, word, drive), c.result);
        EXPECT_EQ(word, c.word);
        EXPECT_TRUE(TempLeft().empty());
    }
}

TEST_F(CloudBackupAttr, AFailedDownloadIsUnreadableNotMissing) {
    ASSERT_TRUE(store->PutStored("/Set/backup.attr", std::string("\x01\x00\x00\x00", 4)));
    for (int error : {eDriveNetwork, eDriveNotAuthorized}) {
        SCOPED_TRACE(error);
        store->Fail(FakeOp::Download, error);
        uint32_t word = 0x77;
        EXPECT_EQ(ReadBackupAttr("/Set", word, drive), 13);
        EXPECT_EQ(word, 0x77u);
    }
}

TEST_F(CloudBackupAttr, TheWordIsUploadedAsStoredLittleEndian) {
    // A compressed, encrypted set: the word's bytes go up raw, not through the chain.
    drive.m_bCompress = true;
    const uint8_t key[32] = {1, 2, 3};
    drive.SetKey(key);
    store->MakeFolder("/D/U/Set");
    ASSERT_TRUE(WriteBackupAttr("/D/U/Set/", 0x0B, drive));
    std::string bytes;
    ASSERT_TRUE(store->GetStored("/D/U/Set/backup.attr", bytes));
    EXPECT_EQ(bytes, std::string("\x0b\x00\x00\x00", 4));
    uint32_t word = 0;
    EXPECT_EQ(ReadBackupAttr("/D/U/Set", word, drive), 0);
    EXPECT_EQ(word, 0x0Bu);
    EXPECT_TRUE(TempLeft().empty());

    store->Fail(FakeOp::Upload, eDriveNetwork);
    EXPECT_FALSE(WriteBackupAttr("/D/U/Set", 0x01, drive));
    EXPECT_TRUE(TempLeft().empty());
}

}  // namespace
