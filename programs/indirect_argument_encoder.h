// Argument encoders over an argument-buffer layout: what the device's newArgumentEncoderWithLayout: makes.
//
// Ownership: an encoder retains its layout and its device.
#pragma once

#include <cstdint>

#include "platform/kiln/object.h"
#include "programs/indirect_argument_layout.h"

class TarnSorrelFamilyDevice;

class TarnSorrelFamilyIndirectArgumentEncoder final : public KLNObject {
public:
    // Set in the second telemetry usage word by every encoder made.
    static constexpr uint64_t kArgumentEncoderUsageBit = 0x200000;

    static TarnSorrelFamilyIndirectArgumentEncoder* alloc() { return new TarnSorrelFamilyIndirectArgumentEncoder; }

    // Consumes the allocation's reference; null (the object released) without a layout that still holds
    // its core layout, or without a device.
    TarnSorrelFamilyIndirectArgumentEncoder* initWithLayout_device(TarnSorrelFamilyIndirectArgumentBufferLayout* layout,
                                                                   TarnSorrelFamilyDevice* device);

    TarnSorrelFamilyIndirectArgumentBufferLayout* layout() const { return _layout.get(); }
    TarnSorrelFamilyDevice* device() const { return _device.get(); }
    // The byte length and alignment of an argument buffer the encoder writes.
    uint64_t encodedLength() const { return _layout->encodedLength(); }
    uint64_t alignment() const { return _layout->alignment(); }

private:
    TarnSorrelFamilyIndirectArgumentEncoder() = default;
    ~TarnSorrelFamilyIndirectArgumentEncoder() override;

    Ref<TarnSorrelFamilyIndirectArgumentBufferLayout> _layout;
    Ref<TarnSorrelFamilyDevice> _device;
};
