// Fuzzes every instance of the four-channel 16-bit codec (see fuzz/codec_fuzz.h).
#include "compression/brennic_rgba16.h"
#include "fuzz/codec_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return TarnFuzz::fuzzFormat<Tarn::BrennicCompressionGen2::kPixelFormatRGBA16>(data, size);
}
