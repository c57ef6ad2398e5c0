// The engine's log: one process-wide facility. A message goes to the host's
// log callback when one is set, otherwise to the engine's own UTF-16LE text
// file; with neither it is dropped.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Time.h"

enum eLogLevel : int { eLogError = 1, eLogWarning = 2, eLogInfo = 3 };

// The host's log callback: (context, message, level).
using LogCallbackFn = void (*)(void* context, const char16_t* message, int level);

struct LogTarget;

// A log callback taken out of service by ReplaceLogCallback.
class CReplacedLogCallback {
public:
    CReplacedLogCallback() = default;
    // Returns once no call to the replaced callback is still running. On a
    // thread inside a log callback it returns at once, as that call may be
    // one of them.
    void Wait() const;

private:
    friend CReplacedLogCallback ReplaceLogCallback(LogCallbackFn callback, void* context);
    explicit CReplacedLogCallback(std::shared_ptr<LogTarget> target) : m_target(std::move(target)) {}
    std::shared_ptr<LogTarget> m_target;
};

// Sends every later message to the callback (none: to the file if one is
// open) at once, without waiting for calls in progress to the callback it
// replaces: a caller holding a lock that such a call may want waits for them
// through the answer after releasing that lock.
[[nodiscard]] CReplacedLogCallback ReplaceLogCallback(LogCallbackFn callback, void* context);
// Sends every later message to the callback and waits for calls in progress
// to the one it replaces (a null callback keeps the current one, as a host
// without a callback does not switch back to the file).
void SetLogCallback(LogCallbackFn callback, void* context);
// Drops the callback and waits for calls in progress to return; later
// messages go to the file if one is open.
void ClearLogCallback();
bool HasLogCallback();

void LogMessage(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void LogInfo(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void LogMessageV(int level, const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));
// The engines' form: "[<profile name>] : <message>".
void LogProfileMessage(int level, std::string_view profileName, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// "<common application data>/Ferrowick/Ferrowick.log"; empty when the folder is unknown.
std::string DefaultLogFilePath();
// Opens the file once (later calls do nothing); a new file starts with FF FE.
void OpenLogFile(const std::string& path);
void WriteLogSessionHeader();
void WriteLogLine(std::string_view text);
void WriteLogData(const void* bytes, size_t count);

// "YYYY/MM/DD hh:mm:ss.mmm | text\r\n" (the year not padded).
std::string FormatLogLine(const platform::LocalTime& t, std::string_view text);

// Test hook: closes the file and forgets the callback.
void ResetLogForTesting();
