// Storing one listing of 20,000 children in each remote-tree cache, beside
// a bare loop that inserts the same rows in one transaction of the same
// store. The counter "ratio" is cache time over bare time of the same run;
// "limit" is what the cache must stay within (4 for SQLite, 10 for LMDB).
// The key/value cache's time includes its commit, which keeps the file's
// digest.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "core/Utils.h"
#include "engines/cache/FileDigest.h"
#include "engines/cache/LocalCache.h"
#include "engines/cache/ThirdPartyCache.h"

namespace {

// Each benchmark builds its rows up front, then times a plain SQLite or LMDB routine and the
// matching cache class on them, one after the other, with a steady clock. The seconds are summed
// over the iterations, and the sums become the counters. Only the cache's time goes to the
// framework as iteration time, so the time column shows the cache and the bare figure appears only
// in counters. Stores live in a scratch folder that is declared before them and outlives them. The
// opening benchmark fills one store once and reopens it in each iteration.
constexpr int kChildren = 20000;
using Clock = std::chrono::steady_clock;

struct ScratchFolder {
    ScratchFolder() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char name[] = "/tmp/cachebench.XXXXXX";
        path = ::mkdtemp(name) ? name : "";
    }
    ~ScratchFolder() { DeleteDirectoryTree(path, false); }
    std::string path;
};

// The same rows come out on each call. Five digits are enough for 20,000 names, so the names
// ascend in byte order: row 7 is file00007.dat with size 1007 and time 1700000007.
DriveItemList Listing() {
    DriveItemList items;
    for (int i = 0; i < kChildren; ++i) {
        DRIVEITEM item;
        item.name = StrFormat("file%05d.dat", i);
        item.realname = item.name;
        item.filesize = 1000 + i;
        item.modifytime = 1700000000 + i;
        items.push_back(std::move(item));
    }
    return items;
}

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

double BareSqlite(const std::string& folder, const DriveItemList& items) {
    sqlite3* db = nullptr;
    sqlite3_open_v2((folder + "/bare.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // SQLite fixes the text encoding when the database is first written, so this has to come
    // before the CREATE TABLE.
    sqlite3_exec(db, "PRAGMA encoding = \"UTF-16\" ", nullptr, nullptr, nullptr);
    sqlite3_exec(db,
                 "CREATE TABLE tb_items ( id INTEGER PRIMARY KEY,  parent INTEGER,  name TEXT COLLATE NOCASE,  "
                 "real_name TEXT COLLATE NOCASE,  size INTEGER,  timestamp INTEGER,  hash VARCHAR(33),  "
                 "directory_type INTEGER,  flags INTEGER NOT NULL DEFAULT 1);"
                 "CREATE INDEX tb_items_index ON tb_items ( parent )",
                 nullptr, nullptr, nullptr);
    // The schema is made before the clock starts, as CacheListing initializes its cache before its
    // own clock. Preparing the statement, the inserts and the commit are all timed.
    const auto start = Clock::now();
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO tb_items(parent, name, real_name, size, timestamp, hash, directory_type, flags) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                       -1, &s, nullptr);
    // Without an explicit transaction each insert would commit by itself, and the disk syncs would
    // swamp the cost of the rows.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const DRIVEITEM& item : items) {
        const std::u16string name = UTF8ToUnicode(item.name);
        // A stepped statement has to be reset before it takes new bindings. On the first pass this
        // does nothing.
        sqlite3_reset(s);
        sqlite3_bind_int64(s, 1, 2);
        // The length is in bytes, two for each UTF-16 unit: the 13 characters of file00007.dat
        // give 26. SQLITE_TRANSIENT makes SQLite take its own copy, as name dies at the end of
        // each pass while the binding stays.
        sqlite3_bind_text16(s, 2, name.data(), static_cast<int>(name.size() * 2), SQLITE_TRANSIENT);
        sqlite3_bind_text16(s, 3, name.data(), static_cast<int>(name.size() * 2), SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 4, item.filesize);
        sqlite3_bind_int64(s, 5, item.modifytime);
        sqlite3_bind_text(s, 6, "", 0, SQLITE_STATIC);
        sqlite3_bind_int(s, 7, 0);
        sqlite3_bind_int(s, 8, 1);
        sqlite3_step(s);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    const double t = Seconds(start);
    sqlite3_finalize(s);
    sqlite3_close(db);
    return t;
}

double BareLmdb(const std::string& folder, const DriveItemList& items) {
    MDB_env* env = nullptr;
    mdb_env_create(&env);
    // The map size caps how far the store can grow, here 64 MiB. Past it mdb_put fails with
    // MDB_MAP_FULL, so a larger kChildren may need a larger map.
    mdb_env_set_mapsize(env, size_t{64} << 20);
    // MDB_NOSUBDIR makes the path the data file itself. Without it LMDB expects an existing
    // directory of that name.
    mdb_env_open(env, (folder + "/bare.db").c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600);
    const auto start = Clock::now();
    MDB_txn* txn = nullptr;
    MDB_dbi dbi = 0;
    mdb_txn_begin(env, nullptr, 0, &txn);
    mdb_dbi_open(txn, nullptr, 0, &dbi);
    for (const DRIVEITEM& item : items) {
        std::string key = "/BENCH/" + item.name;
        // Only ASCII letters are folded, so file00007.dat is stored under /BENCH/FILE00007.DAT,
        // while the value keeps the name's own case in "rn".
        for (char& c : key)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        std::string value = StrFormat("{\"dt\":0,\"f\":0,\"rn\":\"%s\",\"sz\":%lld,\"ts\":%d}", item.realname.c_str(),
                                      static_cast<long long>(item.filesize), item.modifytime);
        // k and v only point into the two local strings. mdb_put copies the bytes into the store
        // before it returns, so the strings may go at the end of the pass.
        MDB_val k{key.size(), key.data()}, v{value.size(), value.data()};
        mdb_put(txn, dbi, &k, &v, 0);
    }
    mdb_txn_commit(txn);
    const double t = Seconds(start);
    mdb_env_close(env);
    return t;
}

template <typename Cache>
double CacheListing(const std::string& folder, const DriveItemList& items) {
    Cache cache;
    std::string cursor;
    if (!cache.Initialize(1, true, cursor, folder + "/cache")) return 0;
    const auto start = Clock::now();
    cache.SetDirectory("/Bench", items, std::string());
    // The branch is compiled only for the key/value cache, so nothing here asks the other class
    // for a Commit. The clock stops before Uninitialize.
    if constexpr (std::is_same_v<Cache, CThirdPartyCache>) cache.Commit();
    const double t = Seconds(start);
    cache.Uninitialize();
    return t;
}

template <typename Cache>
void RunBoth(benchmark::State& state, double (*bare)(const std::string&, const DriveItemList&), double limit) {
    const DriveItemList items = Listing();
    double bareTotal = 0, cacheTotal = 0;
    for (auto _ : state) {
        // A new folder in each iteration makes both stores start empty, so no pass overwrites the
        // rows of the one before.
        ScratchFolder folder;
        const double b = bare(folder.path, items);
        const double c = CacheListing<Cache>(folder.path, items);
        bareTotal += b;
        cacheTotal += c;
        state.SetIterationTime(c);
    }
    state.counters["bare_ms"] = benchmark::Counter(bareTotal * 1000 / state.iterations());
    state.counters["cache_ms"] = benchmark::Counter(cacheTotal * 1000 / state.iterations());
    // This is the ratio of the sums, not the mean of the ratios: bare times of 10 and 30 ms with
    // cache times of 20 and 90 ms give 110 / 40 = 2.75, where the mean would be 2.5.
    state.counters["ratio"] = benchmark::Counter(bareTotal > 0 ? cacheTotal / bareTotal : 0);
    state.counters["limit"] = benchmark::Counter(limit);
}

// Opening the key/value cache as a run does once: the file is checked against
// its digest, then its records are walked. Beside it a bare LMDB open and
// walk of the same file, and the digest alone; "file_kb" is the file's size.
double BareLmdbOpen(const std::string& path) {
    const auto start = Clock::now();
    MDB_env* env = nullptr;
    mdb_env_create(&env);
    mdb_env_set_mapsize(env, size_t{64} << 20);
    mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS | MDB_RDONLY, 0600);
    MDB_txn* txn = nullptr;
    MDB_dbi dbi = 0;
    MDB_cursor* cursor = nullptr;
    mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
    mdb_dbi_open(txn, nullptr, 0, &dbi);
    mdb_cursor_open(txn, dbi, &cursor);
    MDB_val k{}, v{};
    size_t bytes = 0;
    // The first call positions the cursor on the lowest key and later ones step forward, until
    // MDB_NOTFOUND ends the loop. Reading the sizes into a sum that is kept stops the compiler
    // from dropping the walk.
    for (MDB_cursor_op op = MDB_FIRST; mdb_cursor_get(cursor, &k, &v, op) == MDB_SUCCESS; op = MDB_NEXT)
        bytes += k.mv_size + v.mv_size;
    benchmark::DoNotOptimize(bytes);
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
    mdb_env_close(env);
    return Seconds(start);
}

void BM_LmdbOpenChecked(benchmark::State& state) {
    ScratchFolder folder;
    // This has to be the file the cache creates in its folder. Whatever the name suggests, it is
    // opened as an LMDB store.
    const std::string path = folder.path + "/cache/unqlite.db";
    {
        // The block closes the filling cache before the file is opened again, since LMDB does not
        // allow one environment to be open twice in a process. For the same reason each later open
        // is closed before the next.
        CThirdPartyCache cache;
        std::string cursor;
        if (!cache.Initialize(1, true, cursor, folder.path + "/cache")) {
            state.SkipWithError("no cache");
            return;
        }
        const DriveItemList items = Listing();
        for (int folderIndex = 0; folderIndex < static_cast<int>(state.range(0)); ++folderIndex)
            cache.SetDirectory(StrFormat("/Bench/%d", folderIndex), items, std::string());
        cache.Uninitialize();
    }
    double bareTotal = 0, openTotal = 0, digestTotal = 0;
    for (auto _ : state) {
        bareTotal += BareLmdbOpen(path);
        CThirdPartyCache cache;
        std::string cursor;
        const auto start = Clock::now();
        // The store was filled with an empty cursor, so a cursor that comes back with text counts
        // as a store that did not open unchanged, and the run stops.
        if (!cache.Initialize(1, true, cursor, folder.path + "/cache") || !cursor.empty()) {
            state.SkipWithError("the cache did not open as it was");
            return;
        }
        const double t = Seconds(start);
        openTotal += t;
        state.SetIterationTime(t);
        cache.Uninitialize();
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::string hex;
        // The digest is read through a descriptor of its own after the cache is closed, and
        // opening that descriptor is not timed.
        const auto digestStart = Clock::now();
        DigestOfFile(fd, hex);
        digestTotal += Seconds(digestStart);
        ::close(fd);
    }
    int64_t size = 0, time = 0;
    GetFileSizeAndTime(path, size, time);
    const double n = static_cast<double>(state.iterations());
    state.counters["file_kb"] = benchmark::Counter(static_cast<double>(size) / 1024);
    state.counters["bare_ms"] = benchmark::Counter(bareTotal * 1000 / n);
    state.counters["open_ms"] = benchmark::Counter(openTotal * 1000 / n);
    state.counters["digest_ms"] = benchmark::Counter(digestTotal * 1000 / n);
    state.counters["ratio"] = benchmark::Counter(bareTotal > 0 ? openTotal / bareTotal : 0);
}

void BM_SqliteSetDirectory(benchmark::State& state) { RunBoth<CLocalCache>(state, &BareSqlite, 4); }
void BM_LmdbSetDirectory(benchmark::State& state) { RunBoth<CThirdPartyCache>(state, &BareLmdb, 10); }

// Manual time keeps the bare loop and the making and deleting of folders out of the reported time.
// The fixed count makes the averages cover five passes.
BENCHMARK(BM_SqliteSetDirectory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LmdbSetDirectory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
// 1 and 10 listings of 20,000 children.
BENCHMARK(BM_LmdbOpenChecked)->Arg(1)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
