// The Dropbox service's fake on the API and content listeners: metadata,
// listings with has_more paging, a change journal, folders, moves, deletes,
// upload sessions with the service's offset checks, ranged downloads and the
// space usage, over one account per bearer token. Errors are written as the
// service writes them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakecloud/FakeServer.h"

namespace fakecloud {

class FakeDropbox {
public:
    // Installs the routes; the fake lives as long as the server.
    explicit FakeDropbox(FakeServer& fake);

    // Entries per listing page (has_more while more remain).
    void SetPageSize(size_t n) { std::lock_guard<std::mutex> l(m_mu); m_pageSize = n; }
    // Downloads answer without "Dropbox-API-Result".
    void SetOmitResultHeader(bool omit) { std::lock_guard<std::mutex> l(m_mu); m_omitResult = omit; }
    // The bytes a session holds now; -1 for an unknown session.
    int64_t SessionLength(const std::string& sessionId) const;
    // Counting mode: upload sessions keep only their byte counts, and a
    // finished upload stores an empty file that the metadata gives the
    // counted size (for transfers too large to keep).
    void SetCountingMode(bool counting) { std::lock_guard<std::mutex> l(m_mu); m_counting = counting; }
    // The size a counted upload gave the path; -1 when none did.
    int64_t CountedSize(const std::string& path) const;

    // A file stored by another client of the account: in the store and in
    // the change journal.
    void Plant(const std::string& account, const std::string& path, std::string bytes);

    // A 429 answer as the service gives it.
    static Fault RateLimited(int retryAfterSeconds = 1);
    // The header-safe form of a JSON text (non-ASCII as \uXXXX).
    static std::string HeaderSafe(const std::string& json);

private:
    struct Change {
        std::string account, path;
        bool deleted = false;
    };
    void Rpc(const FakeRequest& req, FakeResponse& res, const std::string& call);
    void Content(const FakeRequest& req, FakeResponse& res, const std::string& call);
    std::string Metadata(AccountStore& store, const std::string& path) const;
    void Listing(FakeResponse& res, const std::string& account, const std::string& cursor);
    void Journal(FakeResponse& res, const std::string& account, const std::string& cursor);
    void Record(const std::string& account, const std::string& path, bool deleted);
    // A file written as an upload writes it: the folders above it that are
    // not there yet are made with it, a file in their way is a conflict.
    bool Store(FakeResponse& res, const std::string& account, AccountStore& store, const std::string& path,
               std::string bytes);

    FakeServer& m_fake;
    mutable std::mutex m_mu;
    size_t m_pageSize = 2;
    bool m_omitResult = false;
    std::map<std::string, std::string> m_sessions;  // session id -> bytes appended
    bool m_counting = false;
    std::map<std::string, int64_t> m_sessionCounts;  // session id -> bytes counted (counting mode)
    std::map<std::string, int64_t> m_countedSizes;   // path -> size of its counted upload
    std::vector<Change> m_journal;
    int m_nextSession = 0;
};

}  // namespace fakecloud
