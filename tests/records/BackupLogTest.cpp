/*
 * Saves backup logs under a temporary folder and compares the written files byte for byte with
 * expected text. The fixture points the folder root at that folder through an environment variable
 * and supplies one profile, which a test attaches to its CBackupLog before saving. Items get their
 * times from the log's clock, and Save turns them into a numbered XML file plus the small files
 * index and, for continuous logs, log_index. The tests cover numbering, escaping, splitting into
 * blocks, merging of index entries, failed saves and concurrent use. Two fixture-free tests check
 * the size and time texts on their own.
 */
#include <gtest/gtest.h>

#include <libxml/parser.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/Utils.h"
#include "records/BackupLog.h"
#include "support/TempDir.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Dates are doubles counted in days, so a second is 1/86400 and the .5 in kNoon is twelve o'clock.
constexpr double kSecond = 1.0 / 86400.0;
// 2023-03-15 12:00:00
constexpr double kNoon = 45000.5;

// A clock that steps one second per reading, or stands still.
struct StepClock {
    // fetch_add returns the count from before the step, so the first reading is exactly base and
    // step shows from the second reading on.
    std::atomic<int64_t> ticks{0};
    double base = kNoon;
    int step = 1;
    // The returned function keeps a pointer to this object. The clock must therefore outlive the
    // log that uses it, which is why tests declare the clock first.
    CBackupLog::Clock fn() {
        return [this] { return base + static_cast<double>(ticks.fetch_add(step)) * kSecond; };
    }
};

// The search resumes one character after each hit, so overlapping matches count too.
size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Works for ASCII only: each byte becomes the low half of a code unit and a zero byte the high
// half, so "AB" gives 41 00 42 00. No byte order mark is added.
std::string Utf16Le(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// Each test gets a new instance, hence its own root folder and a profile it may change freely.
class BackupLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // libxml2 wants its global setup done in one thread before several threads use it, as the
        // concurrent test may do.
        xmlInitParser();
        // Has to be set before a log works out its paths, otherwise the files would not land in
        // the temporary folder. The 1 replaces a value that is already there.
        setenv("QUILLMERE_FOLDER_ROOT", root.path().c_str(), 1);
        profile.uniqueId = "1700000001";
        profile.name = "Photos";
        profile.media = eMediaDropbox;
    }
    void TearDown() override { unsetenv("QUILLMERE_FOLDER_ROOT"); }

    // The last path part repeats the uniqueId from SetUp; changing one without the other breaks
    // the path checks.
    std::string Folder() const { return root / "home/.config/Quillmere/Backup/Logs/1700000001"; }
    std::string LogFile(int n) const {
        // "/00000.log" takes 11 bytes with its terminator, so 16 leaves room.
        char name[16];
        std::snprintf(name, sizeof name, "/%05d.log", n);
        return Folder() + name;
    }

    TempDir root;
    BACKUPPROFILE profile;
};

}  // namespace

// A new log takes the lowest number not in use, not the one after the highest. With 00000 and
// 00001 on disk and 00000 deleted, the third log gets 00000 again.
TEST_F(BackupLogTest, NumbersFilesFromTheFirstFreeOne) {
    {
        // Separate scopes give separate log objects, because an object keeps the number it has
        // once taken.
        CBackupLog log;
        log.m_pProfile = &profile;
        ASSERT_TRUE(log.Save(true));
        EXPECT_EQ(log.GetLogFilePath(), LogFile(0));
    }
    {
        CBackupLog log;
        log.m_pProfile = &profile;
        // Asking fixes the number before anything is written.
        EXPECT_EQ(log.GetLogFilePath(), LogFile(1));
        ASSERT_TRUE(log.Save(true));
        EXPECT_TRUE(PathExists(LogFile(1)));
    }
    ASSERT_TRUE(DeleteFileOrFolder(LogFile(0)));
    CBackupLog log;
    log.m_pProfile = &profile;
    ASSERT_TRUE(log.Save(true));
    EXPECT_EQ(log.GetLogFilePath(), LogFile(0));
    // The index holds just the path of the file saved last. It is replaced, not appended to, so
    // neither of the earlier paths remains.
    EXPECT_EQ(ReadFile(Folder() + "/index"), Utf16Le(LogFile(0)));
}

TEST_F(BackupLogTest, RefusesWithoutProfileOrWithAnIdLeavingTheFolder) {
    CBackupLog log;
    EXPECT_EQ(log.GetLogFilePath(), "");
    EXPECT_FALSE(log.Save(true));
    // An empty id and "." would mean the Logs folder itself, ".." its parent, and the last two
    // contain a separator. All five must be refused before a path is formed.
    for (const char* id : {"", ".", "..", "../x", "a/b"}) {
        profile.uniqueId = id;
        log.m_pProfile = &profile;
        EXPECT_FALSE(log.Save(true)) << id;
        EXPECT_EQ(log.GetLogFilePath(), "") << id;
    }
    // Logs/../x would resolve to this place, so its absence shows that the "../x" save created
    // nothing there.
    EXPECT_FALSE(PathExists(root / "home/.config/Quillmere/Backup/x"));
}

// Pins the whole document, including element order and the spelling of the tags. A change to the
// writer that alters a single byte shows up here.
TEST_F(BackupLogTest, GoldenDocument) {
    StepClock clock;
    CBackupLog log(clock.fn());
    profile.name = "Photos <&> \"2023\"";
    profile.media = eMediaLocal;
    profile.localPath = "/media/usb/Backups";
    profile.syncMode = true;
    profile.compressed = true;
    profile.versioned = true;
    // Type 1 becomes LargerThan (5000 / 1024 gives 4 KB) and type 2 SmallerThan (2047 / 1024 gives
    // 1 KB). Type 3 fills ExtensionList and sets ExcludeExtensions, 5 is copied as a number, 6 is
    // a day number turned into a date, and 7 is the names list. Type 9 leaves no trace.
    profile.filters = {{1, "5000"}, {2, "2047"}, {3, "tmp;bak"}, {5, "30"}, {6, "45000"}, {7, "a&b"}, {9, "?"}};
    log.m_pProfile = &profile;
    log.m_dtStartTime = kNoon;
    // A quarter of a day is six hours, written as 45000.750000.
    log.m_dtEndTime = kNoon + 0.25;
    log.m_nTotalFiles = 3;
    log.m_nFilesTransferred = 1;
    // Larger than 32 bits can hold, so a narrowed total would show.
    log.m_i64TotalData = 5000000000LL;
    log.AddItemStatus("IDS_OK", "\\\\?\\/home/ann/a<b>.jpg", 1);
    log.AddItemStatus("IDS_SKIP", "/home/ann/caf\xC3\xA9.png", 4);
    // A lone FF byte is not valid UTF-8. It is written as the character U+00FF, bytes C3 BF, so
    // the document stays valid UTF-8.
    log.AddItemStatus("IDS_ERR", "/home/ann/bad\xFF", 5);
    ASSERT_TRUE(log.Save(false));
    ASSERT_TRUE(log.Save(false));  // the same file again, with the same items

    const std::string want =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<BackupLog><IsContinuousProfile>0</IsContinuousProfile><FileVersion>4</FileVersion>"
        "<StartTime>45000.500000</StartTime><EndTime>45000.750000</EndTime><Status>3</Status>"
        "<TotalFiles>3</TotalFiles><FilesTranfered>1</FilesTranfered><TotalData>5000000000</TotalData>"
        "<SkippedFiles>1</SkippedFiles><OtherErrors>1</OtherErrors><ItemsStatus>"
        "<item path=\"/home/ann/a&lt;b&gt;.jpg\" istatus=\"1\" sstatus=\"IDS_OK\" timestamp=\"2023-03-15 12:00:00\"/>"
        "<item path=\"/home/ann/caf\xC3\xA9.png\" istatus=\"4\" sstatus=\"IDS_SKIP\" timestamp=\"2023-03-15 12:00:01\"/>"
        "<item path=\"/home/ann/bad\xC3\xBF\" istatus=\"5\" sstatus=\"IDS_ERR\" timestamp=\"2023-03-15 12:00:02\"/>"
        "</ItemsStatus><ProfileName>Photos &lt;&amp;&gt; \"2023\"</ProfileName><Target>/media/usb/Backups</Target>"
        "<Synchronization>1</Synchronization><Compression>1</Compression><Encryption>0</Encryption>"
        "<Versioning>1</Versioning><SmallerThan>1 KB</SmallerThan><LargerThan>4 KB</LargerThan>"
        "<UnchangedForTheLast>30</UnchangedForTheLast><UnchagedSince>2023-03-15 00:00:00</UnchagedSince>"
        "<ExcludeExtensions>1</ExcludeExtensions><IncludeOnlyExtensions>0</IncludeOnlyExtensions>"
        "<ExtensionList>tmp;bak</ExtensionList><NamesList>a&amp;b</NamesList></BackupLog>\n";
    EXPECT_EQ(ReadFile(LogFile(0)), want);
    EXPECT_EQ(ReadFile(Folder() + "/index"), Utf16Le(LogFile(0)));
    // Only continuous logs keep a log_index.
    EXPECT_FALSE(PathExists(Folder() + "/log_index"));
    EXPECT_FALSE(PathExists(LogFile(1)));
    // Saving an ordinary log does not use up its items, which is what lets the second save write
    // the full file again.
    EXPECT_EQ(log.PendingItemCount(), 3u);
}

// Linux names may hold control characters, which XML cannot: the log stays
// a well-formed document that a strict parser reads.
TEST_F(BackupLogTest, ControlCharactersKeepTheDocumentWellFormed) {
    StepClock clock;
    CBackupLog log(clock.fn());
    profile.name = "Bell\x07";
    log.m_pProfile = &profile;
    // The literal is split because a hex escape swallows every hex digit after it: "\x01b" would
    // be one character, not two.
    log.AddItemStatus("IDS_OK", "/home/ann/a\x01" "b\x1F" "c\td", 1);
    // The explicit length 15 keeps the NUL and the x after it; without it the string would end at
    // "nul".
    log.AddItemStatus("IDS_OK", std::string("/home/ann/nul\0x", 15), 1);
    ASSERT_TRUE(log.Save(false));
    const std::string text = ReadFile(LogFile(0));
    // No recovery option is passed, so one illegal character makes the parser return null. The
    // other flags forbid network access and keep messages off the console.
    xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    ASSERT_NE(doc, nullptr) << text;
    xmlFreeDoc(doc);
    // Each forbidden control becomes U+FFFD, bytes EF BF BD. A tab is legal, but is written as
    // &#9; because a parser would turn a raw tab in an attribute into a space.
    EXPECT_NE(text.find("<item path=\"/home/ann/a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c&#9;d\" istatus=\"1\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<item path=\"/home/ann/nul\xEF\xBF\xBDx\""), std::string::npos) << text;
    EXPECT_NE(text.find("<ProfileName>Bell\xEF\xBF\xBD</ProfileName>"), std::string::npos) << text;
}

// With m_nStatus 2, codes 1 to 3 are all recorded as 10 and the given text is replaced by one
// naming the change. Code 4, or another m_nStatus, leaves both as passed in.
TEST_F(BackupLogTest, ContinuousRunRecordsItemsAsChanges) {
    struct Case {
        int status;
        int code;
        const char* wantCode;
        const char* wantText;
    } cases[] = {
        {2, 1, "10", "IDS_BK_STATUS_NEW"},     {2, 2, "10", "IDS_BK_STATUS_CHANGED"},
        {2, 3, "10", "IDS_BK_STATUS_DELETED"}, {2, 4, "4", "given"},
        {3, 2, "2", "given"},                  {3, 10, "10", "given"},
    };
    for (const auto& c : cases) {
        CBackupLog log;
        log.m_pProfile = &profile;
        log.m_nStatus = c.status;
        log.AddItemStatus("given", "/p", c.code);
        ASSERT_TRUE(log.Save(true));
        // Earlier cases leave their files behind, so each new log takes the next number and has to
        // be asked for its path.
        const std::string text = ReadFile(log.GetLogFilePath());
        EXPECT_NE(text.find(std::string("istatus=\"") + c.wantCode + "\" sstatus=\"" + c.wantText + "\""),
                  std::string::npos)
            << c.status << " " << c.code << "\n" << text;
    }
}

// The value is divided with the remainder dropped, so 5000 gives 4 KB. Negative values stay in
// bytes, an empty text counts as 0, and reading stops at the first character that is no digit.
TEST(LogSizeText, UnitsByPowersOf1024) {
    const std::pair<const char*, const char*> cases[] = {
        {"500", "500 B"},          {"1023", "1023 B"},      {"1024", "1 KB"},     {"2047", "1 KB"},
        {"5000", "4 KB"},          {"1048576", "1 MB"},     {"1073741824", "1 GB"},
        {"5497558138880", "5120 GB"},  // no unit above GB
        {"-5000", "-5000 B"},      {"", "0 B"},             {"12abc", "12 B"},
    };
    for (const auto& [value, want] : cases) EXPECT_EQ(SizeText(value), want) << value;
    // An index past the last unit yields an empty string, not a null pointer.
    EXPECT_STREQ(GetSizeUnitName(4), "");
}

TEST(LogTimeText, FixedFormatReadsBack) {
    // The samples include a midnight, a time 59 seconds into an early day and the last second of a
    // day, where rounding could slip into a neighbour.
    for (double date : {kNoon, 45000.0, 2.0 + 59 * kSecond, 73050.0 - kSecond}) {
        double back = 0;
        ASSERT_TRUE(LogTimeFromText(LogTimeToText(date), back)) << date;
        // The tolerance is in days: 1e-9 is about 0.09 milliseconds.
        EXPECT_NEAR(back, date, 1e-9) << LogTimeToText(date);
    }
    EXPECT_EQ(LogTimeToText(kNoon + 61 * kSecond), "2023-03-15 12:01:01");
    double ignored = 0;
    // Each text breaks one rule: a missing part, another separator or layout, a month, day or hour
    // out of range, a trailing space, or a year that is too early. 2023 has no 29 February, while
    // 2024 below does.
    for (const char* bad : {"", "2023-03-15", "2023-03-15T12:00:00", "3/15/2023 12:00:00 PM", "2023-13-01 00:00:00",
                            "2023-02-29 00:00:00", "2023-03-15 24:00:00", "2023-03-15 12:00:00 ", "0099-01-01 00:00:00"}) {
        EXPECT_FALSE(LogTimeFromText(bad, ignored)) << bad;
    }
    EXPECT_TRUE(LogTimeFromText("2024-02-29 23:59:59", ignored));
}

namespace {

// A continuous log with n pending items whose times run backwards, so the
// save has to sort them.
void AddBackwards(CBackupLog& log, StepClock& clock, int n) {
    // Must precede the first item. Item i is then stamped i seconds before noon, so the last one
    // added, /f/(n-1), is the oldest.
    clock.step = -1;
    for (int i = 0; i < n; ++i) log.AddItemStatus("IDS_X", "/f/" + std::to_string(i), 1);
}

std::string Entry(const char* name, double start, double end, int count) {
    return std::string("<log name=\"") + name + "\" StartTime=\"" + LogTimeToText(start) + "\" EndTime=\"" +
           LogTimeToText(end) + "\" ItemCount=\"" + std::to_string(count) + "\"/>";
}

}  // namespace

TEST_F(BackupLogTest, ContinuousBelowABlockWaitsForForce) {
    StepClock clock;
    CBackupLog log(clock.fn());
    log.m_pProfile = &profile;
    log.m_bContinuous = true;
    // One item short of the 4000 that make a block.
    AddBackwards(log, clock, 3999);
    // An unforced save reports false here and does not even create the folder.
    EXPECT_FALSE(log.Save(false));
    EXPECT_FALSE(PathExists(Folder()));
    ASSERT_TRUE(log.Save(true));
    const std::string text = ReadFile(LogFile(0));
    EXPECT_EQ(CountOf(text, "<item "), 3999u);
    // Oldest first.
    EXPECT_LT(text.find("path=\"/f/3998\""), text.find("path=\"/f/0\""));
    EXPECT_EQ(ReadFile(Folder() + "/log_index"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BackupLogIndex>" +
                  Entry("00000.log", kNoon - 3998 * kSecond, kNoon, 3999) + "</BackupLogIndex>\n");
    EXPECT_EQ(ReadFile(Folder() + "/index"), Utf16Le(LogFile(0)));
}

// A save writes the 4000 oldest items as one finished block and puts whatever is left into the
// next file, even when that is more than another block: 9000 gives 4000 and 5000. The leftover
// items stay pending, since their file can still be rewritten.
TEST_F(BackupLogTest, ContinuousBlocksRollOverOncePerSave) {
    struct Case {
        int items;
        size_t firstFile;
        size_t secondFile;  // 0: not written
        size_t pending;
    } cases[] = {
        {4500, 4000, 500, 500},
        {9000, 4000, 5000, 5000},
        {4000, 4000, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.items);
        // Removes the files of the case before, so that numbering starts at 00000 again.
        DeleteDirectoryTree(root / "home", false);
        StepClock clock;
        CBackupLog log(clock.fn());
        log.m_pProfile = &profile;
        log.m_bContinuous = true;
        AddBackwards(log, clock, c.items);
        ASSERT_TRUE(log.Save(false));
        EXPECT_EQ(CountOf(ReadFile(LogFile(0)), "<item "), c.firstFile);
        const double oldest = kNoon - (c.items - 1) * kSecond;
        // 4000 items one second apart span 3999 seconds. For 4500 items the block runs from
        // 12:00:00 minus 4499 s to minus 500 s, and the second file starts at minus 499 s.
        std::string entries = Entry("00000.log", oldest, oldest + 3999 * kSecond, 4000);
        if (c.secondFile) {
            EXPECT_EQ(CountOf(ReadFile(LogFile(1)), "<item "), c.secondFile);
            entries += Entry("00001.log", oldest + 4000 * kSecond, kNoon, static_cast<int>(c.secondFile));
        } else {
            EXPECT_FALSE(PathExists(LogFile(1)));
        }
        EXPECT_EQ(ReadFile(Folder() + "/log_index"),
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BackupLogIndex>" + entries + "</BackupLogIndex>\n");
        // The index already names the next file after exactly 4000 items, although that file is
        // not on disk yet.
        EXPECT_EQ(ReadFile(Folder() + "/index"), Utf16Le(LogFile(1)));
        EXPECT_EQ(log.PendingItemCount(), c.pending);
    }
}

TEST_F(BackupLogTest, SavingTheSameFileAgainWidensItsIndexEntry) {
    StepClock clock;
    CBackupLog log(clock.fn());
    log.m_pProfile = &profile;
    log.m_bContinuous = true;
    log.AddItemStatus("IDS_X", "/a", 1);  // 12:00:00
    log.AddItemStatus("IDS_X", "/b", 1);  // 12:00:01
    ASSERT_TRUE(log.Save(true));
    // Another process wrote an older entry for the same file and one of its own.
    WriteFile(Folder() + "/log_index",
              "<?xml version=\"1.0\"?>\n<BackupLogIndex>" + Entry("00000.log", kNoon - 60 * kSecond, kNoon, 1) +
                  "<log name=\"00007.log\" StartTime=\"3/15/2023 11:00:00 AM\" EndTime=\"2023-03-15 11:30:00\" "
                  "ItemCount=\"9\"/></BackupLogIndex>");
    log.AddItemStatus("IDS_X", "/c", 1);  // 12:00:02
    // Start and end are merged with the entry found on disk: the earlier start, 11:59:00, and the
    // later end, 12:00:02, win. The count comes from this log, 3, and is not added to the 1 on
    // disk. The entry for 00007.log must survive untouched.
    ASSERT_TRUE(log.Save(true));
    EXPECT_EQ(ReadFile(Folder() + "/log_index"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BackupLogIndex>" +
                  Entry("00000.log", kNoon - 60 * kSecond, kNoon + 2 * kSecond, 3) +
                  // A time it could not read is written back as it was.
                  "<log name=\"00007.log\" StartTime=\"3/15/2023 11:00:00 AM\" EndTime=\"2023-03-15 11:30:00\" "
                  "ItemCount=\"9\"/></BackupLogIndex>\n");

    LogIndex index;
    ASSERT_TRUE(LoadLogIndex(Folder() + "/log_index", index));
    ASSERT_EQ(index.size(), 2u);
    EXPECT_TRUE(index["00000.log"].valid);
    // One unreadable time makes the entry not valid, but its count is still loaded.
    EXPECT_FALSE(index["00007.log"].valid);
    EXPECT_EQ(index["00007.log"].itemCount, 9);
}

// An index that cannot be fully understood is not overwritten, since that would lose what it
// lists. The save fails instead and the items stay pending for a later try.
TEST_F(BackupLogTest, BadIndexFailsTheSaveAndKeepsTheItems) {
    const std::pair<const char*, const char*> cases[] = {
        {"not xml", "unreadable"},
        {"<BackupLogIndex><log name=\"00000.log\"/><other/></BackupLogIndex>", "foreign element"},
        {"<BackupLogIndex><log name=\"a\"/><log name=\"a\"/></BackupLogIndex>", "name twice"},
    };
    for (const auto& [text, what] : cases) {
        CBackupLog log;
        log.m_pProfile = &profile;
        log.m_bContinuous = true;
        log.AddItemStatus("IDS_X", "/a", 1);
        // No save has created the folder yet, and WriteFile needs it.
        ASSERT_TRUE(CreateDirectoryTree(Folder(), false));
        WriteFile(Folder() + "/log_index", text);
        EXPECT_FALSE(log.Save(true)) << what;
        EXPECT_EQ(log.PendingItemCount(), 1u) << what;
        EXPECT_EQ(ReadFile(Folder() + "/log_index"), text) << what;
    }
    LogIndex index;
    // A root without entries is a proper empty index, unlike the texts above.
    WriteFile(Folder() + "/log_index", "<BackupLogIndex/>");
    EXPECT_TRUE(LoadLogIndex(Folder() + "/log_index", index));
    EXPECT_TRUE(index.empty());
}

TEST_F(BackupLogTest, ConcurrentWorkersAndSavesShareOneFile) {
    CBackupLog log;
    log.m_pProfile = &profile;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 50; ++i) {
                log.AddItemStatus("IDS_X", "/t" + std::to_string(t) + "/" + std::to_string(i), 4);
                // Each thread saves five times while others are adding. These results are not
                // checked; only the save after the joins decides.
                if (i % 10 == 0) log.Save(false);
            }
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(log.Save(false));
    // Four threads with 50 items each. A lost item would lower the count, and a race over the file
    // number would leave a second file.
    EXPECT_EQ(CountOf(ReadFile(LogFile(0)), "<item "), 200u);
    EXPECT_FALSE(PathExists(LogFile(1)));
    EXPECT_EQ(log.SkippedFiles(), 200);
}
