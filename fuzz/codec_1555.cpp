// Fuzzes every instance of the packed 1-5-5-5 codec (see fuzz/codec_fuzz.h).
#include "compression/brennic_packed16.h"
#include "fuzz/codec_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return TarnFuzz::fuzzFormat<Tarn::BrennicCompressionGen2::kPixelFormat1555>(data, size);
}
