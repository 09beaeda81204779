// The newer compute encoder's kernels read their user arguments from the bound argument table: the
// argument block of a dispatch holds the table's texture descriptor, sampler word and buffer address
// (and the attribute stride among its driver words), read back from GPU memory.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "indirect/tarna_argument_table.h"
#include "platform/gantry/gpu_memory.h"
#include "tests/compiler/reply_test_support.h"
#include "tests/compute/compute_klnnext_fixture.h"
#include "texture/texture_device_binding.h"

namespace TarnTest {
namespace {

namespace P = TKCMetadata::Program;
namespace B = TKCMetadata::Binding;
namespace SB = TKCMetadata::SpecialBinding;

TKCTableFields binding(int32_t bindPoint, uint32_t index)
{
    TKCTableFields b;
    b.i32[B::kBindPoint] = bindPoint;
    b.u32[B::kIndex] = index;
    return b;
}

TKCTableFields special(uint8_t kind, int32_t value, uint32_t position)
{
    TKCTableFields f;
    f.u8[SB::kKind] = kind;
    f.i32[SB::kValue] = value;
    f.u32[SB::kPosition] = position;
    return f;
}

// A kernel that reads texture 2, sampler 1 and buffer 3 of its table and two driver words: the
// threadgroups in x (driver word 4) and buffer 3's attribute stride (word 3 of the stride section).
class ComputeKlnnextArgumentsTest : public ComputeKlnnextTest {
protected:
    TKCTableFields programFields() const override
    {
        TKCTableFields f;
        f.u32[P::kTextureAreaSize] = 32;
        f.tableVectors[P::kTextureBindings] = {binding(2, 0)};
        f.u32[P::kSamplerAreaSize] = 8;
        f.tableVectors[P::kSamplerBindings] = {binding(1, 0)};
        addDirectBuffer(f, 3, 0);
        f.u32[P::kDriverArgumentAreaSize] = 8;
        f.tableVectors[P::kSpecialBindings] = {special(38, 0, 0), special(131, 3, 1)};
        return f;
    }

    // The argument block of the last launch: its 64-bit words, then its 32-bit words.
    std::pair<std::vector<uint64_t>, std::vector<uint32_t>> argumentBlock(size_t n64, size_t n32) const
    {
        const uint64_t driverWords = k->driverArgs->word64(Tarn::ComputeDriverArgumentTable::kDriverWordsAddressWord);
        const auto* at = static_cast<const uint8_t*>(GantryGPUMemoryTranslate(driverWords - 8 - 8 * n64));
        std::vector<uint64_t> w64(n64);
        std::vector<uint32_t> w32(n32);
        if (!at) return {w64, w32};
        std::memcpy(w64.data(), at, 8 * n64);
        std::memcpy(w32.data(), at + 8 * n64, 4 * n32);
        return {w64, w32};
    }
};

TEST_F(ComputeKlnnextArgumentsTest, TheArgumentBlockHoldsTheBoundTablesTextureSamplerAndBuffer)
{
    const auto* v = k->pipeline->getComputeVariant();
    ASSERT_NE(v, nullptr);
    ASSERT_FALSE(v->gather.malformed);
    ASSERT_EQ(v->gather.user_gatherer.entry_count, 6u);  // 4 texture words, a sampler word, a buffer
    ASSERT_EQ(v->gather.driver_gatherer.entry_count, 2u);

    KLN4ArgumentTableDescriptor d;
    d.maxBufferBindCount = 4;
    d.maxTextureBindCount = 3;
    d.maxSamplerStateBindCount = 2;
    d.supportAttributeStrides = true;
    Ref<TarnSorrelFamilyArgumentTable_klnnext> table = device->newArgumentTableWithDescriptor_error(d, nullptr);
    ASSERT_TRUE(table);
    // A texture of the device's descriptor pool and a sampler of its sampler pool.
    Tarn::TextureDeviceBinding& textures = device->_impl->textureBinding();
    Tarn::MempoolCore::RangeAllocation texture(textures.slots().mempool(), 1, 0);
    Tarn::MempoolCore& samplers = *device->_impl->_samplerPool;
    Tarn::MempoolCore::RangeAllocation sampler(samplers, 1, 0);
    ASSERT_TRUE(texture && sampler);
    const uint64_t first[4] = {0x1111000000000000ull, 0x1111000000000001ull, 0x1111000000000002ull, 0x1111000000000003ull};
    const uint64_t second[4] = {0x2222, 0x2223, 0x2224, 0x2225};
    textures.slots().publish(texture.index(), first, second, 0);
    const uint64_t samplerWords[4] = {0x0123456789ABCDEFull, 1, 2, 3};
    ASSERT_TRUE(samplers.writeSlot(0, sampler.index(), samplerWords, sizeof samplerWords));
    ASSERT_TRUE(table->setTexture_atIndex(texture.index(), 2));
    ASSERT_TRUE(table->setSamplerState_atIndex(sampler.index(), 1));
    ASSERT_TRUE(table->setAddress_attributeStride_atIndex(0x5000'0000'1240ull, 48, 3));

    const uint32_t groups[3] = {4, 2, 1}, threads[3] = {32, 1, 1};
    struct Case {
        const char* what;
        TarnSorrelFamilyArgumentTable_klnnext* table;
        std::vector<uint64_t> words64;
        uint32_t stride;
    };
    const Case cases[] = {
        {"the table bound", table.get(),
         {first[0], first[1], first[2], first[3], 0x0123456789ABCDEFull, 0x5000'0000'1240ull}, 48},
        // Without a table the user sections are empty: their words read 0, the driver words do not.
        {"no table", nullptr, {0, 0, 0, 0, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e4->setArgumentTable(c.table);
        e4->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
        const auto [w64, w32] = argumentBlock(6, 2);
        EXPECT_EQ(w64, c.words64);
        EXPECT_EQ(w32, (std::vector<uint32_t>{4, c.stride}));
    }
    finish4();
}

// A texture the kernel writes decides the barrier flush and byte 0x24a through the bound table's masks:
// its set mask (every texture the table holds) raises the flush, its flag mask (a compressed texture,
// bit 61 of the first descriptor word) byte 0x24a; a texture the kernel only reads raises neither.
TEST_F(ComputeKlnnextArgumentsTest, WrittenTexturesOfTheTableDecideTheFlushAndTheCompressedByte)
{
    struct Case {
        const char* name;
        uint64_t firstWord, written;
        uint32_t flush, byte24a;
    };
    const Case cases[] = {
        {"written, compressed", uint64_t{1} << 61, 1u << 2, 1, 1},
        {"written", 0, 1u << 2, 1, 0},
        {"read only, compressed", uint64_t{1} << 61, 0, 0, 0},
    };
    KLN4ArgumentTableDescriptor d;
    d.maxTextureBindCount = 3;
    auto* v = k->pipeline->getComputeVariant();
    Tarn::TextureDeviceBinding& textures = device->_impl->textureBinding();
    Tarn::MempoolCore::RangeAllocation texture(textures.slots().mempool(), 1, 0);
    ASSERT_TRUE(texture);
    const uint32_t groups[3] = {1, 1, 1}, threads[3] = {32, 1, 1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<TarnSorrelFamilyArgumentTable_klnnext> table = device->newArgumentTableWithDescriptor_error(d, nullptr);
        ASSERT_TRUE(table);
        const uint64_t first[4] = {c.firstWord, 0, 0, 0}, second[4] = {};
        textures.slots().publish(texture.index(), first, second, 0);
        ASSERT_TRUE(table->setTexture_atIndex(texture.index(), 2));
        v->figures.usedTextures[0] = 1u << 2;
        v->figures.writtenTextures[0] = c.written;
        e4->setArgumentTable(table.get());
        e4->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
        // A concurrent pass keeps the flush for its next barrier.
        EXPECT_EQ(k->barrierFlushFlag, c.flush);
        EXPECT_EQ(k->command(Tarn::TarnComputeCommandRec::launchByte24a), c.byte24a);
        finish4();
        restart();
    }
    v->figures.usedTextures[0] = v->figures.writtenTextures[0] = 0;
}

}  // namespace
}  // namespace TarnTest
