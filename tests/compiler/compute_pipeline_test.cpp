// Compute pipeline creation: validation and delivery, the threadgroup limit against linked libraries,
// stack budget, reflection, the execute-indirect record and the resource index, function handles,
// error codes, and the device's road.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "compiler/user_stage_variant.h"
#include "compute/tarn_compute_pipeline.h"
#include "isa/quill_disassembler.h"
#include "linker/tarn_dynamic_library.h"
#include "platform/kiln/compile_statistics.h"
#include "platform/kiln/compute_pipeline_descriptor.h"
#include "platform/kiln/compile_statistics.h"
#include "platform/kiln/compute_pipeline_reflection.h"
#include "platform/system/notify.h"
#include "platform/system/signpost.h"
#include "programs/intersection_program_variant.h"
#include "tests/compiler/user_stage_test_support.h"

namespace TarnTest {
namespace {

namespace CF = Tarn::ComputeProgramField;

// Creates compute pipelines through the factory and checks them against the figures the compiler
// service was told to report. A test registers a program, shapes a descriptor, and calls make,
// which returns results through out-pointers, or makeAsync, which uses a completion; both gather
// pipeline, reflection and error in an Outcome. The program has to be registered before the
// pipeline is made, because creation compiles the function. Compiled variants belong to the
// function, so a test that reuses a descriptor reuses the variant. One test goes through the
// device, and one composes an execute-indirect record without a pipeline.
struct Outcome {
    Ref<TarnSorrelFamilyComputePipeline> pipeline;
    Ref<KLNComputePipelineReflection> reflection;
    Ref<KLNError> error;
};

// memcpy allows any offset, aligned or not. The value comes out in host byte order, and offset + 4
// must stay inside the record.
uint32_t u32At(const uint8_t* p, size_t offset)
{
    uint32_t v;
    std::memcpy(&v, p + offset, 4);
    return v;
}
uint64_t u64At(const uint8_t* p, size_t offset)
{
    uint64_t v;
    std::memcpy(&v, p + offset, 8);
    return v;
}

// Collects the ways to build inputs and run a creation. The factory, the device and the program
// registry come from StageFactoryTest.
class ComputePipelineTest : public StageFactoryTest {
protected:
    // Each call makes its own function, so a test that wants two pipelines from one function keeps
    // the descriptor and reuses it.
    Ref<KLNComputePipelineDescriptor> descriptor(const std::string& name = "kernel")
    {
        auto d = makeRef<KLNComputePipelineDescriptor>();
        d->setComputeFunction(newFunction(name, KLNFunctionTypeKernel));
        d->setLabel(name);
        return d;
    }
    // A kernel whose binding table holds `fields` and, when given, with a compute load stage table.
    void program(const TKCTableFields& fields, std::optional<TKCTableFields> loadStage = std::nullopt)
    {
        TKCCannedProgram p;
        p.code = std::vector<uint8_t>(64, 0xA5);
        p.moduleProgram = fields;
        // Without a value the reply has no compute load stage table at all, which differs from a
        // table of zeros.
        p.computeLoadStage = std::move(loadStage);
        // Tests call this again inside loops, so the newest registration has to be the one that
        // answers the next compile.
        registerProgram(TKCStreamTokenComputeProgram, p);
    }
    Outcome make(const KLNComputePipelineDescriptor* d, uint64_t options = 0, bool wantReflection = false)
    {
        Outcome o;
        // The empty completion, the last argument, makes the call synchronous: results come back
        // through the return value and the two out-pointers.
        o.pipeline = factory.createComputePipeline_impl(d, device.get(), nullptr, options,
                                                        wantReflection ? &o.reflection : nullptr, &o.error, nullptr,
                                                        nullptr, nullptr);
        return o;
    }
    Outcome makeAsync(const KLNComputePipelineDescriptor* d, uint64_t options = 0)
    {
        Outcome o;
        CallCounter done;
        // Passed as the error out-pointer to show that the asynchronous form leaves it alone and
        // reports through the completion instead.
        Ref<KLNError> untouched;
        const Ref<TarnSorrelFamilyComputePipeline> returned = factory.createComputePipeline_impl(
            d, device.get(), nullptr, options, nullptr, &untouched, nullptr, nullptr,
            [&](TarnSorrelFamilyComputePipeline* p, KLNComputePipelineReflection* r, KLNError* e) {
                // The callback gets raw pointers; the Refs keep the objects after it returns.
                // hit() comes last so that the waiting thread finds o complete.
                o = {Ref<TarnSorrelFamilyComputePipeline>(p), Ref<KLNComputePipelineReflection>(r), Ref<KLNError>(e)};
                done.hit();
            });
        EXPECT_FALSE(returned);
        EXPECT_FALSE(untouched);
        // The completion writes to locals by reference, so this function must not return before it
        // has run.
        EXPECT_TRUE(done.waitFor(1));
        return o;
    }
    // Requires that no pipeline came along with the error. A missing error ends this helper, not
    // the calling test.
    static void expectError(const Outcome& o, int64_t code, const std::string& message)
    {
        EXPECT_FALSE(o.pipeline);
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->domain(), kTarnErrorDomain);
        EXPECT_EQ(o.error->code(), code);
        EXPECT_EQ(o.error->localizedDescription(), message);
    }
    // A dynamic library exporting `symbol` at `offset`, whose pipelines may use at most `threads` threads.
    Ref<TarnSorrelFamilyDynamicLibrary> library(uint32_t threads, const std::string& symbol = {}, uint64_t offset = 0)
    {
        auto l = Ref<TarnSorrelFamilyDynamicLibrary>::adopt(TarnSorrelFamilyDynamicLibrary::alloc());
        l->_impl = std::make_shared<Tarn::HAL300::DynamicLibrary>();
        l->_impl->linkInfo.upperLimit = threads;
        // The link info points to itself inside the shared object, so the address holds as long as
        // that object does.
        l->_impl->linkInfo.owner = &l->_impl->linkInfo;
        l->_impl->linkInfo.name = "library";
        // An empty name exports nothing, which FunctionHandles uses for a function that its
        // library cannot resolve.
        if (!symbol.empty()) l->_impl->linkInfo.exportedSymbols[symbol].offset = offset;
        return l;
    }
    static Ref<KLNLinkedFunctions> linkedBinary(const Ref<KLNFunction>& f)
    {
        auto linked = makeRef<KLNLinkedFunctions>();
        linked->setBinaryFunctions({f});
        return linked;
    }
};

TEST_F(ComputePipelineTest, NilAndInvalidDescriptors)
{
    const Outcome nilSync = make(nullptr);
    expectError(nilSync, 2, "pipeline descriptor is nil");
    const Outcome nilAsync = makeAsync(nullptr);
    expectError(nilAsync, 2, "pipeline descriptor is nil");

    auto vertex = makeRef<KLNComputePipelineDescriptor>();
    vertex->setComputeFunction(newFunction("v", KLNFunctionTypeVertex));
    expectError(make(vertex.get()), 2, "function v is not a kernel function.");
    expectError(make(makeRef<KLNComputePipelineDescriptor>().get()), 2, "computeFunction must not be nil.");
    auto large = descriptor();
    large->setMaxTotalThreadsPerThreadgroup(1025);
    expectError(make(large.get()), 2, "maxTotalThreadsPerThreadgroup (1025) exceeds the device limit (1024).");
    // The descriptors above are turned away before anything is compiled.
    EXPECT_EQ(compiles(), 0u);
    // Without an error out-pointer or a completion, failures are silent.
    EXPECT_FALSE(factory.createComputePipeline_impl(nullptr, device.get(), nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr));
}

TEST_F(ComputePipelineTest, CompileErrorsMapToDriverCodes)
{
    struct Case {
        int64_t compilerError;
        int64_t code;
    };
    // The first three codes move up by one, but 7 becomes 5, so adding one would not do as a
    // mapping.
    const Case cases[] = {{1, 2}, {2, 3}, {3, 4}, {7, 5}};
    for (const Case& c : cases) {
        // make compiles synchronously, so the fault has to be waiting before the call.
        service->injectFault(TKCCompileFault{.error = c.compilerError, .message = "broken"});
        const Outcome o = make(descriptor("error " + std::to_string(c.compilerError)).get());
        expectError(o, c.code, "broken");
    }
}

TEST_F(ComputePipelineTest, ThreadsPerThreadgroupAgainstLinkedLibraries)
{
    struct Case {
        const char* name;
        // Goes into the compiled program's load stage table, not into the descriptor, even though
        // the message speaks of the descriptor.
        uint32_t declared;
        std::optional<std::string> message;
        uint32_t limit;
    };
    // 512 is more than the library's 256 and fails. With 0 the pipeline starts from 1024 and comes
    // down to the library's 256.
    const Case cases[] = {
        {"declared 512", 512,
         "maxTotalThreadsPerThreadgroup specified in the pipeline descriptor[512] is larger than the values specified by "
         "the linked dynamic libraries[256]",
         0},
        {"nothing declared", 0, std::nullopt, 256},
    };
    for (const Case& c : cases) {
        // The kernel's own limit (none when 0: the pipeline starts from 1024).
        TKCTableFields loadStage;
        loadStage.u32[TKCMetadata::ComputeLoadStage::kMaxTotalThreadsPerThreadgroup] = c.declared;
        program({}, loadStage);
        auto binary = newFunction("helper", KLNFunctionTypeVisible);
        // The pipeline finds a binary function's library through its vendor object. library()
        // returns a temporary, so the new Ref has to be taken within this statement.
        binary->setVendorPrivate(Ref<KLNObject>(library(256).get()));
        auto d = descriptor(c.name);
        d->setLinkedFunctions(linkedBinary(binary));
        const Outcome o = make(d.get());
        if (c.message) {
            expectError(o, 2, *c.message);
            continue;
        }
        ASSERT_TRUE(o.pipeline) << c.name << ": " << (o.error ? o.error->localizedDescription() : "");
        EXPECT_EQ(o.pipeline->maxTotalThreadsPerThreadgroup(), c.limit) << c.name;
        // The library stays placed while the pipeline holds it.
        ASSERT_EQ(o.pipeline->state().dylib_resources.dylibs.size(), 1u);
        // Every case builds a new library, so the count of 1 is this pipeline's own use.
        EXPECT_EQ(o.pipeline->state().dylib_resources.dylibs[0]->useCountForTesting(), 1);
    }
}

TEST_F(ComputePipelineTest, NoLoaderCallWithoutLinks)
{
    program({});
    const Outcome o = make(descriptor().get());
    ASSERT_TRUE(o.pipeline);
    // The loader sets the libraries' limit (1024 without any); it was not called.
    EXPECT_EQ(o.pipeline->state().loader_runtime_state.max_tptg_from_dylibs, 0u);
    // No link means no GOT, and the thread limit stays at the starting 1024.
    EXPECT_FALSE(o.pipeline->state().loader_runtime_state.got);
    EXPECT_EQ(o.pipeline->maxTotalThreadsPerThreadgroup(), 1024u);
}

TEST_F(ComputePipelineTest, BinaryFunctionWithoutLibraryFails)
{
    program({});
    auto d = descriptor();
    // This function has no vendor object, so there is no library to link, and creation ends in an
    // error instead of leaving the function out.
    d->setLinkedFunctions(linkedBinary(newFunction("orphan", KLNFunctionTypeVisible)));
    expectError(make(d.get()), 2, "Internal error during compute pipeline creation");
}

// A binary intersection function that has no compiled variants gives no intersection set: the pipeline
// fails instead of linking and making handles through a missing set.
TEST_F(ComputePipelineTest, BinaryIntersectionFunctionWithoutVariantsFails)
{
    program({});
    auto hit = newFunction("hit", KLNFunctionTypeIntersection);
    // A program is attached, so the failure is not that of a function without a vendor object, as
    // in the test above.
    hit->setVendorPrivate(Ref<KLNObject>(TarnSorrelFamilyIntersectionProgram::create(0)));
    auto d = descriptor();
    d->setLinkedFunctions(linkedBinary(hit));
    expectError(make(d.get()), 2, "Internal error during compute pipeline creation");
    expectError(makeAsync(d.get()), 2, "Internal error during compute pipeline creation");
}

TEST_F(ComputePipelineTest, TraversalDepthRoundsUpToEight)
{
    program({});
    struct Case {
        uint64_t depth;
        uint32_t expected;
    };
    // Rounding is (depth + 7) / 8 x 8 in whole numbers: 5 gives 8, 8 stays 8, and 9 gives 16.
    const Case cases[] = {{5, 8}, {8, 8}, {9, 16}};
    for (const Case& c : cases) {
        auto d = descriptor("depth " + std::to_string(c.depth));
        d->setMaxAccelerationStructureTraversalDepth(c.depth);
        const Outcome o = make(d.get());
        ASSERT_TRUE(o.pipeline);
        // The depth takes the low 16 bits of the layout word; the mask removes the rest.
        EXPECT_EQ(o.pipeline->state().loader_runtime_state.ray_payload_size_align.layoutWord() & 0xFFFF, c.expected);
    }
}

TEST_F(ComputePipelineTest, StackBudget)
{
    struct Case {
        const char* name;
        // base is the spill without calls and withCalls the spill with one call level, so each
        // level costs withCalls - base and the total is base + depth x (withCalls - base).
        uint32_t base;
        uint32_t withCalls;
        // 64 bits wide because the last case needs 2^32, which 32 bits cannot hold.
        uint64_t depth;
        bool largeStack;
        bool fails;
    };
    // Without the large stack the limit is 261,092 bytes: 261,000 + 1 x 92 reaches it and 261,000
    // + 1 x 93 goes past it. The large stack allows the latter, but not 16 + 16 x 2^32.
    const Case cases[] = {
        {"at the limit", 261000, 261092, 1, false, false},
        {"one over", 261000, 261093, 1, false, true},
        {"one over with the large stack", 261000, 261093, 1, true, false},
        {"depth multiplies", 1000, 2000, 260, false, false},   // 1000 + 1000 x 260 = 261,000
        {"a deep stack does not wrap", 16, 32, 0x100000000ull, true, true},  // 16 x 2^32 + 16 in 32 bits is 16
    };
    for (const Case& c : cases) {
        TKCTableFields f;
        f.u32[P::kSpillBytes] = c.base;
        f.u32[Tarn::StageProgramField::kPerCallSpillBytes] = c.withCalls;
        f.flags[P::kLargeStack] = c.largeStack;
        program(f);
        auto d = descriptor(c.name);
        d->setMaxCallStackDepth(c.depth);
        const Outcome o = make(d.get());
        if (c.fails) {
            expectError(o, 2, "Compute pipeline exceeds available stack space");
        } else {
            EXPECT_TRUE(o.pipeline) << c.name << ": " << (o.error ? o.error->localizedDescription() : "");
        }
    }
}

// Creation finalises the variant and then grows it by the pipeline's runtime state: the stack for three
// call levels, (2000 - 1000) x 3 + 1000 = 4000 bytes, is 1000 words in both halves of the register word.
TEST_F(ComputePipelineTest, CreationUpdatesTheVariantWithItsRuntimeState)
{
    TKCTableFields f;
    f.u32[P::kSpillBytes] = 1000;
    f.u32[Tarn::StageProgramField::kPerCallSpillBytes] = 2000;
    f.u32[CF::kSamplerStateRegisters] = 5;
    program(f);
    auto d = descriptor("grown");
    d->setMaxCallStackDepth(3);
    const Outcome o = make(d.get());
    ASSERT_TRUE(o.pipeline);
    const auto* v = static_cast<const Tarn::HAL300::ComputeProgramVariant*>(o.pipeline->_impl.getComputeVariant());
    ASSERT_TRUE(v->finalized && v->esl);
    // 4000 is the grown figure; the 1000 bytes the compiler reported would mean that the runtime
    // state was not applied.
    EXPECT_EQ(v->loadShaderFigures.spillBufferBytes, 4000u);
    EXPECT_EQ(v->globalBindings.max, 5u);
    EXPECT_EQ(v->esl->encoder.loadShader.registerAllocation.allocationWord, 0x03E803E8ull);
}

// Creation finalises the variant's gather lists: the driver list takes the reply's driver-argument area
// (24 bytes: 6 words), and the remap and bindings list they were built from are gone.
TEST_F(ComputePipelineTest, CreationBuildsTheGatherListsAndDropsTheirInputs)
{
    TKCTableFields f;
    f.u32[P::kDriverArgumentAreaSize] = 24;
    program(f);
    const Outcome o = make(descriptor("gathered").get());
    ASSERT_TRUE(o.pipeline) << (o.error ? o.error->localizedDescription() : "");
    // The raw pointer is good for as long as o.pipeline keeps the function that owns the variant.
    const auto* v = static_cast<const Tarn::HAL300::ComputeProgramVariant*>(o.pipeline->_impl.getComputeVariant());
    EXPECT_EQ(v->gather.driver_gather_words, 6u);
    EXPECT_FALSE(v->gather.malformed);
    EXPECT_EQ(v->binding_remap, nullptr);
    EXPECT_EQ(v->bindings_and_dma_list, nullptr);
}

// A reply whose driver-argument area needs more entries than a gather list holds (65,537 words) makes
// no pipeline, with the internal compile error, and a second pipeline of the same cached variant fails
// alike.
TEST_F(ComputePipelineTest, GatherListsPastTheirLimitFailCreation)
{
    TKCTableFields f;
    // The area is given in bytes: 65,537 words of 4 bytes are 262,148, one word more than 2^16
    // words.
    f.u32[P::kDriverArgumentAreaSize] = 4 * 65537;
    program(f);
    // One descriptor serves both calls, so the second meets the variant that the first one
    // compiled.
    const auto d = descriptor("too wide");
    expectError(make(d.get()), 2, "Internal error during function compilation");
    expectError(make(d.get()), 2, "Internal error during function compilation");
}

TEST_F(ComputePipelineTest, ReflectionOnlyWithOptions)
{
    program({});
    auto d = descriptor();
    // The out-pointer alone asks for nothing; the reflection appears when an option bit requests
    // it.
    const Outcome none = make(d.get(), 0, true);
    ASSERT_TRUE(none.pipeline);
    EXPECT_FALSE(none.reflection);
    const Outcome some = make(d.get(), 0x10000, true);
    ASSERT_TRUE(some.pipeline);
    ASSERT_TRUE(some.reflection);
    // The reflection reports the requested bit with the two lowest bits added: 0x10000 | 0x3.
    EXPECT_EQ(some.reflection->options(), 0x10003u);
    EXPECT_EQ(some.reflection->flags(), 0u);
    EXPECT_TRUE(some.pipeline->reflectionData());
    // The asynchronous form hands the reflection to its completion.
    const Outcome later = makeAsync(d.get(), 0x10000);
    ASSERT_TRUE(later.pipeline);
    EXPECT_TRUE(later.reflection);
    EXPECT_FALSE(later.error);
}

// The performance statistics come from the figures the compiler reported for the variant: temporary
// registers and instruction count of its binding table, on the reflection and in the collected
// compile statistics.
TEST_F(ComputePipelineTest, PerformanceStatisticsCarryTheCompilersFigures)
{
    TKCCannedProgram p;
    p.code = std::vector<uint8_t>(64, 0xA5);
    p.moduleProgram.u32[P::kTemporaryRegisters] = 17;
    p.moduleProgram.u32[P::kInstructionCount] = 123;
    registerProgram(TKCStreamTokenComputeProgram, p);
    // The switch is global, so it goes off again directly after make, ahead of any assertion that
    // could end the test early.
    KLNSetCompilePerformanceStatisticsEnabled(true);
    // Earlier pipelines in this process may have left entries, which would upset the count of 1
    // below.
    KLNClearCollectedCompilePipelinePerformanceStatistics();
    const Outcome o = make(descriptor().get(), 0x40000, true);
    KLNSetCompilePerformanceStatisticsEnabled(false);
    ASSERT_TRUE(o.pipeline);
    ASSERT_TRUE(o.reflection);
    ASSERT_TRUE(o.reflection->performanceStatistics());
    const KLNMutableDictionary& performance = *o.reflection->performanceStatistics();
    ASSERT_TRUE(performance.numberForKey(KLNPipelinePerformanceKeyInstructionCount));
    EXPECT_EQ(performance.numberForKey(KLNPipelinePerformanceKeyInstructionCount)->unsignedLongLongValue(), 123u);
    ASSERT_TRUE(performance.numberForKey(KLNPipelinePerformanceKeyTemporaryRegisterCount));
    EXPECT_EQ(performance.numberForKey(KLNPipelinePerformanceKeyTemporaryRegisterCount)->unsignedLongLongValue(), 17u);
    // A copy, so the global list can be emptied before the assertions run.
    const auto collected = KLNCollectedCompilePipelinePerformanceStatistics();
    KLNClearCollectedCompilePipelinePerformanceStatistics();
    ASSERT_EQ(collected.size(), 1u);
    ASSERT_TRUE(collected[0].statistics->numberForKey(KLNPipelinePerformanceKeyInstructionCount));
    EXPECT_EQ(collected[0].statistics->numberForKey(KLNPipelinePerformanceKeyInstructionCount)->unsignedLongLongValue(),
              123u);
}

TEST_F(ComputePipelineTest, ConstantSamplersOnTheReflection)
{
    // Two samplers in the variant's order: identifiers 5 and 2^32, descriptors (0x11, 0x22) and (0x33, 0x44).
    TKCTableFields fields;
    // Identifiers take two words each, low word first: {5, 0} is 5 and {0, 1} is 1 x 2^32.
    fields.u32Vectors[Tarn::StageProgramField::kConstantSamplerIds] = {5, 0, 0, 1};
    // Four words per sampler: 0x11, 0 is the first 64-bit word and 0x22, 0 the second.
    fields.u32Vectors[Tarn::StageProgramField::kConstantSamplerWords] = {0x11, 0, 0x22, 0, 0x33, 0, 0x44, 0};
    program(fields);
    auto d = descriptor();
    const Outcome without = make(d.get(), 0x10000, true);
    ASSERT_TRUE(without.reflection);
    EXPECT_TRUE(without.reflection->constantSamplerDescriptors().empty());
    // 0x210000 is 0x10000, which gives a reflection, plus 0x200000, which adds the samplers to it.
    const Outcome with = make(d.get(), 0x210000, true);
    ASSERT_TRUE(with.reflection);
    ASSERT_EQ(with.reflection->constantSamplerDescriptors().size(), 2u);
    // The compute reflection keeps each descriptor as its 16 bytes (two little-endian words).
    const std::array<uint8_t, 16> first{0x11, 0, 0, 0, 0, 0, 0, 0, 0x22, 0, 0, 0, 0, 0, 0, 0};
    const std::array<uint8_t, 16> second{0x33, 0, 0, 0, 0, 0, 0, 0, 0x44, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(with.reflection->constantSamplerDescriptors()[0], first);
    EXPECT_EQ(with.reflection->constantSamplerDescriptors()[1], second);
    ASSERT_EQ(with.reflection->constantSamplerUniqueIdentifiers().size(), 2u);
    EXPECT_EQ(with.reflection->constantSamplerUniqueIdentifiers()[0].unsignedLongLongValue(), 5u);
    EXPECT_EQ(with.reflection->constantSamplerUniqueIdentifiers()[1].unsignedLongLongValue(), 0x100000000ull);
}

TEST_F(ComputePipelineTest, IndirectCommandBufferDeviceFlags)
{
    namespace P = TKCMetadata::Program;
    struct Case {
        const char* name;
        bool icb, dpg;
        uint32_t payloadVariants;
        uint8_t flag4, flag8;
    };
    // Flag 4 follows DPG use and flag 8 a non-zero count of payload variants, both on the
    // condition that the descriptor supports indirect command buffers. The last case has both
    // causes but no support, so both flags stay 0.
    const Case cases[] = {
        {"DPG", true, true, 0, 1, 0},
        {"payload variants", true, false, 3, 0, 1},
        {"both", true, true, 1, 1, 1},
        {"neither", true, false, 0, 0, 0},
        {"without indirect command buffers", false, true, 2, 0, 0},
    };
    Tarn::Device& core = *device->_impl;
    for (const Case& c : cases) {
        // The flags live on the device, which all cases share, so one left set would spoil the
        // next case.
        for (auto& flag : core._indirectCommandBufferFlags) flag = 0;
        TKCTableFields f;
        f.flags[P::kUsesDPG] = c.dpg;
        f.u32[Tarn::StageProgramField::kRayIfbPayloadVariants] = c.payloadVariants;
        program(f);
        auto d = descriptor(c.name);
        d->setSupportIndirectCommandBuffers(c.icb);
        ASSERT_TRUE(make(d.get()).pipeline) << c.name;
        EXPECT_EQ(core._indirectCommandBufferFlags[4].load(), c.flag4) << c.name;
        EXPECT_EQ(core._indirectCommandBufferFlags[8].load(), c.flag8) << c.name;
        for (unsigned other : {0u, 1u, 2u, 3u, 5u, 6u, 7u}) EXPECT_EQ(core._indirectCommandBufferFlags[other].load(), 0) << c.name;
    }
}

TEST_F(ComputePipelineTest, ExecuteIndirectRecordAndResourceIndex)
{
    TKCTableFields f;
    f.u32[CF::kIndirectArgumentSize] = 6;
    f.u32[CF::kMaxLmSpillSize] = 0x30;
    // 0x11 is 17, and the record holds it for 96 SIMD groups: 96 x 17 = 1632.
    f.u32[CF::kMaxSgprLmSize] = 0x11;
    program(f);
    TKCCannedProgram p;
    auto d = descriptor();
    d->setSupportIndirectCommandBuffers(true);
    d->setResourceIndex(100);  // beyond the pool's first 32 entries: the pool grows
    const Outcome o = make(d.get());
    ASSERT_TRUE(o.pipeline) << (o.error ? o.error->localizedDescription() : "");
    Tarn::UserComputePipelineState& s = o.pipeline->state();
    const Tarn::HAL300::ComputeProgramVariant* v =
        static_cast<const Tarn::HAL300::ComputeProgramVariant*>(o.pipeline->_impl.getComputeVariant());
    ASSERT_TRUE(v && v->esl->executeIndirect.programAllocation);
    const auto* record = static_cast<const uint8_t*>(s.ei_state.allocation.allocation.cpuAddress);
    ASSERT_TRUE(record);
    // The GPU address in the state is 2^36 above the allocation's own; the pool slot and the
    // unique identifier below use this shifted form.
    EXPECT_EQ(s.ei_state.pipeline_state_gpu_address, s.ei_state.allocation.allocation.gpuAddress + 0x1000000000ull);

    // The execute-indirect program lies in the indirect-command-buffer code heap, which indirect execution
    // sees 2^36 higher; the record branches there (opcode 8, encoding group 3, an absolute target), not
    // to the kernel's code.
    const Tarn::ExecuteIndirectState& ei = v->esl->executeIndirect;
    ASSERT_TRUE(ei.encoder);
    EXPECT_EQ(ei.programAddress, ei.programAllocation.gpuAddress + 0x1000000000ull);
    EXPECT_NE(ei.programAddress, v->code.allocation.gpuAddress);
    // The branch is decoded from the record's first 10 bytes. Its target keeps the low 48 bits of
    // the program address, hence the mask in the expected text.
    const std::string listing = Tarn::QuillDisassembler::disassemble(record, 10);
    char expected[64];
    std::snprintf(expected, sizeof expected, "0000: B_1 classFlag=1 target=0x%llx",
                  static_cast<unsigned long long>(ei.programAddress & 0xFFFFFFFFFFFFull));
    EXPECT_NE(listing.find(expected), std::string::npos) << listing;
    // The two launch words are masked to 18 and 12 bits before use. With a = 3 and b = 5 the
    // record would hold 4 + 8 x 3 = 28 and 0x80000 + 8 x 5 = 0x80028.
    const uint32_t a = v->esl->executeIndirect.encoder->registerCounts[0];
    const uint32_t b = v->esl->executeIndirect.encoder->registerCounts[1];
    EXPECT_EQ(u32At(record, 0x0C), 0x80000u + 8 * (b & 0xFFF));
    EXPECT_EQ(u32At(record, 0x10), 4u + 8 * (a & 0x3FFFF));
    EXPECT_EQ(u32At(record, 0x14), 0u);
    EXPECT_EQ(u32At(record, 0x18), 0x40000000u);
    // Six words, 0x1C up to and including 0x30; 0x34 belongs to the bytes that the record does not
    // write.
    for (size_t off = 0x1C; off < 0x34; off += 4) EXPECT_EQ(u32At(record, off), 0u) << off;
    EXPECT_EQ(u32At(record, 0x44), 24u);         // 4 x 6
    EXPECT_EQ(u32At(record, 0x48), 0u);          // no imageblock
    EXPECT_EQ(u32At(record, 0x4C), 0x30u);
    EXPECT_EQ(u32At(record, 0x50), 96u * 0x11);  // 3072 threads: 96 SIMD groups
    EXPECT_EQ(u64At(record, 0x58), 0u);          // no GOT without a link
    EXPECT_EQ(u64At(record, 0x60), 0u);
    EXPECT_EQ(u64At(record, 0x68), 0u);

    // The pool slot of the requested index holds the record's address.
    Tarn::MempoolCore& pool = *device->_impl->_pipelineStatePool;
    EXPECT_EQ(s.resource_indirection_heap_allocation.index(), 100u);
    EXPECT_TRUE(s.resource_indirection_heap_allocation.fixed());
    EXPECT_GT(pool.capacity(), 100u);
    uint64_t slot = 0;
    {
        // The slot address belongs to the locked section, so the eight bytes are copied out before
        // the guard goes and compared afterwards.
        SysUnfairLockGuard g(pool.lock());
        std::memcpy(&slot, pool.slotAddressLocked(0, 100), 8);
    }
    EXPECT_EQ(slot, s.ei_state.pipeline_state_gpu_address);
    // 112 is the size of the execute-indirect record, which counts on top of the variant's own
    // heap bytes.
    EXPECT_EQ(o.pipeline->allocatedSize(), v->heapBytes + 112);
    EXPECT_EQ(o.pipeline->uniqueIdentifier(), s.ei_state.pipeline_state_gpu_address);
    EXPECT_EQ(o.pipeline->resourceIndex(), 100u);
}

TEST_F(ComputePipelineTest, QueriesWithoutIndirectSupport)
{
    const Outcome o = make(descriptor().get());
    ASSERT_TRUE(o.pipeline);
    // The const_cast lets the cases below change the imageblock size in place.
    auto* v = const_cast<Tarn::ComputeProgramVariant*>(o.pipeline->_impl.getComputeVariant());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(o.pipeline->allocatedSize(), v->heapBytes);
    // Without a record there is no GPU address to serve as identifier, so the address of the
    // implementation object takes its place.
    EXPECT_EQ(o.pipeline->uniqueIdentifier(), reinterpret_cast<uint64_t>(&o.pipeline->_impl));
    EXPECT_EQ(o.pipeline->resourceIndex(), 0u);
    EXPECT_EQ(o.pipeline->threadExecutionWidth(), 32u);
    // Imageblock bytes: 6 per thread rounded to 8, 3 x 5 rounded to 4 x 8: 256; 1 x 1: the 8 alone.
    struct Case {
        uint32_t perThread, width, height, bytes;
    };
    // The last case needs no rounding: 16 x 32 x 32 = 16,384. A zero dimension or a zero size per
    // thread gives 0.
    const Case cases[] = {{6, 3, 5, 256}, {6, 1, 1, 8}, {6, 0, 5, 0}, {0, 3, 5, 0}, {16, 32, 32, 16384}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.perThread << " " << c.width << "x" << c.height);
        // The query reads the variant each time, so one pipeline serves all cases.
        v->perThreadImageblockSize = c.perThread;
        EXPECT_EQ(o.pipeline->imageblockMemoryLengthForDimensions(c.width, c.height), c.bytes);
    }
}

TEST_F(ComputePipelineTest, ExecuteIndirectRecordFieldTable)
{
    Tarn::ExecuteIndirectRecord::Inputs in;
    in.stateLoadProgramAddress = 0xFFFF123456789AB0ull;  // bits 48-63 are not part of the target
    in.launchWordA = 0x40003;                           // low 18 bits: 3
    in.launchWordB = 0x1005;                            // low 12 bits: 5
    in.indirectArgumentSize = 7;
    in.imageblockBytesPerThread = 10;
    in.maxLmSpillSize = 9;
    in.threadCapacity = 96;
    in.maxSgprLmSize = 5;
    in.gotAddress = 0x1111;
    in.globalConstructorsAddress = 0x2222;
    in.scsConfigTableAddress = 0x3333;
    uint8_t out[112];
    // The 0xEE fill makes bytes that writeTo leaves alone visible at the end.
    std::memset(out, 0xEE, sizeof out);
    Tarn::ExecuteIndirectRecord::compose(in).writeTo(out);
    EXPECT_NE(Tarn::QuillDisassembler::disassemble(out, 10).find("B_1 classFlag=1 target=0x123456789ab0"), std::string::npos)
        << Tarn::QuillDisassembler::disassemble(out, 10);
    // 0x80000 + 8 x 5, after bit 12 of 0x1005 is dropped.
    EXPECT_EQ(u32At(out, 0x0C), 0x80028u);
    // 4 + 8 x 3, after bit 18 of 0x40003 is dropped.
    EXPECT_EQ(u32At(out, 0x10), 28u);
    EXPECT_EQ(u32At(out, 0x44), 28u);
    EXPECT_EQ(u32At(out, 0x48), 3u);   // (10 + 3) / 4
    EXPECT_EQ(u32At(out, 0x4C), 9u);
    EXPECT_EQ(u32At(out, 0x50), 15u);  // 96 / 32 x 5
    EXPECT_EQ(u64At(out, 0x58), 0x1111u);
    EXPECT_EQ(u64At(out, 0x60), 0x2222u);
    EXPECT_EQ(u64At(out, 0x68), 0x3333u);
    // Bytes the record does not write keep what was there.
    for (size_t off : {0x34, 0x40, 0x54}) EXPECT_EQ(u32At(out, off), 0xEEEEEEEEu) << off;
}

TEST_F(ComputePipelineTest, FunctionHandles)
{
    program({});
    auto visible = newFunction("shade", KLNFunctionTypeVisible);
    visible->setVendorPrivate(Ref<KLNObject>(library(1024, "shade", 0x140).get()));
    auto intersection = newFunction("other", KLNFunctionTypeKernel);  // not visible: type 0
    intersection->setVendorPrivate(Ref<KLNObject>(library(1024, "other", 0x80).get()));
    auto missing = newFunction("absent", KLNFunctionTypeVisible);
    // This library exports nothing. The pipeline is still made, and the gap shows as a null
    // handle.
    missing->setVendorPrivate(Ref<KLNObject>(library(1024).get()));
    auto linked = makeRef<KLNLinkedFunctions>();
    linked->setBinaryFunctions({visible, intersection, missing});
    auto d = descriptor();
    d->setLinkedFunctions(linked);
    const Outcome o = make(d.get());
    ASSERT_TRUE(o.pipeline) << (o.error ? o.error->localizedDescription() : "");
    struct Case {
        const KLNFunction* function;
        bool present;
        uint32_t type;
        uint64_t value;
    };
    // The values are the offsets the libraries export. A function that is not visible still gets a
    // handle, but of the intersection index type.
    const Case cases[] = {
        {visible.get(), true, TarnSorrelFamilyFunctionHandle::kVisibleOffset, 0x140},
        {intersection.get(), true, TarnSorrelFamilyFunctionHandle::kIntersectionIndex, 0x80},
        {missing.get(), false, 0, 0},
    };
    for (const Case& c : cases) {
        TarnSorrelFamilyFunctionHandle* h = o.pipeline->functionHandleWithFunction(c.function);
        ASSERT_EQ(h != nullptr, c.present) << c.function->name();
        if (!h) continue;
        EXPECT_EQ(h->_impl.handleType, c.type) << c.function->name();
        EXPECT_EQ(h->_impl.value, c.value) << c.function->name();
        EXPECT_EQ(h->name(), c.function->name());
        EXPECT_EQ(h->dylib(), c.function->vendorPrivate().get());
    }
}

TEST_F(ComputePipelineTest, VisibleFunctionHandlesComeFromTheVariantsMap)
{
    // The variant's code holds "shade" at 0x40 and "tint" at 0x80; "lost" is linked but not compiled in.
    TKCCannedProgram p;
    // 256 bytes, so that the offsets 0x40 and 0x80 fall inside the code.
    p.code = std::vector<uint8_t>(256, 0xA5);
    p.link.visibleFunctions = {"shade", "tint"};
    p.link.visibleFunctionOffsets = {0x40, 0x80};
    registerProgram(TKCStreamTokenComputeProgram, p);
    auto shade = newFunction("shade", KLNFunctionTypeVisible);
    auto tint = newFunction("tint", KLNFunctionTypeVisible);
    auto lost = newFunction("lost", KLNFunctionTypeVisible);
    auto linked = makeRef<KLNLinkedFunctions>();
    // setFunctions names functions to compile into the variant, unlike the binary functions above,
    // which live in libraries.
    linked->setFunctions({shade, tint, lost});
    auto d = descriptor();
    d->setLinkedFunctions(linked);
    const Outcome o = make(d.get());
    ASSERT_TRUE(o.pipeline) << (o.error ? o.error->localizedDescription() : "");
    const uint64_t code = o.pipeline->_impl.getComputeVariant()->code.allocation.gpuAddress;
    ASSERT_NE(code, 0u);
    struct Case {
        const KLNFunction* function;
        bool present;
        uint64_t value;
    };
    // Built after creation because the code address is not known earlier. Handles hold absolute
    // addresses here, code + 0x40 for shade, where the library functions gave plain offsets.
    const Case cases[] = {{shade.get(), true, code + 0x40}, {tint.get(), true, code + 0x80}, {lost.get(), false, 0}};
    for (const Case& c : cases) {
        TarnSorrelFamilyFunctionHandle* h = o.pipeline->functionHandleWithFunction(c.function);
        ASSERT_EQ(h != nullptr, c.present) << c.function->name();
        if (!h) continue;
        EXPECT_EQ(h->_impl.handleType, TarnSorrelFamilyFunctionHandle::kVisibleOffset);
        EXPECT_EQ(h->_impl.value, c.value) << c.function->name();
        EXPECT_FALSE(h->dylib());
    }
}

TEST_F(ComputePipelineTest, LabelledPipelinesSignpost)
{
    program({});
    std::vector<std::string> seen;
    std::mutex lock;
    // Enablement travels by notification, and the drain makes sure it has arrived before the first
    // pipeline is made.
    SysNotifySetStateAndPost(kSysSignpostEnablementNotification, 1);
    SysNotifyDrainForTesting();
    SysSignpostSetSinkForTesting([&](const SysSignpost& s) {
        std::lock_guard<std::mutex> g(lock);
        if (s.name == "ComputePipelineLabel") seen.push_back(s.category + ": " + s.message);
    });
    const Outcome labelled = make(descriptor("first").get());
    auto unlabelled = descriptor("second");
    unlabelled->setLabel("");
    const Outcome plain = make(unlabelled.get());
    // The sink holds references to seen and lock, so it is removed before an assertion can end the
    // test and destroy them.
    SysSignpostSetSinkForTesting(nullptr);
    SysNotifySetStateAndPost(kSysSignpostEnablementNotification, 0);
    SysNotifyDrainForTesting();
    ASSERT_TRUE(labelled.pipeline && plain.pipeline);
    const Tarn::ComputeProgramVariant* v = labelled.pipeline->_impl.getComputeVariant();
    ASSERT_TRUE(v);
    // Exactly one entry: the pipeline with the empty label adds none.
    EXPECT_EQ(seen, (std::vector<std::string>{"ShaderTimeline: Label=first ID=" + std::to_string(v->functionId) +
                                              " UniqueID=" + std::to_string(v->uniqueId) +
                                              " RequestHash=" + v->requestHash}));
}

TEST_F(ComputePipelineTest, TheDeviceMakesComputePipelinesThroughItsFactory)
{
    Ref<KLNError> error;
    auto d = descriptor();
    // Either outcome is accepted: a pipeline must be of this family's type, and an error must not
    // be code 5.
    const Ref<KLNObject> made = device->newComputePipelineStateWithDescriptor_error(d.get(), &error);
    // The device's own compiler service knows no compute program here: the failure is the compile's, not
    // that of a device without a compiler (code 5).
    if (!made) {
        ASSERT_TRUE(error);
        EXPECT_NE(error->code(), 5);
    } else {
        EXPECT_TRUE(dynamic_cast<TarnSorrelFamilyComputePipeline*>(made.get()));
    }
    // Cleared so that the check below cannot pass on the error of the first call.
    error = nullptr;
    device->newComputePipelineStateWithDescriptor_error(nullptr, &error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(), "pipeline descriptor is nil");
}

// The variant belongs to the function's program: the pipeline keeps the function, so the variant
// outlives the descriptor and the function the application released.
TEST_F(ComputePipelineTest, ThePipelineKeepsItsVariant)
{
    program({});
    Ref<TarnSorrelFamilyComputePipeline> pipeline;
    {
        auto d = descriptor("kept");
        // Just the pipeline is taken from the Outcome; the descriptor and its function lose their
        // last reference in the test when the block ends.
        pipeline = make(d.get()).pipeline;
    }
    ASSERT_TRUE(pipeline);
    ASSERT_TRUE(pipeline->_impl.getComputeVariant());
    // Reads through the variant, so the variant's memory has to be still there.
    EXPECT_EQ(pipeline->_impl.getComputeVariant()->name, "kept");
}

TEST_F(ComputePipelineTest, ConcurrentPipelinesShareOneVariant)
{
    program({});
    // One descriptor means one function, so the threads compete to compile the same variant.
    auto d = descriptor();
    d->setSupportIndirectCommandBuffers(true);
    // Sized before the threads start: each writes its own element, which needs no lock, and the
    // vector does not move.
    std::vector<Ref<TarnSorrelFamilyComputePipeline>> made(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < made.size(); ++i)
        threads.emplace_back([&, i] { made[i] = make(d.get()).pipeline; });
    for (std::thread& t : threads) t.join();
    std::set<uint32_t> indices;
    for (const auto& p : made) {
        ASSERT_TRUE(p);
        EXPECT_EQ(p->_impl.getComputeVariant(), made[0]->_impl.getComputeVariant());
        indices.insert(p->state().resource_indirection_heap_allocation.index());
    }
    // Indirect support gives every pipeline its own pool slot, so the shared variant must still
    // end in four different indices.
    EXPECT_EQ(indices.size(), made.size());
    // Three of the four threads must reuse the result of the one compile.
    EXPECT_EQ(compiles(), 1u);
}

}  // namespace
}  // namespace TarnTest
