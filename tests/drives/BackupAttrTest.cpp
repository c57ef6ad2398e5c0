/*
 * Checks reading and writing the four-byte attribute word that marks a folder as a backup set. A
 * fresh local drive points at one temporary folder, while the data folder, where reads keep their
 * working copies, points at another. Tests place the file by hand or through the writer, read it
 * back, and then check that no working copy is left, even after failures or parallel reads.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/Configuration.h"
#include "drives/BackupAttr.h"
#include "drives/LocalDrive.h"
#include "support/TempDir.h"
#include "DriveTestSupport.h"

namespace {

class BackupAttrTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The variable belongs to the whole process, so TearDown removes it and later tests do not
        // inherit a deleted folder.
        setenv("QUILLMERE_FOLDER_ROOT", data.path().c_str(), 1);
        drive.SetRoot(backup.path());
    }
    void TearDown() override { unsetenv("QUILLMERE_FOLDER_ROOT"); }

    std::vector<std::string> TempLeft() const {
        return drivetest::RawNames(GetDataFolder() + "/Temp/BackupAttr");
    }

    testsupport::TempDir data;
    testsupport::TempDir backup;
    CLocalDrive drive;
};

TEST_F(BackupAttrTest, AFolderWithoutTheFileIsNoSet) {
    std::filesystem::create_directories(backup / "Set1");
    // A value the call must replace: a missing file is a success with its own word, not an error.
    uint32_t word = 7;
    EXPECT_EQ(ReadLocalBackupAttr("/Set1", word, drive), 0);
    EXPECT_EQ(word, eBackupAttrMissing);
    EXPECT_TRUE(TempLeft().empty());
}

TEST_F(BackupAttrTest, OnlyFourBytesAreAWord) {
    // The first byte is the lowest, so 01 02 03 04 reads as 0x04030201. Other lengths give 16 and
    // leave the word at 99, so callers must check the result first.
    struct Case {
        std::string bytes;
        int result;
        uint32_t word;
    } cases[] = {
        {std::string("\x0B\x00\x00\x00", 4), 0, 0x0B},
        {std::string("\x01\x02\x03\x04", 4), 0, 0x04030201},
        {std::string("\x01\x00\x00", 3), 16, 99},
        {std::string("\x01\x00\x00\x00\x00", 5), 16, 99},
        {std::string(), 16, 99},
    };
    for (const auto& c : cases) {
        testsupport::WriteFile(backup / "backup.attr", c.bytes);
        uint32_t word = 99;
        EXPECT_EQ(ReadLocalBackupAttr("/", word, drive), c.result) << c.bytes.size();
        EXPECT_EQ(word, c.word);
    }
    EXPECT_TRUE(TempLeft().empty());
}

TEST_F(BackupAttrTest, AFolderInPlaceOfTheFileIsUnreadable) {
    std::filesystem::create_directories(backup / "Set1/backup.attr");
    uint32_t word = 5;
    EXPECT_EQ(ReadLocalBackupAttr("/Set1/", word, drive), 13);
    EXPECT_EQ(word, 5u);
    EXPECT_TRUE(TempLeft().empty());
}

TEST_F(BackupAttrTest, TheWordIsWrittenLittleEndianAtTheRoot) {
    // The set's own settings do not touch the service file.
    drivetest::TestKey key(3);
    // With a key and compression set, the file must still be four plain bytes, since a reader
    // needs the word before it knows the set's settings.
    drive.SetKey(key.bytes);
    drive.SetCompress(true);
    ASSERT_TRUE(WriteLocalBackupAttr(eBackupAttrCompressed | eBackupAttrEncrypted | eBackupAttrUnencryptedFilenames,
                                     drive));
    EXPECT_EQ(testsupport::ReadFile(backup / "backup.attr"), std::string("\x0B\x00\x00\x00", 4));
    uint32_t word = 0;
    EXPECT_EQ(ReadLocalBackupAttr("/", word, drive), 0);
    EXPECT_EQ(word, 0x0Bu);
    EXPECT_TRUE(TempLeft().empty());
}

TEST_F(BackupAttrTest, ReadersOfOneSetAtOnceEachGetTheWord) {
    testsupport::WriteFile(backup / "backup.attr", std::string("\x05\x00\x00\x00", 4));
    std::vector<std::thread> threads;
    std::vector<int> results(8, -1);
    std::vector<uint32_t> words(8, 0);
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it. Each thread has its own drive and
        // writes only its own elements, so the vectors need no lock.
        threads.emplace_back([&, t] {
            CLocalDrive own;
            own.SetRoot(backup.path());
            // Stops at the first 16, the result for a wrong length, so that a later good read
            // cannot hide a working copy spoiled by another thread.
            for (int i = 0; i < 50 && results[t] != 16; ++i) results[t] = ReadLocalBackupAttr("/", words[t], own);
        });
    }
    for (auto& t : threads) t.join();
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(results[t], 0);
        EXPECT_EQ(words[t], 5u);
    }
    EXPECT_TRUE(TempLeft().empty());
}

}  // namespace
