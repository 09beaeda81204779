// The reflection of a compute pipeline: the reflection data of its function as the framework reads it,
// with the linked dynamic libraries, the stage-input data, the device, the options and the driver's
// flags; plus the performance statistics and constant samplers the driver sets afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/kiln/data.h"
#include "platform/kiln/device.h"
#include "platform/kiln/dynamic_library.h"
#include "platform/kiln/mutable_dictionary.h"
#include "platform/kiln/object.h"

class KLNComputePipelineReflection final : public KLNObject {
public:
    // Bits of `flags`: the pipeline uses stack (0), the variant's three usage flags (1-3), it spills when
    // run indirectly (4).
    static constexpr uint64_t kFlagUsesStack = 1u << 0;
    static constexpr uint64_t kFlagUsageFirst = 1u << 1;
    static constexpr uint64_t kFlagIndirectSpill = 1u << 4;

    // Null without reflection data.
    static Ref<KLNComputePipelineReflection> initWithSerializedData_dynamicLibraries_serializedStageInputDescriptor_device_options_flags(
        KLNData* serializedData, std::vector<Ref<KLNDynamicLibrary>> dynamicLibraries, KLNData* stageInputDescriptor,
        KLNDevice* device, uint64_t options, uint64_t flags)
    {
        if (!serializedData) return nullptr;
        auto r = makeRef<KLNComputePipelineReflection>();
        r->_serializedData = Ref<KLNData>(serializedData);
        r->_dynamicLibraries = std::move(dynamicLibraries);
        r->_stageInputDescriptor = Ref<KLNData>(stageInputDescriptor);
        r->_device = Ref<KLNDevice>(device);
        r->_options = options;
        r->_flags = flags;
        return r;
    }

    void setPerformanceStatistics(Ref<KLNMutableDictionary> statistics) { _performanceStatistics = std::move(statistics); }
    // `count` descriptors of 16 bytes each, `stride` bytes apart, starting at `bitmasks`.
    void setConstantSamplerDescriptorsFromBitmasks_stride_count(const void* bitmasks, size_t stride, size_t count)
    {
        _constantSamplerDescriptors.clear();
        const auto* bytes = static_cast<const uint8_t*>(bitmasks);
        for (size_t i = 0; bytes && i < count; ++i) {
            std::array<uint8_t, 16> d{};
            for (size_t b = 0; b < 16; ++b) d[b] = bytes[i * stride + b];
            _constantSamplerDescriptors.push_back(d);
        }
    }
    void setConstantSamplerUniqueIdentifiers(std::vector<KLNNumber> identifiers)
    {
        _constantSamplerUniqueIdentifiers = std::move(identifiers);
    }

    KLNData* serializedData() const { return _serializedData.get(); }
    const std::vector<Ref<KLNDynamicLibrary>>& dynamicLibraries() const { return _dynamicLibraries; }
    KLNData* stageInputDescriptor() const { return _stageInputDescriptor.get(); }
    KLNDevice* device() const { return _device.get(); }
    uint64_t options() const { return _options; }
    uint64_t flags() const { return _flags; }
    KLNMutableDictionary* performanceStatistics() const { return _performanceStatistics.get(); }
    const std::vector<std::array<uint8_t, 16>>& constantSamplerDescriptors() const { return _constantSamplerDescriptors; }
    const std::vector<KLNNumber>& constantSamplerUniqueIdentifiers() const { return _constantSamplerUniqueIdentifiers; }

private:
    Ref<KLNData> _serializedData;
    std::vector<Ref<KLNDynamicLibrary>> _dynamicLibraries;
    Ref<KLNData> _stageInputDescriptor;
    Ref<KLNDevice> _device;
    uint64_t _options = 0;
    uint64_t _flags = 0;
    Ref<KLNMutableDictionary> _performanceStatistics;
    std::vector<std::array<uint8_t, 16>> _constantSamplerDescriptors;
    std::vector<KLNNumber> _constantSamplerUniqueIdentifiers;
};
