// The program-info ring of the sampled encoders: a caller-supplied array of 24-byte records, one per
// program a draw, tile dispatch or compute dispatch runs (and one per pass-level program), so that
// GPU-side sampling can map a program address back to a stage, an encoder and an invocation. The ring
// wraps silently.
#pragma once

#include <cstdint>
#include <span>

#include "platform/system/record_fields.h"

namespace Tarn {

// Bits 0-7 of word 0: the program kind; bits 8-31: A; then the signed B, and the program's GPU start and
// end addresses.
#define TARN_PROGRAM_INFO_RECORD_FIELDS(F) \
    F(kind, 0, 0, 8)                       \
    F(a, 0, 8, 24)                         \
    F(b, 4, 0, 32)                         \
    F(start, 8, 0, 64)                     \
    F(end, 16, 0, 64)
struct ProgramInfoRecordLayout {
    static constexpr size_t kSize = 24;
    SYS_RECORD_FIELDS(TARN_PROGRAM_INFO_RECORD_FIELDS)
};
static_assert(sysRecordFieldsValid(ProgramInfoRecordLayout::fields, ProgramInfoRecordLayout::kSize));

// Program kinds of the records.
inline constexpr uint32_t kProgramInfoVertex = 1, kProgramInfoFragment = 2, kProgramInfoTile = 3,
                          kProgramInfoCompute = 3, kProgramInfoMesh = 7, kProgramInfoObject = 8,
                          kProgramInfoBackground = 100, kProgramInfoEndOfTile = 101, kProgramInfoFastClear = 102;

struct ProgramInfoRing {
    uint8_t* records = nullptr;
    uint32_t capacity = 0;
    uint32_t index = 0;       // next record to write
    uint32_t invocation = 0;  // draws, tile dispatches or dispatches sampled so far
    uint32_t samplingId = 0;
    // The device hands out encoder sampling ids: A is the sampling id and B the invocation (-1 for
    // pass-level programs); otherwise A is the invocation (all ones for pass-level programs) and B the
    // sampling id.
    bool deviceSamplingIds = true;

    // Writes the record of the program at [start, start + size) at the ring index and moves the index
    // on. A ring without records or of capacity 0 records nothing (project choice: such a ring samples
    // nothing, and its index stays 0). True when a record was written.
    bool write(uint32_t kind, uint64_t start, uint64_t size, bool passLevel)
    {
        if (!records || capacity == 0) return false;
        using L = ProgramInfoRecordLayout;
        const std::span<uint8_t> r(records + uint64_t{index} * L::kSize, L::kSize);
        const uint32_t a = deviceSamplingIds ? samplingId : (passLevel ? 0xFFFFFFu : invocation);
        const uint32_t b = deviceSamplingIds ? (passLevel ? 0xFFFFFFFFu : invocation) : samplingId;
        sysRecordSet(r, L::kind, kind & 0xFF);
        sysRecordSet(r, L::a, a & 0xFFFFFF);
        sysRecordSet(r, L::b, b);
        sysRecordSet(r, L::start, start);
        sysRecordSet(r, L::end, start + size);
        index = (index + 1) % capacity;
        return true;
    }
};

}  // namespace Tarn
