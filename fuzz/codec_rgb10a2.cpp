// Fuzzes every instance of the packed 10-10-10-2 codec (see fuzz/codec_fuzz.h).
#include "compression/brennic_rgb10a2.h"
#include "fuzz/codec_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return TarnFuzz::fuzzFormat<Tarn::BrennicCompressionGen2::kPixelFormatRGB10A2>(data, size);
}
