// The two-channel 32-bit pixel format: the multi-channel coders and its instances, instantiated for its traits.
#include "compression/brennic_rg32.h"

#include "compression/brennic_multichannel_impl.h"

namespace Tarn::BrennicCompressionGen2 {

using RG32Codec = MultiChannelCodec<PixelFormatTraits<kPixelFormatRG32>, 2>;
template struct RG32Codec::SubblockCoder<0>;
template struct RG32Codec::SubblockCoder<3>;
template struct RG32Codec::DQuadCoder<3>;

} // namespace Tarn::BrennicCompressionGen2

TARN_BRENNIC_RG32_INSTANCES(TARN_BRENNIC_INSTANTIATE)
