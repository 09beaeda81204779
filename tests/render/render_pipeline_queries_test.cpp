// What a render pipeline object answers from its core pipeline: its identifier, its allocated bytes, its
// function handles and reflection by stage, imageblock lengths, debug data and pipeline binaries; the
// function tables it makes; what its initialisers keep.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "compiler/tarn_binary_function.h"
#include "device/tarn_function_handle.h"
#include "platform/gantry/function_table.h"
#include "platform/kiln/function.h"
#include "platform/kiln/tile_render_pipeline_descriptor.h"
#include "platform/kiln/function_descriptor.h"
#include "platform/kiln/function_table_descriptors.h"
#include "platform/kiln/kln4_pipeline_descriptors.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "programs/variants/tile_program_variant.h"
#include "programs/variants/user_program_variants.h"
#include "raytracing/user_intersection_function_table.h"
#include "raytracing/visible_function_table.h"
#include "render/tarn_render_pipeline_state.h"
#include "tests/compiler/user_stage_test_support.h"

namespace {

// Checks render pipeline objects through their public queries, with the state behind those queries
// written straight into each pipeline's `_impl` instead of being compiled. The plain tests build
// pipelines on a null device and look at identifiers, lookups and reference counts. The fixture
// tests build stage variants from canned compiler replies on a real test device, hang them on a
// pipeline as raw pointers and compare what comes out with the reply bytes or the placed code.
// Ownership runs one way: the fixture owns replies, variants and pipelines, and a pipeline only
// borrows its variants, so teardown order matters.
Ref<TarnSorrelFamilyRenderPipeline> pipeline(bool indirect)
{
    auto d = makeRef<KLNRenderPipelineDescriptor>();
    d->setSupportIndirectCommandBuffers(indirect);
    return Ref<TarnSorrelFamilyRenderPipeline>::adopt(
        TarnSorrelFamilyRenderPipeline::alloc()->initWithDevice_pipelineStateDescriptor(nullptr, d.get()));
}

TEST(RenderPipelineQueries, IdentifierAndAllocatedSize)
{
    // `a` and `b` come from equal descriptors and are alive together, so a difference between them
    // can only come from the objects themselves.
    const Ref<TarnSorrelFamilyRenderPipeline> a = pipeline(false), b = pipeline(false), icb = pipeline(true);
    // Without indirect support: distinct per pipeline and fixed for its life.
    EXPECT_NE(a->uniqueIdentifier(), b->uniqueIdentifier());
    // Reading twice catches an identifier that is generated anew on each call.
    EXPECT_EQ(a->uniqueIdentifier(), a->uniqueIdentifier());
    // With it: the record's GPU identifier.
    icb->_impl.gpuUniqueIdentifier = 0x1000000040ull;
    // The value needs more than 32 bits; an accessor that narrowed it would return 0x40.
    EXPECT_EQ(icb->uniqueIdentifier(), 0x1000000040ull);
    // The indirect pipeline record adds its 440 bytes; no stage variants, no slot.
    EXPECT_EQ(a->allocatedSize(), 0u);
    EXPECT_EQ(icb->allocatedSize(), 440u);
    EXPECT_EQ(a->resourceIndex(), 0u);
    EXPECT_EQ(a->getVertexShaderTelemetryID(), 0u);
    EXPECT_EQ(a->getFragmentShaderTelemetryID(), 0u);
    EXPECT_EQ(a->maxTotalThreadsPerThreadgroup(), 0u);
    EXPECT_EQ(a->maxTotalThreadsPerObjectThreadgroup(), 0u);
    EXPECT_EQ(a->maxTotalThreadsPerMeshThreadgroup(), 0u);
}

TEST(RenderPipelineQueries, FunctionHandlesByStage)
{
    const Ref<TarnSorrelFamilyRenderPipeline> p = pipeline(false);
    const Ref<KLNFunction> f = makeRef<KLNFunction>();
    const Ref<TarnSorrelFamilyFunctionHandle> h = TarnSorrelFamilyFunctionHandle::create(
        TarnSorrelFamilyFunctionHandle::kVisibleOffset, "shade", nullptr, 0x40, nullptr);
    // Two maps are filled: name to function for the stage, then function to handle. The second is
    // keyed by the function's address, so the lookups by function below must pass this same
    // object.
    p->_impl.stageFunctionsByName[Tarn::RenderPipeline::kFragmentStage]["shade"] = f;
    p->_impl.stageFunctionHandles[Tarn::RenderPipeline::kFragmentStage][f.get()] = h;
    struct Case {
        const char* name;
        uint64_t stage;
        bool found;
    };
    // Stages are single bits here: 1 is vertex, 2 is fragment. The value 3 contains the fragment
    // bit but still finds nothing, so a lookup must match exactly one stage and not test for an
    // overlapping bit.
    const Case cases[] = {
        {"shade", 2, true},
        {"shade", 1, false},   // another stage
        {"shade", 3, false},   // two stages at once
        {"shade", 32, false},  // not a stage
        {"other", 2, false},
        {nullptr, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.name ? c.name : "nil") << " " << c.stage);
        EXPECT_EQ(p->functionHandleWithName_stage(c.name, c.stage), c.found ? h.get() : nullptr);
    }
    EXPECT_EQ(p->fragmentFunctionHandleWithFunction(f.get()), h.get());
    EXPECT_EQ(p->vertexFunctionHandleWithFunction(f.get()), nullptr);
    EXPECT_EQ(p->fragmentFunctionHandleWithFunction(nullptr), nullptr);
}

// Each initialiser keeps the private objects of the descriptor's functions, retained, and gives nil
// (nothing kept, nothing leaked) when the framework base refuses the state.
TEST(RenderPipelineObject, InitialisersKeepTheFunctionPrivates)
{
    // Makes a function with a separate object as its vendor private and hands that object back
    // through the reference parameter, so the test can later compare identities and watch its
    // reference count.
    auto function = [](Ref<KLNObject>& compiled) {
        auto f = makeRef<KLNFunction>();
        compiled = makeRef<KLNFunction>();
        f->setVendorPrivate(compiled);
        return f;
    };
    Ref<KLNObject> vp, fp, op, mp;
    auto classic = makeRef<KLNRenderPipelineDescriptor>();
    classic->setVertexFunction(function(vp));
    classic->setFragmentFunction(function(fp));
    classic->setObjectFunction(function(op));
    classic->setMeshFunction(function(mp));
    auto mesh = makeRef<KLNMeshRenderPipelineDescriptor>();
    // The mesh descriptor borrows the same function objects as the classic one. Every row can
    // therefore expect the same private objects, and it has no vertex function to give.
    mesh->setFragmentFunction(classic->fragmentFunction());
    mesh->setObjectFunction(classic->objectFunction());
    mesh->setMeshFunction(classic->meshFunction());
    mesh->setLabel("grid");

    using Make = TarnSorrelFamilyRenderPipeline* (*)(TarnSorrelFamilyRenderPipeline*, KLNRenderPipelineDescriptor*,
                                                     KLNMeshRenderPipelineDescriptor*);
    // Each maker receives both descriptors and uses the one its initialiser takes, which lets
    // captureless lambdas share one function pointer type. `vertex` also marks the classic form:
    // its label, its mesh flag and the vertex reference count are derived from it.
    struct Case {
        const char* name;
        Make make;
        bool vertex;
        uint64_t grid;
    };
    const Case cases[] = {
        {"classic", [](TarnSorrelFamilyRenderPipeline* p, KLNRenderPipelineDescriptor* d,
                       KLNMeshRenderPipelineDescriptor*) { return p->initWithDevice_pipelineStateDescriptor(nullptr, d); },
         true, 0},
        {"mesh", [](TarnSorrelFamilyRenderPipeline* p, KLNRenderPipelineDescriptor*, KLNMeshRenderPipelineDescriptor* d) {
             return p->initWithDevice_meshRenderPipelineStateDescriptor_objectThreadExecutionWidth_meshThreadExecutionWidth(
                 nullptr, d, 32, 32);
         },
         false, 0},
        {"mesh with grid", [](TarnSorrelFamilyRenderPipeline* p, KLNRenderPipelineDescriptor*, KLNMeshRenderPipelineDescriptor* d) {
             // The widths 16 and 8 differ from the 32 expected below, so this row shows that the
             // arguments are not what the pipeline reports. The grid limit, in contrast, must come
             // through unchanged.
             return p->initWithDevice_meshRenderPipelineStateDescriptor_objectThreadExecutionWidth_meshThreadExecutionWidth_maxTotalThreadgroupsPerMeshGrid(
                 nullptr, d, 16, 8, 0x400000);
         },
         false, 0x400000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The descriptors and locals already hold references, so only the change from this
        // starting count means anything. It is read again in each round.
        const uint32_t fragmentRefs = fp->retainCount(), vertexRefs = vp->retainCount();
        {
            // The inner block ends the pipeline's life before the count is read again, which
            // proves that the reference it took is given back.
            const auto p = Ref<TarnSorrelFamilyRenderPipeline>::adopt(c.make(TarnSorrelFamilyRenderPipeline::alloc(), classic.get(), mesh.get()));
            ASSERT_TRUE(p);
            EXPECT_EQ(p->fragmentFunctionPrivate(), fp.get());
            EXPECT_EQ(p->objectFunctionPrivate(), op.get());
            EXPECT_EQ(p->meshFunctionPrivate(), mp.get());
            EXPECT_EQ(p->vertexFunctionPrivate(), c.vertex ? vp.get() : nullptr);
            // Exactly one more: a second retain would leave the private object alive after the
            // pipeline goes, and none would leave the pipeline with a pointer it does not own.
            EXPECT_EQ(fp->retainCount(), fragmentRefs + 1);
            EXPECT_EQ(vp->retainCount(), vertexRefs + (c.vertex ? 1 : 0));
            EXPECT_EQ(p->isMeshPipeline(), !c.vertex);
            // The mesh initialiser without a grid argument reports 0, as the classic one does.
            EXPECT_EQ(p->maxTotalThreadgroupsPerMeshGrid(), c.grid);
            EXPECT_EQ(p->label(), c.vertex ? "" : "grid");
            // The driver's own widths, whatever the factory passed.
            EXPECT_EQ(p->objectThreadExecutionWidth(), 32u);
            EXPECT_EQ(p->meshThreadExecutionWidth(), 32u);
        }
        EXPECT_EQ(fp->retainCount(), fragmentRefs);
        // The refusal covers one initialisation: it is armed again in each round, and the next
        // round's first pipeline must succeed.
        _KLNRenderPipelineState::failNextInitializationForTesting();
        // The allocated object is handed to the initialiser and the result is null, so the test
        // has nothing left to release. The unchanged count below shows that the failed path
        // dropped whatever it had retained.
        EXPECT_EQ(c.make(TarnSorrelFamilyRenderPipeline::alloc(), classic.get(), mesh.get()), nullptr);
        EXPECT_EQ(fp->retainCount(), fragmentRefs);
    }
}

// A derived pipeline made with initWithParent keeps its parent alive (and nothing else); one made with
// initWithUnretainedParent holds the parent's function privates instead. Both take the parent's
// framework state.
TEST(RenderPipelineObject, DerivedPipelinesKeepTheirParentOrItsPrivates)
{
    auto d = makeRef<KLNRenderPipelineDescriptor>();
    d->setLabel("parent");
    d->setSupportIndirectCommandBuffers(true);
    auto f = makeRef<KLNFunction>();
    // The test keeps its own reference, so this address stays valid for comparison whatever the
    // pipelines release.
    const Ref<KLNObject> compiled = makeRef<KLNFunction>();
    f->setVendorPrivate(compiled);
    d->setFragmentFunction(f);
    auto parent = Ref<TarnSorrelFamilyRenderPipeline>::adopt(
        TarnSorrelFamilyRenderPipeline::alloc()->initWithDevice_pipelineStateDescriptor(nullptr, d.get()));
    ASSERT_TRUE(parent);
    // A plain pointer adds no reference. It serves as the identity to compare with, and later to
    // read the parent after the test's own reference is gone.
    TarnSorrelFamilyRenderPipeline* const raw = parent.get();

    auto retained = Ref<TarnSorrelFamilyRenderPipeline>::adopt(TarnSorrelFamilyRenderPipeline::alloc()->initWithParent(raw));
    auto unretained =
        Ref<TarnSorrelFamilyRenderPipeline>::adopt(TarnSorrelFamilyRenderPipeline::alloc()->initWithUnretainedParent(raw));
    ASSERT_TRUE(retained && unretained);
    EXPECT_EQ(retained->basePipeline(), raw);
    // The function private is reached through `basePipeline()` in this form; the derived object
    // itself answers null.
    EXPECT_EQ(retained->fragmentFunctionPrivate(), nullptr);
    EXPECT_EQ(unretained->basePipeline(), nullptr);
    EXPECT_EQ(unretained->fragmentFunctionPrivate(), compiled.get());
    for (const TarnSorrelFamilyRenderPipeline* p : {retained.get(), unretained.get()}) {
        EXPECT_EQ(p->label(), "parent");
        EXPECT_TRUE(p->supportIndirectCommandBuffers());
    }
    EXPECT_EQ(TarnSorrelFamilyRenderPipeline::alloc()->initWithParent(nullptr), nullptr);
    EXPECT_EQ(TarnSorrelFamilyRenderPipeline::alloc()->initWithUnretainedParent(nullptr), nullptr);
    // Here the parent is valid and the framework base refuses, a different path to null from the
    // missing parent above.
    _KLNRenderPipelineState::failNextInitializationForTesting();
    EXPECT_EQ(TarnSorrelFamilyRenderPipeline::alloc()->initWithParent(raw), nullptr);

    // The caller lets the parent go: the retaining derived pipeline still reads it.
    parent = nullptr;
    // The other derived pipeline goes too, so that `retained` is the one pipeline left that can
    // keep the parent alive.
    unretained = nullptr;
    // Fatal on purpose: the next lines read through `raw`, which is valid only while `retained`
    // holds it.
    ASSERT_EQ(retained->basePipeline(), raw);
    EXPECT_EQ(raw->label(), "parent");
    EXPECT_EQ(raw->fragmentFunctionPrivate(), compiled.get());
}

TEST(RenderPipelineQueries, FunctionHandleOfABinaryFunctionAndReflectionByStage)
{
    const Ref<TarnSorrelFamilyRenderPipeline> p = pipeline(false);
    const Ref<KLNFunction> f = makeRef<KLNFunction>();
    // The handle is stored under `f`, not under the binary function. Finding it below therefore
    // requires going from the binary function to the function it was made with.
    const auto binary = Ref<TarnSorrelFamilyBinaryFunction>::adopt(TarnSorrelFamilyBinaryFunction::alloc()->initWithFunction(f.get()));
    const auto h = TarnSorrelFamilyFunctionHandle::create(
        TarnSorrelFamilyFunctionHandle::kVisibleOffset, "shade", nullptr, 0x40, nullptr);
    p->_impl.stageFunctionHandles[Tarn::RenderPipeline::kMeshStage][f.get()] = h;
    auto argument = makeRef<KLNArgument>();
    // The index 3 is a marker: it is packed into the reflection data here and must reappear after
    // the pipeline unpacks it.
    argument->setIndex(3);
    const Ref<KLNData> data = KLNFunctionReflection::dataForArguments({argument});
    p->setMeshReflectionData(data.get());
    const auto descriptor = KLNFunctionDescriptor::functionDescriptor();
    struct Case {
        uint64_t stage;
        bool found;
    };
    // Only the mesh stage, 16, has a handle and reflection data. 24 is 8 + 16, so it includes the
    // mesh bit but names two stages and must find nothing, like 0, which names none.
    const Case cases[] = {{16, true}, {2, false}, {24, false}, {0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stage);
        EXPECT_EQ(p->functionHandleWithBinaryFunction_stage(binary.get(), c.stage), c.found ? h.get() : nullptr);
        const Ref<KLNFunctionReflection> r = p->functionReflectionWithFunctionDescriptor_stage(descriptor.get(), c.stage);
        ASSERT_EQ(r != nullptr, c.found);
        if (r) {
            // Fatal, because the next line indexes the first element.
            ASSERT_EQ(r->arguments().size(), 1u);
            EXPECT_EQ(r->arguments()[0]->index(), 3u);
        }
    }
    // Stage 16 does have a handle, so the null result here is due to the null function alone.
    EXPECT_EQ(p->functionHandleWithBinaryFunction_stage(nullptr, 16), nullptr);
}

namespace F = Tarn::StageProgramField;
namespace ML = TKCMetadata::ModuleLink;

// Pipelines over stage variants made from canned replies; the pipelines go before the variants.
class RenderPipelineObjectTest : public TarnTest::StageFactoryTest {
protected:
    // Clearing must be explicit: the base teardown runs before the fixture's members are
    // destroyed, and by then nothing made from the device should remain. Pipelines hold raw
    // variant pointers, hence their place at the front.
    void TearDown() override
    {
        pipelines.clear();
        variants.clear();
        StageFactoryTest::TearDown();
    }
    // Builds a canned reply with 64 bytes of code, serialises it, parses it back and returns the
    // parsed form. Both the bytes and the parsed object are kept by the fixture, and the reference
    // stays valid when the vectors grow, because growth moves the owning pointers and not the
    // objects. The parse check is non-fatal since gtest's fatal assertions cannot be used in a
    // function that returns a value.
    const TKCDeserializedReply& reply(bool keepable)
    {
        TKCCannedProgram p;
        p.code = std::vector<uint8_t>(64, 3);
        if (keepable) p.link.moduleLink.u32[ML::kImage] = 1;
        replies.push_back(TarnCompilerCoreService::buildReplyImage(p, "f", {}, {}));
        parsed.push_back(std::make_unique<TKCDeserializedReply>());
        EXPECT_TRUE(parsed.back()->deserialize(replies.back().data(), replies.back().size()));
        return *parsed.back();
    }
    template <class V, class... Args>
    V* make(bool keepable, Args&&... args)
    {
        // Each variant gets a reply of its own, so right after this call `replies.back()` is the
        // image belonging to the new variant.
        const TKCDeserializedReply& r = reply(keepable);
        auto v = std::make_unique<V>(*device->_impl, r, "f", Tarn::ProgramBindingRemap(r, 2, false), args...);
        // Taken before the move, which empties `v`. The fixture stays the owner, and the caller's
        // pointer is good until teardown.
        V* raw = v.get();
        variants.push_back(std::move(v));
        return raw;
    }
    Tarn::HAL300::FragmentProgramVariant* fragment(bool keepable = false)
    {
        return make<Tarn::HAL300::FragmentProgramVariant>(keepable, Tarn::FragmentProgramKey(), nullptr, nullptr);
    }
    // Repeats the steps of `make` instead of calling it, because the vertex state configuration
    // has to be built from the same reply as the variant, and `make` creates that reply
    // internally.
    Tarn::HAL300::VertexProgramVariant* vertex(bool keepable = false)
    {
        const TKCDeserializedReply& r = reply(keepable);
        auto v = std::make_unique<Tarn::HAL300::VertexProgramVariant>(*device->_impl, r, "f", Tarn::ProgramBindingRemap(r, 2, false),
                                                                      nullptr, Tarn::VsStateConfigGen3(r), false, nullptr, false);
        auto* raw = v.get();
        variants.push_back(std::move(v));
        return raw;
    }
    // Never keepable; the test that needs a tile variant with a kept image calls `make` directly.
    Tarn::HAL300::TileProgramVariant* tile() { return make<Tarn::HAL300::TileProgramVariant>(false, nullptr, nullptr, 0u); }
    // Returns a new pipeline without stage variants on each call. The reference is to the object
    // and not to the vector's element, so it survives later calls that make the vector grow.
    TarnSorrelFamilyRenderPipeline& api()
    {
        auto d = makeRef<KLNRenderPipelineDescriptor>();
        pipelines.push_back(Ref<TarnSorrelFamilyRenderPipeline>::adopt(
            TarnSorrelFamilyRenderPipeline::alloc()->initWithDevice_pipelineStateDescriptor(device.get(), d.get())));
        return *pipelines.back();
    }

    // Serialised replies, newest last. A test that needs an image must copy it before it makes
    // another variant.
    std::vector<std::vector<uint8_t>> replies;
    std::vector<std::unique_ptr<TKCDeserializedReply>> parsed;
    // Owns the variants that pipelines point to without holding a reference.
    std::vector<std::unique_ptr<Tarn::ProgramVariant>> variants;
    std::vector<Ref<TarnSorrelFamilyRenderPipeline>> pipelines;
};

// The fragment variant's sample length, else the tile variant's, times the size and the raster sample
// count, all in 32 bits; the depth plays no part.
TEST_F(RenderPipelineObjectTest, ImageblockLengths)
{
    struct Case {
        const char* name;
        uint32_t fragmentLength;  // 0: no fragment variant
        uint32_t tileLength;      // 0: no tile variant
        uint32_t samples;
        KLNSize size;
        uint32_t sampleLength, memoryLength;
    };
    // Row one is 32 x 32 x 16 x 4 = 65536. In row two 4 x 2 x 8 = 64, where counting the depth of
    // 7 would give 448. Row three is 2 x 2 x 16 x 2 = 128; the tile length would give 64. 65536 x
    // 65536 is 2^32, which leaves 0 in 32 bits. A width of 0x100000002 becomes 2, so 2 x 3 x 4 =
    // 24.
    const Case cases[] = {
        {"32 x 32, 16 bytes, 4 samples", 16, 0, 4, {32, 32, 1}, 16, 65536},
        {"tile only, depth ignored", 0, 8, 1, {4, 2, 7}, 8, 64},
        {"fragment before tile", 16, 8, 2, {2, 2, 1}, 16, 128},
        {"65536 x 65536 wraps to 0", 16, 0, 1, {65536, 65536, 1}, 16, 0},
        {"width taken to 32 bits", 3, 0, 4, {0x100000002ull, 1, 1}, 3, 24},
        {"neither stage", 0, 0, 4, {32, 32, 1}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pipeline for each row, so no variant from an earlier row can supply a length.
        TarnSorrelFamilyRenderPipeline& p = api();
        if (c.fragmentLength) {
            p._impl.fragment_variant = fragment();
            // The length is written onto the finished variant; the canned reply carries none of
            // the table's values.
            p._impl.fragment_variant->imageblock_sample_length = c.fragmentLength;
        }
        if (c.tileLength) {
            auto* t = tile();
            t->imageblock_sample_length = c.tileLength;
            p._impl.tile_variant = t;
        }
        p._impl.sample_count = c.samples;
        EXPECT_EQ(p.imageblockSampleLength(), c.sampleLength);
        // The two spellings of each query must give the same answer.
        EXPECT_EQ(p.imageBlockSampleLength(), c.sampleLength);
        EXPECT_EQ(p.imageblockMemoryLengthForDimensions(c.size), c.memoryLength);
        EXPECT_EQ(p.imageBlockMemoryLengthForDimensions(c.size), c.memoryLength);
    }
}

// Debug data and pipeline binaries hand out the variant's kept reply image; a variant that keeps none
// gives nil debug data and a binary without code. Debug identifiers are the low 32 bits of the unique
// identifier.
TEST_F(RenderPipelineObjectTest, DebugInfoAndPipelineBinaries)
{
    EXPECT_FALSE(api().pipelineBinaries()) << "no stage variant";

    // Switched on before the variants are made, because it is at that point that an image is kept
    // or not. The tile test below switches it off again and still gets the image of its earlier
    // variant.
    device->_impl->_shaderDebugInfoCaching = true;
    TarnSorrelFamilyRenderPipeline& p = api();
    p._impl.vertex_variant = vertex(false);
    // A copy, since making the fragment variant appends another reply and `back()` then means that
    // one.
    const std::vector<uint8_t> vertexImage = replies.back();
    p._impl.fragment_variant = fragment(true);
    const std::vector<uint8_t> fragmentImage = replies.back();
    // Wider than 32 bits, so that the full and the shortened identifier can be told apart below:
    // 0x123456789 keeps 0x23456789 in its low 32 bits.
    p._impl.fragment_variant->uniqueId = 0x123456789ull;
    ASSERT_FALSE(vertexImage.empty());

    const Ref<KLNData> info = p.newFragmentShaderDebugInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(std::vector<uint8_t>(info->bytes(), info->bytes() + info->length()), fragmentImage);
    // The compiler did not mark the vertex image as keepable: its debug information is its placed code.
    const Ref<KLNData> vertexInfo = p.newVertexShaderDebugInfo();
    ASSERT_TRUE(vertexInfo);
    // The expected bytes are read from where the variant's code was placed, for `codeSize` bytes,
    // and not from the reply image.
    const auto* vertexCode = static_cast<const uint8_t*>(p._impl.vertex_variant->code.allocation.cpuAddress);
    EXPECT_EQ(std::vector<uint8_t>(vertexInfo->bytes(), vertexInfo->bytes() + vertexInfo->length()),
              std::vector<uint8_t>(vertexCode, vertexCode + p._impl.vertex_variant->codeSize));
    // The pipeline has no variant for these two stages, so there is nothing to fall back on.
    EXPECT_FALSE(p.newMeshShaderDebugInfo());
    EXPECT_FALSE(p.newObjectShaderDebugInfo());

    const std::optional<KLNPipelineStateBinariesByType> binaries = p.pipelineBinaries();
    ASSERT_TRUE(binaries);
    std::vector<std::string> keys;
    // The keys are gathered in iteration order and compared as a sequence, so the order counts as
    // well as the set. A stage with a variant contributes three keys, and a stage without one
    // contributes none.
    for (const auto& [key, list] : *binaries) keys.push_back(key);
    const std::vector<std::string> expected = {"fragment",
                                               "fragment-dynamic-libraries",
                                               "fragment-intersection-functions",
                                               "vertex",
                                               "vertex-dynamic-libraries",
                                               "vertex-intersection-functions"};
    EXPECT_EQ(keys, expected);
    const auto& fragmentBinaries = binaries->at("fragment");
    ASSERT_EQ(fragmentBinaries.size(), 1u);
    EXPECT_TRUE(fragmentBinaries[0]->hasBinary());
    EXPECT_EQ(fragmentBinaries[0]->binary(), fragmentImage);
    EXPECT_EQ(fragmentBinaries[0]->uniqueIdentifier(), 0x123456789ull);
    EXPECT_EQ(fragmentBinaries[0]->debugIdentifier(), 0x23456789ull);
    const auto& vertexBinaries = binaries->at("vertex");
    ASSERT_EQ(vertexBinaries.size(), 1u);
    // Unlike the debug data above, a pipeline binary does not fall back to the placed code. The
    // entry still exists and still carries the variant's identifier.
    EXPECT_FALSE(vertexBinaries[0]->hasBinary());
    EXPECT_EQ(vertexBinaries[0]->uniqueIdentifier(), p._impl.vertex_variant->uniqueId);
    // These keys are present with empty lists, so a reader can look them up without first asking
    // whether they exist.
    for (const char* key : {"fragment-dynamic-libraries", "vertex-intersection-functions"})
        EXPECT_TRUE(binaries->at(key).empty()) << key;
}

// A tile pipeline's debug information: the kept binary, else a copy of the placed code, else nil. It keeps
// its tile function's private object.
TEST_F(RenderPipelineObjectTest, TileShaderDebugInfo)
{
    auto d = makeRef<KLNTileRenderPipelineDescriptor>();
    auto function = makeRef<KLNFunction>();
    auto secret = makeRef<KLNObject>();
    function->setVendorPrivate(secret);
    d->setTileFunction(function);
    auto p = Ref<TarnSorrelFamilyTileRenderPipeline>::adopt(
        TarnSorrelFamilyTileRenderPipeline::alloc()->initWithDeviceAndTileDesc_tilePipelineStateDescriptor(device.get(),
                                                                                                           d.get()));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->tileFunctionPrivate(), secret.get());
    // The descriptor names a tile function, but debug data depends on the tile variant, which is
    // not set yet.
    EXPECT_FALSE(p->newTileShaderDebugInfo()) << "no tile stage";

    device->_impl->_shaderDebugInfoCaching = true;
    Tarn::HAL300::TileProgramVariant* kept = make<Tarn::HAL300::TileProgramVariant>(true, nullptr, nullptr, 0u);
    const std::vector<uint8_t> image = replies.back();
    // Off before the plain variant is made and before either is queried, so the image returned for
    // `kept` must have been stored when that variant was built.
    device->_impl->_shaderDebugInfoCaching = false;
    Tarn::HAL300::TileProgramVariant* plain = tile();
    // The fallback needs an address and a size. Without these checks the comparison below could
    // pass on empty data or read through null.
    ASSERT_NE(plain->code.allocation.cpuAddress, nullptr);
    ASSERT_GT(plain->codeSize, 0u);
    const auto* code = static_cast<const uint8_t*>(plain->code.allocation.cpuAddress);

    // The same pipeline is pointed at one variant after the other, so the answer must follow the
    // current variant and not an earlier result.
    p->_impl.tile_variant = kept;
    Ref<KLNData> info = p->newTileShaderDebugInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(std::vector<uint8_t>(info->bytes(), info->bytes() + info->length()), image);
    p->_impl.tile_variant = plain;
    info = p->newTileShaderDebugInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(std::vector<uint8_t>(info->bytes(), info->bytes() + info->length()),
              std::vector<uint8_t>(code, code + plain->codeSize));
    // Its own copy: later changes to the code do not reach it.
    EXPECT_NE(info->bytes(), code);
    // Size 0 stands for a variant without placed code, although its address is still set. The real
    // size is put back afterwards so that the variant is destroyed in the state it was built in.
    const uint64_t size = plain->codeSize;
    plain->codeSize = 0;
    EXPECT_FALSE(p->newTileShaderDebugInfo()) << "neither a kept binary nor placed code";
    plain->codeSize = size;
    // The variant belongs to the fixture, so the pipeline drops its borrowed pointer before it
    // goes.
    p->_impl.tile_variant = nullptr;
}

// A pipeline with a tile stage shows a tile descriptor; one without, a render descriptor.
TEST_F(RenderPipelineObjectTest, DescriptorForSpecializationFollowsTheTileStage)
{
    // Both pipelines come from the same kind of render descriptor; the tile variant set on one of
    // them is the only difference.
    TarnSorrelFamilyRenderPipeline& plain = api();
    TarnSorrelFamilyRenderPipeline& tiled = api();
    tiled._impl.tile_variant = tile();
    // The call has one return type for both cases, so the concrete descriptor class has to be
    // checked with a cast at run time.
    EXPECT_TRUE(dynamic_cast<KLN4TileRenderPipelineDescriptor*>(tiled.newRenderPipelineDescriptorForSpecialization().get()));
    EXPECT_TRUE(dynamic_cast<KLN4RenderPipelineDescriptor*>(plain.newRenderPipelineDescriptorForSpecialization().get()));
}

// Tables are made for single stages only: the vertex, fragment and tile forms are types 1, 2 and 3, the
// stage form takes the stage's number plus one; an intersection table takes the descriptor's index only
// when it is forced. Nil descriptors, invalid stages and indices beyond 32 bits make no table.
TEST_F(RenderPipelineObjectTest, FunctionTablesByStage)
{
    TarnSorrelFamilyRenderPipeline& p = api();
    auto visible = makeRef<KLNVisibleFunctionTableDescriptor>();
    visible->setFunctionCount(4);
    using Table = Ref<TarnSorrelFamilyVisibleFunctionTable>;
    const Table fixed[] = {p.newVisibleFunctionTableFromVertexStageWithDescriptor(visible.get()),
                           p.newVisibleFunctionTableFromFragmentStageWithDescriptor(visible.get()),
                           p.newVisibleFunctionTableFromTileStageWithDescriptor(visible.get())};
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(fixed[i]) << i;
        EXPECT_EQ(fixed[i]->type(), i + 1);
        EXPECT_EQ(fixed[i]->functionCount(), 4u);
    }
    struct Case {
        uint64_t stage;
        uint32_t type;  // 0: no table
    };
    // The type is the position of the stage's bit plus one: 4 is bit 2 and gives 3, 16 is bit 4
    // and gives 5. The value 3 has two bits, 0 has none and 32 lies past the last stage, so these
    // make no table.
    const Case cases[] = {{1, 1}, {2, 2}, {4, 3}, {8, 4}, {16, 5}, {3, 0}, {0, 0}, {32, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stage);
        const Table t = p.newVisibleFunctionTableWithDescriptor_stage(visible.get(), c.stage);
        EXPECT_EQ(t ? t->type() : 0u, c.type);
        auto intersection = makeRef<KLNIntersectionFunctionTableDescriptor>();
        intersection->setFunctionCount(2);
        // Intersection tables must accept and refuse the same stages as visible ones; only success
        // is compared here, not a type.
        EXPECT_EQ(p.newIntersectionFunctionTableWithDescriptor_stage(intersection.get(), c.stage) != nullptr, c.type != 0);
    }

    auto forced = makeRef<KLNIntersectionFunctionTableDescriptor>();
    forced->setFunctionCount(2);
    forced->setResourceIndex(77);
    // Made from the descriptor while 77 is set but not forced; the same descriptor is then used
    // again with only the force flag changed.
    const auto loose = p.newIntersectionFunctionTableWithDescriptor_stage(forced.get(), 2);
    forced->setForceResourceIndex(true);
    const auto pinned = p.newIntersectionFunctionTableWithDescriptor_stage(forced.get(), 2);
    ASSERT_TRUE(loose && pinned);
    EXPECT_NE(dynamic_cast<TarnSorrelFamilyUserIntersectionFunctionTable&>(*loose).resourceIndex(), 77u);
    EXPECT_EQ(dynamic_cast<TarnSorrelFamilyUserIntersectionFunctionTable&>(*pinned).resourceIndex(), 77u);

    // Cut to 32 bits this would be 1, a plausible index, so it must be refused and not narrowed.
    // `forced` still has its force flag set, whereas the visible descriptor is refused without one
    // having been set here.
    forced->setResourceIndex(0x100000001ull);
    visible->setResourceIndex(0x100000001ull);
    EXPECT_FALSE(p.newIntersectionFunctionTableWithDescriptor_stage(forced.get(), 2));
    EXPECT_FALSE(p.newVisibleFunctionTableFromVertexStageWithDescriptor(visible.get()));
    EXPECT_FALSE(p.newVisibleFunctionTableWithDescriptor_stage(visible.get(), 1));
    // Stage and pipeline are the same as in calls that succeeded above, which leaves the null
    // descriptor as the cause.
    EXPECT_FALSE(p.newVisibleFunctionTableFromFragmentStageWithDescriptor(nullptr));
    EXPECT_FALSE(p.newIntersectionFunctionTableWithDescriptor_stage(nullptr, 2));
}

// The core pipeline's function-table sets are its object's: a table made from the pipeline is one of the
// core's live tables (what a sampled draw clones).
TEST_F(RenderPipelineObjectTest, CoreFunctionTableSetsAreTheObjects)
{
    TarnSorrelFamilyRenderPipeline& p = api();
    // Compares identity, not contents: the core and the object must share one set. Two nulls would
    // also be equal, so the test goes on to make a table and checks the set again.
    EXPECT_EQ(p._impl.visibleFunctionTableSet, p.functionTableSets.visibleFunctionTables);
    EXPECT_EQ(p._impl.intersectionFunctionTableSet, p.functionTableSets.intersectionFunctionTables);
    auto intersection = makeRef<KLNIntersectionFunctionTableDescriptor>();
    intersection->setFunctionCount(2);
    const auto table = p.newIntersectionFunctionTableWithDescriptor_stage(intersection.get(), 2);
    ASSERT_TRUE(table);
    ASSERT_TRUE(p._impl.intersectionFunctionTableSet);
    const auto live = p._impl.intersectionFunctionTableSet->liveTables();
    // Exactly one entry: the table just made, registered once. Fatal because the next line reads
    // the first element.
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].get(), dynamic_cast<TarnSorrelFamilyUserIntersectionFunctionTable*>(table.get()));
    auto visible = makeRef<KLNVisibleFunctionTableDescriptor>();
    visible->setFunctionCount(1);
    const auto vft = p.newVisibleFunctionTableFromFragmentStageWithDescriptor(visible.get());
    ASSERT_TRUE(vft);
    // The intersection table made earlier is not counted here, so the two kinds are kept in
    // separate sets.
    EXPECT_EQ(p._impl.visibleFunctionTableSet->liveTables().size(), 1u);
}

}  // namespace
