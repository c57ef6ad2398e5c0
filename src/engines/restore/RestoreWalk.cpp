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

bool CRestoreEngine::WalkItem(IRestoreSource& source, const std::string& remotePath, const std::string& destFolder,
                              const RestoreEntry& entry, RestoreSet& set, std::vector<BACKUPITEM>* folderFiles) {
    if (!WaitWhilePaused()) return false;
    // What the user left out is never looked at, its name included.
    if (IsExcluded(remotePath)) return true;
    const std::string name = source.RestoredName(remotePath, entry, set);
    if (RefuseUnsafeName(name, remotePath)) return true;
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
    const RestoreSet outer = set;
    const auto leaveNestedSet = [&] {
        if (set.root == outer.root) return;
        set = outer;
        source.Apply(set);
    };
    if (remotePath != set.root) {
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
    RestoreEntryList children;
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
    if (ok) {
        // Made only once its listing was read: a wrong key or a failed
        // listing leaves nothing behind.
        if (!walksBelowUnmade && !MakeTargetFolder(destination)) {
            leaveNestedSet();
            return true;
        }
        std::set<std::string> files;
        std::vector<std::string> folders;
        for (const RestoreEntry& child : children) {
            if (!child.directory) {
                if (!source.IsLayoutFile(remotePath, child, set)) files.insert(child.realname);
                continue;
            }
            std::string childPath = remotePath + "/" + child.name;
            if (!IsExcluded(childPath)) folders.push_back(std::move(childPath));
        }
        RemoveLeftoverPartials(destination, files);
        source.ListAhead(std::move(folders));
    }
    // Names a case-folding target takes for one are claimed by the first
    // entry that comes to each.
    const bool foldsCase = ok && source.KeepsFoldedNamesApart() && TargetFoldsCase();
    if (foldsCase && !m_claims.Folding()) m_claims.Reset(true);
    // The folder's small files go into the queue one after the other, so
    // that one thread takes a run of them.
    std::vector<BACKUPITEM> files;
    const auto queueFiles = [&] {
        const bool queued = QueueRestoreFiles(std::move(files));
        files.clear();  // moved from: empty again for the next run
        return queued;
    };
    for (auto child = children.begin(); ok && child != children.end(); ++child) {
        if (source.IsLayoutFile(remotePath, *child, set)) continue;
        const std::string childPath = remotePath + "/" + child->name;
        std::string holder;
        if (foldsCase && !IsExcluded(childPath) &&
            !m_claims.Claim(BelowTarget(destination, source.RestoredName(childPath, *child, set)), childPath,
                            &holder)) {
            LeaveOutCaseCollision(childPath, holder);
            continue;
        }
        if (!WalkItem(source, childPath, destination, *child, set, m_bQueuesFolderRuns ? &files : nullptr)) {
            LOG_FAILURE_LINE();
            ok = false;
        }
        if (files.size() >= kRunFiles && !queueFiles()) ok = false;
    }
    if (!queueFiles()) ok = false;
    leaveNestedSet();
    return ok;
}
