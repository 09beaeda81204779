// The packed shared-exponent 9-9-9-5 pixel format: the multi-channel coder and its instances, instantiated for its traits.
#include "compression/brennic_rgb9e5.h"

#include "compression/brennic_multichannel_impl.h"

namespace Tarn::BrennicCompressionGen2 {

template struct MultiChannelCodec<PixelFormatTraits<kPixelFormatRGB9E5>, 4>::SubblockCoder<0>;

} // namespace Tarn::BrennicCompressionGen2

TARN_BRENNIC_RGB9E5_INSTANCES(TARN_BRENNIC_INSTANTIATE)
