// Render splits: the old kick ends and a new kick of the pass begins; the reasons handed to the split
// handlers (the caller's and those of full tables and a full Gantry list), full device-wide tables
// starting over, the bytes the old kick carries, the vertex inline pool's buffer in both kicks' lists,
// the trace event and the dirty word the next draw starts from.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "device/tarn_device.h"
#include "device/tarn_device_tables.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/gantry/command_buffer_segments.h"
#include "platform/gantry/trace.h"
#include "programs/variants/fragment_program_variant.h"
#include "programs/variants/vertex_program_variant.h"
#include "programs/variants/vs_state_words.h"
#include "render/render_context.h"
#include "render/tarn_render_pipeline.h"
#include "tests/submission/submission_fixture.h"

namespace TarnTest {
namespace {

using R = DockyardRenderCommandLayout;

class RenderSplitTest : public SubmissionTest {
protected:
    void TearDown() override
    {
        encoder = nullptr;
        cb = nullptr;
        GantrySetDeviceTracingForTesting(false);
        GantryClearTraceEventsForTesting();
        SubmissionTest::TearDown();
    }
    // Opens a 64 x 32 pass on a new command buffer and records every split handler call.
    Tarn::HAL300::RenderContextA* open()
    {
        cb = newCommandBuffer();
        KLNRenderPassDescriptor d;
        d.renderTargetWidth = 64;
        d.renderTargetHeight = 32;
        encoder = cb->renderCommandEncoderWithDescriptor(&d);
        EXPECT_TRUE(encoder);
        if (!encoder) return nullptr;
        api()->addSplitHandler([this](TarnSorrelFamilyRenderContext* e, uint64_t reasons) {
            EXPECT_EQ(e, api());
            calls.push_back({"handler", reasons});
        });
        return api()->_impl.get();
    }
    TarnSorrelFamilyRenderContext* api() { return static_cast<TarnSorrelFamilyRenderContext*>(encoder.get()); }
    // The render kicks the kernel kept, in order.
    std::vector<std::span<const uint8_t>> renderKicks(const DockyardSubmission& s)
    {
        std::vector<std::span<const uint8_t>> out;
        for (std::span<const uint8_t> r : recordsOfType(s, kDockyardRecordDriverCommand))
            if (sysRecordGet(r, R::kind).value_or(0) == kDockyardKickRender) out.push_back(r);
        return out;
    }
    // The flags a Gantry list (the current kick's by default) holds for a pool's current buffer.
    static uint32_t poolBufferFlags(Tarn::HAL300::RenderContextA* c, uint32_t pool, const GantryResourceList* list = nullptr)
    {
        const GantryKilnResource* buffer = c->storage->poolBuffers[pool].resource;
        if (!buffer) return 0;
        for (const GantryResourceListEntry& e : (list ? list : c->resourceList)->entries)
            if (e.record && e.record->kernelId == buffer->_res.kernelId) return e.flags;
        return 0;
    }

    struct Call {
        std::string name;
        uint64_t reasons;
        friend bool operator==(const Call&, const Call&) = default;
    };
    Ref<TarnSorrelFamilyCommandBuffer> cb;
    Ref<KLNRenderCommandEncoder> encoder;
    std::vector<Call> calls;
};

TEST_F(RenderSplitTest, InsertSplitEndsTheKickAndBeginsAContinuingOne)
{
    Tarn::HAL300::RenderContextA* c = open();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->splitCount, 1u);
    api()->insertSplit();
    EXPECT_TRUE(c->passRestarted);
    EXPECT_FALSE(c->splitInProgress);
    EXPECT_EQ(c->splitCount, 2u);
    EXPECT_FALSE(c->kickIsFresh());
    EXPECT_NE(c->renderCommand, nullptr);
    // Nothing of the pass is full: only the application's reason.
    EXPECT_EQ(calls, (std::vector<Call>{{"handler", 8}}));
    api()->insertSplit();
    EXPECT_EQ(c->splitCount, 3u);
    encoder->endEncoding();
    const DockyardSubmission s = commitAndTake(cb.get());
    EXPECT_EQ(renderKicks(s).size(), 3u);
}

TEST_F(RenderSplitTest, HandlersRunNewestFirstWithTheReasons)
{
    Tarn::HAL300::RenderContextA* c = open();
    ASSERT_TRUE(c);
    api()->addSplitHandler([this](TarnSorrelFamilyRenderContext*, uint64_t r) { calls.push_back({"A", r}); });
    api()->addSplitHandler([this](TarnSorrelFamilyRenderContext*, uint64_t r) { calls.push_back({"B", r}); });
    api()->insertSplit();
    // A memory barrier's reason from a caller comes through as given.
    c->restartRenderPass(c->dirtyBits.drawDirtyBits, Tarn::kSplitReasonMemoryBarrier, false);
    EXPECT_EQ(calls, (std::vector<Call>{{"B", 8}, {"A", 8}, {"handler", 8}, {"B", 0x10}, {"A", 0x10}, {"handler", 0x10}}));
    encoder->endEncoding();
}

// Per-encoder tables and the Gantry list: the split adds the reason of whatever is full, also when the
// caller gives none.
TEST_F(RenderSplitTest, FullPerEncoderTablesAndListAddTheirReasons)
{
    enum Fill { kScissorRoom, kScissorRecords, kDepthBiasRoom, kDepthBiasRecords, kList };
    struct Case {
        const char* name;
        Fill fill;
        uint64_t amount;  // bytes left, records placed, or list entries below capacity
        uint64_t reasons;
    } cases[] = {
        {"pool 8 with 15 bytes left", kScissorRoom, 15, 2},
        {"pool 8 with 16 bytes left", kScissorRoom, 16, 0},
        {"65,535 scissor records", kScissorRecords, 65535, 2},
        {"65,534 scissor records", kScissorRecords, 65534, 0},
        {"pool 7 with 11 bytes left", kDepthBiasRoom, 11, 4},
        {"pool 7 with 12 bytes left", kDepthBiasRoom, 12, 0},
        {"65,535 depth-bias records", kDepthBiasRecords, 65535, 4},
        {"65,534 depth-bias records", kDepthBiasRecords, 65534, 0},
        {"Gantry list at its capacity", kList, 0, 1},
        {"Gantry list one below its capacity", kList, 1, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        calls.clear();
        Tarn::HAL300::RenderContextA* c = open();
        ASSERT_TRUE(c);
        ASSERT_EQ(c->clipState.deviceScissorTable, nullptr);
        ASSERT_EQ(c->rasterServices.deviceDepthBiasTable, nullptr);
        auto leave = [&](uint32_t pool, uint64_t left) {
            (void)c->dataBufferAllocator.getBasePointer<uint8_t>(pool);
            auto& st = c->dataBufferAllocator.state(pool);
            ASSERT_TRUE(st.limit);
            const uint64_t room = static_cast<uint64_t>(st.limit - st.position);
            ASSERT_GT(room, left);
            ASSERT_TRUE(c->dataBufferAllocator.allocate(pool, room - left, 1));
        };
        switch (k.fill) {
        case kScissorRoom: leave(Tarn::kPoolScissor, k.amount); break;
        case kScissorRecords: c->clipState.passScissorRecordBytes = k.amount * 16; break;
        case kDepthBiasRoom: leave(Tarn::kPoolDepthBias, k.amount); break;
        case kDepthBiasRecords: c->rasterServices.passDepthBiasRecords = static_cast<uint32_t>(k.amount); break;
        case kList:
            // Pool 7 gets its first buffer (an entry of the list) before the list is measured.
            (void)c->dataBufferAllocator.getBasePointer<uint8_t>(Tarn::kPoolDepthBias);
            c->resourceList->capacity = c->resourceList->entries.size() + k.amount;
            break;
        }
        c->restartRenderPass(c->dirtyBits.drawDirtyBits, 0, true);
        EXPECT_EQ(calls, (std::vector<Call>{{"handler", k.reasons}}));
        c->resourceList->capacity = GantryResourceList::kDefaultCapacity;
        encoder->endEncoding();
        cb->commit();
    }
}

// Device-wide tables: full above 65,534 entries, then reset by the split.
TEST_F(RenderSplitTest, FullDeviceWideTablesAreReset)
{
    struct Case {
        const char* name;
        bool scissor;
        uint32_t entries;
        uint64_t reasons;
        uint32_t entriesAfter;
    } cases[] = {
        // The new kick places its default scissor record into the device table.
        {"scissor table, 65,535 records", true, 65535, 8 | 2, 1},
        {"scissor table, 65,534 records", true, 65534, 8, 65535},
        {"depth-bias table, 65,535 triples", false, 65535, 8 | 4, 0},
        {"depth-bias table, 65,534 triples", false, 65534, 8, 65534},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        calls.clear();
        core->_deviceScissorTableSwitch = k.scissor;
        core->_deviceDepthBiasTableSwitch = !k.scissor;
        core->createConnectionDependentMembers();
        Tarn::HAL300::RenderContextA* c = open();
        ASSERT_TRUE(c);
        uint32_t after = 0;
        if (k.scissor) {
            Tarn::ScissorTable* table = core->_scissorTable.get();
            ASSERT_EQ(c->clipState.deviceScissorTable, table);
            table->resetScissorBuffer();
            const Tarn::DeviceTableRef ref = table->getScissorBuffer(nullptr, nullptr);
            // Sets of 16 records, then one set for the rest; each set differs in its first record.
            for (uint32_t placed = 0, i = 0; placed < k.entries; ++i) {
                Tarn::scissorMapInfo key;
                key.count = std::min<uint32_t>(16, k.entries - placed);
                key.records[0].set(Tarn::ScissorRecordLayout::x1, i + 1);
                ASSERT_TRUE(table->findOrCreateScissorIndex(key, ref).found);
                placed += key.count;
            }
            ASSERT_EQ(table->entryCount(), k.entries);
            api()->insertSplit();
            after = table->entryCount();
        } else {
            Tarn::DepthBiasTable* table = core->_depthBiasTable.get();
            ASSERT_EQ(c->rasterServices.deviceDepthBiasTable, table);
            table->resetDepthBiasBuffer();
            const Tarn::DeviceTableRef ref = table->getDepthBiasBuffer(nullptr, nullptr);
            for (uint32_t i = 0; i < k.entries; ++i)
                ASSERT_TRUE(table->findOrCreateDepthBiasIndex({float(i), 0, 0}, ref).found);
            ASSERT_EQ(table->entryCount(), k.entries);
            api()->insertSplit();
            after = table->entryCount();
        }
        EXPECT_EQ(calls, (std::vector<Call>{{"handler", k.reasons}}));
        EXPECT_EQ(after, k.entriesAfter);
        encoder->endEncoding();
        cb->commit();
    }
}

// The device-wide table is shared: another command buffer's thread fills it while this encoder splits
// and reads its count. The encoder belongs to this thread; the table locks itself.
TEST_F(RenderSplitTest, SplitsReadTheSharedTableWhileAnotherThreadFillsIt)
{
    core->_deviceScissorTableSwitch = true;
    core->createConnectionDependentMembers();
    Tarn::HAL300::RenderContextA* c = open();
    ASSERT_TRUE(c);
    Tarn::ScissorTable* table = core->_scissorTable.get();
    ASSERT_EQ(c->clipState.deviceScissorTable, table);
    const Tarn::DeviceTableRef ref = table->getScissorBuffer(nullptr, nullptr);
    const uint32_t base = table->entryCount();
    constexpr uint32_t kSets = 400, kPerSet = 4;
    std::thread filler([&] {
        for (uint32_t i = 0; i < kSets; ++i) {
            Tarn::scissorMapInfo key;
            key.count = kPerSet;
            key.records[0].set(Tarn::ScissorRecordLayout::y1, i + 1);
            key.records[0].set(Tarn::ScissorRecordLayout::x0, 0x7777);
            table->findOrCreateScissorIndex(key, ref);
        }
    });
    for (int i = 0; i < 50; ++i) api()->insertSplit();
    filler.join();
    // Far from full: no split reset the table, and every set the other thread made is in it.
    EXPECT_EQ(table->entryCount(), base + kSets * kPerSet);
    EXPECT_EQ(calls, std::vector<Call>(50, Call{"handler", 8}));
    encoder->endEncoding();
}

TEST_F(RenderSplitTest, OldKickCarriesItsWordsIntoTheFragmentRegisterBlock)
{
    Tarn::HAL300::RenderContextA* c = open();
    ASSERT_TRUE(c);
    // A byte pattern over render offsets 0x6f8 to 0x7a7 (record offsets 1984 to 2159).
    auto pattern = [](uint32_t renderOffset) { return static_cast<uint8_t>((renderOffset * 7) ^ 0x5a); };
    uint8_t* part = c->renderCommand->bytes().data() + 200;
    for (uint32_t o = 0x6f8; o < 0x7a8; ++o) part[o] = pattern(o);
    c->renderCommand->set(R::needsResolveCommand, 1);
    api()->insertSplit();
    encoder->endEncoding();
    const DockyardSubmission s = commitAndTake(cb.get());
    const std::vector<std::span<const uint8_t>> kicks = renderKicks(s);
    ASSERT_EQ(kicks.size(), 2u);
    const std::span<const uint8_t> old = kicks[0];
    struct Case {
        uint32_t to, from, bytes;
    } cases[] = {{0x380, 0x6f8, 48}, {0x310, 0x768, 64}, {0x2d0, 0x728, 64}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.to);
        for (uint32_t i = 0; i < k.bytes; ++i) {
            // The pass end then gives the second end-of-tile pair (0x3a0-0x3af) the end-of-tile pair's
            // words (0x390-0x39f): the pass clears no attachment to black through the second end of tile.
            const uint32_t from = k.to == 0x380 && i >= 32 ? k.from + i - 16 : k.from + i;
            ASSERT_EQ(old[200 + k.to + i], pattern(from)) << i;
        }
    }
    // The bytes just outside the copied ranges stay as the kick wrote them (zero).
    EXPECT_EQ(old[200 + 0x2cf], 0);
    EXPECT_EQ(old[200 + 0x350], 0);
    EXPECT_EQ(old[200 + 0x37f], 0);
    EXPECT_EQ(old[2209], 0);  // render offset 0x7d9
}

TEST_F(RenderSplitTest, VertexInlinePoolBufferEntersBothKicksLists)
{
    Tarn::HAL300::RenderContextA* c = open();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->storage->poolBuffers[Tarn::kPoolVertexInline].resource);
    const uint32_t before = poolBufferFlags(c, Tarn::kPoolVertexInline);
    EXPECT_EQ(before, 1u);  // the pool's own entry
    const GantryKilnResource* buffer = c->storage->poolBuffers[Tarn::kPoolVertexInline].resource;
    api()->insertSplit();
    // Each kick has its list: the old kick's holds usage 15, the new kick's 5.
    EXPECT_EQ(c->storage->poolBuffers[Tarn::kPoolVertexInline].resource, buffer);
    const std::optional<GantryCommandBufferSegment> old = GantryKilnCommandBufferStorageSegmentAt(c->storage, 0);
    ASSERT_TRUE(old);
    EXPECT_EQ(poolBufferFlags(c, Tarn::kPoolVertexInline, old->resourceList), 15u);
    EXPECT_EQ(poolBufferFlags(c, Tarn::kPoolVertexInline), 5u);
    encoder->endEncoding();
}

// A pass split because the kick's Gantry list is full goes on in a kick with a fresh list: the new kick
// is not voided, and the old kick's list keeps its entries.
TEST_F(RenderSplitTest, ASplitForAFullListGivesTheNewKickAFreshList)
{
    Tarn::HAL300::RenderContextA* c = open();
    ASSERT_TRUE(c);
    // The first kick's list fills up with resources used in it.
    std::vector<Ref<TarnSorrelFamilyBuffer>> used;
    for (int i = 0; i < 4; ++i) {
        used.push_back(newBuffer());
        encoder->useResource_usage(used.back().get(), KLNResourceUsageRead);
    }
    const size_t oldEntries = c->resourceList->entries.size();
    c->resourceList->capacity = oldEntries;
    api()->insertSplit();
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_LT(c->resourceList->entries.size(), c->resourceList->capacity);
    ASSERT_EQ(GantryKilnCommandBufferStorageSegmentCount(c->storage), 2u);
    const std::optional<GantryCommandBufferSegment> first = GantryKilnCommandBufferStorageSegmentAt(c->storage, 0);
    ASSERT_TRUE(first);
    EXPECT_NE(first->resourceList, c->resourceList);
    EXPECT_GE(first->resourceList->entries.size(), oldEntries);
    encoder->endEncoding();
    c = nullptr;
    const DockyardSubmission s = commitAndTake(cb.get());
    const std::vector<std::span<const uint8_t>> kicks = renderKicks(s);
    ASSERT_EQ(kicks.size(), 2u);
    EXPECT_EQ(sysRecordGet(kicks[1], DockyardDriverCommandLayout::skip).value_or(1), 0u) << "the new kick was voided";
}

TEST_F(RenderSplitTest, SplitIsTracedWithTheReasons)
{
    GantrySetDeviceTracingForTesting(true);
    GantryClearTraceEventsForTesting();
    Tarn::HAL300::RenderContextA* c = open();
    ASSERT_TRUE(c);
    GantryClearTraceEventsForTesting();
    c->restartRenderPass(c->dirtyBits.drawDirtyBits, 0x18, true);
    bool seen = false;
    for (const GantryTraceEventRecord& e : GantryRecordedTraceEventsForTesting()) {
        if (e.kind != 0 || e.eventClass != 0x80 || e.code != 2) continue;
        seen = true;
        EXPECT_EQ(e.words[0], c->commandBufferTraceId);
        EXPECT_EQ(e.words[1], c->encoderTraceId);
        EXPECT_EQ(e.words[2], 0x18u);
        EXPECT_EQ(e.words[3], 0u);
    }
    EXPECT_TRUE(seen);
    encoder->endEncoding();
}

TEST_F(RenderSplitTest, NewPassDirtyWordBeforeTheFirstDraw)
{
    Tarn::HAL300::RenderContextA* c = open();
    ASSERT_TRUE(c);
    // A new pass re-emits bit 2 and bits 44, 46, 48-52, 54 (0x5f500000000004); its first kick adds
    // the default scissor (bit 45) and both stages' argument tables (bits 6, 36).
    EXPECT_EQ(c->dirtyBits.drawDirtyBits, 0x5f701000000044ull);
    encoder->endEncoding();
}

TEST_F(RenderSplitTest, SplitRewritesTheDirtyWordAndTheVisibilityResidency)
{
    Tarn::HAL300::RenderContextA* c = open();
    ASSERT_TRUE(c);
    uint64_t working = 0;
    c->restartRenderPass(working, 0, true);
    // 0xfffff0701c0701fe without a fragment variant (bit 1) and without a geometry context (bits 4, 5).
    EXPECT_EQ(working, 0xfffff0701c0701ccull);
    api()->insertSplit();
    EXPECT_EQ(c->dirtyBits.drawDirtyBits, 0xfffff0701c0701ccull);

    // Visibility residency that is due is taken care of by the split; one that is not stays pending.
    c->visibilityUsed = false;
    c->secondDirtyBits = 2 | 5;
    api()->insertSplit();
    EXPECT_EQ(c->secondDirtyBits, 7u);
    c->visibilityUsed = true;
    api()->insertSplit();
    EXPECT_EQ(c->secondDirtyBits, 5u);
    encoder->endEncoding();
}

// The bound pipeline comes back into the new kick's list: the allocations its vertex and fragment
// residency masks name (usage 0x80), the buffers its programs use (1, or 3 when written), its spill
// needs, and the depth bounce buffer (0x0c). The state is set directly, so that nothing but the split
// adds it.
TEST_F(RenderSplitTest, NewKickBindsThePipelineAgain)
{
    Tarn::HAL300::RenderContextA* c = open();
    ASSERT_TRUE(c);
    std::vector<std::vector<uint8_t>> images;
    std::vector<std::unique_ptr<TKCDeserializedReply>> replies;
    auto reply = [&]() -> const TKCDeserializedReply& {
        TKCCannedProgram p;
        p.code = std::vector<uint8_t>(64, 3);
        images.push_back(TarnCompilerCoreService::buildReplyImage(p, "f", {}, {}));
        replies.push_back(std::make_unique<TKCDeserializedReply>());
        EXPECT_TRUE(replies.back()->deserialize(images.back().data(), images.back().size()));
        return *replies.back();
    };
    const TKCDeserializedReply& vr = reply();
    Tarn::HAL300::VertexProgramVariant vertex(*core, vr, "v", Tarn::ProgramBindingRemap(vr, 2, false), nullptr,
                                              Tarn::VsStateConfigGen3(vr), false, nullptr, false);
    const TKCDeserializedReply& fr = reply();
    Tarn::HAL300::FragmentProgramVariant fragment(*core, fr, "f", Tarn::ProgramBindingRemap(fr, 2, false),
                                                  Tarn::FragmentProgramKey(), nullptr, nullptr);

    // Buffers of their own allocations (small ones share one).
    constexpr uint64_t kOwn = 1 << 20;
    Ref<TarnSorrelFamilyBuffer> resources[3] = {newBuffer(kOwn), newBuffer(kOwn), newBuffer(kOwn)};
    Ref<TarnSorrelFamilyBuffer> read = newBuffer(kOwn), written = newBuffer(kOwn), bounce = newBuffer(kOwn);
    Tarn::RenderPipeline pipeline;
    pipeline.vertex_variant = &vertex;
    pipeline.fragment_variant = &fragment;
    for (uint32_t i = 0; i < 3; ++i) pipeline.resource_info[i] = Tarn::RenderPipelineResource::of(resources[i].get());
    pipeline.resource_count = 3;
    pipeline.vertexResidencyMask = 0b001;
    pipeline.fragmentResidencyMask = 0b010;
    pipeline.objectResidencyMask = 0b100;  // no object stage
    pipeline.vertexSpillParams = {7, 5, 4, 3, 2, 0, 0, 1000};
    pipeline.fragmentSpillParams = {5000, 0, 0, 0, 9, 11};
    c->renderPipeline = &pipeline;
    c->vertexVariant = &vertex;
    c->fragmentVariant = &fragment;
    c->vertexBindings.setVertexBuffer_offset_atIndex(read.get(), 0, 2);
    c->vertexBindings.setVertexBuffer_offset_atIndex(written.get(), 0, 3);
    c->vertexStageFigures.usedBuffers.set(2);
    c->vertexStageFigures.usedBuffers.set(3);
    c->vertexStageFigures.writtenBuffers.set(3);
    c->depthBounceBuffer = Ref<TarnBuffer>(bounce.get());
    const auto flagsOf = [&](const GantryKilnResource* r) -> int64_t {
        const auto it = c->resourceList->byKernelId.find(r->_res.kernelId);
        return it == c->resourceList->byKernelId.end() ? -1 : int64_t{c->resourceList->entries[it->second].flags};
    };
    ASSERT_EQ(flagsOf(resources[0].get()), -1);

    api()->insertSplit();
    EXPECT_EQ(flagsOf(resources[0].get()), 0x80);
    EXPECT_EQ(flagsOf(resources[1].get()), 0x80);
    EXPECT_EQ(flagsOf(resources[2].get()), -1);
    EXPECT_EQ(flagsOf(read.get()), 1);
    EXPECT_EQ(flagsOf(written.get()), 3);
    EXPECT_EQ(flagsOf(bounce.get()), 0x0c);
    // Vertex values 0-4 and 8 are the pipeline's (above the driver programs' 1, 0 and 490); fragment
    // values 0 and 1 are its last two, value 8 its first plus the first tile-table count.
    const int32_t* v = c->vertexSpill.config.c;
    EXPECT_EQ(std::vector<int32_t>({v[0], v[1], v[2], v[3], v[4], v[8]}), std::vector<int32_t>({7, 5, 4, 3, 2, 1000}));
    const int32_t* f = c->fragmentSpill.config.c;
    EXPECT_EQ(f[0], 9);
    EXPECT_EQ(f[1], 11);
    EXPECT_EQ(f[8], static_cast<int32_t>(5000 + c->tileTableCounts[0]));
    encoder->endEncoding();
}

// The new kick carries the bound variants' command flag bytes as their binding gave the old one: the
// vertex variant's first and second at render bytes 0x23f and 0x242, the fragment variant's first at
// 0x648. The variants are set directly, so the first kick holds none of them.
TEST_F(RenderSplitTest, NewKickTakesTheBoundVariantsFlagBytes)
{
    Tarn::HAL300::RenderContextA* c = open();
    ASSERT_TRUE(c);
    std::vector<std::vector<uint8_t>> images;
    std::vector<std::unique_ptr<TKCDeserializedReply>> replies;
    auto reply = [&]() -> const TKCDeserializedReply& {
        TKCCannedProgram p;
        p.code = std::vector<uint8_t>(64, 3);
        images.push_back(TarnCompilerCoreService::buildReplyImage(p, "f", {}, {}));
        replies.push_back(std::make_unique<TKCDeserializedReply>());
        EXPECT_TRUE(replies.back()->deserialize(images.back().data(), images.back().size()));
        return *replies.back();
    };
    const TKCDeserializedReply& vr = reply();
    Tarn::HAL300::VertexProgramVariant vertex(*core, vr, "v", Tarn::ProgramBindingRemap(vr, 2, false), nullptr,
                                              Tarn::VsStateConfigGen3(vr), false, nullptr, false);
    const TKCDeserializedReply& fr = reply();
    Tarn::HAL300::FragmentProgramVariant fragment(*core, fr, "f", Tarn::ProgramBindingRemap(fr, 2, false),
                                                  Tarn::FragmentProgramKey(), nullptr, nullptr);
    vertex.properties.commandFlagBytes = {0x05, 0x30, 0x77};
    fragment.properties.commandFlagBytes = {0x41, 0, 0x22};
    c->vertexVariant = &vertex;
    c->fragmentVariant = &fragment;
    api()->insertSplit();
    c->vertexVariant = nullptr;
    c->fragmentVariant = nullptr;
    encoder->endEncoding();
    const DockyardSubmission s = commitAndTake(cb.get());
    const std::vector<std::span<const uint8_t>> kicks = renderKicks(s);
    ASSERT_EQ(kicks.size(), 2u);
    struct Byte {
        uint32_t offset;
        uint8_t first, second;
    } bytes[] = {{0x23f, 0, 0x05}, {0x242, 0, 0x30}, {0x648, 0, 0x41}, {0x650, 0, 0}};
    for (const Byte& b : bytes) {
        SCOPED_TRACE(b.offset);
        EXPECT_EQ(kicks[0][200 + b.offset], b.first);
        EXPECT_EQ(kicks[1][200 + b.offset], b.second);
    }
}

TEST(RenderSplitDirtyWord, StageFlagWordsOfTheBoundVariants)
{
    const uint64_t zero = 0, bit4 = 0x10, bit32 = uint64_t{1} << 32, bit33 = uint64_t{1} << 33,
                   bit8 = 0x100, bit63 = uint64_t{1} << 63;
    struct Case {
        const char* name;
        const uint64_t *vertex, *fragment;
        bool geometry;
        const uint64_t *object, *mesh;
        uint64_t word;
    } cases[] = {
        {"nothing bound", nullptr, nullptr, false, nullptr, nullptr, 0xfffff0701c0701ccull},
        {"vertex variant adds bit 0", &zero, nullptr, false, nullptr, nullptr, 0xfffff0701c0701cdull},
        {"bits 4 and 5 go without a geometry context", &bit4, nullptr, false, nullptr, nullptr, 0xfffff0701c0701cdull},
        {"fragment variant keeps bit 1", nullptr, &zero, false, nullptr, nullptr, 0xfffff0701c0701ceull},
        {"geometry context without its variants", nullptr, nullptr, true, nullptr, nullptr, 0xfffff0701c0701ccull},
        {"object variant only", nullptr, nullptr, true, &bit32, nullptr, 0xfffff0711c0701dcull},
        {"object and mesh variants", nullptr, nullptr, true, &zero, &zero, 0xfffff0701c0701fcull},
        {"every stage", &bit8, &bit33, true, nullptr, &bit63, 0xfffff0721c0701efull},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(Tarn::HAL300::RenderContextA::dirtyWordAfterSplit(k.vertex, k.fragment, k.geometry, k.object, k.mesh), k.word);
    }
}

}  // namespace
}  // namespace TarnTest
