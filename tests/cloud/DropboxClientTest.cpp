// The Dropbox client against the service's fake: the exact JSON of each
// call, upload sessions, ranged downloads, names beyond ASCII through the
// argument header, the service's errors, and logs without secrets.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "cloud/DropBoxRESTApi.h"
#include "cloud/RestClientFixture.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "fakecloud/FakeDropbox.h"
#include "fakecloud/FakeRelay.h"
#include "support/CapturedCallbacks.h"

using fakecloud::FakeCloudTest;
using fakecloud::FakeDropbox;
using fakecloud::FakeRelay;
using fakecloud::Fault;
using fakecloud::LoggedRequest;

namespace {

std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    return s;
}

class DropboxClientTest : public RestClientFixture<CDropBoxRESTApi, FakeDropbox> {
protected:
    LoggedRequest Last() {
        const auto all = fake->Requests();
        return all.empty() ? LoggedRequest{} : all.back();
    }
    fakecloud::AccountStore& Store() { return fake->Account("alice"); }
};

TEST_F(DropboxClientTest, ExactRequestOfEachCall) {
    Store().PutFile("/f", "0123456789");
    Store().MakeFolder("/a");
    char buffer[16];
    struct Case {
        const char* name;
        std::function<void(CDropBoxRESTApi&)> call;
        EndpointHost host;
        const char* path;
        const char* body;  // the RPC body
        const char* arg;   // the Dropbox-API-Arg header
        const char* contentType;
    } cases[] = {
        {"account", [](CDropBoxRESTApi& c) { c.AccountInfo(); }, EndpointHost::DropboxApi,
         "/2/users/get_current_account", "", "", ""},
        {"metadata of the root", [](CDropBoxRESTApi& c) { c.GetMetadata(u"/"); }, EndpointHost::DropboxApi,
         "/2/files/get_metadata", R"({"include_deleted":false,"include_media_info":false,"path":""})", "",
         "application/json"},
        {"metadata of a backslash", [](CDropBoxRESTApi& c) { c.GetMetadata(u"\\"); }, EndpointHost::DropboxApi,
         "/2/files/get_metadata", R"({"include_deleted":false,"include_media_info":false,"path":""})", "",
         "application/json"},
        {"metadata", [](CDropBoxRESTApi& c) { c.GetMetadata(u"/f"); }, EndpointHost::DropboxApi,
         "/2/files/get_metadata", R"({"include_deleted":false,"include_media_info":false,"path":"\/f"})", "",
         "application/json"},
        {"list the root", [](CDropBoxRESTApi& c) { c.ListFolder(u"/"); }, EndpointHost::DropboxApi,
         "/2/files/list_folder",
         R"({"include_deleted":false,"include_media_info":false,"path":"","recursive":false})", "",
         "application/json"},
        {"continue", [](CDropBoxRESTApi& c) { c.GetDelta("C1"); }, EndpointHost::DropboxApi,
         "/2/files/list_folder/continue", R"({"cursor":"C1"})", "", "application/json"},
        {"latest cursor keeps the root", [](CDropBoxRESTApi& c) { c.GetLatestCursor("/"); },
         EndpointHost::DropboxApi, "/2/files/list_folder/get_latest_cursor", R"({"path":"\/","recursive":true})",
         "", "application/json"},
        {"create folder", [](CDropBoxRESTApi& c) { c.CreateFolder(u"/d"); }, EndpointHost::DropboxApi,
         "/2/files/create_folder", R"({"autorename":false,"path":"\/d"})", "", "application/json"},
        {"start", [](CDropBoxRESTApi& c) { c.BeginUpload(); }, EndpointHost::DropboxContent,
         "/2/files/upload_session/start", "", R"({"close":false})", "application/octet-stream"},
        {"upload", [](CDropBoxRESTApi& c) { c.PutFile(u"/u", "abc", 3); }, EndpointHost::DropboxContent,
         "/2/files/upload", "abc", R"({"autorename":true,"mode":"overwrite","mute":false,"path":"\/u"})",
         "application/octet-stream"},
        {"append",
         [](CDropBoxRESTApi& c) {
             c.m_strSessionId = "S";
             c.PutFileChunk("x", 1, 1048576);
         },
         EndpointHost::DropboxContent, "/2/files/upload_session/append_v2", "x",
         R"({"close":false,"cursor":{"offset":1048576,"session_id":"S"}})", "application/octet-stream"},
        {"finish beyond 4 GiB",
         [](CDropBoxRESTApi& c) {
             c.m_strSessionId = "S";
             c.m_i64UploadOffset = 5368709120;
             c.FinishUpload(u"/big");
         },
         EndpointHost::DropboxContent, "/2/files/upload_session/finish", "",
         R"({"commit":{"autorename":true,"mode":"overwrite","mute":false,"path":"\/big"},)"
         R"("cursor":{"offset":5368709120,"session_id":"S"}})",
         "application/octet-stream"},
        {"download",
         [&](CDropBoxRESTApi& c) {
             int32_t size = 10;
             bool eof = false;
             c.Download(buffer, size, u"/f", eof, 0);
         },
         EndpointHost::DropboxContent, "/2/files/download", "", R"({"path":"\/f"})", ""},
        {"move", [](CDropBoxRESTApi& c) { c.Move(u"/a", u"/b"); }, EndpointHost::DropboxApi, "/2/files/move",
         R"({"from_path":"\/a","to_path":"\/b"})", "", "application/json"},
        {"delete", [](CDropBoxRESTApi& c) { c.Delete(u"/b"); }, EndpointHost::DropboxApi, "/2/files/delete",
         R"({"path":"\/b"})", "", "application/json"},
        {"space usage", [](CDropBoxRESTApi& c) { c.GetQuota(); }, EndpointHost::DropboxApi,
         "/2/users/get_space_usage", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake->ClearRequests();
        c.call(*client);
        // The first attempt (the root's metadata is refused with a 400, which is retried).
        const auto all = fake->Requests();
        ASSERT_FALSE(all.empty());
        const LoggedRequest r = all.front();
        EXPECT_EQ(r.host, c.host);
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.Header("Dropbox-API-Arg"), c.arg);
        EXPECT_EQ(r.HasHeader("Dropbox-API-Arg"), *c.arg != '\0');
        EXPECT_EQ(r.Header("Content-Type"), c.contentType);
        EXPECT_EQ(r.Header("Authorization"), "Bearer " + token);
        // Every call declares its body's length, an empty one too.
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(std::string(c.body).size()));
        EXPECT_EQ(r.Header("Range"), std::string(c.path) == "/2/files/download" ? "bytes=0-9" : "");
    }
}

TEST_F(DropboxClientTest, AnswersOfTheCalls) {
    Store().SetExtraUsed(int64_t{5} << 30);
    Store().PutFile("/f", "12345");
    // Used bytes above 2^32 come back exactly.
    ASSERT_TRUE(client->GetQuota());
    EXPECT_EQ(client->m_jsonResponse.mObjectValue.Find("used").mInt64Value, (int64_t{5} << 30) + 5);

    ASSERT_TRUE(client->AccountInfo());
    EXPECT_EQ(client->m_jsonResponse.mObjectValue.Find("email").mStringValue, "alice@example.com");

    struct Meta {
        const char* body;
        bool ok;
    } metas[] = {
        {R"({"is_deleted":true})", false},
        {R"({"is_deleted":"yes"})", true},
        {R"({"is_deleted":false})", true},
    };
    for (const Meta& m : metas) {
        SCOPED_TRACE(m.body);
        fake->AddFault(EndpointHost::DropboxApi, Fault::Status(200, m.body));
        EXPECT_EQ(client->GetMetadata(u"/f"), m.ok);
    }
    EXPECT_TRUE(client->GetMetadata(u"/f"));
    EXPECT_EQ(client->m_jsonResponse.mObjectValue.Find("size").mInt64Value, 5);
    EXPECT_FALSE(client->GetMetadata(u"/missing"));
    EXPECT_EQ(client->m_nHttpStatus, 409);
    EXPECT_EQ(client->m_jsonResponse.mObjectValue.Find("error").mObjectValue.Find("path").mObjectValue.Find(".tag")
                  .mStringValue,
              "not_found");

    // A cursor that is not a string gives the empty text.
    fake->AddFault(EndpointHost::DropboxApi, Fault::Status(200, R"({"cursor":7})"));
    EXPECT_EQ(client->GetLatestCursor(""), "");
    EXPECT_FALSE(client->GetLatestCursor("").empty());

    EXPECT_TRUE(client->CreateFolder(u"/d"));
    EXPECT_FALSE(client->CreateFolder(u"/d"));  // conflict
    EXPECT_EQ(client->m_nHttpStatus, 409);
    EXPECT_TRUE(client->Move(u"/f", u"/d/g"));
    EXPECT_TRUE(Store().Get("/d/g").has_value());
    EXPECT_FALSE(Store().Get("/f").has_value());
    EXPECT_TRUE(client->Delete(u"/d"));
    EXPECT_FALSE(client->Delete(u"/d"));
    EXPECT_TRUE(sleeps.empty());  // 409 is not retried
}

TEST_F(DropboxClientTest, PagedListingAndChangeJournal) {
    service->SetPageSize(2);
    for (const char* p : {"/r/a", "/r/b", "/r/c", "/r/d", "/r/e"}) Store().PutFile(p, "x");
    Store().MakeFolder("/r");
    const std::string cursor = client->GetLatestCursor("/r");
    ASSERT_FALSE(cursor.empty());

    std::vector<std::string> names;
    ASSERT_TRUE(client->ListFolder(u"/r"));
    for (int pages = 1;; ++pages) {
        ASSERT_LE(pages, 3);
        for (const JsonValue& e : client->m_jsonResponse.mObjectValue.Find("entries").mArrayValue) {
            names.push_back(e.mObjectValue.Find("name").mStringValue);
        }
        if (!client->m_jsonResponse.mObjectValue.Find("has_more").mBoolValue) break;
        ASSERT_TRUE(client->GetDelta(client->m_jsonResponse.mObjectValue.Find("cursor").mStringValue));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));

    ASSERT_TRUE(client->PutFile(u"/r/new", "abc", 3));
    ASSERT_TRUE(client->Delete(u"/r/a"));
    ASSERT_TRUE(client->PutFile(u"/elsewhere", "abc", 3));
    ASSERT_TRUE(client->GetDelta(cursor));
    // The drive reads the changes from the text.
    EXPECT_NE(client->m_strResponse.find(R"({".tag":"deleted","name":"a")"), std::string::npos);
    const JsonValue& entries = client->m_jsonResponse.mObjectValue.Find("entries");
    ASSERT_EQ(entries.mArrayValue.size(), 2u);
    EXPECT_EQ(entries.mArrayValue[0].mObjectValue.Find("path_display").mStringValue, "/r/new");
    EXPECT_EQ(entries.mArrayValue[1].mObjectValue.Find(".tag").mStringValue, "deleted");

    EXPECT_FALSE(client->GetDelta("no-such-cursor"));
    EXPECT_EQ(client->m_nHttpStatus, 409);
}

TEST_F(DropboxClientTest, SessionOfThreeChunksOnTheStrictFake) {
    fake->SetStrict(true);
    const std::string data = Pattern(3 << 20, 1);
    ASSERT_TRUE(client->BeginUpload());
    EXPECT_EQ(client->m_strSessionId, "sess-1");
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client->PutFileChunk(data.data() + (i << 20), 1 << 20, int64_t{i} << 20));
    }
    EXPECT_EQ(client->m_i64UploadOffset, 3145728);
    ASSERT_TRUE(client->FinishUpload(u"/big.bin"));
    EXPECT_EQ(client->m_i64UploadOffset, 0);
    EXPECT_EQ(client->m_strSessionId, "");
    ASSERT_TRUE(Store().Get("/big.bin").has_value());
    EXPECT_TRUE(Store().Get("/big.bin")->bytes == data);

    std::vector<std::string> args;
    for (const LoggedRequest& r : fake->Requests(EndpointHost::DropboxContent)) {
        EXPECT_EQ(r.refused, "");
        args.push_back(r.Header("Dropbox-API-Arg"));
    }
    EXPECT_EQ(args, (std::vector<std::string>{
                        R"({"close":false})",
                        R"({"close":false,"cursor":{"offset":0,"session_id":"sess-1"}})",
                        R"({"close":false,"cursor":{"offset":1048576,"session_id":"sess-1"}})",
                        R"({"close":false,"cursor":{"offset":2097152,"session_id":"sess-1"}})",
                        R"({"commit":{"autorename":true,"mode":"overwrite","mute":false,"path":"\/big.bin"},)"
                        R"("cursor":{"offset":3145728,"session_id":"sess-1"}})",
                    }));
}

TEST_F(DropboxClientTest, AppendThatArrivedBeforeTheDropCountsOnce) {
    const std::string data = Pattern(3000, 2);
    ASSERT_TRUE(client->BeginUpload());
    ASSERT_TRUE(client->PutFileChunk(data.data(), 1000, 0));
    // The fake stores the second append, then the answer is cut: the retry
    // is told the session already holds offset + length.
    fake->AddFault(EndpointHost::DropboxContent,
                   Fault::CutBody(0).On("POST", "/2/files/upload_session/append_v2"));
    EXPECT_TRUE(client->PutFileChunk(data.data() + 1000, 1000, 1000));
    EXPECT_EQ(client->m_i64UploadOffset, 2000);
    EXPECT_EQ(service->SessionLength(client->m_strSessionId), 2000);
    EXPECT_EQ(sleeps, std::vector<int64_t>{500});
    // A mismatch of any other kind fails and is not counted.
    EXPECT_FALSE(client->PutFileChunk(data.data() + 2000, 1000, 1500));
    EXPECT_EQ(client->m_nHttpStatus, 409);
    EXPECT_EQ(client->m_i64UploadOffset, 2000);
    ASSERT_TRUE(client->PutFileChunk(data.data() + 2000, 1000, 2000));
    ASSERT_TRUE(client->FinishUpload(u"/exact.bin"));
    ASSERT_TRUE(Store().Get("/exact.bin").has_value());
    EXPECT_TRUE(Store().Get("/exact.bin")->bytes == data);
}

TEST_F(DropboxClientTest, DownloadTable) {
    const std::string file = Pattern(1000, 3);
    Store().PutFile("/f", file);
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        bool omitResult;
        const char16_t* path;
        int64_t offset;
        int32_t size;
        bool ok;
        int32_t got;
        bool eof;
        int status;
        const char* line;  // part of a logged line; empty: none required
    } cases[] = {
        {"65536 at 0 of 1000 bytes", {}, false, u"/f", 0, 65536, true, 1000, true, 206, ""},
        {"a middle piece", {}, false, u"/f", 100, 200, true, 200, false, 206, ""},
        {"the last piece", {}, false, u"/f", 900, 100, true, 100, true, 206, ""},
        {"no result header, whole piece", {}, true, u"/f", 0, 100, true, 100, false, 206, "Invalid JSON "},
        // Without the size a short piece may be a cut one: not the end.
        {"no result header, short piece", {}, true, u"/f", 900, 200, true, 100, false, 206, "Invalid JSON "},
        {"no result header, cut piece", {Fault::ShortBody(40)}, true, u"/f", 0, 500, true, 40, false, 206,
         "Invalid JSON "},
        {"no result header, no bytes", {Fault::ShortBody(0)}, true, u"/f", 0, 500, false, 0, false, 206,
         "Dropbox answered no bytes at offset 0"},
        {"offset 5000 of 1000",
         {Fault::Status(206, "", {{"Dropbox-API-Result", R"({"size":1000})"}, {"Content-Range", "bytes 5000-5099/1000"}})},
         false, u"/f", 5000, 100, false,
         100, true, 206, "Read at offset 5000 which is after EOF at 1000"},
        {"beyond the end: 416", {}, false, u"/f", 1000, 100, true, 0, true, 416, ""},
        {"result without size",
         {Fault::Status(206, "abc", {{"Dropbox-API-Result", R"({"name":"f"})"}, {"Content-Range", "bytes 0-2/1000"}})},
         false,
         u"/f", 0, 100, false, 100, false, 206, "Failed to get size for chunk at offset 0"},
        {"409 not found", {}, false, u"/missing", 0, 100, false, 0, false, 409, "Dropbox error 409"},
        {"chunked", {Fault::Chunked()}, false, u"/f", 0, 1000, true, 1000, true, 206, ""},
        {"short before the end", {Fault::ShortBody(300)}, false, u"/f", 0, 500, true, 300, false, 206, ""},
    };
    std::vector<char> buffer(65536);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake->ClearFaults();
        for (const Fault& f : c.faults) fake->AddFault(EndpointHost::DropboxContent, f);
        service->SetOmitResultHeader(c.omitResult);
        {
            std::lock_guard<std::mutex> g(captured.lock);
            captured.logs.clear();
        }
        int32_t size = c.size;
        bool eof = false;
        EXPECT_EQ(client->Download(buffer.data(), size, c.path, eof, c.offset), c.ok);
        EXPECT_EQ(client->m_nHttpStatus, c.status);
        EXPECT_EQ(eof, c.eof);
        if (c.ok) {
            EXPECT_EQ(size, c.got);
            EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(size)),
                      file.substr(static_cast<size_t>(std::min<int64_t>(c.offset, 1000)), static_cast<size_t>(size)));
        }
        if (*c.line) {
            EXPECT_TRUE(Logged(c.line));
        }
        if (c.status == 206 && c.ok && !c.omitResult && c.faults.empty()) {
            EXPECT_EQ(client->m_jsonResponse.mObjectValue.Find("size").mInt64Value, 1000);
        }
        if (c.omitResult) {
            EXPECT_TRUE(client->m_strResponse.empty());
        }
    }
    // The range asked for is exactly the piece.
    EXPECT_EQ(fake->Requests(EndpointHost::DropboxContent)[1].Header("Range"), "bytes=100-299");
    // An error answer keeps its body and the service's error object.
    int32_t size = 100;
    bool eof = false;
    EXPECT_FALSE(client->Download(buffer.data(), size, u"/missing", eof, 0));
    EXPECT_NE(client->m_strResponse.find("not_found"), std::string::npos);
    EXPECT_EQ(client->m_jsonResponse.mObjectValue.Find("error").mObjectValue.Find(".tag").mStringValue, "path");
}

TEST_F(DropboxClientTest, NamesBeyondAsciiTravelHeaderSafe) {
    struct Case {
        std::string json, safe;
    } table[] = {
        {R"({"path":"\/plain name.txt"})", R"({"path":"\/plain name.txt"})"},
        {"{\"path\":\"\\/caf\xC3\xA9\"}", R"({"path":"\/caf\u00E9"})"},
        {"{\"path\":\"\\/\xF0\x9F\x98\x80\"}", R"({"path":"\/\uD83D\uDE00"})"},
        {"{\"path\":\"\x7F\xE2\x82\xAC\"}", R"({"path":"\u007F\u20AC"})"},
        {R"({"path":"\/a%20b%.txt"})", R"({"path":"\/a\u002520b\u0025.txt"})"},
    };
    for (const Case& c : table) EXPECT_EQ(CDropBoxRESTApi::HeaderSafeJson(c.json), c.safe) << c.safe;

    fake->SetStrict(true);
    const std::u16string name = u"/caf\u00e9 \U0001F600.txt";
    const std::string utf8 = "/caf\xC3\xA9 \xF0\x9F\x98\x80.txt";
    ASSERT_TRUE(client->PutFile(name, "hello", 5));
    EXPECT_EQ(Last().Header("Dropbox-API-Arg"),
              R"({"autorename":true,"mode":"overwrite","mute":false,"path":"\/caf\u00E9 \uD83D\uDE00.txt"})");
    ASSERT_TRUE(Store().Get(utf8).has_value());
    char buffer[16];
    int32_t size = 16;
    bool eof = false;
    ASSERT_TRUE(client->Download(buffer, size, name, eof, 0));
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_EQ(size, 5);
    EXPECT_TRUE(eof);
    EXPECT_EQ(client->m_jsonResponse.mObjectValue.Find("path_display").mStringValue, utf8);
    for (const LoggedRequest& r : fake->Requests()) EXPECT_EQ(r.refused, "");
}

TEST_F(DropboxClientTest, ServiceErrors) {
    // Out of space.
    Store().SetQuota(10);
    EXPECT_FALSE(client->PutFile(u"/big", "0123456789abc", 13));
    EXPECT_EQ(client->m_nHttpStatus, 409);
    EXPECT_EQ(client->m_jsonResponse.mObjectValue.Find("error").mObjectValue.Find("reason").mObjectValue.Find(".tag")
                  .mStringValue,
              "insufficient_space");
    EXPECT_FALSE(Store().Get("/big").has_value());

    // Rate limited three times: the waits the answers ask for ("Retry-After:
    // 1"), then false at once.
    fake->AddFault(EndpointHost::DropboxApi, FakeDropbox::RateLimited().Times(3));
    EXPECT_FALSE(client->AccountInfo());
    EXPECT_EQ(client->m_nHttpStatus, 429);
    EXPECT_EQ(sleeps, (std::vector<int64_t>{1000, 1000}));

    // An expired token is answered 401 and not retried.
    sleeps.clear();
    fake->Tokens().Expire(token);
    EXPECT_FALSE(client->AccountInfo());
    EXPECT_EQ(client->m_nHttpStatus, 401);
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(client->m_jsonResponse.mObjectValue.Find("error").mObjectValue.Find(".tag").mStringValue,
              "expired_access_token");
    EXPECT_TRUE(Logged("Dropbox error 401 : Bad or expired token."));
}

TEST_F(DropboxClientTest, NoLogLineHoldsATokenOrTheSessionHash) {
    FakeRelay relay(*fake);
    const std::string hash = "89abcdef0123456789abcdef0123456789abcdef0123456789abcdef01234567";
    relay.BeginSession(hash);
    CDropBoxRESTApi fresh;
    fresh.SetSleeper([](int64_t) {});
    std::u16string access, refresh;
    EXPECT_FALSE(fresh.OAuth(UTF8ToUnicode(hash), access, refresh));  // pending
    relay.CompleteSession(hash, "alice");
    ASSERT_TRUE(fresh.OAuth(UTF8ToUnicode(hash), access, refresh));
    EXPECT_TRUE(fresh.AccountInfo());
    EXPECT_TRUE(fresh.BeginUpload());
    EXPECT_FALSE(fresh.GetMetadata(u"/missing"));
    int32_t size = 10;
    bool eof = false;
    char buffer[10];
    EXPECT_FALSE(fresh.Download(buffer, size, u"/missing", eof, 0));
    fake->Tokens().Expire(UnicodeToUTF8(access));
    EXPECT_FALSE(fresh.GetQuota());
    EXPECT_TRUE(Logged("89abcdef..."));

    std::vector<std::string> secrets = relay.HandedOut();
    for (const std::string& t : fake->Tokens().AllIssued()) secrets.push_back(t);
    secrets.push_back(hash);
    ASSERT_GE(secrets.size(), 3u);
    for (const std::string& line : Lines()) {
        for (const std::string& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
}

}  // namespace
