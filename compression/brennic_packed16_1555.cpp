// The packed 16-bit pixel format 1555: the multi-channel coders of its lossless footprint and its
// instances, instantiated for its traits. (Each packed format compiles in a unit of its own, so that
// the four compile side by side.)
#include "compression/brennic_packed16.h"

#include "compression/brennic_multichannel_impl.h"

namespace Tarn::BrennicCompressionGen2 {

template struct MultiChannelCodec<PixelFormatTraits<kPixelFormat1555>, 4>::SubblockCoder<0>;

} // namespace Tarn::BrennicCompressionGen2

TARN_BRENNIC_1555_INSTANCES(TARN_BRENNIC_INSTANTIATE)
