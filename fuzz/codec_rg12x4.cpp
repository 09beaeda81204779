// Fuzzes every instance of the two-channel 12-bit container codec (see fuzz/codec_fuzz.h).
#include "compression/brennic_rg10x6.h"
#include "fuzz/codec_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return TarnFuzz::fuzzFormat<Tarn::BrennicCompressionGen2::kPixelFormatRG12X4>(data, size);
}
