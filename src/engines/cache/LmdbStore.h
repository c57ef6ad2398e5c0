// The key/value file of the Dropbox and Google Drive remote-tree cache,
// kept under its old name "unqlite.db" but stored with LMDB (the data file
// itself, "unqlite.db-lock" beside it). Keys are byte strings whose ASCII
// letters a-z are upper-cased on every store, fetch and delete; values are
// byte strings. Results are the codes the cache has always logged (0
// success, negative failures) with their texts.
//
// Writes since the last commit are pending: reads and walks see them,
// Commit and Close make them durable in one LMDB transaction, Rollback drops
// them. Pending writes live in memory, so no LMDB write transaction ever
// outlives a call (LMDB binds one to its thread). A file is open at most
// once in a process.
#pragma once

#include <lmdb.h>
#include <sys/types.h>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/CritSec.h"

enum eKvResult : int {
    eKvOK = 0,
    eKvNoMemory = -1,
    eKvIOError = -2,
    eKvEmpty = -3,
    eKvLocked = -4,
    eKvNotFound = -6,
    eKvLimit = -7,
    eKvAbort = -10,
    eKvPermission = -19,
    eKvInvalidFormat = -21,
    eKvCorrupt = -24,
    eKvCannotOpen = -74,
};

class CLmdbStore {
public:
    // A record walk hands each key and each value to a handler with the
    // walk's context.
    using RecordHandler = void (*)(const std::string& bytes, void* context);

    static constexpr size_t kDefaultMapSize = size_t{64} << 20;

    explicit CLmdbStore(size_t initialMapSize = kDefaultMapSize);
    ~CLmdbStore();
    CLmdbStore(const CLmdbStore&) = delete;
    CLmdbStore& operator=(const CLmdbStore&) = delete;

    // Opens the file, creating it when create is set; an existing file is
    // checked first (against the digest kept beside it, its meta pages, then
    // a walk over every record). A file that is not sound is left as it is
    // and the answer is false. Every commit and copy keeps the digest beside
    // its file ("<file>-digest") up to date.
    bool Open(const std::string& path, bool create);
    // Commits what is pending and closes; nothing happens when closed.
    void Close();
    bool IsOpen() const { return m_open; }
    // The code that ended the last Open (0 after success).
    int LastOpenError() const { return m_lastOpenError; }

    bool Store(const std::string& key, const std::string& value);
    bool Delete(const std::string& key);
    // The stored value up to its first zero byte; false for a missing key,
    // without a log.
    bool Fetch(const std::string& key, std::string& value);
    // Reads every record once; false when one cannot be read.
    bool Scan();
    // Hands every record's full key to keyHandler and its value to
    // valueHandler. Stores the handlers make apply after the walk.
    bool Enumerate(RecordHandler keyHandler, RecordHandler valueHandler, void* context);

    bool Commit();
    bool Rollback();
    // A consistent copy of what is committed, put in place atomically.
    bool CopyTo(const std::string& target);
    // Removes what copies to target cut off by a crash left: files named as
    // CopyTo names its unfinished copy that no copy under way holds.
    static void RemoveCutOffCopies(const std::string& target);

    // The lock every operation runs under; re-entrant.
    CCritSec& Lock() { return m_cs; }

    static std::string ErrorText(int code);
    // Logs a failure code; true for the fatal ones (out of memory, I/O),
    // after which the pending writes are dropped.
    bool CheckError(int code);

private:
    struct EnvClose {
        void operator()(MDB_env* env) const { mdb_env_close(env); }
    };

    int OpenFile(const std::string& path, bool create);
    // Closes the environment and leaves the registry of open files.
    void CloseEnv();
    // Closes the environment only; for an open that never entered the
    // registry (its caller holds the registry's lock).
    void ReleaseEnv();
    int ApplyPending();
    // The stored bytes under the LMDB key, pending writes first.
    int ReadStored(const std::string& lmdbKey, std::string& stored);

    // Guards the environment, m_pending and the walk state. Taken before the
    // registry of open files' mutex and, in a walk's handlers, the path-id map's.
    CCritSec m_cs;
    std::unique_ptr<MDB_env, EnvClose> m_env;
    std::string m_path;
    MDB_dbi m_dbi = 0;
    bool m_open = false;
    int m_lastOpenError = 0;
    size_t m_mapSize;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
    std::map<std::string, std::optional<std::string>> m_pending;  // LMDB key -> stored bytes, or a delete
    int m_enumerating = 0;
    bool m_commitAfterWalk = false;
};
