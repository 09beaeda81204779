// What the texture core needs of its device, as plain values and two small interfaces, so the layout arithmetic
// and descriptors can be built and tested without a device. The device fills one of these and hands it to every
// texture it creates.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/system/dispatch.h"
#include "texture/texture_types.h"

namespace Tarn {

namespace HAL300 {
class TextureFormatTable;
}

class TextureDescriptorPool;

// A range of descriptor slots. A range made with a requested (non-zero) index is fixed and never returned.
struct TextureSlotRange {
    uint32_t index = 0;
    uint32_t count = 0;
    TextureDescriptorPool* pool = nullptr;
    bool fixed = false;
};

// The device's texture-descriptor slot table: per slot a 32-byte read state, a 32-byte write state and an 8-byte
// word. Implementations lock internally; every call may come from any thread.
class TextureDescriptorPool {
public:
    virtual ~TextureDescriptorPool() = default;
    // `count` consecutive slots at `requestedIndex` (fixed) or, for 0, from the free list. Slot 0 is never handed out.
    virtual TextureSlotRange allocate(uint32_t count, uint32_t requestedIndex) = 0;
    // Returns a range that is not fixed.
    virtual void release(const TextureSlotRange& range) = 0;
    virtual void publish(uint32_t index, const uint64_t readState[4], const uint64_t writeState[4], uint64_t word) = 0;
};

// The values the pixel-backend state encoder receives to build a texture's write state.
struct PBEWriteStateInputs {
    uint32_t writeType = 1;
    uint32_t formatClass = 0;
    uint32_t componentType = 0;
    uint32_t rotation = 0;
    uint32_t swizzle = 0; // remapped to the format
    TarnHardwareTextureLayout layout;
    uint32_t writeAccessPattern = 0;
    uint32_t gamma = 0;
    uint32_t colorSpaceConversion = 0;
    uint32_t chromaLocation = 0;
    uint32_t yuvType = 0;
    uint64_t plane0Address = 0;
    uint64_t plane1Address = 0;
    uint64_t metadataAddress = 0;
    uint64_t plane0Stride = 0;
    uint64_t plane1Stride = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depth = 0;
    uint32_t constant0 = 0;
    uint32_t constant1 = 1;
    uint32_t baseLevel = 0;
    uint32_t mipmapLevelCount = 0;
    uint32_t zero0 = 0;
    uint32_t sliceCount = 0;
    uint64_t layerSize = 0;
    uint32_t one = 1;
    uint32_t zero1 = 0;
    uint32_t sparsePageSize = 0;
    uint64_t pixelFormat = 0;
    uint32_t zero2 = 0;
};

using PBEWriteStateEncoder = void (*)(const PBEWriteStateInputs& inputs, uint64_t out[4]);

struct TextureDeviceContext {
    const HAL300::TextureFormatTable* formatTable = nullptr; // null: the shared table
    TextureDescriptorPool* descriptorPool = nullptr;         // null: textures get no slots
    PBEWriteStateEncoder encodeWriteState = nullptr;          // null: write states stay zero
    bool disableCompressedWrites = false;                     // options word bit 25
    uint64_t residencyMapWriteState[4] = {};                  // constant write state of residency maps
    uint64_t vmPageSize = 16384;
    bool textureInfoTracing = false;                          // traced even while the global page is off
    Ref<SysDispatchQueue> deviceQueue;                        // the device's partial-macroblock queue

    // The serial queue on which the compressed region routines merge partial macroblocks: the device's,
    // or for a context without a device a queue of its own, made on first use. Never null.
    SysDispatchQueue* partialMacroblockAccessQueue() const;

private:
    mutable std::once_flag _ownQueueOnce;
    mutable Ref<SysDispatchQueue> _ownQueue;
};

} // namespace Tarn
