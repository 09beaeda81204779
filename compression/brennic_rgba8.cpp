// The four-channel 8-bit pixel format: the multi-channel coders and its instances, instantiated for its traits.
#include "compression/brennic_rgba8.h"

#include "compression/brennic_multichannel_impl.h"

namespace Tarn::BrennicCompressionGen2 {

using RGBA8Codec = MultiChannelCodec<PixelFormatTraits<kPixelFormatRGBA8>, 4>;
template struct RGBA8Codec::SubblockCoder<0>;
template struct RGBA8Codec::SubblockCoder<1>;
template struct RGBA8Codec::SubblockCoder<2>;
template struct RGBA8Codec::SubblockCoder<3>;
template struct RGBA8Codec::DQuadCoder<1>;
template struct RGBA8Codec::DQuadCoder<2>;
template struct RGBA8Codec::DQuadCoder<3>;

} // namespace Tarn::BrennicCompressionGen2

TARN_BRENNIC_RGBA8_INSTANCES(TARN_BRENNIC_INSTANTIATE)
