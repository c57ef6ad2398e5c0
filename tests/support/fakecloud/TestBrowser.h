// A browser for sign-in tests: opens an https address on 127.0.0.1 as a
// browser does (blanks sent as %20), trusting only the test CA, and follows
// one redirect to the page it names.
#pragma once

#include <string>

namespace fakecloud {

struct BrowserVisit {
    int firstStatus = 0;    // the page the address names; 0 when it could not be loaded
    std::string location;   // its redirect
    int finalStatus = 0;    // the page the redirect names; 0 when there was none or it failed
    std::string finalBody;
};

BrowserVisit VisitAsBrowser(const std::string& url, const std::string& caFile);

}  // namespace fakecloud
