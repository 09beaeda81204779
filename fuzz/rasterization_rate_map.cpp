// Feeds rate-map descriptors made from the input to the device: screen sizes around the tables' limits,
// each sampling mode, 0 to 3 layers, sample curves of any length with NaN, infinities, zero and rates
// above full. A made map must hold at most 1024 physical tiles per axis, answer finite coordinates, and
// keep its warp when a reset is refused.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/variant_fuzz.h"
#include "render/rasterization_rate_map.h"

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint16_t half()
    {
        uint8_t b[2] = {byte(), byte()};
        uint16_t v;
        std::memcpy(&v, b, 2);
        return v;
    }
    float sample()
    {
        const uint8_t b = byte();
        if (b == 0xFF) return NAN;
        if (b == 0xFE) return INFINITY;
        return static_cast<float>(b) / 128.0f - 0.25f;
    }
};

uint64_t screenSide(Input& in)
{
    const uint8_t kind = in.byte();
    // Now and then a side at the largest the tables hold (32736) or just past it.
    if (kind >= 0xF0) return 32734 + (kind & 3) + 1;
    return in.half() % 2100;
}

KLNRasterizationRateMapDescriptor make(Input& in)
{
    KLNRasterizationRateMapDescriptor d;
    d.screenSize = {screenSide(in), screenSide(in), 1};
    const uint8_t mode = in.byte();
    d.skipSampleValidationAndInterpolation = mode & 1;
    d.skipSampleValidationAndApplySampleAtTileGranularity = mode & 2;
    d.mutability = (mode & 4) ? 1 : 0;
    d.minFactor[0] = in.sample();
    d.layers.resize(in.byte() % 4);
    for (KLNRasterizationRateLayerDescriptor& layer : d.layers)
        for (std::vector<float>* curve : {&layer.horizontalSampleStorage, &layer.verticalSampleStorage}) {
            // Short curves or one value per pixel (repeating the given ones).
            const uint16_t count = in.half();
            const size_t n = (count & 0x8000) ? count % 2200 : count % 40;
            const size_t given = in.byte() % 16 + 1;
            std::vector<float> values(given);
            for (float& v : values) v = in.sample();
            curve->resize(n);
            for (size_t i = 0; i < n; ++i) (*curve)[i] = values[i % given];
        }
    return d;
}

void check(const TarnSorrelFamilyRasterizationRateMap& map)
{
    const Tarn::WarpFunction& w = *map.getImpl();
    if (w.physicalTileRows > 1024 || w.physicalTileColumns[0] > 1024 || w.physicalTileColumns[1] > 1024) std::abort();
    if (w.screenTileColumns >= 1024 || w.screenTileRows >= 1024) std::abort();
    for (uint64_t layer = 0; layer < 3; ++layer)
        for (float c : {-5.0f, 0.0f, 15.5f, 31.0f, 1000.0f, 40000.0f, NAN}) {
            const KLNCoordinate2D p = map.physicalCoordinate_forLayer({c, c}, layer);
            const KLNCoordinate2D s = map.screenCoordinate_forLayer({c, c}, layer);
            if (!std::isnan(c) && !(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(s.x) && std::isfinite(s.y)))
                std::abort();
        }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TarnSorrelFamilyDevice* device = VariantFuzz::device();
    if (!device) return 0;
    Input in{data, size};
    const KLNRasterizationRateMapDescriptor first = make(in);
    Ref<TarnSorrelFamilyRasterizationRateMap> map = device->newRasterizationRateMapWithDescriptor(&first);
    if (!map) return 0;
    check(*map);
    const KLNRasterizationRateMapDescriptor second = make(in);
    std::vector<uint8_t> before(map->getImpl()->parameterBlock,
                                map->getImpl()->parameterBlock + Tarn::WarpFunction::kParameterBlockBytes);
    if (!map->resetUsingDescriptor(&second) &&
        std::memcmp(before.data(), map->getImpl()->parameterBlock, before.size()) != 0)
        std::abort();
    check(*map);
    return 0;
}
