// The image-write state a texture publishes when its device context carries the pixel back end's
// encoder.
#include <gtest/gtest.h>

#include "isa/pbe_state_encoder.h"
#include "texture_test_support.h"

using namespace Tarn;
using TarnTest::TextureDeviceFixture;

namespace {

class TextureWriteState : public ::testing::Test, public TextureDeviceFixture {
protected:
    // The encoder is installed in the constructor, so it is in the context before a test body
    // makes its first texture.
    TextureWriteState() { context.encodeWriteState = &encodePBEWriteState; }

    // The address has to be set before texBaseAddressesUpdated, since the words checked by the
    // tests contain it; changing gpuAddress afterwards would leave them stale. The validity check
    // is an EXPECT because gtest's ASSERT macros need a function that returns void.
    std::unique_ptr<HAL300::Texture> published(TextureGen4Params p, uint64_t gpu)
    {
        auto t = make(p);
        EXPECT_TRUE(t->valid);
        t->gpuAddress = gpu;
        t->texBaseAddressesUpdated();
        return t;
    }
    // Taking the array by reference keeps its length in the type, so just a full set of four words
    // compiles. The copy length comes from the record.
    static PBEStateRecord record(const uint64_t (&words)[4])
    {
        PBEStateRecord r;
        std::memcpy(r.bytes, words, sizeof r.bytes);
        return r;
    }
};

TEST_F(TextureWriteState, TwoDimensionalTexture)
{
    auto t = published(TarnTest::texture2D(70, 64, 32), 0x1000000);
    ASSERT_NE(t->memoryOrder(), kTarnMemoryOrderLinear);
    // Sizes are stored minus one, 64 x 32 as 63 and 31. The address is stored from bit 6:
    // 0x1000000 >> 6 = 0x40000, and at bit 2 of word 1 that becomes 0x100000.
    EXPECT_EQ(record(t->writeState).mismatches({{"dimensionCode", 2},
                                                {"memoryOrder", t->memoryOrder()},
                                                {"formatCode", 40},
                                                {"widthMinus1", 63},
                                                {"heightMinus1", 31},
                                                {"mipFlag", 0},
                                                {"baseAddress", 0x1000000 >> 6},
                                                {"extent", 0},
                                                {"extensionFlag", 0}}),
              "");
    // The address from bit 6 at bit 2 of word 1, nothing else in it.
    EXPECT_EQ(t->writeState[1], 0x0000000000100000ull);
    // With a single level there is no mip word; the mipmapped test below finds one in word 2.
    EXPECT_EQ(t->writeState[2], 0u);
    EXPECT_EQ(t->writeState[3], 0u);
    // The published slot carries the same words.
    const auto& entry = pool.entries.at(t->resourceIndex);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(entry.write[i], t->writeState[i]) << i;
}

TEST_F(TextureWriteState, MipmappedArrayTexture)
{
    auto p = TarnTest::texture2D(70, 256, 128, 9);
    p.textureType = KLNTextureType2DArray;
    p.arrayLength = 4;
    // The base level goes into the mip word alone. Width and height stay those of level 0, 255 and
    // 127 after the subtraction, not those of level 2.
    p.baseLevel = 2;
    auto t = published(p, 0x4000000);
    EXPECT_EQ(record(t->writeState).mismatches({{"dimensionCode", 3},
                                                {"widthMinus1", 255},
                                                {"heightMinus1", 127},
                                                {"mipFlag", 1},
                                                {"extensionFlag", 1},
                                                {"extent", 3},
                                                {"baseAddress", 0x4000000 >> 6}}),
              "");
    SysRecord<PBEMipWordLayout> mip;
    std::memcpy(mip.bytes, &t->writeState[2], 8);
    EXPECT_EQ(mip.mismatches({{"mipLevel", 2}, {"levelCountMinus1", 8}}), "");
}

TEST_F(TextureWriteState, MultisampleTexturesKeepAZeroWriteState)
{
    // The texture is valid and has an address, and the encoder is installed, so the zeros come
    // from the texture type or sample count.
    auto p = TarnTest::texture2D(70, 64, 64);
    p.textureType = KLNTextureType2DMultisample;
    p.sampleCount = 4;
    auto t = published(p, 0x1000000);
    for (uint64_t w : t->writeState) EXPECT_EQ(w, 0u);
}

}  // namespace
