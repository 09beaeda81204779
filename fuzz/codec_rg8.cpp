// Fuzzes every instance of the two-channel 8-bit codec (see fuzz/codec_fuzz.h).
#include "compression/brennic_rg8.h"
#include "fuzz/codec_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return TarnFuzz::fuzzMultiChannel<Tarn::BrennicCompressionGen2::kPixelFormatRG8>(data, size);
}
