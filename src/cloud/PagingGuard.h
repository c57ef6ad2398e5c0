// The bound of one paging loop over a service's answers: a listing or a
// change log is followed page by page only while each continuation (cursor,
// page token, next link) is new and the pages stay under a generous limit.
// A service that answers "more" for ever, or hands out a continuation it
// gave before, ends the loop with an error instead of holding the run.
#pragma once

#include <string>
#include <unordered_set>

#include "core/Log.h"

class CPagingGuard {
public:
    // Pages of one loop at most: far beyond any real folder or change log.
    static constexpr int kMaxPages = 20000;

    explicit CPagingGuard(const char* what, int maxPages = kMaxPages) : m_what(what), m_maxPages(maxPages) {}

    // A continuation the loop started from: a page that hands it back
    // repeats.
    void Start(const std::string& continuation) { m_seen.insert(continuation); }

    // Whether the page after the one just read may be asked for with this
    // continuation; false (logged) when it was seen before or the loop has
    // read its limit of pages.
    bool Next(const std::string& continuation) {
        if (++m_pages >= m_maxPages) {
            LogMessage(eLogError, "%s: more than %d pages; the listing is not followed further", m_what, m_maxPages);
            return false;
        }
        if (!m_seen.insert(continuation).second) {
            LogMessage(eLogError, "%s: the service repeated a page's continuation; the listing is not followed further",
                       m_what);
            return false;
        }
        return true;
    }

private:
    const char* m_what;
    int m_maxPages;
    int m_pages = 0;
    std::unordered_set<std::string> m_seen;
};
