/*
 * Answers the library's calls from scripted values and records their arguments. The exports are
 * plain functions without an object argument, so they reach the instance through one global that
 * the constructor sets and the destructor clears; calls are valid only in between. Each call that
 * touches the instance holds its lock, since workers call from their own threads. Texts handed out
 * are counted until they are freed. A job that is accepted marks a restore as running, and
 * disabling the performance model ends it through the stored callback.
 */
#include "FakeLibrary.h"

#include <cstring>
#include <memory>

#include "RestoreTexts.h"

namespace restoretool::testing {

namespace {

FakeLibrary* g_current = nullptr;

// The caller must already hold the lock, because the count of outstanding texts is changed here
// without taking it.
char16_t* Hand(FakeLibrary& fake, const std::string& utf8) {
    const std::u16string wide = ToUtf16(utf8);
    auto text = std::make_unique<char16_t[]>(wide.size() + 1);
    // One unit more than the length, for the terminating zero: "ab" copies three units, six bytes.
    std::memcpy(text.get(), wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
    ++fake.outstandingTexts;
    return text.release();  // freed by FreeResultString
}

int Initialize(const char16_t* configuration, LogCallback log, BackupStatusCallback backup,
               RestoreStatusCallback restore, void* context) {
    FakeLibrary& f = *g_current;
    std::lock_guard<std::mutex> guard(f.lock);
    // The arguments are kept even when a failing result is scripted.
    f.configuration = ToUtf8(configuration);
    f.logCallback = log;
    f.backupStatus = backup;
    f.restoreStatus = restore;
    f.context = context;
    return f.initializeResult;
}

void Uninitialize() {
    FakeLibrary& f = *g_current;
    std::lock_guard<std::mutex> guard(f.lock);
    ++f.uninitializeCalls;
}

int GetAuthorizationURL(int media, char16_t** url) {
    FakeLibrary& f = *g_current;
    std::lock_guard<std::mutex> guard(f.lock);
    *url = nullptr;
    f.signInMedia.push_back(media);
    const auto it = f.signIns.find(media);
    // A media without a script gets -1 and a null URL.
    if (it == f.signIns.end()) return -1;
    // An empty scripted URL leaves the pointer null while the session key is still returned.
    if (!it->second.second.empty()) *url = Hand(f, it->second.second);
    return it->second.first;
}

void FreeResultString(char16_t* text) {
    // Null was never counted, so it must not lower the count.
    if (text == nullptr) return;
    FakeLibrary& f = *g_current;
    std::lock_guard<std::mutex> guard(f.lock);
    --f.outstandingTexts;
    // The array form matches the array allocated in Hand.
    std::unique_ptr<char16_t[]> owned(text);
}

int ListAvailableBackups(int media, const char16_t* localPath, const char16_t* accountName,
                         const char16_t* authorizationResult, char16_t** backups) {
    FakeLibrary& f = *g_current;
    std::lock_guard<std::mutex> guard(f.lock);
    *backups = nullptr;
    f.listCalls.push_back({media, ToUtf8(localPath), ToUtf8(accountName), ToUtf8(authorizationResult)});
    // Independent of the result, so a test can pair a failure with a text.
    if (f.listText) *backups = Hand(f, *f.listText);
    return f.listResult;
}

int GetAuthorizationResult(int session, char16_t** accountName, char16_t** authorizationResult) {
    FakeLibrary& f = *g_current;
    std::lock_guard<std::mutex> guard(f.lock);
    *accountName = nullptr;
    *authorizationResult = nullptr;
    f.polledSessions.push_back(session);
    // Indexing creates an empty queue for an unknown session, which then reads as pending.
    std::deque<int>& answers = f.pollAnswers[session];
    if (answers.empty()) return eSdkAuthorizationPending;
    const int answer = answers.front();
    // Each poll uses up one answer: with {35, 0} the first returns 35 and null texts, the second 0
    // and both texts.
    answers.pop_front();
    if (answer != 0) return answer;
    *accountName = Hand(f, f.accountName);
    *authorizationResult = Hand(f, f.authorizationResult);
    return 0;
}

int GenerateEncryptionPassPhrase(const char16_t* passphrase, char16_t** wrapped) {
    FakeLibrary& f = *g_current;
    std::lock_guard<std::mutex> guard(f.lock);
    *wrapped = nullptr;
    const std::string phrase = ToUtf8(passphrase);
    f.passphrases.push_back(phrase);
    // Null is tested first because a string view must not be built from it. Four units are
    // refused, five are accepted.
    if (passphrase == nullptr || std::u16string_view(passphrase).size() < 5) return eSdkInvalidParameter;
    *wrapped = Hand(f, "wrapped:" + phrase);
    return 0;
}

int CreateRestoreProfile(const char16_t* id, const char16_t* json) {
    FakeLibrary& f = *g_current;
    std::lock_guard<std::mutex> guard(f.lock);
    f.jobs.emplace_back(ToUtf8(id), ToUtf8(json));
    if (f.createResult == 0) f.restoreRunning = true;
    return f.createResult;
}

int SetPerformanceModel(int model) {
    FakeLibrary& f = *g_current;
    RestoreStatusCallback callback = nullptr;
    void* context = nullptr;
    std::u16string status;
    {
        std::lock_guard<std::mutex> guard(f.lock);
        f.models.push_back(model);
        if (model == ePerformanceModelDisabled && f.restoreRunning) {
            // Cleared under the lock, so a second call does not report the same end again.
            f.restoreRunning = false;
            // Callback, context and status are copied out for use after the lock is released; a
            // callback that came back into the fake would otherwise deadlock on the mutex.
            callback = f.restoreStatus;
            context = f.context;
            status = ToUtf16(f.stopStatus);
        }
    }
    // As the library does: the stopped restore's Ended comes before the
    // call returns, with no lock held.
    if (callback != nullptr) callback(context, eRestoreStatusNotificationEnded, u"6669", status.c_str());
    return 0;
}

}  // namespace

FakeLibrary::FakeLibrary() { g_current = this; }
FakeLibrary::~FakeLibrary() { g_current = nullptr; }

// The table is bound to no instance; its functions look up the current one at each call.
BackupExports FakeLibrary::Exports() {
    BackupExports e;
    e.Initialize = Initialize;
    e.Uninitialize = Uninitialize;
    e.GetAuthorizationURL = GetAuthorizationURL;
    e.FreeResultString = FreeResultString;
    e.ListAvailableBackups = ListAvailableBackups;
    e.GetAuthorizationResult = GetAuthorizationResult;
    e.GenerateEncryptionPassPhrase = GenerateEncryptionPassPhrase;
    e.CreateRestoreProfile = CreateRestoreProfile;
    e.SetPerformanceModel = SetPerformanceModel;
    return e;
}

}  // namespace restoretool::testing
