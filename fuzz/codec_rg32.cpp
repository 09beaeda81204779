// Fuzzes every instance of the two-channel 32-bit codec (see fuzz/codec_fuzz.h).
#include "compression/brennic_rg32.h"
#include "fuzz/codec_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return TarnFuzz::fuzzMultiChannel<Tarn::BrennicCompressionGen2::kPixelFormatRG32>(data, size);
}
