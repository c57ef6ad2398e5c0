// The encrypted file format: header, chunks, hexadecimal header text and
// the size estimate, with one whole file pinned byte for byte.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "McryptReference.h"
#include "StreamTestSupport.h"
#include "core/StreamChain.h"
#include "core/Utils.h"
#include "support/TempDir.h"

using namespace streamtest;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

using Bytes = std::vector<uint8_t>;

// The raw 16 bytes straight from OpenSSL, bypassing the project's own digest functions, so an
// error in those cannot cancel itself out in the expected values.
Bytes Md5(const uint8_t* data, size_t length) {
    Bytes digest(16);
    unsigned size = 0;
    EVP_Digest(data, length, digest.data(), &size, EVP_md5(), nullptr);
    return digest;
}

// A header plaintext of P bytes with the stated name length and the name
// bytes given, its check made with an independent digest.
Bytes HeaderPlaintext(size_t plainLength, uint16_t statedLength, const std::string& name) {
    // Bytes 0 to 3 are the check, 4 and 5 the name length with the high byte first, then come the
    // name and zeros. The stated length is a separate argument so that a test can make it disagree
    // with the name. The name must fit in plainLength - 6 bytes, since std::copy does not test the
    // room.
    Bytes plain(plainLength, 0);
    plain[4] = static_cast<uint8_t>(statedLength >> 8);
    plain[5] = static_cast<uint8_t>(statedLength);
    std::copy(name.begin(), name.end(), plain.begin() + 6);
    // The check is the first four MD5 bytes of everything after it, zero padding included, so it
    // has to be computed once length and name are in place.
    const Bytes digest = Md5(plain.data() + 4, plainLength - 4);
    std::copy(digest.begin(), digest.begin() + 4, plain.begin());
    return plain;
}

// The block (vector and ciphertext) of a plaintext.
Bytes Seal(const Bytes& plain, const Bytes& key) {
    // The 32 extra bytes hold the vector. The plaintext must already be a multiple of 32, or the
    // encryption refuses it. There is no three-byte prefix, so the result goes to
    // DecryptEncryptionHeader as it is.
    Bytes block(plain.size() + 32);
    EXPECT_TRUE(EncryptBuffer(plain.data(), block.data(), static_cast<int>(plain.size()),
                              static_cast<int>(block.size()), key.data()));
    return block;
}

Bytes Header(const std::string& name, const Bytes& key) {
    Bytes out(20000);
    // Goes in as the size of the buffer and comes back as the number of bytes written, which the
    // resize then keeps.
    int capacity = static_cast<int>(out.size());
    EXPECT_TRUE(WriteEncryptionHeader(name, out.data(), &capacity, key.data()));
    out.resize(static_cast<size_t>(capacity));
    return out;
}

// 0 stays 0, 32 stays 32 and 33 becomes 64.
size_t RoundUp32(size_t n) { return (n + 31) / 32 * 32; }

}  // namespace

// n is the name length plus 6, rounded up to 32, plus 32 for the vector; the total adds the prefix
// of 3. A 26-byte name makes 32, so n is 64; one byte more makes 33, rounds to 64 and gives 96.
// For the longest name 16346 + 6 = 16352 is already a multiple of 32, and n reaches its limit of
// 16384.
TEST(EncryptionHeader, LengthsFollowTheNameLength) {
    const Bytes key = TestKey(1);
    const struct {
        size_t nameBytes;
        int n, total;
    } cases[] = {{1, 64, 67}, {26, 64, 67}, {27, 96, 99}, {58, 96, 99}, {59, 128, 131}, {16346, 16384, 16387}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nameBytes);
        const std::string name(c.nameBytes, 'n');
        const Bytes header = Header(name, key);
        ASSERT_EQ(header.size(), static_cast<size_t>(c.total));
        EXPECT_EQ(EncryptionHeaderLength(static_cast<int64_t>(c.nameBytes)), c.total);
        EXPECT_EQ(header[0], 1);
        EXPECT_EQ((header[1] << 8) | header[2], c.n);
        std::string back;
        // Neither 0 nor -1, so a 0 afterwards must come from the call.
        int result = 99;
        ASSERT_TRUE(DecryptEncryptionHeader(back, header.data() + 3, c.n, key.data(), &result));
        EXPECT_EQ(result, 0);
        EXPECT_EQ(back, name);
        std::string text;
        EXPECT_EQ(EncryptionHeaderToHex(text, header.data(), c.total), c.n);
        EXPECT_EQ(text, BytesToHexString(header.data(), header.size()));
    }
}

TEST(EncryptionHeader, NamesAreUtf8) {
    const Bytes key = TestKey(2);
    // 24 bytes for 15 characters. The length field counts bytes: 24 + 6 still fits in one 32-byte
    // block.
    const std::string name = "R\xC3\xA9sum\xC3\xA9 \xE5\xB1\xA5\xE6\xAD\xB4 \xF0\x9F\x98\x80.txt";
    const Bytes header = Header(name, key);
    std::string back;
    ASSERT_TRUE(DecryptEncryptionHeader(back, header.data() + 3, static_cast<int>(header.size() - 3), key.data(),
                                        nullptr));
    EXPECT_EQ(back, name);
}

// An old Latin-1 name is legal on Linux: its bytes go into the header and
// come back unchanged.
TEST(EncryptionHeader, NamesThatAreNotUtf8KeepTheirBytes) {
    const Bytes key = TestKey(2);
    // A lone Latin-1 letter, a byte that UTF-8 never uses, and a lead byte without its
    // continuation. Converting or replacing them would change the restored name, and could change
    // its length.
    for (const std::string& name : {std::string("caf\xE9.txt"), std::string("bad \xFF name"), std::string("\xC3\x28z")}) {
        SCOPED_TRACE(name);
        const Bytes header = Header(name, key);
        ASSERT_EQ(header.size(), static_cast<size_t>(EncryptionHeaderLength(static_cast<int64_t>(name.size()))));
        std::string back;
        int result = 99;
        ASSERT_TRUE(DecryptEncryptionHeader(back, header.data() + 3, static_cast<int>(header.size() - 3), key.data(),
                                            &result));
        EXPECT_EQ(result, 0);
        EXPECT_EQ(back, name);
    }
}

TEST(EncryptionHeader, WriterRefusals) {
    const Bytes key = TestKey(3);
    Bytes out(20000);
    // The capacity is taken by value because WriteEncryptionHeader gets its address and may change
    // it; each call starts from its own number.
    const auto write = [&](std::string_view name, int capacity, const uint8_t* k, void* output) {
        return WriteEncryptionHeader(name, output, &capacity, k);
    };
    EXPECT_FALSE(write("", 20000, key.data(), out.data()));
    // 16347 + 6 rounds up to 16384, and the vector takes n to 16416, above the limit of 16384.
    EXPECT_FALSE(write(std::string(16347, 'n'), 20000, key.data(), out.data()));  // no reader would take it
    EXPECT_FALSE(write("name", 20000, nullptr, out.data()));
    EXPECT_FALSE(write("name", 20000, key.data(), nullptr));
    EXPECT_FALSE(write("name", 0, key.data(), out.data()));
    // Four name bytes need 67 in all, so 66 is one short and 67 just fits.
    EXPECT_FALSE(write("name", 66, key.data(), out.data()));
    EXPECT_TRUE(write("name", 67, key.data(), out.data()));
}

TEST(EncryptionHeader, WrongKeyAndEveryFlippedBitGiveMinusOne) {
    const Bytes key = TestKey(4), otherKey = TestKey(5);
    const Bytes header = Header("holiday-2019.jpg", key);
    const int n = static_cast<int>(header.size() - 3);
    std::string name = "kept";
    int result = 0;
    EXPECT_FALSE(DecryptEncryptionHeader(name, header.data() + 3, n, otherKey.data(), &result));
    EXPECT_EQ(result, -1);
    for (int byte = 0; byte < n; ++byte) {
        // Bits 0, 3 and 6 of each of the 64 bytes, 192 damaged blocks. In CBC a flip in the vector
        // turns over the same bit of the first plaintext block, and one in the ciphertext
        // scrambles its whole block; either way check and contents stop matching.
        for (int bit = 0; bit < 8; bit += 3) {
            SCOPED_TRACE(testing::Message() << "byte " << byte << " bit " << bit);
            Bytes damaged(header.begin() + 3, header.end());
            damaged[static_cast<size_t>(byte)] ^= static_cast<uint8_t>(1 << bit);
            result = 0;
            EXPECT_FALSE(DecryptEncryptionHeader(name, damaged.data(), n, key.data(), &result));
            EXPECT_EQ(result, -1);
        }
    }
}

TEST(EncryptionHeader, ReaderRefusesLengthsOutsideTheBlock) {
    const Bytes key = TestKey(6);
    const struct {
        // A 32-byte plaintext has room for 26 name bytes after the check and the length. A stated
        // 27 would reach one byte past it, so the length has to be tested even when the check is
        // right.
        size_t plainLength;
        uint16_t stated;
        std::string name;
        bool accepted;
        const char* what;
    } cases[] = {
        {32, 0, "", false, "no name"},
        {32, 27, std::string(26, 'x'), false, "name beyond the block"},
        {32, 26, std::string(26, 'x'), true, "name filling the block"},
        {64, 3, "\xC3\x28z", true, "name not UTF-8, kept as bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes block = Seal(HeaderPlaintext(c.plainLength, c.stated, c.name), key);
        std::string name;
        int result = 99;
        EXPECT_EQ(DecryptEncryptionHeader(name, block.data(), static_cast<int>(block.size()), key.data(), &result),
                  c.accepted);
        EXPECT_EQ(result, 0);  // the check itself passed
        if (c.accepted) {
            EXPECT_EQ(name, c.name);
        }
    }
    const Bytes block = Seal(HeaderPlaintext(32, 4, "name"), key);
    std::string name;
    EXPECT_FALSE(DecryptEncryptionHeader(name, block.data(), 32, key.data(), nullptr));  // n below 64
    EXPECT_FALSE(DecryptEncryptionHeader(name, block.data(), 63, key.data(), nullptr));
    EXPECT_FALSE(DecryptEncryptionHeader(name, nullptr, 64, key.data(), nullptr));
    EXPECT_FALSE(DecryptEncryptionHeader(name, block.data(), 64, nullptr, nullptr));
    EXPECT_TRUE(DecryptEncryptionHeader(name, block.data(), 64, key.data(), nullptr));
}

TEST(EncryptionHeaderToHex, ResultCodes) {
    Bytes bytes(16387 + 10, 0);
    // Overwrites just the three prefix bytes, format and then n with the high byte first; what
    // follows them stays as it was.
    const auto set = [&](uint8_t format, int n) {
        bytes[0] = format;
        bytes[1] = static_cast<uint8_t>(n >> 8);
        bytes[2] = static_cast<uint8_t>(n);
    };
    std::string text = "old";
    set(1, 64);
    EXPECT_EQ(EncryptionHeaderToHex(text, bytes.data(), 2), -1);
    EXPECT_EQ(text, "");
    EXPECT_EQ(EncryptionHeaderToHex(text, nullptr, 100), -1);
    set(2, 64);
    EXPECT_EQ(EncryptionHeaderToHex(text, bytes.data(), 100), -2);
    set(1, 0);
    EXPECT_EQ(EncryptionHeaderToHex(text, bytes.data(), 100), -3);
    set(1, 16385);
    // The 20000 bytes given would hold this n, so -3 stands for the limit and not for missing
    // data.
    EXPECT_EQ(EncryptionHeaderToHex(text, bytes.data(), 20000), -3);
    set(1, 64);
    // -4 means that fewer than n + 3 bytes are there: 66 against 67 here, 16386 against 16387
    // below.
    EXPECT_EQ(EncryptionHeaderToHex(text, bytes.data(), 66), -4);
    // A listing reads more than the header: only the header is turned into text.
    bytes[3] = 0xAB;
    // Offset 66 is the last header byte for n = 64, and 67 the first byte behind it. The text must
    // end in CD after 67 * 2 = 134 digits, with no EF.
    bytes[66] = 0xCD;
    bytes[67] = 0xEF;
    EXPECT_EQ(EncryptionHeaderToHex(text, bytes.data(), 1024), 64);
    ASSERT_EQ(text.size(), 134u);
    EXPECT_EQ(text.substr(0, 8), "010040AB");
    EXPECT_EQ(text.substr(130), "00CD");
    set(1, 16384);
    EXPECT_EQ(EncryptionHeaderToHex(text, bytes.data(), 16386), -4);
    EXPECT_EQ(EncryptionHeaderToHex(text, bytes.data(), 16387), 16384);
}

TEST(EncryptedStream, ReaderRefusesHeadersOutsideItsLimits) {
    TempDir dir;
    const Bytes key = TestKey(7);
    const Bytes good = Header("file.txt", key);
    const auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
    const struct {
        // Literals with zero bytes are given an explicit length, as a plain conversion would stop
        // at the first zero. The rows for n above 16384 and below 64 hold all the bytes they
        // promise, so they are refused for the number and not for being cut short.
        std::string file;
        const char* what;
    } cases[] = {
        {"", "empty file"},
        {std::string("\x01\x00", 2), "prefix cut short"},
        {std::string("\x02\x00\x40", 3) + text(good).substr(3), "other format"},
        {std::string("\x01\x00\x00", 3), "n of 0"},
        {std::string("\x01\x40\x01", 3) + std::string(16385, '\0'), "n above 16384"},
        {text(good).substr(0, good.size() - 1), "block cut short"},
        {std::string("\x01\x00\x20", 3) + text(good).substr(3, 32), "n below 64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(dir / "f", c.file);
        CLocalStream source;
        ASSERT_TRUE(source.Open(dir / "f"));
        CEncryptedStream decrypt(false, key.data());
        decrypt.SetInner(&source);
        std::string name;
        EXPECT_FALSE(decrypt.ReadEncryptionHeader(name));
    }
    WriteFile(dir / "f", text(good));
    CLocalStream source;
    ASSERT_TRUE(source.Open(dir / "f"));
    CEncryptedStream decrypt(false, key.data());
    decrypt.SetInner(&source);
    std::string name;
    ASSERT_TRUE(decrypt.ReadEncryptionHeader(name));
    EXPECT_EQ(name, "file.txt");
    // A folder's "index" record is the header alone. Read as a file it was
    // cut short: every file has at least one chunk after its header.
    std::string rest;
    EXPECT_EQ(ReadAll(decrypt, &rest), ReadOutcome::Failed);
    EXPECT_EQ(rest, "");
}

TEST(EncryptedStream, RefusesChunkSizesBelow128) {
    TempDir dir;
    WriteFile(dir / "f", "data");
    const Bytes key = TestKey(8);
    CLocalStream source;
    ASSERT_TRUE(source.Open(dir / "f"));
    CEncryptedStream encrypt(true, key.data());
    encrypt.SetName("f");
    encrypt.SetInner(&source);
    // The setter returns nothing to test here; Read is what refuses 127. The refusal uses up
    // nothing: once the size is put right, the header and the data still come out.
    encrypt.SetBufferSize(127);
    std::vector<char> buffer(128);
    int length = 0;
    EXPECT_FALSE(encrypt.Read(buffer.data(), &length));
    encrypt.SetBufferSize(128);
    EXPECT_TRUE(encrypt.Read(buffer.data(), &length));
    // The header comes alone in the first read, 3 + 32 + 32 bytes. The second gives the chunk: a
    // head of 6, a vector, and four data bytes padded to 32, 70 in all.
    EXPECT_EQ(length, 35 + 32);
    EXPECT_TRUE(encrypt.Read(buffer.data(), &length));
    EXPECT_EQ(length, 6 + 32 + 32);
}

// Header, chunk lengths and the estimate for a table of name and data sizes.
TEST(EncryptedFormat, ChunkLengthsMatchTheEstimate) {
    TempDir dir;
    const Bytes key = TestKey(9);
    const int64_t full = kCloudChunkPlaintext;  // 1048480
    // Sizes on both sides of the cipher block and of the chunk limit. 3 << 20 is three full chunks
    // and 288 bytes, so it ends in a chunk of 6 + 32 + 288 = 326.
    const int64_t sizes[] = {0, 1, 31, 32, 33, full - 1, full, full + 1, 2 * full, 2 * full + 100, 3 << 20};
    const struct {
        std::string name;
        bool namesInClear;
    } names[] = {{"a", false}, {std::string(27, 'b'), false}, {"c", true}};
    for (int64_t size : sizes) {
        WriteFile(dir / "plain", RandomBytes(static_cast<size_t>(size), static_cast<uint64_t>(size)));
        std::vector<int> chunks;
        for (int64_t left = size; left > 0; left -= full) {
            const int64_t n = std::min(left, full);
            chunks.push_back(6 + 32 + static_cast<int>(RoundUp32(static_cast<size_t>(n))));
        }
        // This also holds for size 0, whose whole body is six bytes. At full - 1 it does not
        // apply: that chunk is short by its data length, which already marks the end, though
        // padding makes it as long as a full one.
        if (size % full == 0) chunks.push_back(6);  // the read that finds the end
        for (const auto& nm : names) {
            SCOPED_TRACE(testing::Message() << "size " << size << " name " << nm.name.size() << " clear "
                                            << nm.namesInClear);
            STREAMCHAINOPTIONS options;
            options.key = key.data();
            options.name = nm.name;
            options.namesInClear = nm.namesInClear;
            options.bufferSize = kCloudChainBufferSize;
            CLocalStream source;
            ASSERT_TRUE(source.Open(dir / "plain"));
            CStreamChain chain;
            CGenericStream& top = chain.BuildUpload(source, options);
            std::string sealed;
            std::vector<int> lengths;
            ASSERT_EQ(ReadAll(top, &sealed, &lengths), ReadOutcome::Finished);
            std::vector<int> expected = chunks;
            // 35 is the prefix and the vector. The 27-byte name gives 35 + 64 = 99. With names in
            // clear the stream starts at the first chunk.
            if (!nm.namesInClear) expected.insert(expected.begin(), 35 + static_cast<int>(RoundUp32(nm.name.size() + 6)));
            EXPECT_EQ(lengths, expected);
            ASSERT_NE(chain.Encryption(), nullptr);
            EXPECT_EQ(chain.Encryption()->EstimateEncryptedSize(size, !nm.namesInClear),
                      static_cast<int64_t>(sealed.size()));
        }
    }
    // The figures the drives rely on.
    CEncryptedStream stream(true, key.data());
    EXPECT_EQ(stream.EstimateEncryptedSize(0, true), 6);  // no name set: no header counted
    EXPECT_EQ(stream.EstimateEncryptedSize(1, false), 70);
    EXPECT_EQ(stream.EstimateEncryptedSize(full - 1, false), 1048518);
    EXPECT_EQ(stream.EstimateEncryptedSize(full + 1, false), 1048512 + 76);
    stream.SetName(std::string(26, 'n'));
    EXPECT_EQ(stream.EstimateEncryptedSize(0, true), 6 + 67);
    EXPECT_EQ(stream.EstimateEncryptedSize(0, false), 6);
    // 5 TiB fills 5243360 chunks and leaves 46080 bytes, a multiple of 32. That is 5243361 chunks
    // with 38 bytes each of head and vector, or 199247718 bytes on top.
    EXPECT_EQ(stream.EstimateEncryptedSize(int64_t{5} << 40, false), int64_t{5497757386598});  // 64-bit sizes
}

TEST(EncryptedFormat, LocalChainsCarry65440BytesPerChunk) {
    TempDir dir;
    const Bytes key = TestKey(10);
    // At 65440 the chunk is exactly full, so a 6-byte closing chunk follows. The one byte more
    // goes into a second chunk of 6 + 32 + 32 = 70, which is short and closes the file by itself.
    for (int64_t size : {65440, 65441}) {
        WriteFile(dir / "plain", RandomBytes(static_cast<size_t>(size), 1));
        STREAMCHAINOPTIONS options;
        options.key = key.data();
        options.namesInClear = true;
        options.bufferSize = kLocalChainBufferSize;
        CLocalStream source;
        ASSERT_TRUE(source.Open(dir / "plain"));
        CStreamChain chain;
        std::vector<int> lengths;
        ASSERT_EQ(ReadAll(chain.BuildUpload(source, options), nullptr, &lengths), ReadOutcome::Finished);
        EXPECT_EQ(lengths, (std::vector<int>{65478, size == 65440 ? 6 : 70}));
    }
}

// A source that tells its end with its last bytes (a remote file, say)
// still gets a closing short chunk after a full one, and a reader refuses a
// file whose last chunk is full.
TEST(EncryptedFormat, AFileThatFillsItsLastChunkEndsWithAnEmptyOne) {
    TempDir dir;
    const Bytes key = TestKey(11);
    for (const int bufferSize : {kLocalChainBufferSize, kCloudChainBufferSize}) {
        // The plaintext that one chunk carries for this buffer size. The data below is an exact
        // multiple of it, the case where the last data chunk cannot show the end.
        const int full = EncryptInnerSize(bufferSize);
        const int fullChunk = 6 + 32 + full;
        for (const int chunks : {1, 2}) {
            SCOPED_TRACE(testing::Message() << "buffer " << bufferSize << " chunks " << chunks);
            const std::string data = RandomBytes(static_cast<size_t>(full) * static_cast<size_t>(chunks), 5);
            FakeRemoteFile remote(data);
            remote.endWithLastBytes = true;
            COnlineStream source(&remote, "/f");
            STREAMCHAINOPTIONS options;
            options.key = key.data();
            options.name = "f";
            options.bufferSize = bufferSize;
            CStreamChain chain;
            std::string sealed;
            std::vector<int> lengths;
            ASSERT_EQ(ReadAll(chain.BuildUpload(source, options), &sealed, &lengths), ReadOutcome::Finished);
            // Header for a one-letter name, the full chunks, then the closing one: 67, 65478,
            // 65478, 6 for two local chunks.
            std::vector<int> expected(static_cast<size_t>(chunks), fullChunk);
            expected.insert(expected.begin(), 67);
            expected.push_back(6);
            EXPECT_EQ(lengths, expected);
            EXPECT_EQ(sealed.substr(sealed.size() - 6), std::string(6, '\0'));

            WriteFile(dir / "sealed", sealed);
            CLocalStream back;
            ASSERT_TRUE(back.Open(dir / "sealed"));
            CStreamChain download;
            std::string plain;
            ASSERT_EQ(ReadAll(download.BuildDownload(back, options), &plain), ReadOutcome::Finished);
            EXPECT_TRUE(plain == data);

            // Without the empty chunk the file reads as cut short.
            WriteFile(dir / "sealed", sealed.substr(0, sealed.size() - 6));
            CLocalStream cut;
            ASSERT_TRUE(cut.Open(dir / "sealed"));
            CStreamChain refused;
            // What remains is whole chunks, but none of them is short. The reader must report
            // failure here, or a file cut at a chunk border would pass for a complete one.
            EXPECT_EQ(ReadAll(refused.BuildDownload(cut, options), nullptr), ReadOutcome::Failed);
        }
    }
}

TEST(EncryptedFormat, WholeFilePinnedByteForByte) {
    TempDir dir;
    const std::string data = "The quick brown fox jumps over the lazy dog.\n";
    WriteFile(dir / "notes.txt", data);
    const Bytes key = TestKey(0xA0);
    // Both vectors, the header's and the chunk's, become 00 to 1F, which makes the output the same
    // on each run.
    ScopedRandomSource pinned(CountingBytes);
    STREAMCHAINOPTIONS options;
    options.key = key.data();
    options.name = "notes.txt";
    options.bufferSize = kLocalChainBufferSize;
    CLocalStream source;
    ASSERT_TRUE(source.Open(dir / "notes.txt"));
    CStreamChain chain;
    std::string sealed;
    ASSERT_EQ(ReadAll(chain.BuildUpload(source, options), &sealed), ReadOutcome::Finished);

    // The same file built from the format with an independent cipher and digest.
    Bytes vector(32);
    for (int i = 0; i < 32; ++i) vector[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    Bytes expected = {0x01, 0x00, 0x40};
    expected.insert(expected.end(), vector.begin(), vector.end());
    const Bytes headerPlain = HeaderPlaintext(32, 9, "notes.txt");
    const Bytes headerCipher = mcryptref::Crypt(true, "cbc", key, vector, headerPlain);
    expected.insert(expected.end(), headerCipher.begin(), headerCipher.end());
    // Two numbers of three bytes each, high byte first: 0x60 = 96 for vector and ciphertext, 0x2D
    // = 45 for the data before padding.
    const Bytes chunkHead = {0x00, 0x00, 0x60, 0x00, 0x00, 0x2D};
    expected.insert(expected.end(), chunkHead.begin(), chunkHead.end());
    expected.insert(expected.end(), vector.begin(), vector.end());
    Bytes padded(data.begin(), data.end());
    // 45 bytes rounded up to 64. The 19 zeros are encrypted too, and the 45 in the head is how a
    // reader knows to drop them.
    padded.resize(64, 0);
    const Bytes chunkCipher = mcryptref::Crypt(true, "cbc", key, vector, padded);
    expected.insert(expected.end(), chunkCipher.begin(), chunkCipher.end());
    EXPECT_EQ(BytesToHexString(sealed.data(), sealed.size()), BytesToHexString(expected.data(), expected.size()));

    // Header (format, n = 64, vector, ciphertext), then the one chunk (C = 96,
    // N = 45, vector, ciphertext); the file ends there.
    const char* const kPinned =
        "010040000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1FB7B725592B644F4B42F6996AD1"
        "0C0AF6B3A7ECBC6BCB8128767376F75FB470F900006000002D000102030405060708090A0B0C0D0E0F10111213141516"
        "1718191A1B1C1D1E1FF8F881631036700D537C6F1D01516F5E3347F6D0A1E093EF1856A20B8EF05B30ECC2946C3E9431"
        "8A2306917748DA42F370E519B6A174636CC88782934FF25870";
    // The comparison above rests on the reference cipher and the helpers here; this literal does
    // not, so a change that altered both sides alike would still be caught. It covers 3 + 64 + 6 +
    // 96 = 169 bytes.
    EXPECT_EQ(BytesToHexString(sealed.data(), sealed.size()), kPinned);

    // And it reads back.
    WriteFile(dir / "sealed", sealed);
    CLocalStream back;
    ASSERT_TRUE(back.Open(dir / "sealed"));
    CStreamChain download;
    std::string plain;
    ASSERT_EQ(ReadAll(download.BuildDownload(back, options), &plain), ReadOutcome::Finished);
    EXPECT_EQ(plain, data);
}
