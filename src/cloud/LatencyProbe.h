// Latency probes of the upload throttle: ICMP echo requests sent without
// waiting and collected later. The throttle talks to an ILatencyProber, so
// tests replace the network with a script.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

// The 32-byte payload of every probe: "Quillmere.BK.Latency" and 12 zero bytes.
inline constexpr size_t kProbePayloadSize = 32;
using ProbePayload = std::array<uint8_t, kProbePayloadSize>;
const ProbePayload& LatencyProbePayload();

// Reply statuses: a reply came, or none came within the time limit. Any
// other value is the system error that ended the probe.
inline constexpr int kProbeStatusSuccess = 0;
inline constexpr int kProbeStatusTimedOut = 11010;

struct ProbeReply {
    int status = kProbeStatusTimedOut;
    uint32_t roundTripMs = 0;
};

// Why a probe could not be sent.
enum class ProbeFailure {
    eNone,
    eNoHandle,           // no socket could be opened (code: the system error)
    eSendFailed,         // the request could not be sent (code: the system error)
    eBroadcastRefused,   // the address is a broadcast address
};

// One echo request in flight; destroying it closes its socket.
class ILatencyProbe {
public:
    virtual ~ILatencyProbe() = default;
    // Never waits. True once the probe is over (reply or time-out), with the
    // outcome in reply.
    virtual bool Poll(ProbeReply& reply) = 0;
};

class ILatencyProber {
public:
    virtual ~ILatencyProber() = default;
    // Resolves a host name to an IPv4 address (network byte order); may wait
    // on the network. 0 on success, else the resolver's error code.
    virtual int Resolve(const std::string& host, uint32_t& address) = 0;
    // Opens a socket and sends one echo request without waiting for the
    // reply. Null, with the reason in failure and code, when nothing was sent.
    virtual std::unique_ptr<ILatencyProbe> Send(uint32_t address, const ProbePayload& payload, uint32_t timeoutMs,
                                                ProbeFailure& failure, int& code) = 0;
};

// The real prober. An ICMP datagram ("ping") socket needs the process's
// group in /proc/sys/net/ipv4/ping_group_range; a raw socket needs
// CAP_NET_RAW. Auto tries the first, then the second.
class IcmpLatencyProber : public ILatencyProber {
public:
    enum class SocketKind { eAuto, eDatagram, eRaw };
    explicit IcmpLatencyProber(SocketKind kind = SocketKind::eAuto) : m_kind(kind) {}

    int Resolve(const std::string& host, uint32_t& address) override;
    std::unique_ptr<ILatencyProbe> Send(uint32_t address, const ProbePayload& payload, uint32_t timeoutMs,
                                        ProbeFailure& failure, int& code) override;

private:
    SocketKind m_kind;
};

// True for the limited broadcast address and for the broadcast address of
// any local interface (network byte order).
bool IsBroadcastAddress(uint32_t address);
// Dotted text of an address in network byte order.
std::string AddressToText(uint32_t address);
