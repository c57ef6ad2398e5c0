// The stream chains: round trips through every filter and size, and damaged
// input.
#include "StreamChainTestSupport.h"

using namespace streamchaintest;

// --- round trips -----------------------------------------------------------

namespace {

enum SizeKind { kEmpty, kOneByte, kOneChunk, kOneChunkPlusOne, kRandom3M, kZeros3M, kSizeKinds };

std::string MakeData(SizeKind kind, int bufferSize) {
    const size_t chunk = static_cast<size_t>(CompressInnerSize(EncryptInnerSize(bufferSize)));
    switch (kind) {
        case kEmpty: return {};
        case kOneByte: return "Q";
        case kOneChunk: return Mixed(chunk / 2, chunk - chunk / 2);
        case kOneChunkPlusOne: return Mixed(chunk / 2, chunk - chunk / 2 + 1);
        case kRandom3M: return RandomBytes(3 << 20, 21);
        default: return std::string(3 << 20, '\0');
    }
}

const char* const kSizeNames[] = {"Empty", "OneByte", "OneChunk", "OneChunkPlusOne", "Random3MiB", "Zeros3MiB"};

}  // namespace

class ChainRoundTrip : public testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(ChainRoundTrip, FileCompressedAndEncryptedComesBackByteForByte) {
    const int bufferSize = std::get<0>(GetParam());
    const auto kind = static_cast<SizeKind>(std::get<1>(GetParam()));
    const std::string data = MakeData(kind, bufferSize);
    TempDir dir;
    WriteFile(dir / "plain", data);
    const auto key = TestKey(0x40);
    const STREAMCHAINOPTIONS options = Options(true, &key, bufferSize);
    const Sealed sealed = Upload(dir / "plain", options);
    WriteFile(dir / "sealed", sealed.bytes);
    std::string back;
    ASSERT_EQ(Download(dir / "sealed", options, &back), ReadOutcome::Finished);
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
}

// Without a key the compressed chunks are the stored file: an incompressible
// chunk that deflate grows past the buffer must still come out whole.
TEST_P(ChainRoundTrip, FileCompressedWithoutKeyComesBackByteForByte) {
    const int bufferSize = std::get<0>(GetParam());
    const auto kind = static_cast<SizeKind>(std::get<1>(GetParam()));
    const std::string data = MakeData(kind, bufferSize);
    TempDir dir;
    WriteFile(dir / "plain", data);
    const STREAMCHAINOPTIONS options = Options(true, nullptr, bufferSize);
    const Sealed zipped = Upload(dir / "plain", options);
    for (int length : zipped.lengths) ASSERT_LE(length, bufferSize);
    std::string unzipped;
    ASSERT_TRUE(Gunzip(zipped.bytes, unzipped));
    EXPECT_TRUE(unzipped == data);
    WriteFile(dir / "zipped", zipped.bytes);
    std::string back;
    ASSERT_EQ(Download(dir / "zipped", options, &back), ReadOutcome::Finished);
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
}

INSTANTIATE_TEST_SUITE_P(BothChainSizes, ChainRoundTrip,
                         testing::Combine(testing::Values(kCloudChainBufferSize, kLocalChainBufferSize),
                                          testing::Range(0, static_cast<int>(kSizeKinds))),
                         [](const testing::TestParamInfo<std::tuple<int, int>>& info) {
                             return std::string(std::get<0>(info.param) == kCloudChainBufferSize ? "Cloud" : "Local") +
                                    kSizeNames[std::get<1>(info.param)];
                         });

TEST(ChainVariants, EveryCombinationOfFiltersRoundTrips) {
    TempDir dir;
    const auto key = TestKey(0x11);
    const struct {
        bool compress, encrypt, namesInClear;
    } variants[] = {{true, false, false}, {false, true, false}, {false, true, true}, {true, true, true},
                    {false, false, false}};
    const std::string datas[] = {"", "z", RandomBytes(65440, 1), RandomBytes(65441, 2), Mixed(150000, 50000)};
    for (const auto& v : variants) {
        for (const std::string& data : datas) {
            SCOPED_TRACE(testing::Message() << "compress " << v.compress << " encrypt " << v.encrypt << " clear "
                                            << v.namesInClear << " size " << data.size());
            WriteFile(dir / "plain", data);
            const STREAMCHAINOPTIONS options =
                Options(v.compress, v.encrypt ? &key : nullptr, kLocalChainBufferSize, v.namesInClear);
            const Sealed sealed = Upload(dir / "plain", options);
            if (!v.compress && !v.encrypt) {
                EXPECT_TRUE(sealed.bytes == data);
            }
            if (v.compress && !v.encrypt) {
                std::string unzipped;
                EXPECT_TRUE(Gunzip(sealed.bytes, unzipped));
                EXPECT_TRUE(unzipped == data);
            }
            WriteFile(dir / "sealed", sealed.bytes);
            std::string back;
            ASSERT_EQ(Download(dir / "sealed", options, &back), ReadOutcome::Finished);
            EXPECT_TRUE(back == data);
        }
    }
}

namespace {

// The plaintext length N that the last chunk of an encrypted upload states.
int LastChunkPlaintext(const Sealed& sealed) {
    const size_t at = sealed.bytes.size() - static_cast<size_t>(sealed.lengths.back());
    int n = 0;
    for (size_t i = 3; i < 6; ++i) n = (n << 8) | static_cast<uint8_t>(sealed.bytes[at + i]);
    return n;
}

const char* const kFilterNames[] = {"Raw", "Compressed", "Encrypted", "CompressedEncrypted"};

}  // namespace

// Sizes around every chunk size of the chains (two bytes either way of each
// one, two and three times), of random, zero and text data, through each
// filter combination: chunks that deflate grows past their buffer, files
// that fill their last chunk exactly and one byte more.
namespace {

enum BoundaryData { kBoundaryRandom, kBoundaryZeros, kBoundaryText, kBoundaryDataKinds };
const char* const kBoundaryDataNames[] = {"Random", "Zeros", "Text"};

// The largest size of the table, with room to spare.
constexpr size_t kBoundaryDataSize = 2 * size_t{kCloudChainBufferSize} + 0x10000;

// Made once per kind; each size takes its first bytes.
const std::string& BoundaryBytes(int kind) {
    if (kind == kBoundaryRandom) {
        static const std::string random = RandomBytes(kBoundaryDataSize, 55);
        return random;
    }
    if (kind == kBoundaryZeros) {
        static const std::string zeros(kBoundaryDataSize, '\0');
        return zeros;
    }
    static const std::string text = TextBytes(kBoundaryDataSize, 55);
    return text;
}

// One test of the table: a chain's buffer size, its filters, the data, and
// which part of the chain's sizes.
struct BoundaryCase {
    int bufferSize;
    int filters;  // 1 compress, 2 encrypt
    int data;
    int part;
};

// Two bytes either way of every chunk size the chain's filters use, and of
// the 64 KiB read of a local source, times one, two and three. Three 1 MiB
// chunks are left out: two such chunks and a byte already have a chunk
// between the first and the last, and the sizes that fill the last chunk
// exactly or by a byte more are there at two.
std::vector<int64_t> BoundarySizes(int bufferSize) {
    std::set<int64_t> sizes = {0, 1};
    for (int base : {EncryptInnerSize(bufferSize), CompressInnerSize(bufferSize),
                     CompressInnerSize(EncryptInnerSize(bufferSize)), bufferSize, 0x10000})
        for (int times = 1; times <= (base > 0x10000 ? 2 : 3); ++times)
            for (int off = -2; off <= 2; ++off) sizes.insert(int64_t{base} * times + off);
    return {sizes.begin(), sizes.end()};
}

// The sizes in parts of a few MiB each, so that each test stays short on a
// busy machine and CTest runs the parts side by side. Text costs deflate
// the most per byte.
std::vector<std::vector<int64_t>> BoundaryParts(int bufferSize, int data) {
    const int64_t budget = data == kBoundaryText ? int64_t{3} << 20 : int64_t{8} << 20;
    std::vector<std::vector<int64_t>> parts(1);
    int64_t bytes = 0;
    for (int64_t size : BoundarySizes(bufferSize)) {
        if (bytes + size > budget && !parts.back().empty()) {
            parts.emplace_back();
            bytes = 0;
        }
        parts.back().push_back(size);
        bytes += size;
    }
    return parts;
}

std::vector<BoundaryCase> BoundaryCases() {
    std::vector<BoundaryCase> cases;
    for (int bufferSize : {kCloudChainBufferSize, kLocalChainBufferSize})
        for (int filters = 0; filters < 4; ++filters)
            for (int data = 0; data < kBoundaryDataKinds; ++data) {
                // Without compression the bytes do not change the chunks: one
                // kind serves. Text, which deflate works at hardest, runs
                // through the 64 KiB chain; the 1 MiB chain's chunks are the
                // same code at another size.
                if ((filters & 1) == 0 && data != kBoundaryRandom) continue;
                if (bufferSize == kCloudChainBufferSize && data == kBoundaryText) continue;
                const int parts = static_cast<int>(BoundaryParts(bufferSize, data).size());
                for (int part = 0; part < parts; ++part) cases.push_back({bufferSize, filters, data, part});
            }
    return cases;
}

std::string BoundaryCaseName(const testing::TestParamInfo<BoundaryCase>& info) {
    const BoundaryCase& c = info.param;
    return std::string(c.bufferSize == kCloudChainBufferSize ? "Cloud" : "Local") + kFilterNames[c.filters] +
           kBoundaryDataNames[c.data] + "Part" + std::to_string(c.part + 1);
}

void PrintTo(const BoundaryCase& c, std::ostream* os) {
    *os << "buffer " << c.bufferSize << ", filters " << c.filters << ", data " << kBoundaryDataNames[c.data]
        << ", part " << c.part + 1;
}

}  // namespace

class ChainBoundarySizes : public testing::TestWithParam<BoundaryCase> {};

TEST_P(ChainBoundarySizes, EverySizeRoundTrips) {
    const BoundaryCase& c = GetParam();
    const bool compress = (c.filters & 1) != 0, encrypt = (c.filters & 2) != 0;
    const auto key = TestKey(0x55);
    const STREAMCHAINOPTIONS options = Options(compress, encrypt ? &key : nullptr, c.bufferSize);
    const std::string& all = BoundaryBytes(c.data);
    TempDir dir;
    const std::vector<std::vector<int64_t>> parts = BoundaryParts(c.bufferSize, c.data);
    for (const int64_t size : parts.at(static_cast<size_t>(c.part))) {
        SCOPED_TRACE(testing::Message() << "size " << size);
        ASSERT_LE(static_cast<size_t>(size), all.size());
        const std::string_view data(all.data(), static_cast<size_t>(size));
        WriteFile(dir / "plain", data);
        const Sealed sealed = Upload(dir / "plain", options);
        if (encrypt) {
            ASSERT_GE(sealed.lengths.size(), 1u);
            EXPECT_LT(LastChunkPlaintext(sealed), EncryptInnerSize(c.bufferSize));
        }
        WriteFile(dir / "sealed", sealed.bytes);
        std::string back;
        ASSERT_EQ(Download(dir / "sealed", options, &back), ReadOutcome::Finished);
        ASSERT_TRUE(back == data);
    }
}

INSTANTIATE_TEST_SUITE_P(BothChainSizes, ChainBoundarySizes, testing::ValuesIn(BoundaryCases()), BoundaryCaseName);

// --- damaged input ---------------------------------------------------------

namespace {

// Cut points: the first bytes one by one, every chunk boundary and the bytes
// around it, and a stride through the rest.
std::set<size_t> CutPoints(const Sealed& sealed, size_t stride) {
    std::set<size_t> cuts;
    for (size_t i = 0; i < 80 && i < sealed.bytes.size(); ++i) cuts.insert(i);
    size_t at = 0;
    for (int length : sealed.lengths) {
        at += static_cast<size_t>(length);
        for (size_t d = 0; d <= 40; ++d) {
            if (at >= d) cuts.insert(at - d);
            cuts.insert(at + d);
        }
    }
    for (size_t i = 0; i < sealed.bytes.size(); i += stride) cuts.insert(i);
    std::set<size_t> inside;
    for (size_t cut : cuts)
        if (cut < sealed.bytes.size()) inside.insert(cut);
    return inside;
}

}  // namespace

TEST(DamagedInput, TruncatedGzipFailsInsteadOfLooping) {
    TempDir dir;
    WriteFile(dir / "plain", Mixed(200000, 100000));
    const STREAMCHAINOPTIONS options = Options(true, nullptr, kLocalChainBufferSize);
    const Sealed zipped = Upload(dir / "plain", options);
    for (size_t cut : CutPoints(zipped, 1009)) {
        SCOPED_TRACE(cut);
        WriteFile(dir / "cut", zipped.bytes.substr(0, cut));
        const ReadOutcome outcome = Download(dir / "cut", options, nullptr, 1000);
        EXPECT_EQ(outcome, ReadOutcome::Failed) << ToText(outcome);
    }
    // A remote source that only learns of its end from an empty answer.
    for (size_t cut : {size_t{0}, size_t{10}, zipped.bytes.size() / 2, zipped.bytes.size() - 1}) {
        SCOPED_TRACE(cut);
        FakeRemoteFile remote(zipped.bytes.substr(0, cut));
        remote.endWithLastBytes = false;
        COnlineStream source(&remote, "/f");
        CStreamChain chain;
        const ReadOutcome outcome = ReadAll(chain.BuildDownload(source, options), nullptr, nullptr, 1000);
        EXPECT_EQ(outcome, ReadOutcome::Failed) << ToText(outcome);
    }
}

TEST(DamagedInput, TruncatedEncryptedFilesFail) {
    TempDir dir;
    const auto key = TestKey(0x22);
    WriteFile(dir / "plain", Mixed(200000, 100000));
    {
        // Compressed and encrypted: every cut fails.
        const STREAMCHAINOPTIONS options = Options(true, &key, kLocalChainBufferSize);
        const Sealed sealed = Upload(dir / "plain", options);
        for (size_t cut : CutPoints(sealed, 1013)) {
            SCOPED_TRACE(cut);
            WriteFile(dir / "cut", sealed.bytes.substr(0, cut));
            const ReadOutcome outcome = Download(dir / "cut", options, nullptr, 1000);
            EXPECT_EQ(outcome, ReadOutcome::Failed) << ToText(outcome);
        }
    }
    {
        // Encrypted only: a chunk cut anywhere inside, its head included, fails.
        const STREAMCHAINOPTIONS options = Options(false, &key, kLocalChainBufferSize);
        const Sealed sealed = Upload(dir / "plain", options);
        ASSERT_GE(sealed.lengths.size(), 4u);
        std::vector<size_t> cuts;
        for (size_t i = 0; i < static_cast<size_t>(sealed.lengths[0]); ++i) cuts.push_back(i);  // inside the header
        size_t at = static_cast<size_t>(sealed.lengths[0]);
        for (size_t i = 1; i < sealed.lengths.size(); ++i) {
            for (size_t d = 1; d <= 5; ++d) cuts.push_back(at + d);                      // head cut short
            for (size_t d : {6, 7, 38, 1000}) cuts.push_back(at + d);                     // body cut short
            cuts.push_back(at + static_cast<size_t>(sealed.lengths[i]) - 1);
            at += static_cast<size_t>(sealed.lengths[i]);
        }
        for (size_t cut : cuts) {
            if (cut >= sealed.bytes.size()) continue;
            SCOPED_TRACE(cut);
            WriteFile(dir / "cut", sealed.bytes.substr(0, cut));
            const ReadOutcome outcome = Download(dir / "cut", options, nullptr, 1000);
            EXPECT_EQ(outcome, ReadOutcome::Failed) << ToText(outcome);
        }
    }
}

// An encrypted file ends with a chunk carrying less than a full chunk's
// plaintext, an empty one when the data fills its last chunk exactly. A file
// cut after its header or after any whole chunk is refused, whatever the
// size and with compression in the chain or without.
class EncryptedFileCuts : public testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(EncryptedFileCuts, EveryCutAtAChunkBoundaryFails) {
    const int bufferSize = std::get<0>(GetParam());
    const bool compress = std::get<1>(GetParam());
    const int64_t full = EncryptInnerSize(bufferSize);
    const auto key = TestKey(0x66);
    const STREAMCHAINOPTIONS options = Options(compress, &key, bufferSize);
    TempDir dir;
    for (const int64_t size : {int64_t{0}, int64_t{1}, full - 1, full, full + 1, 2 * full, 2 * full + 1, 3 * full,
                               3 * full + 1}) {
        SCOPED_TRACE(testing::Message() << "size " << size);
        // Random data: compressed chunks fill their buffer too.
        const std::string data = RandomBytes(static_cast<size_t>(size), 70 + static_cast<uint64_t>(size));
        WriteFile(dir / "plain", data);
        const Sealed sealed = Upload(dir / "plain", options);
        ASSERT_GE(sealed.lengths.size(), 2u);
        EXPECT_LT(LastChunkPlaintext(sealed), full);
        if (!compress && size % full == 0) {
            EXPECT_EQ(sealed.lengths.back(), 6);
        }
        WriteFile(dir / "sealed", sealed.bytes);
        std::string back;
        ASSERT_EQ(Download(dir / "sealed", options, &back), ReadOutcome::Finished);
        EXPECT_TRUE(back == data);

        size_t at = 0;
        for (size_t i = 0; i + 1 < sealed.lengths.size(); ++i) {
            at += static_cast<size_t>(sealed.lengths[i]);
            SCOPED_TRACE(testing::Message() << "cut at " << at);
            WriteFile(dir / "cut", sealed.bytes.substr(0, at));
            const ReadOutcome outcome = Download(dir / "cut", options, nullptr, 1000);
            EXPECT_EQ(outcome, ReadOutcome::Failed) << ToText(outcome);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothChainSizes, EncryptedFileCuts,
                         testing::Combine(testing::Values(kCloudChainBufferSize, kLocalChainBufferSize),
                                          testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<int, bool>>& info) {
                             return std::string(std::get<0>(info.param) == kCloudChainBufferSize ? "Cloud" : "Local") +
                                    (std::get<1>(info.param) ? "Compressed" : "Plain");
                         });

TEST(DamagedInput, ChunkHeadsBeyondTheirLimitsAreRefused) {
    TempDir dir;
    const auto key = TestKey(0x33);
    const std::string data = RandomBytes(100000, 8);
    WriteFile(dir / "plain", data);
    const STREAMCHAINOPTIONS options = Options(false, &key, kLocalChainBufferSize, true);
    const Sealed sealed = Upload(dir / "plain", options);
    // No header: the first chunk starts the file; C = 65472, N = 65440.
    ASSERT_EQ(sealed.lengths[0], 6 + 65472);
    const auto head = [](uint32_t c, uint32_t n) {
        std::string h(6, '\0');
        for (int i = 0; i < 3; ++i) {
            h[static_cast<size_t>(i)] = static_cast<char>((c >> (16 - 8 * i)) & 0xFF);
            h[static_cast<size_t>(3 + i)] = static_cast<char>((n >> (16 - 8 * i)) & 0xFF);
        }
        return h;
    };
    const struct {
        uint32_t c, n;
        const char* what;
    } heads[] = {
        {65472, 65441, "more plaintext than the ciphertext holds"},
        {65472, 65537, "plaintext above the chunk size"},
        {65568, 65440, "ciphertext above the chunk size"},
        {0, 5, "plaintext without ciphertext"},
        {65471, 65400, "ciphertext not whole blocks"},
        {32, 0, "ciphertext without a block after the vector"},
    };
    for (const auto& h : heads) {
        SCOPED_TRACE(h.what);
        std::string damaged = sealed.bytes;
        damaged.replace(0, 6, head(h.c, h.n));
        WriteFile(dir / "damaged", damaged);
        std::string back;
        const ReadOutcome outcome = Download(dir / "damaged", options, &back, 1000);
        EXPECT_EQ(outcome, ReadOutcome::Failed) << ToText(outcome);
        EXPECT_TRUE(back.empty());
    }
    // The untouched file still reads.
    WriteFile(dir / "sealed", sealed.bytes);
    std::string back;
    ASSERT_EQ(Download(dir / "sealed", options, &back), ReadOutcome::Finished);
    EXPECT_TRUE(back == data);
}

TEST(DamagedInput, AWrongKeyOrAFlippedBitIsRejected) {
    TempDir dir;
    const auto key = TestKey(0x44), otherKey = TestKey(0x45);
    ScopedRandomSource pinned(SeededRandom(3));
    WriteFile(dir / "plain", TextBytes(150000, 5));
    const STREAMCHAINOPTIONS options = Options(true, &key, kLocalChainBufferSize);
    const Sealed sealed = Upload(dir / "plain", options);
    WriteFile(dir / "sealed", sealed.bytes);
    {
        // The wrong key fails the first read, at the header.
        CLocalStream source;
        ASSERT_TRUE(source.Open(dir / "sealed"));
        CStreamChain chain;
        CGenericStream& top = chain.BuildDownload(source, Options(true, &otherKey, kLocalChainBufferSize));
        std::vector<char> buffer(kLocalChainBufferSize);
        int length = 0;
        EXPECT_FALSE(top.Read(buffer.data(), &length));
    }
    // Flipped bits: every byte of the header and of each chunk's head and
    // vector, and a stride through the ciphertext. There is no message
    // authentication: what protects the content is the header check, the
    // chunk limits and the gzip check sum. A few bits carry nothing the
    // content depends on; flipping them must still give the file unchanged:
    // the gzip header's time, flags and system bytes (under bytes 4 to 9 of
    // the first chunk's vector), and the plaintext length of the last chunk
    // as long as it stays within its padding after the trailer.
    const size_t firstChunk = static_cast<size_t>(sealed.lengths[0]);
    const size_t lastChunk = sealed.bytes.size() - static_cast<size_t>(sealed.lengths.back());
    std::set<size_t> harmless;
    for (size_t i = 4; i <= 9; ++i) harmless.insert(firstChunk + 6 + i);
    for (size_t i = 3; i < 6; ++i) harmless.insert(lastChunk + i);
    std::set<size_t> positions;
    size_t at = 0;
    for (int length : sealed.lengths) {
        for (size_t i = 0; i < 70 && i < static_cast<size_t>(length); ++i) positions.insert(at + i);
        positions.insert(at + static_cast<size_t>(length) - 1);
        at += static_cast<size_t>(length);
    }
    for (size_t i = 0; i < sealed.bytes.size(); i += 211) positions.insert(i);
    const std::string data = ReadFile(dir / "plain");
    for (size_t position : positions) {
        SCOPED_TRACE(position);
        std::string damaged = sealed.bytes;
        damaged[position] = static_cast<char>(damaged[position] ^ (1 << (position % 8)));
        WriteFile(dir / "damaged", damaged);
        std::string back;
        const ReadOutcome outcome = Download(dir / "damaged", options, &back, 1000);
        if (harmless.count(position)) {
            EXPECT_TRUE(outcome == ReadOutcome::Failed || (outcome == ReadOutcome::Finished && back == data))
                << ToText(outcome);
        } else {
            EXPECT_EQ(outcome, ReadOutcome::Failed) << ToText(outcome);
        }
    }
}
