#include <gtest/gtest.h>

#include "compiler/tkc_deserialized_reply.h"
#include "programs/driver_program_variants.h"

namespace {

// A vertex configuration whose fields V0 to V13 the test sets.
Tarn::VsStateConfigGen3 config(std::initializer_list<std::pair<unsigned, uint32_t>> fields)
{
    Tarn::VsStateConfigGen3 c{TKCDeserializedReply{}};
    c.v.fill(0);
    for (auto [n, value] : fields) c.v[n] = value;
    return c;
}

TEST(DriverVertexWords, VertexShaderWordsMatchWordsWorkedOutByHand)
{
    struct Case {
        const char* what;
        uint32_t registerCounts[2];
        Tarn::VsStateConfigGen3 config;
        bool blit;
        uint32_t words[7];
    };
    const Case cases[] = {
        // Counts 0x12345 << 3 and 0xABC << 8; 3 and 5 output words plus one for spilling; flag 6, output
        // flag and blit outputs in word 5.
        {"blit", {0x12345, 0xABC}, config({{2, 1}, {3, 1}, {4, 3}, {6, 5}, {13, 0x40}}), true,
         {0x4000002E, 0xABC00, 0x91A28, 0, 0x50903, 0x64, 0}},
        // Counts cut to 18 and 12 bits; the total wraps at 8 bits; flags other than 6 do not show.
        {"wide", {0xFFFFFFFF, 0xFFFFFFFF}, config({{4, 0xFF}, {6, 0x102}, {13, 0xFFBF}}), false,
         {0x4000002E, 0xFFF00, 0x1FFFF8, 0, 0x201FF, 0, 0}},
    };
    for (const Case& c : cases) {
        Tarn::ESLStateLoadEncoderGen2 encoder(Tarn::ProgramVariantType::Vertex);
        encoder.registerCounts[0] = c.registerCounts[0];
        encoder.registerCounts[1] = c.registerCounts[1];
        uint32_t w[7] = {};
        Tarn::driverVertexShaderWords(encoder, c.config, c.blit, w);
        for (unsigned i = 0; i < 7; ++i) EXPECT_EQ(w[i], c.words[i]) << c.what << " word " << i;
    }
}

TEST(DriverVertexWords, OutputSelectAndVaryingAddressWordsMatchWordsWorkedOutByHand)
{
    struct Case {
        const char* what;
        Tarn::VsStateConfigGen3 config;
        uint64_t word;
    };
    const Case cases[] = {
        // The low 8 bits of the mask, flag 2 at bit 24, flag 7 at 18, flag 0 at 19; counts 3 and 5 above.
        {"eight outputs", config({{4, 3}, {5, 8}, {6, 5}, {13, 0x85}}), 0x00050003010C00FFull},
        // Flag 9 keeps the mask's bits 19, 20, 26 and 27; flag 3 sets bit 25.
        {"whole mask", config({{5, 31}, {13, 0x208}}), 0x7EFBFFFFull},
        // 32 outputs take no mask bits; flags 0, 1, 4 and 5 set bits 19, 20, 26 and 27.
        {"no mask", config({{5, 32}, {13, 0x33}}), 0x0C180000ull},
    };
    for (const Case& c : cases) EXPECT_EQ(Tarn::driverOutputSelectWord(c.config), c.word) << c.what;
    EXPECT_EQ(Tarn::varyingWordsAddressWord(0x00AB12345679ull), 0x12345678000005ABull);
    EXPECT_EQ(Tarn::varyingWordsAddressWord(0xFF00000000ull), 0x5FFull);
}

}  // namespace
