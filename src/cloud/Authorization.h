// Cloud sign-in: the authorize addresses and the registry of sessions whose
// polling thread fetches each session's tokens from the token relay and the
// account name from its service. The exports only touch the maps under the
// lock; every network request runs on the polling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "cloud/RestClient.h"
#include "platform/CritSec.h"
#include "platform/Event.h"

enum AuthStatus : int32_t { eAuthStatusNone = 0, eAuthStatusAuthorized = 3 };

struct AUTHORIZATIONRESULT {
    std::u16string strAccountName;
    std::u16string strAccessToken;   // a secret: never logged
    std::u16string strRefreshToken;  // a secret: never logged
    int32_t nStatus = eAuthStatusNone;
};

class CAuthorizationManager;

struct AUTHORIZATIONSESSION {
    std::u16string strSessionHash;  // a secret: never logged
    int32_t nKey = 0;
    AUTHORIZATIONRESULT result;
    uint32_t nPollInterval = 3000;
    int32_t nDriveType = 0;
    int64_t nLastPoll = -600000;
    CAuthorizationManager* pManager = nullptr;
    std::u16string strGenerationId;

    AUTHORIZATIONRESULT GetResult() const { return result; }
    // One relay and account round for this session when it is due; the
    // polling thread's alone.
    bool Poll();
    // Gives the session its generation id once.
    void GenerateId();
};

// 64 upper-case hex digits from 32 random bytes; false (hash unchanged)
// when no random bytes come.
bool GenerateSessionHash(std::u16string& hash);
// The authorize address of media 5, 6 or 7; empty for any other code.
std::string BuildAuthorizationURL(int32_t media, const std::u16string& sessionHash);
std::string BuildGoogleAuthorizationURL(const std::u16string& sessionHash);
// The setting a sign-in for the media cannot do without that is empty (its
// application id, then "TokenRelayHost"); null when none is, or for a
// media without sign-in.
const char* MissingAuthorizationSetting(int32_t media);

class CAuthorizationManager {
public:
    // The name the polling thread carries (as the system shows it).
    static constexpr const char* kThreadName = "auth-polling";

    using ClientMap = std::map<int32_t, std::unique_ptr<CRestClientBase>>;
    struct Timing {
        std::function<int64_t()> clock;  // milliseconds; the monotonic tick when empty
        uint32_t waitMs = 1000;          // between rounds of the polling thread
        uint32_t pollIntervalMs = 3000;  // of every new session
    };

    // The clients by media code; the manager owns them and only its polling
    // thread uses them. MakeClients gives one of each service's.
    static ClientMap MakeClients();
    explicit CAuthorizationManager(ClientMap clients);
    CAuthorizationManager(ClientMap clients, Timing timing);
    ~CAuthorizationManager();
    CAuthorizationManager(const CAuthorizationManager&) = delete;
    CAuthorizationManager& operator=(const CAuthorizationManager&) = delete;

    // The key (1 to 32767) of a new session; a key in use is drawn again.
    int32_t CreateSession(int32_t media, const std::u16string& sessionHash);
    // Starts the polling thread when none runs; true when one runs.
    bool EnsurePollingThread();
    // A copy of the session's result; false for a key not registered.
    bool GetSessionResult(int32_t key, AUTHORIZATIONRESULT& result);
    void RemoveSession(int32_t key);
    // Ends the polling thread and waits for it, however long its request
    // takes (the clients' transfers are aborted); sessions stay, and the
    // next EnsurePollingThread starts a new thread. Called on the polling
    // thread itself (a host callback made from it), it only tells the
    // thread to end.
    void Stop();
    bool IsPolling();

    int64_t Now() const;
    CRestClientBase* Client(int32_t media) const;
    bool Stopping() const { return m_bStopping.load(); }

    // Test hook: runs on the polling thread between a snapshot's polls and
    // its merge.
    std::function<void()> m_onBeforeMerge;

    // Guards m_mapSessions and m_keys; a leaf: the polling thread polls a
    // copy of the sessions, no request runs under it.
    CCritSec m_cs;
    platform::CEvent m_hEvStop{true};
    std::thread m_hThread;
    std::map<int32_t, AUTHORIZATIONSESSION> m_mapSessions;
    ClientMap m_mapRestApis;

private:
    void PollingThread();
    static int OnClientStatus(int event, unsigned lo, int hi, void* context);

    Timing m_timing;
    std::atomic<bool> m_bStopping{false};
    std::atomic<bool> m_bEnded{false};  // the polling thread has left its loop
    std::minstd_rand m_keys;
    // Start and stop of the thread (m_hThread, the stop flags); held while
    // Stop joins the polling thread, which never takes it. Never held with m_cs.
    CCritSec m_threadLock;
};
