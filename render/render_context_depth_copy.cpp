// The commands that run after a render pass: the depth/stencil resolve when the framebuffer does not
// resolve inside the pass, and the copy of the depth bounce buffer back into the depth attachment. Each
// is one fast-render kernel command whose programs are the framebuffer's resolve background and
// end-of-tile programs.
#include <cstring>
#include <memory>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "memory/tarna_buffer.h"
#include "memory/tarna_resource_group_template.h"
#include "platform/gantry/resource_list.h"
#include "render/render_context.h"
#include "submission/tarna_command_buffer.h"
#include "submission/tarna_fence_list.h"

namespace Tarn {

namespace {

using Fast = DockyardFastRenderCommandLayout;
using Header = DockyardDriverCommandLayout;

// The depth bounce buffer's usage in a resource list.
constexpr uint32_t kUsageBounceBuffer = 0x0C;
// Usage word 1 bit 18: the command signalled fences.
constexpr uint64_t kTelemetryFences = uint64_t{1} << 18;

constexpr SysRecordField kSamplePositions[8][2] = {
    {Fast::blitSamplePosition0X, Fast::blitSamplePosition0Y}, {Fast::blitSamplePosition1X, Fast::blitSamplePosition1Y},
    {Fast::blitSamplePosition2X, Fast::blitSamplePosition2Y}, {Fast::blitSamplePosition3X, Fast::blitSamplePosition3Y},
    {Fast::blitSamplePosition4X, Fast::blitSamplePosition4Y}, {Fast::blitSamplePosition5X, Fast::blitSamplePosition5Y},
    {Fast::blitSamplePosition6X, Fast::blitSamplePosition6Y}, {Fast::blitSamplePosition7X, Fast::blitSamplePosition7Y},
};

}  // namespace

template <class Policy>
void RenderContext<Policy>::encodeDepthCopy(bool resolve, bool signalFences)
{
    // The record. A command buffer that skips its render work keeps the skip word set: the kernel
    // drops the command (project choice: the rest is written as usual). The header words below leave
    // the skip word alone.
    TarnStreamHardwareCommandRec* rec = newCommand(kDockyardFastRenderCommandSize, false);
    if (!rec) return;
    if (commandBuffer && commandBuffer->skipRender()) rec->set(Header::skip, 1);
    for (const SysRecordField& f : {Header::fenceBlockSize, Header::fenceBlockOffset, Header::timestampBlockSize,
                                    Header::timestampBlockOffset, Header::backAfterStages, Header::backBeforeStages,
                                    Header::frontAfterStages, Header::frontBeforeStages, Header::barrierFlags})
        rec->set(f, 0);
    rec->set(Header::bodySize, Fast::kPayloadSize);
    rec->set(Header::kind, kDockyardKickFastRender);

    // The fragment update fences (the list keeps them).
    if (signalFences && fragmentUpdateFences && fragmentUpdateFences->count() > 0 &&
        FenceEncoder::encode(sidebandAllocator, false, rec, nullptr, nullptr, nullptr, fragmentUpdateFences.get()))
        telemetryWords[1] |= kTelemetryFences;

    std::memset(rec->body(), 0, Fast::kPayloadSize);
    rec->set(Fast::blitByte48c, 1);

    // The context-switch save area and the resolve programs.
    uint8_t* record = rec->record();
    Tarn3DCommandCommonRec* common = Tarn3DCommandCommonRec::fromFastRenderRecord(record);
    if (!HAL300::ContextSwitcherGen3::setupFastRenderCommand(contextSwitch, rec->body(), dataBufferAllocator)) {
        voidKick("the context-switch save area of a resolve does not fit into its data buffer");
        endCommand();
        return;
    }
    if (!uscStateLoader.setupResolveCommand(common, resourceList, dataBufferAllocator, *framebuffer)) {
        voidKick("the resolve programs could not be placed");
        endCommand();
        return;
    }

    // The spill buffer of the resolve programs.
    Device& core = *device->_impl;
    SpillInfoGen4 spill(core, core._fragmentSpillBuffer.get());
    if (raiseFragmentSpillConfig(spill, uscStateLoader.driverSpillBytes * 32u, uscStateLoader.driverScratchBytes * 32u))
        spill.allocateUSCSpillBuffer(*reinterpret_cast<TarnUMADescRec*>(record + Fast::kUMADescriptorOffset), false);

    // The render-target block over the framebuffer's geometry: the whole target from the origin.
    rec->set(Fast::blitRectangleX, 0);
    rec->set(Fast::blitRectangleY, 0);
    rec->set(Fast::blitWidth, framebuffer->width);
    rec->set(Fast::blitHeight, framebuffer->height);
    rec->set(Fast::blitSampleCount, framebuffer->sampleCount);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 2; ++j) rec->set(kSamplePositions[i][j], static_cast<uint32_t>(framebuffer->samplePositions[i][j]));
    rec->set(Fast::blitGeometryWord, framebufferFlagWord());
    rec->set(Fast::blitTileWidth, framebuffer->tileWidth);
    rec->set(Fast::blitTileHeight, framebuffer->tileHeight);

    // Counter sampling of the fragment stage; a later command does not sample the start again.
    RenderCounterSamplingContextGen1& cs = counterSampling;
    if (TarnBuffer* samples = cs.storage) {
        KLNResourceListAddResource(&apiResources, samples);
        GantryResourceListAddResource(resourceList, &samples->_res, kUsageSampleBuffer);
    }
    const bool samples = cs.storage && (cs.startOfFragment != kCounterSampleIndexNone || cs.endOfFragment != kCounterSampleIndexNone);
    rec->set(Fast::blitSampleBufferID, samples ? cs.storage->_res.kernelId : kCounterSampleIndexNone);
    rec->set(Fast::blitSampleStart, samples ? cs.startOfFragment : kCounterSampleIndexNone);
    rec->set(Fast::blitSampleEnd, samples ? cs.endOfFragment : kCounterSampleIndexNone);
    cs.startOfFragment = kCounterSampleIndexNone;

    // The sampling words as the render command has them, in the counter-filter words. The newer
    // instance: the sampled encoder's identifier (else the encoder's trace identifier), its flag and the
    // counter filter range. Project choice: the classic instance keeps its draw-token range there, and
    // the command draws nothing, so the words stay 0.
    if constexpr (!Policy::kClassic) {
        rec->set(Fast::blitCounterFilterWord, samplingIdentifierSet ? samplingIdentifier : static_cast<uint32_t>(encoderTraceId));
        rec->set(Fast::blitCounterFilterByte, samplingIdentifierSet ? 1 : 0);
        rec->set(Fast::blitCounterFilterFirst, counterFilterFirstBatch);
        rec->set(Fast::blitCounterFilterLast, counterFilterLastBatch);
    }

    // The registers of the resolve or of the copy from the bounce buffer.
    if (resolve) {
        framebuffer->assignResolveRenderRegisters(common);
    } else {
        framebuffer->assignDepthCopyRenderRegisters(common, depthBounceBuffer.get());
        if (TarnBuffer* bounce = depthBounceBuffer.get()) {
            KLNResourceListAddResource(&internalResources, bounce);
            GantryResourceListAddResource(resourceList, &bounce->_res, kUsageBounceBuffer);
        }
    }

    // The framebuffer's resources.
    framebuffer->addAPIResources(&apiResources, &internalResources);
    {
        std::unique_ptr<ResourceGroupUsage> scratch;
        ResourceGroupUsage* usage = resourceGroupUsage;
        if (!usage) {
            scratch = std::make_unique<ResourceGroupUsage>(core);
            usage = scratch.get();
        }
        framebuffer->addGPUResources(resourceList, *usage, kFramebufferResourceMask);
    }

    // A resource list without a free entry lost some of the command's resources.
    rec->set(Fast::blitControlStreamAddress, 0);
    if (resourceList && resourceList->entries.size() >= resourceList->capacity)
        voidKick("the resolve's resource list is full");

    endCommand();
}

template class RenderContext<CommandEncoding>;
template class RenderContext<CommandEncodingNext>;

}  // namespace Tarn
