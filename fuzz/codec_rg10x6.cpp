// Fuzzes every instance of the two-channel 10-bit container codec (see fuzz/codec_fuzz.h).
#include "compression/brennic_rg10x6.h"
#include "fuzz/codec_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return TarnFuzz::fuzzFormat<Tarn::BrennicCompressionGen2::kPixelFormatRG10X6>(data, size);
}
