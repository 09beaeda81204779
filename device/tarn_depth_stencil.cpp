/*
 * Reduces a depth-stencil descriptor to a compact key, derives from it the usage flags and the two
 * hardware words, and keeps one state object per key and label on the device. The words are
 * computed from the packed key and masks alone, so descriptors with equal key values yield equal
 * words whatever their labels. The device looks a key up under its lock and builds and fills a
 * state only on a miss. The state's identifier is later merged from the two stored words.
 */
#include "device/tarn_depth_stencil.h"

#include <algorithm>
#include <cstring>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"

namespace Tarn {

namespace {

using K = DepthStencilKeyLayout;
using B = DepthStencilWordBLayout;

// Clears the field before setting it and masks the value, so an oversized value cannot spill into
// its neighbours. Compare value 7 in the key's three-bit field at bit 13 sets 0xE000.
uint64_t put(uint64_t word, const SysRecordField& f, uint64_t value)
{
    return (word & ~(f.maxValue() << f.firstBit())) | ((value & f.maxValue()) << f.firstBit());
}

// A face changes the stencil only if some of the low eight mask bits are set and at least one of
// the three outcomes does something other than keep. A mask of 0x100 therefore counts as zero.
bool writesStencil(const KLNStencilDescriptor& s)
{
    const bool allKeep = s.stencilFailureOperation == KLNStencilOperationKeep &&
                         s.depthFailureOperation == KLNStencilOperationKeep &&
                         s.depthStencilPassOperation == KLNStencilOperationKeep;
    return (s.writeMask & 0xFF) != 0 && !allKeep;
}

// Never and Always have a fixed outcome, so only the other functions depend on the stored value.
bool comparesSomething(uint64_t f) { return (f & 7) != KLNCompareFunctionNever && (f & 7) != KLNCompareFunctionAlways; }

}  // namespace

DepthStencilStateDescriptorGen2::DepthStencilStateDescriptorGen2(const KLNDepthStencilDescriptor& d)
{
    const KLNStencilDescriptor& f = d.frontFaceStencil;
    const KLNStencilDescriptor& b = d.backFaceStencil;
    const bool frontWrites = writesStencil(f), backWrites = writesStencil(b);
    // A face is off only when it can neither reject a fragment nor change the stencil. Never
    // without writes stays enabled, because it still rejects.
    const bool frontEnabled = !((f.stencilCompareFunction & 7) == KLNCompareFunctionAlways && !frontWrites);
    const bool backEnabled = !((b.stencilCompareFunction & 7) == KLNCompareFunctionAlways && !backWrites);
    uint64_t w = 0;
    w = put(w, K::frontCompare, f.stencilCompareFunction);
    w = put(w, K::frontStencilFailure, f.stencilFailureOperation);
    w = put(w, K::frontDepthFailure, f.depthFailureOperation);
    w = put(w, K::frontDepthStencilPass, f.depthStencilPassOperation);
    w = put(w, K::frontEnabled, frontEnabled);
    w = put(w, K::backCompare, b.stencilCompareFunction);
    w = put(w, K::backStencilFailure, b.stencilFailureOperation);
    w = put(w, K::backDepthFailure, b.depthFailureOperation);
    w = put(w, K::backDepthStencilPass, b.depthStencilPassOperation);
    w = put(w, K::backEnabled, backEnabled);
    w = put(w, K::depthCompare, d.depthCompareFunction);
    w = put(w, K::depthWriteEnabled, d.isDepthWriteEnabled());
    // The highest key field is bit 29, so narrowing to 32 bits loses nothing.
    packed = uint32_t(w);
    frontReadMask = uint8_t(f.readMask);
    frontWriteMask = uint8_t(f.writeMask);
    backReadMask = uint8_t(b.readMask);
    backWriteMask = uint8_t(b.writeMask);
    label = d.label;

    const bool depthWrites = d.isDepthWriteEnabled();
    // A depth write counts as a read too, even when the compare is Always.
    if (comparesSomething(d.depthCompareFunction) || depthWrites) usage |= kReadsDepth;
    if (depthWrites) usage |= kWritesDepth;
    if (frontWrites || backWrites) usage |= kWritesStencil;
    // Stencil writes also imply reads. Otherwise a compare reads only through a nonzero mask. The
    // front test can omit its enabled flag, since any compare other than Always already enables
    // the face.
    if (frontWrites || backWrites || (comparesSomething(f.stencilCompareFunction) && frontReadMask) ||
        (backEnabled && comparesSomething(b.stencilCompareFunction) && backReadMask))
        usage |= kReadsStencil;
}

uint64_t DepthStencilStateDescriptorGen2::keyValue() const
{
    // Each part is widened before its shift, since shifting a 32-bit value by 32 or more is
    // undefined. A packed word of 7 with only a front read mask of 0xFF gives 0x000000FF00000007.
    return uint64_t{packed} | uint64_t{frontReadMask} << 32 | uint64_t{frontWriteMask} << 40 |
           uint64_t{backReadMask} << 48 | uint64_t{backWriteMask} << 56;
}

// Takes fields of the key layout only. The hardware word layouts use the same field type, so
// passing one of theirs would compile and read unrelated bits.
uint32_t DepthStencilStateDescriptorGen2::field(const SysRecordField& f) const
{
    return uint32_t((uint64_t{packed} >> f.firstBit()) & f.maxValue());
}

uint64_t DepthStencilStateDescriptorGen2::wordA() const
{
    using A = DepthStencilWordALayout;
    uint64_t w = 0;
    // One enabled face turns on both bits; wordB then makes the other face harmless.
    if (field(K::frontEnabled) || field(K::backEnabled)) w = put(w, A::stencilEnabled, 3);
    if (!field(K::depthWriteEnabled)) w = put(w, A::depthWriteDisabled, 1);
    // With no stencil, depth writes off and compare Always, the result is 1 at bit 53 and 7 at bit
    // 56, or 0x0720000000000000, the same as the layout's default.
    return put(w, A::depthCompare, field(K::depthCompare));
}

uint64_t DepthStencilStateDescriptorGen2::wordB() const
{
    struct Face {
        const SysRecordField &writeMask, &readMask, &pass, &depthFailure, &stencilFailure, &compare;
    };
    static constexpr Face kFront{B::frontWriteMask, B::frontReadMask, B::frontDepthStencilPass,
                                 B::frontDepthFailure, B::frontStencilFailure, B::frontCompare};
    static constexpr Face kBack{B::backWriteMask, B::backReadMask, B::backDepthStencilPass,
                                B::backDepthFailure, B::backStencilFailure, B::backCompare};
    // A face that is not enabled compares always and keeps everything.
    static_assert(KLNCompareFunctionAlways == 7);
    uint64_t w = 0;
    const auto face = [&](const Face& at, bool enabled, uint32_t compare, uint32_t stencilFail, uint32_t depthFail,
                          uint32_t pass, uint8_t readMask, uint8_t writeMask) {
        // Masks and operations stay zero here. With both faces off, 7 at bits 25 and 57 gives
        // 0x0E0000000E000000, again the layout's default.
        if (!enabled) {
            w = put(w, at.compare, KLNCompareFunctionAlways);
            return;
        }
        w = put(w, at.writeMask, writeMask);
        w = put(w, at.readMask, readMask);
        w = put(w, at.pass, pass);
        w = put(w, at.depthFailure, depthFail);
        w = put(w, at.stencilFailure, stencilFail);
        w = put(w, at.compare, compare);
    };
    // The four middle arguments share one type, so swapping two would go unnoticed by the
    // compiler; their order must follow the lambda's parameters.
    face(kFront, field(K::frontEnabled), field(K::frontCompare), field(K::frontStencilFailure), field(K::frontDepthFailure),
         field(K::frontDepthStencilPass), frontReadMask, frontWriteMask);
    face(kBack, field(K::backEnabled), field(K::backCompare), field(K::backStencilFailure), field(K::backDepthFailure),
         field(K::backDepthStencilPass), backReadMask, backWriteMask);
    return w;
}

uint64_t depthStencilIdentifier(uint64_t wordA, uint64_t wordB)
{
    using A = DepthStencilWordALayout;
    using I = DepthStencilIdentifierLayout;
    SysRecord<A> a;
    sysRecordSet(a.span(), SysRecordField{"word", 0, 0, 64}, wordA);
    SysRecord<I> id;
    sysRecordSet(id.span(), SysRecordField{"word", 0, 0, 64}, wordB);
    const uint64_t stencil = a.get(A::stencilEnabled);
    // The two enable bits trade order on the way, the high one going to bit 28 and the low one to
    // 29, so they are moved singly. The default words 0x0720000000000000 and 0x0E0000000E000000
    // give 0x7E0000004E000000.
    id.set(I::stencilEnabledHigh, (stencil >> 1) & 1);
    id.set(I::stencilEnabledLow, stencil & 1);
    id.set(I::depthWriteDisabled, a.get(A::depthWriteDisabled));
    id.set(I::depthCompare, a.get(A::depthCompare));
    return id.word64();
}

// Labels break ties, so equal states with different labels get separate cache entries. They
// compare bytewise over the shared length, then the shorter comes first: "ab" precedes "abc".
bool operator<(const DepthStencilStateDescriptorGen2& a, const DepthStencilStateDescriptorGen2& b)
{
    if (a.keyValue() != b.keyValue()) return a.keyValue() < b.keyValue();
    const size_t n = std::min(a.label.size(), b.label.size());
    if (int c = std::memcmp(a.label.data(), b.label.data(), n)) return c < 0;
    return a.label.size() < b.label.size();
}

}  // namespace Tarn

Ref<TarnSorrelFamilyDepthStencilState> TarnSorrelFamilyDevice::newDepthStencilStateWithDescriptor(
    const KLNDepthStencilDescriptor& descriptor)
{
    if (!_impl) return nullptr;
    Tarn::Device& core = *_impl;
    // Held from the lookup to the insertion, so two threads asking for the same descriptor cannot
    // both create a state.
    SysUnfairLockGuard g(core._depthStencilLock);
    if (!core._depthStencilStates) core._depthStencilStates = std::make_unique<Tarn::DepthStencilStateCache>();
    Tarn::DepthStencilStateDescriptorGen2 key(descriptor);
    auto& states = core._depthStencilStates->states;
    if (auto it = states.find(key); it != states.end()) return it->second;
    auto* state = TarnSorrelFamilyDepthStencilState::alloc();
    state->initWithDevice_depthStencilDescriptor(this, descriptor);
    Tarn::DepthStencilStateGen2& record = state->_impl;
    // The record must be filled before the key is moved into the map below, which leaves its label
    // unspecified.
    record.keyValue = key.keyValue();
    record.label = key.label;
    record.usage = key.usage;
    record.wordA = key.wordA();
    record.wordB = key.wordB();
    // The map keeps the creation reference; the caller receives another.
    auto kept = Ref<TarnSorrelFamilyDepthStencilState>::adopt(state);
    states.emplace(std::move(key), kept);
    return kept;
}
