#include "programs/indirect_argument_layout.h"

#include <algorithm>

#include "device/tarna_device_template.h"

namespace Tarn {

bool IndirectArgumentLayoutGen2::isEightByteType(uint32_t t)
{
    switch (t) {
    case 58: case 59: case 60: case 78: case 79: case 80: case 115: case 116: case 117: case 118: case 139: case 140:
        return true;
    default:
        return false;
    }
}

IndirectArgumentLayoutGen2::IndirectArgumentLayoutGen2(const KLNStructType* structType)
{
    if (!structType) return;
    for (const KLNStructMember& m : structType->members()) {
        if (!isEightByteType(m.dataType) || m.offset > kOffsetMask - 8) continue;
        slots[m.argumentIndex] = (uint64_t{m.dataType & 0xFF} << 56) | m.offset;
        encodedLength = std::max(encodedLength, (m.offset + 8 + 7) / 8 * 8);
        alignment = 8;
    }
}

uint64_t IndirectArgumentLayoutGen2::constantOffsetAtIndex(uint32_t index) const
{
    const auto it = slots.find(index);
    return it == slots.end() ? 0 : it->second & kOffsetMask;
}

}  // namespace Tarn

Ref<TarnSorrelFamilyIndirectArgumentBufferLayout> TarnSorrelFamilyIndirectArgumentBufferLayout::initWithStructType(
    const KLNStructType* structType)
{
    auto layout = Ref<TarnSorrelFamilyIndirectArgumentBufferLayout>::adopt(new TarnSorrelFamilyIndirectArgumentBufferLayout);
    layout->_impl = std::make_unique<Tarn::HAL300::IndirectArgumentLayout>(structType);
    return layout;
}

Ref<TarnSorrelFamilyIndirectArgumentBufferLayout> TarnSorrelFamilyDevice::newIndirectArgumentBufferLayoutWithStructType(
    const KLNStructType* structType)
{
    return TarnSorrelFamilyIndirectArgumentBufferLayout::initWithStructType(structType);
}
