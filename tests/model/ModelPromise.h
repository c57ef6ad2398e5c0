// The one promise the model test checks after every run: what a restore
// gives back, held against what the user had.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "model/ModelRoad.h"
#include "model/ModelTree.h"

namespace model {

// What earlier runs of one profile proved.
struct ProfileMemory {
    // The bytes a restore gave back equal to the user's file, by source path.
    std::map<std::string, uint64_t> verified;
    // The same as of the last run that said success (versioned sets keep
    // what a later run replaces or deletes).
    std::map<std::string, uint64_t> atLastSuccess;
    // Versions a dated folder must keep, by source path.
    std::map<std::string, std::set<uint64_t>> kept;
};

struct RunFacts {
    const Profile* profile = nullptr;
    Tree before;                       // the sources as the run began
    std::set<std::string> touched;     // changed by the test while the run went on
    HostResult run;
    bool success = false;              // exit 0: the run said every file is stored
};

// The set's restored tree against the model; each broken promise is one
// line. Updates the profile's memory.
std::vector<std::string> CheckRestore(const Road& road, const UserTree& user, const RunFacts& facts,
                                      const HostResult& restore, const std::string& setFolder,
                                      ProfileMemory& memory);

}  // namespace model
