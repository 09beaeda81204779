// Serialized acceleration structures read back on the CPU: compatibility words, the image copy with its
// unique identifier, instance references rewritten at their hand-computed byte positions, and every
// refusal of bytes that disagree with themselves or with the structure's memory.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "raytracing/acceleration_structure_image.h"

namespace {

using namespace Tarn;

// Writes through memcpy, so an offset need not be aligned. Nothing checks the bounds, so the
// caller must have sized the vector past at + 4.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }
uint32_t get32(const std::vector<uint8_t>& b, size_t at)
{
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
uint64_t get64(const std::vector<uint8_t>& b, size_t at)
{
    uint64_t v;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}

TEST(SerializedBvh, CompatibilityWords)
{
    const uint64_t aspen = kBvhChipCodes[2], birch = kBvhChipCodes[3];
    struct Case {
        uint32_t version;
        uint64_t chip;
        bool compatible;
    };
    // Top byte 1 with low digit 6 passes here whatever the chip, while 0x1000007 fails. Under top
    // byte 2 or 3 the chip counts: 0x2001006 passes with aspen and fails with birch, 0x3001002 the
    // other way round. 0x2003006, 0x2009006 and 0x2011006 fail even with the matching chip, since
    // bits beyond 0x1000 are set.
    const Case cases[] = {
        {0x1000006, 0, true},           {0x1000006, 0xDEADBEEF, true}, {0x100F006, 7, true},
        {0x2000005, 0, true},           {0x3000001, 0, true},          {0x4000000, 1, true},
        {0x1000007, 0, false},          {0x2001006, aspen, true},      {0x2001006, birch, false},
        {0x2001006, 0x1234, false},     {0x2003006, aspen, false},     {0x2009006, aspen, false},
        {0x2000006, aspen, true},       {0x7F001006, aspen, true},     {0x2011006, aspen, false},
        {0x3001002, birch, true},       {0x3001002, aspen, false},     {0x300B002, birch, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.version << " chip " << c.chip);
        // The version fills the upper 32 bits and the chip the lower 32. The shift binds tighter
        // than the OR, so no parentheses are needed, but a chip value wider than 32 bits would
        // spill into the version.
        EXPECT_EQ(isCompatibleSerializedBvh(uint64_t{c.version} << 32 | c.chip), c.compatible);
    }
}

// 24-byte header, then an image of `imageBytes` whose byte i is (i * 7 + 1) & 0xFF.
std::vector<uint8_t> serialized(size_t imageBytes)
{
    std::vector<uint8_t> b(24 + imageBytes);
    // The step of 7 is odd, so the pattern repeats only after 256 bytes and a copy that starts a
    // few bytes off does not match.
    for (size_t i = 0; i < imageBytes; ++i) b[24 + i] = static_cast<uint8_t>(i * 7 + 1);
    // The total at byte 8 counts the header too: a 200-byte image gives 224.
    put64(b, 8, b.size());
    // The structure size at byte 16 is 64 more than the image, which leaves a tail in memory where
    // a write past the image would show.
    put64(b, 16, imageBytes + 64);
    return b;
}

TEST(SerializedBvh, APrimitiveImageIsCopiedWithItsUniqueIdentifier)
{
    const std::vector<uint8_t> bytes = serialized(200);
    EXPECT_EQ(serializedBvhStructureSize(bytes), 264u);
    std::vector<uint8_t> memory(264, 0xEE);
    ASSERT_EQ(deserializePrimitiveBvhImage(bytes, memory, 0x1122334455667788), BvhDeserializeError::None);
    for (size_t i = 0; i < 200; ++i) {
        // Image bytes 144 to 151 hold the unique identifier. They are replaced during the copy, so
        // they are compared separately below.
        if (i >= 144 && i < 152) continue;
        ASSERT_EQ(memory[i], bytes[24 + i]) << i;
    }
    // The identifier's bytes in memory order, lowest byte first.
    const uint8_t uid[8] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(std::memcmp(memory.data() + 144, uid, 8), 0);
    EXPECT_EQ(memory[200], 0xEE) << "nothing beyond the image";
}

// An instance image of 400 bytes: the reference table at image offset 160 with two entries, records at
// 192 and 296. The serialized bytes 152 and 144 are the image's bytes 128 (table start) and 120 (table
// end).
std::vector<uint8_t> instanceImage(bool motion)
{
    std::vector<uint8_t> b = serialized(400);
    // The two values are one apart. 0xC0000000 has both top bits set and is taken as motion;
    // 0xBFFFFFFF has bit 30 clear and is not, although the 30 bits below it are all set.
    put32(b, 88, motion ? 0xC0000000 : 0xBFFFFFFF);
    put64(b, 24 + 128, 160);
    // The end offset is the start plus two 16-byte entries, so the count comes out as (192 - 160)
    // / 16 = 2.
    put64(b, 144, 160 + 32);
    put64(b, 24 + 160, 192);
    // An entry is an 8-byte record offset followed by a 4-byte primitive index. The indices run 1,
    // then 0, so code that used the entry's position instead of its index would give the wrong
    // primitive.
    put32(b, 24 + 168, 1);
    put64(b, 24 + 176, 296);
    put32(b, 24 + 184, 0);
    return b;
}

// Identifier first, then address. Both addresses need more than 32 bits, so a truncated write
// would be noticed.
const BvhPrimitiveTarget kPrimitives[] = {{0xA0A0, 0x1000000040}, {0xB1B1, 0x2000000080}};

TEST(SerializedBvh, InstanceReferencesAreRewrittenWhereEachGenerationKeepsThem)
{
    struct Case {
        const char* name;
        bool motion;
        uint32_t generation;
        size_t idAt;               // from the record's start
        std::optional<size_t> addressAt;
    };
    // The motion case runs at generation 5 yet expects its identifier at 0, not 4: for motion
    // records the generation does not move it.
    const Case cases[] = {
        {"generation 3", false, 3, 0, 84},
        {"generation 5", false, 5, 4, 88},
        {"motion instances", true, 5, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = instanceImage(c.motion);
        // 464 is the structure size that the header of a 400-byte image states (400 + 64).
        std::vector<uint8_t> memory(464, 0);
        ASSERT_EQ(deserializeInstanceBvhImage(bytes, memory, kPrimitives, c.generation, c.motion, 0xFEED),
                  BvhDeserializeError::None);
        EXPECT_EQ(get32(memory, 168), 0xB1B1u) << "the index became the identifier";
        EXPECT_EQ(get32(memory, 184), 0xA0A0u);
        EXPECT_EQ(get64(memory, 160), 192u) << "the record offset stays";
        EXPECT_EQ(get32(memory, 192 + c.idAt), 0xB1B1u);
        EXPECT_EQ(get32(memory, 296 + c.idAt), 0xA0A0u);
        if (c.addressAt) {
            EXPECT_EQ(get64(memory, 192 + *c.addressAt), 0x2000000080u);
            EXPECT_EQ(get64(memory, 296 + *c.addressAt), 0x1000000040u);
        } else {
            // Both places where an address could have gone are checked by their first byte. At
            // image byte 276 the pattern gives 276 * 7 + 1 = 1933, or 0x8D, while the low byte of
            // primitive 1's address is 0x80, so a stray write would show.
            EXPECT_EQ(memory[192 + 84], bytes[24 + 192 + 84]) << "no address for motion instances";
            EXPECT_EQ(memory[192 + 88], bytes[24 + 192 + 88]);
        }
        EXPECT_EQ(get64(memory, 144), 0xFEEDu);
        EXPECT_EQ(get64(memory, 128), 160u);
    }
}

TEST(SerializedBvh, AnInstanceKindTheDescriptorDoesNotExpectIsReportedAndIgnored)
{
    const std::vector<uint8_t> bytes = instanceImage(false);
    std::vector<uint8_t> memory(464, 0);
    testing::internal::CaptureStderr();
    // The bytes describe ordinary instances, but type 4 is passed as a motion type. The mismatch
    // yields a message and no error, and the kind recorded in the bytes decides the layout.
    EXPECT_EQ(deserializeInstanceBvhImage(bytes, memory, kPrimitives, 3, instanceDescriptorTypeIsMotion(4), 1),
              BvhDeserializeError::None);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tarn: Unexpected instance descriptor type passed from app (ignored) for deserialize on CPU\n");
    EXPECT_EQ(get64(memory, 192 + 84), 0x2000000080u) << "the rewrite went on as the bytes say";
    EXPECT_TRUE(instanceDescriptorTypeIsMotion(2));
    EXPECT_FALSE(instanceDescriptorTypeIsMotion(3));
}

TEST(SerializedBvh, BytesThatDisagreeAreRefusedAndNothingIsWritten)
{
    using E = BvhDeserializeError;
    struct Case {
        const char* name;
        // Applied to a fresh valid image, so a case starts from good bytes and its error comes
        // from the one change made.
        std::function<void(std::vector<uint8_t>&)> spoil;
        size_t memory;
        E error;
    };
    // Most values sit at an edge. An image of 151 bytes ends one short of the identifier's end at
    // 152. A record at 309 needs 92 bytes for its generation 3 address (84 + 8) and would end at
    // 401, one past the image. The offset ~0 - 4 plus 92 wraps round to 87, which a plain
    // comparison of the sum would accept.
    const std::vector<Case> cases = {
        {"shorter than the instance fields", [](auto& b) { b.resize(150); }, 464, E::HeaderTruncated},
        {"total size beyond the bytes", [](auto& b) { put64(b, 8, b.size() + 1); }, 464, E::TotalSizeInvalid},
        {"total size below the header", [](auto& b) { put64(b, 8, 23); }, 464, E::TotalSizeInvalid},
        {"total size that wraps", [](auto& b) { put64(b, 8, ~0ull); }, 464, E::TotalSizeInvalid},
        {"image shorter than its header", [](auto& b) { put64(b, 8, 24 + 151); }, 464, E::ImageTooSmall},
        {"structure smaller than the image", [](auto&) {}, 399, E::StructureTooSmall},
        {"reversed reference bounds", [](auto& b) { put32(b, 144, 159); }, 464, E::ReferenceCountInvalid},
        {"table past the image",
         [](auto& b) {
             // The table now runs from 384 to 416: its first entry just fits, and its second would
             // begin at 400, where the image ends.
             put64(b, 24 + 128, 400 - 16);
             put32(b, 144, 400 + 16);
         },
         464, E::ReferenceTableOutside},
        {"table offset beyond 32 bits", [](auto& b) { put32(b, 24 + 132, 0xFFFFFFFF); }, 464, E::ReferenceTableOutside},
        {"too many references", [](auto& b) { put32(b, 144, 160 + 16 * 20); }, 464, E::ReferenceTableOutside},
        {"record past the image", [](auto& b) { put64(b, 24 + 176, 400 - 91); }, 464, E::InstanceRecordOutside},
        {"record offset that wraps", [](auto& b) { put64(b, 24 + 176, ~0ull - 4); }, 464, E::InstanceRecordOutside},
        {"primitive not given", [](auto& b) { put32(b, 24 + 184, 2); }, 464, E::PrimitiveIndexInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = instanceImage(false);
        c.spoil(bytes);
        std::vector<uint8_t> memory(c.memory, 0xEE);
        const E error = deserializeInstanceBvhImage(bytes, memory, kPrimitives, 3, false, 1);
        EXPECT_EQ(error, c.error) << bvhDeserializeErrorText(error);
        // The whole memory is compared, so checking has to finish before the first write. In the
        // last case the bad index is in the second entry, when the first entry is already known to
        // be good.
        EXPECT_EQ(memory, std::vector<uint8_t>(c.memory, 0xEE));
    }
    // The primitive form checks the same header.
    std::vector<uint8_t> memory(10, 0xEE);
    // The header is valid here, but a 200-byte image cannot go into 10 bytes.
    EXPECT_EQ(deserializePrimitiveBvhImage(serialized(200), memory, 1), E::StructureTooSmall);
    EXPECT_EQ(deserializePrimitiveBvhImage(std::vector<uint8_t>(23), memory, 1), E::HeaderTruncated);
    // A header one byte short gives size 0 instead of a read past the end.
    EXPECT_EQ(serializedBvhStructureSize(std::vector<uint8_t>(23)), 0u);
}

}  // namespace
