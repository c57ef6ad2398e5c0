// One seed's story: a destination, a user's tree, profiles, changes
// between runs and things done during them, and the promise checked after
// every run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/ModelRoad.h"

namespace model {

struct Outcome {
    std::string skipped;              // why nothing could run here; empty when it ran
    std::vector<std::string> broken;  // each broken promise, with its run
    std::string report;               // seed, destination, profiles, operations and the broken promises
    int runs = 0;
};

// A quick scenario has a smaller tree (for the suite's spread of seeds).
Outcome RunScenario(Destination destination, uint64_t seed, bool quick = false);

// The command that replays one seed.
std::string ReplayCommand(Destination destination, uint64_t seed, bool quick);

}  // namespace model
