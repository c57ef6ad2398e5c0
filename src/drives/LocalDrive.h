// The local-folder destination (a local or removable folder). It keeps the
// backup layout (BackupLayout.h) in the file system and copies files through
// the stream chains in 64 KiB blocks.
//
// Paths given to the drive are relative to the backup: "/" is the backup's
// top, "/a/b" an entry below it, "/" the only separator. With versioning the
// tree lives in "<root>/current" and replaced or deleted entries move into
// "<root>/<version folder>". Nothing below the root is reached through a
// symbolic link, and nothing outside the root is read, written or deleted
// through a relative path.
//
// Files in the backup and restored files are written beside their target,
// readable by their owner alone, and take its place only when complete, so
// a failed or aborted copy leaves the previous copy in place. A stored copy
// then has its source's permission bits, and always owner read and write; a
// restored file those of the file it replaces (and its owner, where the
// system permits), else the stored copy's. Where the file system allows it
// the copy has no name until it is complete; otherwise, and for the moment
// of replacing an entry, it has a temporary name noted in the drive's
// TempRecord. A listing shows every entry, whatever its name (a user's file
// may look like a temporary one), except the temporary files the record
// names; RemoveUnfinishedCopies removes those a crash left.
//
// Names are bytes: one that is not UTF-8 is stored, listed and restored as
// it is; only log lines convert it.
//
// The drive holds no lock and starts no thread: one thread uses a drive at a
// time, except SetSlowRead, which any thread may call.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Crypto.h"
#include "core/StreamChain.h"
#include "core/EngineServices.h"
#include "drives/DriveTypes.h"
#include "drives/LocalFs.h"
#include "drives/LocalTempFiles.h"

class CGenericStream;
class CLocalStream;
class CVssLocalStream;

class CLocalDrive {
public:
    CLocalDrive();
    // Wipes the key.
    ~CLocalDrive();
    CLocalDrive(const CLocalDrive&) = delete;
    CLocalDrive& operator=(const CLocalDrive&) = delete;

    // --- set-up by the owner -------------------------------------------
    void SetRoot(std::string root) {
        ForgetListingsAhead();
        m_strRoot = std::move(root);
        m_keptRoot.Forget();
        m_bRootPinned = false;
    }
    // The root the run began on, by device and inode: from now on the root
    // is never made, and a root the path no longer names (a disk unmounted
    // under it, a folder made in its place) is a missing destination (-4).
    // Where inode numbers do not last (FAT, exFAT through FUSE) the device
    // alone tells: a disk mounted again is another device.
    void PinRoot(dev_t device, ino_t inode, bool inodesLast = true) {
        m_bRootPinned = true;
        m_rootDevice = device;
        m_rootInode = inode;
        m_bRootInodeLasts = inodesLast;
        m_keptRoot.Forget();
    }
    const std::string& GetRoot() const { return m_strRoot; }
    // Copies the 32-byte file key; null forgets it. With a key, names are
    // stored encrypted.
    void SetKey(const uint8_t* key);
    bool HasKey() const { return m_pKey != nullptr; }
    void SetCompress(bool compress) { m_bCompress = compress; }
    bool GetCompress() const { return m_bCompress; }
    void SetVersioning(bool versioning) { m_bVersioning = versioning; }
    bool GetVersioning() const { return m_bVersioning; }
    // The name of this run's version folder under the root (one component).
    void SetVersionFolder(std::string name) {
        m_strVersionFolder = std::move(name);
        m_bNoVersionFolderLogged = false;
    }
    const std::string& GetVersionFolder() const { return m_strVersionFolder; }
    // The engine whose snapshot functions PutVSSFile reads through.
    void SetEngine(CSnapshotFunctions* engine) { m_pEngine = engine; }
    // Codes 200, 201 and 202 (DriveTypes.h). A null callback asks nothing.
    void SetCallback(DriveCallback callback, void* context) {
        m_pfnCallback = callback;
        m_pCallbackContext = context;
    }
    // Slow mode: a pause of 500 ms after every 64 KiB written, and the
    // source stream of the copy in hand slows its reading too from its next
    // block on.
    void SetSlowRead(bool slow) { m_bSlowRead.store(slow, std::memory_order_relaxed); }
    bool GetSlowRead() const { return m_bSlowRead.load(std::memory_order_relaxed); }
    // Where the temporary files this drive names are noted (several drives
    // may share one); none: they are not noted.
    void SetTempRecord(std::shared_ptr<localfs::TempRecord> record) { m_pTempRecord = std::move(record); }
    const std::shared_ptr<localfs::TempRecord>& GetTempRecord() const { return m_pTempRecord; }
    // A further record whose files listings leave out (a restore reads a
    // backup whose runs note their copies there).
    void SetHiddenRecord(std::shared_ptr<localfs::TempRecord> record) { m_pHiddenRecord = std::move(record); }
    // True: every copy is made under a noted temporary name, as on a file
    // system without unnamed files (tests take that way through it).
    void SetNamedTempFiles(bool named) { m_bNamedTempFiles = named; }
    // True: an entry whose real name cannot be a path component (a decoded
    // header's "..", "a/b", ...) is listed under that name, for a restore
    // that counts each such entry as failed; false: it is left out.
    void SetKeepsRefusedNames(bool keep) { m_bKeepsRefusedNames = keep; }
    // True: folders are reached from the one looked up last (a restore that
    // reads the tree a level at a time), so a folder moved while it is read
    // is read where it went; false: each from the root, by its path.
    void SetWalksFolders(bool walk) { m_bWalksFolders = walk; }
    // False: copies, restored files and folder records are not flushed one
    // by one; the run then calls FlushFileSystem once before it says its
    // files are stored, and a large copy starts its write-out as it is
    // finished, so that flush has little left. The copy-then-rename keeps
    // torn files out either way.
    void SetFlushEachFile(bool flush) { m_bFlushEachFile = flush; }
    // Set, never cleared, whenever the drive changes the backup: a copy, a
    // folder or record made, an entry renamed, moved or removed (several
    // drives may share one; none: nothing is noted). A run that changed
    // nothing has nothing to flush.
    void SetChangeNote(std::shared_ptr<std::atomic<bool>> note) { m_pChangeNote = std::move(note); }
    // Files larger than a few chunks are compressed on this pool's threads
    // (null: on the copying thread); the pool outlives the drive.
    void SetCompressionPool(CCompressionPool* pool) {
        ForgetListingsAhead();
        m_pCompressionPool = pool;
    }
    // Flushes the file system holding folder (the backup root, a restore
    // target) to the disk; false with a log line when it cannot.
    static bool FlushFileSystem(const std::string& folder);
    // Flushes every file system GetFile restored into since the drive's
    // flushing was switched off; false when one cannot be flushed.
    bool FlushRestoredFileSystems();

    // 0, or eLocalDriveAborted (-1), eLocalDriveNotFound (-2),
    // eLocalDriveWrongKey (-3), eLocalDriveSourceChanged (-5) from the last
    // operation that set one.
    int GetLastDriveError() const { return m_nLastError; }
    // The system error of the last PutFile or PutVSSFile that failed where
    // its entry goes: a parent folder that could not be made or entered, or
    // the finished copy that could not take the entry's place. 0 when it
    // failed elsewhere (reading its source, writing the copy).
    int GetLastPlaceError() const { return m_nLastPlaceError; }
    // Why the last PutFile or PutVSSFile failed, for the run log; empty
    // after one that did not.
    const std::string& GetLastFailureReason() const { return m_strLastFailure; }

    // --- paths ----------------------------------------------------------
    // "/" alone, or "/" followed by names joined by single "/"; no name is
    // empty, ".", ".." or holds a NUL.
    static bool IsValidPath(std::string_view rel);
    // The root, "/current" with versioning, then rel ("/" adds nothing);
    // empty for a path that breaks the rule, or without a root.
    std::string GetFullPath(std::string_view rel) const;

    // --- folders ----------------------------------------------------------
    // Creates the folder and every missing parent.
    bool CreateFolder(std::string_view rel);
    // Without a key: CreateFolder. With one: creates the one folder (its
    // parent must exist) and writes its "index" record naming realName.
    bool CreateDirectory(std::string_view rel, std::string_view realName);
    // Replaces the list with the folder's entries, sorted by stored name,
    // the backup's own files left out. Real names come from the headers and
    // "index" records with a key, from the ".gz" ending in a compressed
    // backup without one. A missing folder gives an empty list; a folder
    // record whose check fails (another key) fails with -3, one cut short or
    // damaged otherwise leaves the folder under its stored name, logged.
    bool ListDirectory(std::string_view rel, LocalItemList& items);
    // The files the last listing left out: stored files that could not be
    // read as such (no header, no ".gz" ending, not a regular file).
    int LeftOutOfLastListing() const { return m_nLeftOut; }
    // The folders rels are listed next, in that order, before those asked
    // for earlier (a walk that goes into a folder's folders first): a few
    // at a time are read, with their entries looked at, on the compression
    // pool under the key in force now. ListDirectory takes such a listing
    // only under that same key; one passed over is dropped. Without a pool
    // nothing is read ahead.
    void ListAhead(std::vector<std::string> rels);
    // The entry rel as a listing of its parent would give it; -2 when it
    // is not there (ENOENT, ENOTDIR), a logged failure when it cannot be
    // reached otherwise.
    bool GetItemInfo(std::string_view rel, LOCALITEM& item);
    // Whether rel is a regular file, looked at without following a link.
    bool HoldsRegularFile(std::string_view rel) const;

    // --- files ------------------------------------------------------------
    // Stores a local file at rel through compression and encryption (raw:
    // unchanged), with the source's modification time and permission bits.
    // keepOldVersion with versioning keeps the copy it replaces in the
    // version folder (none set: it is replaced, logged once); the tree holds
    // one copy or the other throughout. Raw and keepOldVersion together are
    // refused. An abort through code 200 sets -1.
    bool PutFile(std::string_view rel, const std::string& local, bool raw, bool keepOldVersion);
    // The same, reading the file through the owning engine's snapshot
    // functions; always through the chain the backup asks for.
    bool PutVSSFile(std::string_view rel, const std::string& local, bool keepOldVersion);
    // Restores the stored file into local through decryption and inflation
    // (raw: as stored), with the stored copy's modification time; over an
    // existing file with that file's mode and owner, else with the stored
    // copy's mode. A FIFO, socket, device or folder at local is refused.
    // -2 when the stored file is missing.
    bool GetFile(std::string_view rel, const std::string& local, bool raw = false);
    // The same into the file leaf of an open folder (the caller opened the
    // way to it without following links); shown names the file in log lines.
    bool GetFileAt(std::string_view rel, int folderFd, const std::string& leaf, const std::string& shown,
                   bool raw = false);

    // Between BeginRun and EndRun the restores are a run of files from one
    // stored folder into one target folder, which the caller keeps open:
    // the stored folder is looked up once and the target's file system
    // noted once. A file of another stored folder starts the run afresh.
    void BeginRun();
    void EndRun();

    // --- renames and deletions ---------------------------------------------
    // With a key: rewrites the folder's "index" record with the last
    // component of newRel as the real name; the stored name stays. Without:
    // moves the folder to newRel.
    bool RenameDirectory(std::string_view rel, std::string_view newRel);
    // With versioning, a version folder and toVersionFolder: moves an
    // existing entry into the version folder; otherwise RemoveTree.
    bool Delete(std::string_view rel, bool keepFolder, bool toVersionFolder);
    // Renames the file rel to newRel (replacing a file there), both reached
    // without following a link; -2 when rel is missing.
    bool RenameFile(std::string_view rel, std::string_view newRel);
    // Deletes a file, or a folder with everything in it (keepFolder leaves
    // the emptied folder). Succeeds when the path is gone (or emptied).
    bool RemoveTree(std::string_view rel, bool keepFolder);
    // Moves the entry to "<root>/<version folder><rel>"; a folder merges into
    // one already there, where what the version folder holds first stays.
    bool MoveToVersionFolder(std::string_view rel);
    // With a key and versioning: makes each folder on the way to rel's
    // parent in the version folder, with a copy of its "index" record.
    bool CopyVersionDirectoryChain(std::string_view rel);

    // Removes the temporary files of copies cut off by a crash that the
    // record names inside the backup's root: those last changed before
    // runStart (seconds since 1970 and nanoseconds), the start of the run
    // that calls it. A file system that keeps coarser times (whole seconds,
    // 2 s on FAT) tells a time no later than the change, so a leftover of a
    // run cut off in the second this run began is found too. Copies still
    // being made are left alone. Nothing else is looked at.
    bool RemoveUnfinishedCopies(time_t runStart, long runStartNs = 0);

    // Asks the owner with code 202 about a file that cannot be opened
    // (systemError: its errno). True: try again. An answer of 2 sets -1.
    bool OnFileAccessError(const std::string& path, int systemError);

private:
    enum class Create { None, Base, All };
    struct Resolved;
    // LeftOut: a stored file that cannot be listed as one (said in the log).
    enum class EntryOutcome { Keep, Skip, LeftOut, WrongKey };
    enum class HeaderRead { Ok, CheckFailed, Unreadable };

    // The folder the tree lives in: the root, or "<root>/current". Creating,
    // only the root's last folder is made, in a folder that is there; when
    // that is gone errno is ENODEV.
    bool OpenBase(localfs::UniqueFd& base, Create create) const;
    // After a creating step failed: -4 when the destination was gone.
    void NoteMissingDestination();
    // "<root>/<version folder>".
    bool OpenVersionBase(localfs::UniqueFd& base, bool create) const;
    // The folder holding rel's last component, reached without following
    // links; the component itself is not looked at.
    bool Resolve(std::string_view rel, Create create, Resolved& out) const;
    // The folder below base (the root or "current") at folder, reached from
    // the one looked up last: a walk through the tree costs one open a level.
    localfs::UniqueFd OpenBelowBase(int base, std::string_view folder, bool create) const;

    // What a listing looked at of an entry ahead of describing it, on the
    // compression pool: its stat and, in an encrypted backup, a regular
    // file opened and the first bytes read.
    struct PEEKEDENTRY {
        bool statOk = false;
        struct stat st {};
        bool opened = false;  // the open was tried
        localfs::UniqueFd fd;
        // The bytes read, kept only when the header runs past them.
        std::vector<uint8_t> first;
        ssize_t got = -1;
        // The header's name, when the bytes read held all of the header.
        bool named = false;
        HeaderRead read = HeaderRead::Unreadable;
        std::string real;
    };
    // What a listing makes of the entry name of folderFd, with what was
    // looked at ahead when peeked is given.
    EntryOutcome DescribeEntry(int folderFd, std::string_view where, const std::string& name, LOCALITEM& item,
                               PEEKEDENTRY* peeked = nullptr);
    // The listing's entries in their order: on the pool in slices when it
    // has one and the folder is large, else one by one. False on a wrong key.
    // peekedAhead: what was looked at of each name ahead (ListAhead).
    bool DescribeEntries(int folderFd, std::string_view where, const std::vector<const std::string*>& names,
                         LocalItemList& items, PEEKEDENTRY* const* peekedAhead = nullptr);
    struct PeekJob;
    // Looks at an entry ahead, reading the name of a stored file's header
    // with key when given (a pool thread; touches no member).
    static void PeekEntry(int folderFd, const std::string& name, const uint8_t* key, PEEKEDENTRY& out);
    // A folder's listing read ahead on the pool (ListAhead).
    struct AheadListing;
    // The listing read ahead for rel, under the key in force; those asked
    // for before it are dropped, as the caller passed them over. Null when
    // none was asked for or its key is not the one in force.
    std::unique_ptr<AheadListing> TakeAhead(std::string_view rel);
    // Starts the first listings asked for ahead, up to a few at a time.
    void StartAhead();
    // Takes the listing back from the pool and drops it.
    void DropAhead(AheadListing& ahead);
    void ForgetListingsAhead();
    // The name an encryption header at the start of fd carries; first and
    // got, when given, are the bytes a read at 0 gave already.
    HeaderRead ReadHeaderName(int fd, std::string& name, const uint8_t* first = nullptr, ssize_t got = -1) const;
    // The same from the first got bytes of the file alone; longer is set,
    // and nothing decoded, when the header runs past them.
    static HeaderRead DecodeHeaderName(const uint8_t* first, ssize_t got, const uint8_t* key, std::string& name,
                                       bool& longer);
    // The name in a whole header block of n bytes.
    static HeaderRead DecryptHeaderName(const uint8_t* block, int n, const uint8_t* key, std::string& name);
    static void LogUnreadableRecord(const std::string& folderPath);
    // name in folderFd is a temporary file the record names (pending: the
    // record's entries for that folder; byName: known by name, as on FAT).
    static bool IsPendingCopy(int folderFd, const std::string& name, const std::vector<localfs::TempEntry>& pending,
                              bool byName);
    // A service file of the layout at this place of the backup.
    bool IsServiceFileHere(std::string_view folderRel, std::string_view name) const;
    // Versioning has a folder to keep into (logged once when not).
    bool HasVersionFolder();
    bool WriteIndexRecord(int folderFd, std::string_view realName) const;
    void NoteChange() const {
        if (m_pChangeNote) m_pChangeNote->store(true, std::memory_order_relaxed);
    }
    bool MergeMove(int fromFolder, int toFolder, const std::string& name, const std::string& where);
    // The folder of the version folder that rel's entry goes into, made
    // when missing (with the folders' "index" records when there is a key).
    bool OpenVersionParent(std::string_view rel, localfs::UniqueFd& to);
    // Puts the finished copy temp in place of rel's entry (r) and keeps the
    // entry it replaces in the version folder.
    bool ReplaceKeepingOldVersion(std::string_view rel, const Resolved& r, const std::string& temp);

    bool CopyIntoBackup(const char* operation, std::string_view rel, const std::string& local, bool raw,
                        bool keepOldVersion, bool snapshot);
    // One copy; changed is set when the source changed while it was read.
    bool CopyIntoBackupOnce(const char* operation, std::string_view rel, const std::string& local, bool raw,
                            bool keepOldVersion, bool snapshot, bool& changed);
    // Reads the chain to its end into target, asking the owner before each
    // block: 200 then 201 for a copy into the backup, 201 for a restore.
    bool CopyBlocks(CGenericStream& top, int target, bool restoring, const std::function<int64_t()>& position);
    int Ask(int code, int64_t value);

    std::string m_strRoot;
    bool m_bRootPinned = false;
    dev_t m_rootDevice = 0;
    ino_t m_rootInode = 0;
    bool m_bRootInodeLasts = true;
    // Opens the root by its path; a pinned root must be the one pinned
    // (ENODEV otherwise). With create, an unpinned root is made first.
    localfs::UniqueFd OpenRoot(const std::string& root, bool create) const;
    // Whether fd is the pinned root (always, without a pin); ENODEV if not.
    bool IsPinnedRoot(int fd) const;
    // The root, kept open for the calls that follow while its path still
    // names it; what lies below it is opened afresh for each call.
    mutable localfs::KeptFolder m_keptRoot;
    mutable localfs::FolderWalker m_walker;
    mutable std::pair<dev_t, ino_t> m_walkerBase{};
    std::unique_ptr<SecretKey> m_pKey;
    bool m_bCompress = false;
    bool m_bVersioning = false;
    std::string m_strVersionFolder;
    CSnapshotFunctions* m_pEngine = nullptr;
    DriveCallback m_pfnCallback = nullptr;
    void* m_pCallbackContext = nullptr;
    int m_nLastError = 0;
    int m_nLeftOut = 0;  // of the last listing
    // Whether the disk of the stored copies read last keeps permission bits.
    struct {
        dev_t device = 0;
        bool known = false;
        bool kept = true;
    } m_modes;
    int m_nLastPlaceError = 0;
    std::string m_strLastFailure;
    bool m_bNoVersionFolderLogged = false;
    std::atomic<bool> m_bSlowRead{false};
    bool m_bFlushEachFile = true;
    std::shared_ptr<localfs::TempRecord> m_pTempRecord;
    std::shared_ptr<localfs::TempRecord> m_pHiddenRecord;
    std::shared_ptr<std::atomic<bool>> m_pChangeNote;
    bool m_bNamedTempFiles = false;
    bool m_bKeepsRefusedNames = false;
    bool m_bWalksFolders = false;
    // The run in hand (BeginRun): its stored folder, as Resolve gave it, the
    // target folder whose file system was noted, and the target folder whose
    // file system was asked whether its inode numbers last.
    struct RestoreRun {
        bool active = false;
        std::string storedFolder;
        localfs::UniqueFd stored;
        std::string storedWhere;
        int notedTarget = -1;
        int askedTarget = -1;
        bool targetInodesLast = true;
    };
    RestoreRun m_run;
    // A folder restored into on each file system, while files are not
    // flushed one by one.
    std::vector<std::pair<dev_t, localfs::UniqueFd>> m_restoredFileSystems;
    // The source stream of the copy in hand, null otherwise.
    CLocalStream* m_pCurrentLocalStream = nullptr;
    CVssLocalStream* m_pCurrentVssStream = nullptr;
    // Kept for every file this drive copies: a drive belongs to one thread,
    // and building the filters and buffers afresh per file costs more than
    // most files' data.
    CStreamChain m_chain;
    CCompressionPool* m_pCompressionPool = nullptr;
    // The listings asked for ahead, in the order they are to be listed; the
    // first few are on the pool.
    std::deque<std::unique_ptr<AheadListing>> m_ahead;
    // Those of them on the pool, or read there and not taken yet.
    std::vector<AheadListing*> m_aheadStarted;
    std::unique_ptr<char[]> m_copyBuffer;
    size_t m_nCopyBufferSize = 0;
};
