/*
 * Measures the round trip of one ICMP echo over IPv4 without blocking the caller. Send refuses
 * broadcast addresses, opens a socket, sends a checksummed echo request and returns a probe that
 * owns the socket. The caller then repeats Poll until it returns true, which means a reply, a
 * socket error or a time-out. Replies are matched by sequence number and payload, so several
 * probes can run at once. Addresses stay in network byte order throughout, from Resolve to Send
 * and AddressToText.
 */
#include "cloud/LatencyProbe.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/Time.h"

namespace {

constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kEchoReply = 0;
constexpr size_t kIcmpHeaderSize = 8;
// The raw socket's type filter of <linux/icmp.h>, whose header clashes
// with <net/if.h>.
constexpr int kIcmpFilterOption = 1;
// Bit n set drops ICMP type n.
struct IcmpFilter {
    uint32_t data;
};

// Wire layout, copied to and from packets with memcpy; the 16-bit fields hold network byte order.
struct EchoHeader {
    uint8_t type;
    uint8_t code;
    uint16_t checksum;
    uint16_t id;
    uint16_t sequence;
};
static_assert(sizeof(EchoHeader) == kIcmpHeaderSize);

// One's complement of the one's complement sum of big-endian 16-bit words, returned in network
// order so it can be stored as is. The packet's checksum field must be zero during the sum. The
// bytes 08 00 00 00 00 01 00 02 add up to 0x0803 and give 0xF7FC. An odd last byte counts as the
// high half of a word.
uint16_t InternetChecksum(const uint8_t* data, size_t size) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (size % 2) sum += static_cast<uint32_t>(data[size - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return htons(static_cast<uint16_t>(~sum));
}

// Wall clock rather than a monotonic one, because the kernel's SO_TIMESTAMP values are compared
// with it.
int64_t RealtimeUs() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Shared by all probes of the process: starts at 1 and wraps from 65535 to 0.
uint16_t NextSequence() {
    static std::atomic<uint16_t> counter{0};
    return ++counter;
}

class IcmpProbe : public ILatencyProbe {
public:
    // Takes ownership of fd. MarkSent has to run before the first Poll, since both time
    // measurements start there.
    IcmpProbe(int fd, bool raw, uint16_t id, uint16_t sequence, const ProbePayload& payload, uint32_t timeoutMs)
        : m_fd(fd), m_raw(raw), m_id(id), m_sequence(sequence), m_payload(payload), m_timeoutMs(timeoutMs) {}
    ~IcmpProbe() override { ::close(m_fd); }
    IcmpProbe(const IcmpProbe&) = delete;
    IcmpProbe& operator=(const IcmpProbe&) = delete;

    // Records the start on two clocks: wall time for the round trip, ticks for the time-out.
    void MarkSent() {
        m_sentUs = RealtimeUs();
        m_sentTick = platform::TickMs();
    }

    // False means "ask again later". The loop drains the queue past foreign packets, and the
    // time-out is checked only once the queue is empty, so a reply already waiting is still judged
    // by its receive time.
    bool Poll(ProbeReply& reply) override {
        for (;;) {
            uint8_t buf[256];
            alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct timeval))];
            struct iovec iov {buf, sizeof buf};
            struct msghdr msg {};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(m_fd, &msg, MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                reply.status = errno;
                reply.roundTripMs = 0;
                return true;
            }
            if (!IsOurReply(buf, static_cast<size_t>(n))) continue;
            // The kernel's receive time, so a reply collected late still
            // gives its true round trip.
            int64_t receivedUs = RealtimeUs();
            for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
                    struct timeval tv {};
                    std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
                    receivedUs = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
                }
            }
            // Zero when the wall clock was set back in between. Fractions are cut: 12900 us gives
            // 12 ms.
            const int64_t rttMs = receivedUs > m_sentUs ? (receivedUs - m_sentUs) / 1000 : 0;
            // A reply that came too late counts as a time-out even though it was read: with a
            // limit of 1000 ms, 999 passes and 1000 does not.
            if (rttMs >= m_timeoutMs) {
                reply = ProbeReply{};
            } else {
                reply.status = kProbeStatusSuccess;
                reply.roundTripMs = static_cast<uint32_t>(rttMs);
            }
            return true;
        }
        if (platform::TickMs() - m_sentTick >= m_timeoutMs) {
            reply = ProbeReply{};
            return true;
        }
        return false;
    }

private:
    bool IsOurReply(const uint8_t* data, size_t size) const {
        if (m_raw) {
            // A raw socket sees every ICMP packet with its IP header.
            if (size < 20) return false;
            // The low four bits give the IP header's length in 32-bit words: 0x45 means 5 * 4 = 20
            // bytes, more when options are present.
            const size_t headerSize = static_cast<size_t>(data[0] & 0x0F) * 4;
            if (headerSize < 20 || size < headerSize) return false;
            data += headerSize;
            size -= headerSize;
        }
        if (size < kIcmpHeaderSize + kProbePayloadSize) return false;
        EchoHeader h;
        // Copied because the header may sit unaligned in the buffer.
        std::memcpy(&h, data, sizeof h);
        if (h.type != kEchoReply || h.code != 0 || ntohs(h.sequence) != m_sequence) return false;
        // A datagram socket's identifier is chosen by the kernel, which
        // only hands the socket its own replies.
        if (m_raw && ntohs(h.id) != m_id) return false;
        return std::memcmp(data + kIcmpHeaderSize, m_payload.data(), kProbePayloadSize) == 0;
    }

    int m_fd;
    bool m_raw;
    uint16_t m_id;
    uint16_t m_sequence;
    ProbePayload m_payload;
    uint32_t m_timeoutMs;
    int64_t m_sentUs = 0;
    int64_t m_sentTick = 0;
};

// On Linux the datagram kind depends on the ping group range, the raw kind on the CAP_NET_RAW
// capability.
int OpenIcmpSocket(bool raw) {
    return ::socket(AF_INET, (raw ? SOCK_RAW : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
}

}  // namespace

// Built once, on first use; the text goes in without its terminator and the remaining bytes stay
// zero.
const ProbePayload& LatencyProbePayload() {
    static const ProbePayload payload = [] {
        ProbePayload p{};
        static const char kText[] = "Quillmere.BK.Latency";
        std::memcpy(p.data(), kText, sizeof kText - 1);
        return p;
    }();
    return payload;
}

std::string AddressToText(uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    struct in_addr a {};
    a.s_addr = address;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// Checks the limited broadcast address, then each interface's own. If the interfaces can't be
// listed, only the first check counts.
bool IsBroadcastAddress(uint32_t address) {
    if (address == htonl(INADDR_BROADCAST)) return true;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool broadcast = false;
    for (struct ifaddrs* i = list; i && !broadcast; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        // The flag must be tested first: on point-to-point links the same field holds the peer's
        // address.
        if (!(i->ifa_flags & IFF_BROADCAST) || !i->ifa_broadaddr) continue;
        struct sockaddr_in b {};
        std::memcpy(&b, i->ifa_broadaddr, sizeof b);
        broadcast = b.sin_addr.s_addr == address;
    }
    freeifaddrs(list);
    return broadcast;
}

// Returns 0 or a getaddrinfo code, not an errno; address is left untouched on failure.
int IcmpLatencyProber::Resolve(const std::string& host, uint32_t& address) {
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    // Fixing the socket type keeps getaddrinfo from repeating each address per type; nothing
    // connects here.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo* result = nullptr;
    const int rc = getaddrinfo(host.c_str(), "0", &hints, &result);
    if (rc != 0) return rc;
    bool found = false;
    for (struct addrinfo* a = result; a; a = a->ai_next) {
        if (a->ai_family != AF_INET || !a->ai_addr) continue;
        struct sockaddr_in sin {};
        std::memcpy(&sin, a->ai_addr, sizeof sin);
        address = sin.sin_addr.s_addr;  // the last answer wins
        found = true;
    }
    freeaddrinfo(result);
    return found ? 0 : EAI_NONAME;
}

// On failure returns null with the reason in failure; code holds an errno, or 0 for a refused
// broadcast.
std::unique_ptr<ILatencyProbe> IcmpLatencyProber::Send(uint32_t address, const ProbePayload& payload,
                                                       uint32_t timeoutMs, ProbeFailure& failure, int& code) {
    failure = ProbeFailure::eNone;
    code = 0;
    if (IsBroadcastAddress(address)) {
        failure = ProbeFailure::eBroadcastRefused;
        return nullptr;
    }
    bool raw = m_kind == SocketKind::eRaw;
    int fd = OpenIcmpSocket(raw);
    // Automatic mode falls back to a raw socket; if that fails too, code reports the raw attempt's
    // errno.
    if (fd < 0 && m_kind == SocketKind::eAuto) {
        raw = true;
        fd = OpenIcmpSocket(true);
    }
    if (fd < 0) {
        failure = ProbeFailure::eNoHandle;
        code = errno;
        return nullptr;
    }
    const int on = 1;
    // Makes the kernel attach the receive time that Poll looks for; without it Poll uses the time
    // of reading.
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
    if (raw) {
        // Bits of the types to drop: everything but echo replies.
        IcmpFilter filter{~(1u << kEchoReply)};
        setsockopt(fd, SOL_RAW, kIcmpFilterOption, &filter, sizeof filter);
    }

    // Keeps the low 16 bits: process 70000 becomes 4464.
    const uint16_t id = static_cast<uint16_t>(getpid());
    const uint16_t sequence = NextSequence();
    uint8_t packet[kIcmpHeaderSize + kProbePayloadSize] = {};
    EchoHeader h{kEchoRequest, 0, 0, htons(id), htons(sequence)};
    std::memcpy(packet, &h, sizeof h);
    std::memcpy(packet + kIcmpHeaderSize, payload.data(), payload.size());
    // Summed while the field is still zero, then the header is copied in again with the result.
    h.checksum = InternetChecksum(packet, sizeof packet);
    std::memcpy(packet, &h, sizeof h);

    // The probe owns fd from here on, so no later path may close it directly.
    auto probe = std::make_unique<IcmpProbe>(fd, raw, id, sequence, payload, timeoutMs);
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    // Before sendto, so that even an immediate reply is stamped after the start.
    probe->MarkSent();
    ssize_t sent;
    do {
        sent = ::sendto(fd, packet, sizeof packet, 0, reinterpret_cast<const struct sockaddr*>(&to), sizeof to);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof packet)) {
        failure = ProbeFailure::eSendFailed;
        // A short send sets no errno, so EIO stands in.
        code = sent < 0 ? errno : EIO;
        return nullptr;  // closes the socket
    }
    return probe;
}
