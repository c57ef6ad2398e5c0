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

#include "StreamTestSupport.h"
#include "core/CompressionPool.h"
#include "core/ParallelCompressedStream.h"
#include "core/StreamChain.h"
#include "support/Gunzip.h"

using namespace streamtest;

namespace {

// A source over bytes in memory; failAt above 0 fails the read that would
// pass that many bytes.
class CMemoryStream : public CBytesStream {
public:
    explicit CMemoryStream(const std::string& bytes, size_t failAt = 0) : CBytesStream(bytes), m_failAt(failAt) {}
    bool ReadRaw(void* buffer, int* length) override {
        if (m_failAt > 0 && length && *length >= 0 &&
            Offset() + std::min(static_cast<size_t>(*length), Remaining()) >= m_failAt)
            return false;
        return CBytesStream::ReadRaw(buffer, length);
    }

private:
    size_t m_failAt;
};

struct Sealed {
    std::string bytes;
    std::vector<int> lengths;
};

STREAMCHAINOPTIONS Options(bool encrypt, const std::vector<uint8_t>& key, CCompressionPool* pool) {
    STREAMCHAINOPTIONS options;
    options.compress = true;
    options.key = encrypt ? key.data() : nullptr;
    options.name = "disk image.img";
    options.bufferSize = kLocalChainBufferSize;
    options.pool = pool;
    return options;
}

// The upload of content; the vectors of an encrypted file come from a source
// seeded by seed, so two chains can be compared.
Sealed Seal(CStreamChain& chain, const std::string& content, const STREAMCHAINOPTIONS& options, uint64_t seed) {
    ScopedRandomSource random{SeededRandom(seed)};
    CMemoryStream source(content);
    Sealed sealed;
    EXPECT_EQ(ReadAll(chain.BuildUpload(source, options), &sealed.bytes, &sealed.lengths), ReadOutcome::Finished);
    return sealed;
}

std::string LongRuns(size_t n, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::string s;
    while (s.size() < n) s.append(1 + gen() % 40000, static_cast<char>('a' + gen() % 3));
    s.resize(n);
    return s;
}

// Text, random bytes, zeros and runs in pieces that straddle the chunks.
std::string Mixed(size_t n, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::string s;
    while (s.size() < n) {
        const size_t part = 1 + gen() % 150000;
        switch (gen() % 4) {
            case 0: s += TextBytes(part, gen()); break;
            case 1: s += RandomBytes(part, gen()); break;
            case 2: s.append(part, '\0'); break;
            default: s += LongRuns(part, gen()); break;
        }
    }
    s.resize(n);
    return s;
}

// A block of random bytes repeated: matches at every distance the window
// allows, across the chunks' edges.
std::string Repeated(size_t n, size_t period, uint64_t seed) {
    const std::string block = RandomBytes(period, seed);
    std::string s;
    while (s.size() < n) s += block;
    s.resize(n);
    return s;
}

struct Input {
    std::string name;
    std::string bytes;
};

// Sizes around the source chunk of both chains (under encryption and
// without), exact multiples of it, and the kinds of content deflate treats
// differently.
std::vector<Input> Inputs() {
    std::vector<Input> inputs = {
        {"empty", ""},
        {"oneByte", "x"},
        {"text", TextBytes(700000, 1)},
        {"random", RandomBytes(700000, 2)},
        {"zeros", std::string(700000, '\0')},
        {"longRuns", LongRuns(700000, 3)},
        {"mixed", Mixed(1500000, 4)},
        {"repeatedAtTheWindowsReach", Repeated(600000, 32506, 5)},
        {"repeatedBeyondTheWindow", Repeated(600000, 32800, 6)},
    };
    for (const int size : {CompressInnerSize(EncryptInnerSize(kLocalChainBufferSize)),
                           CompressInnerSize(kLocalChainBufferSize)}) {
        const std::string n = std::to_string(size);
        const auto chunk = static_cast<size_t>(size);
        inputs.push_back({"random" + n + "minusOne", RandomBytes(chunk - 1, 7)});
        inputs.push_back({"random" + n, RandomBytes(chunk, 8)});
        inputs.push_back({"text" + n + "plusOne", TextBytes(chunk + 1, 9)});
        inputs.push_back({"random" + n + "times2", RandomBytes(2 * chunk, 10)});
        inputs.push_back({"text" + n + "times5", TextBytes(5 * chunk, 11)});
        inputs.push_back({"random" + n + "times5", RandomBytes(5 * chunk, 12)});
        inputs.push_back({"mixed" + n + "times6minusOne", Mixed(6 * chunk - 1, 13)});
        inputs.push_back({"mixed" + n + "times6plusOne", Mixed(6 * chunk + 1, 14)});
    }
    return inputs;
}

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
    {
        // A copy stopped after a few pieces, as an abort through the drive's
        // callback stops it, with chunks still queued and running.
        CMemoryStream source(big);
        CGenericStream& top = chain.BuildUpload(source, Options(mode.encrypt, key, &pool));
        std::vector<char> buffer(static_cast<size_t>(top.GetBufferSize()));
        for (int i = 0; i < 3; ++i) {
            int length = 0;
            ASSERT_TRUE(top.Read(buffer.data(), &length));
        }
        chain.Abandon();
    }
    {
        // A source that fails part-way fails the stream.
        CMemoryStream source(big, big.size() / 2);
        std::string partial;
        EXPECT_EQ(ReadAll(chain.BuildUpload(source, Options(mode.encrypt, key, &pool)), &partial),
                  ReadOutcome::Failed);
    }
    {
        // A stream left half-way and built again at once.
        CMemoryStream source(big);
        CGenericStream& top = chain.BuildUpload(source, Options(mode.encrypt, key, &pool));
        std::vector<char> buffer(static_cast<size_t>(top.GetBufferSize()));
        int length = 0;
        ASSERT_TRUE(top.Read(buffer.data(), &length));
    }
    const Sealed actual = Seal(chain, next, Options(mode.encrypt, key, &pool), 7);
    EXPECT_EQ(actual.lengths, expected.lengths);
    EXPECT_TRUE(actual.bytes == expected.bytes);

    // A chain dropped with chunks in hand.
    auto dropped = std::make_unique<CStreamChain>();
    CMemoryStream source(big);
    CGenericStream& top = dropped->BuildUpload(source, Options(mode.encrypt, key, &pool));
    std::vector<char> buffer(static_cast<size_t>(top.GetBufferSize()));
    int length = 0;
    ASSERT_TRUE(top.Read(buffer.data(), &length));
    dropped.reset();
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
