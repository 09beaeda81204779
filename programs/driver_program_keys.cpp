/*
 * Serializes and compares the keys of driver programs and decides which of them have precompiled
 * or uber forms. Serializing turns a key into a stream of records, while equality goes field by
 * field, so it can weigh values the stream leaves out and ignore others. An end-of-tile key can
 * also fold itself into an uber key, and the end-of-tile list holds every key that fold can give.
 */
#include "programs/driver_program_keys.h"

#include <cstring>

namespace Tarn {
namespace {

using DBS = _TKCDrawBufferStateInternal;

// The fields fit without padding: 4 + 64 + 4 bytes put x at 72, and its 8 bytes end the struct at
// 80. A change of layout here would change the serialized record.
static_assert(sizeof(EndOfTileProgramKey::State) == 80 && offsetof(EndOfTileProgramKey::State, x) == 72);

bool allZero(const TKCDrawBuffer (&encoded)[8])
{
    for (const TKCDrawBuffer& b : encoded)
        if (b.key != 0) return false;
    return true;
}

bool allZero(const std::array<uint32_t, 16>& words)
{
    for (uint32_t w : words)
        if (w != 0) return false;
    return true;
}

}  // namespace

void BackgroundObjectProgramKey::serialize(const void*& data, size_t& bytes) const
{
    beginStream();
    appendRecord(TKCRecordTokenBackgroundObjectState, state);
    appendRecord(_TKCDrawBufferState::recordToken, ds);
    endStream(data, bytes);
}

bool BackgroundObjectProgramKey::isPrecompiledToPipelineCache() const
{
    if (!allZero(ds.encoded)) return false;
    if (ds.state.key == 0 && state == 0) return true;
    // Uber keys: only the colour sample count and the slab switch may vary beside the known-spilling bit.
    const uint32_t allowed = DBS::LIBSpillingKnown.mask() | DBS::colorSampleCountPOT.mask() | DBS::useSlabs.mask();
    // Clearing the allowed bits must leave nothing, so any sample count or slab setting passes,
    // while one further state bit makes the key count as not precompiled.
    return state == kUberState && ds.state.get(DBS::LIBSpillingKnown) && (ds.state.key & ~allowed) == 0;
}

bool BackgroundObjectProgramKey::operator==(const BackgroundObjectProgramKey& o) const
{
    return std::memcmp(ds.encoded, o.ds.encoded, sizeof ds.encoded) == 0 && ds.state == o.ds.state && state == o.state;
}

void EndOfTileProgramKey::serialize(const void*& data, size_t& bytes) const
{
    serializeOneRecord(data, bytes, TKCRecordTokenEndOfTileState, state);
}

bool EndOfTileProgramKey::isPrecompiledToPipelineCache() const
{
    // The u values are not in the stream but still tell keys apart, so a non-zero one rules out
    // the precompiled forms even when the state matches.
    if (!allZero(state.words) || u[0] != 0 || u[1] != 0 || u[2] != 0) return false;
    if (state.w0 == 0 && state.x == 0) return true;
    // The four uber keys differ in bits 0 and 25 of the first word.
    return state.x == kUberX && (state.w0 & ~0x2000001u) == 0;
}

bool EndOfTileProgramKey::operator==(const EndOfTileProgramKey& o) const
{
    return state.w0 == o.state.w0 && state.words == o.state.words && state.x == o.state.x && u[0] == o.u[0] &&
           u[1] == o.u[1] && u[2] == o.u[2];
}

bool BackgroundObjectProgramKey::isUberKey() const
{
    // The expected word is rebuilt from the key's own sample count and slab bits plus the spilling
    // bit. The comparison fails if the spilling bit is clear or a bit outside these fields is set.
    const uint32_t kept = DBS::colorSampleCountPOT.mask() | DBS::useSlabs.mask();
    return state == kUberState && allZero(ds.encoded) &&
           ds.state.key == ((ds.state.key & kept) | DBS::LIBSpillingKnown.mask());
}

const std::array<BackgroundObjectProgramKey, 4>& BackgroundObjectProgramKey::enumerateUberKeys()
{
    // The initializer runs once even when threads race to the first call. useSlabs stays zero in
    // all four keys.
    static const std::array<BackgroundObjectProgramKey, 4> uberKeys = [] {
        std::array<BackgroundObjectProgramKey, 4> keys;
        for (uint32_t n = 0; n < 4; ++n) {
            keys[n].ds.state.set(DBS::LIBSpillingKnown, 1);
            keys[n].ds.state.set(DBS::colorSampleCountPOT, n);
            keys[n].state = kUberState;
        }
        return keys;
    }();
    return uberKeys;
}

namespace {

constexpr uint32_t kEndOfTileUberBit = 1u << 25;

// Bits 0 and 25 of an uber key's first word from the words it stands for.
uint32_t uberFirstWord(uint32_t folded)
{
    // The low byte collapses into bit 0, bit 25 passes through and the rest is dropped: 0x02000080
    // gives 0x02000001, and 0x100 gives 0.
    return ((folded & 0xFF) ? 1u : 0u) | (folded & kEndOfTileUberBit);
}

}  // namespace

bool EndOfTileProgramKey::isUberKey() const
{
    // An uber first word is one that folds to itself: 1 stays 1, but 3 becomes 1 and is rejected.
    return allZero(state.words) && u[0] == 0 && u[1] == 0 && u[2] == 0 && state.x == kUberX &&
           state.w0 == uberFirstWord(state.w0);
}

EndOfTileProgramKey EndOfTileProgramKey::uberKey() const
{
    // One set bit in any word is enough: w0 = 0 with words[3] = 0x40 gives first word 1. This
    // key's u values, w17 and x do not reach the result, so many keys share one uber key.
    uint32_t folded = state.w0;
    for (uint32_t w : state.words) folded |= w;
    EndOfTileProgramKey uber;
    uber.state.w0 = uberFirstWord(folded);
    uber.state.x = kUberX;
    return uber;
}

const std::array<EndOfTileProgramKey, 4>& EndOfTileProgramKey::enumerateUberKeys()
{
    static const std::array<EndOfTileProgramKey, 4> uberKeys = [] {
        std::array<EndOfTileProgramKey, 4> keys;
        const uint32_t firstWords[4] = {0, 1, kEndOfTileUberBit, kEndOfTileUberBit | 1};
        for (size_t n = 0; n < 4; ++n) {
            keys[n].state.w0 = firstWords[n];
            keys[n].state.x = kUberX;
        }
        return keys;
    }();
    return uberKeys;
}

void BVHBuilderProgramKey::serialize(const void*& data, size_t& bytes) const
{
    serializeOneRecord(data, bytes, TKCRecordTokenBVHBuilderState, word.key);
}

void BlitFragmentProgramKey::serialize(const void*& data, size_t& bytes) const
{
    beginStream();
    appendRecord(_TKCDrawBufferState::recordToken, block);
    appendRecord(TKCRecordTokenBlitFragmentState, blit);
    endStream(data, bytes);
}

bool BlitFragmentProgramKey::operator==(const BlitFragmentProgramKey& o) const
{
    return std::memcmp(block.encoded, o.block.encoded, sizeof block.encoded) == 0 && block.state == o.block.state &&
           blit == o.blit;
}

void BlitComputeProgramKey::serialize(const void*& data, size_t& bytes) const
{
    beginStream();
    appendRecord(_TKCDrawBufferState::recordToken, block);
    appendRecord(TKCRecordTokenBlitComputeState, operation);
    endStream(data, bytes);
}

bool BlitComputeProgramKey::operator==(const BlitComputeProgramKey& o) const
{
    if (block.state != o.block.state || operation != o.operation) return false;
    // The state words are equal by now, so one mask serves both keys. With enabled bits 0x05,
    // encoded words 0 and 2 are compared and differences in the other six are ignored.
    const uint32_t meaningful = block.state.get(DBS::enabledBits);
    for (unsigned i = 0; i < 8; ++i)
        if (((meaningful >> i) & 1) && block.encoded[i] != o.block.encoded[i]) return false;
    return true;
}

void TileDispatchVertexProgramKey::serialize(const void*& data, size_t& bytes) const
{
    serializeOneRecord(data, bytes, TKCRecordTokenTileDispatchVertexState, flags);
}

void ComputeControlFlowPredicateProgramKey::serialize(const void*& data, size_t& bytes) const
{
    serializeOneRecord(data, bytes, TKCRecordTokenControlFlowPredicateState, compareOp);
}

void StatelessPSODynamicLibraryKey::serialize(const void*& data, size_t& bytes) const
{
    serializeOneRecord(data, bytes, TKCRecordTokenStatelessPSOState, w);
}

bool StatelessPSODynamicLibraryKey::operator<(const StatelessPSODynamicLibraryKey& o) const
{
    // The first differing word decides. Index 1 is skipped, and as equality is defined through
    // this order, keys that differ only in w[1] are equal.
    for (size_t i : {0, 2, 3, 4, 5})
        if (w[i] != o.w[i]) return w[i] < o.w[i];
    return false;
}

// A 32-bit float with componentCountMinusOne 0 appends ".f32"; a 16-bit integer with 3 appends
// ".v4i16".
void appendStatelessPSOTypeSuffix(std::string& name, bool isFloat, bool is32Bit, unsigned componentCountMinusOne)
{
    name += '.';
    if (componentCountMinusOne != 0) {
        name += 'v';
        name += std::to_string(componentCountMinusOne + 1);
    }
    name += isFloat ? 'f' : 'i';
    name += is32Bit ? "32" : "16";
}

}  // namespace Tarn
