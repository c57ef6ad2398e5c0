#include "model/ModelScenario.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>

#include "model/ModelPromise.h"
#include "model/ModelTree.h"

namespace fs = std::filesystem;

namespace model {

namespace {

// What the test does to a run while it goes on.
enum class During { Nothing, Kill, RewriteWhileRead, RewriteAtSecondChunk, TakeAway, ServiceFault };

const char* DuringName(During d) {
    switch (d) {
    case During::Nothing: return "nothing";
    case During::Kill: return "kill -9";
    case During::RewriteWhileRead: return "rewrite the largest files";
    case During::RewriteAtSecondChunk: return "rewrite the largest files when a second upload chunk arrives";
    case During::TakeAway: return "the destination goes away";
    case During::ServiceFault: return "service fault";
    }
    return "?";
}

ProfileKind PickKind(UserTree& user, bool cloud) {
    ProfileKind k;
    switch (user.Below(6)) {
    case 0: break;
    case 1: k.compressed = true; break;
    case 2: k.compressed = true; k.encrypted = true; break;
    case 3: k.versioned = true; break;
    case 4: k.versioned = true; k.compressed = true; break;
    default: k.encrypted = true; k.compressed = !cloud ? user.Chance(50) : true; break;
    }
    k.sync = user.Chance(50);
    k.continuous = user.Chance(25);
    return k;
}

std::vector<std::string> AllSources(const std::vector<Profile>& profiles) {
    std::set<std::string> s;
    for (const auto& p : profiles) s.insert(p.sources.begin(), p.sources.end());
    return {s.begin(), s.end()};
}

// The paths whose file differs between two scans (made, changed, gone).
void Differences(const Tree& a, const Tree& b, std::set<std::string>& out) {
    for (const auto& [path, st] : a) {
        auto it = b.find(path);
        if (it == b.end() || !(it->second == st)) out.insert(path);
    }
    for (const auto& [path, st] : b)
        if (!a.count(path)) out.insert(path);
}

// Entries the test itself makes in its folder; anything else there was
// written outside the destination and the restore folder.
bool Expected(const std::string& name) {
    static const char* const fixed[] = {"utmp", "data", "tmp", "user", "restored", "dest", "dest.away",
                                        "config.json", "token", "host.in"};
    for (const char* f : fixed)
        if (name == f) return true;
    for (const char* prefix : {"profile-", "restore-", "run-", "dest.made-"})
        if (name.rfind(prefix, 0) == 0) return true;
    return false;
}

}  // namespace

std::string ReplayCommand(Destination destination, uint64_t seed, bool quick) {
    std::error_code ec;
    const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
    return std::string(quick ? "MODEL_QUICK=1 " : "") + "MODEL_SEED=" + std::to_string(seed) + " MODEL_DESTINATION=" + DestinationName(destination) + " " + self +
           " --gtest_filter='ModelSoak.*'";
}

Outcome RunScenario(Destination destination, uint64_t seed, bool quick) {
    Outcome outcome;
    Road road(destination);
    const std::string why = road.Prepare();
    if (!why.empty()) {
        outcome.skipped = why;
        return outcome;
    }
    const bool cloud = IsCloud(destination);
    UserTree user(seed * 1000003ULL + static_cast<uint64_t>(destination), road.Keeps(), quick);
    const std::string home = road.UserFolder();
    std::vector<Profile> profiles;
    std::vector<ProfileMemory> memories;
    auto broke = [&](const std::string& line) { outcome.broken.push_back(line); };

    // The first profile: one source, or two of the same last name (a third
    // whose name differs only in case where the destination folds).
    Profile first;
    first.id = "m" + std::to_string(::getpid()) + "s" + std::to_string(seed % 100000) + "a";
    first.name = "Docs";
    first.kind = PickKind(user, cloud);
    fs::create_directories(home + "/home");
    first.sources.push_back(home + "/home/Documents");
    user.Generate(first.sources.back(), false);
    if (user.Chance(25)) {
        fs::create_directories(home + "/disk");
        first.sources.push_back(home + "/disk/Documents");
        user.Generate(first.sources.back(), true);
        user.Log("two sources with the same last name");
    }
    if (user.Chance(12)) {
        fs::create_directories(home + "/usb");
        first.sources.push_back(home + "/usb/documents");
        user.Generate(first.sources.back(), true);
        user.Log("a source whose last name differs only in case");
    }
    if (user.Chance(20)) {
        user.AddLookalikeSet(first.sources.front());
        user.Log("a folder that looks like a stored set in the source");
    }
    profiles.push_back(first);
    memories.emplace_back();
    std::string out;
    if (!road.Create(first, out)) {
        broke("the profile could not be created: " + out);
    }
    user.Log("profile " + first.id + " (" + first.kind.Text() + ") of " + std::to_string(first.sources.size()) +
             " sources");

    const int runs = 4 + static_cast<int>(user.Below(3));
    bool copiedSet = false;
    for (int r = 0; r < runs && outcome.broken.empty(); ++r) {
        if (r > 0) {
            const int changes = 1 + static_cast<int>(user.Below(6));
            for (int c = 0; c < changes; ++c) {
                const Profile& target = profiles[user.Below(profiles.size())];
                user.Log(user.Change(target.sources));
            }
            if (profiles.size() == 1 && user.Chance(15)) {
                Profile second;
                second.id = first.id.substr(0, first.id.size() - 1) + "b";
                second.name = first.name;
                second.kind = PickKind(user, cloud);
                fs::create_directories(home + "/other");
                second.sources.push_back(home + "/other/Documents");
                user.Generate(second.sources.back(), true);
                if (road.Create(second, out)) {
                    user.Log("a second profile " + second.id + " (" + second.kind.Text() + ") of the same name");
                    profiles.push_back(second);
                    memories.emplace_back();
                } else {
                    // Refusing a profile whose runs would meet another's
                    // set keeps the promise too.
                    const size_t at = out.find("CreateBackupProfile: ");
                    user.Log("a second profile of the same name, refused (" +
                             (at == std::string::npos ? std::string("no result") : out.substr(at, out.find('\n', at) - at)) +
                             ")");
                }
            }
            if (!copiedSet && !cloud && user.Chance(10)) {
                std::error_code ec;
                const std::string set = road.DestinationFolder() + "/" + first.id;
                const std::string to = first.sources.front() + "/copy of a backup";
                fs::copy(set, to, fs::copy_options::recursive, ec);
                copiedSet = true;
                user.Log("copy of the stored set into the source" + (ec ? " (partly: " + ec.message() + ")" : std::string()));
            }
        }
        const size_t which = profiles.size() > 1 ? user.Below(profiles.size()) : 0;
        const Profile& p = profiles[which];

        // What happens while it runs.
        During during = During::Nothing;
        const uint64_t pick = user.Below(100);
        if (pick < 12) during = During::Kill;
        else if (pick < 26) during = cloud && user.Chance(60) ? During::RewriteAtSecondChunk : During::RewriteWhileRead;
        else if (pick < 32 && road.CanTakeAway()) during = During::TakeAway;
        else if (pick < 50 && cloud) during = During::ServiceFault;
        const int delay = static_cast<int>(user.Below(1500));
        std::string duringText = DuringName(during);

        RunFacts facts;
        facts.profile = &p;
        facts.before = Scan(p.sources);
        user.Remember(Scan(AllSources(profiles)));
        std::mutex touchedLock;
        auto rewrite = [&] {
            std::lock_guard<std::mutex> g(touchedLock);
            for (const auto& f : user.RewriteWhileRead(p.sources, 3)) facts.touched.insert(f);
        };
        // The files that go up in chunks, all of them: the one whose chunk
        // just arrived is among them.
        auto rewriteChunked = [&] {
            std::lock_guard<std::mutex> g(touchedLock);
            for (const auto& f : user.RewriteWhileRead(p.sources, 8, (1u << 20) + 1)) facts.touched.insert(f);
        };
        bool tookAway = false;
        if (during == During::ServiceFault) {
            const int kind = static_cast<int>(user.Below(3));
            const int nth = 1 + static_cast<int>(user.Below(40));
            road.AddServiceFault(kind, nth);
            duringText = road.FaultName(kind) + " on request " + std::to_string(nth);
        } else if (during == During::RewriteAtSecondChunk) {
            road.OnSecondChunk(rewriteChunked);
        }
        if (during != During::Nothing && during != During::ServiceFault && during != During::RewriteAtSecondChunk)
            duringText += " after " + std::to_string(delay) + " ms";

        // A continuous run watches while the user goes on: changes come in
        // one or two batches, then the host is told to stop (or killed).
        const long firstBatch = 200 + static_cast<long>(user.Below(1500));
        const long secondBatch = user.Chance(50) ? firstBatch + 300 + static_cast<long>(user.Below(1500)) : -1;
        const long stopAt = std::max(firstBatch, secondBatch) + 1000 + static_cast<long>(user.Below(2500));
        int batchesDone = 0;
        bool stopSent = false;
        auto batch = [&](int n) {
            // The upload hook may change files from the fake's thread.
            std::lock_guard<std::mutex> g(touchedLock);
            const Tree was = Scan(p.sources);
            for (int c = 0; c < n; ++c) user.Log("  while watched: " + user.Change(p.sources));
            const Tree now = Scan(p.sources);
            Differences(was, now, facts.touched);
            user.Remember(now);
        };
        if (p.kind.continuous)
            duringText = (duringText == "nothing" ? std::string() : duringText + ", ") + "changes after " +
                          std::to_string(firstBatch) + (secondBatch >= 0 ? " and " + std::to_string(secondBatch) : "") +
                          " ms, stopped after " + std::to_string(stopAt) + " ms";
        bool actionDone = false;
        facts.run = road.Run(p, [&](pid_t pid, long ms) {
            const bool timed = during == During::Kill || during == During::RewriteWhileRead || during == During::TakeAway;
            if (timed && !actionDone && ms >= delay) {
                actionDone = true;
                if (during == During::Kill) ::kill(pid, SIGKILL);
                else if (during == During::RewriteWhileRead) rewrite();
                else if (during == During::TakeAway) tookAway = road.TakeAway();
            }
            if (!p.kind.continuous) return;
            if (batchesDone == 0 && ms >= firstBatch) {
                batchesDone = 1;
                batch(1 + static_cast<int>(user.Below(4)));
            }
            if (batchesDone == 1 && secondBatch >= 0 && ms >= secondBatch) {
                batchesDone = 2;
                batch(1 + static_cast<int>(user.Below(4)));
            }
            if (!stopSent && ms >= stopAt) {
                stopSent = true;
                ::kill(pid, SIGTERM);
            }
        });
        road.ClearServiceFaults();
        ++outcome.runs;
        facts.success = facts.run.exitCode == 0 && !facts.run.killed;
        const std::string runText = "run " + std::to_string(r + 1) + " of " + p.id + " (" + p.kind.Text() +
                                    ", during it: " + duringText + "): " +
                                    (facts.run.killed ? std::string("killed")
                                                      : "exit " + std::to_string(facts.run.exitCode) + ", " +
                                                            std::to_string(facts.run.filesErrors) + " failed files");
        user.Log(runText);
        if (facts.run.killed && road.CanTakeAway() && user.Chance(50)) {
            // A killed run's disk is pulled and put back before the next.
            if (!road.Replug()) broke(runText + ": the disk could not be mounted again after the killed run");
            user.Log("the disk pulled and put back");
        }
        if (tookAway) {
            // A run may end before its destination went: a clean end is no
            // broken promise by itself, one that went on writing is.
            std::string whyNot;
            if (!road.PutBack(whyNot)) broke(runText + ": " + whyNot);
        }

        // Nothing written outside the destination and the restore folder:
        // the user's files are as the test left them.
        const Tree after = Scan(p.sources);
        for (const auto& [path, st] : facts.before) {
            auto it = after.find(path);
            if (facts.touched.count(path)) continue;
            if (it == after.end()) broke(runText + ": the run removed the user's file " + Shown(path));
            else if (!(it->second == st)) broke(runText + ": the run changed the user's file " + Shown(path));
        }
        for (const auto& [path, st] : after)
            if (!facts.before.count(path) && !facts.touched.count(path))
                broke(runText + ": the run made a file among the user's: " + Shown(path));
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(road.Root().path(), ec))
            if (!Expected(e.path().filename().string()))
                broke(runText + ": the run wrote " + e.path().string() + " outside the destination");
        // The engine keeps its temporary files in its data folder, never in
        // the host's TMPDIR.
        for (const auto& e : fs::directory_iterator(road.Root() / "tmp", ec)) {
            broke(runText + ": the run left " + Shown(e.path().filename().string()) + " in the host's TMPDIR");
            fs::remove_all(e.path(), ec);
        }

        for (const auto& stray : road.Strays(profiles))
            broke(runText + ": the destination holds " + Shown(stray) + " outside every profile's set");

        std::string setFolder;
        const HostResult restore = road.Restore(p, setFolder);
        for (const auto& line : CheckRestore(road, user, facts, restore, setFolder, memories[which]))
            broke(runText + ": " + line);
        if (!outcome.broken.empty()) {
            outcome.report += "--- the run's output (last 60 lines but information logs):\n";
            std::vector<std::string> lines;
            size_t at = 0;
            while (at < facts.run.output.size()) {
                const size_t end = facts.run.output.find('\n', at);
                const std::string line = facts.run.output.substr(at, end == std::string::npos ? std::string::npos : end - at);
                if (line.rfind("log 3: ", 0) != 0 && line.rfind("backup-status 3 ", 0) != 0) lines.push_back(line);
                at = end == std::string::npos ? facts.run.output.size() : end + 1;
            }
            for (size_t i = lines.size() > 60 ? lines.size() - 60 : 0; i < lines.size(); ++i)
                outcome.report += lines[i].substr(0, 400) + "\n";
            outcome.report += "--- the restore's last line: " +
                              restore.output.substr(restore.output.rfind("restore-status") == std::string::npos
                                                        ? 0
                                                        : restore.output.rfind("restore-status"),
                                                    600) +
                              "\n";
        }
    }

    std::string head = "seed " + std::to_string(seed) + (quick ? " (quick)" : "") + ", destination " +
                       DestinationName(destination) + "\n";
    for (const auto& p : profiles) head += "profile " + p.id + ": " + p.kind.Text() + "\n";
    head += "operations:\n";
    for (const auto& op : user.Operations()) head += "  " + op + "\n";
    if (!outcome.broken.empty()) {
        head += "broken promises (" + std::to_string(outcome.broken.size()) + "):\n";
        for (size_t i = 0; i < outcome.broken.size() && i < 40; ++i) head += "  " + outcome.broken[i] + "\n";
        head += "replay: " + ReplayCommand(destination, seed, quick) + "\n";
    }
    outcome.report = head + outcome.report;
    return outcome;
}

}  // namespace model
