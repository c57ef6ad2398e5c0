// What the tests of the parallel compressor and inflater share: a source in
// memory that can fail part-way, the upload of content through a chain, and
// the contents both read and write (sizes around the chunks, and the kinds
// of content deflate treats differently).
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "StreamTestSupport.h"
#include "core/CompressionPool.h"
#include "core/StreamChain.h"

namespace streamtest {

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

inline STREAMCHAINOPTIONS Options(bool encrypt, const std::vector<uint8_t>& key, CCompressionPool* pool) {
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
inline Sealed Seal(CStreamChain& chain, const std::string& content, const STREAMCHAINOPTIONS& options, uint64_t seed) {
    ScopedRandomSource random{SeededRandom(seed)};
    CMemoryStream source(content);
    Sealed sealed;
    EXPECT_EQ(ReadAll(chain.BuildUpload(source, options), &sealed.bytes, &sealed.lengths), ReadOutcome::Finished);
    return sealed;
}

inline std::string LongRuns(size_t n, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::string s;
    while (s.size() < n) s.append(1 + gen() % 40000, static_cast<char>('a' + gen() % 3));
    s.resize(n);
    return s;
}

// Text, random bytes, zeros and runs in pieces that straddle the chunks.
inline std::string Mixed(size_t n, uint64_t seed) {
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
inline std::string Repeated(size_t n, size_t period, uint64_t seed) {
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
inline std::vector<Input> Inputs() {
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

// Builds a transfer of source through chain.
using BuildChain = std::function<CGenericStream&(CStreamChain& chain, CGenericStream& source)>;

// Reads count chunks; false when one fails.
inline bool ReadChunks(CGenericStream& top, int count) {
    std::vector<char> buffer(static_cast<size_t>(top.GetBufferSize()));
    for (int i = 0; i < count; ++i) {
        int length = 0;
        if (!top.Read(buffer.data(), &length)) return false;
    }
    return true;
}

// Ends transfers of bytes in each way a transfer ends early, with work still
// in flight on the pool: stopped after a few chunks (as an abort through the
// drive's callback stops it), a chain dropped with chunks in hand, a source
// that fails half-way (which fails the stream), and last one left after a
// chunk, which the caller's next transfer on chain builds over at once: it
// keeps the source answered until then.
[[nodiscard]] inline std::unique_ptr<CMemoryStream> EndTransfersEarly(CStreamChain& chain, const std::string& bytes, const BuildChain& build) {
    {
        CMemoryStream source(bytes);
        EXPECT_TRUE(ReadChunks(build(chain, source), 3));
        chain.Abandon();
    }
    {
        auto dropped = std::make_unique<CStreamChain>();
        CMemoryStream source(bytes);
        EXPECT_TRUE(ReadChunks(build(*dropped, source), 1));
        dropped.reset();
    }
    {
        CMemoryStream source(bytes, bytes.size() / 2);
        std::string partial;
        EXPECT_EQ(ReadAll(build(chain, source), &partial), ReadOutcome::Failed);
    }
    auto left = std::make_unique<CMemoryStream>(bytes);
    EXPECT_TRUE(ReadChunks(build(chain, *left), 1));
    return left;
}

}  // namespace streamtest
