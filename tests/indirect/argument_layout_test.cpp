// Argument-buffer layouts: the slot map (against std::unordered_map, its probe order, growth and
// rehashing), struct types flattened into slots, malformed struct types refused, and the slot readers.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include "device/tarn_device.h"
#include "memory/tarna_buffer.h"
#include "memory/tarna_mempool_template.h"
#include "programs/indirect_argument_layout.h"
#include "programs/small_dense_map.h"
#include "tests/indirect/indirect_test_support.h"

namespace {

using Map = tarn::SmallDenseMap<uint64_t, 16>;
using Layout = Tarn::IndirectArgumentLayoutGen2;

// Relies on forEach visiting buckets in array order, so the result shows which bucket each key
// landed in, not the order of insertion. The probe tests below compare against it directly.
std::vector<uint32_t> keysInBucketOrder(const Map& m)
{
    std::vector<uint32_t> keys;
    m.forEach([&](uint32_t k, uint64_t) { keys.push_back(k); });
    return keys;
}

TEST(SmallDenseMapTest, AgreesWithUnorderedMapOnRandomKeys)
{
    // The fixed seed replays the same keys and operations on every run, so a failure can be
    // reproduced.
    std::mt19937 rng(90);
    // Range 24 keeps hitting the same few keys, so assignments over live keys and erases of
    // present ones are common. Range 300 forces growth, and the last range gives mostly distinct
    // keys. It stops at 0xfffffff0 to stay clear of the reserved keys at the top, which
    // insertOrAssign would refuse.
    for (uint32_t keyRange : {24u, 300u, 0xfffffff0u}) {
        Map m;
        std::unordered_map<uint32_t, uint64_t> ref;
        for (int step = 0; step < 20000; ++step) {
            const uint32_t key = rng() % keyRange;
            // The two draws may be evaluated in either order, so the value can differ between
            // compilers. The comparison holds anyway, because both maps store the same result.
            const uint64_t value = (uint64_t{rng()} << 32) | rng();
            // One step in four erases, three insert. Erased keys are often absent, and erase must
            // then return false, just as the reference returns a count of 0.
            switch (rng() % 4) {
            case 0:
                EXPECT_EQ(m.erase(key), ref.erase(key) == 1) << key;
                break;
            default:
                ASSERT_TRUE(m.insertOrAssign(key, value));
                ref[key] = value;
                break;
            }
            ASSERT_EQ(m.size(), ref.size());
            // Empty buckets always remain, so every probe ends.
            ASSERT_LT(m.size() + m.tombstones(), m.bucketCount());
        }
        // Checks both presence and absence. For ranges 24 and 300 this covers the whole key range.
        // For the widest range nearly all of these 400 keys are missing, so the loop after it
        // looks up the keys that were really stored.
        for (uint32_t k = 0; k < std::min(keyRange, 400u); ++k) {
            const auto it = ref.find(k);
            const uint64_t* v = m.find(k);
            ASSERT_EQ(v != nullptr, it != ref.end()) << k;
            if (v) {
                EXPECT_EQ(*v, it->second) << k;
            }
        }
        for (const auto& [k, v] : ref) {
            ASSERT_TRUE(m.find(k)) << k;
            EXPECT_EQ(*m.find(k), v);
        }
    }
}

TEST(SmallDenseMapTest, ProbesWithGrowingStepsAndReusesTombstones)
{
    Map m;
    // 0, 16 and 32 all hash to bucket 0 (key * 37 mod 16); 10 hashes to bucket 2. Probing 0, 1, 3 puts
    // 32 in bucket 3 and leaves 2 to 10 (a linear probe would swap them).
    for (uint32_t k : {0u, 16u, 32u, 10u}) ASSERT_TRUE(m.insertOrAssign(k, k + 100));
    EXPECT_EQ(keysInBucketOrder(m), (std::vector<uint32_t>{0, 16, 10, 32}));
    // A deleted 16 leaves a tombstone in bucket 1 that the next key on that path takes (48 probes 0, 1).
    ASSERT_TRUE(m.erase(16));
    // Had the erase marked bucket 1 as empty, a lookup of 32 would probe 0, stop at 1 and miss the
    // entry in bucket 3.
    EXPECT_EQ(m.tombstones(), 1u);
    EXPECT_EQ(m.find(32) ? *m.find(32) : 0, 132u);  // still found past the tombstone
    // Before taking the tombstone, the insert has to probe on past bucket 3 to an empty bucket,
    // since 48 could already be stored further along. Taking the tombstone at once could store a
    // key twice.
    ASSERT_TRUE(m.insertOrAssign(48, 7));
    EXPECT_EQ(m.tombstones(), 0u);
    EXPECT_EQ(keysInBucketOrder(m), (std::vector<uint32_t>{0, 48, 10, 32}));
    // Reserved keys are refused.
    EXPECT_FALSE(m.insertOrAssign(Map::kEmptyKey, 1));
    EXPECT_FALSE(m.insertOrAssign(Map::kTombstoneKey, 1));
    // A lookup of the key that stands for an empty bucket must not match one of the empty buckets.
    EXPECT_FALSE(m.find(Map::kEmptyKey));
    // The four are 0, 48, 10 and 32: the refused inserts added nothing.
    EXPECT_EQ(m.size(), 4u);
}

TEST(SmallDenseMapTest, GrowsOnTheTwelfthEntryAndRehashesCrowdedTombstones)
{
    Map m;
    // The eleventh insert still fits inline: (10 + 1) * 4 = 44 is below 16 * 3 = 48.
    for (uint32_t k = 0; k < 11; ++k) ASSERT_TRUE(m.insertOrAssign(k, k));
    EXPECT_TRUE(m.isSmall());
    EXPECT_EQ(m.bucketCount(), 16u);
    // (11 + 1) * 4 >= 16 * 3: out of the inline buckets, to 64 rather than 32.
    ASSERT_TRUE(m.insertOrAssign(11, 11));
    EXPECT_FALSE(m.isSmall());
    EXPECT_EQ(m.bucketCount(), 64u);
    // Each key must survive the move out of the inline buckets with its value. 99 is a value no
    // key here has, so a lost key fails the comparison instead of dereferencing null.
    for (uint32_t k = 0; k < 12; ++k) EXPECT_EQ(m.find(k) ? *m.find(k) : 99, k);
    // 48 entries of 64 reach the load limit again: 128.
    for (uint32_t k = 12; k < 48; ++k) ASSERT_TRUE(m.insertOrAssign(k, k));
    // The 47th entry gives 47 * 4 = 188, below 64 * 3 = 192, and the 48th gives exactly 192, so
    // the limit itself already triggers growth.
    EXPECT_EQ(m.bucketCount(), 128u);

    // In place: 7 entries and 4 tombstones, two keys into empty buckets, then 10 entries with 4
    // tombstones would leave 16 - 14 <= 16 / 8 empty buckets: rehashed at 16, tombstones gone.
    Map r;
    for (uint32_t k = 0; k < 11; ++k) ASSERT_TRUE(r.insertOrAssign(k, k));
    for (uint32_t k = 0; k < 4; ++k) ASSERT_TRUE(r.erase(k));
    // The new keys are picked so that their probes end in empty buckets and consume no tombstone.
    // 23 hashes to bucket 3 (23 * 37 mod 16), held by key 7, then tries bucket 4, held by key 4,
    // and ends in 6. 24 goes 8, 9, 11 in the same way.
    ASSERT_TRUE(r.insertOrAssign(23, 1));
    ASSERT_TRUE(r.insertOrAssign(24, 1));
    // With 9 entries and 4 tombstones, 3 buckets are still empty, one more than the limit of 2, so
    // no rehash has happened yet.
    EXPECT_EQ(r.tombstones(), 4u);
    ASSERT_TRUE(r.insertOrAssign(27, 1));
    EXPECT_EQ(r.tombstones(), 0u);
    // 10 * 4 = 40 is below 48, so the load limit is not reached. Only the shortage of empty
    // buckets causes this rehash, and the bucket count has no reason to grow.
    EXPECT_TRUE(r.isSmall());
    EXPECT_EQ(r.size(), 10u);
    for (uint32_t k : {4u, 10u, 23u, 24u, 27u}) EXPECT_TRUE(r.contains(k)) << k;
    // Rehashing moves live entries only. An erased key that came back here would mean a tombstone
    // was copied as an entry.
    for (uint32_t k = 0; k < 4; ++k) EXPECT_FALSE(r.contains(k)) << k;
}

// ---- struct types ------------------------------------------------------------------------------------

Ref<KLNArgument> argument(uint32_t type)
{
    auto a = Ref<KLNArgument>::adopt(new KLNArgument);
    a->setType(type);
    return a;
}

// Size and alignment feed straight into the layout's totals: constant(3, 4, 4) alone gives an
// encoded length of 4 and an alignment of 4.
Ref<KLNArgument> constant(uint32_t dataType, uint64_t size, uint64_t alignment)
{
    Ref<KLNArgument> a = argument(4);
    a->setIndirectConstantDataType(dataType);
    a->setIndirectConstantDataSize(size);
    a->setIndirectConstantAlignment(alignment);
    return a;
}

Ref<KLNStructType> structOf(std::vector<KLNStructMember> members)
{
    auto s = Ref<KLNStructType>::adopt(new KLNStructType);
    s->setMembers(std::move(members));
    return s;
}

KLNStructMember resource(uint32_t id, uint64_t offset, uint32_t dataType, Ref<KLNArgument> a)
{
    KLNStructMember m{id, offset, dataType};
    m.indirectArgumentType = std::move(a);
    return m;
}

// Data type 1 marks a struct member. The inner struct's ids and offsets are relative to this
// member: inside id 3 at offset 32, an inner member with id 1 at offset 8 becomes index 4 at
// offset 40.
KLNStructMember nested(uint32_t id, uint64_t offset, Ref<KLNStructType> s)
{
    KLNStructMember m{id, offset, 1};
    m.structType = std::move(s);
    return m;
}

// The stride is the distance in bytes between element starts. Struct elements and inline constants
// also need their element type object set by the caller, as FlattensStructTypes does.
Ref<KLNArrayType> arrayOf(uint64_t length, uint64_t stride, uint32_t elementType)
{
    auto a = Ref<KLNArrayType>::adopt(new KLNArrayType);
    a->setArrayLength(length);
    a->setStride(stride);
    a->setElementType(elementType);
    return a;
}

// Data type 2 marks an array member. Elements that take a slot each use consecutive indices from
// the member's id: four textures at id 2 become indices 2 to 5.
KLNStructMember arrayMember(uint32_t id, uint64_t offset, Ref<KLNArrayType> a)
{
    KLNStructMember m{id, offset, 2};
    m.arrayType = std::move(a);
    return m;
}

// Copies the slots into an ordered map so that comparisons do not depend on bucket order. Each
// value carries the data type in its top byte and the byte offset in the low bits:
// 0x3A00000000000008 is type 58 at offset 8.
std::map<uint32_t, uint64_t> entries(const Layout& l)
{
    std::map<uint32_t, uint64_t> out;
    l.slots.forEach([&](uint32_t k, uint64_t v) { out[k] = v; });
    return out;
}

TEST(ArgumentLayoutTest, FlattensStructTypes)
{
    // An element struct: an unsupported argument (type 16, no slot) then a texture at 8.
    Ref<KLNStructType> element = structOf({resource(0, 0, 0, argument(16)), resource(1, 8, 58, argument(2))});
    Ref<KLNArrayType> structs = arrayOf(2, 16, 1);
    structs->setElementStructType(element);
    Ref<KLNArrayType> constants = arrayOf(2, 4, 3);
    constants->setElementIndirectArgumentType(constant(3, 4, 4));

    struct Case {
        const char* name;
        Ref<KLNStructType> type;
        std::map<uint32_t, uint64_t> entries;
        // The length is the end of the furthest member: the nested struct's last slot starts at 32
        // + 8 and takes 8 bytes, giving 48. A member without a slot adds no size but its offset
        // still counts, which is why the no-slot case has length 8. The alignment is the largest
        // one found, starting from 1.
        uint64_t length, alignment;
    };
    const Case cases[] = {
        {"buffer and texture", structOf({resource(0, 0, 60, argument(0)), resource(1, 8, 58, argument(2))}),
         {{0, 0x3C00000000000000}, {1, 0x3A00000000000008}}, 16, 8},
        {"array of four textures", structOf({arrayMember(2, 16, arrayOf(4, 8, 58))}),
         {{2, 0x3A00000000000010}, {3, 0x3A00000000000018}, {4, 0x3A00000000000020}, {5, 0x3A00000000000028}}, 48, 8},
        {"inline float", structOf({resource(0, 0, 3, constant(3, 4, 4))}), {{0, 0x0300000000000000}}, 4, 4},
        // An alignment of 0 asks for none: the layout keeps its alignment of 1.
        {"inline float without alignment", structOf({resource(0, 0, 3, constant(3, 4, 0))}), {{0, 0x0300000000000000}}, 4, 1},
        {"empty", structOf({}), {}, 0, 1},
        {"no-slot arguments", structOf({resource(0, 0, 0, argument(1)), resource(1, 8, 0, argument(16))}), {}, 8, 1},
        // Element 0 takes index 1 (its texture); element 1 starts after it: its texture is index 3.
        {"array of structs", structOf({arrayMember(0, 0, structs)}),
         {{1, 0x3A00000000000008}, {3, 0x3A00000000000018}}, 32, 8},
        // A nested struct at id 3, offset 32: sampler and depth-stencil state take 3 and 4.
        {"nested struct", structOf({resource(0, 0, 60, argument(25)), nested(3, 32, structOf({resource(0, 0, 59, argument(3)), KLNStructMember{1, 8, 139}}))}),
         {{0, 0x3C00000000000000}, {3, 0x3B00000000000020}, {4, 0x8B00000000000028}}, 48, 8},
        {"pipelines, command buffer, tensor",
         structOf({KLNStructMember{0, 0, 78}, KLNStructMember{1, 8, 79}, resource(2, 16, 80, argument(21)),
                   resource(3, 24, 140, argument(37))}),
         {{0, 0x4E00000000000000}, {1, 0x4F00000000000008}, {2, 0x5000000000000010}, {3, 0x8C00000000000018}}, 32, 8},
        // Array elements of a non-slot type use their indirect argument.
        {"array of constants", structOf({arrayMember(5, 0, constants)}), {{5, 0x0300000000000000}, {6, 0x0300000000000004}},
         8, 4},
        // Members out of offset order: the length still covers the furthest slot.
        {"out of order", structOf({resource(1, 64, 58, argument(2)), resource(0, 0, 60, argument(0))}),
         {{0, 0x3C00000000000000}, {1, 0x3A00000000000040}}, 72, 8},
    };
    for (const Case& c : cases) {
        Layout l(c.type.get());
        EXPECT_TRUE(l.parsed()) << c.name;
        EXPECT_EQ(entries(l), c.entries) << c.name;
        EXPECT_EQ(l.encodedLength, c.length) << c.name;
        EXPECT_EQ(l.alignment, c.alignment) << c.name;
    }
    // Picks the array of four textures by position, so a case inserted ahead of it breaks these
    // checks. Index 5 is its last element: 16 + 3 * 8 = 40.
    Layout l(cases[1].type.get());
    EXPECT_EQ(l.constantOffsetAtIndex(5), 40u);
    EXPECT_EQ(l.dataTypeAtIndex(5), 58u);
    // 0 is also the offset of a real first slot, so this result alone cannot tell a missing entry
    // from a present one.
    EXPECT_EQ(l.constantOffsetAtIndex(6), 0u);  // no entry
}

TEST(ArgumentLayoutTest, TwelveSlotsLeaveTheInlineBuckets)
{
    std::vector<KLNStructMember> members;
    for (uint32_t i = 0; i < 11; ++i) members.push_back(resource(i, 8 * i, 58, argument(2)));
    // structOf takes the vector by value, so members keeps its eleven entries for the second
    // layout. The struct type itself is a temporary that is released after this statement, so the
    // layout must have read everything it needs while being constructed.
    Layout eleven(structOf(members).get());
    EXPECT_TRUE(eleven.slots.isSmall());
    members.push_back(resource(11, 88, 58, argument(2)));
    Layout twelve(structOf(members).get());
    EXPECT_FALSE(twelve.slots.isSmall());
    EXPECT_EQ(twelve.slots.bucketCount(), 64u);
    EXPECT_EQ(twelve.constantOffsetAtIndex(11), 88u);
    EXPECT_EQ(twelve.encodedLength, 96u);
}

TEST(ArgumentLayoutTest, MalformedStructTypesAreRefused)
{
    // A struct that contains itself.
    Ref<KLNStructType> cyclic = structOf({});
    // The struct has to exist before it can be its own member, hence the empty start. The valid
    // texture ahead of the cycle gives the parser something to store first, so the check for empty
    // slots below also covers dropping partial results.
    cyclic->setMembers({resource(0, 0, 58, argument(2)), nested(1, 8, cyclic)});
    // 2^40 elements of 8 bytes: the parser has to refuse this by its size, as visiting every
    // element would not finish in reasonable time.
    Ref<KLNArrayType> huge = arrayOf(uint64_t{1} << 40, 8, 58);
    // Only two elements, but the second one starts at 8 GiB, beyond a 32-bit offset.
    Ref<KLNArrayType> wide = arrayOf(2, uint64_t{1} << 33, 58);
    struct Case {
        const char* name;
        Ref<KLNStructType> type;
    };
    // The offsets and indices sit right at the wrapping points. 0xFFFFFFFC + 8 passes 2^32, and ~0
    // - 2 plus 8 wraps in 64 bits to 5, which would look like a small valid end. Index 0xFFFFFFF0
    // + 0x20 wraps in 32 bits to 0x10, which would look like an ordinary index.
    const Case cases[] = {
        {"nested in itself", cyclic},
        {"slot past 4 GiB", structOf({resource(0, 0xFFFFFFFCull, 58, argument(2))})},
        {"offset that would wrap", structOf({resource(0, ~uint64_t{0} - 2, 58, argument(2))})},
        {"stride past 4 GiB", structOf({arrayMember(0, 0, wide)})},
        {"too many elements", structOf({arrayMember(0, 0, huge)})},
        {"alignment 3", structOf({resource(0, 0, 3, constant(3, 4, 3))})},
        {"reserved index", structOf({resource(0xFFFFFFFE, 0, 58, argument(2))})},
        {"index past the reserved keys", structOf({nested(0xFFFFFFF0, 0, structOf({resource(0x20, 0, 58, argument(2))}))})},
    };
    for (const Case& c : cases) {
        Layout l(c.type.get());
        EXPECT_FALSE(l.parsed()) << c.name;
        EXPECT_TRUE(l.slots.empty()) << c.name;
        EXPECT_EQ(l.encodedLength, 0u) << c.name;
        EXPECT_FALSE(TarnSorrelFamilyIndirectArgumentBufferLayout::initWithStructType(c.type.get())) << c.name;
    }
    // The loop above uses only EXPECT checks, so a failing case does not return early and skip
    // this line.
    cyclic->setMembers({});  // break the reference cycle
}

// ---- the layout object's readers ---------------------------------------------------------------------

class ArgumentLayoutReaderTest : public TarnTest::IndirectDeviceTest {};

TEST_F(ArgumentLayoutReaderTest, ReadersReadTheSlotInsideTheBuffer)
{
    // Buffer at 0, texture at 8, sampler at 16, render pipeline at 24.
    Ref<KLNStructType> type = structOf({resource(0, 0, 60, argument(0)), resource(1, 8, 58, argument(2)),
                                        resource(2, 16, 59, argument(3)), KLNStructMember{3, 24, 78}});
    Ref<TarnSorrelFamilyIndirectArgumentBufferLayout> layout = device->newIndirectArgumentBufferLayoutWithStructType(type.get());
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->encodedLength(), 32u);
    EXPECT_TRUE(layout->bufferLayoutMatchesFrontEndLayout());
    EXPECT_EQ(layout->hashSignature(), 0xffffffffu);
    Ref<TarnSorrelFamilyBuffer> buffer = device->newBufferWithLength_options(64, 0);
    ASSERT_TRUE(buffer);
    // The eight words fill the 64-byte buffer exactly. The marker in the last word, at byte 56, is
    // what texture index 1 reads at offset 48, since 48 + 8 = 56.
    const uint64_t words[8] = {0x100010, 7, 9, 0, 0, 0, 0, 0x5555};
    std::memcpy(buffer->contents(), words, sizeof words);
    EXPECT_EQ(layout->virtualAddressForBufferAtIndex_inIndirectArgumentBuffer_atOffset(0, buffer.get(), 0), 0x100010u);
    EXPECT_EQ(layout->uniqueIdentifierForTextureAtIndex_inIndirectArgumentBuffer_atOffset(1, buffer.get(), 0), 7u);
    EXPECT_EQ(layout->uniqueIdentifierForSamplerAtIndex_inIndirectArgumentBuffer_atOffset(2, buffer.get(), 0), 9u);
    // The offset moves every slot; an index without an entry reads the slot at offset 0.
    EXPECT_EQ(layout->uniqueIdentifierForTextureAtIndex_inIndirectArgumentBuffer_atOffset(1, buffer.get(), 48), 0x5555u);
    // Index 40 falls back to slot offset 0, so with the buffer offset of 8 the reader returns word
    // 1, the 7.
    EXPECT_EQ(layout->virtualAddressForBufferAtIndex_inIndirectArgumentBuffer_atOffset(40, buffer.get(), 8), 7u);
    // Slots past the buffer's end, or no buffer: 0.
    EXPECT_EQ(layout->uniqueIdentifierForTextureAtIndex_inIndirectArgumentBuffer_atOffset(1, buffer.get(), 49), 0u);
    // Offset ~0 plus the 8 bytes of the slot wraps to 7, so a bounds check that merely adds them
    // up would accept it. The offset 49 before it fails by one byte: 49 + 8 + 8 = 65.
    EXPECT_EQ(layout->virtualAddressForBufferAtIndex_inIndirectArgumentBuffer_atOffset(0, buffer.get(), ~uint64_t{0}), 0u);
    EXPECT_EQ(layout->virtualAddressForBufferAtIndex_inIndirectArgumentBuffer_atOffset(0, nullptr, 0), 0u);
}

TEST_F(ArgumentLayoutReaderTest, TableReadersLeaveTheTableAloneForIndexZero)
{
    Ref<KLNStructType> type = structOf({KLNStructMember{0, 0, 78}, KLNStructMember{1, 8, 79}});
    Ref<TarnSorrelFamilyIndirectArgumentBufferLayout> layout = device->newIndirectArgumentBufferLayoutWithStructType(type.get());
    ASSERT_TRUE(layout);
    Tarn::MempoolCore& pool = *device->_impl->_pipelineStatePool;
    Tarn::MempoolCore::RangeAllocation entry(pool, 1, 0);
    // Index 0 means nothing encoded, so the reader check below needs an entry at another index.
    ASSERT_NE(entry.index(), 0u);
    // Differs from the entry's index, so a reader that returned the word from the argument buffer
    // without following it into the table would fail.
    const uint64_t value = 0xABCDEF0123456789ull;
    ASSERT_TRUE(pool.writeSlot(0, entry.index(), &value, 8));
    Ref<TarnSorrelFamilyBuffer> buffer = device->newBufferWithLength_options(16, 0);
    ASSERT_TRUE(buffer);
    const uint64_t words[2] = {entry.index(), 0};
    std::memcpy(buffer->contents(), words, sizeof words);
    // Taken after the allocation above and before the first read, so any change seen later comes
    // from the readers.
    const uint32_t highest = pool.highestIndex(), used = pool.allocationCount();
    EXPECT_EQ(layout->uniqueIdentifierForRenderPipelineAtIndex_inIndirectArgumentBuffer_atOffset(0, buffer.get(), 0), value);
    // Slot 1 holds 0: nothing encoded, and the table's counters do not move.
    EXPECT_EQ(layout->uniqueIdentifierForComputePipelineAtIndex_inIndirectArgumentBuffer_atOffset(1, buffer.get(), 0), 0u);
    // Slot 1 was declared with data type 79, yet the command buffer and acceleration structure
    // readers are tried on it as well: a zero word must give 0 in each of them.
    EXPECT_EQ(layout->uniqueIdentifierForIndirectCommandBufferAtIndex_inIndirectArgumentBuffer_atOffset(1, buffer.get(), 0), 0u);
    EXPECT_EQ(layout->uniqueIdentifierForAccelerationStructureAtIndex_inIndirectArgumentBuffer_atOffset(1, buffer.get(), 0), 0u);
    EXPECT_EQ(pool.highestIndex(), highest);
    EXPECT_EQ(pool.allocationCount(), used);
    // An index past the table's storage reads as 0.
    const uint64_t far[2] = {0xFFFFFFF0u, 0};
    std::memcpy(buffer->contents(), far, sizeof far);
    EXPECT_EQ(layout->uniqueIdentifierForRenderPipelineAtIndex_inIndirectArgumentBuffer_atOffset(0, buffer.get(), 0), 0u);
}

}  // namespace
