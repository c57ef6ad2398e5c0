// The engine factory, the runner thread that runs one engine to its end,
// and the user identity and exclusion list the factory hands to an engine.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engines/core/EngineClass.h"
#include "engines/core/BackupEngine.h"


// The named mutex that exists while a backup of the profile runs, in any
// process of the session.
std::string RunningBackupMutexName(const std::string& profileId);

// Makes and initializes the engine the flags choose (restore bit with the
// online or local bit: a restore engine; else the online or local backup
// engine). The engine gets the server, the user's process, the flags, the
// user id and name and, for a backup, a copy of the exclusion list; Init
// runs while the calling thread impersonates the user's process, and the
// thread is back under the library's identity when the factory returns.
// For a backup whose profile already runs continuously, the running engine
// is asked to restart and no engine is made. False, with a null engine, when
// none was made or it could not be initialized (the engine is destroyed).
// Asks a continuous run of the profile in this process, if there is one,
// to start over (the flag is set under the engines' lock: once it is left,
// the engine's runner may release it); true when one was asked.
bool RequestContinuousRestart(const std::string& profileId);
bool CreateBackupEngine(std::unique_ptr<CBackupEngine>& engine, const std::string& profileData, uint32_t flags,
                        pid_t userPid, const std::string& userId, const std::string& userName,
                        const std::vector<std::string>& exclusions);

// Runs one engine to its end on a thread of the server's (so that the
// server outlives it). A backup runs only while it holds its profile's
// running-backup mutex: when that mutex exists already, the thread ends at
// once. After a successful Start the engine is in the server's running list
// and is polled every 500 ms until it reports an error or progress 100, the
// server's stop event is set or the server is gone; then it is stopped.
// Answers 1 when Stop succeeded, else 0. The engine is destroyed here unless
// its Stop failed: such an engine stays in the running list and the server
// keeps it until the server is freed.
int RunningBackupThread(std::unique_ptr<CBackupEngine> engine);

// The user name of the calling thread's user (the one it impersonates, if
// any); empty when it cannot be read or is longer than 256 characters.
std::string GetCurrentUserName();

// The paths no backup ever takes: the user's cache folder, "/tmp",
// "/proc", "/sys", "/dev", "/run", then the swap files that the swap table
// lists.
std::vector<std::string> BuildExclusionList(const std::string& swapTable = "/proc/swaps");

// Test hook: makes the engines in place of the engine classes (an empty
// function brings the real classes back). The maker answers null for a
// class it does not make.
using EngineMaker = std::function<std::unique_ptr<CBackupEngine>(EngineClass)>;
void SetEngineMakerForTesting(EngineMaker maker);
