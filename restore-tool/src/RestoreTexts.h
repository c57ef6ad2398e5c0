// The texts the restore tool exchanges with the library: its configuration,
// the backup list it reads and the restore job it writes. UTF-8 inside the
// tool, UTF-16 at the library's boundary.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace restoretool {

enum eMedia : int { eMediaNone = 0, eMediaLocal = 3, eMediaDropbox = 5, eMediaGoogleDrive = 6, eMediaOneDrive = 7 };
// The "backup.attr" bit of a set whose files are encrypted.
constexpr int kBackupAttrEncrypted = 0x02;
// Every restore the tool starts uses this id.
constexpr char16_t kRestoreId[] = u"6669";

std::u16string ToUtf16(std::string_view utf8);
// Invalid UTF-16 (a lone surrogate) gives what could be read before it.
std::string ToUtf8(const char16_t* text);

// The configuration given to Initialize, with the tool's user name.
std::string BuiltInConfiguration(const std::string& userName);

// The user's settings of the library: "$XDG_CONFIG_HOME/Quillmere/restore-tool.json"
// ("~/.config" when the variable is unset or relative); empty without a home
// folder.
std::string ToolConfigurationPath(const std::function<const char*(const char*)>& getenvFn, const std::string& home);
// The built-in configuration with the members of `fileText` (a JSON object):
// a member it gives replaces the built-in one, the others follow in name
// order. A text that is no object adds nothing.
std::string ToolConfiguration(const std::string& userName, std::string_view fileText);
// The desktop folder the user's folder settings name: XDG_DESKTOP_DIR of
// "$XDG_CONFIG_HOME/user-dirs.dirs" (`userDirsText`, that file's text) with
// "$HOME" at its start replaced by `home`; empty when it names none or no
// absolute path.
std::string DesktopFromUserDirs(std::string_view userDirsText, const std::string& home);

// Whether `configuration` holds what a sign-in of the cloud `media` needs:
// its application id ("DropboxAppKey", "GoogleClientId" or
// "MicrosoftClientId") and "TokenRelayHost", as texts that are not empty.
bool HasSignInSettings(std::string_view configuration, int media);

// "S-1-22-1-<uid>": the library's identity text of a user.
std::string UserSidText(unsigned uid);

// "$XDG_STATE_HOME/Ferrowick/FerrowickRestore.log" ("~/.local/state" when
// the variable is unset or relative); empty without a home folder.
std::string RestoreLogPath(const std::function<const char*(const char*)>& getenvFn, const std::string& home);

// The sets of an "AvailableBackups" document in document order, each with
// its attribute word (0 for a value that is not an integer); `valid` is
// false when the text is no such document.
struct AvailableBackups {
    bool valid = false;
    std::vector<std::pair<std::string, int>> sets;
};
AvailableBackups ParseAvailableBackups(std::string_view text);

// What a restore's Ended status text tells: the run went wrong when files
// could not be restored ("iFilesErrors" above 0), it ended with an error
// ("iLastError") or it stopped before its end ("iProgress" below 100). A
// text that is no such document tells of nothing.
struct RestoreEnd {
    bool failed = false;
    int failedFiles = 0;
    int lastError = 0;  // "iLastError"
    // Something was restored: files ("i64FilesBackedUp") or bytes
    // ("i64TotalProgress").
    bool restoredAny = false;
};
RestoreEnd ReadRestoreEnd(std::string_view statusJson);

// The labels with a mnemonic each ("&" before the first letter no label
// before took), "&" in a text doubled; a label with no free letter gets none.
std::vector<std::string> WithMnemonics(const std::vector<std::string>& labels);
// The letter a label of WithMnemonics marks (lower case), 0 for none.
char MnemonicOf(const std::string& label);

// `text` with "%1" replaced by `value`.
std::string FillIn(std::string text, std::string_view value);

// A sign-in page the tool opens in the browser: https only.
bool IsSignInUrl(std::string_view url);

struct RestoreJobRequest {
    int media = eMediaNone;
    std::string backupName;  // as listed
    int flags = 0;
    std::string sourcePath;  // local sets only
    std::string restoreTo;
    std::string accountName;  // cloud sets only
    std::string authorizationResult;
    std::string wrappedPassphrase;  // encrypted sets only
    std::string userSid;
};
// The restore job JSON; throws std::runtime_error when it cannot be built.
std::string BuildRestoreJob(const RestoreJobRequest& request);

// Overwrites a secret before its memory is given back.
void Wipe(std::string& text);
void Wipe(std::u16string& text);

}  // namespace restoretool
