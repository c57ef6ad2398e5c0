#include "StatusCallbacks.h"

#include <wx/app.h>
#include <wx/thread.h>

#include "Backup.h"
#include "QuillmereBackupRestoreDlg.h"
#include "RestoreTexts.h"
#include "core/Log.h"

namespace restoretool {

namespace {

bool ShowsABox(bool restore, int type) {
    if (restore) {
        return type == eRestoreStatusNotificationUndefined || type == eRestoreStatusNotificationEnded ||
               type == eRestoreStatusNotificationAuthorizeNeeded ||
               type == eRestoreStatusNotificationEncryptionKeyNeeded;
    }
    return type == eBackupStatusNotificationEnded || type == eBackupStatusNotificationAuthorizeNeeded ||
           type == eBackupStatusNotificationSourceMissing || type == eBackupStatusNotificationDestinationMissing ||
           type == eBackupStatusNotificationBadEncryptionPwd;
}

}  // namespace

void CallbackContext::Post(Work work) {
    if (wxTheApp == nullptr) return;
    wxTheApp->CallAfter([self = shared_from_this(), work = std::move(work)]() {
        if (self->m_dialog != nullptr) work(*self->m_dialog);
    });
}

void CallbackContext::PostAndWait(WaitedWork work) {
    const bool wait = !wxIsMainThread();
    auto finished = std::make_shared<bool>(false);
    auto self = shared_from_this();
    Post([self, finished, work = std::move(work)](CQuillmereBackupRestoreDlg& dlg) {
        work(dlg, [self, finished] {
            std::lock_guard<std::mutex> guard(self->m_lock);
            *finished = true;
            self->m_changed.notify_all();
        });
    });
    if (!wait || wxTheApp == nullptr) return;
    std::unique_lock<std::mutex> guard(m_lock);
    m_changed.wait(guard, [&] { return *finished || m_detached; });
}

void CallbackContext::Detach() {
    m_dialog = nullptr;
    std::lock_guard<std::mutex> guard(m_lock);
    m_detached = true;
    m_changed.notify_all();
}

void LogCallbackService(void*, const char16_t* message, int) {
    if (message != nullptr) WriteLogLine(ToUtf8(message));
}

int BackupStatusCallbackService(void* context, int type, const char16_t* profileId, const char16_t* statusJson) {
    LogMessage(eLogInfo, "Ferrowick:BackupStatusCallbackService: status=%d, profileId=%s, statusJson=%s", type,
               ToUtf8(profileId).c_str(), ToUtf8(statusJson).c_str());
    if (context != nullptr && ShowsABox(false, type)) {
        static_cast<CallbackContext*>(context)->PostAndWait(
            [type](CQuillmereBackupRestoreDlg& dlg, std::function<void()> done) {
                dlg.OnBackupStatus(type, std::move(done));
            });
    }
    return eStatusCallbackContinue;
}

int RestoreStatusCallbackService(void* context, int type, const char16_t* profileId, const char16_t* statusJson) {
    LogMessage(eLogInfo, "Ferrowick:RestoreStatusCallbackService: status=%d, profileId=%s, statusJson=%s", type,
               ToUtf8(profileId).c_str(), ToUtf8(statusJson).c_str());
    if (context == nullptr) return eStatusCallbackContinue;
    auto* callbacks = static_cast<CallbackContext*>(context);
    std::string status = ToUtf8(statusJson);
    if (ShowsABox(true, type)) {
        callbacks->PostAndWait([type, status = std::move(status)](CQuillmereBackupRestoreDlg& dlg,
                                                                   std::function<void()> done) {
            dlg.OnRestoreStatus(type, status, std::move(done));
        });
    } else {
        callbacks->Post(
            [type, status = std::move(status)](CQuillmereBackupRestoreDlg& dlg) { dlg.OnRestoreStatus(type, status); });
    }
    return eStatusCallbackContinue;
}

}  // namespace restoretool
