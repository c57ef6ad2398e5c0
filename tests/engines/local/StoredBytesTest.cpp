// The bytes a backup stores do not depend on how the engine's workers share
// their work: every stored file equals what one fresh stream chain writes for
// its source alone. Vectors come from a source that repeats, so encrypted
// files compare byte for byte too.
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "core/StreamChain.h"
#include "core/StreamTestSupport.h"
#include "engines/local/LocalEngineTestSupport.h"

using namespace localtest;

namespace {

struct StoredFile {
    std::string storedRel;  // below the backup folder, as stored
    std::string realRel;    // below the sources, as the user named it
};

void ListStored(CLocalDrive& drive, const std::string& rel, const std::string& real, std::vector<StoredFile>& out) {
    LocalItemList items;
    ASSERT_TRUE(drive.ListDirectory(rel, items)) << rel;
    for (const LOCALITEM& item : items) {
        const std::string childRel = (rel == "/" ? "" : rel) + "/" + item.name;
        const std::string childReal = (real.empty() ? "" : real + "/") + item.realname;
        if (item.directory) ListStored(drive, childRel, childReal, out);
        else out.push_back({childRel, childReal});
    }
}

// What one fresh chain writes for the file at path.
std::string SerialCopy(const std::string& path, bool compress, const uint8_t* key) {
    CLocalStream source;
    EXPECT_TRUE(source.Open(path)) << path;
    STREAMCHAINOPTIONS options;
    options.compress = compress;
    options.key = key;
    options.name = GetFileNameFromPath(path);
    options.bufferSize = kLocalChainBufferSize;
    CStreamChain chain;
    std::string bytes;
    EXPECT_EQ(streamtest::ReadAll(chain.BuildUpload(source, options), &bytes), streamtest::ReadOutcome::Finished);
    return bytes;
}

struct Mode {
    const char* name;
    bool compressed, encrypted;
};

class StoredBytes : public LocalEngineTest, public ::testing::WithParamInterface<Mode> {};

}  // namespace

TEST_P(StoredBytes, EveryStoredFileIsWhatTheSerialWriterWrites) {
    const Mode mode = GetParam();
    profile.compressed = mode.compressed;
    if (mode.encrypted) UseEncryption();
    streamtest::ScopedRandomSource random(streamtest::CountingBytes);

    // Enough files that every worker copies several with the same chain, in
    // sizes on both sides of the chunk sizes, and large ones whose chunks a
    // compressed profile deflates on several threads.
    const int inner = EncryptInnerSize(kLocalChainBufferSize);
    const size_t sizes[] = {0, 1, 31, 4096, static_cast<size_t>(inner) - 1, static_cast<size_t>(inner),
                            static_cast<size_t>(kLocalChainBufferSize) + 1, 200000, 1100000, 1300001};
    std::map<std::string, std::string> sources;
    for (int folder = 0; folder < 4; ++folder) {
        for (size_t i = 0; i < std::size(sizes); ++i) {
            const uint64_t seed = static_cast<uint64_t>(folder * 100 + i);
            const std::string bytes = (i % 2 == 0) ? streamtest::TextBytes(sizes[i], seed)
                                                   : streamtest::RandomBytes(sizes[i], seed);
            const std::string rel = "f" + std::to_string(folder) + "/file " + std::to_string(i) + ".dat";
            Put(rel, bytes);
            sources[GetFileNameFromPath(Src()) + "/" + rel] = bytes;
        }
    }

    const ENGINESTATUS status = Run();
    ASSERT_EQ(status.iLastError, 0);
    ASSERT_EQ(status.i64FilesBackedUp, static_cast<int64_t>(sources.size()));

    auto drive = Reader();
    std::vector<StoredFile> stored;
    ListStored(*drive, "/", "", stored);
    ASSERT_EQ(stored.size(), sources.size());
    std::unique_ptr<SecretKey> key;
    if (mode.encrypted) {
        std::u16string wrapped;
        platform::Utf8ToUtf16(profile.passphrase, wrapped);
        key = UnwrapPassphraseKey(wrapped);
        ASSERT_TRUE(key);
    }
    for (const StoredFile& file : stored) {
        SCOPED_TRACE(file.realRel);
        ASSERT_EQ(sources.count(file.realRel), 1u);
        const std::string source = Src() + file.realRel.substr(file.realRel.find('/'));
        const std::string expected = SerialCopy(source, mode.compressed, key ? key->bytes : nullptr);
        const std::string actual = ReadFile(Backup() + file.storedRel);
        EXPECT_TRUE(actual == expected) << "stored " << actual.size() << " bytes, the serial writer "
                                        << expected.size();
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, StoredBytes,
                         ::testing::Values(Mode{"plain", false, false}, Mode{"compressed", true, false},
                                           Mode{"encrypted", false, true}, Mode{"compressedAndEncrypted", true, true}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

namespace {

// Every name in a folder, hidden ones too.
std::vector<std::string> NamesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
        ::closedir(d);
    }
    return names;
}

// Every entry below folder: a file with the SHA-1 of its bytes, a folder
// with none.
void DigestTree(const std::string& folder, const std::string& prefix, std::map<std::string, std::string>& out) {
    for (const std::string& name : NamesIn(folder)) {
        const std::string path = folder + "/" + name;
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        if (S_ISDIR(st.st_mode)) {
            out[prefix + name + "/"] = "";
            DigestTree(path, prefix + name + "/", out);
        } else {
            const std::string bytes = ReadFile(path);
            out[prefix + name] = ComputeSHA1Hex(bytes.data(), static_cast<int>(bytes.size()));
        }
    }
}

std::string Describe(const std::map<std::string, std::string>& tree) {
    std::string text;
    for (const auto& [path, digest] : tree) text += path + (digest.empty() ? "" : " " + digest) + "\n";
    return text;
}

struct PinnedMode {
    const char* name;
    bool compressed, encrypted;
    // What the backup folder holds after the run: each path with the
    // SHA-1 of its bytes, as this system has always written them.
    const char* tree;
};

// The run log of that run, its times and the test's folder left out.
// ({C} and {E}: whether it compresses and encrypts).
constexpr char kPinnedRunLog[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BackupLog><IsContinuousProfile>0</IsContinuousProfile>"
    "<FileVersion>4</FileVersion><StartTime></StartTime><EndTime></EndTime><Status>1</Status>"
    "<TotalFiles>6</TotalFiles><FilesTranfered>6</FilesTranfered><TotalData>1673002</TotalData>"
    "<SkippedFiles>0</SkippedFiles><OtherErrors>0</OtherErrors><ItemsStatus>"
    "<item path=\"ROOT/src\" istatus=\"10\" sstatus=\"IDS_BACKUPLOG_STATUS_OK\" timestamp=\"\"/>"
    "</ItemsStatus><ProfileName>Docs</ProfileName><Target>ROOT/dest</Target>"
    "<Synchronization>0</Synchronization><Compression>{C}</Compression><Encryption>{E}</Encryption>"
    "<Versioning>0</Versioning><SmallerThan></SmallerThan><LargerThan></LargerThan><UnchangedForTheLast>"
    "</UnchangedForTheLast><UnchagedSince></UnchagedSince><ExcludeExtensions>0</ExcludeExtensions>"
    "<IncludeOnlyExtensions>0</IncludeOnlyExtensions><ExtensionList></ExtensionList><NamesList>"
    "</NamesList></BackupLog>\n";

// The backup folder after it, in each mode.
constexpr char kPlainTree[] =
    "backup.attr 9069CA78E7450A285173431B3E52C5C25299E473\n"
    "src/\n"
    "src/a.txt F3AFA4ECCF1EA50EDA6D094FF3C8D5244BF0D459\n"
    "src/docs/\n"
    "src/docs/b.bin 72FD2045831C613A30EC55C0C7AF358C86EE51D7\n"
    "src/docs/deeper/\n"
    "src/docs/deeper/c.txt 9EB5D390DB98B5430DD2CA115D5D6832B637C996\n"
    "src/docs/deeper/d 3C363836CF4E16666669A25DA280A1865C2D2874\n"
    "src/empty DA39A3EE5E6B4B0D3255BFEF95601890AFD80709\n"
    "src/pics/\n"
    "src/pics/e.bin C4A01FDFC0C60E94B9163DF3A95338B34F02674C\n";

constexpr char kCompressedTree[] =
    "backup.attr 3C585604E87F855973731FEA83E21FAB9392D2FC\n"
    "src/\n"
    "src/a.txt.gz 0C483A2B1E7E8C721FF357B79D287A713930777D\n"
    "src/docs/\n"
    "src/docs/b.bin.gz F64697C510E0B5E9D588ED1B99105FD079A8B7AD\n"
    "src/docs/deeper/\n"
    "src/docs/deeper/c.txt.gz 508F89BF46DAE65A4836A842F66B1C5FE37064E0\n"
    "src/docs/deeper/d.gz 09A5DBB6E49D038121EED4D2F1E0CAE9CE99759D\n"
    "src/empty.gz A0FDDD5458378C1BF3C10DD2F5C060D1347741ED\n"
    "src/pics/\n"
    "src/pics/e.bin.gz 56B41F28F2EA32305CA5E4AAA4BD4E269F28EF9A\n";

constexpr char kEncryptedTree[] =
    "backup.attr 0AAF76F425C6E0F43A36197DE768E67D9E035ABB\n"
    "dir001/\n"
    "dir001/dir001/\n"
    "dir001/dir001/dir001/\n"
    "dir001/dir001/dir001/file001 96B3AA2CD5C7C90F91A1DDED2BD38C3ADA9B36E2\n"
    "dir001/dir001/dir001/file002 AADC0FFB53CBEB180226A4537744128CDDCC7C34\n"
    "dir001/dir001/dir001/index 8F8080DDA2E8EB751394CBBC2B375AF153E55C4C\n"
    "dir001/dir001/file001 29356C88A3DED7888B2AE3672FAEA5D6005B08A6\n"
    "dir001/dir001/index 0BFECB615023BE53C0364B08C0BE1F11D9E18A3A\n"
    "dir001/dir002/\n"
    "dir001/dir002/index CE156B225FF06DB96E55EEBED67EEAD800D2869F\n"
    "dir001/dir003/\n"
    "dir001/dir003/file001 57B5E544FF990E23F087D733BFE0335D42866CAC\n"
    "dir001/dir003/index 587C7CCE341EB3018508DE02380F1897EB8E9DF1\n"
    "dir001/file001 CA4C3E3F3CF96D8C196FF29DCB1FE14E0CB55ED3\n"
    "dir001/file002 140A55506D41E2613EE12A52C78625EDE0A3462A\n"
    "dir001/index 67C7BD115C8391343C45413F8282EA99D70F3180\n";

constexpr char kCompressedEncryptedTree[] =
    "backup.attr 8E146C3C4E33449F95A49679795F74F7AE19ECC1\n"
    "dir001/\n"
    "dir001/dir001/\n"
    "dir001/dir001/dir001/\n"
    "dir001/dir001/dir001/file001 BD5C51DEEDD345729714320F5BC1F9E65E4BC4AA\n"
    "dir001/dir001/dir001/file002 7533545B7993579F961802E278181C8ECF4A2449\n"
    "dir001/dir001/dir001/index 8F8080DDA2E8EB751394CBBC2B375AF153E55C4C\n"
    "dir001/dir001/file001 6AEC53D2A641EF801FFC5D079E16B57398D9AB25\n"
    "dir001/dir001/index 0BFECB615023BE53C0364B08C0BE1F11D9E18A3A\n"
    "dir001/dir002/\n"
    "dir001/dir002/index CE156B225FF06DB96E55EEBED67EEAD800D2869F\n"
    "dir001/dir003/\n"
    "dir001/dir003/file001 A97F52ECA40B566FFDE17595A059B57A20A354A6\n"
    "dir001/dir003/index 587C7CCE341EB3018508DE02380F1897EB8E9DF1\n"
    "dir001/file001 49999F6DF623D6DF77CF2A58265D2C485CE36742\n"
    "dir001/file002 63125200E24C67903915A83FC0A9AEFFB2608AB5\n"
    "dir001/index 67C7BD115C8391343C45413F8282EA99D70F3180\n";

class PinnedStoredBytes : public LocalEngineTest, public ::testing::WithParamInterface<PinnedMode> {};

}  // namespace

// A fixed tree backed up with a fixed random source gives the same bytes
// in every stored file, folder record and attribute word as it always has:
// how the run lists, reads and flushes never shows in what it stores.
TEST_P(PinnedStoredBytes, AFixedTreeIsStoredAsItAlwaysWas) {
    const PinnedMode mode = GetParam();
    streamtest::ScopedRandomSource random(streamtest::CountingBytes);
    profile.compressed = mode.compressed;
    if (mode.encrypted) UseEncryption();
    Put("a.txt", streamtest::TextBytes(3000, 1));
    Put("empty", "");
    Put("docs/b.bin", streamtest::RandomBytes(70000, 2));
    Put("docs/deeper/c.txt", streamtest::TextBytes(300000, 3));
    Put("docs/deeper/d", "d");
    Put("pics/e.bin", streamtest::RandomBytes(1300001, 4));
    ASSERT_TRUE(CreateDirectoryTree(Src() + "/hollow", false));

    std::string runLog;
    ASSERT_EQ(Run(&runLog).iLastError, 0);
    std::map<std::string, std::string> tree;
    DigestTree(Backup(), "", tree);
    EXPECT_EQ(Describe(tree), mode.tree);
    // The run log too, but for its times and the test's own folder.
    runLog = std::regex_replace(runLog, std::regex("<(StartTime|EndTime)>[^<]*<"), "<$1><");
    runLog = std::regex_replace(runLog, std::regex(" timestamp=\"[^\"]*\""), " timestamp=\"\"");
    for (size_t at; (at = runLog.find(root.path())) != std::string::npos;)
        runLog.replace(at, root.path().size(), "ROOT");
    std::string pinned = kPinnedRunLog;
    pinned.replace(pinned.find("{C}"), 3, mode.compressed ? "1" : "0");
    pinned.replace(pinned.find("{E}"), 3, mode.encrypted ? "1" : "0");
    EXPECT_EQ(runLog, pinned);

    // An unchanged run changes none of it.
    ASSERT_EQ(Run().iLastError, 0);
    std::map<std::string, std::string> again;
    DigestTree(Backup(), "", again);
    EXPECT_EQ(Describe(again), mode.tree);
}

INSTANTIATE_TEST_SUITE_P(Modes, PinnedStoredBytes,
                         ::testing::Values(PinnedMode{"plain", false, false, kPlainTree},
                                           PinnedMode{"compressed", true, false, kCompressedTree},
                                           PinnedMode{"encrypted", false, true, kEncryptedTree},
                                           PinnedMode{"compressedAndEncrypted", true, true, kCompressedEncryptedTree}),
                         [](const ::testing::TestParamInfo<PinnedMode>& info) { return std::string(info.param.name); });
