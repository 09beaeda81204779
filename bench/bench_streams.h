// Byte-identity checks of what the benchmarks' scenarios write, so that a change made for speed can
// show it changed no byte.
//
// How to use it from a bench file:
//   TARN_BENCH_STREAM_SCENARIO(compute, dispatch_same_pipeline)(TarnBench::StreamRun& run) { ... }
// registers a scenario of group "compute": a function run once, untimed, on the bench queue
// (TarnBench::benchQueue()). It encodes its work, ends its encoders and commits each command buffer
// with run.commit(cb) instead of cb->commit(): the digest takes what the kernel was handed, before the
// work completes: the command buffer's kernel command stream, every data-buffer pool of its storage
// up to the pool's position, the sideband buffer up to its position and the resource list (each
// entry's kernel allocation identifier and usage flags, in order). (An ended encoder closes its
// kick only when the command buffer commits or the next encoder begins, so the bytes are complete
// only then.) Other GPU memory a scenario writes (an indirect command buffer's commands) goes in with
// run.addBytes(label, bytes). Keep a scenario small enough that no pool moves to a second buffer (that
// is refused: the first buffer's bytes would be missed), and let it share the benchmark's own code for
// its case, so that the bytes checked are the ones timed.
//
// Each scenario runs in a process of its own (the bench program started again with
// --stream_scenario=<group>/<name>), so that its digest does not depend on what ran before it: GPU
// addresses, trace identifiers and the device's once-per-process set-up are those of a fresh process.
// BM_StreamDigests runs every scenario twice (the digest must be repeatable) and compares the SHA-256
// with bench/streams/<group>.txt, one line "scenario digest" each; the program then exits with 1 and
// names every mismatch, missing and stale line. ctest runs it as bench_stream_digests_match_recorded.
// TARN_BENCH_RECORD_STREAMS=1 (or --record_streams) writes the files of the groups instead;
// TARN_BENCH_DUMP_STREAMS=<dir> writes each scenario's words, one per line, to
// <dir>/<group>.<scenario>.txt (and the second run's to ....again.txt when the two differ), to see
// which word changed.
//
// Left out of the digest: the CPU-only pool (host memory the GPU never reads; words staged there reach
// the digest where they are copied into a pool).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "bench/bench_queue.h"
#include "platform/system/digest.h"

class TarnSorrelFamilyCommandBuffer;

namespace TarnBench {

class StreamRun {
public:
    explicit StreamRun(bool keepDump) : _keepDump(keepDump) {}
    StreamRun(const StreamRun&) = delete;
    StreamRun& operator=(const StreamRun&) = delete;

    // Commits the command buffer and adds what it wrote.
    void commit(TarnSorrelFamilyCommandBuffer* commandBuffer);
    void addBytes(const std::string& label, std::span<const uint8_t> bytes);
    // Marks the scenario as failed (the reason is reported in place of a digest).
    void fail(const std::string& why);

    bool failed() const { return !_failure.empty(); }
    const std::string& failure() const { return _failure; }
    // The SHA-256 of everything added, in hex (once).
    std::string digest();
    // Each part added, with its words (when kept).
    const std::string& dump() const { return _dump; }

private:
    void add(const std::string& label, std::span<const uint8_t> bytes);

    SysDigestContext _digest{SysDigestContext::Kind::SHA256};
    std::string _failure;
    std::string _dump;
    bool _keepDump = false;
    uint32_t _commandBuffers = 0;
};

using StreamScenarioFunction = void (*)(StreamRun&);
bool registerStreamScenario(const char* group, const char* name, StreamScenarioFunction function);
// The program's entry for one scenario: with --stream_scenario=<group>/<name> it runs the scenario,
// prints its outcome and answers true (the program then exits with `*status`).
bool runStreamScenarioProcess(int argc, char** argv, int* status);
// Whether BM_StreamDigests found a difference in this run (the program's exit status).
bool streamDigestsFailed();

}  // namespace TarnBench

#define TARN_BENCH_STREAM_SCENARIO(group, name)                                                                     \
    static void tarnStreamScenario_##group##_##name(TarnBench::StreamRun&);                                          \
    [[maybe_unused]] static const bool tarnStreamScenarioRegistered_##group##_##name =                                \
        TarnBench::registerStreamScenario(#group, #name, &tarnStreamScenario_##group##_##name);                      \
    static void tarnStreamScenario_##group##_##name
