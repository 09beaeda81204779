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
    static const std::vector<R8Instance> all = instancesOf<kPixelFormatR8>();
    return all;
}

inline const R8Instance& r8Instance(unsigned n, unsigned flag, unsigned so, unsigned fp) { return findInstance(allR8Instances(), n, flag, so, fp); }

} // namespace TarnTest
