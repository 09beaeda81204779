// The one-channel 16-bit pixel format: the multi-channel coders and its instances, instantiated for its traits.
#include "compression/brennic_r16.h"

#include "compression/brennic_multichannel_impl.h"

namespace Tarn::BrennicCompressionGen2 {

using R16Codec = MultiChannelCodec<PixelFormatTraits<kPixelFormatR16>, 1>;
template struct R16Codec::SubblockCoder<0>;
template struct R16Codec::SubblockCoder<1>;
template struct R16Codec::SubblockCoder<2>;
template struct R16Codec::SubblockCoder<3>;
template struct R16Codec::DQuadCoder<1>;
template struct R16Codec::DQuadCoder<2>;
template struct R16Codec::DQuadCoder<3>;

} // namespace Tarn::BrennicCompressionGen2

TARN_BRENNIC_R16_INSTANCES(TARN_BRENNIC_INSTANTIATE)
