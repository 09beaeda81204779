/*
 * Exercises texture view pools through the device: creating them, writing entries from textures,
 * views and buffers, copying entries between pools and refusing bad requests. A pool holds
 * consecutive descriptor slots, so entry i is at baseResourceID() + i, and tests write an entry
 * and then read its slot back with slot(). An entry with nothing to show holds the null texture.
 * Tier 1 sparse entries also hold a residency slot outside the pool, through a counted owner
 * record that copies share. The first pool also switches the descriptor table to a sparse form,
 * which must not disturb textures that already exist.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>

#include "memory/tarn_sparse_heap.h"
#include "memory/tarna_buffer.h"
#include "platform/kiln/failure.h"
#include "tests/texture/texture_object_fixture.h"

using namespace TarnTest;

namespace {

// The null texture pair as words, for a backing buffer at GPU address a.
void expectNullEntry(const SlotContents& s, const char* what)
{
    // read[1] is deliberately absent from the comparison; the other seven descriptor words and the
    // slot word must match exactly.
    EXPECT_EQ(s.read[0], 0x000000000B6D0019ull) << what;
    EXPECT_EQ(s.read[2], 0u) << what;
    EXPECT_EQ(s.read[3], 0u) << what;
    EXPECT_EQ(s.write[0], 0x1000000000000019ull) << what;
    EXPECT_EQ(s.write[1], 0x80000000073C7774ull) << what;
    EXPECT_EQ(s.write[2], 0x0002200000000000ull) << what;
    EXPECT_EQ(s.write[3], 0x100u) << what;
    EXPECT_EQ(s.word, 0u) << what;
}

class TextureViewPoolTest : public TextureObjectTest {
protected:
    Ref<TarnSorrelFamilyTextureViewPool> pool(uint64_t count, uint64_t forcedBase = 0, Ref<KLNError>* error = nullptr)
    {
        // A forcedBase of 0 leaves the choice of slots to the device, so this helper cannot ask
        // for a pool forced to slot 0.
        KLNTextureViewPoolDescriptor d;
        d.resourceViewCount = count;
        d.baseResourceID = forcedBase;
        d.forceBaseResourceID = forcedBase != 0;
        return device->newTextureViewPoolWithDescriptor_error(d, error);
    }
    Ref<TarnSorrelFamilyTexture> tier1Texture()
    {
        // The page size and the permission are set together; the residency test asserts that the
        // result really is tier 1. Shader write is added to the usage desc2D already set, not put
        // in its place.
        KLNTextureDescriptor d = desc2D(70, 256, 256);
        d.placementSparsePageSize = KLNSparsePageSize16;
        d.tier1Permission = 1;
        d.usage |= KLNTextureUsageShaderWrite;
        return device->newTextureWithDescriptor(d);
    }
};

TEST_F(TextureViewPoolTest, TheFirstPoolMovesTheDescriptorTableToItsSparseForm)
{
    // A texture made before the switch keeps its descriptors through it.
    Ref<TarnSorrelFamilyTexture> before = device->newTextureWithDescriptor(desc2D(70, 64, 64));
    // Recorded before the switch for comparison after it. The assertions that follow make sure
    // that the texture has descriptors and that the table is not sparse yet, without which the
    // test would prove nothing.
    const SlotContents old = slot(before->resourceIndex());
    ASSERT_TRUE(old.present);
    ASSERT_FALSE(core->_textureDescriptorPool->isSparse());
    const uint32_t epoch = core->_poolEpoch.load();

    Ref<TarnSorrelFamilyTextureViewPool> p = pool(8);
    ASSERT_TRUE(p);
    EXPECT_TRUE(core->_textureDescriptorPool->isSparse());
    // Just a change of epoch is required, not a particular step.
    EXPECT_NE(core->_poolEpoch.load(), epoch);
    ASSERT_TRUE(core->_internalSparseQueue);
    const SlotContents moved = slot(before->resourceIndex());
    EXPECT_EQ(std::memcmp(moved.read, old.read, 32), 0);
    EXPECT_EQ(moved.word, old.word);

    EXPECT_EQ(p->resourceViewCount(), 8u);
    ASSERT_NE(p->baseResourceID(), 0u);
    // Index 7 is the last of the 8 entries. Success returns the entry's resource ID, and the
    // texture's own descriptors appear there unchanged.
    EXPECT_EQ(p->setTextureView_atIndex(before.get(), 7), p->baseResourceID() + 7);
    const SlotContents last = slot(uint32_t(p->baseResourceID() + 7));
    EXPECT_EQ(std::memcmp(last.read, old.read, 32), 0);

    // Textures made afterwards take slots of the sparse form, outside the pool.
    Ref<TarnSorrelFamilyTexture> after = device->newTextureWithDescriptor(desc2D(70, 64, 64));
    EXPECT_TRUE(after->resourceIndex() < p->baseResourceID() || after->resourceIndex() >= p->baseResourceID() + 8);
    EXPECT_TRUE(slot(after->resourceIndex()).present);
}

TEST_F(TextureViewPoolTest, AForcedBaseClaimsItsSlots)
{
    // Eight entries from 1000 claim slots 1000 to 1007.
    Ref<TarnSorrelFamilyTextureViewPool> p = pool(8, 1000);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->baseResourceID(), 1000u);
    EXPECT_EQ(p->setTextureView_atIndex(nullptr, 3), 1003u);
    expectNullEntry(slot(1003), "entry 3");
    // The claimed slots are no one else's.
    std::vector<Ref<TarnSorrelFamilyTexture>> textures;
    // The vector keeps all 1100 textures alive, so their slots cannot be reused. They cannot all
    // fit below 1000, which forces allocation past the claimed range.
    for (int i = 0; i < 1100; ++i) {
        textures.push_back(device->newTextureWithDescriptor(desc2D(70, 16, 16)));
        ASSERT_TRUE(textures.back());
        const uint32_t index = textures.back()->resourceIndex();
        ASSERT_TRUE(index < 1000 || index >= 1008) << index;
    }
    // This pool would need slots 1002 to 1005, all inside the first pool's range.
    EXPECT_FALSE(pool(4, 1002)) << "overlaps the first pool";
    // Dropping the last reference destroys the pool and frees its slots. The pool made in the next
    // check is a temporary and is gone at the end of that statement.
    p = nullptr;
    EXPECT_TRUE(pool(4, 1002)) << "free again once the first pool is gone";
}

TEST_F(TextureViewPoolTest, PoolsWithoutViewsFailWithTheDriversError)
{
    Ref<KLNError> error;
    EXPECT_FALSE(pool(0, 0, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "TarnKilnSorrel");
    EXPECT_EQ(error->code(), 1);
    EXPECT_EQ(error->localizedDescription(), "Could not create texture view pool");
    EXPECT_TRUE(core->_textureDescriptorPool->isSparse()) << "the switch stays";
    // Cleared first, so that finding it still empty shows that a successful call sets no error.
    error = nullptr;
    EXPECT_TRUE(pool(2, 0, &error));
    EXPECT_FALSE(error);
}

TEST_F(TextureViewPoolTest, EntriesShowTexturesViewsOrTheNullTexture)
{
    Ref<TarnSorrelFamilyTextureViewPool> p = pool(4);
    Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor(desc2D(70, 64, 64, 3));
    ASSERT_TRUE(p && t);
    const uint32_t base = uint32_t(p->baseResourceID());

    EXPECT_EQ(p->setTextureView_atIndex(t.get(), 0), base);
    const SlotContents own = slot(t->resourceIndex()), entry = slot(base);
    EXPECT_EQ(std::memcmp(own.read, entry.read, 32), 0);
    EXPECT_EQ(own.word, entry.word);
    // Writing null counts as success and returns the entry's ID; a refused call returns 0 instead.
    EXPECT_EQ(p->setTextureView_atIndex(nullptr, 0), base);
    expectNullEntry(slot(base), "nil texture");

    // A view of level 1: descriptors of its own, pointing into the texture's memory; no slot taken.
    const uint32_t highest = core->_textureDescriptorPool->highestIndex();
    KLNTextureViewDescriptor vd;
    vd.pixelFormat = 71;
    vd.textureType = KLNTextureType2D;
    vd.levelRange = {1, 2};
    vd.sliceRange = {0, 1};
    EXPECT_EQ(p->setTextureView_descriptor_atIndex(t.get(), &vd, 1), base + 1);
    const SlotContents view = slot(base + 1);
    // The address field counts units of 16 bytes, hence the shift by 4. It still holds the start
    // of the texture: the view picks level 1 through the first-level field, not by moving the
    // address.
    EXPECT_EQ(Tarn::tpuStateGet(view.read, Tarn::kTPUAddress), t->impl()->gpuAddress >> 4);
    EXPECT_EQ(Tarn::tpuStateGet(view.read, Tarn::kTPUFirstLevel), 1u);
    EXPECT_EQ(core->_textureDescriptorPool->highestIndex(), highest);

    // Nothing to view: null.
    vd.levelRange = {2, 5};
    // The range starts at level 2, which exists, but asks for five levels of a texture with three.
    // A range that is partly valid is not trimmed; the entry becomes null.
    p->setTextureView_descriptor_atIndex(t.get(), &vd, 2);
    expectNullEntry(slot(base + 2), "levels past the texture");
    KLNTextureDescriptor md = desc2D(70, 64, 64);
    // A memoryless texture has no backing memory for a descriptor to point into.
    md.storageMode = KLNStorageModeMemoryless;
    md.usage = KLNTextureUsageRenderTarget;
    Ref<TarnSorrelFamilyTexture> memoryless = device->newTextureWithDescriptor(md);
    vd.levelRange = {0, 1};
    p->setTextureView_descriptor_atIndex(memoryless.get(), &vd, 3);
    expectNullEntry(slot(base + 3), "memoryless parent");
    p->setTextureView_descriptor_atIndex(t.get(), nullptr, 3);
    expectNullEntry(slot(base + 3), "no descriptor");
}

TEST_F(TextureViewPoolTest, BufferEntriesShowTheBufferFromTheOffset)
{
    Ref<TarnSorrelFamilyTextureViewPool> p = pool(2);
    Ref<TarnSorrelFamilyBuffer> b = device->newBufferWithLength_options(65536, 0);
    ASSERT_TRUE(p && b);
    const uint32_t base = uint32_t(p->baseResourceID());
    const KLNTextureDescriptor d = desc2D(70, 32, 32);
    EXPECT_EQ(p->setTextureViewFromBuffer_descriptor_offset_bytesPerRow_atIndex(b.get(), &d, 4096, 128, 0), base);
    const SlotContents s = slot(base);
    // The buffer offset is part of the address, again in units of 16 bytes.
    EXPECT_EQ(Tarn::tpuStateGet(s.read, Tarn::kTPUAddress), (b->gpuAddress() + 4096) >> 4);
    EXPECT_EQ(Tarn::tpuStateGet(s.read, Tarn::kTPUMemoryOrder), kTarnMemoryOrderLinear);
    // The stride is stored in units of 16 bytes, less one: 128 / 16 - 1 = 7.
    EXPECT_EQ(Tarn::tpuStateGet(s.read, Tarn::kTPUStrideOrExtent), 128u / 16 - 1);
    // 32 rows of 128 bytes do not fit in the last 2 KiB.
    p->setTextureViewFromBuffer_descriptor_offset_bytesPerRow_atIndex(b.get(), &d, 65536 - 2048, 128, 1);
    expectNullEntry(slot(base + 1), "too short");
    // Entry 0 still shows the buffer from the first call, so finding null there proves that an
    // invalid descriptor replaces the old entry instead of leaving it.
    KLNTextureDescriptor bad = d;
    bad.width = 0;
    p->setTextureViewFromBuffer_descriptor_offset_bytesPerRow_atIndex(b.get(), &bad, 0, 128, 0);
    expectNullEntry(slot(base), "invalid descriptor");
}

TEST_F(TextureViewPoolTest, Tier1EntriesGetResidencySlotsOfTheirOwn)
{
    Ref<TarnSorrelFamilyTextureViewPool> p = pool(4);
    Ref<TarnSorrelFamilyTexture> a = tier1Texture(), b = tier1Texture();
    ASSERT_TRUE(p && a && b);
    ASSERT_EQ(a->sparseTextureTier(), 1u);
    const uint32_t base = uint32_t(p->baseResourceID());
    p->setTextureView_atIndex(a.get(), 0);
    p->setTextureView_atIndex(b.get(), 1);
    const SlotContents ea = slot(base), eb = slot(base + 1);
    // The upper 32 bits of an entry's word hold the index of its residency slot.
    const uint32_t ra = uint32_t(ea.word >> 32), rb = uint32_t(eb.word >> 32);
    // Each entry names a residency slot of its own, outside the pool and apart from the textures' own.
    std::set<uint32_t> slots{ra, rb, a->resourceIndex() + 1, b->resourceIndex() + 1, base, base + 1, base + 2, base + 3};
    // A set drops duplicates, so eight members mean that the two new residency slots, the slots
    // just after each texture's own and the pool's four are all distinct.
    EXPECT_EQ(slots.size(), 8u);
    EXPECT_NE(ra, 1u);
    for (auto [texture, index] : {std::pair{a.get(), ra}, std::pair{b.get(), rb}}) {
        const SlotContents r = slot(index);
        ASSERT_TRUE(r.present);
        // The residency slot pairs the texture's residency read state with the word of its
        // residency map, so both must come from the same texture.
        EXPECT_EQ(std::memcmp(r.read, texture->impl()->residencyReadState, 32), 0);
        EXPECT_EQ(r.word, texture->impl()->residencyMap->descriptorWord());
        EXPECT_EQ(r.write[0], 0x1000000000000019ull) << "the null texture's second descriptor";
    }
    // Rewriting an entry gives its residency slot back.
    Tarn::TextureViewPool::OwnerRecord* owner = p->impl()->owner(0);
    // An entry that shows a tier 1 texture has an owner record holding its residency slot. After
    // the rewrite with null, the lookup must give no record.
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->range.index(), ra);
    p->setTextureView_atIndex(nullptr, 0);
    EXPECT_EQ(p->impl()->owner(0), nullptr);
}

TEST_F(TextureViewPoolTest, CopiedEntriesShareResidencySlots)
{
    Ref<TarnSorrelFamilyTextureViewPool> A = pool(8), B = pool(4);
    Ref<TarnSorrelFamilyTexture> plain = device->newTextureWithDescriptor(desc2D(70, 32, 32));
    Ref<TarnSorrelFamilyTexture> sparse = tier1Texture();
    ASSERT_TRUE(A && B && plain && sparse);
    // Odd entries show the sparse texture and even ones the plain texture, so the copied range
    // mixes entries with and without residency slots.
    for (uint64_t i = 0; i < 8; ++i) A->setTextureView_atIndex(i % 2 ? sparse.get() : plain.get(), i);
    EXPECT_EQ(B->copyResourceViewsFromPool_sourceRange_destinationIndex(A.get(), KLNRange{2, 4}, 0), B->baseResourceID());
    for (uint32_t k = 0; k < 4; ++k) {
        const SlotContents a = slot(uint32_t(A->baseResourceID()) + 2 + k), b = slot(uint32_t(B->baseResourceID()) + k);
        EXPECT_EQ(std::memcmp(a.read, b.read, 32), 0) << k;
        EXPECT_EQ(std::memcmp(a.write, b.write, 32), 0) << k;
        EXPECT_EQ(a.word, b.word) << k;
        // The pointers themselves are compared: both null for plain entries, the same record for
        // sparse ones.
        EXPECT_EQ(A->impl()->owner(2 + k), B->impl()->owner(k)) << k;
    }
    // Entries 2 to 5 of A became 0 to 3 of B, so entry 1 of B came from entry 3 of A, a sparse
    // one. Those two entries are the two references.
    Tarn::TextureViewPool::OwnerRecord* shared = B->impl()->owner(1);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->references.load(), 2u);
    const uint32_t residency = shared->range.index();
    // Destroying A gives up its reference. The record must outlive A, since B's entry still names
    // the residency slot.
    A = nullptr;
    EXPECT_EQ(shared->references.load(), 1u) << "B keeps the residency slot";
    EXPECT_EQ(shared->range.index(), residency);
    // A copy within one pool that overlaps itself moves the entries as they were.
    const SlotContents first = slot(uint32_t(B->baseResourceID()));
    // Entries 0 to 2 move to 1 to 3, so entries 1 and 2 are both source and destination. Copying
    // one by one from the front would overwrite entry 1 before it was read and spread entry 0 over
    // the whole range.
    B->copyResourceViewsFromPool_sourceRange_destinationIndex(B.get(), KLNRange{0, 3}, 1);
    EXPECT_EQ(std::memcmp(slot(uint32_t(B->baseResourceID()) + 1).read, first.read, 32), 0);
}

TEST_F(TextureViewPoolTest, TexturesMadeOnTwoThreadsWhileThePoolSwitches)
{
    // Two threads make and drop textures while a third makes the first view pool: every texture alive at the
    // end finds its own descriptors in its slot, in whatever form the table took meanwhile.
    std::vector<Ref<TarnSorrelFamilyTexture>> kept[2];
    // Each thread appends to its own vector, so no lock is needed. Two textures in three are
    // dropped at once, so slots are given back as well as taken while the table switches. A failed
    // ASSERT_TRUE returns from this lambda alone, not from the test.
    auto make = [&](int t) {
        for (int i = 0; i < 150; ++i) {
            Ref<TarnSorrelFamilyTexture> x = device->newTextureWithDescriptor(desc2D(70, 16 + 16 * (i % 4), 32));
            ASSERT_TRUE(x);
            if (i % 3 == 0) kept[t].push_back(x);
        }
    };
    Ref<TarnSorrelFamilyTextureViewPool> p;
    std::thread a(make, 0), b(make, 1), c([&] { p = pool(16); });
    // All three threads must be joined before p and the vectors are read, since the threads write
    // them without a lock.
    a.join();
    b.join();
    c.join();
    ASSERT_TRUE(p);
    std::set<uint32_t> indices;
    for (auto& list : kept)
        for (const Ref<TarnSorrelFamilyTexture>& x : list) {
            // insert() reports false for an index already present, which would mean that two live
            // textures share a slot.
            EXPECT_TRUE(indices.insert(x->resourceIndex()).second) << "slots are not shared";
            EXPECT_FALSE(x->resourceIndex() >= p->baseResourceID() && x->resourceIndex() < p->baseResourceID() + 16);
            const SlotContents s = slot(x->resourceIndex());
            ASSERT_TRUE(s.present);
            // Each texture's own copy of its descriptors is the reference, so a descriptor lost or
            // misplaced during the switch shows up here.
            EXPECT_EQ(std::memcmp(s.read, x->impl()->readState, 32), 0) << x->resourceIndex();
        }
}

TEST_F(TextureViewPoolTest, IndicesAndRangesOutsideThePoolAreRefused)
{
    Ref<TarnSorrelFamilyTextureViewPool> p = pool(4), q = pool(4);
    Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor(desc2D(70, 32, 32));
    // Earlier failures are cleared so that the count of six below covers just the refused calls of
    // this test.
    KLNClearReportedFailures();
    // The slot right after the last entry of p is where a write at index 4 would land if it were
    // not refused.
    const uint32_t next = uint32_t(p->baseResourceID()) + 4;
    const SlotContents beyond = slot(next);
    EXPECT_EQ(p->setTextureView_atIndex(t.get(), 4), 0u);
    // Added to the base, this index wraps to one slot before the pool, so the check must be made
    // on the index and not on the sum.
    EXPECT_EQ(p->setTextureView_atIndex(t.get(), ~0ull), 0u);
    KLNTextureViewDescriptor vd;
    vd.pixelFormat = 70;
    vd.levelRange = {0, 1};
    vd.sliceRange = {0, 1};
    EXPECT_EQ(p->setTextureView_descriptor_atIndex(t.get(), &vd, 9), 0u);
    // Entries 2 to 4 are requested from a pool whose last index is 3. The next call reads a valid
    // range, but its second entry would land at index 4 of p.
    EXPECT_EQ(p->copyResourceViewsFromPool_sourceRange_destinationIndex(q.get(), KLNRange{2, 3}, 0), 0u);
    EXPECT_EQ(p->copyResourceViewsFromPool_sourceRange_destinationIndex(q.get(), KLNRange{0, 2}, 3), 0u);
    // Start plus length wraps to 1, which would look like a small range inside the pool if the sum
    // were compared unchecked.
    EXPECT_EQ(p->copyResourceViewsFromPool_sourceRange_destinationIndex(q.get(), KLNRange{~0ull, 2}, 0), 0u);
    EXPECT_EQ(KLNReportedFailures().size(), 6u);
    const SlotContents after = slot(next);
    EXPECT_EQ(std::memcmp(beyond.read, after.read, 32), 0) << "the next slot is untouched";
}

}  // namespace
