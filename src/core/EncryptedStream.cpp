#include "core/EncryptedStream.h"

#include <cstring>
#include <new>

#include "core/Crypto.h"
#include "core/Utils.h"

namespace {

constexpr int kBlock = 32;
constexpr int kHeaderPrefix = 3;
constexpr int kCheckBytes = 4;
constexpr int kNameOffset = 6;
constexpr int kMaxChunkField = 0xFFFFFF;

constexpr int64_t RoundUp32(int64_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

void Put24(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
}

uint32_t Get24(const uint8_t* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }

uint32_t Get16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }

// The first 8 hexadecimal characters of the MD5 of the plaintext after the check.
std::string CheckText(const uint8_t* plain, int plainLength) {
    const std::string md5 = ComputeMD5Hex(plain + kCheckBytes, plainLength - kCheckBytes);
    return md5.size() < 2 * kCheckBytes ? std::string() : md5.substr(0, 2 * kCheckBytes);
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

int64_t EncryptionHeaderLength(int64_t nameBytes) { return kHeaderPrefix + kBlock + RoundUp32(nameBytes + kNameOffset); }

bool WriteEncryptionHeader(std::string_view name, void* output, int* capacity, const uint8_t* key) {
    if (!output || !capacity || *capacity < 1 || !key) return false;
    // A longer name would give a header that no reader accepts. The name's
    // bytes go in as they are: a Linux name need not be UTF-8.
    if (name.empty() || name.size() > static_cast<size_t>(kMaxHeaderNameBytes)) return false;
    const int nameLength = static_cast<int>(name.size());
    const int plainLength = static_cast<int>(RoundUp32(nameLength + kNameOffset));
    if (*capacity < plainLength + kBlock + kHeaderPrefix) return false;

    std::vector<uint8_t> plain(static_cast<size_t>(plainLength), 0);
    plain[4] = static_cast<uint8_t>(nameLength >> 8);
    plain[5] = static_cast<uint8_t>(nameLength);
    std::memcpy(plain.data() + kNameOffset, name.data(), name.size());
    const std::string check = CheckText(plain.data(), plainLength);
    if (check.empty() || !HexStringToBytes(check, plain.data(), kCheckBytes)) return false;

    auto* out = static_cast<uint8_t*>(output);
    if (!EncryptBuffer(plain.data(), out + kHeaderPrefix, plainLength, plainLength + kBlock, key)) return false;
    const int n = plainLength + kBlock;
    out[0] = kEncryptionFormat;
    out[1] = static_cast<uint8_t>(n >> 8);
    out[2] = static_cast<uint8_t>(n);
    *capacity = n + kHeaderPrefix;
    return true;
}

bool DecryptEncryptionHeader(std::string& name, const void* block, int n, const uint8_t* key, int* result) {
    if (result) *result = 0;
    if (!block || !key || n < kMinHeaderBlock) return false;
    const int plainLength = n - kBlock;
    std::vector<uint8_t> plain;
    try {
        plain.resize(static_cast<size_t>(plainLength));
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!DecryptBuffer(block, plain.data(), n, plainLength, key)) return false;

    // A wrong key and a damaged header both fail here.
    const std::string check = CheckText(plain.data(), plainLength);
    if (check.empty() || !EqualIgnoringCase(check, BytesToHexString(plain.data(), kCheckBytes))) {
        if (result) *result = -1;
        return false;
    }
    const int nameLength = static_cast<int>(Get16(plain.data() + 4));
    if (nameLength == 0 || kNameOffset + nameLength > plainLength) return false;
    // The bytes as the writer found them, UTF-8 or not.
    name.assign(reinterpret_cast<const char*>(plain.data() + kNameOffset), static_cast<size_t>(nameLength));
    return true;
}

int EncryptionHeaderToHex(std::string& text, const void* bytes, int length) {
    text.clear();
    if (!bytes || length < kHeaderPrefix) return -1;
    const auto* b = static_cast<const uint8_t*>(bytes);
    if (b[0] != kEncryptionFormat) return -2;
    const int n = static_cast<int>(Get16(b + 1));
    if (n < 1 || n > kMaxHeaderBlock) return -3;
    if (length < n + kHeaderPrefix) return -4;
    text = BytesToHexString(b, static_cast<size_t>(n + kHeaderPrefix));
    return n;
}

// --- CEncryptedStream ------------------------------------------------------

CEncryptedStream::CEncryptedStream(bool encrypt, const uint8_t* key, bool namesInClear)
    : m_pKey(key), m_bEncrypt(encrypt), m_bHeaderWritten(namesInClear), m_bHeaderRead(namesInClear) {}

bool CEncryptedStream::IsEOF() { return m_pInner && m_pInner->IsEOF() && !m_bLastChunkDue; }

void CEncryptedStream::Restart(const uint8_t* key, bool namesInClear) {
    m_pKey = key;
    m_bHeaderWritten = namesInClear;
    m_bHeaderRead = namesInClear;
    m_bLastChunkDue = true;
    m_strName.clear();
}

// The buffer is kept for any size it holds: an inflating filter sets the
// size before every chunk, and a worker's next file asks the same again.
bool CEncryptedStream::PrepareChunkBuffer() {
    const auto wanted = static_cast<size_t>(m_nBufferSize);
    if (m_nChunkCapacity >= wanted) return true;
    try {
        m_chunk = std::make_unique_for_overwrite<uint8_t[]>(wanted);
    } catch (const std::bad_alloc&) {
        m_nChunkCapacity = 0;
        return false;
    }
    m_nChunkCapacity = wanted;
    return true;
}

bool CEncryptedStream::Read(void* buffer, int* length) {
    if (!length) return false;
    if (IsEOF()) {
        *length = 0;
        return true;
    }
    if (m_nBufferSize < kMinEncryptedChunk || m_nBufferSize > kMaxChunkField) return false;
    if (!m_pInner || !m_pKey || !buffer || !PrepareChunkBuffer()) return false;
    return m_bEncrypt ? ReadEncrypted(buffer, length) : ReadDecrypted(buffer, length);
}

bool CEncryptedStream::ReadEncrypted(void* buffer, int* length) {
    auto* out = static_cast<uint8_t*>(buffer);
    if (!m_bHeaderWritten) {
        int capacity = m_nBufferSize;
        if (!WriteEncryptionHeader(m_strName, out, &capacity, m_pKey)) return false;
        m_bHeaderWritten = true;
        *length = capacity;
        return true;
    }
    const int innerSize = EncryptInnerSize(m_nBufferSize);
    m_pInner->SetBufferSize(innerSize);
    int plainLength = 0;
    if (!m_pInner->Read(m_chunk.get(), &plainLength) || plainLength < 0 || plainLength > innerSize) return false;
    // A source that tells its end with its last bytes still gets a short
    // chunk after a full one.
    m_bLastChunkDue = plainLength == innerSize;
    if (plainLength == 0) {
        std::memset(out, 0, kChunkHeadSize);
        *length = kChunkHeadSize;
        return true;
    }
    const int padded = static_cast<int>(RoundUp32(plainLength));
    std::memset(m_chunk.get() + plainLength, 0, static_cast<size_t>(padded - plainLength));
    const int cipherLength = kBlock + padded;
    Put24(out, static_cast<uint32_t>(cipherLength));
    Put24(out + 3, static_cast<uint32_t>(plainLength));
    if (!EncryptBuffer(m_chunk.get(), out + kChunkHeadSize, padded, cipherLength, m_pKey)) return false;
    *length = kChunkHeadSize + cipherLength;
    return true;
}

bool CEncryptedStream::ReadExactly(void* buffer, int count, int* got) {
    *got = count;
    return CGenericStream::ReadRaw(buffer, got) && *got == count;
}

bool CEncryptedStream::ReadEncryptionHeader(std::string& name) {
    if (!m_pInner || !m_pKey) return false;
    uint8_t prefix[kHeaderPrefix];
    int got = 0;
    if (!ReadExactly(prefix, kHeaderPrefix, &got) || prefix[0] != kEncryptionFormat) return false;
    const int n = static_cast<int>(Get16(prefix + 1));
    if (n < 1 || n > kMaxHeaderBlock) return false;
    std::vector<uint8_t> block(static_cast<size_t>(n));
    if (!ReadExactly(block.data(), n, &got)) return false;
    if (!DecryptEncryptionHeader(name, block.data(), n, m_pKey, nullptr)) return false;
    m_bHeaderRead = true;
    return true;
}

bool CEncryptedStream::ReadDecrypted(void* buffer, int* length) {
    if (!m_bHeaderRead) {
        std::string name;
        if (!ReadEncryptionHeader(name)) return false;
    }
    uint8_t head[kChunkHeadSize];
    int got = kChunkHeadSize;
    if (!CGenericStream::ReadRaw(head, &got)) return false;
    // Nothing more is a clean end only after the last chunk; part of a head
    // is a file cut short.
    if (got == 0 && m_pInner->IsEOF()) {
        *length = 0;
        return !m_bLastChunkDue;
    }
    if (got != kChunkHeadSize) return false;
    const uint32_t cipherLength = Get24(head), plainLength = Get24(head + 3);
    const auto limit = static_cast<uint32_t>(m_nBufferSize);
    if (cipherLength > limit || plainLength > limit) return false;
    if (cipherLength == 0) {
        if (plainLength != 0) return false;
        m_bLastChunkDue = false;
        *length = 0;
        return true;
    }
    // The plaintext must lie inside the ciphertext: never hand out bytes
    // this chunk did not carry.
    if (cipherLength < 2 * kBlock || cipherLength % kBlock != 0 || plainLength > cipherLength - kBlock) return false;
    if (!ReadExactly(m_chunk.get(), static_cast<int>(cipherLength), &got)) return false;
    if (!DecryptBuffer(m_chunk.get(), buffer, static_cast<int>(cipherLength), m_nBufferSize, m_pKey)) return false;
    m_bLastChunkDue = plainLength >= static_cast<uint32_t>(EncryptInnerSize(m_nBufferSize));
    *length = static_cast<int>(plainLength);
    return true;
}

int64_t CEncryptedStream::EstimateEncryptedSize(int64_t plainSize, bool withHeader) const {
    // Each chunk of up to kCloudChunkPlaintext bytes costs 6 bytes of head
    // and 32 of vector over its padded plaintext. A size that fills its last
    // chunk exactly is followed by one empty chunk, as the source only
    // learns of its end on the next read.
    int64_t size = kChunkHeadSize;
    if (plainSize > 0) {
        const int64_t chunks = (plainSize + kCloudChunkPlaintext - 1) / kCloudChunkPlaintext;
        size = RoundUp32(plainSize) + (kChunkHeadSize + kBlock) * chunks;
        if (plainSize % kCloudChunkPlaintext == 0) size += kChunkHeadSize;
    }
    if (withHeader && !m_strName.empty()) size += EncryptionHeaderLength(static_cast<int64_t>(m_strName.size()));
    return size;
}
