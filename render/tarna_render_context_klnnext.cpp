#include "render/tarna_render_context_klnnext.h"

#include <cstdlib>
#include <new>

#include "device/tarn_depth_stencil.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "indirect/tarna_argument_table.h"
#include "platform/kiln/failure.h"
#include "render/hw_geometry_pipeline_context.h"
#include "render/render_encoder_merge.h"
#include "render/tarn_render_pipeline_state.h"
#include "render/tarna_render_context.h"
#include "submission/tarna_encoder_factories.h"

namespace Tarn::HAL300 {

uint64_t framebufferSize()
{
    return sizeof(Framebuffer);
}

uint64_t mergeableRenderContextSize()
{
    return sizeof(RenderContextB);
}

}  // namespace Tarn::HAL300

namespace {

using Tarn::CommandAllocatorImpl;
using Tarn::HAL300::Framebuffer;
using Tarn::HAL300::RenderContextB;

constexpr const char* kInitMethod = "renderCommandEncoderWithDescriptor:";
constexpr const char* kEndEncodingMethod = "-[TarnSorrelFamilyRenderContext_klnnext endEncoding]";

CommandAllocatorImpl* recordOf(TarnSorrelFamilyCommandAllocator_klnnext* allocator)
{
    return allocator ? allocator->_impl : nullptr;
}

// The device's 5-bit load/store patch value of its creation flags.
uint32_t loadStorePatchMode(TarnSorrelFamilyDevice* device)
{
    return static_cast<uint32_t>(device->deviceCreationFlags() >> Tarn::kCreationFlagPatchModeShift) &
           ((1u << Tarn::kCreationFlagPatchModeBits) - 1);
}

// Folds the second back-facing barrier slot into the first back-facing slot, the first front-facing
// slot and the merged word (project choice: the merged word takes the folded source and destination
// masks in both halves, as the machine-learning encoder's fold does).
void foldSecondBackFacingSlot(Tarn::BarrierTracker& b)
{
    const uint32_t src = b.secondBackAfter, dst = b.secondBackBefore;
    b.backAfter |= src;
    b.backBefore |= dst;
    b.frontAfter |= src;
    b.frontBefore |= dst;
    const uint64_t all = src | dst;
    b.extraFlags |= all | (all << 32);
    b.secondBackAfter = b.secondBackBefore = 0;
}

}  // namespace

// ---- release callbacks ---------------------------------------------------------------------------------

void TarnSorrelFamilyRenderContext_klnnext::releaseFramebufferToFreeList(Framebuffer* framebuffer)
{
    if (!framebuffer) return;
    CommandAllocatorImpl* record = recordOf(framebuffer->allocator);
    framebuffer->~Framebuffer();
    if (record) CommandAllocatorImpl::giveBackSpare(record->spareFramebuffer, framebuffer);
    else std::free(framebuffer);
}

void TarnSorrelFamilyRenderContext_klnnext::releaseDedicatedFramebuffer(Framebuffer* framebuffer)
{
    if (!framebuffer) return;
    CommandAllocatorImpl* record = recordOf(framebuffer->allocator);
    framebuffer->~Framebuffer();
    if (record) CommandAllocatorImpl::release(record->framebuffer, framebuffer);
}

void TarnSorrelFamilyRenderContext_klnnext::endOpenPass(RenderContextB* context)
{
    if (!context || !context->currentCommand()) return;
    // Without a merge to join it, the pass ends with this kick.
    context->passEnded = true;
    context->endRenderPassCommon(false, true, true);
    context->commitCommon();
}

void TarnSorrelFamilyRenderContext_klnnext::releaseRenderContextToFreeList(RenderContextB* context)
{
    if (!context) return;
    endOpenPass(context);
    CommandAllocatorImpl* record = recordOf(context->allocator);
    context->~RenderContextB();
    if (record) CommandAllocatorImpl::giveBackSpare(record->spareRender, context);
    else std::free(context);
}

void TarnSorrelFamilyRenderContext_klnnext::releaseDedicatedRenderContext(RenderContextB* context)
{
    if (!context) return;
    endOpenPass(context);
    CommandAllocatorImpl* record = recordOf(context->allocator);
    context->~RenderContextB();
    if (record) CommandAllocatorImpl::release(record->encoder, context);
}

// ---- creation ------------------------------------------------------------------------------------------

TarnSorrelFamilyRenderContext_klnnext*
TarnSorrelFamilyRenderContext_klnnext::initWithCommandBuffer_allocator_descriptor_options_captureProgramAddressTable(
    TarnSorrelFamilyCommandBuffer_klnnext* cb, TarnSorrelFamilyCommandAllocator_klnnext* allocator,
    const KLNRenderPassDescriptor* descriptor, uint64_t options, bool captureProgramAddressTable)
{
    // Project choice: no descriptor is an empty pass (which has no size, so no encoder).
    static const KLNRenderPassDescriptor kEmptyPass;
    if (!descriptor) descriptor = &kEmptyPass;
    // Project choice: the command buffer must be begun (with its core record and an allocator) and have
    // no other encoder encoding, as for every encoder of this generation.
    if (!Tarn::canEncodeKlnnext(cb, allocator, false, kInitMethod)) {
        release();
        return nullptr;
    }
    // The pass's render-target size.
    TarnSorrelFamilyDevice* device = cb->apiDevice();
    uint64_t width = 0, height = 0;
    descriptor->validate_width_height(device, &width, &height);

    if (!initWithCommandAllocator(allocator)) return nullptr;
    setCommandBuffer(cb);
    _options = options;
    _command_buffer = cb;
    _allocator = allocator;
    _mergeable = (options & (RenderContextB::kEncoderOptionSuspending | RenderContextB::kEncoderOptionResuming)) != 0;
    _device = device;
    CommandAllocatorImpl& record = *allocator->_impl;

    // The framebuffer, only for a pass with a size (the block comes zeroed).
    if (width && height && width <= UINT32_MAX && height <= UINT32_MAX) {
        void* block = _mergeable ? CommandAllocatorImpl::takeSpare(record.spareFramebuffer)
                                 : CommandAllocatorImpl::take(record.framebuffer, sizeof(Framebuffer));
        if (block) {
            const Tarn::FramebufferDriverConfig config = Tarn::passConfig(descriptor, loadStorePatchMode(device));
            auto* framebuffer = new (block) Framebuffer(device, cb->_impl, config, static_cast<unsigned>(width),
                                                        static_cast<unsigned>(height), false);
            framebuffer->allocator = allocator;
            framebuffer->spare = _mergeable;
            _framebuffer_wrapper = FramebufferHandle(framebuffer, _mergeable ? &releaseFramebufferToFreeList
                                                                             : &releaseDedicatedFramebuffer);
            _framebuffer = framebuffer;
        }
    }
    void* contextBlock = nullptr;
    if (_framebuffer)
        contextBlock = _mergeable ? CommandAllocatorImpl::takeSpare(record.spareRender)
                                  : CommandAllocatorImpl::take(record.encoder, sizeof(RenderContextB));
    if (!_framebuffer || !contextBlock) {
        destroyImpl();
        release();
        return nullptr;
    }

    auto* context = new (contextBlock) RenderContextB(cb, this, descriptor, _framebuffer, options, captureProgramAddressTable);
    context->allocator = allocator;
    _impl_wrapper = RenderContextHandle(context, _mergeable ? &releaseRenderContextToFreeList : &releaseDedicatedRenderContext);
    _impl = context;

    context->beginRenderPass();
    // Only the encoder that begins the hardware pass places the framebuffer's data; one that resumes a
    // chain or continues a restarted pass uses what is placed.
    if (context->opensChain()) _framebuffer->allocateDatabufferResources(&context->dataBufferAllocator, context->commandBufferCore);

    allocator->retain();
    _allocatorRetained = true;
    return this;
}

// ---- end and destruction -------------------------------------------------------------------------------

void TarnSorrelFamilyRenderContext_klnnext::endEncoding()
{
    if (baseEnded()) {
        KLNReportFailure(kEndEncodingMethod, __LINE__, "endEncoding has already been called");
        return;
    }
    if (RenderContextB* c = _impl) {
        foldSecondBackFacingSlot(c->barriers);
        // A chain member's pass stays open for the merge.
        if (!c->chainMember) {
            c->endRenderPassCommon(c->passEnded ? false : c->restarting, true, true);
            c->commitCommon();
        }
        _user_draw_token_offset = c->skippedDrawCount;
    }
    GantryKiln4RenderCommandEncoder::endEncoding();
    destroyImpl();
}

void TarnSorrelFamilyRenderContext_klnnext::destroyImpl()
{
    if (_impl) willDestroyImpl();
    // A pass still open (an encoder released without its end) is ended while its framebuffer lives.
    if (_impl_wrapper) endOpenPass(_impl_wrapper.get());
    if (_framebuffer_wrapper) _framebuffer_wrapper.reset();
    _framebuffer = nullptr;
    if (_impl_wrapper) {
        const Tarn::BarrierTracker& b = _impl_wrapper->barriers;
        const uint32_t src = b.splitEnabled ? b.secondFrontAfter : 0;
        const uint32_t dst = b.splitEnabled ? b.secondFrontBefore : 0;
        _impl_wrapper.reset();
        _impl = nullptr;
        if (_allocatorRetained) {
            _allocatorRetained = false;
            _allocator->release();
        }
        // A barrier that must hold for the work after this encoder goes into the compute stream.
        if ((src | dst) && _command_buffer)
            _command_buffer
                ->encodeSyncComputeWithBackFacingBarrierSrcMask_BackFacingBarrierDstMask_FrontFacingBarrierSrcMask_FrontFacingBarrierDstMask(
                    src, dst, src, dst);
    }
    if (_impl) {
        // The command buffer keeps the core for the merge: it no longer names this encoder.
        _impl->encoder = nullptr;
        _impl->apiEncoder = nullptr;
        _impl = nullptr;
    }
    // The command buffer's reference to the allocator keeps a kept core's blocks alive.
    if (_allocatorRetained) {
        _allocatorRetained = false;
        _allocator->release();
    }
}

TarnSorrelFamilyRenderContext_klnnext::~TarnSorrelFamilyRenderContext_klnnext()
{
    // An encoder going away unended is no longer the current encoder before its core goes.
    resignCurrentEncoder();
    destroyImpl();
}

// ---- queries and forwarders ----------------------------------------------------------------------------

bool TarnSorrelFamilyRenderContext_klnnext::commandBatchIdRangeMin_max(uint32_t* min, uint32_t* max)
{
    return _impl && _impl->userDrawTokenIndex(min, max);
}

void TarnSorrelFamilyRenderContext_klnnext::filterCounterRangeWithFirstBatch_lastBatch_filterIndex(uint32_t first, uint32_t last,
                                                                                                  uint64_t)
{
    if (!_impl) return;
    _impl->counterFilterFirstBatch = first;
    _impl->counterFilterLastBatch = last;
}

void TarnSorrelFamilyRenderContext_klnnext::updateFence(KLNFence* fence)
{
    if (_impl && fence) _impl->updateFence(fence->fenceID());
}

void TarnSorrelFamilyRenderContext_klnnext::waitForFence(KLNFence* fence)
{
    if (_impl && fence) _impl->waitForFence(fence->fenceID());
}

void TarnSorrelFamilyRenderContext_klnnext::useResource_usage(KLNResource* resource, uint64_t usage)
{
    auto* r = dynamic_cast<GantryKilnResource*>(resource);
    if (!_impl || !r) return;
    // Read and write by either half of the kick.
    uint32_t flags = 0;
    if (usage & KLNResourceUsageRead) flags |= 1 | 4;
    if (usage & KLNResourceUsageWrite) flags |= 2 | 8;
    _impl->useResourceCommon(r, flags, Tarn::usageFlags(usage));
}

// ---- encoding operations -------------------------------------------------------------------------------

RenderContextB* TarnSorrelFamilyRenderContext_klnnext::core(const char* method, int line)
{
    if (!_impl) KLNReportFailure(method, line, "endEncoding has already been called");
    return _impl;
}

#define TARN_KLNNEXT_CORE(selector) core("-[TarnSorrelFamilyRenderContext_klnnext " selector "]", __LINE__)

void TarnSorrelFamilyRenderContext_klnnext::setArgumentTable_atStages(TarnSorrelFamilyArgumentTable_klnnext* table,
                                                                      uint64_t stages)
{
    if (RenderContextB* c = TARN_KLNNEXT_CORE("setArgumentTable:atStages:"))
        c->setArgumentTable_atStages(table, table ? table->_impl.get() : nullptr, stages);
}

void TarnSorrelFamilyRenderContext_klnnext::setRenderPipelineState(TarnSorrelFamilyRenderPipelineCommon* pipeline)
{
    RenderContextB* c = TARN_KLNNEXT_CORE("setRenderPipelineState:");
    if (!c) return;
    c->setRenderPipelineStateCommon(pipeline ? &pipeline->_impl : nullptr);
    c->pipelineBound = pipeline != nullptr;
}

void TarnSorrelFamilyRenderContext_klnnext::setObjectThreadgroupMemoryLength_atIndex(uint64_t length, uint64_t index)
{
    if (RenderContextB* c = TARN_KLNNEXT_CORE("setObjectThreadgroupMemoryLength:atIndex:"))
        c->setObjectThreadgroupMemoryLength_atIndexNext(length, index);
}

void TarnSorrelFamilyRenderContext_klnnext::setThreadgroupMemoryLength_offset_atIndex(uint64_t, uint64_t offset, uint64_t index)
{
    if (RenderContextB* c = TARN_KLNNEXT_CORE("setThreadgroupMemoryLength:offset:atIndex:"))
        c->setThreadgroupMemoryLength_offset_atIndexNext(offset, index);
}

void TarnSorrelFamilyRenderContext_klnnext::setToolsDispatchBufferSPI_atIndex_stages(uint64_t address, uint64_t index,
                                                                                     uint64_t stages)
{
    if (RenderContextB* c = TARN_KLNNEXT_CORE("setToolsDispatchBufferSPI:atIndex:stages:"))
        c->setToolsDispatchBufferSPINext(address, index, stages);
}

void TarnSorrelFamilyRenderContext_klnnext::setViewport(const KLNViewport& viewport)
{
    setViewports_count(&viewport, 1);
}

void TarnSorrelFamilyRenderContext_klnnext::setViewports_count(const KLNViewport* viewports, uint64_t count)
{
    RenderContextB* c = TARN_KLNNEXT_CORE("setViewports:count:");
    if (!c) return;
    const uint32_t n = count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
    c->clipRectContext.setViewports_count(viewports, n, c->framebuffer->alternateDepthRangeMode(), c->dirtyBits.drawDirtyBits,
                                          c->telemetryWords[1]);
}

void TarnSorrelFamilyRenderContext_klnnext::setScissorRect(const KLNScissorRect& rect)
{
    setScissorRects_count(&rect, 1);
}

void TarnSorrelFamilyRenderContext_klnnext::setScissorRects_count(const KLNScissorRect* rects, uint64_t count)
{
    RenderContextB* c = TARN_KLNNEXT_CORE("setScissorRects:count:");
    if (!c) return;
    const uint32_t n = count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
    c->clipRectContext.setScissorRects_count(rects, n, c->dirtyBits.drawDirtyBits);
}

void TarnSorrelFamilyRenderContext_klnnext::setVertexAmplificationMode_value(uint64_t mode, uint32_t value)
{
    if (RenderContextB* c = TARN_KLNNEXT_CORE("setVertexAmplificationMode:value:")) c->setVertexAmplificationModeNext(mode, value);
}

#define TARN_KLNNEXT_FORWARD(selector, call)                               \
    do {                                                                   \
        if (RenderContextB* c = TARN_KLNNEXT_CORE(selector)) c->call;      \
    } while (0)

void TarnSorrelFamilyRenderContext_klnnext::setCullMode(uint64_t mode)
{
    TARN_KLNNEXT_FORWARD("setCullMode:", rasterState.setCullMode(mode));
}
void TarnSorrelFamilyRenderContext_klnnext::setFrontFacingWinding(uint64_t winding)
{
    TARN_KLNNEXT_FORWARD("setFrontFacingWinding:", rasterState.setFrontFacingWinding(winding));
}
void TarnSorrelFamilyRenderContext_klnnext::setTriangleFillMode(uint64_t mode)
{
    TARN_KLNNEXT_FORWARD("setTriangleFillMode:", rasterState.setTriangleFillMode(mode));
}
void TarnSorrelFamilyRenderContext_klnnext::setDepthClipMode(uint64_t mode)
{
    TARN_KLNNEXT_FORWARD("setDepthClipMode:", rasterState.setDepthClipMode(mode));
}
void TarnSorrelFamilyRenderContext_klnnext::setDepthBias_slopeScale_clamp(float bias, float slope, float clamp)
{
    TARN_KLNNEXT_FORWARD("setDepthBias:slopeScale:clamp:", rasterState.setDepthBias_slopeScale_clamp(bias, slope, clamp));
}
void TarnSorrelFamilyRenderContext_klnnext::setDepthTestMinBound_maxBound(float minBound, float maxBound)
{
    TARN_KLNNEXT_FORWARD("setDepthTestMinBound:maxBound:", setDepthTestMinBound_maxBound(minBound, maxBound));
}
void TarnSorrelFamilyRenderContext_klnnext::setDepthStencilState(const TarnSorrelFamilyDepthStencilState* state)
{
    TARN_KLNNEXT_FORWARD("setDepthStencilState:", setDepthStencilState(state));
}
void TarnSorrelFamilyRenderContext_klnnext::setStencilReferenceValue(uint32_t value)
{
    TARN_KLNNEXT_FORWARD("setStencilReferenceValue:", rasterState.setStencilReferenceValue(value));
}
void TarnSorrelFamilyRenderContext_klnnext::setStencilFrontReferenceValue_backReferenceValue(uint32_t front, uint32_t back)
{
    TARN_KLNNEXT_FORWARD("setStencilFrontReferenceValue:backReferenceValue:",
                         rasterState.setStencilFrontReferenceValue_backReferenceValue(front, back));
}
void TarnSorrelFamilyRenderContext_klnnext::setLineWidth(float width)
{
    TARN_KLNNEXT_FORWARD("setLineWidth:", rasterState.setLineWidth(width));
}
void TarnSorrelFamilyRenderContext_klnnext::setVisibilityResultMode_offset(uint64_t mode, uint64_t offset)
{
    TARN_KLNNEXT_FORWARD("setVisibilityResultMode:offset:", setVisibilityResultModeNext(mode, offset));
}
void TarnSorrelFamilyRenderContext_klnnext::setColorAttachmentMap(const uint8_t* physicalIndices)
{
    TARN_KLNNEXT_FORWARD("setColorAttachmentMap:", setColorAttachmentMapNext(physicalIndices));
}

void TarnSorrelFamilyRenderContext_klnnext::setBlendColorRed_green_blue_alpha(float red, float green, float blue, float alpha)
{
    RenderContextB* c = TARN_KLNNEXT_CORE("setBlendColorRed:green:blue:alpha:");
    if (!c) return;
    c->rasterState.setBlendColorRed_green_blue_alpha(red, green, blue, alpha);
    // The stateless pipeline metadata carries the blend colour: pipeline binding rebinds it.
    ++c->statelessPsoMetadataBinds;
}

void TarnSorrelFamilyRenderContext_klnnext::setColorStoreAction_atIndex(KLNStoreAction action, uint64_t index)
{
    RenderContextB* c = TARN_KLNNEXT_CORE("setColorStoreAction:atIndex:");
    if (!c || !c->framebuffer) return;
    // Indices beyond the eight attachments are ignored by the framebuffer; keep them from wrapping into range.
    c->framebuffer->setColorStoreAction(action, index > 7 ? 8u : static_cast<unsigned>(index), false);
}

// ---- draws ----

void TarnSorrelFamilyRenderContext_klnnext::drawPrimitives_vertexStart_vertexCount(uint64_t type, uint64_t start, uint64_t count)
{
    TARN_KLNNEXT_FORWARD("drawPrimitives:vertexStart:vertexCount:", drawPrimitivesNext(type, start, count, 1, 0));
}
void TarnSorrelFamilyRenderContext_klnnext::drawPrimitives_vertexStart_vertexCount_instanceCount(uint64_t type, uint64_t start,
                                                                                                 uint64_t count, uint64_t instances)
{
    TARN_KLNNEXT_FORWARD("drawPrimitives:vertexStart:vertexCount:instanceCount:",
                         drawPrimitivesNext(type, start, count, instances, 0));
}
void TarnSorrelFamilyRenderContext_klnnext::drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(
    uint64_t type, uint64_t start, uint64_t count, uint64_t instances, uint64_t baseInstance)
{
    TARN_KLNNEXT_FORWARD("drawPrimitives:vertexStart:vertexCount:instanceCount:baseInstance:",
                         drawPrimitivesNext(type, start, count, instances, baseInstance));
}
void TarnSorrelFamilyRenderContext_klnnext::drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferLength(
    uint64_t type, uint64_t indexCount, uint64_t indexType, uint64_t indexBuffer, uint64_t length)
{
    TARN_KLNNEXT_FORWARD("drawIndexedPrimitives:indexCount:indexType:indexBuffer:indexBufferLength:",
                         drawIndexedPrimitivesNext(type, indexCount, indexType, indexBuffer, length, 1, 0, 0));
}
void TarnSorrelFamilyRenderContext_klnnext::drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferLength_instanceCount(
    uint64_t type, uint64_t indexCount, uint64_t indexType, uint64_t indexBuffer, uint64_t length, uint64_t instances)
{
    TARN_KLNNEXT_FORWARD("drawIndexedPrimitives:indexCount:indexType:indexBuffer:indexBufferLength:instanceCount:",
                         drawIndexedPrimitivesNext(type, indexCount, indexType, indexBuffer, length, instances, 0, 0));
}
void TarnSorrelFamilyRenderContext_klnnext::
    drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferLength_instanceCount_baseVertex_baseInstance(
        uint64_t type, uint64_t indexCount, uint64_t indexType, uint64_t indexBuffer, uint64_t length, uint64_t instances,
        int64_t baseVertex, uint64_t baseInstance)
{
    TARN_KLNNEXT_FORWARD(
        "drawIndexedPrimitives:indexCount:indexType:indexBuffer:indexBufferLength:instanceCount:baseVertex:baseInstance:",
        drawIndexedPrimitivesNext(type, indexCount, indexType, indexBuffer, length, instances, baseVertex, baseInstance));
}
void TarnSorrelFamilyRenderContext_klnnext::drawPrimitives_indirectBuffer(uint64_t type, uint64_t indirectBuffer)
{
    TARN_KLNNEXT_FORWARD("drawPrimitives:indirectBuffer:", drawPrimitivesIndirectNext(type, indirectBuffer));
}
void TarnSorrelFamilyRenderContext_klnnext::drawIndexedPrimitives_indexType_indexBuffer_indexBufferLength_indirectBuffer(
    uint64_t type, uint64_t indexType, uint64_t indexBuffer, uint64_t length, uint64_t indirectBuffer)
{
    TARN_KLNNEXT_FORWARD("drawIndexedPrimitives:indexType:indexBuffer:indexBufferLength:indirectBuffer:",
                         drawIndexedPrimitivesIndirectNext(type, indexType, indexBuffer, length, indirectBuffer));
}

// ---- barriers, fences, timestamps ----

bool TarnSorrelFamilyRenderContext_klnnext::renderMemoryBarrierSupported(TarnSorrelFamilyDevice*)
{
    static const bool supported = TarnSorrelFamilyDevice::supportsCapability("supportsRenderMemoryBarrier")
                                      .value_or(Tarn::Device::isAfterFragmentMemoryBarrierSupported());
    return supported;
}

void TarnSorrelFamilyRenderContext_klnnext::barrierAfterQueueStages_beforeStages_options(uint64_t after, uint64_t before,
                                                                                        uint64_t options)
{
    TARN_KLNNEXT_FORWARD("barrierAfterQueueStages:beforeStages:options:",
                         barrierAfterQueueStages_beforeStages_options(after, before, options));
}
void TarnSorrelFamilyRenderContext_klnnext::barrierAfterStages_beforeQueueStages_options(uint64_t after, uint64_t before,
                                                                                        uint64_t options)
{
    TARN_KLNNEXT_FORWARD("barrierAfterStages:beforeQueueStages:options:",
                         barriers.addFrontFacingBarrier(after, before, options));
}
void TarnSorrelFamilyRenderContext_klnnext::barrierAfterEncoderStages_beforeEncoderStages_options(uint64_t after,
                                                                                                uint64_t before,
                                                                                                uint64_t options)
{
    TARN_KLNNEXT_FORWARD("barrierAfterEncoderStages:beforeEncoderStages:options:",
                         barrierAfterEncoderStages_beforeEncoderStages_options(after, before, options,
                                                                               renderMemoryBarrierSupported(_device)));
}
void TarnSorrelFamilyRenderContext_klnnext::updateFence_afterEncoderStages(KLNFence* fence, uint64_t stages)
{
    RenderContextB* c = TARN_KLNNEXT_CORE("updateFence:afterEncoderStages:");
    if (c && fence) c->fenceEncoderStages(fence->fenceID(), stages, true);
}
void TarnSorrelFamilyRenderContext_klnnext::waitForFence_beforeEncoderStages(KLNFence* fence, uint64_t stages)
{
    RenderContextB* c = TARN_KLNNEXT_CORE("waitForFence:beforeEncoderStages:");
    if (c && fence) c->fenceEncoderStages(fence->fenceID(), stages, false);
}
void TarnSorrelFamilyRenderContext_klnnext::writeTimestampWithGranularity_afterStage_intoHeap_atIndex(
    uint64_t, uint64_t stages, TarnTimestampCounterHeap* heap, uint64_t index)
{
    RenderContextB* c = TARN_KLNNEXT_CORE("writeTimestampWithGranularity:afterStage:intoHeap:atIndex:");
    if (c && heap) c->writeTimestampAfterStages(heap->counterStorage(), heap->count(), index, stages);
}

#undef TARN_KLNNEXT_FORWARD
#undef TARN_KLNNEXT_CORE

// ---- the render-pass merge -----------------------------------------------------------------------------

bool TarnSorrelFamilyRenderContext_klnnext::mergeRenderEncoders_count_options_commitFeedback_queue_error(
    GantryKilnCommandBuffer* const* buffers, uint64_t count, const void* options, GantryKilnCommitFeedback* feedback,
    TarnSorrelFamilyCommandQueue_klnnext* queue, Ref<KLNError>* error)
{
    mergeCount().fetch_add(1);
    return Tarn::mergeRenderEncodersKlnnext(buffers, count, options, feedback, queue, error);
}

std::atomic<uint64_t>& TarnSorrelFamilyRenderContext_klnnext::mergeCount()
{
    static std::atomic<uint64_t> count{0};
    return count;
}

namespace Tarn {

bool mergeRenderEncoders(GantryKilnCommandBuffer* const* buffers, uint64_t count, const void* options,
                         GantryKilnCommitFeedback* feedback, TarnSorrelFamilyCommandQueue_klnnext* queue,
                         Ref<KLNError>* error)
{
    return TarnSorrelFamilyRenderContext_klnnext::mergeRenderEncoders_count_options_commitFeedback_queue_error(
        buffers, count, options, feedback, queue, error);
}

std::atomic<uint64_t>& renderEncoderMergeCount()
{
    return TarnSorrelFamilyRenderContext_klnnext::mergeCount();
}

}  // namespace Tarn

// ---- object and mesh stages ----
void TarnSorrelFamilyRenderContext_klnnext::drawMeshThreadgroups_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(
    const KLNSize& threadgroupsPerGrid, const KLNSize& threadsPerObjectThreadgroup, const KLNSize& threadsPerMeshThreadgroup)
{
    Tarn::HAL300::RenderContextB* c = core(
        "-[TarnSorrelFamilyRenderContext_klnnext drawMeshThreadgroups:threadsPerObjectThreadgroup:threadsPerMeshThreadgroup:]", __LINE__);
    auto* g = c ? c->geometryContext.get() : nullptr;
    if (!g) return;
    c->markMeshDrawUsage();
    g->drawMeshThreadgroups(threadgroupsPerGrid, threadsPerObjectThreadgroup, threadsPerMeshThreadgroup);
}
void TarnSorrelFamilyRenderContext_klnnext::drawMeshThreads_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(
    const KLNSize& threadsPerGrid, const KLNSize& threadsPerObjectThreadgroup, const KLNSize& threadsPerMeshThreadgroup)
{
    Tarn::HAL300::RenderContextB* c = core(
        "-[TarnSorrelFamilyRenderContext_klnnext drawMeshThreads:threadsPerObjectThreadgroup:threadsPerMeshThreadgroup:]", __LINE__);
    auto* g = c ? c->geometryContext.get() : nullptr;
    if (!g) return;
    c->markMeshDrawUsage();
    g->drawMeshThreads(threadsPerGrid, threadsPerObjectThreadgroup, threadsPerMeshThreadgroup);
}
void TarnSorrelFamilyRenderContext_klnnext::drawMeshThreadgroupsWithIndirectBuffer_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(
    uint64_t indirectBuffer, const KLNSize& threadsPerObjectThreadgroup, const KLNSize& threadsPerMeshThreadgroup)
{
    Tarn::HAL300::RenderContextB* c = core("-[TarnSorrelFamilyRenderContext_klnnext drawMeshThreadgroupsWithIndirectBuffer:"
                                           "threadsPerObjectThreadgroup:threadsPerMeshThreadgroup:]",
                                           __LINE__);
    auto* g = c ? c->geometryContext.get() : nullptr;
    if (!g) return;
    c->markMeshDrawUsage();
    g->drawMeshThreadgroupsWithIndirectAddress(indirectBuffer, threadsPerObjectThreadgroup, threadsPerMeshThreadgroup);
}
// ---- end of object and mesh stages ----

// ---- tile dispatches ----
void TarnSorrelFamilyRenderContext_klnnext::dispatchThreadsPerTile(const KLNSize& threadsPerTile)
{
    if (RenderContextB* c = core("-[TarnSorrelFamilyRenderContext_klnnext dispatchThreadsPerTile:]", __LINE__))
        c->dispatchThreadsPerTile(threadsPerTile, Tarn::kTileConditionNone, true);
}
void TarnSorrelFamilyRenderContext_klnnext::dispatchThreadsPerTile_inRegion(const KLNSize& threadsPerTile, const KLNRegion& region)
{
    if (RenderContextB* c = core("-[TarnSorrelFamilyRenderContext_klnnext dispatchThreadsPerTile:inRegion:]", __LINE__))
        c->dispatchThreadsPerTile_inRegion(threadsPerTile, region, std::nullopt, Tarn::kTileConditionNone, true);
}
void TarnSorrelFamilyRenderContext_klnnext::dispatchThreadsPerTile_inRegion_withRenderTargetArrayIndex(
    const KLNSize& threadsPerTile, const KLNRegion& region, uint32_t renderTargetArrayIndex)
{
    if (RenderContextB* c = core("-[TarnSorrelFamilyRenderContext_klnnext dispatchThreadsPerTile:inRegion:withRenderTargetArrayIndex:]",
                                 __LINE__))
        c->dispatchThreadsPerTile_inRegion(threadsPerTile, region, renderTargetArrayIndex, Tarn::kTileConditionNone, true);
}
// ---- end of tile dispatches ----
