// The blit program keys: their streams and the words the blit paths fill them with, pinned as raw
// words computed by hand.
#include <gtest/gtest.h>

#include <vector>

#include "blit/blit_program_keys.h"
#include "texture/texture_format.h"
#include "tests/programs/key_test_support.h"

namespace {

using namespace Tarn;
using TarnTest::streamOf;

constexpr uint64_t kRGBA8 = 70;

const TextureFormat* rgba8() { return HAL300::TextureFormatTable::shared().formatForPixelFormat(kRGBA8); }

TEST(BlitProgramKeys, FragmentStreamHoldsTheBlockTheBlitWordAndNotTheDeviceWord)
{
    BlitFragmentProgramKey key;
    key.block = renderBlitDrawBufferBlock(rgba8(), 4);
    BlitFragmentWord w;
    // Sample count 4 sits from bit 4 (0x40) and the 3D source flag is bit 8 (0x100), which gives
    // the 0x140 in the stream.
    w.set(BlitFragmentWord::sampleCount, 4);
    w.set(BlitFragmentWord::source3D, 1);
    key.blit = w.key;
    key.device = blitDeviceWord(5);
    // One 4-byte attachment at 0, 8 bytes of tile storage, 4 samples (log 2 in both counts).
    const std::vector<uint32_t> expected = {0x10E, 0xD42, 0x00100083, 0, 0, 0, 0, 0, 0, 0,
                                            0x00408A01, 0, 0, 0xF46, 0x140, 0x60};
    EXPECT_EQ(streamOf(key), expected);

    // Only the device word differs here. The keys are therefore different objects with the same
    // stream, and the stream alone cannot tell them apart.
    BlitFragmentProgramKey other = key;
    other.device = blitDeviceWord(6);
    EXPECT_NE(other.device, key.device);
    EXPECT_EQ(streamOf(other), expected);
}

TEST(BlitProgramKeys, ComputeStreamOfASixteenByteElementCopyHasAZeroBlock)
{
    BlitComputeProgramKey key;
    // Without a format there is no attachment to describe, so the eleven block words, 2 to 12 of
    // the stream, stay zero.
    key.block = blitDrawBufferBlock(nullptr, 1).block;
    key.operation = BlitComputeOperationWord::bufferBlit(16, false);
    // Format code 15 from bit 8 (0xF00) over the low bits 5 that buffer copies share.
    EXPECT_EQ(key.operation, 0xF05u);
    const std::vector<uint32_t> expected = {0x110, 0xD42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF48, 0xF05, 0x60};
    EXPECT_EQ(streamOf(key), expected);

    // A destination texture gives its block unchanged.
    key.block = blitDrawBufferBlock(rgba8(), 1).block;
    const std::vector<uint32_t> words = streamOf(key);
    ASSERT_EQ(words.size(), 16u);
    EXPECT_EQ(words[2], 0x00100083u);
    // The four-sample fragment block has 0x00408A01 here. The difference, 0xA00, is the logarithm
    // 2 stored twice, as 0x200 and 0x800; with one sample both logarithms are 0.
    EXPECT_EQ(words[10], 0x00408001u);
}

// Each of these streams is four words: two that differ for each key type, the key's value, and the
// closing 0x60. The uber and tensor keys are left as constructed and give the value 0.
TEST(BlitProgramKeys, OneWordStreams)
{
    BlitVertexProgramKey vertex;
    vertex.value = 0x300062B;
    BlitSparseProgramKey sparse;
    sparse.value = static_cast<uint32_t>(BlitSparseKernel::HeapMappingSingle);
    BlitFastClearProgramKey clear;
    clear.value = BlitFastClearWord::kCompressionMetadataTransfer;
    UberBlitProgramKey uber;
    TensorBlitProgramKey tensor;
    EXPECT_EQ(streamOf(vertex), (std::vector<uint32_t>{0x10F, 0x347, 0x300062B, 0x60}));
    EXPECT_EQ(streamOf(sparse), (std::vector<uint32_t>{0x111, 0x349, 4, 0x60}));
    EXPECT_EQ(streamOf(clear), (std::vector<uint32_t>{0x112, 0x34A, 0x802, 0x60}));
    EXPECT_EQ(streamOf(uber), (std::vector<uint32_t>{0x165, 0x364, 0, 0x60}));
    EXPECT_EQ(streamOf(tensor), (std::vector<uint32_t>{0x167, 0x366, 0, 0x60}));
}

TEST(BlitProgramKeys, SerialisingAgainReusesTheKeysWords)
{
    BlitComputeProgramKey key;
    key.operation = 0x106;
    const void* first = nullptr;
    size_t firstBytes = 0;
    key.serialize(first, firstBytes);
    // Copied before the second call, because that call writes to the same address. Comparing
    // through the two pointers alone would compare the words with themselves.
    const std::vector<uint32_t> before(static_cast<const uint32_t*>(first), static_cast<const uint32_t*>(first) + 16);
    const void* second = nullptr;
    size_t secondBytes = 0;
    key.serialize(second, secondBytes);
    EXPECT_EQ(firstBytes, 64u);
    EXPECT_EQ(secondBytes, 64u);
    EXPECT_EQ(second, first);
    EXPECT_EQ(std::vector<uint32_t>(static_cast<const uint32_t*>(second), static_cast<const uint32_t*>(second) + 16),
              before);
}

// Asks a key of each type as constructed, with no field set. The sparse, fast-clear and uber keys
// answer yes; the fragment, vertex, compute and tensor keys answer no.
TEST(BlitProgramKeys, PrecompiledToThePipelineCache)
{
    EXPECT_FALSE(BlitFragmentProgramKey{}.isPrecompiledToPipelineCache());
    EXPECT_FALSE(BlitVertexProgramKey{}.isPrecompiledToPipelineCache());
    EXPECT_FALSE(BlitComputeProgramKey{}.isPrecompiledToPipelineCache());
    EXPECT_TRUE(BlitSparseProgramKey{}.isPrecompiledToPipelineCache());
    EXPECT_TRUE(BlitFastClearProgramKey{}.isPrecompiledToPipelineCache());
    EXPECT_TRUE(UberBlitProgramKey{}.isPrecompiledToPipelineCache());
    EXPECT_FALSE(TensorBlitProgramKey{}.isPrecompiledToPipelineCache());
}

TEST(BlitProgramKeys, WordsByField)
{
    using F = BlitFragmentWord;
    using V = BlitVertexWord;
    using C = BlitComputeOperationWord;
    struct Case {
        const char* name;
        uint32_t word;
        uint32_t expected;
    };
    // Sets the listed fields on a fresh word; fields not listed stay 0. In the 3D fill, type 2 and
    // sample count 1 give 0x12, the first and fourth flags 0x600, and format code 31 from bit 13
    // gives 0x3E000: together 0x3E612.
    auto fragment = [](std::initializer_list<std::pair<TKCBitField<uint32_t>, uint32_t>> fields) {
        F w;
        for (auto& [f, v] : fields) w.set(f, v);
        return w.key;
    };
    // In the texture-to-buffer case, operation 3 and format code 5 from bit 3 give 0x2B, the
    // logarithm 6 of 64 bytes from bit 8 gives 0x600, and the sample count and origin fields make
    // up 0x3000000.
    auto vertex = [](std::initializer_list<std::pair<TKCBitField<uint32_t>, uint32_t>> fields) {
        V w;
        for (auto& [f, v] : fields) w.set(f, v);
        return w.key;
    };
    // The compute word has its format code from bit 8: in the sparse case 15 becomes 0xF00, source
    // kind 1 with a linear destination gives 5, and the two sparse flags give 0x300000.
    auto compute = [](std::initializer_list<std::pair<TKCBitField<uint32_t>, uint32_t>> fields) {
        C w;
        for (auto& [f, v] : fields) w.set(f, v);
        return w.key;
    };
    // A value too wide for its field is cut, so it cannot spill into the next one: sample count
    // 0x13 keeps 3 and gives 0x30, where an uncut shift would also set bit 8, the 3D source flag.
    // The fast-clear colour pass stores the texel size itself from bit 3, not a logarithm, over a
    // low 2: 16 * 8 + 2 = 0x82 and 3 * 8 + 2 = 26.
    const Case cases[] = {
        // Fill of a 3D configuration: type 2, 1 sample, first and fourth flags, format code 31.
        {"3D fill", fragment({{F::blitType3D, 2}, {F::sampleCount, 1}, {F::config3DFirstFlag, 1},
                              {F::config3DFourthFlag, 1}, {F::formatCode, 31}}),
         0x3E612},
        {"3D second and third flags", fragment({{F::config3DSecondFlag, 1}, {F::config3DThirdFlag, 1}}), 0x1800},
        {"sample count keeps four bits", fragment({{F::sampleCount, 0x13}}), 0x30},
        {"downsample pass", fragment({{F::mipmapDownsample, 1}}), 0x40000},
        // Texture type 7 to a buffer: format code 5, 64 bytes per pixel, 4 samples, origin not 0.
        {"texture to buffer", vertex({{V::operation, V::textureToBufferOperation(7)}, {V::formatCode, 5},
                                      {V::bytesPerPixelLog2, blitCeilLog2(64)}, {V::sampleCountLog2, blitCeilLog2(4)},
                                      {V::sourceOriginNonZero, 1}}),
         0x300062B},
        {"copy indirect commands", vertex({{V::operation, V::kCopyIndirectCommands}, {V::indirectCommandFlag, 1}}),
         0x8000004},
        {"texture blit, every flag", compute({{C::sourceKind, C::kSourceTexture}, {C::source3D, 1}, {C::destination3D, 1},
                                              {C::formatCode, 0x12}, {C::destinationSampleCountLog2, 2},
                                              {C::sourceOriginNonZero, 1}, {C::hasRegion, 1}, {C::hasSource, 1},
                                              {C::filtered, 1}, {C::partialTiles, 1}, {C::textureBlit, 1}}),
         0x10FD250},
        {"sparse ASTC mip", compute({{C::sourceKind, 1}, {C::destinationLinear, 1}, {C::formatCode, 15},
                                     {C::destinationSparse, 1}, {C::sourceSparse, 1}}),
         0x300F05},
        {"fast-clear colour pass, 16-byte texels", BlitFastClearWord::colourPass(16), 0x82},
        {"fast-clear colour pass, 3-byte texels", BlitFastClearWord::colourPass(3), 26},
    };
    for (const Case& c : cases) EXPECT_EQ(c.word, c.expected) << c.name;
}

TEST(BlitProgramKeys, BufferBlitWords)
{
    struct Row {
        uint32_t elementBytes, copy, fill;
    };
    // The format code from bit 8 depends on the element size but is not its logarithm: sizes 1, 2,
    // 4, 8 and 16 give 1, 2, 3, 8 and 15. Copies end in 5 and fills in 6. Sizes 3 and 32 have no
    // code and give the whole word 0, so a caller can tell them from a usable word.
    const Row rows[] = {{1, 0x105, 0x106}, {2, 0x205, 0x206}, {4, 0x305, 0x306},
                        {8, 0x805, 0x806}, {16, 0xF05, 0xF06}, {3, 0, 0}, {32, 0, 0}};
    for (const Row& r : rows) {
        EXPECT_EQ(BlitComputeOperationWord::bufferBlit(r.elementBytes, false), r.copy) << r.elementBytes;
        EXPECT_EQ(BlitComputeOperationWord::bufferBlit(r.elementBytes, true), r.fill) << r.elementBytes;
    }
    // Edges use the words of one-byte elements, 0x105 and 0x106. The second argument matters only
    // for a fill, where it adds 0x800000; a copy ignores it.
    EXPECT_EQ(BlitComputeOperationWord::bufferEdge(false, false), 0x105u);
    EXPECT_EQ(BlitComputeOperationWord::bufferEdge(false, true), 0x105u);
    EXPECT_EQ(BlitComputeOperationWord::bufferEdge(true, false), 0x106u);
    EXPECT_EQ(BlitComputeOperationWord::bufferEdge(true, true), 0x800106u);
}

TEST(BlitProgramKeys, DeviceWordsAndLogarithms)
{
    // Indexed by the argument: 4, 5 and 6 give themselves, 7 shares the word of 6, and the others
    // tried here give 0.
    const uint32_t devices[10] = {0, 0, 0, 0, 4, 5, 6, 6, 0, 0};
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(blitDeviceWord(i), devices[i]) << i;
    // The logarithm rounds up, so 3 gives 2 and 5 gives 3. An input of 0 gives 0, as 1 does.
    const std::pair<uint32_t, uint32_t> logs[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {64, 6}};
    for (auto [n, log] : logs) EXPECT_EQ(blitCeilLog2(n), log) << n;
    // Types 2 and 4 share operation 2, types 3 and 7 share operation 3, and the other types tried
    // give 0.
    const std::pair<uint64_t, uint32_t> types[] = {{2, 2}, {4, 2}, {3, 3}, {7, 3}, {0, 0}, {5, 0}};
    for (auto [type, op] : types) EXPECT_EQ(BlitVertexWord::textureToBufferOperation(type), op) << type;
}

}  // namespace
