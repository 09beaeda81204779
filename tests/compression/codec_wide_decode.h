// Whether the processor runs the codec's wide decode compilation, the setting left as it was.
#pragma once

#include "compression/brennic_decode_wide.h"

namespace TarnTest {

inline bool wideDecodeAvailable()
{
    using namespace Tarn::BrennicCompressionGen2;
    const bool was = codecSetWideDecode(true);
    const bool usable = codecWideDecodeUsable();
    codecSetWideDecode(was);
    return usable;
}

} // namespace TarnTest
