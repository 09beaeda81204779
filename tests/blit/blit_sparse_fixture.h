// A blit dispatch context with sparse batches on a fresh command buffer's context, sparse textures of
// chosen geometry, and the sparse dispatches it encodes read back: their tables and their records.
#pragma once

#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "blit/blit_program_keys.h"
#include "blit/tarna_blit_context.h"
#include "memory/tarna_heap.h"
#include "texture/tarna_texture.h"
#include "platform/gantry/gpu_memory.h"
#include "tests/blit/blit_dispatch_fixture.h"
#include "tests/texture/texture_test_support.h"
#include "texture/sparse_page_table.h"

namespace TarnTest {

inline constexpr uint64_t kSparseR8 = 10, kSparseRGBA8 = 70;
inline constexpr uint64_t kSparseBase = 0x100000000ull;
inline constexpr uint64_t kSparseQueue = 0x7770000ull;

// A sparse dispatch read back: a field of its driver table, and the records it reads (gridZ consecutive
// records from its first; one for a heap dispatch).
inline uint64_t sparseDriver(const Tarn::BlitDispatchContext::SparseDispatchLogEntry& e, const SysRecordField& f)
{
    using D = Tarn::BlitSparseDriverTableLayout;
    return sysRecordGet(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(e.driver.data()), D::kSize), f)
        .value_or(0);
}
// The records a dispatch reads: gridZ consecutive records from its first (one for a heap dispatch).
inline std::vector<TarnSparseTextureConstInputs> sparseRecords(const Tarn::BlitDispatchContext::SparseDispatchLogEntry& e)
{
    using D = Tarn::BlitSparseDriverTableLayout;
    const uint64_t n = e.kind == uint32_t(Tarn::BlitSparseKernel::HeapMappingSingle) ? 1 : sparseDriver(e, D::gridZ);
    std::vector<TarnSparseTextureConstInputs> out(n);
    const void* at = GantryGPUMemoryTranslate(e.arguments[Tarn::kSparseArgumentRecord]);
    if (at) std::memcpy(out.data(), at, n * sizeof(TarnSparseTextureConstInputs));
    return out;
}

// A 256 x 256 RGBA8 placement-sparse texture of 16 KiB pages (4 x 4 tiles of 64 x 64) in a sparse heap of
// the device; both null when the device makes none.
struct SparseHeapTexture {
    Ref<TarnSorrelFamilySparseHeap> heap;
    Ref<TarnSorrelFamilyTexture> texture;
};
inline SparseHeapTexture makeSparseHeapTexture(TarnSorrelFamilyDevice* device)
{
    SparseHeapTexture out;
    KLNHeapDescriptor hd;
    hd.type = KLNHeapTypeSparse;
    hd.size = 1 << 22;
    hd.sparsePageSize = KLNSparsePageSize16;
    out.heap = Ref<TarnSorrelFamilySparseHeap>(dynamic_cast<TarnSorrelFamilySparseHeap*>(device->newHeapWithDescriptor(hd).get()));
    if (!out.heap) return out;
    KLNTextureDescriptor d;
    d.pixelFormat = static_cast<KLNPixelFormat>(kSparseRGBA8);
    d.width = d.height = 256;
    d.placementSparsePageSize = KLNSparsePageSize16;
    out.texture = out.heap->newTextureWithDescriptor(d);
    return out;
}

class BlitSparseFixture : public BlitDispatchFixture, public TextureDeviceFixture {
protected:
    void SetUp() override
    {
        BlitDispatchFixture::SetUp();
        gen2 = std::make_unique<Tarn::HAL300::BlitDispatchContext>(BlitDispatchFixture::context.get(), nullptr);
        gen2->sparseDispatchLog = &log;
    }
    void TearDown() override
    {
        gen2.reset();
        BlitDispatchFixture::TearDown();
    }

    // A sparse texture at `gpu` whose heap's page queue is `queue`; 3D with depth > 1.
    std::unique_ptr<Tarn::HAL300::Texture> sparse(uint64_t format, uint32_t w, uint32_t h, uint32_t levels,
                                                  uint32_t page, uint32_t depth = 1, uint64_t gpu = kSparseBase,
                                                  uint64_t queue = kSparseQueue)
    {
        Tarn::TextureGen4Params p = texture2D(format, w, h, levels);
        p.requestedOrder = kTarnMemoryOrderTwiddled;
        p.sparsePageSize = page;
        if (depth > 1) {
            p.textureType = KLNTextureType3D;
            p.depth = depth;
        }
        auto t = make(p);
        t->gpuAddress = gpu;
        t->sparsePageQueueAddress = queue;
        return t;
    }

    static Tarn::SparseTextureOperation operation(Tarn::HAL300::Texture* t, Tarn::SparseRegion region,
                                                  uint32_t level = 0, uint32_t mode = Tarn::kTarnSparseMappingModeMap)
    {
        Tarn::SparseTextureOperation op;
        op.texture = t;
        op.region = region;
        op.level = level;
        op.mode = mode;
        return op;
    }

    // Closes the open pass: its batch is dispatched.
    void endPass() { gen2->endPreviousBlitCommand(false); }

    static uint64_t driver(const Tarn::BlitDispatchContext::SparseDispatchLogEntry& e, const SysRecordField& f)
    {
        return sparseDriver(e, f);
    }
    static std::vector<TarnSparseTextureConstInputs> records(const Tarn::BlitDispatchContext::SparseDispatchLogEntry& e)
    {
        return sparseRecords(e);
    }
    // A 32-bit half of an 8-byte word in GPU memory.
    static uint32_t gpuWord32(uint64_t address)
    {
        const auto* at = static_cast<const uint8_t*>(GantryGPUMemoryTranslate(address));
        return at ? word32(at) : 0xDEADBEEFu;
    }
    std::unique_ptr<Tarn::HAL300::BlitDispatchContext> gen2;
    std::vector<Tarn::BlitDispatchContext::SparseDispatchLogEntry> log;
};

}  // namespace TarnTest
