// Round trips of every GPU-native region routine of a codec's instance list: a reference image written through the
// texture's public region write, then read back through its public region read and decoded by the test with the
// codec directly; both must give the reference (lossless) or the codec's own coding of it, macroblock by macroblock
// at each macroblock's valid size (lossy). A second write of a region off the macroblock grid merges partial and
// edge macroblocks. The routine the dispatch chose must be the instance's, with the macroblock the texture's
// metadata has and the slot of its class.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/texture_access/compressed_level_harness.h"
#include "texture_access/compressed_region_dispatch.h"

namespace TarnTest::RegionInstances {

// An API pixel format of each codec pixel class, and the bytes of one sample of the class.
struct ClassFormat {
    unsigned codecClass;
    uint64_t pixelFormat;
    uint32_t sampleBytes;
};
inline constexpr ClassFormat kClassFormats[] = {
    {0, 10, 1},  {3, 20, 2},  {4, 30, 2},  {7, 40, 2},  {8, 42, 2},   {9, 43, 2},   {10, 41, 2},  {11, 60, 4}, {12, 92, 4},
    {13, 90, 4}, {14, 93, 4}, {15, 70, 4}, {16, 53, 4}, {17, 103, 8}, {18, 110, 8}, {19, 552, 8}, {20, 123, 16},
};
inline const ClassFormat* classFormat(unsigned cls)
{
    for (const ClassFormat& c : kClassFormats)
        if (c.codecClass == cls) return &c;
    return nullptr;
}

class RegionInstanceTest : public ::testing::Test, public TextureDeviceFixture {};

template <class Codec, unsigned MO>
void roundTrip(TextureDeviceFixture& fixture)
{
    using P = Tarn::CodecInstanceParams<Codec>;
    using H = CompressedLevelHarness<Codec, MO>;
    const std::string what = "PF" + std::to_string(unsigned(P::kPixelFormat)) + " N" + std::to_string(P::kSamples) +
                             " flag " + std::to_string(unsigned(P::kFlag)) + " SO" + std::to_string(unsigned(P::kSubblockOrder)) +
                             " FP" + std::to_string(unsigned(P::kFootprint)) + " MO" + std::to_string(MO);
    const ClassFormat* cf = classFormat(unsigned(P::kPixelFormat));
    ASSERT_NE(cf, nullptr) << what;
    constexpr uint32_t w = 72, h = 40;
    H t(fixture, cf->pixelFormat, w, h, 1, 0, 37 + P::kSamples);
    ASSERT_TRUE(t.ok) << what;
    // Flag 0 is the explicit lossless configuration (0); flag 1 the default one (4).
    if (P::kFlag == 0) t.texture->compressionSettings |= TarnTextureCompressionSettings::kExplicit;

    // The dispatch's routine is this instance's, its macroblock the metadata's and its slot the class's: 256 bytes
    // per byte of a sample (a 16 x 16 pixel macroblock of one sample), 2048 for the sixteen-byte class, halved lossy.
    const Tarn::CompressedRegionChoice choice = Tarn::chooseCompressedRegionRoutine(*t.texture, false);
    ASSERT_TRUE(choice.served()) << what << ": refusal " << int(choice.refusal);
    const Tarn::CompressedRegionRoutineKey want{uint8_t(P::kPixelFormat), uint8_t(P::kSamples), uint8_t(P::kFlag),
                                                uint8_t(P::kSubblockOrder), uint8_t(P::kFootprint), uint8_t(MO)};
    EXPECT_TRUE(choice.key == want) << what;
    EXPECT_EQ(choice.routine->macroblockWidth, t.texture->getCompressionMetadata()->macroblockWidth[0]) << what;
    EXPECT_EQ(choice.routine->macroblockHeight, t.texture->getCompressionMetadata()->macroblockHeight[0]) << what;
    EXPECT_EQ(choice.routine->slotBytes, std::min(256u * cf->sampleBytes, 2048u) / (P::kFootprint ? 2 : 1)) << what;
    EXPECT_EQ(t.kPixelBytes, cf->sampleBytes * P::kSamples) << what;

    const uint32_t B = t.kPixelBytes;
    const uint64_t rowBytes = uint64_t(w) * B;
    std::vector<uint8_t> reference(rowBytes * h), second(rowBytes * h);
    for (uint8_t& b : reference) b = uint8_t(t.rng());
    for (uint8_t& b : second) b = uint8_t(t.rng());
    // Four 10-bit channels keep each value in the top ten bits of its 16-bit container: the caller's low six bits
    // are zero.
    if (P::kPixelFormat == 19)
        for (size_t i = 0; i < reference.size(); i += 2) reference[i] &= 0xC0, second[i] &= 0xC0;

    testing::internal::CaptureStderr();
    t.texture->writeRegion(0, 0, 0, w, h, 1, 0, 0, reference.data(), rowBytes, 0);
    std::vector<uint8_t> expected = t.expected(0, reference, Region{0, 0, w, h}, reference.data(), rowBytes);
    if (!H::kLossy) {
        EXPECT_TRUE(expected == reference) << what;
    }
    EXPECT_TRUE(t.decode(0) == expected) << what << ": whole level, decoded by the codec";
    std::vector<uint8_t> back(reference.size(), 0x5A);
    t.texture->readRegion(0, 0, 0, w, h, 1, 0, 0, back.data(), rowBytes, 0);
    EXPECT_TRUE(back == expected) << what << ": whole level, read back";

    // A region off the grid on every side.
    const Region r{3, 5, w - 7, h - 9};
    const uint8_t* first = second.data() + r.y * rowBytes + uint64_t(r.x) * B;
    t.texture->writeRegion(r.x, r.y, 0, r.width, r.height, 1, 0, 0, first, rowBytes, 0);
    expected = t.expected(0, expected, r, first, rowBytes);
    EXPECT_TRUE(t.decode(0) == expected) << what << ": region, decoded by the codec";
    t.texture->readRegion(0, 0, 0, w, h, 1, 0, 0, back.data(), rowBytes, 0);
    EXPECT_TRUE(back == expected) << what << ": region, read back";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << what;
    EXPECT_TRUE(t.canariesIntact()) << what;
}

// One row of a codec's instance list: memory order 2, and memory order 1 where lossless; the interchange instances
// (subblock orders 1 and 2) are not GPU-native routines.
template <unsigned PF, unsigned N, unsigned Flag, unsigned SO, unsigned FP>
void instanceRow(TextureDeviceFixture& fixture)
{
    if constexpr (SO == 0 || SO == 3) {
        using C = Tarn::BrennicCompressionGen2::Compressor<Tarn::BrennicCompressionGen2::PixelFormat(PF), N, Flag,
                                                           Tarn::BrennicCompressionGen2::SubblockOrder(SO), FP>;
        roundTrip<C, kTarnMemoryOrderTiled>(fixture);
        if constexpr (FP == 0) roundTrip<C, kTarnMemoryOrderTwiddled>(fixture);
    }
}

} // namespace TarnTest::RegionInstances

#define TARN_REGION_INSTANCE_ROW(PF, N, FLAG, SO, FP) ::TarnTest::RegionInstances::instanceRow<PF, N, FLAG, SO, FP>(*this);
