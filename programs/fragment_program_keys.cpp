/*
 * Builds, hashes, compares and serialises the keys of fragment and tile programs, and maps API
 * enumeration values to compiler codes. A key starts with the identity remap, its public state
 * words are then filled in, and only after that do its digest, equality and stream mean anything,
 * since all three read the same `cs` and `ds`. The digest methods walk the row tables and feed by
 * hand the fields that do not fit a row. For the fragment key, legalizeStateForTargetOS may
 * rewrite `ds`, so whether it runs before or after the others changes what they see.
 */
#include "programs/fragment_program_keys.h"

#include <cstring>
#include <iterator>

namespace Tarn {
namespace {

using FS = _TKCFragmentState;
using FF = _TKCFragmentContextStateSorrel::Flags;
using DBS = _TKCDrawBufferStateInternal;
using TF = _TKCTileState::Flags;

// Lies far above the row tables' tags, which go no higher than 50 here, so a field fed under it
// cannot be mistaken for one of theirs.
constexpr uint16_t kPrivateTag0 = 0x8000;

// Draw-buffer source formats that targets older than the legalisation threshold do not know.
constexpr uint32_t kSourceFormatNew = 22;
constexpr uint32_t kSourceFormatNewFallback = 15;
constexpr uint32_t kSourceFormatUnrepresentable = 23;
// Picks the bits of a target's mask that decide whether its draw-buffer source formats need
// legalising.
constexpr uint64_t kLegalizationVersionMask = 0x1000A0011000E00ull;

// The encoded draw buffers then `enabledBits`, both under one tag, when any buffer is enabled.
void feedDrawBuffers(KeyDigestWriter& writer, uint16_t tag, const _TKCDrawBufferState& ds)
{
    const uint32_t enabled = ds.state.get(DBS::enabledBits);
    // Words left behind in disabled buffers therefore cannot change the digest when no buffer is
    // enabled.
    if (enabled == 0) return;
    writer.fieldBytes(tag, ds.encoded, sizeof ds.encoded);
    writer.field(tag, enabled, 1);
}

// The captureless lambdas widen every field to 64 bits, so one table can hold flags, counts and
// whole words. No row uses tag 22, which addToDigest gives to the blend, colour-mask and
// draw-buffer words.
const KeyDigestRow<FragmentProgramKey> kFragmentStateRows[] = {
    {38, 4, 1, [](const FragmentProgramKey& k) -> uint64_t { return k.cs.fragmentState.get(FS::logicOpState); }},
    {42, 4, 1, [](const FragmentProgramKey& k) -> uint64_t { return k.cs.fragmentState.get(FS::alphaTestFunc); }},
    {8, 4, 0, [](const FragmentProgramKey& k) -> uint64_t { return k.cs.fragmentState.get(FS::alphaToCoverage); }},
    {10, 4, 0, [](const FragmentProgramKey& k) -> uint64_t { return k.cs.fragmentState.get(FS::alphaToOne); }},
    {18, 4, 1, [](const FragmentProgramKey& k) -> uint64_t { return k.cs.fragmentState.get(FS::sampleCoverage); }},
    {28, 8, 0, [](const FragmentProgramKey& k) -> uint64_t { return k.cs.mutableBuffers; }},
    {30, 1, 0, [](const FragmentProgramKey& k) -> uint64_t { return k.supportIndirectCommandBuffers; }},
    {50, 4, 0, [](const FragmentProgramKey& k) -> uint64_t { return k.cs.flags.get(FF::customBorderColor); }},
    {32, 4, 0, [](const FragmentProgramKey& k) -> uint64_t { return k.cs.flags.get(FF::supportExternalVisibleFunctions); }},
};

// Kept apart from the state rows because the draw buffers are fed between the two tables. The
// state holds the counts as exponents: a stored 2 is fed as 1 << 2 = 4 samples.
const KeyDigestRow<FragmentProgramKey> kFragmentSampleRows[] = {
    {12, 1, 1, [](const FragmentProgramKey& k) -> uint64_t { return 1u << k.ds.state.get(DBS::sampleCountPOT); }},
    {14, 1, 0, [](const FragmentProgramKey& k) -> uint64_t { return 1u << k.ds.state.get(DBS::colorSampleCountPOT); }},
};

// The colour mask has a row here, whereas the fragment key feeds its mask by hand and only when it
// is not zero. Tag 14 is shared with the draw buffers that follow.
const KeyDigestRow<TileProgramKey> kTileStateRows[] = {
    {14, 8, 0, [](const TileProgramKey& k) -> uint64_t { return k.cs.colorMaskState.key; }},
    {4, 4, 0, [](const TileProgramKey& k) -> uint64_t { return k.ts.flags.get(TF::dispatchSizeMatchesTileSize); }},
    {6, 4, 0, [](const TileProgramKey& k) -> uint64_t { return k.ts.maxTotalThreadsPerThreadgroup; }},
    {16, 8, 0, [](const TileProgramKey& k) -> uint64_t { return k.cs.mutableBuffers; }},
    {18, 4, 0, [](const TileProgramKey& k) -> uint64_t { return k.cs.flags.get(FF::supportExternalVisibleFunctions); }},
};

const KeyDigestRow<TileProgramKey> kTileSampleRows[] = {
    {10, 1, 1, [](const TileProgramKey& k) -> uint64_t { return 1u << k.ds.state.get(DBS::sampleCountPOT); }},
    {12, 1, 0, [](const TileProgramKey& k) -> uint64_t { return 1u << k.ds.state.get(DBS::colorSampleCountPOT); }},
};

}  // namespace

uint32_t tkcBlendFactorCode(uint64_t apiFactor)
{
    // Adding one keeps 0 free to mean "no code": 0 gives 1, 18 gives 19, and 19 gives 0.
    return apiFactor <= 18 ? static_cast<uint32_t>(apiFactor) + 1 : 0;
}

uint32_t tkcBlendOperationCode(uint64_t apiOperation)
{
    // Indexed by the API value, so the order of the entries is the mapping: 3 gives 1, and 5 is
    // past the end and gives 0.
    static constexpr uint32_t codes[] = {3, 4, 5, 1, 2};
    return apiOperation < std::size(codes) ? codes[apiOperation] : 0;
}

uint32_t tkcLogicOperationCode(uint64_t apiOperation)
{
    // Holds each code from 1 to 16 once, so no two operations share a code. For example 3 gives
    // 12, 15 gives 13 and 16 gives 0.
    static constexpr uint32_t codes[] = {1, 15, 4, 12, 16, 10, 2, 14, 7, 8, 6, 9, 3, 5, 11, 13};
    return apiOperation < std::size(codes) ? codes[apiOperation] : 0;
}

uint32_t tkcCompareFunctionCode(uint64_t apiFunction)
{
    static constexpr uint32_t codes[] = {1, 2, 6, 3, 4, 7, 5, 8};
    return apiFunction < std::size(codes) ? codes[apiFunction] : 0;
}

bool enabledDrawBuffersEqual(const _TKCDrawBufferState& left, const _TKCDrawBufferState& right)
{
    // Only the left mask is consulted, so the answer is symmetric only when both masks agree. The
    // key comparisons ensure that by also comparing `ds.state`, which holds the mask. With enabled
    // bits 0b101, buffers 0 and 2 are compared and the other six skipped.
    const uint32_t enabled = left.state.get(DBS::enabledBits);
    for (unsigned n = 0; n < 8; ++n)
        if ((enabled & (1u << n)) && !(left.encoded[n] == right.encoded[n])) return false;
    return true;
}

FragmentProgramKey::FragmentProgramKey()
{
    // The remap takes part in operator==, so both constructors must start it from the same value.
    cs.remap.key = _TKCLogicalToPhysicalRemap::identity;
}

// The script bytes are copied into the key's own string, so the caller's span need not outlive the
// call. An iterator range is used, so zero bytes inside the script are kept.
FragmentProgramKey::FragmentProgramKey(std::span<const uint8_t> script, const KLNLinkedFunctions* linkedFunctions,
                                       std::span<const Ref<KLNDynamicLibrary>> dynamicLibraries)
    : fragment_buffer_desc(script.begin(), script.end()),
      dynamic_libraries(dynamicLibraries),
      visible_functions(linkedFunctions)
{
    cs.remap.key = _TKCLogicalToPhysicalRemap::identity;
}

void FragmentProgramKey::addToDigest(SysDigestContext& state) const
{
    KeyDigestWriter writer(state);
    for (uint32_t i = 0; i < 8; ++i) {
        if (cs.blendState[i].key == 0) continue;
        // The attachment number goes in first because zero blend words are skipped. Without it,
        // the same word on attachment 2 and on attachment 3 would feed identical bytes.
        writer.field(22, i, 4);
        writer.field(22, cs.blendState[i].key, 4);
    }
    if (cs.colorMaskState.key != 0) writer.field(22, cs.colorMaskState.key, 8);
    feedDigestRows<FragmentProgramKey>(writer, FunctionDescriptorKind::Fragment, *this, kFragmentStateRows);
    feedDrawBuffers(writer, 22, ds);
    feedDigestRows<FragmentProgramKey>(writer, FunctionDescriptorKind::Fragment, *this, kFragmentSampleRows);
    // Fed only when set, so keys that do not use a mesh shader get no extra bytes.
    if (cs.flags.get(FF::usesMeshShader)) writer.field(kPrivateTag0, 1, 4);
}

bool FragmentProgramKey::legalizeStateForTargetOS(const TKCTargetOS& target) const
{
    // Suppose the masked bits come to 0x200 and the target's mask holds nothing else. A version
    // with bit 0x200 set reaches the threshold and needs no change, while version 0x100 masks to 0
    // and goes on to legalisation.
    const uint64_t threshold = target.mask & kLegalizationVersionMask;
    if (threshold == 0 || (target.mask & target.version) >= threshold) return true;
    // This check needs its own pass before any rewrite. With format 22 in buffer 0 and 23 in
    // buffer 1, a single loop would already have changed buffer 0 when it refused the key.
    for (const TKCDrawBuffer& buffer : ds.encoded)
        if (buffer.get(TKCDrawBuffer::pbeSourceFormat) == kSourceFormatUnrepresentable) return false;
    for (TKCDrawBuffer& buffer : ds.encoded)
        if (buffer.get(TKCDrawBuffer::pbeSourceFormat) == kSourceFormatNew)
            buffer.set(TKCDrawBuffer::pbeSourceFormat, kSourceFormatNewFallback);
    return true;
}

void FragmentProgramKey::serialize(const void*& data, size_t& bytes) const
{
    beginStream();
    // Record order is part of the stream: context state, draw buffers, then varyings. No record is
    // appended here for the script or the indirect-command-buffer flag, though equality compares
    // both.
    appendRecord(_TKCFragmentContextStateSorrel::recordToken, cs);
    appendRecord(_TKCDrawBufferState::recordToken, ds);
    appendVaryingRecords(vv.varying_semantics, vv.varying_types);
    endStream(data, bytes);
}

bool FragmentProgramKey::operator==(const FragmentProgramKey& o) const
{
    // The blend words are compared bytewise for all attachments, including those whose draw buffer
    // is disabled. The `ds.state` test also covers the sample counts and the enabled mask on which
    // enabledDrawBuffersEqual relies.
    return cs.fragmentState == o.cs.fragmentState && cs.colorMaskState == o.cs.colorMaskState &&
           cs.mutableBuffers == o.cs.mutableBuffers &&
           std::memcmp(cs.blendState, o.cs.blendState, sizeof cs.blendState) == 0 && cs.pcf == o.cs.pcf &&
           cs.common == o.cs.common && cs.remap == o.cs.remap && cs.flags == o.cs.flags &&
           supportIndirectCommandBuffers == o.supportIndirectCommandBuffers && enabledDrawBuffersEqual(ds, o.ds) &&
           ds.state == o.ds.state && fragment_buffer_desc == o.fragment_buffer_desc && vv == o.vv &&
           keyLinksPermitEquality(*this, o);
}

TileProgramKey::TileProgramKey()
{
    cs.remap.key = _TKCLogicalToPhysicalRemap::identity;
}

TileProgramKey::TileProgramKey(const KLNLinkedFunctions* linkedFunctions,
                               std::span<const Ref<KLNDynamicLibrary>> dynamicLibraries)
    : dynamic_libraries(dynamicLibraries), visible_functions(linkedFunctions)
{
    cs.remap.key = _TKCLogicalToPhysicalRemap::identity;
}

void TileProgramKey::addToDigest(SysDigestContext& state) const
{
    KeyDigestWriter writer(state);
    feedDigestRows<TileProgramKey>(writer, FunctionDescriptorKind::Tile, *this, kTileStateRows);
    // Must stay between the two row tables, since moving it would change the byte sequence that is
    // digested.
    feedDrawBuffers(writer, 14, ds);
    feedDigestRows<TileProgramKey>(writer, FunctionDescriptorKind::Tile, *this, kTileSampleRows);
}

void TileProgramKey::serialize(const void*& data, size_t& bytes) const
{
    beginStream();
    appendRecord(_TKCFragmentContextStateSorrel::recordToken, cs);
    appendRecord(_TKCDrawBufferState::recordToken, ds);
    appendRecord(_TKCTileState::recordToken, ts);
    endStream(data, bytes);
}

bool TileProgramKey::operator==(const TileProgramKey& o) const
{
    // Unlike the fragment key, `non_reflection_pipeline_options` does separate two tile keys. The
    // threadgroup limit and tile flags are compared one by one rather than as a whole `ts` record.
    return cs.colorMaskState == o.cs.colorMaskState && cs.flags == o.cs.flags && cs.common == o.cs.common &&
           cs.mutableBuffers == o.cs.mutableBuffers && enabledDrawBuffersEqual(ds, o.ds) && ds.state == o.ds.state &&
           ts.maxTotalThreadsPerThreadgroup == o.ts.maxTotalThreadsPerThreadgroup && ts.flags == o.ts.flags &&
           non_reflection_pipeline_options == o.non_reflection_pipeline_options && keyLinksPermitEquality(*this, o);
}

}  // namespace Tarn
