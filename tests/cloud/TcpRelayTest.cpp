// The relay in front of each fake server names a connection by the port of
// its side toward the server, and the system hands a port out again once the
// connection that had it is closed. In a network namespace with a handful of
// ports, every connection soon takes one of them again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "fakecloud/TcpRelay.h"
#include "support/ChildProcess.h"
#include "support/Loopback.h"

namespace {

constexpr int kNoNamespace = 77;
constexpr int kConnections = 40;

using testsupport::LoopbackAddress;
using testsupport::PortOf;

// A network of this process's own: loopback up, six ports to hand out.
bool OwnNetworkWithFewPorts() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
    ::close(s);
    if (!up) return false;
    const int range = ::open("/proc/sys/net/ipv4/ip_local_port_range", O_WRONLY | O_CLOEXEC);
    if (range < 0) return false;
    const std::string ports = "40000 40005\n";
    const bool written = ::write(range, ports.data(), ports.size()) == static_cast<ssize_t>(ports.size());
    ::close(range);
    return written;
}

// Each connection sends a byte through the relay and gets it back, then the
// server closes it. Answers 0 when every one came back whole and ports were
// taken again.
int ConnectionsThroughTheRelay() {
    if (!OwnNetworkWithFewPorts()) return kNoNamespace;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = LoopbackAddress(0);
    if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(server, 8) != 0)
        return 2;
    std::set<int> relayPorts;
    std::thread upstream([&] {
        for (int i = 0; i < kConnections; ++i) {
            const int c = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            relayPorts.insert(PortOf(c, true));
            char byte = 0;
            if (::recv(c, &byte, 1, 0) == 1) ::send(c, &byte, 1, MSG_NOSIGNAL);
            ::close(c);
        }
    });
    int whole = 0;
    {
        fakecloud::TcpRelay relay(PortOf(server, false));
        for (int i = 0; i < kConnections; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to = LoopbackAddress(relay.Port());
            char byte = static_cast<char>('a' + i % 26);
            char back = 0;
            if (c >= 0 && ::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                ::send(c, &byte, 1, MSG_NOSIGNAL) == 1 && ::recv(c, &back, 1, 0) == 1 && back == byte &&
                ::recv(c, &back, 1, 0) == 0)
                ++whole;
            if (c >= 0) ::close(c);
        }
        relay.Stop();
    }
    ::shutdown(server, SHUT_RDWR);
    upstream.join();
    ::close(server);
    if (whole != kConnections) return 3;
    // Fewer ports than connections: the relay's side took ports again.
    return relayPorts.size() < static_cast<size_t>(kConnections) ? 0 : 4;
}

TEST(TcpRelay, AConnectionOnAPortTakenAgainLeavesTheOneBeforeWhole) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
    const pid_t child = testsupport::RunInChild(ConnectionsThroughTheRelay);
    ASSERT_GT(child, 0);
    const int result = testsupport::WaitForChildOrKill(child, 60);
    if (result == kNoNamespace) GTEST_SKIP() << "no network namespace with its own ports can be made here";
    // -1: the child was killed by a signal (the relay ended the program).
    EXPECT_EQ(result, 0);
}

}  // namespace
