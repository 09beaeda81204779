// Kiln4 descriptors into classic ones: the property copies of each kind, dynamic linking, stage functions
// and linked functions, and the pipeline options into the classic option word and option dictionaries.
#include <gtest/gtest.h>

#include <flatbuffers/flatbuffers.h>

#include <string>
#include <vector>

#include "compiler/kiln4_descriptor_conversion.h"
#include "compiler/kiln4_to_3_conversion_utility.h"
#include "platform/kiln/compute_pipeline_descriptor.h"
#include "platform/kiln/kln4_pipeline_descriptors.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "platform/kiln/tile_render_pipeline_descriptor.h"
#include "platform/system/dispatch.h"
#include "programs/serialized_vertex_format.h"
#include "tests/compiler/kiln4_test_support.h"

namespace {

using Tarn::Kiln4DescriptorConversion;

// Lists the keys in the order entries() gives them. A null dictionary gives an empty list, so a
// missing dictionary and an empty one compare equal here.
std::vector<std::string> keys(const Ref<KLNDictionary>& d)
{
    std::vector<std::string> out;
    if (d)
        for (const auto& [k, v] : d->entries()) out.push_back(k);
    return out;
}

// Converts in the calling thread: the group and queue arguments are null, unlike in
// AsynchronousConversionCompletesWithTheGroup. No failure record is passed either.
Ref<KLNRenderPipelineDescriptor> convertRender(const KLN4RenderPipelineDescriptor* d,
                                               const KLN4RenderPipelineDynamicLinkingDescriptor* linking = nullptr)
{
    return Kiln4DescriptorConversion::createKLNRenderPipelineDescriptor(d, linking, nullptr, nullptr, nullptr, nullptr,
                                                                        nullptr);
}
// The mesh counterpart, also synchronous and without dynamic linking.
Ref<KLNMeshRenderPipelineDescriptor> convertMesh(const KLN4MeshRenderPipelineDescriptor* d)
{
    return Kiln4DescriptorConversion::createKLNMeshRenderPipelineDescriptor(d, nullptr, nullptr, nullptr, nullptr,
                                                                            nullptr, nullptr);
}

// The Kiln4 descriptor has a single total, while the classic one wants a three-dimensional grid.
TEST(Kiln4Conversion, MeshGridSizeFromTotalThreadgroups)
{
    struct Case {
        uint64_t total;
        KLNSize expected;
    };
    // A total of 7 becomes a row of 7 by 1 by 1. Zero is a case of its own: it gives 0 by 0 by 0,
    // not 0 by 1 by 1, so an unset limit stays zero in all dimensions.
    for (const Case& c : {Case{0, {0, 0, 0}}, Case{7, {7, 1, 1}}, Case{1, {1, 1, 1}}}) {
        auto d = makeRef<KLN4MeshRenderPipelineDescriptor>();
        d->setMaxTotalThreadgroupsPerMeshGrid(c.total);
        const KLNSize grid = convertMesh(d.get())->maxThreadgroupsPerMeshGrid();
        EXPECT_EQ(grid.width, c.expected.width) << c.total;
        EXPECT_EQ(grid.height, c.expected.height) << c.total;
        EXPECT_EQ(grid.depth, c.expected.depth) << c.total;
    }
}

// Every converted descriptor has a pipeline script, so that its stages have an archive identity: a
// FlatBuffers table naming the pipeline kind (slot 8: 1 render, 2 compute) with an empty table of that
// kind at slot 10, and no vertex layout (the identity is then the key's digest alone).
TEST(Kiln4Conversion, ConvertedDescriptorsCarryAPipelineScriptOfTheirKind)
{
    struct Case {
        const char* name;
        Ref<KLNData> script;
        uint8_t kind;
    };
    // The table keeps references to the scripts, so the descriptors that produced them may be
    // released while it is being built.
    const Case cases[] = {
        {"render", convertRender(makeRef<KLN4RenderPipelineDescriptor>().get())->newPipelineScript(), 1},
        {"mesh", convertMesh(makeRef<KLN4MeshRenderPipelineDescriptor>().get())->newPipelineScript(), 1},
        {"tile",
         Kiln4DescriptorConversion::createKLNTileRenderPipelineDescriptor(makeRef<KLN4TileRenderPipelineDescriptor>().get(),
                                                                          nullptr, nullptr, nullptr, nullptr, nullptr,
                                                                          nullptr)
             ->newPipelineScript(),
         1},
        {"compute",
         Kiln4DescriptorConversion::createKLNComputePipelineDescriptor(makeRef<KLN4ComputePipelineDescriptor>().get(),
                                                                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)
             ->newPipelineScript(),
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.script);
        // A FlatBuffers buffer opens with a four-byte offset to its root table, and GetRoot reads
        // it without checking the length.
        ASSERT_GE(c.script->length(), 4u);
        const auto* root = flatbuffers::GetRoot<flatbuffers::Table>(c.script->bytes());
        flatbuffers::Verifier verifier(c.script->bytes(), c.script->length());
        // Confirms that the table and its field index lie inside the buffer before any field is
        // read through them.
        ASSERT_TRUE(root->VerifyTableStart(verifier));
        // The slots are offsets into the table's field index, which starts its fields at 4 in
        // steps of 2, so slot 8 is the third field. An absent field reads as the default 0, which
        // matches neither kind.
        EXPECT_EQ(root->GetField<uint8_t>(8, 0), c.kind);
        // An absent table comes back as null, so the assertion tells an empty pipeline table from
        // a missing one.
        const auto* pipeline = root->GetPointer<const flatbuffers::Table*>(10);
        ASSERT_NE(pipeline, nullptr);
        // The stage table sits at slot 8 in a render pipeline and at slot 6 in a compute one. Mesh
        // and tile count as render here.
        EXPECT_EQ(pipeline->GetPointer<const flatbuffers::Table*>(c.kind == 1 ? 8 : 6), nullptr) << "no stage table";
        std::vector<uint8_t> format;
        // A false result says that no vertex layout was found. The output vector is needed for the
        // call and is not examined.
        EXPECT_FALSE(Tarn::GetSerializedVertexFormat(c.script->span(), format));
    }
}

// Gives the render descriptor formats of its own and the mesh descriptor none. Both must come out
// with the same two numbers, so the source values have no influence.
TEST(Kiln4Conversion, DepthAndStencilFormatsAreAlways651And652)
{
    auto render = makeRef<KLN4RenderPipelineDescriptor>();
    render->setDepthAttachmentPixelFormat(252);
    render->setStencilAttachmentPixelFormat(253);
    auto mesh = makeRef<KLN4MeshRenderPipelineDescriptor>();
    const Ref<KLNRenderPipelineDescriptor> r = convertRender(render.get());
    const Ref<KLNMeshRenderPipelineDescriptor> m = convertMesh(mesh.get());
    EXPECT_EQ(r->depthAttachmentPixelFormat(), 651u);
    EXPECT_EQ(r->stencilAttachmentPixelFormat(), 652u);
    EXPECT_EQ(m->depthAttachmentPixelFormat(), 651u);
    EXPECT_EQ(m->stencilAttachmentPixelFormat(), 652u);
}

// Covers the properties that carry over one to one as well as those that change type on the way,
// such as a three-valued state that becomes a boolean.
TEST(Kiln4Conversion, RenderPropertyCopies)
{
    auto d = makeRef<KLN4RenderPipelineDescriptor>();
    d->setLabel("sky");
    d->setRasterSampleCount(4);
    d->setAlphaToCoverageState(KLN4StateEnabled);
    d->setAlphaToOneState(KLN4StateUnspecialized);  // only 1 turns it on
    d->setRasterizationEnabled(false);
    d->setMaxVertexAmplificationCount(2);
    d->setInputPrimitiveTopology(KLNPrimitiveTopologyClassTriangle);
    d->setSupportIndirectCommandBuffers(KLN4StateEnabled);
    d->setResourceIndex(100);
    d->setForceResourceIndex(true);
    // Support is set for the vertex stage and left alone for the fragment stage. Checking both
    // below would catch a flag copied to the wrong one.
    d->setSupportVertexBinaryLinking(true);
    d->setColorAttachmentMappingState(2);
    const Ref<KLNRenderPipelineDescriptor> c = convertRender(d.get());
    EXPECT_EQ(c->label(), "sky");
    EXPECT_EQ(c->rasterSampleCount(), 4u);
    EXPECT_TRUE(c->isAlphaToCoverageEnabled());
    EXPECT_FALSE(c->isAlphaToOneEnabled());
    EXPECT_FALSE(c->isRasterizationEnabled());
    EXPECT_EQ(c->maxVertexAmplificationCount(), 2u);
    EXPECT_EQ(c->inputPrimitiveTopology(), KLNPrimitiveTopologyClassTriangle);
    EXPECT_TRUE(c->supportIndirectCommandBuffers());
    EXPECT_EQ(c->resourceIndex(), 100u);
    EXPECT_TRUE(c->forceResourceIndex());
    EXPECT_TRUE(c->supportAddingVertexBinaryFunctions());
    EXPECT_FALSE(c->supportAddingFragmentBinaryFunctions());
    EXPECT_EQ(c->colorAttachmentMappingState(), 2u);

    // Indirect command buffer state 2 (left open) is not support.
    d->setSupportIndirectCommandBuffers(KLN4StateUnspecialized);
    // The changed descriptor is converted afresh. Support requires the enabled state itself, so
    // testing the state for non-zero would wrongly accept this one.
    EXPECT_FALSE(convertRender(d.get())->supportIndirectCommandBuffers());
}

// Attachment 0 blends, attachment 1 does not: its factors and operations keep the classic defaults. The
// private packed word pins every field: blending state bits 0-1, operations 2-4 / 5-7, factors 8-12
// (source RGB), 13-17 (source alpha), 18-22 (destination RGB), 23-27 (destination alpha), write mask
// 32-35, pixel format 42 up.
TEST(Kiln4Conversion, ColourAttachmentsCopyBlendingOnlyWhenEnabled)
{
    auto d = makeRef<KLN4RenderPipelineDescriptor>();
    // Both attachments receive the same factors, operations, mask and format. The blending state
    // is the one difference, so it alone accounts for the different words.
    for (size_t i : {0u, 1u}) {
        KLN4RenderPipelineColorAttachmentDescriptor* a = d->colorAttachments()->objectAtIndexedSubscript(i);
        a->setPixelFormat(80);
        a->setWriteMask(KLNColorWriteMaskRed);
        a->setBlendingState(i == 0 ? KLN4StateEnabled : KLN4StateDisabled);
        a->setRgbBlendOperation(KLNBlendOperationSubtract);
        a->setAlphaBlendOperation(KLNBlendOperationMax);
        a->setSourceRGBBlendFactor(KLNBlendFactorSourceAlpha);
        a->setSourceAlphaBlendFactor(KLNBlendFactorDestinationAlpha);
        a->setDestinationRGBBlendFactor(KLNBlendFactorOneMinusSourceAlpha);
        a->setDestinationAlphaBlendFactor(KLNBlendFactorBlendAlpha);
    }
    const Ref<KLNRenderPipelineDescriptor> c = convertRender(d.get());
    // 1 | 1<<2 | 4<<5 | 4<<8 | 8<<13 | 5<<18 | 13<<23 | 8<<32 | 80<<42
    EXPECT_EQ(c->colorAttachments()->objectAtIndexedSubscript(0)->descriptorPrivateWord(), 0x1400806950485ull);
    // 0 | 1<<8 (one) | 0 | 1<<13 (one) | 0 | 8<<32 | 80<<42
    EXPECT_EQ(c->colorAttachments()->objectAtIndexedSubscript(1)->descriptorPrivateWord(), 0x1400800002100ull);
}

// Object and mesh stages have parallel properties, so most of them get different values here and a
// copy from the wrong stage shows.
TEST(Kiln4Conversion, MeshPropertyCopies)
{
    auto d = makeRef<KLN4MeshRenderPipelineDescriptor>();
    d->setPayloadMemoryLength(16384);
    d->setMaxTotalThreadsPerMeshThreadgroup(128);
    d->setMaxTotalThreadsPerObjectThreadgroup(64);
    // Three different numbers, so that exchanged axes would be noticed.
    d->setRequiredThreadsPerMeshThreadgroup({8, 4, 2});
    d->setRequiredThreadsPerObjectThreadgroup({32, 1, 1});
    // Set for the mesh stage alone; the object stage's flag is expected to stay false.
    d->setMeshThreadgroupSizeIsMultipleOfThreadExecutionWidth(true);
    d->setSupportMeshBinaryLinking(true);
    d->setSupportObjectBinaryLinking(true);
    d->setAlphaToOneState(KLN4StateEnabled);
    const Ref<KLNMeshRenderPipelineDescriptor> c = convertMesh(d.get());
    EXPECT_EQ(c->payloadMemoryLength(), 16384u);
    EXPECT_EQ(c->maxTotalThreadsPerMeshThreadgroup(), 128u);
    EXPECT_EQ(c->maxTotalThreadsPerObjectThreadgroup(), 64u);
    EXPECT_EQ(c->requiredThreadsPerMeshThreadgroup().width, 8u);
    EXPECT_EQ(c->requiredThreadsPerMeshThreadgroup().height, 4u);
    EXPECT_EQ(c->requiredThreadsPerMeshThreadgroup().depth, 2u);
    EXPECT_EQ(c->requiredThreadsPerObjectThreadgroup().width, 32u);
    EXPECT_TRUE(c->meshThreadgroupSizeIsMultipleOfThreadExecutionWidth());
    EXPECT_FALSE(c->objectThreadgroupSizeIsMultipleOfThreadExecutionWidth());
    EXPECT_TRUE(c->supportAddingMeshBinaryFunctions());
    EXPECT_TRUE(c->supportAddingObjectBinaryFunctions());
    EXPECT_TRUE(c->isAlphaToOneEnabled());
}

// The two kinds share thread limits and a binary linking flag, but each goes through its own
// conversion function and needs its own checks.
TEST(Kiln4Conversion, TileAndComputePropertyCopies)
{
    auto t = makeRef<KLN4TileRenderPipelineDescriptor>();
    t->setLabel("tile");
    t->setRasterSampleCount(2);
    t->setThreadgroupSizeMatchesTileSize(true);
    t->setMaxTotalThreadsPerThreadgroup(256);
    t->setRequiredThreadsPerThreadgroup({16, 16, 1});
    // Attachment 3 is set and the lower ones are skipped, to show that the conversion keeps
    // indices instead of packing attachments from 0 up.
    t->colorAttachments()->objectAtIndexedSubscript(3)->setPixelFormat(70);
    t->colorAttachments()->objectAtIndexedSubscript(3)->setBlendingState(KLN4StateEnabled);
    t->setSupportBinaryLinking(true);
    const Ref<KLNTileRenderPipelineDescriptor> tc = Kiln4DescriptorConversion::createKLNTileRenderPipelineDescriptor(
        t.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(tc->label(), "tile");
    EXPECT_EQ(tc->rasterSampleCount(), 2u);
    EXPECT_TRUE(tc->threadgroupSizeMatchesTileSize());
    EXPECT_EQ(tc->maxTotalThreadsPerThreadgroup(), 256u);
    EXPECT_EQ(tc->requiredThreadsPerThreadgroup().height, 16u);
    EXPECT_EQ(tc->colorAttachments()->objectAtIndexedSubscript(3)->pixelFormat(), 70u);
    // The cast to a pointer to const selects the const lookup, which gives null for an attachment
    // the conversion never set.
    EXPECT_EQ(static_cast<const KLNTileRenderPipelineColorAttachmentDescriptorArray*>(tc->colorAttachments())
                  ->objectAtIndexedSubscript(0),
              nullptr);
    EXPECT_TRUE(tc->supportAddingBinaryFunctions());

    auto k = makeRef<KLN4ComputePipelineDescriptor>();
    k->setThreadGroupSizeIsMultipleOfThreadExecutionWidth(true);
    k->setMaxTotalThreadsPerThreadgroup(512);
    k->setRequiredThreadsPerThreadgroup({64, 2, 1});
    k->setSupportIndirectCommandBuffers(KLN4StateEnabled);
    k->setResourceIndex(7);
    k->setForceResourceIndex(true);
    const Ref<KLNComputePipelineDescriptor> kc = Kiln4DescriptorConversion::createKLNComputePipelineDescriptor(
        k.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // No label was set on the source, and the conversion does not make one up.
    EXPECT_TRUE(kc->label().empty());
    EXPECT_TRUE(kc->threadGroupSizeIsMultipleOfThreadExecutionWidth());
    EXPECT_EQ(kc->maxTotalThreadsPerThreadgroup(), 512u);
    EXPECT_EQ(kc->requiredThreadsPerThreadgroup().width, 64u);
    EXPECT_EQ(kc->requiredThreadsPerThreadgroup().height, 2u);
    EXPECT_TRUE(kc->supportIndirectCommandBuffers());
    EXPECT_EQ(kc->resourceIndex(), 7u);
    EXPECT_TRUE(kc->forceResourceIndex());
    // The tile descriptor above turned binary linking on and this one did not, so both values of
    // the flag are covered.
    EXPECT_FALSE(kc->supportAddingBinaryFunctions());
}

// Call stack depths stand for the dynamic-linking data here, as they are plain numbers that are
// easy to follow to a stage.
TEST(Kiln4Conversion, DynamicLinkingGoesToItsStages)
{
    auto linking = makeRef<KLN4RenderPipelineDynamicLinkingDescriptor>();
    // The depths 5 and 9 differ from each other and from the classic default 1, so neither a swap
    // nor a missing copy can pass.
    linking->vertexLinkingDescriptor()->setMaxCallStackDepth(5);
    linking->fragmentLinkingDescriptor()->setMaxCallStackDepth(9);
    auto d = makeRef<KLN4RenderPipelineDescriptor>();
    const Ref<KLNRenderPipelineDescriptor> with = convertRender(d.get(), linking.get());
    EXPECT_EQ(with->maxVertexCallStackDepth(), 5u);
    EXPECT_EQ(with->maxFragmentCallStackDepth(), 9u);
    // Without a dynamic-linking descriptor the classic defaults stay.
    const Ref<KLNRenderPipelineDescriptor> without = convertRender(d.get());
    EXPECT_EQ(without->maxVertexCallStackDepth(), 1u);
    EXPECT_EQ(without->maxFragmentCallStackDepth(), 1u);
    EXPECT_TRUE(without->vertexPreloadedLibraries().empty());
    // The linked-functions object itself must exist even without linking, since it is dereferenced
    // here; its list is what is empty.
    EXPECT_TRUE(without->vertexLinkedFunctions()->binaryFunctions().empty());
}

// A stage without a static linking descriptor gets an empty linked-functions object, never a missing one.
TEST(Kiln4Conversion, StagesWithoutStaticLinkingGetEmptyLinkedFunctions)
{
    auto d = makeRef<KLN4MeshRenderPipelineDescriptor>();
    const Ref<KLNMeshRenderPipelineDescriptor> c = convertMesh(d.get());
    for (const Ref<KLNLinkedFunctions>& linked :
         {c->meshLinkedFunctions(), c->objectLinkedFunctions(), c->fragmentLinkedFunctions()}) {
        // Fatal, because the lines below dereference the object.
        ASSERT_TRUE(linked);
        EXPECT_TRUE(linked->functions().empty());
        EXPECT_TRUE(linked->privateFunctions().empty());
        EXPECT_TRUE(linked->groups().empty());
    }
}

// ---- options

struct OptionCase {
    const char* name;
    void (*set)(KLN4PipelineOptions&);
    uint64_t word;
    std::vector<std::string> spiKeys;
};

// An option may end up as a bit, as a key or as both. The post-mesh dump gives bit 33 and a key,
// the structure viewer a key alone, and resource patching bit 30 alone. For validation, 1 sets bit
// 24 while 0 and 2 leave the word at zero. The widest bit lies beyond 32, so the word has to be 64
// bits wide.
const OptionCase kOptionCases[] = {
    {"none", [](KLN4PipelineOptions&) {}, 0, {}},
    {"reflection bit 0", [](KLN4PipelineOptions& o) { o.setShaderReflection(1); }, 0x1, {}},
    {"reflection bit 1", [](KLN4PipelineOptions& o) { o.setShaderReflection(2); }, 0x2, {}},
    {"validation 1", [](KLN4PipelineOptions& o) { o.setShaderValidation(1); }, 0x1000000, {}},
    {"validation 2", [](KLN4PipelineOptions& o) { o.setShaderValidation(2); }, 0, {}},
    {"validation 0", [](KLN4PipelineOptions& o) { o.setShaderValidation(0); }, 0, {}},
    {"performance statistics", [](KLN4PipelineOptions& o) { o.setEnablePerformanceStatistics(true); }, 0x40000, {}},
    {"post-vertex dump", [](KLN4PipelineOptions& o) { o.setEnablePostVertexDump(true); }, 0x80000, {}},
    {"post-mesh dump", [](KLN4PipelineOptions& o) { o.setEnablePostMeshDump(true); }, 0x200000000ull,
     {"enable-post-mesh-dump-instrumentation"}},
    {"structure viewer", [](KLN4PipelineOptions& o) { o.setEnableAccelerationStructureViewerInstrumentation(true); }, 0,
     {"enable-acceleration-structure-viewer-intersect-instrumentation"}},
    {"resource patching", [](KLN4PipelineOptions& o) { o.setEnableResourcePatchingInstrumentation(true); }, 0x40000000, {}},
    {"resource usage", [](KLN4PipelineOptions& o) { o.setEnableResourceUsageInstrumentation(true); }, 0x80000000ull, {}},
    {"validation config, all off",
     [](KLN4PipelineOptions& o) { o.setShaderValidationConfig(makeRef<KLN4ShaderValidationConfig>()); }, 0,
     {"disable-shader-validation"}},
    {"validation config, bounds and stack",
     [](KLN4PipelineOptions& o) {
         // With at least one check on, the keys name just the enabled checks. The disable key of
         // the row above belongs to a configuration with all of them off.
         auto c = makeRef<KLN4ShaderValidationConfig>();
         c->setEnableBoundsChecking(true);
         c->setEnableStackOverflow(true);
         o.setShaderValidationConfig(c);
     },
     0, {"enable-bounds-checking", "enable-stack-overflow"}},
    {"validation config, the other three",
     [](KLN4PipelineOptions& o) {
         // The setters run in a different order from the expected keys, which are listed
         // alphabetically, as keys() returns them in dictionary order.
         auto c = makeRef<KLN4ShaderValidationConfig>();
         c->setEnableThreadgroupMemoryChecks(true);
         c->setEnableTextureChecks(true);
         c->setEnableResourceUsageValidation(true);
         o.setShaderValidationConfig(c);
     },
     0, {"enable-resource-usage-validation", "enable-texture-checks", "enable-threadgroup-memory-checks"}},
};

// Runs the whole table against all four descriptor kinds, as the conversion has an overload for
// each and they must agree on these options.
TEST(Kiln4Conversion, OptionsToBitsAndKeysOnEveryKind)
{
    for (const OptionCase& c : kOptionCases) {
        auto options = makeRef<KLN4PipelineOptions>();
        c.set(*options);
        // New descriptors for each row, since the conversion writes keys into them and leftovers
        // from an earlier row would spoil the comparison.
        auto render = makeRef<KLNRenderPipelineDescriptor>();
        auto mesh = makeRef<KLNMeshRenderPipelineDescriptor>();
        auto tile = makeRef<KLNTileRenderPipelineDescriptor>();
        auto compute = makeRef<KLNComputePipelineDescriptor>();
        // The word is the return value, while the keys are written into the classic descriptor as
        // a side effect. The checks that follow read them from there.
        EXPECT_EQ(Kiln4DescriptorConversion::convertPipelineOptions(options.get(), render.get()), c.word) << c.name;
        EXPECT_EQ(Kiln4DescriptorConversion::convertPipelineOptions(options.get(), mesh.get()), c.word) << c.name;
        EXPECT_EQ(Kiln4DescriptorConversion::convertPipelineOptions(options.get(), tile.get()), c.word) << c.name;
        EXPECT_EQ(Kiln4DescriptorConversion::convertPipelineOptions(options.get(), compute.get()), c.word) << c.name;
        EXPECT_EQ(keys(render->gpuCompilerSPIOptions()), c.spiKeys) << c.name;
        EXPECT_EQ(keys(mesh->gpuCompilerSPIOptions()), c.spiKeys) << c.name;
        EXPECT_EQ(keys(tile->gpuCompilerSPIOptions()), c.spiKeys) << c.name;
        EXPECT_EQ(keys(compute->gpuCompilerSPIOptions()), c.spiKeys) << c.name;
        // The presence of a key is the whole message; its value is null. A loop that never runs
        // passes too, so the key lists are compared separately above.
        for (const auto& [key, value] : render->gpuCompilerSPIOptions()->entries())
            EXPECT_TRUE(value.isNull()) << c.name << " " << key;
        // None of the options in the table belongs in the driver's dictionary. The register limit
        // does, and has its own test below.
        EXPECT_EQ(render->driverCompilerOptions()->count(), 0u) << c.name;
    }
}

// These options carry a value rather than a switch, so they travel in descriptor properties and
// the driver dictionary instead of the option word.
TEST(Kiln4Conversion, RegisterLimitPluginDataAndDumpIndex)
{
    auto options = makeRef<KLN4PipelineOptions>();
    options->setMaxNumRegisters(48);
    options->setEnablePostVertexDump(true);
    options->setPostVertexDumpBufferIndex(29);
    const uint8_t bytes[3] = {1, 2, 3};
    options->setPluginData(KLNData::dataWithBytes(bytes, sizeof bytes));

    auto render = makeRef<KLNRenderPipelineDescriptor>();
    // Existing driver options are kept beside the limit.
    render->setDriverCompilerOptions(makeRef<KLNDictionary>(KLNDictionary::Entries{{"disableTextureRWBoundsCheck", true}}));
    Kiln4DescriptorConversion::convertPipelineOptions(options.get(), render.get());
    // Fatal, because the next line reads a number through the looked-up object.
    ASSERT_TRUE(render->driverCompilerOptions()->objectForKey("maxNumRegisters"));
    EXPECT_EQ(render->driverCompilerOptions()->objectForKey("maxNumRegisters")->unsignedLongLongValue(), 48u);
    EXPECT_TRUE(render->driverCompilerOptions()->objectForKey("disableTextureRWBoundsCheck"));
    // The dump takes two outputs: the switch becomes a bit in the returned word and the buffer
    // index a property of the descriptor.
    EXPECT_EQ(render->postVertexDumpBufferIndex(), 29u);
    EXPECT_EQ(render->pluginData(), options->pluginData());

    auto mesh = makeRef<KLNMeshRenderPipelineDescriptor>();
    auto compute = makeRef<KLNComputePipelineDescriptor>();
    Kiln4DescriptorConversion::convertPipelineOptions(options.get(), mesh.get());
    Kiln4DescriptorConversion::convertPipelineOptions(options.get(), compute.get());
    // The mesh and compute descriptors started without driver options, so the limit must also
    // arrive when there is nothing to merge with.
    EXPECT_EQ(mesh->driverCompilerOptions()->objectForKey("maxNumRegisters")->unsignedLongLongValue(), 48u);
    EXPECT_EQ(compute->driverCompilerOptions()->objectForKey("maxNumRegisters")->unsignedLongLongValue(), 48u);
    EXPECT_EQ(compute->pluginData(), options->pluginData());

    // The tile conversion ignores the limit; it has no driver options to put it in.
    auto tile = makeRef<KLNTileRenderPipelineDescriptor>();
    // The one bit returned, 0x80000, is the post-vertex dump. The limit of 48 leaves no trace in
    // the word, and the next check finds none among the keys.
    EXPECT_EQ(Kiln4DescriptorConversion::convertPipelineOptions(options.get(), tile.get()), 0x80000u);
    EXPECT_EQ(keys(tile->gpuCompilerSPIOptions()), std::vector<std::string>{});
    EXPECT_EQ(tile->pluginData(), options->pluginData());
}

}  // namespace

namespace {

using TarnTest::libraryFunction;

// Builds a library of functions that have a name and no explicit type. These tests convert
// descriptors and compile nothing, so names are enough for the lookup.
Ref<KLNLibrary> libraryWith(std::initializer_list<const char*> names)
{
    auto library = makeRef<KLNLibrary>();
    std::vector<Ref<KLNFunction>> functions;
    for (const char* n : names) {
        auto f = makeRef<KLNFunction>();
        f->setName(n);
        functions.push_back(f);
    }
    library->setFunctions(functions);
    return library;
}

// A mesh descriptor's rasterization flag reaches the classic mesh descriptor (the mesh road reads it).
TEST(Kiln4Conversion, MeshRasterizationFlag)
{
    // Both values are tried, as a conversion that ignored the flag would still be right for one of
    // them.
    for (bool enabled : {false, true}) {
        auto d = makeRef<KLN4MeshRenderPipelineDescriptor>();
        d->setRasterizationEnabled(enabled);
        const Ref<KLNMeshRenderPipelineDescriptor> c = Kiln4DescriptorConversion::createKLNMeshRenderPipelineDescriptor(
            d.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->isRasterizationEnabled(), enabled);
    }
}

// Stage functions go to their stages in the kind's order; the static linking descriptor's functions to
// the stage's linked functions; a function that cannot be made is noted in the failure record.
TEST(Kiln4Conversion, StageAndLinkedFunctions)
{
    const Ref<KLNLibrary> library = libraryWith({"mesh", "object", "frag", "helper"});
    auto d = makeRef<KLN4MeshRenderPipelineDescriptor>();
    // Mesh, object and fragment functions have names of their own, so a function placed in the
    // wrong stage is caught by the name checks below.
    d->setMeshFunctionDescriptor(libraryFunction(library, "mesh"));
    d->setObjectFunctionDescriptor(libraryFunction(library, "object"));
    d->setFragmentFunctionDescriptor(libraryFunction(library, "frag"));
    auto linking = makeRef<KLN4StaticLinkingDescriptor>();
    linking->setFunctionDescriptors({libraryFunction(library, "helper")});
    // A second libraryFunction call makes another descriptor for the same function. The group
    // member can therefore be matched to the linked one by equality but not by address.
    linking->setGroups({{"g", {libraryFunction(library, "helper")}}});
    d->setObjectStaticLinkingDescriptor(linking);
    // The record is the optional last argument. The converted descriptor is returned even when
    // something fails, so a caller has to ask the record and not test the result for null.
    auto failure = makeRef<Tarn::Kiln4ConversionFailure>();
    const Ref<KLNMeshRenderPipelineDescriptor> c = Kiln4DescriptorConversion::createKLNMeshRenderPipelineDescriptor(
        d.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, failure.get());
    ASSERT_TRUE(c->meshFunction() && c->objectFunction() && c->fragmentFunction());
    EXPECT_EQ(c->meshFunction()->name(), "mesh");
    EXPECT_EQ(c->objectFunction()->name(), "object");
    EXPECT_EQ(c->fragmentFunction()->name(), "frag");
    // Size first and fatally, as the element is read on the next line and again in the group
    // comparison.
    ASSERT_EQ(c->objectLinkedFunctions()->functions().size(), 1u);
    EXPECT_EQ(c->objectLinkedFunctions()->functions()[0]->name(), "helper");
    // An equal, not identical, group member gets the function made for the linked descriptor.
    ASSERT_EQ(c->objectLinkedFunctions()->groups().count("g"), 1u);
    ASSERT_EQ(c->objectLinkedFunctions()->groups().at("g").size(), 1u);
    EXPECT_EQ(c->objectLinkedFunctions()->groups().at("g")[0], c->objectLinkedFunctions()->functions()[0]);
    // The static linking descriptor was given to the object stage, and its functions must not leak
    // into the mesh stage.
    EXPECT_TRUE(c->meshLinkedFunctions()->functions().empty());
    EXPECT_FALSE(failure->failed());

    // A missing stage function and a missing linked function each fail the conversion.
    d->setFragmentFunctionDescriptor(libraryFunction(library, "absent"));
    // A new record for each conversion, so that a failure found here cannot be left over from an
    // earlier one.
    auto missingStage = makeRef<Tarn::Kiln4ConversionFailure>();
    const Ref<KLNMeshRenderPipelineDescriptor> m = Kiln4DescriptorConversion::createKLNMeshRenderPipelineDescriptor(
        d.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, missingStage.get());
    EXPECT_FALSE(m->fragmentFunction());
    EXPECT_TRUE(missingStage->failed());
    EXPECT_FALSE(missingStage->error());  // a library without the function gives no error

    auto k = makeRef<KLN4ComputePipelineDescriptor>();
    k->setComputeFunctionDescriptor(libraryFunction(library, "helper"));
    // Here the stage function resolves and a private linked function does not, which shows that
    // linked functions are checked as well as stages.
    auto broken = makeRef<KLN4StaticLinkingDescriptor>();
    broken->setPrivateFunctionDescriptors({libraryFunction(library, "absent")});
    k->setStaticLinkingDescriptor(broken);
    auto missingLinked = makeRef<Tarn::Kiln4ConversionFailure>();
    const Ref<KLNComputePipelineDescriptor> kc = Kiln4DescriptorConversion::createKLNComputePipelineDescriptor(
        k.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, missingLinked.get());
    EXPECT_TRUE(kc->computeFunction());
    // The function that could not be made is left out of the list; no null entry stands in for it.
    // The failure record is the one sign that something is missing.
    EXPECT_TRUE(kc->linkedFunctions()->privateFunctions().empty());
    EXPECT_TRUE(missingLinked->failed());
}

// Asynchronously, library functions are set at once; the descriptor is complete once the group empties.
TEST(Kiln4Conversion, AsynchronousConversionCompletesWithTheGroup)
{
    const Ref<KLNLibrary> library = libraryWith({"vert", "frag"});
    auto d = makeRef<KLN4RenderPipelineDescriptor>();
    d->setVertexFunctionDescriptor(libraryFunction(library, "vert"));
    d->setFragmentFunctionDescriptor(libraryFunction(library, "frag"));
    auto linking = makeRef<KLN4StaticLinkingDescriptor>();
    linking->setFunctionDescriptors({libraryFunction(library, "frag")});
    d->setFragmentStaticLinkingDescriptor(linking);
    // Passing a group and a queue is what makes the conversion asynchronous. The descriptor is
    // returned at once, and the group tells when its functions are in place.
    Ref<SysDispatchGroup> group = SysDispatchGroup::create();
    // The queue is serial, so a block submitted later runs after those already scheduled. The read
    // below depends on that order.
    Ref<SysDispatchQueue> queue = SysDispatchQueue::create("kiln4.conversion.test", SysDispatchQueue::Kind::Serial);
    const Ref<KLNRenderPipelineDescriptor> c = Kiln4DescriptorConversion::createKLNRenderPipelineDescriptor(
        d.get(), nullptr, group.get(), queue.get(), nullptr, nullptr, nullptr);
    // The wait has a limit, so a conversion that never balances its group fails the test instead
    // of hanging it.
    ASSERT_TRUE(group->wait(5'000'000'000));
    // Read on the queue, after everything the conversion scheduled there.
    queue->sync([&] {
        // A fatal assertion inside the block returns from the block alone, which is enough here
        // because nothing after it uses the functions.
        ASSERT_TRUE(c->vertexFunction() && c->fragmentFunction());
        EXPECT_EQ(c->vertexFunction()->name(), "vert");
        // The linked function has to be there too, not just the stage functions: the group covers
        // both before it empties.
        ASSERT_EQ(c->fragmentLinkedFunctions()->functions().size(), 1u);
        EXPECT_EQ(c->fragmentLinkedFunctions()->functions()[0]->name(), "frag");
    });
}

}  // namespace
