// Reader of the BVH kernels' debug log and its value formatters.
#include "raytracing/bvh_debug_log.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include "device/support/tarns_util.h"

namespace Tarn {
namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    char buffer[256];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buffer, sizeof buffer, fmt, ap);
    va_end(ap);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof buffer) return std::string(buffer, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, fmt);
    std::vsnprintf(out.data(), out.size(), fmt, ap);
    va_end(ap);
    out.resize(static_cast<size_t>(n));
    return out;
}

uint32_t hi32(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
uint32_t lo32(uint64_t v) { return static_cast<uint32_t>(v); }
uint16_t field16(uint64_t v, int n) { return static_cast<uint16_t>(v >> (48 - 16 * n)); }  // n = 0: bits 48-63

float halfToFloat(uint16_t h)
{
    const uint32_t sign = uint32_t(h & 0x8000) << 16;
    const uint32_t exponent = (h >> 10) & 0x1f;
    uint32_t mantissa = h & 0x3ff;
    uint32_t bits = 0;
    if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else {
            // Subnormal: normalise into a single-precision normal.
            int e = -1;
            do {
                ++e;
                mantissa <<= 1;
            } while ((mantissa & 0x400) == 0);
            bits = sign | uint32_t(127 - 15 - e) << 23 | (mantissa & 0x3ff) << 13;
        }
    } else if (exponent == 31) {
        // Infinity, or a quiet NaN keeping the top 9 mantissa bits.
        bits = sign | 0x7f800000u | (mantissa == 0 ? 0 : 0x400000u | (mantissa & 0x1ff) << 13);
    } else {
        bits = sign | (exponent + 127 - 15) << 23 | mantissa << 13;
    }
    return std::bit_cast<float>(bits);
}

float asFloat(uint32_t bits) { return std::bit_cast<float>(bits); }

// Every message goes to standard error as written, then to the system log with the driver's prefix.
void emit(const std::string& text) { tarnsReportUnlocated(text.c_str()); }

struct Header {
    int32_t line0 = 0, line1 = 0;
    std::string file;
    uint32_t dispatch = 0;
    uint32_t tg[3] = {};
    uint32_t thread[3] = {};
    uint32_t simd = 0;
    uint64_t ctx[BVHDebugLogHeaderLayout::kCtxWords] = {};
    uint32_t entryCount = 0, nontemporalCount = 0;
};

uint32_t get32(std::span<const uint8_t> record, const SysRecordField& f)
{
    return static_cast<uint32_t>(sysRecordGet(record, f).value_or(0));
}

Header readHeader(std::span<const uint8_t> log)
{
    using L = BVHDebugLogHeaderLayout;
    Header h;
    h.line0 = static_cast<int32_t>(get32(log, L::assertLine0));
    h.line1 = static_cast<int32_t>(get32(log, L::assertLine1));
    // The GPU writes the name: at most its 256 bytes are read, terminated or not.
    const char* file = reinterpret_cast<const char*>(log.data() + L::kAssertFileOffset);
    h.file.assign(file, strnlen(file, L::kAssertFileBytes));
    h.dispatch = get32(log, L::assertDispatch);
    h.tg[0] = get32(log, L::assertThreadgroupX);
    h.tg[1] = get32(log, L::assertThreadgroupY);
    h.tg[2] = get32(log, L::assertThreadgroupZ);
    h.thread[0] = get32(log, L::assertThreadX);
    h.thread[1] = get32(log, L::assertThreadY);
    h.thread[2] = get32(log, L::assertThreadZ);
    h.simd = get32(log, L::assertSimdInThreadgroup);
    for (size_t i = 0; i < L::kCtxWords; ++i)
        h.ctx[i] = sysRecordGet(log, sysByteField("ctx", uint32_t(L::kCtxOffset + 8 * i), 8)).value_or(0);
    h.entryCount = get32(log, L::entryCount);
    h.nontemporalCount = get32(log, L::nontemporalEntryCount);
    return h;
}

std::string assertionLine(const Header& h, const char* name)
{
    if (name)
        return format("**** BVH ASSERTION FAILED FOR \"%s\" ON FILE %s LINE %d or %d *** \n", name, h.file.c_str(), h.line0,
                      h.line1);
    return format("**** BVH ASSERTION FAILED ON FILE %s LINE %d or %d *** \n", h.file.c_str(), h.line0, h.line1);
}

std::string entryBlock(std::span<const uint8_t> entry, const DebugLogEntryMetadata& meta, size_t slot)
{
    using E = BVHDebugLogEntryLayout;
    const uint32_t mask = get32(entry, E::mask);
    // The header line is formatted into 256 bytes: a longer line is cut to 255 characters.
    char line[256];
    std::snprintf(line, sizeof line, "%s, logID 0x%08x, logSlot %d, Dispatch[%u], TG[%u,%u,%u], Wave%u, Mask%#010x\n",
                  meta.label, get32(entry, E::logID), static_cast<int>(slot), get32(entry, E::dispatch),
                  get32(entry, E::threadgroupX), get32(entry, E::threadgroupY), get32(entry, E::threadgroupZ),
                  get32(entry, E::wave), mask);
    std::ostringstream out;
    out << line;
    for (size_t lane = 0; lane < E::kLanes; ++lane) {
        std::string text;
        if (mask & (1u << lane)) {
            const uint64_t v =
                sysRecordGet(entry, sysByteField("value", uint32_t(E::kValuesOffset + 8 * lane), 8)).value_or(0);
            text = meta.formatter(v);
        }
        if (text.size() < 23) out << std::string(23 - text.size(), ' ');
        out << text << "; ";
        if (lane % 8 == 7) out << '\n';
    }
    out << '\n';
    return out.str();
}

}  // namespace

std::string nothingFormatter(uint64_t) { return {}; }
std::string intFormatter(uint64_t v) { return format("%" PRId64, static_cast<int64_t>(v)); }
std::string uintFormatter(uint64_t v) { return format("%" PRIu64, v); }
std::string int32x2Formatter(uint64_t v)
{
    return format("%8d,%8d", static_cast<int32_t>(hi32(v)), static_cast<int32_t>(lo32(v)));
}
std::string int32_hex32_Formatter(uint64_t v) { return format("%8u,0x%08x", hi32(v), lo32(v)); }
std::string hex64Formatter(uint64_t v) { return format("0x%016" PRIx64, v); }
std::string hex32Formatter(uint64_t v) { return format("0x%08x", lo32(v)); }
std::string uint16x4Formatter(uint64_t v)
{
    return format("%4u,%4u,%4u,%4u", field16(v, 0), field16(v, 1), field16(v, 2), field16(v, 3));
}
std::string int16x4Formatter(uint64_t v)
{
    return format("%4d,%4d,%4d,%4d", static_cast<int16_t>(field16(v, 0)), static_cast<int16_t>(field16(v, 1)),
                  static_cast<int16_t>(field16(v, 2)), static_cast<int16_t>(field16(v, 3)));
}
std::string hex16x4Formatter(uint64_t v)
{
    return format("0x(%04x,%04x,%04x,%04x)", field16(v, 0), field16(v, 1), field16(v, 2), field16(v, 3));
}
std::string boundsFormatter(uint64_t v)
{
    return format("%4u,%8g,%8g,%8g", field16(v, 0), double(halfToFloat(field16(v, 1))), double(halfToFloat(field16(v, 2))),
                  double(halfToFloat(field16(v, 3))));
}
std::string float32Formatter(uint64_t v) { return format("%8g", double(asFloat(lo32(v)))); }

void BVHDebugLog::initialize(std::span<uint8_t, kSize> log)
{
    std::fill(log.begin(), log.end(), uint8_t{0});
    sysRecordSet(log, BVHDebugLogHeaderLayout::initFlag, 1);
    sysRecordSet(log, BVHDebugLogHeaderLayout::assertLine0, 0xffffffffu);
    sysRecordSet(log, BVHDebugLogHeaderLayout::assertLine1, 0xffffffffu);
}

void bvhPrintDebugBufferContents(const void* log, const char* name)
{
    if (!log) {
        emit("*** BVH Build Debug Log == nil ***\n");
        return;
    }
    bvhPrintDebugBufferContents(std::span<const uint8_t>(static_cast<const uint8_t*>(log), BVHDebugLog::kSize), name);
}

void bvhPrintDebugBufferContents(std::span<const uint8_t> log, const char* name)
{
    using E = BVHDebugLogEntryLayout;
    if (!log.data()) {
        emit("*** BVH Build Debug Log == nil ***\n");
        return;
    }
    // Only logs read back from elsewhere can be short; the builder's own are whole.
    if (log.size() < BVHDebugLogHeaderLayout::kSize) {
        emit(format("*** BVH Build Debug Log truncated (%zu of %zu bytes) ***\n", log.size(), BVHDebugLog::kSize));
        return;
    }
    const Header h = readHeader(log);
    if ((static_cast<uint32_t>(h.line0) & static_cast<uint32_t>(h.line1)) == 0xffffffffu) return;

    std::map<uint32_t, DebugLogEntryMetadata> labels;
    for (const BVHDebugLogLabel& row : bvhDebugLogLabels()) labels.emplace(row.logID, DebugLogEntryMetadata{row.label, row.formatter});

    emit(assertionLine(h, name));
    emit(format("Dispatch %d, TG {%d, %d, %d}, Thread In TG {%d, %d, %d}, Simd In TG %d\n", static_cast<int32_t>(h.dispatch),
                static_cast<int32_t>(h.tg[0]), static_cast<int32_t>(h.tg[1]), static_cast<int32_t>(h.tg[2]),
                static_cast<int32_t>(h.thread[0]), static_cast<int32_t>(h.thread[1]), static_cast<int32_t>(h.thread[2]),
                static_cast<int32_t>(h.simd)));
    for (size_t i = 0; i < BVHDebugLogHeaderLayout::kCtxWords; ++i) {
        const uint64_t c = h.ctx[i];
        emit(format("ctx %d: 0x%16" PRIx64 ", %" PRIu64 ", %" PRId64 ", %f\n", static_cast<int>(i), c, c,
                    static_cast<int64_t>(c), double(asFloat(lo32(c)))));
    }
    emit("*** Debug Log ***\n");
    emit(format("%d entries (%d nontemporal)\n", static_cast<int32_t>(h.entryCount), static_cast<int32_t>(h.nontemporalCount)));

    const uint64_t counted = h.entryCount == h.nontemporalCount ? h.entryCount
                                                                 : uint64_t{std::max(h.entryCount, h.nontemporalCount)} + 4;
    const uint64_t present = (log.size() - BVHDebugLogHeaderLayout::kSize) / E::kSize;
    const uint64_t slots = std::min<uint64_t>({counted, BVHDebugLog::kEntrySlots, present});
    uint32_t unlabeled = 0;
    for (size_t slot = 0; slot < slots; ++slot) {
        // Each entry is copied out of the log before it is read.
        uint8_t copy[E::kSize];
        std::memcpy(copy, log.data() + BVHDebugLogHeaderLayout::kSize + slot * E::kSize, E::kSize);
        const std::span<const uint8_t> entry(copy, E::kSize);
        // Entries of the failing dispatch and threadgroup column only (y and z are not compared).
        if (get32(entry, E::dispatch) != h.dispatch || get32(entry, E::threadgroupX) != h.tg[0]) continue;
        const uint32_t id = get32(entry, E::logID);
        if (id == BVHDebugLog::kSkippedLogID) continue;
        const auto it = labels.find(id);
        if (it == labels.end()) {
            ++unlabeled;
            continue;
        }
        emit(entryBlock(entry, it->second, slot));
    }
    if (unlabeled > 0) emit(format("**** %d UNLABELED LOG MESSAGES SKIPPED \n", static_cast<int>(unlabeled)));
    emit(assertionLine(h, nullptr));
}

}  // namespace Tarn
