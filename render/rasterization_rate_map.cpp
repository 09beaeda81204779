/*
 * Builds a rasterization-rate map's warp from a descriptor and answers its size and coordinate
 * queries on the CPU. Descriptor layers become sample curves, which the core's `initFactors` turns
 * into tables; an immutable map does this while it is initialised, a mutable one at its first
 * reset. Coordinate queries decode slots of the core's parameter block, the same bytes that
 * `copyParameterDataToBuffer_atOffset` hands to applications. Horizontal tables and physical
 * widths are per layer, while the vertical ones are shared.
 */
#include "render/rasterization_rate_map.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/gantry/buffer.h"

namespace {

using Tarn::WarpFunction;

// The descriptor's layers as sample curves.
std::vector<Tarn::WarpLayerSamples> layerSamples(const KLNRasterizationRateMapDescriptor& descriptor)
{
    uint64_t count = 0;
    const KLNRasterizationRateLayerDescriptor* layers = descriptor.layerPointer(&count);
    // A null layer pointer gives an empty list whatever the count says, so the loop never
    // dereferences it.
    std::vector<Tarn::WarpLayerSamples> samples(layers ? count : 0);
    for (size_t l = 0; l < samples.size(); ++l) {
        const KLNSize n = layers[l].sampleCount();
        // The entries are filled with pointers to the descriptor's sample storage, so the
        // descriptor has to outlive the use of the list.
        samples[l] = {layers[l].horizontalSampleStorage.data(), static_cast<size_t>(n.width),
                      layers[l].verticalSampleStorage.data(), static_cast<size_t>(n.height)};
    }
    return samples;
}

// Screen sizes the 32-bit fields hold; larger ones are beyond the tables anyway.
bool screenSize32(const KLNSize& size, uint32_t& width, uint32_t& height)
{
    // Both sides are checked before either is narrowed, so a refused size leaves the outputs as
    // they were.
    if (size.width > UINT32_MAX || size.height > UINT32_MAX) return false;
    width = static_cast<uint32_t>(size.width);
    height = static_cast<uint32_t>(size.height);
    return true;
}

bool computeFactors(WarpFunction& warp, const KLNRasterizationRateMapDescriptor& descriptor)
{
    uint32_t width = 0, height = 0;
    // An oversized screen is refused before the core is touched, so a failed reset here leaves the
    // current warp alone.
    if (!screenSize32(descriptor.screenSize, width, height)) return false;
    const std::vector<Tarn::WarpLayerSamples> layers = layerSamples(descriptor);
    return warp.initFactors(layers.data(), static_cast<uint32_t>(layers.size()), width, height,
                            descriptor.skipSampleValidationAndInterpolation,
                            descriptor.skipSampleValidationAndApplySampleAtTileGranularity);
}

// The screen tile (physical-from-screen slot) of a coordinate: 0 below the screen, the last past it.
uint32_t tileOf(float coordinate, uint32_t count)
{
    // A count of 0 would wrap to a huge index, so it is treated as a single tile.
    const uint32_t last = count ? count - 1 : 0;
    // Written as a negated comparison so that NaN also lands on tile 0.
    if (!(coordinate >= 0.0f)) return 0;
    const float tile = std::floor(coordinate / 32.0f);
    // The limit is compared in float, before the conversion, because converting an infinite or
    // very large value to an integer is undefined. With 3 tiles, 70 gives 2 and 1000 is held at 2.
    return tile >= static_cast<float>(last) ? last : static_cast<uint32_t>(tile);
}

float physicalOnAxis(const uint8_t* table, uint32_t screenTiles, float coordinate)
{
    const uint32_t t = tileOf(coordinate, screenTiles);
    auto slotAt = [&](uint32_t i) {
        Tarn::PhysicalFromScreenSlot slot;
        std::memcpy(slot.bytes, table + Tarn::PhysicalFromScreenSlot::kSize * i, Tarn::PhysicalFromScreenSlot::kSize);
        return slot;
    };
    Tarn::PhysicalFromScreenSlot slot = slotAt(t);
    // The distance is stored in half units: a stored 12 puts the threshold 6 into the tile.
    const float threshold = static_cast<float>(slot.get(Tarn::PhysicalFromScreenSlotLayout::nextTileDistance)) * 0.5f;
    // A tile can hold the point where one linear piece gives way to the next. With that threshold
    // of 6, coordinate 70 in tile 2 is 70 - 64 = 6 in, so slot 3 is used. From the last tile, this
    // step reads the slot at index `screenTiles`.
    if (coordinate - 32.0f * static_cast<float>(t) >= threshold) slot = slotAt(t + 1);
    const float r = std::bit_cast<float>(static_cast<uint32_t>(slot.get(Tarn::PhysicalFromScreenSlotLayout::scale)));
    const float offset = static_cast<float>(Tarn::signExtend24(slot.get(Tarn::PhysicalFromScreenSlotLayout::offset)));
    // The offset is a signed 24-bit value with 8 fractional bits. A scale of 0.5 and a raw offset
    // of 384 take 70 to 35 + 1.5 = 36.5.
    return r * coordinate + offset / 256.0f;
}

float screenOnAxis(const uint8_t* table, uint32_t physicalTiles, float coordinate)
{
    Tarn::ScreenFromPhysicalSlot slot;
    std::memcpy(slot.bytes, table + Tarn::ScreenFromPhysicalSlot::kSize * tileOf(coordinate, physicalTiles),
                Tarn::ScreenFromPhysicalSlot::kSize);
    const float a = std::bit_cast<float>(static_cast<uint32_t>(slot.get(Tarn::ScreenFromPhysicalSlotLayout::factor)));
    const float b = std::bit_cast<float>(static_cast<uint32_t>(slot.get(Tarn::ScreenFromPhysicalSlotLayout::origin)));
    // The origin is the physical coordinate at which this tile's line crosses screen 0. Factor 2
    // and origin 10 take physical 40 to screen 60.
    return a * (coordinate - b);
}

}  // namespace

// Members are destroyed in reverse order of declaration, so the core goes while `_device` still
// holds its reference.
TarnSorrelFamilyRasterizationRateMap::~TarnSorrelFamilyRasterizationRateMap() = default;

TarnSorrelFamilyRasterizationRateMap* TarnSorrelFamilyRasterizationRateMap::initWithDevice_descriptor(
    TarnSorrelFamilyDevice* device, const KLNRasterizationRateMapDescriptor* descriptor)
{
    if (!_KLNRasterizationRateMap::initWithDevice_descriptor(device, descriptor)) return nullptr;
    // A null descriptor counts as zero layers and is refused below, which makes the later
    // dereferences valid.
    const uint64_t layers = descriptor ? descriptor->layerCount() : 0;
    if (layers == 0 || layers > device->maxRasterizationRateLayerCount() || !device->_impl ||
        !device->_impl->_heaps) {
        release();
        return nullptr;
    }
    _device = Ref<TarnSorrelFamilyDevice>(device);
    _impl.reset(new Tarn::HAL300::WarpFunction());
    _impl->device = device;
    const bool mutableMap = descriptor->mutability == 1;
    if (!_impl->allocateTables(device->_impl->_heaps->generic(), mutableMap)) {
        release();
        return nullptr;
    }
    if (mutableMap) {
        // The warp waits for the first reset; the screen is kept and the magnification bound taken from
        // the descriptor's smallest rate (0, negative or NaN read as 0.01).
        uint32_t width = 0, height = 0;
        // `initFactors` does not run on this path, so the table limit on the screen has to be
        // tested here.
        if (!screenSize32(descriptor->screenSize, width, height) || !WarpFunction::screenFits(width, height)) {
            release();
            return nullptr;
        }
        _impl->layerCount = static_cast<uint32_t>(layers);
        _impl->screenWidth = width;
        _impl->screenHeight = height;
        // Rounds up so that a partial tile counts: 1920 gives 60 columns, 1921 gives 61.
        _impl->screenTileColumns = (width + 31) / 32;
        _impl->screenTileRows = (height + 31) / 32;
        const double m = descriptor->minFactor[0] > 0.0f ? static_cast<double>(descriptor->minFactor[0]) : 0.01;
        // A smallest rate of 0.25 gives 8. A rate of 0.005 would give 400, so the cap at 255 is
        // applied before narrowing to 8 bits.
        _impl->maxFactor = static_cast<uint8_t>(std::min(std::ceil(2.0 / m), 255.0));
        return this;
    }
    if (!computeFactors(*_impl, *descriptor)) {
        release();
        return nullptr;
    }
    return this;
}

bool TarnSorrelFamilyRasterizationRateMap::resetUsingDescriptor(const KLNRasterizationRateMapDescriptor* descriptor)
{
    if (!descriptor || descriptor->layerCount() > _device->maxRasterizationRateLayerCount()) return false;
    return computeFactors(*_impl, *descriptor);
}

bool TarnSorrelFamilyRasterizationRateMap::copyParameterDataToBuffer_atOffset(GantryKilnBuffer* buffer,
                                                                             uint64_t offset) const
{
    if (!buffer || !buffer->contents()) return false;
    const uint64_t length = buffer->length();
    // The offset is tested first so that the subtraction cannot wrap; adding the block size to a
    // huge offset could overflow and pass.
    if (offset > length || length - offset < WarpFunction::kParameterBlockBytes) return false;
    std::memcpy(static_cast<uint8_t*>(buffer->contents()) + offset, _impl->parameterBlock,
                WarpFunction::kParameterBlockBytes);
    return true;
}

uint32_t TarnSorrelFamilyRasterizationRateMap::clampLayer(uint64_t layer) const
{
    const uint32_t last = _impl->layerCount ? _impl->layerCount - 1 : 0;
    // Compared at 64 bits before narrowing, so layer 2^32 becomes the last layer instead of
    // wrapping to 0. With no layers the result is 0.
    return layer < last ? static_cast<uint32_t>(layer) : last;
}

KLNSize TarnSorrelFamilyRasterizationRateMap::physicalSizeForLayer(uint64_t layer) const
{
    return {_impl->physicalWidth[clampLayer(layer)], _impl->physicalHeight, 1};
}

KLNCoordinate2D TarnSorrelFamilyRasterizationRateMap::physicalCoordinate_forLayer(KLNCoordinate2D screen,
                                                                                uint64_t layer) const
{
    const WarpFunction& w = *_impl;
    const uint8_t* horizontal = w.parameterBlock + WarpFunction::kPhysicalFromScreenH +
                                WarpFunction::kParameterTableBytes * clampLayer(layer);
    return {physicalOnAxis(horizontal, w.screenTileColumns, screen.x),
            physicalOnAxis(w.parameterBlock + WarpFunction::kPhysicalFromScreenV, w.screenTileRows, screen.y)};
}

KLNCoordinate2D TarnSorrelFamilyRasterizationRateMap::screenCoordinate_forLayer(KLNCoordinate2D physical,
                                                                              uint64_t layer) const
{
    const WarpFunction& w = *_impl;
    const uint32_t l = clampLayer(layer);
    const uint8_t* horizontal =
        w.parameterBlock + WarpFunction::kScreenFromPhysicalH + WarpFunction::kParameterTableBytes * l;
    return {screenOnAxis(horizontal, w.physicalTileColumns[l], physical.x),
            screenOnAxis(w.parameterBlock + WarpFunction::kScreenFromPhysicalV, w.physicalTileRows, physical.y)};
}
