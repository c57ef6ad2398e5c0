#include "fakecloud/FakeServer.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fakecloud/TcpRelay.h"
#include "fakecloud/TestPki.h"

namespace fakecloud {
namespace {

constexpr size_t kThreadsPerListener = 4;

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// cpp-httplib checks every request line against a function-local static
// set of methods. The library is not built with ThreadSanitizer, which thus
// never sees the guard that orders the set's first filling before another
// worker reads it, and reports a race between two workers of one pool. The
// set is filled here once, by a server whose threads end before any
// listener's workers start, so that order is one ThreadSanitizer sees.
void FillLibraryStatics() {
    static std::once_flag once;
    std::call_once(once, [] {
        httplib::Server server;
        server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        server.Post("/", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        const int port = server.bind_to_any_port("127.0.0.1");
        if (port <= 0) return;
        std::thread thread([&] { server.listen_after_bind(); });
        {
            httplib::Client client("127.0.0.1", port);
            client.set_connection_timeout(10);
            client.set_read_timeout(10);
            client.Get("/");
            client.Post("/", "x", "text/plain");
        }
        while (!server.is_running()) std::this_thread::yield();
        server.stop();
        thread.join();
    });
}

std::string JsonEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

// --- records -----------------------------------------------------------------------

std::string LoggedRequest::Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (SameName(n, name)) return v;
    }
    return {};
}

bool LoggedRequest::HasHeader(std::string_view name) const { return HeaderCount(name) > 0; }

size_t LoggedRequest::HeaderCount(std::string_view name) const {
    return static_cast<size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return SameName(h.first, name); }));
}

std::string FakeRequest::Query(const std::string& name) const {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
}

Fault Fault::Status(int status, std::string body, HeaderList headers) {
    Fault f;
    f.kind = kStatus;
    f.status = status;
    f.body = std::move(body);
    f.headers = std::move(headers);
    return f;
}

Fault Fault::CutBody(size_t bytes) {
    Fault f;
    f.kind = kCutBody;
    f.bytes = bytes;
    return f;
}

Fault Fault::ShortBody(size_t bytes) {
    Fault f;
    f.kind = kShortBody;
    f.bytes = bytes;
    return f;
}

Fault Fault::CutRequest(size_t bytes) {
    Fault f;
    f.kind = kCutRequest;
    f.bytes = bytes;
    return f;
}

Fault Fault::Drop() {
    Fault f;
    f.kind = kDrop;
    return f;
}

Fault Fault::Stall() {
    Fault f;
    f.kind = kStall;
    return f;
}

Fault Fault::CloseAfterAnswer() {
    Fault f;
    f.kind = kCloseAfterAnswer;
    return f;
}

Fault Fault::Chunked() {
    Fault f;
    f.kind = kChunked;
    return f;
}

// --- tokens and accounts -------------------------------------------------------------

std::string TokenRegistry::Issue(const std::string& account) {
    std::lock_guard<std::mutex> lock(m_mu);
    std::string token = "fake-token-" + std::to_string(++m_next) + "-" + account.substr(0, 8) + "-Zq7xK";
    m_accounts[token] = account;
    return token;
}

void TokenRegistry::Expire(const std::string& token) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_expired.insert(token);
}

bool TokenRegistry::IsValid(const std::string& token) const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_accounts.count(token) > 0 && m_expired.count(token) == 0;
}

std::string TokenRegistry::CheckBearer(const LoggedRequest& request) const {
    const std::string value = request.Header("Authorization");
    constexpr std::string_view prefix = "Bearer ";
    if (value.compare(0, prefix.size(), prefix) != 0) return {};
    const std::string token = value.substr(prefix.size());
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_accounts.find(token);
    if (it == m_accounts.end() || m_expired.count(token) > 0) return {};
    return it->second;
}

std::vector<std::string> TokenRegistry::AllIssued() const {
    std::lock_guard<std::mutex> lock(m_mu);
    std::vector<std::string> out;
    for (const auto& [token, account] : m_accounts) out.push_back(token);
    return out;
}

namespace {

std::string FoldAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

std::string AccountStore::StoredPath(const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_mu);
    return StoredPathLocked(path);
}

std::string AccountStore::StoredPathLocked(const std::string& path) const {
    if (!m_fold || m_items.count(path)) return path;
    // Folding keeps byte lengths, so a stored key's prefix of the same
    // length spells the same folder or item.
    const std::string folded = FoldAscii(path);
    std::string out = path;
    size_t end = 0;
    while (end < path.size()) {
        end = path.find('/', end + 1);
        if (end == std::string::npos) end = path.size();
        const std::string want = folded.substr(0, end);
        for (const auto& [key, item] : m_items) {
            if (key.size() < end || (key.size() > end && key[end] != '/')) continue;
            if (FoldAscii(key.substr(0, end)) == want) {
                out.replace(0, end, key, 0, end);
                break;
            }
        }
    }
    return out;
}

void AccountStore::PutFile(const std::string& path, std::string bytes, int64_t modified, int32_t modifiedMs) {
    std::lock_guard<std::mutex> lock(m_mu);
    Item& item = m_items[StoredPathLocked(path)];
    if (item.id.empty()) item.id = "id" + std::to_string(++m_nextId);
    item.folder = false;
    item.bytes = std::move(bytes);
    item.modified = modified;
    item.modifiedMs = modifiedMs;
}

void AccountStore::MakeFolder(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mu);
    Item& item = m_items[StoredPathLocked(path)];
    if (item.id.empty()) item.id = "id" + std::to_string(++m_nextId);
    item.folder = true;
    item.bytes.clear();
}

std::optional<AccountStore::Item> AccountStore::Get(const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_items.find(StoredPathLocked(path));
    if (it == m_items.end()) return std::nullopt;
    return it->second;
}

bool AccountStore::Remove(const std::string& given) {
    std::lock_guard<std::mutex> lock(m_mu);
    const std::string path = StoredPathLocked(given);
    bool removed = false;
    for (auto it = m_items.begin(); it != m_items.end();) {
        if (it->first == path || it->first.compare(0, path.size() + 1, path + "/") == 0) {
            it = m_items.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    return removed;
}

std::vector<std::pair<std::string, AccountStore::Item>> AccountStore::Children(const std::string& given) const {
    std::lock_guard<std::mutex> lock(m_mu);
    const std::string folder = StoredPathLocked(given);
    const std::string prefix = (folder == "/" || folder.empty()) ? "/" : folder + "/";
    std::vector<std::pair<std::string, Item>> out;
    for (const auto& [path, item] : m_items) {
        if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
            path.find('/', prefix.size()) == std::string::npos) {
            out.emplace_back(path, item);
        }
    }
    return out;
}

std::vector<std::string> AccountStore::AllPaths() const {
    std::lock_guard<std::mutex> lock(m_mu);
    std::vector<std::string> out;
    for (const auto& [path, item] : m_items) out.push_back(path);
    return out;
}

int64_t AccountStore::Used() const {
    std::lock_guard<std::mutex> lock(m_mu);
    int64_t used = m_extraUsed;
    for (const auto& [path, item] : m_items) used += static_cast<int64_t>(item.bytes.size());
    return used;
}

// --- listeners -------------------------------------------------------------------------

struct FakeServer::Listener {
    EndpointHost host;
    std::unique_ptr<httplib::SSLServer> server;
    std::unique_ptr<TcpRelay> relay;
    std::thread thread;
    std::atomic<bool> listenEnded{false};  // listen_after_bind returned
};

// The per-request work of a listener, with access to the fake's insides.
struct ListenerAccess {
    static void Handle(FakeServer& fake, FakeServer::Listener& listener, const httplib::Request& req,
                       httplib::Response& res, const httplib::ContentReader* reader);
};

void ListenerAccess::Handle(FakeServer& fake, FakeServer::Listener& listener, const httplib::Request& req,
                            httplib::Response& res, const httplib::ContentReader* reader) {
    // Ranges are the routes' business: the server library would otherwise
    // cut the answer a second time.
    const_cast<httplib::Request&>(req).ranges.clear();

    FakeRequest request;
    request.host = listener.host;
    request.connection = listener.relay->ConnectionNumber(req.remote_port);
    request.method = req.method;
    request.target = req.target;
    request.path = req.path;
    for (const auto& [name, value] : req.headers) request.headers.emplace_back(name, value);
    for (const auto& [name, value] : req.params) request.query.emplace(name, value);
    for (size_t i = 1; i < req.matches.size(); ++i) request.captures.push_back(req.matches[i]);

    if (fake.m_strict) {
        const bool chunked = request.HasHeader("Transfer-Encoding");
        const size_t lengths = request.HeaderCount("Content-Length");
        if (chunked && lengths > 0) {
            request.refused = "chunked coding with Content-Length";
        } else if (chunked) {
            request.refused = "chunked coding";
        } else if (lengths > 1) {
            request.refused = "two Content-Length";
        }
        if (!request.refused.empty()) {
            fake.Log(request);
            res.status = 400;
            res.set_content("strict fake refused: " + request.refused, "text/plain");
            return;
        }
    }

    auto cut = [&] { listener.relay->Cut(req.remote_port); };
    // A connection the fake "closed" after its last answer: the request is
    // read whole and the connection shut without an answer, as when a
    // server's close crosses the client's next request.
    const bool closed = fake.IsClosedConnection(listener.host, request.connection);
    std::optional<Fault> fault;
    if (!closed) fault = fake.TakeFault(listener.host, req.method, req.path);

    // The body, unless a fault cuts it short.
    const size_t limit = (fault && fault->kind == Fault::kCutRequest) ? fault->bytes : SIZE_MAX;
    bool cutRequest = fault && fault->kind == Fault::kCutRequest;
    if (reader) {
        size_t seen = 0;
        if (req.is_multipart_form_data()) {
            (*reader)(
                [&](const httplib::MultipartFormData& header) {
                    request.parts.push_back({header.name, header.filename, header.content_type, {}});
                    return true;
                },
                [&](const char* data, size_t n) {
                    const size_t take = std::min(n, limit - seen);
                    request.parts.back().content.append(data, take);
                    seen += take;
                    return seen < limit;
                });
        } else {
            (*reader)([&](const char* data, size_t n) {
                const size_t take = std::min(n, limit - seen);
                request.body.append(data, take);
                seen += take;
                return seen < limit;
            });
        }
    }
    if (cutRequest || closed) {
        request.dropped = true;
        fake.Log(request);  // before the cut: the client may look at once
        cut();
        return;
    }
    fake.Log(request);

    if (fault && fault->kind == Fault::kDrop) {
        cut();
        return;
    }
    if (fault && fault->kind == Fault::kStall) {
        if (!fake.StallHere()) {
            cut();
            return;
        }
    }

    FakeResponse response;
    if (fault && fault->kind == Fault::kStatus) {
        response.status = fault->status;
        response.headers = fault->headers;
        response.body = fault->body;
    } else {
        fake.RunRoute(request, response);
    }

    res.status = response.status;
    for (const auto& [name, value] : response.headers) res.set_header(name.c_str(), value);
    const std::string type = response.contentType;
    if (fault && fault->kind == Fault::kShortBody) {
        response.body.resize(std::min(response.body.size(), fault->bytes));
    }
    if (fault && fault->kind == Fault::kCutBody) {
        auto body = std::make_shared<std::string>(std::move(response.body));
        const size_t keep = std::min(body->size(), fault->bytes);
        res.set_content_provider(body->size(), type, [body, keep](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset < keep) sink.write(body->data() + offset, keep - offset);
            return false;  // the server library closes the connection
        });
        if (type.empty()) res.headers.erase("Content-Type");
        return;
    }
    if (fault && fault->kind == Fault::kChunked) {
        auto body = std::make_shared<std::string>(std::move(response.body));
        res.set_chunked_content_provider(type, [body](size_t offset, httplib::DataSink& sink) {
            if (offset < body->size()) {
                const size_t n = std::min<size_t>(body->size() - offset, 1000);
                sink.write(body->data() + offset, n);
            } else {
                sink.done();
            }
            return true;
        });
        if (type.empty()) res.headers.erase("Content-Type");
        return;
    }
    if (fault && fault->kind == Fault::kCloseAfterAnswer) fake.MarkClosedConnection(listener.host, request.connection);
    if (!response.body.empty() || !type.empty()) {
        res.set_content(response.body, type);
        if (type.empty()) res.headers.erase("Content-Type");
    }
}

FakeServer::FakeServer() = default;

FakeServer::~FakeServer() { Stop(); }

void FakeServer::Start() {
    if (m_started) return;
    FillLibraryStatics();
    const TestPki& pki = GetTestPki();
    for (int i = 0; i < kEndpointHostCount; ++i) {
        auto listener = std::make_unique<Listener>();
        listener->host = static_cast<EndpointHost>(i);
        const bool untrusted = m_untrusted.count(i) > 0;
        listener->server = std::make_unique<httplib::SSLServer>(untrusted ? pki.untrustedServerCert : pki.serverCert,
                                                                untrusted ? pki.untrustedServerKey : pki.serverKey);
        if (!listener->server->is_valid()) throw std::runtime_error("fake server: TLS set-up failed");
        httplib::SSLServer& svr = *listener->server;
        svr.new_task_queue = [] { return new httplib::ThreadPool(kThreadsPerListener); };
        svr.set_keep_alive_max_count(100000);
        svr.set_tcp_nodelay(true);
        Listener* raw = listener.get();
        auto plain = [this, raw](const httplib::Request& req, httplib::Response& res) {
            ListenerAccess::Handle(*this, *raw, req, res, nullptr);
        };
        auto withBody = [this, raw](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader) {
            ListenerAccess::Handle(*this, *raw, req, res, &reader);
        };
        svr.Get(".*", plain);
        svr.Options(".*", plain);
        svr.Post(".*", withBody);
        svr.Put(".*", withBody);
        svr.Patch(".*", withBody);
        svr.Delete(".*", withBody);
        const int port = svr.bind_to_any_port("127.0.0.1");
        if (port <= 0) throw std::runtime_error("fake server: cannot listen on 127.0.0.1");
        listener->relay = std::make_unique<TcpRelay>(port);
        listener->thread = std::thread([raw] {
            raw->server->listen_after_bind();
            raw->listenEnded = true;
        });
        // A stop before the server runs would be lost and leave its thread
        // in accept: wait until it runs, however long a loaded machine takes
        // to start the thread. Only a listen that ends without running fails,
        // and its thread is joined first.
        while (!raw->server->is_running()) {
            if (raw->listenEnded) {
                listener->thread.join();
                throw std::runtime_error("fake server: listener did not start");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        m_listeners.push_back(std::move(listener));
    }
    m_started = true;
}

void FakeServer::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mu);
        if (m_stopping) return;
        m_stopping = true;
    }
    m_cv.notify_all();
    for (auto& listener : m_listeners) listener->relay->Stop();
    for (auto& listener : m_listeners) listener->server->stop();
    for (auto& listener : m_listeners) {
        if (listener->thread.joinable()) listener->thread.join();
    }
    m_listeners.clear();
}

std::string FakeServer::Address(EndpointHost host) const {
    for (const auto& listener : m_listeners) {
        if (listener->host == host) return "127.0.0.1:" + std::to_string(listener->relay->Port());
    }
    return {};
}

std::string FakeServer::Url(EndpointHost host, const std::string& target) const {
    return "https://" + Address(host) + target;
}

const std::string& FakeServer::CAFile() const { return GetTestPki().caFile; }

const std::string& FakeServer::UntrustedCAFile() const { return GetTestPki().untrustedCaFile; }

std::string FakeServer::ConfigurationJson(const std::string& extraMembers) const {
    std::string json = "{\"CAFile\":\"" + JsonEscape(CAFile()) + "\"";
    for (int i = 0; i < kEndpointHostCount; ++i) {
        const auto host = static_cast<EndpointHost>(i);
        json += ",\"" + std::string(EndpointHostSettingName(host)) + "\":\"" + Address(host) + "\"";
    }
    json += extraMembers;
    json += "}";
    return json;
}

void FakeServer::Route(EndpointHost host, const std::string& method, const std::string& pattern,
                       RouteHandler handler) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_routes[static_cast<int>(host)].push_back({method, std::regex(pattern), std::move(handler)});
}

void FakeServer::AddFault(EndpointHost host, Fault fault) {
    FaultEntry entry;
    if (!fault.pattern.empty()) entry.pattern.emplace(fault.pattern);
    entry.fault = std::move(fault);
    std::lock_guard<std::mutex> lock(m_mu);
    m_faults[static_cast<int>(host)].push_back(std::move(entry));
}

void FakeServer::ClearFaults() {
    std::lock_guard<std::mutex> lock(m_mu);
    m_faults.clear();
}

void FakeServer::UseUntrustedCertificate(EndpointHost host) { m_untrusted.insert(static_cast<int>(host)); }

std::optional<Fault> FakeServer::TakeFault(EndpointHost host, const std::string& method, const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mu);
    for (FaultEntry& entry : m_faults[static_cast<int>(host)]) {
        if (!entry.fault.method.empty() && entry.fault.method != method) continue;
        if (entry.pattern && !std::regex_match(path, *entry.pattern)) continue;
        const int match = entry.matched++;
        if (match < entry.fault.skip) continue;
        if (entry.fault.times >= 0 && entry.applied >= entry.fault.times) continue;
        ++entry.applied;
        return entry.fault;
    }
    return std::nullopt;
}

bool FakeServer::IsClosedConnection(EndpointHost host, int connection) const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_closedConnections.count({static_cast<int>(host), connection}) > 0;
}

void FakeServer::MarkClosedConnection(EndpointHost host, int connection) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_closedConnections.insert({static_cast<int>(host), connection});
}

void FakeServer::Log(const LoggedRequest& request) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_log.push_back(request);
    if (!m_logBodies) std::string().swap(m_log.back().body);  // the memory too, not only the text
}

void FakeServer::RunRoute(FakeRequest& request, FakeResponse& response) {
    RouteHandler handler;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        for (const RouteEntry& route : m_routes[static_cast<int>(request.host)]) {
            if (!route.method.empty() && route.method != request.method) continue;
            std::smatch match;
            if (!std::regex_match(request.path, match, route.pattern)) continue;
            request.captures.clear();
            for (size_t i = 1; i < match.size(); ++i) request.captures.push_back(match[i]);
            handler = route.handler;
            break;
        }
    }
    if (!handler) {
        response.status = 404;
        response.body = "no route for " + request.method + " " + request.path;
        response.contentType = "text/plain";
        return;
    }
    handler(request, response);
    RunAnswerRewrites(request, response);
}

void FakeServer::RewriteAnswers(EndpointHost host, const std::string& method, const std::string& pattern,
                                RouteHandler rewrite) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_rewrites[static_cast<int>(host)].push_back({method, std::regex(pattern), std::move(rewrite)});
}

void FakeServer::ClearAnswerRewrites() {
    std::lock_guard<std::mutex> lock(m_mu);
    m_rewrites.clear();
}

void FakeServer::RunAnswerRewrites(const FakeRequest& request, FakeResponse& response) {
    std::vector<RouteHandler> rewrites;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        for (const RouteEntry& entry : m_rewrites[static_cast<int>(request.host)]) {
            if (!entry.method.empty() && entry.method != request.method) continue;
            if (std::regex_match(request.path, entry.pattern)) rewrites.push_back(entry.handler);
        }
    }
    for (const RouteHandler& rewrite : rewrites) rewrite(request, response);
}

bool FakeServer::StallHere() {
    std::unique_lock<std::mutex> lock(m_mu);
    ++m_stalled;
    const uint64_t releases = m_releases;
    m_cv.notify_all();
    m_cv.wait(lock, [&] { return m_stopping || m_releases != releases; });
    --m_stalled;
    return !m_stopping;
}

int FakeServer::Stalled() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_stalled;
}

bool FakeServer::WaitForStalled(int n) {
    std::unique_lock<std::mutex> lock(m_mu);
    return m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_stopping || m_stalled >= n; }) &&
           !m_stopping;
}

void FakeServer::ReleaseStalls() {
    {
        std::lock_guard<std::mutex> lock(m_mu);
        ++m_releases;
    }
    m_cv.notify_all();
}

std::vector<LoggedRequest> FakeServer::Requests() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_log;
}

std::vector<LoggedRequest> FakeServer::Requests(EndpointHost host) const {
    std::lock_guard<std::mutex> lock(m_mu);
    std::vector<LoggedRequest> out;
    for (const LoggedRequest& r : m_log) {
        if (r.host == host) out.push_back(r);
    }
    return out;
}

void FakeServer::ClearRequests() {
    std::lock_guard<std::mutex> lock(m_mu);
    m_log.clear();
}

int FakeServer::Connections(EndpointHost host) const {
    for (const auto& listener : m_listeners) {
        if (listener->host == host) return listener->relay->Accepted();
    }
    return 0;
}

AccountStore& FakeServer::Account(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mu);
    auto& slot = m_accounts[name];
    if (!slot) slot = std::make_unique<AccountStore>();
    return *slot;
}

// --- fixture ---------------------------------------------------------------------------

void FakeCloudTest::SetUp() {
    fake = std::make_unique<FakeServer>();
    fake->Start();
    ASSERT_TRUE(LoadConfiguration(fake->ConfigurationJson()));
}

void FakeCloudTest::TearDown() {
    if (fake) fake->Stop();
    fake.reset();
    ResetConfigurationForTesting();
}

}  // namespace fakecloud
