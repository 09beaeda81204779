// The compute stage: its key, the cache protocol, the reply checks, the dynamic libraries a function
// needs, and the shared check table and stack limits of every stage.
#include <gtest/gtest.h>

#include <thread>

#include "compiler/user_stage_variant.h"
#include "platform/kiln/compute_pipeline_descriptor.h"
#include "platform/kiln/dynamic_library.h"
#include "platform/gantry/resource.h"
#include "programs/driver_programs.h"
#include "tests/compiler/reply_test_support.h"
#include "tests/compiler/user_stage_test_support.h"

namespace TarnTest {
namespace {

using Tarn::StageCheck;
using Tarn::UserStage;
using ComputeResult = StageResult<Tarn::HAL300::ComputeProgramVariant>;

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
    for (const Case& c : cases) {
        EXPECT_STREQ(Tarn::stageCheckMessage(c.stage, c.check), c.message);
        Tarn::StageOutcome outcome;
        outcome.fail(c.stage, c.check);
        EXPECT_EQ(outcome.error, 2u);
        EXPECT_EQ(outcome.message, c.message);
    }
}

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

class ComputeStage : public StageFactoryTest {
protected:
    Ref<KLNComputePipelineDescriptor> descriptor(const std::string& name = "kernel")
    {
        auto d = makeRef<KLNComputePipelineDescriptor>();
        d->setComputeFunction(newFunction(name, KLNFunctionTypeKernel));
        d->setLabel(name);
        return d;
    }
    Tarn::ComputeProgramKey UserCommonShaderFactoryKey(const KLNComputePipelineDescriptor& d, uint64_t options)
    {
        return Tarn::UserCommonShaderFactory::computeProgramKey(d, *device, options, {}, nullptr);
    }
    ComputeResult run(const KLNComputePipelineDescriptor& d, uint64_t options = 0, KLNBinaryArchive* destination = nullptr,
                      const Tarn::UserShaderFactory::ArchiveLookupInfo* lookup = nullptr, bool async = false)
    {
        Tarn::HAL300::ComputeProgram* program = factory.computeProgramForFunction(d.computeFunction().get());
        EXPECT_TRUE(program);
        ComputeResult result;
        CallCounter done;
        factory.createComputeProgramVariant(
            d, device.get(), options, destination, lookup, {}, program, nullptr, async, nullptr,
            [&](Tarn::HAL300::ComputeProgramVariant* v, Tarn::ReflectionKey key, KLNMutableDictionary* stats, uint64_t error,
                const std::optional<std::string>& message) {
                result = {v, Ref<KLNMutableDictionary>(stats), error, message, key};
                done.hit();
            });
        EXPECT_TRUE(done.waitFor(1));
        return result;
    }
};

TEST_F(ComputeStage, KeyWordsOneBitPerCase)
{
    // Without options: only soft-fault optimisation off (bit 30 of the common word).
    constexpr uint32_t kBase = 0x40000000;
    struct Case {
        const char* name;
        uint64_t options;
        uint64_t creation;
        std::vector<std::pair<std::string, KLNValue>> driverOptions;
        std::function<void(KLNComputePipelineDescriptor&)> edit;
        uint32_t common;
        uint32_t second;
    };
    auto linkedBinary = [](KLNComputePipelineDescriptor& d) {
        auto linked = makeRef<KLNLinkedFunctions>();
        linked->setBinaryFunctions({newFunction("bin", KLNFunctionTypeVisible)});
        d.setLinkedFunctions(linked);
    };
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
        if (!c.driverOptions.empty()) {
            KLNDictionary::Entries entries;
            for (const auto& [k, v] : c.driverOptions) entries.emplace(k, v);
            d->setDriverCompilerOptions(makeRef<KLNDictionary>(entries));
        }
        if (c.edit) c.edit(*d);
        device->_impl->_deviceOptions = c.creation;
        const auto words = keyRecordWords(UserCommonShaderFactoryKey(*d, c.options));
        ASSERT_GE(words.size(), 5u) << c.name;
        EXPECT_EQ(words[3], c.common) << c.name;
        EXPECT_EQ(words[4], c.second) << c.name;
    }
}

TEST_F(ComputeStage, KeyBuffersThreadsAndOptions)
{
    auto d = descriptor();
    d->buffers()->objectAtIndexedSubscript(0)->setMutability(KLNMutabilityMutable);
    d->buffers()->objectAtIndexedSubscript(30)->setMutability(KLNMutabilityMutable);
    d->buffers()->objectAtIndexedSubscript(5)->setMutability(KLNMutabilityImmutable);
    d->setMaxTotalThreadsPerThreadgroup(768);
    device->_impl->_shaderDebugInfoCaching = true;
    const Tarn::ComputeProgramKey key = UserCommonShaderFactoryKey(*d, 0xFFFFFFFFFull);
    const auto words = keyRecordWords(key);
    ASSERT_GE(words.size(), 5u);
    EXPECT_EQ(words[0], 0x40000001u);
    EXPECT_EQ(words[1], 0u);
    EXPECT_EQ(words[2], 768u);
    EXPECT_EQ(words[3] & (1u << 26), 1u << 26);
    EXPECT_EQ(key.non_reflection_pipeline_options, 0xC0040000u);
}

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

TEST_F(ComputeStage, NewReflectionBitsAskForReflectionOnly)
{
    auto d = descriptor();
    ASSERT_TRUE(run(*d).variant);
    const ComputeResult withArguments = run(*d, 0x10000);
    EXPECT_TRUE(withArguments.variant);
    EXPECT_EQ(compiles(), 1u);
    ASSERT_EQ(service->requestCount(RequestKind::Reflection), 1u);
    EXPECT_EQ(service->receivedRequests().back().options, 0x10003u);
    // Answered: asking again sends nothing.
    run(*d, 0x10000);
    EXPECT_EQ(service->requestCount(RequestKind::Reflection), 1u);
    EXPECT_EQ(compiles(), 1u);
}

TEST_F(ComputeStage, ConcurrentRequestsCompileOnce)
{
    TKCCannedProgram slow;
    slow.code = std::vector<uint8_t>(64, 1);
    registerProgram(TKCStreamTokenComputeProgram, slow);
    service->injectFault(TKCCompileFault{.asyncDelayNs = 50'000'000});
    auto d = descriptor();
    ComputeResult results[2];
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) threads[i] = std::thread([&, i] { results[i] = run(*d, 0, nullptr, nullptr, i == 0); });
    for (auto& t : threads) t.join();
    ASSERT_TRUE(results[0].variant);
    EXPECT_EQ(results[0].variant, results[1].variant);
    EXPECT_EQ(compiles(), 1u);
}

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

TEST_F(ComputeStage, ArchiveLookupFindsTheFunctionByItsKey)
{
    auto d = descriptor();
    auto archive = makeRef<KLNBinaryArchive>();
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
    struct Case {
        const char* name;
        bool archiveOnly;
        std::optional<TKCCompileFault> fault;
        bool secondMetadata;
        size_t compilesAfterTwo;
    };
    const Case cases[] = {
        {"archive-only compile error", true, TKCCompileFault{.error = 2, .message = "no"}, false, 2},
        {"compile error", false, TKCCompileFault{.error = 2, .message = "no"}, false, 1},
        {"time-out", false, TKCCompileFault{.error = 3, .message = "late"}, false, 2},
        {"archive-only validation failure", true, std::nullopt, true, 1},
    };
    for (const Case& c : cases) {
        service->clearReceivedRequests();
        registerProgram(TKCStreamTokenComputeProgram, TKCTableFields{}, c.secondMetadata);
        auto d = descriptor(c.name);
        if (c.archiveOnly) {
            auto library = makeRef<KLNPipelineLibrary>();
            library->setPipelineCache(makeRef<KLNPipelineCache>());
            library->setDisableRunTimeCompilation(true);
            d->setPipelineLibrary(library);
        }
        if (c.fault) service->injectFault(*c.fault);
        const ComputeResult first = run(*d);
        EXPECT_FALSE(first.variant) << c.name;
        const ComputeResult second = run(*d);
        EXPECT_EQ(compiles(), c.compilesAfterTwo) << c.name;
        if (c.compilesAfterTwo == 1) {
            EXPECT_EQ(second.error, first.error) << c.name;
            EXPECT_EQ(second.message, first.message) << c.name;
        } else {
            EXPECT_TRUE(second.variant) << c.name;
        }
    }
}

TEST_F(ComputeStage, ReplyChecks)
{
    struct Case {
        const char* name;
        TKCTableFields fields;
        bool secondMetadata;
        bool indirect;
        std::optional<std::string> message;
    };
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
    const Case cases[] = {
        {"second metadata", fields(0, false), true, false, "Internal error during function compilation"},
        {"state-load entry outside the driver arguments", stateLoadOutside(), false, false,
         "Internal error during function compilation"},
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

TEST_F(ComputeStage, TelemetryAndImageblockFigures)
{
    TKCCannedProgram p;
    p.code = std::vector<uint8_t>(32, 2);
    p.moduleProgram.flags[P::kTelemetryFlag] = true;
    p.moduleProgram.u64[P::kRayTracingResourceFirst + 1] = 4;
    p.imageblockBytesPerThread = 48;
    p.imageblockFlag = true;
    registerProgram(TKCStreamTokenComputeProgram, p);
    const ComputeResult r = run(*descriptor());
    ASSERT_TRUE(r.variant);
    EXPECT_EQ(r.variant->perThreadImageblockSize, 48u);
    EXPECT_TRUE(r.variant->imageblockFlag);
    EXPECT_EQ(telemetry.usage[0].load() & (1ull << 40 | 1ull << 54 | 1ull << 56), 1ull << 40 | 1ull << 54 | 1ull << 56);
}

// A variant that uses the fast integer divide table needs the device's buffer of it, made once: when
// that buffer could not be made the variant is refused with "Resource allocation failure".
TEST_F(ComputeStage, FastIntegerDivideVariantsNeedTheDevicesTable)
{
    TKCTableFields f;
    f.u32[P::kVariantFlags] = 1u << 5;
    registerProgram(TKCStreamTokenComputeProgram, f);
    struct Case {
        const char* name;
        bool bufferFails;
    };
    for (const Case c : {Case{"the table is made", false}, Case{"the table cannot be made", true}}) {
        SCOPED_TRACE(c.name);
        Ref<TarnSorrelFamilyDevice> own = createDevice();
        ASSERT_TRUE(own);
        if (c.bufferFails) {
            // The device's one attempt fails (every resource it would make is refused).
            GantryResourceFailNextCreationsForTesting(64);
            own->_impl->createFastIntegerDivideBufferIfNeeded(own.get());
            GantryResourceFailNextCreationsForTesting(0);
            ASSERT_FALSE(own->_impl->driverPrograms().fastIntegerDivideBufferStatus);
        }
        auto d = descriptor(c.name);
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
    struct Case {
        const char* name;
        UserStage stage;
        bool stateBeforeStack;
        bool indirectCommandBuffers;
        uint32_t spillBytes;
        std::optional<std::string> message;
    };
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
        ASSERT_FALSE(variant->executeIndirectESL);
        const Tarn::CompileFunctionReplyMetadata metadata{};
        const Tarn::UserShaderFactory::DriverReplyDataImpl replyData;
        const Tarn::StageReplyContext context{c.stage, c.indirectCommandBuffers, c.stateBeforeStack, metadata, replyData,
                                              Ref<KLNObject>(device.get())};
        Tarn::StageOutcome outcome;
        const auto accept = [](Tarn::HAL300::ComputeProgramVariant&, Tarn::StageOutcome&) { return true; };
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
    Tarn::IntersectionProgramVariantSet first, second;
    Tarn::UserShaderFactory::DriverReplyDataImpl replyData;
    replyData.intersectionVariantSets = {&first, &second};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKCCannedProgram p;
        p.code = std::vector<uint8_t>(32, 1);
        if (c.flaggedTexture) {
            addDirectTexture(p.moduleProgram);
            p.moduleProgram.tableVectors[P::kTextureBindings][0].u8[TKCMetadata::Binding::kFlag] = 1;
        }
        const std::vector<uint8_t> image = TarnCompilerCoreService::buildReplyImage(p, "kernel", {}, {});
        TKCDeserializedReply reply;
        ASSERT_TRUE(reply.deserialize(image.data(), image.size()));
        const Tarn::ProgramBindingRemap remap(reply, 3, false, false, nullptr, 0);
        auto variant = std::make_unique<Tarn::HAL300::ComputeProgramVariant>(*device->_impl, reply, "kernel", remap,
                                                                             nullptr, false, nullptr);
        if (c.finalized) variant->finalize();
        const Tarn::CompileFunctionReplyMetadata metadata{};
        const Tarn::StageReplyContext context{c.stage, false, false, metadata, replyData, Ref<KLNObject>(device.get())};
        Tarn::StageOutcome outcome;
        const auto accept = [](Tarn::HAL300::ComputeProgramVariant&, Tarn::StageOutcome&) { return true; };
        ASSERT_TRUE(Tarn::acceptStageVariant(variant, outcome, context, accept));
        const std::vector<Tarn::IntersectionProgramVariantSet*> expected =
            c.takesSets ? replyData.intersectionVariantSets : std::vector<Tarn::IntersectionProgramVariantSet*>{};
        EXPECT_EQ(variant->linked_intersection_sets, expected);
    }
}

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
    EXPECT_EQ(events[1].words[1], events[0].words[1]);
    EXPECT_EQ(events[1].words[2], 2000u);  // the backend time of the stand-in's statistics
    EXPECT_EQ(events[1].words[3], 64u);
}

TEST_F(ComputeStage, LinkedIntersectionFunctionsTakeTheIntersectionRoad)
{
    // The stage and its intersection function compile together into one reply array; the stage's own
    // reply is picked out of it by name.
    TKCCannedProgram intersection;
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
    EXPECT_EQ(compiles(), 1u);

    // A hook set in its place takes such requests instead.
    TKCCannedProgram plain;
    plain.code.assign(16, 0);
    registerProgram(TKCStreamTokenComputeProgram, plain);
    int routed = 0;
    factory.kirLinkedIntersectionCompile = [&](const Tarn::ProgramKeyBase& key, KLNCompileFunctionRequestData* request,
                                               const Tarn::UserShaderFactory::DriverRequestDataImpl& driverRequest,
                                               Tarn::UserShaderFactory::FunctionCompletion completion) {
        ++routed;
        factory.compileFunction_Impl(static_cast<const Tarn::ComputeProgramKey&>(key), request, driverRequest,
                                     std::move(completion));
    };
    auto other = descriptor("other");
    other->setLinkedFunctions(linked);
    EXPECT_TRUE(run(*other).variant);
    EXPECT_EQ(routed, 1);
    EXPECT_EQ(compiles(), 2u);
    // The service keeps the requests' functions, whose programs hold variants in the device's heaps.
    service->clearReceivedRequests();
}

TEST_F(ComputeStage, MissingFunctionIsAnError)
{
    auto d = makeRef<KLNComputePipelineDescriptor>();
    Ref<KLNError> error;
    EXPECT_FALSE(factory.addComputePipelineFunctionsToArchive(*d, device.get(), 0, makeRef<KLNBinaryArchive>().get(), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(), "Internal error during function compilation");
    EXPECT_EQ(compiles(), 0u);
}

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
    EXPECT_EQ(error->code(), 3);
    EXPECT_EQ(error->localizedDescription(), "broken kernel");
}

TEST_F(ComputeStage, DynamicLibrariesOfFunctions)
{
    auto library = [](const std::string& name) {
        auto l = makeRef<KLNDynamicLibrary>();
        l->setInstallName(name);
        return l;
    };
    const auto a = library("a"), b = library("b"), c = library("c"), unused = library("unused");
    const auto preloadedB = library("b");
    auto function = newFunction("kernel", KLNFunctionTypeKernel);
    function->setImportedDynamicLibraries({a, b});
    auto linked = makeRef<KLNLinkedFunctions>();
    auto visible = newFunction("visible", KLNFunctionTypeVisible);
    visible->setImportedDynamicLibraries({c, a});
    linked->setFunctions({visible});
    using F = Tarn::UserShaderFactory;
    EXPECT_TRUE(F::loadDynamicLibrariesForFunctions(*device, nullptr, linked.get(), {a}, nullptr, &telemetry).empty());
    EXPECT_FALSE(telemetry.usage[0].load() & (1ull << 48));
    const auto ordered =
        F::loadDynamicLibrariesForFunctions(*device, function.get(), linked.get(), {unused, preloadedB}, nullptr, &telemetry);
    // The needed preloaded library first (in place of the function's own "b"), then the others as found.
    const std::vector<Ref<KLNDynamicLibrary>> expected = {preloadedB, a, c};
    EXPECT_EQ(ordered, expected);
    EXPECT_TRUE(telemetry.usage[0].load() & (1ull << 48));
}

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
