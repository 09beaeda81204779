// Texture-region compute blits: the plan of a dispatch decoded by field (placed descriptors and the
// level restriction, tiles and partial regions, threadgroups, operation words, driver words), the
// requests that cannot be encoded, and one dispatch through the dispatch context with its closing
// barrier, control word and record bytes.
#include <bit>
#include <vector>

#include <gtest/gtest.h>

#include "blit/blit_program_keys.h"
#include "blit/tarna_blit_texture_cdm.h"
#include "device/tarn_sampler.h"
#include "platform/dockyard/command_records.h"
#include "platform/gantry/gpu_memory.h"
#include "platform/gantry/resource_list.h"
#include "tests/blit/blit_dispatch_fixture.h"
#include "tests/texture/texture_test_support.h"

namespace {

using namespace Tarn;
using TarnTest::texture2D;
using D = BlitTextureDriverTableLayout;

constexpr uint64_t kBase = 0x100000000ull;
constexpr uint64_t kRGBA8 = 70;   // 4 bytes per texel
constexpr uint32_t kFormatCode = 4;

uint64_t driverField(const BlitComputeDriverSlots& d, const SysRecordField& f)
{
    return sysRecordGet(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(d.data()), D::kSize), f).value_or(0);
}

uint32_t driverWord(const BlitComputeDriverSlots& d, uint32_t word)
{
    return static_cast<uint32_t>(d[word / 2] >> (32 * (word % 2)));
}

class BlitTextureCDM : public ::testing::Test, public TarnTest::TextureDeviceFixture {
protected:
    // An RGBA8 texture (twiddled, so one 64 x 64 level of a slice is 16 KiB) with chosen descriptor words.
    std::unique_ptr<HAL300::Texture> texture(uint32_t w, uint32_t h, uint32_t levels = 1, uint32_t slices = 1,
                                             uint32_t page = 0)
    {
        TextureGen4Params p = texture2D(kRGBA8, w, h, levels);
        p.requestedOrder = kTarnMemoryOrderTwiddled;
        p.sparsePageSize = page;
        if (slices > 1) {
            p.textureType = KLNTextureType2DArray;
            p.arrayLength = slices;
        }
        auto t = make(p);
        t->gpuAddress = kBase;
        // Kind 2 (the address's bits 4 and 5 go into word 1) for reads, kind 5 for writes; high bits
        // that placement keeps.
        const uint64_t read[4] = {0x2, 0xFFFF000000000003ull, 0x00F0000000000000ull, 0x77};
        const uint64_t write[4] = {0x5, 0x3, 0x0, 0x88};
        std::copy(std::begin(read), std::end(read), t->readState);
        std::copy(std::begin(write), std::end(write), t->writeState);
        return t;
    }
    static BlitTextureCDMPlan plan(const BlitTextureCDMRequest& q)
    {
        BlitTextureCDMPlan p;
        BlitTextureCDMError e = BlitTextureCDMError::None;
        EXPECT_TRUE(planTextureCDM(q, &p, &e));
        EXPECT_EQ(e, BlitTextureCDMError::None);
        return p;
    }
    const uint32_t fill = 0x11223344;
};

TEST_F(BlitTextureCDM, DescriptorsArePlacedAtTheirSliceAndReadDescriptorsRestrictedToTheLevel)
{
    auto dst = texture(64, 64, 3);
    auto src = texture(64, 64, 1, 4);
    ASSERT_TRUE(dst->valid && src->valid);
    ASSERT_EQ(src->getGPULayerSize(0), 0x4000u);
    const BlitRegion region{8, 8, 0, 0, 0, 0, 2};
    BlitTextureCDMRequest q;
    q.destination = dst.get();
    q.source = src.get();
    q.hasSource = true;
    q.region = &region;
    q.format = kFormatCode;
    const BlitTextureCDMPlan p = plan(q);
    struct Row {
        const char* what;
        uint32_t slot;
        uint64_t words[4];
    };
    // Destination at slice 0: A >> 4 = 0x10000000. Source at slice 2: A = base + 0x8000, A >> 4 =
    // 0x10000800. Read descriptors of a three-level texture: bit 60, bit 63 and level 0 in both nibbles
    // of word 2's bits 44-51 (the other bits of word 2 stay). A one-level source has bit 60 cleared.
    const Row rows[] = {
        {"source read", 0, {0x2, 0xFFFF000010000800ull, 0x00F0000000000000ull, 0x77}},
        {"destination write", 4, {0x5, 0x10000003ull, 0x0, 0x88}},
        {"destination read", 8, {0x1000000000000002ull, 0xFFFF000010000000ull, 0x00F0000000000000ull, 0x77}},
    };
    for (const Row& r : rows)
        for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(p.arguments[r.slot + i], r.words[i]) << r.what << " word " << i;
    // A source texture is sampled: point sampling for a copy that is not filtered.
    EXPECT_EQ(p.arguments[12], blitCDMSamplerWord(false));
    EXPECT_EQ(p.arguments[13], 0u);
    EXPECT_EQ(p.arguments[14], 0u);
}

TEST_F(BlitTextureCDM, ALevelOtherThanTheFirstGoesIntoBothNibbles)
{
    auto dst = texture(64, 64, 4);
    dst->baseLevel = 2;
    BlitTextureCDMRequest q;
    q.destination = dst.get();
    q.fillValue = &fill;
    const BlitTextureCDMPlan p = plan(q);
    // Word 2 keeps its bits outside 44-51 and gets 0x22 there.
    EXPECT_EQ(p.arguments[10], 0x00F0000000000000ull | 0x22ull << 44);
    EXPECT_EQ(p.arguments[8], 0x1000000000000002ull);
    // The whole level 2 of 64 x 64: 16 x 16 texels.
    EXPECT_EQ(p.extentX, 16u);
    EXPECT_EQ(p.extentY, 16u);
    EXPECT_EQ(driverField(p.driver, D::destinationBaseLevel), 2u);
}

TEST_F(BlitTextureCDM, ExtentsThreadgroupsAndOperationWords)
{
    auto regular = texture(256, 128);
    auto sparse = texture(256, 256, 1, 1, 65536);
    ASSERT_TRUE(sparse->valid);
    struct Row {
        const char* what;
        const HAL300::Texture* destination;
        bool linearSource;
        BlitRegion region;
        bool withRegion;
        uint32_t operation;
        uint32_t extent[2], threads[2], imageBlock[2];
        uint32_t words10to14[5];
        bool sampler;
    };
    const Row rows[] = {
        // A fill into a sparse destination, its region inside 16 x 16 tiles: rounded out, partial, the
        // real region in words 11 and 12, and sampled although it is a fill.
        // Word: kind 2, format 4 << 8, region 1 << 16, partial 1 << 19, texture blit 1 << 24.
        {"partial fill of a sparse destination", sparse.get(), false, {20, 8, 3, 5, 0, 0, 0}, true, 0x1090402,
         {32, 16}, {32, 16}, {32, 16}, {0, 3 | 5u << 16, 23 | 13u << 16, 0, 32 | 16u << 16}, true},
        // A linear source into a regular texture: 1 x 1 tiles, never partial; the source origin makes bit 15.
        // Word: kind 1, format 4 << 8, origin 1 << 15, region 1 << 16, source 1 << 17, texture blit.
        {"linear source at an origin", regular.get(), true, {20, 8, 3, 5, 7, 9, 0}, true, 0x1038401, {20, 8},
         {20, 8}, {20, 8}, {7 | 9u << 16, 0, 0, 3 | 5u << 16, 20 | 8u << 16}, false},
        // The whole 256 x 128 level: 32 x 32 threadgroups.
        {"whole level", regular.get(), true, {}, false, 0x1020401, {256, 128}, {32, 32}, {32, 32},
         {0, 0, 0, 0, 256 | 128u << 16}, false},
        // A tile-aligned region of a sparse destination covers whole tiles.
        {"whole tiles", sparse.get(), true, {32, 16, 16, 32, 0, 0, 0}, true, 0x1030401, {32, 16}, {32, 16},
         {32, 16}, {0, 0, 0, 16 | 32u << 16, 32 | 16u << 16}, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        BlitTextureCDMRequest q;
        q.destination = r.destination;
        q.hasSource = r.linearSource;
        q.sourceAddress = 0x5000;
        q.region = r.withRegion ? &r.region : nullptr;
        q.format = kFormatCode;
        q.fillValue = &fill;
        const BlitTextureCDMPlan p = plan(q);
        EXPECT_EQ(p.operation, r.operation);
        EXPECT_EQ(p.extentX, r.extent[0]);
        EXPECT_EQ(p.extentY, r.extent[1]);
        EXPECT_EQ(driverField(p.driver, D::threadsX), r.threads[0]);
        EXPECT_EQ(driverField(p.driver, D::threadsY), r.threads[1]);
        EXPECT_EQ(driverField(p.driver, D::threadsZ), 1u);
        EXPECT_EQ(driverField(p.driver, D::gridX), r.extent[0]);
        EXPECT_EQ(driverField(p.driver, D::gridY), r.extent[1]);
        EXPECT_EQ(p.imageBlockWidth, r.imageBlock[0]);
        EXPECT_EQ(p.imageBlockHeight, r.imageBlock[1]);
        for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(driverWord(p.driver, 10 + i), r.words10to14[i]) << "word " << 10 + i;
        EXPECT_EQ(p.sampler, r.sampler);
        EXPECT_EQ(p.arguments[12] != 0, r.sampler);
        // The fill's source address is the dispatch's; a linear source's is the caller's.
        EXPECT_EQ(driverField(p.driver, D::sourceAddress), r.linearSource ? 0x5000u : 0u);
        // A destination texture takes no destination address.
        EXPECT_EQ(driverField(p.driver, D::destinationAddress), 0u);
    }
}

TEST_F(BlitTextureCDM, LinearDestinationsAndFilteredCopies)
{
    auto src = texture(64, 64, 1, 6);
    auto dst = texture(32, 16, 1, 6);
    // Into linear memory: bit 2, the region as it is, the destination address, the row length in texels.
    const BlitRegion region{40, 3, 0, 0, 2, 0, 0};
    BlitTextureCDMRequest q;
    q.destinationAddress = 0x7000;
    q.source = src.get();
    q.hasSource = true;
    q.region = &region;
    q.format = kFormatCode;
    q.texelSize = 4;
    q.bytesPerRow = 256;
    q.z = 3;
    BlitTextureCDMPlan p = plan(q);
    // Kind 0, linear destination 1 << 2, format, origin 1 << 15, region, source, texture blit.
    EXPECT_EQ(p.operation, 0x1038404u);
    EXPECT_EQ(driverField(p.driver, D::destinationAddress), 0x7000u);
    EXPECT_EQ(driverField(p.driver, D::rowLength), 64u);
    EXPECT_EQ(driverWord(p.driver, 14), 40u | 3u << 16);
    EXPECT_EQ(driverField(p.driver, D::sourceSliceOrZ), 0u);  // the region's source slice
    EXPECT_EQ(driverField(p.driver, D::z), 3u);
    EXPECT_EQ(driverField(p.driver, D::descriptorFlags), 0u);
    EXPECT_EQ(driverField(p.driver, D::scaleX), 0u);

    // A filtered copy from 64 x 64 to 32 x 16: bit 18, z in word 17, the size ratios as floats.
    q = {};
    q.destination = dst.get();
    q.source = src.get();
    q.hasSource = true;
    q.flags = eTarnBlitFlagFiltered;
    q.format = kFormatCode;
    q.z = 5;
    p = plan(q);
    EXPECT_EQ(p.operation, 0x1060400u);
    EXPECT_EQ(driverField(p.driver, D::sourceSliceOrZ), 5u);
    EXPECT_EQ(driverField(p.driver, D::scaleX), 0x40000000u);  // 2.0
    EXPECT_EQ(driverField(p.driver, D::scaleY), 0x40800000u);  // 4.0
    EXPECT_EQ(driverField(p.driver, D::scaleZ), 0x3F800000u);  // 1.0
    EXPECT_EQ(p.arguments[12], blitCDMSamplerWord(true));
    EXPECT_NE(blitCDMSamplerWord(true), blitCDMSamplerWord(false));
}

TEST_F(BlitTextureCDM, TheSamplerFiltersLinearlyOnlyForFilteredCopies)
{
    using S = SamplerStateLayout;
    for (const bool filtered : {false, true}) {
        SCOPED_TRACE(filtered);
        SamplerStateRecord r;
        const uint64_t word = blitCDMSamplerWord(filtered);
        std::memcpy(r.bytes, &word, 8);
        EXPECT_EQ(r.get(S::minFilter) != 0, filtered);
        EXPECT_EQ(r.get(S::magFilter) != 0, filtered);
        EXPECT_EQ(r.get(S::mipFilter), 0u);
        EXPECT_EQ(r.get(S::lodMin), 0u);
        EXPECT_NE(r.get(S::lodMax), 0u);
    }
}

TEST_F(BlitTextureCDM, RequestsThatCannotBeEncodedAreRefused)
{
    auto dst = texture(64, 64);
    auto src = texture(64, 64, 1, 2);
    const BlitRegion wide{70000, 1, 0, 0, 0, 0, 0};
    const BlitRegion small{4, 4, 0, 0, 0, 0, 0};
    const BlitRegion pastDestination{4, 4, 61, 0, 0, 0, 0};
    const BlitRegion pastSource{4, 4, 0, 0, 0, 61, 0};
    const BlitRegion thirdSlice{4, 4, 0, 0, 0, 0, 2};
    struct Row {
        const char* what;
        bool destination;
        bool hasSource;
        bool sourceTexture;
        const BlitRegion* region;
        uint32_t z;
        const void* value;
        BlitTextureCDMError error;
    };
    const Row rows[] = {
        {"a fill into linear memory", false, false, false, &small, 0, &fill, BlitTextureCDMError::FillWithoutTexture},
        {"a fill without value", true, false, false, nullptr, 0, nullptr, BlitTextureCDMError::FillWithoutValue},
        {"no region, no destination texture", false, true, false, nullptr, 0, nullptr, BlitTextureCDMError::NoExtent},
        {"a region wider than the packed words", true, true, false, &wide, 0, nullptr,
         BlitTextureCDMError::RegionTooLarge},
        {"a region past the destination's width", true, true, false, &pastDestination, 0, nullptr,
         BlitTextureCDMError::OutsideTexture},
        {"a region past the source's height", true, true, true, &pastSource, 0, nullptr,
         BlitTextureCDMError::OutsideTexture},
        {"a source slice the source lacks", true, true, true, &thirdSlice, 0, nullptr,
         BlitTextureCDMError::OutsideTexture},
        {"a destination slice the destination lacks", true, false, false, nullptr, 1, &fill,
         BlitTextureCDMError::OutsideTexture},
    };
    for (const Row& r : rows) {
        BlitTextureCDMRequest q;
        q.destination = r.destination ? dst.get() : nullptr;
        q.hasSource = r.hasSource;
        q.source = r.sourceTexture ? src.get() : nullptr;
        q.region = r.region;
        q.z = r.z;
        q.fillValue = r.value;
        BlitTextureCDMPlan p;
        p.operation = 0xABCD;
        BlitTextureCDMError e = BlitTextureCDMError::None;
        EXPECT_FALSE(planTextureCDM(q, &p, &e)) << r.what;
        EXPECT_EQ(e, r.error) << r.what;
        EXPECT_EQ(p.operation, 0xABCDu) << r.what << ": the plan is untouched";
    }
}

TEST_F(BlitTextureCDM, RangesOfALevelAndASlice)
{
    auto t = texture(64, 64, 3, 2);
    // Level 0 of a slice is 16 KiB, level 1 4 KiB; the last level reaches the end of the chain.
    const GPUVirtualAddressRange level0 = blitTextureRange(*t, 0, 1);
    EXPECT_EQ(level0.start, t->getGPUVirtualAddress(1, 0, 0, 0));
    EXPECT_EQ(level0.length, 0x4000u);
    EXPECT_EQ(blitTextureRange(*t, 1, 0).length, 0x1000u);
    const GPUVirtualAddressRange last = blitTextureRange(*t, 2, 0);
    EXPECT_EQ(last.start - t->getGPUVirtualAddress(0, 0, 0, 0) + last.length, t->getMipmapSize<0>(0));
    EXPECT_FALSE(blitMetadataRange(t.get(), 0).present());
}

TEST_F(BlitTextureCDM, TilesOfSparseCompressedAndPlainDestinations)
{
    TextureGen4Params p = texture2D(kRGBA8, 256, 256, 2);
    p.usage = KLNTextureUsageShaderRead;
    p.compressionSettings = TarnTextureCompressionSettings::make(0, 5, 7, 0);
    auto compressed = make(p);
    ASSERT_TRUE(compressed->hasCompressionMetadata());
    compressed->gpuAddress = kBase;
    auto sparse = texture(256, 256, 1, 1, 65536);
    auto plain = texture(256, 256);
    struct Row {
        const char* what;
        const HAL300::Texture* destination;
        uint32_t width, height;
    };
    // The compression macroblock is at least 16 on each side; a sparse destination works in 16 x 16.
    const Row rows[] = {
        {"compressed", compressed.get(), 16, 16},
        {"sparse", sparse.get(), 16, 16},
        {"plain", plain.get(), 1, 1},
        {"linear memory", nullptr, 1, 1},
    };
    for (const Row& r : rows) {
        const BlitTile t = blitCDMTile(r.destination);
        EXPECT_EQ(t.width, r.width) << r.what;
        EXPECT_EQ(t.height, r.height) << r.what;
    }
    // A fill of 8 x 8 at (4, 4) in the compressed destination: one macroblock, partial, sampled.
    const BlitRegion region{8, 8, 4, 4, 0, 0, 0};
    BlitTextureCDMRequest q;
    q.destination = compressed.get();
    q.region = &region;
    q.fillValue = &fill;
    const BlitTextureCDMPlan plan = this->plan(q);
    EXPECT_TRUE(plan.partial);
    EXPECT_EQ(plan.extentX, 16u);
    EXPECT_EQ(plan.extentY, 16u);
    EXPECT_EQ(driverWord(plan.driver, 11), 4u | 4u << 16);
    EXPECT_EQ(driverWord(plan.driver, 12), 12u | 12u << 16);
    EXPECT_EQ(plan.arguments[12], blitCDMSamplerWord(false));
    // Its metadata is a range of its own for the overlap tracker.
    const GPUVirtualAddressRange metadata = blitMetadataRange(compressed.get(), 0);
    EXPECT_TRUE(metadata.present());
    EXPECT_EQ(metadata.start, compressed->getCompressionMetadata()->metadataPlanes[0]->getGPUVirtualAddress(0, 0, 0, 0));
}

// ---- the dispatch

class BlitTextureCDMDispatch : public TarnTest::BlitDispatchFixture, public TarnTest::TextureDeviceFixture {
protected:
    // A 256 x 256 ASTC 4x4 sparse texture with 64 KiB pages at `gpu`: level 4 lies at 21504 and level 6
    // at 21888 in the tail page.
    std::unique_ptr<HAL300::Texture> sparseASTC(uint64_t gpu)
    {
        TextureGen4Params p = texture2D(186, 256, 256, 9);
        p.requestedOrder = kTarnMemoryOrderTwiddled;
        p.sparsePageSize = 65536;
        auto t = make(p);
        t->gpuAddress = gpu;
        return t;
    }
};

TEST_F(BlitTextureCDMDispatch, AFillWithEveryFlagEndsInABarrierAControlWordAndTheRecordBytes)
{
    std::vector<BlitComputeDispatchLogEntry> log;
    dispatch->computeBlitLog = &log;
    TextureGen4Params params = texture2D(kRGBA8, 64, 64);
    auto dst = make(params);
    dst->gpuAddress = kBase;
    const uint32_t value = 0xA1B2C3D4;
    const uint32_t flags = eTarnBlitFlagFlushCaches | eTarnBlitFlagExtraControlWord | eTarnBlitFlagInvalidateCaches;
    BlitTextureCDMError error = BlitTextureCDMError::NoPass;
    ASSERT_TRUE(dispatch->blitCDM(nullptr, dst.get(), 0, nullptr, nullptr, 0, flags, 0, nullptr, kFormatCode, 4, 256,
                                  &value, BlitDispatchContext::BarrierMode::After, &error));
    EXPECT_EQ(error, BlitTextureCDMError::None);
    ASSERT_EQ(log.size(), 1u);
    // Kind 2, format 4, texture blit.
    EXPECT_EQ(log[0].operation, 0x1000402u);
    // The fill value was copied to a 4-byte boundary, and that is the program's source.
    const uint64_t at = driverField(log[0].driver, D::sourceAddress);
    ASSERT_NE(at, 0u);
    EXPECT_EQ(at % 4, 0u);
    const auto* copied = static_cast<const uint8_t*>(GantryGPUMemoryTranslate(at));
    ASSERT_TRUE(copied);
    EXPECT_EQ(TarnTest::word32(copied), value);

    // The control stream: the 40-byte launch, the barrier with flags 0 (invalidate) and 2 (flush), the
    // extra control word.
    TarnStreamHardwareCommandRec* rec = BlitDispatchFixture::context->currentCommand();
    ASSERT_TRUE(rec);
    const uint64_t stream = rec->get(DockyardComputeCommandLayout::controlStreamAddress);
    const auto* words = static_cast<const uint8_t*>(GantryGPUMemoryTranslate(stream));
    ASSERT_TRUE(words);
    EXPECT_EQ(TarnTest::word32(words + 16), 64u);  // grid x
    EXPECT_EQ(TarnTest::word32(words + 40), 0x60001560u);
    EXPECT_EQ(TarnTest::word32(words + 44), 0x60000502u);
    EXPECT_EQ(rec->get(DockyardComputeCommandLayout::launchByte24a), 1u);
    EXPECT_EQ(rec->get(DockyardComputeCommandLayout::blitBarrierFlushed), 1u);
    EXPECT_EQ(TarnTest::word32(rec->record() + 786) & 0xFFFF, 0x0101u);
}

TEST_F(BlitTextureCDMDispatch, TheDependentModeWaitsOnlyForAnEarlierBlitOfTheSameMemory)
{
    std::vector<BlitComputeDispatchLogEntry> log;
    dispatch->computeBlitLog = &log;
    auto a = make(texture2D(kRGBA8, 64, 64));
    auto b = make(texture2D(kRGBA8, 64, 64));
    a->gpuAddress = kBase;
    b->gpuAddress = kBase + 0x100000;
    const uint32_t value = 7;
    struct Step {
        const char* what;
        HAL300::Texture* destination;
        bool barrierBefore;
    };
    // The pass's first dispatch starts it; b is independent of a; a written again waits.
    const Step steps[] = {
        {"fill a", a.get(), true},
        {"fill b", b.get(), false},
        {"fill a again", a.get(), true},
    };
    for (const Step& s : steps)
        ASSERT_TRUE(dispatch->blitCDM(nullptr, s.destination, 0, nullptr, nullptr, 0, 0, 0, nullptr, kFormatCode, 4,
                                      256, &value, BlitDispatchContext::BarrierMode::Dependent))
            << s.what;
    ASSERT_EQ(log.size(), std::size(steps));
    for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].barrierBefore, steps[i].barrierBefore) << steps[i].what;
}

TEST_F(BlitTextureCDMDispatch, ASmallASTCMipBetweenSparseTexturesIsOneThreadAndABarrier)
{
    std::vector<BlitComputeDispatchLogEntry> log;
    dispatch->computeBlitLog = &log;
    auto source = sparseASTC(kBase), destination = sparseASTC(kBase + 0x1000000);
    ASSERT_TRUE(source->valid && destination->valid);
    ASSERT_TRUE(dispatch->blitCDMSparseASTCLowMips(nullptr, *destination, 0, 6, nullptr, *source, 0, 4));
    ASSERT_EQ(log.size(), 1u);
    // 16-byte copy 0xF05 with both page-table bits.
    EXPECT_EQ(log[0].operation, 0x300F05u);
    const BlitComputeDriverSlots& d = log[0].driver;
    const std::vector<uint32_t> ones = {3, 4, 5, 6, 7, 8, 14};  // threads, grid, byte 56
    for (uint32_t w : ones) EXPECT_EQ(driverWord(d, w), 1u) << "word " << w;
    EXPECT_EQ(driverWord(d, 15), 21504u);  // the source's offset
    EXPECT_EQ(driverWord(d, 16), 21888u);  // the destination's
    // Entry 1 of each page table (level 1, the first packed level, holds the tail).
    EXPECT_EQ(d[12], kBase + 4);
    EXPECT_EQ(d[13], kBase + 0x1000000 + 4);
    // One thread, then the barrier word in the control stream.
    TarnStreamHardwareCommandRec* rec = BlitDispatchFixture::context->currentCommand();
    ASSERT_TRUE(rec);
    const auto* words =
        static_cast<const uint8_t*>(GantryGPUMemoryTranslate(rec->get(DockyardComputeCommandLayout::controlStreamAddress)));
    ASSERT_TRUE(words);
    EXPECT_EQ(TarnTest::word32(words + 16), 1u);
    EXPECT_EQ(TarnTest::word32(words + 28), 1u);
    EXPECT_EQ(TarnTest::word32(words + 40), 0x60000160u);
}

// A list that refuses the copy's resources again in a fresh command: the copy is still encoded, into
// a skipped command, and the command buffer completes with an error instead of success.
TEST_F(BlitTextureCDMDispatch, AnASTCMipCopyRefusedTwiceMarksTheCommandBufferFailed)
{
    std::vector<BlitComputeDispatchLogEntry> log;
    dispatch->computeBlitLog = &log;
    auto source = sparseASTC(kBase), destination = sparseASTC(kBase + 0x1000000);
    ASSERT_TRUE(source->valid && destination->valid);
    Ref<TarnSorrelFamilyBuffer> from = BlitDispatchFixture::newBuffer(64), to = BlitDispatchFixture::newBuffer(64);
    ASSERT_TRUE(from && to);
    ASSERT_TRUE(dispatch->beginComputePassIfNeeded(nullptr, true));
    ASSERT_EQ(cb->error(), nullptr);
    GantryResourceList* list = BlitDispatchFixture::context->resourceList;
    // Only the copy's two resources are refused.
    list->refuse = [&](const GantryAllocationRecord* r, uint32_t) { return r == &from->_res || r == &to->_res; };
    EXPECT_TRUE(dispatch->blitCDMSparseASTCLowMips(to.get(), *destination, 0, 6, from.get(), *source, 0, 4));
    list->refuse = nullptr;
    EXPECT_EQ(log.size(), 1u);  // encoded all the same
    TarnStreamHardwareCommandRec* rec = BlitDispatchFixture::context->currentCommand();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->get(DockyardDriverCommandLayout::skip), 1u);
    const Ref<KLNError> error = cb->error();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), kGantryCommandBufferErrorInternal);
}

}  // namespace
