// Rasterization-rate maps as the device makes them: per layer a horizontal and a vertical sample curve
// become a warp between screen space and the smaller physical space, kept by the map's core
// (`Tarn::WarpFunction`) with the lookup tables the GPU reads and the parameter block applications copy.
//
// Ownership: a map retains its device and owns its core. A reset rewrites the core in place without
// synchronising with render passes that read it.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/kiln/object.h"
#include "platform/kiln/rasterization_rate_map.h"
#include "platform/kiln/rasterization_rate_map_descriptor.h"
#include "platform/kiln/tensor.h"
#include "render/warp_function.h"

class TarnSorrelFamilyDevice;
class GantryKilnBuffer;

class TarnSorrelFamilyRasterizationRateMap final : public _KLNRasterizationRateMap {
public:
    static TarnSorrelFamilyRasterizationRateMap* alloc() { return new TarnSorrelFamilyRasterizationRateMap; }

    // Consumes the allocation's reference; null (the object released) without a device, with no layer or
    // more layers than the device supports, or with a descriptor beyond the tables (see
    // `Tarn::WarpFunction::initFactors`; a mutable map checks only its screen size here).
    TarnSorrelFamilyRasterizationRateMap* initWithDevice_descriptor(TarnSorrelFamilyDevice* device,
                                                                   const KLNRasterizationRateMapDescriptor* descriptor);
    // Recomputes the warp from the descriptor's layers, screen size and sampling flags. A descriptor
    // beyond the tables is refused (false) and the map keeps its warp.
    bool resetUsingDescriptor(const KLNRasterizationRateMapDescriptor* descriptor);
    // Copies the parameter block to the buffer's contents at `offset`; false (nothing written) when the
    // block would not lie inside the buffer.
    bool copyParameterDataToBuffer_atOffset(GantryKilnBuffer* buffer, uint64_t offset) const;

    TarnSorrelFamilyDevice* device() const { return _device.get(); }
    Tarn::WarpFunction* getImpl() const { return _impl.get(); }
    KLNSize screenSize() const { return {_impl->screenWidth, _impl->screenHeight, 1}; }
    uint32_t layerCount() const { return _impl->layerCount; }
    bool isMutable() const { return _impl->isMutable; }
    // The layer index is clamped to the last layer.
    KLNSize physicalSizeForLayer(uint64_t layer) const;
    KLNCoordinate2D physicalCoordinate_forLayer(KLNCoordinate2D screen, uint64_t layer) const;
    KLNCoordinate2D screenCoordinate_forLayer(KLNCoordinate2D physical, uint64_t layer) const;
    // The parameter block applications copy for shader-side conversion, and the physical tile.
    static KLNSizeAndAlign parameterBufferSizeAndAlign() { return {Tarn::WarpFunction::kParameterBlockBytes, 4}; }
    static KLNSize physicalGranularity() { return {32, 32, 1}; }

private:
    TarnSorrelFamilyRasterizationRateMap() = default;
    ~TarnSorrelFamilyRasterizationRateMap() override;

    uint32_t clampLayer(uint64_t layer) const;

    Ref<TarnSorrelFamilyDevice> _device;
    std::unique_ptr<Tarn::HAL300::WarpFunction> _impl;
};
