// Argument tables of the newer generation: section sizes, texture slots copied from the device's pool
// with their information blocks, sampler slots, the change rule and the refused indices.
#include <gtest/gtest.h>

#include <cstring>

#include "indirect/tarna_argument_table.h"
#include "platform/kiln/failure.h"
#include "tests/indirect/indirect_test_support.h"
#include "texture/texture_device_binding.h"

namespace {


class ArgumentTableTest : public TarnTest::IndirectDeviceTest {
protected:
    // Yields null when the device refuses the counts. No error object is passed in, so the tests
    // learn the reason from KLNReportedFailures instead.
    Ref<TarnSorrelFamilyArgumentTable_klnnext> make(uint64_t buffers, uint64_t textures, uint64_t samplers, bool strides,
                                                    bool initialize = false)
    {
        KLN4ArgumentTableDescriptor d;
        d.maxBufferBindCount = buffers;
        d.maxTextureBindCount = textures;
        d.maxSamplerStateBindCount = samplers;
        d.supportAttributeStrides = strides;
        d.initializeBindings = initialize;
        return device->newArgumentTableWithDescriptor_error(d, nullptr);
    }
};

TEST_F(ArgumentTableTest, SectionOffsetsAndBlockSize)
{
    Ref<TarnSorrelFamilyArgumentTable_klnnext> t = make(4, 2, 1, false);
    ASSERT_TRUE(t);
    const auto& h = *t->_impl;
    EXPECT_EQ(h.bufferOffset, 0u);
    // The sections follow one another: 4 buffers of 8 bytes end at 32, 2 textures of 128 bytes end
    // at 288 and 1 sampler of 32 bytes ends at 320. Strides come last, so a table without them
    // ends there too.
    EXPECT_EQ(h.textureOffset, 32u);
    EXPECT_EQ(h.samplerOffset, 288u);
    EXPECT_EQ(h.sectionsEnd, 320u);
    EXPECT_EQ(h.strideOffset, 320u);
    EXPECT_EQ(h.blockSize(), 320u);
    // Strides add 4 bytes for each buffer: 320 + 4 * 4 = 336.
    EXPECT_EQ(make(4, 2, 1, true)->_impl->blockSize(), 336u);
    EXPECT_EQ(t->bufferBindingCount(), 4u);
    EXPECT_EQ(t->textureBindingCount(), 2u);
    EXPECT_EQ(t->samplerBindingCount(), 1u);
    EXPECT_EQ(t->device(), device.get());
    EXPECT_EQ(t->bufferBindings(), nullptr);
    // Nothing to bind: no block, and the table is still made.
    Ref<TarnSorrelFamilyArgumentTable_klnnext> empty = make(0, 0, 0, false);
    ASSERT_TRUE(empty);
    // The block can be null in a valid table, so code that touches it has to allow for that.
    EXPECT_EQ(empty->_impl->block, nullptr);
}

TEST_F(ArgumentTableTest, CountsBeyondTheHeaderAreRefused)
{
    struct Case {
        uint64_t buffers, textures, samplers;
        bool made;
        uint32_t blockSize;  // 8 bytes a buffer, 128 a texture, 32 a sampler, 4 a stride
    };
    // For the largest table, 255 * 8 + 255 * 128 + 255 * 32 + 255 * 4 = 2040 + 32640 + 8160 + 1020
    // = 43860.
    const Case cases[] = {
        {255, 255, 255, true, 43860},  // the largest table
        {0, 129, 0, true, 16512},      // textures past the 128-bit masks: only their indices lie outside
        {256, 0, 0, false, 0},         // would read back as 0 buffers
        {0, 256, 0, false, 0},
        {0, 0, 256, false, 0},
        {260, 0, 0, false, 0},         // would read back as 4 buffers
    };
    for (const Case& c : cases) {
        // The reported failures pile up across calls, so each case starts from an empty list to
        // make the counts below its own.
        KLNClearReportedFailures();
        Ref<TarnSorrelFamilyArgumentTable_klnnext> t = make(c.buffers, c.textures, c.samplers, true, true);
        EXPECT_EQ(bool(t), c.made) << c.buffers << " " << c.textures << " " << c.samplers;
        EXPECT_EQ(KLNReportedFailures().size(), c.made ? 0u : 1u);
        if (!t) continue;
        EXPECT_EQ(t->bufferBindingCount(), c.buffers);
        EXPECT_EQ(t->textureBindingCount(), c.textures);
        EXPECT_EQ(t->samplerBindingCount(), c.samplers);
        EXPECT_EQ(t->_impl->blockSize(), c.blockSize);
        // The last texture slot with a mask bit takes a texture; index 128 has no bit and is refused.
        EXPECT_TRUE(t->setTexture_atIndex(0, 127));
        // Slot 128 does exist in the block of both tables that get here. It is refused because two
        // 64-bit mask words end at bit 127, and the refusal is the one failure counted next.
        EXPECT_FALSE(t->setTexture_atIndex(0, 128));
        EXPECT_EQ(KLNReportedFailures().size(), 1u);
    }
    // The last case was refused and left its own report behind, which would make the size below 2.
    KLNClearReportedFailures();
    make(256, 0, 0, false);
    const std::vector<KLNFailureRecord> r = KLNReportedFailures();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].message, "bind counts 256, 0, 0 exceed 255 buffers, 255 textures, 255 samplers");
}

TEST_F(ArgumentTableTest, TextureInformationBlocks)
{
    struct Case {
        const char* name;
        uint64_t d0, d1, d2;
        std::array<uint32_t, 12> words;  // words 0-11
    };
    // Sizes are stored minus one: 1023 gives 1024 and 511 gives 512. In the second case 255 gives
    // 256, which base level 2 halves twice to 64, while the other dimension stays at 1 instead of
    // shifting down to 0.
    const Case cases[] = {
        {"2D without base level", (1023ull << 28) | (511ull << 43), 0, 0, {0, 0, 0, 0, 1024, 512, 1, 1, 0, 1, 1, 0}},
        {"2D array from base level 2", 3 | (1ull << 60) | (255ull << 28), 0, 5 | (2ull << 44) | (6ull << 48),
         {0, 0, 0, 5, 64, 1, 1, 6, 0, 5, 1, 2}},
        {"multisampled, compressed format", 4 | (35ull << 6) | (4ull << 13) | (4ull << 25) | (2ull << 58), 0, 0,
         {0, 0, 0, 0, 1, 1, 1, 1, 0xC0000000u, 1, 8, 0}},
        {"3D", 1ull << 4, 7ull << 46, 0, {0, 0, 0, 7, 1, 1, 8, 8, 0, 1, 1, 0}},
    };
    for (const Case& c : cases) {
        const uint64_t d[4] = {c.d0, c.d1, c.d2, 0};
        const auto w = Tarn::argumentTableTextureInfo(d, 0x1234567890ull);
        for (size_t i = 0; i < 12; ++i) EXPECT_EQ(w[i], c.words[i]) << c.name << " word " << i;
        // Only the low 32 bits of the second argument show: 0x1234567890 leaves 0x34567890, and
        // the upper 0x12 does not spill into word 13.
        EXPECT_EQ(w[12], 0x34567890u) << c.name;
        EXPECT_EQ(w[13], 0u) << c.name;
    }
}

TEST_F(ArgumentTableTest, TextureSlotsCopyThePoolEntry)
{
    // 72 textures put index 70 in the second mask word. The table is created with initialised
    // bindings because the last check looks at slot 3, which this test never sets.
    Ref<TarnSorrelFamilyArgumentTable_klnnext> t = make(1, 72, 1, false, true);
    ASSERT_TRUE(t);
    Tarn::TextureDeviceBinding& binding = device->_impl->textureBinding();
    Tarn::MempoolCore::RangeAllocation entry(binding.slots().mempool(), 1, 0);
    ASSERT_TRUE(entry);
    const uint64_t first[4] = {(1ull << 61) | (1023ull << 28), 0x1111, 0x2222, 0x3333};
    const uint64_t second[4] = {0xA0, 0xA1, 0xA2, 0xA3};
    // The entry has to be published before setTexture_atIndex, which copies both descriptors out
    // of the pool into the table's slot.
    binding.slots().publish(entry.index(), first, second, 0);

    // Index 70: bit 6 of each mask's second word.
    ASSERT_TRUE(t->setTexture_atIndex(entry.index(), 70));
    const auto& h = *t->_impl;
    const uint8_t* slot = h.textureSlot(70);
    uint64_t id, copied[8];
    // Layout of the 128-byte slot: the information block comes first, the identifier sits at byte
    // 56, the first descriptor at 64 and the second at 96.
    std::memcpy(&id, slot + 56, 8);
    std::memcpy(copied, slot + 64, 64);
    EXPECT_EQ(id, entry.index());
    EXPECT_EQ(0, std::memcmp(copied, first, 32));
    EXPECT_EQ(0, std::memcmp(copied + 4, second, 32));
    uint32_t width;
    // Byte 16 is word 4 of the information block. The 1023 placed in the first descriptor above
    // must show up there as 1024.
    std::memcpy(&width, slot + 16, 4);
    EXPECT_EQ(width, 1024u);
    for (const uint64_t* mask : {h.textureBound, h.textureSet, h.textureFlag}) {
        EXPECT_EQ(mask[0], 0u);
        EXPECT_EQ(mask[1], 1ull << 6);
    }
    uint64_t ids[72] = {};
    EXPECT_EQ(t->getTextureBindings_bindingCount(ids, 72), 72u);
    EXPECT_EQ(ids[70], entry.index());
    // The count passed in limits the result as well as the table's size, so asking for 0 bindings
    // yields 0.
    EXPECT_EQ(t->getTextureBindings_bindingCount(ids, 0), 0u);

    // Identifier 0 empties the slot: the null texture's descriptors, no mask bits.
    ASSERT_TRUE(t->setTexture_atIndex(0, 70));
    const Tarn::NullTextureDescriptors& null = binding.nullTexture();
    EXPECT_EQ(0, std::memcmp(slot + 64, null.first, 32));
    EXPECT_EQ(0, std::memcmp(slot + 96, null.second, 32));
    // Emptying clears the information block and the identifier, but the descriptors are replaced
    // by the null texture's rather than zeroed.
    const uint8_t zeros[64] = {};
    EXPECT_EQ(0, std::memcmp(slot, zeros, 64));
    for (const uint64_t* mask : {h.textureBound, h.textureSet, h.textureFlag}) EXPECT_EQ(mask[1], 0u);
    // Initialised tables start with every texture slot empty.
    EXPECT_EQ(0, std::memcmp(h.textureSlot(3) + 64, null.first, 32));
}

TEST_F(ArgumentTableTest, BufferAndSamplerSlots)
{
    Ref<TarnSorrelFamilyArgumentTable_klnnext> t = make(3, 0, 2, true);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->setAddress_atIndex(0x1000, 0));
    ASSERT_TRUE(t->setAddress_attributeStride_atIndex(0x2000, 48, 2));
    // Resource identifiers share the 8-byte buffer slots with addresses, so
    // getBufferBindings_bindingCount returns both kinds alike.
    ASSERT_TRUE(t->setResource_atBufferIndex(0xABCD, 1));
    // Room for just three values although eight are requested below, so the call must stop at the
    // table's own count or it would write past the array.
    uint64_t out[3] = {};
    EXPECT_EQ(t->getBufferBindings_bindingCount(out, 8), 3u);  // never more than the table holds
    EXPECT_EQ(out[0], 0x1000u);
    EXPECT_EQ(out[1], 0xABCDu);
    EXPECT_EQ(out[2], 0x2000u);
    uint32_t stride;
    std::memcpy(&stride, t->_impl->strideSlot(2), 4);
    EXPECT_EQ(stride, 48u);

    Tarn::MempoolCore& pool = *device->_impl->_samplerPool;
    Tarn::MempoolCore::RangeAllocation entry(pool, 1, 0);
    ASSERT_TRUE(entry);
    const uint64_t words[4] = {0x0123456789ABCDEFull, 1, 2, 3};
    // The pool entry must be filled before the sampler is set, as the slot takes a copy of its
    // first word next to the identifier.
    ASSERT_TRUE(pool.writeSlot(0, entry.index(), words, sizeof words));
    ASSERT_TRUE(t->setSamplerState_atIndex(entry.index(), 1));
    uint64_t slot[2];
    std::memcpy(slot, t->_impl->samplerSlot(1), 16);
    EXPECT_EQ(slot[0], entry.index());
    EXPECT_EQ(slot[1], 0x0123456789ABCDEFull);
    // Identifier 0 empties the slot, clearing the copied word along with the identifier.
    ASSERT_TRUE(t->setSamplerState_atIndex(0, 1));
    std::memcpy(slot, t->_impl->samplerSlot(1), 16);
    EXPECT_EQ(slot[0], 0u);
    EXPECT_EQ(slot[1], 0u);
}

TEST_F(ArgumentTableTest, ChangeRule)
{
    Ref<TarnSorrelFamilyArgumentTable_klnnext> t = make(2, 0, 0, false);
    auto& h = *t->_impl;
    t->setAddress_atIndex(1, 0);
    EXPECT_EQ(h.changeCount.load(), 0u);  // no one was looking
    // The test plays the observer here: raising the flag asks for the next change to be counted.
    // That change adds one and lowers the flag, so the write after it goes uncounted.
    h.changeFlag = 1;
    t->setAddress_atIndex(2, 0);
    EXPECT_EQ(h.changeCount.load(), 1u);
    EXPECT_EQ(h.changeFlag.load(), 0);
    t->setAddress_atIndex(3, 1);
    EXPECT_EQ(h.changeCount.load(), 1u);
    // At the saturated value the count stays put instead of wrapping, but the flag is still
    // lowered.
    h.changeCount = Tarn::kArgumentTableChangeCountSaturated;
    h.changeFlag = 1;
    t->setAddress_atIndex(4, 1);
    EXPECT_EQ(h.changeCount.load(), Tarn::kArgumentTableChangeCountSaturated);
    EXPECT_EQ(h.changeFlag.load(), 0);
}

TEST_F(ArgumentTableTest, IndicesOutsideTheTableAreRefused)
{
    Ref<TarnSorrelFamilyArgumentTable_klnnext> t = make(2, 1, 1, false);
    ASSERT_TRUE(t);
    // The whole block is saved, but only the bytes before textureOffset (2 * 8 = 16) are compared
    // at the end, because a refused texture or sampler identifier may rewrite its own slot.
    std::vector<uint8_t> before(t->_impl->block, t->_impl->block + t->_impl->blockSize());
    // Index 2 equals the buffer count and is therefore the first one outside the table.
    EXPECT_FALSE(t->setAddress_atIndex(1, 2));
    EXPECT_FALSE(t->setResource_atBufferIndex(1, 1000));
    EXPECT_FALSE(t->setAddress_attributeStride_atIndex(1, 4, 0));  // a table without strides
    EXPECT_FALSE(t->setTexture_atIndex(0, 1));
    EXPECT_FALSE(t->setSamplerState_atIndex(0, 5));
    // An identifier with no pool entry: reported, and the slot is left empty.
    EXPECT_FALSE(t->setTexture_atIndex(0xFFFFFFF0ull, 0));
    EXPECT_FALSE(t->setSamplerState_atIndex(0xFFFFFFF0ull, 0));
    const std::vector<KLNFailureRecord> r = KLNReportedFailures();
    // One report for each of the seven refused calls, in call order, which is what the positions
    // below depend on. The count also needs the list to be empty when the test starts.
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r[0].message, "index 2 is not below the table's 2 bindings");
    EXPECT_EQ(r[2].message, "the table was made without attribute strides");
    EXPECT_EQ(r[5].message, "texture 4294967280 has no descriptor in the device's pool");
    EXPECT_EQ(r[6].message, "sampler 4294967280 has no entry in the device's pool");
    // Nothing outside the refused writes' own empty slots changed.
    EXPECT_EQ(0, std::memcmp(t->_impl->block, before.data(), t->_impl->textureOffset));
}

}  // namespace
