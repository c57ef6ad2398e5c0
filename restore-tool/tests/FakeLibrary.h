// A stand-in for libBackup.so's exports: scripted answers, recorded calls.
// One instance at a time is reachable through the export table.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "BackupExports.h"

namespace restoretool::testing {

class FakeLibrary {
public:
    FakeLibrary();
    ~FakeLibrary();
    FakeLibrary(const FakeLibrary&) = delete;
    FakeLibrary& operator=(const FakeLibrary&) = delete;

    // The table over this instance.
    static BackupExports Exports();

    struct ListCall {
        int media;
        std::string localPath, accountName, authorizationResult;
    };

    // Everything is guarded by `lock`: workers call in from their threads.
    std::mutex lock;

    int initializeResult = 0;
    std::string configuration;
    void* context = nullptr;
    LogCallback logCallback = nullptr;
    BackupStatusCallback backupStatus = nullptr;
    RestoreStatusCallback restoreStatus = nullptr;
    int uninitializeCalls = 0;

    // Sign-in answers by media: (session key, URL).
    std::map<int, std::pair<int, std::string>> signIns;
    std::vector<int> signInMedia;
    // Poll answers by session key (35 once a session's list runs out).
    std::map<int, std::deque<int>> pollAnswers;
    std::vector<int> polledSessions;
    std::string accountName = "user@example.com";
    std::string authorizationResult = "refresh-token-secret";

    int listResult = 0;
    std::optional<std::string> listText;
    std::vector<ListCall> listCalls;

    std::vector<std::string> passphrases;

    int createResult = 0;
    std::vector<std::pair<std::string, std::string>> jobs;  // (id, JSON)

    // Performance models set; model 2 ends a running restore (one whose job
    // was created and not ended by the test) with Ended and `stopStatus`.
    std::vector<int> models;
    bool restoreRunning = false;
    std::string stopStatus = R"({"iFilesErrors":0,"iLastError":103,"iProgress":40})";

    // Texts handed out and not freed yet.
    int outstandingTexts = 0;

    template <class T>
    T Get(T FakeLibrary::*member) {
        std::lock_guard<std::mutex> guard(lock);
        return this->*member;
    }
};

}  // namespace restoretool::testing
