// The local-folder drive's listing of a large folder with the compression
// pool set: its entries are looked at ahead on the pool, and the listing,
// its log lines and its failures are those of the listing one by one.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "LocalDriveFixture.h"
#include "support/LogCapture.h"

using namespace localdrivetest;

namespace {

struct Listed {
    bool ok = false;
    int error = 0;
    std::vector<std::string> items;
    std::vector<std::string> logs;
};

Listed ListWith(CLocalDrive& drive, CCompressionPool* pool, const std::string& folder) {
    testsupport::LogCapture capture;
    drive.SetCompressionPool(pool);
    LocalItemList items;
    Listed out;
    out.ok = drive.ListDirectory(folder, items);
    out.error = drive.GetLastDriveError();
    drive.SetCompressionPool(nullptr);
    for (const LOCALITEM& item : items)
        out.items.push_back(item.name + " | " + item.realname + " | " + (item.directory ? "dir" : "file") + " | " +
                            std::to_string(item.filesize) + " | " + std::to_string(item.storedtime));
    for (const auto& line : capture.Lines()) out.logs.push_back(std::to_string(line.level) + " " + line.text);
    return out;
}

TEST_F(LocalDriveTest, ALargeFolderListsAsOneByOneWithItsEntriesLookedAtOnThePool) {
    const TestKey key(0x31);
    CCompressionPool pool(4);
    struct Mode {
        const char* name;
        bool encrypted;
        bool compressed;
    };
    for (const Mode mode : {Mode{"encrypted", true, false}, Mode{"encrypted and compressed", true, true},
                            Mode{"compressed", false, true}, Mode{"plain", false, false}}) {
        SCOPED_TRACE(mode.name);
        TempDir place;
        CLocalDrive drive;
        drive.SetRoot(place.path());
        drive.SetKey(mode.encrypted ? key.bytes : nullptr);
        drive.SetCompress(mode.compressed);
        // More entries than one batch looked at ahead, and a last slice
        // that is not full.
        // The caller names a compressed file of a backup without a key.
        const std::string ending = mode.compressed && !mode.encrypted ? ".gz" : "";
        for (int i = 0; i < 700; ++i) {
            const std::string name = "n" + std::to_string(1000 + i) + ".txt" + ending;
            ASSERT_TRUE(drive.PutFile("/big/" + name, Source("s.txt", "content " + std::to_string(i)), false, false));
        }
        for (int i = 0; i < 70; ++i) {
            const std::string name = "top" + std::to_string(i) + ending;
            ASSERT_TRUE(drive.PutFile("/" + name, Source("s.txt", "at the top"), false, false));
        }
        ASSERT_TRUE(drive.PutFile("/big/sub/inner.txt", Source("s.txt", "below"), false, false));
        // What else a stored folder may hold, each listed or refused as it
        // is one by one: a header that is damaged, one cut short, an empty
        // file, a link, a pipe, a folder without its record.
        std::string big;
        for (const auto& e : std::filesystem::directory_iterator(place.path()))
            if (e.is_directory()) big = e.path().string();
        ASSERT_FALSE(big.empty());
        WriteFile(big + "/damaged", std::string("\x01\x00\x40", 3) + std::string(64, 'x'));
        WriteFile(big + "/short", std::string("\x01\x02", 2));
        WriteFile(big + "/empty", "");
        ASSERT_EQ(::symlink("n1000.txt", (big + "/link").c_str()), 0);
        ASSERT_EQ(::mkfifo((big + "/pipe").c_str(), 0644), 0);
        ASSERT_EQ(::mkdir((big + "/bare").c_str(), 0755), 0);
        if (mode.encrypted) {
            // Headers that run on past the bytes looked at ahead: one whose
            // name is refused as too long, one written with another key.
            const TestKey other(0x52);
            for (const auto& [file, bytes] : {std::pair{"longname", key.bytes}, std::pair{"longother", other.bytes}}) {
                std::string header(kMaxIndexRecordSize, '\0');
                int length = static_cast<int>(header.size());
                ASSERT_TRUE(WriteEncryptionHeader(std::string(5000, 'y'), header.data(), &length, bytes));
                header.resize(static_cast<size_t>(length));
                ASSERT_GT(header.size(), 4096u);
                WriteFile(big + "/" + file, header + "body");
            }
        }

        const Listed one = ListWith(drive, nullptr, "/big");
        const Listed ahead = ListWith(drive, &pool, "/big");
        ASSERT_TRUE(one.ok);
        EXPECT_GE(one.items.size(), 702u);
        EXPECT_TRUE(ahead.ok);
        EXPECT_EQ(ahead.items, one.items);
        EXPECT_EQ(ahead.logs, one.logs);
        EXPECT_FALSE(one.logs.empty()) << "the odd entries are named";
        const Listed top = ListWith(drive, nullptr, "/");
        ASSERT_TRUE(top.ok);
        EXPECT_GE(top.items.size(), 71u);
        EXPECT_EQ(ListWith(drive, &pool, "/").items, top.items);

        if (mode.encrypted) {
            // Another key: no stored file's name can be read, each refused
            // and named as one by one, and the pool holds none of the
            // listing's work afterwards.
            const TestKey other(0x77);
            CLocalDrive wrong;
            wrong.SetRoot(place.path());
            wrong.SetKey(other.bytes);
            wrong.SetCompress(mode.compressed);
            const Listed refusedOne = ListWith(wrong, nullptr, "/");
            const Listed refusedAhead = ListWith(wrong, &pool, "/");
            EXPECT_EQ(refusedAhead.ok, refusedOne.ok);
            EXPECT_EQ(refusedAhead.error, refusedOne.error);
            EXPECT_EQ(refusedAhead.items, refusedOne.items);
            EXPECT_EQ(refusedAhead.logs, refusedOne.logs);
            EXPECT_GE(refusedOne.logs.size(), 70u);

            // A folder whose record another key wrote, among the many: the
            // listing fails on it as the wrong key, with the slices after
            // it still on the pool taken back.
            std::string record(kMaxIndexRecordSize, '\0');
            int length = static_cast<int>(record.size());
            ASSERT_TRUE(WriteEncryptionHeader("Foreign", record.data(), &length, other.bytes));
            record.resize(static_cast<size_t>(length));
            ASSERT_EQ(::mkdir((big + "/dir999").c_str(), 0755), 0);
            WriteFile(big + "/dir999/" + kIndexFileName, record);
            const Listed mixedOne = ListWith(drive, nullptr, "/big");
            const Listed mixedAhead = ListWith(drive, &pool, "/big");
            EXPECT_FALSE(mixedOne.ok);
            EXPECT_EQ(mixedOne.error, eLocalDriveWrongKey);
            EXPECT_EQ(mixedAhead.ok, mixedOne.ok);
            EXPECT_EQ(mixedAhead.error, mixedOne.error);
            EXPECT_TRUE(mixedAhead.items.empty());
            EXPECT_EQ(mixedAhead.logs, mixedOne.logs);
            std::filesystem::remove_all(big + "/dir999");
            EXPECT_EQ(ListWith(drive, &pool, "/big").items, one.items);
        }
    }
}

}  // namespace
