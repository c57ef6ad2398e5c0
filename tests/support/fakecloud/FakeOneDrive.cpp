#include "fakecloud/FakeOneDrive.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <optional>

#include "core/JsonValue.h"
#include "core/Utils.h"

namespace fakecloud {
namespace {

constexpr const char* kExpiry = "2026-12-31T00:00:00.000Z";

bool ParseU64(std::string_view text, uint64_t& value) {
    if (text.empty()) return false;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && p == text.data() + text.size();
}

std::string Trimmed(const std::string& text) {
    size_t a = 0, b = text.size();
    while (a < b && (text[a] == ' ' || text[a] == '\t')) ++a;
    while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
    return text.substr(a, b - a);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool PercentDecode(std::string_view text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return false;
        const int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// "/a/b" of an escaped item path as sent ("" for the folder itself); false
// for empty, "." or ".." pieces and broken escapes.
bool DecodeItemPath(std::string_view raw, std::string& path) {
    path.clear();
    if (raw.empty()) return true;
    if (raw[0] != '/') return false;
    size_t start = 1;
    while (start <= raw.size()) {
        size_t end = raw.find('/', start);
        if (end == std::string_view::npos) end = raw.size();
        std::string piece;
        if (end == start || !PercentDecode(raw.substr(start, end - start), piece)) return false;
        if (piece == "." || piece == ".." || piece.find('/') != std::string::npos || piece.find('\0') != std::string::npos)
            return false;
        path += "/" + piece;
        start = end + 1;
    }
    return true;
}

// A JSON string text, quotes included.
std::string Quoted(const std::string& text) {
    const std::string a = JsonValue(JsonArray{JsonValue(text)}).Serialize();
    return a.substr(1, a.size() - 2);
}

// The path as a client escapes it: every byte but the unreserved ones.
std::string EscapedPath(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : path) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '/' || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

std::string ParentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool Under(const std::string& path, const std::string& folder) {
    return folder.empty() || path == folder || path.compare(0, folder.size() + 1, folder + "/") == 0;
}

std::string TimeText(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    return std::string(text) + ".123Z";
}

// UTF-8 of a UTF-16LE body; false for an odd length or broken text.
bool Utf16LeToUtf8(const std::string& body, std::string& out) {
    if (body.size() % 2 != 0) return false;
    std::u16string text;
    for (size_t i = 0; i < body.size(); i += 2) {
        text += static_cast<char16_t>(static_cast<unsigned char>(body[i]) |
                                      (static_cast<unsigned char>(body[i + 1]) << 8));
    }
    return UnicodeToUTF8(text, out);
}

const JsonValue& Member(const JsonValue& v, const char* name) {
    static const JsonValue null;
    return v.mValueType == JsonValue::ObjectVal ? v.mObjectValue.Find(name) : null;
}

void Fail(FakeResponse& res, int status, const std::string& code, const std::string& message) {
    JsonValue error{JsonObject()};
    error["code"] = code;
    error["message"] = message;
    JsonValue body{JsonObject()};
    body["error"] = error;
    res.Json(status, body.Serialize());
}

void BadRequest(FakeResponse& res, const std::string& message) { Fail(res, 400, "invalidRequest", message); }

std::string SessionAnswer(int64_t held) {
    JsonValue body{JsonObject()};
    body["expirationDateTime"] = kExpiry;
    body["nextExpectedRanges"] = JsonArray{JsonValue(std::to_string(held) + "-")};
    return body.Serialize();
}

}  // namespace

FakeOneDrive::FakeOneDrive(FakeServer& fake) : m_fake(fake) {
    fake.Route(EndpointHost::LiveApi, "GET", "/v5\\.0/me",
               [this](const FakeRequest& req, FakeResponse& res) { Me(req, res); });
    fake.Route(EndpointHost::OneDriveApi, "GET", "/v1\\.0/drive",
               [this](const FakeRequest& req, FakeResponse& res) { Drive(req, res); });
    fake.Route(EndpointHost::OneDriveApi, "", "/v1\\.0/drive/special/approot:.*",
               [this](const FakeRequest& req, FakeResponse& res) { Items(req, res); });
    fake.Route(EndpointHost::OneDriveApi, "PUT", "/upload/sessions/([^/]+)",
               [this](const FakeRequest& req, FakeResponse& res) { Fragment(req, res); });
    fake.Route(EndpointHost::OneDriveApi, "GET", "/upload/sessions/([^/]+)",
               [this](const FakeRequest& req, FakeResponse& res) { SessionStatus(req, res); });
    fake.Route(EndpointHost::OneDriveApi, "GET", "/download/([^/]+)",
               [this](const FakeRequest& req, FakeResponse& res) { DownloadRange(req, res); });
}

int64_t FakeOneDrive::SessionLength() const {
    std::lock_guard<std::mutex> l(m_mu);
    return m_sessions.empty() ? -1 : static_cast<int64_t>(m_sessions.rbegin()->second.bytes.size());
}

std::string FakeOneDrive::ErrorBody(int status) {
    const char* code = "generalException";
    const char* message = "An unspecified error has occurred.";
    switch (status) {
        case 401: code = "unauthenticated", message = "Authentication failed"; break;
        case 404: code = "itemNotFound", message = "The resource could not be found."; break;
        case 409: code = "nameAlreadyExists", message = "The specified item name already exists."; break;
        case 416: code = "invalidRange", message = "The requested range is not satisfiable."; break;
        case 429: code = "activityLimitReached", message = "The app or user has been throttled."; break;
        case 502: code = "serviceNotAvailable", message = "Bad Gateway"; break;
        case 503:
            code = "serviceNotAvailable", message = "The service is not available. Try the request again after a delay.";
            break;
        case 507: code = "quotaLimitReached", message = "Insufficient Storage"; break;
        default: break;
    }
    FakeResponse res;
    Fail(res, status, code, message);
    return res.body;
}

Fault FakeOneDrive::ServiceError(int status) {
    HeaderList headers{{"Content-Type", "application/json"}};
    if (status == 429 || status == 503) headers.emplace_back("Retry-After", "1");
    return Fault::Status(status, ErrorBody(status), headers);
}

bool FakeOneDrive::Authorized(const FakeRequest& req, FakeResponse& res, std::string& account) const {
    account = m_fake.Tokens().CheckBearer(req);
    if (!account.empty()) return true;
    res.Json(401, ErrorBody(401));
    return false;
}

void FakeOneDrive::Me(const FakeRequest& req, FakeResponse& res) {
    // The Live call carries its token in the query, never as a bearer header.
    LoggedRequest probe;
    probe.headers.emplace_back("Authorization", "Bearer " + req.Query("access_token"));
    const std::string account = m_fake.Tokens().CheckBearer(probe);
    if (account.empty() || req.HasHeader("Authorization")) {
        Fail(res, 401, "request_token_invalid", "The access token isn't valid.");
        return;
    }
    std::lock_guard<std::mutex> l(m_mu);
    JsonValue me{JsonObject()};
    me["id"] = "live-" + account;
    me["locale"] = "en_US";
    if (m_nameMode == NameMode::kName) me["name"] = account;
    if (m_nameMode == NameMode::kNull) me["name"] = JsonValue();
    res.Json(200, me.Serialize());
}

void FakeOneDrive::Drive(const FakeRequest& req, FakeResponse& res) {
    std::string account;
    if (!Authorized(req, res, account)) return;
    AccountStore& store = m_fake.Account(account);
    JsonValue quota{JsonObject()};
    quota["deleted"] = int64_t{0};
    quota["remaining"] = store.Total() - store.Used();
    quota["state"] = "normal";
    quota["total"] = store.Total();
    quota["used"] = store.Used();
    JsonValue drive{JsonObject()};
    drive["driveType"] = "personal";
    drive["id"] = "fake0drive";
    drive["quota"] = quota;
    res.Json(200, drive.Serialize());
}

void FakeOneDrive::Items(const FakeRequest& req, FakeResponse& res) {
    std::string account;
    if (!Authorized(req, res, account)) return;
    // The structure is read from the address as sent: a ":" inside a name
    // arrives escaped.
    std::string raw = req.target.substr(0, req.target.find('?'));
    if (raw.compare(0, std::string(kItemRoot).size(), kItemRoot) != 0)
        return BadRequest(res, "Invalid address: " + req.target);
    raw = raw.substr(std::string(kItemRoot).size());
    const size_t colon = raw.find(':');
    const std::string itemRaw = raw.substr(0, colon);
    const std::string op = colon == std::string::npos ? std::string() : raw.substr(colon + 1);
    std::string path;
    if (!DecodeItemPath(itemRaw, path)) return BadRequest(res, "Invalid path: " + itemRaw);
    AccountStore& store = m_fake.Account(account);
    const std::string& method = req.method;
    if (op.empty() && method == "GET") {
        std::lock_guard<std::mutex> l(m_mu);
        return Metadata(res, store, path, req.Query("expand") == "children");
    }
    if (op.empty() && method == "PATCH") return Move(req, res, account, path);
    if (op.empty() && method == "DELETE") return Delete(res, account, path);
    if (op == "/children" && method == "POST") return CreateFolder(req, res, account, path);
    if (op == "/children" && method == "GET") {
        uint64_t from = 0;
        if (req.query.count("$skiptoken") && !ParseU64(req.Query("$skiptoken"), from))
            return BadRequest(res, "Invalid skip token");
        std::lock_guard<std::mutex> l(m_mu);
        return ChildrenPage(res, store, path, static_cast<size_t>(from));
    }
    if (op == "/content" && method == "PUT") return PutContent(req, res, account, path);
    if (op == "/content" && method == "GET") {
        std::lock_guard<std::mutex> l(m_mu);
        return GetContent(res, store, account, path);
    }
    if (op == "/upload.createSession" && method == "POST") return CreateSession(req, res, account, path);
    if (op == "/view.delta" && method == "GET") return Delta(req, res, account, path);
    BadRequest(res, "Unsupported request: " + method + " " + op);
}

std::string FakeOneDrive::ItemJson(const std::string& asked, const AccountStore::Item& item,
                                   AccountStore& store) const {
    // The service names an item as it was first stored.
    const std::string path = store.StoredPath(asked);
    JsonValue meta{JsonObject()};
    JsonValue parent{JsonObject()};
    parent["driveId"] = "fake0drive";
    if (path.empty()) {
        meta["id"] = "approot0";
        meta["name"] = "Quillmere";
        parent["id"] = "root0";
        parent["path"] = "/drive/root:/Apps";
    } else {
        meta["id"] = item.id;
        meta["name"] = NameOf(path);
        const std::string parentPath = ParentOf(path);
        const auto parentItem = store.Get(parentPath);
        parent["id"] = parentItem ? parentItem->id : std::string("approot0");
        parent["path"] = std::string("/drive/special/approot:") + parentPath;
    }
    meta["parentReference"] = parent;
    meta["lastModifiedDateTime"] = TimeText(item.modified);
    if (item.folder) {
        JsonValue folder{JsonObject()};
        folder["childCount"] = static_cast<int64_t>(store.Children(path).size());
        meta["folder"] = folder;
        meta["size"] = int64_t{0};
    } else {
        JsonValue file{JsonObject()};
        file["mimeType"] = "application/octet-stream";
        meta["file"] = file;
        meta["size"] = static_cast<int64_t>(item.bytes.size());
    }
    return meta.Serialize();
}

std::string FakeOneDrive::ItemsJson(AccountStore& store,
                                    const std::vector<std::pair<std::string, AccountStore::Item>>& items) const {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ",";
        out += ItemJson(items[i].first, items[i].second, store);
    }
    return out + "]";
}

void FakeOneDrive::Metadata(FakeResponse& res, AccountStore& store, const std::string& path, bool expand) {
    std::optional<AccountStore::Item> item;
    if (path.empty()) {
        item = AccountStore::Item{};
        item->folder = true;
    } else {
        item = store.Get(path);
    }
    if (!item) return res.Json(404, ErrorBody(404));
    std::string body = ItemJson(path, *item, store);
    if (expand && item->folder) {
        const auto children = store.Children(path);
        const size_t n = std::min(children.size(), m_pageSize);
        std::string more;
        if (n < children.size()) {
            more = ",\"children@odata.nextLink\":" +
                   Quoted(m_fake.Url(EndpointHost::OneDriveApi, std::string(kItemRoot) + EscapedPath(path) +
                                                                    ":/children?$skiptoken=" + std::to_string(n)));
        }
        body.pop_back();
        body += ",\"children\":" +
                ItemsJson(store, std::vector<std::pair<std::string, AccountStore::Item>>(children.begin(),
                                                                                          children.begin() + n)) +
                more + "}";
    }
    res.Json(200, body);
}

void FakeOneDrive::ChildrenPage(FakeResponse& res, AccountStore& store, const std::string& path, size_t from) {
    if (!path.empty()) {
        const auto item = store.Get(path);
        if (!item || !item->folder) return res.Json(404, ErrorBody(404));
    }
    const auto children = store.Children(path);
    from = std::min(from, children.size());
    const size_t to = std::min(children.size(), from + m_pageSize);
    std::string body = "{\"value\":" +
                       ItemsJson(store, std::vector<std::pair<std::string, AccountStore::Item>>(
                                            children.begin() + static_cast<std::ptrdiff_t>(from),
                                            children.begin() + static_cast<std::ptrdiff_t>(to)));
    if (to < children.size()) {
        body += ",\"@odata.nextLink\":" +
                Quoted(m_fake.Url(EndpointHost::OneDriveApi, std::string(kItemRoot) + EscapedPath(path) +
                                                                 ":/children?$skiptoken=" + std::to_string(to)));
    }
    res.Json(200, body + "}");
}

void FakeOneDrive::Record(const std::string& account, const std::string& path, bool deleted) {
    m_journal.push_back({account, path, deleted});
}

bool FakeOneDrive::StoreFile(FakeResponse& res, AccountStore& store, const std::string& account,
                             const std::string& path, std::string bytes) {
    const auto old = store.Get(path);
    const int64_t oldSize = old ? static_cast<int64_t>(old->bytes.size()) : 0;
    if (store.Used() - oldSize + static_cast<int64_t>(bytes.size()) > store.Total()) {
        res.Json(507, ErrorBody(507));
        return false;
    }
    // Stamped with the fake's wall clock, as the service stamps an upload.
    store.PutFile(path, std::move(bytes), static_cast<int64_t>(std::time(nullptr)));
    Record(account, path, false);
    res.Json(old ? 200 : 201, ItemJson(path, *store.Get(path), store));
    return true;
}

void FakeOneDrive::CreateFolder(const FakeRequest& req, FakeResponse& res, const std::string& account,
                                const std::string& parent) {
    if (req.Header("Content-Type") != "application/json; charset=UTF-16")
        return BadRequest(res, "Expected a UTF-16 JSON body, got " + req.Header("Content-Type"));
    std::string text;
    if (!Utf16LeToUtf8(req.body, text)) return BadRequest(res, "The body is not UTF-16LE");
    const JsonValue body = JsonValue::Parse(text);
    const JsonValue& name = Member(body, "name");
    const JsonValue& behaviour = Member(body, "@name.conflictBehavior");
    if (name.mValueType != JsonValue::StringVal || name.mStringValue.empty() ||
        Member(body, "folder").mValueType != JsonValue::ObjectVal)
        return BadRequest(res, "Invalid folder: " + text);
    const std::string& n = name.mStringValue;
    if (n == "." || n == ".." || n.find('/') != std::string::npos) return BadRequest(res, "Invalid name");
    std::lock_guard<std::mutex> l(m_mu);
    AccountStore& store = m_fake.Account(account);
    if (!parent.empty()) {
        const auto p = store.Get(parent);
        if (!p || !p->folder) return res.Json(404, ErrorBody(404));
    }
    const std::string path = parent + "/" + n;
    if (store.Get(path)) {
        if (behaviour.mValueType != JsonValue::StringVal || behaviour.mStringValue != "replace")
            return res.Json(409, ErrorBody(409));
        store.Remove(path);
    }
    store.MakeFolder(path);
    Record(account, path, false);
    res.Json(201, ItemJson(path, *store.Get(path), store));
}

void FakeOneDrive::PutContent(const FakeRequest& req, FakeResponse& res, const std::string& account,
                              const std::string& path) {
    if (path.empty()) return BadRequest(res, "The folder itself has no content");
    std::lock_guard<std::mutex> l(m_mu);
    AccountStore& store = m_fake.Account(account);
    const std::string parent = ParentOf(path);
    if (!parent.empty()) {
        const auto p = store.Get(parent);
        if (!p || !p->folder) return res.Json(404, ErrorBody(404));
    }
    const auto existing = store.Get(path);
    if (existing && existing->folder) return res.Json(409, ErrorBody(409));
    StoreFile(res, store, account, path, req.body);
}

void FakeOneDrive::GetContent(FakeResponse& res, AccountStore& store, const std::string& account,
                              const std::string& path) {
    const auto item = path.empty() ? std::nullopt : store.Get(path);
    if (!item || item->folder) return res.Json(404, ErrorBody(404));
    const std::string key = "dl" + std::to_string(++m_next) + "Kq";
    m_downloads[key] = {account, path};
    res.status = 302;
    res.headers.emplace_back("Location", m_fake.Url(EndpointHost::OneDriveApi, "/download/" + key));
}

void FakeOneDrive::DownloadRange(const FakeRequest& req, FakeResponse& res) {
    std::lock_guard<std::mutex> l(m_mu);
    auto it = m_downloads.find(req.captures[0]);
    if (it == m_downloads.end()) return res.Json(404, ErrorBody(404));
    const auto item = m_fake.Account(it->second.first).Get(it->second.second);
    if (!item || item->folder) return res.Json(404, ErrorBody(404));
    const std::string& bytes = item->bytes;
    const std::string range = req.Header("Range");
    if (range.empty()) {
        res.status = 200;
        res.body = bytes;
        res.contentType = "application/octet-stream";
        return;
    }
    const std::string head = "bytes=";
    const size_t dash = range.find('-');
    uint64_t first = 0, last = 0;
    if (range.compare(0, head.size(), head) != 0 || dash == std::string::npos ||
        !ParseU64(std::string_view(range).substr(head.size(), dash - head.size()), first) ||
        !ParseU64(std::string_view(range).substr(dash + 1), last) || last < first) {
        return BadRequest(res, "Invalid Range " + range);
    }
    if (first >= bytes.size()) {
        res.Json(416, ErrorBody(416));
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

void FakeOneDrive::CreateSession(const FakeRequest& req, FakeResponse& res, const std::string& account,
                                 const std::string& path) {
    if (path.empty()) return BadRequest(res, "The folder itself cannot be uploaded");
    if (req.Header("Content-Type") != "application/json; charset=UTF-8")
        return BadRequest(res, "Expected a UTF-8 JSON body, got " + req.Header("Content-Type"));
    const JsonValue body = JsonValue::Parse(req.body);
    const JsonValue& item = Member(body, "item");
    const JsonValue& name = Member(item, "name");
    if (name.mValueType != JsonValue::StringVal || name.mStringValue != NameOf(path))
        return BadRequest(res, "The item's name differs from the address: " + req.body);
    std::lock_guard<std::mutex> l(m_mu);
    AccountStore& store = m_fake.Account(account);
    const std::string parent = ParentOf(path);
    if (!parent.empty()) {
        const auto p = store.Get(parent);
        if (!p || !p->folder) return res.Json(404, ErrorBody(404));
    }
    const auto existing = store.Get(path);
    if (existing && existing->folder) return res.Json(409, ErrorBody(409));
    const std::string id = "us" + std::to_string(++m_next) + "Pw";
    m_sessions[id] = Session{account, path, -1, {}};
    JsonValue answer{JsonObject()};
    answer["uploadUrl"] = m_fake.Url(EndpointHost::OneDriveApi, "/upload/sessions/" + id);
    answer["expirationDateTime"] = kExpiry;
    answer["nextExpectedRanges"] = JsonArray{JsonValue("0-")};
    res.Json(200, answer.Serialize());
}

void FakeOneDrive::Fragment(const FakeRequest& req, FakeResponse& res) {
    if (req.HasHeader("Transfer-Encoding")) return BadRequest(res, "Fragments must not be chunked");
    if (req.HeaderCount("Content-Length") != 1) return BadRequest(res, "A fragment declares one Content-Length");
    uint64_t declared = 0;
    if (!ParseU64(Trimmed(req.Header("Content-Length")), declared) || declared != req.body.size())
        return BadRequest(res, "Content-Length differs from the fragment");
    const std::string range = Trimmed(req.Header("Content-Range"));
    const std::string head = "bytes ";
    const size_t dash = range.find('-'), slash = range.find('/');
    uint64_t first = 0, last = 0, total = 0;
    if (range.compare(0, head.size(), head) != 0 || dash == std::string::npos || slash == std::string::npos ||
        dash > slash || !ParseU64(std::string_view(range).substr(head.size(), dash - head.size()), first) ||
        !ParseU64(std::string_view(range).substr(dash + 1, slash - dash - 1), last) ||
        !ParseU64(std::string_view(range).substr(slash + 1), total) || last < first ||
        last - first + 1 != req.body.size() || last >= total) {
        return BadRequest(res, "Invalid Content-Range " + range);
    }
    std::lock_guard<std::mutex> l(m_mu);
    auto it = m_sessions.find(req.captures[0]);
    if (it == m_sessions.end()) return res.Json(404, ErrorBody(404));
    Session& s = it->second;
    if (s.total >= 0 && static_cast<int64_t>(total) != s.total)
        return BadRequest(res, "The total differs from the session's " + std::to_string(s.total));
    if (first < s.bytes.size())
        return Fail(res, 416, "invalidRange", "The fragment overlaps data the session holds already.");
    if (first > s.bytes.size()) return BadRequest(res, "The fragment leaves a gap");
    const bool final = last + 1 == total;
    if (!final && req.body.size() % kFragmentUnit != 0)
        return BadRequest(res, "Fragments but the last must be multiples of 327680 bytes");
    s.total = static_cast<int64_t>(total);
    if (!final && m_shortIn > 0 && --m_shortIn == 0 && m_shortKeep < static_cast<int64_t>(req.body.size())) {
        s.bytes += req.body.substr(0, static_cast<size_t>(std::max<int64_t>(m_shortKeep, 0)));
        res.Json(202, SessionAnswer(static_cast<int64_t>(s.bytes.size())));
        return;
    }
    s.bytes += req.body;
    if (!final) {
        res.Json(202, SessionAnswer(static_cast<int64_t>(s.bytes.size())));
        return;
    }
    AccountStore& store = m_fake.Account(s.account);
    const Session done = s;
    if (StoreFile(res, store, done.account, done.path, done.bytes)) m_sessions.erase(it);
}

void FakeOneDrive::SessionStatus(const FakeRequest& req, FakeResponse& res) {
    std::lock_guard<std::mutex> l(m_mu);
    auto it = m_sessions.find(req.captures[0]);
    if (it == m_sessions.end()) return res.Json(404, ErrorBody(404));
    res.Json(200, SessionAnswer(static_cast<int64_t>(it->second.bytes.size())));
}

void FakeOneDrive::Move(const FakeRequest& req, FakeResponse& res, const std::string& account,
                        const std::string& path) {
    if (path.empty()) return BadRequest(res, "The folder itself cannot move");
    if (req.Header("Content-Type") != "application/json; charset=UTF-16")
        return BadRequest(res, "Expected a UTF-16 JSON body, got " + req.Header("Content-Type"));
    std::string text;
    if (!Utf16LeToUtf8(req.body, text)) return BadRequest(res, "The body is not UTF-16LE");
    const JsonValue body = JsonValue::Parse(text);
    const JsonValue& target = Member(Member(body, "parentReference"), "path");
    const JsonValue& rename = Member(body, "name");
    const std::string prefix = "/drive/special/approot:";
    // A body with a name alone renames the item in its folder.
    const bool renameOnly = Member(body, "parentReference").mValueType == JsonValue::NullVal &&
                            rename.mValueType == JsonValue::StringVal;
    if (!renameOnly &&
        (target.mValueType != JsonValue::StringVal || target.mStringValue.compare(0, prefix.size(), prefix) != 0))
        return BadRequest(res, "Invalid parentReference: " + text);
    if (rename.mValueType != JsonValue::NullVal &&
        (rename.mValueType != JsonValue::StringVal || rename.mStringValue.empty() || rename.mStringValue == "." ||
         rename.mStringValue == ".." || rename.mStringValue.find('/') != std::string::npos))
        return BadRequest(res, "Invalid name: " + text);
    std::string parent = renameOnly ? ParentOf(path) : target.mStringValue.substr(prefix.size());
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    std::lock_guard<std::mutex> l(m_mu);
    AccountStore& store = m_fake.Account(account);
    const auto item = store.Get(path);
    if (!item) return res.Json(404, ErrorBody(404));
    if (!parent.empty()) {
        const auto p = store.Get(parent);
        if (!p || !p->folder) return res.Json(404, ErrorBody(404));
    }
    const std::string to =
        parent + "/" + (rename.mValueType == JsonValue::StringVal ? rename.mStringValue : NameOf(path));
    if (Under(to, path)) return BadRequest(res, "A folder cannot move into itself");
    if (store.Get(to)) return res.Json(409, ErrorBody(409));
    for (const std::string& p : store.AllPaths()) {
        if (!Under(p, path)) continue;
        const auto moved = store.Get(p);
        const std::string np = to + p.substr(path.size());
        if (moved->folder) store.MakeFolder(np);
        else store.PutFile(np, moved->bytes, moved->modified);
    }
    store.Remove(path);
    Record(account, path, true);
    Record(account, to, false);
    res.Json(200, ItemJson(to, *store.Get(to), store));
}

void FakeOneDrive::Delete(FakeResponse& res, const std::string& account, const std::string& path) {
    if (path.empty()) return Fail(res, 403, "accessDenied", "The application folder cannot be deleted.");
    std::lock_guard<std::mutex> l(m_mu);
    AccountStore& store = m_fake.Account(account);
    if (!store.Remove(path)) return res.Json(404, ErrorBody(404));
    Record(account, path, true);
    res.status = 204;
}

void FakeOneDrive::Delta(const FakeRequest& req, FakeResponse& res, const std::string& account,
                         const std::string& path) {
    if (req.Header("Accept") != "application/json") return BadRequest(res, "Expected Accept: application/json");
    std::lock_guard<std::mutex> l(m_mu);
    AccountStore& store = m_fake.Account(account);
    const std::string token = req.Query("token");
    uint64_t from = 0;
    if (!token.empty() && (!ParseU64(token, from) || from > m_journal.size()))
        return Fail(res, 410, "resyncRequired", "The delta token is not valid.");
    std::string value = "[";
    auto add = [&](const std::string& text) {
        if (value.size() > 1) value += ",";
        value += text;
    };
    if (token.empty()) {
        for (const std::string& p : store.AllPaths()) {
            if (Under(p, path) && p != path) add(ItemJson(p, *store.Get(p), store));
        }
    } else {
        for (size_t i = static_cast<size_t>(from); i < m_journal.size(); ++i) {
            const Change& c = m_journal[i];
            if (c.account != account || !Under(c.path, path) || c.path == path) continue;
            const auto item = store.Get(c.path);
            if (!c.deleted && item) {
                add(ItemJson(c.path, *item, store));
            } else if (c.deleted) {
                JsonValue gone{JsonObject()};
                gone["name"] = NameOf(c.path);
                gone["deleted"] = JsonValue(JsonObject());
                JsonValue parent{JsonObject()};
                parent["path"] = "/drive/special/approot:" + ParentOf(c.path);
                gone["parentReference"] = parent;
                add(gone.Serialize());
            }
        }
    }
    res.Json(200, "{\"@delta.token\":\"" + std::to_string(m_journal.size()) + "\",\"value\":" + value + "]}");
}

}  // namespace fakecloud
