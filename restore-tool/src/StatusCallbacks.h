// The three callbacks the tool gives to Initialize. They come on the
// library's threads: each logs and hands its work to the main thread. A
// notification that shows a box waits until the user has closed it, so that
// the engine goes on only once the user has read what went wrong.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace restoretool {

class CQuillmereBackupRestoreDlg;

// The callbacks' context: it outlives the dialog, and work posted after the
// dialog let go of it is dropped.
class CallbackContext : public std::enable_shared_from_this<CallbackContext> {
public:
    using Work = std::function<void(CQuillmereBackupRestoreDlg&)>;
    // Gets the call that tells the waiting thread it may go on.
    using WaitedWork = std::function<void(CQuillmereBackupRestoreDlg&, std::function<void()> done)>;

    explicit CallbackContext(CQuillmereBackupRestoreDlg* dialog) : m_dialog(dialog) {}
    // Any thread: runs `work` on the main thread while the dialog is attached.
    void Post(Work work);
    // Another thread: runs `work` on the main thread and waits until it has
    // called `done`, or until the dialog lets go. On the main thread it only
    // posts.
    void PostAndWait(WaitedWork work);
    // Main thread: drops every later post and releases every waiting thread.
    void Detach();

private:
    CQuillmereBackupRestoreDlg* m_dialog;  // main thread only
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_detached = false;  // guarded by m_lock
};

void LogCallbackService(void* context, const char16_t* message, int level);
int BackupStatusCallbackService(void* context, int type, const char16_t* profileId, const char16_t* statusJson);
int RestoreStatusCallbackService(void* context, int type, const char16_t* profileId, const char16_t* statusJson);

}  // namespace restoretool
