// Samplers: the driver's value description of a sampler, its 64-bit hardware sampler word, the encoded
// custom border colour, the core sampler with its sampler-pool slot, the API sampler object, and the
// device's de-duplication tables (API samplers through weak references, bindless constant samplers
// through weak pointers) with the lists of constant-sampler words whose QoS field follows the device.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "memory/tarna_mempool_template.h"
#include "platform/kiln/sampler.h"
#include "platform/system/record_fields.h"

class TarnSorrelFamilyDevice;
class TarnSorrelFamilySampler;

namespace Tarn {

class Device;
struct TextureFormat;

// Compare codes of the driver (shared with the shader compiler's constant samplers); 0 is no compare.
uint32_t samplerCompareCodeForFunction(uint64_t compareFunction);
uint64_t samplerCompareFunctionForCode(uint32_t code);
// The hardware's compare value for a compare code.
uint32_t samplerHardwareCompareValue(uint32_t code);

// What a compiled shader declares of a constant sampler (absent fields 0).
struct ConstantSamplerValues {
    uint32_t sAddressMode = 0, tAddressMode = 0, rAddressMode = 0;
    uint32_t magFilter = 0, minFilter = 0, mipFilter = 0;
    bool normalizedCoordinates = false;
    uint32_t compareFunction = 0;
    float maxAnisotropy = 0.0f;
    float lodMinClamp = 0.0f, lodMaxClamp = 0.0f, lodBias = 0.0f;
    uint32_t borderColor = 0;
    uint32_t reductionMode = 0;
};

// Bits of the description's state word.
struct SamplerStateWordLayout {
    static constexpr size_t kSize = 4;
#define TARN_SAMPLER_DESCRIPTION_FIELDS(F) \
    F(maxAnisotropy, 0, 0, 5)              \
    F(sAddressMode, 0, 5, 3)               \
    F(tAddressMode, 0, 8, 3)               \
    F(rAddressMode, 0, 11, 3)              \
    F(normalizedCoordinates, 0, 14, 1)     \
    F(lodAverage, 0, 15, 1)                \
    F(minFilter, 0, 16, 2)                 \
    F(magFilter, 0, 18, 2)                 \
    F(supportArgumentBuffers, 0, 20, 1)    \
    F(borderColor, 0, 21, 2)               \
    F(forceSeams, 0, 24, 1)                \
    F(reductionMode, 0, 25, 2)
    SYS_RECORD_FIELDS(TARN_SAMPLER_DESCRIPTION_FIELDS)
#undef TARN_SAMPLER_DESCRIPTION_FIELDS
};

struct SamplerDescriptor {
    static constexpr uint16_t kFlagMipFiltering = 1u << 5;
    static constexpr uint16_t kFlagMipLinear = 1u << 6;
    static constexpr uint16_t kFlagMinLinear = 1u << 7;
    static constexpr uint16_t kFlagMagLinear = 1u << 8;
    static constexpr uint16_t kFlagCompareMask = 0xF;

    uint16_t flags = 0;
    uint32_t stateWord = 0;
    float lodMinClamp = 0.0f, lodMaxClamp = 0.0f, lodBias = 0.0f;
    uint32_t borderColorComponents[4] = {};
    uint64_t borderColorPixelFormat = 0;
    std::string label;

    SamplerDescriptor() = default;
    explicit SamplerDescriptor(const KLNSamplerDescriptor& api);
    explicit SamplerDescriptor(const ConstantSamplerValues& constant);

    uint32_t field(const SysRecordField& f) const;
    uint32_t compareCode() const { return flags & kFlagCompareMask; }
    // The API descriptor this description stands for.
    KLNSamplerDescriptor apiDescriptor() const;

    friend bool operator<(const SamplerDescriptor& a, const SamplerDescriptor& b);
};

// The hardware sampler word.
struct SamplerStateLayout {
    static constexpr size_t kSize = 8;
#define TARN_SAMPLER_STATE_FIELDS(F) \
    F(lodMin, 0, 0, 10)              \
    F(lodMax, 0, 10, 10)             \
    F(anisotropy, 0, 20, 3)          \
    F(magFilter, 0, 23, 2)           \
    F(minFilter, 0, 25, 2)           \
    F(mipFilter, 0, 27, 2)           \
    F(sAddressMode, 0, 29, 3)        \
    F(tAddressMode, 0, 32, 3)        \
    F(rAddressMode, 0, 35, 3)        \
    F(unnormalized, 0, 38, 1)        \
    F(reductionOrCompare, 0, 39, 3)  \
    F(weightedAverage, 0, 42, 1)     \
    F(lodBias, 0, 43, 11)            \
    F(reserved54, 0, 54, 1)          \
    F(qosOverride, 0, 55, 5)         \
    F(reserved60, 0, 60, 1)          \
    F(borderColor, 0, 61, 2)         \
    F(forceSeams, 0, 63, 1)
    SYS_RECORD_FIELDS(TARN_SAMPLER_STATE_FIELDS)
#undef TARN_SAMPLER_STATE_FIELDS
};
using SamplerStateRecord = SysRecord<SamplerStateLayout>;

struct SamplerStateEncoderGen5 {
    struct SamplerStateFields {
        // Packs the description; the QoS field stays clear.
        explicit SamplerStateFields(const SamplerDescriptor& description);
        uint64_t word = 0;
    };
    // The word of a driver's own sampler: the description flags given, anisotropy 1, clamp-to-edge
    // addressing, normalized or pixel coordinates, nearest or linear min and mag filters, level of detail
    // clamped to [0, FLT_MAX].
    static uint64_t driverSamplerWord(uint16_t flags, bool normalizedCoordinates, bool linear);
};

// The custom border colour of a description for its pixel format's entry (formats outside the table use
// the table's default entry): four 32-bit lanes.
void encodeSamplerBorderColor(const TextureFormat* format, const uint32_t components[4], uint32_t out[4]);
// The same for a given component layout code, channel widths, bit offset and channel type (the rule the
// format's entry chooses).
void encodeSamplerBorderColorChannels(uint32_t layoutCode, const uint32_t widths[4], uint32_t bitOffset,
                                      uint32_t componentType, const uint32_t components[4], uint32_t out[4]);
// IEEE 754 half precision of a float (NaN stays a quiet NaN, 65520 and above become infinity, values up
// to 2^-25 become zero and those below 3 x 2^-25 the smallest subnormal).
uint16_t samplerHalfFromFloat(float value);

class SamplerGen3 {
public:
    // The description is copied; the slot comes from the device's sampler pool at the API descriptor's
    // resource index (0: from the free list).
    SamplerGen3(Device* device, const KLNSamplerDescriptor* api, const SamplerDescriptor& description,
                unsigned qosOverride, bool);
    ~SamplerGen3() = default;
    SamplerGen3(const SamplerGen3&) = delete;
    SamplerGen3& operator=(const SamplerGen3&) = delete;

    const SamplerDescriptor& description() const { return _description; }
    uint64_t word() const { return _word.load(std::memory_order_relaxed); }
    const uint32_t* borderValue() const { return _border; }
    uint32_t resourceIndex() const { return _slot.index(); }
    // Clears the QoS field and sets it for a non-zero override; the slot's word follows.
    void stampQoSOverride(uint64_t overrideValue);

private:
    void writeSlot();

    SamplerDescriptor _description;
    std::atomic<uint64_t> _word{0};
    uint32_t _border[4] = {};
    MempoolCore::RangeAllocation _slot;
};

namespace HAL300 {
using Sampler = SamplerGen3;
}

// Pointers to hardware sampler words inside a shader variant's state-load data.
struct ConstantSamplerList {
    std::vector<uint64_t*> words;
};

// The device's sampler tables, guarded by the device's sampler lock.
struct SamplerTables {
    struct APISamplerEntry {
        WeakRef<TarnSorrelFamilySampler> ref;
        TarnSorrelFamilySampler* sampler = nullptr;  // erased by the sampler as it dies
    };
    std::map<SamplerDescriptor, APISamplerEntry> apiSamplers;
    std::vector<ConstantSamplerList*> constantSamplerLists;
    std::map<SamplerDescriptor, std::weak_ptr<HAL300::Sampler>> bindlessSamplers;
};

}  // namespace Tarn

class TarnSorrelFamilySampler final : public _KLNSamplerState {
public:
    static TarnSorrelFamilySampler* alloc() { return new TarnSorrelFamilySampler; }
    // Consumes the allocation's reference; null (object released) without a device.
    TarnSorrelFamilySampler* initWithDevice_samplerDescriptor_driverDescriptor_initialQOSOverride(
        TarnSorrelFamilyDevice* device, const KLNSamplerDescriptor& descriptor,
        const Tarn::SamplerDescriptor& driverDescriptor, unsigned initialQOSOverride);

    uint32_t resourceIndex() const { return _impl ? _impl->resourceIndex() : 0; }
    uint64_t uniqueIdentifier() const;
    const Tarn::SamplerGen3& impl() const { return *_impl; }
    Tarn::SamplerGen3& impl() { return *_impl; }

private:
    friend class Tarn::Device;
    TarnSorrelFamilySampler() = default;
    ~TarnSorrelFamilySampler() override;

    std::optional<Tarn::SamplerGen3> _impl;
    Tarn::Device* _registeredIn = nullptr;  // the device whose table names this sampler
};
