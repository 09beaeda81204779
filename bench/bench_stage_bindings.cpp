// The render stages' binding setters against plain stores of the same bytes, in one run each: a vertex
// buffer (addresses, length, bounds, stride, bases, record, dirty bits), a fragment texture (the
// 128-byte entry, the records, the masks and dirty bits) and a fragment sampler (reference, word,
// dirty bits). Counters: `setter_ns` and `stores_ns` per call, `ratio` = setter time / store time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "memory/tarna_buffer.h"
#include "platform/dockyard/dockyard.h"
#include "render/render_stage_bindings.h"
#include "texture/tarna_texture.h"

namespace {

using Clock = std::chrono::steady_clock;
// Many calls per clock read keep the timer's own cost small. The slot indices wrap inside a batch:
// 1024 calls go 8 times round 128 texture slots and 64 times round 16 sampler slots.
constexpr int kCalls = 1024;

// `services` points at `dirty` inside the same object, so an instance has to stay at its address
// once built.
struct BenchDevice {
    BenchDevice()
    {
        kernel = DockyardKernelService::create();
        port = DockyardPublishService(kernel.get());
        auto* d = static_cast<TarnSorrelFamilyDevice*>(TarnAspenDevice::alloc())->initWithAcceleratorPort(port);
        device = Ref<TarnSorrelFamilyDevice>::adopt(static_cast<TarnSorrelFamilyDevice*>(d));
        // Both pointers are taken from the `device` reference, so these lines have to follow its
        // adoption above.
        services.device = device->_impl;
        services.apiDevice = device.get();
        services.dirtyBits = &dirty;
    }
    Ref<DockyardKernelService> kernel;
    DockyardPort port = 0;
    Ref<TarnSorrelFamilyDevice> device;
    Tarn::RenderDirtyBits dirty;
    Tarn::StageBindingServices services;
};

// The first benchmark to run builds the device here, before its timed loop. The stage blocks built
// later all take the same `services`, and so mark the same dirty bits.
BenchDevice& benchDevice()
{
    static auto* d = new BenchDevice;  // lives for the run
    return *d;
}

// The same fields as the user table and the block, stored directly.
struct PlainStage {
    Tarn::HAL300::FixedLayoutUserArgumentTable user{};
    const GantryAllocationRecord* records[70] = {};
    const GantryAllocationRecord* textureRecords[128][3] = {};
    uint64_t gpuBases[70] = {}, cpuBases[70] = {};
    const GantryAllocationRecord* second[35] = {};
    // A separate set of dirty bits, so that the plain stores never write to the one the setters
    // reach through the services.
    Tarn::RenderDirtyBits dirty;
};

// Times one batch of setter calls and one batch of plain stores in every iteration, so both see
// the same machine conditions. The callables are template parameters, which lets the compiler
// inline them instead of adding an indirect call to each side.
template <class Setter, class Stores>
void measure(benchmark::State& state, Setter&& setter, Stores&& stores)
{
    double setterTime = 0, storesTime = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kCalls; ++i) setter(i);
        // Makes the compiler treat memory as read at this point, so pending writes cannot be moved
        // past the next clock reading or dropped.
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        for (int i = 0; i < kCalls; ++i) stores(i);
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        setterTime += std::chrono::duration<double>(t1 - t0).count();
        storesTime += std::chrono::duration<double>(t2 - t1).count();
    }
    // The sums cover whole batches, so they are divided by iterations times 1024. With 1000
    // iterations, 2.048 ms of setter time over 1,024,000 calls gives 2 ns per call.
    const double calls = static_cast<double>(state.iterations()) * kCalls;
    state.counters["setter_ns"] = setterTime * 1e9 / calls;
    state.counters["stores_ns"] = storesTime * 1e9 / calls;
    state.counters["ratio"] = storesTime > 0 ? setterTime / storesTime : 0;
}

void BM_SetVertexBufferVersusStores(benchmark::State& state)
{
    BenchDevice& d = benchDevice();
    auto block = std::make_unique<Tarn::StageBindInfo<true>>(d.services);
    auto plain = std::make_unique<PlainStage>();
    Ref<TarnSorrelFamilyBuffer> buffer = d.device->newBufferWithLength_options(4096, 0);
    const GantryAllocationRecord& r = buffer->_res;
    // A slot comes round again after 31 calls, with its offset 16 * 31 = 496 bytes further on, so
    // a repeated bind never carries the address the slot already holds.
    measure(
        state, [&](int i) { block->setVertexBuffer_offset_atIndex(buffer.get(), 16 * i, static_cast<uint32_t>(i % 31)); },
        [&](int i) {
            const uint32_t s = static_cast<uint32_t>(i % 31);
            PlainStage& p = *plain;
            p.second[s] = nullptr;
            p.gpuBases[s] = r.gpuAddress;
            p.cpuBases[s] = reinterpret_cast<uint64_t>(r.cpuAddress);
            // The bound address includes the offset while `gpuBases` keeps the start of the
            // buffer: call 33 writes slot 2 with base + 528.
            p.user.bufferGPUAddress[s] = r.gpuAddress + 16 * i;
            p.user.bufferCPUAddress[s] = reinterpret_cast<uint64_t>(r.cpuAddress) + 16 * i;
            p.user.bufferLength[s] = static_cast<uint32_t>(r.length());
            // The shift and the cast together keep address bits 8 to 39, so 0x1234500 is stored as
            // 0x12345.
            p.user.bufferBounds[s] = {static_cast<uint32_t>(r.length()), static_cast<uint32_t>(r.gpuAddress >> 8)};
            p.user.attributeStride[s] = 0;
            p.records[s] = &r;
            p.dirty.mark(0).bufferDirty.set(s);
            p.dirty.mark(0).bufferBind.set(s);
            p.dirty.drawDirtyBits |= 0xc0;
            // Counts as a use of the whole block after every call; without it, stores that a later
            // call overwrites could be removed from the baseline.
            benchmark::DoNotOptimize(p);
        });
}
BENCHMARK(BM_SetVertexBufferVersusStores);

void BM_SetFragmentTextureVersusStores(benchmark::State& state)
{
    BenchDevice& d = benchDevice();
    auto block = std::make_unique<Tarn::StageBindInfo<false>>(d.services);
    auto plain = std::make_unique<PlainStage>();
    KLNTextureDescriptor desc;
    desc.pixelFormat = 70;
    desc.width = desc.height = 256;
    desc.usage = KLNTextureUsageShaderRead;
    Ref<TarnSorrelFamilyTexture> texture = d.device->newTextureWithDescriptor(desc);
    const Tarn::HAL300::Texture& core = *texture->impl();
    // One texture serves all 128 slots and the block lives through all iterations, so after the
    // first 128 calls each setter call repeats a binding its slot already has.
    measure(
        state, [&](int i) { block->setFragmentTexture_atIndex(texture.get(), static_cast<uint32_t>(i % 128)); },
        [&](int i) {
            const uint32_t s = static_cast<uint32_t>(i % 128);
            PlainStage& p = *plain;
            auto& e = p.user.textures[s];
            // The read state is copied in full twice; the write state goes in once cut to 16 bytes
            // and once as 32, which makes 112 copied bytes per call.
            std::memcpy(e.descriptor, core.readState, 32);
            std::memcpy(e.descriptor + 4, core.writeState, 16);
            e.heapWord = e.heapIndex = core.descriptorSlot.index;
            std::memcpy(e.first, core.readState, 32);
            std::memcpy(e.second, core.writeState, 32);
            p.textureRecords[s][0] = &texture->_res;
            // The other two records are cleared together with the first, so a slot keeps nothing
            // from an earlier binding.
            p.textureRecords[s][1] = p.textureRecords[s][2] = nullptr;
            p.user.textureBoundMask.set(s);
            p.user.compressedTextureMask.set(s);
            p.dirty.mark(3).textureDirty.set(s);
            p.dirty.mark(3).textureBind.set(s);
            p.dirty.mark(3).flags |= 0x10;
            p.dirty.drawDirtyBits |= 0x5000000000ull;
            benchmark::DoNotOptimize(p);
        });
}
BENCHMARK(BM_SetFragmentTextureVersusStores);

void BM_SetFragmentSamplerStateVersusStores(benchmark::State& state)
{
    BenchDevice& d = benchDevice();
    auto block = std::make_unique<Tarn::StageBindInfo<false>>(d.services);
    auto plain = std::make_unique<PlainStage>();
    KLNSamplerDescriptor desc;
    Ref<TarnSorrelFamilySampler> sampler = d.device->newSamplerStateWithDescriptor(desc);
    measure(
        state, [&](int i) { block->setFragmentSamplerState_atIndex(sampler.get(), static_cast<uint32_t>(i % 16)); },
        [&](int i) {
            const uint32_t s = static_cast<uint32_t>(i % 16);
            PlainStage& p = *plain;
            // Word and reference are requested from the sampler inside the timed loop rather than
            // saved beforehand, so the baseline carries that cost too.
            p.user.samplers[s].word = sampler->impl().word();
            p.user.samplers[s].reference = sampler->resourceIndex();
            p.dirty.mark(3).samplerDirty.set(s);
            p.dirty.drawDirtyBits |= 0x1000000000ull;
            benchmark::DoNotOptimize(p);
        });
}
BENCHMARK(BM_SetFragmentSamplerStateVersusStores);

}  // namespace
