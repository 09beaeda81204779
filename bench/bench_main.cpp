// The benchmark program's entry. The benchmarks here report different counters (a codec's encode and
// decode each set their own ratios against their baselines), and the library's CSV reporter fixes its
// columns from the first benchmark it reports and stops the program at the first counter a later one
// adds. In CSV, runs are therefore kept to the end and reported in one piece: the columns are every
// counter of the whole run, and a benchmark without one leaves that field empty. The program exits
// with 1 when the stream-digest check found a difference.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_streams.h"

namespace {

// The library marks its CSV reporter as going away; it is the one this program extends.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
class WholeRunCSVReporter final : public benchmark::CSVReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override { _runs.insert(_runs.end(), runs.begin(), runs.end()); }
    void Finalize() override
    {
        if (!_runs.empty()) CSVReporter::ReportRuns(_runs);
        _runs.clear();
        CSVReporter::Finalize();
    }

private:
    std::vector<Run> _runs;
};
#pragma GCC diagnostic pop

// The value of a "--name=value" flag, the last one given winning; the library's environment variable
// when the flag is absent.
std::string flagValue(int argc, char** argv, std::string_view name, const char* environment)
{
    const char* fromEnvironment = std::getenv(environment);
    std::string value = fromEnvironment ? fromEnvironment : "";
    const std::string prefix = "--" + std::string(name) + "=";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with(prefix)) value = arg.substr(prefix.size());
    }
    return value;
}

}  // namespace

int main(int argc, char** argv)
{
    // One stream-digest scenario in a process of its own (bench_streams.h).
    if (int status = 0; TarnBench::runStreamScenarioProcess(argc, argv, &status)) return status;
    // --record_streams: the stream-digest check records its files instead of comparing them.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--record_streams") setenv("TARN_BENCH_RECORD_STREAMS", "1", 1);
        else argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    const bool csvDisplay = flagValue(argc, argv, "benchmark_format", "BENCHMARK_FORMAT") == "csv";
    const bool csvFile = !flagValue(argc, argv, "benchmark_out", "BENCHMARK_OUT").empty() &&
                         flagValue(argc, argv, "benchmark_out_format", "BENCHMARK_OUT_FORMAT") == "csv";
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    WholeRunCSVReporter display, file;
    benchmark::RunSpecifiedBenchmarks(csvDisplay ? &display : nullptr, csvFile ? &file : nullptr);
    benchmark::Shutdown();
    return TarnBench::streamDigestsFailed() ? 1 : 0;
}
