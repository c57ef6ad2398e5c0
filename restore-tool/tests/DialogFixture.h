// A dialog over the fake library, with recorded boxes, pickers and browser,
// shown on the test's display and driven by synthetic events.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>

#include "DialogServices.h"
#include "FakeLibrary.h"
#include "QuillmereBackupRestoreDlg.h"

namespace restoretool::testing {

struct RecordedBox {
    int textId;
    BoxIcon icon;
    int captionId;
    bool onMainThread;
    bool operator==(const RecordedBox& o) const {
        return textId == o.textId && icon == o.icon && captionId == o.captionId && onMainThread == o.onMainThread;
    }
};
void PrintTo(const RecordedBox& box, std::ostream* os);

class RecordingServices : public IDialogServices {
public:
    void ShowMessage(wxWindow* owner, int textId, BoxIcon icon, int captionId, const wxString& text) override;
    bool Ask(wxWindow* owner, int textId, int captionId) override;
    FolderPick PickFolder(wxWindow* owner, const wxString& title, const wxString& startFolder) override;
    bool OpenBrowser(const wxString& url) override;

    std::vector<RecordedBox> boxes;
    std::vector<wxString> boxTexts;
    // Answers of the next questions (No once they run out), and the ids asked.
    std::deque<bool> answers;
    std::vector<int> questions;
    bool browserStarts = true;
    // Runs inside each box, as the user reads it (the box's own event loop).
    std::function<void(int textId)> whileShown;
    // Runs inside each question, before its answer.
    std::function<void(int textId)> whileAsked;
    std::vector<int> BoxIds() const;
    // Answers of the next pickers (cancelled once they run out).
    std::deque<FolderPick> picks;
    std::vector<std::pair<wxString, wxString>> pickerCalls;  // (title, start folder)
    std::vector<wxString> openedUrls;
};

FolderPick Picked(const std::string& utf8Path);

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Makes the dialog over the fake (or over `exports`), runs its start-up
    // and shows it.
    void Open();
    void Open(const BackupExports& exports);
    void Close();

    wxWindow* Control(int id) const { return dlg->FindWindow(id); }
    wxTextCtrl* Edit(int id) const { return static_cast<wxTextCtrl*>(Control(id)); }
    wxListCtrl* List() const { return static_cast<wxListCtrl*>(Control(IDC_BACKUP_LIST)); }
    std::vector<wxString> ListedItems() const;

    void Choose(int index);
    void Press(int id);
    void ClickItem(long index);
    void Poll(int session);
    // Waits until no busy window shows.
    void WaitUntilNotBusy();
    // Chooses Local, picks `folder` and waits for the list of `listText`.
    void ListLocal(const std::string& folder, const std::optional<std::string>& listText, int listResult = 0);
    // Chooses Dropbox, signs in as session 7 and waits for the list of `listText`.
    void SignInAndList(const std::string& listText);
    long IndexOf(const wxString& item) const;
    std::string LogText() const;
    // Calls `call` on a thread of its own, as an engine does, while the main
    // thread runs its events; true when the call returned in time.
    bool FromEngine(const std::function<void()>& call);

    // The user's settings of the library every case starts with.
    static constexpr const char* kSettings =
        R"({"DropboxAppKey":"dropbox-app","GoogleClientId":"google-app","MicrosoftClientId":"microsoft-app",)"
        R"("TokenRelayHost":"relay.example"})";
    std::string SettingsPath() const { return m_root + "/config/Quillmere/restore-tool.json"; }

    std::string m_root;     // a temporary folder
    std::string m_desktop;  // the restore folder at start
    std::unique_ptr<FakeLibrary> fake;
    RecordingServices services;
    CQuillmereBackupRestoreDlg* dlg = nullptr;
};

}  // namespace restoretool::testing
