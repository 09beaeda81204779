// Kernel launches through the compute context: a compiled pipeline bound on the classic encoder, its
// dispatch grid record, the launch words and the serial fence token, read back from the kernel's
// copy of the kick and decoded by field; and the launches the enqueue rules drop.
#include <gtest/gtest.h>

#include <cstring>

#include "compute/compute_context.h"
#include "compute/compute_dispatch.h"
#include "compute/tarn_compute_pipeline.h"
#include "compute/compute_encoder.h"
#include "compute/compute_encoder_klnnext.h"
#include "device/tarn_device.h"
#include "device/tarna_device_options.h"
#include "memory/tarn_heap.h"
#include "memory/tarn_heap_buffer.h"
#include "memory/tarna_buffer.h"
#include "platform/dockyard/kick_decoder.h"
#include "platform/gantry/gpu_memory.h"
#include "platform/kiln/compute_pipeline_descriptor.h"
#include "platform/kiln/compute_pipeline_state.h"
#include "platform/kiln/failure.h"
#include "platform/kiln/sampler.h"
#include "programs/driver_programs.h"
#include "programs/variants/compute_program_variant.h"
#include "submission/tarna_command_buffer.h"
#include "submission/tarna_command_queue.h"
#include "tests/compiler/reply_test_support.h"
#include "tests/compiler/user_stage_test_support.h"
#include "tests/compute/compute_pass_fixture.h"
#include "tests/submission/klnnext_fixture.h"

namespace TarnTest {
namespace {

using R = Tarn::TarnComputeCommandRec;
using G = Tarn::DispatchGridRecordLayout;

class ComputeEnqueueTest : public ComputePassTest {
protected:
    void SetUp() override
    {
        ComputePassTest::SetUp();
        if (HasFatalFailure()) return;
        newQueueCommandBuffer();
        takeEncoder(cb->computeCommandEncoder());
    }
    // A pipeline of a second kernel, with a variant of its own.
    Ref<TarnSorrelFamilyComputePipeline> secondPipeline()
    {
        auto d = makeRef<KLNComputePipelineDescriptor>();
        d->setComputeFunction(newFunction("second", KLNFunctionTypeKernel));
        Ref<KLNError> error;
        return factory.createComputePipeline_impl(d.get(), device.get(), nullptr, 0, nullptr, &error, nullptr, nullptr, nullptr);
    }
    // The flags the current kick's list holds for a buffer (0: not listed).
    uint32_t listFlagsOf(const TarnSorrelFamilyBuffer& b) const
    {
        const GantryResourceList* list = cb->commandBufferStorage()->resourceList;
        auto it = list->byKernelId.find(b._res.kernelId);
        return it == list->byKernelId.end() ? 0 : list->entries[it->second].flags;
    }
    // The fixture's kernel reading slot 2 and writing slot 3, a second kernel reading slot 4, and a
    // buffer bound at each of the three slots; the kernels' masks are cleared again at destruction.
    struct TwoKernelsOverSlots {
        Ref<TarnSorrelFamilyComputePipeline> second;
        Tarn::ComputeProgramVariant* first = nullptr;
        Tarn::ComputeProgramVariant* next = nullptr;
        Ref<TarnSorrelFamilyBuffer> read, written, other;
        ~TwoKernelsOverSlots()
        {
            if (first) first->properties.usedBuffers.words[0] = 0, first->figures.writtenBuffers[0] = 0;
            if (next) next->properties.usedBuffers.words[0] = 0;
        }
    };
    void bindTwoKernelsOverSlots(TwoKernelsOverSlots& k)
    {
        k.second = secondPipeline();
        ASSERT_TRUE(k.second);
        k.first = c->pipeline->getComputeVariant();
        k.next = k.second->_impl.getComputeVariant();
        ASSERT_NE(k.first, k.next);
        k.first->properties.usedBuffers.words[0] = (1u << 2) | (1u << 3);
        k.first->figures.writtenBuffers[0] = 1u << 3;
        k.next->properties.usedBuffers.words[0] = 1u << 4;
        k.read = device->newBufferWithLength_options(1 << 20, 0);
        k.written = device->newBufferWithLength_options(1 << 20, 0);
        k.other = device->newBufferWithLength_options(1 << 20, 0);
        encoder->setBuffer_offset_atIndex(k.read.get(), 0, 2);
        encoder->setBuffer_offset_atIndex(k.written.get(), 0, 3);
        encoder->setBuffer_offset_atIndex(k.other.get(), 0, 4);
    }
    // The grid record the last dispatch bound (slots 35 and 36).
    std::array<uint32_t, 6> gridRecord() const
    {
        std::array<uint32_t, 6> out{};
        const auto* at = reinterpret_cast<const uint8_t*>(c->driverArgs->slotCPUAddress(35));
        if (!at) return out;
        std::span<const uint8_t> r(at, G::kSize);
        const SysRecordField f[] = {G::gridX, G::gridY, G::gridZ, G::threadsX, G::threadsY, G::threadsZ};
        for (int i = 0; i < 6; ++i) out[i] = static_cast<uint32_t>(sysRecordGet(r, f[i]).value_or(0));
        return out;
    }
};

TEST_F(ComputeEnqueueTest, ThreadgroupDispatchWritesItsRecordLaunchWordsAndFence)
{
    const uint32_t groups[3] = {4, 2, 1}, threads[3] = {32, 1, 1};
    encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    EXPECT_EQ(gridRecord(), (std::array<uint32_t, 6>{4, 2, 1, 32, 1, 1}));
    // The kernel's variant has kind byte 0 and no program attachment.
    EXPECT_EQ(c->command(R::dispatchKind), 0u);
    const DockyardKickDump d = finish();
    ASSERT_TRUE(d.ok()) << d.text();
    EXPECT_EQ(d.field("cdm.instanceDirect", "gridX"), 128u);
    EXPECT_EQ(d.field("cdm.instanceDirect", "gridY"), 2u);
    EXPECT_EQ(d.field("cdm.instanceDirect", "gridZ"), 1u);
    EXPECT_EQ(d.field("cdm.instanceDirect", "threadsX"), 32u);
    EXPECT_EQ(d.field("cdm.instanceDirect", "threadsY"), 1u);
    EXPECT_EQ(d.field("cdm.instanceDirect", "threadsZ"), 1u);
    EXPECT_EQ(d.field("cdm.instanceDirect", "distribution"), 1u);
    EXPECT_NE(d.field("cdm.instanceDirect", "programAddressLow"), 0u);
    // The serial fence token follows the launch.
    EXPECT_EQ(d.field("cdm.control", "operation"), 0x160u);
    EXPECT_EQ(d.field("cdm.control", "barrierFlush"), 0u);
}

TEST_F(ComputeEnqueueTest, ThreadDispatchHasAUnitThreadgroupRecord)
{
    const uint32_t grid[3] = {100, 1, 1}, threads[3] = {32, 1, 1};
    encoder->dispatchThreads_threadsPerThreadgroup(grid, threads);
    EXPECT_EQ(gridRecord(), (std::array<uint32_t, 6>{100, 1, 1, 1, 1, 1}));
    EXPECT_EQ(c->command(R::dispatchKind), 2u);
    const DockyardKickDump d = finish();
    ASSERT_TRUE(d.ok()) << d.text();
    EXPECT_EQ(d.field("cdm.instanceDirect", "gridX"), 100u);
    EXPECT_EQ(d.field("cdm.instanceDirect", "threadsX"), 32u);
}

// The grid record (24 bytes at 4-byte alignment, so 27 bytes in the worst case) of either direct form
// is taken in pool 3's current buffer only when the worst case fits before its limit; otherwise the
// pool moves to another buffer and the record is written there. Each row leaves `left` bytes before
// the limit.
TEST_F(ComputeEnqueueTest, AGridRecordIsTakenInItsPoolsBufferOnlyWhenItsWorstCaseFits)
{
    struct Case {
        const char* name;
        uint64_t left;
        bool sameBuffer;
        uint64_t skipped;  // bytes from the position to the record's start
    };
    const Case cases[] = {
        {"28 bytes left, an aligned position", 28, true, 0},
        {"27 bytes left, 3 bytes to the next word", 27, true, 3},
        {"26 bytes left: the record fits, its worst case does not", 26, false, 0},
        {"no byte left", 0, false, 0},
    };
    const uint32_t groups[3] = {4, 2, 1}, grid[3] = {100, 1, 1}, threads[3] = {32, 1, 1};
    struct Form {
        const char* name;
        bool threadsForm;
        std::array<uint32_t, 6> record;
    };
    const Form forms[] = {{"threadgroups", false, {4, 2, 1, 32, 1, 1}}, {"threads", true, {100, 1, 1, 1, 1, 1}}};
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        auto launch = [&] {
            if (form.threadsForm) encoder->dispatchThreads_threadsPerThreadgroup(grid, threads);
            else encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
        };
        launch();
        for (const Case& k : cases) {
            SCOPED_TRACE(k.name);
            auto& pool = c->dataBufferAllocator.state(3);
            ASSERT_NE(pool.limit, nullptr);
            ASSERT_EQ(reinterpret_cast<uintptr_t>(pool.limit) % 4, 0u);
            uint64_t room = static_cast<uint64_t>(pool.limit - pool.position);
            if (room < k.left) {
                // A launch with the buffer full moves the pool to another buffer first.
                if (room) {
                    ASSERT_NE(c->dataBufferAllocator.reserveAndTakeInBuffer(3, room, 1), nullptr);
                }
                launch();
                room = static_cast<uint64_t>(pool.limit - pool.position);
            }
            ASSERT_GE(room, k.left);
            if (room > k.left) {
                ASSERT_NE(c->dataBufferAllocator.reserveAndTakeInBuffer(3, room - k.left, 1), nullptr);
            }
            uint8_t* const position = pool.position;
            uint8_t* const limit = pool.limit;
            const uint64_t delta = pool.gpuDelta;
            launch();
            EXPECT_EQ(gridRecord(), form.record);
            const auto cpu = c->driverArgs->slotCPUAddress(35);
            EXPECT_EQ(c->driverArgs->slotCPUAddress(36), cpu + 12);
            const bool inOld = cpu >= reinterpret_cast<uint64_t>(position) && cpu < reinterpret_cast<uint64_t>(limit);
            EXPECT_EQ(inOld, k.sameBuffer);
            EXPECT_EQ(cpu % 4, 0u);
            if (k.sameBuffer) {
                EXPECT_EQ(cpu, reinterpret_cast<uint64_t>(position) + k.skipped);
                EXPECT_EQ(c->driverArgs->slotAddress(35), cpu + delta);
                EXPECT_EQ(pool.position, position + k.skipped + 24);
            } else {
                EXPECT_EQ(pool.position, reinterpret_cast<uint8_t*>(cpu) + 24);
            }
        }
    }
}

TEST_F(ComputeEnqueueTest, AFlushRaisedBeforeASerialLaunchIsInItsFenceToken)
{
    const uint32_t groups[3] = {1, 1, 1}, threads[3] = {64, 1, 1};
    c->barrierFlushFlag = 1;
    encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    EXPECT_EQ(c->barrierFlushFlag, 0u);
    const DockyardKickDump d = finish();
    EXPECT_EQ(d.field("cdm.control", "barrierFlush"), 1u);
}

// Mends: launches that would divide by 0, break the multiple-of-32 rule or exceed the pipeline's
// threadgroup limit write no launch words.
TEST_F(ComputeEnqueueTest, LaunchesTheRulesDropWriteNoWords)
{
    struct Case {
        const char* name;
        uint32_t threads[3];
    };
    const Case cases[] = {{"a zero dimension", {0, 1, 1}}, {"48 threads", {48, 1, 1}}, {"over the limit", {2048, 2, 1}}};
    const uint32_t groups[3] = {2, 1, 1};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, k.threads);
    }
    EXPECT_EQ(c->dispatchesSinceBarrier, 0u);
    // Only the 48-thread launch reaches the enqueue; the other two stop at the dispatch's own checks.
    EXPECT_EQ(c->droppedLaunches, 1u);
    const DockyardKickDump d = finish();
    EXPECT_EQ(d.find("cdm.instanceDirect"), nullptr) << d.text();
}

}  // namespace
}  // namespace TarnTest

namespace TarnTest {
namespace {

// A restart re-adds the bound kernel's buffers to the new kick: a written slot with usage 3, a read
// one with 1.
TEST_F(ComputeEnqueueTest, ARestartReaddsTheKernelsBuffersWithTheirUsage)
{
    // Buffers of their own kernel allocations (small buffers may share one).
    Ref<TarnSorrelFamilyBuffer> written = device->newBufferWithLength_options(1 << 20, 0);
    Ref<TarnSorrelFamilyBuffer> read = device->newBufferWithLength_options(1 << 20, 0);
    ASSERT_NE(written->_res.kernelId, read->_res.kernelId);
    encoder->setBuffer_offset_atIndex(written.get(), 0, 2);
    encoder->setBuffer_offset_atIndex(read.get(), 0, 3);
    c->kernelBufferUse[0] = (1u << 2) | (1u << 3);
    c->kernelBufferWrite[0] = 1u << 2;
    c->restartComputePass(Tarn::kDataBufferPoolComputeControlStream);
    GantryResourceList* list = cb->commandBufferStorage()->resourceList;
    auto flagsOf = [&](const TarnSorrelFamilyBuffer& b) -> uint32_t {
        auto it = list->byKernelId.find(b._res.kernelId);
        return it == list->byKernelId.end() ? 0 : list->entries[it->second].flags;
    };
    EXPECT_EQ(flagsOf(*written), 3u);
    EXPECT_EQ(flagsOf(*read), 1u);
}

}  // namespace
}  // namespace TarnTest

namespace TarnTest {
namespace {

TEST_F(ComputeEnqueueTest, LaunchesInAVirtualSubstreamAreStagedInPool33)
{
    const uint32_t groups[3] = {1, 1, 1}, threads[3] = {32, 1, 1};
    c->beginVirtualSubstream();
    const uint8_t* before = c->dataBufferAllocator.state(22).position;
    encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    EXPECT_EQ(c->dataBufferAllocator.state(22).position, before);  // nothing in the pass's stream
    ASSERT_EQ(c->recordedCommands.size(), 1u);
    EXPECT_EQ(c->recordedCommands[0].length, 40u);
    EXPECT_EQ(c->recordedCommands[0].barrierAfter, 1u);  // serial: the schedule puts the barrier in
    EXPECT_EQ(c->virtualSubstreams[0].firstCommand, 0u);
    EXPECT_EQ(c->virtualSubstreams[0].commandCount, 1u);
    c->endVirtualSubstream();
    finish();
}

TEST_F(ComputeEnqueueTest, TwoVirtualSubstreamsWithoutWaitsMakeOneSweep)
{
    const uint32_t groups[3] = {3, 1, 1}, threads[3] = {32, 1, 1};
    c->beginVirtualSubstream();
    encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    EXPECT_EQ(c->nextVirtualSubstream(), 1u);
    encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    c->endVirtualSubstream();
    EXPECT_FALSE(c->inVirtualSubstream);
    const DockyardKickDump d = finish();
    ASSERT_TRUE(d.ok()) << d.text();
    std::vector<std::string> names;
    for (const DockyardDecodedToken& t : d.tokens) names.push_back(t.name);
    EXPECT_EQ(names, (std::vector<std::string>{"cdm.streamLink", "cdm.instanceDirect", "cdm.instanceDirect", "cdm.control",
                                               "cdm.streamLink", "cdm.end"}))
        << d.text();
    EXPECT_EQ(d.field("cdm.instanceDirect", "gridX", 1), 96u);
    EXPECT_EQ(d.field("cdm.control", "operation"), 0x160u);
}

TEST_F(ComputeEnqueueTest, ARestartInAVirtualSubstreamEndsAndBeginsItAgain)
{
    c->beginVirtualSubstream();
    c->nextVirtualSubstream();
    c->restartComputePass(Tarn::kDataBufferPoolComputeControlStream);
    EXPECT_TRUE(c->inVirtualSubstream);
    ASSERT_EQ(c->virtualSubstreams.size(), 1u);
    EXPECT_EQ(c->firstVirtualSubstream, 1u);
    // A wait on the earlier batch is ignored.
    c->waitForVirtualSubstream(0);
    EXPECT_TRUE(c->virtualSubstreams[0].waits.empty());
    c->endVirtualSubstream();
    finish();
}

}  // namespace
}  // namespace TarnTest

namespace TarnTest {
namespace {

// Mend: a kernel with local-memory spill gets spill space for the threadgroup that is launched (the
// size is taken after the threadgroup-size optimisation): 8 of 1000 threads grow to 32, so the spill is
// 16 bytes for each of 32 threads and 2 x 96 for the SIMD groups, 704 bytes.
TEST_F(ComputeEnqueueTest, LocalMemorySpillCoversTheLaunchedThreadgroup)
{
    ASSERT_TRUE(pipeline->_impl.user);
    Tarn::DynamicLoader::RuntimeState& rs = pipeline->_impl.user->loader_runtime_state;
    auto* variant = pipeline->_impl.getComputeVariant();
    ASSERT_NE(variant, nullptr);
    ASSERT_EQ(variant->reserved_threadgroup_words, 0u);
    variant->imageblockFlag = true;  // the kernel allows threadgroup-size optimisation
    rs.max_lm_spill_size = 16;
    rs.max_sgpr_lm_size = 2;
    const uint32_t grid[3] = {1000, 1, 1}, threads[3] = {8, 1, 1};
    encoder->dispatchThreads_threadsPerThreadgroup(grid, threads);
    EXPECT_EQ(c->threadgroupMemoryBytes, 704u);
    EXPECT_EQ(c->driverArgs->words[Tarn::ComputeDriverArgumentTable::kThreadgroupMemoryBytesWord], 704u);
    rs.max_lm_spill_size = 0;
    rs.max_sgpr_lm_size = 0;
    variant->imageblockFlag = false;
    const DockyardKickDump d = finish();
    EXPECT_EQ(d.field("cdm.instanceDirect", "threadsX"), 32u);
}

}  // namespace
}  // namespace TarnTest

namespace TarnTest {
namespace {

namespace SB = TKCMetadata::SpecialBinding;

TKCTableFields specialBinding(uint8_t kind, int32_t value, uint32_t position)
{
    TKCTableFields f;
    f.u8[SB::kKind] = kind;
    f.i32[SB::kValue] = value;
    f.u32[SB::kPosition] = position;
    return f;
}

// A kernel that reads texture 0, buffers 0, 1 and 2 and two driver words: the threadgroups in x
// (driver word 4) and the length of buffer 1 (word 31 + 1 of the strides-then-lengths section).
class ComputeGatherTest : public ComputeEnqueueTest {
protected:
    TKCTableFields programFields() const override
    {
        TKCTableFields f;
        addDirectTexture(f);
        addDirectBuffer(f, 0, 0);
        addDirectBuffer(f, 1, 1);
        addDirectBuffer(f, 2, 2);
        f.u32[TKCMetadata::Program::kDriverArgumentAreaSize] = 8;
        f.tableVectors[TKCMetadata::Program::kSpecialBindings] = {specialBinding(38, 0, 0), specialBinding(131, 32, 1)};
        return f;
    }
};

TEST_F(ComputeGatherTest, TheArgumentBlockHoldsBufferAddressesBytesTextureWordsAndDriverWords)
{
    Ref<TarnSorrelFamilyBuffer> a = device->newBufferWithLength_options(1 << 20, 0);
    Ref<TarnSorrelFamilyBuffer> b = device->newBufferWithLength_options(1 << 16, 0);
    encoder->setBuffer_offset_atIndex(a.get(), 256, 0);
    encoder->setBuffer_offset_atIndex(b.get(), 64, 1);
    const uint8_t bytes[20] = {1, 2, 3};
    c->setBytes_length_atIndex(bytes, sizeof bytes, 2);
    const uint64_t bytesGpu = c->userTable.bufferAddress[2];
    ASSERT_NE(bytesGpu, 0u);
    Tarn::ComputeUserArgumentTable::TextureEntry texture{};
    for (uint32_t i = 0; i < 8; ++i) texture.descriptor[i] = 0x1111000000000000ull + i;
    c->setTextureInternal(&texture, a.get(), 0);

    const auto* v = c->pipeline->getComputeVariant();
    ASSERT_NE(v, nullptr);
    ASSERT_FALSE(v->gather.malformed);
    ASSERT_EQ(v->gather.user_gatherer.entry_count, 7u);  // 4 texture words, 3 buffers
    ASSERT_EQ(v->gather.driver_gatherer.entry_count, 2u);

    const uint32_t pool = Tarn::kDataBufferPoolComputeSaveArea;
    const uint8_t* before = c->dataBufferAllocator.state(pool).position;
    const uint32_t groups[3] = {4, 2, 1}, threads[3] = {32, 1, 1};
    encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    const uint64_t driverWords = c->driverArgs->word64(Tarn::ComputeDriverArgumentTable::kDriverWordsAddressWord);
    ASSERT_NE(driverWords, 0u);
    // The block starts at the pool's old write position rounded up to 32.
    const auto* block = reinterpret_cast<const uint8_t*>((reinterpret_cast<uintptr_t>(before) + 31) & ~uintptr_t{31});
    const uint64_t blockGpu = driverWords - 8 - 7 * 8;
    EXPECT_EQ(blockGpu % 32, 0u);

    std::vector<uint64_t> words64(7);
    std::memcpy(words64.data(), block, 7 * 8);
    EXPECT_EQ(words64, (std::vector<uint64_t>{0x1111000000000000ull, 0x1111000000000001ull, 0x1111000000000002ull,
                                              0x1111000000000003ull, a->_res.gpuAddress + 256, b->_res.gpuAddress + 64,
                                              bytesGpu}));
    uint32_t words32[2];
    std::memcpy(words32, block + 7 * 8, 8);
    EXPECT_EQ(words32[0], 4u);
    EXPECT_EQ(words32[1], uint32_t{1} << 16);
    finish();
}

}  // namespace
}  // namespace TarnTest

namespace TarnTest {
namespace {

// The variant's constant bits are ORed into their 32-bit words of the gathered block: here the upper
// half of buffer 0's 64-bit word (block word 9) and the second driver word (block word 15); bits for a
// word past the block are skipped.
TEST_F(ComputeGatherTest, ConstantBitsAreORedIntoTheGatheredWords)
{
    Ref<TarnSorrelFamilyBuffer> a = device->newBufferWithLength_options(1 << 16, 0);
    encoder->setBuffer_offset_atIndex(a.get(), 512, 0);
    auto* v = c->pipeline->getComputeVariant();
    ASSERT_NE(v, nullptr);
    v->gather.gather_fixups = {{9, 0x80000000u}, {15, 0x3u}, {100000, 1u}};
    const uint8_t* before = c->dataBufferAllocator.state(Tarn::kDataBufferPoolComputeSaveArea).position;
    const uint32_t groups[3] = {1, 1, 1}, threads[3] = {32, 1, 1};
    encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    const auto* block = reinterpret_cast<const uint8_t*>((reinterpret_cast<uintptr_t>(before) + 31) & ~uintptr_t{31});
    uint64_t buffer0;
    std::memcpy(&buffer0, block + 4 * 8, 8);
    EXPECT_EQ(buffer0, (a->_res.gpuAddress + 512) | (uint64_t{1} << 63));
    uint32_t words32[2];
    std::memcpy(words32, block + 7 * 8, 8);
    EXPECT_EQ(words32[0], 1u);            // threadgroups in x, no bits
    EXPECT_EQ(words32[1], 3u);            // buffer 1's length (none bound: 0) with the bits
    v->gather.gather_fixups.clear();
    finish();
}

// The classic sections by kind; kind 7, and kinds 1-6 without a user table, have none.
TEST(ComputeGatherSections, KindsMapToTheClassicTables)
{
    static Tarn::ComputeUserArgumentTable user;
    uint32_t driver[4] = {};
    const Tarn::GatherSection d{reinterpret_cast<const uint8_t*>(driver), sizeof driver};
    const Tarn::ComputeFixedLayoutSections with{d, &user}, without{d, nullptr};
    const auto* u = reinterpret_cast<const uint8_t*>(&user);
    struct Case {
        uint32_t kind;
        const uint8_t* base;
        size_t bytes;
    };
    const Case cases[] = {
        {0, d.base, 16},           {1, u, 248},          {2, u + 496, 16384}, {3, u + 16880, 512},
        {4, u + 17392, 248},       {5, u + 248, 248},    {6, u + 17640, 248}, {7, nullptr, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.kind);
        const Tarn::GatherSection s = with(k.kind);
        EXPECT_EQ(s.base, k.base);
        EXPECT_EQ(s.bytes, k.bytes);
        EXPECT_EQ(without(k.kind).base, k.kind == 0 ? d.base : nullptr);
    }
}

}  // namespace
}  // namespace TarnTest

namespace TarnTest {
namespace {

using O = Tarn::RowSplitOriginLayout;

// The 13 words of a bound origin record (slot 55).
std::array<uint32_t, 13> originRecord(const Tarn::HAL300::EncoderComputeServiceA& c)
{
    std::array<uint32_t, 13> out{};
    const auto* at = reinterpret_cast<const uint8_t*>(c.driverArgs->slotCPUAddress(55));
    if (at) std::memcpy(out.data(), at, O::kSize);
    return out;
}

// Under the split option the grid is launched in chunks of at most 64 rows of threadgroups.
class ComputeSplitTest : public ComputeEnqueueTest {
protected:
    void SetUp() override
    {
        ComputeEnqueueTest::SetUp();
        options = &c->device->_impl->_deviceOptions;
        saved = *options;
        *options |= Tarn::DeviceOptions::computeSplitDispatch;
    }
    void TearDown() override
    {
        *options = saved;
        ComputeEnqueueTest::TearDown();
    }
    uint64_t* options = nullptr;
    uint64_t saved = 0;
};

TEST_F(ComputeSplitTest, A130RowGridLaunchesChunksOf64And2Rows)
{
    const uint32_t groups[3] = {4, 130, 1}, threads[3] = {32, 2, 1};
    const uint32_t before = c->userDrawTokenNext;
    EXPECT_EQ(c->dispatchThreadgroups(groups, threads), 3u);
    EXPECT_EQ(c->userDrawTokenNext, before + 3);
    EXPECT_EQ(c->commandIndexRange[1], before + 3);
    EXPECT_EQ(c->featureWord & 1, 1u);
    // The last chunk's origin: threadgroup row 128, thread row 256, the whole grid, then 1.
    EXPECT_EQ(originRecord(*c), (std::array<uint32_t, 13>{0, 128, 0, 4, 130, 1, 0, 256, 0, 128, 260, 1, 1}));
    const DockyardKickDump d = finish();
    ASSERT_TRUE(d.ok()) << d.text();
    const uint64_t rows[3] = {128, 128, 4};  // threads per grid in y: chunk rows times 2
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(d.field("cdm.instanceDirect", "gridX", i), 128u);
        EXPECT_EQ(d.field("cdm.instanceDirect", "gridY", i), rows[i]);
    }
    EXPECT_EQ(d.find("cdm.instanceDirect", 3), nullptr);
}

TEST_F(ComputeSplitTest, OriginRecordsByChunk)
{
    struct Case {
        uint32_t firstRow;
        std::array<uint32_t, 13> words;
    };
    const uint32_t groups[3] = {4, 130, 1}, threads[3] = {32, 2, 1};
    const Case cases[] = {
        {0, {0, 0, 0, 4, 130, 1, 0, 0, 0, 128, 260, 1, 1}},
        {64, {0, 64, 0, 4, 130, 1, 0, 128, 0, 128, 260, 1, 1}},
        {128, {0, 128, 0, 4, 130, 1, 0, 256, 0, 128, 260, 1, 1}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.firstRow);
        c->dirtyFlags = 0;
        c->bindRowSplitOrigin(groups, threads, k.firstRow);
        EXPECT_EQ(originRecord(*c), k.words);
        EXPECT_TRUE(c->boundBufferMask[0] & (uint64_t{1} << 55));
        EXPECT_EQ(c->dirtyFlags & 1, 1u);
    }
    finish();
}

TEST_F(ComputeSplitTest, ZeroRowsLaunchNothing)
{
    const uint32_t groups[3] = {4, 0, 1}, threads[3] = {32, 1, 1};
    const uint8_t* stream = c->dataBufferAllocator.state(22).position;
    const uint32_t launches = c->userDrawTokenNext;
    EXPECT_EQ(c->dispatchThreadgroups(groups, threads), 0u);
    encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    EXPECT_EQ(c->dispatchesSinceBarrier, 0u);
    EXPECT_EQ(c->userDrawTokenNext, launches);
    EXPECT_EQ(c->dataBufferAllocator.state(22).position, stream);
    finish();
}

// A thread dispatch is not split but still reads an origin record: 13 zero words, bound before the
// threadgroup limit is checked (also when the check then drops the dispatch).
TEST_F(ComputeSplitTest, AThreadDispatchBindsAZeroOriginRecord)
{
    const uint32_t groups[3] = {4, 130, 1}, chunkThreads[3] = {32, 2, 1};
    const uint32_t grid[3] = {100, 1, 1};
    struct Case {
        const char* name;
        uint32_t threads[3];
        uint32_t launches;
    };
    const Case cases[] = {{"within the limit", {32, 1, 1}, 1}, {"over the limit", {2048, 2, 1}, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        c->bindRowSplitOrigin(groups, chunkThreads, 64);
        ASSERT_NE(originRecord(*c), (std::array<uint32_t, 13>{}));
        EXPECT_EQ(c->dispatchThreads(grid, k.threads), k.launches);
        EXPECT_EQ(originRecord(*c), (std::array<uint32_t, 13>{}));
    }
    finish();
}

// A variant that reads the dispatch-information record is never split; its record holds the addresses
// of slots 68, 35, 36 and 40 and is bound as slot 67.
TEST_F(ComputeSplitTest, TheDispatchInformationRecordIsBoundAndStopsTheSplit)
{
    auto* v = c->pipeline->getComputeVariant();
    v->figures.flags |= Tarn::ComputeVariantFlag::kReadsDispatchInformation;
    c->driverArgs->setSlot(68, 0x1234500, 0);
    const uint32_t groups[3] = {4, 130, 1}, threads[3] = {32, 2, 1};
    EXPECT_EQ(c->dispatchThreadgroups(groups, threads), 1u);
    const uint64_t record = c->driverArgs->slotAddress(67);
    EXPECT_EQ(record % 16, 0u);
    uint64_t words[4];
    std::memcpy(words, reinterpret_cast<const void*>(c->driverArgs->slotCPUAddress(67)), sizeof words);
    EXPECT_EQ(words[0], 0x1234500u);
    EXPECT_EQ(words[1], c->driverArgs->slotAddress(35));
    EXPECT_EQ(words[2], c->driverArgs->slotAddress(35) + 12);
    EXPECT_EQ(words[3], c->driverArgs->slotAddress(40));
    v->figures.flags &= ~Tarn::ComputeVariantFlag::kReadsDispatchInformation;
    const DockyardKickDump d = finish();
    EXPECT_EQ(d.field("cdm.instanceDirect", "gridY"), 260u);
}

}  // namespace
}  // namespace TarnTest

namespace TarnTest {
namespace {

// The indirect launch forms from their templates: the template's words 0, 1 and 3 beside the program
// address and the distribution bits, the template's 16-bit field beside bits 32-47 of the argument
// address, its low 32 bits, and (threadgroup form) the threadgroup size in 11 bits.
TEST(ComputeIndirectInstanceToken, WordsFromTheTemplates)
{
    const uint64_t program = 0xABCDEF0040, arguments = 0x123456789ABC;
    auto args = std::make_unique<Tarn::ComputeDriverArgumentTable>();
    args->words[Tarn::ComputeDriverArgumentTable::kThreadsPerThreadgroupWord] = 0x900;
    args->words[Tarn::ComputeDriverArgumentTable::kThreadsPerThreadgroupWord + 1] = 2;
    args->words[Tarn::ComputeDriverArgumentTable::kThreadsPerThreadgroupWord + 2] = 1;

    const uint32_t groupsTemplate[9] = {0x08000123, 0xFFFFFFFF, 0, 0x400000FF, 0xBEEF0000};
    std::array<uint32_t, 9> groups{};
    Tarn::encodeIndirectThreadgroupsInstanceToken(std::span<uint8_t, 36>(reinterpret_cast<uint8_t*>(groups.data()), 36),
                                                  groupsTemplate, program, Tarn::threadgroupDistributionBits(0x0001), arguments,
                                                  *args);
    EXPECT_EQ(groups, (std::array<uint32_t, 9>{0x08000123, 0x00BFFFFF, 0xAF37BC01, 0x400000E9, 0xBEEF1234, 0x56789ABC, 0x100, 2, 1}));

    const uint32_t threadsTemplate[6] = {0x10000456, 0, 0, 0x40000000, 0x12340000};
    std::array<uint32_t, 6> threads{};
    Tarn::encodeIndirectThreadsInstanceToken(std::span<uint8_t, 24>(reinterpret_cast<uint8_t*>(threads.data()), 24),
                                             threadsTemplate, program, Tarn::threadgroupDistributionBits(0x0203), arguments);
    EXPECT_EQ(threads, (std::array<uint32_t, 6>{0x10000456, 0x00800000, 0xAF37BC01, 0x40000036, 0x12341234, 0x56789ABC}));
}

// The local-memory operand: bit 0 with threadgroup memory, bits 22-31 its 64-byte blocks, bit 32 with an
// imageblock.
TEST(ComputeLocalMemoryOperand, BitsForThreadgroupMemory)
{
    struct Case {
        uint32_t bytes;
        bool imageblock;
        uint64_t word;
    };
    const Case cases[] = {
        {0, false, 0},
        {100, false, 0x00800001},           // 2 blocks
        {64, true, 0x100400001},            // 1 block and an imageblock
        {65472, false, 0xFFC00001},         // 1023 blocks
        {0, true, 0x100000000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.bytes);
        EXPECT_EQ(Tarn::computeLocalMemoryOperand(k.bytes, k.imageblock), k.word);
    }
}

}  // namespace
}  // namespace TarnTest

namespace TarnTest {
namespace {

using Figures = Tarn::ComputeVariantFigures;

// A texture the kernel writes raises the barrier flush when it is in the flush mask, and the compute
// command's byte 0x24a when it is compressed; a texture it only reads does neither.
TEST_F(ComputeEnqueueTest, WrittenTexturesDecideTheFlushAndTheCompressedByte)
{
    struct Case {
        const char* name;
        uint64_t written, flush, compressed;
        uint32_t barrierFlush, byte24a;
    };
    const Case cases[] = {
        {"written, flushed and compressed", 1u << 1, 1u << 1, 1u << 1, 1, 1},
        {"written and compressed", 1u << 1, 0, 1u << 1, 0, 1},
        {"read only", 1u << 2, 1u << 1, 1u << 1, 0, 0},
    };
    Ref<TarnSorrelFamilyBuffer> backing = device->newBufferWithLength_options(1 << 16, 0);
    Tarn::ComputeUserArgumentTable::TextureEntry entry{};
    auto* v = c->pipeline->getComputeVariant();
    const uint32_t groups[3] = {1, 1, 1}, threads[3] = {32, 1, 1};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        c->restartComputePass(Tarn::kDataBufferPoolComputeControlStream);
        c->setTextureInternal(&entry, backing.get(), 1);
        c->userTable.flushTextures[0] = k.flush;
        c->userTable.compressedTextures[0] = k.compressed;
        v->figures.usedTextures[0] = 1u << 1;
        v->figures.writtenTextures[0] = k.written;
        const uint8_t* stream = c->dataBufferAllocator.state(22).position;
        encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
        EXPECT_EQ(c->computeCommand[0x24a], k.byte24a);
        // The fence token after the 40 launch words.
        uint32_t fence = 0;
        std::memcpy(&fence, stream + 40, 4);
        EXPECT_EQ(fence, k.barrierFlush ? 0x60001160u : 0x60000160u);
    }
    v->figures.usedTextures[0] = v->figures.writtenTextures[0] = 0;
    finish();
}

// A variant that names no texture leaves the bound textures out of the kick and raises neither the
// barrier flush nor byte 0x24a, even for a compressed texture in the flush mask.
TEST_F(ComputeEnqueueTest, AVariantWithoutTextureMasksLeavesTheTexturesAlone)
{
    Ref<TarnSorrelFamilyBuffer> backing = device->newBufferWithLength_options(1 << 20, 0);
    Tarn::ComputeUserArgumentTable::TextureEntry entry{};
    auto* v = c->pipeline->getComputeVariant();
    ASSERT_EQ(v->figures.usedTextures[0] | v->figures.usedTextures[1] | v->figures.writtenTextures[0] |
                  v->figures.writtenTextures[1],
              0u);
    c->setTextureInternal(&entry, backing.get(), 1);
    c->userTable.flushTextures[0] = c->userTable.compressedTextures[0] = 1u << 1;
    const uint8_t* stream = c->dataBufferAllocator.state(22).position;
    const uint32_t groups[3] = {1, 1, 1}, threads[3] = {32, 1, 1};
    encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    uint32_t fence = 0;
    std::memcpy(&fence, stream + 40, 4);
    EXPECT_EQ(fence, 0x60000160u);
    EXPECT_EQ(c->computeCommand[0x24a], 0u);
    GantryResourceList* list = cb->commandBufferStorage()->resourceList;
    EXPECT_EQ(list->byKernelId.count(backing->_res.kernelId), 0u);
    finish();
}

// A texture bound since the last launch joins the kick when the variant names its slot in any of the
// four texture masks (read or written, either mask word), read only (1) or read and written (3); a
// written one in the compressed mask also raises byte 0x24a.
TEST_F(ComputeEnqueueTest, ABoundTextureJoinsTheKickThroughAnyOfTheVariantsTextureMasks)
{
    struct Case {
        const char* name;
        uint32_t slot;
        bool written;
        uint32_t flags, byte24a;
    };
    const Case cases[] = {
        {"read, word 0", 1, false, 1, 0},
        {"written, word 0", 1, true, 3, 1},
        {"read, word 1", 70, false, 1, 0},
        {"written, word 1", 70, true, 3, 1},
    };
    auto* v = c->pipeline->getComputeVariant();
    Tarn::ComputeUserArgumentTable::TextureEntry entry{};
    const uint32_t groups[3] = {1, 1, 1}, threads[3] = {32, 1, 1};
    std::vector<Ref<TarnSorrelFamilyBuffer>> kept;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        c->restartComputePass(Tarn::kDataBufferPoolComputeControlStream);
        const uint32_t word = k.slot / 64;
        const uint64_t bit = uint64_t{1} << (k.slot % 64);
        for (uint32_t i = 0; i < 2; ++i) {
            v->figures.usedTextures[i] = !k.written && i == word ? bit : 0;
            v->figures.writtenTextures[i] = k.written && i == word ? bit : 0;
        }
        encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
        Ref<TarnSorrelFamilyBuffer> b = device->newBufferWithLength_options(1 << 16, 0);
        kept.push_back(b);
        c->setTextureInternal(&entry, b.get(), k.slot);
        for (uint32_t i = 0; i < 2; ++i) c->userTable.compressedTextures[i] = i == word ? bit : 0;
        encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
        GantryResourceList* list = cb->commandBufferStorage()->resourceList;
        auto it = list->byKernelId.find(b->_res.kernelId);
        EXPECT_EQ(it == list->byKernelId.end() ? 0u : list->entries[it->second].flags, k.flags);
        EXPECT_EQ(c->computeCommand[0x24a], k.byte24a);
    }
    for (uint32_t i = 0; i < 2; ++i) v->figures.usedTextures[i] = v->figures.writtenTextures[i] = c->userTable.compressedTextures[i] = 0;
    finish();
}

// The variant's masks decide each bound buffer's residency: a slot it uses but does not write is read
// only (usage 1), a written one read and written (3); a slot outside its use mask, a driver slot as
// well, stays out of the kick.
TEST_F(ComputeEnqueueTest, BoundBuffersJoinTheKickAsTheVariantUsesThem)
{
    struct Case {
        const char* name;
        uint32_t slot;
        bool used, written;
        uint32_t flags;  // 0: not in the kick
    };
    const Case cases[] = {
        {"read-only user slot", 2, true, false, 1}, {"written user slot", 3, false, true, 3},
        {"unused user slot", 4, false, false, 0},   {"read-only driver slot", 33, true, false, 1},
        {"unused driver slot", 34, false, false, 0},
    };
    auto* v = c->pipeline->getComputeVariant();
    const uint64_t savedUse = v->properties.usedBuffers.words[0];
    uint64_t used = 0, written = 0;
    for (const Case& k : cases) {
        if (k.used) used |= uint64_t{1} << k.slot;
        if (k.written) written |= uint64_t{1} << k.slot;
    }
    v->properties.usedBuffers.words[0] = used;
    v->figures.writtenBuffers[0] = written;
    encoder->setComputePipelineState(pipeline.get());
    std::vector<Ref<TarnSorrelFamilyBuffer>> buffers;
    for (const Case& k : cases) {
        buffers.push_back(device->newBufferWithLength_options(1 << 20, 0));
        c->setBuffer_impl(buffers.back().get(), 0, k.slot, 0);
    }
    const uint32_t groups[3] = {1, 1, 1}, threads[3] = {32, 1, 1};
    encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    GantryResourceList* list = cb->commandBufferStorage()->resourceList;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto it = list->byKernelId.find(buffers[i]->_res.kernelId);
        EXPECT_EQ(it == list->byKernelId.end() ? 0u : list->entries[it->second].flags, cases[i].flags);
    }
    v->properties.usedBuffers.words[0] = savedUse;
    v->figures.writtenBuffers[0] = 0;
    finish();
}

// A launch enters what was bound since the last launch and the kernel uses: a buffer in either word
// of the slot masks and a bound texture. Each case binds one thing between two launches; an unused
// slot stays out of the kick.
TEST_F(ComputeEnqueueTest, ALaunchEntersWhatWasBoundSinceTheLastOneInEitherMaskWord)
{
    struct Case {
        const char* name;
        uint32_t slot;
        bool texture;
        uint32_t flags;  // the entry after the second launch (0: not in the list)
    };
    const Case cases[] = {
        {"a user buffer the kernel reads (word 0)", 2, false, 1},
        {"a driver slot the kernel reads (word 1)", 66, false, 0x80},
        {"a driver slot the kernel does not use (word 1)", 65, false, 0},
        {"a texture the kernel reads", 1, true, 1},
    };
    auto* v = c->pipeline->getComputeVariant();
    const uint64_t savedUse[2] = {v->properties.usedBuffers.words[0], v->properties.usedBuffers.words[1]};
    v->properties.usedBuffers.words[0] = uint64_t{1} << 2;
    v->properties.usedBuffers.words[1] = uint64_t{1} << (66 - 64);
    v->figures.usedTextures[0] = uint64_t{1} << 1;
    encoder->setComputePipelineState(pipeline.get());
    Tarn::ComputeUserArgumentTable::TextureEntry entry{};
    const uint32_t groups[3] = {1, 1, 1}, threads[3] = {32, 1, 1};
    GantryResourceList* list = cb->commandBufferStorage()->resourceList;
    std::vector<Ref<TarnSorrelFamilyBuffer>> kept;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
        Ref<TarnSorrelFamilyBuffer> b = device->newBufferWithLength_options(1 << 16, 0);
        kept.push_back(b);
        if (k.texture)
            c->setTextureInternal(&entry, b.get(), k.slot);
        else if (k.slot < Tarn::ComputeDriverArgumentTable::kFirstDriverSlot)
            c->setBuffer_impl(b.get(), 0, k.slot, 0);
        else
            c->bindDriverSlot(k.slot, b->_res.gpuAddress, static_cast<uint8_t*>(b->_res.cpuAddress), &b->_res);
        ASSERT_EQ(list->byKernelId.count(b->_res.kernelId), 0u);
        encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
        auto it = list->byKernelId.find(b->_res.kernelId);
        EXPECT_EQ(it == list->byKernelId.end() ? 0u : list->entries[it->second].flags, k.flags);
    }
    v->properties.usedBuffers.words[0] = savedUse[0];
    v->properties.usedBuffers.words[1] = savedUse[1];
    v->figures.usedTextures[0] = 0;
    finish();
}

// A slot's buffer is entered in the kick's list at each launch that needs it there: launched again
// with the same buffer and usage its entry stays as it was; a launch that writes what an earlier one
// only read raises the entry to read-write; another buffer at the slot joins the list; and in a
// concurrent pass the coalescing tracker, emptied at a seam, holds the buffer again after the next
// launch.
TEST_F(ComputeEnqueueTest, ASlotsBufferIsEnteredAgainWhenItsUseChanges)
{
    struct Case {
        const char* name;
        bool concurrent, writeSecond, otherBuffer, seam, split;
        uint32_t firstFlags, otherFlags;  // the entries after the second launch (0: not in the list)
    };
    const Case cases[] = {
        {"the same buffer and usage again", false, false, false, false, false, 1, 0},
        {"written after read", false, true, false, false, false, 3, 0},
        {"another buffer at the slot", false, false, true, false, false, 1, 1},
        {"after a seam of a concurrent pass", true, false, false, true, false, 1, 0},
        // The new kick's list starts empty: the buffer the slot entered in the first kick enters it again.
        {"after a split into a new kick", false, false, false, false, true, 1, 0},
    };
    constexpr uint32_t kSlot = 2;
    const uint32_t groups[3] = {1, 1, 1}, threads[3] = {32, 1, 1};
    finish();  // each case has a command buffer of its own
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        drainQueue();
        newQueueCommandBuffer();
        takeEncoder(k.concurrent ? cb->computeCommandEncoderWithDispatchType(KLNDispatchTypeConcurrent) : cb->computeCommandEncoder(),
                    false);
        auto* v = pipeline->_impl.getComputeVariant();
        const uint64_t savedUse = v->properties.usedBuffers.words[0], savedWrite = v->figures.writtenBuffers[0];
        v->properties.usedBuffers.words[0] = uint64_t{1} << kSlot;
        v->figures.writtenBuffers[0] = 0;
        encoder->setComputePipelineState(pipeline.get());
        Ref<TarnSorrelFamilyBuffer> first = device->newBufferWithLength_options(1 << 20, 0);
        Ref<TarnSorrelFamilyBuffer> other = device->newBufferWithLength_options(1 << 20, 0);
        encoder->setBuffer_offset_atIndex(first.get(), 0, kSlot);
        encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
        if (k.writeSecond) {
            v->figures.writtenBuffers[0] = uint64_t{1} << kSlot;
            encoder->setComputePipelineState(pipeline.get());
        }
        if (k.seam) {
            ASSERT_TRUE(c->coalescingTracker);
            c->coalescingTracker->merge();
        }
        if (k.split) encoder->insertSplit();
        encoder->setBuffer_offset_atIndex(k.otherBuffer ? other.get() : first.get(), 0, kSlot);
        encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
        GantryResourceList* list = cb->commandBufferStorage()->resourceList;
        auto flagsOf = [&](const TarnSorrelFamilyBuffer& b) -> uint32_t {
            auto it = list->byKernelId.find(b._res.kernelId);
            return it == list->byKernelId.end() ? 0 : list->entries[it->second].flags;
        };
        EXPECT_EQ(flagsOf(*first), k.firstFlags);
        EXPECT_EQ(flagsOf(*other), k.otherFlags);
        if (k.seam) {
            const auto it = c->coalescingTracker->pendingResources.find(first->_res.kernelId);
            ASSERT_NE(it, c->coalescingTracker->pendingResources.end());
            EXPECT_EQ(it->second, 1u);
        }
        v->properties.usedBuffers.words[0] = savedUse;
        v->figures.writtenBuffers[0] = savedWrite;
        finish();
    }
}

// Dynamic threadgroup buffers are laid out in the variant's order from the words the kernel reserves
// (4 words: 16 bytes), not from its static byte length (64): index 2 of 100 bytes at 16, index 0 of 32
// bytes at 116, 148 bytes in all.
TEST_F(ComputeEnqueueTest, DynamicThreadgroupBuffersStartBehindTheReservedWords)
{
    using A = Tarn::ComputeDriverArgumentTable;
    auto* v = c->pipeline->getComputeVariant();
    const Tarn::ThreadgroupMemoryIndexList savedIndices = v->globalBindings.threadgroup_memory_indices;
    Tarn::ThreadgroupMemoryIndexList indices;
    ASSERT_TRUE(indices.add(2) && indices.add(0));
    v->globalBindings.threadgroup_memory_indices = indices;
    v->reserved_threadgroup_words = 4;
    v->static_threadgroup_memory_length = 64;
    encoder->setThreadgroupMemoryLength_atIndex(100, 2);
    encoder->setThreadgroupMemoryLength_atIndex(32, 0);
    const uint32_t groups[3] = {1, 1, 1}, threads[3] = {32, 1, 1};
    encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    EXPECT_EQ(c->driverArgs->words[A::kThreadgroupMemoryOffsetsWord + 2], 0x80000010u);
    EXPECT_EQ(c->driverArgs->words[A::kThreadgroupMemoryOffsetsWord + 0], 0x80000074u);
    EXPECT_EQ(c->threadgroupMemoryBytes, 148u);
    EXPECT_EQ(c->driverArgs->words[A::kThreadgroupMemoryBytesWord], 148u);
    v->globalBindings.threadgroup_memory_indices = savedIndices;
    v->reserved_threadgroup_words = 0;
    v->static_threadgroup_memory_length = 0;
    finish();
}

// A direct threadgroup launch gives a kick's compute command that has no dispatch kind yet the
// variant's: 1 with either program attachment, else its kind byte; a thread dispatch gives 2.
TEST_F(ComputeEnqueueTest, TheDispatchKindComesFromTheVariant)
{
    namespace F = Tarn::ComputeVariantFlag;
    struct Case {
        const char* name;
        uint32_t flags;
        uint8_t kindByte;
        bool threads;
        uint64_t kind;
    };
    const Case cases[] = {
        {"kind byte 0", 0, 0, false, 0},
        {"kind byte 5", 0, 5, false, 5},
        {"first attachment", F::kFirstProgramAttachment, 5, false, 1},
        {"second attachment", F::kSecondProgramAttachment, 0, false, 1},
        {"thread dispatch", 0, 5, true, 2},
    };
    auto* v = c->pipeline->getComputeVariant();
    const uint32_t savedFlags = v->figures.flags;
    const uint32_t one[3] = {1, 1, 1}, threads[3] = {32, 1, 1};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        c->restartComputePass(Tarn::kDataBufferPoolComputeControlStream);
        ASSERT_EQ(c->command(R::dispatchKind), 0u);
        v->figures.flags = savedFlags | k.flags;
        v->figures.kindByte = k.kindByte;
        if (k.threads)
            encoder->dispatchThreads_threadsPerThreadgroup(threads, threads);
        else
            encoder->dispatchThreadgroups_threadsPerThreadgroup(one, threads);
        EXPECT_EQ(c->command(R::dispatchKind), k.kind);
    }
    v->figures.flags = savedFlags;
    v->figures.kindByte = 0;
    finish();
}

// The launch reads the kind back from the command: a kind once set stays for the pass, whatever
// later threadgroup launches' variants say, and a thread launch sets kind 2 over it.
TEST_F(ComputeEnqueueTest, ASetDispatchKindStaysUntilTheCommandIsRestarted)
{
    struct Step {
        const char* name;
        uint8_t kindByte;
        bool threads;
        uint64_t kind;
    };
    const Step steps[] = {
        {"kind byte 5 sets kind 5", 5, false, 5},
        {"kind byte 3 keeps kind 5", 3, false, 5},
        {"a thread launch sets kind 2", 3, true, 2},
        {"kind byte 6 keeps kind 2", 6, false, 2},
    };
    // Read from the record's bytes, apart from the context's own read.
    auto kind = [&] {
        const Tarn::TarnStreamHardwareCommandRec* record = c->record();
        return record ? sysRecordGet(record->bytes(), R::dispatchKind).value_or(~uint64_t{0}) : ~uint64_t{0};
    };
    auto* v = c->pipeline->getComputeVariant();
    const uint32_t one[3] = {1, 1, 1}, threads[3] = {32, 1, 1};
    c->restartComputePass(Tarn::kDataBufferPoolComputeControlStream);
    ASSERT_EQ(kind(), 0u);
    for (const Step& k : steps) {
        SCOPED_TRACE(k.name);
        v->figures.kindByte = k.kindByte;
        if (k.threads)
            encoder->dispatchThreads_threadsPerThreadgroup(threads, threads);
        else
            encoder->dispatchThreadgroups_threadsPerThreadgroup(one, threads);
        EXPECT_EQ(kind(), k.kind);
    }
    // A new command starts again from the variant.
    c->restartComputePass(Tarn::kDataBufferPoolComputeControlStream);
    v->figures.kindByte = 4;
    encoder->dispatchThreadgroups_threadsPerThreadgroup(one, threads);
    EXPECT_EQ(kind(), 4u);
    v->figures.kindByte = 0;
    finish();
}

// A kernel binding the fast-integer-divide table reads it in slot 37, resident in the kick.
TEST_F(ComputeEnqueueTest, TheFastIntegerDivideTableIsBoundAtSlot37)
{
    device->_impl->createFastIntegerDivideBufferIfNeeded(device.get());
    TarnBuffer* table = device->_impl->driverPrograms().fastIntegerDivideBuffer.get();
    ASSERT_NE(table, nullptr);
    auto* v = c->pipeline->getComputeVariant();
    v->figures.flags |= Tarn::ComputeVariantFlag::kNeedsFastIntegerDivide;
    encoder->setComputePipelineState(pipeline.get());
    EXPECT_EQ(c->driverArgs->slotAddress(37), table->_res.gpuAddress);
    EXPECT_TRUE(c->boundBufferMask[0] & (uint64_t{1} << 37));
    const uint32_t groups[3] = {1, 1, 1}, threads[3] = {32, 1, 1};
    encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    GantryResourceList* list = cb->commandBufferStorage()->resourceList;
    auto it = list->byKernelId.find(table->_res.kernelId);
    ASSERT_NE(it, list->byKernelId.end());
    EXPECT_EQ(list->entries[it->second].flags, 0x80u);
    v->figures.flags &= ~Tarn::ComputeVariantFlag::kNeedsFastIntegerDivide;
    finish();
}

// The device's sampler heap: slot 47 and the compute command's words at 0x98 (address) and 0xa0 (the
// generation word, the pool epoch plus one).
TEST_F(ComputeEnqueueTest, TheSamplerHeapIsPublishedIntoTheCommand)
{
    KLNSamplerDescriptor sd;
    Ref<TarnSorrelFamilySampler> sampler = device->newSamplerStateWithDescriptor(sd);
    ASSERT_TRUE(sampler);
    const uint32_t groups[3] = {1, 1, 1}, threads[3] = {32, 1, 1};
    encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    const uint64_t heap = c->driverArgs->slotAddress(47);
    EXPECT_NE(heap, 0u);
    uint64_t address = 0;
    uint32_t generation = 0;
    std::memcpy(&address, c->computeCommand + 0x98, 8);
    std::memcpy(&generation, c->computeCommand + 0xa0, 4);
    EXPECT_EQ(address, heap);
    EXPECT_EQ(generation, device->_impl->_poolEpoch.load() + 1);
    finish();
}

}  // namespace
}  // namespace TarnTest

namespace TarnTest {
namespace {

// Binding a pipeline whose variant uses slots the previous one did not binds those slots again: slot
// 4, bound before the first launch, joins the kick only with the second kernel, which uses it.
TEST_F(ComputeEnqueueTest, AChangedVariantRebindsTheSlotsItNewlyUses)
{
    Ref<TarnSorrelFamilyComputePipeline> second = secondPipeline();
    ASSERT_TRUE(second);
    auto* first = c->pipeline->getComputeVariant();
    auto* next = second->_impl.getComputeVariant();
    ASSERT_NE(first, next);
    first->properties.usedBuffers.words[0] = (1u << 2) | (1u << 3);
    next->properties.usedBuffers.words[0] = (1u << 3) | (1u << 4);

    Ref<TarnSorrelFamilyBuffer> buffers[3];
    for (uint32_t i = 0; i < 3; ++i) {
        buffers[i] = device->newBufferWithLength_options(1 << 20, 0);
        c->setBuffer_impl(buffers[i].get(), 0, 2 + i, 0);
    }
    GantryResourceList* list = cb->commandBufferStorage()->resourceList;
    auto resident = [&](uint32_t i) { return list->byKernelId.count(buffers[i]->_res.kernelId) != 0; };
    const uint32_t groups[3] = {1, 1, 1}, threads[3] = {32, 1, 1};
    encoder->setComputePipelineState(pipeline.get());
    encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    EXPECT_TRUE(resident(0));
    EXPECT_TRUE(resident(1));
    EXPECT_FALSE(resident(2));
    encoder->setComputePipelineState(second.get());
    encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    EXPECT_TRUE(resident(2));
    first->properties.usedBuffers.words[0] = next->properties.usedBuffers.words[0] = 0;
    finish();
}

// The first launch in a GPU-side block, and the first after one, enter every slot their kernel uses, as
// the first launch of a pass does. In both rows the kernel was launched last before a new kick began while
// the second pipeline was bound, so the restart entered only the second kernel's slot 4: an outermost
// block's kick, and the kick a failed block restarts at its end. The first kernel's buffers at slots 2
// (read, flags 1) and 3 (written, flags 3) must join that kick with its next launch.
TEST_F(ComputeEnqueueTest, TheFirstLaunchInOrAfterABlockEntersEverySlotItsKernelUses)
{
    TwoKernelsOverSlots k;
    ASSERT_NO_FATAL_FAILURE(bindTwoKernelsOverSlots(k));
    const auto& [second, first, next, read, written, other] = k;
    Ref<TarnSorrelFamilyBuffer> condition = device->newBufferWithLength_options(4096, 0);
    auto flagsOf = [&](const TarnSorrelFamilyBuffer& b) { return listFlagsOf(b); };
    const uint32_t groups[3] = {1, 1, 1}, threads[3] = {32, 1, 1};
    for (bool afterBlock : {false, true}) {
        SCOPED_TRACE(afterBlock ? "after a failed block" : "in a block");
        encoder->setComputePipelineState(pipeline.get());
        if (afterBlock) encoder->encodeStartIf_offset_comparison_referenceValue(condition.get(), 8, 1, 7);
        encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
        EXPECT_EQ(flagsOf(*read), 1u);
        EXPECT_EQ(flagsOf(*written), 3u);
        // A block with no condition buffer fails the pass.
        if (afterBlock) encoder->encodeStartIf_offset_comparison_referenceValue(nullptr, 0, 0, 0);
        encoder->setComputePipelineState(second.get());
        if (afterBlock) {
            EXPECT_TRUE(encoder->encodeEndIf());
        } else {
            encoder->encodeStartIf_offset_comparison_referenceValue(condition.get(), 8, 1, 7);
        }
        // The new kick holds the second kernel's buffer only.
        EXPECT_EQ(flagsOf(*read), 0u);
        EXPECT_EQ(flagsOf(*written), 0u);
        EXPECT_EQ(flagsOf(*other), 1u);
        encoder->setComputePipelineState(pipeline.get());
        encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
        EXPECT_EQ(flagsOf(*read), 1u);
        EXPECT_EQ(flagsOf(*written), 3u);
        if (!afterBlock) {
            EXPECT_TRUE(encoder->encodeEndIf());
        }
    }
    finish();
}

// A restart lists the bound pipeline's resources in the new kick. Launching the last launched pipeline
// again after a restart under another pipeline enters its own slots there too, as it does when that
// pipeline was bound at the restart.
TEST_F(ComputeEnqueueTest, ALaunchAfterARestartUnderAnotherPipelineEntersItsSlotsInTheNewKick)
{
    TwoKernelsOverSlots two;
    ASSERT_NO_FATAL_FAILURE(bindTwoKernelsOverSlots(two));
    const auto& [second, first, next, read, written, other] = two;
    auto flagsOf = [&](const TarnSorrelFamilyBuffer& b) { return listFlagsOf(b); };
    const uint32_t groups[3] = {1, 1, 1}, threads[3] = {32, 1, 1};
    struct Case {
        const char* name;
        TarnSorrelFamilyComputePipeline* boundAtRestart;
        uint32_t read, written, other;  // the new kick's flags before the launch
    };
    const Case cases[] = {{"the same pipeline bound at the restart", pipeline.get(), 1, 3, 0},
                          {"the other pipeline bound at the restart", second.get(), 0, 0, 1},
                          {"no pipeline bound at the restart", nullptr, 0, 0, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        encoder->setComputePipelineState(pipeline.get());
        encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
        EXPECT_EQ(flagsOf(*read), 1u);
        EXPECT_EQ(flagsOf(*written), 3u);
        encoder->setComputePipelineState(k.boundAtRestart);
        encoder->insertSplit();
        // The new kick holds the bound pipeline's buffers only.
        EXPECT_EQ(flagsOf(*read), k.read);
        EXPECT_EQ(flagsOf(*written), k.written);
        EXPECT_EQ(flagsOf(*other), k.other);
        encoder->setComputePipelineState(pipeline.get());
        encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
        EXPECT_EQ(flagsOf(*read), 1u);
        EXPECT_EQ(flagsOf(*written), 3u);
        encoder->insertSplit();
    }
    finish();
}

// Two pipelines launched in turn list their state-load resources with 0x80 in every kick they launch
// in: in the first kick, and in the next one after a restart, where each switch back finds entries that
// an earlier kick's list gave.
TEST_F(ComputeEnqueueTest, AlternatingPipelinesListTheirResourcesInEachKick)
{
    Ref<TarnSorrelFamilyComputePipeline> second = secondPipeline();
    ASSERT_TRUE(second);
    // The second kernel executes from a code allocation of its own.
    Tarn::ProgramVariantESLState& secondState = *second->_impl.getComputeVariant()->esl;
    const uint32_t slot = static_cast<uint32_t>(std::countr_zero(secondState.uniqueResourceMask));
    ASSERT_LT(slot, secondState.resourceSlots);
    Ref<TarnSorrelFamilyBuffer> code = device->newBufferWithLength_options(1 << 20, 0);
    const GantryKilnResource* const shared = secondState.resources[slot];
    secondState.resources[slot] = code.get();
    std::vector<const GantryKilnResource*> resources;
    for (const Tarn::ComputeProgramVariant* v : {c->pipeline->getComputeVariant(), second->_impl.getComputeVariant()})
        v->esl->forEachUniqueResource([&](const GantryKilnResource* r) {
            if (r) resources.push_back(r);
        });
    ASSERT_GE(resources.size(), 2u);
    const uint32_t groups[3] = {1, 1, 1}, threads[3] = {32, 1, 1};
    for (const char* kick : {"first kick", "after a restart"}) {
        SCOPED_TRACE(kick);
        if (kick[0] == 'a') c->restartComputePass(Tarn::kDataBufferPoolComputeControlStream);
        for (int i = 0; i < 3; ++i) {
            encoder->setComputePipelineState(i % 2 ? second.get() : pipeline.get());
            encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
        }
        GantryResourceList* list = cb->commandBufferStorage()->resourceList;
        for (const GantryKilnResource* r : resources) {
            auto it = list->byKernelId.find(r->_res.kernelId);
            ASSERT_NE(it, list->byKernelId.end());
            EXPECT_NE(list->entries[it->second].flags & 0x80u, 0u);
        }
    }
    finish();
    secondState.resources[slot] = shared;
}

// With capture on, each launch's state-load program is listed as "compute-sl" at its address.
TEST_F(ComputeEnqueueTest, CaptureListsTheStateLoadProgram)
{
    c->captureProgramAddresses = true;
    c->programsTracker = std::make_unique<Tarn::StateLoaderProgramsTracker>();
    const uint32_t groups[3] = {1, 1, 1}, threads[3] = {32, 1, 1};
    const uint8_t* stream = c->dataBufferAllocator.state(22).position;
    encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    uint32_t programWord = 0;  // launch word 2: bits 6-37 of the program's address
    std::memcpy(&programWord, stream + 8, 4);
    const uint64_t size = c->pipeline->getComputeVariant()->esl->encoder.program().size();
    size_t listed = 0;
    for (const auto& e : c->programAddressTables)
        if (e->type() == "compute-sl") {
            ++listed;
            EXPECT_EQ(e->mappedAddress() >> 6 & 0xffffffff, programWord);
            EXPECT_EQ(e->mappedSize(), size);
        }
    EXPECT_EQ(listed, 1u);
    EXPECT_EQ(c->programsTracker->count, 0u);
    finish();
}

// The newer face's command scopes: nested scopes make one command array, kept when the outer ends.
TEST(ComputeUserCommandScope, NestedScopesMakeOneCommandArray)
{
    struct Context {
        bool captureProgramAddresses = true;
        uint32_t userCommandDepth = 0;
        std::unique_ptr<KLNProgramAddressTableMappedBinaries> currentCommandTables;
        std::optional<std::string> currentCommandLabel;
        std::vector<KLNProgramAddressTableMappedBinaries> commandTables;
    } context;
    {
        Tarn::UserCommandScope<Context> outer(context, std::string("driver-tg-opt"));
        {
            Tarn::UserCommandScope<Context> inner(context, std::string("ignored"));
            EXPECT_EQ(context.userCommandDepth, 2u);
        }
        ASSERT_TRUE(context.currentCommandTables);
        EXPECT_EQ(context.currentCommandLabel, "driver-tg-opt");
        context.currentCommandTables->push_back(
            _KLNProgramAddressTableMappedBinary::initWithMappedAddress_mappedSize_binaryUniqueId_type(64, 8, 1, "compute"));
    }
    EXPECT_EQ(context.userCommandDepth, 0u);
    ASSERT_EQ(context.commandTables.size(), 1u);
    EXPECT_EQ(context.commandTables[0].size(), 1u);
    EXPECT_FALSE(context.currentCommandTables);
    EXPECT_FALSE(context.currentCommandLabel);
}

// The argument buffer's texture regions go to slots 44 and 45 at the variant's offsets.
TEST_F(ComputeGatherTest, TextureRegionsAreBoundAtTheirOffsets)
{
    auto* v = c->pipeline->getComputeVariant();
    v->gather.has_load_textures = true;
    v->figures.textureRegionOffsets[0] = 32;
    v->figures.textureRegionOffsets[1] = 48;
    const uint32_t groups[3] = {1, 1, 1}, threads[3] = {32, 1, 1};
    encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    const uint64_t block = c->driverArgs->word64(Tarn::ComputeDriverArgumentTable::kDriverWordsAddressWord) - 8 - 7 * 8;
    EXPECT_EQ(c->driverArgs->slotAddress(44), block + 32);
    EXPECT_EQ(c->driverArgs->slotAddress(45), block + 48);
    v->figures.textureRegionOffsets[0] = v->figures.textureRegionOffsets[1] = 0;
    v->gather.has_load_textures = false;
    finish();
}

}  // namespace
}  // namespace TarnTest

namespace TarnTest {
namespace {

// Every launch form goes through the one enqueue: the indirect forms write their 9 and 6 words with
// the argument address.
TEST_F(ComputeEnqueueTest, IndirectLaunchFormsCarryTheArgumentAddress)
{
    const uint32_t none[3] = {0, 0, 0}, threads[3] = {32, 1, 1};
    ASSERT_TRUE(Tarn::setDirectThreadGrid(*c->driverArgs, none, threads));
    using Mode = Tarn::HAL300::EncoderComputeServiceA::EnqueueMode;
    const uint64_t arguments = 0x123456789ABC;
    ASSERT_TRUE(c->performEnqueueKernel(Tarn::kDataBufferPoolComputeControlStream, arguments, Mode::IndirectThreadgroups));
    ASSERT_TRUE(c->performEnqueueKernel(Tarn::kDataBufferPoolComputeControlStream, arguments, Mode::IndirectThreads));
    EXPECT_EQ(c->command(R::dispatchKind), 2u);
    const DockyardKickDump d = finish();
    ASSERT_TRUE(d.ok()) << d.text();
    EXPECT_EQ(d.field("cdm.instanceIndirectThreadgroups", "indirectAddressHigh"), 0x1234u) << d.text();
    EXPECT_EQ(d.field("cdm.instanceIndirectThreadgroups", "indirectAddressLow"), 0x56789ABCu);
    EXPECT_EQ(d.field("cdm.instanceIndirectThreadgroups", "threadsX"), 32u);
    EXPECT_EQ(d.field("cdm.instanceIndirectThreads", "indirectAddressLow"), 0x56789ABCu);
    EXPECT_EQ(d.find("cdm.instanceDirect"), nullptr);
}

}  // namespace
}  // namespace TarnTest

namespace TarnTest {
namespace {

// The device's always-resident allocations join the kick at the first launch after they change.
TEST_F(ComputeEnqueueTest, AlwaysResidentAllocationsJoinTheKickWhenTheirGenerationChanges)
{
    Ref<TarnSorrelFamilyBuffer> resident = device->newBufferWithLength_options(1 << 20, 0);
    Tarn::AlwaysResidentAllocations& lists = device->_impl->_alwaysResident;
    lists.add(1, &resident->_res);
    const uint32_t groups[3] = {1, 1, 1}, threads[3] = {32, 1, 1};
    encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    GantryResourceList* list = cb->commandBufferStorage()->resourceList;
    auto it = list->byKernelId.find(resident->_res.kernelId);
    ASSERT_NE(it, list->byKernelId.end());
    EXPECT_EQ(list->entries[it->second].flags, 0x80u);
    EXPECT_EQ(c->residentGeneration, lists.generation());
    lists.remove(1, &resident->_res);
    finish();
}

}  // namespace
}  // namespace TarnTest

namespace TarnTest {
namespace {

// Binary-linking pipelines: a missing offset table reads 0 in slot 56, a missing constructor table the
// null address in slot 58; a missing SCS table gives slot 62 the null address. The null address itself
// is kept.
// Slot 62 holds the bound pipeline's SCS table, bound again at the next launch, or the null address
// when the pipeline has none: binding a pipeline with a table, one without, and the first again.
TEST_F(ComputeEnqueueTest, ThePipelinesScsTableIsBoundAtSlot62)
{
    ASSERT_TRUE(pipeline->_impl.user);
    Tarn::UserComputePipelineState& user = *pipeline->_impl.user;
    ASSERT_FALSE(user.scs_per_shader_config_table);
    Ref<TarnSorrelFamilyComputePipeline> second = secondPipeline();
    ASSERT_TRUE(second);
    ASSERT_FALSE(second->_impl.user && second->_impl.user->scs_per_shader_config_table);
    const std::shared_ptr<Tarn::HeapBuffer> table = Tarn::HeapBuffer::create(device->_impl->_heaps->generic(), 8, true);
    ASSERT_TRUE(table && table->resource());
    ASSERT_NE(table->gpuAddress(), 0u);
    user.scs_per_shader_config_table = table;
    c->nullBufferAddress = 0xabc000;
    constexpr uint64_t kBit62 = uint64_t{1} << 62;
    struct Step {
        Tarn::ComputePipeline* bound;
        uint64_t address;
        bool marked;
    };
    for (const Step& s : {Step{&pipeline->_impl, table->gpuAddress(), true}, Step{&second->_impl, 0xabc000, false},
                          Step{&pipeline->_impl, table->gpuAddress(), true}}) {
        SCOPED_TRACE(s.address);
        c->boundBufferMask[0] = 0;
        c->setPipelineCommon(s.bound);
        EXPECT_EQ(c->driverArgs->slotAddress(62), s.address);
        EXPECT_EQ(c->bufferGpuAddresses[62], s.address);
        EXPECT_EQ(c->boundBufferMask[0] & kBit62, s.marked ? kBit62 : 0u);
        EXPECT_EQ(c->slotResource[62], s.marked ? &table->resource()->_res : nullptr);
    }
    c->setPipelineCommon(&second->_impl);
    user.scs_per_shader_config_table = nullptr;
    c->nullBufferAddress = 0;
    finish();
}

TEST_F(ComputeEnqueueTest, RuntimeStateSlotsOfABinaryLinkingPipeline)
{
    ASSERT_TRUE(pipeline->_impl.user);
    Tarn::UserComputePipelineState& user = *pipeline->_impl.user;
    ASSERT_FALSE(user.scs_per_shader_config_table);
    user.requires_binary_linking_bindings = true;
    c->nullBufferAddress = 0xabc000;
    c->driverArgs->setSlot(56, 0x1000, 0);
    c->setPipelineCommon(&pipeline->_impl);
    EXPECT_EQ(c->driverArgs->slotAddress(56), 0u);
    EXPECT_EQ(c->driverArgs->slotAddress(58), 0xabc000u);
    EXPECT_EQ(c->driverArgs->slotAddress(62), 0xabc000u);
    EXPECT_EQ(c->nullBufferAddress, 0xabc000u);
    EXPECT_EQ(c->boundBufferMask[0] & ((uint64_t{1} << 56) | (uint64_t{1} << 58) | (uint64_t{1} << 62)), 0u);
    user.requires_binary_linking_bindings = false;
    c->nullBufferAddress = 0;
    finish();
}

}  // namespace
}  // namespace TarnTest

namespace TarnTest {
namespace {

// A compute pipeline state some other driver made.
class ForeignComputePipelineState final : public _KLNComputePipelineState {};

// The application binds through the encoder protocol: nil, a state of another driver and a pipeline of
// another device are reported and leave the binding alone (none, then the bound pipeline); the
// pipeline it binds launches.
TEST_F(ComputeEnqueueTest, TheEncoderProtocolBindsThisDevicesPipelinesOnly)
{
    Ref<TarnSorrelFamilyDevice> otherDevice = createDevice();
    ASSERT_TRUE(otherDevice);
    auto d = makeRef<KLNComputePipelineDescriptor>();
    d->setComputeFunction(newFunction("kernel", KLNFunctionTypeKernel));
    Ref<KLNError> error;
    Ref<TarnSorrelFamilyComputePipeline> otherPipeline = factory.createComputePipeline_impl(
        d.get(), otherDevice.get(), nullptr, 0, nullptr, &error, nullptr, nullptr, nullptr);
    ASSERT_TRUE(otherPipeline) << (error ? error->localizedDescription() : "");
    Ref<ForeignComputePipelineState> foreign = makeRef<ForeignComputePipelineState>();
    struct Refused {
        _KLNComputePipelineState* state;
        const char* message;
    };
    const Refused refused[] = {{nullptr, "the pipeline state is nil"},
                               {foreign.get(), "the pipeline state was not made by this device's driver"},
                               {otherPipeline.get(), "the pipeline state was made by another device"}};

    KLNComputeCommandEncoder* api = encoder.get();
    encoder->setComputePipelineState(static_cast<TarnSorrelFamilyComputePipeline*>(nullptr));
    const Tarn::ComputePipeline* const bindings[] = {nullptr, &pipeline->_impl};
    for (const Tarn::ComputePipeline* bound : bindings) {
        if (bound) api->setComputePipelineState(pipeline.get());
        for (const Refused& r : refused) {
            SCOPED_TRACE(r.message);
            KLNClearReportedFailures();
            api->setComputePipelineState(r.state);
            EXPECT_EQ(reportedMessages(), (std::vector<std::string>{r.message}));
            EXPECT_EQ(c->pipeline, bound);
        }
    }
    KLNClearReportedFailures();

    const uint32_t groups[3] = {4, 2, 1}, threads[3] = {32, 1, 1};
    api->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    EXPECT_EQ(gridRecord(), (std::array<uint32_t, 6>{4, 2, 1, 32, 1, 1}));
    const DockyardKickDump dump = finish();
    ASSERT_TRUE(dump.ok()) << dump.text();
    // The instance counts threads in x: 4 threadgroups of 32.
    EXPECT_EQ(dump.field("cdm.instanceDirect", "gridX"), 128u);
    EXPECT_EQ(dump.field("cdm.instanceDirect", "gridY"), 2u);
    EXPECT_EQ(dump.field("cdm.instanceDirect", "threadsX"), 32u);
    EXPECT_TRUE(KLNReportedFailures().empty());
}

// The newer encoder binds the driver's pipelines only: another's is reported and leaves none bound.
class ComputeKlnnextBindingTest : public NewGenerationTest {};

TEST_F(ComputeKlnnextBindingTest, TheNewerEncoderRefusesAForeignPipeline)
{
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> cb = device->newCommandBuffer();
    ASSERT_TRUE(cb && cb->beginCommandBufferWithAllocator(allocator.get()));
    Ref<KLNComputeCommandEncoder> e = cb->computeCommandEncoder();
    ASSERT_TRUE(e);
    auto* encoder = static_cast<TarnSorrelFamilyComputeContext_klnnext*>(e.get());
    ASSERT_TRUE(encoder->_impl);
    Ref<ForeignComputePipelineState> state = makeRef<ForeignComputePipelineState>();
    KLNClearReportedFailures();
    e->setComputePipelineState(state.get());
    EXPECT_EQ(reportedMessages(), (std::vector<std::string>{"the pipeline state was not made by this device's driver"}));
    EXPECT_EQ(encoder->_impl->core.pipeline, nullptr);
    EXPECT_FALSE(encoder->_impl->core.userPipelineBound);
    e->endEncoding();
    commit4(cb.get());
}

}  // namespace
}  // namespace TarnTest

namespace TarnTest {
namespace {

// The spill checks a pipeline switch skips: each step gives the same answer and leaves the same
// configuration as the check itself made on a copy of the configuration that never skips, through
// switches back and forth, a configuration cleared by a new pass, and inputs that change.
TEST_F(ComputeEnqueueTest, ASkippedSpillCheckAnswersAsTheCheck)
{
    using Key = Tarn::HAL300::EncoderComputeServiceA::SpillCheckKey;
    Tarn::SpillInfoGen4& spill = *c->spillInfo;
    spill.config = {};
    Tarn::SpillInfoGen4 reference = spill;
    const Key a{256, 40, 64, 1024, 0, 64}, b{4096, 96, 128, 512, 0, 256}, aMoreMemory{256, 40, 64, 16384, 0, 64};
    struct Step {
        const char* name;
        Key key;
        bool clearFirst;
    };
    const Step steps[] = {
        {"first pipeline", a, false},          {"second pipeline", b, false},
        {"back to the first", a, false},       {"the second again", b, false},
        {"a new pass clears the configuration", a, true},
        {"the first with more threadgroup memory", aMoreMemory, false},
        {"the second after the clear", b, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.clearFirst) spill.config = reference.config = {};
        spill.stage = 0;
        const bool want = reference.checkSpillParamsForCompute(s.key.stack, s.key.registers, s.key.interfaceBytes,
                                                                s.key.threadgroupMemory, s.key.imageblock, s.key.threads);
        EXPECT_EQ(c->checkComputeSpill(s.key), want);
        EXPECT_EQ(std::vector<int32_t>(std::begin(spill.config.c), std::end(spill.config.c)),
                  std::vector<int32_t>(std::begin(reference.config.c), std::end(reference.config.c)));
        EXPECT_EQ(spill.stage, Tarn::SpillInfoGen4::kStageCompute);
    }
    finish();
}

// A kept check covers only a configuration at least as large in every one of its 13 values: with any
// single value lowered by one after the check, the same pipeline's next check answers and raises as the
// check itself does on a copy that never skips (the check compares all 13, so each lowered value is
// raised back).
// A kept check answers only for the same six inputs: after a check of `a`, a launch that differs from it
// in one input alone, with a larger need, raises the configuration as its own check does.
TEST_F(ComputeEnqueueTest, AKeptSpillCheckAnswersOnlyForAllSixOfItsInputs)
{
    using Key = Tarn::HAL300::EncoderComputeServiceA::SpillCheckKey;
    Tarn::SpillInfoGen4& spill = *c->spillInfo;
    const Key a{256, 40, 64, 1024, 64, 64};
    struct Row {
        const char* name;
        Key key;
    };
    const Row rows[] = {
        {"stack", {65536, 40, 64, 1024, 64, 64}},      {"registers", {256, 8192, 64, 1024, 64, 64}},
        {"interface bytes", {256, 40, 8192, 1024, 64, 64}}, {"threadgroup memory", {256, 40, 64, 32768, 64, 64}},
        {"imageblock", {256, 40, 64, 1024, 16384, 64}}, {"threads", {256, 40, 64, 1024, 64, 1024}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        spill.config = {};
        Tarn::SpillInfoGen4 reference = spill;
        auto check = [&](Tarn::SpillInfoGen4& s, const Key& k) {
            return s.checkSpillParamsForCompute(k.stack, k.registers, k.interfaceBytes, k.threadgroupMemory, k.imageblock, k.threads);
        };
        EXPECT_EQ(c->checkComputeSpill(a), check(reference, a));
        const bool want = check(reference, r.key);
        EXPECT_TRUE(want);
        EXPECT_EQ(c->checkComputeSpill(r.key), want);
        EXPECT_EQ(std::vector<int32_t>(std::begin(spill.config.c), std::end(spill.config.c)),
                  std::vector<int32_t>(std::begin(reference.config.c), std::end(reference.config.c)));
    }
    finish();
}

TEST_F(ComputeEnqueueTest, ASpillCheckIsKeptOnlyWhileEveryValueStillCoversIt)
{
    using Key = Tarn::HAL300::EncoderComputeServiceA::SpillCheckKey;
    Tarn::SpillInfoGen4& spill = *c->spillInfo;
    const Key a{4096, 96, 128, 16384, 64, 256};
    constexpr size_t kValues = std::size(Tarn::SpillInfoGen4::SpillConfig{}.c);
    static_assert(kValues == 13);
    for (size_t i = 0; i < kValues; ++i) {
        SCOPED_TRACE(i);
        spill.config = {};
        Tarn::SpillInfoGen4 reference = spill;
        const auto check = [&](Tarn::SpillInfoGen4& s) {
            return s.checkSpillParamsForCompute(a.stack, a.registers, a.interfaceBytes, a.threadgroupMemory, a.imageblock,
                                                a.threads);
        };
        EXPECT_EQ(c->checkComputeSpill(a), check(reference));
        spill.config.c[i] -= 1;
        reference.config.c[i] -= 1;
        const bool want = check(reference);
        EXPECT_TRUE(want);
        EXPECT_EQ(c->checkComputeSpill(a), want);
        EXPECT_EQ(std::vector<int32_t>(std::begin(spill.config.c), std::end(spill.config.c)),
                  std::vector<int32_t>(std::begin(reference.config.c), std::end(reference.config.c)));
    }
    finish();
}

}  // namespace
}  // namespace TarnTest

