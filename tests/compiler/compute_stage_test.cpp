// The compute stage: its key, the cache protocol, the reply checks, the dynamic libraries a function
// needs, and the shared check table and stack limits of every stage.
#include <gtest/gtest.h>

#include <thread>

#include "compiler/user_stage_variant.h"
#include "platform/kiln/compute_pipeline_descriptor.h"
#include "platform/kiln/dynamic_library.h"
#include "platform/gantry/resource.h"
#include "isa/quill_disassembler.h"
#include "programs/driver_programs.h"
#include "programs/variants/compute_program_variant.h"
#include "tests/compiler/reply_test_support.h"
#include "tests/compiler/user_stage_test_support.h"
#include "tests/programs/gather_test_support.h"

namespace TarnTest {
namespace {

using Tarn::StageCheck;
using Tarn::UserStage;
using ComputeResult = StageResult<Tarn::HAL300::ComputeProgramVariant>;

// The wording depends on the check as much as on the stage. The internal-error and
// resource-allocation texts are the same for the stages listed, while the other two name the
// stage. The indirect-command-buffer text says "function" for compute but "shader" for the other
// stages, and the stack text says "function" throughout, so neither can be built from one shared
// prefix.
TEST(StageChecks, MessagesByStageAndCheck)
{
    struct Case {
        UserStage stage;
        StageCheck check;
        const char* message;
    };
    const Case cases[] = {
        {UserStage::Compute, StageCheck::InternalError, "Internal error during function compilation"},
        {UserStage::Mesh, StageCheck::InternalError, "Internal error during function compilation"},
        {UserStage::Compute, StageCheck::IndirectCommandBuffers, "Compute function cannot be used with indirect command buffers"},
        {UserStage::Vertex, StageCheck::IndirectCommandBuffers, "Vertex shader cannot be used with indirect command buffers"},
        {UserStage::Fragment, StageCheck::IndirectCommandBuffers, "Fragment shader cannot be used with indirect command buffers"},
        {UserStage::Mesh, StageCheck::IndirectCommandBuffers, "Mesh shader cannot be used with indirect command buffers"},
        {UserStage::Object, StageCheck::IndirectCommandBuffers, "Object shader cannot be used with indirect command buffers"},
        {UserStage::PostTessellationVertex, StageCheck::IndirectCommandBuffers,
         "Post-tessellation vertex shader cannot be used with indirect command buffers"},
        {UserStage::Compute, StageCheck::ResourceAllocation, "Resource allocation failure"},
        {UserStage::Fragment, StageCheck::ResourceAllocation, "Resource allocation failure"},
        {UserStage::Compute, StageCheck::StackSpace, "Compute function exceeds available stack space"},
        {UserStage::Vertex, StageCheck::StackSpace, "Vertex function exceeds available stack space"},
        {UserStage::Fragment, StageCheck::StackSpace, "Fragment function exceeds available stack space"},
        {UserStage::Mesh, StageCheck::StackSpace, "Mesh function exceeds available stack space"},
        {UserStage::Object, StageCheck::StackSpace, "Object function exceeds available stack space"},
    };
    // Each row is checked twice: once as the raw table lookup, and once through an outcome that
    // fails with the same stage and check. The numeric error is 2 for these rows whatever the
    // check, so a caller can tell the checks apart by message but not by number.
    for (const Case& c : cases) {
        EXPECT_STREQ(Tarn::stageCheckMessage(c.stage, c.check), c.message);
        Tarn::StageOutcome outcome;
        outcome.fail(c.stage, c.check);
        EXPECT_EQ(outcome.error, 2u);
        EXPECT_EQ(outcome.message, c.message);
    }
}

// Both limits are inclusive: 261092 bytes still pass without a large stack and 261093 do not. With
// a large stack the limit is 4177472, which is 16 times the normal one. The last row shows that
// the flag alone raises the limit, since 4177473 is refused either way.
TEST(StageChecks, StackLimits)
{
    struct Case {
        uint64_t bytes;
        bool largeStack;
        bool exceeds;
    };
    const Case cases[] = {{261092, false, false}, {261093, false, true}, {261093, true, false},
                          {4177472, true, false}, {4177473, true, true}, {4177473, false, true}};
    for (const Case& c : cases) EXPECT_EQ(Tarn::exceedsStageStackLimit(c.bytes, c.largeStack), c.exceeds) << c.bytes;
}

// Runs whole compute requests through the factory of the base fixture, with its device, compile
// service and telemetry. A test usually makes a descriptor, sends it through run() once or twice,
// and then reads compiles() to see whether the second answer came from the cache.
class ComputeStage : public StageFactoryTest {
protected:
    // The descriptor keeps the function made here, and the cached variants belong to that
    // function's program. Reusing one descriptor therefore exercises the cache, while calling this
    // again gives a new function to start from. Tests that loop over cases rely on this to keep
    // their rows apart.
    Ref<KLNComputePipelineDescriptor> descriptor(const std::string& name = "kernel")
    {
        auto d = makeRef<KLNComputePipelineDescriptor>();
        d->setComputeFunction(newFunction(name, KLNFunctionTypeKernel));
        d->setLabel(name);
        return d;
    }
    // Computes the key for a descriptor without linked extras, so a test can inspect its words or
    // file an archive entry under it. The fixture's device is an input as well: options written
    // into the device before the call change the result.
    Tarn::ComputeProgramKey UserCommonShaderFactoryKey(const KLNComputePipelineDescriptor& d, uint64_t options)
    {
        return Tarn::UserCommonShaderFactory::computeProgramKey(d, *device, options, {}, nullptr);
    }
    // Turns the callback interface into a plain call: the completion stores its arguments in a
    // local result, counts one hit, and the method waits for that hit before returning. The same
    // code therefore serves synchronous and asynchronous requests. The wait has to come before the
    // return because the completion writes to locals of this call.
    ComputeResult run(const KLNComputePipelineDescriptor& d, uint64_t options = 0, KLNBinaryArchive* destination = nullptr,
                      const Tarn::UserShaderFactory::ArchiveLookupInfo* lookup = nullptr, bool async = false)
    {
        // Variants are cached per program and the program is found through the function, so two
        // runs of one descriptor reach the same cache.
        Tarn::HAL300::ComputeProgram* program = factory.computeProgramForFunction(d.computeFunction().get());
        EXPECT_TRUE(program);
        ComputeResult result;
        CallCounter done;
        factory.createComputeProgramVariant(
            d, device.get(), options, destination, lookup, {}, program, nullptr, async, nullptr,
            [&](Tarn::HAL300::ComputeProgramVariant* v, Tarn::ReflectionKey key, KLNMutableDictionary* stats, uint64_t error,
                const std::optional<std::string>& message) {
                // The completion delivers the reflection key second, but the result type stores it
                // last, so the order here differs from the parameter list on purpose. The variant
                // is kept as a plain pointer: its program owns it, and the descriptor's function
                // must stay alive while a test uses it.
                result = {v, Ref<KLNMutableDictionary>(stats), error, message, key};
                done.hit();
            });
        EXPECT_TRUE(done.waitFor(1));
        return result;
    }
};

// Both option words are compared whole, not masked, so a row fails if its setting misses its own
// bit and also if it disturbs another one. A new key bit needs a row here with its position.
TEST_F(ComputeStage, KeyWordsOneBitPerCase)
{
    // Without options: only soft-fault optimisation off (bit 30 of the common word).
    constexpr uint32_t kBase = 0x40000000;
    // A row can act through four inputs: the options of the request, the creation options of the
    // device, the driver compiler options, and an edit of the descriptor. `common` is the expected
    // word 3 of the key record and `second` the expected word 4.
    struct Case {
        const char* name;
        uint64_t options;
        uint64_t creation;
        std::vector<std::pair<std::string, KLNValue>> driverOptions;
        std::function<void(KLNComputePipelineDescriptor&)> edit;
        uint32_t common;
        uint32_t second;
    };
    // Linked binary functions and the permission to add them later must give the same bits, bit 9
    // of the common word and bit 5 of the second. Two rows below check the two ways separately.
    auto linkedBinary = [](KLNComputePipelineDescriptor& d) {
        auto linked = makeRef<KLNLinkedFunctions>();
        linked->setBinaryFunctions({newFunction("bin", KLNFunctionTypeVisible)});
        d.setLinkedFunctions(linked);
    };
    // Shifts bind tighter than the bitwise or, so each row reads as the base plus one field. The
    // register limit keeps its low 16 bits: 0x12345 becomes 0x2345, and shifted by 10 it fills
    // bits 10 to 25 as 0x008D1400. Without the cut, bit 16 of the value would land on bit 26. The
    // rounding mode is a two-bit field at bit 3, so mode 1 gives 8 and mode 2 gives 16. The
    // out-of-bounds row clears bit 30, which leaves 0.
    const Case cases[] = {
        {"nothing", 0, 0, {}, nullptr, kBase, 0},
        {"compiler statistics", 0x40000, 0, {}, nullptr, kBase | 1u << 0, 0},
        {"debug instrumentation", 0x1000000, 0, {}, nullptr, kBase | 1u << 3, 0},
        {"texture bounds check off", 0, 0, {{"disableTextureRWBoundsCheck", true}}, nullptr, kBase | 1u << 2, 0},
        {"register limit", 0, 0, {{"maxNumRegisters", 0x12345}}, nullptr, kBase | 0x2345u << 10, 0},
        {"stack shadow", 0, 0, {{"tarn_enable_stack_shadow", true}}, nullptr, kBase | 1u << 27, 0},
        {"no out-of-bounds faults", 0, 0x2, {}, nullptr, 0, 0},
        {"binary functions linked", 0, 0, {}, linkedBinary, kBase | 1u << 9, 1u << 5},
        {"binary functions may be added", 0, 0, {}, [](auto& d) { d.setSupportAddingBinaryFunctions(true); },
         kBase | 1u << 9, 1u << 5},
        {"custom border colours", 0, 0, {}, [](auto& d) { d.setNeedsCustomBorderColorSamplers(true); }, kBase, 1u << 1},
        {"split dispatch", 0, 1u << 6, {}, nullptr, kBase, 1u << 2},
        {"rounding 1", 0, 0, {}, [](auto& d) { d.setTextureWriteRoundingMode(KLNTextureWriteRoundingModeNearestEven); },
         kBase, 1u << 3},
        {"rounding 2", 0, 0, {}, [](auto& d) { d.setTextureWriteRoundingMode(KLNTextureWriteRoundingModeTowardZero); },
         kBase, 2u << 3},
        {"conservative fencing", 0, 1u << 14, {}, nullptr, kBase, 1u << 6},
        {"float cast workaround", 0, 1u << 21, {}, nullptr, kBase, 1u << 7},
        {"debug trace buffer", 0x200000, 0, {}, nullptr, kBase, 1u << 8},
        {"licm off", 0, 0, {{"tarn_disable_licm", true}}, nullptr, kBase, 1u << 14},
        {"width multiple does not reach the key", 0, 0, {},
         [](auto& d) { d.setThreadGroupSizeIsMultipleOfThreadExecutionWidth(true); }, kBase, 0},
    };
    for (const Case& c : cases) {
        auto d = descriptor();
        // A row without driver options leaves the descriptor with no dictionary at all, so the
        // base value is also checked for that state and not just for an empty dictionary.
        if (!c.driverOptions.empty()) {
            KLNDictionary::Entries entries;
            for (const auto& [k, v] : c.driverOptions) entries.emplace(k, v);
            d->setDriverCompilerOptions(makeRef<KLNDictionary>(entries));
        }
        if (c.edit) c.edit(*d);
        // The device is shared by all rows, so its options are written for every row, including
        // the zero. Otherwise the creation bits of one row would still be set when the next row
        // computes its key.
        device->_impl->_deviceOptions = c.creation;
        const auto words = keyRecordWords(UserCommonShaderFactoryKey(*d, c.options));
        // An assertion that stops the test is needed here, because words 3 and 4 are indexed right
        // after it.
        ASSERT_GE(words.size(), 5u) << c.name;
        EXPECT_EQ(words[3], c.common) << c.name;
        EXPECT_EQ(words[4], c.second) << c.name;
    }
}

// Covers the parts of the key record that the one-bit table leaves alone: the buffer mutability
// mask, the thread limit, the debug-info bit and the request options that are kept beside the
// record.
TEST_F(ComputeStage, KeyBuffersThreadsAndOptions)
{
    auto d = descriptor();
    // Buffers 0 and 30 are marked mutable and buffer 5 explicitly immutable. Word 0 carries one
    // bit per mutable buffer, so it must be 1 << 30 | 1 << 0 = 0x40000001, with bit 5 clear. Word
    // 1 stays zero.
    d->buffers()->objectAtIndexedSubscript(0)->setMutability(KLNMutabilityMutable);
    d->buffers()->objectAtIndexedSubscript(30)->setMutability(KLNMutabilityMutable);
    d->buffers()->objectAtIndexedSubscript(5)->setMutability(KLNMutabilityImmutable);
    d->setMaxTotalThreadsPerThreadgroup(768);
    device->_impl->_shaderDebugInfoCaching = true;
    // The request sets all of the low 36 option bits to find out which ones survive. Of these the
    // key's option field keeps bits 18, 30 and 31, which is 0xC0040000; the rest, including those
    // above bit 31, must be gone, or requests that differ in them alone would miss the cache.
    const Tarn::ComputeProgramKey key = UserCommonShaderFactoryKey(*d, 0xFFFFFFFFFull);
    const auto words = keyRecordWords(key);
    ASSERT_GE(words.size(), 5u);
    EXPECT_EQ(words[0], 0x40000001u);
    EXPECT_EQ(words[1], 0u);
    EXPECT_EQ(words[2], 768u);
    EXPECT_EQ(words[3] & (1u << 26), 1u << 26);
    EXPECT_EQ(key.non_reflection_pipeline_options, 0xC0040000u);
}

// The second request must return the very same variant object and no statistics, since statistics
// belong to the compile that made it. No reflection request may be sent either, because the second
// run asks for nothing that the first did not.
TEST_F(ComputeStage, SameKeyCompilesOnce)
{
    auto d = descriptor();
    const ComputeResult first = run(*d);
    ASSERT_TRUE(first.variant) << first.message.value_or("");
    EXPECT_TRUE(first.statistics);
    EXPECT_EQ(first.variant->name, "kernel");
    const ComputeResult second = run(*d);
    EXPECT_EQ(second.variant, first.variant);
    EXPECT_FALSE(second.statistics);
    EXPECT_EQ(compiles(), 1u);
    EXPECT_EQ(service->requestCount(RequestKind::Reflection), 0u);
    // Usage: a compute variant was made.
    EXPECT_TRUE(telemetry.usage[0].load() & (1ull << 40));
}

// Option 0x10000 asks for reflection data and is not a reason to compile again. The cached variant
// is returned and a separate reflection request fetches what is missing, so the compile count
// stays at 1 while the reflection count goes to 1.
TEST_F(ComputeStage, NewReflectionBitsAskForReflectionOnly)
{
    auto d = descriptor();
    ASSERT_TRUE(run(*d).variant);
    const ComputeResult withArguments = run(*d, 0x10000);
    EXPECT_TRUE(withArguments.variant);
    EXPECT_EQ(compiles(), 1u);
    // The test stops here if no request was sent, because the next line reads the last entry of
    // the request list. The options sent are 0x10003: the 0x10000 asked for, with bits 0 and 1 set
    // as well.
    ASSERT_EQ(service->requestCount(RequestKind::Reflection), 1u);
    EXPECT_EQ(service->receivedRequests().back().options, 0x10003u);
    // Answered: asking again sends nothing.
    run(*d, 0x10000);
    EXPECT_EQ(service->requestCount(RequestKind::Reflection), 1u);
    EXPECT_EQ(compiles(), 1u);
}

// Two threads ask for the same key, one asynchronously and one synchronously. Whichever comes
// second must wait for the compile already under way, or find its result, instead of starting
// another.
TEST_F(ComputeStage, ConcurrentRequestsCompileOnce)
{
    TKCCannedProgram slow;
    slow.code = std::vector<uint8_t>(64, 1);
    registerProgram(TKCStreamTokenComputeProgram, slow);
    // The delay is 50,000,000 ns, or 50 ms. It keeps an asynchronous compile open long enough for
    // the other thread's request to arrive in the middle of it. Without it, the first request
    // could finish early and the test would exercise nothing but a plain cache hit.
    service->injectFault(TKCCompileFault{.asyncDelayNs = 50'000'000});
    auto d = descriptor();
    ComputeResult results[2];
    std::thread threads[2];
    // The index is captured by value because the loop variable changes while the threads run. Each
    // thread writes its own result slot, so no lock is needed, and the joins below come before the
    // slots are read. Thread 0 takes the asynchronous way.
    for (int i = 0; i < 2; ++i) threads[i] = std::thread([&, i] { results[i] = run(*d, 0, nullptr, nullptr, i == 0); });
    for (auto& t : threads) t.join();
    // Two null variants would compare equal, so this has to be established before the comparison
    // below means anything.
    ASSERT_TRUE(results[0].variant);
    EXPECT_EQ(results[0].variant, results[1].variant);
    EXPECT_EQ(compiles(), 1u);
}

// Passing a destination archive makes the request a candidate for it, which compiles again even
// though the variant is cached. The result must still be the cached object: the second compile
// feeds the archive and does not put a second variant under the same key.
TEST_F(ComputeStage, CandidatesOfArchivesFindTheCachedVariant)
{
    auto d = descriptor();
    const ComputeResult cached = run(*d);
    ASSERT_TRUE(cached.variant);
    auto archive = makeRef<KLNBinaryArchive>();
    const ComputeResult harvested = run(*d, 0, archive.get());
    EXPECT_EQ(harvested.variant, cached.variant);
    EXPECT_EQ(compiles(), 2u);  // a candidate always compiles
}

// The archive is empty, so the lookup misses with error 4 and does not fall back to compiling. The
// plain request afterwards has the same key and must compile normally. If the miss were stored as
// a failed entry, that request would get the old error back and the compile count would stay at 0.
TEST_F(ComputeStage, FailedLookupLeavesNothingCached)
{
    auto d = descriptor();
    auto archive = makeRef<KLNBinaryArchive>();
    const Tarn::UserShaderFactory::ArchiveLookupInfo lookup{archive, 0, d.get()};
    const ComputeResult missed = run(*d, 0, nullptr, &lookup);
    EXPECT_FALSE(missed.variant);
    EXPECT_EQ(missed.error, 4u);
    EXPECT_EQ(compiles(), 0u);
    EXPECT_TRUE(run(*d).variant);
    EXPECT_EQ(compiles(), 1u);
}

// Fills an archive by hand with a reply image and expects the lookup to find it. The code is 48
// bytes long, which differs from other programs used here, so the code size shows that the variant
// came from the archive image.
TEST_F(ComputeStage, ArchiveLookupFindsTheFunctionByItsKey)
{
    auto d = descriptor();
    auto archive = makeRef<KLNBinaryArchive>();
    // The key has to be computed with the same options, 0, that run() uses below. The archive
    // entry is filed under the key together with the function's bitcode hash, so a difference in
    // either one would make the lookup miss.
    const Tarn::ComputeProgramKey key = UserCommonShaderFactoryKey(*d, 0);
    const std::vector<uint8_t> image =
        TarnCompilerCoreService::buildReplyImage(TKCCannedProgram{.code = std::vector<uint8_t>(48, 6)}, "kernel", {}, {});
    archive->addFunction(Tarn::ProgramKeyFunctionIdentity(key, {}, d->computeFunction()->bitCodeHash()),
                         {KLNFunctionTypeKernel, KLNData::dataWithBytes(image), nullptr});
    const Tarn::UserShaderFactory::ArchiveLookupInfo lookup{archive, 0, d.get()};
    const ComputeResult found = run(*d, 0, nullptr, &lookup);
    ASSERT_TRUE(found.variant) << found.message.value_or("");
    EXPECT_EQ(found.variant->codeSize, 48u);
    EXPECT_EQ(compiles(), 0u);
    // The found variant went into the cache: a plain request of the key compiles nothing.
    EXPECT_EQ(run(*d).variant, found.variant);
    EXPECT_EQ(compiles(), 0u);
}

// Archive-only failures and time-outs are compiled again by the next request; validation failures are not.
TEST_F(ComputeStage, WhichFailuresAreRetried)
{
    // `compilesAfterTwo` tells the two outcomes apart: 1 means that the first failure was stored
    // and given again, 2 means that the second request reached the compiler.
    struct Case {
        const char* name;
        bool archiveOnly;
        std::optional<TKCCompileFault> fault;
        bool secondMetadata;
        size_t compilesAfterTwo;
    };
    // The first two rows have the same fault and differ in the archive-only setting alone: with it
    // the failure is tried again, without it the failure is kept. The last row has no fault. Its
    // compile succeeds, but the reply carries a second metadata block and fails the checks, and
    // that is remembered even in archive-only mode.
    const Case cases[] = {
        {"archive-only compile error", true, TKCCompileFault{.error = 2, .message = "no"}, false, 2},
        {"compile error", false, TKCCompileFault{.error = 2, .message = "no"}, false, 1},
        {"time-out", false, TKCCompileFault{.error = 3, .message = "late"}, false, 2},
        {"archive-only validation failure", true, std::nullopt, true, 1},
    };
    for (const Case& c : cases) {
        // Clearing the received requests starts the compile count over, so each row can state its
        // own total of 1 or 2 without regard to the rows before it.
        service->clearReceivedRequests();
        registerProgram(TKCStreamTokenComputeProgram, TKCTableFields{}, c.secondMetadata);
        auto d = descriptor(c.name);
        // A request becomes archive-only here through a pipeline library that has a cache and
        // forbids compilation at run time. All three calls describe that one state.
        if (c.archiveOnly) {
            auto library = makeRef<KLNPipelineLibrary>();
            library->setPipelineCache(makeRef<KLNPipelineCache>());
            library->setDisableRunTimeCompilation(true);
            d->setPipelineLibrary(library);
        }
        // An injected fault is used up by one request. The second run therefore succeeds if it
        // compiles at all, and a variant in the second result is proof that the failure was not
        // taken from the cache.
        if (c.fault) service->injectFault(*c.fault);
        const ComputeResult first = run(*d);
        EXPECT_FALSE(first.variant) << c.name;
        const ComputeResult second = run(*d);
        EXPECT_EQ(compiles(), c.compilesAfterTwo) << c.name;
        // A remembered failure must give back both the number and the text of the first one, so
        // that a caller sees the same reason however often it asks.
        if (c.compilesAfterTwo == 1) {
            EXPECT_EQ(second.error, first.error) << c.name;
            EXPECT_EQ(second.message, first.message) << c.name;
        } else {
            EXPECT_TRUE(second.variant) << c.name;
        }
    }
}

// Sends replies with one irregular property each through the complete request and checks whether
// the variant is kept. The checks inside the variant and those shared between stages are both on
// this path, so each message also shows which check answered.
TEST_F(ComputeStage, ReplyChecks)
{
    // An empty `message` means that the reply has to be accepted with error 0. `indirect` is the
    // descriptor's support for indirect command buffers, which turns on further checks.
    struct Case {
        const char* name;
        TKCTableFields fields;
        bool secondMetadata;
        bool indirect;
        std::optional<std::string> message;
    };
    // The base for all rows: a spill size and the large-stack flag, which the stack check reads
    // together. A directly bound texture is what makes a program unusable from indirect command
    // buffers here, so `notIndirect` adds one.
    auto fields = [](uint32_t spill, bool large, bool notIndirect = false) {
        TKCTableFields f;
        f.u32[P::kSpillBytes] = spill;
        f.flags[P::kLargeStack] = large;
        if (notIndirect) TarnTest::addDirectTexture(f);
        return f;
    };
    // A texture binding whose words lie past the texture table, a buffer binding past the buffer table.
    auto outside = [&](unsigned list) {
        TKCTableFields f = fields(0, false);
        TKCTableFields binding;
        binding.u32[TKCMetadata::Binding::kIndex] = 4;
        f.tableVectors[list] = {binding};
        return f;
    };
    // A state-load entry reading driver-argument words 3 and 4 of a four-word area.
    auto stateLoadOutside = [&] {
        TKCTableFields f = fields(0, false);
        f.u32[P::kDriverArgumentAreaSize] = 16;
        TKCTableFields e;
        e.u32[TKCMetadata::StateLoadEntry::kCount] = 2;
        e.u32[TKCMetadata::StateLoadEntry::kStart] = 3;
        f.tableVectors[P::kStateLoadEntries] = {e};
        return f;
    };
    // Driver-argument words 0 and 1, and a special binding whose words (kind 72: three) start at `position`.
    auto stageIn = [&](uint32_t position, uint8_t kind = 72, int32_t value = 0) {
        TKCTableFields f = fields(0, false);
        f.u32[P::kDriverArgumentAreaSize] = 8;
        TKCTableFields binding;
        binding.u8[TKCMetadata::SpecialBinding::kKind] = kind;
        binding.i32[TKCMetadata::SpecialBinding::kValue] = value;
        binding.u32[TKCMetadata::SpecialBinding::kPosition] = position;
        f.tableVectors[P::kSpecialBindings] = {binding};
        return f;
    };
    // 257 words of execute-indirect uniform ABI (binding table field 1): one past what the execute-indirect
    // program can take, so its build is abandoned and nothing is placed.
    auto abiPastLimit = [&] {
        TKCTableFields f = fields(0, false);
        f.u32[1] = 257;
        return f;
    };
    // Several replies appear both with and without indirect command buffers, to show that a check
    // applies in the first case alone: the over-long ABI and the direct texture are accepted when
    // no indirect use is asked for. The stack rows sit at a limit and one byte past it.
    // Threadgroup argument 35 is refused without indirect use as well.
    const Case cases[] = {
        {"second metadata", fields(0, false), true, false, "Internal error during function compilation"},
        {"execute-indirect build abandoned", abiPastLimit(), false, true, "Internal error during function compilation"},
        {"execute-indirect ABI words without indirect buffers", abiPastLimit(), false, false, std::nullopt},
        {"state-load entry outside the driver arguments", stateLoadOutside(), false, false,
         "Internal error during function compilation"},
        {"execute-indirect offsets past their list", stageIn(0), false, true, "Internal error during function compilation"},
        {"execute-indirect offsets inside their list", stageIn(0, 64), false, true, std::nullopt},
        {"threadgroup argument 35", stageIn(0, 43, 35), false, false, "Internal error during function compilation"},
        {"texture outside its table", outside(P::kTextureBindings), false, false,
         "Internal error during function compilation"},
        {"buffer outside its table", outside(P::kBufferBindings), false, true,
         "Internal error during function compilation"},
        {"not execute-indirect", fields(0, false, true), false, true,
         "Compute function cannot be used with indirect command buffers"},
        {"not execute-indirect without indirect buffers", fields(0, false, true), false, false, std::nullopt},
        {"stack at the limit", fields(261092, false), false, true, std::nullopt},
        {"stack over the limit", fields(261093, false), false, false, "Compute function exceeds available stack space"},
        {"large stack", fields(261093, true), false, false, std::nullopt},
        {"large stack at its limit", fields(4177472, true), false, false, std::nullopt},
        {"large stack over its limit", fields(4177473, true), false, false,
         "Compute function exceeds available stack space"},
    };
    for (const Case& c : cases) {
        // The registered program is replaced for each row, and the new descriptor below brings a
        // new function. Both are needed, because otherwise a row could be answered with the cached
        // result of the one before.
        registerProgram(TKCStreamTokenComputeProgram, c.fields, c.secondMetadata);
        auto d = descriptor(c.name);
        d->setSupportIndirectCommandBuffers(c.indirect);
        const ComputeResult r = run(*d);
        if (!c.message) {
            EXPECT_TRUE(r.variant) << c.name << ": " << r.message.value_or("");
            EXPECT_EQ(r.error, 0u) << c.name;
            continue;
        }
        EXPECT_FALSE(r.variant) << c.name;
        EXPECT_EQ(r.error, 2u) << c.name;
        EXPECT_EQ(r.message, *c.message) << c.name;
    }
}

// Follows figures from the reply into the variant and into the usage counters. The imageblock size
// and flag must arrive unchanged in the variant.
TEST_F(ComputeStage, TelemetryAndImageblockFigures)
{
    TKCCannedProgram p;
    p.code = std::vector<uint8_t>(32, 2);
    p.moduleProgram.flags[P::kTelemetryFlag] = true;
    p.moduleProgram.u64[P::kRayTracingResourceFirst + 1] = 4;
    p.imageblockBytesPerThread = 48;
    p.imageblockFlag = true;
    registerProgram(TKCStreamTokenComputeProgram, p);
    // The descriptor's function holds the program that owns the variant.
    const Ref<KLNComputePipelineDescriptor> d = descriptor();
    const ComputeResult r = run(*d);
    ASSERT_TRUE(r.variant);
    EXPECT_EQ(r.variant->perThreadImageblockSize, 48u);
    EXPECT_TRUE(r.variant->imageblockFlag);
    // Bit 40 is set for a compute variant in general. Bits 54 and 56 have to appear in addition
    // because of the telemetry flag and the ray-tracing value put into this reply. The mask limits
    // the comparison to these three, so other usage bits may be set without failing the test.
    EXPECT_EQ(telemetry.usage[0].load() & (1ull << 40 | 1ull << 54 | 1ull << 56), 1ull << 40 | 1ull << 54 | 1ull << 56);
}

// A variant that uses the fast integer divide table needs the device's buffer of it, made once: when
// that buffer could not be made the variant is refused with "Resource allocation failure".
TEST_F(ComputeStage, FastIntegerDivideVariantsNeedTheDevicesTable)
{
    TKCTableFields f;
    // Bit 5 of the variant flags marks a program that uses the divide table; it is what makes the
    // factory look for the device's buffer.
    f.u32[P::kVariantFlags] = 1u << 5;
    registerProgram(TKCStreamTokenComputeProgram, f);
    struct Case {
        const char* name;
        bool bufferFails;
    };
    for (const Case c : {Case{"the table is made", false}, Case{"the table cannot be made", true}}) {
        SCOPED_TRACE(c.name);
        // Each case needs a device of its own. The buffer is attempted once per device, so on the
        // shared device an earlier success would hide the failure case, and a failed attempt would
        // spoil later tests.
        Ref<TarnSorrelFamilyDevice> own = createDevice();
        ASSERT_TRUE(own);
        if (c.bufferFails) {
            // The device's one attempt fails (every resource it would make is refused).
            GantryResourceFailNextCreationsForTesting(64);
            // The attempt is forced now, while resource creation is refused, so that the device
            // records the failure. Creation is allowed again right afterwards, since the request
            // below needs other resources and must fail for the missing table alone.
            own->_impl->createFastIntegerDivideBufferIfNeeded(own.get());
            GantryResourceFailNextCreationsForTesting(0);
            ASSERT_FALSE(own->_impl->driverPrograms().fastIntegerDivideBufferStatus);
        }
        auto d = descriptor(c.name);
        // The request goes to the factory directly because run() uses the fixture's device, not
        // the one made for this case. It is synchronous, and the result is read right after the
        // call without a wait.
        Tarn::HAL300::ComputeProgram* program = factory.computeProgramForFunction(d->computeFunction().get());
        ComputeResult r;
        factory.createComputeProgramVariant(*d, own.get(), 0, nullptr, nullptr, {}, program, nullptr, false, nullptr,
                                            [&](Tarn::HAL300::ComputeProgramVariant* v, Tarn::ReflectionKey,
                                                KLNMutableDictionary*, uint64_t error, const std::optional<std::string>& m) {
                                                r.variant = v;
                                                r.error = error;
                                                r.message = m;
                                            });
        if (c.bufferFails) {
            EXPECT_FALSE(r.variant);
            EXPECT_EQ(r.error, 2u);
            EXPECT_EQ(r.message, "Resource allocation failure");
        } else {
            // Without the forced failure nobody has created the table beforehand, so the buffer
            // must have been made on demand while this variant was accepted.
            ASSERT_TRUE(r.variant) << r.message.value_or("");
            EXPECT_TRUE(own->_impl->driverPrograms().fastIntegerDivideBufferStatus);
            EXPECT_TRUE(own->_impl->driverPrograms().fastIntegerDivideBuffer);
        }
        // The variants go with the program while their device lives.
        d->computeFunction()->setVendorPrivate(nullptr);
    }
}

// With indirect command buffers a variant needs the state-load program's copy for them. Compute checks
// it before the stack, the other stages after it; a refused variant is deleted.
TEST_F(ComputeStage, AVariantWithoutItsIndirectStateLoadCopyIsRefused)
{
    // Calls the shared acceptance step directly with a hand-made variant, so the order of its
    // checks can be tried for several stages with one kind of program. `stateBeforeStack` is that
    // order, and `message` is empty when the variant is to be kept.
    struct Case {
        const char* name;
        UserStage stage;
        bool stateBeforeStack;
        bool indirectCommandBuffers;
        uint32_t spillBytes;
        std::optional<std::string> message;
    };
    // The rows that fail two checks at once show the order. Both have 261093 spill bytes, one over
    // the limit, and no copy for indirect use: compute reports the internal error, vertex the
    // stack error. The last row has no copy either but does not ask for indirect command buffers,
    // so it is accepted.
    const Case cases[] = {
        {"compute", UserStage::Compute, true, true, 0, "Internal error during function compilation"},
        {"compute, stack over the limit too", UserStage::Compute, true, true, 261093,
         "Internal error during function compilation"},
        {"vertex, stack over the limit too", UserStage::Vertex, false, true, 261093,
         "Vertex function exceeds available stack space"},
        {"object", UserStage::Object, false, true, 0, "Internal error during function compilation"},
        {"no indirect command buffers", UserStage::Compute, true, false, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKCCannedProgram p;
        p.code = std::vector<uint8_t>(32, 1);
        p.moduleProgram.u32[P::kSpillBytes] = c.spillBytes;
        const std::vector<uint8_t> image = TarnCompilerCoreService::buildReplyImage(p, "kernel", {}, {});
        TKCDeserializedReply reply;
        ASSERT_TRUE(reply.deserialize(image.data(), image.size()));
        const Tarn::ProgramBindingRemap remap(reply, 3, false, false, nullptr, 0);
        // Made without indirect command buffer support: it has no copy for them.
        auto variant = std::make_unique<Tarn::HAL300::ComputeProgramVariant>(*device->_impl, reply, "kernel", remap,
                                                                             nullptr, false, nullptr);
        // This is the precondition of the whole table: if the variant did have a copy, the
        // refusals below would have nothing to find.
        ASSERT_FALSE(variant->esl->executeIndirect.programAllocation);
        const Tarn::CompileFunctionReplyMetadata metadata{};
        const Tarn::UserShaderFactory::DriverReplyDataImpl replyData;
        const Tarn::StageReplyContext context{c.stage, c.indirectCommandBuffers, c.stateBeforeStack, metadata, replyData,
                                              Ref<KLNObject>(device.get())};
        Tarn::StageOutcome outcome;
        // The stage's own acceptance function agrees to everything, so a refusal can come from the
        // shared checks alone.
        const auto accept = [](Tarn::HAL300::ComputeProgramVariant&, Tarn::StageOutcome&) { return true; };
        // The owning pointer is passed by reference because a refusal deletes the variant and
        // leaves the pointer null. A caller must not use the variant after a false result. The
        // checks below confirm that the result, the pointer and the message agree.
        const bool kept = Tarn::acceptStageVariant(variant, outcome, context, accept);
        EXPECT_EQ(kept, !c.message);
        EXPECT_EQ(variant != nullptr, !c.message);
        EXPECT_EQ(outcome.message, c.message);
        EXPECT_EQ(outcome.error, c.message ? 2u : 0u);
        EXPECT_FALSE(outcome.finalFailure);
    }
}

// A vertex, object or mesh variant whose gather is built takes the linked intersection sets only when
// the gather names intersection or linked-function arguments (a flagged texture here); a variant not
// finalized yet, and the other stages, always take them.
TEST_F(ComputeStage, LinkedIntersectionSetsFollowTheGatherMaskOfGeometryStages)
{
    // `takesSets` is the expected result. A set is withheld just when three conditions meet: a
    // geometry stage, a finalized variant, and no flagged texture. The rows change one of them at
    // a time.
    struct Case {
        const char* name;
        UserStage stage;
        bool finalized;
        bool flaggedTexture;
        bool takesSets;
    };
    const Case cases[] = {
        {"vertex, gather without such arguments", UserStage::Vertex, true, false, false},
        {"mesh, gather without such arguments", UserStage::Mesh, true, false, false},
        {"object, gather naming a flagged texture", UserStage::Object, true, true, true},
        {"vertex, not finalized yet", UserStage::Vertex, false, false, true},
        {"fragment, gather without such arguments", UserStage::Fragment, true, false, true},
        {"compute, gather without such arguments", UserStage::Compute, true, false, true},
    };
    // The two sets stay empty; the test compares their addresses and order and does not look
    // inside them. They must outlive the variants, which hold plain pointers to them.
    Tarn::IntersectionProgramVariantSet first, second;
    Tarn::UserShaderFactory::DriverReplyDataImpl replyData;
    replyData.intersectionVariantSets = {&first, &second};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKCCannedProgram p;
        p.code = std::vector<uint8_t>(32, 1);
        // The flag on the texture binding is what makes the gather name an intersection or
        // linked-function argument. A direct texture without it would not be enough for the
        // geometry stages.
        if (c.flaggedTexture) {
            addDirectTexture(p.moduleProgram);
            p.moduleProgram.tableVectors[P::kTextureBindings][0].u8[TKCMetadata::Binding::kFlag] = 1;
        }
        // A kernel binding buffer bind point 56 is finalized only by pipeline creation.
        if (!c.finalized) addDirectBuffer(p.moduleProgram, 56);
        const std::vector<uint8_t> image = TarnCompilerCoreService::buildReplyImage(p, "kernel", {}, {});
        TKCDeserializedReply reply;
        ASSERT_TRUE(reply.deserialize(image.data(), image.size()));
        const Tarn::ProgramBindingRemap remap(reply, 3, false, false, nullptr, 0);
        auto variant = std::make_unique<Tarn::HAL300::ComputeProgramVariant>(*device->_impl, reply, "kernel", remap,
                                                                             nullptr, false, nullptr);
        // Confirms that binding buffer 56 really delayed the finalizing, and that the other rows
        // are final. Without this, the "not finalized yet" row could pass for the wrong reason.
        ASSERT_EQ(variant->finalized, c.finalized);
        const Tarn::CompileFunctionReplyMetadata metadata{};
        // Support for indirect command buffers is off here, so the missing copy of the state-load
        // program cannot refuse the variant before the sets are handed over.
        const Tarn::StageReplyContext context{c.stage, false, false, metadata, replyData, Ref<KLNObject>(device.get())};
        Tarn::StageOutcome outcome;
        const auto accept = [](Tarn::HAL300::ComputeProgramVariant&, Tarn::StageOutcome&) { return true; };
        ASSERT_TRUE(Tarn::acceptStageVariant(variant, outcome, context, accept));
        // The expected value is either the complete list in its original order or an empty one; a
        // partial list would be an error for every stage.
        const std::vector<Tarn::IntersectionProgramVariantSet*> expected =
            c.takesSets ? replyData.intersectionVariantSets : std::vector<Tarn::IntersectionProgramVariantSet*>{};
        EXPECT_EQ(variant->linked_intersection_sets, expected);
    }
}

// A successful synchronous compile records exactly two events, 0x100 and then 0x101. Clearing the
// record after tracing is switched on keeps events of earlier work out of the count.
TEST_F(ComputeStage, TraceEventsOfACompile)
{
    registerProgram(TKCStreamTokenComputeProgram, TKCTableFields{});
    GantrySetDeviceTracingForTesting(true);
    GantryClearTraceEventsForTesting();
    ASSERT_TRUE(run(*descriptor()).variant);
    const auto events = GantryRecordedTraceEventsForTesting();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].code, 0x100u);
    EXPECT_EQ(events[0].words[0], kStageTraceId);
    EXPECT_EQ(events[0].words[2], 0u);  // synchronous
    EXPECT_EQ(events[1].code, 0x101u);
    // Word 1 must be equal in both events, since it is what ties the second event to the first
    // when several compiles overlap.
    EXPECT_EQ(events[1].words[1], events[0].words[1]);
    EXPECT_EQ(events[1].words[2], 2000u);  // the backend time of the stand-in's statistics
    EXPECT_EQ(events[1].words[3], 64u);
}

// Covers the request with a linked intersection function twice: first on the built-in way, then
// through a replaceable hook.
TEST_F(ComputeStage, LinkedIntersectionFunctionsTakeTheIntersectionRoad)
{
    // The stage and its intersection function compile together into one reply array; the stage's own
    // reply is picked out of it by name.
    TKCCannedProgram intersection;
    // Both programs get 16 zero bytes of code, and they are registered under different tokens
    // because the service answers the stage and its intersection function separately. The array
    // setting on the compute program makes the service answer with several replies in one image.
    intersection.code.assign(16, 0);
    intersection.intersection = TKCTableFields{};
    registerProgram(TKCStreamTokenUserIntersectionProgram, intersection);
    TKCCannedProgram array;
    array.code.assign(16, 0);
    array.replyArray = true;
    registerProgram(TKCStreamTokenComputeProgram, array);
    auto d = descriptor();
    auto linked = makeRef<KLNLinkedFunctions>();
    linked->setFunctions({newFunction("hit", KLNFunctionTypeIntersection)});
    d->setLinkedFunctions(linked);
    const ComputeResult first = run(*d);
    EXPECT_TRUE(first.variant) << first.message.value_or("");
    EXPECT_EQ(first.error, 0u);
    // Two functions were involved, but they travel in one request, so the count is 1.
    EXPECT_EQ(compiles(), 1u);

    // A hook set in its place takes such requests instead.
    TKCCannedProgram plain;
    // The hook below sends the request down the ordinary path, which expects a single reply. The
    // program is therefore registered again without the array setting before the hook is used.
    plain.code.assign(16, 0);
    registerProgram(TKCStreamTokenComputeProgram, plain);
    int routed = 0;
    // The hook receives the key as its base type. The cast back to the compute key is valid
    // because a compute descriptor is the source of the requests made here. It has to pass the
    // completion on, since run() waits for it.
    factory.kirLinkedIntersectionCompile = [&](const Tarn::ProgramKeyBase& key, KLNCompileFunctionRequestData* request,
                                               const Tarn::UserShaderFactory::DriverRequestDataImpl& driverRequest,
                                               Tarn::UserShaderFactory::FunctionCompletion completion) {
        ++routed;
        factory.compileFunction_Impl(static_cast<const Tarn::ComputeProgramKey&>(key), request, driverRequest,
                                     std::move(completion));
    };
    // A new descriptor is needed: the first one's program already holds a variant for its key, and
    // a cache hit would never reach the hook. The linked functions are shared, so this request
    // takes the same branch. The total then rises to 2 with the hook called once.
    auto other = descriptor("other");
    other->setLinkedFunctions(linked);
    EXPECT_TRUE(run(*other).variant);
    EXPECT_EQ(routed, 1);
    EXPECT_EQ(compiles(), 2u);
    // The service keeps the requests' functions, whose programs hold variants in the device's heaps.
    service->clearReceivedRequests();
}

// A descriptor without a function must be turned down before anything is sent: the call returns
// false, fills the error object and leaves the compile count at 0.
TEST_F(ComputeStage, MissingFunctionIsAnError)
{
    auto d = makeRef<KLNComputePipelineDescriptor>();
    Ref<KLNError> error;
    EXPECT_FALSE(factory.addComputePipelineFunctionsToArchive(*d, device.get(), 0, makeRef<KLNBinaryArchive>().get(), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(), "Internal error during function compilation");
    EXPECT_EQ(compiles(), 0u);
}

// The same descriptor is added twice. The second call meets the fault because an archive candidate
// compiles even when its variant is cached; if it used the cache, it would succeed and the failure
// could not be seen.
TEST_F(ComputeStage, ArchiveAddReportsFailures)
{
    auto d = descriptor();
    auto archive = makeRef<KLNBinaryArchive>();
    Ref<KLNError> error;
    EXPECT_TRUE(factory.addComputePipelineFunctionsToArchive(*d, device.get(), 0, archive.get(), &error));
    EXPECT_FALSE(error);
    service->injectFault(TKCCompileFault{.error = 2, .message = "broken kernel"});
    EXPECT_FALSE(factory.addComputePipelineFunctionsToArchive(*d, device.get(), 0, archive.get(), &error));
    ASSERT_TRUE(error);
    // The fault has error 2, but the archive error reports code 3, so the two numbers must not be
    // confused. The service's own text comes through unchanged.
    EXPECT_EQ(error->code(), 3);
    EXPECT_EQ(error->localizedDescription(), "broken kernel");
}

// Checks which libraries a function needs and in which order they are returned. The result depends
// on the imports of the function, the imports of its linked functions, and the preloaded libraries
// that a caller offers.
TEST_F(ComputeStage, DynamicLibrariesOfFunctions)
{
    auto library = [](const std::string& name) {
        auto l = makeRef<KLNDynamicLibrary>();
        l->setInstallName(name);
        return l;
    };
    const auto a = library("a"), b = library("b"), c = library("c"), unused = library("unused");
    // A second object with the install name "b". It lets the test show that libraries are matched
    // by name and that the preloaded object then replaces the imported one.
    const auto preloadedB = library("b");
    auto function = newFunction("kernel", KLNFunctionTypeKernel);
    function->setImportedDynamicLibraries({a, b});
    auto linked = makeRef<KLNLinkedFunctions>();
    auto visible = newFunction("visible", KLNFunctionTypeVisible);
    visible->setImportedDynamicLibraries({c, a});
    linked->setFunctions({visible});
    using F = Tarn::UserShaderFactory;
    // Without a main function the result is empty, although the linked function imports "c" and
    // "a" and "a" is even preloaded. Usage bit 48 must stay clear in this case, which is why it is
    // checked before the second call sets it.
    EXPECT_TRUE(F::loadDynamicLibrariesForFunctions(*device, nullptr, linked.get(), {a}, nullptr, &telemetry).empty());
    EXPECT_FALSE(telemetry.usage[0].load() & (1ull << 48));
    // The imports are met in the order a, b, c, a. The "b" is covered by the preloaded object,
    // which moves to the front; "a" appears once despite its two importers; and the preloaded
    // "unused" is left out because nothing imports it.
    const auto ordered =
        F::loadDynamicLibrariesForFunctions(*device, function.get(), linked.get(), {unused, preloadedB}, nullptr, &telemetry);
    // The needed preloaded library first (in place of the function's own "b"), then the others as found.
    const std::vector<Ref<KLNDynamicLibrary>> expected = {preloadedB, a, c};
    EXPECT_EQ(ordered, expected);
    EXPECT_TRUE(telemetry.usage[0].load() & (1ull << 48));
}

// ---- The compute variant made from a reply

namespace SB = TKCMetadata::SpecialBinding;
namespace CLS = TKCMetadata::ComputeLoadStage;
namespace BS = TKCMetadata::BackendStage;
using Tarn::HAL300::ComputeProgramVariant;
using Tarn::DynamicLoader::RuntimeState;

// Builds one entry of the special-binding list. `position` counts words, not bytes, in the
// driver-argument area. Leaving out the kind leaves that field absent from the table, which is a
// different case from kind 0.
TKCTableFields specialBinding(std::optional<uint8_t> kind, int32_t value, uint32_t position)
{
    TKCTableFields f;
    if (kind) f.u8[SB::kKind] = *kind;
    f.i32[SB::kValue] = value;
    f.u32[SB::kPosition] = position;
    return f;
}

// Builds variants straight from replies, without the factory, its cache or its checks. Replies
// that a real request would refuse can therefore be turned into variants here, to see how the
// variant itself copes with them.
class ComputeVariantTest : public StageFactoryTest {
protected:
    // Variants hold allocations of the device, so they have to go before the base class takes its
    // state down. Left to the member destructors they would go too late, because those run after
    // TearDown.
    void TearDown() override
    {
        variants.clear();
        StageFactoryTest::TearDown();
    }
    // The parameter is a copy, so filling in 64 zero bytes of code does not touch the caller's
    // program. The returned reference stays valid when more replies are added: the list holds
    // pointers, and growing it moves them without moving the replies.
    const TKCDeserializedReply& reply(TKCCannedProgram p)
    {
        if (p.code.empty()) p.code.assign(64, 0);
        // The image is kept next to its reply for the whole test. When the outer list grows, each
        // inner vector is moved with its buffer, so the address given to deserialize() stays good.
        images.push_back(TarnCompilerCoreService::buildReplyImage(p, "kernel", {}, {}));
        replies.push_back(std::make_unique<TKCDeserializedReply>());
        EXPECT_TRUE(replies.back()->deserialize(images.back().data(), images.back().size()));
        return *replies.back();
    }
    // The fixture keeps ownership, and the returned pointer is valid until TearDown. With
    // `indirectCommandBuffers` set the variant also gets a second, execute-indirect copy of its
    // state-load program, provided that the reply allows it.
    ComputeProgramVariant* make(const TKCCannedProgram& p, bool indirectCommandBuffers = false)
    {
        const TKCDeserializedReply& r = reply(p);
        const Tarn::ProgramBindingRemap remap(r, 3, false, false, nullptr, 0);
        variants.push_back(
            std::make_unique<ComputeProgramVariant>(*device->_impl, r, "kernel", remap, nullptr, indirectCommandBuffers, nullptr));
        return variants.back().get();
    }
    // A kernel whose binding table holds `fields`.
    ComputeProgramVariant* make(const TKCTableFields& fields, bool indirectCommandBuffers = false)
    {
        TKCCannedProgram p;
        p.moduleProgram = fields;
        return make(p, indirectCommandBuffers);
    }
    // Copies the words into a vector because a span has no equality operator and the expected
    // values are written as vectors.
    static std::vector<uint32_t> words(std::span<const uint32_t> s) { return {s.begin(), s.end()}; }

    std::vector<std::vector<uint8_t>> images;
    std::vector<std::unique_ptr<TKCDeserializedReply>> replies;
    std::vector<std::unique_ptr<ComputeProgramVariant>> variants;
};

// R = 6 (binding table field 37 = 20: 5 words + 1, even) and U = 5 (field 31 = 18: 5 words); the launch
// flag in bit 23, the sub-kernel X target 1 in bit 19, R in bits 3-14, the indirect forms' bits 27 and 28,
// U << 3 in word 1 and 0x40000000 in word 3 of every template.
TEST_F(ComputeVariantTest, LaunchWordTemplates)
{
    // Traced for the first row: 18 bytes round up to 5 words, and 5 << 3 is the 0x28 of word 1.
    // The other field gives 20 / 4 + 1 = 6, and 6 << 3 is 0x30. With bit 19 (0x00080000) and the
    // launch flag in bit 23 (0x00800000) word 0 becomes 0x00880030; without the flag it is
    // 0x00080030.
    struct Case {
        const char* name;
        bool launchFlag;
        uint32_t direct;
    };
    for (const Case& c : {Case{"launch flag", true, 0x00880030}, Case{"no launch flag", false, 0x00080030}}) {
        SCOPED_TRACE(c.name);
        TKCTableFields f;
        f.u32[P::kThreadInvariantSpills] = 18;
        f.u32[P::kBindingValue37] = 20;
        f.flags[P::kLaunchFlag] = c.launchFlag;
        ComputeProgramVariant* v = make(f);
        ASSERT_TRUE(v->finalized);
        const uint32_t t = 0x40000000;
        using Form = Tarn::KernelDispatchForm;
        // The four forms share words 0 to 3 but differ in length: ten words for both direct forms,
        // nine for indirect threadgroups and six for indirect threads. Whole vectors are compared,
        // so a wrong length fails too.
        EXPECT_EQ(words(v->launchWords(Form::Threadgroups)), (std::vector<uint32_t>{c.direct, 0x28, 0, t, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(words(v->launchWords(Form::Threads)), (std::vector<uint32_t>{c.direct, 0x28, 0, t, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(words(v->launchWords(Form::IndirectThreadgroups)),
                  (std::vector<uint32_t>{c.direct | 0x08000000, 0x28, 0, t, 0, 0, 0, 0, 0}));
        EXPECT_EQ(words(v->launchWords(Form::IndirectThreads)), (std::vector<uint32_t>{c.direct | 0x10000000, 0x28, 0, t, 0, 0}));
    }
}

// Threadgroup memory of the code (stage table field 2, in words) goes into the state-load programs'
// configuration words as bytes rounded up to 64 (size field in bits 16-31 of the local-memory word);
// the threadgroup figures take their roundings; a figure past 32 bits stays large instead of wrapping.
TEST_F(ComputeVariantTest, ThreadgroupFiguresAndRoundings)
{
    // `stageWords` and `staticBytes` are inputs in different units, words and bytes. A missing
    // `declared` means that the load-stage table is absent altogether, which has to give the same
    // limits as a declared 0.
    struct Case {
        uint32_t stageWords;
        uint32_t staticBytes;
        std::optional<uint32_t> declared;
        uint32_t stageMemoryBytes, localMemorySize, reservedWords, staticLength, maxThreads, declaredThreads;
    };
    // In the row with 17 words the code needs 68 bytes, which round up to 128 for the load shader,
    // while the reserved words round up to a multiple of 4, here 20. Static bytes round up to a
    // multiple of 16, so 17 becomes 32. In the last row those two roundings stop at the largest
    // multiple below 2^32, 0xFFFFFFFC and 0xFFFFFFF0. With nothing or 0 declared, the thread limit
    // is 1024.
    const Case cases[] = {
        {0, 0, std::nullopt, 0, 0, 0, 0, 1024, 0},
        {1, 1, 0, 4, 64, 4, 16, 1024, 0},
        {5, 16, 256, 20, 64, 8, 16, 256, 256},
        {16, 17, 512, 64, 64, 16, 32, 512, 512},
        {17, 32, 1024, 68, 128, 20, 32, 1024, 1024},
        // 0xFFFFFFFC bytes: 0x4000000 units of 64, of which the 10 bits kept are 0.
        {0xFFFFFFFF, 0xFFFFFFFF, std::nullopt, 0xFFFFFFFC, 0, 0xFFFFFFFC, 0xFFFFFFF0, 1024, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stageWords);
        TKCCannedProgram p;
        p.backendStage = TKCTableFields{.u32 = {{BS::kThreadgroupMemoryWords, c.stageWords}}};
        p.moduleProgram.u32[P::kStaticThreadgroupMemoryBytes] = c.staticBytes;
        if (c.declared) p.computeLoadStage = TKCTableFields{.u32 = {{CLS::kMaxTotalThreadsPerThreadgroup, *c.declared}}};
        // Support for indirect command buffers is turned on so that there are two encoders to
        // compare. The assertion after it protects the pointer to the second one, which is used in
        // the loop below.
        ComputeProgramVariant* v = make(p, true);
        ASSERT_TRUE(v->esl->executeIndirect.programAllocation);
        EXPECT_EQ(v->stage_memory_bytes, c.stageMemoryBytes);
        // Both copies of the state-load program must carry the same memory setting. The enable bit
        // follows the byte count and not the encoded size: in the last row the size field is 0
        // after the cut to 10 bits, yet local memory is still enabled.
        for (const Tarn::ESLStateLoadEncoderGen2* e : {&v->esl->encoder, v->esl->executeIndirect.encoder.get()}) {
            EXPECT_EQ(e->loadShader.speclm.localMemoryEnable, c.stageMemoryBytes != 0 ? 1u : 0u);
            EXPECT_EQ(e->loadShader.speclm.localMemorySize, c.localMemorySize);
        }
        EXPECT_EQ(v->reserved_threadgroup_words, c.reservedWords);
        EXPECT_EQ(v->static_threadgroup_memory_length, c.staticLength);
        EXPECT_EQ(v->max_total_threads_per_threadgroup, c.maxThreads);
        EXPECT_EQ(v->declared_max_total_threads_per_threadgroup, c.declaredThreads);
        // The thread capacity is the same for all rows, so it depends on neither the memory
        // figures nor the declared limit.
        EXPECT_EQ(v->thread_capacity, 3072u);
    }
}

// The main program's long header encodes the local memory; the execute-indirect copy has the short
// header (no SPECLM).
TEST_F(ComputeVariantTest, HeadersCarryTheThreadgroupMemory)
{
    // The figure of 17 words gives 68 bytes and so a size of 128, a value that could not come from
    // a default or from a missing rounding.
    TKCCannedProgram p;
    p.backendStage = TKCTableFields{.u32 = {{BS::kThreadgroupMemoryWords, 17}}};
    ComputeProgramVariant* v = make(p, true);
    ASSERT_TRUE(v->esl->encoder.finished());
    const auto& main = v->esl->encoder;
    // Disassembling starts at the offset of the header and runs to the end of the program, so the
    // text searched below comes from the encoded bytes and not from the encoder's own fields.
    const std::string header =
        Tarn::QuillDisassembler::disassemble(main.program().data() + main.ldshdrOffset(), main.program().size() - main.ldshdrOffset());
    EXPECT_NE(header.find("SPECLM_0 localMemoryEnable=1 localMemorySize=128"), std::string::npos) << header;
    ASSERT_TRUE(v->esl->executeIndirect.encoder->finished());
    EXPECT_EQ(v->esl->executeIndirect.encoder->ldshdrForm, Tarn::LoadShaderEmitShort);
    // The code sits in the indirect-command-buffer code heap.
    EXPECT_EQ(v->code_address, v->code.allocation.gpuAddress + (uint64_t{1} << 36));
}

TEST_F(ComputeVariantTest, ArgumentTableWordsOfSpecialBindings)
{
    // Each row names a kind, its value and the words expected for it. An empty list means that the
    // kind is accepted but writes nothing, which is a success and not an error.
    struct Case {
        uint32_t kind;
        uint32_t value;
        std::vector<uint32_t> words;  // section in bits 29-31
    };
    // The top three bits choose a section and the low bits a word in it. Kind 11 with value 1
    // starts at 1 * 32 + 4 = 36 = 0x24 and takes four words; kind 98 with value 2 starts at 2 * 8
    // = 16 and takes two. For kind 93 the class sits from bit 20 up and the index in the low bits:
    // 5 * 32 + 12 = 0xAC for class 3. Kind 43 gives 474 plus its value, so 476 for argument 2.
    const Case cases[] = {
        {11, 1, {0x40000024, 0x40000025, 0x40000026, 0x40000027}},
        {12, 2, {0x40000040, 0x40000041, 0x40000042, 0x40000043}},
        {13, 1, {0x40000028}}, {16, 1, {0x40000029}}, {17, 1, {0x4000002A}}, {62, 1, {0x4000002B}},
        {93, 0x00400005, {0}},                     // class 4, a constant sampler
        {93, 0x00300005, {0x400000AC}},
        {97, 1, {0x4000002E, 0x4000002F}},
        {98, 2, {0x60000010, 0x60000011}}, {113, 2, {0x60000010}},
        {109, 3, {0xC0000006}}, {110, 3, {0xC0000007}}, {131, 3, {0x80000003}},
        {94, 0, {3}}, {38, 0, {4}}, {40, 0, {6}}, {35, 0, {7}}, {45, 0, {10}}, {47, 0, {12}}, {32, 0, {13}},
        {34, 0, {15}}, {44, 0, {16, 17}}, {64, 0, {18, 19}}, {72, 0, {20, 21, 22}}, {73, 0, {23, 24, 25}},
        {118, 0, {26, 27}}, {119, 0, {28, 29}}, {42, 0, {470}}, {58, 0, {471}}, {111, 0, {472}}, {84, 0, {473}},
        {43, 2, {476}},
        {120, 0, {}}, {7, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        std::array<Tarn::DriverArgumentOffset, 4> out{};
        Tarn::ThreadgroupMemoryIndexList indices;
        ASSERT_TRUE(ComputeProgramVariant::offsetForConstantType(out, c.kind, c.value, indices));
        std::vector<uint32_t> written;
        for (size_t i = 0; i < c.words.size(); ++i) written.push_back(out[i].word);
        EXPECT_EQ(written, c.words);
        // Words beyond those a kind writes must keep the zero they started with, so a kind cannot
        // spill into the entry of its neighbour.
        for (size_t i = c.words.size(); i < out.size(); ++i) EXPECT_EQ(out[i].word, 0u);
        // Kind 43 has a side effect besides its word: the argument is added to the index list. The
        // other kinds must leave that list empty.
        EXPECT_EQ(indices.list(), c.kind == 43 ? std::vector<uint32_t>{c.value} : std::vector<uint32_t>{});
    }
    // Words that do not fit, and an argument index past 34, are refused with nothing listed.
    std::array<Tarn::DriverArgumentOffset, 4> out{};
    Tarn::ThreadgroupMemoryIndexList indices;
    // Kind 11 needs four words and gets room for three. The next call offers no room at all for
    // kind 43, and the argument must not be listed either, because the list would then name an
    // argument that has no word.
    EXPECT_FALSE(ComputeProgramVariant::offsetForConstantType(std::span(out).first(3), 11, 0, indices));
    EXPECT_FALSE(ComputeProgramVariant::offsetForConstantType(std::span(out).first(0), 43, 1, indices));
    EXPECT_FALSE(ComputeProgramVariant::offsetForConstantType(out, 43, 35, indices));
    // The same argument is accepted twice but listed once. The final comparison also proves that
    // the three refused calls before it added nothing.
    EXPECT_TRUE(ComputeProgramVariant::offsetForConstantType(out, 43, 34, indices));
    EXPECT_TRUE(ComputeProgramVariant::offsetForConstantType(out, 43, 34, indices));
    EXPECT_EQ(indices.list(), std::vector<uint32_t>{34});
}

// Class 1 names words of the indirect compute command's own argument area: kind 72 its stage-in origin
// (words 12-14), kind 73 its stage-in size (words 15-17), kind 43 its threadgroup-memory offsets from
// word 34; class 3 the 8-byte entries kind 131 names.
TEST_F(ComputeVariantTest, ExecuteIndirectOffsetsOfSpecialBindings)
{
    // The same kinds as in the previous test, but encoded for the execute-indirect program, which
    // uses the top two bits as a class instead of the top three as a section. Expected words below
    // 0x40000000 have class 0.
    struct Case {
        uint8_t kind;
        uint32_t value;
        std::vector<uint32_t> words;
    };
    // Kind 43 with value 2 gives 34 + 2 = 36, which is 0x24 with class 1 on top, and value 35
    // gives no words. Kind 109 doubles its value: 0x20000001 would become 0x40000002 and look like
    // class 1, so the result has to be cut to the index bits, which leaves 2. The last row is a
    // kind that the function does not know, and it yields nothing.
    const Case cases[] = {
        {11, 1, {36, 37, 38, 39}}, {12, 1, {32, 33, 34, 35}}, {13, 1, {40}}, {62, 1, {43}},
        {93, 0x00400005, {0}}, {93, 0x00300005, {0xAC}}, {97, 1, {46, 47}}, {98, 2, {16, 17}}, {113, 2, {16}},
        {109, 3, {6}}, {109, 0x20000001, {2}}, {110, 3, {7}}, {131, 3, {0xC0000003}},
        {58, 0, {471}}, {84, 0, {473}}, {64, 0, {18, 19}}, {118, 0, {26, 27}}, {119, 0, {28, 29}},
        {38, 0, {0x40000012}}, {40, 0, {0x40000014}}, {35, 0, {0x40000015}}, {37, 0, {0x40000017}},
        {45, 0, {0x40000018}}, {47, 0, {0x4000001A}}, {32, 0, {0x4000001B}}, {34, 0, {0x4000001D}},
        {44, 0, {0x4000001E, 0x4000001F}}, {42, 0, {0x40000020}}, {94, 0, {0x40000021}}, {111, 0, {0x40000045}},
        {72, 0, {0x4000000C, 0x4000000D, 0x4000000E}}, {73, 0, {0x4000000F, 0x40000010, 0x40000011}},
        {43, 2, {0x40000024}}, {43, 35, {}},
        {120, 0, {}}, {36 + 100, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.kind));
        const Tarn::DriverEIOffsetWords w =
            ComputeProgramVariant::executeIndirectOffsetForConstantType(c.kind, static_cast<int32_t>(c.value));
        // Only the first `count` words belong to the result, so the comparison goes no further
        // than that.
        EXPECT_EQ(std::vector<uint32_t>(w.words.begin(), w.words.begin() + w.count), c.words);
    }
}

// The list has (field 9 + 3) / 4 entries; a binding-typed kind with a negative value and a binding
// without a kind write nothing. Words past the list refuse the reply before a variant is made; the
// variant itself then has no execute-indirect copy.
TEST_F(ComputeVariantTest, DriverExecuteIndirectOffsetList)
{
    // The value of a list entry that no binding wrote. Its top two bits are clear, so it cannot be
    // taken for an entry of class 1 or 3.
    const uint32_t none = 0x3FFFFFFF;
    auto program = [](uint32_t areaBytes, std::vector<TKCTableFields> specials) {
        TKCCannedProgram p;
        p.moduleProgram.u32[P::kDriverArgumentAreaSize] = areaBytes;
        p.moduleProgram.tableVectors[P::kSpecialBindings] = std::move(specials);
        return p;
    };
    // An area of 22 bytes gives (22 + 3) / 4 = 6 entries. Kind 72 fills entries 0 to 2 and
    // threadgroup argument 2 fills entry 3 with 34 + 2 = 0x24. Entry 4 has a negative value and
    // entry 5 no kind, so both keep the empty value.
    const TKCCannedProgram fits = program(22, {specialBinding(72, 0, 0), specialBinding(43, 2, 3), specialBinding(13, -1, 4),
                                               specialBinding(std::nullopt, 7, 5)});
    const auto list = ComputeProgramVariant::driverEIOffsets(reply(fits));
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (std::vector<uint32_t>{0x4000000C, 0x4000000D, 0x4000000E, 0x40000024, none, none}));
    EXPECT_TRUE(ComputeProgramVariant::replyFits(reply(fits), true));
    EXPECT_TRUE(make(fits, true)->esl->executeIndirect.programAllocation);

    // The two expectations separate checks that matter for indirect use alone from those that
    // apply regardless. The list of offsets is needed by the execute-indirect copy, so overrunning
    // it does no harm without that copy.
    struct Case {
        const char* name;
        TKCCannedProgram p;
        bool fitsWithIndirect, fitsWithout;
    };
    // In the first row a list of four entries is asked to hold entries 2, 3 and 4. The position
    // 0xFFFFFFFF tests the bounds check itself: adding two words in 32 bits would wrap to 1 and
    // seem to fit. Threadgroup argument 35 has no driver word at all, so it fails in both columns,
    // and 34 is the last one that works.
    const Case cases[] = {
        {"stage-in origin past the list", program(16, {specialBinding(72, 0, 2)}), false, true},
        {"position far past the list", program(16, {specialBinding(64, 0, 0xFFFFFFFF)}), false, true},
        {"no area", program(0, {specialBinding(84, 0, 0)}), false, true},
        {"a negative texture past the list is passed over", program(4, {specialBinding(11, -1, 9)}), true, true},
        {"threadgroup argument 35", program(16, {specialBinding(43, 35, 0)}), false, false},
        {"threadgroup argument 34", program(16, {specialBinding(43, 34, 0)}), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ComputeProgramVariant::replyFits(reply(c.p), true), c.fitsWithIndirect);
        EXPECT_EQ(ComputeProgramVariant::replyFits(reply(c.p), false), c.fitsWithout);
    }
    // Building the variant from a reply that should have been refused must still work. It comes
    // out without an execute-indirect copy, and with that missing copy the acceptance step can
    // refuse it later.
    EXPECT_FALSE(make(cases[0].p, true)->esl->executeIndirect.programAllocation);
}

// finalize writes each special binding's words at its position in the driver list, lists the kind-43
// argument and clears driver bind point 38 of the special-binding mask (only the compute stage does).
TEST_F(ComputeVariantTest, FinalizeWritesTheDriverListAndListsThreadgroupArguments)
{
    // The area of 20 bytes has five words, one per binding. Kind 38 writes 4, both kind-43 entries
    // write 474 + 2 = 476, the negative value leaves its word 0, and kind 131 writes 3 in section
    // 4. Argument 2 is used twice but must be listed and counted once.
    TKCTableFields f;
    f.u32[P::kDriverArgumentAreaSize] = 20;
    f.tableVectors[P::kSpecialBindings] = {specialBinding(38, 0, 0), specialBinding(43, 2, 1), specialBinding(13, -1, 2),
                                           specialBinding(131, 3, 3), specialBinding(43, 2, 4)};
    // Flagged buffers at driver bind points 38 and 39 mark the special-binding mask.
    addDirectBuffer(f, 38, 0);
    addDirectBuffer(f, 39, 1);
    for (auto& b : f.tableVectors[P::kBufferBindings]) b.u8[TKCMetadata::Binding::kFlag] = 1;
    ComputeProgramVariant* v = make(f);
    ASSERT_TRUE(v->finalized);
    ASSERT_FALSE(v->gather.malformed);
    EXPECT_EQ(gatheredEntryWords(v->gather.driver_gatherer), (std::vector<uint32_t>{4, 476, 0, 0x80000003, 476}));
    EXPECT_EQ(v->globalBindings.threadgroup_memory_indices.list(), std::vector<uint32_t>{2});
    EXPECT_EQ(v->threadgroupMemoryIndexCount(), 1u);
    // Both buffers were flagged, so bits 38 and 39 were candidates. Bit 38 is taken out for
    // compute, and bit 39 shows that the rest of the mask survives.
    EXPECT_EQ(v->special_binding_mask[0], uint64_t{1} << 39);
    // The remap data is needed until the variant is finalized and is released then, so its absence
    // is a further sign that finalize ran.
    EXPECT_FALSE(v->binding_remap);

    // A kind-43 argument the variant cannot list leaves the gather unusable (the pipeline fails).
    TKCTableFields bad;
    // The area has room for the word, so the argument number 40 is the sole reason for failure.
    // The factory's checks do not run here, and the variant has to notice it by itself.
    bad.u32[P::kDriverArgumentAreaSize] = 4;
    bad.tableVectors[P::kSpecialBindings] = {specialBinding(43, 40, 0)};
    EXPECT_TRUE(make(bad)->gather.malformed);
}

// A kernel that binds buffer bind point 56 or 58 (the buffers linking provides) is finalized by pipeline
// creation: an update before it merges the runtime state but builds no gather list.
TEST_F(ComputeVariantTest, KernelsBindingLinkedBuffersWaitForPipelineCreation)
{
    // `deferred` says whether the variant must wait. The buffer can be named in three ways, and
    // each has a row: as a direct binding, through an argument-buffer layout, and through a
    // special binding.
    struct Case {
        const char* name;
        std::function<void(TKCTableFields&)> edit;
        bool deferred;
    };
    // The layout row packs its number into the bind index: bit 31 marks the encoded form and the
    // layout 56 sits from bit 20 up. Buffer 57 lies between the two linked buffers and must not
    // wait, so a range test from 56 to 58 would be wrong.
    const Case cases[] = {
        {"buffer 56", [](TKCTableFields& f) { addDirectBuffer(f, 56); }, true},
        {"buffer 58", [](TKCTableFields& f) { addDirectBuffer(f, 58); }, true},
        {"buffer 57", [](TKCTableFields& f) { addDirectBuffer(f, 57); }, false},
        {"argument buffer of layout 56", [](TKCTableFields& f) { addDirectBuffer(f, static_cast<int32_t>(0x80000000u | 56u << 20)); },
         true},
        {"special buffer 58", [](TKCTableFields& f) { f.tableVectors[P::kSpecialBindings] = {specialBinding(109, 58, 0)}; }, true},
        {"nothing", [](TKCTableFields&) {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKCTableFields f;
        f.u32[P::kDriverArgumentAreaSize] = 8;
        c.edit(f);
        ComputeProgramVariant* v = make(f);
        EXPECT_EQ(v->needsRuntimeState(), c.deferred);
        EXPECT_EQ(v->finalized, !c.deferred);
        // The launch templates are written by finalize (word 3 is 0x40000000 in every written template).
        EXPECT_EQ(v->launchWords(Tarn::KernelDispatchForm::Threadgroups)[3], c.deferred ? 0u : 0x40000000u);
        if (!c.deferred) continue;
        RuntimeState s;
        // Bit 4 stands for threadgroup argument 4 in the linked code. The update has to store it
        // in the variant's fifth mask even though the gather list cannot be built yet.
        s.global_binding_table_layout.global_binding_tgbuffers = 1u << 4;
        ASSERT_TRUE(v->updateWithRuntimeState(s));
        EXPECT_EQ(v->globalBindings.masks[4], 1u << 4);
        EXPECT_TRUE(v->binding_remap);
        // The update must not build the list early: the gather still has 0 words, although the
        // area of 8 bytes asks for 2. They appear after finalize, and the remap data, kept until
        // then, is released.
        EXPECT_EQ(v->gather.driver_gather_words, 0u);
        v->finalize();
        EXPECT_TRUE(v->finalized);
        EXPECT_FALSE(v->binding_remap);
        EXPECT_EQ(v->gather.driver_gather_words, 2u);
        // The program is copied before finalize is called again, since a view would follow any
        // change and compare equal to itself. The second call must leave the bytes as they are,
        // because pipelines that share a variant may each finalize it.
        const std::vector<uint8_t> program(v->esl->encoder.program().begin(), v->esl->encoder.program().end());
        v->finalize();
        EXPECT_EQ(std::vector<uint8_t>(v->esl->encoder.program().begin(), v->esl->encoder.program().end()), program);
    }
}

// A shared variant updated again with the same runtime state stays as after the first update; each
// threadgroup argument is listed once (the reply's kind-43 argument 3 first).
TEST_F(ComputeVariantTest, RepeatedRuntimeUpdateChangesNothing)
{
    // The reply lists threadgroup argument 3 itself, and the runtime state names 1 and 3. Argument
    // 3 therefore reaches the variant from two sources even in the first update.
    TKCTableFields f;
    f.u32[P::kDriverArgumentAreaSize] = 4;
    f.tableVectors[P::kSpecialBindings] = {specialBinding(43, 3, 0)};
    ComputeProgramVariant* v = make(f, true);
    ASSERT_TRUE(v->finalized);
    // The figures are chosen so that each leaves a trace in the results: 96 bytes of spill and 32
    // of thread-local memory add up to 128, 12 bytes of the ipr buffer give 3 words, and sampler 2
    // and two threadgroup arguments add global words.
    RuntimeState s;
    s.max_temporary_register_count = 40;
    s.total_spill_buffer_bytes = 96;
    s.tls_alloc_size = 32;
    s.total_ipr_buffer_bytes = 12;
    s.has_texture_stores = true;
    s.global_binding_table_layout.sampler_state_registers_count = 3;
    s.global_binding_table_layout.global_binding_samplers = 1u << 2;
    s.global_binding_table_layout.global_binding_tgbuffers = (1u << 1) | (1u << 3);
    // Holds copies and not references to the variant's state, so the first snapshot keeps its
    // values while the second update runs.
    struct Snapshot {
        Tarn::LoadShaderFigures figures;
        uint32_t max;
        std::array<uint64_t, 5> masks;
        std::vector<uint32_t> globalWords, indices;
        uint64_t mainRegisters, indirectRegisters;
        std::vector<uint8_t> program;
        Tarn::VariantMask128 extra;
        uint32_t gatherSize;
    };
    auto snapshot = [&] {
        return Snapshot{v->loadShaderFigures,
                        v->globalBindings.max,
                        v->globalBindings.masks,
                        gatheredEntryWords(v->globalBindings.gatherer),
                        v->globalBindings.threadgroup_memory_indices.list(),
                        v->esl->encoder.loadShader.registerAllocation.allocationWord,
                        v->esl->executeIndirect.encoder->loadShader.registerAllocation.allocationWord,
                        std::vector<uint8_t>(v->esl->encoder.program().begin(), v->esl->encoder.program().end()),
                        v->gather_extra_mask,
                        v->gather.gather_size_0};
    };
    ASSERT_TRUE(v->updateWithRuntimeState(s));
    const Snapshot first = snapshot();
    // Sampler 2's words 0 and 1, then driver words 474 + 1 and 474 + 3.
    EXPECT_EQ(first.globalWords, (std::vector<uint32_t>{0x60000010, 0x60000011, 475, 477}));
    // Argument 3 keeps the first place that the reply gave it, and 1 follows. The order is part of
    // the result, so the lists are compared unsorted.
    EXPECT_EQ(first.indices, (std::vector<uint32_t>{3, 1}));
    // 128 bytes of stack: 32 words in both halves; 12 bytes: 3 + 1 = 4.
    EXPECT_EQ(first.mainRegisters, 0x0000000400200020ull);
    EXPECT_EQ(first.indirectRegisters, first.mainRegisters);
    // The placed execute-indirect program was copied to its block again with the raised figures, and its
    // prepared load-shader record took them.
    const Tarn::ExecuteIndirectState& ei = v->esl->executeIndirect;
    // Both the placed block and its encoder are used through pointers below, so the test stops
    // here if either is missing.
    ASSERT_TRUE(ei.programAllocation && ei.encoder);
    const std::span<const uint8_t> eiProgram = ei.encoder->program();
    const auto* placed = static_cast<const uint8_t*>(ei.programAllocation.cpuAddress);
    // Changing the encoder alone would not be enough: the device runs the placed copy, so its
    // bytes must match the encoder's program after an update.
    EXPECT_EQ(std::vector<uint8_t>(placed, placed + eiProgram.size()), std::vector<uint8_t>(eiProgram.begin(), eiProgram.end()));
    EXPECT_EQ(ei.loadShader.registerAllocation.allocationWord, 0x0000000400200020ull);
    // The same state is applied again. Figures that were added up instead of merged would double
    // here, and arguments or samplers appended without a look at the masks would appear twice in
    // the global words.
    ASSERT_TRUE(v->updateWithRuntimeState(s));
    const Snapshot second = snapshot();
    EXPECT_EQ(second.figures.temporaryRegisterCount, first.figures.temporaryRegisterCount);
    EXPECT_EQ(second.figures.spillBufferBytes, first.figures.spillBufferBytes);
    EXPECT_EQ(second.figures.iprBufferBytes, first.figures.iprBufferBytes);
    EXPECT_EQ(second.max, first.max);
    EXPECT_EQ(second.masks, first.masks);
    EXPECT_EQ(second.globalWords, first.globalWords);
    EXPECT_EQ(second.indices, first.indices);
    EXPECT_EQ(second.mainRegisters, first.mainRegisters);
    EXPECT_EQ(second.indirectRegisters, first.indirectRegisters);
    EXPECT_EQ(second.program, first.program);
    EXPECT_EQ(second.extra, first.extra);
    EXPECT_EQ(second.gatherSize, first.gatherSize);
}

// Linked code binding threadgroup argument 35 or above has no driver word for it: the update is refused
// and merges nothing (the pipeline then fails to link); 34 is the last one listed.
TEST_F(ComputeVariantTest, LinkedThreadgroupArgumentsPast34AreRefused)
{
    // The state holds a valid argument 0 beside the invalid 35, and a register count of 99. The
    // refusal has to come before the first change, so that neither argument 0 nor the register
    // count is left behind in a variant that other pipelines may share.
    ComputeProgramVariant* v = make(TKCTableFields{});
    const Tarn::LoadShaderFigures before = v->loadShaderFigures;
    RuntimeState s;
    s.max_temporary_register_count = 99;
    s.global_binding_table_layout.global_binding_tgbuffers = (uint64_t{1} << 35) | 1;
    EXPECT_FALSE(v->updateWithRuntimeState(s));
    EXPECT_EQ(v->globalBindings.masks, (std::array<uint64_t, 5>{}));
    EXPECT_EQ(v->loadShaderFigures.temporaryRegisterCount, before.temporaryRegisterCount);
    EXPECT_EQ(v->threadgroupMemoryIndexCount(), 0u);
    // The same variant is used again after the refusal and must still accept a valid state.
    // Argument 34 is the last with a driver word, and the list holds 0 and 34 in ascending order.
    s.global_binding_table_layout.global_binding_tgbuffers = (uint64_t{1} << 34) | 1;
    EXPECT_TRUE(v->updateWithRuntimeState(s));
    EXPECT_EQ(v->globalBindings.threadgroup_memory_indices.list(), (std::vector<uint32_t>{0, 34}));
}

// A cached variant shared by pipelines made on two threads: one finalizes it while both grow it; every
// update lands once and each threadgroup argument is listed once.
TEST_F(ComputeVariantTest, SharedVariantFinalizedAndUpdatedFromTwoThreads)
{
    // The reply names argument 7, and both threads add it again through their updates. That makes
    // it the argument most likely to be listed twice if the check and the insertion were not done
    // under one lock.
    TKCTableFields f;
    f.u32[P::kDriverArgumentAreaSize] = 4;
    f.tableVectors[P::kSpecialBindings] = {specialBinding(43, 7, 0)};
    addDirectBuffer(f, 58);
    ComputeProgramVariant* v = make(f);
    ASSERT_FALSE(v->finalized);
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 2; ++t)
        threads.emplace_back([v, t] {
            // Thread t adds register counts 2i + t and the argument (i + t) % 35, so together they
            // cover every argument from 0 to 34 and reach a highest count of 2 * 99 + 1 = 199.
            // Finalizing happens in the middle, at step 50 of thread 1, so updates arrive both
            // before and after it.
            for (uint32_t i = 0; i < 100; ++i) {
                if (t == 1 && i == 50) v->finalize();
                RuntimeState s;
                s.max_temporary_register_count = 2 * i + t;
                s.global_binding_table_layout.global_binding_tgbuffers = uint64_t{1} << ((i + t) % 35);
                EXPECT_TRUE(v->updateWithRuntimeState(s));
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(v->finalized);
    // The register count is merged as a maximum, which makes the result independent of the order
    // of the threads. A lost update would show up as a smaller count or as a gap in the mask of 35
    // bits.
    EXPECT_EQ(v->loadShaderFigures.temporaryRegisterCount, 199u);
    EXPECT_EQ(v->globalBindings.masks[4], (uint64_t{1} << 35) - 1);
    std::vector<uint32_t> listed = v->globalBindings.threadgroup_memory_indices.list();
    // The order in which arguments are listed depends on how the threads interleave, so the list
    // is sorted before the comparison. A duplicate would still fail it, because the length would
    // no longer be 35.
    std::sort(listed.begin(), listed.end());
    std::vector<uint32_t> all(35);
    for (uint32_t i = 0; i < 35; ++i) all[i] = i;
    EXPECT_EQ(listed, all);
}

// Flags 1 and 5 of the load stage are set and flag 2 is not, so a mix-up between neighbouring
// fields would be noticed. The plain variant has neither stage table, and an absent table must
// read as flags that are off.
TEST_F(ComputeVariantTest, StageFlagsFromTheStageTables)
{
    TKCCannedProgram p;
    p.backendStage = TKCTableFields{.flags = {{BS::kFlag3, true}}};
    p.computeLoadStage = TKCTableFields{.flags = {{CLS::kFlag1, true}, {CLS::kFlag5, true}, {CLS::kAnyThreadgroupSize, true}}};
    const ComputeProgramVariant* v = make(p);
    EXPECT_TRUE(v->stage_flag_3);
    EXPECT_TRUE(v->load_stage_flag_1);
    EXPECT_FALSE(v->load_stage_flag_2);
    EXPECT_TRUE(v->load_stage_flag_5);
    EXPECT_TRUE(v->any_threadgroup_size);
    const ComputeProgramVariant* plain = make(TKCCannedProgram{});
    EXPECT_FALSE(plain->stage_flag_3 || plain->load_stage_flag_1 || plain->load_stage_flag_5 || plain->any_threadgroup_size);
    EXPECT_FALSE(plain->esl->executeIndirect.programAllocation);
    // Without support for indirect command buffers the code address is the allocation's own
    // address, without the offset of 1 << 36 that a variant made for indirect use has.
    EXPECT_EQ(plain->code_address, plain->code.allocation.gpuAddress);
}

// An intersection function counts when it is linked as a normal or a private function, but not
// when it comes as a binary function. The first query has an intersection function in the binary
// list alone and must answer no; adding one to the private list changes the answer. A null
// argument is allowed and means none.
TEST(StageChecks, IntersectionFunctionsAmongLinkedFunctions)
{
    using F = Tarn::UserShaderFactory;
    auto fn = [](KLNFunctionType t) {
        auto f = makeRef<KLNFunction>();
        f->setFunctionType(t);
        return f;
    };
    EXPECT_FALSE(F::hasKirLinkedIntersectionFunction(nullptr));
    auto linked = makeRef<KLNLinkedFunctions>();
    linked->setBinaryFunctions({fn(KLNFunctionTypeIntersection)});
    linked->setFunctions({fn(KLNFunctionTypeVisible)});
    EXPECT_FALSE(F::hasKirLinkedIntersectionFunction(linked.get()));
    linked->setPrivateFunctions({fn(KLNFunctionTypeIntersection)});
    EXPECT_TRUE(F::hasKirLinkedIntersectionFunction(linked.get()));
}

}  // namespace
}  // namespace TarnTest
