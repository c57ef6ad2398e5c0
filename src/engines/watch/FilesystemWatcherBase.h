// The base of the file-system watchers an engine can own.
#pragma once

class CFilesystemWatcher {
public:
    CFilesystemWatcher() = default;
    virtual ~CFilesystemWatcher() = default;
    CFilesystemWatcher(const CFilesystemWatcher&) = delete;
    CFilesystemWatcher& operator=(const CFilesystemWatcher&) = delete;
};
