// What the stream chain tests share: the chains run over a local file, and
// their options.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "StreamTestSupport.h"
#include "core/StreamChain.h"
#include "core/Utils.h"
#include "support/FakeSnapshot.h"
#include "support/TempDir.h"
#include "support/Gunzip.h"

namespace streamchaintest {

using namespace streamtest;
using testsupport::Gunzip;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Sits between two streams and notes the size of every raw read asked of it.
class CRecordingStream : public CGenericStream {
public:
    std::vector<int> requests;
    bool ReadRaw(void* buffer, int* length) override {
        requests.push_back(*length);
        return CGenericStream::ReadRaw(buffer, length);
    }
    bool IsEOF() override { return m_pInner && m_pInner->IsEOF(); }
};

struct Sealed {
    std::string bytes;
    std::vector<int> lengths;
};

// Runs the upload chain over a local file.
inline Sealed Upload(const std::string& path, const STREAMCHAINOPTIONS& options) {
    Sealed sealed;
    CLocalStream source;
    EXPECT_TRUE(source.Open(path));
    CStreamChain chain;
    EXPECT_EQ(ReadAll(chain.BuildUpload(source, options), &sealed.bytes, &sealed.lengths), ReadOutcome::Finished);
    return sealed;
}

// Runs the download chain over a local file.
inline ReadOutcome Download(const std::string& path, const STREAMCHAINOPTIONS& options, std::string* out,
                     int maxCalls = 100000) {
    CLocalStream source;
    if (!source.Open(path)) return ReadOutcome::Failed;
    CStreamChain chain;
    return ReadAll(chain.BuildDownload(source, options), out, nullptr, maxCalls);
}

inline STREAMCHAINOPTIONS Options(bool compress, const std::vector<uint8_t>* key, int bufferSize,
                           bool namesInClear = false) {
    STREAMCHAINOPTIONS options;
    options.compress = compress;
    options.key = key ? key->data() : nullptr;
    options.namesInClear = namesInClear;
    options.name = "Quarterly report.xlsx";
    options.bufferSize = bufferSize;
    return options;
}

inline std::string Mixed(size_t textBytes, size_t randomBytes) {
    return TextBytes(textBytes, 11) + RandomBytes(randomBytes, 12);
}

}  // namespace streamchaintest
