// The base of the file-system watchers an engine can own: what a continuous
// loop asks of one (the inotify watcher implements it; tests script it).
#pragma once

#include <cstdint>
#include <string>

// What a change says happened to its path.
enum eFilesystemChange : int32_t {
    eFsChangeOther = 0,
    eFsChangeAdded = 1,
    eFsChangeModified = 2,
    eFsChangeRemoved = 3,
    eFsChangeRenamed = 4,  // path is the old full path, newPath the new one
    eFsChangeRescan = 5,   // the watch was re-established: rescan path
};

struct FilesystemChange {
    std::string path;
    std::string newPath;  // renames only
    int32_t action = eFsChangeOther;

    bool operator==(const FilesystemChange&) const = default;
};

class CFilesystemWatcher {
public:
    CFilesystemWatcher() = default;
    virtual ~CFilesystemWatcher() = default;
    CFilesystemWatcher(const CFilesystemWatcher&) = delete;
    CFilesystemWatcher& operator=(const CFilesystemWatcher&) = delete;

    // Watches a folder's tree or one file; rescan asks for a rescan change
    // once the watch is set.
    virtual bool AddDirectory(const std::string& path, bool rescan) = 0;
    virtual bool AddFile(const std::string& path, bool rescan) = 0;
    virtual bool Start() = 0;
    // The oldest queued change; false when there is none.
    virtual bool GetNextChange(FilesystemChange& change) = 0;
    // Stops every watch.
    virtual bool StopMonitoring() = 0;
    // A watched source is gone.
    virtual bool SourceMissing() const = 0;
};
