// EncryptBuffer and DecryptBuffer on 1 MiB buffers, beside libmcrypt's
// rijndael-256 in CBC mode over the same sizes (key set up on every call, as
// the buffer functions do), and the cipher's portable block loop beside the
// one on AES instructions (one thread each: the rate is per core).
#include <benchmark/benchmark.h>
#include <mcrypt.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/Crypto.h"
#include "core/Rijndael.h"

namespace {

constexpr int kSize = 1 << 20;

void SetRate(benchmark::State& state) {
    const double bytes = static_cast<double>(state.iterations()) * kSize;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["MB"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 31);
    return v;
}

void BM_EncryptBuffer(benchmark::State& state) {
    const auto plain = Pattern(kSize, 1), key = Pattern(32, 9);
    std::vector<uint8_t> sealed(kSize + 32);
    for (auto _ : state) {
        if (!EncryptBuffer(plain.data(), sealed.data(), kSize, kSize + 32, key.data())) state.SkipWithError("failed");
        benchmark::DoNotOptimize(sealed.data());
        benchmark::ClobberMemory();
    }
    SetRate(state);
}

void BM_DecryptBuffer(benchmark::State& state) {
    const auto plain = Pattern(kSize, 1), key = Pattern(32, 9);
    std::vector<uint8_t> sealed(kSize + 32), out(kSize);
    EncryptBuffer(plain.data(), sealed.data(), kSize, kSize + 32, key.data());
    for (auto _ : state) {
        if (!DecryptBuffer(sealed.data(), out.data(), kSize + 32, kSize, key.data())) state.SkipWithError("failed");
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    SetRate(state);
}

void CipherCbc(benchmark::State& state, bool aes, bool encrypt) {
    CRijndael cipher(aes);
    if (aes && !cipher.UsesAesInstructions()) {
        state.SkipWithError("no AES instructions here");
        return;
    }
    auto data = Pattern(kSize, 1), key = Pattern(32, 9), iv = Pattern(32, 3);
    for (auto _ : state) {
        cipher.MakeKey(key.data(), iv.data());
        if (encrypt) cipher.Encrypt(data.data(), data.data(), kSize);
        else cipher.Decrypt(data.data(), data.data(), kSize);
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
    }
    SetRate(state);
}

void BM_PortableEncryptCbc(benchmark::State& state) { CipherCbc(state, false, true); }
void BM_AesInstructionsEncryptCbc(benchmark::State& state) { CipherCbc(state, true, true); }
void BM_PortableDecryptCbc(benchmark::State& state) { CipherCbc(state, false, false); }
void BM_AesInstructionsDecryptCbc(benchmark::State& state) { CipherCbc(state, true, false); }

void McryptCbc(benchmark::State& state, bool encrypt) {
    std::string algorithm = "rijndael-256", mode = "cbc";
    MCRYPT td = mcrypt_module_open(algorithm.data(), nullptr, mode.data(), nullptr);
    if (td == MCRYPT_FAILED) {
        state.SkipWithError("libmcrypt has no rijndael-256");
        return;
    }
    auto data = Pattern(kSize, 1), key = Pattern(32, 9), iv = Pattern(32, 3);
    for (auto _ : state) {
        // In place, as libmcrypt works; the bytes left behind do not matter here.
        mcrypt_generic_init(td, key.data(), 32, iv.data());
        if (encrypt) mcrypt_generic(td, data.data(), kSize);
        else mdecrypt_generic(td, data.data(), kSize);
        mcrypt_generic_deinit(td);
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
    }
    mcrypt_module_close(td);
    SetRate(state);
}

void BM_McryptEncryptCbc(benchmark::State& state) { McryptCbc(state, true); }
void BM_McryptDecryptCbc(benchmark::State& state) { McryptCbc(state, false); }

}  // namespace

BENCHMARK(BM_EncryptBuffer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_McryptEncryptCbc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecryptBuffer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_McryptDecryptCbc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PortableEncryptCbc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AesInstructionsEncryptCbc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PortableDecryptCbc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AesInstructionsDecryptCbc)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
