// A TCP relay on 127.0.0.1 in front of one fake HTTPS server, so that tests
// can cut a connection where the HTTP server library cannot: at once, also
// in the middle of a request. The server sees the relay's side of each
// connection; its port names the connection.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace fakecloud {

class TcpRelay {
public:
    // Listens on 127.0.0.1 at an ephemeral port and forwards every
    // connection to 127.0.0.1:upstreamPort.
    explicit TcpRelay(int upstreamPort);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    int Port() const { return m_port; }
    // Connections accepted so far.
    int Accepted() const { return m_accepted.load(); }

    // Closes the connection whose server-side peer port is given, both
    // ways, before returning: nothing the server writes later gets through.
    void Cut(int upstreamPeerPort);
    // The relay's number for a connection (1, 2, ...), 0 when unknown.
    int ConnectionNumber(int upstreamPeerPort) const;

    // Closes the listener and every connection and joins all threads.
    void Stop();

private:
    struct Connection {
        int client = -1;
        int upstream = -1;
        int number = 0;
        bool cut = false;
        std::thread thread;
    };

    void AcceptLoop();
    void Pump(Connection* connection);
    void CutLocked(Connection& connection);

    int m_upstreamPort;
    int m_listen = -1;
    int m_port = 0;
    int m_wake = -1;  // eventfd: stop
    std::atomic<int> m_accepted{0};
    std::atomic<bool> m_stopping{false};
    mutable std::mutex m_mu;
    std::map<int, std::unique_ptr<Connection>> m_connections;  // by the server-side peer port
    // Connections whose port a later one took.
    std::vector<std::unique_ptr<Connection>> m_ended;
    std::thread m_acceptThread;
};

}  // namespace fakecloud
