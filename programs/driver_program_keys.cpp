#include "programs/driver_program_keys.h"

#include <cstring>

namespace Tarn {
namespace {

using DBS = _TKCDrawBufferStateInternal;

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

void BVHBuilderProgramKey::serialize(const void*& data, size_t& bytes) const
{
    serializeOneRecord(data, bytes, TKCRecordTokenBVHBuilderState, word.key);
}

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
