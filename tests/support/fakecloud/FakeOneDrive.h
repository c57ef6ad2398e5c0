// The OneDrive service's fake on the OneDrive API listener, with the Live
// account call on the Live API listener: items by path below the
// application's folder (one account per bearer token, the server's account
// store), metadata with children paged by "children@odata.nextLink",
// folders, small uploads, upload sessions whose address is on the same
// listener, content as a redirect to a ranged download address, moves and renames,
// deletes, a change journal and the drive's quota. It is strict where the
// service is: fragments follow on from what the session holds, keep the
// first fragment's total, are whole 320 KiB units but the last, declare one
// length and never come chunked. Errors are written as the service writes them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakecloud/FakeServer.h"

namespace fakecloud {

class FakeOneDrive {
public:
    static constexpr int64_t kFragmentUnit = 327680;
    static constexpr const char* kItemRoot = "/v1.0/drive/special/approot:";

    // How the Live account answer carries "name".
    enum class NameMode { kName, kAbsent, kNull };

    // Installs the routes; the fake lives as long as the server.
    explicit FakeOneDrive(FakeServer& fake);

    void SetPageSize(size_t n) { std::lock_guard<std::mutex> l(m_mu); m_pageSize = n; }
    void SetNameMode(NameMode mode) { std::lock_guard<std::mutex> l(m_mu); m_nameMode = mode; }
    // The bytes an open session holds; -1 for none.
    int64_t SessionLength() const;
    // The n-th fragment that is not a file's last (counted from now) is
    // taken short: the session keeps only its first `keep` bytes and says
    // so in its answer, as the service may.
    void TakeShort(int nth, int64_t keep) {
        std::lock_guard<std::mutex> l(m_mu);
        m_shortIn = nth;
        m_shortKeep = keep;
    }

    // An answer of the service's for the status (401, 404, 409, 429, 502,
    // 503, 507), with its error object and, for 429 and 503, "Retry-After".
    static Fault ServiceError(int status);
    static std::string ErrorBody(int status);

private:
    int m_shortIn = 0;  // fragments to go until one is taken short; 0: none
    int64_t m_shortKeep = 0;

    struct Session {
        std::string account, path;
        int64_t total = -1;  // fixed by the first fragment
        std::string bytes;
    };
    struct Change {
        std::string account, path;
        bool deleted = false;
    };

    // The account of the request's bearer token; false with a 401 answer.
    bool Authorized(const FakeRequest& req, FakeResponse& res, std::string& account) const;
    void Items(const FakeRequest& req, FakeResponse& res);
    void Me(const FakeRequest& req, FakeResponse& res);
    void Drive(const FakeRequest& req, FakeResponse& res);
    void Fragment(const FakeRequest& req, FakeResponse& res);
    void SessionStatus(const FakeRequest& req, FakeResponse& res);
    void DownloadRange(const FakeRequest& req, FakeResponse& res);

    void Metadata(FakeResponse& res, AccountStore& store, const std::string& path, bool expand);
    void ChildrenPage(FakeResponse& res, AccountStore& store, const std::string& path, size_t from);
    void CreateFolder(const FakeRequest& req, FakeResponse& res, const std::string& account, const std::string& parent);
    void PutContent(const FakeRequest& req, FakeResponse& res, const std::string& account, const std::string& path);
    void GetContent(FakeResponse& res, AccountStore& store, const std::string& account, const std::string& path);
    void CreateSession(const FakeRequest& req, FakeResponse& res, const std::string& account, const std::string& path);
    void Move(const FakeRequest& req, FakeResponse& res, const std::string& account, const std::string& path);
    void Delete(FakeResponse& res, const std::string& account, const std::string& path);
    void Delta(const FakeRequest& req, FakeResponse& res, const std::string& account, const std::string& path);

    // Under the lock.
    std::string ItemJson(const std::string& path, const AccountStore::Item& item, AccountStore& store) const;
    std::string ItemsJson(AccountStore& store, const std::vector<std::pair<std::string, AccountStore::Item>>& items) const;
    void Record(const std::string& account, const std::string& path, bool deleted);
    // Stores a file whose bytes arrived; false with a 507 answer when they do not fit.
    bool StoreFile(FakeResponse& res, AccountStore& store, const std::string& account, const std::string& path,
                   std::string bytes);

    FakeServer& m_fake;
    mutable std::mutex m_mu;
    size_t m_pageSize = 200;
    NameMode m_nameMode = NameMode::kName;
    std::map<std::string, Session> m_sessions;
    std::map<std::string, std::pair<std::string, std::string>> m_downloads;  // key -> (account, path)
    std::vector<Change> m_journal;
    int m_next = 0;
};

}  // namespace fakecloud
