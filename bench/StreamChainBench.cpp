// The upload chain of the cloud drives (local file -> deflate level 9 ->
// encrypt, 1 MiB chunks) over a mixed file, half compressible text and half
// random bytes, made in a temporary folder. In the same run, on the same
// data: zlib's level-9 deflate alone and EncryptBuffer alone, each timed
// without the file reads. Prints the rate of each, the chain's time over
// the sum of the two others, and the peak resident memory after a small
// file and after the large one (it must not grow with the file).
//
// Usage: StreamChainBench [MiB, default 256]
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/Crypto.h"
#include "core/StreamChain.h"

namespace {

using Clock = std::chrono::steady_clock;
// The test files are written, and the two standalone measurements read, in blocks of this size. It
// has to stay a multiple of 8 for FillRandom and of 32 for the padding in EncryptAlone, or both
// would write past the end of a block.
constexpr size_t kBlock = 1 << 20;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Linux gives ru_maxrss in KiB. It is a high-water mark of the whole process that never falls, so
// the order of the runs in main decides what a reading means.
long PeakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A small generator with a fixed seed, so that each run of the program gets the same data. The
// state must not be zero, as shifts and xors would keep it at zero for ever.
struct XorShift {
    uint64_t state;
    uint64_t Next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 2685821657736338717ULL;
    }
};

// Fills the whole block with random words, each followed by a line break about once in eleven
// times and otherwise by a space. Both writes check the end of the block, so the last word may be
// cut short.
void FillText(std::vector<char>& block, XorShift& rng) {
    static const char* const kWords[] = {"backup",  "restore", "the",    "of",     "and",    "folder", "file",
                                         "cloud",   "stream",  "chunk",  "report", "total",  "quarter", "sales",
                                         "profile", "engine",  "drive",  "key",    "over",   "under",  "with",
                                         "number",  "value",   "status", "device", "volume", "name",   "time"};
    size_t at = 0;
    while (at < block.size()) {
        const char* word = kWords[rng.Next() % (sizeof kWords / sizeof kWords[0])];
        for (const char* p = word; *p && at < block.size(); ++p) block[at++] = *p;
        if (at < block.size()) block[at++] = (rng.Next() % 11 == 0) ? '\n' : ' ';
    }
}

void FillRandom(std::vector<char>& block, XorShift& rng) {
    for (size_t i = 0; i < block.size(); i += 8) {
        const uint64_t v = rng.Next();
        std::memcpy(&block[i], &v, 8);
    }
}

// First half text, second half random.
bool MakeFile(const std::string& path, size_t mib) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::vector<char> block(kBlock);
    XorShift rng{0x9E3779B97F4A7C15ULL};
    bool ok = true;
    for (size_t i = 0; i < mib && ok; ++i) {
        // With an odd count the extra block is random: 5 MiB gives blocks 0 and 1 as text and 2 to
        // 4 as random bytes.
        if (i < mib / 2) FillText(block, rng);
        else FillRandom(block, rng);
        ok = std::fwrite(block.data(), 1, block.size(), f) == block.size();
    }
    // fclose writes out what is still buffered and can fail then, so its result counts too. It
    // stands first so that the file is closed even after a failed write.
    return std::fclose(f) == 0 && ok;
}

struct ChainResult {
    double seconds = 0;
    uint64_t outBytes = 0;
    bool ok = false;
};

// Pulls the file through the chain and drops the output, counting only its bytes. The clock starts
// before the file is opened, so the file reads are part of the time, unlike in the two standalone
// measurements. Any failure returns with ok still false.
ChainResult RunChain(const std::string& path, const uint8_t* key) {
    ChainResult result;
    const auto start = Clock::now();
    CLocalStream source;
    if (!source.Open(path)) return result;
    STREAMCHAINOPTIONS options;
    options.compress = true;
    options.key = key;
    options.name = "mixed.bin";
    options.bufferSize = kCloudChainBufferSize;
    // Declared after source, so it is destroyed first and the stream it was built on outlives it.
    CStreamChain chain;
    CGenericStream& top = chain.BuildUpload(source, options);
    std::vector<char> buffer(static_cast<size_t>(top.GetBufferSize()));
    while (!top.IsEOF()) {
        int length = 0;
        if (!top.Read(buffer.data(), &length)) return result;
        result.outBytes += static_cast<uint64_t>(length);
    }
    result.seconds = Seconds(Clock::now() - start);
    result.ok = true;
    return result;
}

// Reads the file block by block (not timed) and times what work does with each block.
template <typename Work>
bool ForEachBlock(const std::string& path, Work work) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::vector<char> block(kBlock);
    bool ok = true;
    size_t got;
    while (ok && (got = std::fread(block.data(), 1, block.size(), f)) > 0) ok = work(block.data(), got, false);
    // One more call with size 0 and last set tells work that the data has ended, which deflate
    // needs to write its tail. It is skipped once a block has failed.
    if (ok) ok = work(block.data(), 0, true);
    std::fclose(f);
    return ok;
}

double DeflateAlone(const std::string& path, uint64_t* outBytes) {
    z_stream z{};
    // Window bits of 31 mean the largest window, 15, plus 16 for a gzip wrapper. The last 9 is the
    // memory level, zlib's highest.
    if (deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK) return -1;
    std::vector<unsigned char> out(kBlock);
    Clock::duration spent{};
    *outBytes = 0;
    const bool ok = ForEachBlock(path, [&](char* data, size_t size, bool last) {
        const auto start = Clock::now();
        z.next_in = reinterpret_cast<Bytef*>(data);
        z.avail_in = static_cast<uInt>(size);
        bool ok = true;
        // One block of input can fill the output buffer more than once, so deflate is called until
        // it is done with the block. The buffer is reused each time, and only the byte count is
        // kept.
        for (;;) {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            const int rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            *outBytes += out.size() - z.avail_out;
            if (rc == Z_STREAM_ERROR) {
                ok = false;
                break;
            }
            // Before the end, space left in the output means that all input was taken. At the end
            // only Z_STREAM_END will do, since a full buffer may leave part of the tail unwritten.
            if (last ? rc == Z_STREAM_END : z.avail_out != 0) break;
        }
        spent += Clock::now() - start;
        return ok;
    });
    deflateEnd(&z);
    return ok ? Seconds(spent) : -1;
}

double EncryptAlone(const std::string& path, const uint8_t* key) {
    std::vector<char> out(kBlock + 32);
    Clock::duration spent{};
    const bool ok = ForEachBlock(path, [&](char* data, size_t size, bool last) {
        if (last) return true;
        // Rounds up to a multiple of 32: 100 bytes become 131 / 32 * 32 = 128, and a full block
        // stays as it is. The padding is zeroed in the block itself, before the clock starts.
        const int length = static_cast<int>((size + 31) / 32 * 32);
        if (static_cast<size_t>(length) > size) std::memset(data + size, 0, static_cast<size_t>(length) - size);
        const auto start = Clock::now();
        const bool done = EncryptBuffer(data, out.data(), length, static_cast<int>(out.size()), key);
        spent += Clock::now() - start;
        return done;
    });
    return ok ? Seconds(spent) : -1;
}

// Megabytes here are millions of bytes, not MiB: 256 MiB in 2 seconds is 268,435,456 / 2 / 1e6,
// about 134.2 MB/s.
double Rate(uint64_t bytes, double seconds) { return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0; }

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? static_cast<size_t>(std::strtoul(argv[1], nullptr, 10)) : 256;
    const size_t smallMib = 16;
    // Below 2 MiB the text half would be empty, as 1 / 2 is 0. An argument that is not a number
    // parses as 0 and is turned away here too.
    if (mib < 2) {
        std::fprintf(stderr, "the file needs at least 2 MiB\n");
        return 2;
    }
    const char* base = std::getenv("TMPDIR");
    std::string folder = std::string(base && *base ? base : "/tmp") + "/stream-bench-XXXXXX";
    // The X's are replaced inside the string itself, so folder holds the real name from here on.
    if (!mkdtemp(folder.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string small = folder + "/small.bin", large = folder + "/mixed.bin";
    int status = 1;
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0x5A ^ i);

    if (MakeFile(small, smallMib) && MakeFile(large, mib)) {
        const uint64_t bytes = static_cast<uint64_t>(mib) * kBlock;
        // The small file has to go first: after the large one the peak could no longer show what a
        // small file needs. The second reading is likewise taken before the standalone
        // measurements, so their buffers don't count in it.
        const ChainResult smallRun = RunChain(small, key);
        const long peakSmall = PeakRssKiB();
        const ChainResult chain = RunChain(large, key);
        const long peakLarge = PeakRssKiB();
        uint64_t deflated = 0;
        const double deflateSeconds = DeflateAlone(large, &deflated);
        const double encryptSeconds = EncryptAlone(large, key);
        // The standalone measurements answer -1 on failure, which the tests for more than zero
        // catch. They also keep the ratio's divisor positive.
        if (smallRun.ok && chain.ok && deflateSeconds > 0 && encryptSeconds > 0) {
            std::printf("file: %zu MiB (half text, half random)\n", mib);
            std::printf("chain (read + deflate 9 + encrypt): %8.1f MB/s  %.2f s  out %llu bytes\n",
                        Rate(bytes, chain.seconds), chain.seconds, static_cast<unsigned long long>(chain.outBytes));
            std::printf("deflate 9 alone:                    %8.1f MB/s  %.2f s  out %llu bytes\n",
                        Rate(bytes, deflateSeconds), deflateSeconds, static_cast<unsigned long long>(deflated));
            std::printf("EncryptBuffer alone:                %8.1f MB/s  %.2f s\n", Rate(bytes, encryptSeconds),
                        encryptSeconds);
            std::printf("chain / (deflate + encrypt):        %8.3f x (target at most 1.15 x)\n",
                        chain.seconds / (deflateSeconds + encryptSeconds));
            std::printf("peak memory: %.1f MiB after a %zu MiB file, %.1f MiB after the %zu MiB file\n",
                        peakSmall / 1024.0, smallMib, peakLarge / 1024.0, mib);
            status = 0;
        } else {
            std::fprintf(stderr, "a run failed\n");
        }
    } else {
        std::fprintf(stderr, "could not write the test files in %s\n", folder.c_str());
    }
    // Reached after success and failure alike. rmdir removes only an empty folder, so both files
    // have to go first.
    std::remove(small.c_str());
    std::remove(large.c_str());
    rmdir(folder.c_str());
    return status;
}
