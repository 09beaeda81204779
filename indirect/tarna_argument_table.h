// Argument tables of the newer API generation: a CPU-side block with one section of buffer slots, one
// of texture slots (the texture's two hardware descriptors copied from the device's texture-descriptor
// pool and a small information block derived from them) and one of sampler slots, read by the newer
// generation's encoders when they dispatch or draw.
//
// Ownership: the API object owns its core table; the framework base keeps the device alive (the
// `_device` pointer is not a second reference). An encoder that keeps a table's core retains the
// table. Setters are used from one thread at a time; only the change count is atomic.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/kiln/argument_table.h"

class TarnSorrelFamilyDevice;

namespace Tarn {

inline constexpr uint32_t kArgumentTableBufferSlot = 8;
inline constexpr uint32_t kArgumentTableTextureSlot = 128;
inline constexpr uint32_t kArgumentTableSamplerSlot = 32;
inline constexpr uint32_t kArgumentTableInfoWords = 14;
inline constexpr uint64_t kArgumentTableChangeCountSaturated = ~uint64_t{0};
// The largest bind counts a table takes (counts live in 8 bits), and the texture indices its 128-bit
// texture masks hold.
inline constexpr uint32_t kArgumentTableMaxBindCount = 255;
inline constexpr uint32_t kArgumentTableMaskedTextures = 128;

// The information block of a texture slot (bytes 0-55) from the first hardware descriptor's words.
std::array<uint32_t, kArgumentTableInfoWords> argumentTableTextureInfo(const uint64_t descriptor[4], uint64_t identifier);

namespace HAL300 {

class ConfigurableLayoutUserArgumentTable {
public:
    ConfigurableLayoutUserArgumentTable() = default;
    ~ConfigurableLayoutUserArgumentTable() { std::free(block); }
    ConfigurableLayoutUserArgumentTable(const ConfigurableLayoutUserArgumentTable&) = delete;
    ConfigurableLayoutUserArgumentTable& operator=(const ConfigurableLayoutUserArgumentTable&) = delete;

    uint8_t bufferCount = 0;
    uint8_t textureCount = 0;
    uint8_t samplerCount = 0;
    uint8_t hasAttributeStrides = 0;
    uint32_t bufferOffset = 0;
    uint32_t textureOffset = 0;
    uint32_t samplerOffset = 0;
    uint32_t sectionsEnd = 0;
    uint32_t strideOffset = 0;
    uint8_t* block = nullptr;  // null when the block size is 0
    uint64_t textureBound[2] = {};
    uint64_t textureFlag[2] = {};
    uint64_t textureSet[2] = {};
    std::atomic<uint64_t> changeCount{0};
    std::atomic<uint8_t> changeFlag{0};

    uint32_t blockSize() const { return sectionsEnd + (hasAttributeStrides ? 4u * bufferCount : 0u); }
    uint8_t* bufferSlot(uint32_t i) const { return block + bufferOffset + kArgumentTableBufferSlot * i; }
    uint8_t* textureSlot(uint32_t i) const { return block + textureOffset + kArgumentTableTextureSlot * i; }
    uint8_t* samplerSlot(uint32_t i) const { return block + samplerOffset + kArgumentTableSamplerSlot * i; }
    uint8_t* strideSlot(uint32_t i) const { return block + strideOffset + 4 * i; }
    // The change rule every setter ends with.
    void noteChange();
    // Sets or clears texture bit i in a 128-bit mask (indices of 128 and above have no bit).
    static void setBit(uint64_t mask[2], uint32_t i, bool on);
};

}  // namespace HAL300
}  // namespace Tarn

class TarnSorrelFamilyArgumentTable_klnnext final : public _KLN4ArgumentTable {
public:
    static TarnSorrelFamilyArgumentTable_klnnext* alloc() { return new TarnSorrelFamilyArgumentTable_klnnext; }

    // Consumes the allocation's reference: nullptr (the object released) when the framework's
    // initialiser fails, a count exceeds what the table holds (reported) or the block cannot be allocated.
    TarnSorrelFamilyArgumentTable_klnnext* initWithDescriptor_device(const KLN4ArgumentTableDescriptor& descriptor,
                                                                     TarnSorrelFamilyDevice* device);

    // Setters: an index outside the table's counts (or a stride on a table without strides) is
    // reported and changes nothing (false).
    bool setAddress_atIndex(uint64_t address, uint64_t index);
    bool setAddress_attributeStride_atIndex(uint64_t address, uint32_t stride, uint64_t index);
    bool setResource_atBufferIndex(uint64_t resourceID, uint64_t index);
    // A texture's resource identifier is its slot in the device's texture-descriptor pool; 0 empties
    // the slot, an identifier without a pool entry is reported and empties it as well.
    bool setTexture_atIndex(uint64_t resourceID, uint64_t index);
    bool setSamplerState_atIndex(uint64_t resourceID, uint64_t index);
    // Copies at most the table's counts of bindings; returns how many were copied.
    uint64_t getBufferBindings_bindingCount(uint64_t* destination, uint64_t count) const;
    uint64_t getTextureBindings_bindingCount(uint64_t* destination, uint64_t count) const;

    uint64_t bufferBindingCount() const { return _impl->bufferCount; }
    uint64_t textureBindingCount() const { return _impl->textureCount; }
    uint64_t samplerBindingCount() const { return _impl->samplerCount; }
    // The framework's binding arrays: none in this table.
    const void* bufferBindings() const { return nullptr; }
    const void* textureBindings() const { return nullptr; }
    const void* samplerBindings() const { return nullptr; }
    TarnSorrelFamilyDevice* device() const { return _device; }

    std::unique_ptr<Tarn::HAL300::ConfigurableLayoutUserArgumentTable> _impl;
    TarnSorrelFamilyDevice* _device = nullptr;

private:
    TarnSorrelFamilyArgumentTable_klnnext() = default;
    ~TarnSorrelFamilyArgumentTable_klnnext() override = default;

    void setEmptyTexture(uint32_t index);
    bool checkIndex(const char* method, uint64_t index, uint32_t count) const;
};
