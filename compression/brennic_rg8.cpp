// The two-channel 8-bit pixel format: the multi-channel coders and its instances, instantiated for its traits.
#include "compression/brennic_rg8.h"

#include "compression/brennic_multichannel_impl.h"

namespace Tarn::BrennicCompressionGen2 {

using RG8Codec = MultiChannelCodec<PixelFormatTraits<kPixelFormatRG8>, 2>;
template struct RG8Codec::SubblockCoder<0>;
template struct RG8Codec::SubblockCoder<1>;
template struct RG8Codec::SubblockCoder<2>;
template struct RG8Codec::SubblockCoder<3>;
template struct RG8Codec::DQuadCoder<1>;
template struct RG8Codec::DQuadCoder<2>;
template struct RG8Codec::DQuadCoder<3>;

} // namespace Tarn::BrennicCompressionGen2

TARN_BRENNIC_RG8_INSTANCES(TARN_BRENNIC_INSTANTIATE)
