#include "indirect/tarna_argument_table.h"

#include <cstdlib>
#include <cstring>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/kiln/failure.h"
#include "texture/texture_device_binding.h"
#include "texture/texture_gen4.h"

namespace Tarn {

namespace {

// Word 8 of a texture slot's information block: the two format flags of the texture.
struct TextureInfoFlagsLayout {
    static constexpr size_t kSize = 4;
#define TARN_TEXTURE_INFO_FLAGS_FIELDS(F) F(floatFormatClass, 3, 6, 1) F(alphaSwizzleOne, 3, 7, 1)
    SYS_RECORD_FIELDS(TARN_TEXTURE_INFO_FLAGS_FIELDS)
#undef TARN_TEXTURE_INFO_FLAGS_FIELDS
};

}  // namespace

std::array<uint32_t, kArgumentTableInfoWords> argumentTableTextureInfo(const uint64_t d[4], uint64_t identifier)
{
    auto field = [&](TPUField f) { return tpuStateGet(d, f); };
    const bool hasBase = field(kTPULevelRange) != 0;
    const uint32_t s = hasBase ? uint32_t(field(kTPUFirstLevel)) : 0;
    const uint32_t k = uint32_t(field(kTPUMemoryOrder));
    const bool layered = k == 1 || k == 2;
    const uint32_t depthField = uint32_t(field(kTPUStrideOrExtent)) + 1;
    const bool kindAndOrder3 = field(kTPUKind) == 3 && field(kTPUMemoryOrder) == 0;
    const uint32_t layers = kindAndOrder3 ? uint32_t(field(kTPULinearSliceCountMinus1)) + 1 : layered ? depthField : 1;
    // The size of the base level: the full size shifted by the base level, at least 1.
    auto level = [&](uint32_t full) { return std::max<uint32_t>(full >> s, 1); };
    const uint32_t format = uint32_t(field(kTPUFormatClass));
    std::array<uint32_t, kArgumentTableInfoWords> w{};
    w[3] = layers - 1;
    w[4] = level(uint32_t(field(kTPUWidthMinus1)) + 1);
    w[5] = level(uint32_t(field(kTPUHeightMinus1)) + 1);
    w[6] = layered ? level(depthField) : 1;
    w[7] = layers;
    SysRecord<TextureInfoFlagsLayout> flags;
    flags.set(TextureInfoFlagsLayout::floatFormatClass,
              field(kTPUComponentType) == 4 && (format == 9 || format == 35 || format == 50));
    flags.set(TextureInfoFlagsLayout::alphaSwizzleOne, field(kTPUSwizzleA) == 4);
    std::memcpy(&w[8], flags.bytes, sizeof w[8]);
    w[9] = hasBase ? uint32_t(field(kTPULastLevel)) - uint32_t(field(kTPUFirstLevel)) + 1 : 1;
    const uint64_t kind = field(kTPUKind);
    w[10] = (kind == 4 || kind == 8) ? 2u << field(kTPUSampleCode) : 1;
    w[11] = s;
    w[12] = static_cast<uint32_t>(identifier);
    return w;
}

namespace HAL300 {

void ConfigurableLayoutUserArgumentTable::noteChange()
{
    if (changeFlag.load(std::memory_order_relaxed) != 1) return;
    uint64_t seen = changeCount.load(std::memory_order_relaxed);
    while (seen != kArgumentTableChangeCountSaturated &&
           !changeCount.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) {
    }
    changeFlag.store(0, std::memory_order_relaxed);
}

void ConfigurableLayoutUserArgumentTable::setBit(uint64_t mask[2], uint32_t i, bool on)
{
    if (i >= 128) return;
    const uint64_t bit = uint64_t{1} << (i % 64);
    if (on) mask[i / 64] |= bit;
    else mask[i / 64] &= ~bit;
}

}  // namespace HAL300
}  // namespace Tarn

namespace {
constexpr const char* kInit = "-[TarnSorrelFamilyArgumentTable_klnnext initWithDescriptor:device:]";
constexpr const char* kSetAddress = "-[TarnSorrelFamilyArgumentTable_klnnext setAddress:atIndex:]";
constexpr const char* kSetAddressStride = "-[TarnSorrelFamilyArgumentTable_klnnext setAddress:attributeStride:atIndex:]";
constexpr const char* kSetResource = "-[TarnSorrelFamilyArgumentTable_klnnext setResource:atBufferIndex:]";
constexpr const char* kSetTexture = "-[TarnSorrelFamilyArgumentTable_klnnext setTexture:atIndex:]";
constexpr const char* kSetSampler = "-[TarnSorrelFamilyArgumentTable_klnnext setSamplerState:atIndex:]";
}  // namespace

TarnSorrelFamilyArgumentTable_klnnext* TarnSorrelFamilyArgumentTable_klnnext::initWithDescriptor_device(
    const KLN4ArgumentTableDescriptor& descriptor, TarnSorrelFamilyDevice* device)
{
    if (!device || !device->_impl || !_KLN4ArgumentTable::initWithDescriptor_device(descriptor, device)) {
        release();
        return nullptr;
    }
    // The header keeps each count in 8 bits: larger counts would read back smaller and make set-up and
    // the setters walk past the block, so they are refused.
    if (descriptor.maxBufferBindCount > Tarn::kArgumentTableMaxBindCount ||
        descriptor.maxSamplerStateBindCount > Tarn::kArgumentTableMaxBindCount ||
        descriptor.maxTextureBindCount > Tarn::kArgumentTableMaxBindCount) {
        KLNReportFailure(kInit, __LINE__, "bind counts %llu, %llu, %llu exceed %u buffers, %u textures, %u samplers",
                         (unsigned long long)descriptor.maxBufferBindCount,
                         (unsigned long long)descriptor.maxTextureBindCount,
                         (unsigned long long)descriptor.maxSamplerStateBindCount, Tarn::kArgumentTableMaxBindCount,
                         Tarn::kArgumentTableMaxBindCount, Tarn::kArgumentTableMaxBindCount);
        release();
        return nullptr;
    }
    _device = device;
    auto t = std::make_unique<Tarn::HAL300::ConfigurableLayoutUserArgumentTable>();
    t->bufferCount = static_cast<uint8_t>(descriptor.maxBufferBindCount);
    t->textureCount = static_cast<uint8_t>(descriptor.maxTextureBindCount);
    t->samplerCount = static_cast<uint8_t>(descriptor.maxSamplerStateBindCount);
    t->hasAttributeStrides = descriptor.supportAttributeStrides ? 1 : 0;
    t->bufferOffset = 0;
    t->textureOffset = Tarn::kArgumentTableBufferSlot * t->bufferCount;
    t->samplerOffset = t->textureOffset + Tarn::kArgumentTableTextureSlot * t->textureCount;
    t->sectionsEnd = t->samplerOffset + Tarn::kArgumentTableSamplerSlot * t->samplerCount;
    t->strideOffset = t->sectionsEnd;
    if (const uint32_t size = t->blockSize()) {
        // Always zero-filled, so that a binding never set reads as 0 rather than stale memory.
        t->block = static_cast<uint8_t*>(std::calloc(1, size));
        if (!t->block) {
            release();
            return nullptr;
        }
    }
    _impl = std::move(t);
    if (descriptor.initializeBindings) {
        for (uint32_t i = 0; i < _impl->textureCount; ++i) setEmptyTexture(i);
        for (uint32_t i = 0; i < _impl->samplerCount; ++i) std::memset(_impl->samplerSlot(i) + 8, 0, 8);
    }
    return this;
}

bool TarnSorrelFamilyArgumentTable_klnnext::checkIndex(const char* method, uint64_t index, uint32_t count) const
{
    if (index < count) return true;
    KLNReportFailure(method, __LINE__, "index %llu is not below the table's %u bindings", (unsigned long long)index, count);
    return false;
}

bool TarnSorrelFamilyArgumentTable_klnnext::setAddress_atIndex(uint64_t address, uint64_t index)
{
    if (!checkIndex(kSetAddress, index, _impl->bufferCount)) return false;
    std::memcpy(_impl->bufferSlot(uint32_t(index)), &address, 8);
    _impl->noteChange();
    return true;
}

bool TarnSorrelFamilyArgumentTable_klnnext::setAddress_attributeStride_atIndex(uint64_t address, uint32_t stride,
                                                                              uint64_t index)
{
    if (!_impl->hasAttributeStrides) {
        KLNReportFailure(kSetAddressStride, __LINE__, "the table was made without attribute strides");
        return false;
    }
    if (!checkIndex(kSetAddressStride, index, _impl->bufferCount)) return false;
    std::memcpy(_impl->bufferSlot(uint32_t(index)), &address, 8);
    std::memcpy(_impl->strideSlot(uint32_t(index)), &stride, 4);
    _impl->noteChange();
    return true;
}

bool TarnSorrelFamilyArgumentTable_klnnext::setResource_atBufferIndex(uint64_t resourceID, uint64_t index)
{
    if (!checkIndex(kSetResource, index, _impl->bufferCount)) return false;
    std::memcpy(_impl->bufferSlot(uint32_t(index)), &resourceID, 8);
    _impl->noteChange();
    return true;
}

void TarnSorrelFamilyArgumentTable_klnnext::setEmptyTexture(uint32_t index)
{
    Tarn::writeEmptyTextureEntry(_impl->textureSlot(index), _device->_impl->textureBinding().nullTexture());
    for (uint64_t* mask : {_impl->textureBound, _impl->textureFlag, _impl->textureSet})
        Tarn::HAL300::ConfigurableLayoutUserArgumentTable::setBit(mask, index, false);
}

bool TarnSorrelFamilyArgumentTable_klnnext::setTexture_atIndex(uint64_t resourceID, uint64_t index)
{
    if (!checkIndex(kSetTexture, index, _impl->textureCount)) return false;
    // The texture masks hold the first 128 indices only: a texture beyond them could not be marked bound.
    if (index >= Tarn::kArgumentTableMaskedTextures) {
        KLNReportFailure(kSetTexture, __LINE__, "texture index %llu is beyond the %u the table's masks hold",
                         (unsigned long long)index, Tarn::kArgumentTableMaskedTextures);
        return false;
    }
    const uint32_t i = uint32_t(index);
    uint64_t first[4], second[4];
    bool found = false;
    if (resourceID != 0 && resourceID <= UINT32_MAX)
        found = _device->_impl->textureBinding().slots().readSlot(uint32_t(resourceID), first, second, nullptr);
    if (resourceID != 0 && !found)
        KLNReportFailure(kSetTexture, __LINE__, "texture %llu has no descriptor in the device's pool",
                         (unsigned long long)resourceID);
    if (!found) {
        setEmptyTexture(i);
        _impl->noteChange();
        return resourceID == 0;
    }
    uint8_t* slot = _impl->textureSlot(i);
    const auto info = Tarn::argumentTableTextureInfo(first, resourceID);
    std::memcpy(slot, info.data(), sizeof info);
    std::memcpy(slot + 56, &resourceID, 8);
    std::memcpy(slot + 64, first, 32);
    std::memcpy(slot + 96, second, 32);
    using Table = Tarn::HAL300::ConfigurableLayoutUserArgumentTable;
    Table::setBit(_impl->textureBound, i, true);
    Table::setBit(_impl->textureSet, i, true);
    Table::setBit(_impl->textureFlag, i, (first[0] >> 61) & 1);
    _impl->noteChange();
    return true;
}

bool TarnSorrelFamilyArgumentTable_klnnext::setSamplerState_atIndex(uint64_t resourceID, uint64_t index)
{
    if (!checkIndex(kSetSampler, index, _impl->samplerCount)) return false;
    uint64_t word = 0;
    bool found = resourceID == 0;
    if (resourceID != 0 && resourceID <= UINT32_MAX) {
        if (Tarn::MempoolCore* pool = _device->_impl->_samplerPool.get()) {
            SysUnfairLockGuard g(pool->lock());
            if (const uint8_t* entry = pool->slotAddressLocked(0, uint32_t(resourceID))) {
                std::memcpy(&word, entry, 8);
                found = true;
            }
        }
    }
    if (!found)
        KLNReportFailure(kSetSampler, __LINE__, "sampler %llu has no entry in the device's pool",
                         (unsigned long long)resourceID);
    uint8_t* slot = _impl->samplerSlot(uint32_t(index));
    const uint64_t id = found ? resourceID : 0;
    std::memcpy(slot, &id, 8);
    std::memcpy(slot + 8, &word, 8);
    _impl->noteChange();
    return found;
}

uint64_t TarnSorrelFamilyArgumentTable_klnnext::getBufferBindings_bindingCount(uint64_t* destination, uint64_t count) const
{
    const uint64_t n = std::min<uint64_t>(count, _impl->bufferCount);
    if (n && destination) std::memcpy(destination, _impl->bufferSlot(0), n * 8);
    return destination ? n : 0;
}

uint64_t TarnSorrelFamilyArgumentTable_klnnext::getTextureBindings_bindingCount(uint64_t* destination, uint64_t count) const
{
    const uint64_t n = destination ? std::min<uint64_t>(count, _impl->textureCount) : 0;
    for (uint64_t i = 0; i < n; ++i) std::memcpy(destination + i, _impl->textureSlot(uint32_t(i)) + 56, 8);
    return n;
}
