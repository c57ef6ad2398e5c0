/*
 * Pins down what the log writes: the exact text of a line, the bytes of the file, the callback
 * that takes lines in place of the file, and whole lines under concurrent writers. The log is
 * process-wide state behind free functions, so the fixture resets it before and after each test.
 * Tests that compare file text open the log, write to it, read the raw bytes back, drop the
 * two-byte mark and decode the rest.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "core/Log.h"
#include "core/Utils.h"
#include "platform/Text.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

using testsupport::ReadFile;
using testsupport::TempDir;

namespace {

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { ResetLogForTesting(); }
    void TearDown() override { ResetLogForTesting(); }

    // Expects UTF-16LE bytes without the mark, so callers pass substr(2).
    static std::string Decode(const std::string& bytes) {
        return UnicodeToANSI(platform::LeBytesToUtf16(bytes));
    }
};

// Stands in for a host's callback; ctx must point to a Captured that outlives its registration.
struct Captured {
    std::vector<std::pair<std::u16string, int>> calls;
    static void Callback(void* ctx, const char16_t* text, int level) {
        static_cast<Captured*>(ctx)->calls.emplace_back(text, level);
    }
};

const char* kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \| )";

}  // namespace

TEST_F(LogTest, LineFormatIsExact) {
    const platform::LocalTime t{2026, 3, 7, 9, 5, 1, 42, 6};
    EXPECT_EQ(FormatLogLine(t, "hello"), "2026/03/07 09:05:01.042 | hello\r\n");
    // The year is not padded, so 987 keeps three digits, while the other fields are filled with
    // zeros. An empty message still gets the separator and line end.
    const platform::LocalTime early{987, 12, 31, 23, 59, 59, 999, 0};
    EXPECT_EQ(FormatLogLine(early, ""), "987/12/31 23:59:59.999 | \r\n");
}

TEST_F(LogTest, NewFileStartsWithMarkAndHeader) {
    TempDir dir;
    const std::string path = dir / "Ferrowick/Ferrowick.log";
    OpenLogFile(path);
    WriteLogSessionHeader();
    LogMessage(eLogError, "%s failed at line %i.", "a.cpp", 7);
    const std::string bytes = ReadFile(path);
    ASSERT_GE(bytes.size(), 10u);
    // The explicit length keeps the NUL bytes, at which a plain literal would end. Ten bytes are
    // the mark (2) and two CR LF pairs in UTF-16 (8).
    EXPECT_EQ(bytes.substr(0, 10), std::string("\xFF\xFE\r\0\n\0\r\0\n\0", 10));
    const std::string text = Decode(bytes.substr(2));
    const std::regex header(std::string(R"(\r\n\r\n)") + kStamp + "-{42}\\r\\n" + kStamp + ".*test_core.*\\r\\n" +
                            kStamp + R"(a\.cpp failed at line 7\.\r\n)");
    EXPECT_TRUE(std::regex_match(text, header)) << text;
}

TEST_F(LogTest, SecondRunAppendsWithoutSecondMark) {
    TempDir dir;
    const std::string path = dir / "log";
    OpenLogFile(path);
    WriteLogSessionHeader();
    // Drops the log's state as the end of a process would, so the second open meets an existing
    // file.
    ResetLogForTesting();
    OpenLogFile(path);
    WriteLogSessionHeader();
    const std::string bytes = ReadFile(path);
    EXPECT_EQ(bytes.find("\xFF\xFE"), 0u);
    EXPECT_EQ(bytes.find("\xFF\xFE", 1), std::string::npos);
    const std::string text = Decode(bytes.substr(2));
    EXPECT_EQ(text.find("\r\n\r\n"), 0u);
    // Searching from 4 skips the first header's blank lines, so a hit proves the second session
    // wrote its own.
    EXPECT_NE(text.find("\r\n\r\n", 4), std::string::npos);
}

TEST_F(LogTest, CallbackTakesTextInsteadOfFile) {
    TempDir dir;
    OpenLogFile(dir / "log");
    Captured cap;
    SetLogCallback(&Captured::Callback, &cap);
    LogMessage(eLogWarning, "w %d", 2);
    LogInfo("caf\xC3\xA9");
    LogProfileMessage(eLogError, "My Profile", "Stopping backup %s.", "x");
    ASSERT_EQ(cap.calls.size(), 3u);
    // The callback gets the bare text, with neither stamp nor line end, and the level as a number:
    // warning 2, info 3, error 1.
    EXPECT_EQ(cap.calls[0], std::make_pair(std::u16string(u"w 2"), 2));
    EXPECT_EQ(cap.calls[1], std::make_pair(std::u16string(u"caf\u00E9"), 3));
    EXPECT_EQ(cap.calls[2], std::make_pair(std::u16string(u"[My Profile] : Stopping backup x."), 1));
    EXPECT_EQ(ReadFile(dir / "log"), "\xFF\xFE");  // nothing but the mark
    ClearLogCallback();
    LogInfo("to file");
    EXPECT_NE(Decode(ReadFile(dir / "log").substr(2)).find("| to file\r\n"), std::string::npos);
}

// A host that initializes from inside its log callback hands the log a
// callback there; the next line goes to the new one. Run in a child, so
// that a deadlock fails the test instead of hanging it.
TEST_F(LogTest, CallbackReplacedFromInsideACallback) {
    const pid_t child = testsupport::RunInChild([] {
        struct Host {
            Captured second;
            static void First(void* ctx, const char16_t*, int) {
                // Replaces the running callback while LogInfo is still on the stack, which would
                // deadlock if the log held a non-recursive lock during the call.
                SetLogCallback(&Captured::Callback, &static_cast<Host*>(ctx)->second);
            }
        } host;
        SetLogCallback(&Host::First, &host);
        LogInfo("to the first");
        LogInfo("to the second");
        // Exactly one call also shows that the first line was not delivered again to the new
        // callback.
        const bool ok = host.second.calls.size() == 1 && host.second.calls[0].first == u"to the second";
        ClearLogCallback();
        return ok ? 0 : 1;
    });
    ASSERT_GT(child, 0);
    EXPECT_EQ(testsupport::WaitForChildOrKill(child), 0);
}

TEST_F(LogTest, LevelIsNotRecordedInFile) {
    TempDir dir;
    OpenLogFile(dir / "log");
    LogMessage(eLogError, "same");
    LogMessage(eLogInfo, "same");
    const std::string text = Decode(ReadFile(dir / "log").substr(2));
    const size_t bar1 = text.find(" | same\r\n");
    const size_t bar2 = text.find(" | same\r\n", bar1 + 1);
    ASSERT_NE(bar2, std::string::npos);
    // With a 23-character stamp, bar1 is 23 and " | same\r\n" adds 9, so two lines make 64
    // characters. Anything that made one line longer than the other would break the sum.
    EXPECT_EQ(text.size(), 2 * (bar1 + 9));
}

TEST_F(LogTest, UnopenableFileIsSilent) {
    TempDir dir;
    testsupport::WriteFile(dir / "plain", "x");
    OpenLogFile(dir / "plain/sub/log");  // a file stands where the folder would go
    LogInfo("dropped");
    WriteLogSessionHeader();
    EXPECT_FALSE(PathExists(dir / "plain/sub"));
}

TEST_F(LogTest, ConcurrentWritersProduceWholeLines) {
    TempDir dir;
    OpenLogFile(dir / "log");
    // The pattern below reads the thread number as a single digit, so kThreads must not exceed 10.
    constexpr int kThreads = 8, kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) LogInfo("thread %d line %d \xE2\x82\xAC", t, i);
        });
    }
    for (auto& th : threads) th.join();
    const std::string text = Decode(ReadFile(dir / "log").substr(2));
    std::vector<std::string> lines;
    SplitString(text, "\r\n", lines);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    const std::regex line(std::string(kStamp) + R"(thread (\d) line (\d+) \xE2\x82\xAC)");
    std::set<std::pair<int, int>> seen;
    for (const auto& l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        seen.emplace(std::stoi(m[1]), std::stoi(m[2]));
    }
    // The set drops duplicates, so 2400 distinct pairs from 2400 lines mean none was lost or
    // written twice. Order between threads is left open.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}
