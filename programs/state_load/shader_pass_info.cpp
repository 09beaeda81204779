/*
 * Condenses a fragment shader's per-channel check and pass masks into one bit mask and a pass type
 * for a given draw-buffer state. getShaderPassInfo reads the masks from the reply's metadata and
 * has two helpers each fill a part of the mask: draw-buffer channels go above bit `shift`,
 * explicit-LIB entries start at bit 0. When channels outnumber the available bits, neighbours are
 * merged and the string is finally folded. Any loss or conflict this causes is gathered in one
 * partial flag, which then helps to choose the pass type.
 */
#include "programs/state_load/shader_pass_info.h"

#include <algorithm>

#include "compiler/tkc_deserialized_reply.h"
#include "compiler/tkc_metadata_table.h"
#include "platform/compiler_service/metadata_schema.h"

namespace Tarn {

namespace {

using DBS = _TKCDrawBufferStateInternal;

// The test for 64 is needed because shifting a 64-bit value by its full width is undefined.
constexpr uint64_t lowBits(unsigned n) { return n >= 64 ? ~0ull : (1ull << n) - 1; }
constexpr uint32_t bit(uint32_t v, unsigned i) { return (v >> i) & 1; }

// One draw buffer's channel bits after narrowing, and how many there are.
struct Narrowed {
    // Both words are indexed alike, bit k being the k-th channel left after merging; bits from
    // `count` up are zero.
    uint32_t check = 0;
    uint32_t pass = 0;
    unsigned count = 0;
};

// Merges channels 1 and 2 (levels 1 and 2): channel 0, channels 1 or 2, channel 3.
uint32_t mergeMiddle(uint32_t c) { return bit(c, 0) | (bit(c, 1) | bit(c, 2)) << 1 | bit(c, 3) << 2; }
// Merges channels 0 to 2 (level 3): channels 0, 1 or 2, then channel 3.
uint32_t mergeFirstThree(uint32_t c) { return (bit(c, 0) | bit(c, 1) | bit(c, 2)) | bit(c, 3) << 1; }

// `a` holds the check bits and `b` the pass bits, already cut to n channels (1 to 4). Only `b`
// decides `partial`, which is raised when merged channels disagree and never cleared, so the
// verdict accumulates over the buffers. A buffer too narrow for the level leaves unchanged. The
// returned count must match the caller's sums for that level.
Narrowed narrow(unsigned level, unsigned n, uint32_t a, uint32_t b, bool& partial)
{
    switch (level) {
    case 1:
        if (n != 4) break;
        if (bit(b, 1) != bit(b, 2)) partial = true;
        return {mergeMiddle(a), mergeMiddle(b), 3};
    case 2:
        if (n < 3) break;
        if (bit(b, 1) != bit(b, 2)) partial = true;
        return {mergeMiddle(a), mergeMiddle(b), n - 1};
    case 3: {
        if (n < 2) break;
        // A two-channel buffer repeats channel 1 in place of the missing channel 2.
        const uint32_t third = n == 2 ? bit(b, 1) : bit(b, 2);
        const uint32_t all = bit(b, 0) + bit(b, 1) + third;
        if (all != 0 && all != 3) partial = true;
        return {mergeFirstThree(a), mergeFirstThree(b), n == 4 ? 2u : 1u};
    }
    case 4: {
        // The top channel of a narrower buffer stands for the missing ones.
        if (n < 4 && bit(b, n - 1)) b |= 0xF & ~static_cast<uint32_t>(lowBits(n));
        // With n = 2, b = 0b11 was widened to 0xF and counts as whole, while 0b01 stays 1 and is
        // partial.
        if (b != 0 && b != 0xF) partial = true;
        return {a != 0 ? 1u : 0u, b != 0 ? 1u : 0u, 1};
    }
    default:
        break;
    }
    return {a, b, n};
}

}  // namespace

bool anyEnabledDrawBufferFormatUnknown(const _TKCDrawBufferState& state)
{
    const uint32_t enabled = state.state.get(DBS::enabledBits);
    // Disabled slots are skipped, so whatever format they hold has no effect.
    for (unsigned i = 0; i < 8; ++i)
        if (bit(enabled, i) && state.encoded[i].get(TKCDrawBuffer::pbeSourceFormat) == kDrawBufferFormatUnknown)
            return true;
    return false;
}

// Returns false, with a zero mask, when an enabled buffer has an unknown format or a component
// count outside 1 to 4, or when there are channels but no width.
bool tarnsGetShaderPassInfo(unsigned width, const _TKCDrawBufferState& state, uint64_t checkChannels,
                            uint64_t passChannels, unsigned& passMask, bool& partial)
{
    passMask = 0;
    partial = false;
    const uint32_t enabled = state.state.get(DBS::enabledBits);
    unsigned s0 = 0, c2 = 0, c3 = 0, c4 = 0;
    for (unsigned i = 0; i < 8; ++i) {
        if (!bit(enabled, i)) continue;
        const unsigned n = state.encoded[i].get(TKCDrawBuffer::numWrittenComponents);
        if (n < 1 || n > 4 || state.encoded[i].get(TKCDrawBuffer::pbeSourceFormat) == kDrawBufferFormatUnknown)
            return false;
        s0 += n;
        c2 += n == 2;
        c3 += n == 3;
        c4 += n == 4;
    }
    // Must come before the folding loop, which shortens the string by `width` each turn and would
    // never end at 0.
    if (width == 0) return s0 == 0;

    // The smallest narrowing level whose bit count fits the width.
    const unsigned s1 = s0 - c4, s2 = s1 - c3, s3 = s2 - (c2 + c3 + c4);
    // Eight four-channel buffers at width 17 give s0 = 32, s1 = s2 = 24 and s3 = 16, hence level
    // 3. Level 4 is also the fallback when nothing fits, so only there can the string still exceed
    // the width.
    const unsigned level = s0 <= width ? 0 : s1 <= width ? 1 : s2 <= width ? 2 : s3 <= width ? 3 : 4;

    uint64_t packedCheck = 0, packedPass = 0;
    unsigned length = 0;
    for (unsigned i = 0; i < 8; ++i) {
        if (!bit(enabled, i)) continue;
        const unsigned n = state.encoded[i].get(TKCDrawBuffer::numWrittenComponents);
        // The source masks keep four bits per slot, enabled or not, whereas the packed strings
        // have no gaps: with slots 0 and 2 enabled at 4 and 2 channels, slot 2 is read from bits
        // 8-9 and at level 0 lands in bits 4-5.
        const uint32_t a = static_cast<uint32_t>((checkChannels >> (4 * i)) & lowBits(n));
        const uint32_t b = static_cast<uint32_t>((passChannels >> (4 * i)) & lowBits(n));
        const Narrowed bits = narrow(level, n, a, b, partial);
        packedCheck |= uint64_t{bits.check} << length;
        packedPass |= uint64_t{bits.pass} << length;
        length += bits.count;
    }

    // Fold what is longer than the width onto its first `width` bits.
    if (length > width) {
        uint64_t check = packedCheck & lowBits(width), pass = packedPass & lowBits(width);
        while (length > width) {
            packedCheck >>= width;
            packedPass >>= width;
            length -= width;
            const uint64_t chunk = lowBits(std::min(width, length));
            // Compared before the merge below, since the OR would hide a pass bit that only one of
            // the chunks has. The last chunk may be shorter: at width 3 and length 5 only two bits
            // are compared.
            if ((packedPass & chunk) != (pass & chunk)) partial = true;
            check |= packedCheck & chunk;
            pass |= packedPass & chunk;
        }
        packedCheck = check;
        packedPass = pass;
        length = width;
    }
    if (packedCheck & packedPass) partial = true;
    // Without channels there is no top bit, and `length - 1` below would wrap.
    if (length == 0) return true;
    uint64_t mask = packedPass;
    // A shorter string's top pass bit stands for the remaining passes.
    if (length < width && bit(static_cast<uint32_t>(packedPass >> (length - 1)), 0))
        mask |= lowBits(width) & ~lowBits(length);
    passMask = static_cast<unsigned>(mask);
    return true;
}

// `partial` is only ever raised here, so a verdict the caller already holds survives.
unsigned getShaderPassInfoExplicitLIB(unsigned width, const TKCMetadataTable& explicitLib,
                                      const TKCMetadataTable& fragmentInfo, bool& partial)
{
    if (!fragmentInfo.has(5)) return 0;
    const uint64_t f5 = fragmentInfo.u64(5), f6 = fragmentInfo.u64(6), f7 = fragmentInfo.u64(7),
                   f8 = fragmentInfo.u64(8);
    unsigned covered = 0, other = 0;
    bool partly = false;
    for (unsigned k = 0; k < 8; ++k) {
        // Entries past the width share its last bit: at width 3, entries 2 to 7 all land on bit 2.
        const unsigned target = std::min(k, width - 1u);  // width 0 wraps: entry k keeps bit k
        const uint64_t a = explicitLib.u64At(0, k), b = explicitLib.u64At(1, k);
        const bool hit = ((f6 & a) | (f8 & b)) != 0;
        if (hit) covered |= 1u << target;
        if (((f5 & a) | (f7 & b)) != 0) other |= 1u << target;
        // An entry that is hit but also has bits outside f6 or f8 is covered only in part.
        if (hit && ((a & ~f6) | (b & ~f8)) != 0) partly = true;
    }
    if ((covered & other) != 0 || partly) partial = true;
    return covered;
}

void getShaderPassInfo(const _TKCDrawBufferState& state, const TKCDeserializedReply& reply, unsigned shift,
                       uint32_t& passMask, PassType& passType, bool& firstFlag, bool& secondFlag)
{
    namespace M = TKCMetadata;
    passMask = 0;
    passType = PassType::Type0;
    firstFlag = secondFlag = false;
    const auto root = [&](TKCDeserializedReply::Slot slot) { return TKCMetadataTable::root(reply.section(slot).bytes()); };
    const TKCMetadataTable info = root(TKCDeserializedReply::kSlotGPUMetadata).table(M::FragmentRoot::kFragmentShaderInfo);
    const TKCMetadataTable link = root(TKCDeserializedReply::kSlotLoaderMetadata);
    const TKCMetadataTable pass = link.table(M::FragmentLinkRoot::kPass);
    if (!info.present() || !pass.present()) return;
    const TKCMetadataTable load = link.table(M::FragmentLinkRoot::kFragmentLoad);
    const TKCMetadataTable explicitLib =
        root(TKCDeserializedReply::kSlotArchLoaderMetadata).table(M::FragmentArchRoot::kFragment).table(M::ArchFragment::kExplicitLIB);

    bool needs = false;
    // With an unknown format the mask stays 0 and `needs` false, leaving the type to the mode and
    // the load flag.
    if (!state.anyFunction(&_TKCDrawBufferState::isRtFormatUnknown)) {
        unsigned information = 0;
        tarnsGetShaderPassInfo(17 - shift, state, pass.u64(M::Pass::kMaskA), pass.u64(M::Pass::kMaskB), information, needs);
        // The channel bits take bits `shift` to 16, leaving the low `shift` bits to the
        // explicit-LIB entries.
        passMask = information << shift;
        if (explicitLib.present()) passMask |= getShaderPassInfoExplicitLIB(shift, explicitLib, info, needs);
    }
    // A mode other than 0, 1 or 2 keeps the Type0 set at the top, even when `needs` is true.
    const int mode = info.i8(M::FragmentShaderInfo::kMode);
    if (mode == 1 || mode == 2)
        passType = (load.flag(M::FragmentLoad::kFlag11) || needs) ? PassType::Type3 : PassType::Type2;
    else if (mode == 0)
        passType = needs ? PassType::Type1 : PassType::Type0;
    secondFlag = mode == 1 || mode == 2;
}

}  // namespace Tarn
