// The cloud drives' shared base: authorization set-up, real names, the token
// rule, the owner's questions and the transfer-status handling, over a drive
// that talks to no service.
#include "drives/GenericDrive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "Backup.h"
#include "DriveTestSupport.h"
#include "cloud/RestClient.h"
#include "core/Configuration.h"
#include "core/Crypto.h"
#include "core/EncryptedStream.h"
#include "drives/CloudDriveMaker.h"
#include "drives/DropboxDrive.h"
#include "support/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using drivetest::TestKey;

// A REST client whose token relay answers from a counter.
class CountingClient : public CRestClientBase {
public:
    CountingClient() : CRestClientBase(kDropboxRestPolicy) {}
    bool OAuth(const std::u16string& userName, std::u16string& accessToken, std::u16string& refreshToken) override {
        ++calls;
        lastUser = userName;
        lastRefresh = refreshToken;
        if (!answer) return false;
        accessToken = u"token" + std::u16string(1, static_cast<char16_t>(u'0' + calls));
        m_strAccessToken = accessToken;
        return true;
    }
    bool AccountInfo() override { return false; }

    int calls = 0;
    bool answer = true;
    std::u16string lastUser, lastRefresh;
};

class TestDrive : public CGenericDrive {
public:
    TestDrive() { AttachRestClient(client); }

    bool CheckRemoteChanges(const std::string&, bool& changed) override {
        changed = false;
        return true;
    }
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
    bool GetItemInfo(const std::string&, int, DRIVEITEM&, bool, bool) override { return false; }
    bool GetQuota(int& total, int& used, bool cachedOnly) override { return cachedOnly && CachedQuota(total, used); }
    bool DownloadRange(const std::string&, int64_t, void*, int*, bool*) override { return false; }
    bool _UploadFileChunk(const std::string&, int64_t, const void*, int, bool, int, bool, int64_t) override {
        return false;
    }
    const char* TransferStatusFunction() const override { return "CTestDrive::_onTransferStatus"; }

    CountingClient client;
};

std::string HeaderHex(const std::string& name, const uint8_t* key) {
    std::vector<uint8_t> header(kMaxHeaderBlock + 3);
    int length = static_cast<int>(header.size());
    EXPECT_TRUE(WriteEncryptionHeader(name, header.data(), &length, key));
    return BytesToHexStringA(header.data(), length);
}

// --- DetermineRealName ------------------------------------------------------

struct RealNameCase {
    const char* what;
    bool key, namesInClear, compress, folder;
    std::string name;
    std::string header;  // "good", "other", "bad", "short", "odd", "version", "unsafe" or empty
    bool ok;
    std::string realname;
    int lastError;  // starts at 99
};

TEST(GenericDriveRealName, Table) {
    const TestKey key(3), other(9);
    const std::vector<RealNameCase> cases = {
        {"key: file header gives the name", true, false, false, false, "file001", "good", true, "Report.txt", 99},
        {"key: folder index gives the name", true, false, false, true, "dir001", "good", true, "Report.txt", 99},
        {"key: folder without record keeps its name", true, false, false, true, "dir002", "", true, "dir002", 99},
        {"key: file without header is refused", true, false, false, false, "file002", "", false, "file002", 99},
        {"key: unfinished file keeps its ending", true, false, false, false, "file003.incomplete", "good", true,
         "Report.txt.incomplete", 99},
        {"key: ending in any case", true, false, false, false, "file003.INCOMPLETE", "good", true,
         "Report.txt.incomplete", 99},
        {"key: a name that is only the ending gets none", true, false, false, false, ".incomplete", "good", true,
         "Report.txt", 99},
        {"key: a folder gets no ending", true, false, false, true, "dir003.incomplete", "good", true, "Report.txt",
         99},
        {"key: another key is a wrong key", true, false, false, false, "file004", "other", false, "file004", -6},
        {"key: a header cut short is refused", true, false, false, false, "file005", "bad", false, "file005", 99},
        {"key: too short", true, false, false, false, "file006", "short", false, "file006", 99},
        {"key: odd number of digits", true, false, false, false, "file007", "odd", false, "file007", 99},
        {"key: wrong version byte", true, false, false, false, "file008", "version", false, "file008", 99},
        {"key: a decoded name with a slash is refused", true, false, false, false, "file009", "unsafe", false,
         "file009", 99},
        {"key, names in clear: taken as stored", true, true, true, false, "a.txt.gz", "", true, "a.txt.gz", 99},
        {"gzip: ending stripped", false, false, true, false, "a.txt.gz", "", true, "a.txt", 99},
        {"gzip: ending in any case", false, false, true, false, "a.txt.GZ", "", true, "a.txt", 99},
        {"gzip: unfinished file", false, false, true, false, "a.txt.gz.incomplete", "", true, "a.txt.incomplete",
         99},
        {"gzip: no ending is refused", false, false, true, false, "a.txt", "", false, "a.txt", 99},
        {"gzip: only the ending is refused", false, false, true, false, ".gz", "", false, ".gz", 99},
        {"gzip: only the unfinished ending is refused", false, false, true, false, ".gz.incomplete", "", false,
         ".gz.incomplete", 99},
        {"gzip: a folder keeps its name", false, false, true, true, "photos.gz", "", true, "photos.gz", 99},
        {"plain: taken as stored", false, false, false, false, "a.txt.gz", "", true, "a.txt.gz", 99},
    };
    for (const RealNameCase& c : cases) {
        SCOPED_TRACE(c.what);
        TestDrive drive;
        drive.SetKey(c.key ? key.bytes : nullptr);
        drive.m_bUnencryptedNames = c.namesInClear;
        drive.m_bCompress = c.compress;
        drive.m_nLastError = 99;
        std::string header;
        if (c.header == "good") header = HeaderHex("Report.txt", key.bytes);
        if (c.header == "other") header = HeaderHex("Report.txt", other.bytes);
        if (c.header == "bad") header = HeaderHex("Report.txt", key.bytes).substr(0, 70);
        if (c.header == "short") header = "0100";
        if (c.header == "odd") header = HeaderHex("Report.txt", key.bytes).substr(1);
        if (c.header == "version") header = "02" + HeaderHex("Report.txt", key.bytes).substr(2);
        if (c.header == "unsafe") header = HeaderHex("a/b", key.bytes);
        DRIVEITEM item;
        item.name = c.name;
        item.realname = "left over";
        item.directory = c.folder;
        EXPECT_EQ(drive.DetermineRealName(item, header), c.ok);
        EXPECT_EQ(item.realname, c.realname);
        EXPECT_EQ(drive.m_nLastError, c.lastError);
    }
}

// --- ConfigureAuth and the proxy --------------------------------------------

class ProxySettings {
public:
    ProxySettings(int enabled, std::string server, int port, std::string user, std::string password) {
        g_bProxyEnabled = enabled;
        g_strProxyServer = std::move(server);
        g_nProxyPort = port;
        g_strProxyUser = std::move(user);
        g_strProxyPassword = std::move(password);
    }
    ~ProxySettings() {
        g_bProxyEnabled = 0;
        g_strProxyServer.clear();
        g_nProxyPort = 0;
        g_strProxyUser.clear();
        g_strProxyPassword.clear();
    }
};

TEST(GenericDriveAuth, ConfigureAuthStoresTheAuthorizationAsRefreshToken) {
    ProxySettings none(0, "", 0, "", "");
    TestDrive drive;
    drive.client.m_strAccessToken = u"stale";
    const std::string authorization = "refresh-1";
    ASSERT_TRUE(drive.ConfigureAuth("alice@example.com", &authorization));
    EXPECT_EQ(drive.m_strAccountName, "alice@example.com");
    EXPECT_EQ(drive.client.m_strAccessToken, u"");
    EXPECT_EQ(drive.client.m_strRefreshToken, u"refresh-1");
    EXPECT_EQ(drive.m_strProxy, "");

    // The first request obtains a token from the relay for the account.
    ASSERT_TRUE(drive.EnsureAccessToken());
    EXPECT_EQ(drive.client.calls, 1);
    EXPECT_EQ(drive.client.lastUser, u"alice@example.com");
    EXPECT_EQ(drive.client.lastRefresh, u"refresh-1");

    // Another account forgets the token; without an authorization no
    // refresh token is left either.
    ASSERT_TRUE(drive.ConfigureAuth("bob", nullptr));
    EXPECT_EQ(drive.m_strAccountName, "bob");
    EXPECT_EQ(drive.client.m_strAccessToken, u"");
    EXPECT_EQ(drive.client.m_strRefreshToken, u"");
    EXPECT_FALSE(drive.m_tokenTime.has_value());
}

TEST(GenericDriveAuth, EmptyAccountFailsAndSetsNoToken) {
    testsupport::LogCapture log;
    TestDrive drive;
    drive.client.m_strRefreshToken = u"old";
    const std::string authorization = "refresh-2";
    EXPECT_FALSE(drive.ConfigureAuth("", &authorization));
    EXPECT_EQ(drive.client.m_strRefreshToken, u"old");
    const auto lines = log.Lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const testsupport::LogCapture::Line& l) {
        return l.level == eLogError && l.text.find("GenericDrive.cpp failed at line ") != std::string::npos;
    }));
}

TEST(GenericDriveAuth, ProxyTextsAndTheirUse) {
    {
        ProxySettings on(1, "proxy.local", 3128, "user", "pw");
        TestDrive drive;
        drive.SetupProxy();
        EXPECT_EQ(drive.m_strProxy, "proxy.local:3128");
        EXPECT_EQ(drive.m_strProxyUserPassword, "user:pw");
        EXPECT_EQ(drive.client.m_strProxy, "proxy.local:3128");
        EXPECT_EQ(drive.client.m_strProxyUserPwd, "user:pw");
        CHttpRequest request;
        drive.client.PrepareRequest(request, false);
        EXPECT_EQ(request.m_strProxy, "proxy.local:3128");
        EXPECT_EQ(request.m_strProxyUserPwd, "user:pw");
    }
    {
        // Enabled without a server: the texts are built, requests go direct.
        ProxySettings noServer(1, "", 0, "", "");
        TestDrive drive;
        drive.SetupProxy();
        EXPECT_EQ(drive.m_strProxy, ":0");
        EXPECT_EQ(drive.m_strProxyUserPassword, ":");
        EXPECT_EQ(drive.client.m_strProxy, "");
    }
    {
        ProxySettings off(0, "proxy.local", 3128, "user", "pw");
        TestDrive drive;
        drive.m_strProxy = "left";
        drive.SetupProxy();
        EXPECT_EQ(drive.m_strProxy, "");
        EXPECT_EQ(drive.m_strProxyUserPassword, "");
        EXPECT_EQ(drive.client.m_strProxy, "");
    }
}

// --- the token rule ---------------------------------------------------------

TEST(GenericDriveAuth, TokenKeptFor55WholeMinutes) {
    TestDrive drive;
    auto now = std::chrono::steady_clock::time_point{} + 1000h;
    drive.SetSteadyClock([&] { return now; });
    ASSERT_TRUE(drive.SetUserName("alice", 0));

    // Without a token: asked at once.
    ASSERT_TRUE(drive.EnsureAccessToken());
    EXPECT_EQ(drive.client.calls, 1);

    now += 54min + 59s;
    ASSERT_TRUE(drive.EnsureAccessToken());
    EXPECT_EQ(drive.client.calls, 1);

    now += 1s;  // 55 whole minutes
    ASSERT_TRUE(drive.EnsureAccessToken());
    EXPECT_EQ(drive.client.calls, 2);

    // After a 401 the token is renewed, however fresh.
    drive.client.m_nHttpStatus = 401;
    ASSERT_TRUE(drive.EnsureAccessToken());
    EXPECT_EQ(drive.client.calls, 3);
    drive.client.m_nHttpStatus = 200;
    ASSERT_TRUE(drive.EnsureAccessToken());
    EXPECT_EQ(drive.client.calls, 3);

    // A relay that fails fails the operation; the time is stamped anyway.
    drive.client.m_strAccessToken.clear();
    drive.client.answer = false;
    EXPECT_FALSE(drive.EnsureAccessToken());
    EXPECT_EQ(drive.client.calls, 4);
    EXPECT_EQ(*drive.m_tokenTime, now);
}

// --- the owner's questions --------------------------------------------------

struct Owner : IDriveOwner {
    std::vector<std::string> authorizations;  // the function each event named

    bool RunsBackup() const override { return true; }
    bool RunsRestore() const override { return false; }
    std::string GetOwnerId() const override { return "{PROFILE-1}"; }
    int GetOwnerMedia() const override { return 5; }
    void OnAuthorizationNeeded(std::string_view function) override { authorizations.emplace_back(function); }
    CSnapshotFunctions* GetSnapshotFunctions() override { return nullptr; }
};

struct Calls {
    std::vector<std::pair<int, int64_t>> seen;
    std::function<int(int, int64_t)> answer;
    DRIVEFILEACCESSERROR record;
    static int Callback(int code, unsigned lo, int hi, void* context) {
        auto* self = static_cast<Calls*>(context);
        const int64_t value = JoinDriveValue(lo, hi);
        self->seen.emplace_back(code, value);
        if (code == eDriveFileAccessError) {
            self->record = *reinterpret_cast<const DRIVEFILEACCESSERROR*>(static_cast<intptr_t>(value));
        }
        return self->answer ? self->answer(code, value) : 0;
    }
};

TEST(GenericDriveOwner, FileAccessErrorAnswers) {
    struct Case {
        int answer;
        bool result;
        int lastError;
    };
    for (const Case c : {Case{1, true, 7}, Case{2, false, eDriveSkipped}, Case{0, false, 7}, Case{3, false, 7}}) {
        SCOPED_TRACE(c.answer);
        TestDrive drive;
        Calls calls;
        calls.answer = [&](int, int64_t) { return c.answer; };
        drive.m_pfnCallback = &Calls::Callback;
        drive.m_pCallbackContext = &calls;
        drive.m_nLastError = 7;
        errno = EACCES;
        EXPECT_EQ(drive.OnFileAccessError("/home/u/locked file.txt"), c.result);
        EXPECT_EQ(drive.m_nLastError, c.lastError);
        ASSERT_EQ(calls.seen.size(), 1u);
        EXPECT_EQ(calls.seen[0].first, 104);
        EXPECT_EQ(calls.record.error, EACCES);
        EXPECT_EQ(calls.record.path, "/home/u/locked file.txt");
    }
    TestDrive silent;
    silent.m_nLastError = 7;
    EXPECT_FALSE(silent.OnFileAccessError("/x"));
    EXPECT_EQ(silent.m_nLastError, 7);
}

TEST(GenericDriveOwner, AuthorizeNeededOncePer401ThenThePoll) {
    for (const bool owned : {true, false}) {
        TestDrive drive;
        Owner owner;
        Calls calls;
        drive.m_pfnCallback = &Calls::Callback;
        drive.m_pCallbackContext = &calls;
        if (owned) drive.m_pEngine = &owner;
        // The client relays a finished request as a poll, then event 103.
        EXPECT_EQ(CGenericDrive::_onTransferStatus(eTransferPoll, 0, 0, &drive), 0);
        EXPECT_EQ(CGenericDrive::_onTransferStatus(eTransferFinished, 401, 0, &drive), 0);
        EXPECT_EQ(CGenericDrive::_onTransferStatus(eTransferFinished, 200, 0, &drive), 0);
        EXPECT_EQ(owner.authorizations,
                  owned ? std::vector<std::string>{"CTestDrive::_onTransferStatus"} : std::vector<std::string>{});
        // Every event ends with one poll.
        ASSERT_EQ(calls.seen.size(), 3u);
        for (const auto& seen : calls.seen) EXPECT_EQ(seen, std::make_pair(100, int64_t{0}));
    }
    // -1 to the poll aborts the request; without a callback nothing is asked.
    TestDrive drive;
    Calls calls;
    calls.answer = [](int, int64_t) { return -1; };
    drive.m_pfnCallback = &Calls::Callback;
    drive.m_pCallbackContext = &calls;
    EXPECT_EQ(CGenericDrive::_onTransferStatus(eTransferPoll, 0, 0, &drive), -1);
    TestDrive silent;
    Owner owner;
    silent.m_pEngine = &owner;
    EXPECT_EQ(CGenericDrive::_onTransferStatus(eTransferFinished, 401, 0, &silent), 0);
    EXPECT_TRUE(owner.authorizations.empty());
}

TEST(GenericDriveOwner, QuotaCacheAndMaker) {
    TestDrive drive;
    int total = 5, used = 5;
    EXPECT_FALSE(drive.GetQuota(total, used, true));
    drive.m_nCachedQuotaTotal = 100;
    drive.m_nCachedQuotaUsed = 0;
    ASSERT_TRUE(drive.GetQuota(total, used, true));
    EXPECT_EQ(total, 100);
    EXPECT_EQ(used, 0);
    for (int media : {0, 3, 4, 8, -1}) EXPECT_EQ(MakeCloudDrive(media), nullptr) << media;
    EXPECT_NE(dynamic_cast<CDropboxDrive*>(MakeCloudDrive(5).get()), nullptr);
}

}  // namespace
