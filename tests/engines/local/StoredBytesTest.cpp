// The bytes a backup stores do not depend on how the engine's workers share
// their work: every stored file equals what one fresh stream chain writes for
// its source alone. Vectors come from a source that repeats, so encrypted
// files compare byte for byte too.
#include <sys/stat.h>

#include <map>
#include <string>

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
