// The packed 11-11-10 pixel format: the multi-channel coder and its instances, instantiated for its traits.
#include "compression/brennic_rg11b10.h"

#include "compression/brennic_multichannel_impl.h"

namespace Tarn::BrennicCompressionGen2 {

template struct MultiChannelCodec<PixelFormatTraits<kPixelFormatRG11B10>, 3>::SubblockCoder<0>;

} // namespace Tarn::BrennicCompressionGen2

TARN_BRENNIC_RG11B10_INSTANCES(TARN_BRENNIC_INSTANTIATE)
