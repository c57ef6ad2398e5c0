// The stream chains: chunk sizes, sources (local files, files inside a
// snapshot, remote files) and compression.
#include "StreamChainTestSupport.h"

using namespace streamchaintest;

// --- chunk sizes -----------------------------------------------------------

TEST(StreamChunkSizes, TableOfInnerSizes) {
    EXPECT_EQ(EncryptInnerSize(1048576), 1048480);
    EXPECT_EQ(EncryptInnerSize(65536), 65440);
    EXPECT_EQ(CompressInnerSize(1048480), 1047415);
    EXPECT_EQ(CompressInnerSize(1048576), 1047511);
    EXPECT_EQ(CompressInnerSize(65440), 65358);
    EXPECT_EQ(CompressInnerSize(65536), 65454);
    EXPECT_EQ(InflateInnerSize(1048576), 1048576);
}

TEST(StreamChunkSizes, SettingTheOutermostSizeReachesEveryStream) {
    const auto key = TestKey(1);
    CLocalStream source;
    CCompressedStream compress(true);
    CEncryptedStream encrypt(true, key.data());
    compress.SetInner(&source);
    encrypt.SetInner(&compress);
    EXPECT_EQ(source.GetBufferSize(), 0x10000);
    encrypt.SetBufferSize(4096);
    EXPECT_EQ(encrypt.GetBufferSize(), 4096);
    EXPECT_EQ(compress.GetBufferSize(), 4096);
    EXPECT_EQ(source.GetBufferSize(), 4096);
}

TEST(StreamChunkSizes, UploadChainsAskTheirSourceForTheTableSizes) {
    TempDir dir;
    WriteFile(dir / "plain", TextBytes(300000, 1));
    const auto key = TestKey(1);
    struct Case {
        bool compress;
        bool encrypt;
        int buffer;
        int sourceRequest;
    } cases[] = {
        {true, true, kCloudChainBufferSize, 1047415}, {true, false, kCloudChainBufferSize, 1047511},
        {false, true, kCloudChainBufferSize, 1048480}, {true, true, kLocalChainBufferSize, 65358},
        {true, false, kLocalChainBufferSize, 65454},   {false, true, kLocalChainBufferSize, 65440},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "compress " << c.compress << " encrypt " << c.encrypt << " buffer "
                                        << c.buffer);
        CLocalStream source;
        ASSERT_TRUE(source.Open(dir / "plain"));
        CRecordingStream recorder;
        recorder.SetInner(&source);
        CStreamChain chain;
        ASSERT_EQ(ReadAll(chain.BuildUpload(recorder, Options(c.compress, c.encrypt ? &key : nullptr, c.buffer)),
                          nullptr),
                  ReadOutcome::Finished);
        ASSERT_FALSE(recorder.requests.empty());
        EXPECT_EQ(std::set<int>(recorder.requests.begin(), recorder.requests.end()), std::set<int>{c.sourceRequest});
    }
}

TEST(StreamChunkSizes, DecryptionReadsRawPiecesAndInflationAsksForItsOwnSize) {
    TempDir dir;
    WriteFile(dir / "plain", TextBytes(5000, 1));
    const auto key = TestKey(1);
    const Sealed sealed = Upload(dir / "plain", Options(false, &key, kLocalChainBufferSize));
    WriteFile(dir / "sealed", sealed.bytes);
    const Sealed zipped = Upload(dir / "plain", Options(true, nullptr, kLocalChainBufferSize));
    WriteFile(dir / "zipped", zipped.bytes);
    {
        CLocalStream source;
        ASSERT_TRUE(source.Open(dir / "sealed"));
        CRecordingStream recorder;
        recorder.SetInner(&source);
        CStreamChain chain;
        ASSERT_EQ(ReadAll(chain.BuildDownload(recorder, Options(false, &key, kLocalChainBufferSize)), nullptr),
                  ReadOutcome::Finished);
        // The header's 3 bytes and block, one chunk's head and ciphertext, the end.
        const int headerBlock = sealed.lengths[0] - 3, cipher = sealed.lengths[1] - 6;
        EXPECT_EQ(recorder.requests, (std::vector<int>{3, headerBlock, 6, cipher, 6}));
    }
    {
        CLocalStream source;
        ASSERT_TRUE(source.Open(dir / "zipped"));
        CRecordingStream recorder;
        recorder.SetInner(&source);
        CStreamChain chain;
        ASSERT_EQ(ReadAll(chain.BuildDownload(recorder, Options(true, nullptr, kLocalChainBufferSize)), nullptr),
                  ReadOutcome::Finished);
        EXPECT_EQ(recorder.requests, std::vector<int>{kLocalChainBufferSize});
    }
}

// --- local files -----------------------------------------------------------

TEST(LocalStream, RefusesWhatIsNotARegularFileWithoutBlocking) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // A listening socket file.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string socketPath = dir / "socket";
    ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);

    for (const std::string& path : {dir / "fifo", socketPath, std::string("/dev/null"), dir / "folder",
                                    dir / "missing", std::string()}) {
        SCOPED_TRACE(path);
        CLocalStream stream;
        EXPECT_FALSE(stream.Open(path));
        EXPECT_FALSE(stream.IsEOF());
        char byte;
        int length = 1;
        EXPECT_FALSE(stream.ReadRaw(&byte, &length));
    }
    ::close(sock);
}

TEST(LocalStream, ReadsFillTheirRequestAndAnExactEndTakesOneMoreRead) {
    TempDir dir;
    const std::string data = RandomBytes(200000, 3);
    WriteFile(dir / "f", data);
    CLocalStream stream;
    EXPECT_FALSE(stream.IsEOF());
    ASSERT_TRUE(stream.Open(dir / "f"));
    std::string buffer(200000, '\0');
    int length = 150000;  // more than one 64 KiB piece
    ASSERT_TRUE(stream.ReadRaw(buffer.data(), &length));
    EXPECT_EQ(length, 150000);
    EXPECT_FALSE(stream.IsEOF());
    length = 50000;  // exactly the rest
    ASSERT_TRUE(stream.ReadRaw(buffer.data() + 150000, &length));
    EXPECT_EQ(length, 50000);
    EXPECT_FALSE(stream.IsEOF());
    EXPECT_EQ(buffer, data);
    length = 10;
    ASSERT_TRUE(stream.ReadRaw(buffer.data(), &length));
    EXPECT_EQ(length, 0);
    EXPECT_TRUE(stream.IsEOF());
    EXPECT_EQ(stream.GetBytesRead(), 200000);

    // Opening again starts over.
    ASSERT_TRUE(stream.Open(dir / "f"));
    EXPECT_FALSE(stream.IsEOF());
    EXPECT_EQ(stream.GetBytesRead(), 0);
    length = 300000;
    std::string again(300000, '\0');
    ASSERT_TRUE(stream.ReadRaw(again.data(), &length));
    EXPECT_EQ(length, 200000);
    EXPECT_TRUE(stream.IsEOF());
}

// --- files inside a snapshot -----------------------------------------------

TEST(VssLocalStream, ShortSnapshotReadsGiveTheSameFileAsALocalRead) {
    TempDir dir;
    WriteFile(dir / "f", Mixed(200000, 150000));
    const auto key = TestKey(5);
    const STREAMCHAINOPTIONS options = Options(true, &key, kLocalChainBufferSize);
    std::string expected;
    {
        ScopedRandomSource pinned(SeededRandom(77));
        expected = Upload(dir / "f", options).bytes;
    }
    for (int piece : {7, 4096, 65535}) {
        SCOPED_TRACE(piece);
        CBackupVss vss;
        vss.maxPiece = piece;
        CSnapshotFunctions engine;
        testsupport::UseFakeSnapshot(engine, vss);
        ScopedRandomSource pinned(SeededRandom(77));
        CVssLocalStream source(&engine);
        EXPECT_FALSE(source.IsEOF());
        ASSERT_TRUE(source.Open(dir / "f"));
        EXPECT_EQ(vss.opens, 1);
        CStreamChain chain;
        std::string sealed;
        ASSERT_EQ(ReadAll(chain.BuildUpload(source, options), &sealed), ReadOutcome::Finished);
        EXPECT_TRUE(sealed == expected);
        EXPECT_EQ(source.GetBytesRead(), 350000);
        EXPECT_GT(vss.reads, 350000 / piece);
    }
}

TEST(VssLocalStream, FailuresOfTheSnapshotFunctionsFailTheRead) {
    TempDir dir;
    WriteFile(dir / "f", RandomBytes(100000, 4));
    CBackupVss vss;
    CSnapshotFunctions engine;
    testsupport::UseFakeSnapshot(engine, vss);
    char buffer[100];
    {
        // No file open: the engine's read refuses.
        CVssLocalStream stream(&engine);
        int length = 100;
        EXPECT_FALSE(stream.ReadRaw(buffer, &length));
        EXPECT_FALSE(stream.IsEOF());
    }
    {
        vss.failOpen = true;
        CVssLocalStream stream(&engine);
        EXPECT_FALSE(stream.Open(dir / "f"));
        vss.failOpen = false;
        EXPECT_TRUE(stream.Open(dir / "f"));
    }
    {
        CVssLocalStream stream;  // no engine
        EXPECT_FALSE(stream.Open(dir / "f"));
        int length = 100;
        EXPECT_FALSE(stream.ReadRaw(buffer, &length));
    }
    {
        vss.reads = 0;
        vss.failRead = 3;
        vss.maxPiece = 1000;
        CVssLocalStream stream(&engine);
        ASSERT_TRUE(stream.Open(dir / "f"));
        stream.SetBufferSize(kLocalChainBufferSize);
        EXPECT_EQ(ReadAll(stream, nullptr), ReadOutcome::Failed);
    }
}

TEST(VssLocalStream, ResumesFromAnOffset) {
    TempDir dir;
    const std::string data = RandomBytes(100000, 4);
    WriteFile(dir / "f", data);
    CBackupVss vss;
    CSnapshotFunctions engine;
    testsupport::UseFakeSnapshot(engine, vss);
    CVssLocalStream stream(&engine);
    EXPECT_FALSE(stream.SetFilePointer(0));  // nothing open yet
    ASSERT_TRUE(stream.Open(dir / "f"));
    EXPECT_FALSE(stream.SetFilePointer(-1));
    ASSERT_TRUE(stream.SetFilePointer(12345));
    EXPECT_EQ(stream.GetBytesRead(), 12345);
    std::string rest;
    ASSERT_EQ(ReadAll(stream, &rest), ReadOutcome::Finished);
    EXPECT_TRUE(rest == data.substr(12345));
    EXPECT_EQ(stream.GetBytesRead(), 100000);
}

TEST(VssLocalStream, HeldStreamLockKeepsReadsOut) {
    TempDir dir;
    WriteFile(dir / "f", RandomBytes(1000, 4));
    CBackupVss vss;
    CSnapshotFunctions engine;
    testsupport::UseFakeSnapshot(engine, vss);
    CVssLocalStream stream(&engine);
    ASSERT_TRUE(stream.Open(dir / "f"));
    std::atomic<bool> done{false};
    std::thread reader;
    {
        CStreamLock lock(stream);
        reader = std::thread([&] {
            char buffer[1000];
            int length = 1000;
            stream.ReadRaw(buffer, &length);
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(done.load());
        EXPECT_EQ(vss.reads, 0);
    }
    reader.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(vss.reads, 1);
}

// --- remote files ----------------------------------------------------------

TEST(OnlineStream, ReadsRangesUntilFullOrTheEnd) {
    const std::string content = RandomBytes(150000, 9);
    for (bool endWithLastBytes : {true, false}) {
        for (int piece : {0, 333, 65536}) {
            SCOPED_TRACE(testing::Message() << "end with last bytes " << endWithLastBytes << " piece " << piece);
            FakeRemoteFile remote(content);
            remote.maxPiece = piece;
            remote.endWithLastBytes = endWithLastBytes;
            COnlineStream stream(&remote, "/Device/User/Profile/file.bin");
            std::string back;
            std::vector<int> lengths;
            ASSERT_EQ(ReadAll(stream, &back, &lengths), ReadOutcome::Finished);
            EXPECT_TRUE(back == content);
            EXPECT_EQ(stream.GetBytesReceived(), 150000);
            EXPECT_EQ(remote.lastPath, "/Device/User/Profile/file.bin");
            // Every chunk but the last is full.
            for (size_t i = 0; i + 1 < lengths.size(); ++i) EXPECT_EQ(lengths[i], 0x10000);
        }
    }
}

TEST(OnlineStream, ZeroBytesAskedNeverReachesTheDrive) {
    FakeRemoteFile remote("abc");
    COnlineStream stream(&remote, "/x");
    char byte;
    int length = 0;
    ASSERT_TRUE(stream.ReadRaw(&byte, &length));
    EXPECT_EQ(length, 0);
    EXPECT_EQ(remote.calls, 0);
    EXPECT_FALSE(stream.IsEOF());
}

TEST(OnlineStream, ADriveThatAnswersNothingOrTooMuchFailsTheRead) {
    {
        FakeRemoteFile remote(RandomBytes(1000, 1));
        remote.stallAtEnd = true;
        COnlineStream stream(&remote, "/x");
        EXPECT_EQ(ReadAll(stream, nullptr), ReadOutcome::Failed);
    }
    {
        FakeRemoteFile remote(RandomBytes(1000, 1));
        remote.maxPiece = 100;
        remote.overAnswer = 1;
        COnlineStream stream(&remote, "/x");
        EXPECT_EQ(ReadAll(stream, nullptr), ReadOutcome::Failed);
    }
    {
        COnlineStream stream;  // no drive
        char byte;
        int length = 1;
        EXPECT_FALSE(stream.ReadRaw(&byte, &length));
    }
}

TEST(OnlineStream, DownloadChainRestoresAnUploadedFile) {
    TempDir dir;
    const std::string data = Mixed(400000, 300000);
    WriteFile(dir / "f", data);
    const auto key = TestKey(3);
    const STREAMCHAINOPTIONS options = Options(true, &key, kCloudChainBufferSize);
    FakeRemoteFile remote(Upload(dir / "f", options).bytes);
    remote.maxPiece = 4099;
    remote.endWithLastBytes = false;
    COnlineStream source(&remote, "/f");
    CStreamChain chain;
    std::string back;
    ASSERT_EQ(ReadAll(chain.BuildDownload(source, options), &back), ReadOutcome::Finished);
    EXPECT_TRUE(back == data);
}

// --- compression -----------------------------------------------------------

TEST(CompressedStream, OneGzipMemberWithASyncFlushPointAfterEveryChunk) {
    TempDir dir;
    const std::string data = Mixed(200000, 100000);
    WriteFile(dir / "f", data);
    const Sealed zipped = Upload(dir / "f", Options(true, nullptr, kLocalChainBufferSize));
    ASSERT_GE(zipped.lengths.size(), 5u);
    // Header: no file name, no time, maximum compression, made on Unix.
    EXPECT_EQ(BytesToHexString(zipped.bytes.data(), 10), "1F8B0800000000000203");
    size_t at = 0;
    for (size_t i = 0; i + 1 < zipped.lengths.size(); ++i) {
        at += static_cast<size_t>(zipped.lengths[i]);
        EXPECT_EQ(zipped.bytes.substr(at - 4, 4), std::string("\x00\x00\xFF\xFF", 4)) << "chunk " << i;
    }
    std::string back;
    ASSERT_TRUE(Gunzip(zipped.bytes, back));
    EXPECT_TRUE(back == data);
}

TEST(CompressedStream, EmptyFilesAndExactMultiples) {
    TempDir dir;
    WriteFile(dir / "empty", "");
    {
        // Compressed: one chunk holding an empty gzip member.
        const Sealed zipped = Upload(dir / "empty", Options(true, nullptr, kLocalChainBufferSize));
        EXPECT_EQ(zipped.lengths, std::vector<int>{20});
        std::string back = "x";
        EXPECT_TRUE(Gunzip(zipped.bytes, back));
        EXPECT_EQ(back, "");
    }
    {
        // Raw: the first read gives nothing and ends the stream.
        const Sealed raw = Upload(dir / "empty", Options(false, nullptr, kLocalChainBufferSize));
        EXPECT_EQ(raw.lengths, std::vector<int>{0});
    }
    {
        // A whole source chunk: one more read of nothing carries the end and the trailer.
        const std::string data = RandomBytes(CompressInnerSize(kLocalChainBufferSize), 6);
        WriteFile(dir / "exact", data);
        const Sealed zipped = Upload(dir / "exact", Options(true, nullptr, kLocalChainBufferSize));
        ASSERT_EQ(zipped.lengths.size(), 2u);
        EXPECT_LT(zipped.lengths[1], 16);
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
        const uint32_t size = static_cast<uint32_t>(data.size());
        std::string trailer(8, '\0');
        for (int i = 0; i < 4; ++i) {
            trailer[static_cast<size_t>(i)] = static_cast<char>((crc >> (8 * i)) & 0xFF);
            trailer[static_cast<size_t>(4 + i)] = static_cast<char>((size >> (8 * i)) & 0xFF);
        }
        EXPECT_EQ(zipped.bytes.substr(zipped.bytes.size() - 8), trailer);
    }
}

TEST(CompressedStream, ZlibModeMakesEveryChunkACompleteStream) {
    TempDir dir;
    const std::string data = TextBytes(200000, 2);
    WriteFile(dir / "f", data);
    CLocalStream source;
    ASSERT_TRUE(source.Open(dir / "f"));
    CCompressedStream compress(true, false);
    compress.SetInner(&source);
    compress.SetBufferSize(kLocalChainBufferSize);
    std::string all;
    std::vector<int> lengths;
    ASSERT_EQ(ReadAll(compress, &all, &lengths), ReadOutcome::Finished);
    ASSERT_GE(lengths.size(), 4u);
    std::string back;
    size_t at = 0;
    for (int length : lengths) {
        std::vector<Bytef> out(kLocalChainBufferSize);
        uLongf outLength = out.size();
        ASSERT_EQ(uncompress(out.data(), &outLength, reinterpret_cast<const Bytef*>(all.data() + at),
                             static_cast<uLong>(length)),
                  Z_OK);
        back.append(reinterpret_cast<const char*>(out.data()), outLength);
        at += static_cast<size_t>(length);
    }
    EXPECT_TRUE(back == data);
}

TEST(CompressedStream, InflatingIntoFullBuffersUsesTheInputItHolds) {
    TempDir dir;
    const std::string data(3 << 20, '\0');
    WriteFile(dir / "zeros", data);
    const Sealed zipped = Upload(dir / "zeros", Options(true, nullptr, kLocalChainBufferSize));
    WriteFile(dir / "zipped", zipped.bytes);
    CLocalStream source;
    ASSERT_TRUE(source.Open(dir / "zipped"));
    CRecordingStream recorder;
    recorder.SetInner(&source);
    CCompressedStream inflate(false);
    inflate.SetInner(&recorder);
    inflate.SetBufferSize(kLocalChainBufferSize);
    std::string back;
    std::vector<int> lengths;
    ASSERT_EQ(ReadAll(inflate, &back, &lengths), ReadOutcome::Finished);
    EXPECT_TRUE(back == data);
    // 48 full chunks out of input that needs a single read.
    EXPECT_GE(lengths.size(), 48u);
    EXPECT_EQ(recorder.requests.size(), static_cast<size_t>((zipped.bytes.size() + 65535) / 65536));
}
