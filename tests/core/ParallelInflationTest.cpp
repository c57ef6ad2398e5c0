// A large file's restore inflates runs of its chunks on a compression pool's
// threads and gives back exactly what the serial reader gives: every content
// and size the writer stores, compressed and compressed and encrypted; a
// stream whose marks lie, or that has none, read the plain way; a damaged,
// cut-off or lying stream failing where the serial reader fails; and work
// left by a download that ended early withdrawn.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "ParallelStreamTestSupport.h"
#include "core/CompressedStream.h"
#include "core/CompressionPool.h"
#include "core/ParallelInflatedStream.h"
#include "core/StreamChain.h"

using namespace streamtest;

namespace {

constexpr int kPoolThreads = 4;

STREAMCHAINOPTIONS Download(bool encrypt, const std::vector<uint8_t>& key, CCompressionPool* pool) {
    STREAMCHAINOPTIONS options = Options(encrypt, key, pool);
    options.pipelined = true;
    return options;
}

// The serial reader's outcome and bytes.
ReadOutcome SerialRead(const std::string& stored, std::string& out, bool encrypt = false,
                       const std::vector<uint8_t>& key = {}) {
    CStreamChain chain;
    CMemoryStream source(stored);
    return ReadAll(chain.BuildDownload(source, Download(encrypt, key, nullptr)), &out);
}

struct Parallel {
    ReadOutcome outcome;
    std::string bytes;
    int64_t runs;
    bool plain;
};

// The stream alone over a compressed file, with the pool's threads.
Parallel ParallelRead(CCompressionPool& pool, const std::string& stored) {
    CMemoryStream source(stored);
    CParallelInflatedStream stream(pool);
    stream.SetInner(&source);
    stream.SetBufferSize(kLocalChainBufferSize);
    Parallel result{};
    result.outcome = ReadAll(stream, &result.bytes);
    result.runs = stream.ParallelRuns();
    result.plain = stream.InflatesPlainly();
    return result;
}

std::string Stored(const std::string& content) {
    CStreamChain chain;
    return Seal(chain, content, Options(false, {}, nullptr), 1).bytes;
}

std::string GzipHeader() { return std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03", 10); }

std::string Trailer(uint32_t crc, uint32_t size) {
    std::string t(8, '\0');
    for (int i = 0; i < 4; ++i) {
        t[static_cast<size_t>(i)] = static_cast<char>(crc >> (8 * i));
        t[static_cast<size_t>(4 + i)] = static_cast<char>(size >> (8 * i));
    }
    return t;
}

uint32_t Crc(const std::string& bytes) {
    return static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Raw deflate of input with the given flush, its window primed with dictionary.
std::string RawDeflate(const std::string& input, int flush, const std::string& dictionary = {}) {
    ZStreamPtr z = CreateRawDeflateStream();
    EXPECT_TRUE(z);
    if (!dictionary.empty()) {
        EXPECT_EQ(deflateSetDictionary(z.get(), reinterpret_cast<const Bytef*>(dictionary.data()),
                                       static_cast<uInt>(dictionary.size())),
                  Z_OK);
    }
    std::string out(input.size() + input.size() / 10 + 1024, '\0');
    z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z->avail_in = static_cast<uInt>(input.size());
    z->next_out = reinterpret_cast<Bytef*>(out.data());
    z->avail_out = static_cast<uInt>(out.size());
    EXPECT_NE(deflate(z.get(), flush), Z_STREAM_ERROR);
    EXPECT_EQ(z->avail_in, 0u);
    out.resize(out.size() - z->avail_out);
    return out;
}

class ParallelInflation : public ::testing::TestWithParam<bool> {};

}  // namespace

TEST_P(ParallelInflation, ReadsBackEveryStoredContentAsTheSerialReaderDoes) {
    const bool encrypt = GetParam();
    const std::vector<uint8_t> key = TestKey(9);
    CCompressionPool pool(kPoolThreads);
    // One reader for every file, as a worker keeps its chain.
    CStreamChain reader;
    uint64_t seed = 300;
    for (const Input& input : Inputs()) {
        SCOPED_TRACE(input.name);
        CStreamChain writer;
        const std::string stored = Seal(writer, input.bytes, Options(encrypt, key, nullptr), ++seed).bytes;
        CMemoryStream source(stored);
        std::string back;
        ASSERT_EQ(ReadAll(reader.BuildDownload(source, Download(encrypt, key, &pool)), &back), ReadOutcome::Finished);
        EXPECT_TRUE(back == input.bytes) << "read back " << back.size() << " bytes of " << input.bytes.size();
        CParallelInflatedStream* inflater = reader.ParallelInflater();
        ASSERT_NE(inflater, nullptr);
        // The writer's marks are all true ones: nothing is read the plain way.
        EXPECT_FALSE(inflater->InflatesPlainly());
        if (input.bytes.size() > 600000) {
            EXPECT_GT(inflater->ParallelRuns(), 1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(CompressedAndEncrypted, ParallelInflation, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "compressedAndEncrypted" : "compressed");
                         });

TEST(ParallelInflation, TooFewThreadsKeepTheSerialReader) {
    CCompressionPool pool(kPoolThreads - 1);
    CStreamChain reader;
    const std::string content = TextBytes(900000, 41);
    const std::string stored = Stored(content);
    CMemoryStream source(stored);
    std::string back;
    ASSERT_EQ(ReadAll(reader.BuildDownload(source, Download(false, {}, &pool)), &back), ReadOutcome::Finished);
    EXPECT_EQ(reader.ParallelInflater(), nullptr);
    EXPECT_TRUE(back == content);
}

TEST(ParallelInflation, MarksThatAreNoBlockStartOrNoMarksAtAllAreReadThePlainWay) {
    CCompressionPool pool(kPoolThreads);
    // Random bytes are stored as they are, so a mark inside them is a false
    // one; one comes where a run would be cut, others later.
    std::string lying = RandomBytes(3000000, 42);
    for (size_t at = 200000; at + 4 < lying.size(); at += 150000) lying.replace(at, 4, std::string("\0\0\xff\xff", 4));
    // One deflate stream with no flush at all: no marks in 5 MB.
    const std::string unmarked = RandomBytes(5000000, 43);
    const std::string unmarkedStored =
        GzipHeader() + RawDeflate(unmarked, Z_FINISH) + Trailer(Crc(unmarked), static_cast<uint32_t>(unmarked.size()));

    struct Case {
        const char* name;
        std::string stored;
        const std::string* content;
    } cases[] = {{"false marks", Stored(lying), &lying}, {"no marks", unmarkedStored, &unmarked}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Parallel got = ParallelRead(pool, c.stored);
        ASSERT_EQ(got.outcome, ReadOutcome::Finished);
        EXPECT_TRUE(got.plain);
        EXPECT_TRUE(got.bytes == *c.content);
    }
}

TEST(ParallelInflation, DamagedStreamsFailWhereTheSerialReaderFails) {
    CCompressionPool pool(kPoolThreads);
    const std::string content = Mixed(2500000, 44);
    const std::string stored = Stored(content);
    ASSERT_GT(stored.size(), 600000u);

    // Cut short: anywhere in the runs, after the last block, inside the trailer.
    std::vector<std::pair<std::string, std::string>> damaged;
    for (const size_t keep : {size_t{5}, size_t{100}, stored.size() / 3, stored.size() / 2, stored.size() - 9,
                              stored.size() - 8, stored.size() - 1})
        damaged.emplace_back("cut at " + std::to_string(keep), stored.substr(0, keep));
    // The trailer's CRC-32 and size, and bytes flipped across the stream.
    for (const size_t at : {stored.size() - 8, stored.size() - 4, stored.size() - 1}) {
        std::string bad = stored;
        bad[at] = static_cast<char>(bad[at] ^ 0x01);
        damaged.emplace_back("trailer byte " + std::to_string(at), bad);
    }
    for (size_t at = 11; at < stored.size() - 8; at += stored.size() / 37) {
        std::string bad = stored;
        bad[at] = static_cast<char>(bad[at] ^ 0x5a);
        damaged.emplace_back("byte " + std::to_string(at), bad);
    }
    for (const auto& [name, bytes] : damaged) {
        SCOPED_TRACE(name);
        std::string serial;
        const ReadOutcome expected = SerialRead(bytes, serial);
        const Parallel got = ParallelRead(pool, bytes);
        EXPECT_EQ(got.outcome, expected) << ToText(got.outcome) << " against " << ToText(expected);
        if (expected == ReadOutcome::Finished) {
            EXPECT_TRUE(got.bytes == serial);
        }
    }
}

TEST(ParallelInflation, AReferenceBeforeTheFilesStartFailsTheStream) {
    CCompressionPool pool(kPoolThreads);
    // Eight one-byte chunks, each marked, then a part deflated against a
    // window of 32 KiB that the file never had: its matches reach back
    // before the start of the file, as no sound stream does.
    std::string body;
    std::string content;
    for (int i = 0; i < 8; ++i) {
        const std::string one(1, static_cast<char>('a' + i));
        content += one;
    }
    // One stream for the eight chunks, so that they chain as the writer's do.
    {
        ZStreamPtr z = CreateRawDeflateStream();
        ASSERT_TRUE(z);
        for (const char c : content) {
            std::string out(64, '\0');
            z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(&c));
            z->avail_in = 1;
            z->next_out = reinterpret_cast<Bytef*>(out.data());
            z->avail_out = static_cast<uInt>(out.size());
            ASSERT_EQ(deflate(z.get(), Z_SYNC_FLUSH), Z_OK);
            out.resize(out.size() - z->avail_out);
            body += out;
        }
    }
    const std::string unseen = TextBytes(32768, 45);
    const std::string tail = unseen;  // matched against the unseen window
    body += RawDeflate(tail, Z_FINISH, unseen);
    const std::string stored = GzipHeader() + body + Trailer(Crc(content + tail), static_cast<uint32_t>(content.size() + tail.size()));

    std::string serial;
    ASSERT_EQ(SerialRead(stored, serial), ReadOutcome::Failed);
    const Parallel got = ParallelRead(pool, stored);
    EXPECT_EQ(got.outcome, ReadOutcome::Failed);
    EXPECT_FALSE(got.plain);
}

TEST(ParallelInflation, WorkLeftByADownloadThatEndedEarlyIsWithdrawn) {
    const std::vector<uint8_t> key = TestKey(10);
    const std::string big = Mixed(4000000, 46);
    const std::string next = TextBytes(3000000, 47);
    CStreamChain writer;
    const std::string storedBig = Seal(writer, big, Options(true, key, nullptr), 2).bytes;
    const std::string storedNext = Seal(writer, next, Options(true, key, nullptr), 3).bytes;

    CCompressionPool pool(kPoolThreads);
    CStreamChain chain;
    const auto leftInHand = EndTransfersEarly(chain, storedBig, [&](CStreamChain& c, CGenericStream& source) -> CGenericStream& {
        CGenericStream& top = c.BuildDownload(source, Download(true, key, &pool));
        // Each inflates on the pool: the transfer before gave its place back.
        EXPECT_NE(c.ParallelInflater(), nullptr);
        return top;
    });
    CMemoryStream source(storedNext);
    std::string back;
    ASSERT_EQ(ReadAll(chain.BuildDownload(source, Download(true, key, &pool)), &back), ReadOutcome::Finished);
    EXPECT_TRUE(back == next);
}

TEST(ParallelInflation, OnlyAFewDownloadsAtOnceInflateOnThePoolAndTheirPlacesComeBack) {
    // Two passes pay only on cores the other workers leave idle: a pool of
    // 8 threads serves 2 such downloads at once.
    CCompressionPool pool(8);
    const std::string content = TextBytes(900000, 48);
    const std::string stored = Stored(content);
    CMemoryStream a(stored), b(stored), c(stored), d(stored);
    CStreamChain first, second, third;
    first.BuildDownload(a, Download(false, {}, &pool));
    second.BuildDownload(b, Download(false, {}, &pool));
    std::string back;
    ASSERT_EQ(ReadAll(third.BuildDownload(c, Download(false, {}, &pool)), &back), ReadOutcome::Finished);
    EXPECT_NE(first.ParallelInflater(), nullptr);
    EXPECT_NE(second.ParallelInflater(), nullptr);
    EXPECT_EQ(third.ParallelInflater(), nullptr);
    EXPECT_TRUE(back == content);
    // An ended transfer gives its place back.
    first.Abandon();
    back.clear();
    ASSERT_EQ(ReadAll(third.BuildDownload(d, Download(false, {}, &pool)), &back), ReadOutcome::Finished);
    EXPECT_NE(third.ParallelInflater(), nullptr);
    EXPECT_TRUE(back == content);
}

// Streams on one pool hold runs from its one budget: a stream that holds
// them all leaves another only its run in hand, which still reads back
// whole, and every run comes back once the streams are done or gone.
TEST(ParallelInflation, StreamsOnOnePoolShareItsBudgetOfRunsAndGiveItBack) {
    CCompressionPool pool(kPoolThreads);
    const std::string first = TextBytes(6000000, 51), second = Mixed(3000000, 52);
    const std::string storedFirst = Stored(first), storedSecond = Stored(second);
    {
        CMemoryStream source(storedFirst);
        CParallelInflatedStream holder(pool);
        holder.SetInner(&source);
        holder.SetBufferSize(kLocalChainBufferSize);
        ASSERT_TRUE(ReadChunks(holder, 1));
        EXPECT_GT(pool.RunsTaken(), 0);
        EXPECT_LE(pool.RunsTaken(), pool.RunBudget());

        const Parallel other = ParallelRead(pool, storedSecond);
        EXPECT_EQ(other.outcome, ReadOutcome::Finished);
        EXPECT_TRUE(other.bytes == second);
        EXPECT_GT(other.runs, 1);
        EXPECT_FALSE(other.plain);
        EXPECT_LE(pool.RunsTaken(), pool.RunBudget());

        // The holder reads on to its end with what it holds.
        std::string rest;
        EXPECT_EQ(ReadAll(holder, &rest), ReadOutcome::Finished);
        EXPECT_EQ(pool.RunsTaken(), 0);
    }
    {
        // One left part-read gives its runs back when it goes.
        CMemoryStream source(storedFirst);
        CParallelInflatedStream left(pool);
        left.SetInner(&source);
        left.SetBufferSize(kLocalChainBufferSize);
        ASSERT_TRUE(ReadChunks(left, 3));
    }
    EXPECT_EQ(pool.RunsTaken(), 0);
}
