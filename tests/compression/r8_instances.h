// Every instance of the one-channel 8-bit codec behind one runtime interface, for table-driven tests.
#pragma once

#include <vector>

#include "compression/brennic_r8.h"
#include "tests/compression/codec_instances.h"

namespace TarnTest {

using R8 = PixelFormatTraits<kPixelFormatR8>;
using R8Instance = CodecInstance;

template <unsigned N, uint8_t Flag, unsigned SO, unsigned FP>
R8Instance makeR8Instance()
{
    return makeInstance<kPixelFormatR8, N, Flag, SO, FP>();
}

inline const std::vector<R8Instance>& allR8Instances()
{
    static const std::vector<R8Instance> all = {
        makeR8Instance<1, 0, 0, 0>(), makeR8Instance<1, 0, 1, 0>(), makeR8Instance<1, 0, 2, 0>(), makeR8Instance<1, 1, 0, 0>(),
        makeR8Instance<1, 1, 1, 0>(), makeR8Instance<1, 1, 2, 0>(), makeR8Instance<2, 0, 0, 0>(), makeR8Instance<2, 1, 0, 0>(),
        makeR8Instance<4, 0, 0, 0>(), makeR8Instance<4, 1, 0, 0>(), makeR8Instance<8, 0, 0, 0>(), makeR8Instance<8, 1, 0, 0>(),
        makeR8Instance<1, 0, 1, 1>(), makeR8Instance<1, 0, 2, 1>(), makeR8Instance<1, 0, 1, 2>(), makeR8Instance<1, 0, 2, 2>(),
        makeR8Instance<1, 0, 0, 3>(), makeR8Instance<1, 0, 1, 3>(), makeR8Instance<1, 0, 2, 3>(), makeR8Instance<2, 0, 0, 3>(),
        makeR8Instance<4, 0, 0, 3>(), makeR8Instance<8, 0, 0, 3>(),
    };
    return all;
}

inline const R8Instance& r8Instance(unsigned n, unsigned flag, unsigned so, unsigned fp) { return findInstance(allR8Instances(), n, flag, so, fp); }

} // namespace TarnTest
