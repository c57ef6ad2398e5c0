// A loopback port that refuses every connection for as long as this lives:
// bound and never listened on, so no other test's listener can take it. A
// stopped fake's port can be taken by another listener before the request
// that expects a refusal is made.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/Loopback.h"

namespace testsupport {

class ClosedPort {
public:
    ClosedPort() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = LoopbackAddress(0);
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            m_port = PortOf(m_fd);
    }
    ~ClosedPort() {
        if (m_fd >= 0) ::close(m_fd);
    }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    // 0 when no port could be held.
    int Port() const { return m_port; }
    std::string Url(const std::string& target) const {
        return "https://127.0.0.1:" + std::to_string(m_port) + target;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

}  // namespace testsupport
