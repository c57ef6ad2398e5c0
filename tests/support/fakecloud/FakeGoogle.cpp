#include "fakecloud/FakeGoogle.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "core/JsonValue.h"

namespace fakecloud {
namespace {

// The wall clock to the millisecond, as the service stamps what it stores.
void StampNow(FakeGoogle::Item& item) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    item.modified = now / 1000;
    item.modifiedMs = static_cast<int32_t>(now % 1000);
}

bool ParseU64(const std::string& text, uint64_t& value) {
    if (text.empty()) return false;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && p == text.data() + text.size();
}

// title='...' with \\ and \' inside; false for anything else.
bool ParseTitleQuery(const std::string& q, std::string& title) {
    const std::string head = "title='";
    if (q.size() < head.size() + 1 || q.compare(0, head.size(), head) != 0 || q.back() != '\'') return false;
    title.clear();
    for (size_t i = head.size(); i + 1 < q.size(); ++i) {
        char c = q[i];
        if (c == '\\') {
            if (i + 2 >= q.size()) return false;
            c = q[++i];
            if (c != '\\' && c != '\'') return false;
        } else if (c == '\'') {
            return false;
        }
        title += c;
    }
    return true;
}

}  // namespace

FakeGoogle::FakeGoogle(FakeServer& fake) : m_fake(fake) {
    Item root;
    root.id = kRootId;
    root.title = "My Drive";
    root.mimeType = "application/vnd.google-apps.folder";
    m_items[root.id] = root;
    auto route = [this, &fake](const std::string& method, const std::string& pattern,
                               void (FakeGoogle::*handler)(const FakeRequest&, FakeResponse&)) {
        fake.Route(EndpointHost::GoogleApi, method, pattern, [this, handler](const FakeRequest& req, FakeResponse& res) {
            if (Authorized(req, res)) (this->*handler)(req, res);
        });
    };
    route("GET", "/drive/v2/about", &FakeGoogle::About);
    route("GET", "/drive/v2/changes", &FakeGoogle::Changes);
    route("GET", "/drive/v2/files/generateIds", &FakeGoogle::GenerateIds);
    route("GET", "/drive/v2/files/([^/]+)/children", &FakeGoogle::Children);
    route("GET", "/drive/v2/files/([^/]+)", &FakeGoogle::GetFile);
    route("POST", "/drive/v2/files", &FakeGoogle::Insert);
    route("PATCH", "/drive/v2/files/([^/]+)", &FakeGoogle::Patch);
    route("DELETE", "/drive/v2/files/([^/]+)", &FakeGoogle::Delete);
    route("POST", "/upload/drive/v2/files", &FakeGoogle::BeginSession);
    route("PUT", "/upload/drive/v2/files", &FakeGoogle::PutPiece);
    route("GET", "/download/([^/]+)", &FakeGoogle::Download);
}

void FakeGoogle::SetStrict(bool strict) { std::lock_guard<std::mutex> l(m_mu); m_strict = strict; }
void FakeGoogle::SetPageSize(int size) { std::lock_guard<std::mutex> l(m_mu); m_pageSize = size; }
void FakeGoogle::SetEmail(const std::string& email) { std::lock_guard<std::mutex> l(m_mu); m_email = email; }
void FakeGoogle::SetQuota(int64_t total, int64_t used) {
    std::lock_guard<std::mutex> l(m_mu);
    m_quotaTotal = total;
    m_quotaUsed = used;
}
void FakeGoogle::SetNextChangeId(uint64_t next) { std::lock_guard<std::mutex> l(m_mu); m_nextChange = next; }
void FakeGoogle::SetChangesPageSize(int size) { std::lock_guard<std::mutex> l(m_mu); m_changesPageSize = size; }

bool FakeGoogle::Update(const Item& changed) {
    std::lock_guard<std::mutex> l(m_mu);
    auto it = m_items.find(changed.id);
    if (it == m_items.end()) return false;
    it->second.title = changed.title;
    it->second.parents = changed.parents;
    it->second.trashed = changed.trashed;
    Journal(changed.id, false);
    return true;
}

std::string FakeGoogle::NewId() { return "gid" + std::to_string(++m_nextId) + "xZ"; }

void FakeGoogle::Journal(const std::string& fileId, bool deleted) {
    m_journal.push_back({m_nextChange++, fileId, deleted});
}

std::string FakeGoogle::Add(const std::string& title, const std::string& parent, std::string bytes, bool folder,
                            bool trashed) {
    std::lock_guard<std::mutex> l(m_mu);
    Item item;
    item.id = NewId();
    item.title = title;
    item.parents = {parent};
    item.mimeType = folder ? "application/vnd.google-apps.folder" : "application/octet-stream";
    item.trashed = trashed;
    item.bytes = std::move(bytes);
    item.order = ++m_nextOrder;
    m_quotaUsed += static_cast<int64_t>(item.bytes.size());
    m_items[item.id] = item;
    Journal(item.id, false);
    return item.id;
}

std::optional<FakeGoogle::Item> FakeGoogle::Get(const std::string& id) const {
    std::lock_guard<std::mutex> l(m_mu);
    auto it = m_items.find(id);
    if (it == m_items.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> FakeGoogle::QueriedTitles() const { std::lock_guard<std::mutex> l(m_mu); return m_queried; }
std::vector<std::string> FakeGoogle::Generated() const { std::lock_guard<std::mutex> l(m_mu); return m_generatedOrder; }

std::vector<FakeGoogle::Item> FakeGoogle::ChildrenOf(const std::string& parent) const {
    std::lock_guard<std::mutex> l(m_mu);
    std::vector<Item> children;
    for (const auto& [id, item] : m_items) {
        if (std::find(item.parents.begin(), item.parents.end(), parent) != item.parents.end()) children.push_back(item);
    }
    std::sort(children.begin(), children.end(), [](const Item& a, const Item& b) { return a.order < b.order; });
    return children;
}

std::optional<FakeGoogle::Item> FakeGoogle::FindChild(const std::string& parent, const std::string& title) const {
    for (const Item& item : ChildrenOf(parent)) {
        if (item.title == title && !item.trashed) return item;
    }
    return std::nullopt;
}

std::vector<FakeGoogle::SessionRecord> FakeGoogle::SessionRecords() const {
    std::lock_guard<std::mutex> l(m_mu);
    std::vector<std::pair<int, SessionRecord>> numbered;
    for (const auto& [name, s] : m_sessions) {
        SessionRecord record{s.title, s.parent, s.id, s.total, static_cast<int64_t>(s.bytes.size()),
                             !s.resultId.empty()};
        numbered.emplace_back(std::stoi(name.substr(1)), record);
    }
    std::sort(numbered.begin(), numbered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<SessionRecord> records;
    for (auto& [n, record] : numbered) records.push_back(std::move(record));
    return records;
}

std::string FakeGoogle::SessionBytes() const {
    std::lock_guard<std::mutex> l(m_mu);
    return m_sessions.empty() ? std::string() : m_sessions.rbegin()->second.bytes;
}

bool FakeGoogle::Authorized(const FakeRequest& req, FakeResponse& res) const {
    if (!m_fake.Tokens().CheckBearer(req).empty()) return true;
    Error(res, 401, "global", "authError", "Invalid Credentials");
    return false;
}

void FakeGoogle::Error(FakeResponse& res, int status, const std::string& domain, const std::string& reason,
                       const std::string& message) {
    JsonValue one{JsonObject()};
    one["domain"] = domain;
    one["reason"] = reason;
    one["message"] = message;
    JsonValue error{JsonObject()};
    error["errors"] = JsonArray{one};
    error["code"] = status;
    error["message"] = message;
    JsonValue body{JsonObject()};
    body["error"] = error;
    res.Json(status, body.Serialize());
}

std::string FakeGoogle::MetadataJson(const Item& item) const {
    JsonValue meta{JsonObject()};
    meta["kind"] = "drive#file";
    meta["id"] = item.id;
    meta["title"] = item.title;
    meta["mimeType"] = item.mimeType;
    JsonValue labels{JsonObject()};
    labels["trashed"] = item.trashed;
    meta["labels"] = labels;
    const time_t modified = static_cast<time_t>(item.modified);
    struct tm utc {};
    gmtime_r(&modified, &utc);
    char date[40];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc);
    char ms[8];
    std::snprintf(ms, sizeof ms, ".%03dZ", static_cast<int>(item.modifiedMs));
    meta["modifiedDate"] = std::string(date) + ms;
    // Creation times follow the creation order, a second apart.
    const time_t created = static_cast<time_t>(1764584430 + item.order);
    gmtime_r(&created, &utc);
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
    meta["createdDate"] = std::string(date);
    JsonArray parents;
    for (const std::string& p : item.parents) {
        JsonValue ref{JsonObject()};
        ref["id"] = p;
        parents.push_back(ref);
    }
    meta["parents"] = parents;
    if (item.mimeType != "application/vnd.google-apps.folder") {
        meta["fileSize"] = std::to_string(item.bytes.size());
        meta["downloadUrl"] = m_fake.Url(EndpointHost::GoogleApi, "/download/" + item.id);
    }
    return meta.Serialize();
}

void FakeGoogle::About(const FakeRequest&, FakeResponse& res) {
    std::lock_guard<std::mutex> l(m_mu);
    JsonValue user{JsonObject()};
    user["emailAddress"] = m_email;
    JsonValue about{JsonObject()};
    about["rootFolderId"] = kRootId;
    about["user"] = user;
    about["quotaBytesTotal"] = std::to_string(m_quotaTotal);
    about["quotaBytesUsed"] = std::to_string(m_quotaUsed);
    res.Json(200, about.Serialize());
}

void FakeGoogle::Changes(const FakeRequest& req, FakeResponse& res) {
    std::lock_guard<std::mutex> l(m_mu);
    uint64_t start = 1;
    if (!req.Query("startChangeId").empty() && !ParseU64(req.Query("startChangeId"), start)) {
        Error(res, 400, "global", "invalid", "Invalid startChangeId");
        return;
    }
    JsonArray items;
    bool more = false;
    if (req.Query("maxResults") != "1") {
        for (const Change& c : m_journal) {
            if (c.changeId < start) continue;
            if (m_changesPageSize > 0 && items.size() == static_cast<size_t>(m_changesPageSize)) {
                more = true;
                break;
            }
            JsonValue change{JsonObject()};
            change["id"] = std::to_string(c.changeId);
            change["fileId"] = c.fileId;
            change["deleted"] = c.deleted;
            auto it = m_items.find(c.fileId);
            if (!c.deleted && it != m_items.end()) change["file"] = JsonValue::Parse(MetadataJson(it->second));
            items.push_back(change);
        }
    }
    JsonValue body{JsonObject()};
    body["items"] = items;
    if (more) body["nextPageToken"] = "c" + std::to_string(start) + "-" + std::to_string(items.size());
    body["largestChangeId"] = std::to_string(m_nextChange - 1);
    res.Json(200, body.Serialize());
}

void FakeGoogle::GenerateIds(const FakeRequest& req, FakeResponse& res) {
    std::lock_guard<std::mutex> l(m_mu);
    uint64_t n = 10;
    if (!req.Query("maxResults").empty() && !ParseU64(req.Query("maxResults"), n)) n = 10;
    JsonArray ids;
    for (uint64_t i = 0; i < n && i < 1000; ++i) {
        std::string id = "gen" + std::to_string(++m_nextId) + "Q";
        m_generated.insert(id);
        m_generatedOrder.push_back(id);
        ids.push_back(JsonValue(id));
    }
    JsonValue body{JsonObject()};
    body["kind"] = "drive#generatedIds";
    body["ids"] = ids;
    res.Json(200, body.Serialize());
}

void FakeGoogle::Children(const FakeRequest& req, FakeResponse& res) {
    std::lock_guard<std::mutex> l(m_mu);
    const std::string& parent = req.captures[0];
    if (!m_items.count(parent)) {
        Error(res, 404, "global", "notFound", "File not found: " + parent);
        return;
    }
    std::optional<std::string> title;
    if (req.query.count("q")) {
        std::string t;
        if (!ParseTitleQuery(req.Query("q"), t)) {
            Error(res, 400, "global", "invalid", "Invalid query");
            return;
        }
        m_queried.push_back(t);
        title = t;
    }
    std::vector<const Item*> children;
    for (const auto& [id, item] : m_items) {
        bool under = false;
        for (const std::string& p : item.parents) under = under || p == parent;
        if (under && (!title || item.title == *title)) children.push_back(&item);
    }
    std::sort(children.begin(), children.end(), [](const Item* a, const Item* b) { return a->order < b->order; });
    uint64_t from = 0;
    const std::string token = req.Query("pageToken");
    if (!token.empty() && (token[0] != 'p' || !ParseU64(token.substr(1), from))) {
        Error(res, 400, "global", "invalid", "Invalid pageToken");
        return;
    }
    JsonArray items;
    size_t i = static_cast<size_t>(from);
    for (; i < children.size() && items.size() < static_cast<size_t>(m_pageSize); ++i) {
        JsonValue ref{JsonObject()};
        ref["kind"] = "drive#childReference";
        ref["id"] = children[i]->id;
        items.push_back(ref);
    }
    JsonValue body{JsonObject()};
    body["items"] = items;
    if (i < children.size()) body["nextPageToken"] = "p" + std::to_string(i);
    res.Json(200, body.Serialize());
}

void FakeGoogle::GetFile(const FakeRequest& req, FakeResponse& res) {
    std::lock_guard<std::mutex> l(m_mu);
    auto it = m_items.find(req.captures[0]);
    if (it == m_items.end()) {
        Error(res, 404, "global", "notFound", "File not found: " + req.captures[0]);
        return;
    }
    res.Json(200, MetadataJson(it->second));
}

bool FakeGoogle::ReadMetadata(const std::string& body, FakeResponse& res, std::string& title, std::string& parent,
                              std::string& id, std::string& mimeType) {
    const JsonValue meta = JsonValue::Parse(body);
    if (meta.mValueType != JsonValue::ObjectVal) {
        Error(res, 400, "global", "parseError", "Parse Error");
        return false;
    }
    title = meta.mObjectValue.Find("title").mStringValue;
    id = meta.mObjectValue.Find("id").mStringValue;
    mimeType = meta.mObjectValue.Find("mimeType").mStringValue;
    const JsonValue& parents = meta.mObjectValue.Find("parents");
    if (parents.mValueType == JsonValue::ArrayVal && !parents.mArrayValue.empty()) {
        parent = parents.mArrayValue[0].mObjectValue.Find("id").mStringValue;
    }
    if (!m_items.count(parent)) {
        Error(res, 404, "global", "notFound", "File not found: " + parent);
        return false;
    }
    if (!id.empty() && (m_items.count(id) || (m_strict && !m_generated.count(id)))) {
        Error(res, 400, "global", "invalid", "The provided file ID is not usable.");
        return false;
    }
    return true;
}

void FakeGoogle::Insert(const FakeRequest& req, FakeResponse& res) {
    std::lock_guard<std::mutex> l(m_mu);
    std::string title, parent, id, mimeType;
    if (!ReadMetadata(req.body, res, title, parent, id, mimeType)) return;
    Item item;
    item.id = id.empty() ? NewId() : id;
    item.title = title;
    item.parents = {parent};
    item.mimeType = mimeType.empty() ? "application/octet-stream" : mimeType;
    item.order = ++m_nextOrder;
    StampNow(item);
    m_items[item.id] = item;
    Journal(item.id, false);
    res.Json(200, MetadataJson(item));
}

void FakeGoogle::Patch(const FakeRequest& req, FakeResponse& res) {
    std::lock_guard<std::mutex> l(m_mu);
    auto it = m_items.find(req.captures[0]);
    if (it == m_items.end()) {
        Error(res, 404, "global", "notFound", "File not found: " + req.captures[0]);
        return;
    }
    Item& item = it->second;
    const std::string add = req.Query("addParents");
    const std::string remove = req.Query("removeParents");
    std::vector<std::string> removed;
    std::string piece;
    for (char c : remove + ",") {
        if (c == ',') {
            if (!piece.empty()) removed.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!add.empty() && !m_items.count(add)) {
        Error(res, 404, "global", "notFound", "File not found: " + add);
        return;
    }
    for (const std::string& r : removed) std::erase(item.parents, r);
    if (!add.empty() && std::find(item.parents.begin(), item.parents.end(), add) == item.parents.end()) {
        item.parents.push_back(add);
    }
    if (!req.body.empty()) {
        const JsonValue patch = JsonValue::Parse(req.body);
        if (patch.mValueType != JsonValue::ObjectVal) {
            Error(res, 400, "global", "parseError", "Parse Error");
            return;
        }
        const JsonValue& title = patch.mObjectValue.Find("title");
        if (title.mValueType == JsonValue::StringVal) item.title = title.mStringValue;
    }
    Journal(item.id, false);
    res.Json(200, MetadataJson(item));
}

void FakeGoogle::Delete(const FakeRequest& req, FakeResponse& res) {
    std::lock_guard<std::mutex> l(m_mu);
    auto it = m_items.find(req.captures[0]);
    if (it == m_items.end() || it->first == kRootId) {
        Error(res, 404, "global", "notFound", "File not found: " + req.captures[0]);
        return;
    }
    m_quotaUsed -= static_cast<int64_t>(it->second.bytes.size());
    m_items.erase(it);
    Journal(req.captures[0], true);
    res.status = 204;
}

void FakeGoogle::BeginSession(const FakeRequest& req, FakeResponse& res) {
    std::lock_guard<std::mutex> l(m_mu);
    if (req.Query("uploadType") != "resumable") {
        Error(res, 400, "global", "invalid", "Unsupported upload type");
        return;
    }
    Session session;
    std::string mimeType;
    if (!ReadMetadata(req.body, res, session.title, session.parent, session.id, mimeType)) return;
    uint64_t total = 0;
    if (!ParseU64(req.Header("X-Upload-Content-Length"), total)) {
        Error(res, 400, "global", "invalid", "Missing upload length");
        return;
    }
    session.total = static_cast<int64_t>(total);
    if (m_quotaUsed + session.total > m_quotaTotal) {
        Error(res, 403, "usageLimits", "quotaExceeded", "The user's Drive storage quota has been exceeded.");
        return;
    }
    const std::string name = "s" + std::to_string(m_sessions.size() + 1);
    m_sessions[name] = session;
    res.headers.emplace_back("Location",
                             m_fake.Url(EndpointHost::GoogleApi, "/upload/drive/v2/files?uploadType=resumable&upload_id=" + name));
    res.status = 200;
}

void FakeGoogle::PutPiece(const FakeRequest& req, FakeResponse& res) {
    std::lock_guard<std::mutex> l(m_mu);
    auto it = m_sessions.find(req.Query("upload_id"));
    if (it == m_sessions.end()) {
        Error(res, 404, "global", "notFound", "Upload session not found");
        return;
    }
    Session& s = it->second;
    auto answerHeld = [&] {
        if (!s.resultId.empty()) {
            res.Json(200, MetadataJson(m_items[s.resultId]));
            return;
        }
        res.status = 308;
        if (!s.bytes.empty()) res.headers.emplace_back("Range", "bytes=0-" + std::to_string(s.bytes.size() - 1));
        // A short body, so that a fault can cut the answer after the piece was stored.
        res.body = "{}";
        res.contentType = "application/json";
    };
    const std::string range = req.Header("Content-Range");
    const std::string head = "bytes ";
    uint64_t first = 0, last = 0, total = 0;
    const size_t dash = range.find('-'), slash = range.find('/');
    if (range.compare(0, head.size(), head) != 0 || slash == std::string::npos) {
        Error(res, 400, "global", "invalid", "Bad Content-Range");
        return;
    }
    if (!ParseU64(range.substr(slash + 1), total) || static_cast<int64_t>(total) != s.total) {
        Error(res, 400, "global", "invalid", "Content-Range total differs from the declared one");
        return;
    }
    if (range.substr(head.size(), slash - head.size()) == "*") {
        if (!req.body.empty()) {
            Error(res, 400, "global", "invalid", "A status query carries no bytes");
            return;
        }
        answerHeld();
        return;
    }
    if (dash == std::string::npos || dash > slash || !ParseU64(range.substr(head.size(), dash - head.size()), first) ||
        !ParseU64(range.substr(dash + 1, slash - dash - 1), last) || last < first ||
        last - first + 1 != req.body.size()) {
        Error(res, 400, "global", "invalid", "Bad Content-Range");
        return;
    }
    if (!s.resultId.empty()) {
        answerHeld();
        return;
    }
    const bool final = static_cast<int64_t>(last + 1) == s.total;
    if (m_strict) {
        if (first != s.bytes.size()) {
            Error(res, 400, "global", "invalid", "The piece does not start where the session stopped");
            return;
        }
        if (!final && req.body.size() % kPieceUnit != 0) {
            Error(res, 400, "global", "invalid", "A piece but the last must be a multiple of 262144 bytes");
            return;
        }
    }
    if (first > s.bytes.size()) {
        answerHeld();  // a gap: the service keeps what it has
        return;
    }
    // Bytes the session holds already are not taken twice.
    const size_t skip = s.bytes.size() - static_cast<size_t>(first);
    if (skip < req.body.size()) s.bytes.append(req.body, skip, std::string::npos);
    if (static_cast<int64_t>(s.bytes.size()) == s.total) {
        Item item;
        item.id = s.id.empty() ? NewId() : s.id;
        item.title = s.title;
        item.parents = {s.parent};
        item.mimeType = "image/jpeg";
        item.bytes = s.bytes;
        item.order = ++m_nextOrder;
        StampNow(item);
        m_quotaUsed += s.total;
        m_items[item.id] = item;
        s.resultId = item.id;
        Journal(item.id, false);
    }
    answerHeld();
}

void FakeGoogle::Download(const FakeRequest& req, FakeResponse& res) {
    std::lock_guard<std::mutex> l(m_mu);
    auto it = m_items.find(req.captures[0]);
    if (it == m_items.end()) {
        Error(res, 404, "global", "notFound", "File not found: " + req.captures[0]);
        return;
    }
    const std::string& bytes = it->second.bytes;
    const std::string range = req.Header("Range");
    uint64_t first = 0, last = 0;
    const std::string head = "bytes=";
    const size_t dash = range.find('-');
    if (range.empty()) {
        res.status = 200;
        res.body = bytes;
        res.contentType = "application/octet-stream";
        return;
    }
    if (range.compare(0, head.size(), head) != 0 || dash == std::string::npos ||
        !ParseU64(range.substr(head.size(), dash - head.size()), first) || !ParseU64(range.substr(dash + 1), last) ||
        last < first || first >= bytes.size()) {
        res.status = 416;
        res.headers.emplace_back("Content-Range", "bytes */" + std::to_string(bytes.size()));
        return;
    }
    last = std::min<uint64_t>(last, bytes.size() - 1);
    res.status = 206;
    res.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                  std::to_string(bytes.size()));
    res.body = bytes.substr(first, last - first + 1);
    res.contentType = "application/octet-stream";
}

}  // namespace fakecloud
