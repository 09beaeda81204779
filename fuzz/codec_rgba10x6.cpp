// Fuzzes every instance of the four 10-bit channel codec in 16-bit containers (see fuzz/codec_fuzz.h).
#include "compression/brennic_rgba10x6.h"
#include "fuzz/codec_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return TarnFuzz::fuzzFormat<Tarn::BrennicCompressionGen2::kPixelFormatRGBA10X6>(data, size);
}
