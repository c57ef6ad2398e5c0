// A file whose chunks are deflated on a compression pool's threads is stored
// byte for byte as the serial stream chain stores it, compressed and
// compressed and encrypted, cut into the same pieces, and reads back through
// the chain and through zlib alone. Work a transfer leaves behind (a copy
// stopped half-way, a source that fails) is withdrawn, so the next file and
// the pool's end find nothing of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ParallelStreamTestSupport.h"
#include "core/CompressionPool.h"
#include "core/ParallelCompressedStream.h"
#include "core/StreamChain.h"
#include "support/Gunzip.h"

using namespace streamtest;

namespace {

struct Mode {
    const char* name;
    bool encrypt;
    int poolThreads;
};

const Mode kModes[] = {
    {"compressed", false, 3},
    {"compressedAndEncrypted", true, 3},
    // No thread in the pool: the owner deflates every chunk itself.
    {"compressedByTheOwnerAlone", false, 0},
    {"compressedAndEncryptedByTheOwnerAlone", true, 0},
};

class ParallelCompression : public ::testing::TestWithParam<Mode> {};

}  // namespace

TEST_P(ParallelCompression, StoresWhatTheSerialChainStoresAndReadsBack) {
    const Mode mode = GetParam();
    const std::vector<uint8_t> key = TestKey(5);
    CCompressionPool pool(mode.poolThreads);
    ASSERT_TRUE(pool.WritesSerialBytes());
    // One chain for every file, as a worker keeps it.
    CStreamChain parallel;
    CStreamChain reader;
    uint64_t seed = 100;
    for (const Input& input : Inputs()) {
        SCOPED_TRACE(input.name);
        ++seed;
        CStreamChain serial;
        const Sealed expected = Seal(serial, input.bytes, Options(mode.encrypt, key, nullptr), seed);
        const Sealed actual = Seal(parallel, input.bytes, Options(mode.encrypt, key, &pool), seed);
        EXPECT_TRUE(parallel.CompressesInParallel());
        EXPECT_EQ(actual.lengths, expected.lengths);
        EXPECT_TRUE(actual.bytes == expected.bytes)
            << "stored " << actual.bytes.size() << " bytes, the serial chain " << expected.bytes.size();

        // The project's reader, and zlib alone where nothing else wraps it.
        CMemoryStream stored(actual.bytes);
        std::string back;
        ASSERT_EQ(ReadAll(reader.BuildDownload(stored, Options(mode.encrypt, key, nullptr)), &back),
                  ReadOutcome::Finished);
        EXPECT_TRUE(back == input.bytes);
        if (!mode.encrypt) {
            std::string gunzipped;
            EXPECT_TRUE(testsupport::Gunzip(actual.bytes, gunzipped));
            EXPECT_TRUE(gunzipped == input.bytes);
        }
    }
    EXPECT_GE(pool.PeakRunning(), 1);
}

TEST_P(ParallelCompression, WorkLeftByAnEndedTransferIsWithdrawn) {
    const Mode mode = GetParam();
    const std::vector<uint8_t> key = TestKey(6);
    const std::string big = Mixed(3000000, 21);
    const std::string next = TextBytes(900000, 22);
    CStreamChain serial;
    const Sealed expected = Seal(serial, next, Options(mode.encrypt, key, nullptr), 7);

    CCompressionPool pool(mode.poolThreads);
    CStreamChain chain;
    const auto leftInHand = EndTransfersEarly(chain, big, [&](CStreamChain& c, CGenericStream& source) -> CGenericStream& {
        return c.BuildUpload(source, Options(mode.encrypt, key, &pool));
    });
    const Sealed actual = Seal(chain, next, Options(mode.encrypt, key, &pool), 7);
    EXPECT_EQ(actual.lengths, expected.lengths);
    EXPECT_TRUE(actual.bytes == expected.bytes);
}

INSTANTIATE_TEST_SUITE_P(EveryMode, ParallelCompression, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

TEST(ParallelCompression, ChunkSizesItDoesNotServeStayOnTheCallingThread) {
    CCompressionPool pool(2);
    const std::vector<uint8_t> key = TestKey(8);
    const std::string content = TextBytes(300000, 31);
    STREAMCHAINOPTIONS options = Options(false, key, &pool);
    options.bufferSize = 1024;
    CStreamChain chain;
    CMemoryStream source(content);
    std::string sealed;
    ASSERT_EQ(ReadAll(chain.BuildUpload(source, options), &sealed), ReadOutcome::Finished);
    EXPECT_FALSE(chain.CompressesInParallel());
    EXPECT_EQ(pool.PeakRunning(), 0);
    std::string back;
    EXPECT_TRUE(testsupport::Gunzip(sealed, back));
    EXPECT_TRUE(back == content);
}

TEST(WindowPosition, FollowsTheSerialStreamsSlides) {
    // Below the first slide every byte of the file is in the window; then the
    // position keeps the offset modulo 32 KiB between 32506 and 65273.
    EXPECT_EQ(WindowPosition(0), 0);
    EXPECT_EQ(WindowPosition(65273), 65273);
    EXPECT_EQ(WindowPosition(65274), 32506);
    EXPECT_EQ(WindowPosition(65358), 32590);
    EXPECT_EQ(WindowPosition(65274 + 32767), 65273);
    EXPECT_EQ(WindowPosition(65274 + 32768), 32506);
    EXPECT_EQ(WindowPosition(int64_t{1} << 40), 32506 + static_cast<int>(((int64_t{1} << 40) - 32506) % 32768));
}
