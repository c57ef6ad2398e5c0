// Parses and writes a 1 MiB service-style folder listing with JsonValue and
// with rapidjson's DOM on the same text, then prints the time ratios.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "core/JsonValue.h"

namespace {

// A listing page as a cloud service answers it: entries with tags, names,
// paths, ids, times, revisions, sizes, flags and hashes, some names
// non-ASCII or escaped, then a cursor.
std::string MakeListing(size_t targetBytes) {
    std::string text = "{\"entries\":[";
    unsigned seed = 12345;
    // A linear congruential generator whose unsigned product wraps by definition. Dropping the low
    // 8 bits, the least random ones, leaves 24, which fit the six hex digits of %06x exactly.
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) & 0xFFFFFF;
    };
    char buf[1024];
    // The size is checked only between entries, so the text passes the target by up to one entry
    // and then by the closing part.
    for (int i = 0; text.size() < targetBytes; ++i) {
        if (i) text += ',';
        const bool folder = i % 7 == 0;
        const char* special = i % 11 == 0 ? "Caf\\u00e9 \xE2\x82\xAC" : (i % 13 == 0 ? "a\\\"quoted\\\"" : "report");
        std::snprintf(buf, sizeof buf,
                      "{\".tag\":\"%s\",\"name\":\"%s %d.txt\",\"path_lower\":\"/photos/2023/%s %d.txt\","
                      "\"path_display\":\"/Photos/2023/%s %d.txt\",\"id\":\"id:a4ayc_80_OEAAAAAAAA%06X\"",
                      folder ? "folder" : "file", special, i, special, i, special, i, next());
        text += buf;
        if (!folder) {
            // The calls of next() in one argument list run in an unspecified order, so compilers
            // may place the values differently. The largest size, 16,777,215 * 37, still fits 32
            // bits.
            std::snprintf(buf, sizeof buf,
                          ",\"client_modified\":\"2023-05-%02dT15:50:38Z\",\"server_modified\":\"2023-05-%02dT15:50:39Z\","
                          "\"rev\":\"a1c10ce0dd%06x\",\"size\":%u,\"is_downloadable\":true,"
                          "\"content_hash\":\"%06x%06x%06x%06x%06x%06x%06x%06x%06x%06x\"",
                          i % 28 + 1, i % 28 + 1, next(), next() * 37u, next(), next(), next(), next(), next(),
                          next(), next(), next(), next(), next());
            text += buf;
        }
        text += '}';
    }
    text += "],\"cursor\":\"AAGvFZ6lB9dKx2rgS8K_Q-mfHVYjAd1ZkJ6r9uWzUwQ\",\"has_more\":false}";
    return text;
}

const std::string& Listing() {
    // Built on the first call and shared by all benchmarks, so both libraries get the very same
    // bytes. main asks for its size before the runs, which keeps the building out of their times.
    static const std::string text = MakeListing(size_t{1} << 20);
    return text;
}

// Parse times the parse alone (the result is freed outside the timed part);
// ParseAndFree includes freeing the document, which rapidjson's pool
// allocator does at almost no cost.
template <bool kFree>
void BM_JsonValue(benchmark::State& state) {
    const std::string& text = Listing();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        {
            JsonValue v = JsonValue::Parse(text);
            if (v.mValueType != JsonValue::ObjectVal) state.SkipWithError("parse failed");
            benchmark::DoNotOptimize(v);
            // Read while v is still alive, so its destructor runs after the clock has been read.
            // With kFree the time is taken below, once the inner block has closed and v is gone.
            // Each iteration sets its time in just one of the two places.
            if (!kFree) {
                state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            }
        }
        if (kFree) state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

template <bool kFree>
void BM_RapidJson(benchmark::State& state) {
    const std::string& text = Listing();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        {
            rapidjson::Document d;
            // This overload reads the text without changing it, unlike ParseInsitu, so the shared
            // listing can be parsed again in the next iteration.
            d.Parse(text.data(), text.size());
            if (d.HasParseError()) state.SkipWithError("parse failed");
            benchmark::DoNotOptimize(d);
            if (!kFree) {
                state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            }
        }
        if (kFree) state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Write_JsonValue(benchmark::State& state) {
    // Parsed once outside the loop, so only the writing is measured. The output string is made and
    // freed within each iteration.
    const JsonValue v = JsonValue::Parse(Listing());
    for (auto _ : state) {
        std::string out = v.Serialize();
        benchmark::DoNotOptimize(out);
    }
}

void BM_Write_RapidJson(benchmark::State& state) {
    rapidjson::Document d;
    d.Parse(Listing().data(), Listing().size());
    for (auto _ : state) {
        // A new buffer in each iteration makes rapidjson pay for growing and freeing its output,
        // as the string does in the JsonValue benchmark.
        rapidjson::StringBuffer sb;
        rapidjson::Writer<rapidjson::StringBuffer> writer(sb);
        d.Accept(writer);
        benchmark::DoNotOptimize(sb.GetString());
    }
}

// An odd count makes the median one of the measured values and not the mean of two.
constexpr int kRepetitions = 7;
// The names given here and below are the keys under which RatioReporter keeps the medians and main
// looks them up, so a name changed in one place only makes its ratio line vanish.
BENCHMARK_TEMPLATE(BM_JsonValue, false)
    ->Name("BM_Parse_JsonValue")->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK_TEMPLATE(BM_RapidJson, false)
    ->Name("BM_Parse_RapidJson")->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK_TEMPLATE(BM_JsonValue, true)
    ->Name("BM_ParseAndFree_JsonValue")->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK_TEMPLATE(BM_RapidJson, true)
    ->Name("BM_ParseAndFree_RapidJson")->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_Write_JsonValue)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_Write_RapidJson)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

// Keeps the median time per iteration of each benchmark for the ratios
// (other work on the machine makes single runs noisy).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" && run.iterations > 0 &&
                !run.error_occurred) {
                // The accumulated time is in seconds whatever unit the table shows, so dividing by
                // the iterations gives seconds for one. function_name leaves out suffixes such as
                // the repetition count, which keeps the key equal to the registered name.
                m_seconds[run.run_name.function_name] = run.real_accumulated_time / static_cast<double>(run.iterations);
            }
        }
        // The base class prints the table, so without this call the results would not be shown.
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatio(const char* what, const std::string& ours, const std::string& theirs) const {
        const auto a = m_seconds.find(ours), b = m_seconds.find(theirs);
        // A benchmark that was filtered out or failed has no median, and then no line is printed.
        // The last test also rules out a division by zero.
        if (a == m_seconds.end() || b == m_seconds.end() || b->second <= 0) return;
        // A ratio above 1 means JsonValue took longer: 3 ms against 2 ms prints 1.50x.
        std::printf("%s: JsonValue %.3f ms, rapidjson %.3f ms, ratio %.2fx\n", what, a->second * 1e3, b->second * 1e3,
                    a->second / b->second);
    }

private:
    std::map<std::string, double> m_seconds;
};

}  // namespace

int main(int argc, char** argv) {
    // Takes the library's own flags out of argv, so that whatever is left for the next check is
    // unknown.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::printf("listing: %zu bytes\n", Listing().size());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::fflush(stdout);
    // The medians exist only once the runs are over, so the ratios have to come after
    // RunSpecifiedBenchmarks.
    reporter.PrintRatio("parse", "BM_Parse_JsonValue", "BM_Parse_RapidJson");
    reporter.PrintRatio("parse and free", "BM_ParseAndFree_JsonValue", "BM_ParseAndFree_RapidJson");
    reporter.PrintRatio("write", "BM_Write_JsonValue", "BM_Write_RapidJson");
    benchmark::Shutdown();
    return 0;
}
