// Fuzzes every instance of the packed 11-11-10 codec (see fuzz/codec_fuzz.h).
#include "compression/brennic_rg11b10.h"
#include "fuzz/codec_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return TarnFuzz::fuzzFormat<Tarn::BrennicCompressionGen2::kPixelFormatRG11B10>(data, size);
}
