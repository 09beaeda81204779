// Performance-state assertions: an application asks the system to hold the GPU at a performance level
// for as long as it keeps the assertion object. And the legacy sample record the shader profiler writes
// into a caller's memory.
#pragma once

#include <cstdint>
#include <span>

#include "device/tarna_device_template.h"
#include "platform/system/record_fields.h"

inline constexpr const char* kKLNPerformanceStateAssertionDomain = "KLNPerformanceStateAssertionDomain";

// Ownership: the assertion retains its device, so that its release of the kernel state always has a
// device to go through; the device remembers the assertion without retaining it.
class TarnSorrelFamilyPerformanceStateAssertion final : public KLNObject {
public:
    static TarnSorrelFamilyPerformanceStateAssertion* alloc() { return new TarnSorrelFamilyPerformanceStateAssertion; }
    TarnSorrelFamilyPerformanceStateAssertion* initWithDevice_level(TarnSorrelFamilyDevice* device, uint32_t level);

    // The level when below 3, else 255.
    uint8_t requestedPerformanceState() const;
    bool wasPerformanceStateAssertionMaintained() const;
    TarnSorrelFamilyDevice* device() const { return _device.get(); }

private:
    TarnSorrelFamilyPerformanceStateAssertion() = default;
    ~TarnSorrelFamilyPerformanceStateAssertion() override;
    Ref<TarnSorrelFamilyDevice> _device;
    uint32_t _requestedLevel = 0;
};

// The legacy sample record: a header word (format 3, the length code in bits 6 to 13, bits 14 to 47
// set, 0xFEED in the top 16 bits), the raw record's timestamp and 32-bit word, the encoder identifier
// (0xFFFFFFFF when unknown), then the raw payload from byte 32.
#define TARN_LEGACY_SAMPLE_FIELDS(F) \
    F(format, 0, 0, 2)               \
    F(reserved2, 0, 2, 4)            \
    F(lengthCode, 0, 6, 8)           \
    F(ones, 1, 6, 34)                \
    F(magic, 6, 0, 16)               \
    F(timestamp, 8, 0, 64)           \
    F(word8, 16, 0, 32)              \
    F(encoderId, 20, 0, 32)          \
    F(reserved24, 24, 0, 64)
struct TarnLegacySampleLayout {
    static constexpr size_t kSize = 32;
    static constexpr uint64_t kFormat = 3;
    static constexpr uint64_t kMagic = 0xFEED;
    static constexpr uint64_t kMaxRawLength = 4608;
    SYS_RECORD_FIELDS(TARN_LEGACY_SAMPLE_FIELDS)
};

namespace Tarn {

// The caller's sample memory, written as a ring.
struct ProfilingSampleRing {
    uint8_t* memory = nullptr;
    uint64_t size = 0;
    uint64_t writeOffset = 0;
};

// What a walk over post-processed samples has learned so far: the encoder identifier of the latest
// start record (A) and of the latest end record (B), and where the last end record ended in the ring.
struct ProfilingSampleWalk {
    uint32_t generation = 0;
    uint32_t startId = 0xFFFFFFFF;
    uint32_t endId = 0xFFFFFFFF;
    uint64_t markedEnd = 0;
    bool marked = false;
};

// Converts the records of one post-processed block (records between `marker` words) and appends them to
// the ring. Records longer than the ring are dropped (reported).
void convertProfilingSamples(std::span<const uint8_t> block, uint64_t marker, ProfilingSampleRing& ring,
                             ProfilingSampleWalk& walk);
// When no start record was seen but an end record was, the samples written before the end record take
// its identifier.
void backfillProfilingSampleIdentifiers(ProfilingSampleRing& ring, const ProfilingSampleWalk& walk);

}  // namespace Tarn
