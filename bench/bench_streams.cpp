// The scenarios' digests against the recorded files (see bench_streams.h).
#include "bench/bench_streams.h"

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/gantry/command_buffer_storage.h"
#include "submission/tarna_command_buffer.h"

extern char** environ;

#ifndef TARN_BENCH_STREAMS_DIR
#error "TARN_BENCH_STREAMS_DIR names the folder of the recorded digests"
#endif

namespace TarnBench {

namespace {

// The parent builds its arguments from these prefixes and the child parses with them; the closing
// `=` belongs to the prefix, so all that follows it is the value.
constexpr std::string_view kScenarioFlag = "--stream_scenario=";
constexpr std::string_view kDumpFlag = "--stream_dump=";
// The line a scenario's process answers with.
constexpr std::string_view kDigestLine = "tarn-stream-digest ";
// Both answer prefixes are also printed through `data()` with %s, which works only because they
// view whole, zero-terminated literals.
constexpr std::string_view kFailureLine = "tarn-stream-failure ";

// The group names the digest file and the name is read back from it as one word, so a name must
// contain no white space and must not start with `#`.
struct Scenario {
    std::string group, name;
    StreamScenarioFunction function;
    std::string id() const { return group + "/" + name; }
};

// Being local to the function, the list is built on the first call, whichever source file's static
// initialiser makes it.
std::vector<Scenario>& scenarios()
{
    static auto* list = new std::vector<Scenario>;  // filled during static initialisation
    return *list;
}

// Set when a digest run finds a problem and not reset by later runs.
bool gFailed = false;

std::string hex(const uint8_t* bytes, size_t n)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[bytes[i] >> 4];
        s += kDigits[bytes[i] & 15];
    }
    return s;
}

// Unset, empty and "0" all mean off; any other text, even "false", means on.
bool environmentSet(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v && std::strcmp(v, "0") != 0;
}

std::string groupFile(const std::string& group) { return std::string(TARN_BENCH_STREAMS_DIR) + "/" + group + ".txt"; }

// The recorded digests of a group by scenario; empty when there is no file.
std::map<std::string, std::string> readRecorded(const std::string& group)
{
    std::map<std::string, std::string> recorded;
    std::ifstream in(groupFile(group));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string name, digest;
        // A line with fewer than two words is skipped, words after the second are ignored, and a
        // repeated name keeps its last digest.
        if (words >> name >> digest) recorded[name] = digest;
    }
    return recorded;
}

// Test `failure`, not `digest`, to tell success: when two runs disagree, the digest stays filled
// in and the reason is added beside it.
struct Outcome {
    std::string digest;   // empty on failure
    std::string failure;  // why there is no digest
};

// Runs the scenario in a process of its own (this program again) and reads its answer.
Outcome runInOwnProcess(const Scenario& s, const std::string& dumpPath)
{
    Outcome o;
    char self[4096];
    // readlink() does not terminate its result; the byte held back here takes the zero written
    // below.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        o.failure = "cannot find the bench program to run the scenario in";
        return o;
    }
    self[n] = 0;
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        o.failure = std::string("no pipe: ") + std::strerror(errno);
        return o;
    }
    std::string scenarioArg = std::string(kScenarioFlag) + s.id(), dumpArg = std::string(kDumpFlag) + dumpPath;
    // The vector holds bare pointers into `self` and the two strings, which therefore have to live
    // until the spawn call returns.
    std::vector<char*> args{self, scenarioArg.data()};
    if (!dumpPath.empty()) args.push_back(dumpArg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries out these actions in order: the write end must become its standard output
    // before the original descriptor is closed.
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, self, &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // End of file arrives only when no write end is open, so the parent has to drop its own before
    // the loop or it would wait forever.
    close(pipeEnds[1]);
    std::string out;
    if (spawned == 0) {
        char buffer[4096];
        // The output is drained before waitpid(), since a child that fills the pipe blocks until
        // someone reads and would never exit. An interrupted read is retried; another error ends
        // the loop with what has arrived.
        for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof buffer)) != 0;) {
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) break;
            out.append(buffer, static_cast<size_t>(got));
        }
    }
    close(pipeEnds[0]);
    // posix_spawn() returns its error number, hence strerror(spawned) rather than errno.
    if (spawned != 0) {
        o.failure = std::string("cannot start the scenario's process: ") + std::strerror(spawned);
        return o;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    // The answer is the last line of one of the two kinds.
    std::istringstream lines(out);
    // Other text that the scenario prints is passed over. Each match replaces the whole outcome,
    // so a digest and a failure from two lines never mix.
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(kDigestLine)) o = {line.substr(kDigestLine.size()), ""};
        else if (line.starts_with(kFailureLine)) o = {"", line.substr(kFailureLine.size())};
    }
    // A digest counts only if the process also ended with status 0: one that answers and then dies
    // on signal 11 is reported as stopped by signal 11. A failure the child stated itself is kept,
    // as it says more than the exit status.
    const bool exitedCleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!exitedCleanly && o.failure.empty()) {
        o.digest.clear();
        o.failure = WIFSIGNALED(status) ? "the scenario's process stopped with signal " + std::to_string(WTERMSIG(status))
                                        : "the scenario's process exited with status " + std::to_string(WEXITSTATUS(status));
    } else if (o.digest.empty() && o.failure.empty()) {
        o.failure = "the scenario's process gave no answer";
    }
    return o;
}

// An empty result means no dump. Directory "out", group "blit", name "copy" and suffix ".again"
// give "out/blit.copy.again.txt".
std::string dumpPathOf(const char* directory, const Scenario& s, const char* suffix)
{
    return directory && *directory ? std::string(directory) + "/" + s.group + "." + s.name + suffix + ".txt" : std::string();
}

}  // namespace

// Keeps the first reason only and does not stop the scenario; later failures are often
// consequences of the first.
void StreamRun::fail(const std::string& why)
{
    if (_failure.empty()) _failure = why;
}

void StreamRun::add(const std::string& label, std::span<const uint8_t> bytes)
{
    // Each part is framed by its label and length, so that bytes cannot move from one part to another
    // unnoticed.
    const uint64_t length = bytes.size();
    // The extra byte is the string's terminating zero, which separates the label from the length
    // that follows.
    _digest.update(label.data(), label.size() + 1);
    _digest.update(&length, sizeof length);
    if (!bytes.empty()) _digest.update(bytes.data(), bytes.size());
    // The hash is complete by now, so asking for a dump cannot change the digest.
    if (!_keepDump) return;
    char line[96];
    std::snprintf(line, sizeof line, "# %s: %llu bytes\n", label.c_str(), static_cast<unsigned long long>(length));
    _dump += line;
    size_t i = 0;
    for (; i + 4 <= bytes.size(); i += 4) {
        // Copied because the span promises no alignment. Words appear in host order: bytes 01 02
        // 03 04 print as 04030201 on a little-endian machine. A 10-byte part gives words at 0 and
        // 4, then single bytes at 8 and 9.
        uint32_t w;
        std::memcpy(&w, bytes.data() + i, 4);
        std::snprintf(line, sizeof line, "%6zx: %08x\n", i, w);
        _dump += line;
    }
    for (; i < bytes.size(); ++i) {
        std::snprintf(line, sizeof line, "%6zx: %02x\n", i, bytes[i]);
        _dump += line;
    }
}

void StreamRun::addBytes(const std::string& label, std::span<const uint8_t> bytes) { add(label, bytes); }

// Submits the command buffer and then hashes what was encoded into its storage: kernel commands,
// pools, sideband and resource list, in that fixed order. Changing the order or a label changes
// every recorded digest that includes a command buffer.
void StreamRun::commit(TarnSorrelFamilyCommandBuffer* commandBuffer)
{
    const GantryKilnCommandBufferStorage* storage = commandBuffer ? commandBuffer->commandBufferStorage() : nullptr;
    if (!storage) {
        fail("a command buffer without storage");
        return;
    }
    // The storage stays the command buffer's until its work completes.
    commandBuffer->commit();
    const KLNCommandBufferStatus status = commandBuffer->status();
    // Returns before anything is hashed, so a rejected command buffer adds no parts and takes no
    // number.
    if (status == KLNCommandBufferStatus::NotEnqueued || status == KLNCommandBufferStatus::Error || commandBuffer->error()) {
        fail("the command buffer was not handed to the kernel");
        return;
    }
    const std::string prefix = "command buffer " + std::to_string(_commandBuffers++) + " ";
    const GantryCommandBufferStorageStats stats = GantryKilnCommandBufferStorageGetStats(storage);
    add(prefix + "kernel commands", GantryKilnCommandBufferStorageKernelCommands(storage));
    for (uint32_t p = 0; p < kGantryDataBufferPoolCount; ++p) {
        // Only the pool's current buffer is read below, so data left in an earlier one would go
        // unchecked; the run is failed instead of giving a partial digest.
        if (stats.poolAllocations[p] > 1)
            fail("pool " + std::to_string(p) + " moved to a second buffer: the scenario is too large to check");
        const GantryDataBufferPoolBuffer& b = storage->poolBuffers[p];
        // An unused pool adds no part at all, not even its label. Otherwise the part runs from the
        // start to the write position: 0x1000 to 0x1240 is 576 bytes.
        if (!b.resource || !b.cpuAddress || b.position <= b.cpuAddress) continue;
        add(prefix + "pool " + std::to_string(p), {b.cpuAddress, static_cast<size_t>(b.position - b.cpuAddress)});
    }
    const GantrySidebandState& side = storage->sideband;
    if (side.base && side.position > side.base)
        add(prefix + "sideband", {side.base, static_cast<size_t>(side.position - side.base)});
    // The allocations the work uses, in the order they were entered: kernel identifier and usage flags.
    if (const GantryResourceList* list = storage->resourceList) {
        std::vector<uint32_t> words;
        words.reserve(2 * list->entries.size());
        for (const GantryResourceListEntry& e : list->entries) {
            // An entry without a record still takes its two words, with 0 as identifier, so the
            // entries after it keep their places.
            words.push_back(e.record ? e.record->kernelId : 0);
            words.push_back(e.flags);
        }
        // Three entries make six words, 24 bytes. Unlike an unused pool, an empty list still adds
        // its label and a zero length.
        add(prefix + "resource list", {reinterpret_cast<const uint8_t*>(words.data()), 4 * words.size()});
    }
}

// Finishes the running hash, so it has to come after the last part has been added.
std::string StreamRun::digest()
{
    uint8_t out[32];
    _digest.final(out);
    return hex(out, sizeof out);
}

// The result lets a registration stand as the initialiser of a static variable. Each group and
// name pair should be unique, because the child runs the first scenario whose id matches.
bool registerStreamScenario(const char* group, const char* name, StreamScenarioFunction function)
{
    scenarios().push_back({group, name, function});
    return true;
}

bool streamDigestsFailed() { return gFailed; }

// True means this process was started for one scenario and has answered; false means no scenario
// was asked for, and `status` is left untouched. A failed scenario still sets status 0, since the
// failure travels in the printed line.
bool runStreamScenarioProcess(int argc, char** argv, int* status)
{
    std::string id, dumpPath;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with(kScenarioFlag)) id = arg.substr(kScenarioFlag.size());
        if (arg.starts_with(kDumpFlag)) dumpPath = arg.substr(kDumpFlag.size());
    }
    if (id.empty()) return false;
    *status = 0;
    const auto it = std::find_if(scenarios().begin(), scenarios().end(), [&](const Scenario& s) { return s.id() == id; });
    if (it == scenarios().end()) {
        std::printf("%sno scenario %s\n", kFailureLine.data(), id.c_str());
        return true;
    }
    StreamRun run(!dumpPath.empty());
    it->function(run);
    // Finishes the queue before answering, so a scenario that crashes in this step sends no
    // digest.
    benchQueue().finish();
    if (run.failed()) std::printf("%s%s\n", kFailureLine.data(), run.failure().c_str());
    else std::printf("%s%s\n", kDigestLine.data(), run.digest().c_str());
    // The dump is written for failed runs as well, holding the parts added up to then.
    if (!dumpPath.empty()) {
        std::ofstream out(dumpPath);
        out << run.dump();
    }
    // Standard output is a pipe here and thus fully buffered; flushing sends the answer however
    // the process ends afterwards.
    std::fflush(stdout);
    return true;
}

namespace {

void BM_StreamDigests(benchmark::State& state)
{
    const bool record = environmentSet("TARN_BENCH_RECORD_STREAMS");
    const char* dumpDirectory = std::getenv("TARN_BENCH_DUMP_STREAMS");
    std::vector<std::pair<const Scenario*, Outcome>> results;
    for (auto _ : state) {
        results.clear();
        for (const Scenario& s : scenarios()) {
            Outcome first = runInOwnProcess(s, dumpPathOf(dumpDirectory, s, ""));
            const std::string againPath = dumpPathOf(dumpDirectory, s, ".again");
            const Outcome second = runInOwnProcess(s, againPath);
            // If only the second run failed, its outcome is the one reported, so a scenario passes
            // only when both runs succeed and agree.
            if (first.failure.empty() && !second.failure.empty()) first = second;
            if (first.failure.empty() && first.digest != second.digest)
                first.failure = "digest differs between two runs (" + first.digest + ", then " + second.digest + ")";
            else if (!againPath.empty())
                std::remove(againPath.c_str());  // the second run's words are kept only when they differ
            // Stores a pointer into the scenario list, which must therefore not grow while results
            // are in use.
            results.emplace_back(&s, std::move(first));
        }
    }
    std::map<std::string, std::vector<std::pair<std::string, const Outcome*>>> byGroup;
    for (const auto& [s, o] : results) byGroup[s->group].emplace_back(s->name, &o);
    std::vector<std::string> problems;
    for (auto& [group, entries] : byGroup) {
        // Sorting by name keeps the recorded files independent of the order in which scenarios
        // were registered.
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [name, o] : entries)
            if (!o->failure.empty()) problems.push_back(group + "/" + name + ": " + o->failure);
        // Recording rewrites the group's file and compares nothing. A failed scenario gets no
        // line, so its earlier digest disappears from the file.
        if (record) {
            std::ofstream out(groupFile(group));
            for (const auto& [name, o] : entries)
                if (o->failure.empty()) out << name << ' ' << o->digest << '\n';
            if (!out) problems.push_back(group + ": cannot write " + groupFile(group));
            continue;
        }
        std::map<std::string, std::string> recorded = readRecorded(group);
        for (const auto& [name, o] : entries) {
            auto it = recorded.find(name);
            if (it == recorded.end()) {
                if (o->failure.empty()) problems.push_back(group + "/" + name + ": not recorded (digest " + o->digest + ")");
                continue;
            }
            if (o->failure.empty() && it->second != o->digest)
                problems.push_back(group + "/" + name + ": digest " + o->digest + ", recorded " + it->second);
            // Each scenario found is struck off, even a failed one, so what remains has no
            // scenario. With a and b recorded and b and c registered, b is compared, c is reported
            // as not recorded, and a is left over.
            recorded.erase(it);
        }
        for (const auto& [name, digest] : recorded) problems.push_back(group + "/" + name + ": recorded, but no such scenario");
    }
    state.counters["scenarios"] = static_cast<double>(results.size());
    state.counters["mismatches"] = static_cast<double>(problems.size());
    for (const std::string& p : problems) std::fprintf(stderr, "stream digest mismatch: %s\n", p.c_str());
    // The skip message carries only the first problem; the full list has gone to stderr above.
    if (!problems.empty()) {
        gFailed = true;
        state.SkipWithError(("stream digests differ from the recorded ones: " + problems.front()).c_str());
    } else if (record) {
        std::fprintf(stderr, "stream digests: recorded %zu scenarios in %s\n", results.size(), TARN_BENCH_STREAMS_DIR);
    } else {
        std::fprintf(stderr, "stream digests: %zu scenarios match\n", results.size());
    }
}
// One pass already runs each scenario twice; without the fixed count the library would choose its
// own number of repetitions.
BENCHMARK(BM_StreamDigests)->Iterations(1);

}  // namespace

}  // namespace TarnBench
