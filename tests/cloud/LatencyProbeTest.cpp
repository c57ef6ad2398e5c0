#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "cloud/LatencyProbe.h"
#include "cloud/UploadThrottle.h"
#include "core/Configuration.h"
#include "core/Log.h"
#include "ThrottleFakes.h"

namespace {

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

bool DatagramIcmpAllowed() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Polls the probe until it is over, for at most its time limit and a margin.
ProbeReply WaitFor(ILatencyProbe& probe) {
    ProbeReply reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(4000);
    while (!probe.Poll(reply)) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the probe never ended";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return reply;
}

void EchoToLoopback(IcmpLatencyProber::SocketKind kind) {
    IcmpLatencyProber prober(kind);
    uint32_t address = 0;
    ASSERT_EQ(prober.Resolve("127.0.0.1", address), 0);
    EXPECT_EQ(address, kLoopback);
    // Several at once: each must collect its own reply.
    std::vector<std::unique_ptr<ILatencyProbe>> probes;
    for (int i = 0; i < 3; ++i) {
        ProbeFailure failure = ProbeFailure::eNone;
        int code = -1;
        probes.push_back(prober.Send(address, LatencyProbePayload(), 3000, failure, code));
        ASSERT_TRUE(probes.back()) << "failure " << static_cast<int>(failure) << ", " << std::strerror(code);
        EXPECT_EQ(failure, ProbeFailure::eNone);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (auto& probe : probes) {
        const ProbeReply reply = WaitFor(*probe);
        EXPECT_EQ(reply.status, kProbeStatusSuccess);
        EXPECT_LT(reply.roundTripMs, 1000u);
    }
}

// Root inside a container may still lack CAP_NET_RAW: ask the kernel.
bool RawIcmpAllowed() {
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

TEST(LatencyProbeTest, PayloadBytes) {
    const ProbePayload& p = LatencyProbePayload();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data()), p.size()),
              std::string("Quillmere.BK.Latency\0\0\0\0\0\0\0\0\0\0\0\0", 32));
}

TEST(LatencyProbeTest, BroadcastAddressesAreRefused) {
    EXPECT_TRUE(IsBroadcastAddress(htonl(INADDR_BROADCAST)));
    EXPECT_FALSE(IsBroadcastAddress(kLoopback));
    struct ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    for (struct ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_BROADCAST) || !i->ifa_broadaddr)
            continue;
        struct sockaddr_in b {};
        std::memcpy(&b, i->ifa_broadaddr, sizeof b);
        EXPECT_TRUE(IsBroadcastAddress(b.sin_addr.s_addr)) << i->ifa_name;
    }
    freeifaddrs(list);

    // Refused before any socket is opened, so whoever runs the test.
    IcmpLatencyProber prober;
    ProbeFailure failure = ProbeFailure::eNone;
    int code = -1;
    EXPECT_EQ(prober.Send(htonl(INADDR_BROADCAST), LatencyProbePayload(), 3000, failure, code), nullptr);
    EXPECT_EQ(failure, ProbeFailure::eBroadcastRefused);
    EXPECT_EQ(AddressToText(htonl(INADDR_BROADCAST)), "255.255.255.255");
}

TEST(LatencyProbeTest, RawEchoToLoopback) {
    if (!RawIcmpAllowed()) GTEST_SKIP() << "no raw ICMP socket here: needs root with CAP_NET_RAW";
    EchoToLoopback(IcmpLatencyProber::SocketKind::eRaw);
}

TEST(LatencyProbeTest, DatagramEchoToLoopback) {
    if (!DatagramIcmpAllowed()) {
        GTEST_SKIP() << "ICMP datagram sockets are not allowed for this group (net.ipv4.ping_group_range)";
    }
    EchoToLoopback(IcmpLatencyProber::SocketKind::eDatagram);
}

// The whole measurement over the real network stack: 30 echoes to
// 127.0.0.1. The clock is the test's, with a real millisecond per wait so
// that the replies arrive.
TEST(LatencyProbeTest, IdleLatencyOfLoopback) {
    if (!RawIcmpAllowed() && !DatagramIcmpAllowed()) {
        GTEST_SKIP() << "no ICMP socket: needs CAP_NET_RAW or ping_group_range";
    }
    ResetConfigurationForTesting();
    ASSERT_TRUE(LoadConfiguration(R"({"RemoteBackupThrottleProbeHost":"127.0.0.1"})"));
    auto clock = std::make_shared<throttletest::FakeClock>(1);
    UploadThrottleMgr mgr(std::make_unique<IcmpLatencyProber>(), clock);
    UploadThrottleParams p;
    p.nEnablePercent = 100;
    mgr.SetParameters(p);
    ASSERT_TRUE(mgr.ComputeDefaultLatency(nullptr));
    EXPECT_GE(mgr.GetState().idleLatency, 0.0f);
    EXPECT_LT(mgr.GetState().idleLatency, 100.0f);
    ResetConfigurationForTesting();
    ResetLogForTesting();
}
