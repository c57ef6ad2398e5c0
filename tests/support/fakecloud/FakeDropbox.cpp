#include "fakecloud/FakeDropbox.h"

#include <cstdio>

#include "core/JsonValue.h"

namespace fakecloud {
namespace {

std::string Lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string Quoted(const std::string& text) {
    // The writer escapes a string only inside a container.
    const std::string a = JsonValue(JsonArray{JsonValue(text)}).Serialize();
    return a.substr(1, a.size() - 2);
}

// {"error_summary": ..., "error": ...} with a 409, as the service answers
// a call's own errors.
void Error(FakeResponse& res, int status, const std::string& summary, const std::string& error) {
    res.Json(status, "{\"error_summary\":" + Quoted(summary) + ",\"error\":" + error + "}");
}

void NotFound(FakeResponse& res, const std::string& tag) {
    Error(res, 409, tag + "/not_found/.", "{\".tag\":\"" + tag + "\",\"" + tag + "\":{\".tag\":\"not_found\"}}");
}

// Field of a JSON object text: a string, or a number's exact value.
const JsonValue& Field(const JsonValue& v, const char* name) {
    static const JsonValue null;
    return v.mValueType == JsonValue::ObjectVal ? v.mObjectValue.Find(name) : null;
}

}  // namespace

FakeDropbox::FakeDropbox(FakeServer& fake) : m_fake(fake) {
    for (const char* call : {"users/get_current_account", "users/get_space_usage", "files/get_metadata",
                             "files/list_folder", "files/list_folder/continue",
                             "files/list_folder/get_latest_cursor", "files/create_folder", "files/move",
                             "files/delete"}) {
        const std::string name = call;
        fake.Route(EndpointHost::DropboxApi, "POST", "/2/" + name,
                   [this, name](const FakeRequest& req, FakeResponse& res) { Rpc(req, res, name); });
    }
    for (const char* call : {"files/upload", "files/upload_session/start", "files/upload_session/append_v2",
                             "files/upload_session/finish", "files/download"}) {
        const std::string name = call;
        fake.Route(EndpointHost::DropboxContent, "POST", "/2/" + name,
                   [this, name](const FakeRequest& req, FakeResponse& res) { Content(req, res, name); });
    }
}

int64_t FakeDropbox::SessionLength(const std::string& sessionId) const {
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_sessions.find(sessionId);
    if (it == m_sessions.end()) return -1;
    auto counted = m_sessionCounts.find(sessionId);
    return counted != m_sessionCounts.end() ? counted->second : static_cast<int64_t>(it->second.size());
}

int64_t FakeDropbox::CountedSize(const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_countedSizes.find(path);
    return it == m_countedSizes.end() ? -1 : it->second;
}

Fault FakeDropbox::RateLimited(int retryAfterSeconds) {
    return Fault::Status(429, "{\"error_summary\":\"too_many_requests/..\",\"error\":{\"reason\":{\".tag\":"
                              "\"too_many_requests\"},\"retry_after\":" + std::to_string(retryAfterSeconds) + "}}",
                         {{"Retry-After", std::to_string(retryAfterSeconds)}, {"Content-Type", "application/json"}});
}

std::string FakeDropbox::HeaderSafe(const std::string& json) {
    std::string out;
    for (size_t i = 0; i < json.size();) {
        const auto b = static_cast<unsigned char>(json[i]);
        if (b < 0x7F) {
            out += json[i++];
            continue;
        }
        uint32_t cp = b;
        size_t n = 1;
        if (b >= 0xF0) n = 4, cp = b & 0x07;
        else if (b >= 0xE0) n = 3, cp = b & 0x0F;
        else if (b >= 0xC0) n = 2, cp = b & 0x1F;
        for (size_t k = 1; k < n && i + k < json.size(); ++k) cp = (cp << 6) | (json[i + k] & 0x3F);
        char buf[16];
        if (cp > 0xFFFF) {
            cp -= 0x10000;
            std::snprintf(buf, sizeof buf, "\\u%04X\\u%04X", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
        } else {
            std::snprintf(buf, sizeof buf, "\\u%04X", cp);
        }
        out += buf;
        i += n;
    }
    return out;
}

std::string FakeDropbox::Metadata(AccountStore& store, const std::string& asked) const {
    // The service names an item as it was first stored.
    const std::string path = store.StoredPath(asked);
    const auto item = store.Get(path);
    JsonValue m(JsonObject{});
    m["name"] = NameOf(path);
    m["path_display"] = path;
    m["path_lower"] = Lower(path);
    m["id"] = "id:" + (item ? item->id : std::string("gone"));
    if (!item || item->folder) {
        m[".tag"] = "folder";
    } else {
        m[".tag"] = "file";
        const int64_t counted = CountedSize(path);
        m["size"] = counted >= 0 ? counted : static_cast<int64_t>(item->bytes.size());
        m["rev"] = "0123456789abcdef";
        m["server_modified"] = "2026-01-02T03:04:05Z";
    }
    return m.Serialize();
}

void FakeDropbox::Record(const std::string& account, const std::string& path, bool deleted) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_journal.push_back({account, path, deleted});
}

void FakeDropbox::Plant(const std::string& account, const std::string& path, std::string bytes) {
    m_fake.Account(account).PutFile(path, std::move(bytes));
    Record(account, path, false);
}

bool FakeDropbox::Store(FakeResponse& res, const std::string& account, AccountStore& store, const std::string& path,
                        std::string bytes) {
    const auto old = store.Get(path);
    const int64_t oldSize = old ? static_cast<int64_t>(old->bytes.size()) : 0;
    if (store.Used() - oldSize + static_cast<int64_t>(bytes.size()) > store.Total()) {
        Error(res, 409, "path/insufficient_space/..",
              "{\".tag\":\"path\",\"reason\":{\".tag\":\"insufficient_space\"}}");
        return false;
    }
    if (old && old->folder) {
        Error(res, 409, "path/conflict/folder/.", "{\".tag\":\"path\",\"reason\":{\".tag\":\"conflict\"}}");
        return false;
    }
    std::vector<std::string> missing;
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string above = path.substr(0, slash);
        const auto there = store.Get(above);
        if (!there) {
            missing.push_back(above);
        } else if (!there->folder) {
            Error(res, 409, "path/conflict/file/.", "{\".tag\":\"path\",\"reason\":{\".tag\":\"conflict\"}}");
            return false;
        }
    }
    for (const std::string& folder : missing) {
        store.MakeFolder(folder);
        Record(account, folder, false);
    }
    store.PutFile(path, std::move(bytes));
    return true;
}

void FakeDropbox::Rpc(const FakeRequest& req, FakeResponse& res, const std::string& call) {
    const std::string account = m_fake.Tokens().CheckBearer(req);
    if (account.empty()) {
        Error(res, 401, "expired_access_token/..", "{\".tag\":\"expired_access_token\"}");
        return;
    }
    AccountStore& store = m_fake.Account(account);
    const bool noBody = call == "users/get_current_account" || call == "users/get_space_usage";
    const JsonValue arg = noBody ? JsonValue() : JsonValue::Parse(req.body);
    if (!noBody && (arg.mValueType != JsonValue::ObjectVal || req.Header("Content-Type") != "application/json")) {
        res.status = 400;
        res.contentType = "text/plain; charset=utf-8";
        res.body = "Error in call to API function \"" + call + "\": request body: could not decode input as JSON";
        return;
    }
    const std::string path = Field(arg, "path").mStringValue;
    if (call == "users/get_current_account") {
        res.Json(200, "{\"account_id\":\"dbid:" + account + "\",\"email\":" + Quoted(account + "@example.com") +
                          ",\"name\":{\"display_name\":" + Quoted(account) + "}}");
    } else if (call == "users/get_space_usage") {
        res.Json(200, "{\"allocation\":{\".tag\":\"individual\",\"allocated\":" + std::to_string(store.Total()) +
                          "},\"used\":" + std::to_string(store.Used()) + "}");
    } else if (call == "files/get_metadata") {
        if (path.empty()) {
            res.status = 400;
            res.contentType = "text/plain; charset=utf-8";
            res.body = "Error in call to API function \"files/get_metadata\": request body: path: The root folder "
                       "is unsupported.";
        } else if (!store.Get(path)) {
            NotFound(res, "path");
        } else {
            res.Json(200, Metadata(store, path));
        }
    } else if (call == "files/list_folder") {
        if (!path.empty() && !store.Get(path)) return NotFound(res, "path");
        Listing(res, account, "list:0:" + path);
    } else if (call == "files/list_folder/continue") {
        const std::string cursor = Field(arg, "cursor").mStringValue;
        if (cursor.rfind("list:", 0) == 0) Listing(res, account, cursor);
        else if (cursor.rfind("journal:", 0) == 0) Journal(res, account, cursor);
        else Error(res, 409, "reset/..", "{\".tag\":\"reset\"}");
    } else if (call == "files/list_folder/get_latest_cursor") {
        std::lock_guard<std::mutex> lock(m_mu);
        res.Json(200, "{\"cursor\":" + Quoted("journal:" + std::to_string(m_journal.size()) + ":" + path) + "}");
    } else if (call == "files/create_folder") {
        if (const auto there = store.Get(path)) {
            const std::string kind = there->folder ? "folder" : "file";
            Error(res, 409, "path/conflict/" + kind + "/..",
                  "{\".tag\":\"path\",\"path\":{\".tag\":\"conflict\",\"conflict\":{\".tag\":\"" + kind + "\"}}}");
            return;
        }
        store.MakeFolder(path);
        Record(account, path, false);
        res.Json(200, Metadata(store, path));
    } else if (call == "files/move") {
        const std::string from = Field(arg, "from_path").mStringValue, to = Field(arg, "to_path").mStringValue;
        const auto item = store.Get(from);
        if (!item) return NotFound(res, "from_lookup");
        if (store.Get(to)) {
            Error(res, 409, "to/conflict/file/..",
                  "{\".tag\":\"to\",\"to\":{\".tag\":\"conflict\",\"conflict\":{\".tag\":\"file\"}}}");
            return;
        }
        if (item->folder) store.MakeFolder(to);
        else store.PutFile(to, item->bytes, item->modified);
        // A folder takes everything below it along.
        if (item->folder) {
            for (const std::string& below : store.AllPaths()) {
                if (below.rfind(from + "/", 0) != 0) continue;
                const std::string target = to + below.substr(from.size());
                const auto moved = store.Get(below);
                if (!moved) continue;
                if (moved->folder) store.MakeFolder(target);
                else store.PutFile(target, moved->bytes, moved->modified);
            }
        }
        store.Remove(from);
        Record(account, from, true);
        Record(account, to, false);
        res.Json(200, Metadata(store, to));
    } else if (call == "files/delete") {
        if (!store.Get(path)) return NotFound(res, "path_lookup");
        const std::string meta = Metadata(store, path);
        store.Remove(path);
        Record(account, path, true);
        res.Json(200, meta);
    }
}

void FakeDropbox::Listing(FakeResponse& res, const std::string& account, const std::string& cursor) {
    // "list:<position>:<folder>"
    const size_t colon = cursor.find(':', 5);
    const size_t from = std::stoul(cursor.substr(5, colon - 5));
    const std::string folder = cursor.substr(colon + 1);
    AccountStore& store = m_fake.Account(account);
    const auto children = store.Children(folder.empty() ? "/" : folder);
    size_t page;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        page = m_pageSize;
    }
    std::string entries;
    size_t i = from;
    for (; i < children.size() && i < from + page; ++i) {
        if (!entries.empty()) entries += ',';
        entries += Metadata(store, children[i].first);
    }
    const bool more = i < children.size();
    res.Json(200, "{\"cursor\":" + Quoted("list:" + std::to_string(i) + ":" + folder) + ",\"entries\":[" + entries +
                      "],\"has_more\":" + (more ? "true" : "false") + "}");
}

void FakeDropbox::Journal(FakeResponse& res, const std::string& account, const std::string& cursor) {
    // "journal:<position>:<folder>"
    const size_t colon = cursor.find(':', 8);
    size_t pos = std::stoul(cursor.substr(8, colon - 8));
    const std::string folder = cursor.substr(colon + 1);
    AccountStore& store = m_fake.Account(account);
    std::vector<Change> changes;
    size_t page;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        page = m_pageSize;
        for (; pos < m_journal.size() && changes.size() < page; ++pos) {
            const Change& c = m_journal[pos];
            const bool below = folder.empty() || c.path == folder || c.path.rfind(folder + "/", 0) == 0;
            if (c.account == account && below) changes.push_back(c);
        }
    }
    bool more;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        more = pos < m_journal.size();
    }
    std::string entries;
    for (const Change& c : changes) {
        if (!entries.empty()) entries += ',';
        if (c.deleted || !store.Get(c.path)) {
            entries += "{\".tag\":\"deleted\",\"name\":" + Quoted(NameOf(c.path)) + ",\"path_display\":" +
                       Quoted(c.path) + ",\"path_lower\":" + Quoted(Lower(c.path)) + "}";
        } else {
            entries += Metadata(store, c.path);
        }
    }
    res.Json(200, "{\"cursor\":" + Quoted("journal:" + std::to_string(pos) + ":" + folder) + ",\"entries\":[" +
                      entries + "],\"has_more\":" + (more ? "true" : "false") + "}");
}

void FakeDropbox::Content(const FakeRequest& req, FakeResponse& res, const std::string& call) {
    const std::string account = m_fake.Tokens().CheckBearer(req);
    if (account.empty()) {
        Error(res, 401, "expired_access_token/..", "{\".tag\":\"expired_access_token\"}");
        return;
    }
    AccountStore& store = m_fake.Account(account);
    const std::string argText = req.Header("Dropbox-API-Arg");
    for (const char c : argText) {
        if (static_cast<unsigned char>(c) >= 0x7F) {
            res.status = 400;
            res.contentType = "text/plain; charset=utf-8";
            res.body = "Error in call to API function \"" + call +
                       "\": HTTP header \"Dropbox-API-Arg\": could not decode input as JSON";
            return;
        }
    }
    const JsonValue arg = JsonValue::Parse(argText);
    const bool upload = call != "files/download";
    if (arg.mValueType != JsonValue::ObjectVal ||
        (upload && req.Header("Content-Type") != "application/octet-stream")) {
        res.status = 400;
        res.contentType = "text/plain; charset=utf-8";
        res.body = "Error in call to API function \"" + call + "\": bad Dropbox-API-Arg or Content-Type";
        return;
    }
    const JsonValue& cursor = Field(arg, "cursor");
    const std::string session = Field(cursor, "session_id").mStringValue;
    const int64_t offset = Field(cursor, "offset").mInt64Value;
    if (call == "files/upload") {
        const std::string path = Field(arg, "path").mStringValue;
        if (!Store(res, account, store, path, req.body)) return;
        {
            std::lock_guard<std::mutex> lock(m_mu);
            m_countedSizes.erase(path);
        }
        Record(account, path, false);
        res.Json(200, Metadata(store, path));
    } else if (call == "files/upload_session/start") {
        std::lock_guard<std::mutex> lock(m_mu);
        const std::string id = "sess-" + std::to_string(++m_nextSession);
        if (m_counting) {
            m_sessions[id].clear();
            m_sessionCounts[id] = static_cast<int64_t>(req.body.size());
        } else {
            m_sessions[id] = req.body;
        }
        res.Json(200, "{\"session_id\":\"" + id + "\"}");
    } else if (call == "files/upload_session/append_v2") {
        std::lock_guard<std::mutex> lock(m_mu);
        auto it = m_sessions.find(session);
        auto counted = m_sessionCounts.find(session);
        const int64_t held = counted != m_sessionCounts.end() ? counted->second
                             : it != m_sessions.end()          ? static_cast<int64_t>(it->second.size())
                                                               : 0;
        if (it == m_sessions.end()) {
            Error(res, 409, "not_found/..", "{\".tag\":\"not_found\"}");
        } else if (offset != held) {
            Error(res, 409, "incorrect_offset/..",
                  "{\".tag\":\"incorrect_offset\",\"correct_offset\":" + std::to_string(held) + "}");
        } else {
            if (counted != m_sessionCounts.end()) counted->second += static_cast<int64_t>(req.body.size());
            else it->second += req.body;
            res.Json(200, "null");
        }
    } else if (call == "files/upload_session/finish") {
        std::string bytes;
        int64_t countedTotal = -1;
        {
            std::lock_guard<std::mutex> lock(m_mu);
            auto it = m_sessions.find(session);
            if (it == m_sessions.end()) {
                Error(res, 409, "lookup_failed/not_found/..",
                      "{\".tag\":\"lookup_failed\",\"lookup_failed\":{\".tag\":\"not_found\"}}");
                return;
            }
            auto counted = m_sessionCounts.find(session);
            const int64_t held =
                counted != m_sessionCounts.end() ? counted->second : static_cast<int64_t>(it->second.size());
            if (offset != held + static_cast<int64_t>(req.body.size())) {
                Error(res, 409, "lookup_failed/incorrect_offset/..",
                      "{\".tag\":\"lookup_failed\",\"lookup_failed\":{\".tag\":\"incorrect_offset\","
                      "\"correct_offset\":" + std::to_string(held) + "}}");
                return;
            }
            if (counted != m_sessionCounts.end()) countedTotal = held + static_cast<int64_t>(req.body.size());
            else bytes = it->second + req.body;
        }
        const std::string path = Field(Field(arg, "commit"), "path").mStringValue;
        if (!Store(res, account, store, path, std::move(bytes))) return;
        {
            std::lock_guard<std::mutex> lock(m_mu);
            m_sessions.erase(session);
            m_sessionCounts.erase(session);
            if (countedTotal >= 0) m_countedSizes[path] = countedTotal;
            else m_countedSizes.erase(path);
        }
        Record(account, path, false);
        res.Json(200, Metadata(store, path));
    } else if (call == "files/download") {
        const std::string path = Field(arg, "path").mStringValue;
        const auto item = store.Get(path);
        if (!item || item->folder) return NotFound(res, "path");
        const auto total = static_cast<int64_t>(item->bytes.size());
        bool omit;
        {
            std::lock_guard<std::mutex> lock(m_mu);
            omit = m_omitResult;
        }
        const std::string range = req.Header("Range");
        long long first = 0, last = -1;
        if (!range.empty()) {
            if (std::sscanf(range.c_str(), "bytes=%lld-%lld", &first, &last) != 2 || first < 0 || last < first) {
                res.status = 400;
                res.body = "bad Range";
                return;
            }
            if (first >= total) {
                res.status = 416;
                res.headers.emplace_back("Content-Range", "bytes */" + std::to_string(total));
                return;
            }
            if (last >= total) last = total - 1;
            res.status = 206;
            res.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                                          "/" + std::to_string(total));
        } else {
            last = total - 1;
        }
        if (!omit) res.headers.emplace_back("Dropbox-API-Result", HeaderSafe(Metadata(store, path)));
        res.contentType = "application/octet-stream";
        res.body = item->bytes.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
    }
}

}  // namespace fakecloud
