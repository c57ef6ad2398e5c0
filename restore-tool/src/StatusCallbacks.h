// The three callbacks the tool gives to Initialize. They come on the
// library's threads: each logs, posts its work to the main thread and
// returns at once, so no box ever blocks an engine.
#pragma once

#include <functional>
#include <memory>

namespace restoretool {

class CQuillmereBackupRestoreDlg;

// The callbacks' context: it outlives the dialog, and work posted after the
// dialog let go of it is dropped.
class CallbackContext : public std::enable_shared_from_this<CallbackContext> {
public:
    explicit CallbackContext(CQuillmereBackupRestoreDlg* dialog) : m_dialog(dialog) {}
    // Any thread: runs `work` on the main thread while the dialog is attached.
    void Post(std::function<void(CQuillmereBackupRestoreDlg&)> work);
    // Main thread.
    void Detach() { m_dialog = nullptr; }

private:
    CQuillmereBackupRestoreDlg* m_dialog;  // main thread only
};

void LogCallbackService(void* context, const char16_t* message, int level);
int BackupStatusCallbackService(void* context, int type, const char16_t* profileId, const char16_t* statusJson);
int RestoreStatusCallbackService(void* context, int type, const char16_t* profileId, const char16_t* statusJson);

}  // namespace restoretool
