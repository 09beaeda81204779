// The coders and instances of the fixture formats, compiled once for every test that uses them.
#include "tests/compression/codec_fixture_formats.h"

#include "compression/brennic_multichannel_impl.h"

namespace Tarn::BrennicCompressionGen2 {

template struct MultiChannelCodec<PixelFormatTraits<kFixture16>, 2>::SubblockCoder<0>;
template struct MultiChannelCodec<PixelFormatTraits<kFixture16>, 2>::SubblockCoder<3>;
template struct MultiChannelCodec<PixelFormatTraits<kFixture16>, 2>::DQuadCoder<3>;
template struct MultiChannelCodec<PixelFormatTraits<kFixture32>, 1>::SubblockCoder<0>;

} // namespace Tarn::BrennicCompressionGen2

TARN_FIXTURE16_INSTANCES(TARN_BRENNIC_INSTANTIATE)
TARN_FIXTURE32_INSTANCES(TARN_BRENNIC_INSTANTIATE)
