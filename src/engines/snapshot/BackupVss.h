// An engine's snapshot context. This system makes no point-in-time copies:
// a "snapshot" records the mount that holds a source, and every file inside
// it is the live file at the same path. The context serves the engine's
// snapshot functions (SnapshotFunctions.h): sizes, times, attributes,
// opens and listings, never following a symbolic link and never opening a
// FIFO, socket or device file (which could block forever).
//
// The lock guards the snapshot list, the requested process and its token
// only. File operations look their snapshot up under it and then do their
// work without it, so that several threads read at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/EngineServices.h"
#include "core/MountTable.h"
#include "engines/snapshot/FileAttributeData.h"
#include "engines/snapshot/LocalDirItem.h"
#include "engines/snapshot/VssSnapshot.h"
#include "platform/CritSec.h"
#include "platform/Token.h"

class CBackupVss {
public:
    CBackupVss();
    ~CBackupVss();
    CBackupVss(const CBackupVss&) = delete;
    CBackupVss& operator=(const CBackupVss&) = delete;

    // Records the mount holding an absolute path, once per mount; true when
    // the mount is (now) in the list. False for a relative path or one that
    // no mount holds.
    bool CreateSnapshot(const std::string& path);
    // Empties the list; always true.
    bool DeleteSnapshots();

    // Size of a regular file; a folder, link, special or missing file stores
    // 0 and answers false (logged).
    bool SendFileSize(const std::string& path, int64_t* size);
    // Attributes, times and size, the path itself when it is a link.
    bool GetFileAttributesEx(const std::string& path, FILEATTRIBUTEDATA* data);
    // The last-write time of a regular file as both times; false for folders.
    bool GetFileTime(const std::string& path, int64_t* creationTime, int64_t* lastWriteTime);
    // Closes *handle when one is given, then opens a regular file or a
    // folder for reading; the new handle (kNoSnapshotFile on failure) is
    // stored whatever the outcome. errno tells why an open failed.
    bool OpenFileHandle(const std::string& path, SnapshotFileHandle* handle);
    // Appends the entries of a folder, sorted by name; links are skipped
    // ("Reparse point skipped: ..."), special files too. A folder that
    // cannot be opened or read to its end (missing, a link, no access)
    // appends nothing and answers false with errno set, as does a path no
    // snapshot holds.
    bool EnumerateDirectory(const std::string& folder, std::vector<LOCALDIRITEM>* list);

    // The process whose user the engine works for; its token is read here,
    // once, while that process is known to be the user's.
    void SetProcessId(pid_t pid);
    pid_t ProcessId() const;
    std::optional<platform::CUserToken> UserToken() const;

    // The path inside the snapshot that holds path (the path itself); false
    // when there is none.
    bool SnapshotPath(const std::string& path, std::string* inside) const;
    size_t SnapshotCount() const;
    std::vector<VSSSNAPSHOT> Snapshots() const;

    // Test hook: where the mount points come from (default: the kernel's
    // table of this process).
    void SetMountPointSource(std::function<std::vector<MOUNTENTRY>()> source);

private:
    const VSSSNAPSHOT* FindSnapshot(const std::string& path) const;

    // Guards m_snapshots, the process and token, m_toldLiveFiles and the mount
    // source; a leaf, taken after a snapshot stream's lock (an open).
    mutable CCritSec m_lock;
    std::vector<std::unique_ptr<VSSSNAPSHOT>> m_snapshots;
    pid_t m_requestedPid = 0;
    std::optional<platform::CUserToken> m_userToken;
    bool m_toldLiveFiles = false;
    std::function<std::vector<MOUNTENTRY>()> m_mountPoints;
};
