// The four-channel 16-bit pixel format: the multi-channel coders and its instances, instantiated for its traits.
#include "compression/brennic_rgba16.h"

#include "compression/brennic_multichannel_impl.h"

namespace Tarn::BrennicCompressionGen2 {

using RGBA16Codec = MultiChannelCodec<PixelFormatTraits<kPixelFormatRGBA16>, 4>;
template struct RGBA16Codec::SubblockCoder<0>;
template struct RGBA16Codec::SubblockCoder<1>;
template struct RGBA16Codec::SubblockCoder<2>;
template struct RGBA16Codec::SubblockCoder<3>;
template struct RGBA16Codec::DQuadCoder<1>;
template struct RGBA16Codec::DQuadCoder<2>;
template struct RGBA16Codec::DQuadCoder<3>;

} // namespace Tarn::BrennicCompressionGen2

TARN_BRENNIC_RGBA16_INSTANCES(TARN_BRENNIC_INSTANTIATE)
