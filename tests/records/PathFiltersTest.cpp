#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <ctime>
#include <map>
#include <string>

#include "platform/Time.h"
#include "records/ProfileStore.h"
#include "support/TempDir.h"

using testsupport::WriteFile;

namespace {

constexpr int64_t kDay = 86400;

void SetModified(const std::string& path, int64_t unixTime) {
    const struct timespec times[2] = {{unixTime, 0}, {unixTime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

}  // namespace

TEST(PathFilters, IsFilteredOut) {
    testsupport::TempDir tmp;
    const int64_t now = std::time(nullptr);
    const struct {
        const char* name;
        size_t size;
        int64_t age;  // days since the last write
    } files[] = {
        {"f999", 999, 1},   {"f1000", 1000, 1}, {"f1001", 1001, 1}, {"a.bak", 10, 1},  {"b.TMP", 10, 1},
        {"c.txt", 10, 1},   {"noext", 10, 1},   {"x.DOC", 10, 1},   {"old", 10, 10},   {"cache", 10, 1},
        {"a.b c", 10, 1},   {"dot.", 10, 1},    {"empty", 0, 1},
    };
    for (const auto& f : files) {
        WriteFile(tmp / f.name, std::string(f.size, 'x'));
        SetModified(tmp / f.name, now - f.age * kDay);
    }
    ASSERT_EQ(::mkdir((tmp / "Temp").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((tmp / "dir.bak").c_str(), 0700), 0);
    // OLE dates (local time) of whole days: the one holding the files written
    // ten days ago, and the day five days ago.
    const int32_t tenDaysAgo = static_cast<int32_t>(std::floor(platform::UnixToOleDate(now - 10 * kDay)));
    const int32_t fiveDaysAgo = static_cast<int32_t>(std::floor(platform::UnixToOleDate(now - 5 * kDay)));

    using Filters = std::map<int32_t, std::string>;
    const struct {
        Filters filters;
        const char* name;
        bool out;
    } cases[] = {
        // sizes
        {{{1, "1000"}}, "f1000", false},
        {{{1, "1000"}}, "f1001", true},
        {{{2, "1000"}}, "f999", true},
        {{{2, "1000"}}, "f1000", false},
        {{{1, " +1000 bytes"}}, "f1001", true},  // blanks, sign, digits, then anything
        {{{1, " +1000 bytes"}}, "f1000", false},
        {{{1, "none"}}, "empty", false},         // no digits read as 0
        {{{1, "none"}}, "f999", true},
        {{{2, "99999999999999999999"}}, "f1001", true},  // saturates
        // extensions
        {{{3, "tmp, BAK"}}, "a.bak", true},
        {{{3, "tmp, BAK"}}, "b.TMP", true},
        {{{3, "tmp, BAK"}}, "c.txt", false},
        {{{3, "tmp, BAK"}}, "noext", false},
        {{{3, "c"}}, "a.b c", false},            // a blank after the dot: no extension
        {{{3, ",,\ttxt\t,"}}, "c.txt", true},
        {{{4, "doc"}}, "noext", true},
        {{{4, "doc"}}, "x.DOC", false},
        {{{4, "doc"}}, "c.txt", true},
        {{{4, "txt"}}, "dot.", true},            // an empty extension is listed by no piece
        // dates
        {{{5, "5"}}, "old", true},
        {{{5, "20"}}, "old", false},
        {{{5, "5"}}, "f1000", false},
        {{{5, "0"}}, "f1000", true},
        {{{5, "9223372036854775807"}}, "old", false},  // no overflow
        {{{5, "-1"}}, "f1000", true},
        {{{6, std::to_string(fiveDaysAgo)}}, "old", true},
        {{{6, std::to_string(fiveDaysAgo)}}, "f1000", false},
        {{{6, std::to_string(tenDaysAgo)}}, "old", false},  // written during the day named
        {{{6, "99999999999"}}, "f1000", true},             // saturates: a day far ahead
        // names
        {{{7, "\"Temp\",\"cache\""}}, "Temp", true},   // a folder is left out by name
        {{{7, "\"Temp\",\"cache\""}}, "cache", true},
        {{{7, "\"Temp\", \"cache\""}}, "cache", false},  // the blank is cut instead of the quote
        {{{7, "\"Temp\", \"cache\""}}, "Temp", true},
        {{{7, "\"temp\""}}, "Temp", false},           // local names compare exactly
        {{{7, "\"\",x,ab"}}, "c.txt", false},
        {{{7, "'c.txt'"}}, "c.txt", true},
        // folders meet only name filters
        {{{1, "0"}, {3, "bak"}, {4, "x"}, {5, "-1"}}, "dir.bak", false},
        {{{1, "0"}, {7, "\"dir.bak\""}}, "dir.bak", true},
        // several filters: the first that leaves the file out decides
        {{{1, "1000"}, {3, "bak"}}, "f1001", true},
        {{{1, "1000"}, {3, "bak"}}, "a.bak", true},
        {{{1, "1000"}, {3, "bak"}}, "c.txt", false},
        {{{9, "1"}}, "c.txt", false},                 // a type without meaning
        // nothing to look at
        {{}, "missing", false},
        {{{2, "1000"}}, "missing", false},
    };
    for (const auto& c : cases) {
        BACKUPPROFILE p;
        p.filters = c.filters;
        std::string shown;
        for (const auto& [type, value] : c.filters) shown += std::to_string(type) + "=" + value + " ";
        EXPECT_EQ(BACKUPPROFILE::IsFilteredOut(tmp / c.name, p), c.out) << shown << c.name;
    }
    BACKUPPROFILE p;
    p.filters = {{1, "0"}};
    EXPECT_FALSE(BACKUPPROFILE::IsFilteredOut("", p));
}

TEST(PathFilters, ClassifyPath) {
    using Paths = std::vector<std::string>;
    const struct {
        Paths sources;
        Paths excludes;
        const char* path;
        int32_t pathClass;
    } cases[] = {
        {{"/data"}, {"/data/tmp"}, "/data", ePathSourceItem},
        {{"/data"}, {"/data/tmp"}, "/data/tmp", ePathExcluded},
        {{"/data"}, {"/data/tmp"}, "/data/tmp/x", ePathInExcluded},
        {{"/data"}, {"/data/tmp"}, "/data/x", ePathInSourceItem},
        {{"/data"}, {"/data/tmp"}, "/data/x/y/z", ePathInSourceItem},
        {{"/data"}, {"/data/tmp"}, "/other/x", ePathUnrelated},
        {{"/data"}, {"/data/tmp"}, "/DATA/x", ePathUnrelated},  // exact comparison
        {{"/data"}, {"/data/tmp"}, "/data/TMP/x", ePathInSourceItem},
        {{"/data"}, {"/data/tmp"}, "/datax", ePathUnrelated},
        {{"/data"}, {"/data/tmp"}, "/", ePathUnrelated},
        {{"/data"}, {"/data/tmp"}, "", ePathUnrelated},
        // an exclusion above the outermost source item does not count
        {{"/data/sub"}, {"/data"}, "/data/sub/x", ePathInSourceItem},
        {{"/data/sub"}, {"/data"}, "/data/y", ePathInExcluded},
        {{"/data/sub"}, {"/data"}, "/data/sub", ePathSourceItem},
        {{"/data/sub"}, {"/data"}, "/data", ePathExcluded},
        // nested source items
        {{"/data", "/data/sub"}, {"/data/sub/tmp"}, "/data/sub/tmp/x", ePathInExcluded},
        {{"/data", "/data/sub"}, {"/data/sub/tmp"}, "/data/sub/y", ePathInSourceItem},
        {{"/data/sub", "/data"}, {"/data/sub/tmp"}, "/data/sub/tmp", ePathExcluded},
        // the root as a source item
        {{"/"}, {"/proc"}, "/", ePathSourceItem},
        {{"/"}, {"/proc"}, "/home/ann/x", ePathInSourceItem},
        {{"/"}, {"/proc"}, "/proc", ePathExcluded},
        {{"/"}, {"/proc"}, "/proc/1/fd", ePathInExcluded},
        {{"/"}, {"/"}, "/x", ePathInSourceItem},
        // source items are tested before exclusions
        {{"/a"}, {"/a"}, "/a", ePathSourceItem},
        // a trailing "/" matches only the path written so; ancestors have none
        {{"/data/"}, {}, "/data/", ePathSourceItem},
        {{"/data/"}, {}, "/data/x", ePathUnrelated},
        // relative paths
        {{"a"}, {}, "a/b", ePathInSourceItem},
        {{}, {}, "a", ePathUnrelated},
    };
    for (const auto& c : cases) {
        BACKUPPROFILE p;
        p.sourceItems = c.sources;
        p.excludes = c.excludes;
        int32_t pathClass = -1;
        EXPECT_EQ(BACKUPPROFILE::ClassifyPath(c.path, p, pathClass), c.pathClass != ePathUnrelated) << c.path;
        EXPECT_EQ(pathClass, c.pathClass) << c.path << " in " << (c.sources.empty() ? "" : c.sources.front());
    }
}
