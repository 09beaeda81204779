// The two-channel 16-bit pixel format: the multi-channel coders and its instances, instantiated for its traits.
#include "compression/brennic_rg16.h"

#include "compression/brennic_multichannel_impl.h"

namespace Tarn::BrennicCompressionGen2 {

using RG16Codec = MultiChannelCodec<PixelFormatTraits<kPixelFormatRG16>, 2>;
template struct RG16Codec::SubblockCoder<0>;
template struct RG16Codec::SubblockCoder<1>;
template struct RG16Codec::SubblockCoder<2>;
template struct RG16Codec::SubblockCoder<3>;
template struct RG16Codec::DQuadCoder<1>;
template struct RG16Codec::DQuadCoder<2>;
template struct RG16Codec::DQuadCoder<3>;

} // namespace Tarn::BrennicCompressionGen2

TARN_BRENNIC_RG16_INSTANCES(TARN_BRENNIC_INSTANTIATE)
