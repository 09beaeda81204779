// Labels of stored pipeline states re-emitted when signposts become enabled: compute pipelines with their
// compute variant's identity (from the compiled-function registry when it knows the variant), render and
// tile pipelines with their five stages in order, a missing stage as 0xFFFFFFFF and an empty hash; states
// already released are skipped; storing from several threads while enablement re-emits.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "compute/tarn_compute_pipeline.h"
#include "device/tarna_device_template.h"
#include "device/tarna_trace_event.h"
#include "platform/kiln/compute_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "platform/kiln/tile_render_pipeline_descriptor.h"
#include "platform/system/notify.h"
#include "platform/system/signpost.h"
#include "render/tarn_render_pipeline_state.h"
#include "tests/compiler/user_stage_test_support.h"

namespace TarnTest {
namespace {

constexpr const char kNoStages[] =
    "VertexID=4294967295 FragmentID=4294967295 TileID=4294967295 MeshID=4294967295 ObjectID=4294967295 "
    "VertexUniqueID=4294967295 FragmentUniqueID=4294967295 TileUniqueID=4294967295 MeshUniqueID=4294967295 "
    "ObjectUniqueID=4294967295 VertexRequestHash= FragmentRequestHash= TileRequestHash= MeshRequestHash= "
    "ObjectRequestHash=";

class PipelineLabelSignpostTest : public StageFactoryTest {
protected:
    void SetUp() override
    {
        StageFactoryTest::SetUp();
        device->_impl->_internalBuild = true;  // states are stored on internal builds only
        TKCCannedProgram p;
        p.code = std::vector<uint8_t>(64, 0xA5);
        registerProgram(TKCStreamTokenComputeProgram, p);
    }
    Ref<TarnSorrelFamilyComputePipeline> compute(const std::string& label)
    {
        auto d = makeRef<KLNComputePipelineDescriptor>();
        d->setComputeFunction(newFunction(label, KLNFunctionTypeKernel));
        d->setLabel(label);
        Ref<KLNError> error;
        Ref<TarnSorrelFamilyComputePipeline> p = factory.createComputePipeline_impl(
            d.get(), device.get(), nullptr, 0, nullptr, &error, nullptr, nullptr, nullptr);
        EXPECT_TRUE(p) << label;
        if (p) device->_storeComputePipelineState(p.get(), p->label());
        return p;
    }
    // Signposts of the ShaderTimeline channel with the given event name over one enablement.
    std::vector<std::string> reemitted(const char* name)
    {
        std::vector<std::string> messages;
        std::mutex lock;
        SysSignpostSetSinkForTesting([&](const SysSignpost& s) {
            std::lock_guard<std::mutex> g(lock);
            if (s.name == name) messages.push_back(s.category + ": " + s.message);
        });
        SysNotifySetStateAndPost(kSysSignpostEnablementNotification, 1);
        SysNotifyDrainForTesting();
        SysNotifySetStateAndPost(kSysSignpostEnablementNotification, 0);
        SysNotifyDrainForTesting();
        SysSignpostSetSinkForTesting(nullptr);
        std::lock_guard<std::mutex> g(lock);
        return messages;
    }
};

TEST_F(PipelineLabelSignpostTest, ComputeRenderAndTileLabelsWithTheirStages)
{
    Ref<TarnSorrelFamilyComputePipeline> first = compute("first");
    Ref<TarnSorrelFamilyComputePipeline> second = compute("second");
    Ref<TarnSorrelFamilyComputePipeline> gone = compute("gone");
    ASSERT_TRUE(first && second && gone);
    gone = nullptr;  // the device holds states weakly
    const Tarn::ComputeProgramVariant* firstVariant = first->_impl.getComputeVariant();
    Tarn::ComputeProgramVariant* secondVariant = second->_impl.getComputeVariant();
    ASSERT_TRUE(firstVariant && secondVariant);
    ASSERT_NE(firstVariant, secondVariant);

    // The registry's identity of the second variant: ID 7, unique identifier 0x100000002 (low 32 bits: 2).
    Tarn::FunctionCompiledEventInfo info;
    info.identifier = 7;
    info.uniqueIdentifier = 0x100000002ull;
    info.requestHash = "ab12";
    device->_impl->registerVariantEventInfo(secondVariant, info);

    auto render = makeRef<KLNRenderPipelineDescriptor>();
    render->setLabel("plain");
    Ref<TarnSorrelFamilyRenderPipeline> plain = Ref<TarnSorrelFamilyRenderPipeline>::adopt(
        TarnSorrelFamilyRenderPipeline::alloc()->initWithDevice_pipelineStateDescriptor(device.get(), render.get()));
    device->_storeRenderPipelineState(plain.get(), plain->label());
    auto tileDescriptor = makeRef<KLNTileRenderPipelineDescriptor>();
    tileDescriptor->setLabel("tiled");
    Ref<TarnSorrelFamilyTileRenderPipeline> tiled = Ref<TarnSorrelFamilyTileRenderPipeline>::adopt(
        TarnSorrelFamilyTileRenderPipeline::alloc()->initWithDeviceAndTileDesc_tilePipelineStateDescriptor(
            device.get(), tileDescriptor.get()));
    tiled->_impl.tile_variant = secondVariant;  // any variant serves as the tile stage here
    device->_storeRenderPipelineState(tiled.get(), tiled->label());

    const std::string firstUnique = std::to_string(firstVariant->uniqueId & 0xFFFFFFFFu);
    EXPECT_EQ(reemitted("ComputePipelineLabel"),
              (std::vector<std::string>{
                  "ShaderTimeline: Label=first ID=" + std::to_string(firstVariant->figures.identifier) +
                      " UniqueID=" + firstUnique + " RequestHash=",
                  "ShaderTimeline: Label=second ID=7 UniqueID=2 RequestHash=ab12",
              }));
    EXPECT_EQ(reemitted("RenderPipelineLabel"),
              (std::vector<std::string>{
                  std::string("ShaderTimeline: Label=plain ") + kNoStages,
                  "ShaderTimeline: Label=tiled VertexID=4294967295 FragmentID=4294967295 TileID=7 MeshID=4294967295 "
                  "ObjectID=4294967295 VertexUniqueID=4294967295 FragmentUniqueID=4294967295 TileUniqueID=2 "
                  "MeshUniqueID=4294967295 ObjectUniqueID=4294967295 VertexRequestHash= FragmentRequestHash= "
                  "TileRequestHash=ab12 MeshRequestHash= ObjectRequestHash=",
              }));

    // Without the internal-build flag nothing is stored; what is stored stays.
    device->_impl->_internalBuild = false;
    Ref<TarnSorrelFamilyComputePipeline> later = compute("later");
    EXPECT_EQ(reemitted("ComputePipelineLabel").size(), 2u);
    device->_impl->unregisterVariantEventInfo(secondVariant);
    tiled->_impl.tile_variant = nullptr;
}

TEST_F(PipelineLabelSignpostTest, StoringWhileEnablementReEmits)
{
    std::vector<Ref<TarnSorrelFamilyRenderPipeline>> kept[2];
    std::atomic<bool> storing{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                auto d = makeRef<KLNRenderPipelineDescriptor>();
                d->setLabel("p" + std::to_string(t) + "-" + std::to_string(i));
                Ref<TarnSorrelFamilyRenderPipeline> p = Ref<TarnSorrelFamilyRenderPipeline>::adopt(
                    TarnSorrelFamilyRenderPipeline::alloc()->initWithDevice_pipelineStateDescriptor(device.get(), d.get()));
                device->_storeRenderPipelineState(p.get(), p->label());
                if (i % 2 == 0) kept[t].push_back(std::move(p));  // the others are released at once
            }
        });
    std::thread toggler([&] {
        while (storing.load()) reemitted("RenderPipelineLabel");
    });
    for (std::thread& t : threads) t.join();
    storing = false;
    toggler.join();
    // Afterwards exactly the kept states are re-emitted, each once.
    const std::vector<std::string> all = reemitted("RenderPipelineLabel");
    EXPECT_EQ(all.size(), 200u);
    for (const std::string& m : all) EXPECT_NE(m.find(kNoStages), std::string::npos) << m;
}

}  // namespace
}  // namespace TarnTest
