// Feeds GPU-written debug logs to the reader: raw bytes of any length, and whole logs whose header
// (assertion, file name without a terminator, counts) and a few entry slots come from the input. The
// reader must stay inside the bytes given, the name's 256 bytes included.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "raytracing/bvh_debug_log.h"

namespace {

using namespace Tarn;

// The printed text is not the point (the sanitizers watch the reads): standard error goes to /dev/null
// while the reader runs, unless TARN_FUZZ_SHOW_OUTPUT is set (to read a failing input's text and report).
class QuietStderr {
public:
    QuietStderr()
    {
        static const bool show = std::getenv("TARN_FUZZ_SHOW_OUTPUT") != nullptr;
        if (show) return;
        std::fflush(stderr);
        _saved = dup(2);
        const int null = open("/dev/null", O_WRONLY);
        if (_saved >= 0 && null >= 0) dup2(null, 2);
        if (null >= 0) close(null);
    }
    ~QuietStderr()
    {
        if (_saved < 0) return;
        std::fflush(stderr);
        dup2(_saved, 2);
        close(_saved);
    }

private:
    int _saved = -1;
};

struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() { return n ? (--n, *p++) : 0; }
    uint32_t word() { return byte() | uint32_t{byte()} << 8 | uint32_t{byte()} << 16 | uint32_t{byte()} << 24; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader in{data, size};
    const uint8_t mode = in.byte();
    if (mode & 1) {
        // Raw bytes: usually shorter than a header or a few slots long.
        const std::vector<uint8_t> raw(in.p, in.p + in.n);
        QuietStderr quiet;
        bvhPrintDebugBufferContents(std::span<const uint8_t>(raw), (mode & 2) ? "Refit" : nullptr);
        return 0;
    }

    // One whole log reused across inputs; the slots written are cleared again afterwards.
    static std::vector<uint8_t> log(BVHDebugLog::kSize);
    using H = BVHDebugLogHeaderLayout;
    using E = BVHDebugLogEntryLayout;
    for (size_t i = 0; i < H::kSize; ++i) log[i] = in.byte();
    for (const SysRecordField& f : H::fields) sysRecordSet(log, f, in.word());
    for (size_t i = 0; i < H::kAssertFileBytes + 16; ++i) log[H::kAssertFileOffset + i] = uint8_t('a' + in.byte() % 26);
    // Large counts are read in full only when the zero slots are filtered out (dispatch not 0).
    if (!(mode & 2)) {
        sysRecordSet(log, H::entryCount, in.byte() % 40);
        sysRecordSet(log, H::nontemporalEntryCount, in.byte() % 40);
    } else if (sysRecordGet(log, H::assertDispatch).value_or(0) == 0) {
        sysRecordSet(log, H::assertDispatch, 1);
    }
    const uint32_t dispatch = uint32_t(sysRecordGet(log, H::assertDispatch).value_or(0));
    const uint32_t tgX = uint32_t(sysRecordGet(log, H::assertThreadgroupX).value_or(0));
    const auto labels = bvhDebugLogLabels();
    std::vector<size_t> written;
    for (unsigned k = in.byte() % 8; k && in.n; --k) {
        const size_t slot = in.word() % 48;
        std::span<uint8_t> e = std::span<uint8_t>(log).subspan(H::kSize + slot * E::kSize, E::kSize);
        for (uint8_t& b : e) b = in.byte();
        // Mostly entries the reader prints: the failing threadgroup and a labelled ID.
        if (in.byte() & 1) {
            sysRecordSet(e, E::dispatch, dispatch);
            sysRecordSet(e, E::threadgroupX, tgX);
            sysRecordSet(e, E::logID, labels[in.word() % labels.size()].logID);
        }
        written.push_back(slot);
    }
    {
        QuietStderr quiet;
        bvhPrintDebugBufferContents(log.data(), (mode & 4) ? "Small BVH Builder" : nullptr);
    }
    for (size_t slot : written) std::memset(log.data() + H::kSize + slot * E::kSize, 0, E::kSize);
    return 0;
}
