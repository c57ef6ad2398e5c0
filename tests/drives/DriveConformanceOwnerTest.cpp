// The behaviours every drive shares where names, owners, neighbours and
// transports are hostile or unusual (see DriveConformance.h).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "DriveConformance.h"
#include "DriveTestSupport.h"
#include "core/EncryptedStream.h"
#include "drives/BackupLayout.h"
#include "platform/Format.h"

using testsupport::ReadFile;
using testsupport::WriteFile;

namespace drivetest {
namespace {

// The header an encrypting drive puts at the start of a file (and alone in
// an "index" record) naming name.
std::string HeaderNaming(const std::string& name, const TestKey& key) {
    std::string out(20000, '\0');
    int capacity = static_cast<int>(out.size());
    EXPECT_TRUE(WriteEncryptionHeader(name, out.data(), &capacity, key.bytes)) << name;
    out.resize(static_cast<size_t>(capacity));
    return out;
}

std::set<std::string> RealNames(const std::vector<ListedEntry>& entries) {
    std::set<std::string> names;
    for (const ListedEntry& e : entries) names.insert(e.realname);
    return names;
}

bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

// A header or record may name anything; a listing never hands out a name
// that would lead a restore or a delete out of its folder.
TEST_P(DriveConformance, UnsafeNamesFromTheBackupNeverLeaveTheRoot) {
    const TestKey key(0x71);
    auto drive = Make(false, key.bytes);
    if (!drive->EncryptsNames()) GTEST_SKIP() << "names are stored in clear";
    const std::vector<std::string> unsafe = {"..", "../escape.txt", "a/b", "/etc/passwd", ".", "x/../../y"};
    int number = 1;
    for (const std::string& name : unsafe) {
        ASSERT_TRUE(drive->PlantStored(platform::StrFormat("/file%03d", number), HeaderNaming(name, key)));
        ASSERT_TRUE(drive->PlantStored(platform::StrFormat("/dir%03d/index", number), HeaderNaming(name, key)));
        ++number;
    }
    WriteFile(Local("fine.txt"), "fine");
    ASSERT_TRUE(drive->Upload("/file100", Local("fine.txt")));

    std::vector<ListedEntry> entries;
    ASSERT_TRUE(drive->List("/", entries));
    for (const ListedEntry& e : entries) {
        EXPECT_TRUE(IsSafeEntryName(e.realname)) << e.name << " -> " << e.realname;
        EXPECT_EQ(std::count(unsafe.begin(), unsafe.end(), e.realname), 0) << e.name;
    }
    EXPECT_EQ(RealNames(entries).count("fine.txt"), 1u);

    // Restoring one of them writes the asked-for file and nothing else.
    drive->Download("/file002", Local("restored"));
    for (const std::string& name : RawNames(m_local.path())) EXPECT_TRUE(name == "fine.txt" || name == "restored") << name;
}

// Quotes, spaces, shell and URL characters and non-ASCII text are names
// like any other, in clear and encrypted.
TEST_P(DriveConformance, QuotedAndNonAsciiNamesRoundTrip) {
    const TestKey key(0x72);
    const std::vector<std::string> names = {
        "it's \"quoted\".txt", "\xC3\x9Cn\xC3\xAF" "c\xC3\xB8" "d\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80.txt",
        "back\\slash.txt",     "a b+c&d=e%20;#?.txt",
        "-leading dash",       " spaced ",
        "{\"json\":1}",        "<xml attr='1'>&amp;"};
    for (const bool withKey : {false, true}) {
        SCOPED_TRACE(withKey ? "key" : "no key");
        auto drive = Make(false, withKey ? key.bytes : nullptr);
        const bool encrypted = withKey && drive->EncryptsNames();
        const std::string folder = encrypted ? "/dir001" : "/" + names[0];
        ASSERT_TRUE(drive->CreateDirectory(folder, names[0]));
        int number = 1;
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            const std::string path = folder + (encrypted ? platform::StrFormat("/file%03d", number++) : "/" + name);
            WriteFile(Local(name), "content of " + name);
            ASSERT_TRUE(drive->Upload(path, Local(name)));
            ASSERT_TRUE(drive->Download(path, Local("back")));
            EXPECT_EQ(ReadFile(Local("back")), "content of " + name);
        }
        std::vector<ListedEntry> top, inside;
        ASSERT_TRUE(drive->List("/", top));
        ASSERT_EQ(top.size(), 1u);
        EXPECT_EQ(top[0].realname, names[0]);
        ASSERT_TRUE(drive->List(folder, inside));
        EXPECT_EQ(RealNames(inside), std::set<std::string>(names.begin(), names.end()));
        ASSERT_TRUE(drive->DeleteDirectory(folder));
    }
}

// Whatever the owner answers before a block, a stopped transfer leaves the
// previous copy or none: never a partial file reported as done.
TEST_P(DriveConformance, CancelledTransfersLeaveThePreviousCopyOrNone) {
    const TestKey key(0x73);
    for (const bool withKey : {false, true}) {
        SCOPED_TRACE(withKey ? "key" : "no key");
        auto drive = Make(false, withKey ? key.bytes : nullptr);
        const std::string path = withKey && drive->EncryptsNames() ? "/file001" : "/big.bin";
        const auto size = static_cast<size_t>(3 * drive->ChunkSize() + 7);
        const std::string first = TestData(size, 1), second = TestData(size, 2);
        const auto cancelLater = [](int64_t position) { return position > 0 ? OwnerAnswer::Cancel : OwnerAnswer::GoOn; };

        // No copy before: none after.
        WriteFile(Local("big.bin"), first);
        drive->SetOwner({cancelLater, nullptr});
        EXPECT_FALSE(drive->Upload(path, Local("big.bin")));
        EXPECT_NE(drive->LastError(), drive->NotFoundError());
        std::vector<ListedEntry> entries;
        ASSERT_TRUE(drive->List("/", entries));
        EXPECT_TRUE(entries.empty());

        // A copy before: the same copy after.
        drive->SetOwner({});
        ASSERT_TRUE(drive->Upload(path, Local("big.bin")));
        std::string stored;
        ASSERT_TRUE(drive->ReadStored(path, stored));
        WriteFile(Local("big.bin"), second);
        drive->SetOwner({cancelLater, nullptr});
        EXPECT_FALSE(drive->Upload(path, Local("big.bin")));
        std::string after;
        ASSERT_TRUE(drive->ReadStored(path, after));
        EXPECT_EQ(after, stored);
        ASSERT_TRUE(drive->List("/", entries));
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].size, static_cast<int64_t>(stored.size()));

        // A stopped download leaves the local file that was there, or none.
        ::unlink(Local("new.bin").c_str());
        WriteFile(Local("target.bin"), "already here");
        EXPECT_FALSE(drive->Download(path, Local("target.bin")));
        EXPECT_EQ(ReadFile(Local("target.bin")), "already here");
        EXPECT_FALSE(drive->Download(path, Local("new.bin")));
        EXPECT_FALSE(FileExists(Local("new.bin")));
        drive->SetOwner({});
        ASSERT_TRUE(drive->Download(path, Local("new.bin")));
        EXPECT_EQ(ReadFile(Local("new.bin")), first);
        ASSERT_TRUE(drive->DeleteFile(path));
    }
}

// The source changes while its copy reads it, made from the owner's answer
// before a block once the first block is read: no race. A copy whose
// source changed is sent again once; a second change fails the file with
// the drive's own code, and the copy stored before stays the only one.
TEST_P(DriveConformance, ASourceChangedWhileItIsReadIsSentAgainOrFailsKeepingTheEarlierCopy) {
    const TestKey key(0x74);
    struct Change {
        const char* what;
        std::function<void(const std::string& path, int attempt, int64_t chunk)> apply;
    };
    const Change changes[] = {
        {"written in place, same size",
         [](const std::string& path, int attempt, int64_t) {
             const int fd = ::open(path.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             const std::string bytes(1000, static_cast<char>('0' + attempt));
             ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 10), static_cast<ssize_t>(bytes.size()));
             // Times of a write within the clock's tick of the open may not
             // move: the writer's own time is one they cannot share.
             const struct timespec times[2] = {{0, UTIME_OMIT}, {1400000000 + attempt, 0}};
             ASSERT_EQ(::futimens(fd, times), 0);
             ::close(fd);
         }},
        {"cut short",
         [](const std::string& path, int attempt, int64_t chunk) {
             ASSERT_EQ(::truncate(path.c_str(), (3 - attempt) * chunk + 5), 0);
         }},
        {"replaced by a rename",
         [](const std::string& path, int attempt, int64_t chunk) {
             WriteFile(path + ".new", TestData(static_cast<size_t>(3 * chunk), 50 + static_cast<uint64_t>(attempt)));
             ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
         }},
    };
    for (const bool withKey : {false, true}) {
        auto drive = Make(false, withKey ? key.bytes : nullptr);
        const std::string path = withKey && drive->EncryptsNames() ? "/file001" : "/big.bin";
        const auto size = static_cast<size_t>(3 * drive->ChunkSize() + 7);
        const std::string source = Local("big.bin");
        for (const Change& change : changes) {
            for (const int changedReads : {1, 2}) {
                SCOPED_TRACE(std::string(withKey ? "key, " : "no key, ") + change.what + ", changed reads " +
                             std::to_string(changedReads));
                WriteFile(source, "earlier");
                drive->SetOwner({});
                ASSERT_TRUE(drive->Upload(path, source));
                WriteFile(source, TestData(size, 7));
                // A read starts again where the position goes back.
                int attempt = 0;
                int64_t lastPosition = -1;
                bool changedThisRead = false;
                drive->SetOwner({[&](int64_t position) {
                                     const bool again = position < lastPosition || lastPosition < 0;
                                     lastPosition = position;
                                     if (again) {
                                         ++attempt;
                                         changedThisRead = false;
                                     } else if (position > 0 && !changedThisRead && attempt <= changedReads) {
                                         changedThisRead = true;
                                         change.apply(source, attempt, drive->ChunkSize());
                                     }
                                     return OwnerAnswer::GoOn;
                                 },
                                 nullptr});
                const bool stored = drive->Upload(path, source);
                const int error = drive->LastError();
                drive->SetOwner({});
                EXPECT_EQ(attempt, 2);
                ASSERT_TRUE(drive->Download(path, Local("back.bin")));
                if (changedReads == 1) {
                    EXPECT_TRUE(stored);
                    EXPECT_TRUE(ReadFile(Local("back.bin")) == ReadFile(source)) << "not the file as it is now";
                } else {
                    EXPECT_FALSE(stored);
                    EXPECT_EQ(error, drive->SourceChangedError());
                    EXPECT_EQ(ReadFile(Local("back.bin")), "earlier");
                }
                std::vector<ListedEntry> entries;
                ASSERT_TRUE(drive->List("/", entries));
                EXPECT_EQ(entries.size(), 1u);
            }
        }
        ASSERT_TRUE(drive->DeleteFile(path));
    }
}

// A source that cannot be opened: the owner retries, skips or gives up.
TEST_P(DriveConformance, OwnerAnswersToAnUnreadableSource) {
    auto drive = Make(false, nullptr);
    const std::string source = Local("late.txt");
    const struct {
        const char* what;
        OwnerAnswer answer;
        bool stored;
    } cases[] = {{"retry", OwnerAnswer::Retry, true}, {"skip", OwnerAnswer::Skip, false},
                 {"cancel", OwnerAnswer::Cancel, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(source.c_str());
        int asked = 0;
        drive->SetOwner({nullptr, [&](int attempt) {
                             ++asked;
                             if (attempt > 1) return OwnerAnswer::Cancel;  // never loop
                             if (c.answer == OwnerAnswer::Retry) WriteFile(source, "arrived");
                             return c.answer;
                         }});
        EXPECT_EQ(drive->Upload("/late.txt", source), c.stored);
        EXPECT_EQ(asked, 1);
        std::vector<ListedEntry> entries;
        ASSERT_TRUE(drive->List("/", entries));
        if (c.stored) {
            ASSERT_EQ(entries.size(), 1u);
            drive->SetOwner({});
            ASSERT_TRUE(drive->Download("/late.txt", Local("back.txt")));
            EXPECT_EQ(ReadFile(Local("back.txt")), "arrived");
            ASSERT_TRUE(drive->DeleteFile("/late.txt"));
        } else {
            EXPECT_TRUE(entries.empty());
            EXPECT_NE(drive->LastError(), drive->NotFoundError());
        }
    }
}

// A folder of more entries than one page of the destination's listings
// lists every one of them.
TEST_P(DriveConformance, ListingsFollowEveryPage) {
    auto drive = Make(false, nullptr);
    const int count = 2 * drive->ListingPageSize() + 1;
    std::set<std::string> planted;
    for (int i = 0; i < count; ++i) {
        const std::string name = platform::StrFormat("entry-%05d.txt", i);
        ASSERT_TRUE(drive->PlantStored("/many/" + name, "x"));
        planted.insert(name);
    }
    std::vector<ListedEntry> entries;
    ASSERT_TRUE(drive->List("/many", entries));
    EXPECT_EQ(entries.size(), static_cast<size_t>(count));
    EXPECT_EQ(RealNames(entries), planted);
}

// Two drives on one destination at the same time: each one's files all
// arrive, and a file both store holds one copy whole, never a mixture.
TEST_P(DriveConformance, TwoDrivesOnOneDestinationAtOnce) {
    auto one = Make(false, nullptr);
    auto two = Make(false, nullptr);
    const auto size = static_cast<size_t>(2 * one->ChunkSize() + 11);
    const std::string a = TestData(size, 10), b = TestData(size, 20);
    WriteFile(Local("a.bin"), a);
    WriteFile(Local("b.bin"), b);
    constexpr int kFiles = 8;
    const auto work = [&](DriveUnderTest* drive, const std::string& folder, const std::string& source, bool* ok) {
        *ok = drive->CreateDirectory("/shared", "shared") && drive->CreateDirectory("/" + folder, folder);
        for (int i = 0; i < kFiles && *ok; ++i) {
            *ok = drive->Upload(platform::StrFormat("/%s/f%02d.bin", folder.c_str(), i), source) &&
                  drive->Upload("/shared/same.bin", source);
        }
    };
    bool okOne = false, okTwo = false;
    std::thread first(work, one.get(), "one", Local("a.bin"), &okOne);
    std::thread second(work, two.get(), "two", Local("b.bin"), &okTwo);
    first.join();
    second.join();
    EXPECT_TRUE(okOne);
    EXPECT_TRUE(okTwo);
    for (DriveUnderTest* drive : {one.get(), two.get()}) {
        for (const char* folder : {"/one", "/two"}) {
            std::vector<ListedEntry> entries;
            ASSERT_TRUE(drive->List(folder, entries));
            EXPECT_EQ(entries.size(), static_cast<size_t>(kFiles)) << folder;
        }
        std::vector<ListedEntry> shared;
        ASSERT_TRUE(drive->List("/shared", shared));
        EXPECT_EQ(shared.size(), 1u);
    }
    ASSERT_TRUE(one->Download("/shared/same.bin", Local("same.bin")));
    const std::string same = ReadFile(Local("same.bin"));
    EXPECT_TRUE(same == a || same == b);
    ASSERT_TRUE(two->Download("/two/f03.bin", Local("f03.bin")));
    EXPECT_EQ(ReadFile(Local("f03.bin")), b);
}

// A transport that fails mid-file or mid-listing is a failure: never "not
// found", never an empty listing, and never a partial copy in place.
TEST_P(DriveConformance, TransportFailuresAreNeverNotFoundNorEmpty) {
    const TestKey key(0x74);
    for (const bool withKey : {false, true}) {
        SCOPED_TRACE(withKey ? "key" : "no key");
        auto drive = Make(false, withKey ? key.bytes : nullptr);
        const std::string path = withKey && drive->EncryptsNames() ? "/file001" : "/data.bin";
        const int64_t chunk = drive->ChunkSize();
        const std::string first = TestData(static_cast<size_t>(3 * chunk), 3);
        const std::string second = TestData(static_cast<size_t>(3 * chunk), 4);
        WriteFile(Local("data.bin"), first);

        if (drive->InjectFault(Fault::Upload, chunk + chunk / 2)) {
            EXPECT_FALSE(drive->Upload(path, Local("data.bin")));
            EXPECT_NE(drive->LastError(), drive->NotFoundError());
            drive->ClearFaults();
            std::vector<ListedEntry> entries;
            ASSERT_TRUE(drive->List("/", entries));
            EXPECT_TRUE(entries.empty());
        }
        ASSERT_TRUE(drive->Upload(path, Local("data.bin")));
        WriteFile(Local("data.bin"), second);
        if (drive->InjectFault(Fault::Upload, chunk + chunk / 2)) {
            EXPECT_FALSE(drive->Upload(path, Local("data.bin")));
            EXPECT_NE(drive->LastError(), drive->NotFoundError());
            drive->ClearFaults();
            ASSERT_TRUE(drive->Download(path, Local("check.bin")));
            EXPECT_EQ(ReadFile(Local("check.bin")), first);
        }

        WriteFile(Local("target.bin"), "already here");
        if (drive->InjectFault(Fault::Download, chunk + 100)) {
            EXPECT_FALSE(drive->Download(path, Local("target.bin")));
            EXPECT_NE(drive->LastError(), drive->NotFoundError());
            drive->ClearFaults();
            EXPECT_EQ(ReadFile(Local("target.bin")), "already here");
        }

        if (drive->InjectFault(Fault::Listing, 0)) {
            std::vector<ListedEntry> entries;
            EXPECT_FALSE(drive->List("/", entries));
            EXPECT_NE(drive->LastError(), drive->NotFoundError());
            drive->ClearFaults();
            ASSERT_TRUE(drive->List("/", entries));
            EXPECT_EQ(entries.size(), 1u);
        }
        ASSERT_TRUE(drive->DeleteFile(path));
    }
}

// Sizes beyond 32 bits, where the drive can send them cheaply.
TEST_P(DriveConformance, FilesOverTwoGibibytes) {
    auto drive = Make(false, nullptr);
    const int64_t size = drive->CheapLargeFileSize();
    if (size <= 0) GTEST_SKIP() << "large files are not cheap on this drive";
    ASSERT_GT(size, int64_t{1} << 31);
    WriteFile(Local("large.bin"), "");
    ASSERT_EQ(::truncate(Local("large.bin").c_str(), size), 0);
    ASSERT_TRUE(drive->Upload("/large.bin", Local("large.bin")));
    std::vector<ListedEntry> entries;
    ASSERT_TRUE(drive->List("/", entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].size, size);
}

}  // namespace drivetest
