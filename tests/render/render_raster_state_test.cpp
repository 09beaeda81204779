// The fixed-function raster and depth state: what each setter writes into the PPP state words (raw
// words computed by hand, mismatches decoded by field) and the driver tables, which dirty bits it sets,
// how the per-draw helpers fit the words to the primitive type and the bound pipeline, and the
// depth-range, depth-bias and depth-bounds records they place.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "device/tarn_depth_stencil.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/gantry/gpu_memory.h"
#include "platform/kiln/render_pass_descriptor.h"
#include "render/render_raster_state.h"
#include "programs/stage_variant_properties.h"
#include "programs/tkc_context_state.h"
#include "programs/variants/fragment_program_variant.h"
#include "render/tarn_render_pipeline.h"
#include "tests/submission/submission_fixture.h"

namespace TarnTest {
namespace {

using Tarn::RasterState;
using Allocator = Tarn::HAL300::DataBufferAllocator;
using Ppp = Tarn::PPPEncoderGen7::PppCtrlLayout;
using Common = Tarn::PPPEncoderGen7::FrgCommonCtlLayout;
using Face = Tarn::PPPEncoderGen7::FrgFaceCtlLayout;

constexpr uint64_t bit(unsigned n) { return uint64_t{1} << n; }
// The fragment driver values start after the head (48 bytes) and the two slot arrays (2 x 312 bytes);
// the vertex ones after 40 + 624 bytes.
constexpr size_t kFragmentValues = 672, kVertexValues = 664;
constexpr uint32_t kSlot35 = 35 - 31;

uint32_t u32(const void* base, size_t offset)
{
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(base) + offset, 4);
    return v;
}
uint32_t fbits(float f) { return std::bit_cast<uint32_t>(f); }

// A word against its hand-computed value; on a mismatch, the fields that differ by name.
template <class Layout>
std::string wordDiff(uint32_t got, uint32_t want)
{
    if (got == want) return {};
    char head[64];
    std::snprintf(head, sizeof head, "word 0x%08X expected 0x%08X:", got, want);
    std::string out = head;
    uint8_t g[4], w[4];
    std::memcpy(g, &got, 4);
    std::memcpy(w, &want, 4);
    for (const SysRecordField& f : Layout::fields) {
        const uint64_t a = sysRecordGet(g, f).value_or(0), b = sysRecordGet(w, f).value_or(0);
        if (a != b) out += " " + std::string(f.name) + "=" + std::to_string(a) + " (want " + std::to_string(b) + ")";
    }
    return out;
}
#define EXPECT_WORD(Layout, got, want) EXPECT_EQ(wordDiff<Layout>((got), (want)), "")

class RasterStateTest : public SubmissionTest {
protected:
    void SetUp() override
    {
        SubmissionTest::SetUp();
        cb = newCommandBuffer();
        ASSERT_TRUE(cb);
        GantryKilnCommandBufferStorage* storage = cb->commandBufferStorage();
        for (auto& c : table) c = {1024, 0, 0, 1};
        allocator = std::make_unique<Allocator>(table, storage, storage->resourceList, 0);
        for (uint32_t p : {3u, 4u, 11u}) allocator->initializeDataBuffer(p);
        bindingServices.device = core;
        bindingServices.apiDevice = device.get();
        bindingServices.dirtyBits = &dirty;
        bindingServices.dataBuffers = allocator.get();
        vertex = std::make_unique<Tarn::StageBindInfo<true>>(bindingServices);
        fragment = std::make_unique<Tarn::StageBindInfo<false>>(bindingServices);
        KLNRenderPassDescriptorPrivate d;
        clip = std::make_unique<Tarn::HAL300::ClipRectContext>(256, 128, &d, &token);
        services.dirtyBits = &dirty;
        services.clipRects = clip.get();
        services.clipState = &clipState;
        services.dataBuffers = allocator.get();
        services.vertexBindings = vertex.get();
        services.fragmentBindings = fragment.get();
        services.telemetryWords = telemetry;
        state = std::make_unique<RasterState>(services);
        // The setters' fields are pinned from clear words (the context starts from 0x480 and 0x00040200).
        state->words.pppCtrl = 0;
        clipState.frgCommonCtl = 0;
    }
    void TearDown() override
    {
        state.reset();
        clip.reset();
        vertex.reset();
        fragment.reset();
        allocator.reset();
        if (cb) cb->commit();
        cb = nullptr;
        SubmissionTest::TearDown();
    }
    uint64_t takeDirty()
    {
        const uint64_t d = dirty.drawDirtyBits;
        dirty.clear();
        return d;
    }
    // A fragment program of a canned reply.
    std::unique_ptr<Tarn::HAL300::FragmentProgramVariant> fragmentVariant()
    {
        TKCCannedProgram program{.code = std::vector<uint8_t>(16, 3)};
        const std::vector<uint8_t> image = TarnCompilerCoreService::buildReplyImage(program, "f", {}, {});
        TKCDeserializedReply reply;
        if (!reply.deserialize(image.data(), image.size())) return nullptr;
        return std::make_unique<Tarn::HAL300::FragmentProgramVariant>(
            *core, reply, "f", Tarn::ProgramBindingRemap(reply, 2, false), Tarn::FragmentProgramKey(), nullptr, nullptr);
    }
    uint32_t fragmentValue(size_t offset) const { return u32(fragment->driverArguments, kFragmentValues + offset); }
    const uint8_t* gpu(uint64_t address) const { return static_cast<const uint8_t*>(GantryGPUMemoryTranslate(address)); }
    // The address pair of a record, by the hardware's formula.
    static std::pair<uint32_t, uint32_t> pair(uint64_t a)
    {
        return {static_cast<uint32_t>((a >> 16) & 0xFFFF0000u), static_cast<uint32_t>(a & 0xFFFFFFFCu)};
    }

    Ref<TarnSorrelFamilyCommandBuffer> cb;
    Tarn::DataBufferPoolConfig table[Tarn::kDataBufferPools];
    std::unique_ptr<Allocator> allocator;
    Tarn::RenderDirtyBits dirty;
    Tarn::StageBindingServices bindingServices;
    std::unique_ptr<Tarn::StageBindInfo<true>> vertex;
    std::unique_ptr<Tarn::StageBindInfo<false>> fragment;
    Tarn::PPPEncoderGen7::RasterToken token;
    std::unique_ptr<Tarn::HAL300::ClipRectContext> clip;
    Tarn::ClipRectRenderState clipState;
    uint64_t telemetry[2] = {};
    Tarn::RasterStateServices services;
    std::unique_ptr<RasterState> state;
};

// Each mode change from the previous mode: the PPP control word's clip mode, the clamp the clip state
// follows, the dirty bits and the telemetry. A change between modes 0 and 2 keeps the clamp off but
// must still rebuild the depth-range buffer (bit 55).
TEST_F(RasterStateTest, DepthClipModeSetsClipModeClampAndDirtyBits)
{
    struct Case {
        const char* name;
        uint64_t from, to;
        uint32_t pppCtrl;
        bool clamp;
        uint64_t dirty;
        uint64_t telemetry0, telemetry1;
    } cases[] = {
        {"0 to 0", 0, 0, 0x400, false, bit(49), 1, 0},
        {"0 to 1", 0, 1, 0x800, true, bit(45) | bit(49) | bit(54) | bit(55), 0, bit(1)},
        {"0 to 2", 0, 2, 0x000, false, bit(49) | bit(55), 1, 0},
        {"2 to 0", 2, 0, 0x400, false, bit(49) | bit(55), 1, 0},
        {"2 to 2", 2, 2, 0x000, false, bit(49), 1, 0},
        {"1 to 2", 1, 2, 0x000, false, bit(45) | bit(49) | bit(54) | bit(55), 1, 0},
        {"1 to 1", 1, 1, 0x800, true, bit(49), 0, bit(1)},
        {"mode 3 clips like 2", 0, 3, 0x000, false, bit(49) | bit(55), 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state->setDepthClipMode(c.from);
        takeDirty();
        telemetry[0] = telemetry[1] = 0;
        state->setDepthClipMode(c.to);
        EXPECT_WORD(Ppp, state->words.pppCtrl, c.pppCtrl);
        EXPECT_EQ(clip->depthClampEnabled(), c.clamp);
        EXPECT_EQ(takeDirty(), c.dirty);
        EXPECT_EQ(telemetry[0], c.telemetry0);
        EXPECT_EQ(telemetry[1], c.telemetry1);
    }
}

// The depth-range buffer: 0xFF after the count in mode 0; switching to mode 2 rebuilds it with the
// default pairs instead of leaving the mode-0 block bound; with the clamp the viewports' pairs, the
// smaller value first.
// A pool 4 that cannot get a buffer (the submission list is full): nothing is written or bound, and
// the caller learns it.
TEST_F(RasterStateTest, DepthRangesThatCannotBePlacedBindNothing)
{
    GantryKilnCommandBufferStorage* storage = cb->commandBufferStorage();
    Allocator tight(table, storage, storage->resourceList, 0);
    storage->resourceList->capacity = storage->resourceList->entries.size();
    services.dataBuffers = &tight;
    EXPECT_FALSE(state->emitDepthRanges(Tarn::kDrawDirtyDepthRanges));
    EXPECT_EQ(fragment->driverArguments->bufferGPUAddress[kSlot35], 0u);
    EXPECT_EQ(fragment->boundBufferResources[35], nullptr);
    services.dataBuffers = allocator.get();
    storage->resourceList->capacity = GantryResourceList::kDefaultCapacity;
}

TEST_F(RasterStateTest, DepthRangesFollowEveryClipModeChange)
{
    ASSERT_TRUE(state->emitDepthRanges(Tarn::kDrawDirtyDepthRanges));
    const uint64_t first = fragment->driverArguments->bufferGPUAddress[kSlot35];
    ASSERT_NE(first, 0u);
    EXPECT_EQ(fragment->driverArguments->bufferCPUAddress[kSlot35], 0u);
    EXPECT_NE(fragment->boundBufferResources[35], nullptr);
    const uint8_t* p = gpu(first);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(u32(p, 0), 1u);
    for (size_t i = 4; i < Tarn::kDepthRangeBufferBytes; i += 4) EXPECT_EQ(u32(p, i), 0xFFFFFFFFu) << i;

    // Without the bit and with a bound buffer nothing is emitted again.
    ASSERT_TRUE(state->emitDepthRanges(0));
    EXPECT_EQ(fragment->driverArguments->bufferGPUAddress[kSlot35], first);

    takeDirty();
    state->setDepthClipMode(2);
    const uint64_t bits = takeDirty();
    ASSERT_TRUE(bits & Tarn::kDrawDirtyDepthRanges);
    ASSERT_TRUE(state->emitDepthRanges(bits));
    const uint64_t second = fragment->driverArguments->bufferGPUAddress[kSlot35];
    ASSERT_NE(second, first);
    p = gpu(second);
    for (uint32_t i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(u32(p, 4 + 8 * i), fbits(0.0f));
        EXPECT_EQ(u32(p, 8 + 8 * i), fbits(1.0f));
    }

    // Clamp: viewport 0 with near 0.75 and far 0.25 is written (0.25, 0.75).
    KLNViewport v{0, 0, 256, 128, 0.75, 0.25};
    uint64_t clipDirty = 0;
    ASSERT_TRUE(clip->setViewport(v, false, clipDirty));
    state->setDepthClipMode(1);
    ASSERT_TRUE(state->emitDepthRanges(takeDirty()));
    p = gpu(fragment->driverArguments->bufferGPUAddress[kSlot35]);
    EXPECT_EQ(u32(p, 0), 1u);
    EXPECT_EQ(u32(p, 4), fbits(0.25f));
    EXPECT_EQ(u32(p, 8), fbits(0.75f));
}

// Depth bounds: clamped to [0, 1], an inverted pair stores (max, max), the full range disables them.
TEST_F(RasterStateTest, DepthBoundsClampStoreAndEnable)
{
    struct Case {
        const char* name;
        float min, max;
        float storedMin, storedMax;
        bool enabled;
        uint64_t dirty;  // after the previous case
    } cases[] = {
        {"0.8, 0.2 stores 0.2, 0.2", 0.8f, 0.2f, 0.2f, 0.2f, true, bit(44) | bit(47)},
        {"same again: nothing", 0.8f, 0.2f, 0.2f, 0.2f, true, 0},
        {"other bounds stay enabled", 0.1f, 0.5f, 0.1f, 0.5f, true, bit(47)},
        {"clamped to the full range disables", -1.0f, 2.0f, 0.0f, 1.0f, false, bit(44)},
        {"0, 0.5", 0.0f, 0.5f, 0.0f, 0.5f, true, bit(44) | bit(47)},
        {"0, 1 after other bounds", 0.0f, 1.0f, 0.0f, 1.0f, false, bit(44)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state->setDepthTestMinBound_maxBound(c.min, c.max);
        EXPECT_EQ(state->depthBoundsMin, c.storedMin);
        EXPECT_EQ(state->depthBoundsMax, c.storedMax);
        EXPECT_WORD(Common, clipState.frgCommonCtl, c.enabled ? 0x01000000u : 0u);
        EXPECT_EQ(state->depthBoundsEnabled, c.enabled);
        EXPECT_EQ(takeDirty(), c.dirty);
    }
    EXPECT_EQ(telemetry[1], bit(3));
    EXPECT_EQ(state->attachmentAccessFlags, 1u);
    // A pending record request is withdrawn by the full range.
    state->setDepthTestMinBound_maxBound(0.3f, 0.6f);
    state->setDepthTestMinBound_maxBound(0.0f, 1.0f);
    EXPECT_FALSE(dirty.drawDirtyBits & bit(47));
}

// The bounds record goes into pool 11 (class 0) and the address words point at it.
TEST_F(RasterStateTest, DepthBoundsRecordIsPlacedAndAddressed)
{
    state->setDepthTestMinBound_maxBound(0.25f, 0.5f);
    uint64_t bits = takeDirty();
    ASSERT_TRUE(state->handleDepthBoundsUpdates(bits));
    EXPECT_TRUE(bits & bit(51));
    const uint64_t address = uint64_t{state->words.depthBoundsAddress[0] & 0xFFFF0000u} << 16 |
                             state->words.depthBoundsAddress[1];
    const uint8_t* p = gpu(address);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(u32(p, 0), fbits(0.25f));
    EXPECT_EQ(u32(p, 4), fbits(0.5f));
    // Without bit 47 nothing is placed.
    uint64_t none = 0;
    state->words.depthBoundsAddress[1] = 0;
    ASSERT_TRUE(state->handleDepthBoundsUpdates(none));
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(state->words.depthBoundsAddress[1], 0u);
}

// Stencil references are limited to 255 and written into both face words' Sref.
TEST_F(RasterStateTest, StencilReferencesAreLimitedTo255)
{
    struct Case {
        const char* name;
        uint32_t front, back;
        bool single;
        uint32_t wantFront, wantBack;
    } cases[] = {
        {"300 for both", 300, 300, true, 0x072000FF, 0x072000FF},
        {"7 for both", 7, 7, true, 0x07200007, 0x07200007},
        {"5 and 1000", 5, 1000, false, 0x07200005, 0x072000FF},
        {"255 and 0", 255, 0, false, 0x072000FF, 0x07200000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.single) state->setStencilReferenceValue(c.front);
        else state->setStencilFrontReferenceValue_backReferenceValue(c.front, c.back);
        EXPECT_WORD(Face, state->words.frgFaceCtl[0], c.wantFront);
        EXPECT_WORD(Face, state->words.frgFaceCtl[1], c.wantBack);
        EXPECT_EQ(takeDirty(), bit(44));
    }
}

// Depth bias: a zero bias and slope withdraws the record and leaves Dbenable off whatever the clamp;
// otherwise the record is requested and triangle draws enable it.
TEST_F(RasterStateTest, DepthBiasRequestsRecordAndEnablesOnTriangles)
{
    struct Case {
        const char* name;
        float bias, slope, clamp;
        uint32_t primitive;
        uint64_t setterDirty;
        bool enabled;
    } cases[] = {
        {"bias 0, slope 0, clamp 5", 0.0f, 0.0f, 5.0f, 3, 0, false},
        {"bias 1 on triangles", 1.0f, 0.0f, 0.0f, 3, bit(46), true},
        {"slope only on triangles", 0.0f, 2.0f, 0.0f, 4, bit(46), true},
        {"bias on lines", 1.0f, 1.0f, 0.0f, 1, bit(46), false},
        {"bias on points", 1.0f, 3.0f, 0.0f, 0, bit(46), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dirty.drawDirtyBits = bit(46);  // a request of an earlier setting
        state->setDepthBias_slopeScale_clamp(c.bias, c.slope, c.clamp);
        EXPECT_EQ(takeDirty(), c.setterDirty);
        state->encodeISPPrimitiveType(c.primitive);
        EXPECT_EQ(state->depthBiasEnabled, c.enabled);
        EXPECT_EQ(sysRecordGet({reinterpret_cast<const uint8_t*>(&clipState.frgCommonCtl), 4}, Common::Dbenable).value_or(2),
                  c.enabled ? 1u : 0u);
        EXPECT_EQ(clipState.frgCommonCtl & ~bit(17), 0u);
    }
    EXPECT_EQ(telemetry[1], bit(2));
    // The same triple again does nothing.
    takeDirty();
    state->setDepthBias_slopeScale_clamp(1.0f, 3.0f, 0.0f);
    EXPECT_EQ(takeDirty(), 0u);
}

// The record in pool 7 (no device table): the bias is scaled for a 16-bit normalised depth attachment.
TEST_F(RasterStateTest, DepthBiasRecordScalesForUnorm16Depth)
{
    struct Case {
        const char* name;
        uint32_t format;
        float bias;
        uint32_t wantBias;
    } cases[] = {
        {"1.0 on unorm16 is 2k", Tarn::kPixelFormatDepth16Unorm, 1.0f, 0x38000080},
        {"-1.0 on unorm16 is -2k", Tarn::kPixelFormatDepth16Unorm, -1.0f, 0xB8000080},
        {"0 with slope on unorm16 is k", Tarn::kPixelFormatDepth16Unorm, 0.0f, 0x37800080},
        {"1.0 on another format", 252, 1.0f, 0x3F800000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        services.depthAttachmentPixelFormat = c.format;
        state->setDepthBias_slopeScale_clamp(c.bias, 0.5f, 0.25f);
        uint64_t bits = bit(46);
        const uint32_t before = services.passDepthBiasRecords;
        ASSERT_TRUE(state->handleDepthBiasUpdates(bits, RasterState::kNoDepthBiasIndex, 0, false));
        EXPECT_EQ(bits, bit(46) | bit(50));
        EXPECT_EQ(services.passDepthBiasRecords, before + 1);
        const uint64_t address = uint64_t{state->words.depthBiasAddress[0] & 0xFFFF0000u} << 16 |
                                 state->words.depthBiasAddress[1];
        const uint8_t* p = gpu(address);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(u32(p, 0), c.wantBias);
        EXPECT_EQ(u32(p, 4), fbits(0.5f));
        EXPECT_EQ(u32(p, 8), fbits(0.25f));
        state->setDepthBias_slopeScale_clamp(9.0f, 9.0f, 9.0f);  // so the next case is a change
    }
    EXPECT_NEAR(RasterState::scaledDepthBias(1.0f, Tarn::kPixelFormatDepth16Unorm), 3.05e-5, 1e-7);
}

// With the device table: a passed index uses the passed address; index none looks the triple up in the
// pass's table; a replaced table is refused without touching the words.
TEST_F(RasterStateTest, DepthBiasWithDeviceTable)
{
    Tarn::DepthBiasTable table(device.get());
    services.deviceDepthBiasTable = &table;
    services.passDepthBiasTable = table.getDepthBiasBuffer(nullptr, nullptr);
    ASSERT_NE(services.passDepthBiasTable.gpuAddress, 0u);
    state->setDepthBias_slopeScale_clamp(2.0f, 1.0f, 0.0f);

    uint64_t bits = bit(46);
    ASSERT_TRUE(state->handleDepthBiasUpdates(bits, 3, 0x0000123456789ABCull, false));
    EXPECT_EQ(bits, bit(46) | bit(50));
    EXPECT_EQ(state->words.depthBiasAddress[0], pair(0x0000123456789ABCull).first);
    EXPECT_EQ(state->words.depthBiasAddress[1], pair(0x0000123456789ABCull).second);
    EXPECT_EQ(state->words.depthBiasAddress[0], 0x12340000u);
    EXPECT_EQ(state->words.depthBiasAddress[1], 0x56789ABCu);

    ASSERT_TRUE(state->handleDepthBiasUpdates(bits, RasterState::kNoDepthBiasIndex, 0, false));
    const Tarn::DeviceTableLookup l = table.findOrCreateDepthBiasIndex({2.0f, 1.0f, 0.0f}, services.passDepthBiasTable);
    ASSERT_TRUE(l.found);
    EXPECT_EQ(state->words.depthBiasAddress[0], pair(l.gpuAddress).first);
    EXPECT_EQ(state->words.depthBiasAddress[1], pair(l.gpuAddress).second);
    EXPECT_EQ(services.passDepthBiasRecords, 0u);

    services.passDepthBiasTable.generation += 1;
    state->words.depthBiasAddress[1] = 0;
    EXPECT_FALSE(state->handleDepthBiasUpdates(bits, RasterState::kNoDepthBiasIndex, 0, false));
    EXPECT_EQ(state->words.depthBiasAddress[1], 0u);
}

// The object type of each primitive type, and the fill mode of triangles.
TEST_F(RasterStateTest, PrimitiveTypeSetsObjectType)
{
    struct Case {
        const char* name;
        uint32_t primitive;
        uint64_t fill;
        bool writesPointSize;
        uint8_t rasterization;
        uint8_t pointMode;
        uint32_t face;  // both pipeline face words (initially 0x07200000)
        bool pointsOrLines;
    } cases[] = {
        {"points", 0, 0, false, 1, 0, 0x47200000, true},
        {"points, point mode 1", 0, 0, false, 1, 1, 0x27200000, true},
        {"points without rasterization draw as lines", 0, 0, false, 0, 0, 0x17200000, true},
        {"points writing their size without rasterization", 0, 0, true, 0, 0, 0x47200000, true},
        {"line", 1, 0, false, 1, 0, 0x17200000, true},
        {"line strip", 2, 0, false, 1, 0, 0x17200000, true},
        {"type 5 is a line", 5, 0, false, 1, 0, 0x17200000, true},
        {"triangles filled", 3, 0, false, 1, 0, 0x07200000, false},
        {"triangle strip as lines", 4, 1, false, 1, 0, 0x57240000, true},
        {"type 6 as points", 6, 2, false, 1, 0, 0x67280000, false},
        {"type 8 fill mode 3", 8, 3, false, 1, 0, 0x072C0000, false},
        {"type 9 is drawn as points", 9, 0, false, 1, 0, 0x47200000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RasterState s(services);
        s.triangleFillMode = c.fill;
        s.pipelineRasterizationEnabled = c.rasterization;
        services.shaderWritesPointSize = c.writesPointSize;
        services.pointMode = c.pointMode;
        s.words.pipelineIspBlock[1] = 0x00800200;  // MidRenderCompute set
        s.encodeISPPrimitiveType(c.primitive);
        EXPECT_WORD(Face, s.words.pipelineIspBlock[2], c.face);
        EXPECT_WORD(Face, s.words.pipelineIspBlock[3], c.face);
        EXPECT_WORD(Common, s.words.pipelineIspBlock[1], 0x00000200u);
        EXPECT_EQ(s.pointsOrLines, c.pointsOrLines && (c.face >> 28) != 0);
        takeDirty();
    }
}

// The fit is skipped while nothing it reads changed: each input changed between two fits (written
// directly, as the pipeline binding and the setters do) gives the words of the new input.
TEST_F(RasterStateTest, EachInputOfThePrimitiveFitChangedBetweenTwoDrawsFitsAgain)
{
    using Change = void (*)(RasterState&, Tarn::RasterStateServices&);
    struct Case {
        const char* name;
        uint32_t first, second;  // the two draws' primitive types
        Change setUp, change;
        uint32_t faceBefore, faceAfter;  // both pipeline face words
        bool biasBefore, biasAfter;
    } cases[] = {
        {"primitive type", 3, 1, [](RasterState&, auto&) {}, [](RasterState&, auto&) {}, 0x07200000, 0x17200000, false, false},
        {"point mode", 0, 0, [](RasterState&, auto&) {}, [](RasterState&, auto& v) { v.pointMode = 1; }, 0x47200000, 0x27200000,
         false, false},
        {"rasterization", 0, 0, [](RasterState&, auto&) {}, [](RasterState& s, auto&) { s.pipelineRasterizationEnabled = 0; },
         0x47200000, 0x17200000, false, false},
        {"point size written", 0, 0, [](RasterState& s, auto&) { s.pipelineRasterizationEnabled = 0; },
         [](RasterState&, auto& v) { v.shaderWritesPointSize = true; }, 0x17200000, 0x47200000, false, false},
        {"fill mode", 4, 4, [](RasterState&, auto&) {}, [](RasterState& s, auto&) { s.triangleFillMode = 1; }, 0x07200000,
         0x57240000, false, false},
        {"pipeline face words written again", 0, 0, [](RasterState&, auto&) {},
         [](RasterState& s, auto&) { s.words.pipelineIspBlock[2] = s.words.pipelineIspBlock[3] = 0x07200000; }, 0x47200000,
         0x47200000, false, false},
        {"pipeline front face word written again", 0, 0, [](RasterState&, auto&) {},
         [](RasterState& s, auto&) { s.words.pipelineIspBlock[2] = 0x07200000; }, 0x47200000, 0x47200000, false, false},
        {"pipeline back face word written again", 0, 0, [](RasterState&, auto&) {},
         [](RasterState& s, auto&) { s.words.pipelineIspBlock[3] = 0x07200000; }, 0x47200000, 0x47200000, false, false},
        {"depth bias", 3, 3, [](RasterState&, auto&) {}, [](RasterState& s, auto&) { s.depthBias = 1.0f; }, 0x07200000,
         0x07200000, false, true},
        {"slope only", 3, 3, [](RasterState&, auto&) {}, [](RasterState& s, auto&) { s.depthBiasSlopeScale = 2.0f; }, 0x07200000,
         0x07200000, false, true},
        {"negative zero bias", 3, 3, [](RasterState&, auto&) {}, [](RasterState& s, auto&) { s.depthBias = -0.0f; }, 0x07200000,
         0x07200000, false, false},
        {"bias back to zero", 3, 3, [](RasterState& s, auto&) { s.depthBias = 1.0f; }, [](RasterState& s, auto&) { s.depthBias = 0.0f; },
         0x07200000, 0x07200000, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        services.shaderWritesPointSize = false;
        services.pointMode = 0;
        RasterState s(services);
        s.words.pipelineIspBlock[1] = 0x00800200;  // MidRenderCompute set
        c.setUp(s, services);
        s.encodeISPPrimitiveType(c.first);
        EXPECT_WORD(Face, s.words.pipelineIspBlock[2], c.faceBefore);
        EXPECT_EQ(s.depthBiasEnabled, c.biasBefore);
        c.change(s, services);
        s.encodeISPPrimitiveType(c.second);
        EXPECT_WORD(Face, s.words.pipelineIspBlock[2], c.faceAfter);
        EXPECT_WORD(Face, s.words.pipelineIspBlock[3], c.faceAfter);
        EXPECT_EQ(s.depthBiasEnabled, c.biasAfter);
        takeDirty();
    }
}

// The first fit is made even when every input it reads is zero: points without rasterization, with
// zeroed control and face words, draw as lines (Objtype 1 in bits 28-31 of both face words).
TEST_F(RasterStateTest, TheFirstFitOfAllZeroInputsIsMade)
{
    services.shaderWritesPointSize = 0;
    services.pointMode = 0;
    RasterState s(services);
    s.pipelineRasterizationEnabled = 0;
    s.words.pipelineIspBlock[1] = s.words.pipelineIspBlock[2] = s.words.pipelineIspBlock[3] = 0;
    s.encodeISPPrimitiveType(0);
    EXPECT_EQ(s.words.pipelineIspBlock[2], 0x10000000u);
    EXPECT_EQ(s.words.pipelineIspBlock[3], 0x10000000u);
    EXPECT_EQ(s.pointsOrLines, 1);
    takeDirty();
}

// The pipeline block's control word is an input of the fit too: a pipeline bind writes it again, with
// the mid-render compute bit (bit 23) set, and leaves the face words as they were; the next draw of the
// same type clears the bit again.
TEST_F(RasterStateTest, AControlWordWrittenAgainBetweenTwoDrawsOfOneTypeIsFittedAgain)
{
    struct Case {
        const char* name;
        uint32_t primitive;
        uint32_t written;  // the control word the bind writes (both times)
        uint32_t fitted;   // the control word after each fit
    } cases[] = {
        {"triangles", 3, 0x00800200, 0x00000200},
        {"points", 0, 0x00800200, 0x00000200},
        {"triangles, other control bits kept", 3, 0x00800201, 0x00000201},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        services.shaderWritesPointSize = false;
        services.pointMode = 0;
        RasterState s(services);
        s.words.pipelineIspBlock[1] = c.written;
        s.encodeISPPrimitiveType(c.primitive);
        EXPECT_WORD(Common, s.words.pipelineIspBlock[1], c.fitted);
        const uint32_t front = s.words.pipelineIspBlock[2], back = s.words.pipelineIspBlock[3];
        s.words.pipelineIspBlock[1] = c.written;
        s.encodeISPPrimitiveType(c.primitive);
        EXPECT_WORD(Common, s.words.pipelineIspBlock[1], c.fitted);
        EXPECT_EQ(s.words.pipelineIspBlock[2], front);
        EXPECT_EQ(s.words.pipelineIspBlock[3], back);
        takeDirty();
    }
}

// A point draw, then a triangle draw in line fill mode: Objtype 4 -> 5, lines, culling and the front
// face restored from the winding; the same type again changes nothing.
TEST_F(RasterStateTest, PointsThenLineFilledTrianglesRestoreFaceState)
{
    state->setFrontFacingWinding(1);
    state->setCullMode(2);
    state->setStencilFrontReferenceValue_backReferenceValue(9, 10);
    takeDirty();
    state->encodeISPPrimitiveType(0);
    EXPECT_WORD(Face, state->words.pipelineIspBlock[2], 0x47200000u);
    EXPECT_WORD(Ppp, state->words.pppCtrl, 0x00000002u);
    EXPECT_EQ(takeDirty(), bit(44) | bit(49));
    EXPECT_EQ(state->pointsOrLines, 1);

    // Winding changes on points only store the winding.
    state->setFrontFacingWinding(0);
    EXPECT_EQ(takeDirty(), 0u);
    state->setFrontFacingWinding(1);

    state->setTriangleFillMode(1);
    EXPECT_EQ(telemetry[1], bit(19));
    EXPECT_WORD(Face, state->words.frgFaceCtl[0], 0x07240009u);
    EXPECT_WORD(Face, state->words.frgFaceCtl[1], 0x0724000Au);
    EXPECT_EQ(takeDirty(), bit(44));
    state->encodeISPPrimitiveType(3);
    EXPECT_WORD(Face, state->words.pipelineIspBlock[2], 0x57240000u);
    EXPECT_WORD(Ppp, state->words.pppCtrl, 0x00010002u);
    EXPECT_EQ(state->pointsOrLines, 1);
    EXPECT_EQ(takeDirty(), bit(44) | bit(49));
    state->encodeISPPrimitiveType(3);
    EXPECT_EQ(takeDirty(), 0u);
    // Fill mode set to the same value again: no re-send.
    state->setTriangleFillMode(1);
    EXPECT_EQ(takeDirty(), 0u);
}

// Winding on a triangle object re-sends the face state: front-facing value zeroed, stencil references
// and stencil words restored, culling and winding into the PPP control word.
TEST_F(RasterStateTest, FrontFacingWindingOnTrianglesRestoresFaceState)
{
    state->setStencilReferenceValue(4);
    std::memset(reinterpret_cast<uint8_t*>(fragment->driverArguments) + kFragmentValues + 20, 0x5A, 4);
    state->words.frgFaceStencil[0] = 0x12345678;
    state->words.frgFaceCtl[1] = 0x07200000;
    state->cullMode = 1;
    takeDirty();
    state->setFrontFacingWinding(3);
    EXPECT_EQ(fragmentValue(20), 0u);
    EXPECT_WORD(Face, state->words.frgFaceCtl[1], 0x07200004u);
    EXPECT_EQ(state->words.frgFaceStencil[0], kDockyardPPPDefaultFaceStencil);
    EXPECT_WORD(Ppp, state->words.pppCtrl, 0x00010001u);
    EXPECT_EQ(takeDirty(), bit(44) | bit(49));
}

// The depth-stencil state's words and the nil default.
TEST_F(RasterStateTest, DepthStencilStateWords)
{
    KLNDepthStencilDescriptor d;
    d.depthCompareFunction = KLNCompareFunctionLess;
    d.depthWriteEnabled = true;
    d.frontFaceStencil.stencilCompareFunction = KLNCompareFunctionEqual;
    d.frontFaceStencil.stencilFailureOperation = KLNStencilOperationZero;
    d.frontFaceStencil.depthFailureOperation = KLNStencilOperationReplace;
    d.frontFaceStencil.depthStencilPassOperation = KLNStencilOperationIncrementClamp;
    d.frontFaceStencil.readMask = 0xF0;
    d.frontFaceStencil.writeMask = 0x0F;
    d.backFaceStencil = d.frontFaceStencil;
    Ref<TarnSorrelFamilyDepthStencilState> ds = device->newDepthStencilStateWithDescriptor(d);
    ASSERT_TRUE(ds);
    state->setStencilReferenceValue(3);
    takeDirty();

    state->setDepthStencilState(ds.get());
    // Stencil: write mask 0x0F, compare mask 0xF0, pass op 3, depth-fail op 2, fail op 1, compare 2.
    EXPECT_EQ(state->words.frgFaceStencil[0], 0x0453F00Fu);
    EXPECT_EQ(state->words.frgFaceStencil[1], 0x0453F00Fu);
    EXPECT_EQ(state->savedStencilWords[0], 0x0453F00Fu);
    EXPECT_WORD(Common, clipState.frgCommonCtl, 0x000C0000u);  // face stencil present, two sided
    EXPECT_WORD(Face, state->words.frgFaceCtl[0], 0x01000003u);  // compare less, depth writes on
    EXPECT_WORD(Face, state->words.frgFaceCtl[1], 0x01000003u);
    // No fragment program bound: qualifier 3 in the pipeline block's faces.
    EXPECT_WORD(Face, state->words.pipelineIspBlock[2], 0x07E00000u);
    EXPECT_EQ(takeDirty(), bit(44));
    EXPECT_EQ(state->depthStencilAccessFlags, ds->impl().usage);
    EXPECT_TRUE(ds->readsDepth() && ds->writesDepth());

    state->setDepthStencilState(nullptr);
    EXPECT_EQ(state->words.frgFaceStencil[0], 0x0E000000u);
    EXPECT_EQ(state->words.frgFaceStencil[1], 0x0E000000u);
    EXPECT_WORD(Common, clipState.frgCommonCtl, 0u);
    EXPECT_WORD(Face, state->words.frgFaceCtl[0], 0x07200003u);
    EXPECT_EQ(state->depthStencilAccessFlags, 0u);
}

// The pipeline's ISP words replace the block except the kept depth and object bits of the faces.
TEST_F(RasterStateTest, PipelineIspWordsMergeWithKeptFaceBits)
{
    Tarn::RenderPipeline pipeline;
    pipeline.rasterStateWords = {0x11111111, 0x22222222, 0xFFFFFFFF, 0x00000000, 0x44444444, 0, 0, 0};
    services.pipeline = &pipeline;
    state->words.pipelineIspBlock[2] = 0x57240000;
    state->words.pipelineIspBlock[3] = 0x57240000;
    takeDirty();
    state->updateFragmentShaderISPState(nullptr);
    EXPECT_EQ(state->words.pipelineIspBlock[0], 0x11111111u);
    EXPECT_EQ(state->words.pipelineIspBlock[1], 0x22222222u);
    // Front: pipeline bits 0x08DFFFFF, kept 0x57200000 -> 0x5FFFFFFF with qualifier 3.
    EXPECT_WORD(Face, state->words.pipelineIspBlock[2], 0x5FFFFFFFu);
    // Back: kept 0x57200000 only, qualifier 3 (0x00C00000).
    EXPECT_WORD(Face, state->words.pipelineIspBlock[3], 0x57E00000u);
    EXPECT_EQ(state->words.pipelineIspBlock[4], 0x44444444u);
    EXPECT_EQ(takeDirty(), bit(44));
}

// A stateless pipeline's block is rebuilt only on the context's request: the pipeline's words with the
// fragment program's pass type and flags for the framebuffer in the control word, the pass information
// in the fifth word, the kept face bits; the request flag is cleared.
TEST_F(RasterStateTest, StatelessPipelineIspBlockIsRebuiltOnRequest)
{
    auto variant = fragmentVariant();
    ASSERT_TRUE(variant);
    variant->properties.fragmentProperties |= Tarn::FragmentProperty::kSpecializableFirst;
    variant->pass_code = 0;
    Tarn::RenderPipeline pipeline;
    pipeline.rasterStateWords = {0x11111111, 0xFFFFFFFF, 0xFFFFFFFF, 0x00000000, 0xFFFFFFFF, 0, 0, 0};
    services.pipeline = &pipeline;
    _TKCDrawBufferState drawBuffers{};
    drawBuffers.state.set(_TKCDrawBufferStateInternal::sampleCountPOT, 1);

    struct Case {
        const char* name;
        bool update, forced, withDrawBuffers;
        int32_t mode;
        bool flag11, metadata2, arch0, passFlag0;
        uint32_t control, fifth, front, back;
    } cases[] = {
        {"not requested: block kept", false, false, false, 1, false, true, false, false, 0x00000200, 0x00000000,
         0x57240000, 0x57240000},
        {"mode 1 without the framebuffer: pass type 2, tri merge off", true, false, false, 1, false, true, false, false,
         0x5DDFFFFF, 0xFFFE0000, 0x5F3FFFFF, 0x57200000},
        {"forced, mode 1 with flag: pass type 3 multisampled", false, true, true, 1, true, false, true, false,
         0x7F9FFFFF, 0xFFFE0000, 0x5F3FFFFF, 0x57200000},
        {"mode 0: pass type 0, third flag disables tri merge", true, false, true, 0, false, false, false, true,
         0x1D9FFFFF, 0xFFFE0000, 0x5F3FFFFF, 0x57200000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RasterState s(services);
        s.words.pipelineIspBlock[1] = 0x00000200;
        s.words.pipelineIspBlock[2] = s.words.pipelineIspBlock[3] = 0x57240000;
        services.statelessIspUpdate = c.update;
        services.statelessIspForced = c.forced;
        services.drawBuffers = c.withDrawBuffers ? &drawBuffers : nullptr;
        variant->fragment_info_mode = c.mode;
        variant->fragment_flag_11 = c.flag11;
        variant->has_metadata2_table = c.metadata2;
        variant->arch_flag_0 = c.arch0;
        variant->pass_flag_0 = c.passFlag0;
        takeDirty();
        s.updateFragmentShaderISPState(variant.get());
        EXPECT_WORD(Common, s.words.pipelineIspBlock[1], c.control);
        EXPECT_EQ(s.words.pipelineIspBlock[4], c.fifth);
        // Qualifier 0 from the program replaces bits 22-23 either way.
        EXPECT_WORD(Face, s.words.pipelineIspBlock[2], c.update || c.forced ? c.front : 0x57240000u & ~0x00C00000u);
        EXPECT_WORD(Face, s.words.pipelineIspBlock[3], c.update || c.forced ? c.back : 0x57240000u & ~0x00C00000u);
        EXPECT_EQ(s.words.pipelineIspBlock[0], c.update || c.forced ? 0x11111111u : Tarn::RasterStateWordsLayout::kInitialWords[0]);
        EXPECT_FALSE(services.statelessIspUpdate);
        EXPECT_EQ(takeDirty(), bit(44));
    }
    services.pipeline = nullptr;
}

// With a fragment program bound: the provoking vertex also marks the fragment values, and the
// depth-stencil state gives the faces the program's depth-output qualifier, 1 and 2 becoming 0 on a
// restricting device for non-triangle objects only.
TEST_F(RasterStateTest, BoundFragmentProgramQualifierAndProvokingVertex)
{
    auto variant = fragmentVariant();
    ASSERT_TRUE(variant);
    Tarn::RenderPipeline pipeline;
    pipeline.fragment_variant = variant.get();
    services.pipeline = &pipeline;

    state->setProvokingVertexMode(2);
    EXPECT_EQ(dirty.stage(Tarn::RenderDirtyBits::kFragment).flags, bit(10));
    EXPECT_EQ(takeDirty(), bit(0) | bit(1) | bit(36) | bit(49));

    struct Case {
        const char* name;
        uint8_t code;
        bool restrict;
        uint32_t objtype;
        uint32_t face;  // the pipeline block's front face word
    } cases[] = {
        {"code 1, triangles", 1, true, 0, 0x07600000},
        {"code 1, lines, restricted", 1, true, 1, 0x17200000},
        {"code 2, points, restricted", 2, true, 4, 0x47200000},
        {"code 2, points, not restricted", 2, false, 4, 0x47A00000},
        {"code 3, lines, restricted", 3, true, 1, 0x17E00000},
        {"code 5, lines, restricted: not 1 or 2, keeps 1", 5, true, 1, 0x17600000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        variant->pass_code = c.code;
        services.restrictRasterCode = c.restrict;
        state->words.pipelineIspBlock[2] = 0x07200000 | c.objtype << 28;
        state->setDepthStencilState(nullptr);
        EXPECT_WORD(Face, state->words.pipelineIspBlock[2], c.face);
    }
    services.pipeline = nullptr;
    pipeline.fragment_variant = nullptr;
}

// Blend colour, alpha reference and provoking vertex go to the fragment driver values with their flags.
TEST_F(RasterStateTest, FragmentDriverValues)
{
    state->setBlendColorRed_green_blue_alpha(0.25f, 0.5f, 0.75f, 1.0f);
    EXPECT_EQ(fragmentValue(0), fbits(0.25f));
    EXPECT_EQ(fragmentValue(4), fbits(0.5f));
    EXPECT_EQ(fragmentValue(8), fbits(0.75f));
    EXPECT_EQ(fragmentValue(12), fbits(1.0f));
    EXPECT_EQ(dirty.stage(Tarn::RenderDirtyBits::kFragment).flags, bit(0));
    EXPECT_EQ(takeDirty(), bit(36));
    state->setAlphaTestReferenceValue(0.125f);
    EXPECT_EQ(fragmentValue(16), fbits(0.125f));
    EXPECT_EQ(dirty.stage(Tarn::RenderDirtyBits::kFragment).flags, bit(3));
    EXPECT_EQ(takeDirty(), bit(36));

    struct Case {
        uint64_t mode;
        uint32_t code, pppCtrl, flag;
    } cases[] = {{0, 0, 0x080, 0}, {1, 2, 0x180, 0}, {2, 1, 0x100, 1}, {7, 1, 0x100, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        state->setProvokingVertexMode(c.mode);
        EXPECT_EQ(state->provokingVertexCode, c.code);
        EXPECT_WORD(Ppp, state->words.pppCtrl, c.pppCtrl);
        EXPECT_EQ(fragmentValue(24), c.flag);
        EXPECT_EQ(dirty.stage(Tarn::RenderDirtyBits::kFragment).flags, 0u);  // no fragment program
        EXPECT_EQ(takeDirty(), bit(0) | bit(49));
    }
}

// Amplification: a view mask gives its population count; a count gives the low mask, all views for 32
// and above.
TEST_F(RasterStateTest, VertexAmplificationCountAndMask)
{
    struct Case {
        const char* name;
        uint64_t mode;
        uint32_t value, count, mask;
    } cases[] = {
        {"mask 0b1011", 1, 0xB, 3, 0xB},
        {"mask beyond 16 bits", 1, 0x30001, 1, 0x1},
        {"count 4", 0, 4, 4, 0xF},
        {"count 31", 2, 31, 31, 0x7FFFFFFF},
        {"count 32", 0, 32, 32, 0xFFFFFFFF},
        {"count 40", 0, 40, 40, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(state->setVertexAmplificationMode_value(c.mode, c.value), c.count);
        EXPECT_EQ(state->amplificationCount, c.count);
        EXPECT_EQ(u32(vertex->driverArguments, kVertexValues), c.count);
        EXPECT_EQ(u32(vertex->driverArguments, kVertexValues + 4), c.mask);
        EXPECT_EQ(dirty.stage(Tarn::RenderDirtyBits::kVertex).flags, bit(7));
        EXPECT_EQ(takeDirty(), bit(6));  // no vertex program: the output block stays
    }
}

// Small setters: viewport transform, line width and point size (NaN always re-sends), restart.
TEST_F(RasterStateTest, SimpleSetters)
{
    state->setViewportTransformEnabled(false);
    EXPECT_WORD(Ppp, state->words.pppCtrl, 0x40u);
    EXPECT_EQ(takeDirty(), bit(49));
    state->setViewportTransformEnabled(true);
    EXPECT_WORD(Ppp, state->words.pppCtrl, 0u);
    takeDirty();

    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float value;
        uint64_t dirty;
    } cases[] = {{1.0f, 0}, {2.0f, bit(44)}, {2.0f, 0}, {kNaN, bit(44)}, {kNaN, bit(44)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        state->setLineWidth(c.value);
        EXPECT_EQ(takeDirty(), c.dirty);
        state->setPointSize(c.value);
        EXPECT_EQ(takeDirty(), c.dirty);
    }

    state->setPrimitiveRestartEnabled_index(false, 7);
    EXPECT_EQ(state->primitiveRestartEnabled, 0);
    EXPECT_EQ(state->primitiveRestartIndex, 7u);
    state->setPrimitiveRestartEnabled(true);
    EXPECT_EQ(state->primitiveRestartEnabled, 1);
    EXPECT_EQ(state->primitiveRestartIndex, 0xFFFFFFFFu);
    EXPECT_EQ(takeDirty(), 0u);
}

}  // namespace
}  // namespace TarnTest
