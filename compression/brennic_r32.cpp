// The one-channel 32-bit pixel format: the multi-channel coders and its instances, instantiated for its traits.
#include "compression/brennic_r32.h"

#include "compression/brennic_multichannel_impl.h"

namespace Tarn::BrennicCompressionGen2 {

using R32Codec = MultiChannelCodec<PixelFormatTraits<kPixelFormatR32>, 1>;
template struct R32Codec::SubblockCoder<0>;
template struct R32Codec::SubblockCoder<3>;
template struct R32Codec::DQuadCoder<3>;

} // namespace Tarn::BrennicCompressionGen2

TARN_BRENNIC_R32_INSTANCES(TARN_BRENNIC_INSTANTIATE)
