// A chain kept and built again for every file of a worker writes exactly the
// bytes a fresh chain writes, reads back every file, and starts clean after
// a transfer that failed or was left half-way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "StreamTestSupport.h"
#include "core/StreamChain.h"

using namespace streamtest;

namespace {

struct Mode {
    const char* name;
    bool compress;
    bool encrypt;
    bool namesInClear;
};

const Mode kModes[] = {
    {"compressed", true, false, false},
    {"encrypted", false, true, false},
    {"encryptedNamesInClear", false, true, true},
    {"compressedAndEncrypted", true, true, false},
};

// Files of a worker's queue: sizes on both sides of the chunk sizes, text and
// incompressible bytes, and empty files between them.
std::vector<std::string> Files() {
    const int inner = EncryptInnerSize(kLocalChainBufferSize);
    return {TextBytes(300000, 1),
            std::string(),
            RandomBytes(static_cast<size_t>(kLocalChainBufferSize) + 17, 2),
            TextBytes(static_cast<size_t>(inner) * 2, 3),
            std::string(70000, '\0'),
            "ten bytes.",
            RandomBytes(static_cast<size_t>(inner), 4)};
}

STREAMCHAINOPTIONS OptionsFor(const Mode& mode, const std::vector<uint8_t>& key, size_t file) {
    STREAMCHAINOPTIONS options;
    options.compress = mode.compress;
    options.key = mode.encrypt ? key.data() : nullptr;
    options.namesInClear = mode.namesInClear;
    options.name = "file " + std::to_string(file) + ".txt";
    options.bufferSize = kLocalChainBufferSize;
    return options;
}

// The stored bytes of file number index: every file's vectors come from a
// random source seeded by its number, so two chains can be compared.
std::string Seal(CStreamChain& chain, const std::string& content, const STREAMCHAINOPTIONS& options, size_t index) {
    ScopedRandomSource random(SeededRandom(1000 + index));
    CBytesStream source(content);
    std::string sealed;
    EXPECT_EQ(ReadAll(chain.BuildUpload(source, options), &sealed), ReadOutcome::Finished);
    return sealed;
}

ReadOutcome Open(CStreamChain& chain, const std::string& sealed, const STREAMCHAINOPTIONS& options,
                 std::string* plain) {
    CBytesStream source(sealed);
    return ReadAll(chain.BuildDownload(source, options), plain);
}

class ChainReuse : public ::testing::TestWithParam<Mode> {};

}  // namespace

TEST_P(ChainReuse, AKeptChainWritesWhatAFreshOneWritesAndReadsItBack) {
    const Mode mode = GetParam();
    const std::vector<uint8_t> key = TestKey(7);
    const std::vector<std::string> files = Files();
    CStreamChain kept;
    CStreamChain keptForReading;
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE("file " + std::to_string(i));
        const STREAMCHAINOPTIONS options = OptionsFor(mode, key, i);
        CStreamChain fresh;
        const std::string expected = Seal(fresh, files[i], options, i);
        const std::string sealed = Seal(kept, files[i], options, i);
        EXPECT_TRUE(sealed == expected) << "the kept chain wrote other bytes (" << sealed.size() << " against "
                                        << expected.size() << ")";
        std::string plain;
        ASSERT_EQ(Open(keptForReading, sealed, options, &plain), ReadOutcome::Finished);
        EXPECT_TRUE(plain == files[i]);
    }
}

TEST_P(ChainReuse, AFailedOrAbandonedTransferLeavesNothingForTheNextFile) {
    const Mode mode = GetParam();
    const std::vector<uint8_t> key = TestKey(9);
    const std::string big = TextBytes(400000, 5) + RandomBytes(100000, 6);
    const std::string small = TextBytes(5000, 8);
    const STREAMCHAINOPTIONS bigOptions = OptionsFor(mode, key, 0);
    const STREAMCHAINOPTIONS smallOptions = OptionsFor(mode, key, 1);

    CStreamChain fresh;
    const std::string sealedBig = Seal(fresh, big, bigOptions, 0);
    const std::string sealedSmall = Seal(fresh, small, smallOptions, 1);

    // An upload read for two chunks and dropped, then the next file.
    CStreamChain writer;
    {
        CBytesStream source(big);
        CGenericStream& top = writer.BuildUpload(source, bigOptions);
        std::vector<char> buffer(static_cast<size_t>(top.GetBufferSize()));
        for (int i = 0; i < 2; ++i) {
            int length = 0;
            ASSERT_TRUE(top.Read(buffer.data(), &length));
        }
    }
    EXPECT_TRUE(Seal(writer, small, smallOptions, 1) == sealedSmall);

    // A download of a cut copy fails; the next one on the same chain reads its
    // file whole.
    CStreamChain reader;
    std::string plain;
    EXPECT_EQ(Open(reader, sealedBig.substr(0, sealedBig.size() / 2), bigOptions, &plain), ReadOutcome::Failed);
    plain.clear();
    ASSERT_EQ(Open(reader, sealedSmall, smallOptions, &plain), ReadOutcome::Finished);
    EXPECT_TRUE(plain == small);
    // A download given up after its first chunk, then the big file whole.
    {
        CBytesStream source(sealedSmall);
        CGenericStream& top = reader.BuildDownload(source, smallOptions);
        std::vector<char> buffer(static_cast<size_t>(top.GetBufferSize()));
        int length = 0;
        ASSERT_TRUE(top.Read(buffer.data(), &length));
    }
    plain.clear();
    ASSERT_EQ(Open(reader, sealedBig, bigOptions, &plain), ReadOutcome::Finished);
    EXPECT_TRUE(plain == big);
}

INSTANTIATE_TEST_SUITE_P(EveryFilter, ChainReuse, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

TEST(ChainReuse, OneChainServesUploadsAndDownloadsInTurn) {
    const std::vector<uint8_t> key = TestKey(3);
    const Mode mode = kModes[3];
    CStreamChain chain;
    for (size_t i = 0; i < 3; ++i) {
        const std::string content = TextBytes(90000 + i * 1000, 20 + i);
        const STREAMCHAINOPTIONS options = OptionsFor(mode, key, i);
        const std::string sealed = Seal(chain, content, options, i);
        std::string plain;
        ASSERT_EQ(Open(chain, sealed, options, &plain), ReadOutcome::Finished);
        EXPECT_TRUE(plain == content);
        ASSERT_NE(chain.Encryption(), nullptr);
    }
    // A chain built without a key has no encryption filter to offer.
    const std::string content = "plain";
    STREAMCHAINOPTIONS plainOptions;
    plainOptions.bufferSize = kLocalChainBufferSize;
    CBytesStream source(content);
    chain.BuildUpload(source, plainOptions);
    EXPECT_EQ(chain.Encryption(), nullptr);
}
