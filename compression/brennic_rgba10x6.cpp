// Four 10-bit channels in 16-bit containers: the multi-channel coders and the instances, instantiated for its traits.
#include "compression/brennic_rgba10x6.h"

#include "compression/brennic_multichannel_impl.h"

namespace Tarn::BrennicCompressionGen2 {

using RGBA10X6Codec = MultiChannelCodec<PixelFormatTraits<kPixelFormatRGBA10X6>, 4>;
template struct RGBA10X6Codec::SubblockCoder<0>;
template struct RGBA10X6Codec::SubblockCoder<1>;
template struct RGBA10X6Codec::SubblockCoder<2>;
template struct RGBA10X6Codec::SubblockCoder<3>;
template struct RGBA10X6Codec::DQuadCoder<1>;
template struct RGBA10X6Codec::DQuadCoder<2>;
template struct RGBA10X6Codec::DQuadCoder<3>;

} // namespace Tarn::BrennicCompressionGen2

TARN_BRENNIC_RGBA10X6_INSTANCES(TARN_BRENNIC_INSTANTIATE)
