// The download chain of the local-folder drive (decrypt -> inflate, 64 KiB
// chunks, pipelined as a large file's restore reads it) over one file in
// memory: text, random bytes, text, as bench/local-backup.sh's large file.
// Times, on the same stored bytes: the decryption alone, the pipelined
// chain with the serial inflater, and the pipelined chain inflating on a
// pool of the machine's cores; prints each one's wall and CPU time and the
// cores it kept busy, and checks that every read gives the file back.
//
// Usage: RestoreChainBench [MiB, default 256]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/CompressionPool.h"
#include "core/StreamChain.h"

namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string Content(size_t size) {
    std::string s;
    s.reserve(size + 64);
    char line[96];
    for (uint64_t n = 1; s.size() < size * 3 / 8; ++n) {
        const int k = std::snprintf(line, sizeof line, "record of one large file, number %llu\n",
                                    static_cast<unsigned long long>(n));
        s.append(line, static_cast<size_t>(k));
    }
    uint64_t x = 0x9E3779B97F4A7C15ULL;
    while (s.size() < size * 5 / 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s.append(reinterpret_cast<const char*>(&x), 8);
    }
    for (uint64_t n = 1; s.size() < size; ++n) {
        const int k = std::snprintf(line, sizeof line, "the second part of the same file: %llu\n",
                                    static_cast<unsigned long long>(n));
        s.append(line, static_cast<size_t>(k));
    }
    s.resize(size);
    return s;
}

STREAMCHAINOPTIONS Options(const uint8_t* key, bool compress, CCompressionPool* pool) {
    STREAMCHAINOPTIONS options;
    options.compress = compress;
    options.key = key;
    options.name = "big.bin";
    options.bufferSize = kLocalChainBufferSize;
    options.pool = pool;
    options.pipelined = true;
    return options;
}

// Reads the chain to its end; answers the bytes, or empty on a failure.
std::string ReadAll(CGenericStream& top, bool keep) {
    std::string out;
    std::vector<char> buffer(static_cast<size_t>(top.GetBufferSize()));
    while (!top.IsEOF()) {
        int length = 0;
        if (!top.Read(buffer.data(), &length)) return "failed";
        if (keep) out.append(buffer.data(), static_cast<size_t>(length));
    }
    return out;
}

// Timed without keeping the output (as a restore writes it away), then read
// again to check it.
void Time(const char* what, const std::string& stored, const STREAMCHAINOPTIONS& options, const std::string* expected) {
    CStreamChain chain;
    CBytesStream source(stored);
    const double cpu = CpuSeconds();
    const auto start = Clock::now();
    const bool read = ReadAll(chain.BuildDownload(source, options), false) != "failed";
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double used = CpuSeconds() - cpu;
    chain.Abandon();
    bool ok = read;
    if (ok && expected) {
        CBytesStream again(stored);
        ok = ReadAll(chain.BuildDownload(again, options), true) == *expected;
        chain.Abandon();
    }
    std::printf("%-34s %6.3fs wall, %6.3fs CPU: %4.2f cores busy%s\n", what, wall, used, used / wall,
                ok ? "" : "  (the file did not come back whole)");
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? static_cast<size_t>(std::max(1, std::atoi(argv[1]))) : 256;
    const std::string content = Content(mib << 20);
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(7 * i + 1);

    std::string stored;
    {
        CStreamChain chain;
        CBytesStream source(content);
        STREAMCHAINOPTIONS options = Options(key, true, nullptr);
        options.pipelined = false;
        stored = ReadAll(chain.BuildUpload(source, options), true);
    }
    std::string decrypted;
    {
        CStreamChain chain;
        CBytesStream source(stored);
        decrypted = ReadAll(chain.BuildDownload(source, Options(key, false, nullptr)), true);
    }
    const int cores = static_cast<int>(std::max(1u, std::min(8u, std::thread::hardware_concurrency())));
    CCompressionPool pool(cores);
    std::printf("%zu MiB, stored %zu bytes, pool of %d threads\n", mib, stored.size(), pool.ThreadCount());
    // A second argument times the pool's inflation alone, that many times
    // over (for a profiler).
    if (argc > 2) {
        for (int i = std::atoi(argv[2]); i > 0; --i) Time("inflate alone, on the pool", decrypted, Options(nullptr, true, &pool), nullptr);
        return 0;
    }
    Time("decrypt alone", stored, Options(key, false, nullptr), nullptr);
    Time("inflate alone, serial", decrypted, Options(nullptr, true, nullptr), &content);
    Time("inflate alone, on the pool", decrypted, Options(nullptr, true, &pool), &content);
    STREAMCHAINOPTIONS unpiped = Options(key, true, nullptr);
    unpiped.pipelined = false;
    Time("decrypt + inflate, one thread", stored, unpiped, &content);
    Time("decrypt + inflate, serial", stored, Options(key, true, nullptr), &content);
    Time("decrypt + inflate, on the pool", stored, Options(key, true, &pool), &content);
    return 0;
}
