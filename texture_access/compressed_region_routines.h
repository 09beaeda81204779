// The region routines of codec instances: for each instance, the memory orders it serves (subblock orders 1 and 2:
// the interchange tiling; otherwise memory order 2, and memory order 1 too when lossless), in both directions.
// One source file per codec adds the rows of its instance list (TARN_COMPRESSED_REGION_ROUTINES).
#pragma once

#include <vector>

#include "texture_access/compressed_region.h"
#include "texture_access/compressed_region_dispatch.h"

namespace Tarn {

template <class Codec, bool IsRead, unsigned MemoryOrder>
void compressedRegionRoutine(const Texture& t, void* target, const void* source, void* metadata, uint32_t levelWidth,
                             uint32_t levelHeight, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                             uint64_t bytesPerRow, uint32_t mipmapLevel)
{
    t.processCompressedRegion2D<Codec, IsRead, MemoryOrder>(target, source, metadata, t.pixelFormat, levelWidth, levelHeight,
                                                            x, y, width, height, bytesPerRow, mipmapLevel, 0);
}

template <class Codec, unsigned MemoryOrder>
void addCompressedRegionRoutine(std::vector<CompressedRegionRoutine>& rows)
{
    using P = CodecInstanceParams<Codec>;
    using G = CompressedRegionGeometry<Codec, MemoryOrder>;
    CompressedRegionRoutine r;
    r.key = {uint8_t(P::kPixelFormat), uint8_t(P::kSamples), P::kFlag, uint8_t(P::kSubblockOrder), uint8_t(P::kFootprint),
             uint8_t(MemoryOrder)};
    r.macroblockWidth = G::kWidth;
    r.macroblockHeight = G::kHeight;
    r.slotBytes = G::kSlotBytes;
    r.write = &compressedRegionRoutine<Codec, false, MemoryOrder>;
    r.read = &compressedRegionRoutine<Codec, true, MemoryOrder>;
    rows.push_back(r);
}

template <class Codec>
void addCompressedRegionRoutines(std::vector<CompressedRegionRoutine>& rows)
{
    using P = CodecInstanceParams<Codec>;
    if constexpr (P::kSubblockOrder == 1 || P::kSubblockOrder == 2) {
        // An interchange slot the geometry does not give (0) has no routine.
        if constexpr (MacroblockCoder<Codec>::interchangeSlotBytes() != 0)
            addCompressedRegionRoutine<Codec, kTarnMemoryOrderInterchange>(rows);
    } else {
        addCompressedRegionRoutine<Codec, kTarnMemoryOrderTiled>(rows);
        if constexpr (P::kFootprint == 0) addCompressedRegionRoutine<Codec, kTarnMemoryOrderTwiddled>(rows);
    }
}

// The routine sources of the codecs, each adding the rows of its instance list.
#define TARN_COMPRESSED_REGION_ROW(PF, N, FLAG, SO, FP)                                                                     \
    ::Tarn::addCompressedRegionRoutines<::Tarn::BrennicCompressionGen2::Compressor<PF, N, FLAG, SO, FP>>(rows);
#define TARN_COMPRESSED_REGION_ROUTINES(NAME, LIST)                                                                         \
    void NAME(std::vector<::Tarn::CompressedRegionRoutine>& rows) { LIST(TARN_COMPRESSED_REGION_ROW) }

void addR8RegionRoutines(std::vector<CompressedRegionRoutine>&);
void addR16RegionRoutines(std::vector<CompressedRegionRoutine>&);
void addR32RegionRoutines(std::vector<CompressedRegionRoutine>&);
void addRG8RegionRoutines(std::vector<CompressedRegionRoutine>&);
void addRG16RegionRoutines(std::vector<CompressedRegionRoutine>&);
void addRG32RegionRoutines(std::vector<CompressedRegionRoutine>&);
void addRGBA8RegionRoutines(std::vector<CompressedRegionRoutine>&);
void addRGBA10x6RegionRoutines(std::vector<CompressedRegionRoutine>&);
void addRGBA16RegionRoutines(std::vector<CompressedRegionRoutine>&);
void addRContainerRegionRoutines(std::vector<CompressedRegionRoutine>&);
void addRGContainerRegionRoutines(std::vector<CompressedRegionRoutine>&);
void addRGBA32RegionRoutines(std::vector<CompressedRegionRoutine>&);
void addRGB10A2RegionRoutines(std::vector<CompressedRegionRoutine>&);
void addRG11B10RegionRoutines(std::vector<CompressedRegionRoutine>&);
void addRGB9E5RegionRoutines(std::vector<CompressedRegionRoutine>&);
void addPacked16RegionRoutines(std::vector<CompressedRegionRoutine>&);

} // namespace Tarn
