// The lossless predictor of one channel of a subblock: a root value, a residual per grid position
// against a prediction rule, the narrowest residual width (with an optional bias and per-quadrant
// width reductions) and the bit cost of the result. Shared by every pixel format; the format supplies
// the sample type and the channel parameters through its traits.
#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "compression/brennic_geometry.h"
#include "compression/brennic_types.h"

namespace Tarn::BrennicCompressionGen2 {

// One sample: one value per channel, channel 0 first, in the texture's byte order.
template <class T, unsigned C>
struct UnpackedPixel {
    T c[C];
};

// The 8x4 grid of a subblock's samples, column by column (index 4x + y).
template <class Pixel>
struct SampleGrid {
    Pixel cell[32];
    Pixel& at(unsigned x, unsigned y) { return cell[gridIndex(x, y)]; }
    const Pixel& at(unsigned x, unsigned y) const { return cell[gridIndex(x, y)]; }
};

namespace detail {
// The neighbour predictor's rebuild order, the root (3,1) first: columns 3, 4, 5, 6, 7, 2, 1, 0 and
// in each the rows 1, 2, 3, 0, as grid indices, with the grid index of each one's neighbour and its
// quadrant.
struct NeighborWalk {
    uint8_t cell[32];
    uint8_t from[32];
    uint8_t quadrant[32];
    constexpr NeighborWalk() : cell(), from(), quadrant()
    {
        constexpr uint8_t columns[8] = {3, 4, 5, 6, 7, 2, 1, 0};
        constexpr uint8_t rows[4] = {1, 2, 3, 0};
        unsigned i = 0;
        for (uint8_t x : columns)
            for (uint8_t y : rows) {
                cell[i] = static_cast<uint8_t>(gridIndex(x, y));
                from[i] = static_cast<uint8_t>(gridIndex(kNeighbors[y][x].x, kNeighbors[y][x].y));
                quadrant[i] = static_cast<uint8_t>(quadrantOf(x, y));
                ++i;
            }
    }
};
} // namespace detail
inline constexpr detail::NeighborWalk kNeighborWalk{};

enum class PredictorType : uint8_t { FirstSample = 0, Neighbor = 1, Gradient = 2, Constant = 3 };

// Bits of the predictor header; the low five bits are what the streams store.
inline constexpr uint8_t kPredictorHeaderTypeMask = 0x03;
inline constexpr uint8_t kPredictorHeaderReductions = 0x04;
inline constexpr uint8_t kPredictorHeaderBias = 0x08;
inline constexpr uint8_t kPredictorHeaderDecorrelated = 0x10;

// Traits expected: Pixel (an UnpackedPixel), kChannelWidth, kDecorrelationSource, kDecorrelationShift,
// kReductionFieldWidth, kGradientBits.
template <class Traits>
class PredictorCore {
public:
    using Pixel = typename Traits::Pixel;
    using Grid = SampleGrid<Pixel>;
    using Type = PredictorType;

    uint8_t header = 0;
    uint8_t channel = 0;
    uint8_t channelWidth = Traits::kChannelWidth;
    uint8_t decorrelationSource = Traits::kDecorrelationSource;
    uint8_t decorrelationShift = Traits::kDecorrelationShift;
    uint8_t width = 0;
    int32_t root = 0;
    int32_t residual[32];
    int32_t minResidual = std::numeric_limits<int32_t>::max();
    int32_t maxResidual = std::numeric_limits<int32_t>::min();
    int32_t quadrantMin[4] = {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max(),
                              std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()};
    int32_t quadrantMax[4] = {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(),
                              std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min()};
    uint8_t quadrantWidth[4] = {};
    uint8_t reductionFieldWidth = Traits::kReductionFieldWidth;
    uint8_t reduction[4] = {};
    int32_t bias = 0;
    int32_t gradientX = 0;
    int32_t gradientY = 0;
    uint64_t residualBits = 0;
    uint64_t extraHeaderBits = std::numeric_limits<uint64_t>::max();

    // A blank record for a decoder to fill.
    PredictorCore() : residual{} {}
    // A record whose residuals are left unset, for a decoder that writes every one of them.
    struct ResidualsUnset {};
    explicit PredictorCore(ResidualsUnset) {}

    // Builds one candidate of `type` over the valid region x < extentX, y < extentY of the grid. With
    // `decorrelate` the channel is coded as its difference to the decorrelation source channel
    // (shifted right by the decorrelation shift); formats without a cross-channel step never ask.
    PredictorCore(Type type, uint8_t ch, const Grid& grid, uint8_t extentX, uint8_t extentY, bool decorrelate = false)
        : channel(ch), residual{}
    {
        const unsigned cw = Traits::kChannelWidth;
        if (type != Type::FirstSample && (extentX < 4 || extentY < 2)) return;
        auto value = [&](unsigned x, unsigned y) {
            const auto& cell = grid.at(x, y);
            int32_t v = static_cast<int32_t>(cell.c[ch]);
            if (decorrelate) v -= static_cast<int32_t>(cell.c[decorrelationSource] >> decorrelationShift);
            return v;
        };
        if (type == Type::Gradient) {
            gradientX = signExtend(static_cast<uint32_t>(value(1, 0) - value(0, 0)), Traits::kGradientBits);
            gradientY = signExtend(static_cast<uint32_t>(value(0, 1) - value(0, 0)), Traits::kGradientBits);
        }
        root = type == Type::Neighbor ? value(3, 1) : value(0, 0);
        if (decorrelate) root = signExtend(static_cast<uint32_t>(root), cw);
        for (unsigned x = 0; x < extentX && x < 8; ++x)
            for (unsigned y = 0; y < extentY && y < 4; ++y) {
                int32_t prediction;
                if (type == Type::Neighbor) {
                    Position n = kNeighbors[y][x];
                    prediction = value(n.x, n.y);
                } else if (type == Type::Gradient) {
                    prediction = value(0, 0) + gradientX * static_cast<int32_t>(x) + gradientY * static_cast<int32_t>(y);
                } else {
                    prediction = value(0, 0);
                }
                int32_t r = signExtend(static_cast<uint32_t>(value(x, y) - prediction), cw);
                residual[gridIndex(x, y)] = r;
                unsigned q = quadrantOf(x, y);
                minResidual = r < minResidual ? r : minResidual;
                maxResidual = r > maxResidual ? r : maxResidual;
                quadrantMin[q] = r < quadrantMin[q] ? r : quadrantMin[q];
                quadrantMax[q] = r > quadrantMax[q] ? r : quadrantMax[q];
            }
        unsigned w = maxOf(signedWidth(minResidual), signedWidth(maxResidual));
        unsigned range = unsignedWidth(static_cast<uint32_t>(maxResidual) - static_cast<uint32_t>(minResidual));
        if (w > range) {
            w = range;
            bias = static_cast<int32_t>(0u - (1u << (range - 1)) - static_cast<uint32_t>(minResidual));
        }
        if (type == Type::Gradient && w < 1) w = 1;
        width = static_cast<uint8_t>(w);
        const unsigned maxReduction = (1u << Traits::kReductionFieldWidth) - 1;
        bool anyReduction = false;
        for (unsigned q = 0; q < 4; ++q) {
            unsigned wq = maxOf(signedWidth(quadrantMin[q]), signedWidth(quadrantMax[q]));
            unsigned red = w > wq ? (w - wq < maxReduction ? w - wq : maxReduction) : 0;
            reduction[q] = static_cast<uint8_t>(red);
            quadrantWidth[q] = static_cast<uint8_t>(w - red);
            anyReduction |= red != 0;
        }
        residualBits = 7ull * quadrantWidth[0] + 8ull * (quadrantWidth[1] + quadrantWidth[2] + quadrantWidth[3]);
        extraHeaderBits = (type == Type::Gradient ? 2ull * Traits::kGradientBits : 0) +
                          (anyReduction ? 4ull * Traits::kReductionFieldWidth : 0) + (bias != 0 ? w : 0);
        header = static_cast<uint8_t>((w == 0 ? 3 : static_cast<unsigned>(type)) | (anyReduction ? kPredictorHeaderReductions : 0) |
                                      (bias != 0 ? kPredictorHeaderBias : 0) | (decorrelate ? kPredictorHeaderDecorrelated : 0));
    }

    Type type() const { return static_cast<Type>(header & kPredictorHeaderTypeMask); }
    // Residual bits plus the header bits the candidate adds; the largest value for an unusable one.
    uint64_t cost() const { return residualBits + extraHeaderBits; }

    // Rebuilds this channel of every grid position from the record. The residuals are the values as
    // stored: residual plus bias in quadrants without a reduction, the bare residual elsewhere. A
    // decorrelated channel gets the decorrelation source channel's value added back at every
    // position, so that source must hold its final values already.
    void decompress(Grid& grid) const
    {
        using T = std::remove_cvref_t<decltype(grid.cell[0].c[0])>;
        const unsigned cw = channelWidth;
        // Keep the low cw bits, sign-extended; a channel as wide as its storage needs only the store.
        auto wrap = [cw](int32_t v) {
            if constexpr (Traits::kChannelWidth == 8 * sizeof(T)) {
                (void)cw;
                return v;
            }
            else return cw == 0 ? 0 : signExtend(static_cast<uint32_t>(v), cw);
        };
        const bool decorrelated = (header & kPredictorHeaderDecorrelated) != 0;
        auto recorrelate = [&](Pixel& cell) {
            cell.c[channel] = static_cast<T>(wrap(static_cast<int32_t>(cell.c[channel]) + static_cast<int32_t>(cell.c[decorrelationSource] >> decorrelationShift)));
        };
        const int32_t quadrantBias[4] = {reduction[0] ? 0 : bias, reduction[1] ? 0 : bias, reduction[2] ? 0 : bias, reduction[3] ? 0 : bias};
        grid.at(0, 0).c[channel] = static_cast<T>(root);
        grid.at(3, 1).c[channel] = static_cast<T>(root);
        const Type t = type();
        if (t != Type::Neighbor) {
            // Every prediction reads only the root at (0,0), which keeps its value: any order will
            // do, and the source share can be added back afterwards. Quadrant by quadrant, so that
            // the bias is one per loop.
            const int32_t r = static_cast<int32_t>(grid.at(0, 0).c[channel]);
            const int32_t gx = t == Type::Gradient ? gradientX : 0, gy = t == Type::Gradient ? gradientY : 0;
            for (unsigned q = 0; q < 4; ++q) {
                const unsigned x0 = kRegionOffset[q].x, y0 = kRegionOffset[q].y;
                const int32_t base = r - quadrantBias[q];
                for (unsigned x = x0; x < x0 + 4; ++x)
                    for (unsigned y = y0; y < y0 + 2; ++y) {
                        const int32_t p = base + static_cast<int32_t>(x) * gx + static_cast<int32_t>(y) * gy;
                        grid.at(x, y).c[channel] = static_cast<T>(wrap(p + residual[gridIndex(x, y)]));
                    }
            }
            grid.at(0, 0).c[channel] = static_cast<T>(r);
            if (decorrelated)
                for (Pixel& cell : grid.cell) recorrelate(cell);
            return;
        }
        // Columns 3, 4, 5, 6, 7, 2, 1, 0 and in each the rows 1, 2, 3, 0: every neighbour is final
        // (and, when decorrelated, already carries its source share) before it is read.
        auto rebuild = [&](unsigned i) {
            const unsigned g = kNeighborWalk.cell[i];
            const int32_t p = static_cast<int32_t>(grid.cell[kNeighborWalk.from[i]].c[channel]);
            grid.cell[g].c[channel] = static_cast<T>(wrap(p + residual[g] - quadrantBias[kNeighborWalk.quadrant[i]]));
            return g;
        };
        if (decorrelated) {
            recorrelate(grid.cell[kNeighborWalk.cell[0]]);
            for (unsigned i = 1; i < 32; ++i) recorrelate(grid.cell[rebuild(i)]);
            return;
        }
        // Without the source share the walk runs on locals with every index known at compile time,
        // so that each neighbour comes from a register rather than from the grid just stored.
        int32_t stored[32];
        for (unsigned g = 0; g < 32; ++g) stored[g] = residual[g] - quadrantBias[quadrantOf(g / 4, g % 4)];
        int32_t v[32];
        v[kNeighborWalk.cell[0]] = static_cast<int32_t>(static_cast<T>(root));
        [&]<size_t... I>(std::index_sequence<I...>) {
            ((v[kNeighborWalk.cell[I + 1]] = static_cast<int32_t>(static_cast<T>(wrap(v[kNeighborWalk.from[I + 1]] + stored[kNeighborWalk.cell[I + 1]])))), ...);
        }(std::make_index_sequence<31>{});
        for (unsigned g = 0; g < 32; ++g) grid.cell[g].c[channel] = static_cast<T>(v[g]);
    }

private:
    static constexpr unsigned maxOf(unsigned a, unsigned b) { return a > b ? a : b; }
};

template <PixelFormat PF>
struct PixelFormatTraits;

// The predictor of pixel format PF; one body for every footprint.
template <PixelFormat PF, TarnTextureFootprint FP>
class Predictor : public PredictorCore<PixelFormatTraits<PF>> {
public:
    using PredictorCore<PixelFormatTraits<PF>>::PredictorCore;
};

} // namespace Tarn::BrennicCompressionGen2
