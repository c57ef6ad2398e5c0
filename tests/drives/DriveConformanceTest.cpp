// The behaviours every destination drive shares (see DriveConformance.h).
#include "DriveConformance.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>

#include "DriveTestSupport.h"
#include "core/Crypto.h"
#include "core/EncryptedStream.h"
#include "drives/BackupLayout.h"
#include "platform/Format.h"
#include "support/Gunzip.h"

using testsupport::ReadFile;
using testsupport::WriteFile;

namespace drivetest {
namespace {

using testsupport::Gunzip;

// Runs the same uploads, downloads, listings, renames and deletions against whichever drive the
// test parameter supplies; where drives may differ, the drive itself is asked (EncryptsNames,
// KeepsModificationTime, MissingFolderListsEmpty). Each test gets its drives from Make and its
// local paths from Local. Where the stored form matters, bytes are read or planted past the drive
// with ReadStored and PlantStored. Encrypted ones are unpacked by a separate reader here, so an
// upload and a download that share one mistake still fail.
int RoundUp32(int n) { return (n + 31) / 32 * 32; }
// Does no bounds check, so callers test the size first. The cast keeps bytes from 0x80 up from
// being sign-extended: 01 02 gives 258.
int BigEndian(const std::string& s, size_t at, int bytes) {
    int v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
    return v;
}

// Reads an encrypted file by hand: the header's name (when it has one),
// then every chunk's plaintext. Chunk lengths are checked as they go.
bool ReadEncryptedByHand(const std::string& stored, const uint8_t* key, bool withHeader, std::string& name,
                         std::string& plain, std::vector<int>& chunkSizes) {
    // Only plain is cleared; chunkSizes is appended to, so callers pass an empty vector.
    plain.clear();
    size_t at = 0;
    if (withHeader) {
        if (stored.size() < 3 || stored[0] != 1) return false;
        const int n = BigEndian(stored, 1, 2);
        if (stored.size() < static_cast<size_t>(3 + n)) return false;
        if (!DecryptEncryptionHeader(name, stored.data() + 3, n, key, nullptr)) return false;
        at = static_cast<size_t>(3 + n);
    }
    // Ends only when at lands exactly on the end; one to five leftover bytes are too few for the
    // two 3-byte lengths and fail.
    while (at < stored.size()) {
        if (stored.size() - at < 6) return false;
        const int c = BigEndian(stored, at, 3);
        const int count = BigEndian(stored, at + 3, 3);
        at += 6;
        chunkSizes.push_back(count);
        // The encrypted length must follow from the plaintext count: 5000 bytes round up to 5024,
        // plus 32 gives 5056. An empty chunk has no encrypted bytes at all, just its six length
        // bytes.
        if (c != (count == 0 ? 0 : 32 + RoundUp32(count)) || stored.size() - at < static_cast<size_t>(c)) return false;
        if (c == 0) continue;
        std::vector<char> out(static_cast<size_t>(c));
        if (!DecryptBuffer(stored.data() + at, out.data(), c, c, key)) return false;
        // Decryption fills the front of out, and the rest is padding; count cuts that off.
        plain.append(out.data(), static_cast<size_t>(count));
        at += static_cast<size_t>(c);
    }
    return true;
}

// The chunk sizes a chain of chunk bytes gives for inner data of that
// size: full chunks until a short one ends the stream (an empty one when
// the size is a multiple of the chunk's plaintext).
std::vector<int> ExpectedChunks(size_t size, int chunk) {
    // With chunk 1024 each full chunk holds 928 bytes: size 1000 gives 928, 72; size 928 gives
    // 928, 0; size 0 gives a single 0. The chunk must be larger than 96, or the loop never sees a
    // short chunk.
    const int plainPerChunk = chunk - 96;
    std::vector<int> sizes;
    for (size_t left = size;;) {
        const int n = static_cast<int>(std::min<size_t>(left, static_cast<size_t>(plainPerChunk)));
        sizes.push_back(n);
        left -= static_cast<size_t>(n);
        if (n < plainPerChunk) break;
    }
    return sizes;
}

// Lets the tests index entries without relying on the order a drive lists them in. Names compare
// by byte, so digits come before letters.
std::vector<ListedEntry> Sorted(std::vector<ListedEntry> entries) {
    std::sort(entries.begin(), entries.end(),
              [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
    return entries;
}

// The name only labels failures in the trace.
struct Mode {
    const char* name;
    bool compress;
    bool encrypt;
};
const Mode kModes[] = {{"plain", false, false}, {"gzip", true, false}, {"key", false, true}, {"gzip+key", true, true}};

}  // namespace

TEST_P(DriveConformance, RoundTripKeepsBytesAndStoresTheFormat) {
    const TestKey key(0x11);
    // Runs on across the modes, so local names, data seeds and file times differ from case to
    // case.
    int caseNumber = 0;
    for (const Mode& mode : kModes) {
        auto drive = Make(mode.compress, mode.encrypt ? key.bytes : nullptr);
        const bool encryptedNames = mode.encrypt && drive->EncryptsNames();
        // Starts again with each mode, so both key modes use "/file001" onwards when names are
        // encrypted.
        int fileNumber = 1;
        for (const int64_t wanted : drive->SizesToTry()) {
            const auto size = static_cast<size_t>(wanted);
            ++caseNumber;
            SCOPED_TRACE(std::string(mode.name) + ", " + std::to_string(size) + " bytes");
            const std::string localName = "case" + std::to_string(100 + caseNumber) + ".bin";
            const std::string source = Local(localName);
            const std::string data = TestData(size, 1000 + static_cast<uint64_t>(caseNumber));
            WriteFile(source, data);
            // The nanoseconds are a multiple of 100, so a drive that keeps times in 100-nanosecond
            // steps can still return them exactly.
            SetMtime(source, 1500000000 + caseNumber, 123456700);

            // With encrypted names the path carries only a numbered name and the real one travels
            // in the file's header; otherwise the stored name is derived from the local name and
            // the mode.
            const std::string path = encryptedNames ? platform::StrFormat("/file%03d", fileNumber++)
                                                    : "/" + StoredFileNameInClear(localName, mode.compress, mode.encrypt);
            ASSERT_TRUE(drive->Upload(path, source));

            std::string stored;
            ASSERT_TRUE(drive->ReadStored(path, stored));
            if (!mode.encrypt && !mode.compress) {
                EXPECT_EQ(stored, data);
            } else if (!mode.encrypt) {
                ASSERT_GE(stored.size(), 3u);
                // The gzip magic bytes, then 8 for deflate.
                EXPECT_EQ(stored.substr(0, 3), std::string("\x1f\x8b\x08", 3));
                std::string inflated;
                EXPECT_TRUE(Gunzip(stored, inflated));
                EXPECT_EQ(inflated, data);
            } else {
                // Format byte, then n = 32 + roundup32(L + 6) for the local file's name.
                if (encryptedNames) {
                    ASSERT_GE(stored.size(), 3u);
                    EXPECT_EQ(stored[0], 1);
                    // "case101.bin" has 11 characters: 11 + 6 = 17 rounds up to 32, so n is 64.
                    EXPECT_EQ(BigEndian(stored, 1, 2), 32 + RoundUp32(static_cast<int>(localName.size()) + 6));
                }
                std::string name, plain;
                std::vector<int> chunks;
                ASSERT_TRUE(ReadEncryptedByHand(stored, key.bytes, encryptedNames, name, plain, chunks));
                if (encryptedNames) {
                    EXPECT_EQ(name, localName);
                }
                if (mode.compress) {
                    ASSERT_GE(plain.size(), 3u);
                    // Finding the gzip header in the decrypted bytes shows that compression comes
                    // before encryption.
                    EXPECT_EQ(plain.substr(0, 3), std::string("\x1f\x8b\x08", 3));
                    std::string inflated;
                    EXPECT_TRUE(Gunzip(plain, inflated));
                    EXPECT_EQ(inflated, data);
                } else {
                    EXPECT_EQ(plain, data);
                    // Only without compression is the file's size also the size of the data that
                    // was cut into chunks.
                    EXPECT_EQ(chunks, ExpectedChunks(size, drive->ChunkSize()));
                }
            }

            // A separate name, so a download that writes nothing can't pass by comparing the
            // source with itself.
            const std::string restored = Local("restored-" + localName);
            ASSERT_TRUE(drive->Download(path, restored));
            EXPECT_EQ(ReadFile(restored), data);
            if (drive->KeepsModificationTime()) {
                const struct timespec t = GetMtime(restored);
                EXPECT_EQ(t.tv_sec, 1500000000 + caseNumber);
                EXPECT_EQ(t.tv_nsec, 123456700);
            }
        }
    }
}

TEST_P(DriveConformance, ReplacingAFileKeepsOneCopyWithTheNewBytes) {
    auto drive = Make(true, nullptr);
    WriteFile(Local("a.txt"), "first version");
    ASSERT_TRUE(drive->Upload("/a.txt.gz", Local("a.txt")));
    WriteFile(Local("a.txt"), "second, longer version of the file");
    ASSERT_TRUE(drive->Upload("/a.txt.gz", Local("a.txt")));
    ASSERT_TRUE(drive->Download("/a.txt.gz", Local("out.txt")));
    EXPECT_EQ(ReadFile(Local("out.txt")), "second, longer version of the file");
    std::vector<ListedEntry> entries;
    ASSERT_TRUE(drive->List("/", entries));
    // A single entry shows that the second upload replaced the first instead of adding a twin.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "a.txt.gz");
    EXPECT_EQ(entries[0].realname, "a.txt");
}

TEST_P(DriveConformance, EncryptedNamesListWithRealNamesAndRefuseAnotherKey) {
    // The keys differ in every byte, because both step by 7 from different first bytes.
    const TestKey key(0x21), other(0x99);
    auto drive = Make(false, key.bytes);
    if (!drive->EncryptsNames()) GTEST_SKIP() << "names are stored in clear";
    ASSERT_TRUE(drive->CreateDirectory("/dir001", "Photos"));
    WriteFile(Local("holiday.jpg"), TestData(5000, 1));
    ASSERT_TRUE(drive->Upload("/dir001/file001", Local("holiday.jpg")));
    WriteFile(Local("notes.txt"), "some notes");
    ASSERT_TRUE(drive->Upload("/file001", Local("notes.txt")));
    // Planted so that the count of two below also proves it stays out of an encrypted listing.
    ASSERT_TRUE(drive->PlantStored("/backup.attr", std::string("\x02", 1)));

    std::vector<ListedEntry> top;
    ASSERT_TRUE(drive->List("/", top));
    top = Sorted(top);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].name, "dir001");
    EXPECT_EQ(top[0].realname, "Photos");
    EXPECT_TRUE(top[0].directory);
    EXPECT_EQ(top[1].name, "file001");
    EXPECT_EQ(top[1].realname, "notes.txt");
    EXPECT_FALSE(top[1].directory);
    std::string stored;
    ASSERT_TRUE(drive->ReadStored("/file001", stored));
    // The listed size is that of the stored file, header and padding included, not the 10 bytes of
    // "some notes".
    EXPECT_EQ(top[1].size, static_cast<int64_t>(stored.size()));

    std::vector<ListedEntry> inside;
    ASSERT_TRUE(drive->List("/dir001", inside));
    ASSERT_EQ(inside.size(), 1u);  // no "index"
    EXPECT_EQ(inside[0].name, "file001");
    EXPECT_EQ(inside[0].realname, "holiday.jpg");

    // This drive has to reach the files stored by the first one, since the refusal comes from
    // names it can't decrypt.
    auto wrong = Make(false, other.bytes);
    std::vector<ListedEntry> refused;
    EXPECT_FALSE(wrong->List("/", refused));
    // Comparing the error tells a wrong key from any other failed listing.
    EXPECT_EQ(wrong->LastError(), wrong->WrongKeyError());
}

TEST_P(DriveConformance, RenamingAFolderGivesItsNewRealName) {
    const TestKey key(0x31);
    {
        auto drive = Make(false, key.bytes);
        // Names in clear: the folder is moved, as without a key below.
        if (drive->EncryptsNames()) {
            ASSERT_TRUE(drive->CreateDirectory("/dir001", "Old name"));
            ASSERT_TRUE(drive->RenameDirectory("/dir001", "New name"));
            std::vector<ListedEntry> entries;
            ASSERT_TRUE(drive->List("/", entries));
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].name, "dir001");  // the stored name stays
            EXPECT_EQ(entries[0].realname, "New name");
        }
    }
    {
        auto drive = Make(false, nullptr);
        ASSERT_TRUE(drive->CreateDirectory("/Old", "Old"));
        WriteFile(Local("f.txt"), "inside");
        ASSERT_TRUE(drive->Upload("/Old/f.txt", Local("f.txt")));
        // Takes the full old path but a bare new name, and the folder's contents must move along
        // with it.
        ASSERT_TRUE(drive->RenameDirectory("/Old", "New"));
        ASSERT_TRUE(drive->Download("/New/f.txt", Local("back.txt")));
        EXPECT_EQ(ReadFile(Local("back.txt")), "inside");
    }
}

TEST_P(DriveConformance, DeletedFilesAndFoldersLeaveTheListing) {
    auto drive = Make(false, nullptr);
    WriteFile(Local("f.txt"), "x");
    ASSERT_TRUE(drive->Upload("/f.txt", Local("f.txt")));
    ASSERT_TRUE(drive->CreateDirectory("/tree", "tree"));
    ASSERT_TRUE(drive->CreateDirectory("/tree/sub", "sub"));
    ASSERT_TRUE(drive->Upload("/tree/sub/g.txt", Local("f.txt")));
    ASSERT_TRUE(drive->DeleteFile("/f.txt"));
    // The folder still holds a subfolder with a file in it, so deletion has to work on a whole
    // tree.
    ASSERT_TRUE(drive->DeleteDirectory("/tree"));
    std::vector<ListedEntry> entries;
    ASSERT_TRUE(drive->List("/", entries));
    EXPECT_TRUE(entries.empty());
}

TEST_P(DriveConformance, MissingEntries) {
    auto drive = Make(false, nullptr);
    EXPECT_FALSE(drive->Download("/nothing.txt", Local("out.txt")));
    EXPECT_EQ(drive->LastError(), drive->NotFoundError());
    // A failed download must not leave an empty or partial local file behind.
    EXPECT_NE(::access(Local("out.txt").c_str(), F_OK), 0);

    std::vector<ListedEntry> entries;
    if (drive->MissingFolderListsEmpty()) {
        EXPECT_TRUE(drive->List("/no/such/folder", entries));
        EXPECT_TRUE(entries.empty());
    } else {
        EXPECT_FALSE(drive->List("/no/such/folder", entries));
        EXPECT_EQ(drive->LastError(), drive->NotFoundError());
    }
}

// "backup.attr" at the root and "backup.version" at the top of a version
// folder (beside "current") are the backup's own.
TEST_P(DriveConformance, ServiceFilesAreNotListed) {
    auto drive = Make(false, nullptr);
    // The explicit length matters: built from the literal alone, the string would end at the zero
    // byte and be empty.
    ASSERT_TRUE(drive->PlantStored("/backup.attr", std::string("\x00", 1)));
    // No CreateDirectory here: both folders exist only through the paths of the planted files.
    ASSERT_TRUE(drive->PlantStored("/current/x.txt", "x"));
    ASSERT_TRUE(drive->PlantStored("/07Mar2026/backup.version", "12345"));
    WriteFile(Local("kept.txt"), "data");
    ASSERT_TRUE(drive->Upload("/kept.txt", Local("kept.txt")));
    std::vector<ListedEntry> entries;
    ASSERT_TRUE(drive->List("/", entries));
    entries = Sorted(entries);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "07Mar2026");
    EXPECT_EQ(entries[1].name, "current");
    EXPECT_EQ(entries[2].name, "kept.txt");
    // Neither compressed nor encrypted, so the stored size equals the four bytes of "data".
    EXPECT_EQ(entries[2].size, 4);
    // The vector still holds the three root entries, so List must also discard old contents for
    // the check below to pass.
    ASSERT_TRUE(drive->List("/07Mar2026", entries));
    EXPECT_TRUE(entries.empty());
}

}  // namespace drivetest
