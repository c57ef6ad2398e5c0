// A compressed, encrypted upload through the Dropbox drive to the service's
// fake on 127.0.0.1 (HTTPS, counting mode: the fake keeps byte counts, not
// the bytes), beside the same file's upload chain read alone (local file ->
// deflate 9 -> encrypt, 1 MiB chunks) in the same run. Prints the rate of
// each and their ratio (the drive should reach at least 0.8 of the chain),
// checks that the fake holds exactly the bytes the chain makes, and prints
// the peak resident memory after a small file and after the large one (it
// must not grow with the file).
//
// Usage: DropboxDriveBench [MiB, default 256]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/Configuration.h"
#include "core/StreamChain.h"
#include "drives/DropboxDrive.h"
#include "fakecloud/FakeDropbox.h"
#include "fakecloud/FakeRelay.h"
#include "fakecloud/FakeServer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBlock = 1 << 20;
constexpr const char* kAccount = "bench";
constexpr const char* kRefresh = "bench-refresh";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Rate(uint64_t bytes, double seconds) { return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0; }

long PeakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

struct XorShift {
    uint64_t state;
    uint64_t Next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 2685821657736338717ULL;
    }
};

// First half words (compressible), second half random bytes.
bool MakeFile(const std::string& path, size_t mib) {
    static const char* const kWords[] = {"backup", "restore", "the",    "of",    "and",   "folder", "file",
                                         "cloud",  "stream",  "chunk",  "total", "sales", "profile", "drive"};
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::vector<char> block(kBlock);
    XorShift rng{0x9E3779B97F4A7C15ULL};
    bool ok = true;
    for (size_t i = 0; i < mib && ok; ++i) {
        if (i < mib / 2) {
            size_t at = 0;
            while (at < block.size()) {
                const char* word = kWords[rng.Next() % (sizeof kWords / sizeof kWords[0])];
                for (const char* p = word; *p && at < block.size(); ++p) block[at++] = *p;
                if (at < block.size()) block[at++] = ' ';
            }
        } else {
            for (size_t k = 0; k < block.size(); k += 8) {
                const uint64_t v = rng.Next();
                std::memcpy(&block[k], &v, 8);
            }
        }
        ok = std::fwrite(block.data(), 1, block.size(), f) == block.size();
    }
    return std::fclose(f) == 0 && ok;
}

// The drive's upload chain read alone; -1 on failure.
double ChainAlone(const std::string& path, const uint8_t* key, uint64_t& outBytes) {
    const auto start = Clock::now();
    CLocalStream source;
    if (!source.Open(path)) return -1;
    STREAMCHAINOPTIONS options;
    options.compress = true;
    options.key = key;
    options.name = path.substr(path.rfind('/') + 1);
    options.bufferSize = kCloudChainBufferSize;
    CStreamChain chain;
    CGenericStream& top = chain.BuildUpload(source, options);
    std::vector<char> buffer(static_cast<size_t>(top.GetBufferSize()));
    outBytes = 0;
    while (!top.IsEOF()) {
        int length = 0;
        if (!top.Read(buffer.data(), &length)) return -1;
        outBytes += static_cast<uint64_t>(length);
    }
    return Seconds(Clock::now() - start);
}

// One upload through a drive signed in on the fake; -1 on failure.
double DriveUpload(const std::string& local, const std::string& remote, const uint8_t* key) {
    CDropboxDrive drive;
    drive.m_bCompress = true;
    drive.SetKey(key);
    const std::string refresh = kRefresh;
    if (!drive.ConfigureAuth(kAccount, &refresh) || !drive.EnsureAccessToken()) return -1;
    const auto start = Clock::now();
    if (!drive.UploadFile(remote, local, 0, false, 0, true, 0)) return -1;
    return Seconds(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? static_cast<size_t>(std::strtoul(argv[1], nullptr, 10)) : 256;
    const size_t smallMib = 16;
    if (mib < 2) {
        std::fprintf(stderr, "the file needs at least 2 MiB\n");
        return 2;
    }
    const char* base = std::getenv("TMPDIR");
    std::string folder = std::string(base && *base ? base : "/tmp") + "/dropbox-bench-XXXXXX";
    if (!mkdtemp(folder.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string small = folder + "/small.bin", large = folder + "/mixed.bin";
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0x5A ^ i);

    int status = 1;
    {
        fakecloud::FakeServer server;
        server.Start();
        server.SetLogBodies(false);
        fakecloud::FakeDropbox dropbox(server);
        dropbox.SetCountingMode(true);
        fakecloud::FakeRelay relay(server);
        relay.AddRefreshToken("Dropbox", kRefresh, kAccount);
        if (!LoadConfiguration(server.ConfigurationJson())) {
            std::fprintf(stderr, "the fake's configuration was refused\n");
        } else if (!MakeFile(small, smallMib) || !MakeFile(large, mib)) {
            std::fprintf(stderr, "could not write the test files in %s\n", folder.c_str());
        } else {
            const uint64_t bytes = static_cast<uint64_t>(mib) * kBlock;
            const double smallSeconds = DriveUpload(small, "/bench/small.bin", key);
            const long peakSmall = PeakRssKiB();
            const double driveSeconds = DriveUpload(large, "/bench/mixed.bin", key);
            const long peakLarge = PeakRssKiB();
            uint64_t chainBytes = 0;
            const double chainSeconds = ChainAlone(large, key, chainBytes);
            const int64_t stored = dropbox.CountedSize("/bench/mixed.bin");
            if (smallSeconds > 0 && driveSeconds > 0 && chainSeconds > 0) {
                const double driveRate = Rate(bytes, driveSeconds), chainRate = Rate(bytes, chainSeconds);
                std::printf("file: %zu MiB (half text, half random), gzip + key\n", mib);
                std::printf("Dropbox drive to the fake:         %8.1f MB/s  %.2f s  stored %lld bytes\n", driveRate,
                            driveSeconds, static_cast<long long>(stored));
                std::printf("upload chain read alone:           %8.1f MB/s  %.2f s  out %llu bytes\n", chainRate,
                            chainSeconds, static_cast<unsigned long long>(chainBytes));
                std::printf("drive / chain:                     %8.3f (target at least 0.8)\n", driveRate / chainRate);
                std::printf("peak memory: %.1f MiB after a %zu MiB file, %.1f MiB after the %zu MiB file\n",
                            peakSmall / 1024.0, smallMib, peakLarge / 1024.0, mib);
                if (stored != static_cast<int64_t>(chainBytes)) {
                    std::fprintf(stderr, "the fake holds %lld bytes, the chain makes %llu\n",
                                 static_cast<long long>(stored), static_cast<unsigned long long>(chainBytes));
                } else {
                    status = 0;
                }
            } else {
                std::fprintf(stderr, "a run failed\n");
            }
        }
        server.Stop();
    }
    std::remove(small.c_str());
    std::remove(large.c_str());
    rmdir(folder.c_str());
    return status;
}
