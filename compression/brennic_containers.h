// Samples whose channels are K-bit values held in the top bits of little-endian 16-bit containers,
// one container per channel, channel 0 first: value = container >> (16 - K). The low 16 - K bits of
// a container carry nothing: unpacking drops them and packing writes them as zero. And the packed
// forms of such samples, which keep only the values: the C values of a sample as K-bit fields back
// to back, channel 0 lowest, in a little-endian bit stream.
//
// A pixel format of such samples takes the sample hooks of the frame (compression/brennic_compressor.h,
// SampleForms) from TopBitContainers<C, K>; one whose constant form is the fields of one sample and
// whose raw form the fields of the 32 samples in storage order (the texel form then being the 32
// containers as they stand) takes them from PackedContainerForms<C, K>.
#pragma once

#include <cstdint>
#include <cstring>

#include "compression/brennic_bit_stream.h"
#include "compression/brennic_geometry.h"
#include "compression/brennic_predictor.h"

namespace Tarn::BrennicCompressionGen2 {

template <unsigned C, unsigned K>
struct TopBitContainers {
    static_assert(C >= 1 && C <= 4, "one to four channels");
    static_assert(K >= 1 && K < 16, "a container keeps its value in its top bits and drops at least one");
    using Pixel = UnpackedPixel<uint16_t, C>;
    static constexpr unsigned kSampleBytes = 2 * C;
    static constexpr unsigned kContainerShift = 16 - K;
    static constexpr uint16_t kValueMask = static_cast<uint16_t>((1u << K) - 1);

    static Pixel unpackSample(const uint8_t* texel)
    {
        Pixel p;
        for (unsigned c = 0; c < C; ++c) p.c[c] = static_cast<uint16_t>((texel[2 * c] | texel[2 * c + 1] << 8) >> kContainerShift);
        return p;
    }
    // Keeps the low K bits of each lane: rebuilt lanes may hold their value sign-extended.
    static void packSample(const Pixel& p, uint8_t* texel)
    {
        for (unsigned c = 0; c < C; ++c) {
            const unsigned container = (p.c[c] & kValueMask) << kContainerShift;
            texel[2 * c] = static_cast<uint8_t>(container);
            texel[2 * c + 1] = static_cast<uint8_t>(container >> 8);
        }
    }
};

template <unsigned C, unsigned K>
struct PackedContainerForms : TopBitContainers<C, K> {
    using Pixel = typename TopBitContainers<C, K>::Pixel;
    static constexpr unsigned kSampleFieldBits = C * K;

    // The constant form: one sample's fields, in whole bytes (the bits above them zero).
    static constexpr unsigned kConstantBytes = (kSampleFieldBits + 7) / 8;
    static void storeConstant(uint8_t* payload, const Pixel& p)
    {
        std::memset(payload, 0, kConstantBytes);
        BitWriter w(payload, 8 * kConstantBytes);
        for (unsigned c = 0; c < C; ++c) w.put(p.c[c], K);
    }
    static Pixel loadConstant(const uint8_t* payload)
    {
        BitReader r(payload, 8 * kConstantBytes);
        Pixel p;
        for (unsigned c = 0; c < C; ++c) p.c[c] = static_cast<uint16_t>(r.get(K));
        return p;
    }

    // The raw form: the fields of the 32 samples in storage order, sample k at bit k * C * K.
    static constexpr unsigned kRawBytes = 32 * kSampleFieldBits / 8;
    static void storeRawForm(uint8_t* payload, const SampleGrid<Pixel>& grid)
    {
        SamplePlanes<C> planes;
        for (unsigned k = 0; k < 32; ++k)
            for (unsigned c = 0; c < C; ++c) planes.v[c][k] = grid.cell[kStorageOrder.grid[k]].c[c];
        storeRawForm(payload, planes);
    }
    // The same from the planes, each value's low K bits: every sample's C fields as one number, the
    // 32 numbers stored at their constant places.
    static void storeRawForm(uint8_t* payload, const SamplePlanes<C>& planes)
    {
        storeFields<kSampleFieldBits, 32>(payload, [&](unsigned k) {
            uint64_t sample = 0;
            for (unsigned c = 0; c < C; ++c) sample |= static_cast<uint64_t>(planes.v[c][k] & TopBitContainers<C, K>::kValueMask) << (c * K);
            return sample;
        });
    }
    // Each field one load, shift and mask at a place known at compile time, from a copy of the form
    // with a word of zeros after it.
    static void loadRawForm(SamplePlanes<C>& planes, const uint8_t* payload)
    {
        static_assert(K <= 57, "a field and its offset in a byte fit one word");
        uint8_t padded[kRawBytes + 8];
        std::memcpy(padded, payload, kRawBytes);
        std::memset(padded + kRawBytes, 0, 8);
#pragma GCC unroll 32
        for (unsigned k = 0; k < 32; ++k)
            for (unsigned c = 0; c < C; ++c) {
                const unsigned bit = (k * C + c) * K;
                planes.v[c][k] = static_cast<uint32_t>(PaddedBitReader::loadWord(padded + bit / 8) >> (bit % 8)) & TopBitContainers<C, K>::kValueMask;
            }
    }
};

} // namespace Tarn::BrennicCompressionGen2
