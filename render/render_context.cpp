#include "render/render_context.h"

#include <cstring>

#include "device/tarn_device.h"
#include "device/support/tarns_util.h"
#include "device/tarna_device_template.h"
#include "isa/control_stream_tokens.h"
#include "platform/gantry/trace.h"
#include "platform/system/digest.h"
#include "submission/tarna_command_buffer.h"
#include "submission/tarna_command_buffer_record.h"
#include "submission/tarna_encoder_factories.h"

namespace Tarn {

namespace {

constexpr const char kTarnSourceName[] = "tarna_render_context";

Device& coreOf(TarnSorrelFamilyCommandBuffer* cb)
{
    return *cb->apiDevice()->_impl;
}

uint64_t ceilDiv(uint64_t v, uint64_t d)
{
    return (v + d - 1) / d;
}

// What the binding blocks need of their context, before the blocks are built.
StageBindingServices bindingServicesFor(TarnSorrelFamilyCommandBuffer* cb)
{
    StageBindingServices s;
    s.device = cb->apiDevice()->_impl;
    s.apiDevice = cb->apiDevice();
    return s;
}

}  // namespace

ContextSwitchSizes renderContextSwitchSizes(uint32_t cores, uint32_t groups)
{
    return contextSwitchSizes(cores, groups);
}

void renderTileTableCounts(uint64_t a, uint64_t b, uint64_t d, uint32_t mode, uint32_t out[6])
{
    if (b) b += 64;
    const uint64_t pages = ceilDiv(a, 4096) + ceilDiv(b, 4096) + ceilDiv(d, 4096);
    const uint64_t blocks = ceilDiv(a, 65536) + ceilDiv(b, 65536) + ceilDiv(d, 65536);
    const uint64_t k = 5ull * mode + 6;
    out[0] = static_cast<uint32_t>(pages * k + blocks * std::min<uint64_t>(k, 8));
    out[1] = static_cast<uint32_t>(pages + blocks);
    out[2] = static_cast<uint32_t>(blocks);
    out[3] = static_cast<uint32_t>(ceilDiv(a, 65536));
    out[4] = static_cast<uint32_t>(ceilDiv(b, 65536));
    out[5] = static_cast<uint32_t>(ceilDiv(d, 65536));
}

// ---- construction --------------------------------------------------------------------------------------

RenderContext::RenderContext(TarnSorrelFamilyCommandBuffer* cb, KLNRenderCommandEncoder* encoderObject,
                             const KLNRenderPassDescriptor* passDescriptor, HAL300::Framebuffer* fb, uint32_t index,
                             bool parallelSubContext)
    : HAL300::ContextCommon(cb, RenderUSCStateLoader::dataBufferConfigs(coreOf(cb)._gpuCoreConfig, 0, 0, 0, 0),
                            encoderObject, nullptr),
      uscStateLoader(&coreOf(cb), fb, cb->_captureProgramAddressTable),
      framebuffer(fb),
      tileSpill(coreOf(cb), coreOf(cb)._fragmentSpillBuffer.get()),
      clipRectContext(fb->width, fb->height, passDescriptor->_descriptorPrivate(), &rasterToken),
      bindingServices(bindingServicesFor(cb)),
      vertexBindings(bindingServices),
      fragmentBindings(bindingServices),
      rasterState(rasterServices),
      vertexSpill(coreOf(cb), coreOf(cb)._vertexSpillBuffer.get()),
      fragmentSpill(coreOf(cb), coreOf(cb)._fragmentSpillBuffer.get()),
      counterSampling(passDescriptor),
      subEncoderIndex(index),
      apiEncoder(encoderObject),
      descriptor(passDescriptor)
{
    Device& core = *device->_impl;
    const KLNRenderPassDescriptorPrivate& pass = *passDescriptor->_descriptorPrivate();
    const uint64_t flags = device->deviceCreationFlags();
    privateData = cb->privateData();
    privateDataOffset = cb->privateDataOffset();

    // Pass roles.
    parallelSubEncoder = parallelSubContext;
    firstParallelSubEncoder = parallelSubContext && index == 0;
    const TarnGPUCoreConfig& config = core._gpuCoreConfig;
    contextSwitcher = renderContextSwitchSizes(config.field32(TarnGPUCoreConfig::Fields::coreCount),
                                               config.field32(TarnGPUCoreConfig::Fields::dieCount));
    contextSwitch = contextSwitcher;

    // The state the binding blocks and the fixed-function state read of their context.
    clipState.dataBuffers = &dataBufferAllocator;
    clipState.deviceScissorTable = core._deviceScissorTableSwitch ? core._scissorTable.get() : nullptr;
    bindingServices.dirtyBits = &dirtyBits;
    bindingServices.dataBuffers = &dataBufferAllocator;
    bindingServices.resourceGroupUsage = resourceGroupUsage;
    bindingServices.resourceList = resourceList;
    rasterServices.dirtyBits = &dirtyBits;
    rasterServices.clipRects = &clipRectContext;
    rasterServices.clipState = &clipState;
    rasterServices.dataBuffers = &dataBufferAllocator;
    rasterServices.vertexBindings = &vertexBindings;
    rasterServices.fragmentBindings = &fragmentBindings;
    rasterServices.deviceDepthBiasTable = core._deviceDepthBiasTableSwitch ? core._depthBiasTable.get() : nullptr;
    rasterServices.telemetryWords = telemetryWords;
    rasterServices.depthAttachmentPixelFormat = fb->depthPixelFormat();

    // The depth read-write workaround starts in mode 0 only for a plain single-layer pass.
    depthReadWriteWA = (flags & kCreationFlagDepthRWModeZero) && !parallelSubContext && pass.renderTargetArrayLength < 2 ? 0 : 4;
    forceStallZStoreWA = (flags & kCreationFlagForceStallZStore) != 0;
    continueKey.flags = RqpContinueKeyGen1::kCreated | (core._deviceDepthBiasTableSwitch ? RqpContinueKeyGen1::kDeviceDepthBias : 0) |
                        (core._deviceScissorTableSwitch ? RqpContinueKeyGen1::kDeviceScissor : 0);
    visibilityClearEnabled = pass.visibilityResultType == 0;
    const uint64_t usage = pass.usageCode ? pass.usageCode : 92;
    telemetryWords[(usage >> 6) & 1] |= uint64_t{1} << (usage & 0x1c);
    if (pass.renderTargetArrayLength >= 2) telemetryWords[1] |= uint64_t{1} << 31;

    // The pass's attachments are resources of every kick.
    fb->addAPIResources(&apiResources, &internalResources);
    apiResourceList = &apiResources;
    bindingServices.apiResourceList = apiResourceList;
    if (resourceGroupUsage) fb->updateResourceGroupUsage(resourceGroupUsage);
    loadFlagWord = fb->loadFlagWord();
    pendingLoadFlagWord = loadFlagWord;
    dirtyBits.drawDirtyBits = kDrawDirtyNewPass;
    secondDirtyBits = kSecondDirtyNewPass;
    if (pass.rasterizationRateMap) {
        if (auto* map = dynamic_cast<KLNResource*>(pass.rasterizationRateMap)) KLNResourceListAddResource(&apiResources, map);
        rateMap = pass.rasterizationRateMap;
        telemetryWords[1] |= uint64_t{1} << 33;
    }

    // Tile tables of the pass's tile memory. The device's mode byte is the configuration's byte 136.
    fb->tileMemorySizes[0] = fb->spill.perTileBytes * fb->spill.tilesInFlight;
    fb->perPixelTileDataSizes[0] = fb->imageblockSampleLength;
    renderTileTableCounts(fb->tileMemorySizes[0], fb->tileMemorySizes[1], fb->tileMemorySizes[2],
                          config.field32(TarnGPUCoreConfig::Fields::configByte136), tileTableCounts);
    framebufferWidthInTiles = fb->tileWidth ? static_cast<uint32_t>(ceilDiv(fb->width, fb->tileWidth)) : 0;

    drawRecordCount = 1;
    beginRenderPass();
    // Later sub-encoders of a parallel pass share sub-encoder 0's placed framebuffer data.
    if (index == 0) fb->allocateDatabufferResources(&dataBufferAllocator, commandBufferCore);
}

RenderContext::~RenderContext()
{
    splitHandlers.clear();
    // Fence lists give their groups back to the device's pool as they go.
    vertexWaitFences.reset();
    vertexUpdateFences.reset();
    fragmentWaitFences.reset();
    fragmentUpdateFences.reset();
    geometryContext.reset();
    tessellationContext.reset();
}

// ---- fences and the end of the pass --------------------------------------------------------------------

void RenderContext::updateFence(uint16_t id)
{
    fenceListOnFirstUse(fragmentUpdateFences, device->_impl->_fenceGroupPool.get()).insertFence(id);
}

void RenderContext::waitForFence(uint16_t id)
{
    fenceListOnFirstUse(vertexWaitFences, device->_impl->_fenceGroupPool.get()).insertFence(id);
}

void RenderContext::commitCommon()
{
    // The pass's API-usage bits reach the command buffer's telemetry, which it merges into the device's.
    if (commandBuffer) {
        commandBuffer->_telemetryUsage.usage[0] |= telemetryWords[0];
        commandBuffer->_telemetryUsage.usage[1] |= telemetryWords[1];
    }
}

// ---- kicks ---------------------------------------------------------------------------------------------

void RenderContext::voidKick(const char* reason)
{
    TarnStreamHardwareCommandRec* rec = currentCommand();
    if (!rec) return;
    if (!rec->get(DockyardDriverCommandLayout::skip)) {
        TARN_REPORT("voidKick", "Render pass kick skipped: %s\n", reason);
        if (commandBuffer)
            commandBuffer->setExecutionError(kGantryCommandBufferErrorInternal,
                                             std::string("A render pass could not be encoded: ") + reason);
    }
    rec->set(DockyardDriverCommandLayout::skip, 1);
    if ((rec->get(DockyardDriverCommandLayout::flags) & DockyardDriverCommandLayout::kFlagPendingMarker) && commandBufferCore)
        commandBufferCore->pendingMarker = 1;
}

bool RenderContext::kickVoided() const
{
    auto* self = const_cast<RenderContext*>(this);
    TarnStreamHardwareCommandRec* rec = self->currentCommand();
    return rec && rec->get(DockyardDriverCommandLayout::skip) != 0;
}

uint64_t RenderContext::vdmCursorAddress()
{
    return dataBufferAllocator.getGPUAddress(kPoolVDM);
}

bool RenderContext::emitVDMWords(const uint64_t* words, uint32_t count)
{
    uint8_t* out = dataBufferAllocator.allocate(kPoolVDM, uint64_t{count} * 8, 8);
    if (!out) return false;
    std::memcpy(out, words, uint64_t{count} * 8);
    return true;
}

bool RenderContext::emitPPPBlock(const void* block, uint32_t bytes)
{
    uint64_t address = 0;
    uint8_t* out = dataBufferAllocator.allocate(kPoolPPP, bytes, 4, &address);
    if (!out) return false;
    std::memcpy(out, block, bytes);
    uint64_t word = 0;
    std::memcpy(&word, vdmStateUpdate(address, (bytes + 3) / 4).bytes, 8);
    return emitVDMWords(&word, 1);
}

void RenderContext::traceRenderEvent(uint32_t subcode, uint64_t a, uint64_t b) const
{
    if (!GantryDeviceTracingEnabled()) return;
    GantryDeviceTraceEvent(0, 0x80, subcode, commandBufferTraceId, encoderTraceId, a, b);
}

bool RqpContinueKeyGen1::computeHash(uint8_t* out) const
{
    if (!(flags & kActive)) return false;
    const bool continuable = !(flags & (kNotContinuable | kHasVisibility));
    if ((flags & 0x10c) == 0x104) return continuable;
    if (flags & kSha1) {
        const SysSHA1Digest d = SysSHA1(key, kKeyBytes);
        std::memcpy(out, d.data(), d.size());
    } else {
        const SysSHA256Digest d = SysSHA256(key, kKeyBytes);
        std::memcpy(out, d.data(), d.size());
    }
    return continuable;
}

bool RenderTileDispatchSWEndOfTile::dispatch(TarnRenderCommandRec*, uint32_t)
{
    // A pass whose end of tile the hardware places needs no dispatch; only a forced failure refuses.
    if (failNextDispatches) {
        --failNextDispatches;
        return false;
    }
    return true;
}

namespace HAL300 {
uint64_t renderContextSize()
{
    return sizeof(RenderContextA);
}
}  // namespace HAL300

}  // namespace Tarn
