// The kernel engine's texture operations on device textures: texture copies and buffer-texture copies
// (the view blits, the buffer wrapper against raw rows, the multisample refusals), texture fills (the
// raw-view road with a repeated pattern, the fast-clear road's barriers, edges and passes, texture
// buffers), mipmap generation and compression maintenance; read back from the compute bindings, the
// argument records in the data-buffer pools and the committed control stream.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "blit/tarna_blit_fills.h"
#include "blit/tarna_kernel_blit_context.h"
#include "tests/blit/kernel_blit_fixture.h"
#include "texture/compression_metadata.h"
#include "texture/tarna_texture.h"
#include "texture/texture_gen4.h"

namespace TarnTest {
namespace {

using namespace Tarn;
using A = UberBlitTextureArgumentsLayout;

constexpr uint64_t kRGBA8 = 70;  // 4 bytes per texel, 16 x 16 macroblocks when compressed

uint64_t recordField(uint64_t gpuAddress, size_t size, const SysRecordField& f)
{
    const auto* p = static_cast<const uint8_t*>(GantryGPUMemoryTranslate(gpuAddress));
    if (!p) return ~0ull;
    return sysRecordGet(std::span<const uint8_t>(p, size), f).value_or(~0ull);
}

std::vector<uint8_t> bytesAt(uint64_t gpuAddress, size_t count)
{
    const auto* p = static_cast<const uint8_t*>(GantryGPUMemoryTranslate(gpuAddress));
    return p ? std::vector<uint8_t>(p, p + count) : std::vector<uint8_t>{};
}

class KernelTextureOps : public KernelBlitDispatchTest {
protected:
    void SetUp() override
    {
        KernelBlitDispatchTest::SetUp();
        if (HasFatalFailure()) return;
        // The fast-clear programs launch threadgroups of any size, as the uber-blit program does.
        TKCCannedProgram clear;
        clear.code.assign(16, 0);
        addDirectBuffer(clear.moduleProgram, 0, 0);
        addDirectBuffer(clear.moduleProgram, 1, 1);
        clear.moduleProgram.u64[StageProgramField::kUsedBuffersLow] = 3;
        clear.moduleProgram.u32[TKCMetadata::Program::kMaxTotalThreads] = 1024;
        clear.computeLoadStage = TKCTableFields{.flags = {{TKCMetadata::ComputeLoadStage::kAnyThreadgroupSize, true}}};
        service->registerProgram(TKCStreamTokenBlitFastClearProgram, clear);
        ctx = static_cast<TarnSorrelFamilyBlitContext*>(encoder.get())->_impl_compute;
    }
    // A fresh command buffer and encoder (after `stream` committed the last).
    void reopen()
    {
        if (encoder) stream();
        cb = newCommandBuffer();
        encoder = cb->blitCommandEncoder();
        ASSERT_TRUE(encoder);
        auto* b = static_cast<TarnSorrelFamilyBlitContext*>(encoder.get());
        ASSERT_FALSE(b->encodingLegacyBlit);
        ctx = b->_impl_compute;
        c = b->_ctx_compute;
        kernel_ = &ctx->dispatch;
    }
    // Shared storage; compressed unless `plain`.
    Ref<TarnSorrelFamilyTexture> texture(uint32_t w, uint32_t h, bool plain, uint32_t levels = 1,
                                         uint64_t type = KLNTextureType2D, uint32_t depth = 1, uint32_t samples = 1)
    {
        KLNTextureDescriptor d;
        d.textureType = static_cast<KLNTextureType>(type);
        d.pixelFormat = static_cast<KLNPixelFormat>(kRGBA8);
        d.width = w;
        d.height = h;
        d.depth = depth;
        d.sampleCount = samples;
        d.mipmapLevelCount = levels;
        d.usage = plain ? KLNTextureUsageShaderWrite : KLNTextureUsageShaderRead;
        d.storageMode = KLNStorageModeShared;
        d.allowGPUOptimizedContents = d.compressionAllowed = !plain;
        Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor(d);
        EXPECT_TRUE(t);
        if (t) {
            EXPECT_EQ(t->impl()->hasCompressionMetadata(), !plain);
        }
        return t;
    }
    // Every launch ('L' with its grid) and control word but no-ops ('C' with its operation) of the compute
    // kicks, in order.
    std::string stream()
    {
        encoder->endEncoding();
        const DockyardSubmission s = commitAndTake(cb.get());
        encoder = nullptr;
        std::string out;
        for (const DockyardSubmittedKick& k : DockyardDecodeKicks(s)) {
            if (k.dump.kind != kDockyardKickCompute || !k.dump.ok()) continue;
            for (const DockyardDecodedToken& t : k.dump.tokens) {
                auto field = [&](const char* name) {
                    for (const SysRecordFieldValue& f : t.fields)
                        if (std::string_view(f.name) == name) return f.value;
                    return uint64_t{0};
                };
                if (t.name == std::string("cdm.instanceDirect"))
                    out += "L" + std::to_string(field("gridX")) + "x" + std::to_string(field("gridY")) + " ";
                else if (t.name == std::string("cdm.control") && field("operation") != 0)
                    out += "C" + std::to_string(field("operation")) + " ";
            }
        }
        return out;
    }
    TarnSorrelFamilyBlitContext& api() { return *static_cast<TarnSorrelFamilyBlitContext*>(encoder.get()); }
    BlitContext* ctx = nullptr;
};

// ---- fills

// The roads of a fill as the control stream shows them ('L' a launch with its grid, 'C' a control word by
// operation: 352 a barrier, 258 its companion). The fast-clear road opens with a barrier, writes its edge
// strips through the view (each after the one before, on the same level), then the metadata pass and, for
// a value that is not black, the colour pass (a barrier after each, the pass being concurrent), and ends
// with a barrier and its companion.
TEST_F(KernelTextureOps, FillRoadsAndTheirBarriers)
{
    struct Case {
        const char* what;
        bool plain;
        KLNRegion region;
        std::vector<uint8_t> value;
        std::string stream;
    };
    const std::vector<uint8_t> black{0, 0, 0, 0}, colour{1, 2, 3, 4};
    // 64 x 64 texels of 4 bytes in 16 x 16 macroblocks: 4 x 4 of them; the colour grid is twice as wide.
    const std::vector<Case> cases = {
        {"raw view", true, {{4, 4, 0}, {8, 8, 1}}, colour, "L8x8 "},
        {"aligned box, black: metadata only", false, {{0, 0, 0}, {64, 64, 1}}, black, "C352 L4x4 C352 C352 C258 "},
        {"aligned box, colour", false, {{0, 0, 0}, {64, 64, 1}}, colour, "C352 L4x4 C352 L8x4 C352 C352 C258 "},
        {"one left strip", false, {{4, 0, 0}, {28, 16, 1}}, colour, "C352 L16x16 L1x1 C352 L2x1 C352 C352 C258 "},
        // Strips top {44, 8, 8, 8}, bottom {44, 4, 8, 48}, left {8, 32, 8, 16}, right {4, 32, 48, 16},
        // each widened to whole 16 x 16 cells; then 2 x 2 macroblocks.
        {"four strips", false, {{8, 8, 0}, {44, 44, 1}}, colour,
         "C352 L64x16 C352 L64x16 C352 L16x32 C352 L16x32 L2x2 C352 L4x2 C352 C352 C258 "},
        {"no whole macroblock: the view only", false, {{4, 4, 0}, {8, 8, 1}}, colour, "C352 L16x16 "},
        {"an empty pattern", false, {{0, 0, 0}, {64, 64, 1}}, {}, ""},
    };
    for (const Case& k : cases) {
        auto t = texture(64, 64, k.plain);
        reopen();
        api().fillTexture_level_slice_region_bytes_length(t.get(), 0, 0, k.region, k.value.data(), k.value.size());
        EXPECT_EQ(stream(), k.stream) << k.what;
        EXPECT_TRUE(reportedMessages().empty()) << k.what;
    }
}

// A 4-sample texture's edges are written through a 4-sample view at the request's own coordinates (the
// hardware engine doubles them for its 2 x 2 single-sample view). Called on the engine directly: the
// encoder sends multisampled textures to the hardware engine.
TEST_F(KernelTextureOps, MultisampleEdgesKeepTheirCoordinates)
{
    KLNTextureDescriptor d;
    d.textureType = KLNTextureType2DMultisample;
    d.sampleCount = 4;
    d.pixelFormat = static_cast<KLNPixelFormat>(kRGBA8);
    d.width = d.height = 64;
    d.usage = KLNTextureUsageShaderRead | KLNTextureUsageRenderTarget;
    d.storageMode = KLNStorageModePrivate;
    d.allowGPUOptimizedContents = d.compressionAllowed = true;
    Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor(d);
    ASSERT_TRUE(t && t->impl()->hasCompressionMetadata());
    // 8 x 8 macroblocks: {2, 2} at (4, 4) holds none of them.
    const uint8_t value[4] = {1, 2, 3, 4};
    ASSERT_EQ(ctx->fillTexture(t.get(), 0, 0, {{4, 4, 0}, {2, 2, 1}}, value, 4), BlitContext::FillResult::Encoded);
    const uint64_t record = c->userTable.bufferAddress[1];
    EXPECT_EQ(recordField(record, A::kSize, A::destinationX), 4u);
    EXPECT_EQ(recordField(record, A::kSize, A::destinationY), 4u);
    EXPECT_EQ(recordField(record, A::kSize, A::width), 2u);
    EXPECT_EQ(recordField(record, A::kSize, A::height), 2u);
    EXPECT_EQ(bytesAt(c->userTable.bufferAddress[0], 4), (std::vector<uint8_t>{1, 2, 3, 4})) << "one texel";
    EXPECT_EQ(stream(), "C352 L16x16 ");
}

TEST_F(KernelTextureOps, FastClearRecordAndTargets)
{
    auto t = texture(64, 64, false);
    const uint64_t texels = t->impl()->getGPUVirtualAddress(0, 0, 0, 0);
    const uint64_t metadata = t->impl()->getCompressionMetadata()->metadataPlanes[0]->getGPUVirtualAddress(0, 0, 0, 0);
    using F = FastClearArgumentsLayout;
    // From x 20: the first whole macroblock is column 2 of 4.
    const uint8_t colour[4] = {1, 2, 3, 4};
    api().fillTexture_level_slice_region_bytes_length(t.get(), 0, 0, {{20, 0, 0}, {44, 64, 1}}, colour, 4);
    const uint64_t record = c->userTable.bufferAddress[0];
    EXPECT_EQ(recordField(record, F::kSize, F::clearPatternLow), 0x04030201u);
    EXPECT_EQ(recordField(record, F::kSize, F::clearPatternHigh), 0u);
    EXPECT_EQ(recordField(record, F::kSize, F::originX), 2u);
    EXPECT_EQ(recordField(record, F::kSize, F::originY), 0u);
    EXPECT_EQ(recordField(record, F::kSize, F::extentX), 4u);
    EXPECT_EQ(recordField(record, F::kSize, F::extentY), 4u);
    EXPECT_EQ(c->userTable.bufferAddress[1], texels) << "the colour pass writes the texels";
    EXPECT_EQ(stream(), "C352 L16x64 L2x4 C352 L4x4 C352 C352 C258 ");

    reopen();
    const uint8_t zero[4] = {};
    api().fillTexture_level_slice_region_bytes_length(t.get(), 0, 0, {{0, 0, 0}, {64, 64, 1}}, zero, 4);
    EXPECT_EQ(c->userTable.bufferAddress[1], metadata) << "black writes only the metadata";
    stream();
}

// A pattern shorter than a texel is repeated over it on every road, as four bytes of it would be.
TEST_F(KernelTextureOps, ShortPatternsRepeatOverTheTexel)
{
    struct Case {
        const char* what;
        bool plain;
        std::vector<uint8_t> pattern;
        std::vector<uint8_t> texel;
    };
    const std::vector<Case> cases = {
        {"one byte, raw view", true, {0x5A}, {0x5A, 0x5A, 0x5A, 0x5A}},
        {"three bytes, raw view", true, {1, 2, 3}, {1, 2, 3, 1}},
        {"one byte, fast-clear edge", false, {0x11}, {0x11, 0x11, 0x11, 0x11}},
    };
    for (const Case& k : cases) {
        auto t = texture(64, 64, k.plain);
        reopen();
        api().fillTexture_level_slice_region_bytes_length(t.get(), 0, 0, {{4, 4, 0}, {8, 8, 1}}, k.pattern.data(),
                                                          k.pattern.size());
        EXPECT_EQ(bytesAt(c->userTable.bufferAddress[0], 4), k.texel) << k.what;
        const uint64_t record = c->userTable.bufferAddress[1];
        EXPECT_EQ(recordField(record, A::kSize, A::destinationX), 4u) << k.what;
        EXPECT_EQ(recordField(record, A::kSize, A::width), 8u) << k.what;
        EXPECT_EQ(recordField(record, A::kSize, A::bytesPerPixel), 0u) << k.what << ": one inline pixel";
        EXPECT_EQ(recordField(record, A::kSize, A::sourceIsBuffer), 1u) << k.what;
        stream();
    }
    // On the fast-clear road the record holds the repeated byte as four bytes would give it.
    auto t = texture(64, 64, false);
    std::vector<uint64_t> patterns;
    for (std::vector<uint8_t> value : {std::vector<uint8_t>{0x11}, std::vector<uint8_t>{0x11, 0x11, 0x11, 0x11}}) {
        reopen();
        api().fillTexture_level_slice_region_bytes_length(t.get(), 0, 0, {{0, 0, 0}, {64, 64, 1}}, value.data(),
                                                          value.size());
        patterns.push_back(recordField(c->userTable.bufferAddress[0], FastClearArgumentsLayout::kSize,
                                       FastClearArgumentsLayout::clearPatternLow));
        stream();
    }
    EXPECT_EQ(patterns, (std::vector<uint64_t>{0x11111111, 0x11111111}));
}

TEST_F(KernelTextureOps, ThreeDimensionalFillsRunPerDepthSlice)
{
    auto volume = texture(16, 16, true, 1, KLNTextureType3D, 4);
    const uint8_t value[4] = {9, 9, 9, 9};
    api().fillTexture_level_slice_region_bytes_length(volume.get(), 0, 0, {{0, 0, 1}, {16, 16, 3}}, value, 4);
    const uint64_t record = c->userTable.bufferAddress[1];
    EXPECT_EQ(recordField(record, A::kSize, A::destinationSlice), 3u) << "the last depth slice";
    EXPECT_EQ(recordField(record, A::kSize, A::destinationIs3D), 1u);
    EXPECT_EQ(stream(), "L16x16 C352 L16x16 C352 L16x16 ");
}

TEST_F(KernelTextureOps, TextureBufferFillsItsBytes)
{
    auto backing = newBuffer(4096);
    KLNTextureDescriptor d;
    d.textureType = KLNTextureTypeTextureBuffer;
    d.pixelFormat = static_cast<KLNPixelFormat>(kRGBA8);
    d.width = 256;
    d.usage = KLNTextureUsageShaderRead;
    Ref<TarnSorrelFamilyTexture> t = backing->newTextureWithDescriptor_offset_bytesPerRow(d, 0, 1024);
    if (!t || !t->impl()) GTEST_SKIP() << "no texture buffer";
    // Texels 4 to 11: bytes 16 to 48, two 16-byte elements of the pattern repeated.
    const uint8_t value[2] = {7, 8};
    api().fillTexture_level_slice_region_bytes_length(t.get(), 0, 0, {{4, 0, 0}, {8, 1, 1}}, value, 2);
    EXPECT_EQ(c->userTable.bufferAddress[1], t->impl()->gpuAddress + 16);
    EXPECT_EQ(bytesAt(c->userTable.bufferAddress[0], 4), (std::vector<uint8_t>{7, 8, 7, 8}));
    EXPECT_EQ(stream(), "L2x1 ");
}

TEST_F(KernelTextureOps, FillOutsideTheLevelIsReported)
{
    auto t = texture(64, 64, true);
    const uint8_t value[4] = {1, 2, 3, 4};
    api().fillTexture_level_slice_region_bytes_length(t.get(), 0, 0, {{60, 0, 0}, {8, 8, 1}}, value, 4);
    api().fillTexture_level_slice_region_bytes_length(t.get(), 1, 0, {{0, 0, 0}, {8, 8, 1}}, value, 4);
    EXPECT_EQ(reportedMessages().size(), 2u);
    KLNClearReportedFailures();
    EXPECT_EQ(stream(), "");
}

// ---- copies

TEST_F(KernelTextureOps, TextureCopyIsOneViewBlitPerDepthSlice)
{
    auto from = texture(16, 16, true, 1, KLNTextureType3D, 4);
    auto to = texture(16, 16, true, 1, KLNTextureType3D, 4);
    api().copyFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin(
        from.get(), 0, 0, {2, 0, 1}, {8, 8, 3}, to.get(), 0, 0, {4, 4, 0});
    const uint64_t record = c->userTable.bufferAddress[1];
    EXPECT_EQ(recordField(record, A::kSize, A::sourceX), 2u);
    EXPECT_EQ(recordField(record, A::kSize, A::destinationX), 4u);
    EXPECT_EQ(recordField(record, A::kSize, A::destinationY), 4u);
    EXPECT_EQ(recordField(record, A::kSize, A::sourceSlice), 3u) << "source depth 1 + 2";
    EXPECT_EQ(recordField(record, A::kSize, A::destinationSlice), 2u);
    EXPECT_EQ(recordField(record, A::kSize, A::sourceIsBuffer), 0u);
    EXPECT_EQ(recordField(record, A::kSize, A::filtered), 0u);
    EXPECT_TRUE(reportedMessages().empty());
    EXPECT_EQ(stream(), "L8x8 C352 L8x8 C352 L8x8 ");
}

// Slices 0 and 1 of an array copied onto slices 1 and 2: slice 2 lies outside what is read and is blitted
// first; slice 1 is read and written, so it is copied afterwards as bytes (its old contents to slice 2
// already taken), after a barrier.
TEST_F(KernelTextureOps, RangeCopyOntoItsOwnSlices)
{
    KLNTextureDescriptor d;
    d.textureType = KLNTextureType2DArray;
    d.pixelFormat = static_cast<KLNPixelFormat>(kRGBA8);
    d.width = d.height = 64;
    d.arrayLength = 3;
    d.usage = KLNTextureUsageShaderWrite;
    d.storageMode = KLNStorageModeShared;
    d.allowGPUOptimizedContents = d.compressionAllowed = false;
    Ref<TarnSorrelFamilyTexture> array = device->newTextureWithDescriptor(d);
    ASSERT_TRUE(array && !array->impl()->hasCompressionMetadata());
    const HAL300::Texture& x = *array->impl();
    ASSERT_EQ(x.getGPUVirtualAddress(1, 0, 0, 0) - x.getGPUVirtualAddress(0, 0, 0, 0), 16384u);
    api().copyFromTexture_sourceSlice_sourceLevel_toTexture_destinationSlice_destinationLevel_sliceCount_levelCount(
        array.get(), 0, 0, array.get(), 1, 0, 2, 1);
    EXPECT_EQ(c->userTable.bufferAddress[0], x.getGPUVirtualAddress(0, 0, 0, 0)) << "the last blit reads slice 0";
    EXPECT_EQ(c->userTable.bufferAddress[1], x.getGPUVirtualAddress(1, 0, 0, 0)) << "and writes slice 1";
    EXPECT_EQ(stream(), "L64x64 C352 L1024x1 ");
}

// Rows the wrapper can view go through a texture-to-texture blit; other rows are read raw.
TEST_F(KernelTextureOps, BufferSidesByWrapperOrRawRows)
{
    auto t = texture(16, 16, true);
    auto buffer = newBuffer(1 << 16);
    struct Case {
        const char* what;
        uint64_t offset, bytesPerRow;
        bool wrapper;
    };
    const std::vector<Case> toTexture = {
        {"rows of 64 bytes", 0, 64, true}, {"rows of 68 bytes", 0, 68, false}, {"an unaligned start", 4, 64, false}};
    for (const Case& k : toTexture) {
        reopen();
        api().copyFromBuffer_sourceOffset_sourceBytesPerRow_sourceBytesPerImage_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin_options(
            buffer.get(), k.offset, k.bytesPerRow, k.bytesPerRow * 16, {16, 16, 1}, t.get(), 0, 0, {0, 0, 0}, 0);
        const uint64_t record = c->userTable.bufferAddress[1];
        EXPECT_EQ(recordField(record, A::kSize, A::sourceIsBuffer), k.wrapper ? 0u : 1u) << k.what;
        EXPECT_EQ(recordField(record, A::kSize, A::bytesPerRow), k.wrapper ? 0u : k.bytesPerRow) << k.what;
        if (!k.wrapper) {
            EXPECT_EQ(c->userTable.bufferAddress[0], buffer->_res.gpuAddress + k.offset) << k.what;
        }
        EXPECT_EQ(stream(), "L16x16 ") << k.what;
    }
    // Texture to buffer: 64 bytes are 16 pixels a row, 80 bytes 20.
    const std::vector<Case> toBuffer = {{"rows of 64 bytes", 0, 64, true}, {"rows of 80 bytes", 0, 80, false}};
    for (const Case& k : toBuffer) {
        reopen();
        api().copyFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toBuffer_destinationOffset_destinationBytesPerRow_destinationBytesPerImage_options(
            t.get(), 0, 0, {0, 0, 0}, {16, 16, 1}, buffer.get(), k.offset, k.bytesPerRow, k.bytesPerRow * 16, 0);
        if (k.wrapper) {
            EXPECT_EQ(recordField(c->userTable.bufferAddress[1], A::kSize, A::width), 16u) << k.what;
        } else {
            EXPECT_EQ(c->userTable.bufferAddress[1], buffer->_res.gpuAddress) << k.what << ": rows at slot 1";
            using B = UberBlitTextureToBufferArgumentsLayout;
            EXPECT_EQ(recordField(c->userTable.bufferAddress[2], B::kSize, B::bytesPerRow), 80u) << k.what;
        }
        EXPECT_EQ(stream(), "L16x16 ") << k.what;
    }
}

// Pixel format 255 (depth 24, stencil 8) never takes the wrapper: its depth plane is written raw through
// the 4-byte view format 53, code 33 on this engine.
TEST_F(KernelTextureOps, DepthStencilCopiesTakeTheRawPath)
{
    KLNTextureDescriptor d;
    d.pixelFormat = static_cast<KLNPixelFormat>(255);
    d.width = d.height = 16;
    d.usage = KLNTextureUsageRenderTarget;
    d.storageMode = KLNStorageModePrivate;
    Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor(d);
    ASSERT_TRUE(t && t->impl());
    auto rows = newBuffer(1 << 16);
    api().copyFromBuffer_sourceOffset_sourceBytesPerRow_sourceBytesPerImage_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin_options(
        rows.get(), 0, 64, 1024, {16, 16, 1}, t.get(), 0, 0, {0, 0, 0}, 0);
    const uint64_t record = c->userTable.bufferAddress[1];
    EXPECT_EQ(recordField(record, A::kSize, A::sourceIsBuffer), 1u);
    EXPECT_EQ(recordField(record, A::kSize, A::blitTextureFormat), 33u);
    EXPECT_EQ(recordField(record, A::kSize, A::bytesPerPixel), 4u);
    EXPECT_EQ(recordField(record, A::kSize, A::bytesPerRow), 64u);
    EXPECT_EQ(stream(), "L16x16 ");
}

// A texture buffer's side of a copy is its bytes: texels from x at 4 bytes each.
TEST_F(KernelTextureOps, TextureBufferSidesCopyAsBytes)
{
    auto backing = newBuffer(4096);
    auto rows = newBuffer(4096);
    KLNTextureDescriptor d;
    d.textureType = KLNTextureTypeTextureBuffer;
    d.pixelFormat = static_cast<KLNPixelFormat>(kRGBA8);
    d.width = 256;
    d.usage = KLNTextureUsageShaderRead;
    Ref<TarnSorrelFamilyTexture> t = backing->newTextureWithDescriptor_offset_bytesPerRow(d, 0, 1024);
    ASSERT_TRUE(t && t->impl());
    const uint64_t base = t->impl()->gpuAddress;
    // 8 texels into texel 4: 32 bytes to byte 16 of the texture's memory.
    api().copyFromBuffer_sourceOffset_sourceBytesPerRow_sourceBytesPerImage_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin_options(
        rows.get(), 0x100, 32, 32, {8, 1, 1}, t.get(), 0, 0, {4, 0, 0}, 0);
    EXPECT_EQ(c->userTable.bufferAddress[0], rows->_res.gpuAddress + 0x100);
    EXPECT_EQ(c->userTable.bufferAddress[1], base + 16);
    // And back from texel 8 to byte 0x200 of the rows.
    api().copyFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toBuffer_destinationOffset_destinationBytesPerRow_destinationBytesPerImage_options(
        t.get(), 0, 0, {8, 0, 0}, {8, 1, 1}, rows.get(), 0x200, 32, 32, 0);
    EXPECT_EQ(c->userTable.bufferAddress[0], base + 32);
    EXPECT_EQ(c->userTable.bufferAddress[1], rows->_res.gpuAddress + 0x200);
    EXPECT_EQ(stream(), "L2x1 C352 L2x1 ") << "the second reads what the first wrote";
}

// A one-block level takes no view: its block is copied as bytes by the buffer blit.
TEST_F(KernelTextureOps, OneBlockLevelsCopyTheirBytes)
{
    constexpr uint64_t kASTC4x4 = 186;
    KLNTextureDescriptor d;
    d.pixelFormat = static_cast<KLNPixelFormat>(kASTC4x4);
    d.width = d.height = 16;
    d.mipmapLevelCount = 5;
    d.usage = KLNTextureUsageShaderRead;
    d.storageMode = KLNStorageModeShared;
    Ref<TarnSorrelFamilyTexture> from = device->newTextureWithDescriptor(d), to = device->newTextureWithDescriptor(d);
    ASSERT_TRUE(from && to);
    // 4 x 4 blocks: levels 0 to 2 take views, level 3 (2 x 2 texels) is a tail level of one block.
    ASSERT_TRUE(to->impl()->blitTextureViewAllowed(2));
    ASSERT_FALSE(to->impl()->blitTextureViewAllowed(3));
    api().copyFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin(
        from.get(), 0, 3, {0, 0, 0}, {2, 2, 1}, to.get(), 0, 3, {0, 0, 0});
    EXPECT_EQ(c->userTable.bufferAddress[0], from->impl()->getGPUVirtualAddress(0, 3, 0, 0));
    EXPECT_EQ(c->userTable.bufferAddress[1], to->impl()->getGPUVirtualAddress(0, 3, 0, 0));
    EXPECT_EQ(stream(), "L1x1 ") << "one 16-byte element";
}

TEST_F(KernelTextureOps, MultisampledViewsAreRefusedWithAMessage)
{
    constexpr uint64_t kRGBA32 = 125;  // 16 bytes a sample: four view texels a pixel
    KLNTextureDescriptor d;
    d.textureType = KLNTextureType2DMultisample;
    d.pixelFormat = static_cast<KLNPixelFormat>(kRGBA32);
    d.sampleCount = 4;
    d.width = d.height = 16;
    d.usage = KLNTextureUsageRenderTarget;
    d.storageMode = KLNStorageModePrivate;
    Ref<TarnSorrelFamilyTexture> ms = device->newTextureWithDescriptor(d);
    ASSERT_TRUE(ms);
    auto plain = texture(16, 16, true);
    auto buffer = newBuffer(1 << 16);
    struct Case {
        const char* message;
        std::function<void()> run;
    };
    const std::vector<Case> cases = {
        {"Tarn: copyBufferToTexture: blit format is multi sampled\n",
         [&] { ctx->copyBufferToTexture(ms.get(), 0, 0, {}, {16, 16, 1}, buffer.get(), 0, 1024, 16384, 0); }},
        {"Tarn: copyTextureToBuffer: blit format is multi sampled\n",
         [&] { ctx->copyTextureToBuffer(buffer.get(), 0, 1024, 16384, ms.get(), 0, 0, {}, {16, 16, 1}, 0); }},
        {"Tarn: blitCDM copy texture requirements not met\n",
         [&] { ctx->copyTextureToTextureImpl(ms.get(), 0, 0, 0, {}, ms.get(), 0, 0, 0, {}, {16, 16, 1}); }},
    };
    for (const Case& k : cases) {
        testing::internal::CaptureStderr();
        k.run();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), k.message);
    }
    EXPECT_EQ(stream(), "") << "nothing copied";
}

// ---- mipmaps

TEST_F(KernelTextureOps, MipmapsAreFilteredBlitsFromLevelToLevel)
{
    struct Case {
        const char* what;
        uint32_t size, levels;
        uint64_t type;
        uint32_t depth;
        std::string stream;
    };
    const std::vector<Case> cases = {
        {"64 x 64, 7 levels", 64, 7, KLNTextureType2D, 1, "L32x32 C352 L16x16 C352 L8x8 C352 L4x4 C352 L2x2 C352 L1x1 "},
        {"8 x 8 x 4: a blit per depth slice of the new level", 8, 4, KLNTextureType3D, 4,
         "L4x4 C352 L4x4 C352 L2x2 C352 L1x1 "},
        {"one level: nothing", 64, 1, KLNTextureType2D, 1, ""},
    };
    for (const Case& k : cases) {
        auto t = texture(k.size, k.size, true, k.levels, k.type, k.depth);
        reopen();
        api().generateMipmapsForTexture(t.get());
        if (k.levels > 1) {
            const uint64_t record = c->userTable.bufferAddress[1];
            EXPECT_EQ(recordField(record, A::kSize, A::filtered), 1u) << k.what;
            EXPECT_EQ(recordField(record, A::kSize, A::scaleX), 0x40000000u) << k.what << ": 2.0, level to level";
            EXPECT_EQ(recordField(record, A::kSize, A::width), 1u) << k.what << ": the last level";
        }
        EXPECT_EQ(stream(), k.stream) << k.what;
        EXPECT_TRUE(reportedMessages().empty()) << k.what;
    }
}

// ---- compression maintenance

// 64 x 64 with 7 levels has 3 compressed levels (64, 32 and 16 texels wide): each maintained level is one
// self-copy in place, or one zero fill of its 4 x 4, 2 x 2 and 1 x 1 macroblocks of metadata.
TEST_F(KernelTextureOps, MaintenanceOfCompressedLevels)
{
    struct Case {
        const char* what;
        KLNStorageMode storage;
        std::function<void(TarnSorrelFamilyBlitContext&, TarnSorrelFamilyTexture*)> run;
        std::string stream;
    };
    const std::vector<Case> cases = {
        {"CPU access", KLNStorageModeShared, [](auto& e, auto* t) { e.optimizeContentsForCPUAccess(t); },
         "C352 L64x64 C352 L32x32 C352 L16x16 "},
        {"CPU access of private storage: nothing", KLNStorageModePrivate,
         [](auto& e, auto* t) { e.optimizeContentsForCPUAccess(t); }, ""},
        {"GPU access", KLNStorageModeShared, [](auto& e, auto* t) { e.optimizeContentsForGPUAccess(t); },
         "C352 L64x64 C352 L32x32 C352 L16x16 "},
        {"read accessor 3: nothing", KLNStorageModeShared,
         [](auto& e, auto* t) { e.optimizeContentsForTexture_readAccessPattern_readAccessor(t, 1, 3); }, ""},
        {"invalidate", KLNStorageModeShared, [](auto& e, auto* t) { e.invalidateCompressedTexture(t); },
         "L4x4 C352 L2x2 C352 L1x1 C352 "},
    };
    for (const Case& k : cases) {
        KLNTextureDescriptor d;
        d.pixelFormat = static_cast<KLNPixelFormat>(kRGBA8);
        d.width = d.height = 64;
        d.mipmapLevelCount = 7;
        d.usage = KLNTextureUsageShaderRead;
        d.storageMode = k.storage;
        d.allowGPUOptimizedContents = d.compressionAllowed = true;
        Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor(d);
        ASSERT_TRUE(t && t->impl()->hasCompressionMetadata()) << k.what;
        ASSERT_EQ(t->impl()->compressedLevelCount(), 3u);
        reopen();
        k.run(api(), t.get());
        EXPECT_EQ(stream(), k.stream) << k.what;
    }
}

TEST_F(KernelTextureOps, InvalidationWritesSixteenZeroBytesPerMetadataTexel)
{
    auto t = texture(64, 64, false, 7);
    api().invalidateCompressedTexture_slice_level(t.get(), 0, 1);
    EXPECT_EQ(bytesAt(c->userTable.bufferAddress[0], 16), std::vector<uint8_t>(16, 0));
    const uint64_t record = c->userTable.bufferAddress[1];
    EXPECT_EQ(recordField(record, A::kSize, A::blitTextureFormat), 23u);
    EXPECT_EQ(recordField(record, A::kSize, A::width), 2u);
    EXPECT_EQ(recordField(record, A::kSize, A::height), 2u);
    EXPECT_EQ(c->textureResource[0], &t->_res) << "the metadata view is bound for the texture";
    EXPECT_EQ(stream(), "L2x2 C352 ");
}

// Slices and depth slices of invalidation: a cube array of 2 is 12 slices; a 3D level is cleared depth slice
// by depth slice.
TEST_F(KernelTextureOps, InvalidationWalksEverySliceAndDepthSlice)
{
    struct Case {
        const char* what;
        uint64_t type;
        uint32_t arrayLength, depth;
        size_t launches;
    };
    const std::vector<Case> cases = {
        {"cube array of 2", KLNTextureTypeCubeArray, 2, 1, 12},
        {"3D, 4 deep", KLNTextureType3D, 1, 4, 4},
    };
    for (const Case& k : cases) {
        KLNTextureDescriptor d;
        d.textureType = static_cast<KLNTextureType>(k.type);
        d.pixelFormat = static_cast<KLNPixelFormat>(kRGBA8);
        d.width = d.height = 16;
        d.depth = k.depth;
        d.arrayLength = k.arrayLength;
        d.usage = KLNTextureUsageShaderRead;
        d.storageMode = KLNStorageModeShared;
        d.allowGPUOptimizedContents = d.compressionAllowed = true;
        Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor(d);
        ASSERT_TRUE(t) << k.what;
        ASSERT_TRUE(t->impl()->hasCompressionMetadata()) << k.what;
        reopen();
        api().invalidateCompressedTexture(t.get());
        EXPECT_EQ(recordField(c->userTable.bufferAddress[1], A::kSize, A::destinationSlice), k.depth - 1) << k.what;
        // One 1 x 1 metadata clear with its barrier per slice and depth slice.
        std::string expected;
        for (size_t i = 0; i < k.launches; ++i) expected += "L1x1 C352 ";
        EXPECT_EQ(stream(), expected) << k.what;
    }
}

}  // namespace
}  // namespace TarnTest
