#include "render/render_context.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "device/tarn_device.h"
#include "device/support/tarns_util.h"
#include "device/tarna_device_template.h"
#include "isa/control_stream_tokens.h"
#include "platform/gantry/trace.h"
#include "platform/system/digest.h"
#include "render/hw_geometry_pipeline_context.h"
#include "render/render_context_ppp_blocks.h"
#include "submission/tarna_command_buffer.h"
#include "submission/tarna_command_buffer_record.h"
#include "submission/tarna_encoder_factories.h"

namespace Tarn {

namespace {

constexpr const char kTarnSourceName[] = "tarna_render_context";

template <class CommandBufferT>
Device& coreOf(CommandBufferT* cb)
{
    return *cb->apiDevice()->_impl;
}

uint64_t ceilDiv(uint64_t v, uint64_t d)
{
    return (v + d - 1) / d;
}

// What the binding blocks need of their context, before the blocks are built.
template <class CommandBufferT>
StageBindingServices bindingServicesFor(CommandBufferT* cb)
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

template <class Policy>
RenderContext<Policy>::RenderContext(CommandBufferT* cb, KLNRenderCommandEncoder* encoderObject,
                             const KLNRenderPassDescriptor* passDescriptor, HAL300::Framebuffer* fb, uint32_t index,
                             bool parallelSubContext, bool captureProgramAddressTable)
    : Base(cb, RenderUSCStateLoader::dataBufferConfigs(coreOf(cb)._gpuCoreConfig, 0, 0, 0, 0),
                            encoderObject, nullptr),
      uscStateLoader(&coreOf(cb), fb, captureProgramAddressTable),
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
    // The descriptor's alternate depth-range mode, which the viewport setters read from the framebuffer.
    fb->alternateDepthRange = pass.alternateDepthRangeMode;
    // ---- depth feedback ----
    // The pass's depth attachment, compared with every fragment texture made resident: sampling it while
    // the pass renders it raises depth feedback. Only the classic encoder binds fragment textures through
    // the stage tables; the newer one leaves it unset.
    if constexpr (Policy::kClassic)
        if (const auto* depth = dynamic_cast<const GantryKilnResource*>(fb->resourceRefs[HAL300::Framebuffer::kDepth].resource))
            bindingServices.depthAttachment = &depth->_res;
    // ---- end of depth feedback ----

    // The depth read-write workaround starts in mode 0 only for a plain single-layer pass.
    depthReadWriteWA = (flags & kCreationFlagDepthRWModeZero) && !parallelSubContext && pass.renderTargetArrayLength < 2 ? 0 : 4;
    forceStallZStoreWA = (flags & kCreationFlagForceStallZStore) != 0;
    deviceBuiltinStateFlag = core._builtinStateFlag;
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
    installTessellationContext();

    // ---- object and mesh stages ----
    // The geometry context of both instances is made by the first object or mesh call of the pass.
    using Geometry = typename Policy::GeometryContext;
    if constexpr (Policy::kClassic) {
        // Classic contexts live in blocks of the device's free list, zeroed, constructed in place and
        // given back for the next passes.
        static_assert(alignof(Geometry) <= alignof(std::max_align_t));
        geometryContext.setCallbacks(
            [this]() -> Geometry* {
                PooledAllocator<8>* blocks = geometryContextBlocks();
                void* block = blocks && blocks->blockSize() >= sizeof(Geometry) ? blocks->acquire() : nullptr;
                return block ? new (block) Geometry(*this) : nullptr;
            },
            [](Geometry* c) {
                c->~Geometry();
                geometryContextBlocks()->release(c);
            });
    } else {
        geometryContext.setCallbacks([this] { return new (std::nothrow) Geometry(*this); }, [](Geometry* c) { delete c; });
    }
    // ---- end of object and mesh stages ----

    // ---- indirect command buffers: the driver programs' pipelines, the patch-up first, and the
    // services their draws use; nothing is pending.
    indirectExecution = RenderIndirectExecutionContextGen4{};
    indirectExecution.patchUpPipeline = RenderIndirectExecutionContextGen4::getVDMPatchUpVariant<Policy>(&core);
    indirectExecution.rangeExecutionPipeline = RenderIndirectExecutionContextGen4::getRangeExecutionVariant<Policy>(&core);
    indirectExecution.stateLoader = &uscStateLoader;
    indirectExecution.submissionResourceList = resourceList;
    indirectExecution.dataBuffers = &dataBufferAllocator;
    // ---- end of indirect command buffers

    drawRecordCount = 1;
    // The newer generation's encoder begins the pass itself once the context is in its block.
    if constexpr (Policy::kClassic) {
        beginRenderPass();
        // Later sub-encoders of a parallel pass share sub-encoder 0's placed framebuffer data.
        if (index == 0) fb->allocateDatabufferResources(&dataBufferAllocator, commandBufferCore);
    }
}

template <class Policy>
RenderContext<Policy>::RenderContext(CommandBufferT* cb, KLNRenderCommandEncoder* encoderObject,
                                     const KLNRenderPassDescriptor* passDescriptor, HAL300::Framebuffer* fb,
                                     uint64_t options, bool captureProgramAddressTable)
    requires(!Policy::kClassic)
    : RenderContext(cb, encoderObject, passDescriptor, fb, 0, false, captureProgramAddressTable)
{
    Device& core = *device->_impl;
    // Pass roles of a suspend/resume chain.
    const bool suspending = (options & kEncoderOptionSuspending) != 0;
    const bool resuming = (options & kEncoderOptionResuming) != 0;
    chainFirst = suspending && !resuming;
    chainLast = resuming && !suspending;
    chainMember = suspending || resuming;
    passEnded = restarting = restarted = false;
    hardwarePassCount = 1;
    workEncoded = pipelineBound = false;
    barriers.splitEnabled = 1;

    // The rate map stays alive with the pass: a restart patches its draws with it.
    if (rateMap) retainedRateMap = Ref<KLNObject>(rateMap);
    // An application built for the older SDK of platform 2 gets no vertex start in its draws.
    passDrawStart = !(core._platformFlag && core._sdkVersion < 0xB0000);
}

template <class Policy>
RenderContext<Policy>::~RenderContext()
{
    splitHandlers.clear();
    for (uint64_t& position : argumentTablePositions) position = kNoArgumentTablePosition;
    // Fence lists give their groups back to the device's pool as they go.
    vertexWaitFences.reset();
    vertexUpdateFences.reset();
    fragmentWaitFences.reset();
    fragmentUpdateFences.reset();
    for (std::vector<TarnTimestampEntry>& list : timestamps) std::vector<TarnTimestampEntry>().swap(list);
    for (Ref<KLNObject>& table : argumentTables) table = nullptr;
    retainedRateMap = nullptr;
    geometryContext.reset();
    tessellationContext.reset();
}

// ---- fences and the end of the pass --------------------------------------------------------------------

template <class Policy>
void RenderContext<Policy>::updateFence(uint16_t id)
{
    fenceListOnFirstUse(fragmentUpdateFences, device->_impl->_fenceGroupPool.get()).insertFence(id);
}

template <class Policy>
void RenderContext<Policy>::waitForFence(uint16_t id)
{
    fenceListOnFirstUse(vertexWaitFences, device->_impl->_fenceGroupPool.get()).insertFence(id);
}

// ---- kicks ---------------------------------------------------------------------------------------------

template <class Policy>
void RenderContext<Policy>::voidKick(const char* reason)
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

template <class Policy>
bool RenderContext<Policy>::kickVoided() const
{
    auto* self = const_cast<RenderContext<Policy>*>(this);
    TarnStreamHardwareCommandRec* rec = self->currentCommand();
    if (!rec) return false;
    // Every driver command starts with the common header, which holds the skip field: read it through
    // the header's known size instead of the record's size word.
    using Header = DockyardDriverCommandLayout;
    return sysRecordGetSized(rec->record(), Header::kHeaderSize, Header::skip) != 0;
}

template <class Policy>
uint64_t RenderContext<Policy>::vdmCursorAddress()
{
    return dataBufferAllocator.getGPUAddress(kPoolVDM);
}

template <class Policy>
bool RenderContext<Policy>::emitVDMWords(const uint64_t* words, uint32_t count)
{
    uint8_t* out = takeVDMStreamBytes(uint64_t{count} * 8, 8, true);
    if (!out) return false;
    std::memcpy(out, words, uint64_t{count} * 8);
    return true;
}

template <class Policy>
uint8_t* RenderContext<Policy>::takeVDMStreamBytes(uint64_t bytes, uint64_t alignment, bool reserve, uint64_t* gpuAddress)
{
    if (reserve && !dataBufferAllocator.reserve(kPoolVDM, bytes, alignment)) return nullptr;
    // Read after the reservation: a pool that grew starts over in its new buffer.
    uint8_t* const before = dataBufferAllocator.state(kPoolVDM).position;
    uint8_t* const out = dataBufferAllocator.take(kPoolVDM, bytes, alignment, gpuAddress);
    if (!out || !before) return out;
    fillVDMGap(before, out);
    return out;
}

template <class Policy>
bool RenderContext<Policy>::emitPPPBlock(const void* block, uint32_t bytes)
{
    const PPPBlock one{block, bytes};
    return emitPPPBlocks({&one, 1});
}

template <class Policy>
bool RenderContext<Policy>::emitPPPBlocks(std::span<const PPPBlock> blocks, const uint64_t* trailingWord)
{
    using Allocator = HAL300::DataBufferAllocator;
    Allocator& a = dataBufferAllocator;
    constexpr uint64_t kBlockAlignment = 4, kWordBytes = 8;
    if (emitPPPBlocksInOnePass(blocks, trailingWord)) return true;
    // Else each block in turn, growing a pool where it must.
    for (const PPPBlock& b : blocks) {
        uint64_t address = 0;
        uint8_t* out = a.allocate(kPoolPPP, b.size, kBlockAlignment, &address);
        if (!out) return false;
        std::memcpy(out, b.bytes, b.size);
        uint64_t word = 0;
        std::memcpy(&word, vdmStateUpdate(address, (b.size + 3) / 4).bytes, kWordBytes);
        if (!emitVDMWords(&word, 1)) return false;
    }
    return !trailingWord || emitVDMWords(trailingWord, 1);
}

template <class Policy>
void RenderContext<Policy>::traceRenderEvent(uint32_t subcode, uint64_t a, uint64_t b) const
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

template class RenderContext<CommandEncoding>;
template class RenderContext<CommandEncodingNext>;

}  // namespace Tarn
