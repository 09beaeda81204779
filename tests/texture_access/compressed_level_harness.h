// A compressed texture in exactly sized memory (body and metadata apart, each followed by canary bytes), written
// and read through the engine and decoded back by the test itself: macroblocks found with the reference placement
// and decoded with the codec, level by level, into an image of the level's pixels. BusyQueue holds a serial queue
// busy until released.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <random>
#include <vector>

#include "platform/plinth/plinth.h"
#include "tests/texture/texture_test_support.h"
#include "tests/texture_access/placement_reference.h"
#include "texture/compression_metadata.h"
#include "texture_access/compressed_region.h"

namespace TarnTest {

inline constexpr size_t kCanaryBytes = 256;
inline constexpr uint8_t kCanary = 0xCD;

struct Region {
    uint32_t x, y, width, height;
};

template <class Codec, unsigned MemoryOrder>
class CompressedLevelHarness {
public:
    static constexpr uint32_t kMbWidth = Codec::kMacroblockWidth, kMbHeight = Codec::kMacroblockHeight;
    static constexpr uint32_t kPixelBytes = Codec::kPixelBytes;
    static constexpr bool kLossy = Tarn::CodecInstanceParams<Codec>::kFootprint != 0;
    static constexpr uint32_t kSamples = Tarn::CodecInstanceParams<Codec>::kSamples;
    // A slot is the raw macroblock, half of it at a lossy footprint.
    static constexpr uint32_t kSlotBytes = kMbWidth * kMbHeight * kPixelBytes / (kLossy ? 2 : 1);

    // A texture of the API pixel format in the harness's memory order; cacheMode != 0 backs it with a shared surface
    // of that cache mode. Body bytes start random, metadata as a new texture's.
    CompressedLevelHarness(TextureDeviceFixture& fixture, uint64_t pixelFormat, uint32_t width, uint32_t height,
                           uint32_t mips = 1, uint32_t cacheMode = 0, uint32_t seed = 7)
        : rng(seed)
    {
        auto p = texture2D(pixelFormat, width, height, mips);
        p.requestedOrder = uint8_t(MemoryOrder);
        p.sampleCount = kSamples;
        if (kSamples > 1) p.textureType = KLNTextureType2DMultisample;
        p.compressionSettings = TarnTextureCompressionSettings::make(
            TarnTextureCompressionSettings::kForceCompression, uint8_t(Tarn::CodecInstanceParams<Codec>::kFootprint), 0, 0);
        texture = fixture.make(p);
        if (!texture->valid || !texture->hasCompressionMetadata() || texture->memoryOrder() != MemoryOrder ||
            texture->bytesPerElement(0) != kPixelBytes)
            return;
        metadataPlane = texture->getCompressionMetadata()->metadataPlanes[0].get();
        const uint64_t bodyBytes = texture->getPlaneSize<1>(0, false);
        body.resize(bodyBytes + kCanaryBytes, kCanary);
        for (uint64_t i = 0; i < bodyBytes; ++i) body[i] = uint8_t(rng());
        metadata.resize(metadataPlane->getPlaneSize<1>(0, true) + kCanaryBytes, kCanary);
        texture->cpuAddress = body.data();
        texture->compressionMetadata->placeMetadata(0, bodyBytes, metadata.data());
        texture->compressionMetadata->initializeMetadata();
        if (cacheMode) {
            surface = makeRef<PlinthSurface>(4096, 1);
            surface->cacheMode = cacheMode;
            texture->plinth = surface.get();
        }
        ok = true;
    }
    ~CompressedLevelHarness()
    {
        if (texture) texture->plinth = nullptr;
    }

    uint32_t levelWidth(uint32_t L) const { return texture->getViewLevelWidth(L); }
    uint32_t levelHeight(uint32_t L) const { return texture->getViewLevelHeight(L); }
    uint8_t* levelBody(uint32_t L) const { return texture->getCPUPtr(0, L, 0); }
    uint8_t* levelMetadata(uint32_t L) const { return metadataPlane->getCPUPtr(0, L, 0); }

    RefPlacement placement(uint32_t L) const
    {
        RefPlacement r{uint8_t(MemoryOrder), kMbWidth, kMbHeight, kSlotBytes, 8, levelWidth(L), levelHeight(L)};
        if (MemoryOrder == kTarnMemoryOrderTiled && texture->isLevelTiled(L))
            Tarn::tarnsGPUTileForBits(kPixelBytes * 8 / (kLossy ? 2 : 1), r.tileWidth, r.tileHeight);
        return r;
    }

    Tarn::eTarnTextureFormatComponentType componentType() const
    {
        return kLossy ? Tarn::eTarnTextureFormatComponentType(texture->format->componentType) : Tarn::kTarnComponentUNorm;
    }

    // The level's pixels, rows of levelWidth pixels.
    std::vector<uint8_t> decode(uint32_t L) const
    {
        const uint32_t lw = levelWidth(L), lh = levelHeight(L);
        const RefPlacement ref = placement(L);
        std::vector<uint8_t> image(uint64_t(lw) * lh * kPixelBytes);
        uint8_t mb[kMbWidth * kMbHeight * kPixelBytes];
        for (uint32_t my = 0; my * kMbHeight < lh; ++my)
            for (uint32_t mx = 0; mx * kMbWidth < lw; ++mx) {
                Codec::decompressMacroblockInArea(mb, kMbWidth * kPixelBytes, levelBody(L) + ref.body(mx, my), kSlotBytes,
                                                  levelMetadata(L) + ref.metadata(mx, my), componentType());
                for (uint32_t r = 0; r < kMbHeight && my * kMbHeight + r < lh; ++r) {
                    const uint32_t columns = std::min(kMbWidth, lw - mx * kMbWidth);
                    std::memcpy(&image[((uint64_t(my) * kMbHeight + r) * lw + uint64_t(mx) * kMbWidth) * kPixelBytes],
                                mb + r * kMbWidth * kPixelBytes, uint64_t(columns) * kPixelBytes);
                }
            }
        return image;
    }

    void write(uint32_t L, const Region& r, const uint8_t* source, uint64_t bytesPerRow) const
    {
        texture->template processCompressedRegion2D<Codec, false, MemoryOrder>(
            levelBody(L), source, levelMetadata(L), texture->pixelFormat, levelWidth(L), levelHeight(L), r.x, r.y,
            r.width, r.height, bytesPerRow, L, 0);
    }

    void read(uint32_t L, const Region& r, uint8_t* destination, uint64_t bytesPerRow) const
    {
        texture->template processCompressedRegion2D<Codec, true, MemoryOrder>(
            destination, levelBody(L), levelMetadata(L), texture->pixelFormat, levelWidth(L), levelHeight(L), r.x, r.y,
            r.width, r.height, bytesPerRow, L, 0);
    }

    // The region's rows of an image of the level.
    std::vector<uint8_t> crop(uint32_t L, const std::vector<uint8_t>& image, const Region& r) const
    {
        std::vector<uint8_t> rows(uint64_t(r.width) * r.height * kPixelBytes);
        for (uint32_t j = 0; j < r.height; ++j)
            std::memcpy(&rows[uint64_t(j) * r.width * kPixelBytes],
                        &image[((uint64_t(r.y) + j) * levelWidth(L) + r.x) * kPixelBytes], uint64_t(r.width) * kPixelBytes);
        return rows;
    }

    // Reads the region into rows at an odd pitch wider than the region, in a buffer that ends with the last row's last
    // pixel, and checks that the rows hold the level's decoded pixels, that no byte between the rows changed and that
    // neither the body nor the metadata did. Returns the region's pixels, packed.
    std::vector<uint8_t> readAndCheck(uint32_t L, const Region& r, const char* what)
    {
        constexpr uint8_t kUntouched = 0xA5;
        const uint64_t rowBytes = uint64_t(r.width) * kPixelBytes, bytesPerRow = rowBytes + 2 * kPixelBytes + 1;
        std::vector<uint8_t> destination(bytesPerRow * (r.height - 1) + rowBytes, kUntouched);
        const std::vector<uint8_t> bodyBefore = body, metadataBefore = metadata;
        read(L, r, destination.data(), bytesPerRow);
        std::vector<uint8_t> rows(rowBytes * r.height);
        bool gapsUntouched = true;
        for (uint32_t j = 0; j < r.height; ++j) {
            std::memcpy(&rows[j * rowBytes], &destination[j * bytesPerRow], rowBytes);
            if (j + 1 < r.height)
                gapsUntouched &= std::all_of(destination.begin() + j * bytesPerRow + rowBytes,
                                             destination.begin() + (j + 1) * bytesPerRow,
                                             [](uint8_t b) { return b == kUntouched; });
        }
        EXPECT_EQ(rows, crop(L, decode(L), r)) << what << ": region " << r.x << "," << r.y << " " << r.width << "x" << r.height;
        EXPECT_TRUE(gapsUntouched) << what << ": bytes between the rows were written";
        EXPECT_TRUE(body == bodyBefore && metadata == metadataBefore) << what << ": a read changed the texture";
        return rows;
    }

    // The image the level should decode to after writing the region: lossless, the old pixels with the region's laid
    // over them; lossy, every touched macroblock's old pixels with the region laid over them, encoded at its valid
    // size and decoded again (pixels outside the touched macroblocks stay).
    std::vector<uint8_t> expected(uint32_t L, std::vector<uint8_t> image, const Region& r, const uint8_t* source,
                                  uint64_t bytesPerRow) const
    {
        const uint32_t lw = levelWidth(L), lh = levelHeight(L);
        for (uint32_t j = 0; j < r.height; ++j)
            std::memcpy(&image[((uint64_t(r.y) + j) * lw + r.x) * kPixelBytes], source + j * bytesPerRow,
                        uint64_t(r.width) * kPixelBytes);
        if constexpr (kLossy) {
            constexpr uint32_t pitch = kMbWidth * kPixelBytes;
            for (uint32_t my = r.y / kMbHeight; my <= (r.y + r.height - 1) / kMbHeight; ++my)
                for (uint32_t mx = r.x / kMbWidth; mx <= (r.x + r.width - 1) / kMbWidth; ++mx) {
                    const uint32_t vw = std::min(kMbWidth, lw - mx * kMbWidth), vh = std::min(kMbHeight, lh - my * kMbHeight);
                    uint8_t mb[kMbWidth * kMbHeight * kPixelBytes] = {};
                    auto row = [&](uint32_t i) { return &image[((uint64_t(my) * kMbHeight + i) * lw + uint64_t(mx) * kMbWidth) * kPixelBytes]; };
                    for (uint32_t i = 0; i < vh; ++i) std::memcpy(mb + i * pitch, row(i), vw * kPixelBytes);
                    uint8_t coded[Codec::kMacroblockAreaBytes + 64], meta[8] = {};
                    // The four-subblock lossy coder encodes subblock by subblock.
                    if constexpr (Codec::kHasCompressMacroblock)
                        Codec::compressMacroblock(mb, pitch, coded, meta, uint8_t(vw), uint8_t(vh), componentType());
                    else
                        Codec::compressMacroblockSubblocks(mb, pitch, coded, meta, uint8_t(vw), uint8_t(vh), componentType());
                    Codec::decompressMacroblockInArea(mb, pitch, coded, kSlotBytes, meta, componentType());
                    for (uint32_t i = 0; i < vh; ++i) std::memcpy(row(i), mb + i * pitch, vw * kPixelBytes);
                }
        }
        return image;
    }

    // Writes the region from random rows (with a pitch wider than the region) and checks that the level decodes as
    // expected, that no byte of the memory outside the slots and metadata of the touched macroblocks changed, and
    // that the canaries after the body and the metadata hold.
    void writeAndCheck(uint32_t L, const Region& r, const char* what)
    {
        const uint64_t bytesPerRow = uint64_t(r.width) * kPixelBytes + 3 * kPixelBytes + 1;
        std::vector<uint8_t> source(bytesPerRow * r.height);
        for (uint8_t& b : source) b = uint8_t(rng());
        const std::vector<uint8_t> before = decode(L);
        const std::vector<uint8_t> bodyBefore = body, metadataBefore = metadata;
        write(L, r, source.data(), bytesPerRow);
        ASSERT_EQ(decode(L), expected(L, before, r, source.data(), bytesPerRow)) << what;
        std::vector<bool> touchedBody(body.size()), touchedMetadata(metadata.size());
        const RefPlacement ref = placement(L);
        const uint64_t b0 = levelBody(L) - body.data(), m0 = levelMetadata(L) - metadata.data();
        for (uint32_t my = r.y / kMbHeight; my <= (r.y + r.height - 1) / kMbHeight; ++my)
            for (uint32_t mx = r.x / kMbWidth; mx <= (r.x + r.width - 1) / kMbWidth; ++mx) {
                std::fill_n(touchedBody.begin() + b0 + ref.body(mx, my), kSlotBytes, true);
                std::fill_n(touchedMetadata.begin() + m0 + ref.metadata(mx, my), 8, true);
            }
        for (size_t i = 0; i < body.size(); ++i) {
            if (!touchedBody[i]) {
                ASSERT_EQ(body[i], bodyBefore[i]) << what << ": body byte " << i << " outside the touched slots";
            }
        }
        for (size_t i = 0; i < metadata.size(); ++i) {
            if (!touchedMetadata[i]) {
                ASSERT_EQ(metadata[i], metadataBefore[i]) << what << ": metadata byte " << i;
            }
        }
        ASSERT_TRUE(canariesIntact()) << what;
    }

    bool canariesIntact() const
    {
        auto intact = [](const std::vector<uint8_t>& v) {
            return std::all_of(v.end() - kCanaryBytes, v.end(), [](uint8_t b) { return b == kCanary; });
        };
        return intact(body) && intact(metadata);
    }

    bool ok = false;
    std::mt19937 rng;
    std::unique_ptr<Tarn::HAL300::Texture> texture;
    Tarn::HAL300::Texture* metadataPlane = nullptr;
    std::vector<uint8_t> body, metadata;
    Ref<PlinthSurface> surface;
};

// Holds a serial queue busy until released (or destroyed).
struct BusyQueue {
    explicit BusyQueue(SysDispatchQueue& queue)
    {
        std::promise<void> started;
        std::future<void> running = started.get_future();
        queue.async([this, &started] {
            started.set_value();
            release.get_future().wait();
        });
        running.wait();
    }
    ~BusyQueue() { free(); }
    void free()
    {
        if (!freed.exchange(true)) release.set_value();
    }
    std::promise<void> release;
    std::atomic<bool> freed{false};
};

} // namespace TarnTest
