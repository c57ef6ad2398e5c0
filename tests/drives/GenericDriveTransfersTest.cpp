// The shared transfer loops over a drive whose service is a map in memory:
// chunking, the owner's questions, resume offsets, declared totals and the
// download's temporary file.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "DriveTestSupport.h"
#include "cloud/RestClient.h"
#include "core/Configuration.h"
#include "core/EncryptedStream.h"
#include "drives/GenericDrive.h"
#include "support/FakeSnapshot.h"
#include "support/Gunzip.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using drivetest::TestData;
using drivetest::TestKey;
using testsupport::ReadFile;
using testsupport::WriteFile;

class NoClient : public CRestClientBase {
public:
    NoClient() : CRestClientBase(kDropboxRestPolicy) { m_strAccessToken = u"token"; }
    bool OAuth(const std::u16string&, std::u16string&, std::u16string&) override { return true; }
    bool AccountInfo() override { return false; }
};

struct ChunkCall {
    int64_t offset;
    std::string bytes;
    bool last;
    int fileTime;
};

// A service in memory: chunks are appended to the session in hand, the
// last one commits it; ranged reads come from the committed files.
class MemoryDrive : public CGenericDrive {
public:
    MemoryDrive() { AttachRestClient(client); }

    bool CheckRemoteChanges(const std::string&, bool& changed) override { return !(changed = false); }
    bool CreateDirectory(const std::string&, std::string_view) override { return false; }
    bool CreateFolder(const std::string&) override { return false; }
    bool ListDirectory(const std::string&, DriveItemList&, int, bool) override { return false; }
    bool MoveFile(const std::string&, const std::string&) override { return false; }
    bool RenameDirectory(const std::string&, const std::string&) override { return false; }
    bool DeleteDirectory(const std::string&, int) override { return false; }
    bool ItemExists(const std::string&, bool&, bool) override { return false; }
    bool IsDirectoryEmpty(const std::string&, bool&, bool) override { return false; }
    std::string GetChanges(const std::string&, const std::string&) override { return {}; }
    bool MoveDirectory(const std::string&, const std::string&) override { return false; }
    bool RenameFile(const std::string&, const std::string&) override { return false; }
    bool DeleteFile(const std::string&, int) override { return false; }
    bool GetItemInfo(const std::string& path, int, DRIVEITEM& item, bool, bool) override {
        item = DRIVEITEM{};
        auto it = files.find(path);
        if (it == files.end()) {
            m_nLastError = eDriveNotFound;
            return false;
        }
        item.name = item.realname = path.substr(path.rfind('/') + 1);
        item.filesize = static_cast<int64_t>(it->second.size());
        item.modifytime = 1234;
        return true;
    }
    bool GetQuota(int&, int&, bool) override { return false; }

    bool DownloadRange(const std::string& path, int64_t offset, void* buffer, int* length, bool* eof) override {
        ++ranges;
        if (failRangeAt >= 0 && offset >= failRangeAt) {
            m_nLastError = rangeError;
            return false;
        }
        auto it = files.find(path);
        if (it == files.end()) {
            m_nLastError = eDriveNotFound;
            return false;
        }
        const std::string& f = it->second;
        const int64_t size = static_cast<int64_t>(f.size());
        const int64_t n = offset >= size ? 0 : std::min<int64_t>(*length, size - offset);
        if (n > 0) memcpy(buffer, f.data() + offset, static_cast<size_t>(n));
        *length = static_cast<int>(n);
        *eof = offset + n >= size;
        return true;
    }
    bool _UploadFileChunk(const std::string& path, int64_t offset, const void* data, int size, bool last,
                          int fileTime, bool, int64_t) override {
        m_nLastError = eDriveOK;
        calls.push_back({offset, std::string(static_cast<const char*>(data), static_cast<size_t>(size)), last,
                         fileTime});
        if (!failures.empty()) {
            const int outcome = failures.front();
            failures.pop_front();
            if (outcome != 1) {  // 1 lets the call through
                m_nLastError = outcome;
                return false;
            }
        }
        if (offset != static_cast<int64_t>(session.size())) return false;
        session.append(static_cast<const char*>(data), static_cast<size_t>(size));
        if (last) {
            files[path] = session;
            session.clear();
        }
        return true;
    }
    const char* TransferStatusFunction() const override { return "CMemoryDrive::_onTransferStatus"; }
    bool DeclaresUploadTotal() const override { return declares; }
    bool BeginUploadSession(const std::string&, int64_t total) override {
        ++sessions;
        totals.push_back(total);
        session.clear();
        return true;
    }

    NoClient client;
    std::map<std::string, std::string> files;
    std::string session;
    std::vector<ChunkCall> calls;
    std::deque<int> failures;  // errors of the next chunk calls
    std::vector<int64_t> totals;
    int sessions = 0;
    int ranges = 0;
    bool declares = false;
    int64_t failRangeAt = -1;
    int rangeError = eDriveNetwork;
};

struct Owner {
    std::vector<std::pair<int, int64_t>> seen;
    std::function<int(int code, int64_t value, int count)> answer;
    static int Callback(int code, unsigned lo, int hi, void* context) {
        auto* self = static_cast<Owner*>(context);
        self->seen.emplace_back(code, JoinDriveValue(lo, hi));
        int count = 0;
        for (const auto& s : self->seen) count += s.first == code;
        return self->answer ? self->answer(code, JoinDriveValue(lo, hi), count) : 0;
    }
    void Attach(CGenericDrive& drive) {
        drive.m_pfnCallback = &Owner::Callback;
        drive.m_pCallbackContext = this;
    }
    std::vector<int64_t> Positions() const {
        std::vector<int64_t> out;
        for (const auto& s : seen)
            if (s.first == eDriveTransferPosition) out.push_back(s.second);
        return out;
    }
};

constexpr int kChunk = CGenericDrive::kTransferChunkSize;
constexpr int kPass = 1;

class Transfers : public ::testing::Test {
protected:
    void SetUp() override { g_strInternalStorageLocation = m_data.path(); }
    void TearDown() override { g_strInternalStorageLocation.clear(); }
    std::string Local(const std::string& name) { return m_local / name; }
    std::vector<std::string> DataFolderNames() {
        std::vector<std::string> names;
        if (DIR* d = opendir(m_data.path().c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }
    std::vector<std::string> LocalNames() {
        std::vector<std::string> names;
        if (DIR* d = opendir(m_local.path().c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    testsupport::TempDir m_data;
    testsupport::TempDir m_local;
};

// Every chain and both kinds of service: what goes up comes back down, in
// chunks of at most 1 MiB with the file time on the first only, and a
// service that takes the total first is told exactly the bytes it gets.
TEST_F(Transfers, RoundTripThroughEveryChain) {
    const TestKey key(5);
    struct Case {
        bool compress, withKey, namesInClear;
    };
    const std::vector<Case> chains = {{false, false, false}, {true, false, false}, {false, true, false},
                                      {false, true, true},   {true, true, false}};
    for (const Case c : chains) {
        for (bool declares : {false, true}) {
            std::vector<size_t> sizes = {0, size_t{kChunk} + 1};
            if (c.compress && c.withKey) sizes.push_back(size_t{3} * kChunk + 7);
            for (size_t size : sizes) {
                SCOPED_TRACE(testing::Message() << "compress " << c.compress << " key " << c.withKey << " clear "
                                                << c.namesInClear << " declares " << declares << " size " << size);
                MemoryDrive drive;
                drive.m_bCompress = c.compress;
                drive.SetKey(c.withKey ? key.bytes : nullptr);
                drive.m_bUnencryptedNames = c.namesInClear;
                drive.declares = declares;
                Owner owner;
                owner.Attach(drive);
                const std::string data = TestData(size, size + 1);
                WriteFile(Local("source.bin"), data);
                drivetest::SetMtime(Local("source.bin"), 1700000000, 0);
                ASSERT_TRUE(drive.UploadFile("/a/file001", Local("source.bin"), 0, false, 0, true, 0));
                ASSERT_EQ(drive.files.count("/a/file001"), 1u);
                const std::string& stored = drive.files["/a/file001"];
                ASSERT_EQ(drive.sessions, 1);
                EXPECT_EQ(drive.totals[0], declares ? static_cast<int64_t>(stored.size()) : -1);
                for (size_t i = 0; i < drive.calls.size(); ++i) {
                    EXPECT_LE(drive.calls[i].bytes.size(), size_t{kChunk});
                    EXPECT_EQ(drive.calls[i].fileTime, i == 0 ? 1700000000 : 0);
                    EXPECT_EQ(drive.calls[i].last, i + 1 == drive.calls.size());
                }
                if (!c.compress && !c.withKey) {
                    EXPECT_TRUE(stored == data);
                }
                if (c.compress && !c.withKey) {
                    std::string plain;
                    ASSERT_TRUE(testsupport::Gunzip(stored, plain));
                    EXPECT_TRUE(plain == data);
                }
                // 101 before every block and once after the last, ending
                // with the whole source.
                const auto positions = owner.Positions();
                ASSERT_GE(positions.size(), 2u);
                EXPECT_EQ(positions.back(), static_cast<int64_t>(size));
                EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));

                ASSERT_TRUE(drive.DownloadFile("/a/file001", Local("back.bin"), false, false));
                EXPECT_TRUE(ReadFile(Local("back.bin")) == data);
                EXPECT_TRUE(DataFolderNames().empty());
            }
        }
    }
}

// An empty file is one chunk of size 0 with the last flag.
TEST_F(Transfers, EmptyFileIsOneEmptyLastChunk) {
    MemoryDrive drive;
    WriteFile(Local("empty"), "");
    ASSERT_TRUE(drive.UploadFileSimple("/empty", Local("empty"), 0, 0));
    ASSERT_EQ(drive.calls.size(), 1u);
    EXPECT_EQ(drive.calls[0].offset, 0);
    EXPECT_EQ(drive.calls[0].bytes, "");
    EXPECT_TRUE(drive.calls[0].last);
    EXPECT_EQ(drive.files["/empty"], "");
}

TEST_F(Transfers, ResumeOffsets) {
    const std::string data = TestData(kChunk + 10, 3);
    WriteFile(Local("f"), data);
    {
        // Negative counts as 0.
        MemoryDrive drive;
        ASSERT_TRUE(drive.UploadFile("/f", Local("f"), -5, true, 0, false, 0));
        EXPECT_TRUE(drive.files["/f"] == data);
    }
    {
        // Positive into an untransformed file: the session starts at 0.
        MemoryDrive drive;
        ASSERT_TRUE(drive.UploadFile("/f", Local("f"), 100, false, 0, false, 0));
        EXPECT_EQ(drive.calls.front().offset, 0);
        EXPECT_TRUE(drive.files["/f"] == data);
    }
    {
        // Positive with compression or a key: refused before any request.
        const TestKey key(1);
        for (bool compress : {true, false}) {
            MemoryDrive drive;
            drive.m_bCompress = compress;
            drive.SetKey(compress ? nullptr : key.bytes);
            EXPECT_FALSE(drive.UploadFile("/f", Local("f"), 100, false, 0, false, 0));
            EXPECT_EQ(drive.sessions, 0);
            EXPECT_TRUE(drive.calls.empty());
        }
    }
}

// 101 non-zero cancels; 102 and 103 answered 1 send the same bytes at the
// same offset again; other answers and other errors give up.
TEST_F(Transfers, OwnerAnswers) {
    const std::string data = TestData(2 * kChunk + 5, 9);
    WriteFile(Local("f"), data);
    struct Case {
        const char* what;
        std::deque<int> script;  // the chunk calls' outcomes: kPass or the error they fail with
        std::function<int(int, int64_t, int)> answer;
        bool ok;
        std::vector<int> questions;  // codes other than 101, in order
    };
    // The answer to 102 and 103; 101 always goes on.
    const auto always = [](int answer) {
        return [answer](int code, int64_t, int) { return code == eDriveTransferPosition ? 0 : answer; };
    };
    const std::vector<Case> cases = {
        {"network twice on the second chunk, resent", {kPass, eDriveNetwork, eDriveNetwork}, always(1), true,
         {102, 102}},
        {"full, resent", {eDriveFull}, always(1), true, {103}},
        {"network, given up", {eDriveNetwork}, always(0), false, {102}},
        {"full, given up", {eDriveFull}, always(2), false, {103}},
        {"aborted request: no question", {eDriveOK}, always(1), false, {}},
        {"not authorized: no question", {eDriveNotAuthorized}, always(1), false, {}},
        {"cancel before the second block", {}, [](int code, int64_t, int n) { return code == 101 && n == 2; },
         false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryDrive drive;
        Owner owner;
        owner.answer = c.answer;
        owner.Attach(drive);
        drive.failures = c.script;
        EXPECT_EQ(drive.UploadFile("/f", Local("f"), 0, true, 0, false, 0), c.ok);
        std::vector<int> questions;
        for (const auto& seen : owner.seen)
            if (seen.first != eDriveTransferPosition) questions.push_back(seen.first);
        EXPECT_EQ(questions, c.questions);
        if (c.ok) {
            EXPECT_TRUE(drive.files["/f"] == data);
        } else {
            EXPECT_EQ(drive.files.count("/f"), 0u);
        }
        // A resent chunk is the same bytes at the same offset.
        for (size_t i = 1; i < drive.calls.size(); ++i) {
            if (drive.calls[i].offset == drive.calls[i - 1].offset) {
                EXPECT_TRUE(drive.calls[i].bytes == drive.calls[i - 1].bytes);
            }
        }
    }
    // Without a callback nothing is asked and a failed chunk fails at once.
    MemoryDrive silent;
    silent.failures = {eDriveNetwork};
    EXPECT_FALSE(silent.UploadFile("/f", Local("f"), 0, true, 0, false, 0));
    EXPECT_EQ(silent.calls.size(), 1u);
}

// A local file that cannot be opened: 104 until the owner stops answering 1.
TEST_F(Transfers, FileAccessQuestion) {
    const std::string missing = Local("later");
    {
        MemoryDrive drive;
        Owner owner;
        owner.answer = [&](int code, int64_t, int count) {
            if (code == eDriveFileAccessError && count == 2) WriteFile(missing, "now here");
            return code == eDriveFileAccessError ? 1 : 0;
        };
        owner.Attach(drive);
        ASSERT_TRUE(drive.UploadFile("/later", missing, 0, true, 0, false, 0));
        EXPECT_EQ(drive.files["/later"], "now here");
    }
    {
        MemoryDrive drive;
        Owner owner;
        owner.answer = [](int code, int64_t, int) { return code == eDriveFileAccessError ? 2 : 0; };
        owner.Attach(drive);
        EXPECT_FALSE(drive.UploadFile("/x", Local("never"), 0, true, 0, false, 0));
        EXPECT_EQ(drive.m_nLastError, eDriveSkipped);
        EXPECT_EQ(drive.sessions, 0);
    }
}

// Snapshot uploads read through the owner's snapshot functions.
struct SnapshotOwner : IDriveOwner {
    CSnapshotFunctions functions;
    bool RunsBackup() const override { return true; }
    bool RunsRestore() const override { return false; }
    std::string GetOwnerId() const override { return "p"; }
    int GetOwnerMedia() const override { return 5; }
    void OnAuthorizationNeeded(std::string_view) override {}
    CSnapshotFunctions* GetSnapshotFunctions() override { return &functions; }
};

TEST_F(Transfers, SnapshotUploadDeclaresTheSnapshotSize) {
    const std::string data = TestData(kChunk * 2 + 3, 4);
    WriteFile(Local("snap"), data);
    CBackupVss vss;
    vss.maxPiece = 70000;  // short reads from the snapshot
    SnapshotOwner owner;
    testsupport::UseFakeSnapshot(owner.functions, vss);
    MemoryDrive drive;
    drive.m_pEngine = &owner;
    drive.declares = true;
    ASSERT_TRUE(drive.UploadVSSFile("/snap", Local("snap"), 0, false, 0, false, 0));
    EXPECT_TRUE(drive.files["/snap"] == data);
    EXPECT_EQ(drive.totals, std::vector<int64_t>{static_cast<int64_t>(data.size())});
    EXPECT_GE(vss.opens, 1);
    // No owner, or no snapshot functions: refused.
    MemoryDrive orphan;
    EXPECT_FALSE(orphan.UploadVSSFile("/snap", Local("snap"), 0, false, 0, false, 0));
}

// Downloads: complete or nothing, the previous file kept on failure.
TEST_F(Transfers, DownloadKeepsThePreviousFileUnlessComplete) {
    testsupport::LogCapture log;
    const TestKey key(2);
    const std::string data = TestData(3 * kChunk + 7, 8);
    WriteFile(Local("src"), data);
    MemoryDrive drive;
    drive.m_bCompress = true;
    drive.SetKey(key.bytes);
    ASSERT_TRUE(drive.UploadFile("/f", Local("src"), 0, false, 0, false, 0));

    WriteFile(Local("target"), "previous copy");
    ::chmod(Local("target").c_str(), 0400);
    struct Case {
        const char* what;
        int64_t failAt;
        int error;
        bool logged;
    };
    for (const Case c : {Case{"network cut mid-way", kChunk, eDriveNetwork, true},
                         Case{"vanished mid-way", kChunk, eDriveNotFound, false}}) {
        SCOPED_TRACE(c.what);
        log.Clear();
        drive.failRangeAt = c.failAt;
        drive.rangeError = c.error;
        EXPECT_FALSE(drive.DownloadFile("/f", Local("target"), false, false));
        EXPECT_EQ(ReadFile(Local("target")), "previous copy");
        EXPECT_EQ(LocalNames(), (std::vector<std::string>{"src", "target"}));
        const auto lines = log.Lines();
        const bool logged = std::any_of(lines.begin(), lines.end(), [](const testsupport::LogCapture::Line& l) {
            return l.text.find("failed at line") != std::string::npos;
        });
        EXPECT_EQ(logged, c.logged);
    }
    // Cancelled by the owner.
    drive.failRangeAt = -1;
    Owner owner;
    owner.answer = [](int code, int64_t, int n) { return code == 101 && n == 3; };
    owner.Attach(drive);
    EXPECT_FALSE(drive.DownloadFile("/f", Local("target"), false, false));
    EXPECT_EQ(ReadFile(Local("target")), "previous copy");
    // Complete: replaces the read-only file and keeps its mode.
    owner.answer = nullptr;
    ASSERT_TRUE(drive.DownloadFile("/f", Local("target"), false, false));
    EXPECT_TRUE(ReadFile(Local("target")) == data);
    struct stat st {};
    ASSERT_EQ(::stat(Local("target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u);
    EXPECT_EQ(LocalNames(), (std::vector<std::string>{"src", "target"}));
    // A missing remote file: -3, no local file.
    EXPECT_FALSE(drive.DownloadFile("/missing", Local("new"), false, false));
    EXPECT_EQ(drive.m_nLastError, eDriveNotFound);
    EXPECT_EQ(LocalNames(), (std::vector<std::string>{"src", "target"}));
    // A folder in the target's place is not replaced.
    ASSERT_EQ(::mkdir(Local("folder").c_str(), 0755), 0);
    EXPECT_FALSE(drive.DownloadFile("/f", Local("folder"), false, false));
    struct stat folder {};
    ASSERT_EQ(::stat(Local("folder").c_str(), &folder), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
}

// A copy stores the source's bytes as they are, over a session of its own.
TEST_F(Transfers, CopyKeepsTheStoredBytes) {
    const TestKey key(6);
    const std::string data = TestData(kChunk + 99, 2);
    WriteFile(Local("src"), data);
    MemoryDrive drive;
    drive.SetKey(key.bytes);
    ASSERT_TRUE(drive.UploadFile("/a", Local("src"), 0, false, 0, false, 0));
    ASSERT_TRUE(drive.CopyRemoteFile("/b", "/a", 0, false, 0, false));
    EXPECT_TRUE(drive.files["/b"] == drive.files["/a"]);
    EXPECT_EQ(drive.sessions, 2);
    ASSERT_TRUE(drive.DownloadFile("/b", Local("back"), false, false));
    EXPECT_TRUE(ReadFile(Local("back")) == data);
    EXPECT_FALSE(drive.CopyRemoteFile("/c", "/missing", 0, false, 0, false));
}

}  // namespace
