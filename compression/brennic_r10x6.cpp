// One 10- or 12-bit channel in a 16-bit container: the multi-channel coders at one channel and the
// instances of both formats, instantiated for their traits.
#include "compression/brennic_r10x6.h"

#include "compression/brennic_multichannel_impl.h"

namespace Tarn::BrennicCompressionGen2 {

using R10X6Codec = MultiChannelCodec<PixelFormatTraits<kPixelFormatR10X6>, 1>;
template struct R10X6Codec::SubblockCoder<0>;
template struct R10X6Codec::SubblockCoder<1>;
template struct R10X6Codec::SubblockCoder<2>;
template struct R10X6Codec::SubblockCoder<3>;
template struct R10X6Codec::DQuadCoder<1>;
template struct R10X6Codec::DQuadCoder<2>;
template struct R10X6Codec::DQuadCoder<3>;

using R12X4Codec = MultiChannelCodec<PixelFormatTraits<kPixelFormatR12X4>, 1>;
template struct R12X4Codec::SubblockCoder<0>;
template struct R12X4Codec::SubblockCoder<1>;
template struct R12X4Codec::SubblockCoder<2>;
template struct R12X4Codec::SubblockCoder<3>;
template struct R12X4Codec::DQuadCoder<1>;
template struct R12X4Codec::DQuadCoder<2>;
template struct R12X4Codec::DQuadCoder<3>;

} // namespace Tarn::BrennicCompressionGen2

TARN_BRENNIC_R10X6_INSTANCES(TARN_BRENNIC_INSTANTIATE)
TARN_BRENNIC_R12X4_INSTANCES(TARN_BRENNIC_INSTANTIATE)
