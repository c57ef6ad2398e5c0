#include "DialogFixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <atomic>

#include <wx/thread.h>

#include "StringTable.h"
#include "WxTestSupport.h"
#include "core/Log.h"
#include "support/TempDir.h"
#include "platform/KnownFolders.h"
#include "platform/Text.h"

namespace restoretool::testing {

void PrintTo(const RecordedBox& box, std::ostream* os) {
    *os << "{" << box.textId << ", icon " << static_cast<int>(box.icon) << ", caption " << box.captionId
        << (box.onMainThread ? ", main" : ", other thread") << "}";
}

void RecordingServices::ShowMessage(wxWindow*, int textId, BoxIcon icon, int captionId, const wxString& text) {
    boxes.push_back({textId, icon, captionId, wxIsMainThread()});
    boxTexts.push_back(text);
    if (whileShown) whileShown(textId);
}

bool RecordingServices::Ask(wxWindow*, int textId, int) {
    questions.push_back(textId);
    if (whileAsked) whileAsked(textId);
    if (answers.empty()) return false;
    const bool yes = answers.front();
    answers.pop_front();
    return yes;
}

FolderPick RecordingServices::PickFolder(wxWindow*, const wxString& title, const wxString& startFolder) {
    pickerCalls.emplace_back(title, startFolder);
    if (picks.empty()) return {};
    FolderPick pick = picks.front();
    picks.pop_front();
    return pick;
}

bool RecordingServices::OpenBrowser(const wxString& url) {
    openedUrls.push_back(url);
    return browserStarts;
}

std::vector<int> RecordingServices::BoxIds() const {
    std::vector<int> ids;
    for (const RecordedBox& box : boxes) ids.push_back(box.textId);
    return ids;
}

FolderPick Picked(const std::string& utf8Path) {
    FolderPick pick;
    pick.outcome = FolderPick::Picked;
    pick.path = wxString::FromUTF8(utf8Path);
    return pick;
}

void DialogTest::SetUp() {
    char pattern[] = "/tmp/restore-dialog-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    m_root = pattern;
    m_desktop = m_root + "/home/Desktop";
    std::filesystem::create_directories(m_desktop);
    platform::SetKnownFolderOverride(platform::kFolderDesktop, m_desktop);
    platform::SetKnownFolderOverride(platform::kFolderPersonal, m_root + "/home/Documents");
    ::setenv("XDG_STATE_HOME", (m_root + "/state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (m_root + "/config").c_str(), 1);
    std::filesystem::create_directories(m_root + "/config/Quillmere");
    testsupport::WriteFile(SettingsPath(), kSettings);
    ResetLogForTesting();
    fake = std::make_unique<FakeLibrary>();
}

void DialogTest::TearDown() {
    Close();
    PumpUntilIdle();
    ResetLogForTesting();
    SetCurrentLanguage(eLangDefault);
    ::unsetenv("XDG_STATE_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    platform::ClearKnownFolderOverrides();
    if (fake) {
        EXPECT_EQ(fake->Get(&FakeLibrary::outstandingTexts), 0) << "texts not freed";
    }
    fake.reset();
    std::error_code ignored;
    std::filesystem::remove_all(m_root, ignored);
}

void DialogTest::Open() { Open(FakeLibrary::Exports()); }

void DialogTest::Open(const BackupExports& exports) {
    DialogOptions options;
    options.userName = "tester@example.com";
    options.pollMilliseconds = 3600 * 1000;  // polls come from the tests
    dlg = new CQuillmereBackupRestoreDlg(exports, services, options);
    ASSERT_TRUE(dlg->OnInitDialog());
    dlg->Show();
    PumpUntilIdle();
}

void DialogTest::Close() {
    if (dlg == nullptr) return;
    // Forced: a restore a case left running is not asked about.
    dlg->Close(true);
    dlg = nullptr;
    PumpUntilIdle();
}

std::vector<wxString> DialogTest::ListedItems() const {
    std::vector<wxString> items;
    for (long i = 0; i < List()->GetItemCount(); ++i) items.push_back(List()->GetItemText(i));
    return items;
}

void DialogTest::Choose(int index) {
    auto* choice = static_cast<wxChoice*>(Control(IDC_BACKUP_TYPE));
    choice->SetSelection(index);
    wxCommandEvent event(wxEVT_CHOICE, IDC_BACKUP_TYPE);
    event.SetInt(index);
    event.SetEventObject(choice);
    choice->ProcessWindowEvent(event);
}

void DialogTest::Press(int id) {
    wxWindow* button = Control(id);
    wxCommandEvent event(wxEVT_BUTTON, id);
    event.SetEventObject(button);
    button->ProcessWindowEvent(event);
}

void DialogTest::ClickItem(long index) {
    wxListEvent event(wxEVT_LIST_ITEM_SELECTED, IDC_BACKUP_LIST);
    event.m_itemIndex = index;
    event.SetEventObject(List());
    List()->ProcessWindowEvent(event);
}

void DialogTest::Poll(int session) {
    wxTimer timer;
    timer.SetOwner(dlg, session);
    wxTimerEvent event(timer);
    dlg->ProcessWindowEvent(event);
}

void DialogTest::WaitUntilNotBusy() {
    ASSERT_TRUE(PumpUntil([&] { return dlg->Busy().Popup() == nullptr; }));
    PumpUntilIdle();
}

void DialogTest::ListLocal(const std::string& folder, const std::optional<std::string>& listText, int listResult) {
    {
        std::lock_guard<std::mutex> guard(fake->lock);
        fake->listText = listText;
        fake->listResult = listResult;
    }
    services.picks.push_back(Picked(folder));
    Choose(3);
    WaitUntilNotBusy();
}

void DialogTest::SignInAndList(const std::string& listText) {
    {
        std::lock_guard<std::mutex> guard(fake->lock);
        fake->signIns[5] = {7, "https://auth.example/authorize?session=7"};
        fake->pollAnswers[7] = {0};
        fake->listText = listText;
    }
    Choose(0);
    ASSERT_TRUE(PumpUntil([&] { return dlg->AuthTimer().IsRunning(); }));
    Poll(7);
    WaitUntilNotBusy();
}

bool DialogTest::FromEngine(const std::function<void()>& call) {
    std::atomic<bool> returned{false};
    std::thread engine([&] {
        call();
        returned = true;
    });
    const bool inTime = PumpUntil([&] { return returned.load(); });
    engine.join();
    return inTime;
}

long DialogTest::IndexOf(const wxString& item) const { return List()->FindItem(-1, item); }

std::string DialogTest::LogText() const {
    std::ifstream in(m_root + "/state/Ferrowick/FerrowickRestore.log", std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string utf8;
    platform::Utf16ToUtf8(platform::LeBytesToUtf16(bytes.str()), utf8);
    return utf8;
}

}  // namespace restoretool::testing
