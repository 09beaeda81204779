// The packed 10-10-10-2 pixel format: the multi-channel coders and its instances, instantiated for
// its traits, and the report of a refused DQuad.
#include "compression/brennic_rgb10a2.h"

#include <cstdio>

#include "compression/brennic_multichannel_impl.h"

namespace Tarn::BrennicCompressionGen2 {

void PixelFormatTraits<kPixelFormatRGB10A2>::dquadRefused(unsigned c, unsigned mode, int32_t start, int32_t end)
{
    (void)c;
    // The line as the format's tools know it, unbalanced parenthesis included.
    if (DecodeCallScope<true>::firstReport())
        std::fprintf(stderr, "lossy decompress dquad warning: invalid 2-bit region (mode[3]=%d end_level[3]=%d start_level[3]=%d\n",
                     static_cast<int>(mode), static_cast<int>(end), static_cast<int>(start));
}

using RGB10A2Codec = MultiChannelCodec<PixelFormatTraits<kPixelFormatRGB10A2>, 4>;
template struct RGB10A2Codec::SubblockCoder<0>;
template struct RGB10A2Codec::SubblockCoder<1>;
template struct RGB10A2Codec::SubblockCoder<2>;
template struct RGB10A2Codec::SubblockCoder<3>;
template struct RGB10A2Codec::DQuadCoder<1>;
template struct RGB10A2Codec::DQuadCoder<2>;
template struct RGB10A2Codec::DQuadCoder<3>;

} // namespace Tarn::BrennicCompressionGen2

TARN_BRENNIC_RGB10A2_INSTANCES(TARN_BRENNIC_INSTANTIATE)
