// A BVH kernel launched on the classic compute context: its buffers in the user table and the kick's
// resource list, its constants in pool 3, the kick's flags, the launch words decoded from the kick, the
// barrier of a concurrent context, the pipeline bound again, and the requests refused before anything
// is written.
#include "raytracing/bvh_kernel_dispatch.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "compiler/tarn_compiler.h"
#include "compute/compute_context.h"
#include "compute/compute_indirect_dispatch.h"
#include "compute/compute_pipeline.h"
#include "compute/compute_variant_figures.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "platform/dockyard/kick_decoder.h"
#include "platform/gantry/gpu_memory.h"
#include "platform/kiln/compiler.h"
#include "programs/stage_variant_properties.h"
#include "tests/compiler/reply_test_support.h"
#include "tests/submission/submission_fixture.h"

namespace TarnTest {
namespace {

using Builder = Tarn::RayTracingGPUBuilderGen1;
using Shape = Tarn::BVHKernelShape;
using Header = DockyardDriverCommandLayout;
constexpr uint32_t kPool = Tarn::kDataBufferPoolComputeControlStream;

// Every kernel is one canned program that reads buffer slots 0, 3, 4, 5 and 21 and allows 1024 threads
// per threadgroup.
class BVHKernelDispatchTest : public SubmissionTest {
protected:
    void SetUp() override
    {
        SubmissionTest::SetUp();
        if (HasFatalFailure()) return;
        core->_compiler = std::make_unique<Tarn::Compiler>(makeRef<KLNCompiler>(service), driverCache, &telemetry);
        TKCCannedProgram kernel = TKCBVHBuilderKernel(0);
        uint64_t used = 0;
        for (int32_t slot : {0, 3, 4, 5, 21}) {
            addDirectBuffer(kernel.moduleProgram, slot, static_cast<uint32_t>(slot));
            used |= uint64_t{1} << slot;
        }
        kernel.moduleProgram.u64[Tarn::StageProgramField::kUsedBuffersLow] = used;
        // The kernel writes every buffer it uses.
        kernel.moduleProgram.u64[Tarn::ComputeProgramField::kWrittenBuffersLow] = used;
        kernel.moduleProgram.u32[TKCMetadata::Program::kMaxTotalThreads] = 1024;
        service->registerProgram(kTKCBVHBuilderToken, kernel);
        open(KLNDispatchTypeSerial);
    }
    void TearDown() override
    {
        encoder = nullptr;
        cb = nullptr;
        SubmissionTest::TearDown();
    }
    void open(uint64_t dispatchType)
    {
        if (encoder) encoder->endEncoding();
        cb = newCommandBuffer();
        Ref<KLNComputeCommandEncoder> e = cb->computeCommandEncoderWithDispatchType(dispatchType);
        encoder = Ref<TarnSorrelFamilyComputeContext>(static_cast<TarnSorrelFamilyComputeContext*>(e.get()));
        ASSERT_TRUE(encoder);
        c = encoder->_impl.get();
    }
    // Ends the encoder, commits, and decodes the last compute kick.
    DockyardKickDump finish()
    {
        encoder->endEncoding();
        const DockyardSubmission s = commitAndTake(cb.get());
        encoder = nullptr;
        DockyardKickDump out;
        for (const DockyardSubmittedKick& k : DockyardDecodeKicks(s))
            if (k.dump.kind == kDockyardKickCompute) out = k.dump;
        return out;
    }
    // A no-op control word (0x60000000: the unused threadgroup-optimisation kernel a concurrent pass
    // begins with becomes such words).
    static bool isNoOp(const DockyardDecodedToken& t)
    {
        if (t.name != "cdm.control") return false;
        for (const SysRecordFieldValue& f : t.fields)
            if (f.value != (std::string_view(f.name) == "tokenKind" ? 6u : 0u)) return false;
        return true;
    }
    static size_t noOpWords(const DockyardKickDump& d)
    {
        size_t n = 0;
        for (const DockyardDecodedToken& t : d.tokens) n += isNoOp(t);
        return n;
    }
    // The tokens that do work.
    static std::vector<std::string> tokenNames(const DockyardKickDump& d)
    {
        std::vector<std::string> out;
        for (const DockyardDecodedToken& t : d.tokens)
            if (!isNoOp(t)) out.push_back(t.name);
        return out;
    }
    // The flags the kick's list holds for the allocation (0 when it is not listed).
    uint32_t listed(const GantryAllocationRecord& r) const
    {
        const GantryResourceList* list = cb->commandBufferStorage()->resourceList;
        auto it = list->byKernelId.find(r.kernelId);
        return it == list->byKernelId.end() ? 0 : list->entries[it->second].flags;
    }
    static Tarn::BVHKernelDispatch groups(uint32_t kernel, uint32_t x, uint32_t threads = 32)
    {
        Tarn::BVHKernelDispatch d;
        d.kernelIndex = kernel;
        d.shape = Shape::threadgroups({x, 1, 1}, {threads, 1, 1});
        return d;
    }

    Ref<TarnCompilerCoreService> service = TarnCompilerCoreService::create();
    Ref<KLNPipelineCache> driverCache = makeRef<KLNPipelineCache>();
    Tarn::UsageTelemetry telemetry;
    Ref<TarnSorrelFamilyCommandBuffer> cb;
    Ref<TarnSorrelFamilyComputeContext> encoder;
    Tarn::HAL300::EncoderComputeServiceA* c = nullptr;
};

TEST_F(BVHKernelDispatchTest, BuffersAndConstantsAreBoundAndTheKickIsMarked)
{
    Ref<TarnSorrelFamilyBuffer> nodes = newBuffer(1 << 20), scratch = newBuffer(1 << 20);
    ASSERT_NE(nodes->_res.kernelId, scratch->_res.kernelId);
    const uint64_t addressOnly = 0x12345678900;
    const Tarn::BVHKernelBuffer buffers[] = {
        {0, nodes->_res.gpuAddress + 256, &nodes->_res},
        {3, addressOnly, nullptr},
        Tarn::BVHKernelBuffer::of(21, {scratch->_res.gpuAddress, nullptr, 64, &scratch->_res}),
    };
    std::array<uint8_t, 16> count{};
    std::array<uint8_t, 72> addresses{};
    for (size_t i = 0; i < count.size(); ++i) count[i] = static_cast<uint8_t>(0xC0 + i);
    for (size_t i = 0; i < addresses.size(); ++i) addresses[i] = static_cast<uint8_t>(i + 1);
    const Tarn::BVHKernelConstants constants[] = {{4, count}, {5, addresses}};
    // The first kick carries the command buffer's first-command mark, the same bit: cleared here so
    // that the launch alone sets it.
    c->setCommand(Header::flags, 0);

    Tarn::BVHKernelDispatch d = groups(9, 4);
    d.buffers = buffers;
    d.constants = constants;
    ASSERT_TRUE(Tarn::dispatchBVHKernel(*c, d));

    EXPECT_EQ(c->command(Header::flags), 4u);
    EXPECT_EQ(c->userTable.bufferAddress[0], nodes->_res.gpuAddress + 256);
    EXPECT_EQ(c->userTable.bufferAddress[3], addressOnly);
    EXPECT_EQ(c->slotResource[3], nullptr);
    EXPECT_EQ(c->userTable.bufferAddress[21], scratch->_res.gpuAddress);
    // The kernel's buffers are in the kick's list, read and written.
    EXPECT_EQ(listed(nodes->_res), 3u);
    EXPECT_EQ(listed(scratch->_res), 3u);

    const GantryDataBufferPoolBuffer& pool3 = c->storage->poolBuffers[c->dataBufferAllocator.remapDBClass(3)];
    ASSERT_NE(pool3.resource, nullptr);
    struct Record {
        uint32_t slot;
        std::span<const uint8_t> bytes;
    };
    for (const Record& r : {Record{4, count}, Record{5, addresses}}) {
        SCOPED_TRACE(r.slot);
        const uint64_t gpu = c->userTable.bufferAddress[r.slot];
        EXPECT_EQ(gpu % 16, 0u);
        EXPECT_EQ(c->userTable.bufferLength[r.slot], r.bytes.size());
        EXPECT_EQ(c->slotResource[r.slot], &pool3.resource->_res);
        const auto* at = static_cast<const uint8_t*>(GantryGPUMemoryTranslate(gpu));
        ASSERT_NE(at, nullptr);
        EXPECT_EQ(std::memcmp(at, r.bytes.data(), r.bytes.size()), 0);
    }
    const DockyardKickDump k = finish();
    ASSERT_TRUE(k.ok()) << k.text();
    EXPECT_EQ(k.field("cdm.instanceDirect", "gridX"), 128u) << k.text();
}

// Each shape gives its launch words: the grid of a threadgroup launch is threadgroups x threads; an
// indirect launch carries the record's address (buffer + offset) and lists the record's memory as read.
TEST_F(BVHKernelDispatchTest, EachShapeWritesItsLaunch)
{
    Ref<TarnSorrelFamilyBuffer> arguments = newBuffer(1 << 20);
    const Builder::BuilderBuffer record{arguments->_res.gpuAddress, nullptr, 4096, &arguments->_res};
    const uint64_t indirect = arguments->_res.gpuAddress + 0x40;
    struct Case {
        const char* name;
        Shape shape;
        const char* token;
        std::vector<std::pair<const char*, uint64_t>> fields;
    };
    const Case cases[] = {
        {"threadgroups", Shape::threadgroups({6, 2, 1}, {64, 1, 1}), "cdm.instanceDirect",
         {{"gridX", 384}, {"gridY", 2}, {"gridZ", 1}, {"threadsX", 64}}},
        {"threads", Shape::threads({1000, 3, 1}, {32, 2, 1}), "cdm.instanceDirect",
         {{"gridX", 1000}, {"gridY", 3}, {"threadsX", 32}, {"threadsY", 2}}},
        {"indirect", Shape::indirect(record, 0x40), "cdm.instanceIndirectThreads",
         {{"indirectAddressHigh", (indirect >> 32) & 0xffff}, {"indirectAddressLow", indirect & 0xffffffff}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        open(KLNDispatchTypeSerial);
        Tarn::BVHKernelDispatch d;
        d.kernelIndex = 30;
        d.shape = k.shape;
        ASSERT_TRUE(Tarn::dispatchBVHKernel(*c, d));
        if (k.shape.kind == Shape::Kind::Indirect) {
            EXPECT_EQ(listed(arguments->_res), 1u);
        }
        const DockyardKickDump dump = finish();
        ASSERT_TRUE(dump.ok()) << dump.text();
        for (const auto& [field, value] : k.fields) EXPECT_EQ(dump.field(k.token, field), value) << field << "\n" << dump.text();
    }
}

// A barrier follows the launch only on a concurrent context (a serial launch ends in its own fence), and
// the pipeline bound before the launch is bound again; with none, the kernel's stays.
TEST_F(BVHKernelDispatchTest, BarrierWhenConcurrentAndThePreviousPipelineAgain)
{
    struct Case {
        uint64_t dispatchType;
        bool previous;
    };
    const std::vector<std::string> launchThenBarrier = {"cdm.instanceDirect", "cdm.control", "cdm.end"};
    for (const Case& k : {Case{KLNDispatchTypeSerial, false}, Case{KLNDispatchTypeSerial, true},
                          Case{KLNDispatchTypeConcurrent, false}, Case{KLNDispatchTypeConcurrent, true}}) {
        SCOPED_TRACE(testing::Message() << "dispatch type " << k.dispatchType << ", previous " << k.previous);
        open(k.dispatchType);
        Tarn::ComputePipeline* previous = k.previous ? Builder::getOrCreatePipeline(*core, 7) : nullptr;
        if (previous) c->setPipelineCommon(previous);
        ASSERT_TRUE(Tarn::dispatchBVHKernel(*c, groups(12, 2)));
        EXPECT_EQ(c->pipeline, previous ? previous : Builder::getOrCreatePipeline(*core, 12));
        const DockyardKickDump d = finish();
        ASSERT_TRUE(d.ok()) << d.text();
        EXPECT_EQ(tokenNames(d), launchThenBarrier) << d.text();
        EXPECT_EQ(d.field("cdm.control", "operation", noOpWords(d)), 0x160u);
    }
}

// An indirect launch goes through the compute context's path for driver pipelines: the arguments at slot
// 35 (their memory listed as read), a threadgroup record of 1, 1, 1 at slot 36, the kernel's pipeline for
// the launch only (no pipeline after when none was bound), and on a concurrent context a barrier and a new
// threadgroup-optimisation kernel, which stays unused and becomes no-op words.
TEST_F(BVHKernelDispatchTest, IndirectLaunchesTakeTheDriverPipelinePath)
{
    Ref<TarnSorrelFamilyBuffer> arguments = newBuffer(1 << 16);
    const Builder::BuilderBuffer record{arguments->_res.gpuAddress, nullptr, 4096, &arguments->_res};
    const uint64_t indirect = arguments->_res.gpuAddress + 0x80;
    struct Case {
        uint64_t dispatchType;
        bool previous;
    };
    for (const Case& k : {Case{KLNDispatchTypeSerial, false}, Case{KLNDispatchTypeSerial, true},
                          Case{KLNDispatchTypeConcurrent, false}, Case{KLNDispatchTypeConcurrent, true}}) {
        SCOPED_TRACE(testing::Message() << "dispatch type " << k.dispatchType << ", previous " << k.previous);
        open(k.dispatchType);
        Tarn::ComputePipeline* previous = k.previous ? Builder::getOrCreatePipeline(*core, 7) : nullptr;
        if (previous) c->setPipelineCommon(previous);
        const uint8_t* kernelBefore = c->tgOptCount;
        Tarn::BVHKernelDispatch d;
        d.kernelIndex = 30;
        d.shape = Shape::indirect(record, 0x80);
        ASSERT_TRUE(Tarn::dispatchBVHKernel(*c, d));
        EXPECT_EQ(c->pipeline, previous);
        EXPECT_EQ(c->driverArgs->slotAddress(Tarn::kIndirectSlotArguments), indirect);
        EXPECT_EQ(c->slotResource[Tarn::kIndirectSlotArguments], &arguments->_res);
        EXPECT_EQ(listed(arguments->_res), 1u);
        const auto* size = reinterpret_cast<const uint8_t*>(c->driverArgs->slotCPUAddress(Tarn::kIndirectSlotThreadgroupSize));
        ASSERT_NE(size, nullptr);
        uint32_t threads[3];
        std::memcpy(threads, size, sizeof threads);  // three u32 words at 0, 4, 8
        EXPECT_EQ(threads[0], 1u);
        EXPECT_EQ(threads[1], 1u);
        EXPECT_EQ(threads[2], 1u);
        const bool concurrent = k.dispatchType == KLNDispatchTypeConcurrent;
        if (concurrent) {
            EXPECT_NE(c->tgOptCount, nullptr);
            EXPECT_NE(c->tgOptCount, kernelBefore);
        }
        const DockyardKickDump dump = finish();
        ASSERT_TRUE(dump.ok()) << dump.text();
        EXPECT_EQ(tokenNames(dump), (std::vector<std::string>{"cdm.instanceIndirectThreads", "cdm.control", "cdm.end"})) << dump.text();
        EXPECT_EQ(dump.field("cdm.instanceIndirectThreads", "indirectAddressLow"), indirect & 0xffffffff);
        for (const DockyardDecodedToken& t : dump.tokens)
            if (t.name == "cdm.control" && !isNoOp(t)) {
                for (const SysRecordFieldValue& f : t.fields) {
                    if (std::string_view(f.name) == "operation") {
                        EXPECT_EQ(f.value, 0x160u);  // the barrier
                    }
                }
            }
        // The unused optimisation kernels (the pass's first and the one after the launch's barrier) are no-op words.
        EXPECT_GE(noOpWords(dump), concurrent ? 2 * (Tarn::kTGOptKernelLaunchWords + 1) : 0u);
    }
}

// Requests the launch cannot honour are refused before the context is touched: no binding, no pool
// bytes (no launch words in pool 22), no flag, no pipeline change, no residency.
TEST_F(BVHKernelDispatchTest, RefusedRequestsWriteNothing)
{
    Ref<TarnSorrelFamilyBuffer> b = newBuffer(1 << 16);
    const std::array<uint8_t, 73> tooLong{};
    const std::array<uint8_t, 8> small{};
    const Tarn::BVHKernelBuffer slot22[] = {{22, b->_res.gpuAddress, &b->_res}};
    const Tarn::BVHKernelBuffer slot0[] = {{0, b->_res.gpuAddress, &b->_res}};
    const Tarn::BVHKernelConstants constant22[] = {{22, small}};
    const Tarn::BVHKernelConstants constant73[] = {{4, tooLong}};
    const Tarn::BVHKernelConstants constant8[] = {{4, small}};
    struct Case {
        const char* name;
        Tarn::BVHKernelDispatch dispatch;
    };
    auto with = [&](Tarn::BVHKernelDispatch d, std::span<const Tarn::BVHKernelBuffer> buffers,
                    std::span<const Tarn::BVHKernelConstants> constants) {
        d.buffers = buffers;
        d.constants = constants;
        return d;
    };
    Tarn::BVHKernelDispatch noIndirectRecord = groups(5, 1);
    noIndirectRecord.shape = Shape::indirect({}, 0x40);
    const Case cases[] = {
        {"buffer slot 22", with(groups(5, 1), slot22, constant8)},
        {"constant slot 22", with(groups(5, 1), slot0, constant22)},
        {"73-byte constants", with(groups(5, 1), slot0, constant73)},
        {"kernel 183", with(groups(183, 1), slot0, constant8)},
        {"48 threads", with(groups(5, 1, 48), slot0, constant8)},
        {"2048 threads", with(groups(5, 1, 2048), slot0, constant8)},
        {"0 threads", with(groups(5, 1, 0), slot0, constant8)},
        {"indirect record at 0", with(noIndirectRecord, slot0, constant8)},
    };
    Tarn::ComputePipeline* bound = Builder::getOrCreatePipeline(*core, 7);
    c->setPipelineCommon(bound);
    const auto table = std::make_unique<Tarn::ComputeUserArgumentTable>(c->userTable);
    const uint8_t* pool3 = c->dataBufferAllocator.state(3).position;
    const uint8_t* pool22 = c->dataBufferAllocator.state(kPool).position;
    const uint64_t flags = c->command(Header::flags);
    const size_t listedCount = cb->commandBufferStorage()->resourceList->entries.size();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_FALSE(Tarn::dispatchBVHKernel(*c, k.dispatch));
        EXPECT_EQ(std::memcmp(table.get(), &c->userTable, sizeof *table), 0);
        EXPECT_EQ(c->dataBufferAllocator.state(3).position, pool3);
        EXPECT_EQ(c->dataBufferAllocator.state(kPool).position, pool22);
        EXPECT_EQ(c->command(Header::flags), flags);
        EXPECT_EQ(c->pipeline, bound);
        EXPECT_EQ(c->slotResource[0], nullptr);
    }
    EXPECT_EQ(cb->commandBufferStorage()->resourceList->entries.size(), listedCount);
    EXPECT_EQ(c->dispatchesSinceBarrier, 0u);
    EXPECT_EQ(c->droppedLaunches, 0u);
}

}  // namespace
}  // namespace TarnTest
