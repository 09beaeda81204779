// Render pipeline creation: the stage order, the geometry chains, construction's tables (tessellation
// resource type, mesh-stage limits, indirect-command-buffer flags), the reflection flag word, buffer
// prefetch lists, constant samplers, the stage setters' stack totals and the entry failures.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include <thread>
#include <utility>

#include "compiler/user_render_pipeline.h"
#include "platform/kiln/compile_statistics.h"
#include "platform/kiln/function_descriptor.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_reflection.h"
#include "programs/intersection_pipeline_set.h"
#include "programs/tkc_stream_tokens.h"
#include "render/tarn_render_pipeline_state.h"
#include "tests/compiler/user_stage_test_support.h"

namespace TarnTest {
namespace {

namespace F = Tarn::StageProgramField;
using Tarn::RenderPipeline;
using Tarn::UserCommonShaderFactory;

// SetUp registers a program with empty tables under each of these stream tokens. A test that needs
// particular tables registers again under the same token before it creates a pipeline, as
// MeshReflectionAndConstantSamplers does with kFragmentToken.
constexpr uint8_t kFragmentToken = 4, kMeshToken = 10, kObjectToken = 9;

// Shared ground for the creation tests. function() and vertexFragment() build the input, create()
// sends it through the factory on the synchronous road, and core() opens the resulting object so
// that its state can be read. variant() and objectVariant() skip the compiler service's request
// path and build a variant straight from a canned reply, for tests of single helpers. The raw
// pointers they return stay valid until TearDown, because the fixture owns the variants.
class RenderPipelineTest : public StageFactoryTest {
protected:
    // The base set-up runs first; the stage programs are then registered on top of it, so a test
    // that has no interest in the tables can create pipelines at once.
    void SetUp() override
    {
        StageFactoryTest::SetUp();
        // A braced list in a range-for must deduce one element type, so the vertex token is cast
        // to uint8_t like the three constants beside it.
        for (uint8_t token : {kFragmentToken, kMeshToken, kObjectToken, uint8_t(TKCStreamTokenVertexProgram)})
            registerProgram(token, TKCTableFields{});
    }
    // The order matters: holders are detached from the functions, then the variants go, and the
    // base tear-down comes last, because the variants were built on device->_impl.
    void TearDown() override
    {
        // The factory hangs its program holders on the functions as vendor-private objects. The
        // functions vector itself lives until the fixture is destroyed, so without this step the
        // holders would outlast the base tear-down.
        for (const Ref<KLNFunction>& f : functions) f->setVendorPrivate(nullptr);
        variants.clear();
        StageFactoryTest::TearDown();
    }
    // Makes a function and keeps a reference in the fixture, so that TearDown can reach it even
    // when the test has dropped its descriptor.
    Ref<KLNFunction> function(const std::string& name, KLNFunctionType type)
    {
        functions.push_back(newFunction(name, type));
        return functions.back();
    }
    // Two calls give descriptors with the same function names, "vert" and "frag", but with
    // different function objects. A test that wants two pipelines to share a function must pass
    // the same object on itself, as the concurrency test does.
    Ref<KLNRenderPipelineDescriptor> vertexFragment()
    {
        auto d = makeRef<KLNRenderPipelineDescriptor>();
        d->setVertexFunction(function("vert", KLNFunctionTypeVertex));
        d->setFragmentFunction(function("frag", KLNFunctionTypeFragment));
        d->colorAttachments()->objectAtIndexedSubscript(0)->setPixelFormat(70);
        return d;
    }
    // A variant of its own reply whose module program table holds `fields`.
    Tarn::ProgramVariant* objectVariant(const TKCTableFields& fields, uint32_t payloadLength)
    {
        // The code is 16 filler bytes; the tests that use this helper look at what the tables say,
        // not at the code.
        TKCCannedProgram p{.code = std::vector<uint8_t>(16, 3)};
        p.moduleProgram = fields;
        p.objectLoadStage = TKCTableFields{.u32 = {{TKCMetadata::ObjectLoadStage::kPayloadLength, payloadLength}}};
        // The reply image is stored in the fixture because the reply is deserialised from a
        // pointer to these bytes. Growing the outer vector moves the inner vectors but leaves
        // their heap buffers where they are, so earlier images keep their addresses.
        replies.push_back(TarnCompilerCoreService::buildReplyImage(p, "f", {}, {}));
        TKCDeserializedReply reply;
        EXPECT_TRUE(reply.deserialize(replies.back().data(), replies.back().size()));
        // The concrete type has to be an object variant: the object flag setter casts the base
        // pointer back down to ObjectProgramVariant.
        variants.push_back(std::make_unique<Tarn::HAL300::ObjectProgramVariant>(
            *device->_impl, reply, "f", Tarn::ProgramBindingRemap(reply, 7, false), nullptr, false, false, nullptr));
        return variants.back().get();
    }
    // Builds a fragment variant from a canned reply. Tests also hand it to the vertex and mesh
    // flag setters and pass it as the vertex argument of getRenderPipelineFlags, which works there
    // because those take the base type.
    Tarn::ProgramVariant* variant(const TKCTableFields& fields, uint32_t spillBytes = 0)
    {
        TKCCannedProgram p{.code = std::vector<uint8_t>(16, 3)};
        p.moduleProgram = fields;
        // Written after the copy of `fields`, so the parameter wins over a spill size in the
        // table, and the default writes an explicit 0. A caller that wants a spill size must use
        // the parameter.
        p.moduleProgram.u32[TKCMetadata::Program::kSpillBytes] = spillBytes;
        replies.push_back(TarnCompilerCoreService::buildReplyImage(p, "f", {}, {}));
        TKCDeserializedReply reply;
        EXPECT_TRUE(reply.deserialize(replies.back().data(), replies.back().size()));
        variants.push_back(std::make_unique<Tarn::HAL300::FragmentProgramVariant>(
            *device->_impl, reply, "f", Tarn::ProgramBindingRemap(reply, 2, false), Tarn::FragmentProgramKey(), nullptr,
            nullptr));
        return variants.back().get();
    }
    // What one creation gave back. On the failures tested here the pipeline is null, while a
    // success leaves the error null, so tests assert on the pipeline first and print the error's
    // text when it is missing.
    struct Created {
        Ref<KLNObject> pipeline;
        Ref<KLNObject> reflection;
        Ref<KLNError> error;
    };
    // A template, so that classic and mesh descriptors each reach the factory under their own
    // type. A null descriptor carries no type to deduce, and the caller then has to name it, as
    // EntryFailures does.
    template <class Descriptor>
    Created create(const Descriptor* d, uint64_t options = 0, bool wantReflection = false)
    {
        Created c;
        // The null last argument is the completion; without one the factory answers through the
        // return value and the out-pointers. The reflection pointer is passed on request only,
        // since its presence is one of the conditions under test.
        c.pipeline = factory.createRenderPipeline_impl(d, device.get(), nullptr, options,
                                                       wantReflection ? &c.reflection : nullptr, &c.error, nullptr,
                                                       nullptr, nullptr);
        return c;
    }
    // The functions whose compiles the service received, in order.
    std::vector<std::string> compiledFunctions() const
    {
        // The list covers everything received since the last clearReceivedRequests(), so a test
        // that loops over several creations clears the service between them. Requests of other
        // kinds, or without a function, are skipped.
        std::vector<std::string> names;
        for (const auto& r : service->receivedRequests())
            if (r.kind == RequestKind::Function && r.request && r.request->function())
                names.push_back(r.request->function()->name());
        return names;
    }
    // Casting to a reference makes a wrong pipeline class throw std::bad_cast instead of giving a
    // null. The pointer itself is dereferenced unchecked, so callers assert first that a pipeline
    // was made.
    static RenderPipeline& core(KLNObject* p) { return dynamic_cast<TarnSorrelFamilyRenderPipeline&>(*p)._impl; }

    std::vector<Ref<KLNFunction>> functions;
    // Backing bytes of the replies that the variants below were built from. Declared before
    // `variants`, so it is also destroyed after them.
    std::vector<std::vector<uint8_t>> replies;
    std::vector<std::unique_ptr<Tarn::ProgramVariant>> variants;
};

// Each known mode maps to a pair of neighbouring results, the odd one for a non-zero value: mode 0
// gives 6 or 7, mode 1 gives 0 or 1, mode 2 gives 4 or 5 and mode 3 gives 2 or 3. The row with -1
// shows that the test is for non-zero and not for positive. Mode 4 is outside the table and
// returns the third argument, here 9.
TEST(RenderPipelineTables, TessellationResourceTypeByPartitionModeAndModeValue)
{
    struct Case { uint64_t mode; int32_t value; uint32_t expected; };
    for (const Case c : {Case{0, 1, 7}, {0, 0, 6}, {1, 2, 1}, {1, 0, 0}, {2, -1, 5}, {2, 0, 4}, {3, 1, 3}, {3, 0, 2},
                         {4, 1, 9}})
        EXPECT_EQ(Tarn::tessellationResourceType(c.mode, c.value, 9), c.expected) << c.mode << " " << c.value;
}

// checkMeshState takes the grid first, then the payload, the output counts and the thread counts,
// and returns the first message that applies. The order shows in two places: a payload failure
// still leaves the grid of 1024 in the state, and the row with 513 primitives and 257 vertices
// reports the primitives.
TEST(RenderPipelineTables, MeshStateRulesInOrder)
{
    using L = Tarn::MeshStateLimits;
    // An empty message means that the limits are accepted. A grid whose first word is 0 means that
    // the row makes no claim about the grid.
    struct Case {
        const char* name;
        L limits;
        std::optional<std::string> message;
        std::array<uint32_t, 3> grid;
    };
    // Starts from default limits and applies the edit, so a row names just the limits it is about
    // and the rest stay unset.
    const auto with = [](auto edit) { L l; edit(l); return l; };
    // Boundary rows come in pairs, the largest accepted value and the next one: payload 17408 and
    // 17409, for instance. In the partial grid row {8, 0, 1} the zero makes the descriptor's grid
    // count as not given, so the shader's {4, 1, 1} is used and there is no mismatch to report.
    const Case cases[] = {
        {"grid mismatch", with([](L& l) { l.descriptorGrid = {8, 1, 1}; l.shaderGrid = {4, 1, 1}; }),
         "maxTotalThreadsPerObjectThreadgroup mismatch between shader and descriptor", {}},
        {"partial descriptor grid", with([](L& l) { l.descriptorGrid = {8, 0, 1}; l.shaderGrid = {4, 1, 1}; }), {}, {4, 1, 1}},
        {"descriptor grid", with([](L& l) { l.descriptorGrid = {8, 2, 1}; }), {}, {8, 2, 1}},
        {"no grid", L{}, {}, {1024, 1, 1}},
        {"payload 17408", with([](L& l) { l.descriptorPayload = 17408; }), {}, {1024, 1, 1}},
        {"payload 17409", with([](L& l) { l.descriptorPayload = 17409; }), "Payload size > 17408", {1024, 1, 1}},
        {"shader payload", with([](L& l) { l.shaderPayload = 17409; }), "Payload size > 17408", {1024, 1, 1}},
        {"vertices 256 primitives 512", with([](L& l) { l.maxVertices = 256; l.maxPrimitives = 512; }), {}, {1024, 1, 1}},
        {"vertices 257", with([](L& l) { l.maxVertices = 257; }), "max_vertices > 256", {1024, 1, 1}},
        {"primitives 513", with([](L& l) { l.maxPrimitives = 513; l.maxVertices = 257; }), "max_primitives > 512", {1024, 1, 1}},
        {"object threads", with([](L& l) { l.shaderObjectThreads = 64; l.descriptorObjectThreads = 32; }),
         "maxTotalThreadsPerObjectThreadgroup mismatch between shader and descriptor", {1024, 1, 1}},
        {"object threads above", with([](L& l) { l.descriptorObjectThreads = 1025; }),
         "maxTotalThreadsPerObjectThreadgroup > 1024", {1024, 1, 1}},
        {"mesh threads", with([](L& l) { l.shaderMeshThreads = 128; l.descriptorMeshThreads = 64; }),
         "maxTotalThreadsPerMeshThreadgroup mismatch between shader and descriptor", {1024, 1, 1}},
        {"mesh threads above", with([](L& l) { l.shaderMeshThreads = 2048; }), "maxTotalThreadsPerMeshThreadgroup > 1024",
         {1024, 1, 1}},
    };
    for (const Case& c : cases) {
        // A fresh state for each row; otherwise a grid written by the previous row could satisfy
        // the check below.
        Tarn::GeometryPipelineState state;
        EXPECT_EQ(Tarn::checkMeshState(c.limits, 1024, state), c.message) << c.name;
        // The mismatch row is the one with no expected grid, because the check returns before a
        // grid has been settled on.
        if (c.grid[0]) {
            EXPECT_EQ(state.max_mesh_tgs, c.grid) << c.name;
        }
    }
    // What passes is kept: the descriptor's thread counts before the shader's, the limit without either.
    Tarn::GeometryPipelineState state;
    // Only the shader gives figures here: payload 100 and 64 object threads. The mesh thread count
    // comes from neither side and so falls back to the limit passed in, 1024.
    ASSERT_FALSE(Tarn::checkMeshState(with([](L& l) { l.shaderPayload = 100; l.shaderObjectThreads = 64; }), 1024, state));
    EXPECT_EQ(state.payload_size, 100u);
    EXPECT_EQ(state.object_max_threads_per_tg, 64u);
    EXPECT_EQ(state.mesh_max_threads_per_tg, 1024u);
    // The 16 words of the mesh state: object size (64, 1, 1), mesh size (1024, 1, 1), grid (1024, 1, 1),
    // payload 100, two further words and four words of the mesh setter.
    std::array<uint32_t, 16> words{};
    // Reads the struct as 64 raw bytes, so the test pins its layout as well as its values.
    // Inserting or reordering a field in GeometryPipelineState breaks this comparison.
    std::memcpy(words.data(), &state, sizeof words);
    EXPECT_EQ(words, (std::array<uint32_t, 16>{64, 1, 1, 1024, 1, 1, 1024, 1, 1, 100, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(state.objectThreadgroupThreads(), 64u);
}

// Each row runs one stage's setter over a cleared device and compares all nine flags, so a flag
// raised by mistake fails the row as surely as one that is missing.
TEST_F(RenderPipelineTest, IndirectCommandBufferFlagsFromVariantProperties)
{
    namespace P = TKCMetadata::Program;
    namespace FP = Tarn::FragmentProperty;
    // `set` is a plain function pointer, which is why the object setter below can be wrapped in a
    // lambda: one without captures converts to it.
    struct Case {
        const char* name;
        void (*set)(Tarn::Device&, const Tarn::ProgramVariant*);
        TKCTableFields fields;
        std::array<uint8_t, 9> flags;
        // An object variant whose object load stage table gives this payload length.
        std::optional<uint32_t> objectPayload = std::nullopt;
    };
    // The static_cast holds only for a variant made by objectVariant(). A row that uses this
    // lambda must therefore fill in objectPayload, as both object rows do, one of them with 0.
    const auto objectFlags = [](Tarn::Device& d, const Tarn::ProgramVariant* v) {
        Tarn::setObjectIndirectCommandBufferFlags(d, static_cast<const Tarn::ObjectProgramVariant*>(v));
    };
    // Side effects raise flags 0 and 1, and the P1 property takes flag 0 away again while leaving
    // 1. DPG has an index of its own per stage, 6 for vertex and 7 for object. The payload variant
    // count raises index 8 from both the fragment and the mesh setter. An object payload raises
    // index 2 when its length is non-zero.
    const Case cases[] = {
        {"fragment side effects", Tarn::setFragmentIndirectCommandBufferFlags, {.flags = {{P::kHasSideEffects, true}}},
         {1, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"fragment side effects with P1", Tarn::setFragmentIndirectCommandBufferFlags,
         {.u32 = {{F::kFragmentBoolsFirst, FP::kIcbP1}}, .flags = {{P::kHasSideEffects, true}}}, {0, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"fragment P2, DPG, payload variants", Tarn::setFragmentIndirectCommandBufferFlags,
         {.u32 = {{F::kFragmentBoolsFirst, FP::kIcbP2}, {F::kRayIfbPayloadVariants, 2}}, .flags = {{P::kUsesDPG, true}}},
         {0, 0, 0, 1, 0, 1, 0, 0, 1}},
        {"vertex DPG", Tarn::setVertexIndirectCommandBufferFlags, {.flags = {{P::kUsesDPG, true}}}, {0, 0, 0, 0, 0, 0, 1, 0, 0}},
        {"object payload and DPG", objectFlags, {.flags = {{P::kUsesDPG, true}}}, {0, 0, 1, 0, 0, 0, 0, 1, 0}, 16},
        {"object DPG without payload", objectFlags, {.flags = {{P::kUsesDPG, true}}}, {0, 0, 0, 0, 0, 0, 0, 1, 0}, 0},
        {"mesh payload variants", Tarn::setMeshIndirectCommandBufferFlags, {.u32 = {{F::kRayIfbPayloadVariants, 1}}},
         {0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"nothing", Tarn::setFragmentIndirectCommandBufferFlags, {}, {}},
    };
    for (const Case& c : cases) {
        Tarn::Device& core = *device->_impl;
        // The flags belong to the device, which all rows share, so they are cleared before each
        // setter runs.
        for (auto& f : core._indirectCommandBufferFlags) f = 0;
        // The choice depends on whether the optional is set, not on its value: a payload length of
        // 0 still builds an object variant.
        c.set(core, c.objectPayload ? objectVariant(c.fields, *c.objectPayload) : variant(c.fields));
        std::array<uint8_t, 9> seen{};
        for (size_t i = 0; i < 9; ++i) seen[i] = core._indirectCommandBufferFlags[i];
        EXPECT_EQ(seen, c.flags) << c.name;
    }
}

// The fragment and the vertex variant fill separate bits of one word, and the result for both
// together is the OR of the single results: 0x455 | 0x288 = 0x6DD.
TEST_F(RenderPipelineTest, ReflectionFlagWord)
{
    namespace FP = Tarn::FragmentProperty;
    // Three property bits, a private memory size of 16 and 32 spill bytes; together they account
    // for the five bits the fragment side contributes.
    const Tarn::ProgramVariant* fragment =
        variant({.u32 = {{F::kFragmentBoolsFirst, FP::kR0 | FP::kR2 | FP::kR3}, {F::kPrivateMemorySize, 16}}}, 32);
    const Tarn::ProgramVariant* vertex = variant({.u32 = {{F::kOutputFlags, 1u << 18}, {F::kPrivateMemorySize, 4}}}, 8);
    // Bits 0, 2, 6 (R0, R2, R3), 4 and 10 from the fragment; 3, 7 and 9 from the vertex.
    EXPECT_EQ(UserCommonShaderFactory::getRenderPipelineFlags(fragment, vertex), 0x6DDu);
    // 0x455 is 0x400 + 0x40 + 0x10 + 0x4 + 0x1, that is bits 10, 6, 4, 2 and 0. A null variant
    // adds nothing, so either stage may be left out.
    EXPECT_EQ(UserCommonShaderFactory::getRenderPipelineFlags(fragment, nullptr), 0x455u);
    // 0x288 is 0x200 + 0x80 + 0x8, bits 9, 7 and 3, from output flag bit 18, the private memory
    // size and the spill size of the vertex variant.
    EXPECT_EQ(UserCommonShaderFactory::getRenderPipelineFlags(nullptr, vertex), 0x288u);
    // Bit 5: the first specialisation property, or a non-zero reflection value.
    EXPECT_EQ(UserCommonShaderFactory::getRenderPipelineFlags(variant({.u32 = {{F::kReflectionValue, 9}}}), nullptr), 0x20u);
    // The second source of bit 5, tested without a reflection value so that the property has to
    // raise the bit alone.
    EXPECT_EQ(UserCommonShaderFactory::getRenderPipelineFlags(
                  variant({.u32 = {{F::kFragmentBoolsFirst, FP::kSpecializableFirst}}}), nullptr),
              0x20u);
}

// The list has one string per bind point, from 0 up to the highest one in use, and the gaps are
// filled with "unused".
TEST_F(RenderPipelineTest, BufferPrefetchLists)
{
    using List = KLNStringList;
    // With no buffer in use the list is empty rather than filled with "unused".
    EXPECT_EQ(UserCommonShaderFactory::bufferPrefetchList(*variant({})), List{});
    // Mask 0x8 is bind point 3, so the list has four entries, and the one in use counts as
    // promoted unless the tables say otherwise.
    EXPECT_EQ(UserCommonShaderFactory::bufferPrefetchList(*variant({.u64 = {{F::kUsedBuffersLow, 0x8}}})),
              (List{"unused", "unused", "unused", "promoted"}));
    EXPECT_EQ(UserCommonShaderFactory::bufferPrefetchList(
                  *variant({.u64 = {{F::kUsedBuffersLow, 0x8}, {F::kNotPromotedBuffersLow, 0x8}}})),
              (List{"unused", "unused", "unused", "not promoted"}));
    // Bind point 64 in the high word; forced promotion wins over not-promoted.
    const List high = UserCommonShaderFactory::bufferPrefetchList(*variant({.u64 = {{F::kUsedBuffersLow, 0x3},
                                                                                    {F::kUsedBuffersLow + 1, 0x1},
                                                                                    {F::kNotPromotedBuffersLow, 0x3},
                                                                                    {F::kForcedPromotionBuffersLow, 0x2}}}));
    // Highest bind point 64, hence 65 entries. The word after kUsedBuffersLow starts at bind point
    // 64, so its value 0x1 marks that one.
    ASSERT_EQ(high.size(), 65u);
    // Bind points 0 and 1 are both used and both marked as not promoted (0x3). The forced mask 0x2
    // covers bind point 1 alone, so 0 keeps its mark and 1 turns back into promoted.
    EXPECT_EQ(high[0], "not promoted");
    EXPECT_EQ(high[1], "promoted");
    EXPECT_EQ(high[2], "unused");
    // The not-promoted mask was given for the low word only, so this bind point has the default
    // answer.
    EXPECT_EQ(high[64], "promoted");
}

// Samplers and identifiers are parallel arrays with one count, and the helper writes nothing
// unless both are present. This needs neither a device nor the fixture.
TEST(RenderPipelineHelpers, ConstantSamplersOnReflection)
{
    auto reflection = KLNRenderPipelineReflection::initWithTileData_tileDynamicLibraries_device_options_flags(nullptr, {}, nullptr, 3, 0);
    const std::array<uint64_t, 2> pairs[] = {{0x11, 0x22}, {0x33, 0x44}};
    // The second identifier is 2^32, which would come out as 0 if it were cut to 32 bits on the
    // way.
    const uint64_t ids[] = {7, 0x100000000ull};
    // One call without the descriptors and one without the identifiers. The emptiness check
    // follows both, so neither may leave half of the data behind.
    UserCommonShaderFactory::setConstantSamplerIdentifiersOnReflection(nullptr, ids, 2, reflection.get());
    UserCommonShaderFactory::setConstantSamplerIdentifiersOnReflection(pairs, nullptr, 2, reflection.get());
    EXPECT_TRUE(reflection->constantSamplerDescriptors().empty());
    UserCommonShaderFactory::setConstantSamplerIdentifiersOnReflection(pairs, ids, 2, reflection.get());
    ASSERT_EQ(reflection->constantSamplerDescriptors().size(), 2u);
    EXPECT_EQ(reflection->constantSamplerDescriptors()[1], (std::array<uint64_t, 2>{0x33, 0x44}));
    ASSERT_EQ(reflection->constantSamplerUniqueIdentifiers().size(), 2u);
    EXPECT_EQ(reflection->constantSamplerUniqueIdentifiers()[1].unsignedLongLongValue(), 0x100000000ull);
}

// A pipeline object the framework base refuses fails creation with the internal error.
TEST_F(RenderPipelineTest, ARefusedPipelineObjectFailsCreation)
{
    auto d = makeRef<KLNRenderPipelineDescriptor>();
    d->setVertexFunction(function("vert", KLNFunctionTypeVertex));
    // Armed immediately before the creation, because it applies to the next initialisation of a
    // pipeline state object.
    _KLNRenderPipelineState::failNextInitializationForTesting();
    const Created made = create(d.get());
    EXPECT_FALSE(made.pipeline);
    ASSERT_TRUE(made.error);
    EXPECT_EQ(made.error->code(), 2);
    EXPECT_EQ(made.error->localizedDescription(), "Internal error during render pipeline creation");
}

// A stage setter's runtime state: the increments are per call - base and the totals scale them by the
// depth, in 32-bit arithmetic that wraps; the setter never refuses a depth.
TEST_F(RenderPipelineTest, StageSetterRuntimeStateCounts)
{
    // One row holds the four input figures, the depth and the four derived results. The two totals
    // are not built alike: spill is base + (per call - base) x depth, while the interface total is
    // base + per call x depth, although the interface step is also per call - base.
    struct Case {
        const char* name;
        uint32_t spillBase, spillPerCall, iprBase, iprPerCall;
        uint64_t depth;
        uint32_t spillStep, spillTotal, iprStep, iprTotal;
    };
    // In the depth 5 row the interface step is 24 - 8 = 16 but the total is 8 + 24 x 5 = 128, not
    // 88. In the wrapped rows the step 8 - 24 becomes 0xFFFFFFF0, while the totals remain small:
    // 24 + 8 x 1 = 32 and 24 + 8 x 3 = 48.
    const Case cases[] = {
        // 100 + (1100 - 100) x 5; interface 8 + 24 x 5.
        {"depth 5", 100, 1100, 8, 24, 5, 1000, 5100, 16, 128},
        // 1000 x 262 + 100 = 262,100 bytes: past the stack limit, still no refusal.
        {"a deep stack is not refused", 100, 1100, 8, 24, 262, 1000, 262100, 16, 6296},
        // A per-call figure below its base: 60 - 100 wraps to 0xFFFFFFD8; with one level the total is 60.
        {"per call below base, depth 1", 100, 60, 24, 8, 1, 0xFFFFFFD8u, 60, 0xFFFFFFF0u, 32},
        // Three levels: 100 - 3 x 40 = -20, that is 0xFFFFFFEC.
        {"per call below base, depth 3", 100, 60, 24, 8, 3, 0xFFFFFFD8u, 0xFFFFFFECu, 0xFFFFFFF0u, 48},
        // Depth 0 leaves the bases.
        {"depth 0", 100, 1100, 8, 24, 0, 1000, 100, 16, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The spill base travels through variant()'s second parameter, which writes it into the
        // program table; the other three figures go in as fields.
        Tarn::ProgramVariant* v = variant(
            {.u32 = {{F::kPerCallSpillBytes, c.spillPerCall}, {F::kBaseIprBytes, c.iprBase}, {F::kPerCallIprBytes, c.iprPerCall}}},
            c.spillBase);
        RenderPipeline rp;
        std::string message;
        // variant() builds a FragmentProgramVariant, so the downcast is valid. The call has to
        // succeed in all rows, the wrapping ones included, and must leave the message empty.
        ASSERT_TRUE(rp.setFragmentVariant(static_cast<Tarn::FragmentProgramVariant*>(v), c.depth, false, &message));
        EXPECT_TRUE(message.empty());
        const Tarn::DynamicLoader::RuntimeState& s = rp.mainRuntimeState(RenderPipeline::kFragmentStage);
        EXPECT_EQ(s.base_spill_buffer_bytes, c.spillBase);
        EXPECT_EQ(s.max_spill_per_function_bytes, c.spillStep);
        EXPECT_EQ(s.total_spill_buffer_bytes, c.spillTotal);
        EXPECT_EQ(s.base_ipr_buffer_bytes, c.iprBase);
        EXPECT_EQ(s.max_ipr_per_function_bytes, c.iprStep);
        EXPECT_EQ(s.total_ipr_buffer_bytes, c.iprTotal);
    }
}

// Linking a stage starts from the setter's state: the loader's total is base + increment x depth again, not
// the base added once more.
TEST_F(RenderPipelineTest, ALinkKeepsTheSettersSpillTotal)
{
    // Base 100 and 1100 per call, the figures of the first row above: a step of 1000 and, at depth
    // 5, a total of 5100. If the link added the base a second time, the total would be 5200.
    Tarn::ProgramVariant* v = variant({.u32 = {{F::kPerCallSpillBytes, 1100}}}, 100);
    RenderPipeline rp;
    ASSERT_TRUE(rp.setFragmentVariant(static_cast<Tarn::FragmentProgramVariant*>(v), 5, false));
    // A non-const reference, because the link is handed the pipeline's own state and its effect is
    // read back through the same reference.
    Tarn::DynamicLoader::RuntimeState& state = rp.mainRuntimeState(RenderPipeline::kFragmentStage);
    // Pins the total before the link. Without this a wrong setter and a loader that happened to
    // correct it could pass together.
    ASSERT_EQ(state.total_spill_buffer_bytes, 5100u);
    Tarn::DynamicLoader::LinkInfo info;
    // The link info names itself as owner, and the module below points to the same object. It is a
    // local, so it has to outlive the load call.
    info.owner = &info;
    const std::vector<uint8_t> text(16, 0);
    // The smallest module that will do: 16 zero bytes of text at address 0x1000 and empty lists
    // for the rest.
    const Tarn::DynamicLoader::ModuleInfo module{&info, {0x1000, const_cast<uint8_t*>(text.data()), text.size()}, {}, {}, {}};
    std::string error;
    // The state is passed twice in the stage's entry, so what the loader reads as its starting
    // point and what it writes are the same object.
    ASSERT_TRUE(Tarn::DynamicLoader::load(*device->_impl, {module}, {module}, {{nullptr, &state, &state}}, 0, nullptr,
                                          &error, false, nullptr, nullptr))
        << error;
    EXPECT_EQ(state.total_spill_buffer_bytes, 5100u);
}

// Runs the same creation with and without the device flag and compares the exact sequence of
// compile requests, then checks what the finished pipeline has bound.
TEST_F(RenderPipelineTest, StageOrderAndBoundVariants)
{
    struct Case {
        const char* name;
        bool flatVaryingAnalysis;
        std::vector<std::string> order;
    };
    // The fragment stage compiles first, and the vertex stage is specialised for it; with the flat-varying
    // analysis flag the vertex function is analysed first.
    for (const Case& c : {Case{"fragment first", false, {"frag", "vert"}},
                          Case{"analysis first", true, {"vert", "frag", "vert"}}}) {
        // The service and the device are shared by both rows, so the request list is emptied and
        // the option word overwritten as a whole at the start of each.
        service->clearReceivedRequests();
        device->_impl->_deviceOptions = c.flatVaryingAnalysis ? Tarn::kDeviceFlatVaryingAnalysis : 0;
        // New functions for each row, so the second does not start with a program holder that the
        // first left on them.
        const auto d = vertexFragment();
        const Created made = create(d.get());
        ASSERT_TRUE(made.pipeline) << c.name << (made.error ? made.error->localizedDescription() : "");
        EXPECT_FALSE(made.error);
        // The vertex function appears twice in the second row: the first compile is the analysis,
        // the last one the specialisation for the finished fragment stage.
        EXPECT_EQ(compiledFunctions(), c.order) << c.name;
        RenderPipeline& rp = core(made.pipeline.get());
        EXPECT_TRUE(rp.vertex_variant);
        EXPECT_TRUE(rp.fragment_variant);
        EXPECT_FALSE(rp.mesh_variant);
        EXPECT_TRUE(rp.finalized);
        // With creation options 0, both stages of a classic descriptor are serialised with the
        // same flag word, 0x21C.
        EXPECT_EQ(d->lastSerializationFlags(KLNRenderPipelineDescriptor::KLNSerializedVertex), 0x21Cu);
        EXPECT_EQ(d->lastSerializationFlags(KLNRenderPipelineDescriptor::KLNSerializedFragment), 0x21Cu);
    }
}

TEST_F(RenderPipelineTest, MeshPipelineBindsPassthroughObjectStage)
{
    auto d = makeRef<KLNMeshRenderPipelineDescriptor>();
    d->setMeshFunction(function("mesh", KLNFunctionTypeMesh));
    d->setFragmentFunction(function("frag", KLNFunctionTypeFragment));
    const Created made = create(d.get());
    ASSERT_TRUE(made.pipeline) << (made.error ? made.error->localizedDescription() : "");
    RenderPipeline& rp = core(made.pipeline.get());
    ASSERT_TRUE(rp.mesh_variant);
    // The descriptor has no object function, yet an object variant is bound. Code that walks the
    // stages has to look at `passthrough` to tell it from one the caller supplied.
    ASSERT_TRUE(rp.object_variant);
    EXPECT_TRUE(rp.object_variant->passthrough);
    EXPECT_FALSE(rp.vertex_variant);
    // Neither the descriptor nor the shader gives a grid, so this is the fallback of the "no grid"
    // row in MeshStateRulesInOrder.
    EXPECT_EQ(rp.geometry_pipeline_state.max_mesh_tgs, (std::array<uint32_t, 3>{1024, 1, 1}));
    // Mesh and object descriptions are always asked for with options 0 and flags 0x21C.
    EXPECT_EQ(d->lastSerializationFlags(KLNRenderPipelineDescriptor::KLNSerializedMesh), 0x21Cu);
    EXPECT_EQ(d->lastSerializationFlags(KLNRenderPipelineDescriptor::KLNSerializedObject), 0x21Cu);
    EXPECT_TRUE(dynamic_cast<TarnSorrelFamilyRenderPipeline&>(*made.pipeline).isMeshPipeline());
    EXPECT_EQ(dynamic_cast<TarnSorrelFamilyRenderPipeline&>(*made.pipeline).maxTotalThreadgroupsPerMeshGrid(), 0x400000u);
    // The mesh setter clears the mesh state's last four words; a derived copy takes all sixteen.
    rp.geometry_pipeline_state.further_words = {5, 6};
    // Non-zero marks in both groups, so that the setter's clearing can be told from words that
    // were zero to begin with.
    rp.geometry_pipeline_state.mesh_setter_words = {7, 8, 9, 10};
    // Binding the variant that is already bound is enough to run the setter again.
    ASSERT_TRUE(rp.setMeshVariant(rp.mesh_variant));
    std::array<uint32_t, 16> words{};
    std::memcpy(words.data(), &rp.geometry_pipeline_state, sizeof words);
    // Words 10 and 11 are further_words and survive as 5 and 6; words 12 to 15 are
    // mesh_setter_words and come back as 0.
    EXPECT_EQ((std::array<uint32_t, 6>{words[10], words[11], words[12], words[13], words[14], words[15]}),
              (std::array<uint32_t, 6>{5, 6, 0, 0, 0, 0}));
    RenderPipeline copy;
    copy.copyState(rp, *device->_impl);
    // A comparison of all 64 bytes. The 5 and 6 left in further_words make sure that a copy which
    // skipped those words would differ.
    EXPECT_EQ(std::memcmp(&copy.geometry_pipeline_state, &rp.geometry_pipeline_state, sizeof words), 0);
}

// A mesh descriptor's rasterization flag reaches the pipeline and the rasterizer discard bit (17) of raster
// word 7 (initially 0x80), as a classic descriptor's does.
TEST_F(RenderPipelineTest, MeshPipelineTakesTheRasterizationFlag)
{
    const struct {
        bool enabled;
        uint32_t word7;
    } cases[] = {{true, 0x80u}, {false, 0x20080u}};
    for (const auto& c : cases) {
        auto d = makeRef<KLNMeshRenderPipelineDescriptor>();
        // A mesh function alone is enough for a pipeline here; with no fragment function, the flag
        // is the one thing that differs between the two rows.
        d->setMeshFunction(function("mesh", KLNFunctionTypeMesh));
        d->setRasterizationEnabled(c.enabled);
        const Created made = create(d.get());
        ASSERT_TRUE(made.pipeline) << (made.error ? made.error->localizedDescription() : "");
        const RenderPipeline& rp = core(made.pipeline.get());
        EXPECT_EQ(rp.rasterization_enabled, c.enabled);
        // Bit 17 is 0x20000, so a disabled rasterizer turns the initial 0x80 into 0x20080, and an
        // enabled one leaves the word as it was.
        EXPECT_EQ(rp.rasterStateWords[7], c.word7) << c.enabled;
    }
}

TEST_F(RenderPipelineTest, MeshLimitFailsThePipeline)
{
    auto d = makeRef<KLNMeshRenderPipelineDescriptor>();
    d->setMeshFunction(function("mesh", KLNFunctionTypeMesh));
    // One byte over the limit. The message comes from checkMeshState and has to reach the caller's
    // error unchanged, under code 2.
    d->setPayloadMemoryLength(17409);
    const Created made = create(d.get());
    EXPECT_FALSE(made.pipeline);
    ASSERT_TRUE(made.error);
    EXPECT_EQ(made.error->code(), 2);
    EXPECT_EQ(made.error->localizedDescription(), "Payload size > 17408");
}

TEST_F(RenderPipelineTest, EntryFailures)
{
    // The template argument is spelled out because nullptr alone gives the compiler nothing to
    // deduce the descriptor type from.
    Created nil = create<KLNRenderPipelineDescriptor>(nullptr);
    ASSERT_TRUE(nil.error);
    EXPECT_EQ(nil.error->code(), 2);
    EXPECT_EQ(nil.error->domain(), kTarnErrorDomain);
    EXPECT_EQ(nil.error->localizedDescription(), "pipeline descriptor is nil");

    // A validation failure with a completion: the completion gets it, the out-pointer stays null.
    auto d = vertexFragment();
    // Plants a failure in the descriptor's validation, with a text that can be recognised when it
    // arrives at the completion.
    d->setValidationFailure("bad blend state");
    Ref<KLNError> out;
    CallCounter done;
    Ref<KLNError> seen;
    // Both an error out-pointer and a completion are given, to see which of them is used. The
    // lambda refers to locals of this test, so the test must not return before the completion has
    // run.
    const Ref<KLNObject> result = factory.createRenderPipeline_impl(
        d.get(), device.get(), nullptr, 0, nullptr, &out, nullptr, nullptr,
        [&](KLNObject* p, KLNObject* r, KLNError* e) {
            EXPECT_FALSE(p);
            EXPECT_FALSE(r);
            seen = Ref<KLNError>(e);
            done.hit();
        });
    EXPECT_FALSE(result);
    // `seen` may be read only after this wait, since the completion is what sets it.
    ASSERT_TRUE(done.waitFor(1));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->code(), 2);
    EXPECT_EQ(seen->localizedDescription(), "bad blend state");
    EXPECT_FALSE(out);

    // A summary that fails keeps the framework's error.
    auto s = vertexFragment();
    // The argument is a mask with one bit per serialisation kind, so this makes the vertex
    // description fail and leaves the others working.
    s->setFailingSerializations(1u << KLNRenderPipelineDescriptor::KLNSerializedVertex);
    const Created failed = create(s.get());
    EXPECT_FALSE(failed.pipeline);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->localizedDescription(), "Failed to serialize pipeline stage 0");
}

// Service statuses 1, 2 and 3 become codes 2, 3 and 4, and status 7 becomes 5. The service's
// message is passed on as it is.
TEST_F(RenderPipelineTest, CompileStatusesMapToErrorCodes)
{
    struct Case { int64_t status; int64_t code; };
    for (const Case c : {Case{1, 2}, {2, 3}, {3, 4}, {7, 5}}) {
        // The fault meets the first function compile after it is injected. The fragment stage
        // compiles first, so that is the stage that fails, and the vertex compile must then not be
        // requested at all.
        service->injectFault(TKCCompileFault{.error = c.status, .message = "fragment failed"});
        const auto d = vertexFragment();
        const Created made = create(d.get());
        EXPECT_FALSE(made.pipeline);
        ASSERT_TRUE(made.error) << c.status;
        EXPECT_EQ(made.error->code(), c.code) << c.status;
        EXPECT_EQ(made.error->localizedDescription(), "fragment failed");
        EXPECT_EQ(compiledFunctions(), std::vector<std::string>{"frag"}) << "no later stage after a failure";
        // The service is shared by the four rows; without this the next row would still see this
        // row's "frag" request.
        service->clearReceivedRequests();
    }
}

// A reflection object needs two things at once, a non-zero option word and an out-pointer. The
// three creations on one descriptor take away the first, then neither, then the second condition
// in turn: pointer missing, both present, options zero.
TEST_F(RenderPipelineTest, ReflectionOnlyWhenAsked)
{
    const auto d = vertexFragment();
    // Options ask for statistics, but without an out-pointer nothing is built.
    const Created plain = create(d.get(), Tarn::kOptionPerformanceStatistics);
    ASSERT_TRUE(plain.pipeline);
    EXPECT_FALSE(plain.reflection);
    const Created reflected = create(d.get(), Tarn::kOptionPerformanceStatistics, true);
    ASSERT_TRUE(reflected.pipeline);
    auto* r = dynamic_cast<KLNRenderPipelineReflection*>(reflected.reflection.get());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->form(), KLNRenderPipelineReflection::Form::VertexFragment);
    // The reflection carries the caller's options with the two lowest bits added.
    EXPECT_EQ(r->options(), Tarn::kOptionPerformanceStatistics | 3);
    ASSERT_TRUE(r->performanceStatistics());
    EXPECT_TRUE(r->performanceStatistics()->objectForKey(KLNPipelinePerformanceKeyVertexShader));
    EXPECT_TRUE(r->performanceStatistics()->objectForKey(KLNPipelinePerformanceKeyFragmentShader));
    // Option word 0: no reflection object even when one is asked for.
    const Created none = create(d.get(), 0, true);
    ASSERT_TRUE(none.pipeline);
    EXPECT_FALSE(none.reflection);
}

TEST_F(RenderPipelineTest, AsynchronousCallReturnsNil)
{
    const auto d = vertexFragment();
    CallCounter done;
    Ref<KLNObject> delivered;
    // Passing a completion is what selects the asynchronous road: the return value is then null
    // even for a success, and the pipeline arrives in the callback.
    const Ref<KLNObject> result = factory.createRenderPipeline_impl(
        d.get(), device.get(), nullptr, 0, nullptr, nullptr, nullptr, nullptr,
        [&](KLNObject* p, KLNObject*, KLNError* e) {
            EXPECT_FALSE(e);
            // The callback gets a bare pointer, so the test takes a reference of its own to look
            // at the object after the callback has returned.
            delivered = Ref<KLNObject>(p);
            done.hit();
        });
    EXPECT_FALSE(result);
    // Orders the read of `delivered` after the callback's write.
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_TRUE(delivered);
}

// The caller may change or release its descriptor as soon as the call returns. Both descriptor
// types are tried, because each has its own copy.
TEST_F(RenderPipelineTest, AsynchronousCallWorksOnACopyOfTheDescriptor)
{
    struct Case {
        const char* name;
        bool mesh;
    };
    for (const Case& c : {Case{"vertex", false}, Case{"mesh", true}}) {
        // The answer waits 50 ms, so the caller's changes land before construction reads the descriptor.
        service->injectFault(TKCCompileFault{.asyncDelayNs = 50'000'000});
        CallCounter done;
        Ref<KLNObject> delivered;
        const auto completion = [&](KLNObject* p, KLNObject*, KLNError* e) {
            // The text after << is evaluated only when the expectation fails, and then `e` is not
            // null, so reading its description is sound here.
            EXPECT_FALSE(e) << c.name << ": " << e->localizedDescription();
            delivered = Ref<KLNObject>(p);
            done.hit();
        };
        // Generic over the descriptor type, so that the classic and the mesh branch run exactly
        // the same changes.
        const auto run = [&](auto& d) {
            d->setSampleMask(0x5);
            d->setRasterSampleCount(4);
            EXPECT_FALSE(factory.createRenderPipeline_impl(d.get(), device.get(), nullptr, 0, nullptr, nullptr, nullptr,
                                                           nullptr, completion));
            // Each value set before the call is replaced after it: mask 0x5 by 0xA, sample count 4
            // by 2 and the fragment function by null. The checks after the wait expect the earlier
            // values, so a pipeline built from the caller's object would fail all three.
            d->setSampleMask(0xA);
            d->setRasterSampleCount(2);
            d->setFragmentFunction(nullptr);
            // The road serialised its own copy, not the caller's descriptor.
            EXPECT_EQ(d->lastSerializationFlags(KLNRenderPipelineDescriptor::KLNSerializedFragment), 0u) << c.name;
        };
        // The descriptor is local to its branch, so the caller's reference is gone before the wait
        // below begins. The functions stay alive in the fixture.
        if (c.mesh) {
            auto d = makeRef<KLNMeshRenderPipelineDescriptor>();
            d->setMeshFunction(function("mesh", KLNFunctionTypeMesh));
            d->setFragmentFunction(function("frag", KLNFunctionTypeFragment));
            run(d);
        } else {
            auto d = vertexFragment();
            run(d);
        }
        ASSERT_TRUE(done.waitFor(1)) << c.name;
        ASSERT_TRUE(delivered) << c.name;
        RenderPipeline& rp = core(delivered.get());
        EXPECT_EQ(rp.sample_mask, 0x5u) << c.name;
        EXPECT_EQ(rp.sample_count, 4u) << c.name;
        EXPECT_TRUE(rp.fragment_variant) << c.name;
    }
}

// Copies first, then changes the source, then reads the copy. The nested attachment and buffer
// objects are changed too, because a copy that shared them would pass on the plain fields and fail
// only there.
TEST(RenderPipelineDescriptorCopy, CopiesDoNotFollowTheSource)
{
    auto d = makeRef<KLNRenderPipelineDescriptor>();
    auto vertex = makeRef<KLNFunction>();
    d->setVertexFunction(vertex);
    d->setMaxVertexCallStackDepth(6);
    d->setMaxObjectCallStackDepth(5);
    d->setSampleMask(0x3);
    d->setLabel("first");
    d->setMaxPipelineChildren({8, 2, 1});
    d->colorAttachments()->objectAtIndexedSubscript(2)->setPixelFormat(70);
    d->colorAttachments()->objectAtIndexedSubscript(2)->setWriteMask(KLNColorWriteMaskRed);
    d->vertexBuffers()->objectAtIndexedSubscript(1)->setMutability(KLNMutabilityImmutable);
    d->fragmentBuffers()->objectAtIndexedSubscript(3)->setMutability(KLNMutabilityMutable);
    const Ref<KLNRenderPipelineDescriptor> c = d->copy();
    // Taken from the copy before the source changes; it packs pixel format, write mask and blend
    // state into one word that is checked below.
    const uint64_t word = c->colorAttachments()->objectAtIndexedSubscript(2)->descriptorPrivateWord();

    d->setMaxVertexCallStackDepth(1);
    d->setMaxObjectCallStackDepth(1);
    d->setSampleMask(0xFF);
    d->setLabel("second");
    d->setMaxPipelineChildren({1, 1, 1});
    d->colorAttachments()->objectAtIndexedSubscript(2)->setPixelFormat(80);
    d->vertexBuffers()->objectAtIndexedSubscript(1)->setMutability(KLNMutabilityMutable);
    d->fragmentBuffers()->objectAtIndexedSubscript(3)->setMutability(KLNMutabilityImmutable);
    // Dropping the function from the source must leave the copy's reference in place.
    d->setVertexFunction(nullptr);

    EXPECT_EQ(c->vertexFunction(), vertex);
    EXPECT_EQ(c->maxVertexCallStackDepth(), 6u);
    EXPECT_EQ(c->maxObjectCallStackDepth(), 5u);
    EXPECT_EQ(c->sampleMask(), 0x3u);
    EXPECT_EQ(c->label(), "first");
    EXPECT_EQ(c->maxPipelineChildren().width, 8u);
    EXPECT_EQ(c->maxPipelineChildren().height, 2u);
    // Pixel format 70 in bits 42-63, write mask red (8) in bits 32-35, the default blend word below.
    EXPECT_EQ(word, (70ull << 42) | (8ull << 32) | (1ull << 8) | (1ull << 13));
    EXPECT_EQ(c->colorAttachments()->objectAtIndexedSubscript(2)->pixelFormat(), 70u);
    EXPECT_EQ(c->vertexBuffers()->objectAtIndexedSubscript(1)->mutability(), KLNMutabilityImmutable);
    EXPECT_EQ(c->fragmentBuffers()->objectAtIndexedSubscript(3)->mutability(), KLNMutabilityMutable);
    // Entries never written stay absent in the copy.
    EXPECT_FALSE(std::as_const(*c->colorAttachments()).objectAtIndexedSubscript(0));

    // The mesh descriptor has fields and a buffer list that the classic one is not asked about
    // here, so its copy is tested separately.
    auto m = makeRef<KLNMeshRenderPipelineDescriptor>();
    m->setPayloadMemoryLength(64);
    m->setMaxMeshCallStackDepth(4);
    m->meshBuffers()->objectAtIndexedSubscript(0)->setMutability(KLNMutabilityImmutable);
    const Ref<KLNMeshRenderPipelineDescriptor> mc = m->copy();
    m->setPayloadMemoryLength(128);
    m->setMaxMeshCallStackDepth(1);
    m->meshBuffers()->objectAtIndexedSubscript(0)->setMutability(KLNMutabilityMutable);
    EXPECT_EQ(mc->payloadMemoryLength(), 64u);
    EXPECT_EQ(mc->maxMeshCallStackDepth(), 4u);
    EXPECT_EQ(mc->meshBuffers()->objectAtIndexedSubscript(0)->mutability(), KLNMutabilityImmutable);
}

TEST_F(RenderPipelineTest, ConcurrentCreationsMergePayloadsUnderTheLock)
{
    // Three descriptors sharing one vertex and one fragment function, created at once.
    std::vector<Ref<KLNRenderPipelineDescriptor>> descriptors{vertexFragment()};
    for (int t = 1; t < 3; ++t) {
        auto d = makeRef<KLNRenderPipelineDescriptor>();
        // The threads have a descriptor each but share the two function objects, and with them the
        // program holders that hang on the functions. That shared part is what the creations
        // compete for.
        d->setVertexFunction(descriptors[0]->vertexFunction());
        d->setFragmentFunction(descriptors[0]->fragmentFunction());
        descriptors.push_back(d);
    }
    std::vector<std::thread> threads;
    std::atomic<int> made{0};
    // `t` is captured by value, since the loop variable changes while the threads start; the rest
    // is shared by reference and outlives them thanks to the joins.
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            const auto& d = descriptors[t];
            d->setSupportIndirectCommandBuffers(true);
            // The null completion keeps the call synchronous, so a non-null result already means a
            // finished pipeline. The threads just count successes, and the expectation is made
            // after the joins.
            if (factory.createRenderPipeline_impl(d.get(), device.get(), nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr))
                ++made;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(made.load(), 3);
}

TEST_F(RenderPipelineTest, BinaryFunctionWithoutLibraryFailsThePipeline)
{
    const auto d = vertexFragment();
    auto linked = makeRef<KLNLinkedFunctions>();
    // "bin" is a bare function object with nothing prepared on it. Compare "isect" in
    // MeshStageIntersectionSetsTakeTheMeshCallStackDepth, which gets its function set before the
    // pipeline links it.
    linked->setBinaryFunctions({function("bin", KLNFunctionTypeVisible)});
    d->setFragmentLinkedFunctions(linked);
    const Created made = create(d.get());
    EXPECT_FALSE(made.pipeline);
    ASSERT_TRUE(made.error);
    EXPECT_EQ(made.error->code(), 2);
    // The same general text as for a refused pipeline object: this failure has no message of its
    // own to pass on.
    EXPECT_EQ(made.error->localizedDescription(), "Internal error during render pipeline creation");
}

TEST_F(RenderPipelineTest, PipelineWithoutFragmentStage)
{
    auto d = makeRef<KLNRenderPipelineDescriptor>();
    d->setVertexFunction(function("vert", KLNFunctionTypeVertex));
    // With rasterization off and no fragment function, the vertex stage must be the only one
    // compiled and the raster words must take their no-fragment values.
    d->setRasterizationEnabled(false);
    const Created made = create(d.get());
    ASSERT_TRUE(made.pipeline) << (made.error ? made.error->localizedDescription() : "");
    RenderPipeline& rp = core(made.pipeline.get());
    EXPECT_FALSE(rp.fragment_variant);
    EXPECT_EQ(compiledFunctions(), std::vector<std::string>{"vert"});
    // No fragment stage: word 1 = (0x200 AND 0x199FFFFF) OR bit 21; words 2 and 3 = 0x07200000 OR 0x00C00000;
    // word 4 clear; word 7 = 0x80 with the rasterizer discard bit (17).
    EXPECT_EQ(rp.rasterStateWords,
              (std::array<uint32_t, 8>{0x02000062, 0x00200200, 0x07E00000, 0x07E00000, 0, 0x00840002, 0, 0x00020080}));
    // Power-of-two partitioning with a plain vertex variant (mode value 0).
    EXPECT_EQ(rp.tess_resource_type, 6u);
}

// populateRenderPipelineDescriptorInfo gathers functions, serialised descriptions, library lists
// and program pointers before a pipeline is built. The parts below go through which of these are
// present for each mix of functions.
TEST_F(RenderPipelineTest, SummaryOfClassicAndMeshDescriptors)
{
    using Info = UserCommonShaderFactory::RenderPipelineDescriptorInfo;
    // No fragment function: no fragment program or description, but a (possibly empty) library list.
    auto vertexOnly = makeRef<KLNRenderPipelineDescriptor>();
    vertexOnly->setVertexFunction(function("vert", KLNFunctionTypeVertex));
    Info a;
    Ref<KLNError> error;
    ASSERT_TRUE(factory.populateRenderPipelineDescriptorInfo(a, *vertexOnly, 0, device.get(), &error));
    EXPECT_FALSE(a.fragmentFunction);
    EXPECT_FALSE(a.fragmentProgram);
    EXPECT_FALSE(a.serializedFragmentData);
    EXPECT_TRUE(a.fragmentLibraries);
    EXPECT_TRUE(a.serializedVertexData);
    EXPECT_TRUE(a.vertexProgram);

    // A second descriptor sharing the vertex function ends with the same holder.
    auto sharing = makeRef<KLNRenderPipelineDescriptor>();
    sharing->setVertexFunction(vertexOnly->vertexFunction());
    Info b;
    ASSERT_TRUE(factory.populateRenderPipelineDescriptorInfo(b, *sharing, 0, device.get(), &error));
    // Equal pointers mean that the second call found the holder on the shared function and used it
    // instead of replacing it.
    EXPECT_EQ(a.vertexProgram, b.vertexProgram);

    // A mesh function wins over a vertex function: mesh and object descriptions, no vertex description,
    // vertex libraries still loaded, no vertex holder.
    auto both = makeRef<KLNRenderPipelineDescriptor>();
    // A function of its own, so that its vendor-private object is still unset and the check below
    // can tell whether the summary touched it.
    both->setVertexFunction(function("vert2", KLNFunctionTypeVertex));
    both->setMeshFunction(function("mesh", KLNFunctionTypeMesh));
    Info c;
    // Options 5 instead of 0, to run the mesh road with a different option word.
    ASSERT_TRUE(factory.populateRenderPipelineDescriptorInfo(c, *both, 5, device.get(), &error));
    EXPECT_TRUE(c.serializedMeshData);
    EXPECT_TRUE(c.serializedObjectData);
    EXPECT_FALSE(c.serializedVertexData);
    EXPECT_TRUE(c.vertexLibraries);
    EXPECT_TRUE(c.meshLibraries);
    EXPECT_TRUE(c.objectLibraries);
    EXPECT_FALSE(c.vertexProgram);
    EXPECT_TRUE(c.meshProgram);
    // No object function was set, so there is an object description and an object library list but
    // no object program.
    EXPECT_FALSE(c.objectProgram);
    EXPECT_FALSE(both->vertexFunction()->vendorPrivate());

    // A fragment function whose holder exists with an empty fragment slot keeps that holder.
    auto fragment = function("frag", KLNFunctionTypeFragment);
    // A holder that exists but has no fragment part yet. The summary has to fill the empty slot in
    // place, since replacing the holder would lose whatever else it carries.
    auto holder = makeRef<TarnSorrelFamilyComputeOrFragmentOrTileProgram>();
    fragment->setVendorPrivate(Ref<KLNObject>(holder.get()));
    auto withFragment = makeRef<KLNRenderPipelineDescriptor>();
    withFragment->setVertexFunction(vertexOnly->vertexFunction());
    withFragment->setFragmentFunction(fragment);
    Info d;
    ASSERT_TRUE(factory.populateRenderPipelineDescriptorInfo(d, *withFragment, 0, device.get(), &error));
    EXPECT_EQ(fragment->vendorPrivate().get(), holder.get());
    ASSERT_TRUE(holder->_frag);
    // The summary stores a plain pointer into the holder's fragment part, so it is valid only as
    // long as the function keeps that holder.
    EXPECT_EQ(d.fragmentProgram, &holder->_frag->_impl);

    // A mesh descriptor without a mesh function fails without an error object.
    auto noMesh = makeRef<KLNMeshRenderPipelineDescriptor>();
    Info e;
    Ref<KLNError> none;
    // A false result with no error set: a caller of this method cannot rely on the error object
    // being there after a failure.
    EXPECT_FALSE(factory.populateRenderPipelineDescriptorInfo(e, *noMesh, 0, device.get(), &none));
    EXPECT_FALSE(none);
}

TEST_F(RenderPipelineTest, EachStageLoadsItsOwnPreloadedLibraries)
{
    using Info = UserCommonShaderFactory::RenderPipelineDescriptorInfo;
    using Libraries = std::vector<Ref<KLNDynamicLibrary>>;
    // Every call makes a new object, so several libraries can have the install name "shared" and
    // still be told apart by identity, which is what the comparisons below do.
    auto library = [](const std::string& name) {
        auto l = makeRef<KLNDynamicLibrary>();
        l->setInstallName(name);
        return l;
    };
    // Every function imports "shared" and "own"; each stage preloads its own "shared", so its list starts
    // with that stage's object and then holds the function's "own".
    const auto own = library("own");
    // The function imports a "shared" object of its own making, distinct from all the preloaded
    // ones. Finding a stage's preloaded object in the result therefore proves that the import was
    // replaced.
    const auto importing = [&](const std::string& name, KLNFunctionType type) {
        auto f = function(name, type);
        f->setImportedDynamicLibraries({library("shared"), own});
        return f;
    };
    const auto fragmentShared = library("shared"), vertexShared = library("shared"), meshShared = library("shared"),
               objectShared = library("shared");

    auto classic = makeRef<KLNRenderPipelineDescriptor>();
    classic->setVertexFunction(importing("vert", KLNFunctionTypeVertex));
    classic->setFragmentFunction(importing("frag", KLNFunctionTypeFragment));
    // "unused" matches no import and must not turn up in the result: a preloaded library counts
    // only where a function imports that install name.
    classic->setFragmentPreloadedLibraries({library("unused"), fragmentShared});
    classic->setVertexPreloadedLibraries({vertexShared});
    // A classic pipeline has no mesh stage, so this object must not leak into the fragment or
    // vertex list.
    classic->setMeshPreloadedLibraries({meshShared});
    Info a;
    Ref<KLNError> error;
    ASSERT_TRUE(factory.populateRenderPipelineDescriptorInfo(a, *classic, 0, device.get(), &error));
    ASSERT_TRUE(a.fragmentLibraries && a.vertexLibraries);
    // The order follows the function's imports, "shared" and then "own", not the order of the
    // preloaded list.
    EXPECT_EQ(*a.fragmentLibraries, (Libraries{fragmentShared, own}));
    EXPECT_EQ(*a.vertexLibraries, (Libraries{vertexShared, own}));

    auto mesh = makeRef<KLNMeshRenderPipelineDescriptor>();
    mesh->setMeshFunction(importing("mesh", KLNFunctionTypeMesh));
    mesh->setObjectFunction(importing("object", KLNFunctionTypeObject));
    // The fragment function already used for the classic descriptor, but this time without
    // preloaded libraries on the descriptor.
    mesh->setFragmentFunction(classic->fragmentFunction());
    mesh->setMeshPreloadedLibraries({meshShared});
    mesh->setObjectPreloadedLibraries({objectShared});
    Info b;
    ASSERT_TRUE(factory.populateRenderPipelineDescriptorInfo(b, *mesh, 0, device.get(), &error));
    ASSERT_TRUE(b.fragmentLibraries && b.meshLibraries && b.objectLibraries);
    EXPECT_EQ(*b.meshLibraries, (Libraries{meshShared, own}));
    EXPECT_EQ(*b.objectLibraries, (Libraries{objectShared, own}));
    // Without preloaded libraries the fragment stage keeps the function's own imports.
    ASSERT_EQ(b.fragmentLibraries->size(), 2u);
    EXPECT_EQ((*b.fragmentLibraries)[0]->installName(), "shared");
    // The replacement made for the classic descriptor was not written back to the function: the
    // same function now gives its own "shared" again.
    EXPECT_NE((*b.fragmentLibraries)[0], fragmentShared);
}

TEST_F(RenderPipelineTest, MeshStageIntersectionSetsTakeTheMeshCallStackDepth)
{
    TKCCannedProgram intersection;
    intersection.code.assign(16, 0);
    intersection.intersection = TKCTableFields{};
    registerProgram(TKCStreamTokenUserIntersectionProgram, intersection);
    const auto isect = function("isect", KLNFunctionTypeIntersection);
    // The function set is created on "isect" before the pipeline links it. The test goes on only
    // if the call returns nothing.
    ASSERT_FALSE(factory.createIntersectionFnSet(makeRef<KLNFunctionDescriptor>().get(), isect.get(), device.get(),
                                                 nullptr, nullptr, nullptr, nullptr));
    auto linked = makeRef<KLNLinkedFunctions>();
    linked->setBinaryFunctions({isect});
    auto d = makeRef<KLNMeshRenderPipelineDescriptor>();
    d->setMeshFunction(function("mesh", KLNFunctionTypeMesh));
    d->setMeshLinkedFunctions(linked);
    // Two different depths, 7 for mesh and 3 for object, so that taking the wrong stage's figure
    // would show in the result.
    d->setMaxMeshCallStackDepth(7);
    d->setMaxObjectCallStackDepth(3);
    const Created made = create(d.get());
    ASSERT_TRUE(made.pipeline) << (made.error ? made.error->localizedDescription() : "");
    const auto& sets = core(made.pipeline.get()).intersection_pipeline_sets[RenderPipeline::kMeshStage];
    ASSERT_EQ(sets.size(), 1u);
    ASSERT_TRUE(sets[0]);
    ASSERT_FALSE(sets[0]->pipelines.empty());
    EXPECT_EQ(sets[0]->pipelines[0].runtimeState.max_call_stack_depth, 7u);
}

TEST_F(RenderPipelineTest, MeshReflectionAndConstantSamplers)
{
    // A mesh pipeline takes its constant samplers from the fragment variant.
    TKCTableFields fragmentFields;
    // The tables hold 64-bit values as pairs of 32-bit words, low word first. {5, 0} is thus one
    // identifier, 5, and the four sampler words {0x11, 0, 0x22, 0} are one descriptor, (0x11,
    // 0x22).
    fragmentFields.u32Vectors[F::kConstantSamplerIds] = {5, 0};
    fragmentFields.u32Vectors[F::kConstantSamplerWords] = {0x11, 0, 0x22, 0};
    // Replaces the empty fragment program from SetUp, so it has to come before the creation.
    registerProgram(kFragmentToken, fragmentFields);
    auto d = makeRef<KLNMeshRenderPipelineDescriptor>();
    d->setMeshFunction(function("mesh", KLNFunctionTypeMesh));
    d->setFragmentFunction(function("frag", KLNFunctionTypeFragment));
    // Needs both the option and the request for a reflection object, as the samplers are delivered
    // on the reflection.
    const Created made = create(d.get(), Tarn::kOptionConstantSamplers, true);
    ASSERT_TRUE(made.pipeline) << (made.error ? made.error->localizedDescription() : "");
    auto* r = dynamic_cast<KLNRenderPipelineReflection*>(made.reflection.get());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->form(), KLNRenderPipelineReflection::Form::ObjectMeshFragment);
    EXPECT_TRUE(r->meshData());
    EXPECT_FALSE(r->objectData()) << "the passthrough object stage has no function";
    ASSERT_EQ(r->constantSamplerDescriptors().size(), 1u);
    EXPECT_EQ(r->constantSamplerDescriptors()[0], (std::array<uint64_t, 2>{0x11, 0x22}));
    EXPECT_EQ(r->constantSamplerUniqueIdentifiers()[0].unsignedLongLongValue(), 5u);
    auto& pipeline = dynamic_cast<TarnSorrelFamilyRenderPipeline&>(*made.pipeline);
    EXPECT_TRUE(pipeline.meshReflectionData());
    EXPECT_TRUE(pipeline.fragmentReflectionData());
    EXPECT_FALSE(pipeline.vertexReflectionData());
}

// The reflection properties are atomic: a reader on one thread keeps a reference of its own to what it
// read while another thread replaces the data (run under the thread sanitizer too).
TEST_F(RenderPipelineTest, ReflectionPropertiesReadWhileReplaced)
{
    auto d = makeRef<KLNRenderPipelineDescriptor>();
    d->setVertexFunction(function("vert", KLNFunctionTypeVertex));
    const Created made = create(d.get());
    ASSERT_TRUE(made.pipeline);
    auto& pipeline = dynamic_cast<TarnSorrelFamilyRenderPipeline&>(*made.pipeline);
    // Many rounds, to give the reader and the writer a chance to overlap. Nothing is expected of
    // the reader's total; what counts is that the reads are sound.
    constexpr int kRounds = 2000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < kRounds; ++i) {
            const uint8_t bytes[2] = {1, 2};
            // The length alternates between 1 and 2 bytes. The last round is i = 1999, which is
            // odd, so the data left at the end has 2 bytes.
            pipeline.setFragmentReflectionData(KLNData::dataWithBytes(bytes, 1 + i % 2).get());
            pipeline.setReflection(KLNData::dataWithBytes(bytes, 2).get());
        }
        done = true;
    });
    size_t seen = 0;
    while (!done) {
        // The reference returned is held in a local for the whole statement, so the object stays
        // alive even if the writer replaces the property in between.
        if (const Ref<KLNData> data = pipeline.fragmentReflectionData()) seen += data->length();
        if (const Ref<KLNObject> reflection = pipeline.reflection()) seen += reflection ? 1 : 0;
    }
    // After the join no writer is left, and the final values can be checked without a race.
    writer.join();
    ASSERT_TRUE(pipeline.fragmentReflectionData());
    EXPECT_EQ(pipeline.fragmentReflectionData()->length(), 2u);
    (void)seen;
}

TEST_F(RenderPipelineTest, VertexSamplerReplacesFragmentSamplerWithTheSameIdentifier)
{
    TKCTableFields fragmentFields, vertexFields;
    // Two identifiers, 5 and 6, with four 32-bit words each: (0x11, 0x22) for 5 and (0x66, 0x67)
    // for 6. The vertex stage brings its own descriptor for 5.
    fragmentFields.u32Vectors[F::kConstantSamplerIds] = {5, 0, 6, 0};
    fragmentFields.u32Vectors[F::kConstantSamplerWords] = {0x11, 0, 0x22, 0, 0x66, 0, 0x67, 0};
    vertexFields.u32Vectors[F::kConstantSamplerIds] = {5, 0};
    vertexFields.u32Vectors[F::kConstantSamplerWords] = {0x55, 0, 0x56, 0};
    registerProgram(kFragmentToken, fragmentFields);
    registerProgram(TKCStreamTokenVertexProgram, vertexFields);
    const auto d = vertexFragment();
    const Created made = create(d.get(), Tarn::kOptionConstantSamplers, true);
    ASSERT_TRUE(made.pipeline);
    auto* r = dynamic_cast<KLNRenderPipelineReflection*>(made.reflection.get());
    ASSERT_TRUE(r);
    // Two entries and not three: identifier 5 keeps its first place but now has the vertex stage's
    // words, and 6 is left as the fragment stage gave it.
    ASSERT_EQ(r->constantSamplerDescriptors().size(), 2u);
    EXPECT_EQ(r->constantSamplerDescriptors()[0], (std::array<uint64_t, 2>{0x55, 0x56}));
    EXPECT_EQ(r->constantSamplerDescriptors()[1], (std::array<uint64_t, 2>{0x66, 0x67}));
}

TEST_F(RenderPipelineTest, DebugInstrumentationDataPerStage)
{
    // The replies carry instrumentation data; the stages without a variant get none, and without the
    // option nothing is attached.
    for (int i = 0; i < 4; ++i) service->injectFault(TKCCompileFault{.debugInstrumentation = true});
    const auto d = vertexFragment();
    const Created made = create(d.get(), Tarn::kOptionDebugInstrumentationData);
    ASSERT_TRUE(made.pipeline);
    auto& pipeline = dynamic_cast<TarnSorrelFamilyRenderPipeline&>(*made.pipeline);
    ASSERT_TRUE(pipeline.fragmentDebugInstrumentationData());
    EXPECT_TRUE(pipeline.fragmentDebugInstrumentationData()->data());
    ASSERT_TRUE(pipeline.vertexDebugInstrumentationData());
    EXPECT_FALSE(pipeline.meshDebugInstrumentationData());
    EXPECT_FALSE(pipeline.objectDebugInstrumentationData());
    // The same descriptor and functions again, with a different option. Whatever the earlier
    // creation left on the functions must not bring instrumentation data into this pipeline.
    const Created plain = create(d.get(), Tarn::kOptionPerformanceStatistics);
    ASSERT_TRUE(plain.pipeline);
    EXPECT_FALSE(dynamic_cast<TarnSorrelFamilyRenderPipeline&>(*plain.pipeline).fragmentDebugInstrumentationData());
}

// The archive road sends the same compiles in the same stage order as a creation, but marks each
// one synchronous and gives it the archive as destination.
TEST_F(RenderPipelineTest, ArchiveRoadCompilesIntoTheArchiveAndBuildsNothing)
{
    auto archive = makeRef<KLNBinaryArchive>();
    const auto d = vertexFragment();
    Ref<KLNError> error;
    EXPECT_TRUE(factory.addRenderPipelineFunctionsToArchive(d.get(), device.get(), 0, archive.get(), &error));
    EXPECT_FALSE(error);
    EXPECT_EQ(compiledFunctions(), (std::vector<std::string>{"frag", "vert"}));
    for (const auto& r : service->receivedRequests())
        if (r.kind == RequestKind::Function) {
            EXPECT_TRUE(r.sync);
            EXPECT_EQ(r.request->destinationBinaryArchive().get(), archive.get());
        }
    // A failed stage makes the add fail with the mapped error.
    service->clearReceivedRequests();
    // Meets the fragment compile, the first of the new descriptor's stages. Status 2 becomes code
    // 3, by the same mapping as for a creation.
    service->injectFault(TKCCompileFault{.error = 2, .message = "no"});
    const auto e = vertexFragment();
    EXPECT_FALSE(factory.addRenderPipelineFunctionsToArchive(e.get(), device.get(), 0, archive.get(), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 3);
}

// The fragment variant's varying table: one 4-component varying "color" at output location 4 (slot
// 1 + 2), entry 0x1031F. A vertex variant that asks for the patch puts "color" at 10: the pipeline's copy
// reads slot 5 + 1 (entry 0x1061F) and its buffer becomes a fragment resource.
class FragmentVaryingTableTest : public RenderPipelineTest {
protected:
    // Registers both stages over the programs from SetUp, so it must run before create(). The
    // vertex side places "color" at 10 in either case; `patch` decides only whether the output
    // summary is there.
    void registerStages(bool patch)
    {
        TKCCannedProgram fragment{.code = std::vector<uint8_t>(64, 0xA5)};
        TKCFragmentTables tables;
        tables.shaderInfo->fields.tableVectors[TKCMetadata::FragmentShaderInfo::kRecords] = {
            {.i8 = {{TKCMetadata::FragmentIteration::kKind, 1}},
             .u32 = {{TKCMetadata::FragmentIteration::kComponents, 4}, {TKCMetadata::FragmentIteration::kLocation, 1}}}};
        tables.fragmentLoad->fields.u32Vectors[TKCMetadata::FragmentLoad::kOutputOrder] = {0};
        // Six empty outputs come first, so that "color" is the seventh, at index 6, which is where
        // the named ones begin.
        std::vector<TKCTableFields> outputs(6);
        outputs.push_back({.u32 = {{TKCMetadata::VertexOutput::kSecond, 4}}, .strings = {{TKCMetadata::VertexOutput::kName, "color"}}});
        tables.fragmentLoad->fields.tableVectors[TKCMetadata::FragmentLoad::kOutputs] = outputs;
        fragment.fragmentTables = tables;
        registerProgram(kFragmentToken, fragment);
        TKCCannedProgram vertex{.code = std::vector<uint8_t>(64, 0xA5)};
        // The named outputs start with the seventh; a non-zero output summary asks for the patch.
        std::vector<TKCTableFields> vertexOutputs(6);
        vertexOutputs.push_back(
            {.u32 = {{TKCMetadata::VertexOutput::kSecond, 10}}, .strings = {{TKCMetadata::VertexOutput::kName, "color"}}});
        vertex.vertexOutputs = vertexOutputs;
        if (patch) vertex.stageTables[TKCMetadata::Stage::kOutputSummary] = TKCTableFields{.u8 = {{0, 1}}};
        registerProgram(TKCStreamTokenVertexProgram, vertex);
    }
    // A set takes 8 bytes and the entry is its second 32-bit word, so set 2 is read at byte 20. In
    // the entry, bits 8 to 11 hold the slot: 3 in 0x1031F and 6 in 0x1061F.
    static uint32_t entry(const Tarn::ProgramVaryingTable& t, size_t set)
    {
        uint32_t w;
        std::memcpy(&w, static_cast<const uint8_t*>(t.buffer.allocation.cpuAddress) + 8 * set + 4, 4);
        return w;
    }
};

TEST_F(FragmentVaryingTableTest, ThePipelinePatchesItsOwnCopy)
{
    registerStages(true);
    // The temporary descriptor lives until the end of the full expression, which covers the
    // synchronous creation.
    const Created made = create(vertexFragment().get());
    ASSERT_TRUE(made.pipeline) << (made.error ? made.error->localizedDescription() : "");
    const RenderPipeline& rp = core(made.pipeline.get());
    ASSERT_TRUE(rp.fragment_variant && rp.fragment_variant->esl_state->varyingTable);
    // The variant's own table has to keep its entries, because patching it in place would change
    // what another pipeline bound to the same variant reads.
    const Tarn::ProgramVaryingTable& own = *rp.fragment_variant->esl_state->varyingTable;
    ASSERT_TRUE(rp.program_varying_table);
    const Tarn::ProgramVaryingTable& copy = *rp.program_varying_table;
    for (size_t set = 0; set < 3; ++set) {
        EXPECT_EQ(entry(own, set), 0x1031Fu) << set;
        EXPECT_EQ(entry(copy, set), 0x1061Fu) << set;
    }
    // The copy's buffer is resident for the fragment stage: its allocation's entry (a heap chunk the
    // stages' own blocks may share) has the fragment bit.
    const uint64_t identity = Tarn::RenderPipelineResource::of(copy.resource()).resourceId;
    // Starts at a value that is no valid index, so that a search without a match fails the
    // assertion below instead of testing a wrong bit.
    uint32_t found = Tarn::RenderPipeline::kMaxResources;
    for (uint32_t i = 0; i < rp.resource_count; ++i)
        if (rp.resource_info[i].resourceId == identity) found = i;
    ASSERT_LT(found, rp.resource_count);
    EXPECT_TRUE((rp.fragmentResidencyMask >> found) & 1);
}

// The two stages still disagree about the place of "color", 4 against 10, so it is the missing
// summary that prevents the copy and not matching locations.
TEST_F(FragmentVaryingTableTest, NoCopyWithoutThePatchMark)
{
    registerStages(false);
    const Created made = create(vertexFragment().get());
    ASSERT_TRUE(made.pipeline);
    EXPECT_FALSE(core(made.pipeline.get()).program_varying_table);
}

// Calls attachFragmentVaryingTable again on a finished pipeline whose resource list has been
// filled by hand, to reach the limit of 26 entries exactly.
TEST_F(FragmentVaryingTableTest, AFullResourceListRefusesTheCopy)
{
    registerStages(true);
    const Created made = create(vertexFragment().get());
    ASSERT_TRUE(made.pipeline);
    RenderPipeline& rp = core(made.pipeline.get());
    struct Case {
        uint32_t records;
        bool attached;
        uint32_t count;
    };
    // With 26 records there is no room left, and the call must refuse and change nothing. With 25
    // the copy takes index 25 and the count becomes 26.
    for (const Case c : {Case{26, false, 26}, {25, true, 26}}) {
        // Removes the copy that the creation, or the row before, attached, and clears the
        // residency mask, so that what is seen afterwards comes from this call.
        rp.program_varying_table.reset();
        rp.fragmentResidencyMask = 0;
        rp.resource_count = c.records;
        // Identifiers with high bits set never match an allocation's (56-bit) identifier.
        for (uint32_t i = 0; i < c.records; ++i) rp.resource_info[i] = {nullptr, 64, 0xFF00000000000000ull + i};
        EXPECT_EQ(rp.attachFragmentVaryingTable(), c.attached) << c.records;
        EXPECT_EQ(rp.program_varying_table != nullptr, c.attached) << c.records;
        EXPECT_EQ(rp.resource_count, c.count) << c.records;
        // The new record sits at index 25, so exactly bit 25 is set; after a refusal the mask
        // stays 0.
        EXPECT_EQ(rp.fragmentResidencyMask, c.attached ? 1u << 25 : 0u) << c.records;
    }
}

}  // namespace
}  // namespace TarnTest
