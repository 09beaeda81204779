// Specialisation of render pipelines with open colour-attachment state: the derived pipeline shares the
// source's stage variants and owns its state; the stateless framebuffer functions of the fixed state are
// fetched from the device's cache, placed and linked into the fragment stage; the source stays as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "compiler/user_render_pipeline.h"
#include "linker/tarn_dynamic_library.h"
#include "platform/kiln/function_descriptor.h"
#include "platform/kiln/function_table_descriptors.h"
#include "platform/kiln/kln4_pipeline_descriptors.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_functions_descriptor.h"
#include "programs/driver_programs.h"
#include "programs/tkc_stream_tokens.h"
#include "render/specializable_render_pipeline_linker_state.h"
#include "render/tarn_render_pipeline_state.h"
#include "tests/compiler/user_stage_test_support.h"

namespace TarnTest {
namespace {

namespace F = Tarn::StageProgramField;
namespace FP = Tarn::FragmentProperty;
using Tarn::RenderPipeline;

constexpr uint8_t kFragmentToken = 4, kMeshToken = 10, kObjectToken = 9;
// The write function of attachment 0 once specialised to four-component Unorm8 with 4 samples, blending
// source alpha / open / one / zero, add; mask open (15); a v4f16 output, rounding mode 1.
constexpr const char* kWriteFunction =
    "tkc.write_framebuffer.Unorm8.4.RGBA.vouchedNoLIBSpilling.blend(56692811).color_mask(15).v4f16.rtz(1)";
// Its key, as the device caches it.
Tarn::StatelessPSODynamicLibraryKey writeKey()
{
    Tarn::StatelessPSODynamicLibraryKey k;
    k.w = {512, 0, 0x1FF083, 0x5FFA00, 56692811, 0x401A01F};
    return k;
}

// The state's values in order, for comparing two states.
std::vector<uint64_t> words(const Tarn::SpecializableRenderPipelineState& s)
{
    std::vector<uint64_t> w(std::begin(s.colorPixelFormats), std::end(s.colorPixelFormats));
    w.push_back(s.colorAttachmentMappingMode);
    w.insert(w.end(), std::begin(s.mappedColorPixelFormats), std::end(s.mappedColorPixelFormats));
    w.insert(w.end(), std::begin(s.colorAttachmentMap), std::end(s.colorAttachmentMap));
    for (const Tarn::TarnBlendState& b : s.blendStates)
        w.insert(w.end(), {b.blendingState, b.sourceRGBBlendFactor, b.destinationRGBBlendFactor, b.sourceAlphaBlendFactor,
                           b.destinationAlphaBlendFactor, b.rgbBlendOperation, b.alphaBlendOperation});
    w.insert(w.end(), {s.writeMasks, s.unspecifiedWriteMasks, s.rasterSampleCount, s.colorSampleCount,
                       s.logicOperation.value_or(~0u)});
    return w;
}

class RenderPipelineSpecialization : public StageFactoryTest {
protected:
    void SetUp() override
    {
        StageFactoryTest::SetUp();
        // Fragment shaders that link stateless framebuffer functions.
        registerProgram(kFragmentToken, TKCTableFields{.u32 = {{F::kFragmentBoolsFirst, FP::kSpecializableFirst}}});
        for (uint8_t token : {kMeshToken, kObjectToken, uint8_t(TKCStreamTokenVertexProgram)})
            registerProgram(token, TKCTableFields{});
        TKCCannedProgram stateless;
        stateless.entryName = kWriteFunction;
        stateless.code.assign(32, 0);
        stateless.withArchLinkMetadata = true;
        TKCTableFields masks;
        masks.i8 = {{0, 3}, {1, 5}};
        stateless.statelessMasks = std::vector<TKCTableFields>{masks};
        registerProgram(TKCStreamTokenStatelessPSODynamicLibrary, stateless);
        // Driver programs (the stateless libraries) are compiled by the same service.
        device->_impl->_compiler =
            std::make_unique<Tarn::Compiler>(makeRef<KLNCompiler>(service), makeRef<KLNPipelineCache>(), &telemetry);
    }
    void TearDown() override
    {
        for (const Ref<KLNFunction>& f : functions) f->setVendorPrivate(nullptr);
        StageFactoryTest::TearDown();
    }
    Ref<KLNFunction> function(const std::string& name, KLNFunctionType type)
    {
        functions.push_back(newFunction(name, type));
        return functions.back();
    }
    // Attachment 0 with its format, blending and write mask left open.
    template <class Descriptor>
    static void openAttachment0(Descriptor& d)
    {
        KLNRenderPipelineColorAttachmentDescriptor* a = d.colorAttachments()->objectAtIndexedSubscript(0);
        a->setPixelFormat(263);
        a->setBlendingStateSPI(2);
        a->setWriteMaskUnspecialized(true);
    }
    Ref<TarnSorrelFamilyRenderPipeline> renderSource(uint64_t mappingState = 0)
    {
        auto d = makeRef<KLNRenderPipelineDescriptor>();
        d->setVertexFunction(function("vert", KLNFunctionTypeVertex));
        d->setFragmentFunction(function("frag", KLNFunctionTypeFragment));
        d->setColorAttachmentMappingState(mappingState);
        openAttachment0(*d);
        return made(factory.createRenderPipeline_impl(d.get(), device.get(), nullptr, 0, nullptr, &error, nullptr,
                                                      nullptr, nullptr));
    }
    Ref<TarnSorrelFamilyRenderPipeline> meshSource()
    {
        auto d = makeRef<KLNMeshRenderPipelineDescriptor>();
        d->setMeshFunction(function("mesh", KLNFunctionTypeMesh));
        d->setFragmentFunction(function("frag", KLNFunctionTypeFragment));
        openAttachment0(*d);
        return made(factory.createRenderPipeline_impl(d.get(), device.get(), nullptr, 0, nullptr, &error, nullptr,
                                                      nullptr, nullptr));
    }
    Ref<TarnSorrelFamilyRenderPipeline> made(const Ref<KLNObject>& p)
    {
        EXPECT_TRUE(p) << (error ? error->localizedDescription() : "");
        auto* r = dynamic_cast<TarnSorrelFamilyRenderPipeline*>(p.get());
        if (!r) return nullptr;
        // The fragment shader reads and writes attachment 0.
        Tarn::FragmentFramebufferAccess& a = r->_impl.fragment_variant->framebufferAccess;
        a.readMask = a.writeMask = 0x1;
        a.writeType = {true, false, 3};
        a.readType = {false, true, 0};
        a.roundingModes = 0x1;
        return Ref<TarnSorrelFamilyRenderPipeline>(r);
    }
    // Format 70, blending with source alpha and two values left open, write mask open, 4 samples.
    template <class Descriptor>
    static Ref<Descriptor> kiln4(uint64_t mappingState = 0)
    {
        auto d = makeRef<Descriptor>();
        KLN4RenderPipelineColorAttachmentDescriptor* a = d->colorAttachments()->objectAtIndexedSubscript(0);
        a->setPixelFormat(70);
        a->setBlendingState(KLN4StateEnabled);
        a->setSourceRGBBlendFactor(KLNBlendFactorSourceAlpha);
        a->setDestinationRGBBlendFactor(KLNBlendFactorUnspecialized);
        a->setRgbBlendOperation(KLNBlendOperationUnspecialized);
        a->setWriteMask(static_cast<KLNColorWriteMask>(16));
        d->setRasterSampleCount(4);
        d->setColorAttachmentMappingState(mappingState);
        return d;
    }
    static Ref<KLNObject> specialize(TarnSorrelFamilyRenderPipeline* p, const KLN4PipelineDescriptor* d,
                                     Ref<KLNError>* e, KLNObject* pipeline = nullptr)
    {
        return p->newRenderPipelineStateBySpecializationWithDescriptor_pipeline_completionHandler_error(
            d, pipeline ? pipeline : p, nullptr, e);
    }
    static RenderPipeline& core(KLNObject* p) { return dynamic_cast<TarnSorrelFamilyRenderPipeline&>(*p)._impl; }

    std::vector<Ref<KLNFunction>> functions;
    Ref<KLNError> error;
};

TEST_F(RenderPipelineSpecialization, DerivedPipelineLinksTheFixedState)
{
    struct Case {
        const char* name;
        bool mesh;
    };
    for (const Case c : {Case{"render", false}, Case{"mesh", true}}) {
        SCOPED_TRACE(c.name);
        const Ref<TarnSorrelFamilyRenderPipeline> source = c.mesh ? meshSource() : renderSource();
        ASSERT_TRUE(source);
        const RenderPipeline& from = source->_impl;
        ASSERT_TRUE(from.specializableState && from.specializableState->hasAnyUnspecialized());
        const std::vector<uint64_t> before = words(*from.specializableState);
        const auto sourceFragmentState = from.loader_runtime_states[RenderPipeline::kFragmentStage];

        Ref<KLNError> e;
        const Ref<KLNObject> result =
            c.mesh ? specialize(source.get(), kiln4<KLN4MeshRenderPipelineDescriptor>().get(), &e)
                   : specialize(source.get(), kiln4<KLN4RenderPipelineDescriptor>().get(), &e);
        ASSERT_TRUE(result) << (e ? e->localizedDescription() : "");
        EXPECT_FALSE(e);
        ASSERT_NE(result.get(), source.get());
        auto* derived = dynamic_cast<TarnSorrelFamilyRenderPipeline*>(result.get());
        ASSERT_TRUE(derived);
        EXPECT_EQ(derived->isMeshPipeline(), c.mesh);
        EXPECT_EQ(derived->device(), source->device());
        const RenderPipeline& to = derived->_impl;

        // The same stage variants; its own state, fully specified.
        EXPECT_EQ(to.fragment_variant, from.fragment_variant);
        EXPECT_EQ(to.vertex_variant, from.vertex_variant);
        EXPECT_EQ(to.mesh_variant, from.mesh_variant);
        ASSERT_TRUE(to.specializableState);
        EXPECT_NE(to.specializableState.get(), from.specializableState.get());
        const Tarn::SpecializableRenderPipelineState& s = *to.specializableState;
        EXPECT_FALSE(s.hasAnyUnspecialized());
        EXPECT_EQ(s.colorPixelFormats[0], 70u);
        const Tarn::TarnBlendState& b = s.blendStates[0];
        EXPECT_EQ(b.blendingState, 1u);
        EXPECT_EQ((std::array<uint32_t, 6>{b.sourceRGBBlendFactor, b.destinationRGBBlendFactor, b.sourceAlphaBlendFactor,
                                           b.destinationAlphaBlendFactor, b.rgbBlendOperation, b.alphaBlendOperation}),
                  (std::array<uint32_t, 6>{5, 1, 2, 1, 3, 3}));
        EXPECT_EQ(s.writeMasks, 0xFFFFFFFFu);
        EXPECT_EQ(s.rasterSampleCount, 4u);
        EXPECT_EQ(s.colorSampleCount, 4u);

        // The write function's library is placed in slot 1 at its function's address; the read function's
        // library does not export its name.
        ASSERT_TRUE(to.specializableLinkerState);
        const Tarn::SpecializableRenderPipelineLinkerState& linker = *to.specializableLinkerState;
        ASSERT_TRUE(linker.dylibs[0] && linker.dylibs[1]);
        EXPECT_NE(linker.dylibs[0], linker.dylibs[1]);
        EXPECT_EQ(linker.functionAddresses[1], linker.dylibs[1]->moduleInfo().text.gpuAddress);
        EXPECT_NE(linker.functionAddresses[1], 0u);
        EXPECT_EQ(linker.functionAddresses[0], ~uint64_t{0});
        for (size_t slot = 2; slot < 16; ++slot) EXPECT_FALSE(linker.dylibs[slot]) << slot;
        EXPECT_EQ(linker.getReferencedDylibs().size(), 2u);
        EXPECT_EQ(device->_impl->getStatelessPSODynamicLibrary(writeKey()).library->_impl, linker.dylibs[1]);
        // Both libraries report masks 3 and 5 for attachment 0; the targets are known.
        EXPECT_EQ(to.statelessChannelMasks, (std::array<uint32_t, 2>{3, 5}));
        EXPECT_EQ(to.lateBoundRenderTargets, 0u);
        EXPECT_EQ(to.colorPartitionOffsets[0], 0u);
        // Known targets give the raster words at link time: the four channels of attachment 0 with check
        // mask 3 and pass mask 5 give pass information 5 and, as they overlap, a partial pass; a fragment
        // stage of mode 0 then has pass type 1 (word 1 bits 29-31).
        ASSERT_EQ(to.fragment_variant->fragment_info_mode, 0);
        EXPECT_EQ(to.rasterStateWords[4] & 0x1FFFFu, 5u);
        EXPECT_EQ(to.rasterStateWords[1] >> 29, 1u);
        // The fragment stage was linked into the derived pipeline's own runtime state.
        EXPECT_FALSE(to.loader_runtime_states[RenderPipeline::kFragmentStage].empty());

        // The source is as it was.
        EXPECT_EQ(words(*from.specializableState), before);
        EXPECT_TRUE(from.specializableState->hasAnyUnspecialized());
        ASSERT_TRUE(from.specializableLinkerState);
        EXPECT_TRUE(from.specializableLinkerState->getReferencedDylibs().empty());
        EXPECT_EQ(from.statelessChannelMasks, (std::array<uint32_t, 2>{0, 0}));
        ASSERT_EQ(from.loader_runtime_states[RenderPipeline::kFragmentStage].size(), sourceFragmentState.size());
        EXPECT_EQ(from.loader_runtime_states[RenderPipeline::kFragmentStage].front().got, sourceFragmentState.front().got);
    }
}

// A pipeline without open values is handed back, one reference more, whatever the descriptor.
TEST_F(RenderPipelineSpecialization, NothingOpenGivesThePipelineItself)
{
    auto classic = makeRef<KLNRenderPipelineDescriptor>();
    auto plain = Ref<TarnSorrelFamilyRenderPipeline>::adopt(
        TarnSorrelFamilyRenderPipeline::alloc()->initWithDevice_pipelineStateDescriptor(device.get(), classic.get()));
    const Ref<TarnSorrelFamilyRenderPipeline> open = renderSource();
    ASSERT_TRUE(open);
    // Specialised once: the derived pipeline has nothing left open.
    const Ref<KLNObject> specialised = specialize(open.get(), kiln4<KLN4RenderPipelineDescriptor>().get(), nullptr);
    ASSERT_TRUE(specialised);
    auto tile = makeRef<KLN4TileRenderPipelineDescriptor>();
    for (KLNObject* p : {static_cast<KLNObject*>(plain.get()), specialised.get()}) {
        auto* pipeline = dynamic_cast<TarnSorrelFamilyRenderPipeline*>(p);
        const uint32_t count = p->retainCount();
        Ref<KLNError> e;
        const Ref<KLNObject> same = specialize(pipeline, tile.get(), &e);
        EXPECT_EQ(same.get(), p);
        EXPECT_EQ(p->retainCount(), count + 1);
        EXPECT_FALSE(e);
    }
}

TEST_F(RenderPipelineSpecialization, FailuresAreReported)
{
    const Ref<TarnSorrelFamilyRenderPipeline> source = renderSource();
    ASSERT_TRUE(source);
    auto tilePipeline = Ref<TarnSorrelFamilyTileRenderPipeline>::adopt(
        TarnSorrelFamilyTileRenderPipeline::alloc()->initWithDeviceAndTileDesc_tilePipelineStateDescriptor(device.get(),
                                                                                                           nullptr));
    const auto render = kiln4<KLN4RenderPipelineDescriptor>();
    const auto tile = makeRef<KLN4TileRenderPipelineDescriptor>();
    struct Case {
        const char* name;
        KLNObject* pipeline;
        const KLN4PipelineDescriptor* descriptor;
        const char* message;
    };
    const Case cases[] = {
        {"tile pipeline", tilePipeline.get(), render.get(), "Provided pipeline was not of the correct type"},
        {"tile descriptor", source.get(), tile.get(), "Provided descriptor was of incorrect type"},
        {"no descriptor", source.get(), nullptr, "Provided descriptor was of incorrect type"},
    };
    for (const Case& c : cases) {
        Ref<KLNError> e;
        EXPECT_FALSE(source->newRenderPipelineStateBySpecializationWithDescriptor_pipeline_completionHandler_error(
            c.descriptor, c.pipeline, nullptr, &e))
            << c.name;
        ASSERT_TRUE(e) << c.name;
        EXPECT_EQ(e->domain(), "TarnKilnSorrel");
        EXPECT_EQ(e->code(), 1);
        EXPECT_EQ(e->localizedDescription(), c.message);
        // Without an error slot the failure is still nil.
        EXPECT_FALSE(source->newRenderPipelineStateBySpecializationWithDescriptor_pipeline_completionHandler_error(
            c.descriptor, c.pipeline, nullptr, nullptr));
    }

    // The write function's library imports a name nothing defines: the relink fails.
    Tarn::StatelessPSOLibrary cached = device->_impl->getStatelessPSODynamicLibrary(writeKey());
    ASSERT_TRUE(cached.library && cached.library->_impl);
    cached.library->_impl->linkInfo.imports.push_back({Tarn::DynamicLoader::kRelocImportCall, "absent", 0});
    const int32_t uses = cached.library->_impl->useCountForTesting();
    Ref<KLNError> e;
    EXPECT_FALSE(specialize(source.get(), render.get(), &e));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), 1);
    EXPECT_EQ(e->localizedDescription(), "Specialization failed");
    // The discarded pipeline gave its placement back; the source is still open.
    EXPECT_EQ(cached.library->_impl->useCountForTesting(), uses);
    EXPECT_TRUE(source->_impl.specializableState->hasAnyUnspecialized());
}

// Mapping state 2 gives mode 1 with the identity map; the source keeps its map.
TEST_F(RenderPipelineSpecialization, MappingStateTwoGivesTheIdentityMap)
{
    const Ref<TarnSorrelFamilyRenderPipeline> source = renderSource(3);
    ASSERT_TRUE(source);
    Tarn::SpecializableRenderPipelineState& open = *source->_impl.specializableState;
    ASSERT_EQ(open.colorAttachmentMappingMode, 3u);
    const uint8_t reversed[8] = {7, 6, 5, 4, 3, 2, 1, 0};
    std::memcpy(open.colorAttachmentMap, reversed, 8);
    const Ref<KLNObject> result = specialize(source.get(), kiln4<KLN4RenderPipelineDescriptor>(2).get(), nullptr);
    ASSERT_TRUE(result);
    const Tarn::SpecializableRenderPipelineState& s = *core(result.get()).specializableState;
    EXPECT_EQ(s.colorAttachmentMappingMode, 1u);
    const uint8_t identity[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(std::memcmp(s.colorAttachmentMap, identity, 8), 0);
    EXPECT_EQ(std::memcmp(open.colorAttachmentMap, reversed, 8), 0);
    // The mapped formats are still open: the render targets are bound late.
    EXPECT_EQ(core(result.get()).lateBoundRenderTargets, 1u);
}

// The derived pipeline holds one placement of each library it links; they go back when it goes.
TEST_F(RenderPipelineSpecialization, DerivedPipelineOwnsItsPlacements)
{
    const Ref<TarnSorrelFamilyRenderPipeline> source = renderSource();
    ASSERT_TRUE(source);
    Ref<KLNObject> result = specialize(source.get(), kiln4<KLN4RenderPipelineDescriptor>().get(), nullptr);
    ASSERT_TRUE(result);
    const std::shared_ptr<Tarn::HAL300::DynamicLibrary> write = core(result.get()).specializableLinkerState->dylibs[1];
    const int32_t held = write->useCountForTesting();
    {
        // A copy of the linker state places the code once more per slot.
        const Tarn::SpecializableRenderPipelineLinkerState copy(*core(result.get()).specializableLinkerState);
        EXPECT_EQ(write->useCountForTesting(), held + 1);
    }
    EXPECT_EQ(write->useCountForTesting(), held);
    result = nullptr;
    EXPECT_EQ(write->useCountForTesting(), held - 1);
}

// The main built-in state: the compiled sample-count and spilling values, then the addresses and the
// partition offsets when the shader links stateless functions.
TEST_F(RenderPipelineSpecialization, MainBuiltinState)
{
    const Ref<TarnSorrelFamilyRenderPipeline> source = renderSource();
    ASSERT_TRUE(source);
    auto& variant = *source->_impl.fragment_variant;
    variant.framebufferAccess.compiledConfigWord = 1u << 8 | 3u << 10;
    Tarn::SpecializableRenderPipelineLinkerState linker;
    linker.functionAddresses[0] = 0x1122334455667788ull;
    linker.functionAddresses[15] = 0xAB;
    const std::array<uint32_t, 8> offsets{0x10, 0, 0, 0, 0, 0, 0, 0x12345};
    const Tarn::DylibBuiltinState::MainBuiltinPsoState s = Tarn::mainBuiltinPsoState(
        static_cast<const Tarn::FragmentProgramVariant&>(variant), &linker, offsets);
    const uint8_t head[16] = {2, 0, 0, 0, 8, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(std::memcmp(s.bytes, head, 16), 0);
    EXPECT_EQ(s.bytes[128], 0xAB);
    EXPECT_EQ(s.bytes[136], 0x10);
    EXPECT_EQ(s.bytes[150], 0x45);  // low 16 bits of attachment 7's offset
    EXPECT_EQ(s.bytes[151], 0x23);
}

// Two threads specialise one source pipeline: each gets its own pipeline; the stateless libraries are
// shared through the device's cache.
TEST_F(RenderPipelineSpecialization, TwoThreadsSpecialiseOneSource)
{
    const Ref<TarnSorrelFamilyRenderPipeline> source = renderSource();
    ASSERT_TRUE(source);
    const auto descriptor = kiln4<KLN4RenderPipelineDescriptor>();
    Ref<KLNObject> results[2];
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (Ref<KLNObject>& r : results)
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            r = specialize(source.get(), descriptor.get(), nullptr);
        });
    go = true;
    for (std::thread& t : threads) t.join();
    ASSERT_TRUE(results[0] && results[1]);
    EXPECT_NE(results[0].get(), results[1].get());
    for (const Ref<KLNObject>& r : results) {
        EXPECT_FALSE(core(r.get()).specializableState->hasAnyUnspecialized());
        EXPECT_EQ(core(r.get()).statelessChannelMasks, (std::array<uint32_t, 2>{3, 5}));
    }
    EXPECT_TRUE(source->_impl.specializableState->hasAnyUnspecialized());
}


// A derived copy: the same variants, the stage libraries shared with one more placement each, room
// reserved for the additions; of the raster words only the rasterizer-discard bit of word 7 is written
// (the copy's other bits stay its own); the explicit visibility group comes along; the names, the ray
// payloads and the varying table stay the copy's own.
TEST_F(RenderPipelineSpecialization, DerivedCopyOfTheCore)
{
    const Ref<TarnSorrelFamilyRenderPipeline> source = renderSource();
    ASSERT_TRUE(source);
    RenderPipeline& from = source->_impl;
    Tarn::StatelessPSODynamicLibraryKey k;
    k.w = {512, 0, 7, 0, 0, 0};
    const std::shared_ptr<Tarn::HAL300::DynamicLibrary> library =
        device->_impl->getStatelessPSODynamicLibrary(k).library->_impl;
    from.dylib_resources[RenderPipeline::kFragmentStage].place(library);
    from.dylib_resources[RenderPipeline::kFragmentStage].place(library);
    const int32_t uses = library->useCountForTesting();
    from.rasterization_enabled = false;
    from.rasterStateWords = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x81};
    from.statelessChannelMasks = {0x12, 0x34};
    from.hasExplicitVisibilityGroup = true;
    from.explicitVisibilityGroupID = 0x1234;
    from.stageFunctionsByName[RenderPipeline::kFragmentStage].try_emplace("named", nullptr);
    from.max_frg_ray_payload_size_align.user_payload_align = 64;

    {
        RenderPipeline copy;
        copy.rasterStateWords[7] = 0;
        copy.copyStateAndFunctionsFromOriginal(*device->_impl, from, 3);
        EXPECT_EQ(copy.fragment_variant, from.fragment_variant);
        EXPECT_EQ(copy.vertex_variant, from.vertex_variant);
        EXPECT_FALSE(copy.ownsVariants);
        EXPECT_EQ(copy.dylib_resources[RenderPipeline::kFragmentStage].dylibs.size(), 2u);
        EXPECT_GE(copy.dylib_resources[RenderPipeline::kFragmentStage].dylibs.capacity(), 5u);
        EXPECT_EQ(library->useCountForTesting(), uses + 2);
        // Words 0-6 keep the copy's initial values; word 7 gets bit 17 only.
        EXPECT_EQ(copy.rasterStateWords, (std::array<uint32_t, 8>{0x02000062, 0x00000200, 0x07200000, 0x07200000,
                                                                  0x00000000, 0x00840002, 0x00000000, 0x00020000}));
        EXPECT_TRUE(copy.hasExplicitVisibilityGroup);
        EXPECT_EQ(copy.explicitVisibilityGroupID, 0x1234u);
        EXPECT_TRUE(copy.stageFunctionsByName[RenderPipeline::kFragmentStage].empty());
        EXPECT_NE(copy.max_frg_ray_payload_size_align.user_payload_align, 64u);
        EXPECT_FALSE(copy.program_varying_table);
        EXPECT_EQ(copy.statelessChannelMasks, (std::array<uint32_t, 2>{0x12, 0x34}));
        EXPECT_TRUE(copy.finalized);
        EXPECT_NE(copy.specializableState.get(), from.specializableState.get());
        EXPECT_TRUE(copy.intersection_pipeline_sets[RenderPipeline::kFragmentStage].empty());
        EXPECT_EQ(copy.loader_runtime_states[RenderPipeline::kFragmentStage].size(),
                  from.loader_runtime_states[RenderPipeline::kFragmentStage].size());
        EXPECT_EQ(copy.visibleFunctionTableSet, from.visibleFunctionTableSet);
        EXPECT_EQ(copy.intersectionFunctionTableSet, from.intersectionFunctionTableSet);
    }
    EXPECT_EQ(library->useCountForTesting(), uses);

    // Rasterization back on clears the bit; the copy's other bits stay.
    from.rasterization_enabled = true;
    RenderPipeline copy;
    copy.rasterStateWords[7] = 0x20081;
    copy.copyStateAndFunctionsFromOriginal(*device->_impl, from, 0);
    EXPECT_EQ(copy.rasterStateWords[7], 0x81u);
}

// A derived pipeline enters the shared variants' allocations as the setters do: the same identities in
// the same order, the same residency masks (the vertex stage's own record included), so binding it makes
// its stages' code resident.
TEST_F(RenderPipelineSpecialization, DerivedCopyCollectsTheSharedStagesResidency)
{
    const Ref<TarnSorrelFamilyRenderPipeline> source = renderSource();
    ASSERT_TRUE(source);
    const RenderPipeline& from = source->_impl;
    // What the setters enter for the same two variants.
    RenderPipeline bound;
    ASSERT_TRUE(bound.setVertexVariant(from.vertex_variant, 1));
    ASSERT_TRUE(bound.setFragmentVariant(from.fragment_variant, 1, false));
    ASSERT_GT(bound.resource_count, 1u);
    ASSERT_NE(bound.vertexResidencyMask, 0u);
    ASSERT_NE(bound.fragmentResidencyMask, 0u);
    RenderPipeline copy;
    copy.copyStateAndFunctionsFromOriginal(*device->_impl, from, 0);
    ASSERT_EQ(copy.resource_count, bound.resource_count);
    for (uint32_t i = 0; i < bound.resource_count; ++i) {
        EXPECT_EQ(copy.resource_info[i].resourceId, bound.resource_info[i].resourceId) << i;
        EXPECT_EQ(copy.resource_info[i].gpuAddress, bound.resource_info[i].gpuAddress) << i;
    }
    EXPECT_EQ(copy.vertexResidencyMask, bound.vertexResidencyMask);
    EXPECT_EQ(copy.fragmentResidencyMask, bound.fragmentResidencyMask);
    EXPECT_EQ(copy.objectResidencyMask, 0u);
    EXPECT_EQ(copy.meshResidencyMask, 0u);
    // The vertex variant's 20-byte record is among the vertex stage's entries.
    const GantryKilnResource* record = from.vertex_variant->vs_state_resource;
    ASSERT_TRUE(record);
    const uint64_t id = Tarn::RenderPipelineResource::of(record).resourceId;
    bool found = false;
    for (uint32_t i = 0; i < copy.resource_count; ++i)
        if (copy.resource_info[i].resourceId == id) found = (copy.vertexResidencyMask >> i) & 1;
    EXPECT_TRUE(found);
}

// The descriptor for specialisation shows what is still open; a fully specified pipeline's shows none.
TEST_F(RenderPipelineSpecialization, DescriptorForSpecialisationShowsWhatIsOpen)
{
    const Ref<TarnSorrelFamilyRenderPipeline> source = renderSource();
    ASSERT_TRUE(source);
    const Ref<KLN4PipelineDescriptor> d = source->newRenderPipelineDescriptorForSpecialization();
    const auto* render = dynamic_cast<const KLN4RenderPipelineDescriptor*>(d.get());
    ASSERT_TRUE(render);
    const KLN4RenderPipelineColorAttachmentDescriptor* a = render->colorAttachments()->objectAtIndexedSubscript(0);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->pixelFormat(), 263u);
    EXPECT_EQ(a->blendingState(), 2u);
    EXPECT_EQ(a->writeMask(), 16u);
    EXPECT_EQ(a->sourceRGBBlendFactor(), 19u);

    const Ref<KLNObject> fixed = specialize(source.get(), kiln4<KLN4RenderPipelineDescriptor>().get(), nullptr);
    ASSERT_TRUE(fixed);
    const Ref<KLN4PipelineDescriptor> none =
        dynamic_cast<TarnSorrelFamilyRenderPipeline&>(*fixed).newRenderPipelineDescriptorForSpecialization();
    EXPECT_TRUE(dynamic_cast<const KLN4RenderPipelineDescriptor*>(none.get())->colorAttachments()->entries().empty());

    const Ref<TarnSorrelFamilyRenderPipeline> mesh = meshSource();
    ASSERT_TRUE(mesh);
    EXPECT_TRUE(dynamic_cast<const KLN4MeshRenderPipelineDescriptor*>(mesh->newRenderPipelineDescriptorForSpecialization().get()));
}


// After the relink the fragment variant takes the new runtime state (linked code with side effects
// clears its Tagwritedisable bit) and the derived pipeline sizes its spill parameters.
TEST_F(RenderPipelineSpecialization, RelinkedStateReachesTheVariantAndSpillSizing)
{
    namespace P = TKCMetadata::Program;
    registerProgram(kFragmentToken, TKCTableFields{.u32 = {{F::kFragmentBoolsFirst, FP::kSpecializableFirst}},
                                                   .flags = {{P::kHasSideEffects, true}}});
    const Ref<TarnSorrelFamilyRenderPipeline> source = renderSource();
    ASSERT_TRUE(source);
    auto& variant = *source->_impl.fragment_variant;
    variant.fragment_isp_word = Tarn::FragmentProgramVariant::kIspTagwritedisable | 0x1;
    // Creation sized the source already; cleared, the derived copy starts from nothing and must size its own.
    source->_impl.fragmentSpillParams = {};
    const Ref<KLNObject> result = specialize(source.get(), kiln4<KLN4RenderPipelineDescriptor>().get(), nullptr);
    ASSERT_TRUE(result);
    EXPECT_EQ(variant.fragment_isp_word.load(), 0x1u);
    EXPECT_NE(core(result.get()).fragmentSpillParams, (std::array<uint32_t, 6>{}));
}

// The first link of a fragment stage that uses stateless framebuffer functions fetches their libraries
// for the pipeline's attachment state, links them after the stage's module and passes the built-in
// state; a library that cannot be compiled or linked fails the link instead of ending the process.
TEST_F(RenderPipelineSpecialization, FirstFragmentLinkTakesTheStatelessLibraries)
{
    enum class Fault { None, Compile, Import };
    struct Case {
        const char* name;
        Fault fault;
        bool linked;
    };
    // In this order: the failed compile must meet an empty cache; the import case changes cached libraries.
    for (const Case c : {Case{"library fails to compile", Fault::Compile, false}, Case{"linked", Fault::None, true},
                         Case{"library imports an absent name", Fault::Import, false}}) {
        SCOPED_TRACE(c.name);
        const Ref<TarnSorrelFamilyRenderPipeline> source = renderSource();
        ASSERT_TRUE(source);
        RenderPipeline& rp = source->_impl;
        ASSERT_TRUE(rp.specializableLinkerState);
        EXPECT_TRUE(rp.specializableLinkerState->getReferencedDylibs().empty());
        const size_t compilesBefore = service->requestCount(TarnCompilerCoreService::RequestKind::Driver) +
                                      service->requestCount(TarnCompilerCoreService::RequestKind::DriverWithArchives);
        if (c.fault == Fault::Compile) service->injectFault(TKCCompileFault{.error = KLNCompilerErrorCompilationError});
        Tarn::DynamicLoader::DynamicLibraryFilter filter;
        std::string failure;
        if (c.fault == Fault::Import) {
            // Linked once; then the read function's library imports a name nothing defines.
            ASSERT_TRUE(rp.loadFragment(*device->_impl, nullptr, nullptr, nullptr, filter, failure));
            ASSERT_TRUE(rp.specializableLinkerState->dylibs[0]);
            rp.specializableLinkerState->dylibs[0]->linkInfo.imports.push_back(
                {Tarn::DynamicLoader::kRelocImportCall, "absent", 0});
        }
        EXPECT_EQ(rp.loadFragment(*device->_impl, nullptr, nullptr, nullptr, filter, failure), c.linked);
        if (c.fault == Fault::Import) {
            EXPECT_NE(failure.find("Undefined symbols:\n"), std::string::npos) << failure;
            EXPECT_NE(failure.find("absent"), std::string::npos) << failure;
        }
        if (c.fault == Fault::Compile) {
            // Nothing was cached for the failed key: a second link compiles it again and succeeds.
            EXPECT_TRUE(rp.specializableLinkerState->getReferencedDylibs().empty());
            EXPECT_TRUE(rp.loadFragment(*device->_impl, nullptr, nullptr, nullptr, filter, failure));
            EXPECT_GT(service->requestCount(TarnCompilerCoreService::RequestKind::Driver) +
                          service->requestCount(TarnCompilerCoreService::RequestKind::DriverWithArchives),
                      compilesBefore + 1);
        }
        if (c.linked) {
            // Both libraries of attachment 0 sit in the linker state and reported masks 3 and 5; the
            // stored state stays open (no write-back on a first link).
            EXPECT_EQ(rp.specializableLinkerState->getReferencedDylibs().size(), 2u);
            EXPECT_EQ(rp.statelessChannelMasks, (std::array<uint32_t, 2>{3, 5}));
            EXPECT_TRUE(rp.specializableState->hasAnyUnspecialized());
            EXPECT_FALSE(rp.loader_runtime_states[RenderPipeline::kFragmentStage].empty());
        }
    }
}

// A stateless library that cannot be compiled fails the specialisation with its message; the device
// keeps running and a later specialisation compiles the library.
TEST_F(RenderPipelineSpecialization, UncompilableStatelessLibraryFailsTheSpecialisation)
{
    const Ref<TarnSorrelFamilyRenderPipeline> source = renderSource();
    ASSERT_TRUE(source);
    const auto descriptor = kiln4<KLN4RenderPipelineDescriptor>();
    service->injectFault(TKCCompileFault{.error = KLNCompilerErrorCompilationError});
    Ref<KLNError> e;
    EXPECT_FALSE(specialize(source.get(), descriptor.get(), &e));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), 1);
    EXPECT_EQ(e->localizedDescription(), "Specialization failed");
    EXPECT_TRUE(specialize(source.get(), descriptor.get(), nullptr));
}


// A pipeline derived with an added fragment function shares the source's variants, hangs under the
// family's root, places and links the added library and makes its handle at its address; a function
// without a driver library fails the call with the default message; the source is not changed.
TEST_F(RenderPipelineSpecialization, DerivedPipelineLinksAddedBinaryFunctions)
{
    const Ref<TarnSorrelFamilyRenderPipeline> source = renderSource();
    ASSERT_TRUE(source);
    const Ref<TarnSorrelFamilyDynamicLibrary> library = exportingLibrary(device.get(), "shade");
    ASSERT_TRUE(library && library->_impl);
    const Ref<KLNFunction> shade = function("shade", KLNFunctionTypeVisible);
    shade->setVendorPrivate(Ref<KLNObject>(library.get()));
    const int32_t uses = library->_impl->useCountForTesting();
    const auto stage = RenderPipeline::kFragmentStage;
    {
        Ref<KLNError> e;
        const Ref<TarnSorrelFamilyRenderPipeline> derived =
            source->_newRenderPipelineStateWithAdditionalBinaryFunctions_vertexFunctionResourceIndices_fragmentAdditionalBinaryFunctions_fragmentFunctionResourceIndices_error(
                {}, nullptr, {shade}, nullptr, &e);
        ASSERT_TRUE(derived) << (e ? e->localizedDescription() : "");
        EXPECT_FALSE(e);
        EXPECT_EQ(derived->basePipeline(), source.get());
        const RenderPipeline& to = derived->_impl;
        EXPECT_EQ(to.fragment_variant, source->_impl.fragment_variant);
        EXPECT_EQ(to.vertex_variant, source->_impl.vertex_variant);
        ASSERT_FALSE(to.dylib_resources[stage].dylibs.empty());
        EXPECT_EQ(to.dylib_resources[stage].dylibs.back(), library->_impl);
        EXPECT_EQ(library->_impl->useCountForTesting(), uses + 1);
        const auto handle = to.stageFunctionHandles[stage].find(shade.get());
        ASSERT_NE(handle, to.stageFunctionHandles[stage].end());
        EXPECT_EQ(handle->second->_impl.handleType, uint32_t(TarnSorrelFamilyFunctionHandle::kVisibleOffset));
        EXPECT_EQ(handle->second->_impl.value, library->_impl->moduleInfo().text.gpuAddress);
        EXPECT_FALSE(to.loader_runtime_states[stage].empty());
        EXPECT_EQ(source->_impl.stageFunctionHandles[stage].count(shade.get()), 0u) << "the source is not changed";
        // Tables made from the derived pipeline register with the source's.
        auto descriptor = makeRef<KLNIntersectionFunctionTableDescriptor>();
        descriptor->setFunctionCount(1);
        const size_t before = source->functionTableSets.intersectionFunctionTables->size();
        const auto table = derived->newIntersectionFunctionTableWithDescriptor_stage(descriptor.get(), 2);
        ASSERT_TRUE(table);
        EXPECT_EQ(source->functionTableSets.intersectionFunctionTables->size(), before + 1);

        const Ref<TarnSorrelFamilyRenderPipeline> again =
            derived->_newRenderPipelineStateWithAdditionalBinaryFunctions_vertexFunctionResourceIndices_fragmentAdditionalBinaryFunctions_fragmentFunctionResourceIndices_error(
                {}, nullptr, {}, nullptr, nullptr);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->basePipeline(), source.get());
        EXPECT_EQ(again->_impl.stageFunctionHandles[stage].count(shade.get()), 1u) << "handles are copied";
    }
    EXPECT_EQ(library->_impl->useCountForTesting(), uses) << "the derived pipelines gave their placements back";

    const Ref<KLNFunction> bare = function("bare", KLNFunctionTypeVisible);
    Ref<KLNError> e;
    EXPECT_FALSE(
        source->_newRenderPipelineStateWithAdditionalBinaryFunctions_vertexFunctionResourceIndices_fragmentAdditionalBinaryFunctions_fragmentFunctionResourceIndices_error(
            {bare}, nullptr, {}, nullptr, &e));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), 1);
    EXPECT_EQ(e->localizedDescription(), "Failed to allocate a new pipeline");
}

// A vertex-only pipeline merges and links its vertex stage alone: a fragment function without a driver
// library is not looked at (the same function on the vertex stage fails the call).
TEST_F(RenderPipelineSpecialization, VertexOnlyPipelineTakesNoFragmentFunctions)
{
    auto d = makeRef<KLNRenderPipelineDescriptor>();
    d->setVertexFunction(function("vert", KLNFunctionTypeVertex));
    d->setRasterizationEnabled(false);
    const Ref<KLNObject> made =
        factory.createRenderPipeline_impl(d.get(), device.get(), nullptr, 0, nullptr, &error, nullptr, nullptr, nullptr);
    auto* source = dynamic_cast<TarnSorrelFamilyRenderPipeline*>(made.get());
    ASSERT_TRUE(source) << (error ? error->localizedDescription() : "");
    ASSERT_FALSE(source->_impl.fragment_variant);
    const Ref<KLNFunction> bare = function("bare", KLNFunctionTypeVisible);
    Ref<KLNError> e;
    const Ref<TarnSorrelFamilyRenderPipeline> derived =
        source->_newRenderPipelineStateWithAdditionalBinaryFunctions_vertexFunctionResourceIndices_fragmentAdditionalBinaryFunctions_fragmentFunctionResourceIndices_error(
            {}, nullptr, {bare}, nullptr, &e);
    ASSERT_TRUE(derived) << (e ? e->localizedDescription() : "");
    EXPECT_FALSE(e);
    EXPECT_FALSE(derived->_impl.fragment_variant);
    EXPECT_TRUE(derived->_impl.dylib_resources[RenderPipeline::kFragmentStage].dylibs.empty());
    EXPECT_FALSE(derived->_impl.loader_runtime_states[RenderPipeline::kVertexStage].empty());
    EXPECT_FALSE(
        source->_newRenderPipelineStateWithAdditionalBinaryFunctions_vertexFunctionResourceIndices_fragmentAdditionalBinaryFunctions_fragmentFunctionResourceIndices_error(
            {bare}, nullptr, {}, nullptr, &e));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->localizedDescription(), "Failed to allocate a new pipeline");
}

}  // namespace
}  // namespace TarnTest

namespace TarnTest {
namespace {

// The functions descriptor picks the form by the pipeline's kind: a mesh pipeline merges its mesh,
// object and fragment entries (its vertex entry is not read), a render pipeline its vertex and fragment
// entries; each form fails with its own default message, also when a stage names fewer resource
// indices than functions.
TEST_F(RenderPipelineSpecialization, FunctionsDescriptorPicksTheFormByPipelineKind)
{
    const Ref<TarnSorrelFamilyDynamicLibrary> library = exportingLibrary(device.get(), "shade");
    ASSERT_TRUE(library && library->_impl);
    const Ref<KLNFunction> shade = function("shade", KLNFunctionTypeVisible);
    shade->setVendorPrivate(Ref<KLNObject>(library.get()));
    const Ref<KLNFunction> bare = function("bare", KLNFunctionTypeVisible);
    enum Slot { kVertex, kMesh, kFragment };
    struct Case {
        const char* name;
        bool mesh;
        Slot slot;
        bool withLibrary;
        std::vector<uint64_t> indices;
        const char* failure;  // null: derived
    };
    const Case cases[] = {
        {"mesh pipeline, fragment function", true, kFragment, true, {}, nullptr},
        {"mesh pipeline, mesh function", true, kMesh, true, {7}, nullptr},
        {"mesh pipeline ignores its vertex entry", true, kVertex, false, {}, nullptr},
        {"mesh pipeline, function without library", true, kMesh, false, {}, "Failed to allocate a new mesh pipeline"},
        {"mesh pipeline, too few indices", true, kFragment, true, {}, "Failed to allocate a new mesh pipeline"},
        {"render pipeline ignores its mesh entry", false, kMesh, false, {}, nullptr},
        {"render pipeline, vertex function without library", false, kVertex, false, {}, "Failed to allocate a new pipeline"},
        {"render pipeline, too few indices", false, kFragment, true, {}, "Failed to allocate a new pipeline"},
    };
    for (const Case& c : cases) {
        const Ref<TarnSorrelFamilyRenderPipeline> source = c.mesh ? meshSource() : renderSource();
        ASSERT_TRUE(source) << c.name;
        const auto d = makeRef<KLNRenderPipelineFunctionsDescriptor>();
        const Ref<KLNFunction>& f = c.withLibrary ? shade : bare;
        // "too few indices": two functions, one index.
        const bool tooFew = std::string(c.name).find("too few") != std::string::npos;
        const std::vector<Ref<KLNFunction>> list = tooFew ? std::vector<Ref<KLNFunction>>{f, f} : std::vector<Ref<KLNFunction>>{f};
        const std::vector<uint64_t> indices = tooFew ? std::vector<uint64_t>{3} : c.indices;
        switch (c.slot) {
        case kVertex:
            d->setVertexAdditionalBinaryFunctions(list);
            d->setVertexAdditionalBinaryFunctionResourceIndices(indices);
            break;
        case kMesh:
            d->setMeshAdditionalBinaryFunctions(list);
            d->setMeshAdditionalBinaryFunctionResourceIndices(indices);
            break;
        case kFragment:
            d->setFragmentAdditionalBinaryFunctions(list);
            d->setFragmentAdditionalBinaryFunctionResourceIndices(indices);
            break;
        }
        Ref<KLNError> e;
        const Ref<TarnSorrelFamilyRenderPipelineCommon> derived = source->newRenderPipelineStateWithAdditionalBinaryFunctions_error(d.get(), &e);
        if (c.failure) {
            EXPECT_FALSE(derived) << c.name;
            ASSERT_TRUE(e) << c.name;
            EXPECT_EQ(e->domain(), "TarnKilnSorrel") << c.name;
            EXPECT_EQ(e->code(), 1) << c.name;
            EXPECT_EQ(e->localizedDescription(), c.failure) << c.name;
            continue;
        }
        ASSERT_TRUE(derived) << c.name << ": " << (e ? e->localizedDescription() : "");
        EXPECT_TRUE(dynamic_cast<TarnSorrelFamilyRenderPipeline*>(derived.get())) << c.name;
        EXPECT_EQ(derived->basePipeline(), source.get()) << c.name;
        const RenderPipeline& to = derived->_impl;
        EXPECT_EQ(to.mesh_variant, source->_impl.mesh_variant) << c.name;
        EXPECT_EQ(to.fragment_variant, source->_impl.fragment_variant) << c.name;
        if (!c.withLibrary) continue;
        const auto stage = c.slot == kMesh ? RenderPipeline::kMeshStage : RenderPipeline::kFragmentStage;
        const auto handle = to.stageFunctionHandles[stage].find(shade.get());
        ASSERT_NE(handle, to.stageFunctionHandles[stage].end()) << c.name;
        EXPECT_EQ(handle->second->_impl.value, library->_impl->moduleInfo().text.gpuAddress) << c.name;
        ASSERT_FALSE(to.dylib_resources[stage].dylibs.empty()) << c.name;
        EXPECT_EQ(to.dylib_resources[stage].dylibs.back(), library->_impl) << c.name;
        EXPECT_FALSE(to.loader_runtime_states[stage].empty()) << c.name << ": the stage was linked again";
    }
}

// Raster words after a derivation: a vertex-and-fragment pipeline takes the fragment variant's control
// and auxiliary bits even when its framebuffer accesses are stateless (they are linked by now); a mesh
// pipeline with such a fragment stage takes none, so its words are its own initial ones with the
// rasterizer-discard bit the copy writes.
TEST_F(RenderPipelineSpecialization, DerivedPipelinesRefreshTheFragmentRasterWords)
{
    for (const bool mesh : {false, true}) {
        const Ref<TarnSorrelFamilyRenderPipeline> source = mesh ? meshSource() : renderSource();
        ASSERT_TRUE(source);
        Tarn::FragmentProgramVariant* fragment = source->_impl.fragment_variant;
        ASSERT_TRUE(Tarn::usesStatelessFunctions(*fragment) || Tarn::usesStatelessMetadata(*fragment));
        const std::array<uint32_t, 8> sourceWords = source->_impl.rasterStateWords;
        // Every control and auxiliary bit of the fragment stage set.
        fragment->fragment_isp_word.store(~0ull);
        Ref<KLNError> e;
        const Ref<TarnSorrelFamilyRenderPipelineCommon> derived =
            source->newRenderPipelineStateWithAdditionalBinaryFunctions_error(nullptr, &e);
        ASSERT_TRUE(derived) << (e ? e->localizedDescription() : "");
        const std::array<uint32_t, 8>& w = derived->_impl.rasterStateWords;
        if (mesh) {
            EXPECT_EQ(w, (std::array<uint32_t, 8>{0x02000062, 0x00000200, 0x07200000, 0x07200000, 0x00000000,
                                                  0x00840002, 0x00000000, 0x00000080}));
            continue;
        }
        // Word 1 bits 21, 22, 25, 26, 29-31; word 4 bits 0-16.
        EXPECT_EQ(w[1] & 0xE6600000u, 0xE6600000u);
        EXPECT_EQ(w[1] & ~0xE6600000u, sourceWords[1] & ~0xE6600000u);
        EXPECT_EQ(w[4] & 0x1FFFFu, 0x1FFFFu);
        EXPECT_EQ(w[4] & ~0x1FFFFu, sourceWords[4] & ~0x1FFFFu);
    }
}

}  // namespace
}  // namespace TarnTest
