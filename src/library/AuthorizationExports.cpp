/*
 * Hands the host a sign-in address with a session key, then trades that key for the account name
 * and token once the sign-in is complete. Both entry points go through one manager shared by the
 * process, which keeps the sessions between calls. The address must be asked for first, as its
 * positive return value is the key that the result query takes. Results reach the host as
 * allocated UTF-16 copies, while the local token strings are wiped.
 */
#include "library/AuthorizationExports.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "cloud/Authorization.h"
#include "core/Log.h"
#include "core/MachineKey.h"
#include "core/Utils.h"
#include "library/BackupServer.h"

namespace {

struct ManagerHolder {
    std::mutex lock;
    std::unique_ptr<CAuthorizationManager> manager;
};

ManagerHolder& Holder() {
    static ManagerHolder holder;
    return holder;
}

// The lock covers only the creation, so two first callers cannot make two managers. The reference
// stays usable after it is released because nothing here resets the pointer.
CAuthorizationManager& Manager() {
    // libcurl is set up first, so that it is cleaned up only after the
    // manager's clients are gone at unload.
    EnsureGlobalLibraries();
    ManagerHolder& holder = Holder();
    std::lock_guard<std::mutex> hold(holder.lock);
    if (!holder.manager) holder.manager = std::make_unique<CAuthorizationManager>(CAuthorizationManager::MakeClients());
    return *holder.manager;
}

}  // namespace

// Returns a positive session key, or -1 for a missing setting or empty address, -2 for a null url,
// failed allocation or no free key, and -3 when no hash can be made.
int GetAuthorizationURLImpl(int media, char16_t** url) {
    if (!url) return -2;
    *url = nullptr;
    // Without these the address is unusable and its session would poll an
    // empty relay for ever.
    if (const char* missing = MissingAuthorizationSetting(media)) {
        LogMessage(eLogError, "Error: GetAuthorizationURL needs the setting %s.", missing);
        return -1;
    }
    std::u16string hash;
    if (!GenerateSessionHash(hash)) return -3;
    const std::string address = BuildAuthorizationURL(media, hash);
    if (address.empty()) return -1;
    const std::u16string text = UTF8ToUnicode(address);
    char16_t* copy = AllocResultString(text);
    if (!copy) {
        // The count includes the terminator: a text of 5 units is logged as 6.
        LogMessage(eLogError, "Error: Failed to alloc %d chars.", static_cast<int>(text.size() + 1));
        return -2;
    }
    // Created after the copy, so a failed allocation leaves no session behind.
    const int32_t key = Manager().CreateSession(media, hash);
    WipeString(hash);
    if (key <= 0) {  // every key is taken
        std::free(copy);
        return -2;
    }
    *url = copy;
    return key;
}

int GetAuthorizationResultImpl(int session, char16_t** accountName, char16_t** authorizationResult) {
    // Cleared before the null check, so a caller passing just one pointer still gets null in it.
    if (accountName) *accountName = nullptr;
    if (authorizationResult) *authorizationResult = nullptr;
    if (!accountName || !authorizationResult) return eSdkInvalidParameter;
    CAuthorizationManager& manager = Manager();
    if (!manager.EnsurePollingThread()) return eSdkAuthorizationPending;
    AUTHORIZATIONRESULT result;
    if (!manager.GetSessionResult(session, result)) return eSdkAuthorizationPending;
    // An authorized status without an account name or access token still counts as pending.
    const bool complete = result.nStatus == eAuthStatusAuthorized && !result.strAccountName.empty() &&
                          !result.strAccessToken.empty();
    WipeString(result.strAccessToken);
    if (!complete) {
        WipeString(result.strRefreshToken);
        return eSdkAuthorizationPending;
    }
    char16_t* name = AllocResultString(result.strAccountName);
    if (!name) {
        WipeString(result.strRefreshToken);
        LogMessage(eLogError, "Error: Failed to alloc %d chars.", static_cast<int>(result.strAccountName.size() + 1));
        return eSdkOutOfMemory;
    }
    char16_t* token = AllocResultString(result.strRefreshToken);
    if (!token) {
        std::free(name);
        LogMessage(eLogError, "Error: Failed to alloc %d chars.", static_cast<int>(result.strRefreshToken.size() + 1));
        WipeString(result.strRefreshToken);
        return eSdkOutOfMemory;
    }
    WipeString(result.strRefreshToken);
    manager.EnsurePollingThread();
    // Removed only once both copies exist; running out of memory above skips this removal.
    manager.RemoveSession(session);
    *accountName = name;
    *authorizationResult = token;
    return eSdkOk;
}

// Uses the holder directly, so stopping never creates a manager. Holding the lock keeps Manager()
// callers waiting until Stop returns.
void StopAuthorizationPolling() {
    ManagerHolder& holder = Holder();
    std::lock_guard<std::mutex> hold(holder.lock);
    if (holder.manager) holder.manager->Stop();
}
