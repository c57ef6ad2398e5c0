// Loopback HTTPS fakes of the cloud services and the token relay: one
// listener per endpoint host on 127.0.0.1 (ephemeral ports, the test CA's
// certificate, a TCP relay in front), route tables that the services' fakes
// install, a request log, a token registry, an account store and scripted
// faults. Nothing here ever leaves 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/Configuration.h"

namespace fakecloud {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart request.
struct FormPart {
    std::string name, filename, contentType, content;
};

// What a listener received. Header names keep their case; their order is
// the server library's (by name), not the order sent.
struct LoggedRequest {
    EndpointHost host = EndpointHost::DropboxApi;
    int connection = 0;   // the listener's connection number (1, 2, ...)
    std::string method;
    std::string target;   // as sent: path and query
    std::string path;     // decoded path without the query
    HeaderList headers;
    std::string body;     // the bytes read (all of them unless a fault cut the request)
    std::vector<FormPart> parts;  // a multipart body, parsed
    std::string refused;  // why the strict switch refused the request; empty when it did not
    bool dropped = false; // the connection was closed on it without an answer

    // The first value of the header (names compare without case); empty when absent.
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
    size_t HeaderCount(std::string_view name) const;
};

struct FakeRequest : LoggedRequest {
    std::multimap<std::string, std::string> query;  // decoded query fields
    std::vector<std::string> captures;              // groups of the route's pattern
    std::string Query(const std::string& name) const;
};

struct FakeResponse {
    int status = 200;
    HeaderList headers;
    std::string body;
    std::string contentType;  // empty: none is sent
    void Json(int statusCode, std::string text) {
        status = statusCode;
        body = std::move(text);
        contentType = "application/json";
    }
};

using RouteHandler = std::function<void(const FakeRequest&, FakeResponse&)>;

// A scripted fault, matched per listener by method and path pattern.
struct Fault {
    enum Kind {
        kStatus,            // answer status, headers and body instead of the route
        kCutBody,           // the route's answer, its body cut after `bytes`, then the connection closed
        kShortBody,         // the route's answer with only its first `bytes` body bytes (a complete, shorter answer)
        kCutRequest,        // read `bytes` of the request body, then close without an answer
        kDrop,              // read the whole request, then close without an answer
        kStall,             // wait until released or the fake stops, then answer (or close when stopping)
        kCloseAfterAnswer,  // answer, then treat the kept-alive connection as closed: the client's next
                            // request on it is read and the connection shut without an answer
        kChunked,           // the route's answer in chunked coding
    };
    Kind kind = kStatus;
    std::string method;   // empty: any
    std::string pattern;  // regular expression over the path; empty: any
    int skip = 0;         // matches that pass first (the n-th match: n - 1)
    int times = 1;        // matches it applies to; -1: all
    int status = 0;
    HeaderList headers;
    std::string body;
    size_t bytes = 0;

    static Fault Status(int status, std::string body = {}, HeaderList headers = {});
    static Fault CutBody(size_t bytes);
    static Fault ShortBody(size_t bytes);
    static Fault CutRequest(size_t bytes);
    static Fault Drop();
    static Fault Stall();
    static Fault CloseAfterAnswer();
    static Fault Chunked();

    Fault& On(std::string methodName, std::string pathPattern) {
        method = std::move(methodName);
        pattern = std::move(pathPattern);
        return *this;
    }
    Fault& Nth(int n) {
        skip = n - 1;
        return *this;
    }
    Fault& Times(int n) {
        times = n;
        return *this;
    }
};

// Bearer tokens the fakes hand out and check.
class TokenRegistry {
public:
    // A new valid token for the account.
    std::string Issue(const std::string& account);
    void Expire(const std::string& token);
    bool IsValid(const std::string& token) const;
    // The account of a request's valid "Authorization: Bearer" token; empty otherwise.
    std::string CheckBearer(const LoggedRequest& request) const;
    // Every token ever issued (to look for in logs).
    std::vector<std::string> AllIssued() const;

private:
    mutable std::mutex m_mu;
    std::map<std::string, std::string> m_accounts;  // token -> account
    std::set<std::string> m_expired;
    int m_next = 0;
};

// One account's files, folders and quota. Paths are "/a/b", compared exactly,
// or with case folding on as Dropbox and OneDrive compare them: without
// regard to ASCII case, each item keeping the spelling it was first stored
// under (a second spelling reaches the first one's item).
class AccountStore {
public:
    struct Item {
        bool folder = false;
        std::string bytes;
        std::string id;
        int64_t modified = 0;  // Unix seconds
        int32_t modifiedMs = 123;  // and the milliseconds
    };

    void PutFile(const std::string& path, std::string bytes, int64_t modified = 0, int32_t modifiedMs = 123);
    void MakeFolder(const std::string& path);
    std::optional<Item> Get(const std::string& path) const;
    bool Remove(const std::string& path);  // the item and everything below it
    std::vector<std::pair<std::string, Item>> Children(const std::string& folder) const;
    std::vector<std::string> AllPaths() const;

    void SetCaseFolding(bool fold) { std::lock_guard<std::mutex> l(m_mu); m_fold = fold; }
    // The path as the store spells it: with case folding, each component
    // that names a stored item takes that item's spelling.
    std::string StoredPath(const std::string& path) const;

    void SetQuota(int64_t total) { std::lock_guard<std::mutex> l(m_mu); m_total = total; }
    // Used bytes beyond the stored files (to plant large accounts).
    void SetExtraUsed(int64_t extra) { std::lock_guard<std::mutex> l(m_mu); m_extraUsed = extra; }
    int64_t Total() const { std::lock_guard<std::mutex> l(m_mu); return m_total; }
    int64_t Used() const;

private:
    std::string StoredPathLocked(const std::string& path) const;

    mutable std::mutex m_mu;
    std::map<std::string, Item> m_items;
    bool m_fold = false;
    int64_t m_total = 2LL * 1024 * 1024 * 1024;
    int64_t m_extraUsed = 0;
    int m_nextId = 0;
};

class FakeServer {
public:
    FakeServer();
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    // Starts every listener; throws when one cannot.
    void Start();
    // Releases stalls, closes every connection and joins every thread.
    void Stop();

    // "127.0.0.1:port" of a listener, and an https address on it.
    std::string Address(EndpointHost host) const;
    std::string Url(EndpointHost host, const std::string& target) const;
    // The configuration text that points every endpoint setting at the
    // listeners and trusts the test CA; extra members are appended as given
    // (",\"Key\":value").
    std::string ConfigurationJson(const std::string& extraMembers = {}) const;
    const std::string& CAFile() const;
    const std::string& UntrustedCAFile() const;

    // Routes are tried in the order added; the first match answers.
    void Route(EndpointHost host, const std::string& method, const std::string& pattern, RouteHandler handler);
    void AddFault(EndpointHost host, Fault fault);
    void ClearFaults();
    // Changes the answers of the matching requests after their route ran
    // (in the order added); ClearAnswerRewrites removes them all.
    void RewriteAnswers(EndpointHost host, const std::string& method, const std::string& pattern,
                        RouteHandler rewrite);
    void ClearAnswerRewrites();
    // Refuses chunked request bodies and repeated "Content-Length" with 400.
    void SetStrict(bool strict) { m_strict = strict; }
    // Serves the given listener with the untrusted CA's certificate.
    void UseUntrustedCertificate(EndpointHost host);

    // Stalls: how many requests wait now, a wait until n do, and their release.
    int Stalled() const;
    bool WaitForStalled(int n);
    void ReleaseStalls();

    // Whether the request log keeps the bodies (on by default).
    void SetLogBodies(bool keep) { m_logBodies = keep; }
    std::vector<LoggedRequest> Requests() const;
    std::vector<LoggedRequest> Requests(EndpointHost host) const;
    void ClearRequests();
    // Connections accepted by a listener.
    int Connections(EndpointHost host) const;

    TokenRegistry& Tokens() { return m_tokens; }
    AccountStore& Account(const std::string& name);

private:
    struct Listener;
    struct RouteEntry {
        std::string method;
        std::regex pattern;
        RouteHandler handler;
    };
    struct FaultEntry {
        Fault fault;
        std::optional<std::regex> pattern;
        int matched = 0;
        int applied = 0;
    };

    std::optional<Fault> TakeFault(EndpointHost host, const std::string& method, const std::string& path);
    void Log(const LoggedRequest& request);
    bool IsClosedConnection(EndpointHost host, int connection) const;
    void MarkClosedConnection(EndpointHost host, int connection);
    void RunRoute(FakeRequest& request, FakeResponse& response);
    void RunAnswerRewrites(const FakeRequest& request, FakeResponse& response);
    // Waits for a release; false when the fake is stopping.
    bool StallHere();
    friend struct ListenerAccess;

    std::vector<std::unique_ptr<Listener>> m_listeners;
    std::set<int> m_untrusted;
    std::atomic<bool> m_strict{false};
    std::atomic<bool> m_logBodies{true};
    bool m_started = false;

    mutable std::mutex m_mu;
    std::condition_variable m_cv;
    std::map<int, std::vector<RouteEntry>> m_routes;
    std::map<int, std::vector<FaultEntry>> m_faults;
    std::map<int, std::vector<RouteEntry>> m_rewrites;
    std::vector<LoggedRequest> m_log;
    std::set<std::pair<int, int>> m_closedConnections;  // (listener, connection)
    std::map<std::string, std::unique_ptr<AccountStore>> m_accounts;
    int m_stalled = 0;
    uint64_t m_releases = 0;
    bool m_stopping = false;
    TokenRegistry m_tokens;
};

// A test whose endpoint settings point at a running fake; the fake stops
// (and every thread it started ends) when the test ends.
class FakeCloudTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::unique_ptr<FakeServer> fake;
};

}  // namespace fakecloud
