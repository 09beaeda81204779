// Depth-stencil states: the compact key of a depth-stencil descriptor, the two hardware words render
// encoders emit for it, and the API state object the device keeps one of per key.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/dockyard/control_stream_records.h"
#include "platform/kiln/depth_stencil.h"
#include "platform/system/record_fields.h"

class TarnSorrelFamilyDevice;
class TarnSorrelFamilyDepthStencilState;

namespace Tarn {

// The packed word of the key.
struct DepthStencilKeyLayout {
    static constexpr size_t kSize = 4;
#define TARN_DEPTH_STENCIL_KEY_FIELDS(F)     \
    F(frontCompare, 0, 0, 3)                 \
    F(frontStencilFailure, 0, 3, 3)          \
    F(frontDepthFailure, 0, 6, 3)            \
    F(frontDepthStencilPass, 0, 9, 3)        \
    F(frontEnabled, 0, 12, 1)                \
    F(backCompare, 0, 13, 3)                 \
    F(backStencilFailure, 0, 16, 3)          \
    F(backDepthFailure, 0, 19, 3)            \
    F(backDepthStencilPass, 0, 22, 3)        \
    F(backEnabled, 0, 25, 1)                 \
    F(depthCompare, 0, 26, 3)                \
    F(depthWriteEnabled, 0, 29, 1)
    SYS_RECORD_FIELDS(TARN_DEPTH_STENCIL_KEY_FIELDS)
#undef TARN_DEPTH_STENCIL_KEY_FIELDS
};

// Hardware word A: the PPP common control word low (its face-stencil-present and two-sided bits, set
// together as a two-bit enable), the PPP face control word high (depth writes off, the depth compare).
struct DepthStencilWordALayout {
    static constexpr size_t kSize = 8;
    using Common = DockyardPPPStateFrgCommonCtlLayout;
    using Face = DockyardPPPStateFrgFaceCtlLayout;
    static constexpr SysRecordField stencilEnabled{"stencilEnabled", Common::FaceStencilPres.byteOffset,
                                                   Common::FaceStencilPres.bitOffset, 2};
    static constexpr SysRecordField depthWriteDisabled = sysRenamedField("depthWriteDisabled", Face::Dwritedisable, 4);
    static constexpr SysRecordField depthCompare = sysRenamedField("depthCompare", Face::Dcmpmode, 4);
    static constexpr SysRecordField fields[] = {stencilEnabled, depthWriteDisabled, depthCompare};
    // No state: no stencil, the default face word in the high half.
    static constexpr uint64_t kDefault = uint64_t{kDockyardPPPDefaultFaceCtl} << (depthCompare.firstBit() - Face::Dcmpmode.firstBit());
};
static_assert(DepthStencilWordALayout::stencilEnabled.firstBit() == 18 &&
              DockyardPPPStateFrgCommonCtlLayout::TwoSided.firstBit() == 19 &&
              DepthStencilWordALayout::depthWriteDisabled.firstBit() == 53 && DepthStencilWordALayout::depthCompare.firstBit() == 56 &&
              DepthStencilWordALayout::kDefault == 0x0720000000000000ull);

// Hardware word B: the PPP face stencil words, the front face's low, the back face's high.
struct DepthStencilWordBLayout {
    static constexpr size_t kSize = 8;
    using Stencil = DockyardPPPStateFrgFaceStencilLayout;
#define TARN_DEPTH_STENCIL_FACE_FIELDS(face, shift)                                                                       \
    static constexpr SysRecordField face##WriteMask = sysRenamedField(#face "WriteMask", Stencil::Swmask, shift);         \
    static constexpr SysRecordField face##ReadMask = sysRenamedField(#face "ReadMask", Stencil::Scmpmask, shift);         \
    static constexpr SysRecordField face##DepthStencilPass = sysRenamedField(#face "DepthStencilPass", Stencil::Sop3, shift); \
    static constexpr SysRecordField face##DepthFailure = sysRenamedField(#face "DepthFailure", Stencil::Sop2, shift);     \
    static constexpr SysRecordField face##StencilFailure = sysRenamedField(#face "StencilFailure", Stencil::Sop1, shift); \
    static constexpr SysRecordField face##Compare = sysRenamedField(#face "Compare", Stencil::Scmpmode, shift);
    TARN_DEPTH_STENCIL_FACE_FIELDS(front, 0)
    TARN_DEPTH_STENCIL_FACE_FIELDS(back, 4)
#undef TARN_DEPTH_STENCIL_FACE_FIELDS
    static constexpr SysRecordField fields[] = {frontWriteMask, frontReadMask, frontDepthStencilPass, frontDepthFailure,
                                                frontStencilFailure, frontCompare, backWriteMask, backReadMask,
                                                backDepthStencilPass, backDepthFailure, backStencilFailure, backCompare};
    // Both faces of no state: the default stencil word each.
    static constexpr uint64_t kDefault =
        uint64_t{kDockyardPPPDefaultFaceStencil} << backWriteMask.firstBit() | kDockyardPPPDefaultFaceStencil;
};
static_assert(DepthStencilWordBLayout::frontDepthStencilPass.firstBit() == 16 && DepthStencilWordBLayout::frontCompare.firstBit() == 25 &&
              DepthStencilWordBLayout::backWriteMask.firstBit() == 32 && DepthStencilWordBLayout::backCompare.firstBit() == 57 &&
              DepthStencilWordBLayout::kDefault == 0x0E0000000E000000ull);
static_assert(sysRecordFieldsValid(DepthStencilWordBLayout::fields, DepthStencilWordBLayout::kSize));

struct DepthStencilStateDescriptorGen2 {
    static constexpr uint16_t kReadsDepth = 1, kWritesDepth = 2, kReadsStencil = 4, kWritesStencil = 8;

    uint32_t packed = 0;
    uint8_t frontReadMask = 0, frontWriteMask = 0, backReadMask = 0, backWriteMask = 0;
    std::string label;
    uint16_t usage = 0;  // not part of the ordering

    explicit DepthStencilStateDescriptorGen2(const KLNDepthStencilDescriptor& descriptor);
    // The word and the four masks as one value (word in the low 32 bits, then the masks in order).
    uint64_t keyValue() const;
    uint32_t field(const SysRecordField& f) const;
    // The two hardware words.
    uint64_t wordA() const;
    uint64_t wordB() const;

    friend bool operator<(const DepthStencilStateDescriptorGen2& a, const DepthStencilStateDescriptorGen2& b);
};

// The identifier of a depth-stencil state: hardware word B with four places taken by bits of word A
// (stencil enable bits 19 and 18 at 28 and 29, the depth-write-disabled bit at 30, the depth compare at
// 60-62), so that states with equal hardware words have equal identifiers.
struct DepthStencilIdentifierLayout {
    static constexpr size_t kSize = 8;
#define TARN_DEPTH_STENCIL_IDENTIFIER_FIELDS(F) \
    F(stencilEnabledHigh, 3, 4, 1)              \
    F(stencilEnabledLow, 3, 5, 1)               \
    F(depthWriteDisabled, 3, 6, 1)              \
    F(depthCompare, 7, 4, 3)
    SYS_RECORD_FIELDS(TARN_DEPTH_STENCIL_IDENTIFIER_FIELDS)
#undef TARN_DEPTH_STENCIL_IDENTIFIER_FIELDS
};
// The identifier of hardware words A and B.
uint64_t depthStencilIdentifier(uint64_t wordA, uint64_t wordB);

// The core of a depth-stencil state: its defaults until the device fills it from a descriptor (the
// state word, masks and mask byte of an unfilled record; both faces comparing always in word B).
struct DepthStencilStateGen2 {
    uint32_t stateWord = 0x1C00E007;
    uint16_t masks = 0xFFFF;
    uint8_t maskByte = 0xFF;
    uint64_t keyValue = 0;
    std::string label;
    uint16_t usage = 0;
    uint64_t wordA = 0;                      // W0 | W1 << 32
    uint64_t wordB = DepthStencilWordBLayout::kDefault;  // W2 | W3 << 32
};

// The device's states, one per key, kept (one reference each) for the device's life.
struct DepthStencilStateCache {
    std::map<DepthStencilStateDescriptorGen2, Ref<TarnSorrelFamilyDepthStencilState>> states;
};

}  // namespace Tarn

class TarnSorrelFamilyDepthStencilState final : public _KLNDepthStencilState {
public:
    static TarnSorrelFamilyDepthStencilState* alloc() { return new TarnSorrelFamilyDepthStencilState; }

    bool readsDepth() const { return _impl.usage & Tarn::DepthStencilStateDescriptorGen2::kReadsDepth; }
    bool writesDepth() const { return _impl.usage & Tarn::DepthStencilStateDescriptorGen2::kWritesDepth; }
    bool readsStencil() const { return _impl.usage & Tarn::DepthStencilStateDescriptorGen2::kReadsStencil; }
    bool writesStencil() const { return _impl.usage & Tarn::DepthStencilStateDescriptorGen2::kWritesStencil; }
    uint64_t uniqueIdentifier() const { return Tarn::depthStencilIdentifier(_impl.wordA, _impl.wordB); }
    uint64_t gpuResourceID() const { return uniqueIdentifier(); }
    const Tarn::DepthStencilStateGen2& impl() const { return _impl; }

private:
    friend class TarnSorrelFamilyDevice;
    TarnSorrelFamilyDepthStencilState() = default;
    ~TarnSorrelFamilyDepthStencilState() override = default;

    Tarn::DepthStencilStateGen2 _impl;
};
