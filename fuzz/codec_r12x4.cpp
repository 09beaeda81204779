// Fuzzes every instance of the one-channel 12-bit container codec (see fuzz/codec_fuzz.h).
#include "compression/brennic_r10x6.h"
#include "fuzz/codec_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return TarnFuzz::fuzzFormat<Tarn::BrennicCompressionGen2::kPixelFormatR12X4>(data, size);
}
