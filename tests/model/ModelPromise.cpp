#include "model/ModelPromise.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace model {

namespace {

std::string LastName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::vector<std::string> SubFolders(const std::string& folder) {
    std::vector<std::string> out;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st {};
        if (::lstat((folder + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(n);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// Regular files right in the folder (not below).
std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> out;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        struct stat st {};
        if (n != "." && n != ".." && ::lstat((folder + "/" + n).c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            out.push_back(n);
    }
    ::closedir(d);
    return out;
}

// Which stored folder holds which source: by its last name ("Documents"),
// and among several of one last name ("Documents-1", ...) the one that
// holds most of the source's files.
std::map<std::string, std::string> MatchSources(const Profile& p, const Tree& before, const std::string& base,
                                                std::vector<std::string>& unmatched) {
    std::map<std::string, std::string> out;  // source -> stored folder name
    std::vector<std::string> folders = SubFolders(base);
    std::set<std::string> taken;
    std::vector<std::pair<int, std::pair<std::string, std::string>>> scores;
    for (const auto& src : p.sources) {
        const std::string last = LastName(src);
        for (const auto& f : folders) {
            if (f != last && f.rfind(last + "-", 0) != 0 && FoldCase(f) != FoldCase(last) &&
                FoldCase(f).rfind(FoldCase(last) + "-", 0) != 0)
                continue;
            int score = 1;
            const Tree stored = Scan({base + "/" + f});
            for (const auto& [path, st] : stored) {
                const std::string rel = path.substr(base.size() + 1 + f.size());
                auto it = before.find(src + rel);
                if (it != before.end()) score += it->second.hash == st.hash ? 3 : 1;
            }
            if (f == last) score += 2;
            scores.push_back({score, {src, f}});
        }
    }
    std::sort(scores.begin(), scores.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [score, pair] : scores) {
        if (out.count(pair.first) || taken.count(pair.second)) continue;
        out[pair.first] = pair.second;
        taken.insert(pair.second);
    }
    for (const auto& f : folders)
        if (!taken.count(f)) unmatched.push_back(f);
    return out;
}

// Whether the run's output names the file, or a folder above it below its
// source (a folder that failed as a whole).
bool Named(const std::string& output, const Profile& p, const std::string& path) {
    std::string source;
    for (const auto& s : p.sources)
        if (path.rfind(s + "/", 0) == 0) source = s;
    for (std::string at = path; at.size() > source.size(); at = at.substr(0, at.rfind('/')))
        if (output.find(LastName(at)) != std::string::npos) return true;
    return false;
}

// The user's names beside the file that a folding destination takes for
// its own, for the report.
std::string Twins(const Tree& tree, const std::string& path) {
    const std::string folder = path.substr(0, path.rfind('/'));
    const std::string folded = FoldCase(LastName(path));
    std::string out;
    for (auto it = tree.lower_bound(folder + "/"); it != tree.end() && it->first.rfind(folder + "/", 0) == 0; ++it) {
        const std::string name = it->first.substr(folder.size() + 1);
        if (it->first != path && name.find('/') == std::string::npos && FoldCase(name) == folded)
            out += (out.empty() ? " (beside " : ", ") + Shown(name);
    }
    return out.empty() ? out : out + ")";
}

}  // namespace

std::vector<std::string> CheckRestore(const Road& road, const UserTree& user, const RunFacts& facts,
                                      const HostResult& restore, const std::string& setFolder,
                                      ProfileMemory& memory) {
    std::vector<std::string> broken;
    const Profile& p = *facts.profile;
    const Precision keeps = road.Keeps();
    const bool datedFolders = p.kind.versioned && !IsCloud(road.Kind());
    const std::string base = setFolder.empty() ? std::string() : (p.kind.versioned ? setFolder + "/current" : setFolder);

    // The restored files by the source path they stand for.
    Tree restored;
    std::map<std::string, std::string> stored;  // source -> stored folder
    if (!base.empty()) {
        std::vector<std::string> unmatched;
        stored = MatchSources(p, facts.before, base, unmatched);
        for (const auto& f : unmatched)
            for (const auto& [path, st] : Scan({base + "/" + f}))
                broken.push_back("the restore gives back " + Shown(path.substr(setFolder.size())) +
                                 ", in a folder that is none of the profile's sources");
        for (const auto& f : FilesIn(base))
            broken.push_back("the restore gives back " + Shown(f) + " beside the sources' folders");
        for (const auto& [src, folder] : stored) {
            const std::string at = base + "/" + folder;
            for (const auto& [path, st] : Scan({at})) restored[src + path.substr(at.size())] = st;
        }
        if (p.kind.versioned) {
            for (const auto& f : FilesIn(setFolder))
                broken.push_back("the restore gives back " + Shown(f) + " beside the versioned tree");
        }
    }

    const bool statedFailures = facts.run.ended && facts.run.lastError == 0 && facts.run.exitCode != 0;
    const std::string what = facts.success ? "after a run that said success" : "after a failed run";
    std::map<std::string, uint64_t> proven;  // stored whole by this run
    // Where restored bytes are another file's, the report names it.
    const auto& history = user.History();
    std::map<uint64_t, std::string> owners;
    for (const auto& [path, hashes] : history)
        for (uint64_t h : hashes) owners.emplace(h, path);
    auto whose = [&](uint64_t hash) {
        auto o = owners.find(hash);
        return o == owners.end() ? std::string(", bytes no file ever had") : ", the bytes of " + Shown(o->second);
    };
    for (const auto& [path, had] : facts.before) {
        const bool touched = facts.touched.count(path) > 0;
        auto it = restored.find(path);
        const bool present = it != restored.end();
        const bool same = present && it->second.hash == had.hash && it->second.size == had.size;
        if (same && !touched) {
            memory.verified[path] = had.hash;
            proven[path] = had.hash;
            if (facts.success) {
                if (keeps.keepsModes && it->second.mode != had.mode)
                    broken.push_back("restored mode " + std::to_string(it->second.mode) + " instead of " +
                                     std::to_string(had.mode) + ": " + Shown(path));
                if (std::llabs(it->second.mtimeNs - had.mtimeNs) > keeps.mtimeNs)
                    broken.push_back("restored time off by " + std::to_string(it->second.mtimeNs - had.mtimeNs) +
                                     " ns: " + Shown(path));
            }
            continue;
        }
        if (touched) continue;
        if (facts.success) {
            broken.push_back(std::string(present ? "the restore gives other bytes (" + std::to_string(it->second.size) +
                                                       " bytes, not " + std::to_string(had.size) + whose(it->second.hash) +
                                                       ")"
                                                 : "no stored copy") +
                             " " + what + ": " + Shown(path) + Twins(facts.before, path));
            continue;
        }
        if (statedFailures && !Named(facts.run.output, p, path))
            broken.push_back("a file left out is not named by the failed run: " + Shown(path) + Twins(facts.before, path));
        auto was = memory.verified.find(path);
        if (was != memory.verified.end() && (!present || it->second.hash != was->second))
            broken.push_back("the earlier stored copy is lost " + what + ": " + Shown(path) + Twins(facts.before, path));
    }

    // Nothing the user never had.
    for (const auto& [path, st] : restored) {
        auto h = history.find(path);
        if (h == history.end() && keeps.foldsCase) {
            // Under a spelling the destination folds onto one the user had:
            // the missing file at its own name is counted above.
            const std::string folded = FoldCase(path);
            for (const auto& [had, hashes] : history)
                if (hashes.count(st.hash) && had.size() == path.size() && FoldCase(had) == folded) h = history.find(had);
        }
        if (h == history.end()) {
            broken.push_back("the restore gives back a file the user never had: " + Shown(path) + whose(st.hash) +
                             Twins(facts.before, path));
        } else if (!h->second.count(st.hash)) {
            broken.push_back("the restore gives back bytes the user never had at " + Shown(path) + " (" +
                             std::to_string(st.size) + " bytes" + whose(st.hash) + ")" + Twins(facts.before, path));
        } else if (facts.success && p.kind.sync && !facts.before.count(path) && !facts.touched.count(path)) {
            broken.push_back("a clean sync run keeps a file the user deleted: " + Shown(path));
        }
    }

    // A versioned set keeps each replaced and deleted version.
    if (facts.success && datedFolders) {
        for (const auto& [path, hash] : memory.atLastSuccess) {
            auto now = facts.before.find(path);
            if (now == facts.before.end() || now->second.hash != hash) memory.kept[path].insert(hash);
        }
        std::map<std::string, std::set<uint64_t>> dated;
        for (const auto& d : SubFolders(setFolder)) {
            if (d == "current") continue;
            for (const auto& [src, folder] : stored) {
                const std::string at = setFolder + "/" + d + "/" + folder;
                for (const auto& [path, st] : Scan({at})) dated[src + path.substr(at.size())].insert(st.hash);
            }
        }
        // A set that does not sync keeps a deleted file's last copy in its
        // current tree.
        for (const auto& [path, hashes] : memory.kept)
            for (uint64_t h : hashes)
                if (!dated[path].count(h) && !(restored.count(path) && restored[path].hash == h))
                    broken.push_back("no dated folder keeps the replaced or deleted version of " + Shown(path));
    }
    if (facts.success) memory.atLastSuccess = proven;
    if (facts.success && restore.exitCode != 0 && broken.empty())
        broken.push_back("the restore of a set whose run said success failed");
    return broken;
}

}  // namespace model
