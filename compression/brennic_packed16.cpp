// The packed 16-bit pixel formats: the multi-channel coders of their lossless footprint and their
// instances, instantiated for their traits.
#include "compression/brennic_packed16.h"

#include "compression/brennic_multichannel_impl.h"

namespace Tarn::BrennicCompressionGen2 {

template struct MultiChannelCodec<PixelFormatTraits<kPixelFormat565>, 3>::SubblockCoder<0>;
template struct MultiChannelCodec<PixelFormatTraits<kPixelFormat4444>, 4>::SubblockCoder<0>;
template struct MultiChannelCodec<PixelFormatTraits<kPixelFormat5551>, 4>::SubblockCoder<0>;
template struct MultiChannelCodec<PixelFormatTraits<kPixelFormat1555>, 4>::SubblockCoder<0>;

} // namespace Tarn::BrennicCompressionGen2

TARN_BRENNIC_565_INSTANCES(TARN_BRENNIC_INSTANTIATE)
TARN_BRENNIC_4444_INSTANCES(TARN_BRENNIC_INSTANTIATE)
TARN_BRENNIC_5551_INSTANCES(TARN_BRENNIC_INSTANTIATE)
TARN_BRENNIC_1555_INSTANCES(TARN_BRENNIC_INSTANTIATE)
