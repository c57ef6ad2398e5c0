// The OneDrive client against the OneDrive fake: addresses and the root rule,
// the service's bodies as bytes, upload sessions in whole 320 KiB fragments
// with their recovery after failed fragments, ranged downloads by the bytes
// received, listings over every page, and the service's error answers.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "cloud/OneDriveRESTApi.h"
#include "cloud/RestClientFixture.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "fakecloud/FakeOneDrive.h"
#include "support/CapturedCallbacks.h"

using fakecloud::Fault;
using fakecloud::FakeCloudTest;
using fakecloud::FakeOneDrive;
using fakecloud::LoggedRequest;

namespace {

std::string Pattern(size_t size, unsigned seed) {
    std::string out(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : out) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

std::string Utf16Le(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

std::string Text(const JsonValue& v, const char* name) { return v.mObjectValue.Find(name).mStringValue; }

class OneDriveTest : public RestClientFixture<COneDriveRESTApi, FakeOneDrive> {
protected:
    void SetUp() override {
        RestClientFixture::SetUp();
        fake->SetStrict(true);
        client->m_onSend = [this](const CHttpRequest& r) { sentHeaders.push_back(r.m_lstHeaders); };
    }
    std::vector<LoggedRequest> Sent() { return fake->Requests(EndpointHost::OneDriveApi); }
    std::vector<std::string> Targets() {
        std::vector<std::string> out;
        for (const LoggedRequest& r : Sent()) out.push_back(r.method + " " + r.target);
        return out;
    }
    // The Content-Range of every fragment, in order.
    std::vector<std::string> FragmentRanges() {
        std::vector<std::string> out;
        for (const LoggedRequest& r : Sent()) {
            if (r.method == "PUT" && r.path.rfind("/upload/sessions/", 0) == 0)
                out.push_back(r.Header("Content-Range"));
        }
        return out;
    }
    std::string AllLogs() {
        std::lock_guard<std::mutex> g(captured.lock);
        std::string out;
        for (const auto& l : captured.logs) out += UnicodeToUTF8(l.text) + "\n";
        return out;
    }
    // Opens a session for /dir/<name> and sends the bytes in the chunks.
    bool Upload(const std::string& bytes, const std::vector<size_t>& chunks, const std::u16string& name = u"photo.bin") {
        std::string url;
        if (!client->BeginUpload(u"/dir", name, url)) return false;
        size_t offset = 0;
        for (size_t n : chunks) {
            if (!client->PutFileChunk(static_cast<int64_t>(bytes.size()), bytes.data() + offset,
                                      static_cast<int32_t>(n), static_cast<int64_t>(offset), url)) {
                return false;
            }
            offset += n;
        }
        return true;
    }
    fakecloud::AccountStore& Alice() { return fake->Account("alice"); }

    std::vector<std::list<std::string>> sentHeaders;
};

TEST(OneDriveBodies, ExactBytesWithEscapedNames) {
    const std::u16string folder = u"{ \"name\" : \"Photos\",\"folder\": { }, \"@name.conflictBehavior\": \"fail\" } ";
    EXPECT_EQ(COneDriveRESTApi::CreateFolderBody(u"Photos"), Utf16Le(folder));
    EXPECT_EQ(COneDriveRESTApi::CreateFolderBody(u"Photos").size(), 140u);
    EXPECT_EQ(COneDriveRESTApi::CreateFolderBody(u"a\"b\\c\x01\u00e9"),
              Utf16Le(u"{ \"name\" : \"a\\\"b\\\\c\\u0001\u00e9\",\"folder\": { }, "
                      u"\"@name.conflictBehavior\": \"fail\" } "));
    EXPECT_EQ(COneDriveRESTApi::BeginUploadBody("x\"y\\z\xC3\xA9"),
              "{ \"item\": {\"name\": \"x\\\"y\\\\z\xC3\xA9\", \"@name.conflictBehavior\": \"replace\" } }");
    EXPECT_EQ(COneDriveRESTApi::MoveBody(u"/a b/\u0424"),
              Utf16Le(u"{ \"parentReference\": { \"path\" : \"/drive/special/approot:/a b/\u0424\" } }"));
    // Renames come from the JSON writer: members in name order, "/" escaped.
    EXPECT_EQ(COneDriveRESTApi::RenameBody(u"n\"e\\w\u00e9", nullptr), Utf16Le(u"{\"name\":\"n\\\"e\\\\w\u00e9\"}"));
    const std::u16string parent = u"/a/\u0424", root = u"/";
    EXPECT_EQ(COneDriveRESTApi::RenameBody(u"x", &parent),
              Utf16Le(u"{\"name\":\"x\",\"parentReference\":{\"path\":\"\\/drive\\/special\\/approot:\\/a\\/\u0424\"}}"));
    EXPECT_EQ(COneDriveRESTApi::RenameBody(u"x", &root),
              Utf16Le(u"{\"name\":\"x\",\"parentReference\":{\"path\":\"\\/drive\\/special\\/approot:\"}}"));
    EXPECT_EQ(COneDriveRESTApi::RenameBody(std::u16string(1, u'\xD800'), nullptr), "");
}

TEST_F(OneDriveTest, RootFormsAddressTheFolderItself) {
    Alice().MakeFolder("/dir");
    Alice().PutFile("/top.txt", "abc");
    for (const std::u16string root : {u"/", u"\\", u""}) {
        fake->ClearRequests();
        ASSERT_TRUE(client->GetMetadata(root, true));
        EXPECT_EQ(Targets(), std::vector<std::string>{"GET /v1.0/drive/special/approot:?expand=children"});
        const JsonValue& children = client->m_jsonResponse.mObjectValue.Find("children");
        ASSERT_EQ(children.mValueType, JsonValue::ArrayVal);
        ASSERT_EQ(children.mArrayValue.size(), 2u);
        for (const JsonValue& child : children.mArrayValue)
            EXPECT_EQ(child.mObjectValue.Find("parentReference").mValueType, JsonValue::ObjectVal);
        EXPECT_EQ(Text(children.mArrayValue[0], "name"), "dir");
    }
    fake->ClearRequests();
    ASSERT_TRUE(client->GetMetadata(u"/top.txt", false));
    EXPECT_EQ(Targets(), std::vector<std::string>{"GET /v1.0/drive/special/approot:/top.txt"});
    EXPECT_EQ(client->m_jsonResponse.mObjectValue.Find("size").mInt64Value, 3);
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Sent()[0].Header("Authorization"), "Bearer " + token);
}

TEST_F(OneDriveTest, CreateFolderSendsTheServiceBodyAndFailsOnAConflict) {
    ASSERT_TRUE(client->CreateFolder(u"/", u"Photos"));
    ASSERT_EQ(Sent().size(), 1u);
    const LoggedRequest r = Sent()[0];
    EXPECT_EQ(r.method + " " + r.target, "POST /v1.0/drive/special/approot::/children");
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=UTF-16");
    EXPECT_EQ(r.body.size(), 140u);
    EXPECT_EQ(r.body, COneDriveRESTApi::CreateFolderBody(u"Photos"));
    EXPECT_EQ(client->m_nHttpStatus, 201);
    ASSERT_TRUE(Alice().Get("/Photos").has_value());
    EXPECT_TRUE(Alice().Get("/Photos")->folder);

    EXPECT_FALSE(client->CreateFolder(u"/", u"Photos"));
    EXPECT_EQ(client->m_nHttpStatus, 409);
    EXPECT_EQ(Text(client->m_jsonResponse.mObjectValue.Find("error"), "code"), "nameAlreadyExists");
    EXPECT_TRUE(Logged("OneDrive error 409 : Conflict."));
    EXPECT_TRUE(Logged(">>> COneDriveRESTApi::CreateFolder<<< ('Photos')"));

    ASSERT_TRUE(client->CreateFolder(u"/Photos", u"2024 \u00e9t\u00e9"));
    EXPECT_EQ(Sent().back().target, "/v1.0/drive/special/approot:/Photos:/children");
    EXPECT_TRUE(Alice().Get("/Photos/2024 \xC3\xA9t\xC3\xA9").has_value());
}

TEST_F(OneDriveTest, NamesWithQuoteAndBackslashReadBackExactly) {
    Alice().MakeFolder("/dir");
    const std::u16string name = u"say \"hi\" \\ back\\slash";
    ASSERT_TRUE(client->CreateFolder(u"/dir", name));
    const std::string file = Pattern(1000, 3);
    ASSERT_TRUE(Upload(file, {1000}, u"q\"uote\\d.bin"));
    EXPECT_EQ(Sent().back().Header("Content-Range"), "bytes 0-999/1000");
    ASSERT_TRUE(client->GetMetadata(u"/dir", true));
    std::vector<std::string> names;
    for (const JsonValue& child : client->m_jsonResponse.mObjectValue.Find("children").mArrayValue)
        names.push_back(Text(child, "name"));
    EXPECT_EQ(names, (std::vector<std::string>{"q\"uote\\d.bin", "say \"hi\" \\ back\\slash"}));
    ASSERT_TRUE(client->GetMetadata(u"/dir/" + name, false));
    EXPECT_EQ(Text(client->m_jsonResponse, "name"), "say \"hi\" \\ back\\slash");
    EXPECT_EQ(Alice().Get("/dir/q\"uote\\d.bin")->bytes, file);
    // A move body carries such a parent path as well.
    ASSERT_TRUE(client->Move(u"/dir/q\"uote\\d.bin", u"/dir/" + name));
    EXPECT_TRUE(Alice().Get("/dir/say \"hi\" \\ back\\slash/q\"uote\\d.bin").has_value());
    EXPECT_FALSE(Alice().Get("/dir/q\"uote\\d.bin").has_value());
    EXPECT_EQ(Sent().back().Header("Content-Type"), "application/json; charset=UTF-16");
}

TEST_F(OneDriveTest, FragmentHeadersEndWithABlankAndDeclareOneLength) {
    Alice().MakeFolder("/dir");
    const std::string file = Pattern(1000000, 7);
    sentHeaders.clear();
    ASSERT_TRUE(Upload(file, {327680, 327680, 327680, 16960}));
    // createSession, then four fragments.
    ASSERT_EQ(sentHeaders.size(), 5u);
    const std::list<std::string>& third = sentHeaders[3];
    const std::list<std::string> expected = {"Transfer-Encoding:", "Authorization: Bearer " + token,
                                             "Content-Length: 327680 ",
                                             "Content-Range: bytes 655360-983039/1000000 "};
    EXPECT_EQ(third, expected);
    const LoggedRequest fragment = Sent()[3];
    EXPECT_EQ(fragment.HeaderCount("Content-Length"), 1u);
    EXPECT_FALSE(fragment.HasHeader("Transfer-Encoding"));
    EXPECT_EQ(fragment.body.size(), 327680u);
    EXPECT_EQ(FragmentRanges(), (std::vector<std::string>{"bytes 0-327679/1000000", "bytes 327680-655359/1000000",
                                                          "bytes 655360-983039/1000000",
                                                          "bytes 983040-999999/1000000"}));
    EXPECT_EQ(client->m_nHttpStatus, 201);
    EXPECT_EQ(Alice().Get("/dir/photo.bin")->bytes, file);
}

struct FragmentCase {
    const char* name;
    size_t total;
    std::vector<size_t> chunks;
    std::vector<std::string> ranges;
};

TEST_F(OneDriveTest, FragmentsAreWholeUnitsAndTheFileIsExact) {
    const FragmentCase cases[] = {
        {"chunks of 1 MiB hold back the rest of a unit", 2621440, {1048576, 1048576, 524288},
         {"bytes 0-983039/2621440", "bytes 983040-1966079/2621440", "bytes 1966080-2621439/2621440"}},
        {"small chunks wait for a whole unit", 500000, {100000, 100000, 100000, 100000, 100000},
         {"bytes 0-327679/500000", "bytes 327680-499999/500000"}},
        {"the last chunk takes what waits", 350000, {300000, 50000}, {"bytes 0-349999/350000"}},
        {"one small file", 10, {10}, {"bytes 0-9/10"}},
    };
    Alice().MakeFolder("/dir");
    unsigned seed = 1;
    for (const FragmentCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake->ClearRequests();
        const std::string bytes = Pattern(c.total, seed++);
        ASSERT_TRUE(Upload(bytes, c.chunks));
        EXPECT_EQ(FragmentRanges(), c.ranges);
        EXPECT_EQ(Alice().Get("/dir/photo.bin")->bytes, bytes);
        EXPECT_TRUE(client->m_vecPending.empty());
    }
}

struct RecoveryCase {
    const char* name;
    std::vector<Fault> faults;  // on the fragments
    std::vector<std::string> ranges;
};

TEST_F(OneDriveTest, FailedFragmentsGoOnWhereTheSessionStands) {
    const RecoveryCase cases[] = {
        // The 503 counts the fragments that reach it: the third one sent
        // after the drop.
        {"a dropped fragment and a 503",
         {Fault::Drop().Nth(2), FakeOneDrive::ServiceError(503).Nth(3)},
         {"bytes 0-327679/1000000", "bytes 327680-655359/1000000", "bytes 327680-655359/1000000",
          "bytes 655360-983039/1000000", "bytes 655360-983039/1000000", "bytes 983040-999999/1000000"}},
        {"a 503 on the last fragment", {FakeOneDrive::ServiceError(503).Nth(4)},
         {"bytes 0-327679/1000000", "bytes 327680-655359/1000000", "bytes 655360-983039/1000000",
          "bytes 983040-999999/1000000", "bytes 983040-999999/1000000"}},
        {"an answer lost after the fragment was stored", {Fault::CutBody(5).Nth(2)},
         {"bytes 0-327679/1000000", "bytes 327680-655359/1000000", "bytes 655360-983039/1000000",
          "bytes 983040-999999/1000000"}},
    };
    Alice().MakeFolder("/dir");
    unsigned seed = 11;
    for (const RecoveryCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake->ClearFaults();
        fake->ClearRequests();
        for (Fault f : c.faults) fake->AddFault(EndpointHost::OneDriveApi, f.On("PUT", "/upload/sessions/.*"));
        const std::string bytes = Pattern(1000000, seed++);
        ASSERT_TRUE(Upload(bytes, {327680, 327680, 327680, 16960})) << AllLogs();
        EXPECT_EQ(FragmentRanges(), c.ranges);
        EXPECT_EQ(Alice().Get("/dir/photo.bin")->bytes, bytes);
        int queries = 0;
        for (const LoggedRequest& r : Sent()) queries += r.method == "GET" && r.path.rfind("/upload/sessions/", 0) == 0;
        EXPECT_EQ(queries, static_cast<int>(c.faults.size()));
    }
}

// The service may take a fragment short: the upload goes on from the byte
// it names, in whole units, the rest of a unit waiting for the bytes after.
TEST_F(OneDriveTest, AFragmentTakenShortGoesOnWhereTheServiceSaysInWholeUnits) {
    const struct {
        const char* name;
        int64_t keep;
        std::vector<std::string> ranges;
    } cases[] = {
        {"short by less than a unit", 982040, {"bytes 0-983039/1000000", "bytes 982040-999999/1000000"}},
        {"short by more than a unit", 100000,
         {"bytes 0-983039/1000000", "bytes 100000-755359/1000000", "bytes 755360-999999/1000000"}},
    };
    Alice().MakeFolder("/dir");
    unsigned seed = 21;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake->ClearRequests();
        service->TakeShort(1, c.keep);
        const std::string bytes = Pattern(1000000, seed++);
        ASSERT_TRUE(Upload(bytes, {983040, 16960})) << AllLogs();
        EXPECT_EQ(FragmentRanges(), c.ranges);
        EXPECT_EQ(Alice().Get("/dir/photo.bin")->bytes, bytes);
    }
}

// A fragment answered 429 or 503 waits what the answer asks before it goes
// again; with no attempt left the upload ends at once and says why.
TEST_F(OneDriveTest, ARateLimitedFragmentWaitsItsRetryAfterAndGivesUpWithoutAWait) {
    Alice().MakeFolder("/dir");
    const struct {
        const char* name;
        int status, times;
        bool ok;
        std::vector<int64_t> sleeps;
    } cases[] = {
        {"one 429", 429, 1, true, {1000}},
        {"one 503", 503, 1, true, {1000}},
        {"429 on every attempt", 429, 3, false, {1000, 1000}},
    };
    unsigned seed = 31;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake->ClearFaults();
        fake->ClearRequests();
        sleeps.clear();
        {
            std::lock_guard<std::mutex> g(captured.lock);
            captured.logs.clear();
        }
        fake->AddFault(EndpointHost::OneDriveApi,
                       FakeOneDrive::ServiceError(c.status).On("PUT", "/upload/sessions/.*").Nth(2).Times(c.times));
        const std::string bytes = Pattern(1000000, seed++);
        EXPECT_EQ(Upload(bytes, {327680, 327680, 327680, 16960}, u"rate" + UTF8ToUnicode(std::to_string(seed)) + u".bin"),
                  c.ok);
        EXPECT_EQ(sleeps, c.sleeps);
        if (c.ok) {
            EXPECT_EQ(Alice().Get("/dir/rate" + std::to_string(seed) + ".bin")->bytes, bytes);
        } else {
            EXPECT_TRUE(Logged("OneDrive upload of bytes 327680 to 655360 of 1000000 given up after 3 attempts (HTTP 429"))
                << AllLogs();
        }
    }
}

// A refused token stays refused within the call: the fragment is neither
// sent again nor followed by a question to the session.
TEST_F(OneDriveTest, ARefusedFragmentEndsTheChunkAtOnce) {
    Alice().MakeFolder("/dir");
    fake->AddFault(EndpointHost::OneDriveApi, FakeOneDrive::ServiceError(401).On("PUT", "/upload/sessions/.*").Nth(2));
    EXPECT_FALSE(Upload(Pattern(1000000, 3), {327680, 327680, 327680, 16960}));
    EXPECT_EQ(client->m_nHttpStatus, 401);
    EXPECT_EQ(FragmentRanges(), (std::vector<std::string>{"bytes 0-327679/1000000", "bytes 327680-655359/1000000"}));
    for (const LoggedRequest& r : Sent()) EXPECT_FALSE(r.method == "GET" && r.path.rfind("/upload/sessions/", 0) == 0);
    EXPECT_FALSE(Alice().Get("/dir/photo.bin"));
}

// A request that never reaches the network (here: the CA file is gone) is a
// failure for every operation, never a success with nothing sent.
TEST_F(OneDriveTest, OperationsThatNeverRanFail) {
    Alice().MakeFolder("/dir");
    Alice().PutFile("/dir/f", "x");
    client->m_strCAFile = "/nonexistent/ca.pem";
    fake->ClearRequests();
    EXPECT_FALSE(client->Delete(u"/dir/f"));
    EXPECT_FALSE(client->CreateFolder(u"/dir", u"new"));
    EXPECT_FALSE(client->Move(u"/dir/f", u"/"));
    EXPECT_FALSE(client->Rename(u"/dir/f", u"g", nullptr));
    EXPECT_FALSE(client->PutFile(u"/dir/index", "record", 6));
    EXPECT_EQ(client->m_nCurlError, eHttpNotSent);
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(Logged("OneDrive request not sent << "));
    EXPECT_FALSE(Logged("Transfer error 0: "));
    EXPECT_EQ(Alice().Get("/dir/f")->bytes, "x");
}

// Session and download addresses grant access to whoever holds them: the
// error lines of a refused fragment, session query and read name neither.
TEST_F(OneDriveTest, SessionAndDownloadAddressesStayOutOfTheLog) {
    Alice().MakeFolder("/dir");
    Alice().PutFile("/f.bin", Pattern(1000, 8));
    std::string address;
    ASSERT_TRUE(client->GetFile(u"/f.bin", address));
    ASSERT_NE(address.find("/download/"), std::string::npos);
    fake->AddFault(EndpointHost::OneDriveApi, FakeOneDrive::ServiceError(404).On("PUT", "/upload/sessions/.*").Nth(2));
    fake->AddFault(EndpointHost::OneDriveApi, FakeOneDrive::ServiceError(404).On("GET", "/upload/sessions/.*"));
    fake->AddFault(EndpointHost::OneDriveApi, FakeOneDrive::ServiceError(404).On("GET", "/download/.*"));
    EXPECT_FALSE(Upload(Pattern(1000000, 5), {327680, 327680, 327680, 16960}));
    char buffer[100];
    int32_t size = sizeof buffer;
    bool eof = false;
    EXPECT_FALSE(client->Download(buffer, size, address, eof, 0));
    const std::string logs = AllLogs();
    EXPECT_NE(logs.find("OneDrive error 404"), std::string::npos) << logs;
    EXPECT_NE(logs.find(">>> COneDriveRESTApi::PutFileChunk<<< ('')>>>  " + fake->Url(EndpointHost::OneDriveApi, "/...")),
              std::string::npos)
        << logs;
    EXPECT_EQ(logs.find("/upload/sessions/"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("/download/"), std::string::npos) << logs;
}

TEST_F(OneDriveTest, ChunksOutOfOrderOrForAnotherSessionAreRefused) {
    Alice().MakeFolder("/dir");
    std::string url;
    ASSERT_TRUE(client->BeginUpload(u"/dir", u"photo.bin", url));
    EXPECT_EQ(Sent().back().target, "/v1.0/drive/special/approot:/dir/photo.bin:/upload.createSession");
    EXPECT_EQ(Sent().back().body, COneDriveRESTApi::BeginUploadBody("photo.bin"));
    EXPECT_EQ(Sent().back().Header("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(url, client->m_strUploadUrl);
    EXPECT_EQ(url.rfind(fake->Url(EndpointHost::OneDriveApi, "/upload/sessions/"), 0), 0u);
    const std::string bytes = Pattern(1000, 1);
    fake->ClearRequests();
    EXPECT_FALSE(client->PutFileChunk(1000, bytes.data(), 100, 100, url));
    EXPECT_FALSE(client->PutFileChunk(1000, bytes.data(), 100, 0, url + "x"));
    EXPECT_FALSE(client->PutFileChunk(1000, bytes.data(), 100, 950, url));
    EXPECT_TRUE(Sent().empty());
}

TEST_F(OneDriveTest, AZeroLengthFragmentDeclaresOneLength) {
    Alice().MakeFolder("/dir");
    std::string url;
    ASSERT_TRUE(client->BeginUpload(u"/dir", u"empty.bin", url));
    sentHeaders.clear();
    fake->ClearRequests();
    // The service takes no empty fragment (an empty file goes with PutFile);
    // what matters is that the request declares its length once.
    EXPECT_FALSE(client->PutFileChunk(0, nullptr, 0, 0, url));
    ASSERT_FALSE(sentHeaders.empty());
    const std::list<std::string> expected = {"Transfer-Encoding:", "Authorization: Bearer " + token,
                                             "Content-Length: 0 ", "Content-Range: bytes 0-0/0 "};
    EXPECT_EQ(sentHeaders[0], expected);
    ASSERT_FALSE(Sent().empty());
    EXPECT_EQ(Sent()[0].method, "PUT");
    EXPECT_EQ(Sent()[0].HeaderCount("Content-Length"), 1u);
}

struct ReadCase {
    int64_t offset;
    int32_t size;
    bool ok;
    int32_t got;
    bool eof;
};

TEST_F(OneDriveTest, DownloadsCountTheBytesReceivedAndEndAtTheTotal) {
    const std::string file = Pattern(1000, 5);
    Alice().PutFile("/f.bin", file);
    std::string address;
    ASSERT_TRUE(client->GetFile(u"/f.bin", address));
    EXPECT_EQ(Sent().back().target, "/v1.0/drive/special/approot:/f.bin:/content");
    EXPECT_EQ(client->m_nHttpStatus, 302);
    EXPECT_EQ(address.rfind(fake->Url(EndpointHost::OneDriveApi, "/download/"), 0), 0u);
    const ReadCase cases[] = {
        {0, 300, true, 300, false},  {900, 300, true, 100, true}, {500, 500, true, 500, true},
        {999, 1, true, 1, true},     {1000, 300, true, 0, true},
        // The service's error answer does not fit: its status still counts.
        {5000, 10, true, 0, true},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.offset);
        std::string buffer(static_cast<size_t>(c.size), '\0');
        int32_t size = c.size;
        bool eof = false;
        EXPECT_EQ(client->Download(buffer.data(), size, address, eof, c.offset), c.ok);
        EXPECT_EQ(size, c.got);
        EXPECT_EQ(eof, c.eof);
        EXPECT_EQ(buffer.substr(0, static_cast<size_t>(size)), file.substr(static_cast<size_t>(std::min<int64_t>(c.offset, 1000)), static_cast<size_t>(size)));
        EXPECT_EQ(Sent().back().Header("Range"),
                  "bytes=" + std::to_string(c.offset) + "-" + std::to_string(c.offset + c.size - 1));
    }
    EXPECT_EQ(client->m_nHttpStatus, 416);
}

TEST_F(OneDriveTest, ReadsWhoseAnswerIsNotTheRangeFail) {
    Alice().PutFile("/f.bin", Pattern(1000, 6));
    std::string address;
    ASSERT_TRUE(client->GetFile(u"/f.bin", address));
    struct Case {
        Fault fault;
        int64_t offset;
    } cases[] = {
        {Fault::Status(206, std::string(100, 'x'), {{"Content-Range", "bytes 0-99/1000"}}), 100},
        {Fault::Status(200, std::string(100, 'x')), 100},
        {Fault::Status(302, "", {{"Location", address}}), 0},
        {FakeOneDrive::ServiceError(404), 0},
    };
    for (Case& c : cases) {
        fake->ClearFaults();
        fake->AddFault(EndpointHost::OneDriveApi, c.fault.On("GET", "/download/.*"));
        char buffer[100];
        int32_t size = 100;
        bool eof = true;
        EXPECT_FALSE(client->Download(buffer, size, address, eof, c.offset)) << c.fault.status;
        EXPECT_EQ(size, 0);
        EXPECT_FALSE(eof);
    }
}

TEST_F(OneDriveTest, GetFileWithoutLocationFails) {
    Alice().PutFile("/f.bin", "abc");
    fake->AddFault(EndpointHost::OneDriveApi, Fault::Status(200, "abc").On("GET", ".*:/content"));
    std::string address = "unchanged";
    EXPECT_FALSE(client->GetFile(u"/f.bin", address));
    EXPECT_EQ(address, "");
    EXPECT_FALSE(client->GetFile(u"/missing.bin", address));
    EXPECT_EQ(client->m_nHttpStatus, 404);
}

TEST_F(OneDriveTest, ChildrenOverSeveralPagesComeInOneAnswer) {
    service->SetPageSize(2);
    Alice().MakeFolder("/dir");
    for (const char* n : {"a", "b", "c", "d", "e"}) Alice().PutFile(std::string("/dir/") + n, n);
    ASSERT_TRUE(client->GetMetadata(u"/dir", true));
    std::vector<std::string> names;
    for (const JsonValue& child : client->m_jsonResponse.mObjectValue.Find("children").mArrayValue)
        names.push_back(Text(child, "name"));
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(client->m_jsonResponse.mObjectValue.Find("children@odata.nextLink").mValueType, JsonValue::NullVal);
    EXPECT_EQ(Text(client->m_jsonResponse, "name"), "dir");
    EXPECT_EQ(Targets(), (std::vector<std::string>{"GET /v1.0/drive/special/approot:/dir?expand=children",
                                                   "GET /v1.0/drive/special/approot:/dir:/children?$skiptoken=2",
                                                   "GET /v1.0/drive/special/approot:/dir:/children?$skiptoken=4"}));
    // A page that fails fails the listing: never a part of it.
    fake->AddFault(EndpointHost::OneDriveApi, FakeOneDrive::ServiceError(404).On("GET", ".*:/children").Nth(2));
    EXPECT_FALSE(client->GetMetadata(u"/dir", true));
}

TEST_F(OneDriveTest, ItemOperationsNeverAddressTheFolderItself) {
    Alice().PutFile("/a", "x");
    const char16_t* refused[] = {u"/", u"\\", u"", u"/a/..", u"/./a", u"/\xD800"};
    for (const char16_t* path : refused) {
        std::string address;
        EXPECT_FALSE(client->Delete(path));
        EXPECT_FALSE(client->GetFile(path, address));
        EXPECT_FALSE(client->PutFile(path, "x", 1));
        EXPECT_FALSE(client->Move(path, u"/"));
    }
    EXPECT_FALSE(client->GetMetadata(u"/a/../..", false));
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(Alice().Get("/a").has_value());
}

TEST_F(OneDriveTest, SmallFilesMovesDeletesAndChanges) {
    Alice().MakeFolder("/dir");
    Alice().MakeFolder("/other");
    ASSERT_TRUE(client->PutFile(u"/dir/index", "HEADER", 6));
    const LoggedRequest put = Sent().back();
    EXPECT_EQ(put.method + " " + put.target, "PUT /v1.0/drive/special/approot:/dir/index:/content");
    EXPECT_EQ(put.Header("Content-Type"), "text/plain");
    EXPECT_EQ(put.body, "HEADER");
    EXPECT_EQ(Alice().Get("/dir/index")->bytes, "HEADER");
    ASSERT_TRUE(client->PutFile(u"/dir/empty", nullptr, 0));
    EXPECT_EQ(Alice().Get("/dir/empty")->bytes, "");

    ASSERT_TRUE(client->GetDelta("", u"/"));
    const std::string first = Text(client->m_jsonResponse, "@delta.token");
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(client->Move(u"/dir/index", u"/other"));
    EXPECT_EQ(Sent().back().method + " " + Sent().back().target, "PATCH /v1.0/drive/special/approot:/dir/index");
    EXPECT_EQ(Sent().back().body, COneDriveRESTApi::MoveBody(u"/other"));
    EXPECT_EQ(Alice().Get("/other/index")->bytes, "HEADER");
    ASSERT_TRUE(client->Delete(u"/dir/empty"));
    EXPECT_EQ(client->m_nHttpStatus, 204);
    EXPECT_FALSE(client->Delete(u"/dir/empty"));
    EXPECT_EQ(client->m_nHttpStatus, 404);

    ASSERT_TRUE(client->GetDelta(first, u"/dir"));
    const LoggedRequest delta = Sent().back();
    EXPECT_EQ(delta.target, "/v1.0/drive/special/approot:/dir:/view.delta?token=" + first);
    EXPECT_EQ(delta.Header("Accept"), "application/json");
    std::vector<std::string> changed;
    for (const JsonValue& v : client->m_jsonResponse.mObjectValue.Find("value").mArrayValue)
        changed.push_back(Text(v, "name") + (v.mObjectValue.Find("deleted").mValueType == JsonValue::ObjectVal ? "-" : "+"));
    EXPECT_EQ(changed, (std::vector<std::string>{"index-", "empty-"}));
    ASSERT_TRUE(client->GetDelta(first, u"/"));
    EXPECT_EQ(Sent().back().target, "/v1.0/drive/special/approot::/view.delta?token=" + first);
}

TEST_F(OneDriveTest, AccountCallCarriesTheTokenInItsQueryOnly) {
    ASSERT_TRUE(client->AccountInfo());
    const auto live = fake->Requests(EndpointHost::LiveApi);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].target, "/v5.0/me?access_token=" + token);
    EXPECT_FALSE(live[0].HasHeader("Authorization"));
    EXPECT_EQ(Text(client->m_jsonResponse, "name"), "alice");
    fake->Tokens().Expire(token);
    EXPECT_FALSE(client->AccountInfo());
    EXPECT_EQ(client->m_nHttpStatus, 401);
    EXPECT_TRUE(Logged(">>> COneDriveRESTApi::AccountInfo<<< ('')"));
    EXPECT_EQ(AllLogs().find(token), std::string::npos);
}

struct ErrorCase {
    const char* name;
    Fault fault;
    bool ok;
    int status;
    std::vector<int64_t> sleeps;
};

TEST_F(OneDriveTest, ServiceErrorsAsTheServiceWritesThem) {
    Alice().PutFile("/f", "x");
    const ErrorCase cases[] = {
        {"404", FakeOneDrive::ServiceError(404), false, 404, {}},
        {"507", FakeOneDrive::ServiceError(507), false, 507, {}},
        {"401", FakeOneDrive::ServiceError(401), false, 401, {}},
        {"429 then the answer", FakeOneDrive::ServiceError(429), true, 200, {1000}},
        {"502 then the answer", FakeOneDrive::ServiceError(502), true, 200, {2000, 1000}},
        // "Retry-After: 1" takes the place of the 503's own wait and the back-off.
        {"503 then the answer", FakeOneDrive::ServiceError(503), true, 200, {1000}},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake->ClearFaults();
        sleeps.clear();
        Fault f = c.fault;
        fake->AddFault(EndpointHost::OneDriveApi, f.On("GET", ".*"));
        EXPECT_EQ(client->GetMetadata(u"/f", false), c.ok);
        EXPECT_EQ(client->m_nHttpStatus, c.status);
        EXPECT_EQ(sleeps, c.sleeps);
        if (!c.ok) {
            EXPECT_EQ(Text(client->m_jsonResponse.mObjectValue.Find("error"), "code"),
                      Text(JsonValue::Parse(FakeOneDrive::ErrorBody(c.status)).mObjectValue.Find("error"), "code"));
        }
    }
    // Quota: a small upload beyond it is refused with 507.
    fake->ClearFaults();
    Alice().SetQuota(10);
    EXPECT_FALSE(client->PutFile(u"/big", "0123456789AB", 12));
    EXPECT_EQ(client->m_nHttpStatus, 507);
    EXPECT_EQ(Text(client->m_jsonResponse.mObjectValue.Find("error"), "code"), "quotaLimitReached");
}

}  // namespace
