// The dialog and the restore it runs: asking whether to stop it, and what
// its end tells the user.
#include <filesystem>
#include <string>
#include <vector>

#include <wx/textctrl.h>

#include "QuillmereBackupRestoreDlg.h"
#include "RestoreTexts.h"
#include "StatusCallbacks.h"
#include "StringTable.h"
#include "core/Log.h"

namespace restoretool {

namespace {

// iLastError of a restore that found no room where it wrote, and of one
// whose written files could not be flushed to their disk.
constexpr int kEngineErrorDestinationFull = 107;
constexpr int kEngineErrorCloudFull = 111;
constexpr int kEngineErrorFlush = 105;
// iLastError of a restore whose target could not be written (read-only, no
// permission).
constexpr int kEngineErrorTargetNotWritable = 112;

wxString WxOf(const std::string& utf8) { return wxString::FromUTF8(utf8.data(), utf8.size()); }

}  // namespace

void CQuillmereBackupRestoreDlg::OnBusyClosed() {
    // The user ended the wait: a sign-in or a listing in hand is dropped, a
    // restore is stopped.
    m_authTimer.Stop();
    m_nAuthSession = 0;
    ++m_authGeneration;
    ++m_listGeneration;
    if (m_restoreRunning) AskToStop(false);
}

void CQuillmereBackupRestoreDlg::AskToStop(bool thenClose) {
    if (!m_restoreRunning || m_shutDown) return;
    if (m_stopping) {
        if (thenClose) m_closeWhenEnded = true;
        return;
    }
    // One question at a time: a close while it is open adds none.
    if (m_stopAsked) return;
    m_stopAsked = true;
    const unsigned restore = m_restoreNumber;
    Question(250, [this, restore, thenClose](bool yes) {
        m_stopAsked = false;
        // The restore may have ended while the question was open: the
        // answer is about that one only.
        if (!m_restoreRunning || restore != m_restoreNumber) return;
        if (!yes) {
            // Back, should the user have closed it to ask.
            m_wndBusy.Start(this);
            return;
        }
        // The dialog closes once the restore has ended and said so.
        if (thenClose) m_closeWhenEnded = true;
        StopRestore();
    });
}

void CQuillmereBackupRestoreDlg::RestoreEnded(const std::string& statusJson, std::function<void()> done) {
    const bool closeNow = m_closeWhenEnded;
    if (m_stopSignal) m_stopSignal->Set();
    m_stopSignal.reset();
    m_restoreRunning = false;
    m_closeWhenEnded = false;
    m_wndBusy.Stop();
    m_wndBusy.SetOwnerStaysClosable(false);
    KeepKeys();
    m_edPassphrase->Clear();
    if (m_keyRefused) RemoveEmptySetFolder();
    m_newSetFolder.clear();
    const RestoreEnd end = ReadRestoreEnd(statusJson);
    const bool failed = end.failed || m_restoreErrorShown;
    // A restore that reached its end before the stop did completed.
    const bool cancelled = m_stopping && failed;
    // What the library told of why, where it told it.
    int reason = 0;
    if (m_keyRefused) {
        reason = 257;
    } else if (end.lastError == kEngineErrorDestinationFull || end.lastError == kEngineErrorCloudFull) {
        reason = 258;
    } else if (end.lastError == kEngineErrorFlush) {
        reason = 260;
    } else if (end.lastError == kEngineErrorTargetNotWritable) {
        reason = 261;
    }
    m_restoreErrorShown = false;
    m_keyRefused = false;
    m_stopping = false;
    std::function<void()> closed = [done = std::move(done), context = m_context, closeNow] {
        if (done) done();
        // A close asked for while the restore ran goes on once the box is read.
        if (closeNow) context->Post([](CQuillmereBackupRestoreDlg& dlg) { dlg.Close(); });
    };
    // A box of a restore that did not complete says where what was restored
    // went, and why it did not complete.
    auto told = [&](const std::string& text) {
        std::string all = text;
        if (end.restoredAny || reason != 0) all += "\n";
        if (end.restoredAny) all += "\n" + FillIn(LoadText(256), m_restoreFolder);
        if (reason != 0) all += "\n" + LoadText(reason);
        return WxOf(all);
    };
    if (cancelled) {
        Box(249, BoxIcon::Information, std::move(closed), told(LoadText(249)));
    } else if (end.failedFiles == 1) {
        Box(255, BoxIcon::Warning, std::move(closed), told(LoadText(255)));
    } else if (end.failedFiles > 0) {
        Box(246, BoxIcon::Warning, std::move(closed), told(FillIn(LoadText(246), std::to_string(end.failedFiles))));
    } else if (failed) {
        Box(247, BoxIcon::Warning, std::move(closed), told(LoadText(247)));
    } else {
        Box(245, BoxIcon::Information, std::move(closed));
    }
}

void CQuillmereBackupRestoreDlg::RemoveEmptySetFolder() {
    // A refused pass phrase can leave the set's new folder with nothing in
    // it but folders; anything else in it stays.
    if (m_newSetFolder.empty()) return;
    namespace fs = std::filesystem;
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(m_newSetFolder, error))) return;
    std::vector<fs::path> folders;
    for (fs::recursive_directory_iterator it(m_newSetFolder, error), end; !error && it != end; it.increment(error)) {
        if (!it->is_directory(error) || it->is_symlink(error)) return;
        folders.push_back(it->path());
    }
    if (error) return;
    // Deepest first; fs::remove takes only an empty folder.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) fs::remove(*it, error);
    fs::remove(m_newSetFolder, error);
    LogMessage(eLogInfo, "Removed the empty folder the refused restore left: %s", m_newSetFolder.c_str());
}

}  // namespace restoretool
