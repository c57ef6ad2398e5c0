// The Google Drive client against the Google Drive fake: metadata texts,
// the piece rule of uploads and its recovery after failed pieces, ranged
// downloads, title queries, listings over pages, moves, ids and cursors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/GoogleDriveRestApi.h"
#include "cloud/RestClientFixture.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "fakecloud/FakeGoogle.h"
#include "support/CapturedCallbacks.h"

using fakecloud::Fault;
using fakecloud::FakeCloudTest;
using fakecloud::FakeGoogle;
using fakecloud::LoggedRequest;

namespace {

// Gives the same bytes for the same size and seed. Because the bytes vary along the file, a piece
// that is lost, doubled or put in the wrong place makes the comparison with the stored file fail.
std::string Pattern(size_t size, unsigned seed) {
    std::string out(size, '\0');
    // Unsigned arithmetic wraps at 32 bits by definition, so the result is the same on every run.
    // Different seeds start at different points.
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : out) {
        x = x * 1103515245u + 12345u;
        // The top byte is used because the low bits of such a generator repeat after short
        // periods.
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// In the tests, client is the code under test, service holds the Drive contents the fake keeps,
// and fake is the HTTP side with its faults and request log. The helpers below tie them together:
// upload through client, then compare what was sent and what service stored.
class GoogleDriveTest : public RestClientFixture<CGoogleDriveRESTAPI, FakeGoogle> {
protected:
    // Tests often read Sent().at(0), which throws when nothing was sent, so a missing request
    // fails the test instead of reading past the end.
    std::vector<LoggedRequest> Sent() { return fake->Requests(EndpointHost::GoogleApi); }
    // The Content-Range headers of the session's PUTs, in order.
    std::vector<std::string> PutRanges() {
        std::vector<std::string> out;
        for (const LoggedRequest& r : Sent()) {
            if (r.method == "PUT") out.push_back(r.Header("Content-Range"));
        }
        return out;
    }
    // Begins an upload of the bytes and sends them in the given chunks.
    bool Upload(const std::string& bytes, const std::vector<size_t>& chunks, std::string id = {}) {
        // The total is declared before any chunk. The chunks should add up to it, since reaching
        // the total is what makes the client send a last piece that is not a whole unit.
        if (!client->BeginUpload("photo.bin", FakeGoogle::kRootId, id, static_cast<int64_t>(bytes.size()))) {
            return false;
        }
        size_t offset = 0;
        for (size_t n : chunks) {
            // The offset is that of the chunk in the file, not of the piece the client makes of
            // it. The session address was set by BeginUpload, and the first failing chunk ends the
            // upload.
            if (!client->PutFileChunk(bytes.data() + offset, static_cast<int64_t>(n), static_cast<int64_t>(offset),
                                      client->m_strUploadUrl)) {
                return false;
            }
            offset += n;
        }
        return true;
    }
    // Reads the id from the client's latest response, which after the last piece is the file's
    // resource, and fetches what the service stored under it. Call it before any other client
    // request replaces that response. Without an id the result is empty.
    std::optional<FakeGoogle::Item> Uploaded() {
        for (auto it = client->m_jsonResponse.mObjectValue.begin(); it != client->m_jsonResponse.mObjectValue.end();
             ++it) {
            if (it->first == "id") return service->Get(it->second.mStringValue);
        }
        return std::nullopt;
    }
};

TEST(GoogleMetadata, MembersByNameAndOnlyThoseGiven) {
    // Members come out in the order of their names, and quotes and slashes are escaped. An empty
    // type or id leaves its member out, as the second call shows.
    EXPECT_EQ(CGoogleDriveRESTAPI::BuildGoogleFileMetadata("a \"b\".txt", "P1", "text/plain", "X9"),
              "{\"id\":\"X9\",\"mimeType\":\"text\\/plain\",\"parents\":[{\"id\":\"P1\"}],\"title\":\"a \\\"b\\\".txt\"}");
    EXPECT_EQ(CGoogleDriveRESTAPI::BuildGoogleFileMetadata("t", "P1", "", ""),
              "{\"parents\":[{\"id\":\"P1\"}],\"title\":\"t\"}");
}

// In each row the chunks add up to total, and ranges lists the Content-Range headers expected for
// all PUTs of that upload.
struct PieceCase {
    const char* name;
    size_t total;
    std::vector<size_t> chunks;
    std::vector<std::string> ranges;
};

TEST_F(GoogleDriveTest, PiecesAreWholeUnitsAndTheFileIsExact) {
    // A unit is 262144 bytes. In the first row 300000 bytes are waiting after three chunks: one
    // unit goes out and 37856 stay, and the last 50000 bring them to 87856, sent as 262144-349999.
    // The second row's first chunk is exactly four units and goes as one piece. In the fourth row
    // the last chunk completes 300000 bytes, which still go as one unit and a rest of 37856.
    const PieceCase cases[] = {
        {"three and a last", 350000, {100000, 100000, 100000, 50000},
         {"bytes 0-262143/350000", "bytes 262144-349999/350000"}},
        {"a large first chunk goes whole", 1148576, {1048576, 100000},
         {"bytes 0-1048575/1148576", "bytes 1048576-1148575/1148576"}},
        {"an uneven chunk after an even piece", 662144, {100000, 162144, 300000, 100000},
         {"bytes 0-262143/662144", "bytes 262144-524287/662144", "bytes 524288-662143/662144"}},
        {"the last chunk leaves a rest", 300000, {200000, 100000},
         {"bytes 0-262143/300000", "bytes 262144-299999/300000"}},
        {"one small file", 1000, {1000}, {"bytes 0-999/1000"}},
    };
    service->SetStrict(true);
    unsigned seed = 1;
    for (const PieceCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake->ClearRequests();
        // A new seed per row, so that the file of an earlier row cannot pass for this one.
        const std::string bytes = Pattern(c.total, seed++);
        ASSERT_TRUE(Upload(bytes, c.chunks));
        EXPECT_EQ(PutRanges(), c.ranges);
        auto item = Uploaded();
        ASSERT_TRUE(item.has_value());
        // Compared inside EXPECT_TRUE so that a mismatch does not print hundreds of thousands of
        // binary bytes.
        EXPECT_TRUE(item->bytes == bytes);
        // After the last piece no byte may be left waiting.
        EXPECT_TRUE(client->m_vecPending.empty());
    }
}

TEST_F(GoogleDriveTest, BeginUploadDeclaresTheTotalAndTakesTheSession) {
    service->SetStrict(true);
    std::list<std::string> ids;
    // The upload needs an id that the service itself gave out; the made-up one further down is
    // answered with 400.
    ASSERT_TRUE(client->GenerateIds(ids));
    // Drops the id request from the log, so that entry 0 is the POST that opens the session.
    fake->ClearRequests();
    ASSERT_TRUE(client->BeginUpload("x.jpg", FakeGoogle::kRootId, ids.front(), 5000000000LL));
    const LoggedRequest post = Sent().at(0);
    EXPECT_EQ(post.target, "/upload/drive/v2/files?uploadType=resumable");
    EXPECT_EQ(post.Header("X-Upload-Content-Length"), "5000000000");
    // The type follows from the .jpg of the title. It travels in this header only: the body below
    // has no mimeType.
    EXPECT_EQ(post.Header("X-Upload-Content-Type"), "image/jpeg");
    EXPECT_EQ(post.body, "{\"id\":\"" + ids.front() + "\",\"parents\":[{\"id\":\"root-0A\"}],\"title\":\"x.jpg\"}");
    // rfind with position 0 looks at the start only, so this checks that the address begins with
    // the fake's host and upload path.
    EXPECT_EQ(client->m_strUploadUrl.rfind("https://" + fake->Address(EndpointHost::GoogleApi) + "/upload/", 0), 0u);
    // A size beyond 32 bits can be tested here because opening a session sends no file bytes.
    EXPECT_EQ(client->m_i64UploadSize, 5000000000LL);
    // -1 means that no bytes are waiting. 0 could not serve for that, as it is the offset of bytes
    // waiting at the start of the file.
    EXPECT_EQ(client->m_i64PendingOffset, -1);

    // An id the service did not generate is refused.
    EXPECT_FALSE(client->BeginUpload("y.jpg", FakeGoogle::kRootId, "made-up-id", 10));
    EXPECT_EQ(client->m_nHttpStatus, 400);
}

TEST_F(GoogleDriveTest, QuotaAndTokenErrorsComeInTheServiceShape) {
    // 900 of 1000 bytes are taken, so 200 more would make 1100. The refusal already comes when the
    // session is opened, before any file byte is sent.
    service->SetQuota(1000, 900);
    EXPECT_FALSE(client->BeginUpload("big", FakeGoogle::kRootId, "", 200));
    EXPECT_EQ(client->m_nHttpStatus, 403);
    // A reference into the client's current response: the checks on it have to come before the
    // next request replaces that response.
    const JsonValue& first = client->m_jsonResponse.mObjectValue.Find("error").mObjectValue.Find("errors").mArrayValue.at(0);
    EXPECT_EQ(first.mObjectValue.Find("domain").mStringValue, "usageLimits");
    EXPECT_EQ(first.mObjectValue.Find("reason").mStringValue, "quotaExceeded");

    EXPECT_FALSE(client->GetMetadata("no-such-id"));
    EXPECT_EQ(client->m_nHttpStatus, 404);

    client->m_strAccessToken = u"not-a-token";
    EXPECT_FALSE(client->AccountInfo());
    EXPECT_EQ(client->m_nHttpStatus, 401);
    EXPECT_TRUE(sleeps.empty());  // statuses are not retried
}

// A piece whose answer is lost after the fake stored it: the client asks the
// session and goes on from what it holds, never sending those bytes again.
TEST_F(GoogleDriveTest, APieceStoredButUnansweredIsNotSentAgain) {
    service->SetStrict(true);
    const std::string bytes = Pattern(350000, 7);
    // The cut acts on the answer, after the fake has handled the request: the bytes are stored,
    // but the client sees a failed transfer. Only the first PUT is hit, so the query that follows
    // gets through.
    fake->AddFault(EndpointHost::GoogleApi, Fault::CutBody(0).On("PUT", "/upload/.*").Nth(1));
    ASSERT_TRUE(Upload(bytes, {100000, 100000, 100000, 50000}));
    // The query tells the client that 262144 bytes are held. It drops those from its waiting bytes
    // and goes on at 262144.
    EXPECT_EQ(PutRanges(), (std::vector<std::string>{"bytes 0-262143/350000", "bytes */350000",
                                                     "bytes 262144-349999/350000"}));
    auto item = Uploaded();
    ASSERT_TRUE(item.has_value());
    EXPECT_TRUE(item->bytes == bytes);
}

// The fault acts from the first piece on, and ranges covers the whole upload, including what the
// repeated chunk sends.
struct RepeatCase {
    const char* name;
    Fault fault;
    std::vector<std::string> ranges;
};

// Session and download addresses grant access to whoever holds them: the
// error lines of a refused piece, session query and read name neither.
TEST_F(GoogleDriveTest, SessionAndDownloadAddressesStayOutOfTheLog) {
    const std::string id = service->Add("f.bin", FakeGoogle::kRootId, Pattern(1000, 2));
    int64_t size = 0;
    std::u16string url;
    // GetFile also leaves the download address in the client; Download below takes no address and
    // relies on it.
    ASSERT_TRUE(client->GetFile(id, size, url));
    // Two answers of 404: one for the piece and one for the status query the client sends after
    // it.
    fake->AddFault(EndpointHost::GoogleApi, Fault::Status(404, "{\"error\":{\"code\":404}}").On("PUT", "/upload/.*").Times(2));
    fake->AddFault(EndpointHost::GoogleApi, Fault::Status(404, "{\"error\":{\"code\":404}}").On("GET", "/download/.*"));
    // One chunk of 300000 bytes is more than a unit, so a piece is sent at once and meets the
    // fault.
    EXPECT_FALSE(Upload(Pattern(300000, 3), {300000}));
    char buffer[100];
    int32_t n = sizeof buffer;
    bool eof = false;
    EXPECT_FALSE(client->Download(buffer, n, eof, 0));
    std::string logs;
    {
        std::lock_guard<std::mutex> g(captured.lock);
        for (const auto& l : captured.logs) logs += UnicodeToUTF8(l.text) + "\n";
    }
    // This line has to be present: without it the three checks below would also pass on an empty
    // log. Of the address only the host is left, with "/..." for the path.
    EXPECT_NE(logs.find("GoogleDrive error 404 << " + fake->Url(EndpointHost::GoogleApi, "/...") + " >>"),
              std::string::npos)
        << logs;
    EXPECT_EQ(logs.find("upload_id"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("/upload/drive"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("/download/"), std::string::npos) << logs;
}

// The piece and the session's status query both fail: the chunk fails, the
// pending bytes stay, and the caller's repeat of the same chunk completes the
// exact file.
TEST_F(GoogleDriveTest, AFailedChunkSentAgainGivesTheExactFile) {
    // Times(4) covers one piece and three attempts of its status query. The fourth query in each
    // list belongs to the repeated chunk and is answered. In the first row it reports 262144 bytes
    // held, so only the rest follows. In the second row the 503 kept the piece from being stored,
    // so 0-262143 is sent again.
    const RepeatCase cases[] = {
        // The piece is stored, its answer and the three status queries lost.
        {"drop after storing", Fault::CutBody(0).On("PUT", "/upload/.*").Times(4),
         {"bytes 0-262143/350000", "bytes */350000", "bytes */350000", "bytes */350000", "bytes */350000",
          "bytes 262144-349999/350000"}},
        // The piece and every attempt of its status query answered 503.
        {"503 on the piece", Fault::Status(503).On("PUT", "/upload/.*").Times(4),
         {"bytes 0-262143/350000", "bytes */350000", "bytes */350000", "bytes */350000", "bytes */350000",
          "bytes 0-262143/350000", "bytes 262144-349999/350000"}},
    };
    service->SetStrict(true);
    for (const RepeatCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Both lists are cleared so that each row meets only its own fault and the PUT ranges
        // start from its own upload.
        fake->ClearFaults();
        fake->ClearRequests();
        const std::string bytes = Pattern(350000, 9);
        ASSERT_TRUE(client->BeginUpload("f", FakeGoogle::kRootId, "", 350000));
        const std::string url = client->m_strUploadUrl;
        ASSERT_TRUE(client->PutFileChunk(bytes.data(), 100000, 0, url));
        // 200000 bytes are still less than a unit, so no PUT has gone out yet. The fault added
        // next therefore meets the piece that the third chunk sets off.
        ASSERT_TRUE(client->PutFileChunk(bytes.data() + 100000, 100000, 100000, url));
        fake->AddFault(EndpointHost::GoogleApi, c.fault);
        EXPECT_FALSE(client->PutFileChunk(bytes.data() + 200000, 100000, 200000, url));
        // The failed chunk's own 100000 bytes are taken back out, leaving the 200000 from before.
        // If they stayed, the caller's repeat would put them in twice.
        EXPECT_EQ(client->m_vecPending.size(), 200000u);
        // The waiting bytes still begin at the start of the file, as the client has no word that
        // any of them were stored.
        EXPECT_EQ(client->m_i64PendingOffset, 0);
        // The repeat uses the same bytes and the same offset, which again equals the end of the
        // waiting bytes.
        ASSERT_TRUE(client->PutFileChunk(bytes.data() + 200000, 100000, 200000, url));
        ASSERT_TRUE(client->PutFileChunk(bytes.data() + 300000, 50000, 300000, url));
        EXPECT_EQ(PutRanges(), c.ranges);
        auto item = Uploaded();
        ASSERT_TRUE(item.has_value());
        EXPECT_TRUE(item->bytes == bytes);
    }
}

TEST_F(GoogleDriveTest, TheLastPieceNeedsTheResource) {
    service->SetStrict(true);
    const std::string bytes = Pattern(1000, 3);
    ASSERT_TRUE(client->BeginUpload("f", FakeGoogle::kRootId, "", 1000));
    // The service answers 308 to the last piece without storing it: not done.
    fake->AddFault(EndpointHost::GoogleApi, Fault::Status(308, "", {{"Range", "bytes=0-999"}}).On("PUT", "/upload/.*"));
    // One call is enough for the caller: it returns true only after the query and the second
    // sending have brought the file's resource.
    ASSERT_TRUE(client->PutFileChunk(bytes.data(), 1000, 0, client->m_strUploadUrl));
    // The Range in the 308 claims all 1000 bytes, but the client does not take it as the end. Its
    // query finds nothing stored, so it sends the piece again from 0.
    EXPECT_EQ(PutRanges(), (std::vector<std::string>{"bytes 0-999/1000", "bytes */1000", "bytes 0-999/1000"}));
    auto item = Uploaded();
    ASSERT_TRUE(item.has_value());
    EXPECT_TRUE(item->bytes == bytes);
}

TEST_F(GoogleDriveTest, ChunksOutOfOrderAreRefused) {
    const std::string bytes = Pattern(300000, 5);
    ASSERT_TRUE(client->BeginUpload("f", FakeGoogle::kRootId, "", 300000));
    ASSERT_TRUE(client->PutFileChunk(bytes.data(), 1000, 0, client->m_strUploadUrl));
    // 1000 bytes are waiting, so the next chunk must start at 1000. Starting at 2000 would leave a
    // gap in the file.
    EXPECT_FALSE(client->PutFileChunk(bytes.data() + 2000, 1000, 2000, client->m_strUploadUrl));
    // The offset is right here, but the address is not that of the open session.
    EXPECT_FALSE(client->PutFileChunk(bytes.data() + 1000, 1000, 1000, "https://elsewhere/"));
    // Neither refused chunk has added or removed waiting bytes, so the upload could go on from
    // 1000.
    EXPECT_EQ(client->m_vecPending.size(), 1000u);
}

// size is the room in the buffer, while range is the request expected from it after it has been
// limited to the end of the file.
struct RangeCase {
    const char* name;
    int64_t fileSize;
    int64_t offset;
    int32_t size;
    const char* contentRange;
    std::string range;  // the Range header sent
    bool endOfFile;
    bool parseFailure;
};

TEST_F(GoogleDriveTest, ContentRangeDecidesTheEndOfFile) {
    // The end is reached when the last byte of the Content-Range plus one equals the total: 999 +
    // 1 = 1000 in the first row, but 499 + 1 = 500 in the second. In the last row 4000 bytes from
    // 5999999000 would pass the end, so the request stops at 5999999999.
    const RangeCase cases[] = {
        {"whole file", 1000, 0, 1000, "bytes 0-999/1000", "bytes=0-999", true, false},
        {"first half", 1000, 0, 500, "bytes 0-499/1000", "bytes=0-499", false, false},
        {"three parts", 1000, 0, 500, "bytes */1000", "bytes=0-499", false, true},
        {"beyond 4 GiB", 6000000000LL, 5000000000LL, 1000, "bytes 5000000000-5000000999/6000000000",
         "bytes=5000000000-5000000999", false, false},
        {"last bytes beyond 4 GiB", 6000000000LL, 5999999000LL, 4000, "bytes 5999999000-5999999999/6000000000",
         "bytes=5999999000-5999999999", true, false},
    };
    // The route captures this string by reference, so each row changes the answer without adding
    // the route again.
    std::string header;
    fake->Route(EndpointHost::GoogleApi, "GET", "/ranged", [&](const fakecloud::FakeRequest&, fakecloud::FakeResponse& res) {
        res.status = 206;
        res.headers.emplace_back("Content-Range", header);
        // The body has 500 bytes in every row, whatever range was asked for. The end of the file
        // can therefore only come from the header, not from the number of bytes.
        res.body = std::string(500, 'r');
        res.contentType = "application/octet-stream";
    });
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake->ClearRequests();
        header = c.contentRange;
        client->m_strDownloadUrl = fake->Url(EndpointHost::GoogleApi, "/ranged");
        // Address and size are normally left by GetFile. Setting them by hand allows a file of
        // 6000000000 bytes that does not exist anywhere.
        client->m_i64DownloadSize = c.fileSize;
        std::vector<char> buffer(static_cast<size_t>(c.size));
        int32_t size = c.size;
        // Starts as the opposite of the expected value, so a Download that leaves it untouched
        // fails the check.
        bool eof = !c.endOfFile;
        // A range that cannot be read cannot be shown to be the one asked for.
        ASSERT_EQ(client->Download(buffer.data(), size, eof, c.offset), !c.parseFailure);
        if (!c.parseFailure) {
            EXPECT_EQ(eof, c.endOfFile);
            // The size goes in as the room in the buffer and comes back as the number of bytes
            // received.
            EXPECT_EQ(size, 500);  // the bytes received
        }
        EXPECT_EQ(Sent().at(0).Header("Range"), c.range);
        // The complaint must be logged for the unreadable header and must be missing for the
        // others.
        EXPECT_EQ(Logged(std::string("Failed to parse Content Header:") + c.contentRange), c.parseFailure);
    }
}

TEST_F(GoogleDriveTest, DownloadReadsTheFileInPiecesAndNothingAtTheEnd) {
    const std::string bytes = Pattern(1000, 11);
    const std::string id = service->Add("data.bin", FakeGoogle::kRootId, bytes);
    int64_t size = -1;
    std::u16string url;
    ASSERT_TRUE(client->GetFile(id, size, url));
    EXPECT_EQ(size, 1000);
    EXPECT_EQ(UnicodeToUTF8(url), fake->Url(EndpointHost::GoogleApi, "/download/" + id));
    std::string read;
    bool eof = false;
    while (!eof) {
        std::vector<char> buffer(400);
        // Set anew in each round, because Download overwrites it with what it received. The 1000
        // bytes arrive as 400, 400 and 200, and the third read sets eof.
        int32_t n = 400;
        // The bytes read so far are the next offset; the client is told the position on every
        // call.
        ASSERT_TRUE(client->Download(buffer.data(), n, eof, static_cast<int64_t>(read.size())));
        read.append(buffer.data(), static_cast<size_t>(n));
        // Ends the loop if more arrives than the file holds.
        ASSERT_LE(read.size(), bytes.size());
    }
    EXPECT_TRUE(read == bytes);

    // At the end and for an empty file: end of file, nothing read, no request.
    const std::string empty = service->Add("empty.bin", FakeGoogle::kRootId, "");
    ASSERT_TRUE(client->GetFile(empty, size, url));
    EXPECT_EQ(size, 0);
    fake->ClearRequests();
    char buffer[16];
    int32_t n = 16;
    eof = false;
    // Offset 0 is already the end of an empty file. A byte range names its first and last byte, so
    // a request for no bytes could not even be written as one.
    EXPECT_TRUE(client->Download(buffer, n, eof, 0));
    EXPECT_TRUE(eof);
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(Sent().empty());
}

TEST_F(GoogleDriveTest, FileSizesBeyond4GiBAndBytesFromElsewhereRefused) {
    const std::string meta = "{\"downloadUrl\":\"" + fake->Url(EndpointHost::GoogleApi, "/shifted") +
                             "\",\"fileSize\":\"6000000000\",\"id\":\"big\"}";
    // The fault stands in for the metadata answer, so no file of this size has to be stored. The
    // size is a JSON string there, and the client must read it as a 64-bit number.
    fake->AddFault(EndpointHost::GoogleApi, Fault::Status(200, meta).On("GET", "/drive/v2/files/big"));
    int64_t size = 0;
    std::u16string url;
    ASSERT_TRUE(client->GetFile("big", size, url));
    EXPECT_EQ(size, 6000000000LL);
    EXPECT_EQ(client->m_i64DownloadSize, 6000000000LL);
    // A server that answers another range than the one asked for.
    fake->Route(EndpointHost::GoogleApi, "GET", "/shifted", [](const fakecloud::FakeRequest&, fakecloud::FakeResponse& res) {
        res.status = 206;
        res.headers.emplace_back("Content-Range", "bytes 0-9/6000000000");
        res.body = "0123456789";
        res.contentType = "application/octet-stream";
    });
    char buffer[10];
    int32_t n = 10;
    bool eof = false;
    // The offset is 2 to the power of 32. Cut to 32 bits it would be 0, and the answered range 0-9
    // would then look like the right one; only a comparison in 64 bits can refuse it.
    EXPECT_FALSE(client->Download(buffer, n, eof, 4294967296LL));
    // Ten bytes did arrive, but the caller must not take them for file contents, so the count is
    // 0.
    EXPECT_EQ(n, 0);
}

TEST_F(GoogleDriveTest, TitlesAreQueriedExactlyAndTrashedCandidatesSkipped) {
    // Quotes and backslashes, alone and next to each other, because both have a meaning inside the
    // quoted title of a query.
    const std::vector<std::string> titles = {"plain.txt", "it's.txt", "back\\slash.txt", "both\\'.txt", "\\'"};
    service->SetPageSize(1);  // the trashed twin on the first page, the live one on the next
    for (const std::string& title : titles) {
        SCOPED_TRACE(title);
        // The last two arguments make this a file, not a folder, and a trashed one. The client has
        // to pass over it and go on to the next page.
        service->Add(title, FakeGoogle::kRootId, "old", false, true);
        const std::string live = service->Add(title, FakeGoogle::kRootId, "new");
        // A title that only begins with the one searched for must not be found.
        service->Add(title + "x", FakeGoogle::kRootId, "other");
        std::string id;
        ASSERT_TRUE(client->FindChildByTitle(UTF8ToUnicode(title), FakeGoogle::kRootId, id));
        EXPECT_EQ(id, live);
        // The service records the title after undoing the escapes, so equality shows that the
        // escaping loses nothing.
        EXPECT_EQ(service->QueriedTitles().back(), title);
    }
    fake->ClearRequests();
    std::string id = "stale";
    EXPECT_FALSE(client->FindChildByTitle(u"it's.txt", "", id));
    // Without a parent id the search fails before anything is sent.
    EXPECT_TRUE(Sent().empty());
    EXPECT_FALSE(client->FindChildByTitle(u"missing", FakeGoogle::kRootId, id));
    // The "stale" value is gone, so a caller who overlooks the false result is not left with an
    // old id.
    EXPECT_TRUE(id.empty());
}

TEST_F(GoogleDriveTest, TheQuoteEscapesBackslashesFirst) {
    std::string id;
    // The result doesn't matter here, only the request. From a\'b the backslash is doubled first
    // and the quote escaped after it, giving three backslashes and a quote. In the other order the
    // backslash added for the quote would be doubled too, and four backslashes would leave the
    // quote bare, ending the title early.
    client->FindChildByTitle(u"a\\'b", FakeGoogle::kRootId, id);
    // title='a\\\'b' escaped for a URL.
    EXPECT_EQ(Sent().at(0).target, "/drive/v2/files/root-0A/children?q=title%3D%27a%5C%5C%5C%27b%27");
}

TEST_F(GoogleDriveTest, ListFolderFollowsEveryPage) {
    service->SetPageSize(2);
    const std::string folder = service->Add("dir", FakeGoogle::kRootId, "", true);
    // The entry already in the list must stay in front: ListFolder appends and does not clear.
    std::list<std::string> expected = {"kept"};
    for (int i = 0; i < 5; ++i) expected.push_back(service->Add("f" + std::to_string(i), folder, "x"));
    fake->ClearRequests();
    std::list<std::string> ids = {"kept"};
    ASSERT_TRUE(client->ListFolder(folder, ids));
    EXPECT_EQ(ids, expected);
    const auto sent = Sent();
    // Five children at two per page take three requests, holding 2, 2 and 1. Each later request
    // repeats the path with the page token of the answer before it.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].target, "/drive/v2/files/" + folder + "/children");
    EXPECT_EQ(sent[1].target, "/drive/v2/files/" + folder + "/children?pageToken=p2");
    EXPECT_EQ(sent[2].target, "/drive/v2/files/" + folder + "/children?pageToken=p4");

    // A page that fails fails the listing and adds nothing.
    fake->AddFault(EndpointHost::GoogleApi, Fault::Status(500).On("GET", ".*/children").Nth(2).Times(3));
    // The first page succeeds, then the second fails on all three attempts. The ids of the first
    // page must not reach the caller, who could take a part for the whole folder.
    std::list<std::string> partial;
    EXPECT_FALSE(client->ListFolder(folder, partial));
    EXPECT_TRUE(partial.empty());
}

TEST_F(GoogleDriveTest, MoveRemovesEveryOldParent) {
    const std::string a = service->Add("a", FakeGoogle::kRootId, "", true);
    const std::string b = service->Add("b", FakeGoogle::kRootId, "", true);
    const std::string n = service->Add("n", FakeGoogle::kRootId, "", true);
    const std::string file = service->Add("f", a, "x");
    ASSERT_TRUE(client->Move(file, b, {a}));  // now in b only
    fake->ClearRequests();
    // The file has already left a, yet a is named again: the client passes on all the old parents
    // it is given, without checking them against the service.
    ASSERT_TRUE(client->Move(file, n, {a, b}));
    const LoggedRequest patch = Sent().at(0);
    EXPECT_EQ(patch.method, "PATCH");
    // The expected text includes the comma after the last removed parent.
    EXPECT_EQ(patch.target, "/drive/v2/files/" + file + "?addParents=" + n + "&removeParents=" + a + "," + b + ",");
    EXPECT_EQ(service->Get(file)->parents, std::vector<std::string>{n});
    fake->ClearRequests();
    // With no old parents given, Move reports success and sends nothing, so the file stays under
    // n.
    EXPECT_TRUE(client->Move(file, a, {}));
    EXPECT_TRUE(Sent().empty());
}

TEST_F(GoogleDriveTest, FoldersFilesRenameDeleteAndTheRoot) {
    std::string root;
    ASSERT_TRUE(client->GetRootFolderId(root));
    EXPECT_EQ(root, FakeGoogle::kRootId);
    fake->ClearRequests();
    // The second call answers from the client's memory. As it sends nothing, the request for the
    // new folder below is entry 0 of the cleared log.
    ASSERT_TRUE(client->GetRootFolderId(root));
    EXPECT_TRUE(Sent().empty());  // cached

    std::string folder, file;
    ASSERT_TRUE(client->CreateFolder("Docs", root, folder));
    // A folder is an ordinary item with this special type; its slash is escaped in the JSON text.
    EXPECT_EQ(Sent().at(0).body,
              "{\"mimeType\":\"application\\/vnd.google-apps.folder\",\"parents\":[{\"id\":\"root-0A\"}],\"title\":\"Docs\"}");
    ASSERT_TRUE(client->InsertFile("empty.txt", folder, file));
    EXPECT_EQ(service->Get(file)->parents, std::vector<std::string>{folder});
    ASSERT_TRUE(client->Rename(file, "renamed.txt"));
    // Only the title is sent, so a rename does not touch parents or type.
    EXPECT_EQ(Sent().back().body, "{\"title\":\"renamed.txt\"}");
    EXPECT_EQ(service->Get(file)->title, "renamed.txt");
    ASSERT_TRUE(client->Delete(file));
    // 204 means success without a body, so the client has to accept an answer with no JSON in it.
    EXPECT_EQ(client->m_nHttpStatus, 204);
    EXPECT_FALSE(service->Get(file).has_value());
    // Deleting the same id again is reported as a failure with 404, not passed over as already
    // done.
    EXPECT_FALSE(client->Delete(file));
    EXPECT_EQ(client->m_nHttpStatus, 404);

    ASSERT_TRUE(client->AccountInfo());
    EXPECT_EQ(client->m_jsonResponse.mObjectValue.Find("user").mObjectValue.Find("emailAddress").mStringValue,
              "alice@example.test");
}

TEST_F(GoogleDriveTest, GeneratedIdsAreAppended) {
    std::list<std::string> ids = {"mine"};
    ASSERT_TRUE(client->GenerateIds(ids));
    EXPECT_EQ(Sent().at(0).target, "/drive/v2/files/generateIds?maxResults=10");
    // The entry that was there plus the ten asked for.
    ASSERT_EQ(ids.size(), 11u);
    EXPECT_EQ(ids.front(), "mine");
    const auto generated = service->Generated();
    // This form of std::equal reads as many entries from ids as generated has, which is why the
    // size is asserted first. The new ids keep the order in which the service made them.
    EXPECT_TRUE(std::equal(generated.begin(), generated.end(), std::next(ids.begin())));
}

TEST_F(GoogleDriveTest, CursorIsTheLargestChangePlusOne) {
    service->SetNextChangeId(4294967296ULL);  // largestChangeId "4294967295"
    // 4294967295 is the largest 32-bit number, so adding one in 32 bits would give 0. The cursor
    // names the first change not yet seen.
    EXPECT_EQ(client->GetLatestCursor(), "4294967296");
    EXPECT_EQ(Sent().at(0).target, "/drive/v2/changes?maxResults=1");
    EXPECT_EQ(Sent().at(0).Header("Content-Type"), "application/json");

    fake->ClearRequests();
    // An empty cursor lists the changes from the very first, number 1.
    ASSERT_TRUE(client->GetDelta(""));
    EXPECT_EQ(Sent().at(0).target, "/drive/v2/changes?includeDeleted=true&startChangeId=1");

    fake->AddFault(EndpointHost::GoogleApi,
                   Fault::Status(200, "{\"largestChangeId\":42}").On("GET", "/drive/v2/changes"));
    // Here the id is a JSON number and not a string. The client does not accept it and returns an
    // empty cursor, the same as for a failed request.
    EXPECT_EQ(client->GetLatestCursor(), "");
    // Three failures use up all attempts of the request; with fewer, a later attempt could still
    // bring a cursor.
    fake->AddFault(EndpointHost::GoogleApi, Fault::Status(500).On("GET", "/drive/v2/changes").Times(3));
    EXPECT_EQ(client->GetLatestCursor(), "");
}

TEST_F(GoogleDriveTest, ChangesListTheJournal) {
    // Taken before the file is added, so the list read from it holds exactly the two changes made
    // below.
    const std::string before = client->GetLatestCursor();
    const std::string id = service->Add("new.txt", FakeGoogle::kRootId, "abc");
    ASSERT_TRUE(client->Delete(id));
    ASSERT_TRUE(client->GetDelta(before));
    const JsonValue& items = client->m_jsonResponse.mObjectValue.Find("items");
    // Adding and deleting the same file stay two entries, in the order they happened; the second
    // one carries the deleted mark.
    ASSERT_EQ(items.mArrayValue.size(), 2u);
    EXPECT_EQ(items.mArrayValue[0].mObjectValue.Find("fileId").mStringValue, id);
    EXPECT_TRUE(items.mArrayValue[1].mObjectValue.Find("deleted").mBoolValue);
}

}  // namespace
