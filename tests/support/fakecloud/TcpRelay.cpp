#include "fakecloud/TcpRelay.h"
#include "support/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace fakecloud {
namespace {

using testsupport::LoopbackAddress;
using testsupport::PortOf;

bool SendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

TcpRelay::TcpRelay(int upstreamPort) : m_upstreamPort(upstreamPort) {
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = LoopbackAddress(0);
    if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(m_listen, 64) != 0) {
        if (m_listen >= 0) close(m_listen);
        throw std::runtime_error("relay: cannot listen on 127.0.0.1");
    }
    m_port = PortOf(m_listen);
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_acceptThread = std::thread([this] { AcceptLoop(); });
}

TcpRelay::~TcpRelay() { Stop(); }

void TcpRelay::AcceptLoop() {
    for (;;) {
        pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents || m_stopping) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int client = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = LoopbackAddress(m_upstreamPort);
        if (upstream < 0 || connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (upstream >= 0) close(upstream);
            close(client);
            continue;
        }
        const int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard<std::mutex> lock(m_mu);
        if (m_stopping) {
            close(client);
            close(upstream);
            return;
        }
        auto connection = std::make_unique<Connection>();
        connection->client = client;
        connection->upstream = upstream;
        connection->number = ++m_accepted;
        Connection* raw = connection.get();
        // A port comes back once its last connection is closed: the older
        // connection keeps its thread and descriptors until Stop.
        std::unique_ptr<Connection>& at = m_connections[PortOf(upstream)];
        if (at) m_ended.push_back(std::move(at));
        at = std::move(connection);
        raw->thread = std::thread([this, raw] { Pump(raw); });
    }
}

void TcpRelay::Pump(Connection* c) {
    std::vector<char> buffer(65536);
    for (;;) {
        pollfd fds[3] = {{c->client, POLLIN, 0}, {c->upstream, POLLIN, 0}, {m_wake, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[2].revents) break;
        bool done = false;
        if (fds[0].revents) {
            const ssize_t r = recv(c->client, buffer.data(), buffer.size(), 0);
            if (r <= 0 || !SendAll(c->upstream, buffer.data(), static_cast<size_t>(r))) done = true;
        }
        if (!done && fds[1].revents) {
            const ssize_t r = recv(c->upstream, buffer.data(), buffer.size(), 0);
            if (r <= 0 || !SendAll(c->client, buffer.data(), static_cast<size_t>(r))) done = true;
        }
        if (done) break;
    }
    std::lock_guard<std::mutex> lock(m_mu);
    CutLocked(*c);
}

void TcpRelay::CutLocked(Connection& c) {
    if (c.cut) return;
    c.cut = true;
    // shutdown, not close: the pump thread still polls the descriptors.
    shutdown(c.client, SHUT_RDWR);
    shutdown(c.upstream, SHUT_RDWR);
}

void TcpRelay::Cut(int upstreamPeerPort) {
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_connections.find(upstreamPeerPort);
    if (it != m_connections.end()) CutLocked(*it->second);
}

int TcpRelay::ConnectionNumber(int upstreamPeerPort) const {
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_connections.find(upstreamPeerPort);
    return it == m_connections.end() ? 0 : it->second->number;
}

void TcpRelay::Stop() {
    if (m_stopping.exchange(true)) return;
    const uint64_t one = 1;
    if (write(m_wake, &one, sizeof one) < 0) {
        // The listener's close below still ends the accept loop's poll.
    }
    if (m_acceptThread.joinable()) m_acceptThread.join();
    std::vector<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        connections.swap(m_ended);
        for (auto& [port, c] : m_connections) connections.push_back(std::move(c));
        m_connections.clear();
        for (auto& c : connections) CutLocked(*c);
    }
    for (auto& c : connections) {
        if (c->thread.joinable()) c->thread.join();
        close(c->client);
        close(c->upstream);
    }
    close(m_listen);
    close(m_wake);
}

}  // namespace fakecloud
