// The four-channel 32-bit pixel format: the multi-channel coders and its instances, instantiated for its traits.
#include "compression/brennic_rgba32.h"

#include "compression/brennic_multichannel_impl.h"

namespace Tarn::BrennicCompressionGen2 {

using RGBA32Codec = MultiChannelCodec<PixelFormatTraits<kPixelFormatRGBA32>, 4>;
template struct RGBA32Codec::SubblockCoder<0>;
template struct RGBA32Codec::SubblockCoder<3>;
template struct RGBA32Codec::DQuadCoder<3>;

} // namespace Tarn::BrennicCompressionGen2

TARN_BRENNIC_RGBA32_INSTANCES(TARN_BRENNIC_INSTANTIATE)
