// The classic render encoder's vertex buffer and texture binders, vertex amplification and memory
// barriers, driven through the API encoder: table words read back at their raw offsets, the vertex
// inline pool's copy of the view mappings and the control-stream word of a vertex barrier.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "platform/gantry/resource.h"
#include "platform/kiln/failure.h"
#include "render/hw_geometry_pipeline_context.h"
#include "render/render_context.h"
#include "render/tarna_render_context.h"
#include "tests/render/render_classic_pass_fixture.h"
#include "tests/submission/submission_fixture.h"
#include "texture/tarna_texture.h"

namespace TarnTest {
namespace {

using Tarn::HAL300::RenderContextA;

// User table offsets: GPU addresses, CPU addresses, attribute strides, lengths, (length, base >> 8)
// pairs. Vertex driver table: slot s (31-69) GPU address at 40 + 8 (s - 31), CPU address at
// 352 + 8 (s - 31); the view count at 664 (after both address arrays).
constexpr size_t kGPUAddress = 0, kCPUAddress = 248, kStride = 17392, kLength = 17516, kBounds = 17640;
constexpr size_t kDriverGPU = 40, kDriverCPU = 352, kViewCount = 664;
constexpr uint32_t kBarrierWord = 0x21000960;

class ClassicSettersTest : public ClassicPassTest {
protected:
    void TearDown() override
    {
        RenderContextA::renderMemoryBarrierForTesting = -1;
        ClassicPassTest::TearDown();
    }
    Ref<TarnSorrelFamilyTexture> newTexture()
    {
        KLNTextureDescriptor d;
        d.pixelFormat = 70;
        d.width = d.height = 64;
        d.usage = KLNTextureUsageShaderRead;
        return device->newTextureWithDescriptor(d);
    }
    const uint8_t* vUser() const { return reinterpret_cast<const uint8_t*>(core->vertexBindings.userArguments); }
    const uint8_t* vDriver() const { return reinterpret_cast<const uint8_t*>(core->vertexBindings.driverArguments); }
    // The CPU bytes behind a GPU address of the vertex inline pool's current buffer.
    const uint8_t* inlinePoolBytes(uint64_t gpu) const
    {
        const GantryAllocationRecord* r = core->vertexBindings.boundBufferResources[58];
        return r ? static_cast<const uint8_t*>(r->cpuAddress) + (gpu - r->gpuAddress) : nullptr;
    }

    RenderContextA*& core = rc;
};

// A range of vertex buffers: user slots get address + offset, their own length, the (length, base >> 8)
// pair and the stride (0 without strides); driver slots from 31 on get only the two addresses; the
// secondary resource of slots up to 34 is cleared; buffer-argument and residency bits of the range.
TEST_F(ClassicSettersTest, VertexBufferRangesFillUserAndDriverSlots)
{
    struct Case {
        const char* name;
        uint32_t first, count;
        bool strides;
    };
    const Case cases[] = {
        {"slots 2-4 without strides", 2, 3, false},
        {"slots 29-33 with strides, past slot 30", 29, 5, true},
        {"slots 33-36, secondary resources end at 34", 33, 4, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<Ref<TarnSorrelFamilyBuffer>> owned;
        std::vector<TarnSorrelFamilyBuffer*> buffers;
        std::vector<uint64_t> offsets, strides;
        for (uint32_t j = 0; j < k.count; ++j) {
            owned.push_back(newBuffer(4096 * (j + 1)));
            buffers.push_back(owned.back().get());
            offsets.push_back(256 * (j + 1));
            strides.push_back(16 + 4 * j);
        }
        static const GantryAllocationRecord kStale{};
        for (uint32_t s = 0; s < Tarn::StageBindInfo<true>::kSecondResourceSlots; ++s)
            core->vertexBindings.secondBufferResources[s] = &kStale;
        core->dirtyBits.clear();
        if (k.strides)
            api->setVertexBuffers_offsets_attributeStrides_withRange(buffers.data(), offsets.data(), strides.data(),
                                                                     KLNRange{k.first, k.count});
        else
            api->setVertexBuffers_offsets_withRange(buffers.data(), offsets.data(), KLNRange{k.first, k.count});

        for (uint32_t j = 0; j < k.count; ++j) {
            const uint32_t s = k.first + j;
            SCOPED_TRACE(s);
            const GantryAllocationRecord& r = buffers[j]->_res;
            const uint64_t gpu = r.gpuAddress + offsets[j];
            const uint64_t cpu = reinterpret_cast<uint64_t>(r.cpuAddress) + offsets[j];
            if (s <= 30) {
                EXPECT_EQ(u64(vUser(), kGPUAddress + 8 * s), gpu);
                EXPECT_EQ(u64(vUser(), kCPUAddress + 8 * s), cpu);
                EXPECT_EQ(u32(vUser(), kLength + 4 * s), 4096u * (j + 1));
                EXPECT_EQ(u32(vUser(), kBounds + 8 * s), 4096u * (j + 1));
                EXPECT_EQ(u32(vUser(), kBounds + 8 * s + 4), static_cast<uint32_t>(r.gpuAddress >> 8));
                EXPECT_EQ(u32(vUser(), kStride + 4 * s), k.strides ? 16 + 4 * j : 0u);
            } else {
                EXPECT_EQ(u64(vDriver(), kDriverGPU + 8 * (s - 31)), gpu);
                EXPECT_EQ(u64(vDriver(), kDriverCPU + 8 * (s - 31)), cpu);
            }
            EXPECT_EQ(core->vertexBindings.boundBufferResources[s], &r);
            if (s <= 34) {
                EXPECT_EQ(core->vertexBindings.secondBufferResources[s], nullptr);
            }
            EXPECT_TRUE(core->dirtyBits.stage(0).bufferDirty.test(s));
            EXPECT_TRUE(core->dirtyBits.stage(0).bufferBind.test(s));
        }
        // The slot before the range keeps its secondary resource.
        if (k.first > 0 && k.first - 1 <= 34) {
            EXPECT_EQ(core->vertexBindings.secondBufferResources[k.first - 1], &kStale);
        }
        EXPECT_EQ(core->dirtyBits.drawDirtyBits & 0xC0, 0xC0u);
    }
}

// Binding nil into a user slot keeps the given stride and clears the resource, both addresses, the
// length and the pair.
TEST_F(ClassicSettersTest, NilVertexBufferKeepsTheStride)
{
    Ref<TarnSorrelFamilyBuffer> b = newBuffer(8192);
    api->setVertexBuffer_offset_atIndex(b.get(), 64, 5);
    ASSERT_NE(u64(vUser(), kGPUAddress + 40), 0u);
    api->setVertexBuffer_offset_attributeStride_atIndex(nullptr, 64, 12, 5);
    EXPECT_EQ(u64(vUser(), kGPUAddress + 40), 0u);
    EXPECT_EQ(u64(vUser(), kCPUAddress + 40), 0u);
    EXPECT_EQ(u32(vUser(), kLength + 20), 0u);
    EXPECT_EQ(u64(vUser(), kBounds + 40), 0u);
    EXPECT_EQ(u32(vUser(), kStride + 20), 12u);
    EXPECT_EQ(core->vertexBindings.boundBufferResources[5], nullptr);
}

// The API encoder's range, offset and stride binders reach the binding blocks: each row binds through
// one of them and reads one word of the stage's user table.
TEST_F(ClassicSettersTest, RangeOffsetAndStrideBindersReachTheBindingBlocks)
{
    Ref<TarnSorrelFamilyBuffer> a = newBuffer(8192), b = newBuffer(4096);
    const uint64_t baseA = a->_res.gpuAddress, baseB = b->_res.gpuAddress;
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t* fUser = reinterpret_cast<const uint8_t*>(core->fragmentBindings.userArguments);
    struct Case {
        const char* name;
        std::function<void()> bind;
        const uint8_t* table;
        size_t offset;
        uint64_t want;
        bool wide;  // a 64-bit word, else 32 bits
    };
    const Case cases[] = {
        {"vertex buffer offset: the recorded base plus the new offset",
         [&] {
             api->setVertexBuffer_offset_atIndex(a.get(), 0x40, 4);
             api->setVertexBufferOffset_atIndex(0x80, 4);
         },
         vUser(), kGPUAddress + 8 * 4, baseA + 0x80, true},
        {"vertex buffer offset with a stride",
         [&] {
             api->setVertexBuffer_offset_atIndex(a.get(), 0, 5);
             api->setVertexBufferOffset_attributeStride_atIndex(0x10, 24, 5);
         },
         vUser(), kStride + 4 * 5, 24, false},
        {"vertex bytes with a stride", [&] { api->setVertexBytes_length_attributeStride_atIndex(bytes, 8, 12, 9); }, vUser(),
         kStride + 4 * 9, 12, false},
        {"vertex bytes' length", [&] { api->setVertexBytes_length_attributeStride_atIndex(bytes, 8, 12, 9); }, vUser(),
         kLength + 4 * 9, 8, false},
        {"fragment buffer range, second slot",
         [&] {
             TarnSorrelFamilyBuffer* buffers[2] = {a.get(), b.get()};
             const uint64_t offsets[2] = {0x100, 0x200};
             api->setFragmentBuffers_offsets_withRange(buffers, offsets, KLNRange{6, 2});
         },
         fUser, kGPUAddress + 8 * 7, baseB + 0x200, true},
        {"fragment buffer offset",
         [&] {
             api->setFragmentBuffer_offset_atIndex(b.get(), 0, 3);
             api->setFragmentBufferOffset_atIndex(0x30, 3);
         },
         fUser, kGPUAddress + 8 * 3, baseB + 0x30, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        k.bind();
        EXPECT_EQ(k.wide ? u64(k.table, k.offset) : u32(k.table, k.offset), k.want);
    }
    EXPECT_TRUE(KLNReportedFailures().empty());
}

// Fragment textures count once per binding call, by memory order; nil and vertex textures never count.
TEST_F(ClassicSettersTest, FragmentTexturesCountPerCall)
{
    Ref<TarnSorrelFamilyTexture> t = newTexture();
    ASSERT_TRUE(t);
    const bool order0 = t->impl()->memoryOrder() == 0;
    struct Step {
        const char* name;
        bool fragment, nil;
        uint32_t total;  // textures counted after the step
    };
    const Step steps[] = {
        {"fragment texture", true, false, 1},
        {"same texture again", true, false, 2},
        {"nil fragment texture", true, true, 2},
        {"vertex texture", false, false, 2},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        TarnSorrelFamilyTexture* tex = s.nil ? nullptr : t.get();
        if (s.fragment) api->setFragmentTexture_atIndex(tex, 3);
        else api->setVertexTextures_withRange(&tex, KLNRange{3, 1});
        EXPECT_EQ(core->boundFragmentTexturesOrder0, order0 ? s.total : 0u);
        EXPECT_EQ(core->boundFragmentTexturesOther, order0 ? 0u : s.total);
    }
}

// Amplification copies the first 8 x n bytes of the mappings (the default ones without mappings) into
// the vertex inline pool and binds the copy at vertex driver slot 58; the view count goes into the
// vertex driver table and the pending default amplification is no longer pending.
TEST_F(ClassicSettersTest, AmplificationCopiesTheMappings)
{
    const KLNVertexAmplificationViewMapping given[3] = {{1, 2}, {3, 4}, {5, 6}};
    struct Case {
        const char* name;
        uint32_t count;
        const KLNVertexAmplificationViewMapping* mappings;
        std::vector<uint32_t> words;  // the copy, as u32 words
    };
    const Case cases[] = {
        {"two views, default mappings", 2, nullptr, {0, 0, 0, 0}},
        {"three given views", 3, given, {1, 2, 3, 4, 5, 6}},
        {"one given view", 1, given, {1, 2}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        core->dirtyBits.clear();
        core->secondDirtyBits = 5;
        ASSERT_TRUE(core->setVertexAmplificationCount(k.count, k.mappings));
        const uint64_t gpu = u64(vDriver(), kDriverGPU + 8 * (58 - 31));
        EXPECT_EQ(gpu % 16, 0u);
        const uint8_t* copy = inlinePoolBytes(gpu);
        ASSERT_NE(copy, nullptr);
        for (size_t i = 0; i < k.words.size(); ++i) EXPECT_EQ(u32(copy, 4 * i), k.words[i]) << i;
        EXPECT_EQ(u32(vDriver(), kViewCount), k.count);
        EXPECT_EQ(core->rasterState.amplificationCount, k.count);
        EXPECT_TRUE(core->dirtyBits.stage(0).bufferDirty.test(58));
        EXPECT_EQ(core->dirtyBits.stage(0).flags & 0x80, 0x80u);
        EXPECT_EQ(core->dirtyBits.drawDirtyBits & 0x40, 0x40u);
        EXPECT_EQ(core->secondDirtyBits, 1u);
    }
}

// Counts of 0, above 8 and beyond 32 bits would copy past the 8 stored mappings: refused and reported,
// with nothing changed.
TEST_F(ClassicSettersTest, AmplificationCountOutsideOneToEightIsRefused)
{
    const KLNVertexAmplificationViewMapping given[2] = {{7, 8}, {9, 10}};
    ASSERT_TRUE(core->setVertexAmplificationCount(2, given));
    const uint64_t slot = u64(vDriver(), kDriverGPU + 8 * (58 - 31));
    const uint64_t counts[] = {0, 9, 16, 32, uint64_t{1} << 32};
    for (uint64_t n : counts) {
        SCOPED_TRACE(n);
        KLNClearReportedFailures();
        core->dirtyBits.clear();
        api->setVertexAmplificationCount_viewMappings(n, nullptr);
        EXPECT_EQ(KLNReportedFailures().size(), 1u);
        EXPECT_EQ(core->rasterState.amplificationCount, 2u);
        EXPECT_EQ(u32(vDriver(), kViewCount), 2u);
        EXPECT_EQ(u64(vDriver(), kDriverGPU + 8 * (58 - 31)), slot);
        EXPECT_EQ(core->viewMappings[1].viewportArrayIndexOffset, 9u);
        EXPECT_EQ(core->dirtyBits.drawDirtyBits, 0u);
    }
}

// A copy the vertex inline pool cannot hold, even in a fresh buffer, is not written: the kick is voided
// and the mappings, the count and slot 58 stay as they were.
TEST_F(ClassicSettersTest, AmplificationWithoutRoomChangesNothing)
{
    const KLNVertexAmplificationViewMapping given[2] = {{7, 8}, {9, 10}};
    ASSERT_TRUE(core->setVertexAmplificationCount(2, given));
    const uint64_t slot = u64(vDriver(), kDriverGPU + 8 * (58 - 31));
    auto& pool = core->dataBufferAllocator.state(Tarn::kPoolVertexInline);
    ASSERT_NE(pool.position, nullptr);
    pool.position = pool.limit - 1;
    uint8_t* const limit = pool.limit;
    GantryResourceFailNextCreationsForTesting(1000);
    const KLNVertexAmplificationViewMapping other[4] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}};
    EXPECT_FALSE(core->setVertexAmplificationCount(4, other));
    GantryResourceFailNextCreationsForTesting(0);
    EXPECT_TRUE(core->kickVoided());
    EXPECT_EQ(pool.position, limit - 1);
    EXPECT_EQ(core->rasterState.amplificationCount, 2u);
    EXPECT_EQ(u32(vDriver(), kViewCount), 2u);
    EXPECT_EQ(u64(vDriver(), kDriverGPU + 8 * (58 - 31)), slot);
    EXPECT_EQ(core->viewMappings[0].viewportArrayIndexOffset, 7u);
}

// Memory barriers: vertex to vertex appends one barrier word and counts it; a barrier after fragment
// work restarts the pass (reason 16) when the device honours render memory barriers, else nothing;
// vertex to fragment and stage masks without render stages write nothing.
TEST_F(ClassicSettersTest, MemoryBarriersByStages)
{
    enum Call { kStages, kTexture, kScopeRenderTargets, kResources };
    struct Case {
        const char* name;
        Call call;
        uint64_t after, before;
        int supported;
        uint32_t barrierWords;
        bool restarts;
    };
    const Case cases[] = {
        {"vertex to vertex", kStages, 1, 1, 0, 1, false},
        {"object to mesh", kResources, 8, 16, 1, 1, false},
        {"vertex to fragment", kStages, 1, 2, 1, 0, false},
        {"no render stage after", kStages, 0x20, 1, 1, 0, false},
        {"texture barrier without render memory barriers", kTexture, 0, 0, 0, 0, false},
        {"texture barrier with render memory barriers", kTexture, 0, 0, 1, 0, true},
        {"render-target scope with render memory barriers", kScopeRenderTargets, 1, 1, 1, 0, true},
        {"vertex and fragment after, vertex before, without support", kStages, 3, 1, 0, 0, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        RenderContextA::renderMemoryBarrierForTesting = k.supported;
        std::vector<uint64_t> reasons;
        api->addSplitHandler([&](TarnSorrelFamilyRenderContext*, uint64_t r) { reasons.push_back(r); });
        const uint32_t barriers = core->vertexBarrierCount;
        const uint8_t* before = core->dataBufferAllocator.getPointer<uint8_t>(Tarn::kPoolVDM);
        switch (k.call) {
            case kStages: api->memoryBarrierWithScope_afterStages_beforeStages(1, k.after, k.before); break;
            case kTexture: api->textureBarrier(); break;
            case kScopeRenderTargets: api->memoryBarrierWithScope_afterStages_beforeStages(4, k.after, k.before); break;
            case kResources: api->memoryBarrierWithResources_count_afterStages_beforeStages(nullptr, 0, k.after, k.before); break;
        }
        const uint8_t* after = core->dataBufferAllocator.getPointer<uint8_t>(Tarn::kPoolVDM);
        if (!k.restarts) {
            EXPECT_EQ(core->vertexBarrierCount, barriers + k.barrierWords);
        }
        if (k.barrierWords) {
            EXPECT_EQ(after, before + 4);
            EXPECT_EQ(u32(after - 4, 0), kBarrierWord);
        } else if (!k.restarts) {
            EXPECT_EQ(after, before);
        }
        EXPECT_EQ(reasons, k.restarts ? std::vector<uint64_t>{Tarn::kSplitReasonMemoryBarrier} : std::vector<uint64_t>{});
        core->splitHandlers.clear();
    }
}

// The fixed-function setters of the API face, each with the raw word it changes: the depth-bounds enable
// (bit 24 of the common fragment control word), the viewport transform off (bit 6 of the PPP control
// word, 0x480 at the start) and the provoking vertex (bits 7-8: mode 1 is code 2, field 3); line width 4
// and point size 2.5 reach the face words' width code at the next draw: (4 x 16 - 1) << 8 and, with
// triangles drawn as points, (2.5 x 16 - 1) << 8.
TEST_F(ClassicSettersTest, FixedFunctionSettersOfTheApiFace)
{
    auto emit = [&] {
        core->encodeAndEmitRenderState(nullptr, nullptr, core->vertexBindings.userArguments,
                                       core->fragmentBindings.userArguments, core->dirtyBits, false);
    };
    emit();
    core->dirtyBits.clear();
    api->setDepthTestMinBound_maxBound(0.25f, 0.75f);
    EXPECT_EQ(core->clipState.frgCommonCtl, 0x01040200u);
    EXPECT_TRUE(core->dirtyBits.drawDirtyBits & (uint64_t{1} << 47));
    EXPECT_EQ(core->loadFlagWord & 1u, 1u);

    api->setViewportTransformEnabled(false);
    EXPECT_EQ(core->rasterState.words.pppCtrl, 0x000004C0u);
    api->setProvokingVertexMode(1);
    EXPECT_EQ(core->rasterState.words.pppCtrl, 0x000005C0u);
    EXPECT_TRUE(core->dirtyBits.drawDirtyBits & (uint64_t{1} << 49));

    api->setLineWidth(4.0f);
    EXPECT_TRUE(core->dirtyBits.drawDirtyBits & (uint64_t{1} << 44));
    emit();
    EXPECT_EQ(core->rasterState.words.frgFaceCtl[0] & 0x0003FF00u, 0x3Fu << 8);
    api->setTriangleFillMode(2);
    api->setPointSize(2.5f);
    emit();
    EXPECT_EQ(core->rasterState.words.frgFaceCtl[1] & 0x0003FF00u, 0x27u << 8);
    EXPECT_TRUE(KLNReportedFailures().empty());
}

// The render pass descriptor's alternate depth-range mode reaches the framebuffer: a viewport of depth
// (0.25, 0.75) then keeps (2 x 0.25 - 0.75, 0.75) = (-0.25, 0.75).
TEST_F(ClassicSettersTest, AlternateDepthRangeModeOfThePassDescriptor)
{
    for (bool alternate : {false, true}) {
        SCOPED_TRACE(alternate);
        encoderRef->endEncoding();
        pass._descriptorPrivate()->alternateDepthRangeMode = alternate;
        encoderRef = cb->renderCommandEncoderWithDescriptor(&pass);
        ASSERT_TRUE(encoderRef);
        api = static_cast<TarnSorrelFamilyRenderContext*>(encoderRef.get());
        rc = api->_impl.get();
        ASSERT_NE(rc, nullptr);
        EXPECT_EQ(rc->framebuffer->alternateDepthRangeMode(), alternate);
        api->setViewport({0, 0, 8, 8, 0.25, 0.75});
        const Tarn::ClipDepthRange r = rc->clipRectContext.depthRange(0);
        uint32_t bits[2];
        std::memcpy(&bits[0], &r.min, 4);
        std::memcpy(&bits[1], &r.max, 4);
        EXPECT_EQ(bits[0], alternate ? 0xBE800000u : 0x3E800000u);
        EXPECT_EQ(bits[1], 0x3F400000u);
    }
}

// The mesh buffer setter as a pass's first object or mesh call makes the geometry context and binds the
// slot; once the context exists it binds there directly. Slot 3's address word (the first word of the
// user table, 8 bytes a slot) and record after each call.
TEST_F(ClassicSettersTest, AMeshBufferBoundBeforeTheGeometryContextExistsReachesItsSlot)
{
    Ref<TarnSorrelFamilyBuffer> b = newBuffer(8192);
    const uint64_t x = b->_res.gpuAddress;
    ASSERT_FALSE(core->geometryContext.exists());
    for (uint64_t offset : {0x40u, 0x80u}) {
        SCOPED_TRACE(offset);
        api->setMeshBuffer_offset_atIndex(b.get(), offset, 3);
        ASSERT_TRUE(core->geometryContext.exists());
        const auto& mesh = core->geometryContext.get()->meshBindings;
        uint64_t word = 0;
        std::memcpy(&word, reinterpret_cast<const uint8_t*>(mesh.userArguments) + 8 * 3, 8);
        EXPECT_EQ(word, x + offset);
        EXPECT_EQ(mesh.boundBufferResources[3], &b->_res);
    }
}

// The single-slot buffer and texture entry points with an index past the table: reported, nothing
// changed, also for an index that is a table slot in its low 32 bits (2^32 + 3 names no slot 3).
TEST_F(ClassicSettersTest, ASingleSlotIndexPastTheTableIsReportedAndBindsNoSlot)
{
    Ref<TarnSorrelFamilyBuffer> b = newBuffer(8192);
    Ref<TarnSorrelFamilyTexture> t = newTexture();
    // The mesh stage's block exists before the calls (its setter then takes its own path).
    api->setMeshBuffer_offset_atIndex(b.get(), 0x40, 5);
    const auto& mesh = core->geometryContext.get()->meshBindings;
    const uint64_t wrapped = (uint64_t{1} << 32) + 3;
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* message;
    };
    const Case cases[] = {
        {"vertex buffer 70", [&] { api->setVertexBuffer_offset_atIndex(b.get(), 0x40, 70); },
         "buffer index 70 is outside the 70 buffer slots"},
        {"vertex buffer 2^32 + 3", [&] { api->setVertexBuffer_offset_atIndex(b.get(), 0x40, wrapped); },
         "buffer index 4294967295 is outside the 70 buffer slots"},
        {"fragment texture 128", [&] { api->setFragmentTexture_atIndex(t.get(), 128); },
         "texture index 128 is outside the 128 texture slots"},
        {"fragment texture 2^32 + 3", [&] { api->setFragmentTexture_atIndex(t.get(), wrapped); },
         "texture index 4294967295 is outside the 128 texture slots"},
        {"mesh buffer 70", [&] { api->setMeshBuffer_offset_atIndex(b.get(), 0x40, 70); },
         "buffer index 70 is outside the 70 buffer slots"},
        {"mesh buffer 2^32 + 3", [&] { api->setMeshBuffer_offset_atIndex(b.get(), 0x40, wrapped); },
         "buffer index 4294967295 is outside the 70 buffer slots"},
    };
    const uint8_t* fUser = reinterpret_cast<const uint8_t*>(core->fragmentBindings.userArguments);
    const uint8_t* mUser = reinterpret_cast<const uint8_t*>(mesh.userArguments);
    const size_t kTable = sizeof(Tarn::HAL300::FixedLayoutUserArgumentTable);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core->dirtyBits.clear();
        const std::vector<uint8_t> v(vUser(), vUser() + kTable), f(fUser, fUser + kTable), m(mUser, mUser + kTable);
        KLNClearReportedFailures();
        c.call();
        EXPECT_EQ(reportedMessages(), std::vector<std::string>{c.message});
        EXPECT_EQ(std::memcmp(v.data(), vUser(), kTable), 0);
        EXPECT_EQ(std::memcmp(f.data(), fUser, kTable), 0);
        EXPECT_EQ(std::memcmp(m.data(), mUser, kTable), 0);
        // Slot 3's address word stays 0 in each table (nothing bound it).
        uint64_t word = 1;
        std::memcpy(&word, vUser() + kGPUAddress + 8 * 3, 8);
        EXPECT_EQ(word, 0u);
        std::memcpy(&word, mUser + kGPUAddress + 8 * 3, 8);
        EXPECT_EQ(word, 0u);
        EXPECT_EQ(core->fragmentBindings.boundTextureResources[3][0], nullptr);
        EXPECT_EQ(core->dirtyBits.drawDirtyBits, 0u);
        EXPECT_EQ(core->dirtyBits.markedStages, 0u);
    }
    KLNClearReportedFailures();
}

}  // namespace
}  // namespace TarnTest
