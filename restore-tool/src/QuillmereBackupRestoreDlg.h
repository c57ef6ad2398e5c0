// The restore tool's one dialog: choose where the backup lies, sign in or
// pick the folder, choose a backup and restore it.
//
// Everything here runs on the main thread. The slow exports run on worker
// threads under the busy window and post their results back; the library's
// callbacks post their work the same way (StatusCallbacks.h).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <wx/dialog.h>
#include <wx/timer.h>

#include "BackupExports.h"
#include "ChoiceRepick.h"
#include "DialogServices.h"
#include "UniversalProgressBar.h"

class wxButton;
class wxGUIEventLoop;
class wxChoice;
class wxListCtrl;
class wxListEvent;
class wxStaticText;
class wxTextCtrl;

namespace restoretool {

class CallbackContext;

// Control ids of the dialog.
enum : int {
    IDC_OK = 1,
    IDC_CANCEL = 2,
    IDC_BACKUP_TYPE = 1000,
    IDC_ACCOUNT = 1001,
    IDC_BACKUP_LIST = 1002,
    IDC_ACCOUNT_LABEL = 1003,
    IDC_GO = 1004,
    IDC_RESTORE_TO = 1005,
    IDC_PASSPHRASE = 1006,
    IDC_TYPE_LABEL = 1007,
    IDC_FOUND_GROUP = 1008,
    IDC_PASSPHRASE_LABEL = 1009,
    IDC_RESTORE_TO_LABEL = 1010,
    IDC_RESTORE_TO_FIELD = 1011,
};

const wxColour& DialogBackgroundColour();
const wxColour& GoButtonColour();

struct DialogOptions {
    // The user name of the built-in configuration.
    std::string userName;
    // How often a sign-in is polled.
    int pollMilliseconds = 1000;
};

class CQuillmereBackupRestoreDlg : public wxDialog {
public:
    CQuillmereBackupRestoreDlg(const BackupExports& exports, IDialogServices& services, DialogOptions options);
    ~CQuillmereBackupRestoreDlg() override;

    // Opens the log, picks the language, initialises the library and sets
    // the texts. False after box 209: the program then ends (with code 0).
    bool OnInitDialog();
    // Shows the dialog and runs its events until it closes. The dialog is
    // not modal: a modal one keeps every other window of the program (the
    // busy window) from being closed.
    void RunUntilClosed();
    // Uninitialises the library (which stops a running restore), waits for
    // the workers and drops every later post. Runs once.
    void Shutdown();

    // The library's notifications, on the main thread; `statusJson` is the
    // restore's status text. `done` runs once the box the notification shows
    // has been closed (at once when it shows none).
    void OnRestoreStatus(int type, const std::string& statusJson = {}, std::function<void()> done = {});
    void OnBackupStatus(int type, std::function<void()> done = {});
    bool RestoreRunning() const { return m_restoreRunning; }
    // Boxes waiting for the one that shows (tests).
    size_t QueuedBoxes() const { return m_boxes.size(); }

    // What the dialog holds (tests).
    int Media() const { return m_eMedia; }
    int AuthSession() const { return m_nAuthSession; }
    const wxTimer& AuthTimer() const { return m_authTimer; }
    const wxString& AccountName() const { return m_strAccountName; }
    const wxString& SourcePath() const { return m_strSourcePath; }
    const wxString& SelectedBackup() const { return m_strSelectedBackup; }
    const wxString& RestoreTo() const { return m_strRestoreTo; }
    const std::map<wxString, int>& BackupFlags() const { return m_mapBackupFlags; }
    CUniversalProgressBar& Busy() { return m_wndBusy; }
    CallbackContext* Context() const { return m_context.get(); }

private:
    void CreateControls();
    void FitToTexts();
    void SetTexts();
    wxString Text(int id) const;
    // Boxes show one at a time in the order asked for; `closed` runs when
    // this one has been closed.
    void Box(int textId, BoxIcon icon, std::function<void()> closed = {}, const wxString& text = {});
    // A Yes/No question in the same line as the boxes; `answered` gets true
    // for Yes.
    void Question(int textId, std::function<void(bool)> answered);
    void ShowQueuedBoxes();
    // Asks whether the running restore is to stop; `thenClose` closes the
    // dialog once a stopped restore has ended.
    void AskToStop(bool thenClose);
    void StopRestore();
    void OnBusyClosed();
    void RestoreEnded(const std::string& statusJson, std::function<void()> done);
    void RemoveEmptySetFolder();

    void OnCbnSelchangeBackupType(wxCommandEvent& event);
    // Acts on the type chosen (a sign-in or the folder picker).
    void CommitBackupType();
    void ChooseLocalFolder();
    void StartSignIn();
    void SignInStarted(unsigned generation, int session, const std::string& url);
    void OnTimer(wxTimerEvent& event);
    void RefreshBackupList();
    void ShowBackupList(unsigned generation, int result, const std::string& text);
    void OnNMClickBackupList(wxListEvent& event);
    void OnBnClickedRestoreTo(wxCommandEvent& event);
    void OnBnClickedGo(wxCommandEvent& event);
    void CreateRestoreJob(std::string wrappedPassphrase);
    void OnCharHook(wxKeyEvent& event);
    // Keys reach the dialog while a restore runs, its controls disabled.
    void KeepKeys();
    void MoveFocus(int step);
    void OnClose(wxCloseEvent& event);

    // Runs `work` on a worker thread; `done` gets its result on the main
    // thread unless the dialog has shut down.
    template <class Result, class Work, class Done>
    void RunWorker(Work work, Done done);

    BackupExports m_exports;
    IDialogServices& m_services;
    DialogOptions m_options;
    std::shared_ptr<CallbackContext> m_context;
    std::vector<std::thread> m_workers;
    bool m_initialized = false;
    bool m_shutDown = false;
    wxGUIEventLoop* m_loop = nullptr;
    bool m_firstFocusSet = false;
    std::string m_configPath;
    std::string m_configuration;

    struct PendingBox {
        int textId;
        BoxIcon icon;
        wxString text;
        std::function<void()> closed;
        // Set for a question.
        std::function<void(bool)> answered;
    };
    std::deque<PendingBox> m_boxes;
    bool m_boxShowing = false;

    // A restore job was created and its Ended has not come yet.
    bool m_restoreRunning = false;
    // The user asked to stop it; its Ended says it was cancelled.
    bool m_stopping = false;
    // The dialog closes once the restore has ended.
    bool m_closeWhenEnded = false;
    // Counts the restores started: an answer is about the one it was asked of.
    unsigned m_restoreNumber = 0;
    // The stop question is open or waits in the line of boxes.
    bool m_stopAsked = false;
    // The library refused the pass phrase of the restore in hand.
    bool m_keyRefused = false;
    // The set's folder in the restore folder, when the restore made it.
    std::string m_newSetFolder;
    // The folder the restore in hand restores into.
    std::string m_restoreFolder;
    // Tells the thread that stops the restore that Ended came (or that the
    // dialog shuts down).
    struct StopSignal {
        std::mutex lock;
        std::condition_variable changed;
        bool ended = false;
        void Set();
    };
    std::shared_ptr<StopSignal> m_stopSignal;

    // The next change of the type list comes from an arrow key.
    bool m_typeMovedByKey = false;
    // The list shows a type moved to by keys and not acted on yet.
    bool m_typePending = false;
    int m_eMedia = 0;
    int m_nAuthSession = 0;
    wxString m_strAuthUrl;
    wxTimer m_authTimer;
    unsigned m_authGeneration = 0;
    unsigned m_listGeneration = 0;
    // An error box told of the restore in hand.
    bool m_restoreErrorShown = false;
    wxString m_strAccountName;
    wxString m_strAuthorizationResult;
    wxString m_strSourcePath;
    wxString m_strSelectedBackup;
    wxString m_strEnteredPassphrase;
    std::map<wxString, int> m_mapBackupFlags;
    // The set of each row of the list, as the library named it.
    std::vector<wxString> m_listedSets;
    wxString m_strRestoreTo;
    CUniversalProgressBar m_wndBusy;

    wxChoice* m_cbBackupType = nullptr;
    std::unique_ptr<ChoiceRepick> m_typeRepick;
    wxTextCtrl* m_edAccount = nullptr;
    wxListCtrl* m_lcBackups = nullptr;
    wxTextCtrl* m_edPassphrase = nullptr;
    wxButton* m_btRestoreTo = nullptr;
    wxTextCtrl* m_edRestoreTo = nullptr;
    // Alt and a letter: the control a label names.
    std::vector<std::pair<char, wxWindow*>> m_mnemonics;
    wxButton* m_btCancel = nullptr;
    wxButton* m_btOk = nullptr;
    wxStaticText* m_stAccountLabel = nullptr;
    wxButton* m_btGo = nullptr;
};

}  // namespace restoretool
