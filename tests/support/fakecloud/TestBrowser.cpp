#include "fakecloud/TestBrowser.h"

#include <httplib.h>

namespace fakecloud {
namespace {

// status of GET url; only https addresses on the loopback are loaded.
int Load(const std::string& url, const std::string& caFile, std::string& location, std::string& body) {
    const std::string head = "https://127.0.0.1:";
    if (url.compare(0, head.size(), head) != 0) return 0;
    const size_t slash = url.find('/', head.size());
    if (slash == std::string::npos) return 0;
    int port = 0;
    try {
        port = std::stoi(url.substr(head.size(), slash - head.size()));
    } catch (const std::exception&) {
        return 0;
    }
    std::string target;
    for (char c : url.substr(slash)) {
        if (c == ' ') target += "%20";
        else target += c;
    }
    httplib::SSLClient client("127.0.0.1", port);
    client.set_ca_cert_path(caFile.c_str());
    client.enable_server_certificate_verification(true);
    client.set_url_encode(false);
    client.set_follow_location(false);
    auto res = client.Get(target.c_str());
    if (!res) return 0;
    location = res->get_header_value("Location");
    body = res->body;
    return res->status;
}

}  // namespace

BrowserVisit VisitAsBrowser(const std::string& url, const std::string& caFile) {
    BrowserVisit visit;
    std::string body;
    visit.firstStatus = Load(url, caFile, visit.location, body);
    if (visit.firstStatus < 300 || visit.firstStatus > 399 || visit.location.empty()) return visit;
    std::string ignored;
    visit.finalStatus = Load(visit.location, caFile, ignored, visit.finalBody);
    return visit;
}

}  // namespace fakecloud
