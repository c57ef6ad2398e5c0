#include "StatusCallbacks.h"

#include <wx/app.h>

#include "Backup.h"
#include "QuillmereBackupRestoreDlg.h"
#include "RestoreTexts.h"
#include "core/Log.h"

namespace restoretool {

void CallbackContext::Post(std::function<void(CQuillmereBackupRestoreDlg&)> work) {
    if (wxTheApp == nullptr) return;
    wxTheApp->CallAfter([self = shared_from_this(), work = std::move(work)]() {
        if (self->m_dialog != nullptr) work(*self->m_dialog);
    });
}

void LogCallbackService(void*, const char16_t* message, int) {
    if (message != nullptr) WriteLogLine(ToUtf8(message));
}

int BackupStatusCallbackService(void* context, int type, const char16_t* profileId, const char16_t* statusJson) {
    LogMessage(eLogInfo, "Ferrowick:BackupStatusCallbackService: status=%d, profileId=%s, statusJson=%s", type,
               ToUtf8(profileId).c_str(), ToUtf8(statusJson).c_str());
    if (context != nullptr) {
        static_cast<CallbackContext*>(context)->Post([type](CQuillmereBackupRestoreDlg& dlg) { dlg.OnBackupStatus(type); });
    }
    return eStatusCallbackContinue;
}

int RestoreStatusCallbackService(void* context, int type, const char16_t* profileId, const char16_t* statusJson) {
    LogMessage(eLogInfo, "Ferrowick:RestoreStatusCallbackService: status=%d, profileId=%s, statusJson=%s", type,
               ToUtf8(profileId).c_str(), ToUtf8(statusJson).c_str());
    if (context != nullptr) {
        static_cast<CallbackContext*>(context)->Post(
            [type, status = ToUtf8(statusJson)](CQuillmereBackupRestoreDlg& dlg) { dlg.OnRestoreStatus(type, status); });
    }
    return eStatusCallbackContinue;
}

}  // namespace restoretool
