// The user's side of the model test: a seeded generator of source trees
// with the names and files that have lost data before, the changes a user
// makes between runs, and what is on disk, read back as the test's truth.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace model {

// One file as the user has it.
struct FileState {
    uint64_t hash = 0;  // of the bytes
    uint64_t size = 0;
    mode_t mode = 0;    // permission bits
    int64_t mtimeNs = 0;
    bool operator==(const FileState& o) const {
        return hash == o.hash && size == o.size && mode == o.mode && mtimeNs == o.mtimeNs;
    }
};

// Every file below the given folders by absolute path (links, FIFOs and
// other odd entries are not made by the generator and not listed).
using Tree = std::map<std::string, FileState>;

uint64_t HashBytes(const std::string& bytes);
// What is on disk below each folder now.
Tree Scan(const std::vector<std::string>& folders);
// One file's state; false when it is not a regular file.
bool StatFile(const std::string& path, FileState& out);

// How fine the destination keeps a file's time; an edit that keeps the size
// and moves the time by less than this cannot be told from no edit.
struct Precision {
    int64_t mtimeNs = 1000;  // restored times compare within this
    bool keepsModes = true;
    bool foldsCase = false;  // the destination cannot hold two names equal but for case
};

// The seeded generator and the changes between runs. Every change writes
// one line into the operation list, which a broken promise prints.
class UserTree {
public:
    // A quick tree has a third of the files and none above 1 MiB.
    UserTree(uint64_t seed, Precision precision, bool quick)
        : m_rng(seed), m_seed(seed), m_precision(precision), m_quick(quick) {}

    std::mt19937_64& Rng() { return m_rng; }
    uint64_t Below(uint64_t n) { return n ? m_rng() % n : 0; }
    bool Chance(int percent) { return static_cast<int>(Below(100)) < percent; }

    // Fills a new source folder with a few hundred files in nested folders
    // (fewer with small); names come from the table of hard names.
    void Generate(const std::string& folder, bool small);
    // A folder that looks like a stored set (a copy of another backup)
    // inside the source, made by hand for destinations the test cannot copy
    // a real one from.
    void AddLookalikeSet(const std::string& folder);

    // One random change below one of the folders; returns its line.
    std::string Change(const std::vector<std::string>& folders);

    // Rewrites up to count of the larger files (of at least minSize bytes)
    // below the folders in place while a run may read them (the same size,
    // new bytes); their paths.
    std::vector<std::string> RewriteWhileRead(const std::vector<std::string>& folders, int count,
                                              uint64_t minSize = 1);

    // Everything the user ever had at each path (hashes), for the check that
    // no restore gives back what never was.
    const std::map<std::string, std::set<uint64_t>>& History() const { return m_history; }
    void Remember(const Tree& tree);
    void Remember(const std::string& path);

    const std::vector<std::string>& Operations() const { return m_ops; }
    void Log(const std::string& line) { m_ops.push_back(line); }

    // A name from the table (or a plain one).
    std::string Name(bool folder);

private:
    void MakeFile(const std::string& path);
    void WriteContent(const std::string& path, uint64_t size, bool sparse);
    std::string FreshName(const std::string& folder, bool folder_);
    std::vector<std::string> Files(const std::vector<std::string>& folders);
    std::vector<std::string> Folders(const std::vector<std::string>& folders);
    int64_t PastTimeNs();

    std::mt19937_64 m_rng;
    uint64_t m_seed = 0;
    Precision m_precision;
    bool m_quick = false;
    std::map<std::string, std::set<uint64_t>> m_history;
    std::vector<std::string> m_ops;
};

// The name with the case of its letters swapped where the letter has
// another case (ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic); equal to
// the name when none has.
std::string SwapCase(const std::string& name);
// Folds the name for comparison as a case-folding destination might.
std::string FoldCase(const std::string& name);
std::string Shown(const std::string& name);

}  // namespace model
