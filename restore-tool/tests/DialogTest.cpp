/*
 * Drives the restore dialog over the fake library and checks both what its controls show and what
 * reached the library. A typical case opens the dialog, has a scripted text listed, clicks an item
 * and presses Go. The answers arrive through the event loop, so a case pumps events until the fake
 * or the recorded boxes show the result, and asserts only then. Results, picks and answers have to
 * be scripted before the step that consumes them. Expected job texts are compared character by
 * character, so member order and escaping count too.
 */
#include <filesystem>
#include <unistd.h>

#include <cstdlib>

#include <wx/weakref.h>

#include <wx/stattext.h>

#include "DialogFixture.h"
#include "support/TempDir.h"
#include "RestoreTexts.h"
#include "RestoreToolApp.h"
#include "StringTable.h"
#include "WxTestSupport.h"
#include "platform/KnownFolders.h"

namespace restoretool::testing {
namespace {

// Decodes the table's UTF-8 explicitly, so that expected texts with umlauts do not depend on the
// encoding of the test's locale.
wxString Text(int id) { return wxString::FromUTF8(LoadText(id)); }

// The job carries this as "usersid". It is built at run time because the user running the tests
// varies: uid 1000 gives "S-1-22-1-1000".
std::string Sid() { return "S-1-22-1-" + std::to_string(::getuid()); }

// The writer escapes every "/".
std::string Slashed(const std::string& text) {
    std::string out;
    for (const char c : text) {
        // "/b/Set1" becomes "\/b\/Set1". Quotes and backslashes pass through as they are, so this
        // suits only texts without them.
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

TEST_F(DialogTest, StartsWithTheGoButtonAndAMaskedDisabledPassPhrase) {
    Open();
    EXPECT_EQ(fake->Get(&FakeLibrary::configuration), ToolConfiguration("tester@example.com", kSettings));
    // The library hands this pointer back with each status callback, so it must be the dialog's
    // own context.
    EXPECT_EQ(fake->Get(&FakeLibrary::context), static_cast<void*>(dlg->Context()));

    wxTextCtrl* passphrase = Edit(IDC_PASSPHRASE);
    EXPECT_TRUE(passphrase->HasFlag(wxTE_PASSWORD));
    EXPECT_FALSE(passphrase->IsEnabled());
    // IsThisEnabled reads the control's own state, while IsEnabled is also false when a parent
    // window is disabled.
    EXPECT_FALSE(Control(IDC_GO)->IsThisEnabled());
    EXPECT_FALSE(Control(IDC_OK)->IsShown());
    EXPECT_FALSE(Control(IDC_OK)->IsThisEnabled());
    EXPECT_FALSE(Control(IDC_CANCEL)->IsShown());
    EXPECT_EQ(dlg->GetTitle(), "Quillmere Backup Restore Tool");
    EXPECT_EQ(Control(IDC_ACCOUNT_LABEL)->GetLabel(), "Account / Source path");
    EXPECT_EQ(Control(IDC_GO)->GetBackgroundColour(), GoButtonColour());
    EXPECT_EQ(dlg->RestoreTo(), wxString::FromUTF8(m_desktop));
    EXPECT_EQ(Edit(IDC_RESTORE_TO_FIELD)->GetValue(), wxString::FromUTF8(m_desktop));
    EXPECT_EQ(Control(IDC_ACCOUNT)->GetToolTipText(), Text(228));
    EXPECT_EQ(Control(IDC_BACKUP_LIST)->GetToolTipText(), Text(218));
    EXPECT_EQ(dlg->Media(), 0);

    // No pick is queued, which counts as cancelling. The type still changes, with its label,
    // tooltip and hint, but nothing is listed and no box appears.
    Choose(3);  // the picker is cancelled
    EXPECT_EQ(dlg->Media(), eMediaLocal);
    EXPECT_EQ(Control(IDC_ACCOUNT)->GetToolTipText(), Text(240));
    EXPECT_EQ(Control(IDC_ACCOUNT_LABEL)->GetLabel(), Text(214));
    EXPECT_EQ(Edit(IDC_ACCOUNT)->GetValue(), Text(230));
    ASSERT_EQ(services.pickerCalls.size(), 1u);
    EXPECT_EQ(services.pickerCalls[0].first, Text(234));
    EXPECT_EQ(fake->Get(&FakeLibrary::listCalls).size(), 0u);
    EXPECT_TRUE(services.boxes.empty());

    Close();
    EXPECT_EQ(fake->Get(&FakeLibrary::uninitializeCalls), 1);
}

TEST_F(DialogTest, RestoresToTheDesktopTheUsersFolderSettingsNameAndOnlyToAFolderThatExists) {
    struct Case {
        const char* name;
        const char* userDirs;  // null: no file
        std::vector<const char*> folders;  // under the home folder
        const char* restoreTo;             // under the home folder
    };
    // The cases walk down the order of choice: the folder named in the settings, the Desktop,
    // Documents, and last the home folder. A folder that does not exist is passed over, so with
    // "Escritorio" named and only "Documents" created, the result is "Documents".
    const Case cases[] = {
        {"a German desktop", "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n",
         {"Schreibtisch", "Desktop"}, "Schreibtisch"},
        {"an absolute path", "XDG_DESKTOP_DIR=\"@/Bureau\"\n", {"Bureau", "Desktop"}, "Bureau"},
        {"a named desktop that is not there", "XDG_DESKTOP_DIR=\"$HOME/Escritorio\"\n", {"Desktop"}, "Desktop"},
        {"no settings file", nullptr, {"Desktop"}, "Desktop"},
        {"neither desktop", "XDG_DESKTOP_DIR=\"$HOME/Escritorio\"\n", {"Documents"}, "Documents"},
        {"nothing but the home folder", nullptr, {}, ""},
    };
    const std::string home = m_root + "/users/someone";
    const char* oldHome = std::getenv("HOME");
    // Copied before HOME is changed, because setenv may invalidate the pointer that getenv
    // returned.
    const std::string savedHome = oldHome != nullptr ? oldHome : "";
    ::setenv("HOME", home.c_str(), 1);
    // Both fallbacks point into the temporary home, so the real user's folders cannot decide a
    // case.
    platform::SetKnownFolderOverride(platform::kFolderDesktop, home + "/Desktop");
    platform::SetKnownFolderOverride(platform::kFolderPersonal, home + "/Documents");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty home; a "Desktop" left by the case before would hide the
        // fallback to "Documents".
        std::filesystem::remove_all(home);
        std::filesystem::create_directories(home);
        for (const char* folder : c.folders) std::filesystem::create_directories(home + "/" + folder);
        std::filesystem::remove(m_root + "/config/user-dirs.dirs");
        if (c.userDirs != nullptr) {
            std::string text = c.userDirs;
            const size_t at = text.find('@');
            // "@" stands for the home path, which is known only at run time. It gives the case an
            // absolute path instead of one that starts with $HOME.
            if (at != std::string::npos) text.replace(at, 1, home);
            testsupport::WriteFile(m_root + "/config/user-dirs.dirs", text);
        }
        Open();
        // An empty `restoreTo` means the home folder itself, without a trailing slash.
        const std::string expected = *c.restoreTo ? home + "/" + c.restoreTo : home;
        EXPECT_EQ(dlg->RestoreTo(), wxString::FromUTF8(expected));
        EXPECT_EQ(Edit(IDC_RESTORE_TO_FIELD)->GetValue(), wxString::FromUTF8(expected));
        Close();
    }
    ::setenv("HOME", savedHome.c_str(), 1);
}

TEST(UserFolders, TheDesktopLineOfTheUsersFolderSettings) {
    // Leading blanks, a carriage return and an escaped quote are accepted, and other keys are
    // skipped. A path that is neither absolute nor under $HOME gives an empty result, as does a
    // commented-out line.
    const std::pair<const char*, const char*> cases[] = {
        {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"", "/h/Schreibtisch"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/D\"\n  XDG_DESKTOP_DIR=\"$HOME/Área de Trabalho\"\r\n", "/h/Área de Trabalho"},
        {"XDG_DESKTOP_DIR=\"/srv/desk\"", "/srv/desk"},
        {"XDG_DESKTOP_DIR=\"$HOME\"", "/h"},
        {"XDG_DESKTOP_DIR=\"$HOME/a\\\"b\"", "/h/a\"b"},
        {"XDG_DESKTOP_DIR=relative", ""},
        {"XDG_DESKTOP_DIR=\"relative\"", ""},
        {"# XDG_DESKTOP_DIR=\"$HOME/x\"", ""},
        {"", ""},
    };
    for (const auto& [text, path] : cases) EXPECT_EQ(DesktopFromUserDirs(text, "/h"), path) << text;
}

TEST_F(DialogTest, TheLocaleChoosesTheLanguageAndIsLogged) {
    ::setenv("LANGUAGE", "de_AT:en", 1);
    Open();
    ::unsetenv("LANGUAGE");
    // The title is still German although LANGUAGE is unset again: the choice is made while the
    // dialog opens. The expected text names its language outright, so it does not rest on the
    // current one.
    EXPECT_EQ(dlg->GetTitle(), wxString::FromUTF8(LoadText(eLangGerman, 202)));
    // GetLabelText drops the mnemonic marks that GetLabel would keep.
    EXPECT_EQ(static_cast<wxStaticText*>(Control(IDC_PASSPHRASE_LABEL))->GetLabelText(), wxString::FromUTF8(LoadText(eLangGerman, 206)));
    // The service names stay; "Local" is said in the language.
    auto* types = static_cast<wxChoice*>(Control(IDC_BACKUP_TYPE));
    EXPECT_EQ(types->GetString(0), "Dropbox");
    EXPECT_EQ(types->GetString(3), "Lokal");
    const std::string log = LogText();
    EXPECT_NE(log.find("| ------------------------------------------\r\n"), std::string::npos) << log;
    // Of the list "de_AT:en" only the first entry is logged.
    EXPECT_NE(log.find("| UI languages de_AT\r\n"), std::string::npos) << log;
}

TEST_F(DialogTest, AFailingInitializeShowsBox209AndEndsWithCodeZero) {
    fake->initializeResult = eSdkServerStartFailed;
    DialogOptions options;
    EXPECT_EQ(RunRestoreTool(FakeLibrary::Exports(), services, options), 0);
    EXPECT_EQ(services.boxes, (std::vector<RecordedBox>{{209, BoxIcon::Error, 202, true}}));
    // A library that failed to initialize must not be uninitialized.
    EXPECT_EQ(fake->Get(&FakeLibrary::uninitializeCalls), 0);
    // wxWidgets deletes top-level windows from the event loop, so pending deletions get their turn
    // before the check that nothing is left showing.
    PumpUntilIdle();
    for (wxWindow* window : wxTopLevelWindows) EXPECT_FALSE(window->IsShown());
}

// One scripted listing and its outcome. Without a `text` the fake hands out a null pointer, which
// differs from an empty text; a non-zero `result` makes the listing fail. An empty `expected`
// means that the box for no backups must appear.
struct ListCase {
    const char* name;
    std::optional<std::string> text;
    int result;
    std::vector<std::pair<std::string, int>> expected;  // listed, with flags
    bool logsInvalid;
};

class BackupListTest : public DialogTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(BackupListTest, FillsTheListOrSaysNoBackupsWereFound) {
    const ListCase& c = GetParam();
    Open();
    const std::string folder = m_root + "/backups";
    ListLocal(folder, c.text, c.result);

    const auto calls = fake->Get(&FakeLibrary::listCalls);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].media, eMediaLocal);
    EXPECT_EQ(calls[0].localPath, folder);
    EXPECT_EQ(dlg->SourcePath(), wxString::FromUTF8(folder));
    EXPECT_EQ(Edit(IDC_ACCOUNT)->GetValue(), wxString::FromUTF8(folder));

    std::vector<wxString> names;
    for (const auto& [name, flags] : c.expected) {
        names.push_back(wxString::FromUTF8(name));
        const auto it = dlg->BackupFlags().find(wxString::FromUTF8(name));
        // An assertion that ends the case, since the next line dereferences the iterator.
        ASSERT_NE(it, dlg->BackupFlags().end()) << name;
        EXPECT_EQ(it->second, flags) << name;
    }
    // Compares the order as well as the names; the size check below then rules out flags kept for
    // sets that are not listed.
    EXPECT_EQ(ListedItems(), names);
    EXPECT_EQ(dlg->BackupFlags().size(), c.expected.size());
    // An empty list, an unreadable text and a failed listing all end in the same box; only the log
    // tells them apart.
    if (c.expected.empty()) {
        EXPECT_EQ(services.boxes, (std::vector<RecordedBox>{{242, BoxIcon::Warning, 202, true}}));
    } else {
        EXPECT_TRUE(services.boxes.empty());
    }
    // The log repeats the text as received, so a null text leaves nothing after "Invalid JSON ".
    // The failed listing has a null text too but must not log this line, because its result
    // already decides the outcome.
    const std::string invalidLine = "| Invalid JSON " + c.text.value_or("") + "\r\n";
    EXPECT_EQ(LogText().find(invalidLine) != std::string::npos, c.logsInvalid) << LogText();
    EXPECT_TRUE(dlg->IsEnabled());
}

// Elements that are not objects are skipped, and an array is not searched for nested sets. Members
// of one object are listed by name, so {"b":4,"a":1} gives a, then b. A flag that is not an
// integer counts as 0: "2", 2.5, true and {} do, while 7 stays 7. The names become part of the
// test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Texts, BackupListTest,
    ::testing::Values(
        ListCase{"Valid", R"({"AvailableBackups":[{"Set1":1},{"Säte 2":3}]})", 0, {{"Set1", 1}, {"Säte 2", 3}}, false},
        ListCase{"NonObjectElements", R"({"AvailableBackups":[1,"Set9",{"Set1":2},[{"Nested":1}],null]})", 0,
                 {{"Set1", 2}}, false},
        ListCase{"MembersInNameOrder", R"({"AvailableBackups":[{"b":4,"a":1}]})", 0, {{"a", 1}, {"b", 4}}, false},
        ListCase{"NonIntegerFlags", R"({"AvailableBackups":[{"A":"2","B":2.5,"C":true,"D":{},"E":7}]})", 0,
                 {{"A", 0}, {"B", 0}, {"C", 0}, {"D", 0}, {"E", 7}}, false},
        ListCase{"EmptyList", R"({"AvailableBackups":[]})", 0, {}, false},
        ListCase{"InvalidJson", R"({"AvailableBackups":[{"Set1":1})", 0, {}, true},
        ListCase{"NotTheDocument", R"({"Backups":[{"Set1":1}]})", 0, {}, true},
        ListCase{"ArrayRoot", R"([{"Set1":1}])", 0, {}, true},
        ListCase{"NullText", std::nullopt, 0, {}, true},
        ListCase{"EmptyText", "", 0, {}, true},
        ListCase{"FailedListing", std::nullopt, eSdkListingFailed, {}, false}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

TEST_F(DialogTest, AClickEnablesGoAndThePassPhraseOnlyForAnEncryptedSet) {
    Open();
    // The flags differ in the bit of value 2: 3 is 2+1 and has it, 5 is 4+1 and lacks it. Only the
    // set that has it opens the pass phrase field.
    ListLocal(m_root + "/b", R"({"AvailableBackups":[{"Plain":5},{"Secret":3}]})");
    EXPECT_FALSE(Control(IDC_GO)->IsThisEnabled());

    ClickItem(IndexOf("Secret"));
    EXPECT_EQ(dlg->SelectedBackup(), "Secret");
    EXPECT_TRUE(Control(IDC_GO)->IsThisEnabled());
    EXPECT_TRUE(Control(IDC_OK)->IsThisEnabled());
    EXPECT_TRUE(Control(IDC_PASSPHRASE)->IsThisEnabled());

    ClickItem(IndexOf("Plain"));
    EXPECT_EQ(dlg->SelectedBackup(), "Plain");
    EXPECT_FALSE(Control(IDC_PASSPHRASE)->IsThisEnabled());

    ClickItem(-1);  // outside every item
    EXPECT_EQ(dlg->SelectedBackup(), "Plain");

    // A refresh leaves the choice as it was until the next click.
    ClickItem(IndexOf("Secret"));
    ListLocal(m_root + "/other", R"({"AvailableBackups":[{"Another":0}]})");
    EXPECT_EQ(dlg->SelectedBackup(), "Secret");
    EXPECT_TRUE(Control(IDC_GO)->IsThisEnabled());
    EXPECT_TRUE(Control(IDC_PASSPHRASE)->IsThisEnabled());
    EXPECT_EQ(ListedItems(), std::vector<wxString>{"Another"});
}

// `set` is pasted unescaped into both the listing and the expected job, so it must not contain
// characters that JSON escapes.
struct LocalGoCase {
    const char* name;
    std::string folder;     // under the test's root
    std::string set;
    std::string restoreTo;  // under the root; empty keeps the Desktop
};

class LocalGoTest : public DialogTest, public ::testing::WithParamInterface<LocalGoCase> {};

TEST_P(LocalGoTest, SendsTheRestoreJobOfTheChosenSet) {
    const LocalGoCase& c = GetParam();
    Open();
    const std::string folder = m_root + c.folder;
    ListLocal(folder, R"({"AvailableBackups":[{")" + c.set + R"(":1}]})");
    std::string restoreTo = m_desktop;
    if (!c.restoreTo.empty()) {
        restoreTo = m_root + c.restoreTo;
        // Queued before the press, because a picker with no pick left counts as cancelled.
        services.picks.push_back(Picked(restoreTo));
        Press(IDC_RESTORE_TO);
        EXPECT_EQ(dlg->RestoreTo(), wxString::FromUTF8(restoreTo));
        EXPECT_EQ(Edit(IDC_RESTORE_TO_FIELD)->GetValue(), wxString::FromUTF8(restoreTo));
        // The picker opens at the restore folder in force before the pick, which is still the
        // Desktop.
        EXPECT_EQ(services.pickerCalls.back(), std::make_pair(Text(227), wxString::FromUTF8(m_desktop)));
    }
    ClickItem(0);
    Press(IDC_GO);
    ASSERT_TRUE(PumpUntil([&] { return fake->Get(&FakeLibrary::jobs).size() == 1; }));
    // The second job must equal the first, so nothing may be left over from the job before it.
    Press(IDC_GO);  // a second restore of the same set
    ASSERT_TRUE(PumpUntil([&] { return fake->Get(&FakeLibrary::jobs).size() == 2; }));
    PumpUntilIdle();

    // The set name gets a leading slash, so "Set1" is sent as "\/Set1". A local job names its
    // folder as the source location and carries no account.
    const std::string expected = R"({"destination":{"location":")" + Slashed(restoreTo) +
                                 R"("},"id":"6669","source":{"attr":[{"key":"\/)" + c.set +
                                 R"(","value":1}],"item":["\/)" + c.set + R"("],"location":")" + Slashed(folder) +
                                 R"(","media":3},"usersid":")" + Sid() + R"("})";
    const auto jobs = fake->Get(&FakeLibrary::jobs);
    for (const auto& [id, json] : jobs) {
        EXPECT_EQ(id, "6669");
        EXPECT_EQ(json, expected);
    }
    EXPECT_TRUE(fake->Get(&FakeLibrary::passphrases).empty());
    EXPECT_TRUE(services.boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Folders, LocalGoTest,
    ::testing::Values(LocalGoCase{"Ascii", "/backups", "Set1", ""},
                      LocalGoCase{"NonAscii", "/Sicherung ü", "Sätze 日本", "/Wiederherstellung ü 日本"}),
    [](const ::testing::TestParamInfo<LocalGoCase>& info) { return std::string(info.param.name); });

TEST_F(DialogTest, GoOnAnEncryptedCloudSetSendsTheAccountAndTheWrappedPassPhrase) {
    Open();
    SignInAndList(R"({"AvailableBackups":[{"/Quillmere/Enc":3}]})");
    ClickItem(0);
    // ChangeValue sends no text event, so the dialog has to read the field itself when Go is
    // pressed.
    Edit(IDC_PASSPHRASE)->ChangeValue("correct horse");
    Press(IDC_GO);
    ASSERT_TRUE(PumpUntil([&] { return fake->Get(&FakeLibrary::jobs).size() == 1; }));
    PumpUntilIdle();

    EXPECT_EQ(fake->Get(&FakeLibrary::passphrases), std::vector<std::string>{"correct horse"});
    // Unlike a local job, this one has the account and its authorization under "destination" and
    // no source location. The set name already begins with a slash and gets no second one. The
    // pass phrase appears only as the library wrapped it.
    EXPECT_EQ(fake->Get(&FakeLibrary::jobs)[0].second,
              R"({"destination":{"accountname":"user@example.com","authorizationresult":"refresh-token-secret",)"
              R"("location":")" + Slashed(m_desktop) +
                  R"("},"id":"6669","source":{"attr":[{"key":"\/Quillmere\/Enc","value":3}],)"
                  R"("item":["\/Quillmere\/Enc"],"media":5,"passphrase":[{"key":"\/Quillmere\/Enc",)"
              R"("value":"wrapped:correct horse"}]},"usersid":")" + Sid() + R"("})");
    EXPECT_TRUE(services.boxes.empty());
    // The engine's notifications take the busy window over.
    ASSERT_NE(dlg->Busy().Popup(), nullptr);
    EXPECT_EQ(dlg->Busy().Text(), Text(215));

    const std::string log = LogText();
    // Neither the typed pass phrase nor the account's token may reach the log, though both took
    // part in this job.
    EXPECT_EQ(log.find("correct horse"), std::string::npos);
    EXPECT_EQ(log.find("refresh-token-secret"), std::string::npos);
}

TEST_F(DialogTest, AnEmptyPassPhraseWarnsAndCreatesNoJob) {
    Open();
    ListLocal(m_root + "/b", R"({"AvailableBackups":[{"Enc":2}]})");
    ClickItem(0);
    Press(IDC_GO);
    ASSERT_TRUE(PumpUntil([&] { return !services.boxes.empty(); }));
    // Waiting on past the first box gives a second one time to appear, which the exact comparison
    // would then catch.
    WaitUntilNotBusy();
    // One box: the library is not asked to wrap an empty pass phrase.
    EXPECT_EQ(services.boxes, (std::vector<RecordedBox>{{229, BoxIcon::Warning, 202, true}}));
    EXPECT_TRUE(fake->Get(&FakeLibrary::passphrases).empty());
    EXPECT_TRUE(fake->Get(&FakeLibrary::jobs).empty());
    EXPECT_TRUE(dlg->IsEnabled());
}

TEST_F(DialogTest, ARefusedJobShowsBox236) {
    // The fake reads this at each call, so it only has to be set before Go.
    fake->createResult = eSdkEngineInitFailed;
    Open();
    ListLocal(m_root + "/b", R"({"AvailableBackups":[{"Set1":0}]})");
    ClickItem(0);
    Press(IDC_GO);
    ASSERT_TRUE(PumpUntil([&] { return !services.boxes.empty(); }));
    WaitUntilNotBusy();
    EXPECT_EQ(services.boxes, (std::vector<RecordedBox>{{236, BoxIcon::Error, 202, true}}));
    // The fake records a job before it refuses it, so 1 means a single attempt without a retry.
    EXPECT_EQ(fake->Get(&FakeLibrary::jobs).size(), 1u);
    EXPECT_TRUE(dlg->IsEnabled());
}

TEST_F(DialogTest, AStopAskedForWhileTheLibraryRefusesTheJobEndsWithTheRefusal) {
    // Any non-zero result refuses the job. The fake then counts no restore as running, so no Ended
    // status will come and the refusal alone has to finish the closing.
    fake->createResult = 26;
    Open();
    ListLocal(m_root + "/b", R"({"AvailableBackups":[{"Set1":0}]})");
    ClickItem(0);
    Press(IDC_GO);
    // Closed before the library has answered: the tool asks, then waits.
    services.answers = {true};
    // Becomes null when the window is destroyed, whereas the plain `dlg` pointer would dangle
    // unnoticed.
    wxWeakRef<wxWindow> open(dlg);
    dlg->Close();
    EXPECT_EQ(services.questions, std::vector<int>{250});
    ASSERT_TRUE(PumpUntil([&] { return !open; }));
    // The dialog has destroyed itself, so the pointer is cleared before anything else can use it.
    dlg = nullptr;
    EXPECT_EQ(services.BoxIds(), std::vector<int>{236});
    EXPECT_EQ(fake->Get(&FakeLibrary::uninitializeCalls), 1);
}

TEST_F(DialogTest, APickedItemWithoutAPathShowsBox217) {
    Open();
    FolderPick noPath;
    noPath.outcome = FolderPick::NoPath;
    // One pick for each picker: the first answers the choice of Local, the second the restore
    // folder button.
    services.picks = {noPath, noPath};
    Choose(3);
    Press(IDC_RESTORE_TO);
    EXPECT_EQ(services.BoxIds(), (std::vector<int>{217, 217}));
    EXPECT_TRUE(fake->Get(&FakeLibrary::listCalls).empty());
    // A pick without a path leaves the earlier restore folder in place.
    EXPECT_EQ(dlg->RestoreTo(), wxString::FromUTF8(m_desktop));
}

}  // namespace
}  // namespace restoretool::testing
