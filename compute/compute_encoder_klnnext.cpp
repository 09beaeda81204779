/*
 * Builds compute encoders whose core context is constructed in place in memory taken from the
 * command allocator, and routes later calls to that context. Both initialisers go through
 * openCore, which fills _impl or fails without touching the command buffer's current encoder. An
 * ordinary encoder becomes the current one and starts its pass at once; an internal one starts no
 * pass until core() is first called for work. Methods that reach the context test _impl first,
 * then go through core(), because that accessor may open the pass as a side effect.
 */
#include "compute/compute_encoder_klnnext.h"

#include <new>

#include "blit/tarna_blit_context.h"  // legacy blit engine
#include "blit/tarna_kernel_blit_context.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/gantry/trace.h"
#include "platform/kiln/failure.h"
#include "submission/tarna_encoder_factories.h"

namespace Tarn::HAL300 {

// The concurrent dispatch type must match what the encoder's dispatchType() reports; the core also
// reads it to decide whether a progress marker needs barriers around it.
ComputeContextKlnnext::ComputeContextKlnnext(TarnSorrelFamilyCommandBuffer_klnnext* cb, KLNCommandEncoder* encoder)
    : core(EncoderComputeServiceConfigB{cb->apiDevice(), cb, encoder}, ComputeContextConfig{.dispatchType = KLNDispatchTypeConcurrent})
{
}

// ---- kernel blits
ComputeContextKlnnext::~ComputeContextKlnnext() = default;

BlitContextNext& ComputeContextKlnnext::kernelBlitContext()
{
    // currentArgumentTable is a reference to core.argumentTable, so the engine receives the
    // address of the core's own pointer and sees whichever table is set when it runs, not the one
    // set now.
    if (!kernelBlit) kernelBlit = std::make_unique<BlitContextNext>(&core, core.device, &currentArgumentTable);
    return *kernelBlit;
}
// ---- end of kernel blits

uint64_t computeContextKlnnextSize()
{
    // The amount openCore takes for one context. It includes the inline builder slot, so it grows
    // with the builder type.
    return sizeof(ComputeContextKlnnext);
}

}  // namespace Tarn::HAL300

namespace {

using Tarn::CommandAllocatorImpl;
using Tarn::HAL300::ComputeContextKlnnext;

}  // namespace

// ---- compute -------------------------------------------------------------------------------------------

bool TarnSorrelFamilyComputeContext_klnnext::openCore(TarnSorrelFamilyCommandBuffer_klnnext* cb,
                                                      TarnSorrelFamilyCommandAllocator_klnnext* allocator, bool internal)
{
    if (!Tarn::canEncodeKlnnext(cb, allocator, internal, "computeCommandEncoder")) return false;
    // Separate blocks let the internal context exist while an ordinary encoder's context is alive.
    CommandAllocatorImpl::Block& block = internal ? allocator->_impl->third : allocator->_impl->encoder;
    void* memory = CommandAllocatorImpl::take(block, sizeof(ComputeContextKlnnext));
    if (!memory) return false;
    // The command buffer owns its internal encoder, which therefore does not retain it back.
    if (!internal) _commandBuffer = Ref<TarnSorrelFamilyCommandBuffer_klnnext>(cb);
    // Retained in both cases, since _impl lives in the allocator's memory.
    _allocator = Ref<GantryKiln4CommandAllocator>(allocator);
    _internal = internal;
    // Placement new: the storage belongs to the block, so the context must be ended by a
    // destructor call, never by delete.
    _impl = new (memory) ComputeContextKlnnext(cb, this);
    if (!internal) {
        cb->_currentCommandEncoder = this;
        _impl->core.beginComputePass(false, Tarn::kDataBufferPoolComputeControlStream);
        if (GantryDeviceTracingEnabled())
            GantryDeviceTraceEvent(0, Tarn::kComputeTraceClass, Tarn::kComputeTraceKickBegin, _impl->core.commandBufferTraceId,
                                   _impl->core.encoderTraceId, 0, 0);
    }
    return true;
}

TarnSorrelFamilyComputeContext_klnnext* TarnSorrelFamilyComputeContext_klnnext::initWithCommandBuffer_allocator_captureProgramAddressTable(
    TarnSorrelFamilyCommandBuffer_klnnext* cb, TarnSorrelFamilyCommandAllocator_klnnext* allocator, bool captureProgramAddressTable)
{
    // On failure the allocation's reference is dropped here, so callers must use only the returned
    // pointer.
    if (!openCore(cb, allocator, false)) {
        release();
        return nullptr;
    }
    // With capture on, the context keeps the programs each dispatch runs (and the state-load programs
    // its tracker sees) for the program address table.
    if (captureProgramAddressTable) {
        // Capture can only be set once openCore has made _impl; the pass is already open by then,
        // but holds no dispatch yet.
        _impl->core.captureProgramAddresses = true;
        _impl->core.programsTracker = std::make_unique<Tarn::StateLoaderProgramsTracker>(_impl->core.device->_impl);
    }
    return this;
}

TarnSorrelFamilyComputeContext_klnnext* TarnSorrelFamilyComputeContext_klnnext::initWithCommandBufferForQueueSparseOperation_allocator(
    TarnSorrelFamilyCommandBuffer_klnnext* cb, TarnSorrelFamilyCommandAllocator_klnnext* allocator)
{
    if (!openCore(cb, allocator, true)) {
        release();
        return nullptr;
    }
    return this;
}

TarnSorrelFamilySampledComputeContext_klnnext* TarnSorrelFamilySampledComputeContext_klnnext::initWithCommandBuffer_allocator(
    TarnSorrelFamilyCommandBuffer_klnnext* cb, TarnSorrelFamilyCommandAllocator_klnnext* allocator)
{
    // Set before the initialiser, which may release this object on failure. The cast keeps a null
    // result null.
    _sampled = true;
    return static_cast<TarnSorrelFamilySampledComputeContext_klnnext*>(
        initWithCommandBuffer_allocator_captureProgramAddressTable(cb, allocator, true));
}

// Requires a non-null _impl. For an ordinary encoder this only returns the context. For an
// internal one the pass may still be closed on return, when the command buffer refuses to let it
// open.
Tarn::HAL300::ComputeContextKlnnext& TarnSorrelFamilyComputeContext_klnnext::core()
{
    // The internal encoder opens its kick with its first work (behind its sparse mappings' command), not
    // while another encoder's kick is open.
    if (_internal && !_impl->core.passOpen()) {
        TarnSorrelFamilyCommandBuffer_klnnext* cb = _impl->core.commandBuffer;
        if (!cb || cb->internalEncoderMayOpenWork("computeCommandEncoder")) {
            // The legacy engine's open command has to end before a compute pass begins on the same
            // core.
            _impl->closeLegacyBlitCommand();  // legacy blit engine
            _impl->core.beginComputePass(false, Tarn::kDataBufferPoolComputeControlStream);
        }
    }
    return *_impl;
}

TarnSorrelFamilyComputeContext_klnnext::~TarnSorrelFamilyComputeContext_klnnext()
{
    // Runs while the command buffer and allocator references are still held, as members are
    // released only after this body. An internal encoder has no _commandBuffer, so the next line
    // skips it.
    destroyImpl();
    if (_commandBuffer && _commandBuffer->_currentCommandEncoder == this) _commandBuffer->_currentCommandEncoder = nullptr;
}

void TarnSorrelFamilyComputeContext_klnnext::setBuffer_offset_atIndex(KLNResource* buffer, uint64_t, uint32_t index)
{
    if (!_impl || !buffer) return;
    ComputeContextKlnnext& c = core();
    c.core.useResource(buffer, KLNResourceUsageRead);
    // Group tracking is optional, and a resource of another class fails the cast and is left out
    // of it.
    if (auto* r = dynamic_cast<GantryKilnResource*>(buffer); r && c.core.resourceGroupUsage)
        c.core.resourceGroupUsage->setResource(r, 0, index);
}

void TarnSorrelFamilyComputeContext_klnnext::useResource_usage(KLNResource* resource, uint64_t usage)
{
    if (_impl && resource) core().core.useResource(resource, Tarn::usageFlags(usage));
}
