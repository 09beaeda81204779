// The one-channel 8-bit coder of full subblocks (byte lanes, in both its compilations) writes what
// the shared coder writes: every form at every footprint, for every component type.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>

#include "compression/brennic_r8.h"

namespace {

using namespace Tarn::BrennicCompressionGen2;
using R8 = PixelFormatTraits<kPixelFormatR8>;
using Tarn::eTarnTextureFormatComponentType;

// A plane as a rule on the grid position (r a random word per position).
struct PlaneCase {
    const char* name;
    uint32_t (*value)(unsigned x, unsigned y, unsigned k, uint32_t r);
};
const PlaneCase kPlaneCases[] = {
    {"noise", [](unsigned, unsigned, unsigned, uint32_t r) { return r; }},
    {"low noise", [](unsigned, unsigned, unsigned, uint32_t r) { return 0x80u + (r & 7u); }},
    // The gradient predictor's residuals wrap past 255 and the slopes reach the field's ends.
    {"gradient wrapping", [](unsigned x, unsigned y, unsigned, uint32_t r) { return 250u + 3u * x + 7u * y + (r & 1u); }},
    {"steep gradient", [](unsigned x, unsigned y, unsigned, uint32_t) { return 128u - 8u * x + 7u * y; }},
    // The neighbour predictor's rows and row 3's picks from row 2.
    {"rows", [](unsigned, unsigned y, unsigned, uint32_t r) { return 37u * y + (r & 3u); }},
    {"columns", [](unsigned x, unsigned, unsigned, uint32_t r) { return 19u * x + (r & 1u); }},
    // Residuals all above zero: a span narrower than the width, centred by a bias.
    {"ramp", [](unsigned x, unsigned y, unsigned, uint32_t) { return 40u + x + 8u * y; }},
    {"checker at both ends", [](unsigned x, unsigned y, unsigned, uint32_t) { return ((x + y) & 1u) ? 255u : 0u; }},
    {"signed edges", [](unsigned x, unsigned, unsigned k, uint32_t) { return (k & 1u) ? 0x80u + x : 0x81u - x; }},
    {"one outlier", [](unsigned, unsigned, unsigned k, uint32_t) { return k == 13 ? 200u : 90u; }},
    {"constant", [](unsigned, unsigned, unsigned, uint32_t) { return 77u; }},
};

template <TarnTextureFootprint FP>
void expectSharedCoderStream(const R8::Planes& planes, eTarnTextureFormatComponentType ct)
{
    SCOPED_TRACE(testing::Message() << "footprint " << FP << " type " << static_cast<int>(ct));
    uint8_t own[64], shared[64];
    std::memset(own, 0xCD, sizeof own);
    std::memset(shared, 0xCD, sizeof shared);
    uint8_t ownMeta = 0, sharedMeta = 0;
    const size_t ownBytes = R8::encodePlanes<FP>(own, ownMeta, planes, 8, 4, ct);
    const size_t sharedBytes = R8::SubblockCoder<FP>::encodePlanes(shared, sharedMeta, planes, 8, 4, ct);
    EXPECT_EQ(ownBytes, sharedBytes);
    EXPECT_EQ(ownMeta, sharedMeta);
    EXPECT_EQ(std::memcmp(own, shared, sizeof own), 0);
}

TEST(BrennicR8Coder, FullSubblocksMatchSharedCoder)
{
    std::mt19937 rng(8);
    for (bool wide : {true, false}) {
        SCOPED_TRACE(wide ? "wide compilation" : "baseline compilation");
        const bool was = codecSetWideR8Encode(wide);
        for (const PlaneCase& c : kPlaneCases)
            for (unsigned seed = 0; seed < 16; ++seed) {
                SCOPED_TRACE(testing::Message() << c.name << " seed " << seed);
                R8::Planes planes;
                for (unsigned k = 0; k < 32; ++k) {
                    const Position p = storagePosition(k);
                    planes.v[0][k] = (c.value(p.x, p.y, k, static_cast<uint32_t>(rng())) + seed) & 0xFFu;
                }
                for (eTarnTextureFormatComponentType ct : {Tarn::kTarnComponentUNorm, Tarn::kTarnComponentSNorm, Tarn::kTarnComponentSInt,
                                                           Tarn::kTarnComponentFloat}) {
                    expectSharedCoderStream<0>(planes, ct);
                    expectSharedCoderStream<1>(planes, ct);
                    expectSharedCoderStream<2>(planes, ct);
                    expectSharedCoderStream<3>(planes, ct);
                }
            }
        codecSetWideR8Encode(was);
    }
}

} // namespace
