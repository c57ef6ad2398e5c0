// A hand-driven clock and a scripted latency prober for the upload
// throttle's tests.
#pragma once

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/LatencyProbe.h"
#include "cloud/UploadThrottle.h"

namespace throttletest {

// Time moves only when the throttle sleeps or a test advances it. The
// local time printed in the statistics log is fixed.
class FakeClock : public IThrottleClock {
public:
    static constexpr int64_t kStart = 5000000;
    static constexpr platform::LocalTime kLocal{2026, 3, 7, 9, 5, 1, 42, 6};

    // With realSleepMs, every sleep also lets that much real time pass (for
    // replies that come from the real network).
    explicit FakeClock(int realSleepMs = 0) : m_realSleepMs(realSleepMs) {}

    int64_t TickMs() override { return m_now; }
    platform::LocalTime NowLocal() override { return kLocal; }
    void SleepMs(int64_t ms) override {
        sleeps.push_back(ms);
        Advance(ms);
    }
    bool WaitForEvent(platform::CEvent& event, uint32_t ms) override {
        if (event.IsSet()) return true;
        Advance(ms);
        return event.IsSet();
    }
    void Advance(int64_t ms) {
        if (m_realSleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_realSleepMs));
        m_now += ms;
    }

    std::vector<int64_t> sleeps;

private:
    std::atomic<int64_t> m_now{kStart};
    int m_realSleepMs;
};

// What one scripted probe does.
struct Echo {
    int status = kProbeStatusSuccess;
    uint32_t rttMs = 20;
    bool neverReports = false;  // the prober never says it is over
};

// The network as the test scripts it; shared by the test and the prober.
struct FakeNetwork {
    std::mutex m;
    int resolveError = 0;
    uint32_t address = htonl(INADDR_LOOPBACK);
    // The first `sendsBeforeFailure` sends succeed, later ones fail so.
    int sendsBeforeFailure = -1;
    ProbeFailure failure = ProbeFailure::eNone;
    int failureCode = 0;
    std::deque<Echo> script;  // one per sent probe; then `usual`
    Echo usual;

    std::vector<std::string> resolvedHosts;
    std::vector<uint32_t> sentTo;
    std::vector<ProbePayload> payloads;
    std::function<void()> onResolve;  // called outside the network's lock
    std::function<void()> onSend;

    int Sends() {
        std::lock_guard<std::mutex> lock(m);
        return static_cast<int>(sentTo.size());
    }
};

class FakeProbe : public ILatencyProbe {
public:
    FakeProbe(FakeClock& clock, Echo echo) : m_clock(clock), m_echo(echo), m_sent(clock.TickMs()) {}
    bool Poll(ProbeReply& reply) override {
        if (m_echo.neverReports) return false;
        const int64_t takes = m_echo.status == kProbeStatusTimedOut ? UploadThrottleMgr::kProbeTimeoutMs : m_echo.rttMs;
        if (m_clock.TickMs() - m_sent < takes) return false;
        reply.status = m_echo.status;
        reply.roundTripMs = m_echo.status == kProbeStatusSuccess ? m_echo.rttMs : 0;
        return true;
    }

private:
    FakeClock& m_clock;
    Echo m_echo;
    int64_t m_sent;
};

class FakeProber : public ILatencyProber {
public:
    FakeProber(std::shared_ptr<FakeClock> clock, std::shared_ptr<FakeNetwork> net)
        : m_clock(std::move(clock)), m_net(std::move(net)) {}

    int Resolve(const std::string& host, uint32_t& address) override {
        if (m_net->onResolve) m_net->onResolve();
        std::lock_guard<std::mutex> lock(m_net->m);
        m_net->resolvedHosts.push_back(host);
        if (m_net->resolveError != 0) return m_net->resolveError;
        address = m_net->address;
        return 0;
    }

    std::unique_ptr<ILatencyProbe> Send(uint32_t address, const ProbePayload& payload, uint32_t,
                                        ProbeFailure& failure, int& code) override {
        if (m_net->onSend) m_net->onSend();
        std::lock_guard<std::mutex> lock(m_net->m);
        failure = ProbeFailure::eNone;
        code = 0;
        const int sent = static_cast<int>(m_net->sentTo.size());
        if (m_net->sendsBeforeFailure >= 0 && sent >= m_net->sendsBeforeFailure) {
            failure = m_net->failure;
            code = m_net->failureCode;
            return nullptr;
        }
        m_net->sentTo.push_back(address);
        m_net->payloads.push_back(payload);
        Echo echo = m_net->usual;
        if (!m_net->script.empty()) {
            echo = m_net->script.front();
            m_net->script.pop_front();
        }
        return std::make_unique<FakeProbe>(*m_clock, echo);
    }

private:
    std::shared_ptr<FakeClock> m_clock;
    std::shared_ptr<FakeNetwork> m_net;
};

}  // namespace throttletest
