// Helpers shared by the stream tests: test data, a bounded read loop, a
// pinned random source and a scripted remote file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/Crypto.h"
#include "core/GenericStream.h"

namespace streamtest {

inline std::string RandomBytes(size_t n, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i += 8) {
        const uint64_t v = gen();
        std::memcpy(&s[i], &v, n - i < 8 ? n - i : 8);
    }
    return s;
}

// Words from a small vocabulary: compresses well, but not to nothing.
inline std::string TextBytes(size_t n, uint64_t seed) {
    static const char* const kWords[] = {"backup", "restore", "chunk",  "stream", "the",   "of",     "and",
                                         "folder", "file",    "cloud",  "key",    "quick", "brown",  "fox",
                                         "jumps",  "over",    "lazy",   "dog",    "a",     "engine", "drive"};
    std::mt19937_64 gen(seed);
    std::string s;
    s.reserve(n + 16);
    while (s.size() < n) {
        s += kWords[gen() % (sizeof kWords / sizeof kWords[0])];
        s += (gen() % 12 == 0) ? '\n' : ' ';
    }
    s.resize(n);
    return s;
}

inline std::vector<uint8_t> TestKey(uint8_t first) {
    std::vector<uint8_t> key(32);
    for (int i = 0; i < 32; ++i) key[static_cast<size_t>(i)] = static_cast<uint8_t>(first + i);
    return key;
}

enum class ReadOutcome { Finished, Failed, Runaway };

inline const char* ToText(ReadOutcome outcome) {
    switch (outcome) {
        case ReadOutcome::Finished: return "finished";
        case ReadOutcome::Failed: return "failed";
        default: return "did not end";
    }
}

// Reads the stream as a drive does, Read until IsEOF, but gives up after
// maxCalls calls, so a stream that never ends fails the test instead of
// hanging it. Every chunk must fit the stream's buffer size.
inline ReadOutcome ReadAll(CGenericStream& top, std::string* out, std::vector<int>* lengths = nullptr,
                           int maxCalls = 100000) {
    std::vector<char> buffer(static_cast<size_t>(top.GetBufferSize()));
    for (int calls = 0; !top.IsEOF(); ++calls) {
        if (calls >= maxCalls) return ReadOutcome::Runaway;
        int length = -1;
        if (!top.Read(buffer.data(), &length)) return ReadOutcome::Failed;
        EXPECT_GE(length, 0);
        EXPECT_LE(length, static_cast<int>(buffer.size()));
        if (length < 0 || length > static_cast<int>(buffer.size())) return ReadOutcome::Failed;
        if (out) out->append(buffer.data(), static_cast<size_t>(length));
        if (lengths) lengths->push_back(length);
    }
    return ReadOutcome::Finished;
}

// Puts a random source in for one test and restores the previous one.
class ScopedRandomSource {
public:
    explicit ScopedRandomSource(RandomSource source) : m_previous(SetRandomSource(std::move(source))) {}
    ~ScopedRandomSource() { SetRandomSource(std::move(m_previous)); }
    ScopedRandomSource(const ScopedRandomSource&) = delete;
    ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

private:
    RandomSource m_previous;
};

// A random source that repeats: every call gives the same bytes 00 01 02 ...
inline bool CountingBytes(uint8_t* out, size_t count) {
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(i);
    return true;
}

// A deterministic stream of bytes across calls.
class SeededRandom {
public:
    explicit SeededRandom(uint64_t seed) : m_gen(seed) {}
    bool operator()(uint8_t* out, size_t count) {
        for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(m_gen());
        return true;
    }

private:
    std::mt19937_64 m_gen;
};

// A remote file served from memory in scripted ranges.
class FakeRemoteFile : public IRangeReader {
public:
    explicit FakeRemoteFile(std::string content) : m_content(std::move(content)) {}

    // Above 0: no answer carries more than this many bytes.
    int maxPiece = 0;
    // True: the end is reported with the last bytes; false: only by a read
    // at the end (0 bytes), as a "range not satisfiable" answer does.
    bool endWithLastBytes = true;
    // True: at the end, answer 0 bytes without reporting the end.
    bool stallAtEnd = false;
    // Above 0: claim this many bytes more than asked.
    int overAnswer = 0;
    int calls = 0;
    std::string lastPath;

    bool DownloadRange(const std::string& path, int64_t offset, void* buffer, int* length, bool* end) override {
        ++calls;
        lastPath = path;
        if (offset < 0 || *length <= 0) return false;
        const int asked = *length;
        const auto size = static_cast<int64_t>(m_content.size());
        int64_t n = std::min<int64_t>(*length, size - offset < 0 ? 0 : size - offset);
        if (maxPiece > 0 && n > maxPiece) n = maxPiece;
        if (n > 0) std::memcpy(buffer, m_content.data() + offset, static_cast<size_t>(n));
        *length = overAnswer > 0 ? asked + overAnswer : static_cast<int>(n);
        const bool atEnd = offset + n >= size;
        *end = atEnd && !stallAtEnd && (endWithLastBytes || n == 0);
        return true;
    }

private:
    std::string m_content;
};

}  // namespace streamtest
