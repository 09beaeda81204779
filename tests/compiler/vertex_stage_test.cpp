// The vertex stage (plain and mesh-form variants, the flat-varying analysis) and the device's
// tessellation object program.
#include <gtest/gtest.h>

#include "compiler/user_stage_variant.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "platform/system/time.h"
#include "tests/compiler/reply_test_support.h"
#include "tests/compiler/user_stage_test_support.h"

namespace TarnTest {
namespace {

namespace PT = TKCMetadata::PostTessellation;
using VertexResult = StageResult<Tarn::HAL300::VertexProgramVariant>;
using ObjectResult = StageResult<Tarn::HAL300::ObjectProgramVariant>;

// Gathers one completion of the stage factory into a plain result that a test can check. Vertex
// variants belong to the program held by the descriptor's function, so the raw pointers in a
// result hold good only while that descriptor lives, and runs share variants only if they use the
// same descriptor.
class VertexStage : public StageFactoryTest {
protected:
    Ref<KLNRenderPipelineDescriptor> descriptor(const std::string& name = "vertex")
    {
        auto d = makeRef<KLNRenderPipelineDescriptor>();
        d->setVertexFunction(newFunction(name, KLNFunctionTypeVertex));
        d->setLabel(name);
        return d;
    }
    // The program sits inside the function's own holder, so this address stays valid as long as
    // the descriptor keeps the function. Two calls on one descriptor give the same program and
    // thus the same cached variants.
    Tarn::HAL300::VertexProgram* programOf(const KLNRenderPipelineDescriptor& d)
    {
        return &Tarn::stageProgramHolder<TarnSorrelFamilyVertexProgram>(d.vertexFunction().get())->_impl;
    }
    // Starts one variant creation and blocks until its completion has run, so callers see the
    // result in the same way for both values of async.
    VertexResult run(const KLNRenderPipelineDescriptor& d, uint64_t options = 0,
                     const Tarn::HAL300::FragmentProgramVariant* fragment = nullptr, bool async = false)
    {
        VertexResult result;
        CallCounter done;
        // The completion captures locals by reference, so this function must not return before it
        // has run. The result is stored before the counter is hit, so the waiter never reads a
        // half-written one.
        factory.createVertexProgramVariant(
            d, device.get(), options, nullptr, nullptr, {}, programOf(d), fragment, nullptr, nullptr, async, nullptr,
            [&](Tarn::HAL300::VertexProgramVariant* v, Tarn::ReflectionKey key, KLNMutableDictionary* stats,
                uint64_t error, const std::optional<std::string>& message) {
                result = {v, Ref<KLNMutableDictionary>(stats), error, message, key};
                done.hit();
            });
        EXPECT_TRUE(done.waitFor(1));
        return result;
    }
    // Uses no counter: the completion has to run before the factory call returns. The descriptor
    // here dies with the call, yet the variant may be used afterwards because the factory owns it,
    // not the function's program.
    ObjectResult tessellationObject(bool flag)
    {
        ObjectResult result;
        auto d = descriptor();
        factory.createTessellationObjectProgramVariant(*d, device.get(), 0, flag,
                                                       [&](Tarn::HAL300::ObjectProgramVariant* v, Tarn::ReflectionKey key,
                                                           uint64_t error, const std::optional<std::string>& message) {
                                                           result = {v, nullptr, error, message, key};
                                                       });
        return result;
    }
    // A fragment variant of its own reply, whose varyings and primitive-identifier use the test sets.
    std::unique_ptr<Tarn::HAL300::FragmentProgramVariant> fragmentVariant(const std::string& semantics, bool primId)
    {
        const std::vector<uint8_t> image =
            TarnCompilerCoreService::buildReplyImage(TKCCannedProgram{.code = std::vector<uint8_t>(16, 3)}, "f", {}, {});
        // The reply is read from a raw pointer, so its bytes are kept in the fixture beyond this
        // call. When the outer vector grows it moves the inner ones, which leaves their heap bytes
        // in place for earlier replies.
        fragmentReplies.push_back(image);
        TKCDeserializedReply reply;
        EXPECT_TRUE(reply.deserialize(fragmentReplies.back().data(), fragmentReplies.back().size()));
        auto f = std::make_unique<Tarn::HAL300::FragmentProgramVariant>(*device->_impl, reply, "f",
                                                                         Tarn::ProgramBindingRemap(reply, 2, false),
                                                                         Tarn::FragmentProgramKey(), nullptr, nullptr);
        // Both fields are set after construction, over whatever the reply gave, so a test can vary
        // exactly the two inputs that the vertex key takes from a fragment variant without
        // crafting a matching reply.
        f->varyings.varying_semantics = semantics;
        f->usesPrimitiveId = primId;
        return f;
    }
    std::vector<std::vector<uint8_t>> fragmentReplies;
};

// Compiles nothing: each key is built directly, serialised and read back as the payload words of
// its first record. Word 3 holds the common flags, and words 4 and 5 form one 64-bit value, low
// word first.
TEST_F(VertexStage, KeyWordsFromDeviceAndOptions)
{
    constexpr uint32_t kBase = 0x40000000;  // soft-fault optimisation off
    // Added to each case's expected value, so the table lists only what the option under test
    // changes. Invariant position, for example, gives 1 << 23 | 1 << 14, which is 0x00804000 in
    // word 4.
    constexpr uint64_t kAmplification = 1ull << 14;  // the descriptor's amplification count of 1
    struct Case {
        const char* name;
        uint64_t options;
        uint64_t creation;
        uint32_t common;
        uint64_t vertexWord;
    };
    // The second column is the per-call options, the third the device's creation options. Base bit
    // 30 is expected in each case but the one with creation option 0x2, which clears it.
    const Case cases[] = {
        {"nothing", 0, 0, kBase, 0},
        {"compiler statistics", 0x40000, 0, kBase | 1u, 0},
        {"debug instrumentation", 0x1000000, 0, kBase | 1u << 3, 0},
        {"no out-of-bounds faults", 0, 0x2, 0, 0},
        {"invariant position", 0, 1u << 8, kBase, 1ull << 23},
        {"FMA folding", 0, 1u << 9, kBase, 1ull << 24},
        {"debug trace buffer", 0x200000, 0, kBase, 1ull << 26},
    };
    for (const Case& c : cases) {
        // Must be set before the key is built, since the key reads it from the device. The last
        // case leaves it at 0, which is the state the mask check after the loop runs in.
        device->_impl->_deviceOptions = c.creation;
        const Tarn::VertexProgramKey key =
            Tarn::UserCommonShaderFactory::vertexProgramKey(*descriptor(), *device, c.options, {}, nullptr, nullptr);
        const auto words = keyRecordWords(key);
        // Stops the test here, as the checks below index up to word 5.
        ASSERT_GE(words.size(), 6u) << c.name;
        EXPECT_EQ(words[3], c.common) << c.name;
        // Word 5 is widened before the shift because shifting a 32-bit value by 32 is undefined.
        EXPECT_EQ(words[4] | uint64_t{words[5]} << 32, c.vertexWord | kAmplification) << c.name;
    }
    // With the low 36 option bits all set, only bits 18, 19, 30 and 31 stay in the key. Options
    // outside that mask, such as 0x20000, do not split the cache through this field.
    const Tarn::VertexProgramKey key =
        Tarn::UserCommonShaderFactory::vertexProgramKey(*descriptor(), *device, 0xFFFFFFFFFull, {}, nullptr, nullptr);
    EXPECT_EQ(key.non_reflection_pipeline_options, 0xC00C0000u);
}

TEST_F(VertexStage, FragmentVaryingsSpecialiseTheVariant)
{
    // One descriptor serves all four runs, so they share a program and differ only in the fragment
    // variant passed.
    auto d = descriptor();
    const auto a = fragmentVariant("color", false);
    const auto b = fragmentVariant("color,uv", true);
    const VertexResult none = run(*d);
    const VertexResult withA = run(*d, 0, a.get());
    const VertexResult withB = run(*d, 0, b.get());
    // Repeats an earlier input to show a cache hit: same pointer, no statistics, and no further
    // compile. The count below is therefore three, for no fragment, a and b.
    const VertexResult againA = run(*d, 0, a.get());
    ASSERT_TRUE(none.variant && withA.variant && withB.variant);
    EXPECT_NE(none.variant, withA.variant);
    EXPECT_NE(withA.variant, withB.variant);
    EXPECT_EQ(againA.variant, withA.variant);
    EXPECT_FALSE(againA.statistics);
    EXPECT_EQ(compiles(), 3u);
    EXPECT_TRUE(withB.variant->fragmentPrimitiveId);
    EXPECT_FALSE(withA.variant->fragmentPrimitiveId);
    // The primitive identifier reaches the shared key flags (bit 1).
    EXPECT_TRUE(Tarn::UserCommonShaderFactory::vertexProgramKey(*d, *device, 0, {}, b.get(), nullptr)
                    .geometrySharedKeyFlags.get(Tarn::GeometrySharedKeyFlags::hasPrimId));
    // Usage bits are recorded because SetUp turns telemetry recording on.
    EXPECT_TRUE(telemetry.usage[0].load() & (1ull << 38));
}

// Option 0x20000 is bit 17, which the key's option mask drops. The second run therefore finds the
// first run's variant and sends only a reflection request for it.
TEST_F(VertexStage, ReflectionOnlyForNewBits)
{
    // Both runs need this same descriptor. A fresh one would bring a new program with an empty
    // cache, and the compile count would be 2.
    auto d = descriptor();
    ASSERT_TRUE(run(*d).variant);
    ASSERT_TRUE(run(*d, 0x20000, nullptr, true).variant);
    EXPECT_EQ(service->requestCount(RequestKind::Reflection), 1u);
    EXPECT_EQ(compiles(), 1u);
}

// Each case feeds one canned reply through a full creation. A case without a message expects a
// variant; the others expect no variant, error 2 and the exact text, which depends on whether the
// reply is plain or in mesh form.
TEST_F(VertexStage, ReplyChecksOfBothForms)
{
    struct Case {
        const char* name;
        TKCCannedProgram program;
        bool indirect;
        std::optional<std::string> message;
    };
    // A kind of 0 adds no post-tessellation record at all, rather than a record holding 0. The
    // direct texture is what makes a program unfit for execute-indirect.
    auto program = [](uint32_t spill, bool meshForm, int8_t kind = 0, bool notIndirect = false, bool second = false) {
        TKCCannedProgram p;
        p.code = std::vector<uint8_t>(32, 7);
        p.moduleProgram.u32[P::kSpillBytes] = spill;
        if (notIndirect) TarnTest::addDirectTexture(p.moduleProgram);
        p.meshForm = meshForm;
        if (kind) p.postTessellation = TKCTableFields{.i8 = {{PT::kKind, kind}}};
        if (second) p.extraSections.push_back({"__GPU_METADATA_2", "__module2", std::vector<uint8_t>(8, 1)});
        return p;
    };
    // A special binding whose two driver words start at the last word of a one-word list: no execute-
    // indirect list can hold it, so with indirect command buffers the reply is refused.
    TKCCannedProgram pastList = program(0, false);
    // Four bytes are a single 32-bit word. The binding at position 0 needs words 0 and 1, so its
    // second word falls past the end.
    pastList.moduleProgram.u32[P::kDriverArgumentAreaSize] = 4;
    pastList.moduleProgram.tableVectors[P::kSpecialBindings] = {
        TKCTableFields{.u8 = {{TKCMetadata::SpecialBinding::kKind, 64}}, .u32 = {{TKCMetadata::SpecialBinding::kPosition, 0}}}};
    // The stack limit is inclusive: 261092 bytes pass and 261093 fail, in both forms. Several
    // replies appear with and without indirect command buffers, to show that the descriptor's
    // setting and not the reply alone causes the refusal.
    const Case cases[] = {
        {"second metadata", program(0, false, 0, false, true), false, "Internal error during function compilation"},
        {"driver words past the list with indirect buffers", pastList, true, "Internal error during function compilation"},
        {"driver words past the list without", pastList, false, std::nullopt},
        {"not execute-indirect", program(0, false, 0, true), true, "Vertex shader cannot be used with indirect command buffers"},
        {"stack at the limit", program(261092, false), false, std::nullopt},
        {"stack over the limit", program(261093, false), false, "Vertex function exceeds available stack space"},
        {"post-tessellation with indirect buffers", program(0, false, 1), true,
         "Post-tessellation vertex shader cannot be used with indirect command buffers"},
        {"post-tessellation without", program(0, false, 1), false, std::nullopt},
        {"mesh form over the stack limit", program(261093, true), false, "Mesh function exceeds available stack space"},
        {"mesh form with indirect buffers", program(0, true), true, std::nullopt},
    };
    for (const Case& c : cases) {
        // Replaces the previous case's reply for the same token, so it has to come before the run.
        registerProgram(TKCStreamTokenVertexProgram, c.program);
        // A new descriptor means a new function and program, so no result of an earlier case can
        // be found in a cache.
        auto d = descriptor(c.name);
        d->setSupportIndirectCommandBuffers(c.indirect);
        const VertexResult r = run(*d);
        if (!c.message) {
            EXPECT_TRUE(r.variant) << c.name << ": " << r.message.value_or("");
            continue;
        }
        EXPECT_FALSE(r.variant) << c.name;
        EXPECT_EQ(r.error, 2u) << c.name;
        EXPECT_EQ(r.message, *c.message) << c.name;
    }
}

// A mesh-form reply yields a vertex variant that is a shell around an inner mesh variant. The test
// runs it without a post-tessellation record, then with one, and ends with a plain reply.
TEST_F(VertexStage, MeshFormShellAndPostTessellationRecord)
{
    TKCCannedProgram mesh;
    mesh.code = std::vector<uint8_t>(32, 9);
    mesh.meshForm = true;
    registerProgram(TKCStreamTokenVertexProgram, mesh);
    const auto shellDescriptor = descriptor("shell");  // its function holds the program that owns the variant
    const VertexResult shell = run(*shellDescriptor);
    ASSERT_TRUE(shell.variant);
    ASSERT_TRUE(shell.variant->meshVariant);
    // The function's name goes to the inner variant, and the shell's own name stays empty.
    EXPECT_EQ(shell.variant->meshVariant->name, "shell");
    EXPECT_EQ(shell.variant->name, "");
    // These are the values used when the reply has no post-tessellation record. Note that the kind
    // is then 2, not 0.
    EXPECT_EQ(shell.variant->tessellationMode, 0);
    EXPECT_EQ(shell.variant->postTessellationSecond, 0);
    EXPECT_EQ(shell.variant->postTessellationKind, 2);
    EXPECT_FALSE(shell.variant->postTessellationFlag);
    EXPECT_TRUE(telemetry.usage[0].load() & (1ull << 45));

    // Each value differs from its default above, so a field that was not read would show. The -3
    // also checks that the signed byte keeps its sign.
    mesh.postTessellation = TKCTableFields{.u8 = {{PT::kFlag, 1}},
                                           .i8 = {{PT::kTessellationMode, 1}, {PT::kSecondValue, -3}, {PT::kKind, 4}}};
    // Registration took a copy of the program, so the changed one has to be registered again to
    // have an effect.
    registerProgram(TKCStreamTokenVertexProgram, mesh);
    const auto recordedDescriptor = descriptor("recorded");  // its function holds the program that owns the variant
    const VertexResult recorded = run(*recordedDescriptor);
    ASSERT_TRUE(recorded.variant && recorded.variant->meshVariant);
    EXPECT_EQ(recorded.variant->tessellationMode, 1);
    EXPECT_EQ(recorded.variant->postTessellationSecond, -3);
    EXPECT_EQ(recorded.variant->postTessellationKind, 4);
    EXPECT_TRUE(recorded.variant->postTessellationFlag);

    // A plain reply makes no shell.
    registerProgram(TKCStreamTokenVertexProgram, TKCTableFields{});
    const auto plainDescriptor = descriptor("plain");  // its function holds the program that owns the variant
    const VertexResult plain = run(*plainDescriptor);
    ASSERT_TRUE(plain.variant);
    EXPECT_FALSE(plain.variant->meshVariant);
}

// The analysis of a function is made once per program and handed out by pointer. It has its own
// cache entry, apart from the function's ordinary variants.
TEST_F(VertexStage, AnalysisIsSharedAndReadsTheVaryings)
{
    TKCCannedProgram p;
    p.code = std::vector<uint8_t>(16, 4);
    p.vertexVaryings = TKCTableFields{.strings = {{TKCMetadata::Varyings::kSemantics, "position,color"},
                                                  {TKCMetadata::Varyings::kTypes, "float4,half4"}}};
    // The phases are summed for the trace event checked below: 100 + 23 = 123 ticks.
    p.compilePhaseTicks = {100, 23};
    registerProgram(TKCStreamTokenVertexProgram, p);
    // Tracing must be on before the first analysis, and older events cleared, for the event count
    // and index below to hold. TearDown switches it off again.
    GantrySetDeviceTracingForTesting(true);
    GantryClearTraceEventsForTesting();
    auto d = descriptor();
    Tarn::HAL300::VertexProgram* program = programOf(*d);
    // Returns the pointer itself rather than a copy, so that a later call can be compared for
    // identity. As in run(), the wait keeps the captured locals alive until the completion is
    // done.
    auto analyse = [&](KLNData* frameworkData, uint64_t options, bool async) {
        const Tarn::VertexProgramVaryings* varyings = nullptr;
        CallCounter done;
        factory.createVertexProgramAnalysis(*d, device.get(), options, program, frameworkData, async,
                                            [&](const Tarn::VertexProgramVaryings* v, uint64_t, const std::optional<std::string>&) {
                                                varyings = v;
                                                done.hit();
                                            });
        EXPECT_TRUE(done.waitFor(1));
        return varyings;
    };
    const Tarn::VertexProgramVaryings* first = analyse(nullptr, 0, false);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->varying_semantics, "position,color");
    EXPECT_EQ(first->varying_types, "float4,half4");
    const auto events = GantryRecordedTraceEventsForTesting();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].code, 0x81u);
    SysTimebase timebase{1, 1};
    ASSERT_EQ(SysTimebaseInfo(&timebase), 0);
    // Ticks are scaled by the system timebase, multiplying before dividing to keep precision. With
    // a timebase of 125/3, 123 ticks would become 5125.
    EXPECT_EQ(events[1].words[2], 123ull * timebase.numer / timebase.denom);
    // Framework data and options do not reach the analysis key.
    const auto data = KLNData::dataWithBytes(std::vector<uint8_t>{1, 2, 3, 4});
    // In an ordinary key, option 0x40000 sets the statistics bit and would make another entry.
    // Here it changes nothing, and neither do the framework data or the async flag.
    EXPECT_EQ(analyse(data.get(), 0x40000, true), first);
    EXPECT_EQ(compiles(), 1u);
    // The analysis request asks for no pipeline options; the key has the analysis bit.
    const auto request = service->receivedRequests().front();
    EXPECT_EQ(request.request->pipelineOptions(), 0u);
    const auto words = firstRecordWords(request.keyData.get());
    ASSERT_GE(words.size(), 6u);
    EXPECT_EQ(words[4] & (1u << 21), 1u << 21);
    // An ordinary variant of the same function is another entry.
    EXPECT_TRUE(run(*d).variant);
    // One compile for the analysis and one for the ordinary variant.
    EXPECT_EQ(compiles(), 2u);
}

// The three calls use three separate descriptors, so the repeated pointer shows that the cache
// hangs on the flag and not on the descriptor's function.
TEST_F(VertexStage, TessellationObjectKeyAndCache)
{
    const ObjectResult off = tessellationObject(false);
    const ObjectResult on = tessellationObject(true);
    const ObjectResult offAgain = tessellationObject(false);
    ASSERT_TRUE(off.variant && on.variant);
    EXPECT_NE(off.variant, on.variant);
    EXPECT_EQ(offAgain.variant, off.variant);
    EXPECT_EQ(off.variant->name, "ms_tessellation_object");
    // The reflection key stays at its default for a fresh variant and for a cached one alike.
    EXPECT_EQ(off.reflectionKey, Tarn::ReflectionKey{});
    EXPECT_EQ(offAgain.reflectionKey, Tarn::ReflectionKey{});
    const auto requests = service->receivedRequests();
    // Two requests for three calls: index 0 is the call with the flag off, index 1 the one with it
    // on.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].kind, RequestKind::Driver);
    // The request is synchronous, which is why tessellationObject() can read its result without
    // waiting.
    EXPECT_TRUE(requests[0].sync);
    uint32_t words[4];
    // The key must be exactly four words, or 16 bytes, before it is copied out; a shorter one
    // would be read past its end.
    ASSERT_EQ(requests[1].keyData->length(), sizeof words);
    std::memcpy(words, requests[1].keyData->bytes(), sizeof words);
    EXPECT_EQ(words[0], 0x168u);
    EXPECT_EQ(words[1], 0x369u);
    EXPECT_EQ(words[2], 1u);
    EXPECT_EQ(words[3], 0x60u);
}

// A refused reply is remembered for its flag value and given again without a new request, whereas
// a time-out is not kept, so the next call compiles again.
TEST_F(VertexStage, TessellationObjectFailuresAreFinalButTimeOuts)
{
    TKCCannedProgram deep;
    deep.code = std::vector<uint8_t>(16, 5);
    deep.moduleProgram.u32[P::kSpillBytes] = 261093;
    registerProgram(TKCStreamTokenTessellationObjectProgram, deep);
    const ObjectResult failed = tessellationObject(false);
    EXPECT_FALSE(failed.variant);
    EXPECT_EQ(failed.error, 2u);
    EXPECT_EQ(failed.message, "Object function exceeds available stack space");
    // The same flag value gives the stored failure, and the request count stays at 1.
    const ObjectResult again = tessellationObject(false);
    EXPECT_EQ(again.message, failed.message);
    EXPECT_EQ(service->requestCount(RequestKind::Driver), 1u);

    registerProgram(TKCStreamTokenTessellationObjectProgram, TKCTableFields{});
    // The fault hits one compile only. The call with the flag on is used because the other entry
    // already holds its final failure.
    service->injectFault(TKCCompileFault{.error = 3, .message = "compiler time-out"});
    const ObjectResult late = tessellationObject(true);
    EXPECT_EQ(late.error, 3u);
    EXPECT_TRUE(tessellationObject(true).variant);
    // One request for the refused program, one for the time-out and one for the retry that
    // succeeds.
    EXPECT_EQ(service->requestCount(RequestKind::Driver), 3u);
}

}  // namespace
}  // namespace TarnTest
