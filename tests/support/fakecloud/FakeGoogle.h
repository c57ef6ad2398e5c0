// The Google Drive fake on the Google API listener: items by id with titles,
// parents and contents, generated ids, children listings in pages with the
// title query, resumable upload sessions, ranged downloads, moves, renames,
// deletes and a change journal. Errors come in the service's JSON shape.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakecloud/FakeServer.h"

namespace fakecloud {

class FakeGoogle {
public:
    struct Item {
        std::string id;
        std::string title;
        std::string mimeType;
        std::vector<std::string> parents;
        bool trashed = false;
        std::string bytes;
        int64_t order = 0;  // creation order: children list in it
        // Unix seconds: items planted with Add carry 2026-12-01T10:20:30Z,
        // items a client creates the fake's wall clock, as the service
        // stamps them.
        int64_t modified = 1796120430;
        int32_t modifiedMs = 0;  // the service's times carry milliseconds
    };

    // Installs the routes; lives as long as the fake. The root folder exists.
    explicit FakeGoogle(FakeServer& fake);

    static constexpr const char* kRootId = "root-0A";
    static constexpr int64_t kPieceUnit = 262144;

    // Pieces must start where the session stopped, keep the declared total and
    // be whole units but the last; ids in metadata must be ones generated here.
    void SetStrict(bool strict);
    void SetPageSize(int size);
    void SetEmail(const std::string& email);
    void SetQuota(int64_t total, int64_t used);
    // The journal's next change id.
    void SetNextChangeId(uint64_t next);
    // Changes per page of the change listing (0, the default: all in one).
    void SetChangesPageSize(int size);

    // Plants an item directly; returns its id.
    std::string Add(const std::string& title, const std::string& parent, std::string bytes = {},
                    bool folder = false, bool trashed = false);
    std::optional<Item> Get(const std::string& id) const;
    // Stores an item's new title, parents or trashed label as another client
    // would make them, and journals the change; false for an unknown id.
    bool Update(const Item& item);
    // Titles received by the title query, decoded.
    std::vector<std::string> QueriedTitles() const;
    // Bytes an open session holds.
    std::string SessionBytes() const;
    // Ids handed out by generateIds.
    std::vector<std::string> Generated() const;
    // The items whose parents hold the folder, in creation order (trashed ones too).
    std::vector<Item> ChildrenOf(const std::string& parent) const;
    // The first untrashed child of that title, in creation order.
    std::optional<Item> FindChild(const std::string& parent, const std::string& title) const;
    // What each upload session was opened with and what it received, in the
    // order opened.
    struct SessionRecord {
        std::string title, parent, id;
        int64_t declared = 0;
        int64_t received = 0;
        bool complete = false;
    };
    std::vector<SessionRecord> SessionRecords() const;

private:
    struct Session {
        std::string title, parent, id;
        int64_t total = 0;
        std::string bytes;
        std::string resultId;  // once complete
    };
    struct Change {
        uint64_t changeId;
        std::string fileId;
        bool deleted;
    };

    bool Authorized(const FakeRequest& req, FakeResponse& res) const;
    static void Error(FakeResponse& res, int status, const std::string& domain, const std::string& reason,
                      const std::string& message);
    std::string MetadataJson(const Item& item) const;  // under the lock
    std::string NewId();                                 // under the lock
    void Journal(const std::string& fileId, bool deleted);  // under the lock

    void About(const FakeRequest& req, FakeResponse& res);
    void Changes(const FakeRequest& req, FakeResponse& res);
    void GenerateIds(const FakeRequest& req, FakeResponse& res);
    void Children(const FakeRequest& req, FakeResponse& res);
    void GetFile(const FakeRequest& req, FakeResponse& res);
    void Insert(const FakeRequest& req, FakeResponse& res);
    void Patch(const FakeRequest& req, FakeResponse& res);
    void Delete(const FakeRequest& req, FakeResponse& res);
    void BeginSession(const FakeRequest& req, FakeResponse& res);
    void PutPiece(const FakeRequest& req, FakeResponse& res);
    void Download(const FakeRequest& req, FakeResponse& res);
    // Reads title, parent, id and MIME type of a metadata body; false with an error answer.
    bool ReadMetadata(const std::string& body, FakeResponse& res, std::string& title, std::string& parent,
                      std::string& id, std::string& mimeType);

    FakeServer& m_fake;
    mutable std::mutex m_mu;
    bool m_strict = false;
    int m_pageSize = 100;
    int m_changesPageSize = 0;
    std::string m_email = "alice@example.test";
    int64_t m_quotaTotal = 15LL * 1024 * 1024 * 1024;
    int64_t m_quotaUsed = 0;
    std::map<std::string, Item> m_items;
    std::set<std::string> m_generated;
    std::vector<std::string> m_generatedOrder;
    std::map<std::string, Session> m_sessions;
    std::vector<Change> m_journal;
    uint64_t m_nextChange = 1;
    int64_t m_nextOrder = 0;
    int m_nextId = 0;
    std::vector<std::string> m_queried;
};

}  // namespace fakecloud
