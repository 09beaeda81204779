/*
 * Encodes a command buffer's blit operations on one of two engines, the hardware blit engine or
 * the kernel (compute) engine, and moves between them as the operations require. An operation
 * first checks that the encoder still has its contexts, then picks an engine from the feature
 * setting and the sample count of its textures, or takes a fixed one. The switch closes the work
 * of the engine being left before the operation is encoded on the other. The flag
 * encodingLegacyBlit records which engine is current, and fences, barriers and the final close
 * follow it. All three contexts live in one heap block, built when the encoder is initialised and
 * freed when encoding ends or the encoder is destroyed.
 */
#include "blit/tarna_blit_context.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "blit/tarna_blit_icb.h"
#include "blit/tarna_blit_maintenance.h"
#include "blit/tarna_blit_tensor_copies.h"
#include "blit/tarna_blit_texture_copies.h"
#include "blit/tarna_blit_usc_state_loader.h"
#include "device/tarn_device.h"
#include "device/tarna_device_options.h"
#include "device/tarna_device_template.h"
#include "indirect/tarna_indirect_command_buffer.h"
#include "memory/tarna_buffer.h"
#include "platform/gantry/resource.h"
#include "platform/gantry/resource_list.h"
#include "platform/kiln/device.h"
#include "platform/kiln/failure.h"
#include "platform/system/config.h"
#include "texture/tarna_texture.h"

namespace Tarn {

// ---- engine selection ------------------------------------------------------------------------------

namespace BlitUtil {

namespace {

// -1 until read, then 0 or 1. Two threads reading at once both read the same settings.
std::atomic<int> gKernelBlitFeature{-1};

// Asks three sources in turn, and the first two can only turn the feature on. A preference of
// false, or one that is not a boolean, does not switch it off: the search goes on to the system
// feature and then to the bundle.
bool readKernelBlitFeature()
{
    if (std::optional<SysValue> v = SysPreferencesCopyValue(KLNPreferenceDomain, "EnableExperimentalUberBlitVariants")) {
        const std::optional<bool> b = v->asBool();
        if (b && *b) return true;
    }
    if (SysFeatureEnabled("Tarn", "enable_experimental_uber_blit_variants")) return true;
    // The bundle is the last source. TarnDriverSetting has to be a dictionary that contains
    // EnableKSLBlit; a missing entry at either level, or a value of another type at the outer one,
    // leaves the feature off.
    const SysMainBundleInfo bundle = SysMainBundle();
    auto settings = bundle.infoDictionary.find("TarnDriverSetting");
    if (settings == bundle.infoDictionary.end()) return false;
    const SysDictionary* d = settings->second.asDictionary();
    if (!d) return false;
    auto entry = d->find("EnableKSLBlit");
    if (entry == d->end()) return false;
    // A boolean answers directly; a number is read as a 32-bit integer; any other type means off.
    if (const bool* b = std::get_if<bool>(&entry->second.v)) return *b;
    // The number is narrowed to 32 bits before the test, so 2 or -1 means on, while the 64-bit
    // integer 4294967296 keeps only its low 32 zero bits and means off. A value that yields no
    // integer counts as 0.
    if (std::holds_alternative<int64_t>(entry->second.v) || std::holds_alternative<double>(entry->second.v))
        return static_cast<int32_t>(entry->second.asInteger().value_or(0)) != 0;
    return false;
}

}  // namespace

// The settings are read on the first call and the answer is kept for the process, so a later
// change to them has no effect until the cache is reset. Engine choice therefore stays the same
// across the operations of an encoder.
bool kernelBlitFeatureEnabled()
{
    int state = gKernelBlitFeature.load(std::memory_order_acquire);
    if (state < 0) {
        state = readKernelBlitFeature() ? 1 : 0;
        // Racing first callers may both get here. They store the same 0 or 1, so no lock or
        // compare-and-swap is needed.
        gKernelBlitFeature.store(state, std::memory_order_release);
    }
    return state == 1;
}

// Puts back the unread value -1, so the next kernelBlitFeatureEnabled call reads the settings
// again. An encoder that is already open would then follow the new answer from its next operation
// on.
void resetKernelBlitFeatureForTesting()
{
    gKernelBlitFeature.store(-1, std::memory_order_release);
}

// Returns true when the operation must run on the hardware engine. With NextGeneration false and
// the feature off, that is the answer for any argument, null included. Otherwise only a
// multisampled texture forces it: a 4-sample texture gives true, while a 1-sample texture or null,
// as passed for buffer work, gives false.
template <bool NextGeneration>
bool requireLegacyBlit(const TarnSorrelFamilyTexture* texture)
{
    // The newer generation's compute encoder always prefers the kernel engine.
    constexpr bool kernelEngineByDefault = NextGeneration;
    // The compile-time constant is tested first, so the true instantiation never reads the feature
    // settings.
    if (!kernelEngineByDefault && !kernelBlitFeatureEnabled()) return true;
    return texture && texture->sampleCount() > 1;
}
// The template body is in this source file, so other translation units can link only against the
// two instantiations made here.
template bool requireLegacyBlit<false>(const TarnSorrelFamilyTexture*);
template bool requireLegacyBlit<true>(const TarnSorrelFamilyTexture*);

// A copy runs on a single engine, so one texture that needs the hardware engine takes the whole
// copy there. With the kernel feature on, a 4-sample source and a 1-sample destination still give
// true. The rule is a parameter, which lets a caller supply the one for its generation.
bool requireLegacyBlitForCopy(const TarnSorrelFamilyTexture* destination, const TarnSorrelFamilyTexture* source,
                              bool (*decide)(const TarnSorrelFamilyTexture*))
{
    return decide(destination) || decide(source);
}

}  // namespace BlitUtil

// ---- hardware engine -------------------------------------------------------------------------------

namespace {

// Gives null for a null pointer and for a resource of another class. requireLegacyBlit reads null
// as "no texture to consider", so such arguments are routed like buffers.
const TarnSorrelFamilyTexture* textureOf(KLNResource* resource)
{
    return dynamic_cast<const TarnSorrelFamilyTexture*>(resource);
}

constexpr uint32_t kProxyUsage = kComputeUsageReadWrite;

// Either pointer may be null, in which case nothing is added. The engine switch relies on this and
// does not test the proxy or the list itself.
void addProxy(GantryResourceList* list, GantryKilnResource* proxy)
{
    if (list && proxy) GantryResourceListAddResource(list, &proxy->_res, kProxyUsage);
}

// Ends the process, because the callers need the barrier in the stream and have no way to go on
// without it.
[[noreturn]] void stopForBarrier()
{
    std::fprintf(stderr, "blit encoder: the control stream cannot take a barrier\n");
    std::abort();
}

}  // namespace

// The base receives the addresses of the fence lists and the sampling state, not their values, so
// it can see lists that are created later. Bases are constructed before members, so sampling does
// not exist yet while the base constructor runs, and that constructor may keep the address but
// must not read through it.
BlitDispatchContextGen2::BlitDispatchContextGen2(HAL300::ContextCommon* c, const KLNBlitPassDescriptor* descriptor)
    : BlitDispatchContext(c, EncoderState{&waitFenceList, &updateFenceList, &sampling}, false, false),
      sampling(descriptor, nullptr)
{
    passBeginOverridden = true;
}

// The empty ResourceStatePass argument only selects this overload. The sampling state takes a blit
// descriptor or a resource-state descriptor, with null in the other position, and the first of the
// two base flags is true in this constructor alone.
BlitDispatchContextGen2::BlitDispatchContextGen2(HAL300::ContextCommon* c, const KLNResourceStatePassDescriptor* descriptor,
                                                 ResourceStatePass)
    : BlitDispatchContext(c, EncoderState{&waitFenceList, &updateFenceList, &sampling}, true, false),
      sampling(nullptr, descriptor)
{
    passBeginOverridden = true;
}

// ---- newer compute encoder
BlitDispatchContextGen2::BlitDispatchContextGen2(HAL300::ContextCommon* c, bool reloadStream, NextComputeEncoder)
    : BlitDispatchContext(c, EncoderState{&waitFenceList, &updateFenceList, &sampling}, false, reloadStream),
      sampling()
{
    passBeginOverridden = true;
}

// This form has no pass descriptor, so the sampling state is default-constructed. reloadStream is
// passed through to the base as its last flag, which the two descriptor constructors fix at false.
LegacyBlitContext::LegacyBlitContext(HAL300::ContextCommon* context, TarnSorrelFamilyDevice* d, bool reloadStream,
                                     BlitDispatchContextGen2::NextComputeEncoder tag)
    : dispatch(context, reloadStream, tag), device(d)
{
}
// ---- end of newer compute encoder

uint32_t BlitDispatchContextGen2::fenceCount() const
{
    // The lists are created by the first fence put on them, so a null list means zero. Two updates
    // and one wait give 3; the engine switch only asks whether the sum is nonzero.
    return (updateFenceList ? updateFenceList->count() : 0) + (waitFenceList ? waitFenceList->count() : 0);
}

LegacyBlitContext::LegacyBlitContext(HAL300::EncoderComputeServiceA* compute, const KLNBlitPassDescriptor* descriptor,
                                     TarnSorrelFamilyDevice* d)
    : dispatch(compute, descriptor), device(d)
{
}

LegacyBlitContext::LegacyBlitContext(HAL300::ContextCommon* context, const KLNResourceStatePassDescriptor* descriptor,
                                     TarnSorrelFamilyDevice* d)
    : dispatch(context, descriptor, BlitDispatchContextGen2::ResourceStatePass{}), device(d)
{
}

// The offset is relative to the buffer and becomes an absolute GPU address here. A null source
// together with a pattern makes blitCDMBuffer fill, whereas the copies pass a source and a null
// pattern. Neither offset nor length is compared with the buffer's size at this level.
void LegacyBlitContext::fillBuffer(KLNResource* buffer, uint64_t offset, uint64_t length, const void* pattern,
                                   uint64_t patternLength)
{
    auto* b = dynamic_cast<GantryKilnResource*>(buffer);
    // The cast also fails on a null buffer, so a null or foreign resource encodes nothing and
    // reports nothing.
    if (!b) return;
    dispatch.blitCDMBuffer(b, b->_res.gpuVirtualAddress + offset, nullptr, 0, length, pattern, patternLength);
}

// Lets planBufferCopy cut the copy into pieces from the two absolute addresses, then encodes the
// pieces in the order of the plan. The plan takes the destination address before the source
// address, the reverse of this method's own parameters.
void LegacyBlitContext::copyBufferToBuffer(KLNResource* source, uint64_t sourceOffset, KLNResource* destination,
                                           uint64_t destinationOffset, uint64_t size)
{
    auto* s = dynamic_cast<GantryKilnResource*>(source);
    auto* d = dynamic_cast<GantryKilnResource*>(destination);
    if (!s || !d) return;
    const BlitBufferCopyPlan plan =
        planBufferCopy(d->_res.gpuVirtualAddress + destinationOffset, s->_res.gpuVirtualAddress + sourceOffset, size);
    // The bounce buffer is fetched for the first staged copy and kept in the context for later
    // ones. Copies that are not staged never ask for it.
    if (plan.staged && !bounceBuffer) bounceBuffer = dispatch.getBlitBounceBuffer();
    for (const BlitBufferCopyPiece& p : plan.pieces) {
        if (!plan.staged) {
            dispatch.blitCDMBuffer(d, p.destination, s, p.source, p.length, nullptr, 1);
            continue;
        }
        const uint64_t bounce = bounceBuffer->_res.gpuVirtualAddress;
        // Every piece uses the bounce buffer from its start, so both halves of a piece must be
        // encoded before the next piece overwrites it. Encoding all the reads first and then all
        // the writes would leave only the last piece's data there. A piece must therefore also fit
        // into the buffer.
        dispatch.blitCDMBuffer(bounceBuffer, bounce, s, p.source, p.length, nullptr, 1);
        dispatch.blitCDMBuffer(d, p.destination, bounceBuffer, bounce, p.length, nullptr, 1);
    }
}

void LegacyBlitContext::updateFence(uint16_t id)
{
    // The list comes from the device's fence group pool when the first fence arrives. An encoder
    // without fences keeps a null list, which is why the counting methods test for null.
    fenceListOnFirstUse(dispatch.updateFenceList, device->_impl->_fenceGroupPool.get()).insertFence(id);
}

void LegacyBlitContext::waitForFence(uint16_t id)
{
    fenceListOnFirstUse(dispatch.waitFenceList, device->_impl->_fenceGroupPool.get()).insertFence(id);
}

// ---- engine switch ---------------------------------------------------------------------------------

void switchContextIfNeededImpl(bool kernelWanted, bool& encodingLegacyBlit, BlitContext* kernel,
                               LegacyBlitContext* hardware, HAL300::EncoderComputeServiceA* compute)
{
    // The two flags have opposite senses, so unequal values mean that the wanted engine is already
    // current. Kernel wanted (true) while encodingLegacyBlit is false returns here; true with
    // true, or false with false, is a real change of engine.
    if (kernelWanted != encodingLegacyBlit) return;
    BlitDispatchContextGen2& dispatch = hardware->dispatch;
    HAL300::ContextCommon& shared = hardware->context();
    // Leaving the hardware engine needs an open command, both to carry the proxy and to be closed.
    // If no hardware blit has opened one, as right after initialisation, an otherwise empty pass
    // is begun for this purpose.
    if (kernelWanted) {
        // The hardware engine's last command closes with every fence; the kernel pass follows it.
        if (!shared.currentCommand()) dispatch.beginComputePass(nullptr);
        // The proxy is fetched once and added on both sides of the change: here before the old
        // command closes, and again after the new pass has begun. Both passes thus name the same
        // resource with read-write usage.
        GantryKilnResource* proxy = compute->getProxyResourceForRestart();
        addProxy(shared.resourceList, proxy);
        dispatch.endPreviousBlitCommand(true);
        // Runs after the first close, so it counts the fences still on the lists at that point. If
        // there are some, one more hardware pass is encoded that holds nothing but a barrier;
        // without fences this extra pass is left out.
        if (dispatch.fenceCount()) {
            dispatch.beginComputePass(nullptr);
            // A false result means the barrier was not written. The kernel pass must not follow
            // without it, so the process stops instead of continuing.
            if (!BlitUSCBarrier::barrier(shared.dataBufferAllocator, {})) stopForBarrier();
            dispatch.endPreviousBlitCommand(true);
        }
        // The pass is begun before the proxy is added, so that the proxy lands on the resource
        // list in use for the new pass. The flag changes last, when the kernel engine is ready to
        // encode.
        compute->beginComputePass(false, kDataBufferPoolComputeControlStream);
        addProxy(compute->resourceList, proxy);
        encodingLegacyBlit = false;
        return;
    }
    // In this direction the proxy goes onto the list while the kernel pass is still open, and once
    // more after it has ended. No hardware command is opened here; if none exists when the encoder
    // switches back, the branch above opens one.
    GantryKilnResource* proxy = compute->getProxyResourceForRestart();
    addProxy(compute->resourceList, proxy);
    compute->endComputePass(false, kDataBufferPoolComputeControlStream);
    // What the tracker holds refers to the pass just ended. deferredEndEncoding pairs the end of a
    // kernel pass with the same clear, and a new place that ends the pass has to do so too.
    kernel->tracker.clear();
    addProxy(shared.resourceList, proxy);
    encodingLegacyBlit = true;
}

}  // namespace Tarn

// ---- the encoder -----------------------------------------------------------------------------------

namespace {

// The context block: the hardware engine first, then the shared compute context, then the kernel
// engine. Built in place, never moved, freed as a whole.
struct BlitContextBlock {
    // Must stay the first member: freeContextBlock passes the address of this context to free as
    // the address of the whole block.
    alignas(Tarn::LegacyBlitContext) unsigned char hardware[sizeof(Tarn::LegacyBlitContext)];
    alignas(Tarn::HAL300::EncoderComputeServiceA) unsigned char compute[sizeof(Tarn::HAL300::EncoderComputeServiceA)];
    alignas(Tarn::BlitContext) unsigned char kernel[sizeof(Tarn::BlitContext)];
};
// calloc guarantees alignment only up to max_align_t. A context type with a stricter alignment has
// to fail here at compile time, because the placement news would otherwise build it at an
// unsuitable address.
static_assert(alignof(BlitContextBlock) <= alignof(std::max_align_t));
// Ties the layout to freeContextBlock, which keeps no separate pointer to the allocation. Moving
// another context to the front breaks the build rather than the heap.
static_assert(offsetof(BlitContextBlock, hardware) == 0);

}  // namespace

// Returns this on success. On failure the encoder releases itself and returns null, so the caller
// must use the returned pointer and not touch the object it called.
TarnSorrelFamilyBlitContext* TarnSorrelFamilyBlitContext::initWithCommandBuffer_descriptor(
    TarnSorrelFamilyCommandBuffer* cb, const KLNBlitPassDescriptor* descriptor)
{
    // These tests come before the encoder is tied to the command buffer, so releasing is all the
    // cleanup this path needs.
    if (!cb || !cb->_impl || !cb->commandBufferStorage()) {
        release();
        return nullptr;
    }
    // A failure after this call has to go through endEncoding before the release, as the
    // allocation branch does, so that the command buffer is not left with an encoder that no
    // longer exists.
    becomeCurrent(cb);
    _info = cb->addEncoderInfo(this);

    auto* block = static_cast<BlitContextBlock*>(std::calloc(1, sizeof(BlitContextBlock)));
    if (!block) {
        // _impl is still null here, so endEncoding skips the telemetry, and deferredEndEncoding,
        // should it be called, returns without closing anything.
        endEncoding();
        release();
        return nullptr;
    }
    TarnSorrelFamilyDevice* device = cb->apiDevice();
    // One device option decides the dispatch mode for the service and for the context
    // configuration below. The two values have to agree: 0 in both when the option is set, 1 in
    // both otherwise.
    const bool compatConcurrentDispatch = (device->_impl->_deviceOptions & Tarn::DeviceOptions::compatConcurrentDispatch) != 0;

    EncoderComputeServiceConfigA service;
    service.device = device;
    service.commandBuffer = cb;
    service.reserved = this;
    service.concurrentDispatch = compatConcurrentDispatch ? 0 : 1;
    // The caller's pass descriptor is left out of both configurations. It goes only to the
    // hardware context, whose sampling state is built from it.
    service.passDescriptor = nullptr;
    service.priority = 2;
    service.substreamCount = 0;
    service.allowCoalescing = true;
    service.protectionOptions = static_cast<int32_t>(cb->protectionOptions());
    service.dataBufferConfig = Tarn::BlitUSCStateLoader::dataBufferConfigs(device->_impl->_gpuCoreConfig);

    Tarn::ComputeContextConfig config;
    config.passDescriptor = nullptr;
    config.dispatchType = compatConcurrentDispatch ? 0 : 1;
    config.substreamCount = 0;
    config.allowCoalescing = true;

    // The order is fixed by the arguments: the hardware and kernel contexts both take a pointer to
    // the compute context, so it has to exist first.
    _ctx_compute = new (block->compute) Tarn::HAL300::EncoderComputeServiceA(cb, service, this, config);
    _impl = new (block->hardware) Tarn::LegacyBlitContext(_ctx_compute, descriptor, device);
    _impl_compute = new (block->kernel) Tarn::BlitContext(_ctx_compute, device);

    // The flag and the open pass change together: true means no kernel pass is open, false means
    // one is. The switch and the close both trust this when they decide what to end.
    encodingLegacyBlit = true;
    // No operation is known yet, so the starting engine is the one that buffer work would get.
    // With the feature on, the kernel pass opens at once and a first buffer blit needs no switch;
    // with it off, the encoder waits on the hardware engine.
    if (!Tarn::BlitUtil::requireLegacyBlit<false>(nullptr)) {
        encodingLegacyBlit = false;
        _ctx_compute->beginComputePass(false, Tarn::kDataBufferPoolComputeControlStream);
    }
    return this;
}

TarnSorrelFamilyBlitContext* TarnSorrelFamilyBlitContext::reInitWithCommandBuffer(TarnSorrelFamilyCommandBuffer* cb)
{
    return reopen(this, cb, &TarnSorrelFamilyCommandBuffer::setPreviousBlitCommandEncoder);
}

// Adds the usage bits to the device's telemetry and then hands the actual close to endOrDefer as a
// callable. The bits are read first, because they live in the hardware context and the close frees
// it.
void TarnSorrelFamilyBlitContext::endEncoding()
{
    // An encoder that has already ended, or whose contexts were never built, contributes no bits.
    if (isEncoding() && _impl) {
        if (Tarn::TarnATelemetry* telemetry = _owner->apiDevice()->_impl->_telemetry.get()) {
            // The atomic OR keeps the bits that other encoders of the same device have set, even
            // if they end at the same moment.
            telemetry->usage[0].fetch_or(_impl->dispatch.usageBits[0]);
            telemetry->usage[1].fetch_or(_impl->dispatch.usageBits[1]);
        }
    }
    endOrDefer(this, &TarnSorrelFamilyCommandBuffer::setPreviousBlitCommandEncoder, !_impl, [&] { deferredEndEncoding(); });
}

// Closes the engine that is current, frees the contexts and drops the command buffer. The other
// engine needs no close, because the switch already closed its work when the encoder left it. A
// second call finds no contexts and returns.
void TarnSorrelFamilyBlitContext::deferredEndEncoding()
{
    if (!_impl) return;
    if (encodingLegacyBlit) {
        _impl->dispatch.commit();
    } else {
        _ctx_compute->endComputePass(false, Tarn::kDataBufferPoolComputeControlStream);
        _impl_compute->tracker.clear();
    }
    // Has to follow the commit or the end of the pass, since both use the contexts. From here on
    // _impl is null, and hasContexts reports later operations as misuse.
    freeContextBlock();
    _commandBuffer = nullptr;
}

// Does nothing when the contexts are already gone, so the destructor can call it after a normal
// end without freeing twice.
void TarnSorrelFamilyBlitContext::freeContextBlock()
{
    if (!_impl) return;
    // The hardware context sits at offset 0 of the block, so its address is the one calloc
    // returned. It is saved before the destructor runs and the pointer is cleared.
    void* block = _impl;
    // The hardware context was built on the compute context and holds on to it, so it is destroyed
    // first.
    _impl->~LegacyBlitContext();
    _ctx_compute->~EncoderComputeServiceA();
    std::free(block);
    // The three pointers are cleared together. Other methods test _impl alone and take it to stand
    // for all of them.
    _impl = nullptr;
    _ctx_compute = nullptr;
    _impl_compute = nullptr;
}

TarnSorrelFamilyBlitContext::~TarnSorrelFamilyBlitContext()
{
    // Never ended: the contexts go without committing anything.
    freeContextBlock();
}

uint32_t TarnSorrelFamilyBlitContext::updatedFenceCount() const
{
    // Counts fence updates only, not waits. It gives 0 when no update was recorded and also once
    // the encoder has ended, so a caller that needs the number must ask before the close.
    return _impl && _impl->dispatch.updateFenceList ? _impl->dispatch.updateFenceList->count() : 0;
}

// The guard at the start of the operations: a false result has already been reported, and the
// caller just returns. The method name identifies the failing call, since the line number in the
// report is the one in this helper.
bool TarnSorrelFamilyBlitContext::hasContexts(const char* method) const
{
    if (_impl) return true;
    KLNReportFailure(method, __LINE__, "%s", "The blit encoder has already ended");
    return false;
}

// Makes the needed engine current and then runs exactly one of the two callables with that
// engine's context. The switch comes first, so a callable can encode straight away and must not
// change engines itself.
template <class Kernel, class Hardware>
void TarnSorrelFamilyBlitContext::runOnEngine(bool hardwareNeeded, Kernel&& kernel, Hardware&& hardware)
{
    Tarn::switchContextIfNeededImpl(!hardwareNeeded, encodingLegacyBlit, _impl_compute, _impl, _ctx_compute);
    if (hardwareNeeded)
        hardware(_impl);
    else
        kernel(_impl_compute);
}

// For the operations that are encoded on the hardware engine whatever the feature setting says:
// the four-byte pattern fill, the sparse mapping updates and the access counters. The false
// argument means that the kernel engine is not wanted.
void TarnSorrelFamilyBlitContext::makeHardwareCurrent()
{
    Tarn::switchContextIfNeededImpl(false, encodingLegacyBlit, _impl_compute, _impl, _ctx_compute);
}

namespace {

// The user draw-token range of a blit begins at the current token index; it ends at the index current
// when the context's range is next read.
void beginDrawTokenRange(Tarn::HAL300::ContextCommon& c)
{
    c.userDrawTokenFirst = c.userDrawTokenNext;
}

}  // namespace

// ---- fences, barriers --------------------------------------------------------------------------------

void TarnSorrelFamilyBlitContext::updateFence(KLNFence* fence)
{
    // A null fence is ignored before the context check, so it causes no report even after the
    // encoder has ended.
    if (!fence || !hasContexts("updateFence:")) return;
    // A fence never causes a switch; it is recorded with the engine that is current at the time.
    // The order of fences and blits in the caller's code thus decides which engine carries the
    // fence.
    if (encodingLegacyBlit)
        _impl->updateFence(fence->fenceID());
    else
        _ctx_compute->updateFence(fence->fenceID());
}

void TarnSorrelFamilyBlitContext::waitForFence(KLNFence* fence)
{
    if (!fence || !hasContexts("waitForFence:")) return;
    // Follows the current engine in the same way as updateFence. On the hardware side the id joins
    // the wait list, which fenceCount adds to the updates when the encoder switches.
    if (encodingLegacyBlit)
        _impl->waitForFence(fence->fenceID());
    else
        _ctx_compute->waitForFence(fence->fenceID());
}

void TarnSorrelFamilyBlitContext::barrierAfterQueueStages_beforeStages(uint64_t afterStages, uint64_t beforeStages)
{
    if (!hasContexts("barrierAfterQueueStages:beforeStages:")) return;
    // Recorded only: the masks are written when the current kernel command closes.
    Tarn::BarrierTracker& tracker = encodingLegacyBlit ? _impl->context().barriers : _ctx_compute->barriers;
    // Like a fence, a barrier belongs to the engine that is current and does not cause a switch.
    tracker.addBackFacingBarrier(afterStages, beforeStages, 1);
}

// ---- operations ----------------------------------------------------------------------------------------

// Kernel-engine buffer fill and copy: the API's buffers at absolute addresses.
namespace {
void kernelFillBuffer(Tarn::BlitContext* k, KLNResource* buffer, uint64_t offset, uint64_t length, uint8_t value)
{
    // Addresses for the kernel engine come from gpuAddress, while the hardware methods above use
    // gpuVirtualAddress. The pattern is the address of a local parameter, valid only during the
    // call. A null or foreign buffer encodes nothing.
    if (auto* b = dynamic_cast<GantryKilnResource*>(buffer)) k->fillBuffer(b, b->_res.gpuAddress + offset, length, &value, 1);
}
// Swaps the order of the arguments: the API names the source first, the engine method the
// destination. Both resources have to pass the cast, otherwise the copy is dropped without a
// report.
void kernelCopyBuffer(Tarn::BlitContext* k, KLNResource* source, uint64_t sourceOffset, KLNResource* destination,
                      uint64_t destinationOffset, uint64_t size)
{
    auto* s = dynamic_cast<GantryKilnResource*>(source);
    auto* d = dynamic_cast<GantryKilnResource*>(destination);
    if (s && d) k->copyBufferToBufferImpl(d, d->_res.gpuAddress + destinationOffset, s, s->_res.gpuAddress + sourceOffset, size);
}
}  // namespace

// Shows the pattern most operations follow: check the contexts, prepare one callable per engine,
// choose, run. The draw-token range starts inside the callables, after the switch, so tokens taken
// by the switch itself stay outside the range of this fill.
void TarnSorrelFamilyBlitContext::fillBuffer_range_value(KLNResource* buffer, uint64_t offset, uint64_t length, uint8_t value)
{
    if (!hasContexts("fillBuffer:range:value:")) return;
    auto kernel = [&](Tarn::BlitContext*& k) {
        beginDrawTokenRange(*_ctx_compute);
        kernelFillBuffer(k, buffer, offset, length, value);
    };
    auto hardware = [&](Tarn::LegacyBlitContext*& h) {
        beginDrawTokenRange(h->context());
        h->fillBuffer(buffer, offset, length, &value, 1);
    };
    // A buffer has no sample count, so null is passed and the feature setting alone selects the
    // engine.
    runOnEngine(Tarn::BlitUtil::requireLegacyBlit<false>(nullptr), kernel, hardware);
}

// Has no kernel variant here, so it moves to the hardware engine even when the feature is on. The
// next buffer or single-sample operation then switches back, which costs a pass boundary each way.
void TarnSorrelFamilyBlitContext::fillBuffer_range_pattern4(KLNResource* buffer, uint64_t offset, uint64_t length, uint32_t pattern)
{
    if (!hasContexts("fillBuffer:range:pattern4:")) return;
    makeHardwareCurrent();
    beginDrawTokenRange(_impl->context());
    uint8_t bytes[4];
    // Copies the pattern in the host's memory order: on a little-endian machine 0x11223344 is
    // written as the bytes 44 33 22 11. The fill repeats these four bytes.
    std::memcpy(bytes, &pattern, 4);
    _impl->fillBuffer(buffer, offset, length, bytes, 4);
}

// Both callables pass offsets relative to the buffers; the engine helpers turn them into absolute
// addresses. Only the hardware path goes through planBufferCopy and, where the plan asks for it,
// the bounce buffer.
void TarnSorrelFamilyBlitContext::copyFromBuffer_sourceOffset_toBuffer_destinationOffset_size(
    KLNResource* source, uint64_t sourceOffset, KLNResource* destination, uint64_t destinationOffset, uint64_t size)
{
    if (!hasContexts("copyFromBuffer:sourceOffset:toBuffer:destinationOffset:size:")) return;
    auto kernel = [&](Tarn::BlitContext*& k) {
        beginDrawTokenRange(*_ctx_compute);
        kernelCopyBuffer(k, source, sourceOffset, destination, destinationOffset, size);
    };
    auto hardware = [&](Tarn::LegacyBlitContext*& h) {
        beginDrawTokenRange(h->context());
        h->copyBufferToBuffer(source, sourceOffset, destination, destinationOffset, size);
    };
    runOnEngine(Tarn::BlitUtil::requireLegacyBlit<false>(nullptr), kernel, hardware);
}

namespace {

// The command buffer's usage bit (second word) of mipmap generation.
constexpr uint64_t kTelemetryUsageMipmapGeneration = 0x200;

void reportHardwareUnsupported(const char* method)
{
    KLNReportFailure(method, __LINE__, "%s", "This blit is not supported on the hardware blit engine");
}

}  // namespace

void TarnSorrelFamilyBlitContext::copyFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin(
    KLNResource* source, uint64_t sourceSlice, uint64_t sourceLevel, KLNOrigin sourceOrigin, KLNSize sourceSize,
    KLNResource* destination, uint64_t destinationSlice, uint64_t destinationLevel, KLNOrigin destinationOrigin)
{
    static constexpr const char* kMethod =
        "copyFromTexture:sourceSlice:sourceLevel:sourceOrigin:sourceSize:toTexture:destinationSlice:destinationLevel:"
        "destinationOrigin:";
    if (!hasContexts(kMethod)) return;
    const TarnSorrelFamilyTexture* d = Tarn::textureOf(destination);
    const TarnSorrelFamilyTexture* s = Tarn::textureOf(source);
    // Decided once for the whole copy, before the planes are paired, so all planes run on the same
    // engine.
    const bool hardwareNeeded = Tarn::BlitUtil::requireLegacyBlitForCopy(d, s);
    // Plane by plane, on either engine.
    auto copyPlanes = [&](auto* engine) {
        // A missing texture, or one without an implementation, encodes nothing. The engine choice
        // and a possible switch still take place, because this test sits inside the callable.
        if (!d || !s || !d->impl() || !s->impl()) return;
        const Tarn::BlitPlanePairing pairs = Tarn::blitCopyPlanePairing(
            d->impl()->pixelFormat, d->impl()->getNumPlanes(), s->impl()->pixelFormat, s->impl()->getNumPlanes());
        // Planes are matched by position from two separate starts. If the pairing gives
        // destination start 0, source start 1 and count 1, source plane 1 is copied into
        // destination plane 0. A count of 0 copies nothing.
        for (uint32_t i = 0; i < pairs.count; ++i)
            engine->copyTextureToTextureImpl(destination, pairs.destinationStart + i,
                                             static_cast<uint32_t>(destinationSlice),
                                             static_cast<uint32_t>(destinationLevel), destinationOrigin, source,
                                             pairs.sourceStart + i, static_cast<uint32_t>(sourceSlice),
                                             static_cast<uint32_t>(sourceLevel), sourceOrigin, sourceSize);
    };
    // The generic copyPlanes works for both engines because they offer copyTextureToTextureImpl
    // with the same parameters. A change to that signature has to be made in both.
    auto kernel = [&](Tarn::BlitContext*& k) { copyPlanes(k); };
    auto hardware = [&](Tarn::LegacyBlitContext*& h) {
        beginDrawTokenRange(h->context());
        copyPlanes(h);
    };
    runOnEngine(hardwareNeeded, kernel, hardware);
}

// ---- texture fills
void TarnSorrelFamilyBlitContext::fillTexture_level_slice_region_bytes_length(KLNResource* texture, uint64_t level,
                                                                              uint64_t slice, KLNRegion region,
                                                                              const void* bytes, uint64_t length)
{
    static constexpr const char* kMethod = "fillTexture:level:slice:region:bytes:length:";
    if (!hasContexts(kMethod)) return;
    auto kernel = [&](Tarn::BlitContext*& k) {
        beginDrawTokenRange(*_ctx_compute);
        using R = Tarn::BlitContext::FillResult;
        // The 64-bit values are tested before they are narrowed. Without the test, level
        // 4294967296 would become 0 and the fill would land in the base level; with it, the engine
        // is not called and the result is Outside.
        const R result = level <= UINT32_MAX && slice <= UINT32_MAX
                             ? k->fillTexture(texture, static_cast<uint32_t>(level), static_cast<uint32_t>(slice), region,
                                              bytes, length)
                             : R::Outside;
        // The kernel engine separates a bad position from a fill it cannot encode, and each gets
        // its own message. There is no second attempt on the hardware engine, since the choice was
        // made before the callable ran.
        if (result == R::Outside)
            KLNReportFailure(kMethod, __LINE__, "%s", "the level, slice or region lies outside the texture");
        else if (result == R::NotEncodable)
            KLNReportFailure(kMethod, __LINE__, "%s", "the kernel blit engine cannot encode this fill");
    };
    auto hardware = [&](Tarn::LegacyBlitContext*& h) {
        beginDrawTokenRange(h->context());
        // The hardware engine answers with a plain bool, so false is reported as a position
        // outside the texture. The && keeps the casts from running on values that do not fit in 32
        // bits.
        const bool inside = level <= UINT32_MAX && slice <= UINT32_MAX &&
                            h->fillTexture(texture, static_cast<uint32_t>(level), static_cast<uint32_t>(slice), region,
                                           bytes, length);
        if (!inside) KLNReportFailure(kMethod, __LINE__, "%s", "the level, slice or region lies outside the texture");
    };
    // The texture itself takes part in the choice: with the feature on, a single-sample texture is
    // filled by the kernel engine and a multisampled one by the hardware engine.
    runOnEngine(Tarn::BlitUtil::requireLegacyBlit<false>(Tarn::textureOf(texture)), kernel, hardware);
}
// ---- end of texture fills

// ---- texture copies, buffer-texture copies and compression maintenance ----------------------------------
// Both engines run the copies and the compression maintenance.

void TarnSorrelFamilyBlitContext::copyFromBuffer_sourceOffset_sourceBytesPerRow_sourceBytesPerImage_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin_options(
    KLNResource* source, uint64_t sourceOffset, uint64_t sourceBytesPerRow, uint64_t sourceBytesPerImage,
    KLNSize sourceSize, KLNResource* destination, uint64_t destinationSlice, uint64_t destinationLevel,
    KLNOrigin destinationOrigin, uint64_t options)
{
    static constexpr const char* kMethod =
        "copyFromBuffer:sourceOffset:sourceBytesPerRow:sourceBytesPerImage:sourceSize:toTexture:destinationSlice:"
        "destinationLevel:destinationOrigin:options:";
    if (!hasContexts(kMethod)) return;
    auto kernel = [&](Tarn::BlitContext*& k) {
        k->copyBufferToTexture(destination, static_cast<uint32_t>(destinationSlice), static_cast<uint32_t>(destinationLevel),
                               destinationOrigin, sourceSize, source, sourceOffset, sourceBytesPerRow,
                               sourceBytesPerImage, options);
    };
    auto hardware = [&](Tarn::LegacyBlitContext*& h) {
        beginDrawTokenRange(h->context());
        h->copyBufferToTexture(destination, static_cast<uint32_t>(destinationSlice), static_cast<uint32_t>(destinationLevel),
                               destinationOrigin, sourceSize, source, sourceOffset, sourceBytesPerRow,
                               sourceBytesPerImage, options);
    };
    // The destination is the only texture of this copy, so its sample count settles the engine.
    // The buffer has no say.
    runOnEngine(Tarn::BlitUtil::requireLegacyBlit<false>(Tarn::textureOf(destination)), kernel, hardware);
}

void TarnSorrelFamilyBlitContext::copyFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toBuffer_destinationOffset_destinationBytesPerRow_destinationBytesPerImage_options(
    KLNResource* source, uint64_t sourceSlice, uint64_t sourceLevel, KLNOrigin sourceOrigin, KLNSize sourceSize,
    KLNResource* destination, uint64_t destinationOffset, uint64_t destinationBytesPerRow,
    uint64_t destinationBytesPerImage, uint64_t options)
{
    static constexpr const char* kMethod =
        "copyFromTexture:sourceSlice:sourceLevel:sourceOrigin:sourceSize:toBuffer:destinationOffset:"
        "destinationBytesPerRow:destinationBytesPerImage:options:";
    if (!hasContexts(kMethod)) return;
    auto kernel = [&](Tarn::BlitContext*& k) {
        k->copyTextureToBuffer(destination, destinationOffset, destinationBytesPerRow, destinationBytesPerImage, source,
                               static_cast<uint32_t>(sourceSlice), static_cast<uint32_t>(sourceLevel), sourceOrigin,
                               sourceSize, options);
    };
    auto hardware = [&](Tarn::LegacyBlitContext*& h) {
        beginDrawTokenRange(h->context());
        h->copyTextureToBuffer(destination, destinationOffset, destinationBytesPerRow, destinationBytesPerImage, source,
                               static_cast<uint32_t>(sourceSlice), static_cast<uint32_t>(sourceLevel), sourceOrigin,
                               sourceSize, options);
    };
    // Here the source is the texture, so it is the one given to the rule; the destination buffer
    // plays no part.
    runOnEngine(Tarn::BlitUtil::requireLegacyBlit<false>(Tarn::textureOf(source)), kernel, hardware);
}

void TarnSorrelFamilyBlitContext::copyFromTexture_sourceSlice_sourceLevel_toTexture_destinationSlice_destinationLevel_sliceCount_levelCount(
    KLNResource* source, uint64_t sourceSlice, uint64_t sourceLevel, KLNResource* destination, uint64_t destinationSlice,
    uint64_t destinationLevel, uint64_t sliceCount, uint64_t levelCount)
{
    static constexpr const char* kMethod =
        "copyFromTexture:sourceSlice:sourceLevel:toTexture:destinationSlice:destinationLevel:sliceCount:levelCount:";
    if (!hasContexts(kMethod)) return;
    // Both textures are consulted, as in the region copy above. Slices and levels are not looped
    // over here: the counts are handed to the engine, which walks them itself.
    const bool hardwareNeeded =
        Tarn::BlitUtil::requireLegacyBlitForCopy(Tarn::textureOf(destination), Tarn::textureOf(source));
    auto kernel = [&](Tarn::BlitContext*& k) {
        k->copyTextureToTexture(destination, static_cast<uint32_t>(destinationSlice), static_cast<uint32_t>(destinationLevel),
                                source, static_cast<uint32_t>(sourceSlice), static_cast<uint32_t>(sourceLevel),
                                static_cast<uint32_t>(sliceCount), static_cast<uint32_t>(levelCount));
    };
    auto hardware = [&](Tarn::LegacyBlitContext*& h) {
        beginDrawTokenRange(h->context());
        h->copyTextureToTexture(destination, static_cast<uint32_t>(destinationSlice), static_cast<uint32_t>(destinationLevel),
                                source, static_cast<uint32_t>(sourceSlice), static_cast<uint32_t>(sourceLevel),
                                static_cast<uint32_t>(sliceCount), static_cast<uint32_t>(levelCount));
    };
    runOnEngine(hardwareNeeded, kernel, hardware);
}

namespace {

// Every slice and maintainable level of a shared texture with metadata, made ready for uncompressed access.
template <class Engine>
void uncompressEveryLevel(Engine* h, KLNResource* texture)
{
    // A template because both engines offer optimizeContentsForUncompressedAccess with the same
    // arguments. Textures with a storage mode other than 0, or without compression metadata, are
    // left untouched and cause no report.
    const TarnSorrelFamilyTexture* t = Tarn::textureOf(texture);
    if (!t || !t->impl() || t->impl()->storageMode != 0 || !t->impl()->hasCompressionMetadata()) return;
    const Tarn::HAL300::Texture& x = *t->impl();
    // A level that cannot be maintained is passed over and the loop goes on to the next one, so
    // the levels handled need not be a single run from level 0.
    for (uint32_t i = 0; i < Tarn::blitMaintenanceSliceCount(x); ++i)
        for (uint32_t j = 0; j < x.getBaseNumMipmapLevels(); ++j)
            if (Tarn::blitLevelMaintainable(x, j)) h->optimizeContentsForUncompressedAccess(texture, i, j);
}

}  // namespace

// The maintenance methods do not touch the user draw-token range.
template <class Hardware>
void TarnSorrelFamilyBlitContext::runMaintenance(const char* method, KLNResource* texture, Hardware&& hardware)
{
    if (!hasContexts(method)) return;
    // The same operations on either engine: the callable takes the engine's context.
    auto kernel = [&](Tarn::BlitContext*& k) { hardware(k); };
    // The one callable serves both engines, so it has to accept either context type; the
    // maintenance methods pass generic lambdas for this reason.
    runOnEngine(Tarn::BlitUtil::requireLegacyBlit<false>(Tarn::textureOf(texture)), kernel, hardware);
}

void TarnSorrelFamilyBlitContext::optimizeContentsForGPUAccess(KLNResource* texture)
{
    // The whole texture is one engine call, in contrast to the CPU form, which walks slices and
    // levels on this side.
    runMaintenance("optimizeContentsForGPUAccess:", texture,
                   [&](auto*& h) { h->optimizeContentsForCompressedAccess(texture); });
}

void TarnSorrelFamilyBlitContext::optimizeContentsForGPUAccess_slice_level(KLNResource* texture, uint64_t slice, uint64_t level)
{
    runMaintenance("optimizeContentsForGPUAccess:slice:level:", texture, [&](auto*& h) {
        h->optimizeContentsForCompressedAccess(texture, static_cast<uint32_t>(slice), static_cast<uint32_t>(level));
    });
}

void TarnSorrelFamilyBlitContext::optimizeContentsForCPUAccess(KLNResource* texture)
{
    // Uses the filtered walk, so a texture that is not in storage mode 0 or has no metadata
    // produces no work. The single-slice form below applies no such filter and hands its slice and
    // level directly to the engine.
    runMaintenance("optimizeContentsForCPUAccess:", texture,
                   [&](auto*& h) { uncompressEveryLevel(h, texture); });
}

void TarnSorrelFamilyBlitContext::optimizeContentsForCPUAccess_slice_level(KLNResource* texture, uint64_t slice, uint64_t level)
{
    runMaintenance("optimizeContentsForCPUAccess:slice:level:", texture, [&](auto*& h) {
        h->optimizeContentsForUncompressedAccess(texture, static_cast<uint32_t>(slice), static_cast<uint32_t>(level));
    });
}

void TarnSorrelFamilyBlitContext::optimizeContentsForTexture_readAccessPattern_readAccessor(KLNResource* texture,
                                                                                            uint64_t pattern,
                                                                                            uint64_t accessor)
{
    runMaintenance("optimizeContentsForTexture:readAccessPattern:readAccessor:", texture, [&](auto*& h) {
        // Accessor 1 always prepares uncompressed access, whatever the pattern. Accessor 2 does so
        // only with pattern 2 and otherwise prepares compressed access, so 2 with pattern 0
        // reaches the second branch. Other accessor values encode nothing, though the engine
        // switch may already have happened.
        if (accessor == 1 || (accessor == 2 && pattern == 2))
            uncompressEveryLevel(h, texture);
        else if (accessor == 2)
            h->optimizeContentsForCompressedAccess(texture);
    });
}

void TarnSorrelFamilyBlitContext::optimizeContentsForTexture_slice_level_readAccessPattern_readAccessor(
    KLNResource* texture, uint64_t slice, uint64_t level, uint64_t pattern, uint64_t accessor)
{
    runMaintenance("optimizeContentsForTexture:slice:level:readAccessPattern:readAccessor:", texture,
                   [&](auto*& h) {
                       const auto s = static_cast<uint32_t>(slice), l = static_cast<uint32_t>(level);
                       // Keeps the same accessor and pattern table as the whole-texture method
                       // above; the two have to change together. The difference is that one slice
                       // and level goes to the engine without the storage-mode filter.
                       if (accessor == 1 || (accessor == 2 && pattern == 2))
                           h->optimizeContentsForUncompressedAccess(texture, s, l);
                       else if (accessor == 2)
                           h->optimizeContentsForCompressedAccess(texture, s, l);
                   });
}

void TarnSorrelFamilyBlitContext::invalidateCompressedTexture(KLNResource* texture)
{
    runMaintenance("invalidateCompressedTexture:", texture, [&](auto*& h) {
        const TarnSorrelFamilyTexture* t = Tarn::textureOf(texture);
        // Without metadata there is nothing to invalidate. Unlike the walk for CPU access, this
        // one does not look at the storage mode.
        if (!t || !t->impl() || !t->impl()->hasCompressionMetadata()) return;
        const Tarn::HAL300::Texture& x = *t->impl();
        // Levels stop at the smaller of the mipmap count and the compressed level count. With 10
        // mipmap levels of which 7 are compressed, levels 0 to 6 are invalidated in each slice.
        for (uint32_t i = 0; i < Tarn::blitMaintenanceSliceCount(x); ++i)
            for (uint32_t j = 0; j < x.getBaseNumMipmapLevels() && j < x.compressedLevelCount(); ++j)
                h->invalidateCompressedTexture(texture, i, j);
    });
}

void TarnSorrelFamilyBlitContext::invalidateCompressedTexture_slice_level(KLNResource* texture, uint64_t slice, uint64_t level)
{
    runMaintenance("invalidateCompressedTexture:slice:level:", texture, [&](auto*& h) {
        h->invalidateCompressedTexture(texture, static_cast<uint32_t>(slice), static_cast<uint32_t>(level));
    });
}
// ---- end of texture copies, buffer-texture copies and compression maintenance --------------------------

void TarnSorrelFamilyBlitContext::generateMipmapsForTexture(KLNResource* texture)
{
    static constexpr const char* kMethod = "generateMipmapsForTexture:";
    if (!hasContexts(kMethod)) return;
    // The bit is set on the command buffer before an engine is chosen, so it records that mipmap
    // generation was requested, even if the hardware engine then refuses the texture.
    if (_owner) _owner->_telemetryUsage.usage[1] |= kTelemetryUsageMipmapGeneration;
    auto kernel = [&](Tarn::BlitContext*& k) {
        beginDrawTokenRange(*_ctx_compute);
        k->generateMipmapsForTexture(texture);
    };
    auto hardware = [&](Tarn::LegacyBlitContext*& h) {
        beginDrawTokenRange(h->context());
        // Only the hardware engine's result is turned into a report. The kernel call is made
        // without looking at a result.
        if (!h->generateMipmapsForTexture(texture)) reportHardwareUnsupported(kMethod);
    };
    runOnEngine(Tarn::BlitUtil::requireLegacyBlit<false>(Tarn::textureOf(texture)), kernel, hardware);
}

// ---- sparse mapping and access counters ------------------------------------------------------------------

using Tarn::sparseMode;
using Tarn::sparseTextureOf;

void TarnSorrelFamilyBlitContext::updateTextureMapping_mode_region_mipLevel_slice(KLNResource* texture, uint64_t mode,
                                                                                  KLNRegion region, uint64_t mipLevel,
                                                                                  uint64_t slice)
{
    static constexpr const char* kMethod = "updateTextureMapping:mode:region:mipLevel:slice:";
    if (!hasContexts(kMethod)) return;
    makeHardwareCurrent();
    beginDrawTokenRange(_impl->context());
    Tarn::SparseTextureOperation op;
    GantryKilnResource* resources[3] = {};
    // sparseRegionOperation checks the arguments and fills op; it receives the method name for its
    // reports. Nothing is encoded when it returns false, but the encoder has already moved to the
    // hardware engine.
    if (Tarn::sparseRegionOperation(texture, mode, region, mipLevel, slice, kMethod, op, resources))
        _impl->dispatch.sparseTexture(op);
}

void TarnSorrelFamilyBlitContext::updateTextureMappings_mode_regions_mipLevels_slices_numRegions(
    KLNResource* texture, uint64_t mode, const KLNRegion* regions, const uint64_t* mipLevels, const uint64_t* slices,
    uint64_t numRegions)
{
    static constexpr const char* kMethod = "updateTextureMappings:mode:regions:mipLevels:slices:numRegions:";
    if (!hasContexts(kMethod)) return;
    makeHardwareCurrent();
    beginDrawTokenRange(_impl->context());
    // Null arrays are accepted when numRegions is 0, because the loop then reads none of them.
    // With at least one region, all three are required.
    if (numRegions && (!regions || !mipLevels || !slices)) {
        KLNReportFailure(kMethod, __LINE__, "%s", "The regions, levels and slices must be given");
        return;
    }
    // Each region becomes its own operation, built from a fresh op so that nothing carries over
    // from the one before. A region that fails its checks is skipped and the rest go on: if the
    // second of three is bad, the first and third are still encoded.
    for (uint64_t i = 0; i < numRegions; ++i) {
        Tarn::SparseTextureOperation op;
        GantryKilnResource* resources[3] = {};
        if (Tarn::sparseRegionOperation(texture, mode, regions[i], mipLevels[i], slices[i], kMethod, op, resources))
            _impl->dispatch.sparseTexture(op);
        else if (!op.texture)
            return;  // the mode or the texture, reported once: no region can use them
    }
}

void TarnSorrelFamilyBlitContext::moveTextureMappingsFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin(
    KLNResource* source, uint64_t sourceSlice, uint64_t sourceLevel, KLNOrigin sourceOrigin, KLNSize sourceSize,
    KLNResource* destination, uint64_t destinationSlice, uint64_t destinationLevel, KLNOrigin destinationOrigin)
{
    static constexpr const char* kMethod =
        "moveTextureMappingsFromTexture:sourceSlice:sourceLevel:sourceOrigin:sourceSize:toTexture:destinationSlice:"
        "destinationLevel:destinationOrigin:";
    if (!hasContexts(kMethod)) return;
    makeHardwareCurrent();
    beginDrawTokenRange(_impl->context());
    // A move carries mode 0; the destination's origin and level go through the same checks as the source's.
    Tarn::SparseTextureOperation op, at;
    GantryKilnResource* sources[3] = {};
    GantryKilnResource* destinations[3] = {};
    // The source is checked with its full region, the destination with a 1 by 1 by 1 region that
    // only fixes its origin, level and slice. The || stops at the first failure, so a bad source
    // is not followed by a second report about the destination.
    if (!Tarn::sparseRegionOperation(source, 0, {sourceOrigin, sourceSize}, sourceLevel, sourceSlice, kMethod, op, sources) ||
        !Tarn::sparseRegionOperation(destination, 0, {destinationOrigin, {1, 1, 1}}, destinationLevel, destinationSlice,
                                     kMethod, at, destinations))
        return;
    // Joins the two results: op keeps the source region and its size, and at supplies the place it
    // moves to. Both checks must have passed before this, since it reads what they filled in.
    Tarn::setSparseMoveDestination(op, at, destinations);
    _impl->dispatch.sparseTexture(op);
}

void TarnSorrelFamilyBlitContext::getTextureAccessCounters_region_mipLevel_slice_resetCounters_countersBuffer_countersBufferOffset(
    KLNResource* texture, KLNRegion region, uint64_t mipLevel, uint64_t slice, bool resetCounters,
    KLNResource* countersBuffer, uint64_t countersBufferOffset)
{
    static constexpr const char* kMethod =
        "getTextureAccessCounters:region:mipLevel:slice:resetCounters:countersBuffer:countersBufferOffset:";
    if (!hasContexts(kMethod)) return;
    makeHardwareCurrent();
    beginDrawTokenRange(_impl->context());
    Tarn::SparseTextureOperation op;
    GantryKilnResource* resources[3] = {};
    // The counters have no mapping mode of their own. The map mode is passed so that texture,
    // region, level and slice go through the same checks as a mapping update.
    if (!Tarn::sparseRegionOperation(texture, Tarn::kTarnSparseMappingModeMap, region, mipLevel, slice, kMethod, op, resources))
        return;
    auto* buffer = dynamic_cast<GantryKilnResource*>(countersBuffer);
    // A null counters buffer is allowed and goes on without one. Only a resource that is present
    // but of the wrong class is reported.
    if (countersBuffer && !buffer) {
        KLNReportFailure(kMethod, __LINE__, "%s", "The counters buffer is not a buffer of this device");
        return;
    }
    op.resetCounters = resetCounters;
    op.countersBuffer = buffer;
    // With a buffer based at 0x10000 and an offset of 0x40 the address is 0x10040. Without a
    // buffer it is 0 and the offset is ignored, so the address is not a stray small number.
    op.countersAddress = buffer ? buffer->_res.gpuVirtualAddress + countersBufferOffset : 0;
    _impl->dispatch.sparseTexture(op);
}

void TarnSorrelFamilyBlitContext::resetTextureAccessCounters_region_mipLevel_slice(KLNResource* texture,
                                                                                  KLNRegion region, uint64_t mipLevel,
                                                                                  uint64_t slice)
{
    static constexpr const char* kMethod = "resetTextureAccessCounters:region:mipLevel:slice:";
    if (!hasContexts(kMethod)) return;
    makeHardwareCurrent();
    beginDrawTokenRange(_impl->context());
    Tarn::SparseTextureOperation op;
    GantryKilnResource* resources[3] = {};
    if (!Tarn::sparseRegionOperation(texture, Tarn::kTarnSparseMappingModeMap, region, mipLevel, slice, kMethod, op, resources))
        return;
    // Sets only the reset flag and names no counters buffer, otherwise the operation is built like
    // the one that reads the counters.
    op.resetCounters = true;
    _impl->dispatch.sparseTexture(op);
}
void TarnSorrelFamilyBlitContext::updateTextureMapping_mode_indirectBuffer_indirectBufferOffset(
    KLNResource* texture, uint64_t mode, KLNResource* indirectBuffer, uint64_t indirectBufferOffset)
{
    static constexpr const char* kMethod = "updateTextureMapping:mode:indirectBuffer:indirectBufferOffset:";
    if (!hasContexts(kMethod)) return;
    makeHardwareCurrent();
    beginDrawTokenRange(_impl->context());
    Tarn::HAL300::Texture* core = nullptr;
    GantryKilnResource* resources[3] = {};
    // This form has no region argument, so only the mode and the texture can be checked here. The
    // mode comes first, and a failure there ends the method before the texture is looked at.
    if (!sparseMode(mode, kMethod) || !sparseTextureOf(texture, kMethod, core, resources)) return;
    auto* buffer = dynamic_cast<GantryKilnResource*>(indirectBuffer);
    if (!buffer) {
        KLNReportFailure(kMethod, __LINE__, "%s", "The indirect buffer must be a buffer of this device");
        return;
    }
    // The narrowing of mode happens after sparseMode has accepted it. The address is absolute, and
    // the buffer itself is passed along with it.
    _impl->dispatch.sparseTextureIndirect(core, resources, buffer, buffer->_res.gpuVirtualAddress + indirectBufferOffset,
                                          static_cast<uint32_t>(mode));
}
// ---- end of sparse mapping and access counters -----------------------------------------------------------

void TarnSorrelFamilyBlitContext::optimizeIndirectCommandBuffer_withRange(KLNResource*, KLNRange)
{
    if (!hasContexts("optimizeIndirectCommandBuffer:withRange:")) return;
    // Encodes no work on either engine; the engine still follows the rule.
    auto kernel = [&](Tarn::BlitContext*&) { beginDrawTokenRange(*_ctx_compute); };
    auto hardware = [](Tarn::LegacyBlitContext*& h) { beginDrawTokenRange(h->context()); };
    // A switch can therefore still occur, with its pass boundary, and fences or barriers recorded
    // next go to the engine selected here.
    runOnEngine(Tarn::BlitUtil::requireLegacyBlit<false>(nullptr), kernel, hardware);
}

void TarnSorrelFamilyBlitContext::copyFromTensor_sourceSlice_toTensor_destinationSlice(KLNResource* source,
                                                                                      const KLNTensorSlice& sourceSlice,
                                                                                      KLNResource* destination,
                                                                                      const KLNTensorSlice& destinationSlice)
{
    static constexpr const char* kMethod = "copyFromTensor:sourceSlice:toTensor:destinationSlice:";
    if (!hasContexts(kMethod)) return;
    // Tensor copies always run on the kernel engine.
    auto kernel = [&](Tarn::BlitContext*& k) {
        beginDrawTokenRange(*_ctx_compute);
        Tarn::copyTensorSlice(*k, source, sourceSlice, destination, destinationSlice);
    };
    // runOnEngine needs a callable for both engines; this one is empty because the constant false
    // below means it is never run.
    auto hardware = [](Tarn::LegacyBlitContext*&) {};
    // The kernel pass is opened even when the feature is off. A later operation that follows the
    // normal rule then returns to the hardware engine.
    runOnEngine(false, kernel, hardware);
}

// ---- indirect-command-buffer blits

void TarnSorrelFamilyBlitContext::resetCommandsInBuffer_withRange(KLNResource* indirectCommandBuffer, KLNRange range)
{
    static constexpr const char* kMethod = "resetCommandsInBuffer:withRange:";
    if (!hasContexts(kMethod)) return;
    auto* icb = dynamic_cast<TarnSorrelFamilyIndirectCommandBuffer*>(indirectCommandBuffer);
    // The range is cut to the buffer's commands (the GPU program would run past them).
    const Tarn::ICBBlitRange r =
        icb && icb->_buffer ? Tarn::clampICBBlitRange(*icb, range.location, nullptr, 0, range.length) : Tarn::ICBBlitRange{};
    auto kernel = [&](Tarn::BlitContext*& k) {
        beginDrawTokenRange(*_ctx_compute);
        // The count test also protects the pointer: when icb is null or has no buffer, r is a
        // default range, and the code relies on its count being 0 so that icb is not used. The
        // hardware callable depends on the same thing.
        if (r.count) k->blitICBCommon(icb->_buffer.get(), r.destinationIndex, nullptr, 0, r.count, Tarn::ICBBlitOpReset,
                                Tarn::icbComputeFlag(*icb));
    };
    auto hardware = [&](Tarn::LegacyBlitContext*& h) {
        beginDrawTokenRange(h->context());
        if (r.count) h->dispatch.blitResetICBWithTA(icb->_buffer.get(), r.destinationIndex, r.count, Tarn::icbComputeFlag(*icb));
    };
    // The failure is reported, yet the method goes on to runOnEngine. The engine is still chosen
    // and a draw-token range still begins, but no reset is encoded.
    if (!icb || !icb->_buffer)
        KLNReportFailure(kMethod, __LINE__, "%s", "The buffer to reset is not an indirect command buffer");
    runOnEngine(Tarn::BlitUtil::requireLegacyBlit<false>(nullptr), kernel, hardware);
}

void TarnSorrelFamilyBlitContext::copyIndirectCommandBuffer_sourceRange_destination_destinationIndex(
    KLNResource* source, KLNRange range, KLNResource* destination, uint64_t destinationIndex)
{
    static constexpr const char* kMethod = "copyIndirectCommandBuffer:sourceRange:destination:destinationIndex:";
    if (!hasContexts(kMethod)) return;
    auto* from = dynamic_cast<TarnSorrelFamilyIndirectCommandBuffer*>(source);
    auto* to = dynamic_cast<TarnSorrelFamilyIndirectCommandBuffer*>(destination);
    // Both casts and both inner buffers are checked once here. Later code looks only at r.count,
    // which has to be 0 in the default range used when this is false.
    const bool valid = from && to && from->_buffer && to->_buffer;
    // The range is cut to the commands both buffers hold.
    const Tarn::ICBBlitRange r =
        valid ? Tarn::clampICBBlitRange(*to, destinationIndex, from, range.location, range.length) : Tarn::ICBBlitRange{};
    auto kernel = [&](Tarn::BlitContext*& k) {
        beginDrawTokenRange(*_ctx_compute);
        // Destination and source have separate start indices, and the flag is taken from the
        // source buffer. The hardware callable passes the same values, so both engines copy the
        // same commands.
        if (r.count) k->blitICBCommon(to->_buffer.get(), r.destinationIndex, from->_buffer.get(), r.sourceIndex, r.count,
                                Tarn::ICBBlitOpCopy, Tarn::icbComputeFlag(*from));
    };
    auto hardware = [&](Tarn::LegacyBlitContext*& h) {
        beginDrawTokenRange(h->context());
        if (r.count) h->dispatch.blitCopyICBWithTA(to->_buffer.get(), r.destinationIndex, from->_buffer.get(), r.sourceIndex,
                                                   r.count, Tarn::icbComputeFlag(*from));
    };
    if (!valid) KLNReportFailure(kMethod, __LINE__, "%s", "The source and the destination must be indirect command buffers");
    runOnEngine(Tarn::BlitUtil::requireLegacyBlit<false>(nullptr), kernel, hardware);
}
// ---- end of indirect-command-buffer blits
