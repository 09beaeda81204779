// The newer generation's command buffers and command allocators. A command buffer is made once for a
// device, holds the same core record as the classic command buffer (`Tarn::CommandBuffer`) for its
// whole life and is begun again and again with an allocator; its encoders build their core contexts in
// the allocator's host blocks. Nothing is deferred: encoders end when the application ends them, and
// the state of the last mergeable render encoder is kept for the render-pass merge at commit.
//
// Ownership: a command buffer retains its allocator while it is begun (Gantry base) and once more while
// it keeps a mergeable render context, whose blocks belong to the allocator; an encoder retains its
// command buffer and its allocator while its core lives in the allocator's block. An allocator signals
// command-buffer activity to its device once between two resets.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/gantry/kiln4_command_buffer.h"
#include "submission/tarna_command_buffer_record.h"
#include "submission/tarna_context_template.h"

class TarnSorrelFamilyDevice;
class TarnSorrelFamilyComputeContext_klnnext;
class TarnSorrelFamilyRenderContext_klnnext;
class TarnSorrelFamilyMLContext;

namespace Tarn {
namespace HAL300 {
class RenderContextB;
class Framebuffer;
}  // namespace HAL300

// The allocator's host blocks: one for the core context of the current compute, render or
// machine-learning encoder, one for the current render encoder's framebuffer, a third one (the core of
// the command buffer's internal sparse-mapping encoder), and free lists of the spare blocks in which
// mergeable render contexts and their framebuffers outlive their encoders until the merge. Used by one
// command buffer at a time (API rule), so not locked.
struct CommandAllocatorImpl {
    CommandAllocatorImpl();
    ~CommandAllocatorImpl();
    CommandAllocatorImpl(const CommandAllocatorImpl&) = delete;
    CommandAllocatorImpl& operator=(const CommandAllocatorImpl&) = delete;

    struct Block {
        uint64_t size = 0;
        void* block = nullptr;
        uint8_t inUse = 0;
    };
    struct Spares {
        uint64_t blockSize = 0;
        uint64_t bytes = 0;  // total of the spare blocks made
        std::vector<void*> blocks;
    };

    // A zeroed block of at least `size` bytes: the fixed block when it is free and large enough, else
    // one of its own (given back through release, which frees it).
    static void* take(Block& fixed, uint64_t size);
    static void release(Block& fixed, void* block);
    // A spare block (from the free list, or a new one counted in the byte total).
    static void* takeSpare(Spares& spares);
    static void giveBackSpare(Spares& spares, void* block);

    Block encoder;
    Block framebuffer;
    Block third;
    Spares spareRender;
    Spares spareFramebuffer;
};

}  // namespace Tarn

class TarnSorrelFamilyCommandAllocator_klnnext final : public GantryKiln4CommandAllocator {
public:
    static TarnSorrelFamilyCommandAllocator_klnnext* alloc() { return new TarnSorrelFamilyCommandAllocator_klnnext; }
    // Each consumes the allocation's reference and returns nil on failure.
    TarnSorrelFamilyCommandAllocator_klnnext* initWithDevice(TarnSorrelFamilyDevice* device);
    TarnSorrelFamilyCommandAllocator_klnnext* initWithDevice_descriptor(TarnSorrelFamilyDevice* device,
                                                                         const KLN4CommandAllocatorDescriptor& descriptor);
    TarnSorrelFamilyCommandAllocator_klnnext* initWithDeviceAndAliasToDevicePools(TarnSorrelFamilyDevice* device);
    // A fresh set of the device's hardware resource pools for this allocator.
    void initResourcePools(TarnSorrelFamilyDevice* device);

    // Once until the next reset: the device is told that a command buffer of this allocator is active.
    void alertCommandBufferActivityStart();
    void reset() override;
    uint64_t allocatedSize() const override;

    TarnSorrelFamilyDevice* apiDevice() const;
    Tarn::CommandAllocatorImpl* _impl = nullptr;
    bool commandBufferActivity = false;

private:
    TarnSorrelFamilyCommandAllocator_klnnext() = default;
    ~TarnSorrelFamilyCommandAllocator_klnnext() override;
    bool makeRecord();
};

class TarnSorrelFamilyCommandBuffer_klnnext final : public GantryKiln4CommandBuffer {
public:
    static TarnSorrelFamilyCommandBuffer_klnnext* alloc() { return new TarnSorrelFamilyCommandBuffer_klnnext; }
    // Consumes the allocation's reference; nil when the Gantry base fails or no core record can be had.
    TarnSorrelFamilyCommandBuffer_klnnext* initWithDevice(TarnSorrelFamilyDevice* device);

    TarnSorrelFamilyDevice* apiDevice() const;
    TarnSorrelFamilyCommandAllocator_klnnext* allocator() const;

    bool beginCommandBufferWithAllocator(GantryKiln4CommandAllocator* allocator);
    bool beginCommandBufferWithAllocator_options(GantryKiln4CommandAllocator* allocator,
                                                 const KLN4CommandBufferOptions* options) override;
    void endCommandBuffer() override;
    void endCommandBufferInternal();
    void fillCommandBufferArgs_commandQueue(GantryCommandQueueCommandBufferArgs* args, GantryKilnCommandQueue* queue) override;
    // The kept mergeable render state is given up before the work goes to the kernel.
    void commit() override;

    // ---- encoders ----
    // The methods that make and drive encoders are defined with the encoders (render/, compute/).
    Ref<KLNRenderCommandEncoder> renderCommandEncoderWithDescriptor(const KLNRenderPassDescriptor* descriptor) override;
    Ref<TarnSorrelFamilyRenderContext_klnnext> renderCommandEncoderWithDescriptor_options(
        const KLNRenderPassDescriptor* descriptor, uint64_t options);
    void releaseMergeableRender();
    // Ends the pass of the kept mergeable render context when it is still open (its blocks stay kept):
    // no other record may be written into the kernel stream while that pass's record is open.
    void endMergeableRenderPass();
    bool holdsMergeableRender() const { return _mergeable_render || _mergeable_framebuffer; }
    // ---- render-pass merge ----
    // The kept mergeable render context (null when none is kept).
    Tarn::HAL300::RenderContextB* mergeableRender() const { return _mergeable_render.get(); }
    // The command buffer's work went into another command buffer's pass: its kernel command stream is
    // emptied (its data buffers stay, that pass's stream runs through them).
    void resetCommandBuffer();
    // ---- end of render-pass merge ----
    Ref<KLNComputeCommandEncoder> computeCommandEncoder() override;
    Ref<TarnSorrelFamilyComputeContext_klnnext> newComputeEncoder();
    void allocateInternalSparseMappingEncoder();
    TarnSorrelFamilyComputeContext_klnnext* internalSparseMappingEncoder() const;
    void commitEncoder();
    // Whether the internal encoder may open work now. Another encoder encoding on this command buffer keeps
    // its kick and its data-buffer positions to itself until it ends, so work written meanwhile would land
    // on its records: refused, and reported under `method`. (The other direction: an encoder that begins
    // first ends the internal encoder's pending work, `commitEncoder`.)
    bool internalEncoderMayOpenWork(const char* method) const;
    Ref<TarnSorrelFamilyMLContext> machineLearningCommandEncoder();
    Ref<TarnSorrelFamilyRenderContext_klnnext> sampledRenderCommandEncoderWithDescriptor(const KLNRenderPassDescriptor* d);
    Ref<TarnSorrelFamilyRenderContext_klnnext> sampledRenderCommandEncoderWithDescriptor_programInfoBuffer_capacity(
        const KLNRenderPassDescriptor* d, void* programInfoBuffer, uint64_t capacity);
    Ref<TarnSorrelFamilyComputeContext_klnnext> sampledComputeCommandEncoder();
    Ref<TarnSorrelFamilyComputeContext_klnnext> sampledComputeCommandEncoder_capacity(void* programInfoBuffer,
                                                                                     uint64_t capacity);

    // ---- timestamps and counter heaps ----
    void writeTimestampIntoHeap_atIndex(Tarn::TarnCounterStorage* heap, uint64_t index);
    void resolveCounterHeap_withRange_intoBuffer_atOffset_waitFence_updateFence(Tarn::TarnCounterStorage* heap,
                                                                                uint64_t location, uint64_t length,
                                                                                GantryKilnResource* buffer,
                                                                                uint64_t offset, KLNFence* waitFence,
                                                                                KLNFence* updateFence);
    // The buffer range form: the range's GPU address, no destination resource.
    void resolveCounterHeap_withRange_intoBuffer_waitFence_updateFence(Tarn::TarnCounterStorage* heap, uint64_t location,
                                                                       uint64_t length, uint64_t rangeAddress,
                                                                       KLNFence* waitFence, KLNFence* updateFence);

    // ---- the kernel command stream ----
    uint8_t* reserveKernelCommandBufferSpace(uint64_t n);
    void closeKernelCommands_kernelCommand(uint64_t size, uint8_t* record);
    void encodeSyncComputeWithBackFacingBarrierSrcMask_BackFacingBarrierDstMask_FrontFacingBarrierSrcMask_FrontFacingBarrierDstMask(
        uint32_t backSrc, uint32_t backDst, uint32_t frontSrc, uint32_t frontDst);

    // What the encoder context base reads of a command buffer.
    bool ownedByParallelEncoder() const { return false; }

    Tarn::CommandBuffer* _impl = nullptr;
    Tarn::Device* _device_impl = nullptr;
    const KLN4CommandBufferOptions* _options = nullptr;  // not retained

private:
    TarnSorrelFamilyCommandBuffer_klnnext();
    ~TarnSorrelFamilyCommandBuffer_klnnext() override;
    void resolveCounterHeap(Tarn::TarnCounterStorage* heap, uint64_t location, uint64_t length, uint64_t destAddress,
                            GantryKilnResource* destResource, KLNFence* waitFence, KLNFence* updateFence);
    // Reports the program-address sampling check of the sampled encoders.
    void checkSampling(const char* method, const char* message);

    // Closes the internal encoder's kick and destroys its core (the object stays).
    void destroyInternalSparseMappingEncoderCore();

    // A `TarnSorrelFamilyComputeContext_klnnext` (held by its protocol so that this folder needs no
    // more than its declaration).
    Ref<KLNComputeCommandEncoder> _internalSparseMappingEncoder;
    std::unique_ptr<Tarn::HAL300::RenderContextB, void (*)(Tarn::HAL300::RenderContextB*)> _mergeable_render{nullptr, nullptr};
    std::unique_ptr<Tarn::HAL300::Framebuffer, void (*)(Tarn::HAL300::Framebuffer*)> _mergeable_framebuffer{nullptr, nullptr};
    // The allocator reference taken for the kept mergeable state.
    Ref<GantryKiln4CommandAllocator> _mergeableAllocator;
};
