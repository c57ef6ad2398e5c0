// The encrypted file format and the filter that writes and reads it.
//
// File = header, then chunks. Every number is big-endian; every ciphertext
// is an encrypted buffer (32-byte random vector, then Rijndael-256 CBC)
// under the 32-byte file key.
//
// Header: 1 byte format (1); 2 bytes n = 32 + P; the 32-byte vector; P
// bytes of ciphertext of the plaintext {4 bytes: the first 4 bytes of the
// MD5 of plaintext bytes 4..P-1; 2 bytes L; L bytes of the name (UTF-8 as a rule, but
// the bytes of a Linux name as they are when it is not); zeros up
// to P = roundup32(L + 6)}. The same header alone is a folder's "index"
// record. Files of a drive that keeps names in clear have no header.
//
// Chunk: 3 bytes C = 32 + roundup32(N) (0 when N is 0); 3 bytes N; C bytes
// of encrypted buffer of the N plaintext bytes padded with zeros. Each chunk
// has its own vector; an empty chunk is 6 zero bytes.
//
// The last chunk of a file carries less than a full chunk's plaintext (an
// empty chunk follows a file that fills its last chunk exactly), so a
// reader knows a file that ends after its header or after a full chunk was
// cut short.
//
// Nothing here logs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/GenericStream.h"

constexpr int kEncryptionFormat = 1;
// Limits of n, the header's block length.
constexpr int kMinHeaderBlock = 64;
constexpr int kMaxHeaderBlock = 0x4000;
// The longest name a header can carry (n = 16384).
constexpr int kMaxHeaderNameBytes = kMaxHeaderBlock - 32 - 6;
constexpr int kChunkHeadSize = 6;
// The smallest chunk size the filter works with.
constexpr int kMinEncryptedChunk = 128;
// Plaintext per chunk of the 1 MiB chains, on which the size estimate rests.
constexpr int kCloudChunkPlaintext = kCloudChainBufferSize - 96;

// Header length for a name of nameBytes UTF-8 bytes: 35 + roundup32(L + 6).
int64_t EncryptionHeaderLength(int64_t nameBytes);

// Writes the header of name (its bytes, not empty, at most
// kMaxHeaderNameBytes) into output; *capacity gives the room and receives the header
// length. Refuses a null output or key and too little room.
bool WriteEncryptionHeader(std::string_view name, void* output, int* capacity, const uint8_t* key);

// Checks a header block (the n bytes after the first three) and gives the
// name it carries. *result, when given, is set to 0 first and to -1 when the
// check fails: a wrong key, or a damaged header. Other refusals (n below 64,
// a name length of 0 or beyond the block) leave it 0. The name's bytes
// come back as they were written, UTF-8 or not.
bool DecryptEncryptionHeader(std::string& name, const void* block, int n, const uint8_t* key, int* result);

// Upper-case hexadecimal text of the n + 3 header bytes at the start of
// bytes; returns n, or -1 when length is below 3, -2 when byte 0 is not 1,
// -3 when n lies outside 1 to 16384, -4 when length is below n + 3.
int EncryptionHeaderToHex(std::string& text, const void* bytes, int length);

class CEncryptedStream : public CGenericStream {
public:
    // encrypt: write the format from the inner stream; otherwise read it
    // back. key: 32 bytes, owned by the caller. namesInClear: no header is
    // written or expected.
    CEncryptedStream(bool encrypt, const uint8_t* key, bool namesInClear = false);

    void SetKey(const uint8_t* key) { m_pKey = key; }
    // Starts the next file with the same buffers: the header is written or
    // expected again (unless names are in clear) and the name is cleared.
    void Restart(const uint8_t* key, bool namesInClear);
    // The plain name the header carries (encrypting).
    void SetName(std::string name) { m_strName = std::move(name); }
    const std::string& GetName() const { return m_strName; }

    // Encrypting: the header alone on the first call, then one chunk per
    // call. Decrypting: checks the header on the first call, then gives one
    // chunk's plaintext per call. At the end: 0 bytes, true; decrypting, an
    // end of input where the last chunk is still due fails.
    bool Read(void* buffer, int* length) override;
    // The inner stream's end once the last (short) chunk is written or read
    // (false without an inner stream).
    bool IsEOF() override;

    // Reads and checks the header at the start of a decrypting stream.
    bool ReadEncryptionHeader(std::string& name);

    // The encrypted size of a plain file of plainSize bytes read in chunks
    // of kCloudChunkPlaintext bytes without compression; withHeader adds the
    // header when a name is set.
    int64_t EstimateEncryptedSize(int64_t plainSize, bool withHeader) const;

private:
    bool ReadEncrypted(void* buffer, int* length);
    bool ReadDecrypted(void* buffer, int* length);
    // Reads exactly count raw bytes from the inner stream.
    bool ReadExactly(void* buffer, int count, int* got);
    bool PrepareChunkBuffer();

    const uint8_t* m_pKey;
    // Not value-initialised: every chunk writes what it reads back, and the
    // padding is zeroed where it is used.
    std::unique_ptr<uint8_t[]> m_chunk;
    size_t m_nChunkCapacity = 0;
    bool m_bEncrypt;
    bool m_bHeaderWritten;
    bool m_bHeaderRead;
    // The last chunk, one with less than a full chunk's plaintext, is still
    // to be written or read.
    bool m_bLastChunkDue = true;
    std::string m_strName;
};
