/*
 * Gives a parallel render pass one shared framebuffer and turns its separately encoded sub command
 * buffers into records of the parent command buffer. The API object makes sub-encoders on a serial
 * queue and keeps command buffers, encoder objects and core pointers at matching indexes.
 * endEncoding() makes one sub-encoder if there is none, then commits on that queue: stores are
 * settled, sub-encoders are chained into groups, and the records of each group's first sub command
 * buffer are copied with their resources and sideband data. Sub-encoders must go before the core,
 * because they draw into the framebuffer it owns.
 */
#include "render/tarna_parallel_render_encoder.h"

#include <cstring>
#include <new>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/gantry/command_buffer_merge.h"
#include "platform/gantry/command_buffer_segments.h"
#include "platform/gantry/trace.h"
#include "render/framebuffer_store_action_update.h"
#include "render/render_encoder_merge.h"
#include "submission/tarna_command_buffer.h"

namespace Tarn {

namespace {

using Classic = CommandEncoding;
using Header = DockyardDriverCommandLayout;

// The kernel trace point of a new sub-encoder: the parallel encoder's and the sub-encoder's trace
// identifiers.
constexpr uint32_t kTraceSubEncoderCreated = 0x85300008;

}  // namespace

// Every failure returns before `framebuffer` is set, so the destructor of a refused core has
// nothing to give back. A width of 0 or of 4294967296 is refused here, since the framebuffer takes
// its sizes as unsigned values.
bool ThreadedRenderPass::setUp(TarnSorrelFamilyCommandBuffer* parent, const KLNRenderPassDescriptor* descriptor)
{
    TarnSorrelFamilyDevice* device = parent->apiDevice();
    uint64_t width = 0, height = 0;
    descriptor->validate_width_height(device, &width, &height);
    if (width == 0 || height == 0 || width > UINT32_MAX || height > UINT32_MAX) return false;
    PooledAllocator<8>& blocks = *device->_impl->_framebufferAllocator;
    // The framebuffer is built in place, so a block smaller than the object counts as no block at
    // all. The size is tested before acquire(), which leaves no block to return on that path.
    void* block = blocks.blockSize() >= sizeof(HAL300::Framebuffer) ? blocks.acquire() : nullptr;
    if (!block) return false;
    // The sub-encoders share this framebuffer: it takes no load/store patch value of the device.
    const FramebufferDriverConfig config = passConfig(descriptor, 0);
    framebuffer = new (block) HAL300::Framebuffer(device, parent->_impl, config, static_cast<unsigned>(width),
                                                  static_cast<unsigned>(height), false);
    return true;
}

ThreadedRenderPass::~ThreadedRenderPass()
{
    if (!framebuffer) return;
    // The device pointer is read out of the framebuffer before its destructor runs. Afterwards the
    // object is gone and just its memory is left to hand to the free list.
    Device* device = framebuffer->device ? framebuffer->device->_impl : nullptr;
    framebuffer->~Framebuffer();
    if (device) device->_framebufferAllocator->release(framebuffer);
    framebuffer = nullptr;
}

// Copies one record of a sub command buffer to the parent's write position as a segment of its own:
// its resources join the parent's list, its pending-marker word is the one a record opened in the parent
// would get, and its sideband data starts at `sidebandOffset` of the parent's sideband buffer.
void ThreadedRenderPass::copyRecord(TarnSorrelFamilyCommandBuffer* parent, const uint8_t* record, uint64_t size,
                                    const GantryResourceList* resources, bool wholeList, uint64_t sidebandOffset)
{
    GantryKilnCommandBufferStorage* into = parent->commandBufferStorage();
    uint8_t *p = nullptr, *pe = nullptr;
    parent->getCurrentKernelCommandBufferPointer_end(&p, &pe);
    // The write position is stored before the buffer grows, and both pointers are fetched again
    // afterwards. The old `p` and `pe` describe the space before the growth and must not be used
    // for the copy.
    if (size > static_cast<uint64_t>(pe - p)) {
        GantryKilnCommandBufferSetCurrentKernelCommandBufferPointer(parent, p);
        parent->growKernelCommandBuffer(size);
        parent->getCurrentKernelCommandBufferPointer_end(&p, &pe);
    }
    // The segment is opened at `p` before the record is written. Its write position and sideband
    // offset are set before it is closed below, so keep these calls in this order.
    GantryKilnCommandBufferBeginSegment(parent, p);
    const bool merged = wholeList ? GantryResourceListMergeLists(into->resourceList, resources)
                                  : GantryResourceListMerge(into->resourceList, resources);
    std::memcpy(p, record, size);
    const std::span<uint8_t> copy(p, size);
    if (sysRecordGet(copy, Header::type).value_or(0) == kDockyardRecordDriverCommand) {
        // The parent's first record takes its pending marker, as a record opened there would.
        CommandBuffer* core = parent->_impl;
        uint32_t flags = 0;
        if (!core || !core->commandBuffer || (core->pendingMarker == 1 && !core->commandBuffer->ownedByParallelEncoder())) {
            if (core) core->pendingMarker = 0;
            flags = Header::kFlagPendingMarker;
        }
        // The flags word is written in both cases, which wipes the value the record brought from
        // its sub command buffer. With two records and a pending marker of 1, the first takes the
        // flag and clears the marker, and the second is written with 0.
        sysRecordSet(copy, Header::flags, flags);
        // A kick whose allocations the parent's list refused would run without them: it is skipped and
        // the command buffer reports the failure.
        if (!merged) {
            sysRecordSet(copy, Header::skip, 1);
            parent->setExecutionError(kGantryCommandBufferErrorInternal,
                                      "A render pass could not be encoded: the parallel pass's resources do not fit "
                                      "into the command buffer's resource list");
        }
    }
    GantryKilnCommandBufferSetCurrentKernelCommandBufferPointer(parent, p + size);
    GantryKilnCommandBufferStorageSetCurrentSegmentSidebandOffset(into, sidebandOffset);
    GantryKilnCommandBufferEndCurrentSegment(parent);
}

void ThreadedRenderPass::copyRecords(TarnSorrelFamilyCommandBuffer* parent, GantryKilnCommandBuffer* sub)
{
    GantryKilnCommandBufferStorage* into = parent->commandBufferStorage();
    GantryKilnCommandBufferStorage* from = sub->commandBufferStorage();
    if (!into || !from) return;
    uint8_t *start = nullptr, *current = nullptr, *end = nullptr;
    sub->getCurrentKernelCommandBufferStart_current_end(&start, &current, &end);
    // A stream shorter than one record header holds nothing to copy. The return comes before the
    // sideband step, so such a sub command buffer leaves the parent's sideband buffer untouched as
    // well.
    const uint64_t bytes = static_cast<uint64_t>(current - start);
    if (bytes < Header::kHeaderSize) return;

    // The sub command buffer's sideband data goes behind the parent's; its kicks read it from there.
    // The offset is where the copy landed (the allocation's alignment may put it past the parent's end).
    uint64_t sidebandOffset = 0;
    if (const uint64_t used = GantryKilnCommandBufferStorageSidebandUsed(from)) {
        SidebandBufferAllocator sideband(into);
        uint32_t offset = 0;
        uint8_t* at = sideband.allocate(static_cast<uint32_t>(used), 8, &offset);
        std::memcpy(at, from->sideband.base, used);
        sidebandOffset = offset;
    }

    // The first record's size tells the layout. With 512 bytes in the stream, a first size of 256
    // means several records, copied by segment, while 512 means one record, copied with the whole
    // resource list. A size of 600 matches neither branch and copies nothing.
    const uint64_t firstSize = sysRecordGet(std::span<const uint8_t>(start, Header::kHeaderSize), Header::size).value_or(0);
    if (firstSize < bytes) {
        // Several records: one segment each, with its own resource list.
        for (size_t i = 0; i < GantryKilnCommandBufferStorageSegmentCount(from); ++i) {
            const std::optional<GantryCommandBufferSegment> seg = GantryKilnCommandBufferStorageSegmentAt(from, i);
            if (!seg || seg->open || seg->size < Header::kHeaderSize) continue;
            if (seg->record < start || seg->size > static_cast<uint64_t>(current - seg->record)) continue;
            // Segment offsets count from the start of the sub's sideband data, so the base is
            // added. If that data landed at 24 in the parent, a segment at offset 16 gets 40.
            copyRecord(parent, seg->record, seg->size, seg->resourceList, false, sidebandOffset + seg->sidebandOffset);
        }
    } else if (firstSize == bytes) {
        copyRecord(parent, start, bytes, from->resourceList, true, sidebandOffset);
    }
}

void ThreadedRenderPass::commit(TarnSorrelFamilyCommandBuffer* parent, const std::vector<Ref<GantryKilnCommandBuffer>>& subBuffers,
                                const std::vector<HAL300::RenderContextA*>& contexts, uint32_t n)
{
    // The stores are settled before any chaining, and also when there is no sub-encoder to commit,
    // as this line stands ahead of the test on `n`.
    if (framebuffer) framebuffer->finalizeStoreActions();
    // The count is cut to the shorter of the two vectors, so that every index below `n` is valid
    // in both.
    n = std::min<uint32_t>({n, static_cast<uint32_t>(subBuffers.size()), static_cast<uint32_t>(contexts.size())});
    if (n == 0) return;
    // The chain always closes at the last sub-encoder.
    contexts[n - 1]->passEnded = true;
    contexts[n - 1]->lastParallelSubEncoder = true;

    // Carries the start of the current group from prepare() to commitGroup(). The group's records
    // are taken from the sub command buffer of that first sub-encoder, not from that of the last
    // one.
    uint32_t firstIndex = 0;
    ChainLoopCallbacks<Classic> cb;
    cb.node = [&](uint32_t i) {
        if (i >= n) return RenderMergeNode<Classic>{};
        return RenderMergeNode<Classic>{subBuffers[i].get(), contexts[i], false};
    };
    cb.prepare = [&](uint32_t i) {
        firstIndex = i;
        return i < n;
    };
    cb.commitGroup = [&](uint32_t last, bool) {
        if (last >= n) return false;
        copyRecords(parent, subBuffers[firstIndex].get());
        return true;
    };
    // Each round handles one group and continues at the index it returns. With five sub-encoders
    // grouped as 0 to 2 and 3 to 4, `i` goes 0, 3, 5. An empty result or an index that does not
    // advance ends the loop, so it cannot spin.
    for (uint32_t i = 0; i < n;) {
        const std::optional<uint32_t> next = runRenderChainLoop<Classic>(i, cb);
        if (!next || *next <= i) break;
        i = *next;
    }
    // The records point into the sub command buffers' data buffers: those live until the parent's
    // work completed.
    std::vector<Ref<GantryKilnCommandBuffer>> held(subBuffers.begin(), subBuffers.begin() + n);
    parent->addCompletedHandler([held = std::move(held)](KLNCommandBuffer*) {});
}

}  // namespace Tarn

// ---- the API object -----------------------------------------------------------------------------------

TarnSorrelFamilyThreadedRenderPass* TarnSorrelFamilyThreadedRenderPass::initWithCommandBuffer_renderPassDescriptor(
    TarnSorrelFamilyCommandBuffer* cb, const KLNRenderPassDescriptor* descriptor)
{
    static const KLNRenderPassDescriptor kEmptyPass;
    if (!descriptor) descriptor = &kEmptyPass;
    if (!cb || !cb->_impl || !GantryKilnParallelRenderCommandEncoder::initWithCommandBuffer_renderPassDescriptor(cb, descriptor))
        return nullptr;
    _dispatchQueue = SysDispatchQueue::create("com.tarn.parallel-render-command-encoder", SysDispatchQueue::Kind::Serial);
    _subRenderCommandEncoders.reserve(16);
    _subEncoderObjects.reserve(16);
    auto core = std::make_unique<Tarn::ThreadedRenderPass>();
    // The base is ended by its qualified name, because this class's own endEncoding() returns at
    // once while `_impl` is null. `_impl` is assigned after setUp() succeeded, so a core that is
    // present has its framebuffer.
    if (!core->setUp(cb, &_renderPassDescriptor)) {
        GantryKilnParallelRenderCommandEncoder::endEncoding();
        release();
        return nullptr;
    }
    _impl = std::move(core);
    return this;
}

TarnSorrelFamilyThreadedRenderPass::~TarnSorrelFamilyThreadedRenderPass()
{
    releaseSubEncoders();
    _impl.reset();
}

bool TarnSorrelFamilyThreadedRenderPass::prepareSubCommandBuffer(GantryKilnCommandBuffer* commandBuffer)
{
    auto* cb = dynamic_cast<TarnSorrelFamilyCommandBuffer*>(commandBuffer);
    if (!cb || !cb->_impl) return false;
    // The mark has to be on the command buffer before a sub-encoder is made for it: the render
    // context reads it at creation to learn that it is part of a parallel pass.
    cb->setOwnedByParallelEncoder(true);
    return true;
}

Ref<TarnSorrelFamilyRenderContext> TarnSorrelFamilyThreadedRenderPass::renderCommandEncoder()
{
    if (!_impl || baseEnded()) return nullptr;
    Ref<TarnSorrelFamilyRenderContext> made;
    // The sub command buffer is taken and the sub-encoder registered in one block, so that concurrent
    // callers cannot pair a sub-encoder with another's command buffer.
    _dispatchQueue->sync([&] {
        GantryKilnCommandBuffer* sub = _renderCommandEncoderCommon();
        auto* cb = dynamic_cast<TarnSorrelFamilyCommandBuffer*>(sub);
        if (!cb) return;
        // The common call has just counted its new command buffer, so a count of 3 gives index 2.
        // Index 0 marks the first link of the chain.
        const uint32_t index = static_cast<uint32_t>(_commandBuffersCount - 1);
        made = Ref<TarnSorrelFamilyRenderContext>::adopt(
            TarnSorrelFamilyRenderContext::alloc()->initWithCommandBuffer_descriptor_subEncoderIndex_framebuffer(
                cb, &_renderPassDescriptor, index, _impl->framebuffer));
        if (!made || !made->_impl) {
            // Nothing is kept of a sub command buffer without its sub-encoder.
            made = nullptr;
            _commandBuffers.pop_back();
            --_commandBuffersCount;
            return;
        }
        Tarn::HAL300::RenderContextA* core = made->_impl.get();
        core->chainMember = true;
        core->chainFirst = index == 0;
        // The object vector holds the references and the other vector borrows their cores. Both
        // grow together, so entry i of one belongs to entry i of the other.
        _subEncoderObjects.push_back(made);
        _subRenderCommandEncoders.push_back(core);
    });
    if (made && GantryDeviceTracingEnabled())
        GantryKernelTracePoint(Tarn::kTraceSubEncoderCreated, globalTraceObjectID(), made->globalTraceObjectID(), 0, 0);
    return made;
}

size_t TarnSorrelFamilyThreadedRenderPass::subEncoderCount()
{
    size_t n = 0;
    _dispatchQueue->sync([&] { n = _subRenderCommandEncoders.size(); });
    return n;
}

void TarnSorrelFamilyThreadedRenderPass::setColorStoreAction_atIndex(KLNStoreAction action, uint64_t index)
{
    if (index > 7 || !_impl || !_impl->framebuffer) return;
    _impl->framebuffer->setColorStoreAction(action, static_cast<unsigned>(index), false);
}

void TarnSorrelFamilyThreadedRenderPass::setDepthStoreAction(KLNStoreAction action)
{
    if (!_impl) return;
    auto* parent = static_cast<TarnSorrelFamilyCommandBuffer*>(_commandBuffer.get());
    Tarn::updateDepthOrStencilStoreAction(_impl->framebuffer, parent->apiDevice(), action, false, _impl->telemetry,
                                          "-[TarnSorrelFamilyThreadedRenderPass setDepthStoreAction:]");
}

void TarnSorrelFamilyThreadedRenderPass::setStencilStoreAction(KLNStoreAction action)
{
    if (!_impl) return;
    auto* parent = static_cast<TarnSorrelFamilyCommandBuffer*>(_commandBuffer.get());
    Tarn::updateDepthOrStencilStoreAction(_impl->framebuffer, parent->apiDevice(), action, true, _impl->telemetry,
                                          "-[TarnSorrelFamilyThreadedRenderPass setStencilStoreAction:]");
}

void TarnSorrelFamilyThreadedRenderPass::releaseSubEncoders()
{
    for (size_t i = 0; i < _subEncoderObjects.size(); ++i) {
        // The borrowed core pointer is cleared before the reference, whose release may destroy the
        // core.
        if (i < _subRenderCommandEncoders.size()) _subRenderCommandEncoders[i] = nullptr;
        _subEncoderObjects[i] = nullptr;
    }
    _subEncoderObjects.clear();
    _subRenderCommandEncoders.clear();
}

void TarnSorrelFamilyThreadedRenderPass::endEncoding()
{
    if (baseEnded() || !_impl) return;
    // The pass's load and store actions happen even without a sub-encoder.
    bool none = false;
    _dispatchQueue->sync([&] { none = _commandBuffersCount == 0; });
    // renderCommandEncoder() itself runs a synchronous block on the serial queue, so it is called
    // outside one. Nesting the two would deadlock.
    if (none)
        if (Ref<TarnSorrelFamilyRenderContext> only = renderCommandEncoder()) only->endEncoding();
    auto* parent = static_cast<TarnSorrelFamilyCommandBuffer*>(_commandBuffer.get());
    // The usage bits are merged into the device's words with an atomic OR, as other encoders may
    // add theirs at the same time. It must happen before `_impl` is reset, which drops the pass's
    // own words.
    if (Tarn::TarnATelemetry* telemetry = parent->apiDevice()->_impl->_telemetry.get()) {
        telemetry->usage[0].fetch_or(_impl->telemetry[0]);
        telemetry->usage[1].fetch_or(_impl->telemetry[1]);
    }
    // Commit and release share one block, so no sub-encoder can be registered between them. The
    // cores are needed by the commit, and the framebuffer goes with `_impl` after they are
    // released.
    _dispatchQueue->sync([&] {
        _impl->commit(parent, _commandBuffers, _subRenderCommandEncoders, static_cast<uint32_t>(_commandBuffersCount));
        releaseSubEncoders();
    });
    _impl.reset();
    GantryKilnParallelRenderCommandEncoder::endEncoding();
}

// ---- the parent command buffer's side ------------------------------------------------------------------

Ref<TarnSorrelFamilyThreadedRenderPass> TarnSorrelFamilyCommandBuffer::parallelRenderCommandEncoderWithDescriptor(
    const KLNRenderPassDescriptor* descriptor)
{
    commitEncoder();
    return Ref<TarnSorrelFamilyThreadedRenderPass>::adopt(
        TarnSorrelFamilyThreadedRenderPass::alloc()->initWithCommandBuffer_renderPassDescriptor(this, descriptor));
}
