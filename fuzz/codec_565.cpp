// Fuzzes every instance of the packed 5-6-5 codec (see fuzz/codec_fuzz.h).
#include "compression/brennic_packed16.h"
#include "fuzz/codec_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return TarnFuzz::fuzzFormat<Tarn::BrennicCompressionGen2::kPixelFormat565>(data, size);
}
