// Sets written with a fixed random source hold the bytes this system has
// always written, and the restore reads them back to the sources: neither
// how the cipher runs nor how a large file's inflation is shared out shows
// in a stored or a restored byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "RestoreLocalFixture.h"
#include "core/StreamTestSupport.h"

using namespace restorelocaltest;

namespace {

// Every entry below folder: a file with the SHA-1 of its bytes, a folder
// with none, one a line in name order.
std::string DigestTree(const std::string& folder) {
    std::string text;
    for (const auto& [rel, bytes] : Tree(folder)) {
        text += rel;
        if (rel.back() != '/') text += " " + ComputeSHA1Hex(bytes.data(), static_cast<int>(bytes.size()));
        text += "\n";
    }
    return text;
}

struct PinnedSet {
    const char* name;
    uint32_t word;
    const char* tree;
};

// What each set holds, as this system has always written it.
constexpr char kCompressedSet[] =
    "a.txt.gz 0C483A2B1E7E8C721FF357B79D287A713930777D\n"
    "backup.attr 3C585604E87F855973731FEA83E21FAB9392D2FC\n"
    "docs/\n"
    "docs/b.bin.gz 6671DEA299A243641C3BBF1F43B483AEE3111D72\n"
    "docs/deeper/\n"
    "docs/deeper/c.txt.gz 64C1ECC2F09629264DEEBAD1D6367527D8DE8676\n"
    "docs/deeper/d.gz 09A5DBB6E49D038121EED4D2F1E0CAE9CE99759D\n"
    "empty.gz A0FDDD5458378C1BF3C10DD2F5C060D1347741ED\n";
constexpr char kEncryptedSet[] =
    "backup.attr 0AAF76F425C6E0F43A36197DE768E67D9E035ABB\n"
    "dir001/\n"
    "dir001/dir001/\n"
    "dir001/dir001/file001 E3C34D33662C258F858E870633D7417A54075ABC\n"
    "dir001/dir001/file002 52E217D443534544FF61441B29EE222C86824227\n"
    "dir001/dir001/index 92600AAFC52608D680331B0AE7BF5915661AE019\n"
    "dir001/file001 B1EEC448BA4DD6BACDCCF927B61C8D6813219859\n"
    "dir001/index DE29B95DE0F960DF024BBF2F69C0EA285D1EF949\n"
    "file001 F2CF3BE83DBB9846515B88A59E29A9E404FDF9E3\n"
    "file002 418B17D019236E826BDCA90B21E36FF8D8DC1FD4\n";
constexpr char kBothSet[] =
    "backup.attr 8E146C3C4E33449F95A49679795F74F7AE19ECC1\n"
    "dir001/\n"
    "dir001/dir001/\n"
    "dir001/dir001/file001 989AAB0E244BE45245C1314FD63B6F312E7DB679\n"
    "dir001/dir001/file002 7FE2B8898B01250E9F6030DD204612087C77AC35\n"
    "dir001/dir001/index 92600AAFC52608D680331B0AE7BF5915661AE019\n"
    "dir001/file001 4391B5DEF2ED6727D5CF0501FE639C9D2389913E\n"
    "dir001/index DE29B95DE0F960DF024BBF2F69C0EA285D1EF949\n"
    "file001 D0B0B4758971E386114FCA5121F88744016D9E06\n"
    "file002 1FDBEBF69AF1BB201FE63F232863EE627C324F82\n";

}  // namespace

TEST_F(RestoreLocal, PinnedSetsAreStoredAsAlwaysAndRestoreToTheirSources) {
    const std::string src = root / "pinned";
    auto put = [&src](const std::string& rel, const std::string& bytes) {
        fs::create_directories(fs::path(src + "/" + rel).parent_path());
        WriteFile(src + "/" + rel, bytes);
    };
    // Small files, one on each side of a chunk, and a large compressible
    // one whose restore inflates runs of it on the pool.
    put("a.txt", streamtest::TextBytes(3000, 1));
    put("empty", "");
    put("docs/b.bin", streamtest::RandomBytes(1300001, 2));
    put("docs/deeper/c.txt", streamtest::TextBytes(6 << 20, 3));
    put("docs/deeper/d", "d");

    const PinnedSet sets[] = {{"Compressed", 0x01, kCompressedSet},
                              {"Encrypted", 0x02, kEncryptedSet},
                              {"Both", 0x03, kBothSet}};
    std::vector<std::string> items;
    {
        streamtest::ScopedRandomSource random(streamtest::CountingBytes);
        for (const PinnedSet& set : sets) {
            WriteSet(backups + "/" + set.name, set.word, src);
            EXPECT_EQ(DigestTree(backups + "/" + set.name), set.tree) << set.name;
            items.push_back(std::string("/") + set.name);
        }
    }
    const RunResult run = RunJob(Job(items));
    ASSERT_NO_FATAL_FAILURE(restoretest::ExpectACleanEnd(run));
    const auto want = Tree(src);
    for (const PinnedSet& set : sets) EXPECT_TRUE(Tree(out + "/" + set.name) == want) << set.name;
}
