// Labels of stored pipeline states re-emitted when signposts become enabled: compute pipelines with their
// compute variant's identity (from the compiled-function registry when it knows the variant), render and
// tile pipelines with their five stages in order, a missing stage as 0xFFFFFFFF and an empty hash; states
// already released are skipped; storing from several threads while enablement re-emits. Labels published
// when pipelines are made, with the request hash of each stage's variant, and the compiled-function
// events and registry entries of the variants themselves.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "compute/tarn_compute_pipeline.h"
#include "device/tarna_device_template.h"
#include "device/tarna_trace_event.h"
#include "platform/compiler_service/metadata_schema.h"
#include "platform/kiln/compute_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "platform/kiln/tile_render_pipeline_descriptor.h"
#include "platform/system/notify.h"
#include "platform/system/signpost.h"
#include "render/tarn_render_pipeline_state.h"
#include "tests/compiler/user_stage_test_support.h"

namespace TarnTest {
namespace {

// The tail of a re-emitted render label whose five stages are all absent: 4294967295 is 0xFFFFFFFF
// in decimal, and each request hash is empty, so its key is followed directly by the separator.
// The fields are split by single spaces, which is the re-emitted form. Labels published by
// finalize() put longer runs of blanks and tabs between fields and would not match this text.
constexpr const char kNoStages[] =
    "VertexID=4294967295 FragmentID=4294967295 TileID=4294967295 MeshID=4294967295 ObjectID=4294967295 "
    "VertexUniqueID=4294967295 FragmentUniqueID=4294967295 TileUniqueID=4294967295 MeshUniqueID=4294967295 "
    "ObjectUniqueID=4294967295 VertexRequestHash= FragmentRequestHash= TileRequestHash= MeshRequestHash= "
    "ObjectRequestHash=";

// Gives the tests a device that stores pipeline states, a canned compute program with known
// identity values, and helpers that collect signposts. The helpers differ in when the sink is
// installed relative to enablement: reemitted() installs it first and so sees the stored states'
// labels, while whileEnabled() installs it afterwards and sees only what the work itself
// publishes.
class PipelineLabelSignpostTest : public StageFactoryTest {
protected:
    void SetUp() override
    {
        // The base set-up has to run first, because the next lines already use the device.
        StageFactoryTest::SetUp();
        device->_impl->_internalBuild = true;  // states are stored on internal builds only
        // The values planted here come back in the expected messages: moduleId 42 as ID=42, the
        // link name as Name=entry, and the 64 code bytes as Size=64.
        TKCCannedProgram p;
        p.code = std::vector<uint8_t>(64, 0xA5);
        p.moduleId = 42;
        p.link.moduleLink.strings[TKCMetadata::ModuleLink::kLinkName] = "entry";
        registerProgram(TKCStreamTokenComputeProgram, p);
    }
    // Makes a compute pipeline whose function and label share one name, then stores it under that
    // label. The caller must keep the returned reference, since the device's store does not keep
    // the state alive. When the internal-build flag is off the pipeline is still made, but the
    // store call leaves nothing behind to re-emit.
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
    // Posts the new enablement state and then drains the notifications, so that the re-emission it
    // triggers has happened by the time this returns. Without the drain, captured() could remove
    // its sink before the labels arrive.
    static void setSignpostsEnabled(bool enabled)
    {
        SysNotifySetStateAndPost(kSysSignpostEnablementNotification, enabled ? 1 : 0);
        SysNotifyDrainForTesting();
    }
    // Signposts with the given event name while `work` runs, as "category: message".
    static std::vector<std::string> captured(const char* name, const std::function<void()>& work)
    {
        // The sink captures this vector and the mutex by reference, so it has to be removed before
        // the function returns.
        std::vector<std::string> messages;
        std::mutex lock;
        SysSignpostSetSinkForTesting([&](const SysSignpost& s) {
            // Signposts may be emitted on threads other than the one running the work, so both the
            // append here and the final copy take the lock.
            std::lock_guard<std::mutex> g(lock);
            if (s.name == name) messages.push_back(s.category + ": " + s.message);
        });
        work();
        SysSignpostSetSinkForTesting(nullptr);
        std::lock_guard<std::mutex> g(lock);
        return messages;
    }
    // ... while `work` runs with signposts enabled.
    static std::vector<std::string> whileEnabled(const char* name, const std::function<void()>& work)
    {
        // Enabling before the sink is installed keeps the labels re-emitted for already stored
        // states out of the result. What remains is what the work publishes.
        setSignpostsEnabled(true);
        std::vector<std::string> messages = captured(name, work);
        setSignpostsEnabled(false);
        return messages;
    }
    // ... over one enablement.
    static std::vector<std::string> reemitted(const char* name)
    {
        // Both switches happen inside the captured work, so the sink is in place when enablement
        // re-emits the labels. Signposts must be off on entry for this to be a real change from
        // off to on, and they are off again on return.
        return captured(name, [] {
            setSignpostsEnabled(true);
            setSignpostsEnabled(false);
        });
    }
};

// Stores two live compute states, a released one, a render state and a tile state, then checks the
// exact messages of one enablement for each kind. The expected vectors also fix the order, which
// is the order of storing.
TEST_F(PipelineLabelSignpostTest, ComputeRenderAndTileLabelsWithTheirStages)
{
    Ref<TarnSorrelFamilyComputePipeline> first = compute("first");
    Ref<TarnSorrelFamilyComputePipeline> second = compute("second");
    Ref<TarnSorrelFamilyComputePipeline> gone = compute("gone");
    ASSERT_TRUE(first && second && gone);
    // This drops the last reference the test holds, so the state stored under this label is
    // released and must be missing from the re-emitted list.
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
    // The compiled program would give this variant ID 42. The made-up entry differs on purpose, so
    // ID=7 and RequestHash=ab12 in the messages below can only come from the registry.
    device->_impl->registerVariantEventInfo(secondVariant, info);

    auto render = makeRef<KLNRenderPipelineDescriptor>();
    render->setLabel("plain");
    Ref<TarnSorrelFamilyRenderPipeline> plain = Ref<TarnSorrelFamilyRenderPipeline>::adopt(
        TarnSorrelFamilyRenderPipeline::alloc()->initWithDevice_pipelineStateDescriptor(device.get(), render.get()));
    // Nothing sets a stage on this pipeline, so its label must end in kNoStages.
    device->_storeRenderPipelineState(plain.get(), plain->label());
    auto tileDescriptor = makeRef<KLNTileRenderPipelineDescriptor>();
    tileDescriptor->setLabel("tiled");
    Ref<TarnSorrelFamilyTileRenderPipeline> tiled = Ref<TarnSorrelFamilyTileRenderPipeline>::adopt(
        TarnSorrelFamilyTileRenderPipeline::alloc()->initWithDeviceAndTileDesc_tilePipelineStateDescriptor(
            device.get(), tileDescriptor.get()));
    // The registry lookup applies to stages too: this variant's entry gives TileID=7,
    // TileUniqueID=2 and TileRequestHash=ab12, while the other four stages stay absent.
    tiled->_impl.tile_variant = secondVariant;  // any variant serves as the tile stage here
    device->_storeRenderPipelineState(tiled.get(), tiled->label());

    // The re-emitted label carries the low 32 bits of the unique identifier, so the expected value
    // is masked the same way; 0x100000002 becomes 2 for the second variant.
    const std::string firstUnique = std::to_string(firstVariant->uniqueId & 0xFFFFFFFFu);
    EXPECT_EQ(reemitted("ComputePipelineLabel"),
              (std::vector<std::string>{
                  "ShaderTimeline: Label=first ID=42 UniqueID=" + firstUnique + " RequestHash=" +
                      firstVariant->requestHash,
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
    // The pipeline is made and kept alive, so a count still at 2 shows that it was not stored,
    // rather than stored and then released.
    Ref<TarnSorrelFamilyComputePipeline> later = compute("later");
    EXPECT_EQ(reemitted("ComputePipelineLabel").size(), 2u);
    // Takes out the hand-made entry before the variant goes away with its owner.
    device->_impl->unregisterVariantEventInfo(secondVariant);
    // The variant is borrowed from the compute pipeline, so the tile pipeline must not be torn
    // down while still pointing at it.
    tiled->_impl.tile_variant = nullptr;
}

// Two threads store and release render states while a third keeps switching signposts on and off,
// so storing, releasing and walking the stored states overlap. The messages collected during the
// race are ignored; only the state left at the end is checked.
TEST_F(PipelineLabelSignpostTest, StoringWhileEnablementReEmits)
{
    // One vector for each storing thread, so the pushes need no lock.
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
                // For odd i the reference dies at the end of the iteration, possibly while an
                // enablement is walking the stored states. Even i keeps 100 states in each thread.
                if (i % 2 == 0) kept[t].push_back(std::move(p));  // the others are released at once
            }
        });
    // Only this thread captures during the race, because installing a sink replaces the one before
    // it.
    std::thread toggler([&] {
        while (storing.load()) reemitted("RenderPipelineLabel");
    });
    // The storing threads are joined first so that the toggler runs for as long as they do. The
    // flag must be cleared before the toggler is joined, or its loop would never end, and the
    // toggler must be gone before the final reemitted() call installs its own sink.
    for (std::thread& t : threads) t.join();
    storing = false;
    toggler.join();
    // Afterwards exactly the kept states are re-emitted, each once.
    const std::vector<std::string> all = reemitted("RenderPipelineLabel");
    // Two threads with 100 kept states each. A smaller count would mean a lost state, a larger one
    // a duplicate or a released state that was still emitted.
    EXPECT_EQ(all.size(), 200u);
    for (const std::string& m : all) EXPECT_NE(m.find(kNoStages), std::string::npos) << m;
}

// A request hash as the compile reply gives it: 64 lower-case hexadecimal digits.
bool isRequestHash(const std::string& h)
{
    // The length test is needed as well, since an empty string contains no wrong character and
    // would pass the second test alone.
    return h.size() == 64 && h.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Makes one labelled and one unlabelled pipeline with signposts on. The labelled one goes through
// compute(), which also stores it, so a single message shows that storing adds no second label.
TEST_F(PipelineLabelSignpostTest, ComputePipelinesPublishTheirLabelWithTheVariantsRequestHash)
{
    Ref<TarnSorrelFamilyComputePipeline> made, unlabelled;
    const std::vector<std::string> labels = whileEnabled("ComputePipelineLabel", [&] {
        made = compute("made");
        auto d = makeRef<KLNComputePipelineDescriptor>();
        d->setComputeFunction(newFunction("quiet", KLNFunctionTypeKernel));
        Ref<KLNError> error;
        // The descriptor never gets a label, and that is the only reason this pipeline should stay
        // silent.
        unlabelled = factory.createComputePipeline_impl(d.get(), device.get(), nullptr, 0, nullptr, &error, nullptr,
                                                        nullptr, nullptr);
    });
    ASSERT_TRUE(made && unlabelled);
    const Tarn::ComputeProgramVariant* v = made->_impl.getComputeVariant();
    ASSERT_TRUE(v);
    EXPECT_TRUE(isRequestHash(v->requestHash)) << v->requestHash;
    EXPECT_EQ(v->functionId, 42u);
    EXPECT_EQ(labels, (std::vector<std::string>{"ShaderTimeline: Label=made ID=42 UniqueID=" +
                                                std::to_string(v->uniqueId) + " RequestHash=" + v->requestHash}))
        << "one label, the unlabelled pipeline publishes none";

    // Nothing while signposts are off.
    Ref<TarnSorrelFamilyComputePipeline> later;
    // captured() is used without enabling, so a sink is listening and an empty result means that
    // nothing was emitted.
    EXPECT_TRUE(captured("ComputePipelineLabel", [&] { later = compute("later"); }).empty());
    EXPECT_TRUE(later);
}

// Follows one variant from its compiled-function event, through its registry entry, to the removal
// of that entry. The test holds the function itself, so that it can release pipeline and function
// separately.
TEST_F(PipelineLabelSignpostTest, VariantsAnnounceTheirCompiledFunctionAndRegisterUntilReleased)
{
    Ref<KLNFunction> function = newFunction("made", KLNFunctionTypeKernel);
    Ref<TarnSorrelFamilyComputePipeline> made;
    const std::vector<std::string> compiled = whileEnabled("FunctionCompiled", [&] {
        auto d = makeRef<KLNComputePipelineDescriptor>();
        d->setComputeFunction(function);
        d->setLabel("made");
        Ref<KLNError> error;
        made = factory.createComputePipeline_impl(d.get(), device.get(), nullptr, 0, nullptr, &error, nullptr, nullptr,
                                                  nullptr);
    });
    ASSERT_TRUE(made);
    const Tarn::ComputeProgramVariant* v = made->_impl.getComputeVariant();
    ASSERT_TRUE(v);
    // The separator between the fields of this event: a space, a run of tabs and two more spaces.
    // The comparison is exact, so every blank counts.
    const std::string tabs = " \t\t\t\t\t\t\t\t  ";
    // Name is the link name from the canned program, whereas Label is the variant's own name. The
    // address is printed in decimal.
    EXPECT_EQ(compiled, (std::vector<std::string>{"ShaderTimeline: Name=entry" + tabs + "Label=" + v->name + tabs +
                                                  "Type=function" + tabs + "ID=42" + tabs + "UniqueID=" +
                                                  std::to_string(v->uniqueId) + tabs + "RequestHash=" + v->requestHash +
                                                  tabs + "Addr=" + std::to_string(v->code.allocation.gpuAddress) +
                                                  tabs + "Size=64"}));
    const std::optional<Tarn::FunctionCompiledEventInfo> info = device->_impl->variantEventInfo(v);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "entry");
    EXPECT_EQ(info->identifier, 42u);
    EXPECT_EQ(info->requestHash, v->requestHash);
    EXPECT_EQ(info->uniqueIdentifier, v->uniqueId);
    EXPECT_EQ(info->codeSize, 64u);
    EXPECT_FALSE(info->reemitOnEverySystem) << "registered for the internal build, not by the reply's flag";

    // The function's program keeps the variant after its pipeline; when the function goes, the registry
    // forgets it.
    made = nullptr;
    // The kept requests can still hold references to the function, which would keep its program
    // and variant alive past the release below.
    service->clearReceivedRequests();  // the stand-in compiler keeps the requests it received
    EXPECT_TRUE(device->_impl->variantEventInfo(v));
    // Guards the last step: with any other owner left, clearing the reference would not destroy
    // the function, and the check after it would fail for the wrong reason.
    ASSERT_EQ(function->retainCount(), 1u);
    function = nullptr;
    // The variant has gone with the function, so the pointer serves only as the key to look up and
    // its members must not be read any more.
    EXPECT_FALSE(device->_impl->variantEventInfo(v));
}

// With the internal-build flag off, the program from SetUp leaves no registry entry, while one
// whose link flags ask for the event does.
TEST_F(PipelineLabelSignpostTest, OutsideInternalBuildsOnlyFlaggedVariantsRegister)
{
    device->_impl->_internalBuild = false;
    Ref<TarnSorrelFamilyComputePipeline> plain = compute("plain");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(device->_impl->variantEventInfo(plain->_impl.getComputeVariant()));

    TKCCannedProgram flagged;
    flagged.code = std::vector<uint8_t>(64, 0xA5);
    flagged.moduleId = 9;
    flagged.link.moduleLink.flags[TKCMetadata::ModuleLink::kEmitCompiledEvent] = true;
    // Registered under the same token as the program from SetUp. Identifier 9 in the entry shows
    // that the next compile received this one and not the one with module 42.
    registerProgram(TKCStreamTokenComputeProgram, flagged);
    Ref<TarnSorrelFamilyComputePipeline> wanted = compute("wanted");
    ASSERT_TRUE(wanted);
    const std::optional<Tarn::FunctionCompiledEventInfo> info =
        device->_impl->variantEventInfo(wanted->_impl.getComputeVariant());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->identifier, 9u);
    EXPECT_TRUE(info->reemitOnEverySystem);
}

// Calls finalize() directly in three ways: with a label and a pipeline, without a label, and
// without a pipeline. Only the first may publish, so the expected vector holds one message.
TEST_F(PipelineLabelSignpostTest, RenderPipelinesPublishTheirLabelWhenFinalized)
{
    // Owns the variant used as the tile stage, so it has to stay alive until that pointer is
    // cleared at the end.
    Ref<TarnSorrelFamilyComputePipeline> source = compute("source");
    ASSERT_TRUE(source);
    Tarn::ComputeProgramVariant* variant = source->_impl.getComputeVariant();
    auto tileDescriptor = makeRef<KLNTileRenderPipelineDescriptor>();
    tileDescriptor->setLabel("tiled");
    Ref<TarnSorrelFamilyTileRenderPipeline> tiled = Ref<TarnSorrelFamilyTileRenderPipeline>::adopt(
        TarnSorrelFamilyTileRenderPipeline::alloc()->initWithDeviceAndTileDesc_tilePipelineStateDescriptor(
            device.get(), tileDescriptor.get()));
    tiled->_impl.tile_variant = variant;  // any variant serves as the tile stage here
    auto unlabelledDescriptor = makeRef<KLNTileRenderPipelineDescriptor>();
    Ref<TarnSorrelFamilyTileRenderPipeline> unlabelled = Ref<TarnSorrelFamilyTileRenderPipeline>::adopt(
        TarnSorrelFamilyTileRenderPipeline::alloc()->initWithDeviceAndTileDesc_tilePipelineStateDescriptor(
            device.get(), unlabelledDescriptor.get()));
    const std::vector<std::string> labels = whileEnabled("RenderPipelineLabel", [&] {
        tiled->_impl.finalize(*device->_impl, tiled.get(), *tileDescriptor);
        unlabelled->_impl.finalize(*device->_impl, unlabelled.get(), *unlabelledDescriptor);
        tiled->_impl.finalize(*device->_impl, nullptr, *tileDescriptor);  // no pipeline: no label
    });
    const std::string t = " \t\t\t\t\t\t\t\t  ";
    const std::string u = std::to_string(variant->uniqueId);
    // Unlike the re-emitted form, the fields here are split by the long separator and the message
    // ends with a space after the last, empty hash.
    EXPECT_EQ(labels, (std::vector<std::string>{
                          "ShaderTimeline: Label=tiled" + t + "VertexID=4294967295" + t + "FragmentID=4294967295" + t +
                          "TileID=42" + t + "MeshID=4294967295" + t + "ObjectID=4294967295" + t +
                          "VertexUniqueID=4294967295" + t + "FragmentUniqueID=4294967295" + t + "TileUniqueID=" + u +
                          t + "MeshUniqueID=4294967295" + t + "ObjectUniqueID=4294967295" + t + "VertexRequestHash=" +
                          t + "FragmentRequestHash=" + t + "TileRequestHash=" + variant->requestHash + t +
                          "MeshRequestHash=" + t + "ObjectRequestHash= "}));
    // Clears the borrowed pointer before the pipelines are released.
    tiled->_impl.tile_variant = nullptr;
}

}  // namespace
}  // namespace TarnTest
