#include "cloud/UploadThrottle.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <random>
#include <thread>

#include "core/Configuration.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "platform/KnownFolders.h"
#include "platform/Text.h"

namespace {

int32_t ClampToInt32(int64_t value) {
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

const char* TrueFalse(bool value) { return value ? "true" : "false"; }

}  // namespace

// --- clock ----------------------------------------------------------------

int64_t SystemThrottleClock::TickMs() { return platform::TickMs(); }

platform::LocalTime SystemThrottleClock::NowLocal() { return platform::NowLocal(); }

void SystemThrottleClock::SleepMs(int64_t ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool SystemThrottleClock::WaitForEvent(platform::CEvent& event, uint32_t ms) { return event.Wait(ms); }

// --- helpers --------------------------------------------------------------

std::string FormatBytes(int64_t bytes) {
    if (bytes <= 1024) return StrFormat("%.2lf %s", static_cast<double>(bytes), "B");
    if (bytes <= 1048576) return StrFormat("%.2lf %s", static_cast<double>(bytes) / 1024, "KB");
    return StrFormat("%.2lf %s", static_cast<double>(bytes) / 1048576, "MB");
}

std::string GetThrottlingLogPath() {
    const std::string folder = GetSpecialFolder(platform::kFolderCommonAppData);
    if (folder.empty()) return {};
    return RemoveTrailingBackslash(folder) + "/Quillmere/" + "BackupThrottling.log";
}

constexpr int32_t kLowestMinUploadSpeed = 1024;

bool ReadUploadThrottleTunables(UploadThrottleParams& params, int32_t& throttleTarget) {
    struct Tunable {
        const char* name;
        int32_t UploadThrottleParams::*field;
        int64_t factor;
    };
    static const Tunable kTunables[] = {
        {"RemoteBackupThrottleMinBandwidth", &UploadThrottleParams::nMinUploadSpeed, 1024},
        {"RemoteBackupThrottleComputeLatencyFreq", &UploadThrottleParams::dwComputeLatencyFreq, 1000},
        {"RemoteBackupThrottleAdjustLatencyFreq", &UploadThrottleParams::dwAdjustLatencyFreq, 1000},
        {"RemoteBackupThrottleBwExtremityDif", &UploadThrottleParams::nBWExtremityDif, 1},
        {"RemoteBackupThrottleLatencyPercentAnomaly", &UploadThrottleParams::nLatencyPercentAnomaly, 1},
        {"RemoteBackupThrottleMinLatencyDif", &UploadThrottleParams::nMinLatencyDif, 1},
    };
    UploadThrottleParams read = params;
    uint32_t type = 0;
    int32_t value = 0;
    for (const Tunable& t : kTunables) {
        if (!GetTunableValue(t.name, type, value)) return false;
        // One the configuration left out keeps the record's default: a
        // zero there would throttle uploads down to nothing.
        if (!IsTunableConfigured(t.name)) continue;
        read.*t.field = ClampToInt32(static_cast<int64_t>(value) * t.factor);
    }
    int32_t target = 0;
    if (!GetTunableValue("RemoteBackupThrottleTarget", type, target)) return false;
    // These two have no tunable; they are settings of the configuration.
    read.nEnablePercent = GetThrottleEnablePercent();
    read.nEnableStatisticsPerthousand = GetThrottleSendStatsPerThousand();
    params = read;
    throttleTarget = target;
    return true;
}

// --- construction -----------------------------------------------------------

UploadThrottleMgr::UploadThrottleMgr()
    : UploadThrottleMgr(std::make_unique<IcmpLatencyProber>(), std::make_shared<SystemThrottleClock>()) {}

UploadThrottleMgr::UploadThrottleMgr(std::unique_ptr<ILatencyProber> prober, std::shared_ptr<IThrottleClock> clock)
    : m_pProber(std::move(prober)), m_pClock(std::move(clock)) {}

UploadThrottleMgr::~UploadThrottleMgr() {
    CCritSecLock lock(m_cs);
    ClearLatencyProbes();
    CCritSecLock logLock(m_csLog);
    if (m_fdLog >= 0) ::close(m_fdLog);
    m_fdLog = -1;
}

void UploadThrottleMgr::FlushEngineLines(const EngineLines& lines) {
    for (const auto& [level, text] : lines) LogMessage(level, "%s", text.c_str());
}

// --- parameters -------------------------------------------------------------

void UploadThrottleMgr::TakePreviousOptimalSpeed() {
    if (m_params.nPrevOptimalSpeed > m_params.nMinUploadSpeed) {
        m_nOptimalSpeed = m_nCurrentMaximum = m_params.nPrevOptimalSpeed;
        m_bSettledSearch = true;
        m_bLimiting = true;
    }
}

void UploadThrottleMgr::SetParameters(const UploadThrottleParams& params) {
    LogInfo("Setting parameters..");
    EngineLines lines;
    {
        CCritSecLock lock(m_cs);
        m_params = params;
        // A speed search that may reach 0 never recovers: the floor is 1 KiB/s.
        m_params.nMinUploadSpeed = std::max(params.nMinUploadSpeed, kLowestMinUploadSpeed);
        m_nType = params.nThrottlingType;
        m_nComputeLatencyFreq = params.dwComputeLatencyFreq;
        m_nAdjustLatencyFreq = params.dwAdjustLatencyFreq;
        bool createLog = false;
        switch (params.nThrottlingType) {
            case eUploadThrottleOff:
                lines.emplace_back(eLogInfo, "UploadThrottleMgr: Upload throttle disabled.");
                m_bEnabled = false;
                m_bLimiting = false;
                break;
            case eUploadThrottleAuto:
                if (m_bInitialised) {
                    // The draw happens once in the library's lifetime.
                    if (params.nEnablePercent == 0) m_bEnabled = false;
                    break;
                } else {
                    std::mt19937 rng(std::random_device{}());
                    const int enableDraw = std::uniform_int_distribution<int>(0, 99)(rng);
                    const int statsDraw = std::uniform_int_distribution<int>(0, 999)(rng);
                    m_bEnabled = enableDraw < params.nEnablePercent;
                    TakePreviousOptimalSpeed();
                    createLog = statsDraw < params.nEnableStatisticsPerthousand;
                    lines.emplace_back(eLogInfo, StrFormat("UploadThrottleMgr: Running in auto mode. Enabled: %s (%d). "
                                                           "Send Statistics:%s(%d)",
                                                           TrueFalse(m_bEnabled), enableDraw, TrueFalse(createLog),
                                                           statsDraw));
                }
                break;
            case eUploadThrottleFixed:
                lines.emplace_back(eLogInfo, "UploadThrottleMgr: Setting max upload speed to " +
                                                 FormatBytes(params.nSpecifiedSpeed));
                m_nCurrentMaximum = params.nSpecifiedSpeed;
                m_bEnabled = true;
                m_bLimiting = true;
                break;
            case eUploadThrottleForced:
                lines.emplace_back(eLogInfo, StrFormat("UploadThrottleMgr: Forcing the upload to throttle at %s.",
                                                       FormatBytes(params.nDesiredSpeed).c_str()));
                m_bEnabled = true;
                TakePreviousOptimalSpeed();
                createLog = true;
                break;
            default:
                FlushEngineLines(lines);
                return;
        }
        if (createLog) CreateStatisticsLog(lines);
        if (m_nOptimalSpeed >= 0) {
            WriteLog("Optimal speed already found. Starting the upload at %s", FormatBytes(m_nOptimalSpeed).c_str());
        }
        m_bInitialised = true;
    }
    FlushEngineLines(lines);
}

void UploadThrottleMgr::CreateStatisticsLog(EngineLines& lines) {
    CCritSecLock logLock(m_csLog);
    if (m_fdLog >= 0) ::close(m_fdLog);
    const std::string& path = m_params.strLogFilePath;
    if (!path.empty()) CreateDirectoryTree(path, true);
    m_fdLog = path.empty() ? -1 : ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (m_fdLog < 0) {
        const int error = path.empty() ? ENOENT : errno;
        lines.emplace_back(eLogInfo, StrFormat("Could not create file %s. Error: %d", path.c_str(), error));
    }
}

// --- transfers and pacing ---------------------------------------------------

int UploadThrottleMgr::RegisterTransfer(int64_t chunkSize) {
    if (!m_bEnabled) return -1;
    CCritSecLock lock(m_cs);
    if (m_nTransferCounter == INT32_MAX) m_nTransferCounter = 0;
    const int transfer = ++m_nTransferCounter;
    TRANSFER record;
    record.i64LastGrant = m_pClock->TickMs();
    m_mapTransfers.emplace(transfer, record);
    WriteLog("Transfer %u registered. Starting to upload %s.", static_cast<unsigned>(transfer),
             FormatBytes(chunkSize).c_str());
    return transfer;
}

void UploadThrottleMgr::UnregisterTransfer(int transfer) {
    CCritSecLock lock(m_cs);
    if (m_mapTransfers.erase(transfer) > 0) {
        WriteLog("Transfer %u finished. Upload finished.", static_cast<unsigned>(transfer));
    }
}

void UploadThrottleMgr::AssignShares(int64_t now, bool newInterval) {
    const int64_t share = m_nCurrentMaximum / static_cast<int64_t>(m_mapTransfers.size());
    for (auto& [number, t] : m_mapTransfers) {
        t.bShareAssigned = true;
        t.nShare = share;
        if (newInterval) {
            t.nBytesGranted = 0;
            t.i64LastGrant = now;
        }
    }
}

int UploadThrottleMgr::GetAllowedBytes(int transfer, int wanted) {
    if (!m_bEnabled) return wanted;
    if (wanted <= 0) return 0;
    if (!m_bLimiting) return wanted;

    CCritSecLock lock(m_cs);
    const int64_t callStart = m_pClock->TickMs();
    if (m_i64FirstUse == -1) m_i64FirstUse = callStart;
    const bool detailed = callStart - m_i64FirstUse < 300000;

    auto it = m_mapTransfers.find(transfer);
    if (it == m_mapTransfers.end()) {
        WriteLog("Transfer %d not found! Uploading max bytes.", transfer);
        return wanted;
    }
    TRANSFER* t = &it->second;
    // Sleeps leave the lock, so that other transfers (and their
    // registration) go on meanwhile; what was computed before is checked
    // again after waking.
    auto sleepUnlocked = [&](int64_t ms) {
        m_cs.Leave();
        m_pClock->SleepMs(ms);
        m_cs.Enter();
        auto again = m_mapTransfers.find(transfer);
        t = again == m_mapTransfers.end() ? nullptr : &again->second;
        return t != nullptr;
    };
    for (;;) {
        int64_t now = m_pClock->TickMs();
        if (m_bIntervalRestart || now < m_i64IntervalStart || now - m_i64IntervalStart >= kIntervalMs) {
            m_bIntervalRestart = false;
            m_i64IntervalStart = now;
            int64_t consumed = 0;
            for (const auto& [number, other] : m_mapTransfers) consumed += other.nBytesGranted;
            AssignShares(now, true);
            if (consumed > 0) WriteLog("Consumed %s last interval.", FormatBytes(consumed).c_str());
        }
        if (!t->bShareAssigned) AssignShares(now, false);  // joined during the interval

        int64_t slice = std::max<int64_t>(t->nShare / 10, 1);
        const int64_t intervalEnd = m_i64IntervalStart + kIntervalMs;
        int64_t steps = (now - m_i64IntervalStart) / kStepMs + 1;
        int64_t waited = (now - t->i64LastGrant) / kStepMs;
        if (waited == 0) {
            const int64_t stepEnd = t->i64LastGrant + kStepMs;
            const bool toIntervalEnd = intervalEnd <= stepEnd;
            const int64_t intervalSeen = m_i64IntervalStart;
            if (!sleepUnlocked((toIntervalEnd ? intervalEnd : stepEnd) - now)) return wanted;  // gone meanwhile
            // Another transfer began a new interval (new shares) meanwhile.
            if (m_bIntervalRestart || m_i64IntervalStart != intervalSeen) continue;
            slice = std::max<int64_t>(t->nShare / 10, 1);
            now = m_pClock->TickMs();
            if (toIntervalEnd) {
                m_bIntervalRestart = true;
                steps = 10;
            } else {
                steps = (now - m_i64IntervalStart) / kStepMs + 1;
            }
            waited = 1;
        }
        const int64_t allowed =
            std::min(slice * std::min<int64_t>(waited, 3), std::max<int64_t>(slice * steps - t->nBytesGranted, 0));
        if (allowed == 0) {
            // Ahead of the elapsed tenths: wait for the next one instead of
            // spinning on the clock.
            if (!m_bIntervalRestart) {
                const int64_t nextStep = std::min(m_i64IntervalStart + steps * kStepMs, intervalEnd);
                if (!sleepUnlocked(std::max<int64_t>(nextStep - now, 1))) return wanted;
            }
            continue;
        }
        const int grant = static_cast<int>(std::min<int64_t>(wanted, allowed));
        t->nBytesGranted += grant;
        t->i64LastGrant = now;
        m_nBytesPassed += grant;
        if (detailed) {
            WriteLog("Passing %i bytes to libcurl after %ums.", grant, static_cast<unsigned>(now - callStart));
        }
        return grant;
    }
}

// --- latency ------------------------------------------------------------------

void UploadThrottleMgr::ClearLatencyProbes() {
    m_vecProbes.clear();  // closes their sockets
    ++m_nMeasurement;
}

void UploadThrottleMgr::EndSampling(int64_t now) {
    ClearLatencyProbes();
    m_bSampling = false;
    m_i64LastMeasurement = now;
}

float UploadThrottleMgr::AffectedLatency() const {
    const float idle = m_fIdleLatency;
    return std::max(idle * (1.0f + static_cast<float>(m_params.nLatencyPercentAnomaly) / 100.0f),
                    idle + static_cast<float>(m_params.nMinLatencyDif));
}

bool UploadThrottleMgr::LatencyIsFine() const {
    if (m_nType == eUploadThrottleForced) return m_nCurrentMaximum < m_params.nDesiredSpeed;
    return AffectedLatency() > m_fThrottledLatency;
}

bool UploadThrottleMgr::ComputeLatency(bool idleMode, platform::CEvent* stopEvent) {
    if (!m_bEnabled) return false;
    const int32_t type = m_nType;
    if (type != eUploadThrottleAuto && type != eUploadThrottleForced) return false;
    if (!idleMode && m_fIdleLatency == -1.0f) return false;
    if (stopEvent && stopEvent->IsSet()) {
        CCritSecLock lock(m_cs);
        ClearLatencyProbes();
        return false;
    }
    if (!m_bSampling) return StartMeasurementIfDue();
    EngineLines lines;
    const bool result = ProbeStep(idleMode, lines);
    FlushEngineLines(lines);
    return result;
}

bool UploadThrottleMgr::StartMeasurementIfDue() {
    const int32_t stage = m_nStage;
    int64_t wait = 0;
    if (stage == 0) {
        wait = m_nComputeLatencyFreq;
    } else if (stage == 1) {
        wait = m_nAdjustLatencyFreq;
    } else {
        WriteLog("Unknown upload throttle stage: %d", stage);
        return false;
    }
    const int64_t now = m_pClock->TickMs();
    if (now - m_i64LastMeasurement < wait) return false;
    CCritSecLock lock(m_cs);
    if (!m_bSampling) {
        m_nStage = 0;
        m_nRoundsAtMinimum = 0;
        ClearLatencyProbes();
        WriteLog("Recomputing latency. Timeout: %d", static_cast<int>(wait));
        m_bSampling = true;
        m_i64LastProbe = now;
    }
    return true;
}

bool UploadThrottleMgr::ProbeStep(bool idleMode, EngineLines& lines) {
    uint64_t measurement = 0;
    bool needAddress = false;
    uint32_t address = 0;
    {
        CCritSecLock lock(m_cs);
        if (!m_bSampling) return false;
        const int64_t now = m_pClock->TickMs();
        if (now - m_i64LastProbe < kProbeSpacingMs) return false;
        m_i64LastProbe = now;
        if (m_vecProbes.size() + m_nProbesStarting >= static_cast<size_t>(kProbeCount)) {
            // Another thread still sending the last probe completes the round.
            if (m_nProbesStarting > 0) return true;
            return FinishMeasurement(idleMode, now, lines);
        }
        ++m_nProbesStarting;
        measurement = m_nMeasurement;
        needAddress = !m_bAddressKnown;
        address = m_nProbeAddress;
    }

    // Name resolution and sending may wait on the network: no lock here.
    std::string host;
    int resolveError = 0;
    if (needAddress) {
        host = GetThrottleProbeHost();
        resolveError = m_pProber->Resolve(host, address);
    }
    std::unique_ptr<ILatencyProbe> probe;
    ProbeFailure failure = ProbeFailure::eNone;
    int code = 0;
    if (resolveError == 0) probe = m_pProber->Send(address, LatencyProbePayload(), kProbeTimeoutMs, failure, code);

    CCritSecLock lock(m_cs);
    --m_nProbesStarting;
    const int64_t now = m_pClock->TickMs();
    if (needAddress && resolveError == 0 && failure != ProbeFailure::eBroadcastRefused) {
        m_bAddressKnown = true;
        m_nProbeAddress = address;
    }
    if (measurement != m_nMeasurement) return m_bSampling;  // cleared meanwhile: the probe is stale

    if (!probe) {
        std::string why;
        if (resolveError != 0) {
            WriteLog("getaddrinfo failed with error: %d\n", resolveError);
            why = StrFormat("the probe host %s could not be resolved", host.c_str());
        } else if (failure == ProbeFailure::eNoHandle) {
            WriteLog("Failed to create icmp handle");
            why = StrFormat("no ICMP socket could be opened (%s)", GetSystemErrorMessage(code).c_str());
        } else if (failure == ProbeFailure::eBroadcastRefused) {
            why = StrFormat("%s is a broadcast address and is never probed", AddressToText(address).c_str());
        } else {
            WriteLog("Failed to send icmp request. Error: %d", code);
            why = StrFormat("no probe could be sent to %s (%s)", AddressToText(address).c_str(),
                            GetSystemErrorMessage(code).c_str());
        }
        // A probe that cannot be sent now will not be sent a second later
        // either: end the measurement instead of waiting for it.
        WriteLog("Latency sampling stopped: %s.", why.c_str());
        lines.emplace_back(eLogWarning, "UploadThrottleMgr: Latency sampling stopped: " + why + ".");
        EndSampling(now);
        return false;
    }
    PROBE record;
    record.probe = std::move(probe);
    record.i64Sent = now;
    m_vecProbes.push_back(std::move(record));
    if (m_vecProbes.size() < static_cast<size_t>(kProbeCount)) return true;
    return FinishMeasurement(idleMode, now, lines);
}

bool UploadThrottleMgr::FinishMeasurement(bool idleMode, int64_t now, EngineLines& lines) {
    bool allDone = true;
    for (PROBE& p : m_vecProbes) {
        if (p.bDone) continue;
        ProbeReply reply;
        if (p.probe && p.probe->Poll(reply)) {
            p.reply = reply;
        } else if (now - p.i64Sent >= static_cast<int64_t>(kProbeTimeoutMs) + kProbeGraceMs) {
            p.reply = ProbeReply{};  // never reported: counts as timed out
        } else {
            allDone = false;
            continue;
        }
        p.bDone = true;
        p.probe.reset();
    }
    if (!allDone) return true;

    std::vector<uint32_t> times;
    for (const PROBE& p : m_vecProbes) {
        if (p.reply.status == kProbeStatusSuccess) {
            times.push_back(p.reply.roundTripMs);
        } else if (p.reply.status == kProbeStatusTimedOut) {
            times.push_back(kProbeTimeoutMs);
        } else {
            WriteLog("ICMPSendEcho failed with: %d", p.reply.status);
        }
    }
    std::sort(times.begin(), times.end());
    float latency = 0.0f;
    if (times.size() > 4) {
        uint64_t sum = 0;
        for (size_t i = 2; i + 2 < times.size(); ++i) sum += times[i];
        latency = static_cast<float>(sum) / static_cast<float>(times.size() - 4);
    }

    if (idleMode) {
        WriteLog("Setting default latency to %f", latency);
        m_fIdleLatency = latency;
        WriteLog("Latency for %s mode is: %f", "default", latency);
    } else {
        m_fThrottledLatency = latency;
        WriteLog("Latency for %s mode is: %f", "throttle", latency);
        if (m_bLimiting) {
            AdjustUploadSpeed(false, lines);
        } else {
            m_bLimiting = m_nType == eUploadThrottleForced || m_fThrottledLatency >= AffectedLatency();
            if (m_bLimiting) {
                AdjustUploadSpeed(true, lines);
            } else {
                m_nStage = 1;
                WriteLog("Throttling disabled. Network latency is not affected");
            }
        }
    }
    EndSampling(now);
    return true;
}

bool UploadThrottleMgr::ComputeDefaultLatency(platform::CEvent* stopEvent) {
    if (!m_bEnabled) return false;
    const int32_t type = m_nType;
    if (type != eUploadThrottleAuto && type != eUploadThrottleForced) return false;
    {
        CCritSecLock lock(m_cs);
        if (!m_mapTransfers.empty()) {
            WriteLog("Could not compute default normal latency. There are some transfers running.");
            return false;
        }
        ClearLatencyProbes();
        m_bSampling = true;
        m_nStage = 0;
    }
    while (m_fIdleLatency == -1.0f) {
        if (!ComputeLatency(true, stopEvent)) break;
        if (stopEvent) {
            if (m_pClock->WaitForEvent(*stopEvent, 1000)) break;
        } else {
            m_pClock->SleepMs(1000);
        }
    }
    CCritSecLock lock(m_cs);
    m_nStage = 0;
    ClearLatencyProbes();
    return m_fIdleLatency != -1.0f;
}

// --- speed search -------------------------------------------------------------

void UploadThrottleMgr::AdjustUploadSpeed(bool first, EngineLines& lines) {
    const int32_t type = m_nType;
    if (!m_bEnabled || !m_bLimiting || (type != eUploadThrottleAuto && type != eUploadThrottleForced)) return;
    const int32_t minimum = m_params.nMinUploadSpeed;
    if (first) {
        if (m_nOptimalSpeed < 0) {
            m_nStage = 0;
            m_nHighBound = m_nCurrentMaximum = kFirstSearchSpeed;
            m_nLowBound = minimum;
            WriteLog("Setting max upload speed to %s first time.", FormatBytes(m_nCurrentMaximum).c_str());
        }
        return;
    }
    const bool fine = LatencyIsFine();

    if (m_bSettledSearch) {
        const int64_t increment = std::max<int64_t>(
            static_cast<int64_t>(static_cast<double>(m_nOptimalSpeed) * m_params.nIncreasePercent / 100.0), 10240);
        if (fine) {
            m_bIncreasing = true;
            m_nCurrentMaximum = ClampToInt32(static_cast<int64_t>(m_nCurrentMaximum) + increment);
            m_nRoundsAtMinimum = 0;
        } else if (m_bIncreasing) {
            // Stepped past the best speed: step back and keep it.
            m_bIncreasing = false;
            m_nCurrentMaximum = ClampToInt32(static_cast<int64_t>(m_nCurrentMaximum) - increment);
            lines.emplace_back(eLogInfo, StrFormat("Max bytes to upload: %d.", m_nCurrentMaximum));
            m_nStage = 1;
            m_nCurrentMaximum = std::max(m_nCurrentMaximum, minimum);
            m_nOptimalSpeed = m_nCurrentMaximum;
            WriteLog("Detected optimal speed for subsequent adjustments: %s.", FormatBytes(m_nOptimalSpeed).c_str());
        } else {
            m_nCurrentMaximum /= 2;
            if (m_nCurrentMaximum >= minimum) {
                m_nRoundsAtMinimum = 0;
            } else {
                m_nCurrentMaximum = minimum;
                ++m_nRoundsAtMinimum;
                WriteLog("Running at min upload speed. Count: %d", m_nRoundsAtMinimum);
            }
        }
        WriteLog("Setting max upload speed to %s.", FormatBytes(m_nCurrentMaximum).c_str());
        return;
    }

    // Searching: narrow [low, high] in quarter steps. The bounds may still
    // be unset (largest and smallest int), so the arithmetic is 64-bit.
    if (fine) {
        m_nLowBound = std::max(m_nLowBound, m_nCurrentMaximum);
    } else {
        m_nHighBound = std::min(m_nHighBound, m_nCurrentMaximum);
    }
    const int64_t width = static_cast<int64_t>(m_nHighBound) - m_nLowBound;
    if (width > m_params.nBWExtremityDif) {
        m_nCurrentMaximum = ClampToInt32(m_nLowBound + width / 4);
    } else if (fine) {
        m_nOptimalSpeed = m_nCurrentMaximum;
        m_nStage = 1;
        m_bSettledSearch = true;
        WriteLog("Detected Optimal speed: %s. Running at this speed for a longer while.",
                 FormatBytes(m_nOptimalSpeed).c_str());
    } else {
        m_nHighBound = m_nCurrentMaximum;
        m_nLowBound = minimum;
        WriteLog("Detected latency computation anomaly! Trying to decrease the speed. Interval: [%s, %s]",
                 FormatBytes(m_nLowBound).c_str(), FormatBytes(m_nCurrentMaximum).c_str());
    }
    WriteLog("Setting max upload speed to %s. Interval: [%s, %s].", FormatBytes(m_nCurrentMaximum).c_str(),
             FormatBytes(m_nLowBound).c_str(), FormatBytes(m_nHighBound).c_str());
}

// --- statistics log -----------------------------------------------------------

void UploadThrottleMgr::SendStatistics(const std::string& text) {
    EngineLines lines;
    {
        CCritSecLock lock(m_cs);
        if (!m_bEnabled) return;
        CCritSecLock logLock(m_csLog);
        if (m_fdLog < 0) return;
        if (GetFileSizeByPath(m_params.strLogFilePath) == 0) {
            lines.emplace_back(eLogInfo, "No throttle data has been logged. No data will be sent to backend.");
        } else {
            WriteLogText(text);  // the text as it is, never as a format
            ::close(m_fdLog);
            m_fdLog = -1;
            CreateStatisticsLog(lines);
        }
    }
    FlushEngineLines(lines);
}

void UploadThrottleMgr::WriteLog(const char* fmt, ...) {
    {
        CCritSecLock logLock(m_csLog);
        if (m_fdLog < 0) return;
    }
    va_list args;
    va_start(args, fmt);
    const std::string message = StrFormatV(fmt, args);
    va_end(args);
    WriteLogText(message);
}

void UploadThrottleMgr::WriteLogText(const std::string& message) {
    const std::string bytes =
        platform::Utf16ToLeBytes(platform::Utf8ToUtf16Lenient(FormatLogLine(m_pClock->NowLocal(), message)));
    CCritSecLock logLock(m_csLog);
    size_t done = 0;
    while (m_fdLog >= 0 && done < bytes.size()) {
        const ssize_t n = ::write(m_fdLog, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

// --- observers ----------------------------------------------------------------

int32_t UploadThrottleMgr::GetOptimalSpeed() const {
    CCritSecLock lock(m_cs);
    return m_nOptimalSpeed;
}

UploadThrottleMgr::State UploadThrottleMgr::GetState() const {
    CCritSecLock lock(m_cs);
    State s{};
    s.enabled = m_bEnabled;
    s.initialised = m_bInitialised;
    s.settledSearch = m_bSettledSearch;
    s.increasing = m_bIncreasing;
    s.limiting = m_bLimiting;
    s.sampling = m_bSampling;
    s.roundsAtMinimum = m_nRoundsAtMinimum;
    s.currentMaximum = m_nCurrentMaximum;
    s.lowBound = m_nLowBound;
    s.highBound = m_nHighBound;
    s.stage = m_nStage;
    s.optimalSpeed = m_nOptimalSpeed;
    s.bytesPassed = m_nBytesPassed;
    s.transfers = m_mapTransfers.size();
    s.probes = m_vecProbes.size();
    s.throttledLatency = m_fThrottledLatency;
    s.idleLatency = m_fIdleLatency;
    return s;
}
