// The one walk of the restore engines over a backup, whatever drive the
// source reads it through.
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/FailureLine.h"
#include "core/Log.h"
#include "core/Utils.h"
#include "drives/LocalFolderTraits.h"
#include "engines/restore/RestoreEngine.h"

RestoreSet::~RestoreSet() { ::explicit_bzero(key.data(), key.size()); }

bool CRestoreEngine::IsExcluded(const std::string& remotePath) const {
    for (const std::string& exclude : m_pRestoreProfile->excludes)
        if (EqualsNoCase(exclude, remotePath)) return true;
    return false;
}

void CRestoreEngine::CountFilesBelowRefused(IRestoreSource& source, const std::string& remotePath,
                                            const RestoreSet& set) {
    // Folders still to list, so that no depth of them deepens the stack.
    std::vector<std::string> folders{remotePath};
    int64_t files = 0;
    while (!folders.empty() && !m_bStop) {
        const std::string folder = std::move(folders.back());
        folders.pop_back();
        RestoreEntryList children;
        if (!source.ListFolder(folder, set, children)) continue;
        for (const RestoreEntry& child : children) {
            if (child.directory) folders.push_back(folder + "/" + child.name);
            else if (!source.IsLayoutFile(folder, child, set)) ++files;
        }
    }
    if (files == 0) return;
    LogMessage(eLogError, "Not restored, %lld files below the refused name: %s", static_cast<long long>(files),
               remotePath.c_str());
    CCritSecLock lock(m_status.Lock());
    m_status.Fields().iFilesErrors += static_cast<int32_t>(files);
}

// A folder of the walk whose entries are being walked.
struct CRestoreEngine::WalkFrame {
    std::string remotePath;
    std::string destination;  // below the target
    RestoreSet outer;         // the settings in force around the folder
    RestoreEntryList children;
    size_t next = 0;          // the next child to walk
    // Names a case-folding target takes for one are claimed by the first
    // entry that comes to each.
    bool foldsCase = false;
    // The folder's small files go into the queue one after the other, so
    // that one thread takes a run of them.
    std::vector<BACKUPITEM> files;
    bool ok = true;
};

bool CRestoreEngine::WalkItem(IRestoreSource& source, const std::string& remotePath, const std::string& destFolder,
                              const RestoreEntry& entry, RestoreSet& set, std::vector<BACKUPITEM>* folderFiles) {
    // The folders being walked, deepest last: no depth of the stored tree
    // deepens the thread's stack.
    std::vector<WalkFrame> folders;
    if (!VisitEntry(source, remotePath, destFolder, entry, set, folderFiles, folders)) return false;
    bool result = true;
    while (!folders.empty()) {
        const size_t at = folders.size() - 1;
        WalkFrame& frame = folders[at];
        if (frame.ok && frame.next < frame.children.size()) {
            const RestoreEntry& child = frame.children[frame.next++];
            if (source.IsLayoutFile(frame.remotePath, child, set)) continue;
            const std::string childPath = frame.remotePath + "/" + child.name;
            std::string holder;
            if (frame.foldsCase && !IsExcluded(childPath) &&
                !m_claims.Claim(BelowTarget(frame.destination, source.RestoredName(childPath, child, set)), childPath,
                                &holder)) {
                LeaveOutCaseCollision(childPath, holder);
                continue;
            }
            // May add a folder to walk: frame is not used past this call.
            const std::string destination = frame.destination;
            if (!VisitEntry(source, childPath, destination, child, set,
                            m_bQueuesFolderRuns ? &folders[at].files : nullptr, folders)) {
                LOG_FAILURE_LINE();
                folders[at].ok = false;
            }
            WalkFrame& parent = folders[at];
            if (parent.files.size() >= kRunFiles && !QueueFolderFiles(parent.files)) parent.ok = false;
            continue;
        }
        // The folder is done.
        if (!QueueFolderFiles(frame.files)) frame.ok = false;
        if (set.root != frame.outer.root) {
            set = frame.outer;
            source.Apply(set);
        }
        result = frame.ok;
        folders.pop_back();
        if (!folders.empty() && !result) {
            LOG_FAILURE_LINE();
            folders.back().ok = false;
        }
    }
    return result;
}

bool CRestoreEngine::QueueFolderFiles(std::vector<BACKUPITEM>& files) {
    const bool queued = QueueRestoreFiles(std::move(files));
    files.clear();  // moved from: empty again for the next run
    return queued;
}

bool CRestoreEngine::VisitEntry(IRestoreSource& source, const std::string& remotePath, const std::string& destFolder,
                                const RestoreEntry& entry, RestoreSet& set, std::vector<BACKUPITEM>* folderFiles,
                                std::vector<WalkFrame>& folders) {
    if (!WaitWhilePaused()) return false;
    // What the user left out is never looked at, its name included.
    if (IsExcluded(remotePath)) return true;
    const std::string name = source.RestoredName(remotePath, entry, set);
    if (RefuseUnsafeName(name, remotePath)) {
        if (entry.directory) CountFilesBelowRefused(source, remotePath, set);
        return true;
    }
    const std::string destination = BelowTarget(destFolder, name);

    if (!entry.directory) {
        BACKUPITEM work;
        // Relative to the target: where the target is now is looked up
        // when the file is written.
        work.localPath = destination;
        work.remotePath = remotePath;
        work.directory = false;
        work.size = entry.size;
        work.modifyTime = entry.modifyTime;
        work.action = eActionRestoreFile;
        work.compressed = set.compressed;
        work.hasKey = set.hasKey;
        work.key = set.key;
        work.namesInClear = set.namesInClear;
        if (!folderFiles || work.size > kRunFileSize) return QueueRestoreFile(work);
        folderFiles->push_back(std::move(work));
        return true;
    }

    const bool walksBelowUnmade = source.WalksBelowUnmadeFolders();
    // Nothing is written through what stands in the folder's place.
    if (walksBelowUnmade) MakeTargetFolder(destination, false);
    // A folder holding its own word starts a set nested in this one, with
    // its own settings, in force until the folder is done.
    WalkFrame frame;
    frame.remotePath = remotePath;
    frame.destination = destination;
    frame.outer = set;
    const RestoreSet& outer = frame.outer;
    const auto leaveNestedSet = [&] {
        if (set.root == outer.root) return;
        set = outer;
        source.Apply(set);
    };
    if (remotePath != set.root && CouldHoldSet(remotePath, set.root)) {
        uint32_t word = eBackupAttrMissing;
        if (!source.ReadNestedWord(remotePath, word)) {
            SkipUnreadableSet(remotePath);
            return true;
        }
        if (word != eBackupAttrMissing && !source.EnterNestedSet(remotePath, word, outer, set)) {
            set = outer;
            source.Apply(set);
            return false;
        }
    }
    RestoreEntryList& children = frame.children;
    bool ok = source.ListFolder(remotePath, set, children);
    if (!ok) {
        LOG_FAILURE_LINE();
        if (set.root != outer.root) {
            // Only this nested set is lost; the rest of the restore goes on.
            SkipUnreadableSet(remotePath);
            leaveNestedSet();
            return true;
        }
    }
    if (ok) LeaveOutUnlisted(remotePath, source.LeftOutOfListing());
    if (ok) {
        // Made only once its listing was read: a wrong key or a failed
        // listing leaves nothing behind.
        if (!walksBelowUnmade && !MakeTargetFolder(destination)) {
            leaveNestedSet();
            return true;
        }
        std::set<std::string> files;
        std::vector<std::string> below;
        for (const RestoreEntry& child : children) {
            if (!child.directory) {
                if (!source.IsLayoutFile(remotePath, child, set)) files.insert(child.realname);
                continue;
            }
            std::string childPath = remotePath + "/" + child.name;
            if (!IsExcluded(childPath)) below.push_back(std::move(childPath));
        }
        RemoveLeftoverPartials(destination, files);
        source.ListAhead(std::move(below));
    }
    frame.foldsCase = ok && source.KeepsFoldedNamesApart() && TargetFoldsCase();
    if (frame.foldsCase && !m_claims.Folding()) m_claims.Reset(true);
    // A listing that failed in this very set ends the walk, once the folder is left.
    frame.ok = ok;
    folders.push_back(std::move(frame));
    return true;
}
