// Fuzzes every instance of the packed shared-exponent 9-9-9-5 codec (see fuzz/codec_fuzz.h).
#include "compression/brennic_rgb9e5.h"
#include "fuzz/codec_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return TarnFuzz::fuzzFormat<Tarn::BrennicCompressionGen2::kPixelFormatRGB9E5>(data, size);
}
