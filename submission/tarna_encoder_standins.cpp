/*
 * Implements the classic blit, compute, render and resource-state encoders over the shared encoder
 * base, along with the data-buffer pool tables their cores are built from. Making an encoder looks
 * up the table for its kind and die count, builds the core and, except for resource state, opens a
 * kick. Encoding calls then declare resource usage and mark the kick as having work. Ending
 * usually parks the encoder in its command buffer's slot with the kick still open, so that a blit
 * or compute encoder can be re-opened and continued; the real end closes the kick and frees the
 * core.
 */
#include "submission/tarna_encoder_standins.h"

#include <array>
#include <cstring>
#include <map>
#include <mutex>

#include "device/support/tarns_process_state.h"
#include "device/support/tarns_util.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/gantry/resource.h"
#include "submission/tarna_encoder_standins_klnnext.h"

namespace {

using Kind = Tarn::ContextKind;

// Pools each kind writes, besides the save-area variants of the pools it uses.
constexpr uint32_t kBlitPools[] = {0, 10, 22, 33};
constexpr uint32_t kComputePools[] = {0, 10, 20, 22, 33, 34};
constexpr uint32_t kRenderPools[] = {0, 3, 11, 30, 31};

// Returns the pool table for one kind and die count, built on first request and shared by later
// ones. The lock covers both lookup and filling, so no caller gets a half-filled table. Map nodes
// do not move when other keys are added and a filled table is not written again, so the returned
// pointer stays usable after the lock is released.
const Tarn::DataBufferConfig* configsFor(Kind kind, uint32_t dies)
{
    static std::mutex lock;
    static auto* tables = Tarn::keepForProcess(new std::map<std::pair<Kind, uint32_t>, std::array<Tarn::DataBufferConfig, Tarn::kDataBufferPools>>);
    std::lock_guard<std::mutex> g(lock);
    // The key holds everything the table depends on here. A new entry starts value-initialised,
    // and pools the kind does not use stay that way.
    auto [it, fresh] = tables->try_emplace({kind, dies});
    if (!fresh) return it->second.data();
    Tarn::DataBufferParam params[Tarn::kDataBufferPoolCount];
    Tarn::computeDataBufferParams(dies, params);
    const Tarn::ContextSwitchSizes sizes = Tarn::contextSwitchSizes(1, dies);
    auto& t = it->second;
    // Fills a pool's entry together with its remapped variants for the four option values, so a
    // core finds a filled entry whichever of these options it uses.
    auto use = [&](uint32_t pool) {
        for (uint32_t option : {0u, 1u, 3u, 7u}) {
            const uint32_t p = Tarn::remapDataBufferPool(pool, option);
            t[p].minimumFree = params[p].initialSize;
            t[p].allocationListFlags = params[p].flag;
            // Tested on the remapped index rather than on the pool passed in, so a variant that
            // lands on one of these pools gets the tail reserves too.
            if (p == Tarn::kDataBufferPoolComputeControlStream || p == 26 || p == 27 || p == Tarn::kDataBufferPoolResizable) {
                t[p].tailReserveA = 512;
                t[p].tailReserveB = 28;
            }
        }
    };
    switch (kind) {
    case Kind::Blit: for (uint32_t p : kBlitPools) use(p); break;
    case Kind::Compute: for (uint32_t p : kComputePools) use(p); break;
    case Kind::Render: for (uint32_t p : kRenderPools) use(p); break;
    }
    if (kind != Kind::Render)
        for (uint32_t option : {0u, 1u, 3u, 7u}) {
            // The compute save area: one area with room to spare, and a tail the preemption writes.
            Tarn::DataBufferConfig& c = t[Tarn::remapDataBufferPool(Tarn::kDataBufferPoolComputeSaveArea, option)];
            // The margin is added to the computed size: a save area of 4096 gives a minimumFree of
            // 12288. The render kind leaves these entries out.
            c.minimumFree = sizes.computeSaveArea + 8192;
            c.tailReserveA = 512;
        }
    return t.data();
}

uint32_t dies(const TarnGPUCoreConfig& config)
{
    return config.field32(TarnGPUCoreConfig::Fields::dieCount);
}

// Resource usage of the API to allocation-list usage flags (read 1, write 2).
uint32_t usageFlags(uint64_t usage)
{
    // Other usage bits are dropped: a usage of 5 becomes 1, and read with write becomes 3.
    return static_cast<uint32_t>(usage & (KLNResourceUsageRead | KLNResourceUsageWrite));
}

}  // namespace

namespace Tarn {

const DataBufferConfig* dataBufferConfigsFor(TarnSorrelFamilyCommandBuffer* cb, ContextKind kind)
{
    return dataBufferConfigsFor(cb->apiDevice()->_impl->_gpuCoreConfig, kind);
}

const DataBufferConfig* dataBufferConfigsFor(const TarnGPUCoreConfig& config, ContextKind kind)
{
    switch (kind) {
    case ContextKind::Blit: return BlitUSCStateLoader::dataBufferConfigs(config);
    case ContextKind::Compute: return ComputeUSCStateLoader::dataBufferConfigs(config);
    // The four trailing arguments have no effect on the result, since the render lookup uses only
    // the kind and the die count.
    default: return RenderUSCStateLoader::dataBufferConfigs(config, 0, 0, 0, 0);
    }
}

const DataBufferConfig* BlitUSCStateLoader::dataBufferConfigs(const TarnGPUCoreConfig& config)
{
    return configsFor(Kind::Blit, dies(config));
}

const DataBufferConfig* ComputeUSCStateLoader::dataBufferConfigs(const TarnGPUCoreConfig& config)
{
    return configsFor(Kind::Compute, dies(config));
}

const DataBufferConfig* RenderUSCStateLoader::dataBufferConfigs(const TarnGPUCoreConfig& config, uint32_t, uint32_t,
                                                                uint32_t, uint32_t)
{
    return configsFor(Kind::Render, dies(config));
}

}  // namespace Tarn

// ---- blit ----------------------------------------------------------------------------------------------

TarnSorrelFamilyBlitContext* TarnSorrelFamilyBlitContext::initWithCommandBuffer_descriptor(
    TarnSorrelFamilyCommandBuffer* cb, const KLNBlitPassDescriptor* descriptor)
{
    // The table is looked up only when the command buffer has its core record, because the lookup
    // goes through its device. Otherwise openOn gets null, releases this object and returns false,
    // so the object must not be touched after a failure. Blit work goes into a kick of the compute
    // kind.
    const bool opened = openOn(cb, cb && cb->_impl ? Tarn::dataBufferConfigsFor(cb, Kind::Blit) : nullptr,
                               descriptor ? descriptor->sampleBufferAttachments : nullptr, kDockyardKickCompute);
    return opened ? this : nullptr;
}

TarnSorrelFamilyBlitContext* TarnSorrelFamilyBlitContext::reInitWithCommandBuffer(TarnSorrelFamilyCommandBuffer* cb)
{
    // Deferral left the core and its kick in place, so work encoded from here on continues in the
    // same kick. The encoder becomes current before the slot is emptied.
    return reopen(this, cb, &TarnSorrelFamilyCommandBuffer::setPreviousBlitCommandEncoder);
}

void TarnSorrelFamilyBlitContext::endEncoding()
{
    // The lambda runs only when the command buffer has deferred ending disabled; otherwise the
    // command buffer calls deferredEndEncoding later.
    endOrDefer(this, &TarnSorrelFamilyCommandBuffer::setPreviousBlitCommandEncoder, false, [&] { deferredEndEncoding(); });
}

void TarnSorrelFamilyBlitContext::deferredEndEncoding()
{
    // Closes the kick, then destroys the core and drops the command buffer. Encoding calls made
    // afterwards find a null _impl and return without effect.
    finish();
}

void TarnSorrelFamilyBlitContext::fillBuffer_range_value(KLNResource* buffer, uint64_t, uint64_t length, uint8_t)
{
    // An empty fill leaves kickHasWork untouched, so a kick holding nothing else is still skipped
    // when it closes.
    if (!_impl || !buffer || !length) return;
    _impl->useResource(buffer, KLNResourceUsageWrite);
    _impl->kickHasWork = true;
}

void TarnSorrelFamilyBlitContext::copyFromBuffer_sourceOffset_toBuffer_destinationOffset_size(
    KLNResource* source, uint64_t, KLNResource* destination, uint64_t, uint64_t size)
{
    if (!_impl || !source || !destination || !size) return;
    _impl->useResource(source, KLNResourceUsageRead);
    _impl->useResource(destination, KLNResourceUsageWrite);
    _impl->kickHasWork = true;
}

// ---- compute -------------------------------------------------------------------------------------------

TarnSorrelFamilyComputeContext* TarnSorrelFamilyComputeContext::initWithCommandBuffer_config(
    TarnSorrelFamilyCommandBuffer* cb, EncoderComputeServiceConfigA config)
{
    const Tarn::DataBufferConfig* configuration = config.dataBufferConfig;
    // A table supplied in the creation record wins; the shared one is only the fallback.
    if (!configuration && cb && cb->_impl) configuration = Tarn::dataBufferConfigsFor(cb, Kind::Compute);
    // Kind 0 makes openOn leave the kick closed. It is opened below, once the dispatch type and
    // substream count are stored.
    if (!openOn(cb, configuration, config.passDescriptor ? config.passDescriptor->sampleBufferAttachments : nullptr, 0))
        return nullptr;
    _dispatchType = config.concurrentDispatch;
    _substreamCount = config.substreamCount;
    _impl->openKick(kDockyardKickCompute);
    return this;
}

TarnSorrelFamilyComputeContext* TarnSorrelFamilyComputeContext::reInitWithCommandBuffer(TarnSorrelFamilyCommandBuffer* cb)
{
    return reopen(this, cb, &TarnSorrelFamilyCommandBuffer::setPreviousComputeCommandEncoder);
}

void TarnSorrelFamilyComputeContext::endEncoding()
{
    endOrDefer(this, &TarnSorrelFamilyCommandBuffer::setPreviousComputeCommandEncoder, false,
               [&] { deferredEndEncoding(); });
}

void TarnSorrelFamilyComputeContext::deferredEndEncoding()
{
    finish();
}

void TarnSorrelFamilyComputeContext::insertBarrierForCoalescingImpl()
{
    // Called for its side effect: the tracker exists after a seam even if no resource has been
    // recorded yet.
    getComputeCoalescingResourceTrackerImpl();
    ++_coalescingBarriers;
}

Tarn::ComputeCoalescingResourceTracker& TarnSorrelFamilyComputeContext::getComputeCoalescingResourceTrackerImpl()
{
    if (!_coalescingTracker) _coalescingTracker = std::make_unique<Tarn::ComputeCoalescingResourceTracker>();
    return *_coalescingTracker;
}

void TarnSorrelFamilyComputeContext::recordForCoalescing(KLNResource* resource, uint32_t usage)
{
    // Only concurrent dispatches feed the tracker; with any other dispatch type it is not even
    // created here.
    if (_dispatchType != KLNDispatchTypeConcurrent) return;
    if (auto* r = dynamic_cast<GantryKilnResource*>(resource))
        getComputeCoalescingResourceTrackerImpl().addResource(r->_res.kernelId, usage);
}

void TarnSorrelFamilyComputeContext::setBuffer_offset_atIndex(KLNResource* buffer, uint64_t, uint32_t index)
{
    if (!_impl || !buffer) return;
    // A binding is declared as a read; a write is declared through useResource_usage. Binding
    // alone does not set kickHasWork, so a kick with buffers but no dispatch is skipped.
    _impl->useResource(buffer, KLNResourceUsageRead);
    recordForCoalescing(buffer, KLNResourceUsageRead);
    if (auto* r = dynamic_cast<GantryKilnResource*>(buffer); r && _impl->context.resourceGroupUsage)
        _impl->context.resourceGroupUsage->setResource(r, 0, index);
}

void TarnSorrelFamilyComputeContext::useResource_usage(KLNResource* resource, uint64_t usage)
{
    if (!_impl || !resource) return;
    _impl->useResource(resource, usageFlags(usage));
    recordForCoalescing(resource, usageFlags(usage));
}

void TarnSorrelFamilyComputeContext::dispatchThreadgroups_threadsPerThreadgroup(const uint32_t threadgroups[3],
                                                                                const uint32_t threads[3])
{
    if (!_impl || !threadgroups || !threads) return;
    // The first factor is widened so the product is formed in 64 bits. In 32 bits, 65536 x 65536 x
    // 1 would wrap to 0 and a real dispatch would be taken for an empty one.
    if (uint64_t{threadgroups[0]} * threadgroups[1] * threadgroups[2] == 0) return;
    _impl->kickHasWork = true;
}

TarnSorrelFamilySampledComputeContext* TarnSorrelFamilySampledComputeContext::initWithCommandBuffer_config_programInfoBuffer_capacity(
    TarnSorrelFamilyCommandBuffer* cb, EncoderComputeServiceConfigA config, void* programInfoBuffer, uint64_t capacity)
{
    // Stored before the base init, because a failed init releases the object and its fields may
    // not be written after that.
    _programInfoBuffer = programInfoBuffer;
    _capacity = capacity;
    return static_cast<TarnSorrelFamilySampledComputeContext*>(initWithCommandBuffer_config(cb, config));
}

TarnSorrelFamilySampledComputeContext* TarnSorrelFamilySampledComputeContext::reInitWithCommandBuffer_programInfoBuffer_capacity(
    TarnSorrelFamilyCommandBuffer* cb, void* programInfoBuffer, uint64_t capacity)
{
    _programInfoBuffer = programInfoBuffer;
    _capacity = capacity;
    reInitWithCommandBuffer(cb);
    return this;
}

// ---- render --------------------------------------------------------------------------------------------

TarnSorrelFamilyRenderContext* TarnSorrelFamilyRenderContext::initWithCommandBuffer_descriptor(
    TarnSorrelFamilyCommandBuffer* cb, const KLNRenderPassDescriptor*)
{
    // No sample attachments are passed on, so the core's sampling is built from null.
    if (!openOn(cb, cb && cb->_impl ? Tarn::dataBufferConfigsFor(cb, Kind::Render) : nullptr, nullptr, kDockyardKickRender))
        return nullptr;
    // A pass always loads and stores its attachments: it has work.
    _impl->kickHasWork = true;
    return this;
}

void TarnSorrelFamilyRenderContext::endEncoding()
{
    // _owner is tested here because this argument is evaluated before endOrDefer checks that the
    // encoder is encoding, and an encoder that was never opened has no owner. While the address
    // table is captured, the pass ends at once with no following descriptor.
    endOrDefer(this, &TarnSorrelFamilyCommandBuffer::setPreviousRenderCommandEncoder,
               _owner && _owner->_captureProgramAddressTable, [&] { deferredEndEncoding(nullptr); });
}

void TarnSorrelFamilyRenderContext::deferredEndEncoding(const KLNRenderPassDescriptor* next)
{
    _nextPassDescriptor = next;
    _endedWithDeferral = true;
    finish();
}

void TarnSorrelFamilyRenderContext::useResource_usage(KLNResource* resource, uint64_t usage)
{
    if (_impl && resource) _impl->useResource(resource, usageFlags(usage));
}

// ---- resource state ------------------------------------------------------------------------------------

TarnSorrelFamilyResourceStateContext* TarnSorrelFamilyResourceStateContext::initWithCommandBuffer_descriptor(
    TarnSorrelFamilyCommandBuffer* cb, const KLNResourceStatePassDescriptor* descriptor)
{
    // Shares the blit pool table, but kind 0 means no kick is opened here, and closeKick returns
    // early when there is no current record.
    return openOn(cb, cb && cb->_impl ? Tarn::dataBufferConfigsFor(cb, Kind::Blit) : nullptr,
                  descriptor ? descriptor->sampleBufferAttachments : nullptr, 0)
               ? this
               : nullptr;
}

void TarnSorrelFamilyResourceStateContext::endEncoding()
{
    // This encoder has no deferral slot and ends on the spot. The test makes a second endEncoding
    // harmless, as resignCurrent has already cleared the current encoder.
    if (!isEncoding()) return;
    resignCurrent();
    finish();
}
