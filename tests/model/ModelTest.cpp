// The model test's cases: a fixed set of seeds per destination, and a soak
// of random seeds for as long as MODEL_SEEDS or MODEL_SECONDS say.
//
//   MODEL_SEED=N MODEL_DESTINATION=exfat test_model --gtest_filter='ModelSoak.*'
//       replays one seed (what a broken promise prints)
//   MODEL_SECONDS=3600 [MODEL_DESTINATION=local,fat] test_model --gtest_filter='ModelSoak.*'
//   MODEL_SEEDS=200 [MODEL_FIRST_SEED=1000] ...
//       random seeds over the destinations, one line per seed and a last line
//   MODEL_WAITING=1 test_model runs the seeds that wait for a mend too
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "model/ModelScenario.h"

using model::Destination;

namespace {

struct FixedSeed {
    Destination destination;
    uint64_t seed;
    bool quick;  // a smaller tree: the plain spread; seeds a soak found keep the full size
    // Empty: the seed must keep the promise. Else the fault it still finds
    // where that is not mended yet; the default run skips it with this text.
    const char* waitsFor;
};

// A plain spread of seeds per destination, and every seed that once found
// a fault (it stays here). A seed whose fault is not mended yet carries the
// fault's name, and the default run skips it.
const char* const kSameLastName = "two sources whose last names the destination takes for one are stored in one folder";
const char* const kPulledDisk = "a disk pulled during a run: the run goes on below the empty mount point";
const char* const kExFatFolding = "on exFAT a Greek or Cyrillic twin's earlier stored copy is replaced by the other twin";
const char* const kCloudTwin = "a cloud copy of one name replaces its case twin's copy";
const char* const kFatAppend = "an encrypted set on FAT misses a change within FAT's 2-second time step";
const char* const kLookalikeSet = "a folder that looks like a stored set is not given back by a restore";

const FixedSeed kFixedSeeds[] = {
    {Destination::Local, 13, true, ""},
    {Destination::Local, 20, true, ""},
    {Destination::Fat, 1, true, ""},
    {Destination::Fat, 2, true, ""},
    {Destination::ExFat, 1, true, ""},
    {Destination::ExFat, 2, true, ""},
    {Destination::Dropbox, 1, true, ""},
    {Destination::Dropbox, 3, true, ""},
    {Destination::Google, 4, true, kCloudTwin},
    {Destination::Google, 7, true, ""},
    {Destination::OneDrive, 1, true, ""},
    {Destination::OneDrive, 2, true, ""},
    // Seeds that found faults: those mended,
    {Destination::Local, 2, true, ""},  // a file saved again within the second of its copy
    {Destination::Local, 9, true, ""},  // the same
    {Destination::ExFat, 16, true, ""},  // a pulled disk written below its empty mount point
    {Destination::Local, 3, true, ""},  // found two sources of one last name in one folder; later a versioned compressed restore that failed
    {Destination::Dropbox, 6, true, ""},  // two cloud profiles of the same name in one remote folder
    // and those that wait for a mend.
    {Destination::Local, 12, true, kLookalikeSet},
    {Destination::Fat, 8, true, kFatAppend},
    {Destination::Fat, 26, true, kPulledDisk},
    {Destination::ExFat, 3, true, kExFatFolding},
    {Destination::ExFat, 8, true, kExFatFolding},
    {Destination::Google, 2, true, kSameLastName},
    {Destination::Google, 1, true, kSameLastName},
    {Destination::Google, 6, true, kCloudTwin},
    {Destination::Google, 8, true, kCloudTwin},
    {Destination::OneDrive, 7, true, kCloudTwin},
    {Destination::OneDrive, 504, false, kSameLastName},  // found a torn upload first
    // Found by the first soak.
    {Destination::Fat, 15383637, false, kPulledDisk},
    {Destination::Dropbox, 17383639, false, kCloudTwin},
    {Destination::Google, 18383646, false, kCloudTwin},
};

const char* Env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

void PrintTo(const FixedSeed& s, std::ostream* out) {
    *out << model::DestinationName(s.destination) << " seed " << s.seed << (s.quick ? " (quick)" : "");
}

std::string SeedName(const ::testing::TestParamInfo<FixedSeed>& info) {
    return std::string(model::DestinationName(info.param.destination)) + "_" + std::to_string(info.param.seed) +
           (info.param.quick ? "_quick" : "");
}

class ModelRoad : public ::testing::TestWithParam<FixedSeed> {};

void Check(Destination d, uint64_t seed, bool quick) {
    const model::Outcome o = model::RunScenario(d, seed, quick);
    if (!o.skipped.empty()) GTEST_SKIP() << o.skipped;
    EXPECT_TRUE(o.broken.empty()) << o.report;
}

}  // namespace

TEST_P(ModelRoad, KeepsThePromise) {
    const FixedSeed& s = GetParam();
    if (*s.waitsFor && !Env("MODEL_WAITING"))
        GTEST_SKIP() << "waits for a mend: " << s.waitsFor << " (MODEL_WAITING=1 runs it)";
    Check(s.destination, s.seed, s.quick);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ModelRoad, ::testing::ValuesIn(kFixedSeeds), SeedName);

TEST(ModelSoak, RandomSeeds) {
    const char* one = Env("MODEL_SEED");
    const char* count = Env("MODEL_SEEDS");
    const char* seconds = Env("MODEL_SECONDS");
    if (!one && !count && !seconds) GTEST_SKIP() << "set MODEL_SEED, MODEL_SEEDS or MODEL_SECONDS";
    std::vector<Destination> destinations;
    const std::string names = Env("MODEL_DESTINATION") ? Env("MODEL_DESTINATION") : "local,fat,exfat,dropbox,google,onedrive";
    size_t at = 0;
    while (at <= names.size()) {
        const size_t comma = names.find(',', at);
        const std::string name = names.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        Destination d;
        if (!name.empty()) {
            ASSERT_TRUE(model::ParseDestination(name, d)) << "no destination called " << name;
            destinations.push_back(d);
        }
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    ASSERT_FALSE(destinations.empty());
    const std::vector<Destination> all = destinations;
    if (one) {
        for (Destination d : destinations) {
            const model::Outcome o = model::RunScenario(d, std::strtoull(one, nullptr, 10), Env("MODEL_QUICK") != nullptr);
            if (!o.skipped.empty()) {
                std::printf("model: %s skipped: %s\n", model::DestinationName(d), o.skipped.c_str());
                continue;
            }
            if (o.broken.empty()) std::printf("%s", o.report.c_str());
            EXPECT_TRUE(o.broken.empty()) << o.report;
        }
        return;
    }
    const long limit = count ? std::strtol(count, nullptr, 10) : -1;
    const long limitSeconds = seconds ? std::strtol(seconds, nullptr, 10) : -1;
    uint64_t seed = Env("MODEL_FIRST_SEED") ? std::strtoull(Env("MODEL_FIRST_SEED"), nullptr, 10)
                                            : std::random_device{}() % 1000000 + 1000;
    const auto start = std::chrono::steady_clock::now();
    long done = 0, failed = 0, skipped = 0;
    std::string failures;
    auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    };
    size_t turn = 0;
    while ((limit < 0 || done < limit) && (limitSeconds < 0 || elapsed() < limitSeconds) && !destinations.empty()) {
        const size_t at = turn++ % destinations.size();
        const Destination d = destinations[at];
        const auto began = std::chrono::steady_clock::now();
        const model::Outcome o = model::RunScenario(d, seed, Env("MODEL_QUICK") != nullptr);
        const long long took =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
        ++done;
        if (!o.skipped.empty()) {
            // Nothing can be mounted here: the other destinations go on.
            ++skipped;
            destinations.erase(destinations.begin() + static_cast<long>(at));
        } else if (!o.broken.empty()) {
            ++failed;
            failures += " " + std::string(model::DestinationName(d)) + ":" + std::to_string(seed);
            std::printf("%s\n", o.report.c_str());
        }
        std::printf("model: seed %llu on %s: %s (%d runs, %lld s)\n", static_cast<unsigned long long>(seed),
                    model::DestinationName(d),
                    !o.skipped.empty() ? ("skipped: " + o.skipped).c_str()
                    : o.broken.empty() ? "kept the promise"
                                       : ("broke it " + std::to_string(o.broken.size()) + " times").c_str(),
                    o.runs, took);
        std::fflush(stdout);
        ++seed;
    }
    std::string dests;
    for (Destination d : all) dests += std::string(dests.empty() ? "" : ",") + model::DestinationName(d);
    std::printf("model soak: %ld seeds on %s in %lld s: %ld broke the promise, %ld skipped%s%s\n", done,
                dests.c_str(), static_cast<long long>(elapsed()), failed, skipped,
                failures.empty() ? "" : "; replay with MODEL_SEED and MODEL_DESTINATION:", failures.c_str());
    EXPECT_EQ(failed, 0) << failures;
}
