/*
 * Builds the fast-render commands that carry 2D blits. startFast2DHardwareCommand must come first,
 * since it clears the payload the later steps write into; binding then enters the textures in the
 * resource lists, and emitting places the control-stream block and stores its GPU address in the
 * command. endFast2DHardwareCommand comes last, because it marks the command skipped when the
 * resource list is still empty. The steps share the context's allocator, its lists and the
 * encoder's sampling state. A pool without room ends the process, while a missing command record
 * only makes the start return false.
 */
#include "blit/tarna_blit_fast_2d.h"

#include <cstring>
#include <memory>

#include "blit/tarna_blit_dispatch_context.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "memory/tarna_resource_group_template.h"
#include "platform/system/log.h"
#include "render/end_of_tile_emitter.h"
#include "render/framebuffer.h"
#include "submission/tarna_command_buffer.h"
#include "submission/tarna_command_buffer_record.h"

namespace Tarn {

namespace {

using F = DockyardFastRenderBlitLayout;
using Header = DockyardDriverCommandLayout;

[[noreturn]] void stopForPool(const char* what)
{
    // Nothing sound can follow a blit word without room: the process ends with the one crash report.
    char message[128];
    std::snprintf(message, sizeof message, "fast 2D blit: %s: a data-buffer pool cannot give the room", what);
    SysCrashWithMessage(message);
}

GantryKilnResource* mutableResource(const GantryKilnResource* r)
{
    // Resource lists hold references: entering a resource does not change it.
    return const_cast<GantryKilnResource*>(r);
}

// Lets bindFast2DResources choose between the framebuffer's own resource entry and the destination
// array: a framebuffer whose colour slots hold no resource cannot supply the destination.
bool framebufferHasResourceBackedColour(const HAL300::Framebuffer& fb)
{
    for (unsigned i = 0; i < FramebufferDriverConfig::kColorCount; ++i)
        if (fb.resourceRefs[i].resource) return true;
    return false;
}

}  // namespace

bool BlitDispatchContext::startFast2DHardwareCommand(TarnStreamHardwareCommandRec** command)
{
    HAL300::ContextCommon& c = *context;
    TarnStreamHardwareCommandRec* rec = c.newCommand(kDockyardFastRenderCommandSize, false);
    // Stored before the null test, so a caller that passed a pointer sees null on failure instead
    // of an old value.
    if (command) *command = rec;
    if (!rec) return false;
    // Marking the command skipped does not cut the setup short; the record is still filled
    // completely.
    if (c.gantryCommandBuffer->skipRender()) blitMarkCommandSkipped(c, rec);
    // The memset further down covers only the body, so these header fields are cleared one by one.
    for (const SysRecordField& f : {Header::fenceBlockSize, Header::fenceBlockOffset, Header::timestampBlockSize,
                                    Header::timestampBlockOffset, Header::backAfterStages, Header::backBeforeStages,
                                    Header::frontAfterStages, Header::frontBeforeStages, Header::barrierFlags})
        rec->set(f, 0);
    rec->set(Header::bodySize, F::kPayloadSize);
    rec->set(Header::kind, kDockyardKickFastRender);
    // A render command's stages run in both halves of the stage word.
    c.barriers.extraFlags |= uint64_t{stageBits} | (uint64_t{stageBits} << 32);

    // The clear has to precede the fixed words and the context-switch setup, which write into this
    // same body.
    std::memset(rec->body(), 0, F::kPayloadSize);
    rec->set(F::blitWord1c0, Fast2DCommandWords::kWord1c0);
    rec->set(F::blitWord1d0, Fast2DCommandWords::kWord1d0);
    if (!HAL300::ContextSwitcherGen3::setupFastRenderCommand(contextSwitch, rec->body(), c.dataBufferAllocator))
        stopForPool("context-switch save area");
    rec->set(F::blitByte48c, 1);
    rec->set(F::blitTraversalDepth, Fast2DCommandWords::kTraversalDepth);

    if (encoderState.sampling && encoderState.sampling->storage) {
        GantryKilnResource* r = encoderState.sampling->storage;
        if (c.apiResourceList) KLNResourceListAddResource(c.apiResourceList, r);
        GantryResourceListAddResource(c.resourceList, &r->_res, Fast2DCommandWords::kUsageSampleBuffer);
    }
    return true;
}

// Enters the source first, then the destination, either through the framebuffer or directly from
// its resource array.
void BlitDispatchContext::bindFast2DResources(const GantryKilnResource* const* destination,
                                              const GantryKilnResource* const* source, HAL300::Framebuffer* framebuffer)
{
    using W = Fast2DCommandWords;
    HAL300::ContextCommon& c = *context;
    std::unique_ptr<ResourceGroupUsage> scratch;
    // Binding needs a usage tracker even when the context has none. In that case one is made on
    // first use, shared by the rest of this call and dropped on return.
    auto usage = [&]() -> ResourceGroupUsage& {
        if (c.resourceGroupUsage) return *c.resourceGroupUsage;
        if (!scratch) scratch = std::make_unique<ResourceGroupUsage>(*c.device->_impl);
        return *scratch;
    };
    // Element 0 is the main resource and is handled by the callers; elements 1 and 2 may be null,
    // but the array must have room for them.
    auto companions = [&](const GantryKilnResource* const* array) {
        for (unsigned i = 1; i < 3; ++i)
            if (array[i]) GantryResourceListAddResource(c.resourceList, &array[i]->_res, W::kUsageCompanion);
    };

    const GantryKilnResource* first = destination ? destination[0] : nullptr;
    // A source that is also the destination is left out here and entered once, by the destination
    // step below.
    if (source && source[0] && source[0] != first) {
        GantryKilnResource* s = mutableResource(source[0]);
        if (c.apiResourceList) KLNResourceListAddResource(c.apiResourceList, s);
        // A counter resolve lists its source under a usage of its own, without companions and
        // without binding it.
        if (counterResolve) {
            GantryResourceListAddResource(c.resourceList, &s->_res, W::kUsageCounterResolveSource);
        } else {
            companions(source);
            usage().setAndBindResource(s, W::kUsageSource);
            GantryResourceListAddResource(c.resourceList, &s->_res, W::kUsageSource);
        }
    }

    // The framebuffer takes precedence. The destination array is read only when no colour
    // attachment has a resource, so the destination is not entered by both routes.
    if (framebuffer && framebufferHasResourceBackedColour(*framebuffer)) {
        framebuffer->addAPIResources(c.apiResourceList, nullptr);
        framebuffer->addGPUResources(c.resourceList, usage(), W::kFramebufferClassMask);
    } else if (first) {
        GantryKilnResource* d = mutableResource(first);
        if (c.apiResourceList) KLNResourceListAddResource(c.apiResourceList, d);
        companions(destination);
        usage().setAndBindResource(d, W::kUsageDestination);
        GantryResourceListAddResource(c.resourceList, &d->_res, W::kUsageDestination);
    }
}

uint64_t BlitDispatchContext::emitFast2DControlStream(TarnStreamHardwareCommandRec* command, uint64_t primitiveWord)
{
    using B = Fast2DControlBlockLayout;
    HAL300::DataBufferAllocator& allocator = context->dataBufferAllocator;
    // A pool that cannot grow at all takes the path of a grow that falls short: nothing is written past it.
    if (reserveGrowOrAbort(allocator, B::kPool, B::kRoom) != ReserveResult::Reserved) stopForPool("control-stream block");
    uint64_t gpu = 0;
    uint8_t* at = allocator.take(B::kPool, B::kBlockBytes, B::kAlignment, &gpu);
    if (!at) stopForPool("control-stream block");
    std::span<uint8_t> block(at, B::kSize);
    sysRecordSet(block, B::primitiveWord, primitiveWord);
    sysRecordSet(block, B::terminator, B::kTerminator);
    // Without a command the block is still written, and the returned address is the only way to
    // reach it.
    if (command) command->set(F::blitControlStreamAddress, gpu);
    return gpu;
}

void BlitDispatchContext::endFast2DHardwareCommand(TarnStreamHardwareCommandRec* rec)
{
    HAL300::ContextCommon& c = *context;
    if (!rec) return;
    if (!c.resourceList || c.resourceList->entries.empty()) blitMarkCommandSkipped(c, rec);
    // A skipped command leaves before the sampling state is touched, so the start-of-encoder
    // sample stays pending for the next command that is not skipped.
    if (rec->get(Header::skip)) return;

    rec->set(F::blitCounterFilterWord, counterFilterWord);
    rec->set(F::blitCounterFilterByte, counterFilterByte);
    rec->set(F::blitCounterFilterFirst, counterFilterFirstBatch);
    rec->set(F::blitCounterFilterLast, counterFilterLastBatch);
    ComputeCounterSamplingContextGen1* s = encoderState.sampling;
    // When both indices hold the none value their AND is that value too, so a command with neither
    // sample takes the other branch.
    if (s && s->storage && (s->startOfEncoder & s->endOfEncoder) != kCounterSampleIndexNone) {
        rec->set(F::blitSampleBufferID, s->storage->_res.kernelId);
        rec->set(F::blitSampleStart, s->startOfEncoder);
        rec->set(F::blitSampleEnd, s->endOfEncoder);
    } else {
        // The payload was cleared to zero, which would read as buffer 0 and index 0, so the
        // absence of samples has to be written explicitly.
        rec->set(F::blitSampleBufferID, kCounterSampleIndexNone);
        rec->set(F::blitSampleStart, kCounterSampleIndexNone);
        rec->set(F::blitSampleEnd, kCounterSampleIndexNone);
    }
    // Only the encoder's first command carries the start-of-encoder sample.
    if (s) s->startOfEncoder = kCounterSampleIndexNone;
    rec->set(F::blitWord410, 0);
}

}  // namespace Tarn
