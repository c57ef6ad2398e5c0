#include "QuillmereBackupRestoreDlg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/display.h>
#include <wx/evtloop.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "AppIcon.h"
#include "RestoreTexts.h"
#include "StatusCallbacks.h"
#include "StringTable.h"
#include "core/JsonValue.h"
#include "core/Log.h"
#include "platform/KnownFolders.h"

namespace restoretool {

namespace {

struct BackupType {
    const char* item;
    int media;
    int captionId;  // of the busy window
};
constexpr BackupType kBackupTypes[] = {
    {"Dropbox", eMediaDropbox, 223},
    {"Google Drive", eMediaGoogleDrive, 235},
    {"OneDrive", eMediaOneDrive, 239},
    {"Local", eMediaLocal, 224},
};

bool IsWithin(wxWindow* window, const wxWindow* ancestor) {
    for (; window != nullptr; window = window->GetParent()) {
        if (window == ancestor) return true;
    }
    return false;
}

// The last part of a set's path.
std::string SetNameOf(const std::string& path) {
    const size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return path;
    const size_t slash = path.find_last_of('/', end);
    return path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

std::string Utf8Of(const wxString& text) { return text.utf8_string(); }
wxString WxOf(const std::string& utf8) { return wxString::FromUTF8(utf8.data(), utf8.size()); }

void WipeText(wxString& text) {
    for (auto it = text.begin(); it != text.end(); ++it) *it = wxUniChar(' ');
    text.clear();
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const char* Getenv(const char* name) { return std::getenv(name); }

struct SignIn {
    int session = -1;
    std::string url;
};

struct Listing {
    int result = 0;
    std::string text;
};

// The widest the dialog opens: a 1024-pixel screen with the frame's borders.
constexpr int kWidestDialog = 1000;

struct Wrapped {
    int result = 0;
    std::string text;
};

}  // namespace

const wxColour& DialogBackgroundColour() {
    static const wxColour colour(244, 246, 250);
    return colour;
}

const wxColour& GoButtonColour() {
    static const wxColour colour(21, 112, 234);
    return colour;
}

CQuillmereBackupRestoreDlg::CQuillmereBackupRestoreDlg(const BackupExports& exports, IDialogServices& services,
                                                       DialogOptions options)
    : wxDialog(nullptr, wxID_ANY, "Quillmere Backup Restore Tool", wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER),
      m_exports(exports),
      m_services(services),
      m_options(std::move(options)),
      m_context(std::make_shared<CallbackContext>(this)) {
    m_authTimer.SetOwner(this);
    SetIcons(AppIcons());
    CreateControls();
    Bind(wxEVT_CHOICE, &CQuillmereBackupRestoreDlg::OnCbnSelchangeBackupType, this, IDC_BACKUP_TYPE);
    Bind(wxEVT_TIMER, &CQuillmereBackupRestoreDlg::OnTimer, this);
    Bind(wxEVT_LIST_ITEM_SELECTED, &CQuillmereBackupRestoreDlg::OnNMClickBackupList, this, IDC_BACKUP_LIST);
    Bind(wxEVT_BUTTON, &CQuillmereBackupRestoreDlg::OnBnClickedRestoreTo, this, IDC_RESTORE_TO);
    Bind(wxEVT_BUTTON, &CQuillmereBackupRestoreDlg::OnBnClickedGo, this, IDC_OK);
    Bind(wxEVT_BUTTON, &CQuillmereBackupRestoreDlg::OnBnClickedGo, this, IDC_GO);
    Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Close(); }, IDC_CANCEL);
    Bind(wxEVT_CHAR_HOOK, &CQuillmereBackupRestoreDlg::OnCharHook, this);
    Bind(wxEVT_CLOSE_WINDOW, &CQuillmereBackupRestoreDlg::OnClose, this);
    m_wndBusy.SetOnUserClose([this] { OnBusyClosed(); });
    // The first focus is the first choice the user makes, whatever the
    // toolkit picks when the window manager activates the window.
    Bind(wxEVT_ACTIVATE, [this](wxActivateEvent& event) {
        event.Skip();
        if (event.GetActive() && m_restoreRunning) CallAfter([this] { KeepKeys(); });
        if (!event.GetActive() || m_firstFocusSet) return;
        m_firstFocusSet = true;
        CallAfter([this] { m_cbBackupType->SetFocus(); });
    });
    // The toolkit may move the focus off a control it disables some time
    // after the restore began, with the dialog active all along: each time
    // the dialog has handled its events, a focus lost that way comes back
    // to the dialog, where Escape asks.
    Bind(wxEVT_IDLE, [this](wxIdleEvent& event) {
        event.Skip();
        if (!m_restoreRunning || m_shutDown || !IsActive()) return;
        wxWindow* focus = FindFocus();
        if (focus == nullptr || !focus->IsEnabled() || wxGetTopLevelParent(focus) != this) KeepKeys();
    });
}

CQuillmereBackupRestoreDlg::~CQuillmereBackupRestoreDlg() { Shutdown(); }

void CQuillmereBackupRestoreDlg::CreateControls() {
    // Sizes are in dialog units of the dialog's font; sizers give every
    // label the width its text takes in the language shown.
    auto size = [this](int w, int h) { return ConvertDialogToPixels(wxSize(w, h)); };
    const int gap = ConvertDialogToPixels(wxSize(7, 0)).x;
    SetBackgroundColour(DialogBackgroundColour());

    // Created in the order Tab follows: top to bottom.
    wxArrayString items;
    for (const BackupType& type : kBackupTypes) items.Add(type.item);
    auto* typeLabel = new wxStaticText(this, IDC_TYPE_LABEL, "Backup Type");
    m_cbBackupType = new wxChoice(this, IDC_BACKUP_TYPE, wxDefaultPosition, wxSize(size(78, 14).x, -1), items);
    // Picking the type shown again with the mouse acts on it again, as
    // Enter on it does.
    m_typeRepick = std::make_unique<ChoiceRepick>(m_cbBackupType);
    m_stAccountLabel = new wxStaticText(this, IDC_ACCOUNT_LABEL, "Account / Source path");
    m_edAccount = new wxTextCtrl(this, IDC_ACCOUNT, wxEmptyString, wxDefaultPosition, size(120, 14), wxTE_READONLY);
    auto* group = new wxStaticBox(this, IDC_FOUND_GROUP, "Found backups");
    // One set a line, the whole width: Up and Down move from set to set.
    m_lcBackups = new wxListCtrl(this, IDC_BACKUP_LIST, wxDefaultPosition, size(345, 133),
                                 wxLC_REPORT | wxLC_NO_HEADER | wxLC_SINGLE_SEL | wxBORDER_THEME);
    m_lcBackups->InsertColumn(0, wxEmptyString);
    m_lcBackups->Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        event.Skip();
        m_lcBackups->SetColumnWidth(0, std::max(m_lcBackups->GetClientSize().x, 1));
    });
    auto* passLabel = new wxStaticText(this, IDC_PASSPHRASE_LABEL, "Passphrase");
    m_edPassphrase = new wxTextCtrl(this, IDC_PASSPHRASE, wxEmptyString, wxDefaultPosition, size(270, 14), wxTE_PASSWORD);
    m_edPassphrase->Disable();
    auto* restoreLabel = new wxStaticText(this, IDC_RESTORE_TO_LABEL, "Restore to");
    // The folder in a field of its own, with a button to change it.
    m_edRestoreTo = new wxTextCtrl(this, IDC_RESTORE_TO_FIELD, wxEmptyString, wxDefaultPosition, size(200, 14),
                                   wxTE_READONLY);
    m_btRestoreTo = new wxButton(this, IDC_RESTORE_TO, "Change...");
    m_btGo = new wxButton(this, IDC_GO, "Go", wxDefaultPosition, size(50, 14));
    m_btGo->SetDefault();
    m_btGo->Disable();

    // Kept for the keyboard: Enter acts as Go once a backup is chosen.
    m_btOk = new wxButton(this, IDC_OK, "Go", wxDefaultPosition, size(50, 14));
    m_btOk->Disable();
    m_btOk->Hide();
    m_btCancel = new wxButton(this, IDC_CANCEL, "Cancel", wxDefaultPosition, size(50, 14));
    m_btCancel->Hide();

    auto* top = new wxBoxSizer(wxHORIZONTAL);
    top->Add(typeLabel, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, gap);
    top->Add(m_cbBackupType, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 2 * gap);
    top->Add(m_stAccountLabel, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, gap);
    top->Add(m_edAccount, 1, wxALIGN_CENTER_VERTICAL);

    auto* found = new wxStaticBoxSizer(group, wxVERTICAL);
    found->Add(m_lcBackups, 1, wxEXPAND | wxALL, gap);
    auto* pass = new wxBoxSizer(wxHORIZONTAL);
    pass->Add(passLabel, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, gap);
    pass->Add(m_edPassphrase, 1, wxALIGN_CENTER_VERTICAL);
    found->Add(pass, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, gap);

    auto* restore = new wxBoxSizer(wxHORIZONTAL);
    restore->Add(restoreLabel, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, gap);
    restore->Add(m_edRestoreTo, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, gap);
    restore->Add(m_btRestoreTo, 0, wxALIGN_CENTER_VERTICAL);

    auto* all = new wxBoxSizer(wxVERTICAL);
    all->Add(top, 0, wxEXPAND | wxALL, 2 * gap);
    all->Add(found, 1, wxEXPAND | wxLEFT | wxRIGHT, 2 * gap);
    all->Add(restore, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 2 * gap);
    all->Add(m_btGo, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 2 * gap);
    SetSizer(all);  // owned by the dialog
    FitToTexts();
    m_cbBackupType->SetFocus();
}

void CQuillmereBackupRestoreDlg::FitToTexts() {
    const int accountWidth = ConvertDialogToPixels(wxSize(120, 0)).x;
    m_edAccount->SetMinSize(wxSize(accountWidth, -1));
    // The account label takes the widest of the texts it shows.
    int labelWidth = 0;
    for (int id : {203, 214, 231}) labelWidth = std::max(labelWidth, m_stAccountLabel->GetTextExtent(Text(id)).x);
    m_stAccountLabel->SetMinSize(wxSize(labelWidth, -1));
    // A long restore folder is cut in its field, not widening the dialog.
    m_edRestoreTo->SetMinSize(wxSize(ConvertDialogToPixels(wxSize(200, 0)).x, -1));
    Layout();
    GetSizer()->SetSizeHints(this);
    Fit();
    // The account box is as wide as its cue banner as far as a small
    // screen allows; a wider dialog (it can be resized) shows more of it.
    const wxString hint = m_edAccount->GetHint();
    const int wanted = hint.empty() ? 0 : m_edAccount->GetTextExtent(hint).x + ConvertDialogToPixels(wxSize(12, 0)).x;
    int widest = kWidestDialog;
    const int display = wxDisplay::GetFromWindow(this);
    if (display != wxNOT_FOUND) widest = std::min(widest, wxDisplay(static_cast<unsigned>(display)).GetClientArea().width);
    const int room = widest - GetSize().x;
    if (wanted > accountWidth && room > 0) SetSize(GetSize().x + std::min(wanted - accountWidth, room), GetSize().y);
}

wxString CQuillmereBackupRestoreDlg::Text(int id) const { return WxOf(LoadText(id)); }

void CQuillmereBackupRestoreDlg::Box(int textId, BoxIcon icon, std::function<void()> closed, const wxString& text) {
    m_boxes.push_back({textId, icon, text.empty() ? Text(textId) : text, std::move(closed), {}});
    ShowQueuedBoxes();
}

void CQuillmereBackupRestoreDlg::Question(int textId, std::function<void(bool)> answered) {
    m_boxes.push_back({textId, BoxIcon::Information, Text(textId), {}, std::move(answered)});
    ShowQueuedBoxes();
}

void CQuillmereBackupRestoreDlg::ShowQueuedBoxes() {
    // A box asked for while one shows (from its nested event loop) waits
    // for it to close.
    if (m_boxShowing) return;
    m_boxShowing = true;
    while (!m_boxes.empty()) {
        PendingBox box = std::move(m_boxes.front());
        m_boxes.pop_front();
        if (box.answered) {
            const bool yes = m_services.Ask(this, box.textId, 202);
            box.answered(yes);
            continue;
        }
        m_services.ShowMessage(this, box.textId, box.icon, 202, box.text);
        if (box.closed) box.closed();
    }
    m_boxShowing = false;
}

void CQuillmereBackupRestoreDlg::RunUntilClosed() {
    wxGUIEventLoop loop;
    m_loop = &loop;
    Show();
    loop.Run();
    m_loop = nullptr;
}

bool CQuillmereBackupRestoreDlg::OnInitDialog() {
    const std::string logPath = RestoreLogPath(Getenv, platform::HomeFolder());
    if (!logPath.empty()) {
        OpenLogFile(logPath);
        WriteLogSessionHeader();
    }
    const std::string locale = LocaleFromEnvironment(Getenv);
    LogMessage(eLogInfo, "UI languages %s", locale.c_str());
    SetCurrentLanguage(LanguageForLocale(locale));

    // The user's settings of the library (the cloud services' application
    // ids, the token relay) join the built-in configuration.
    m_configPath = ToolConfigurationPath(Getenv, platform::HomeFolder());
    std::string fileText;
    if (!m_configPath.empty()) {
        std::ifstream file(m_configPath, std::ios::binary);
        if (file) {
            std::ostringstream bytes;
            bytes << file.rdbuf();
            fileText = bytes.str();
            if (JsonValue::Parse(fileText).mValueType != JsonValue::ObjectVal) {
                LogMessage(eLogError, "The settings file is no JSON object: %s", m_configPath.c_str());
            }
        }
    }
    m_configuration = ToolConfiguration(m_options.userName, fileText);
    std::u16string configuration = ToUtf16(m_configuration);
    const int result = m_exports.Initialize == nullptr
                           ? static_cast<int>(eSdkNotInitialized)
                           : m_exports.Initialize(configuration.c_str(), LogCallbackService, BackupStatusCallbackService,
                                                  RestoreStatusCallbackService, m_context.get());
    if (result != 0) {
        LogMessage(eLogError, "Initialize failed: %d", result);
        m_services.ShowMessage(nullptr, 209, BoxIcon::Error, 202, Text(209));
        return false;
    }
    m_initialized = true;
    SetTexts();
    m_cbBackupType->SetFocus();
    return true;
}

void CQuillmereBackupRestoreDlg::SetTexts() {
    SetTitle(Text(202));
    m_stAccountLabel->SetLabel(Text(203));
    // Each label and button has its key; a label's key takes the focus to
    // the control it names, a button's presses it.
    struct Keyed {
        wxWindow* window;
        int textId;
        wxWindow* target;
    };
    const Keyed keyed[] = {
        {m_btGo, 200, nullptr},
        {FindWindow(IDC_TYPE_LABEL), 205, m_cbBackupType},
        {FindWindow(IDC_PASSPHRASE_LABEL), 206, m_edPassphrase},
        {FindWindow(IDC_RESTORE_TO_LABEL), 207, m_btRestoreTo},
        {m_btRestoreTo, 259, nullptr},
        {FindWindow(IDC_FOUND_GROUP), 204, m_lcBackups},
    };
    std::vector<std::string> labels;
    for (const Keyed& k : keyed) labels.push_back(LoadText(k.textId));
    const std::vector<std::string> marked = WithMnemonics(labels);
    m_mnemonics.clear();
    for (size_t i = 0; i < std::size(keyed); ++i) {
        keyed[i].window->SetLabel(WxOf(marked[i]));
        const char key = MnemonicOf(marked[i]);
        if (key != 0 && keyed[i].target != nullptr) m_mnemonics.emplace_back(key, keyed[i].target);
    }

    // Restore to the desktop the user's folder settings name (its name is
    // the user's language's), else the usual ones; only to a folder there is.
    const std::string home = platform::HomeFolder();
    std::string userDirs;
    const char* config = Getenv("XDG_CONFIG_HOME");
    const std::string userDirsPath = (config != nullptr && config[0] == '/' ? std::string(config) : home + "/.config") +
                                     "/user-dirs.dirs";
    if (std::ifstream file{userDirsPath, std::ios::binary}) {
        std::ostringstream bytes;
        bytes << file.rdbuf();
        userDirs = bytes.str();
    }
    m_strRestoreTo.clear();
    for (const std::string& folder :
         {DesktopFromUserDirs(userDirs, home), platform::KnownFolderPath(platform::kFolderDesktop),
          platform::KnownFolderPath(platform::kFolderPersonal), home}) {
        if (IsFolder(folder)) {
            m_strRestoreTo = WxOf(folder);
            break;
        }
    }

    // A drop-down list has no cue banner on GTK, so 243 is not shown.
    m_edPassphrase->SetHint(Text(213));
    m_edAccount->SetHint(Text(226));

    m_btGo->SetBackgroundColour(GoButtonColour());
    m_btGo->Refresh();

    m_btOk->SetToolTip(Text(211));
    m_btGo->SetToolTip(Text(211));
    m_cbBackupType->SetToolTip(Text(232));
    m_edAccount->SetToolTip(Text(m_eMedia == eMediaLocal ? 240 : 228));
    m_lcBackups->SetToolTip(Text(218));
    m_btRestoreTo->SetToolTip(Text(221));
    m_edRestoreTo->SetToolTip(Text(221));
    m_edPassphrase->SetToolTip(Text(229));

    // The services keep their names; "Local" is a word of the language shown.
    const int local = static_cast<int>(std::size(kBackupTypes)) - 1;
    m_cbBackupType->SetString(static_cast<unsigned>(local), Text(254));
    m_edRestoreTo->ChangeValue(m_strRestoreTo);
    FitToTexts();
}

template <class Result, class Work, class Done>
void CQuillmereBackupRestoreDlg::RunWorker(Work work, Done done) {
    std::shared_ptr<CallbackContext> context = m_context;
    m_workers.emplace_back([context, work = std::move(work), done = std::move(done)]() mutable {
        auto result = std::make_shared<Result>(work());
        context->Post([result, done](CQuillmereBackupRestoreDlg& dlg) { done(dlg, *result); });
    });
}

void CQuillmereBackupRestoreDlg::OnCbnSelchangeBackupType(wxCommandEvent&) {
    // An arrow key on the closed list only moves the choice: Enter (or
    // leaving the list) commits it.
    if (m_typeMovedByKey) {
        m_typeMovedByKey = false;
        m_typePending = true;
        return;
    }
    CommitBackupType();
}

void CQuillmereBackupRestoreDlg::CommitBackupType() {
    m_typePending = false;
    m_edAccount->Disable();
    const int index = m_cbBackupType->GetSelection();
    if (index >= 0 && index < static_cast<int>(std::size(kBackupTypes))) {
        m_eMedia = kBackupTypes[index].media;
        m_wndBusy.SetCaption(Text(kBackupTypes[index].captionId));
    }
    m_edAccount->SetToolTip(Text(m_eMedia == eMediaLocal ? 240 : 228));
    // A new choice ends the sign-in of the one before.
    m_authTimer.Stop();
    m_nAuthSession = 0;
    ++m_authGeneration;
    if (m_eMedia == eMediaLocal) {
        ChooseLocalFolder();
    } else if (m_eMedia == eMediaDropbox || m_eMedia == eMediaGoogleDrive || m_eMedia == eMediaOneDrive) {
        if (!HasSignInSettings(m_configuration, m_eMedia)) {
            // Without the service's application id and the token relay no
            // sign-in can work: say where they go.
            LogMessage(eLogError, "No sign-in settings for media %d in %s", m_eMedia, m_configPath.c_str());
            Box(251, BoxIcon::Error, {}, WxOf(FillIn(LoadText(251), m_configPath)));
            return;
        }
        StartSignIn();
    }
}

void CQuillmereBackupRestoreDlg::ChooseLocalFolder() {
    m_edAccount->ChangeValue(Text(230));
    const FolderPick pick = m_services.PickFolder(this, Text(234), m_strSourcePath);
    bool stored = false;
    if (pick.outcome == FolderPick::Picked) {
        m_strSourcePath = pick.path;
        m_edAccount->ChangeValue(m_strSourcePath);
        stored = true;
    } else if (pick.outcome == FolderPick::NoPath) {
        Box(217, BoxIcon::Warning);
    }
    m_stAccountLabel->SetLabel(Text(214));
    Layout();
    if (stored) RefreshBackupList();
}

void CQuillmereBackupRestoreDlg::StartSignIn() {
    m_edAccount->ChangeValue(Text(241));
    m_stAccountLabel->SetLabel(Text(231));
    Layout();
    m_wndBusy.SetText(Text(241));
    m_wndBusy.Start(this);
    const unsigned generation = m_authGeneration;
    const GetAuthorizationURLFn getUrl = m_exports.GetAuthorizationURL;
    const auto freeText = m_exports.FreeResultString;
    const int media = m_eMedia;
    RunWorker<SignIn>(
        [getUrl, freeText, media] {
            SignIn signIn;
            char16_t* url = nullptr;
            if (getUrl != nullptr) signIn.session = getUrl(media, &url);
            signIn.url = ToUtf8(url);
            if (url != nullptr) freeText(url);
            return signIn;
        },
        [generation](CQuillmereBackupRestoreDlg& dlg, SignIn& signIn) {
            dlg.SignInStarted(generation, signIn.session, signIn.url);
        });
}

void CQuillmereBackupRestoreDlg::SignInStarted(unsigned generation, int session, const std::string& url) {
    // Only the newest choice signs in.
    if (generation != m_authGeneration) return;
    if (session <= 0 || !IsSignInUrl(url)) {
        LogMessage(eLogError, "Sign-in could not start: session=%d", session);
        m_wndBusy.Stop();
        Box(233, BoxIcon::Warning);
        return;
    }
    m_nAuthSession = session;
    m_strAuthUrl = WxOf(url);
    if (!m_services.OpenBrowser(m_strAuthUrl)) {
        LogMessage(eLogError, "No browser could be started for the sign-in");
        m_nAuthSession = 0;
        m_wndBusy.Stop();
        Box(252, BoxIcon::Error);
        return;
    }
    m_authTimer.SetOwner(this, session);
    m_authTimer.Start(m_options.pollMilliseconds);
}

void CQuillmereBackupRestoreDlg::OnTimer(wxTimerEvent& event) {
    event.Skip();
    if (m_nAuthSession <= 0 || event.GetId() != m_nAuthSession || m_exports.GetAuthorizationResult == nullptr) return;
    char16_t* account = nullptr;
    char16_t* authorization = nullptr;
    const int result = m_exports.GetAuthorizationResult(m_nAuthSession, &account, &authorization);
    if (result == 0) {
        m_strAccountName = WxOf(ToUtf8(account));
        std::string secret = ToUtf8(authorization);
        m_strAuthorizationResult = WxOf(secret);
        Wipe(secret);
    }
    if (authorization != nullptr) {
        std::u16string_view view(authorization);
        std::fill(authorization, authorization + view.size(), u'\0');
    }
    m_exports.FreeResultString(account);
    m_exports.FreeResultString(authorization);
    if (result != 0) return;
    m_authTimer.Stop();
    m_edAccount->ChangeValue(m_strAccountName);
    m_edAccount->Enable();
    RefreshBackupList();
}

void CQuillmereBackupRestoreDlg::RefreshBackupList() {
    m_lcBackups->DeleteAllItems();
    m_listedSets.clear();
    m_mapBackupFlags.clear();
    m_wndBusy.SetText(Text(238));
    m_wndBusy.Start(this);
    const unsigned generation = ++m_listGeneration;
    const auto list = m_exports.ListAvailableBackups;
    const auto freeText = m_exports.FreeResultString;
    const int media = m_eMedia;
    RunWorker<Listing>(
        [list, freeText, media, source = ToUtf16(Utf8Of(m_strSourcePath)), account = ToUtf16(Utf8Of(m_strAccountName)),
         authorization = ToUtf16(Utf8Of(m_strAuthorizationResult))]() mutable {
            Listing listing;
            char16_t* text = nullptr;
            listing.result = list(media, source.c_str(), account.c_str(), authorization.c_str(), &text);
            Wipe(authorization);
            listing.text = ToUtf8(text);
            freeText(text);
            return listing;
        },
        [generation](CQuillmereBackupRestoreDlg& dlg, Listing& listing) {
            dlg.ShowBackupList(generation, listing.result, listing.text);
        });
}

void CQuillmereBackupRestoreDlg::ShowBackupList(unsigned generation, int result, const std::string& text) {
    if (generation != m_listGeneration) return;
    if (result == 0) {
        const AvailableBackups backups = ParseAvailableBackups(text);
        if (!backups.valid) {
            LogMessage(eLogError, "Invalid JSON %s", text.c_str());
        }
        // A cloud set is listed by its name, not by the service's path to
        // it (its device and user folders); the full path where two share
        // a name.
        std::map<std::string, int> named;
        for (const auto& set : backups.sets) ++named[SetNameOf(set.first)];
        for (const auto& [name, flags] : backups.sets) {
            const wxString item = WxOf(name);
            m_mapBackupFlags[item] = flags;
            const std::string shown = m_eMedia == eMediaLocal || named[SetNameOf(name)] > 1 ? name : SetNameOf(name);
            m_listedSets.push_back(item);
            m_lcBackups->InsertItem(m_lcBackups->GetItemCount(), WxOf(shown));
        }
    } else {
        LogMessage(eLogError, "ListAvailableBackups failed: %d", result);
    }
    m_wndBusy.Stop();
    if (m_mapBackupFlags.empty()) Box(242, BoxIcon::Warning);
}

void CQuillmereBackupRestoreDlg::OnNMClickBackupList(wxListEvent& event) {
    const long index = event.GetIndex();
    if (index < 0 || index >= m_lcBackups->GetItemCount() || static_cast<size_t>(index) >= m_listedSets.size()) return;
    m_strSelectedBackup = m_listedSets[static_cast<size_t>(index)];
    m_btOk->Enable();
    m_btGo->Enable();
    const auto it = m_mapBackupFlags.find(m_strSelectedBackup);
    const int flags = it == m_mapBackupFlags.end() ? 0 : it->second;
    m_edPassphrase->Enable((flags & kBackupAttrEncrypted) != 0);
}

void CQuillmereBackupRestoreDlg::OnBnClickedRestoreTo(wxCommandEvent&) {
    const FolderPick pick = m_services.PickFolder(this, Text(227), m_strRestoreTo);
    if (pick.outcome == FolderPick::Picked) {
        m_strRestoreTo = pick.path;
        m_edRestoreTo->ChangeValue(m_strRestoreTo);
    } else if (pick.outcome == FolderPick::NoPath) {
        Box(217, BoxIcon::Warning);
    }
}

void CQuillmereBackupRestoreDlg::OnBnClickedGo(wxCommandEvent&) {
    if (m_strSelectedBackup.empty()) return;
    const auto it = m_mapBackupFlags.find(m_strSelectedBackup);
    const int flags = it == m_mapBackupFlags.end() ? 0 : it->second;
    if ((flags & kBackupAttrEncrypted) == 0) {
        CreateRestoreJob({});
        return;
    }
    m_strEnteredPassphrase = m_edPassphrase->GetValue();
    if (m_strEnteredPassphrase.empty()) {
        Box(229, BoxIcon::Warning);
        return;
    }
    std::string narrow = Utf8Of(m_strEnteredPassphrase);
    WipeText(m_strEnteredPassphrase);
    m_wndBusy.SetText(Text(215));
    m_wndBusy.Start(this);
    const auto generate = m_exports.GenerateEncryptionPassPhrase;
    const auto freeText = m_exports.FreeResultString;
    RunWorker<Wrapped>(
        [generate, freeText, phrase = ToUtf16(narrow)]() mutable {
            Wrapped wrapped;
            char16_t* text = nullptr;
            wrapped.result = generate(phrase.c_str(), &text);
            Wipe(phrase);
            wrapped.text = ToUtf8(text);
            if (text != nullptr) std::fill(text, text + std::u16string_view(text).size(), u'\0');
            freeText(text);
            return wrapped;
        },
        [](CQuillmereBackupRestoreDlg& dlg, Wrapped& wrapped) {
            if (wrapped.result != 0) {
                Wipe(wrapped.text);
                LogMessage(eLogError, "GenerateEncryptionPassPhrase failed: %d", wrapped.result);
                dlg.m_wndBusy.Stop();
                // The library refuses a pass phrase that is too short with 7.
                dlg.Box(wrapped.result == eSdkInvalidParameter ? 248 : 237, BoxIcon::Error);
                return;
            }
            dlg.CreateRestoreJob(std::move(wrapped.text));
            Wipe(wrapped.text);
        });
    Wipe(narrow);
}

void CQuillmereBackupRestoreDlg::CreateRestoreJob(std::string wrappedPassphrase) {
    RestoreJobRequest request;
    request.media = m_eMedia;
    request.backupName = Utf8Of(m_strSelectedBackup);
    const auto it = m_mapBackupFlags.find(m_strSelectedBackup);
    request.flags = it == m_mapBackupFlags.end() ? 0 : it->second;
    request.sourcePath = Utf8Of(m_strSourcePath);
    request.restoreTo = Utf8Of(m_strRestoreTo);
    request.accountName = Utf8Of(m_strAccountName);
    request.authorizationResult = Utf8Of(m_strAuthorizationResult);
    request.wrappedPassphrase = std::move(wrappedPassphrase);
    request.userSid = UserSidText(::getuid());

    std::string text;
    try {
        text = BuildRestoreJob(request);
    } catch (const std::exception& e) {
        LogMessage(eLogError, "Error creating JSON: %s\n", e.what());
    }
    Wipe(request.wrappedPassphrase);
    Wipe(request.authorizationResult);
    Wipe(wrappedPassphrase);
    if (text.empty()) {
        m_wndBusy.Stop();
        Box(222, BoxIcon::Error);
        return;
    }
    std::u16string job = ToUtf16(text);
    Wipe(text);
    m_restoreErrorShown = false;
    m_keyRefused = false;
    m_stopping = false;
    m_newSetFolder.clear();
    m_restoreFolder = request.restoreTo;
    // The name of the set's folder the restore makes, when it is one plain name.
    const std::string setName = std::filesystem::path(request.backupName).filename().string();
    const std::string setFolder = request.restoreTo + "/" + setName;
    std::error_code error;
    if (!setName.empty() && setName != "." && setName != ".." && !request.restoreTo.empty() &&
        !std::filesystem::exists(std::filesystem::symlink_status(setFolder, error))) {
        m_newSetFolder = setFolder;
    }
    m_restoreRunning = true;
    m_closeWhenEnded = false;
    ++m_restoreNumber;
    m_wndBusy.SetText(Text(215));
    // The dialog can be closed and takes Escape while the restore runs, so
    // that the user can be asked whether to stop it.
    m_wndBusy.SetOwnerStaysClosable(true);
    m_wndBusy.Start(this);
    KeepKeys();
    const auto create = m_exports.CreateRestoreProfile;
    RunWorker<int>(
        [create, job = std::move(job)]() mutable {
            const int result = create(kRestoreId, job.c_str());
            Wipe(job);
            return result;
        },
        [](CQuillmereBackupRestoreDlg& dlg, int& result) {
            // On success the engine's notifications take the busy window over.
            if (result == 0) return;
            LogMessage(eLogError, "CreateRestoreProfile failed: %d", result);
            // No restore runs: a stop asked for meanwhile has nothing to wait for.
            dlg.m_restoreRunning = false;
            dlg.m_stopping = false;
            if (dlg.m_stopSignal) dlg.m_stopSignal->Set();
            dlg.m_stopSignal.reset();
            const bool closeNow = dlg.m_closeWhenEnded;
            dlg.m_closeWhenEnded = false;
            dlg.m_wndBusy.Stop();
            dlg.m_wndBusy.SetOwnerStaysClosable(false);
            dlg.Box(236, BoxIcon::Error, [context = dlg.m_context, closeNow] {
                if (closeNow) context->Post([](CQuillmereBackupRestoreDlg& d) { d.Close(); });
            });
        });
}

void CQuillmereBackupRestoreDlg::OnRestoreStatus(int type, const std::string& statusJson,
                                                 std::function<void()> done) {
    switch (type) {
        case eRestoreStatusNotificationUndefined:
            m_restoreErrorShown = true;
            Box(233, BoxIcon::Warning, std::move(done));
            return;
        case eRestoreStatusNotificationStarted:
        case eRestoreStatusNotificationResumed:
            if (!m_stopping) {
                m_wndBusy.SetText(Text(215));
                m_wndBusy.Start(this);
            }
            break;
        case eRestoreStatusNotificationEnded: RestoreEnded(statusJson, std::move(done)); return;
        case eRestoreStatusNotificationAuthorizeNeeded:
            m_restoreErrorShown = true;
            Box(212, BoxIcon::Warning, std::move(done));
            return;
        case eRestoreStatusNotificationEncryptionKeyNeeded:
            m_restoreErrorShown = true;
            m_keyRefused = true;
            Box(216, BoxIcon::Error, std::move(done));
            return;
        default: break;
    }
    if (done) done();
}

void CQuillmereBackupRestoreDlg::StopRestore() {
    if (!m_restoreRunning || m_stopping) return;
    m_stopping = true;
    LogMessage(eLogInfo, "The user stops the restore");
    m_wndBusy.SetText(Text(253));
    m_wndBusy.Start(this);
    const auto setModel = m_exports.SetPerformanceModel;
    auto signal = std::make_shared<StopSignal>();
    m_stopSignal = signal;
    RunWorker<int>(
        [setModel, signal] {
            if (setModel == nullptr) return 0;
            // Every running engine stops and sends its Ended before the call
            // returns. A restore whose engine is still starting is not
            // running yet: ask again until its Ended has come.
            std::unique_lock<std::mutex> guard(signal->lock);
            while (!signal->ended) {
                guard.unlock();
                setModel(ePerformanceModelDisabled);
                guard.lock();
                signal->changed.wait_for(guard, std::chrono::milliseconds(200), [&] { return signal->ended; });
            }
            guard.unlock();
            // The next restore may run.
            return setModel(ePerformanceModelNormal);
        },
        [](CQuillmereBackupRestoreDlg&, int&) {});
}

void CQuillmereBackupRestoreDlg::StopSignal::Set() {
    std::lock_guard<std::mutex> guard(lock);
    ended = true;
    changed.notify_all();
}

void CQuillmereBackupRestoreDlg::OnBackupStatus(int type, std::function<void()> done) {
    switch (type) {
        case eBackupStatusNotificationEnded: Box(225, BoxIcon::Information, std::move(done)); return;
        case eBackupStatusNotificationAuthorizeNeeded: Box(212, BoxIcon::Warning, std::move(done)); return;
        case eBackupStatusNotificationSourceMissing: Box(210, BoxIcon::Error, std::move(done)); return;
        case eBackupStatusNotificationDestinationMissing: Box(244, BoxIcon::Error, std::move(done)); return;
        case eBackupStatusNotificationBadEncryptionPwd: Box(216, BoxIcon::Error, std::move(done)); return;
        default: break;
    }
    if (done) done();
}

void CQuillmereBackupRestoreDlg::KeepKeys() {
    // With every control disabled nothing holds the focus and keys are
    // lost: the dialog itself takes them while a restore runs.
    const bool own = m_restoreRunning && !m_shutDown;
    if (!own) {
        // The focus it held goes back to the list of backups.
        wxWindow* focus = FindFocus();
        if ((focus == this || focus == nullptr) && m_lcBackups->IsEnabled() && !m_shutDown) m_lcBackups->SetFocus();
        SetCanFocus(false);
        return;
    }
    SetCanFocus(true);
    // Taken when the dialog is next active: a focus set in a window that is
    // not would stay the toolkit's pending one.
    if (!IsActive()) return;
    // The control that had the focus may just have been disabled: the
    // toolkit drops its keys, and tells of its lost focus only later.
    // The window itself: the dialog's own SetFocus would hand the focus on
    // to the control that held it last, which may be the disabled one.
    wxWindow* focus = FindFocus();
    if (focus == nullptr || !focus->IsEnabled() || wxGetTopLevelParent(focus) != this) wxWindow::SetFocus();
}

void CQuillmereBackupRestoreDlg::OnCharHook(wxKeyEvent& event) {
    // Alt and a label's letter: the focus goes to the control it names.
    if (event.GetModifiers() == wxMOD_ALT) {
        const int code = event.GetKeyCode();
        const char key = code >= 'A' && code <= 'Z' ? static_cast<char>(code - 'A' + 'a')
                         : code >= 'a' && code <= 'z' ? static_cast<char>(code)
                                                      : 0;
        for (const auto& [letter, target] : m_mnemonics) {
            if (key == 0 || letter != key || !target->IsEnabled()) continue;
            target->SetFocus();
            return;
        }
    }
    if (IsWithin(FindFocus(), m_cbBackupType) && !event.HasAnyModifiers()) {
        switch (event.GetKeyCode()) {
            case WXK_UP:
            case WXK_DOWN:
            case WXK_HOME:
            case WXK_END:
            case WXK_PAGEUP:
            case WXK_PAGEDOWN:
            case WXK_NUMPAD_UP:
            case WXK_NUMPAD_DOWN:
                // The list moves its choice itself; the change it tells of
                // waits for Enter.
                m_typeMovedByKey = true;
                CallAfter([this] { m_typeMovedByKey = false; });
                event.Skip();
                return;
            case WXK_RETURN:
            case WXK_NUMPAD_ENTER:
                // Enter commits a type moved to, or the one shown again
                // while there is nothing to restore yet; else it is Go's.
                if (m_cbBackupType->GetSelection() != wxNOT_FOUND && (m_typePending || !m_btOk->IsEnabled())) {
                    CommitBackupType();
                    return;
                }
                break;
            case WXK_TAB:
                if (m_typePending) CommitBackupType();
                break;
            default: break;
        }
    }
    switch (event.GetKeyCode()) {
        case WXK_ESCAPE: Close(); return;
        case WXK_TAB:
            if (!event.HasAnyModifiers() || event.GetModifiers() == wxMOD_SHIFT) {
                MoveFocus(event.ShiftDown() ? -1 : 1);
                return;
            }
            break;
        case WXK_RETURN:
        case WXK_NUMPAD_ENTER:
            // A focused button takes Enter itself; Go is the default only
            // where focus is elsewhere.
            if (dynamic_cast<wxButton*>(FindFocus()) != nullptr) break;
            if (m_btOk->IsEnabled()) {
                wxCommandEvent go(wxEVT_BUTTON, IDC_OK);
                go.SetEventObject(m_btOk);
                ProcessWindowEvent(go);
                return;
            }
            break;
        default: break;
    }
    event.Skip();
}

void CQuillmereBackupRestoreDlg::MoveFocus(int step) {
    // The toolkit's own order passes through the parts of a drop-down list
    // that are no controls of ours: Tab follows the layout, top to bottom.
    wxWindow* const order[] = {m_cbBackupType, m_edAccount, m_lcBackups, m_edPassphrase, m_btRestoreTo, m_btGo};
    const int count = static_cast<int>(std::size(order));
    int at = -1;
    for (wxWindow* w = FindFocus(); w != nullptr && at < 0; w = w->GetParent()) {
        for (int i = 0; i < count; ++i) {
            if (order[i] == w) at = i;
        }
    }
    if (at < 0) at = step > 0 ? count - 1 : 0;
    for (int n = 1; n <= count; ++n) {
        wxWindow* next = order[((at + step * n) % count + count) % count];
        if (next->IsEnabled() && next->IsShown()) {
            next->SetFocus();
            return;
        }
    }
}

void CQuillmereBackupRestoreDlg::OnClose(wxCloseEvent& event) {
    if (m_restoreRunning && !m_shutDown && event.CanVeto()) {
        event.Veto();
        AskToStop(true);
        return;
    }
    Shutdown();
    if (m_loop != nullptr) {
        Hide();
        m_loop->Exit();
    } else if (IsModal()) {
        EndModal(wxID_CANCEL);
    } else {
        Destroy();
    }
}

void CQuillmereBackupRestoreDlg::Shutdown() {
    if (m_shutDown) return;
    m_shutDown = true;
    m_authTimer.Stop();
    // Engine threads waiting for a box go on, and work posted from now on
    // finds no dialog.
    m_context->Detach();
    if (m_stopSignal) m_stopSignal->Set();
    for (std::thread& worker : m_workers) {
        if (worker.joinable()) worker.join();
    }
    m_workers.clear();
    if (m_initialized && m_exports.Uninitialize != nullptr) m_exports.Uninitialize();
    m_initialized = false;
    m_wndBusy.SetOnUserClose({});
    m_wndBusy.Stop();
    WipeText(m_strAuthorizationResult);
}

}  // namespace restoretool
