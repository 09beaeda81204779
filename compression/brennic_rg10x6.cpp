// Two 10- or 12-bit channels in 16-bit containers: the multi-channel coders and the instances of
// both formats, instantiated for their traits.
#include "compression/brennic_rg10x6.h"

#include "compression/brennic_multichannel_impl.h"

namespace Tarn::BrennicCompressionGen2 {

using RG10X6Codec = MultiChannelCodec<PixelFormatTraits<kPixelFormatRG10X6>, 2>;
template struct RG10X6Codec::SubblockCoder<0>;
template struct RG10X6Codec::SubblockCoder<1>;
template struct RG10X6Codec::SubblockCoder<2>;
template struct RG10X6Codec::SubblockCoder<3>;
template struct RG10X6Codec::DQuadCoder<1>;
template struct RG10X6Codec::DQuadCoder<2>;
template struct RG10X6Codec::DQuadCoder<3>;

using RG12X4Codec = MultiChannelCodec<PixelFormatTraits<kPixelFormatRG12X4>, 2>;
template struct RG12X4Codec::SubblockCoder<0>;
template struct RG12X4Codec::SubblockCoder<1>;
template struct RG12X4Codec::SubblockCoder<2>;
template struct RG12X4Codec::SubblockCoder<3>;
template struct RG12X4Codec::DQuadCoder<1>;
template struct RG12X4Codec::DQuadCoder<2>;
template struct RG12X4Codec::DQuadCoder<3>;

} // namespace Tarn::BrennicCompressionGen2

TARN_BRENNIC_RG10X6_INSTANCES(TARN_BRENNIC_INSTANTIATE)
TARN_BRENNIC_RG12X4_INSTANCES(TARN_BRENNIC_INSTANTIATE)
