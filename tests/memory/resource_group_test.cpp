#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "memory/tarna_heap.h"
#include "memory/tarna_resource_group_template.h"
#include "tests/memory/memory_fixture.h"

using Tarn::ResourceGroupUsage;
using TarnTest::MemoryTest;

namespace {

struct Report {
    Tarn::HAL300::ResourceGroupUsageList groups;
    TarnResourceGroupWriteRange ranges[16] = {};
    uint32_t groupCount = 0, rangeCount = 0, flags = 7;
    bool ungrouped = false;
    bool any = false;
};

Report report(ResourceGroupUsage& u)
{
    Report r;
    r.any = u.getUsedResourceGroupsAndWriteRanges(r.groups, r.ranges, r.groupCount, r.rangeCount, r.flags, r.ungrouped);
    return r;
}

}  // namespace

class ResourceGroupTest : public MemoryTest {
protected:
    void SetUp() override
    {
        MemoryTest::SetUp();
        KLNHeapDescriptor d;
        d.size = 1 << 20;
        d.type = KLNHeapTypePlacement;
        heap = Ref<TarnSorrelFamilyHeap>(dynamic_cast<TarnSorrelFamilyHeap*>(device->newHeapWithDescriptor(d).get()));
        ASSERT_TRUE(heap);
    }
    // A buffer at a chosen place, so written ranges can be arranged.
    Ref<TarnSorrelFamilyBuffer> at(uint64_t offset, uint64_t length)
    {
        return heap->newBufferWithLength_options_atOffset(length, 0, offset);
    }
    Ref<TarnSorrelFamilyResourceGroup> group(std::vector<GantryKilnResource*> members)
    {
        return device->newResourceGroupFromResources_count(members.data(), members.size());
    }
    Ref<TarnSorrelFamilyHeap> heap;
};

TEST_F(ResourceGroupTest, IdentifiersAreLowestFreeFirstAndLimitedTo256)
{
    Ref<TarnSorrelFamilyBuffer> b = device->newBufferWithLength_options(4096, 0);
    std::vector<Ref<TarnSorrelFamilyResourceGroup>> groups;
    for (int i = 0; i < 256; ++i) {
        groups.push_back(group({b.get()}));
        ASSERT_TRUE(groups.back());
        EXPECT_EQ(groups.back()->resourceGroup(), i);
    }
    EXPECT_FALSE(group({b.get()}));
    groups[77] = nullptr;
    groups[10] = nullptr;
    Ref<TarnSorrelFamilyResourceGroup> again = group({b.get()});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->resourceGroup(), 10);
    EXPECT_FALSE(device->newResourceGroupFromResources_count(nullptr, 0));
}

TEST_F(ResourceGroupTest, MembershipMarksAllocationsAbove128Bytes)
{
    struct Case {
        const char* name;
        uint64_t length;
        bool member;
    };
    for (const Case& c : std::vector<Case>{{"128 bytes", 128, false}, {"129 bytes", 129, true}, {"a page", 16384, true}}) {
        Ref<TarnSorrelFamilyBuffer> b = device->newBufferWithLength_options(c.length, 0);
        Ref<TarnSorrelFamilyResourceGroup> g = group({b.get()});
        ASSERT_TRUE(g) << c.name;
        EXPECT_EQ(g->containsResource(b.get()), c.member) << c.name;
        g = nullptr;
        EXPECT_FALSE(b->_res.membershipRecord()->membership && (b->_res.membershipRecord()->membership[0] & 1)) << c.name;
    }
}

TEST_F(ResourceGroupTest, ResourceIsAttributedToItsHighestGroupInUse)
{
    Ref<TarnSorrelFamilyBuffer> b = at(0, 4096);
    // Groups 0..199 are taken by others; the buffer joins groups 3 and 200.
    Ref<TarnSorrelFamilyBuffer> other = device->newBufferWithLength_options(4096, 0);
    std::vector<Ref<TarnSorrelFamilyResourceGroup>> groups;
    for (int i = 0; i < 201; ++i) groups.push_back(group({i == 3 || i == 200 ? b.get() : other.get()}));
    ResourceGroupUsage u(*core);
    u.setResourceGroup(3, true);
    u.setResourceGroup(200, true);
    u.setAndBindResource(b.get(), 0x2);
    Report r = report(u);
    EXPECT_TRUE(r.any);
    EXPECT_EQ(r.groupCount, 1u);
    EXPECT_TRUE(r.groups.test(200));
    EXPECT_FALSE(r.groups.test(3));
    ASSERT_EQ(r.rangeCount, 1u);
    EXPECT_EQ(r.ranges[0].group, 200);
    EXPECT_EQ(r.ranges[0].gpuAddress, b->_res.gpuAddress);
    EXPECT_EQ(r.ranges[0].size, 4096u / 128);
    EXPECT_EQ(r.ranges[0].kernelId, b->_res.kernelId);
    EXPECT_EQ(r.ranges[0].percent, 100);
    EXPECT_EQ(r.flags, 0u);
    EXPECT_FALSE(r.ungrouped);
    // Only group 3 in use: attributed to 3.
    ResourceGroupUsage v(*core);
    v.setResourceGroup(3, false);
    v.setAndBindResource(b.get(), 0x1);  // a read: no range, but the hinted group is not "set"
    Report s = report(v);
    EXPECT_EQ(s.rangeCount, 0u);
    EXPECT_EQ(s.groupCount, 0u);
    EXPECT_FALSE(s.any);
}

TEST_F(ResourceGroupTest, PassiveTrackingKeepsTheFifteenLargestWrites)
{
    std::vector<Ref<TarnSorrelFamilyBuffer>> bufs;
    for (uint64_t i = 0; i < 20; ++i) bufs.push_back(at(i * 32768, 128 * (i + 1)));
    ResourceGroupUsage u(*core);
    // Shuffled order of binding; reads are not tracked.
    std::vector<size_t> order = {7, 0, 19, 3, 12, 5, 18, 1, 9, 14, 2, 16, 11, 6, 4, 17, 8, 13, 10, 15};
    for (size_t i : order) u.setAndBindResource(bufs[i].get(), 0x2);
    u.setAndBindResource(device->newBufferWithLength_options(8192, 0).get(), 0x1);
    Report r = report(u);
    EXPECT_TRUE(r.any);
    EXPECT_TRUE(r.ungrouped);
    ASSERT_EQ(r.rangeCount, 15u);
    std::vector<uint32_t> sizes;
    for (uint32_t i = 0; i < 15; ++i) {
        EXPECT_EQ(r.ranges[i].group, 256);
        sizes.push_back(r.ranges[i].size);
    }
    std::sort(sizes.begin(), sizes.end());
    for (uint32_t i = 0; i < 15; ++i) EXPECT_EQ(sizes[i], 6 + i);  // sizes 6..20 units kept, 1..5 dropped
    u.reset();
    EXPECT_FALSE(report(u).any);
}

TEST_F(ResourceGroupTest, WriteRangesMergeWhenTheyTouchAndReportShares)
{
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, uint64_t>> buffers;  // offset, length
        std::vector<uint16_t> percents;                      // sorted
    };
    const std::vector<Case> cases = {
        {"touching", {{0, 1024}, {1024, 1024}}, {100}},
        {"overlapping", {{0, 2048}, {1024, 2048}}, {100}},
        {"1, 1 and 2 units", {{0, 128}, {4096, 128}, {8192, 256}}, {25, 25, 50}},
        {"three equal", {{0, 128}, {4096, 128}, {8192, 128}}, {33, 33, 33}},
        {"two and one", {{0, 256}, {4096, 128}}, {33, 67}},
    };
    for (const Case& c : cases) {
        std::vector<Ref<TarnSorrelFamilyBuffer>> bufs;
        ResourceGroupUsage u(*core);
        for (auto [offset, length] : c.buffers) {
            bufs.push_back(at(offset, length));
            u.setAndBindResource(bufs.back().get(), 0x8);
        }
        Report r = report(u);
        std::vector<uint16_t> got;
        for (uint32_t i = 0; i < r.rangeCount; ++i) got.push_back(r.ranges[i].percent);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.percents) << c.name;
    }
}

TEST_F(ResourceGroupTest, ActiveTracking)
{
    // Whole buffers: each has a kernel allocation of its own.
    std::vector<Ref<TarnSorrelFamilyBuffer>> own;
    std::vector<GantryKilnResource*> members;
    for (int i = 0; i < 20; ++i) {
        own.push_back(device->newBufferWithLength_options(32768, 0));
        members.push_back(own.back().get());
    }
    Ref<TarnSorrelFamilyResourceGroup> g = group(members);
    const uint16_t id = g->resourceGroup();
    ResourceGroupUsage u(*core);
    EXPECT_FALSE(u.isActive());
    u.setResourceGroup(id, true);
    EXPECT_TRUE(u.isActive());

    // Bound twice with different usages: one entry with both.
    u.setAndBindResource(own[0].get(), 0x2);
    u.setAndBindResource(own[0].get(), 0x8);
    ASSERT_EQ(u.activeEntries().size(), 1u);
    EXPECT_EQ(u.activeEntries().at(own[0]->_res.kernelId).usage, 0xAu);
    // A resource in no group is not tracked in active mode.
    u.setAndBindResource(device->newBufferWithLength_options(32768, 0).get(), 0x2);
    EXPECT_EQ(u.activeEntries().size(), 1u);

    // At most 16 write ranges.
    for (int i = 1; i < 20; ++i) u.setAndBindResource(own[i].get(), 0x800);
    Report r = report(u);
    EXPECT_EQ(r.rangeCount, 16u);
    EXPECT_EQ(r.groupCount, 1u);
    EXPECT_TRUE(r.groups.test(id));
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(r.ranges[i].group, id);

    // Reset keeps the groups and the active mode.
    u.reset();
    EXPECT_TRUE(u.isActive());
    EXPECT_TRUE(u.activeEntries().empty());
    EXPECT_TRUE(u.groupsInUse().test(id));
}

TEST_F(ResourceGroupTest, BindingSlotsCarryTheGroupBits)
{
    Ref<TarnSorrelFamilyBuffer> member = device->newBufferWithLength_options(32768, 0);
    Ref<TarnSorrelFamilyBuffer> outsider = device->newBufferWithLength_options(32768, 0);
    Ref<TarnSorrelFamilyResourceGroup> g = group({member.get()});
    ResourceGroupUsage u(*core);
    u.setResourceGroup(g->resourceGroup(), false);  // a cache hint only
    u.setResource(member.get(), 2, 5);
    u.setResource(outsider.get(), 2, 6);
    u.bindResource(&member->_res, 2, 5, 0x2);
    u.bindResource(&outsider->_res, 2, 6, 0x2);
    ASSERT_EQ(u.activeEntries().size(), 1u);
    EXPECT_FALSE(u.activeEntries().begin()->second.setGroup);
    // A hinted write is reported as ungrouped; the hinted group is not marked used.
    Report r = report(u);
    EXPECT_EQ(r.rangeCount, 1u);
    EXPECT_EQ(r.ranges[0].group, 256);
    EXPECT_TRUE(r.ungrouped);
    EXPECT_EQ(r.groupCount, 0u);
    // Out-of-range binding types and slots are ignored.
    u.setResource(member.get(), 10, 0);
    u.bindResource(&member->_res, 0, 128, 0x2);
}

namespace {

// The texture layout getters the render-target tracking reads.
struct FakeTexture {
    uint32_t sparsePageSize = 0, baseLevel = 0, mipmapLevelCount = 3, width = 64, height = 64, depth = 1;
    uint32_t order = 1;
    uint64_t base = 0;
    uint32_t memoryOrder() const { return order; }
    template <unsigned View>
    uint64_t getPlaneSize(uint32_t, bool) const { return 65536; }
    template <unsigned View>
    uint64_t getLevelOffset(uint32_t level, uint32_t) const { return level == 0 ? 0 : level == 1 ? 16384 : 20480; }
    template <unsigned View>
    uint64_t getMipmapSize(uint32_t) const { return 21504; }
    uint64_t getGPUVirtualAddress(uint32_t slice, uint32_t level, uint32_t, uint32_t) const
    {
        return base ? base + slice * 32768 + getLevelOffset<0>(level, 0) : 0;
    }
};

}  // namespace

TEST_F(ResourceGroupTest, RenderTargetsReportTheWrittenLevel)
{
    Ref<TarnSorrelFamilyBuffer> storage = device->newBufferWithLength_options(65536, 0);
    struct Case {
        const char* name;
        uint32_t order, level, baseLevel, sparse;
        uint64_t base;
        uint32_t size;  // 128-byte units, 0: not tracked
    };
    const uint64_t a = storage->gpuAddress();
    const std::vector<Case> cases = {
        {"linear: whole plane", 0, 1, 0, 0, a, 65536 / 128},
        {"level 0 of a chain", 1, 0, 0, 0, a, 16384 / 128},
        {"last level: layer end", 1, 2, 0, 0, a, (21504 - 20480) / 128},
        {"view base level", 1, 0, 1, 0, a, (20480 - 16384) / 128},
        {"sparse", 1, 0, 0, 103, a, 0},
        {"no address", 1, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        FakeTexture t;
        t.order = c.order;
        t.baseLevel = c.baseLevel;
        t.sparsePageSize = c.sparse;
        t.base = c.base;
        ResourceGroupUsage u(*core);
        u.setAndBindRenderTarget(&t, storage.get(), 0, c.level, 0, 0, 0, false);
        Report r = report(u);
        EXPECT_EQ(r.rangeCount, c.size ? 1u : 0u) << c.name;
        if (r.rangeCount) {
            EXPECT_EQ(r.ranges[0].size, c.size) << c.name;
            EXPECT_EQ(r.ranges[0].usage, 0xcu) << c.name;
        }
    }
}

// A slot's binding: while no group is in use only written resources are kept (the passive usage bits
// 0x2, 0x8 and 0x20), reads and other usages leave nothing; in active mode a member of a set group is
// kept with whatever usage it is bound with.
TEST_F(ResourceGroupTest, ASlotBindingKeepsOnlyWritesWhileInactive)
{
    struct Case {
        const char* name;
        bool active;
        uint32_t usage;
        uint32_t passiveKept;
        uint32_t activeUsage;  // 0: no active entry
    };
    const Case cases[] = {
        {"inactive, read", false, 0x1, 0, 0},
        {"inactive, usage 0x4", false, 0x4, 0, 0},
        {"inactive, usage 0x10", false, 0x10, 0, 0},
        {"inactive, written 0x2", false, 0x2, 1, 0},
        {"inactive, written 0x8", false, 0x8, 1, 0},
        {"inactive, written 0x20", false, 0x20, 1, 0},
        {"inactive, read and written", false, 0x3, 1, 0},
        {"active, read", true, 0x1, 0, 0x1},
        {"active, written", true, 0x2, 0, 0x2},
    };
    Ref<TarnSorrelFamilyBuffer> member = device->newBufferWithLength_options(32768, 0);
    Ref<TarnSorrelFamilyResourceGroup> g = group({member.get()});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResourceGroupUsage u(*core);
        if (c.active) u.setResourceGroup(g->resourceGroup(), true);
        ASSERT_EQ(u.isActive(), c.active);
        u.setResource(member.get(), 2, 5);
        u.bindResource(&member->_res, 2, 5, c.usage);
        EXPECT_EQ(u.passive().heapCount(), c.passiveKept);
        if (c.activeUsage) {
            ASSERT_EQ(u.activeEntries().size(), 1u);
            EXPECT_EQ(u.activeEntries().at(member->_res.kernelId).usage, c.activeUsage);
        } else {
            EXPECT_TRUE(u.activeEntries().empty());
        }
    }
}

TEST_F(ResourceGroupTest, ABindingWhileNoGroupIsInUseClearsTheSlotsGroupBits)
{
    // The slot takes the group's set or hint bit while the group is in use; the group is dropped (nothing
    // in use, inactive); the slot is bound again or not; the group comes back and the draw binds the
    // member at the slot: only a bit still set keeps it.
    enum Rebind { kNone, kOutsider, kEmpty };
    struct Case {
        const char* name;
        bool set;  // false: a cache hint
        Rebind rebind;
        size_t kept;
    };
    const Case cases[] = {
        {"set, not bound again", true, kNone, 1},
        {"set, another resource bound", true, kOutsider, 0},
        {"set, the slot emptied", true, kEmpty, 0},
        {"hinted, not bound again", false, kNone, 1},
        {"hinted, another resource bound", false, kOutsider, 0},
    };
    Ref<TarnSorrelFamilyBuffer> member = device->newBufferWithLength_options(32768, 0);
    Ref<TarnSorrelFamilyBuffer> outsider = device->newBufferWithLength_options(32768, 0);
    Ref<TarnSorrelFamilyResourceGroup> g = group({member.get()});
    const uint16_t id = g->resourceGroup();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResourceGroupUsage u(*core);
        u.setResourceGroup(id, c.set);
        u.setResource(member.get(), 2, 5);
        if (c.set) u.dropResourceGroup(id);
        else u.finalizeCacheHint(id);
        ASSERT_FALSE(u.isActive());
        if (c.rebind == kOutsider) u.setResource(outsider.get(), 2, 5);
        if (c.rebind == kEmpty) u.setResource(nullptr, 2, 5);
        u.setResourceGroup(id, c.set);
        u.bindResource(&member->_res, 2, 5, 0x2);
        ASSERT_EQ(u.activeEntries().size(), c.kept);
        if (c.kept) {
            EXPECT_EQ(u.activeEntries().at(member->_res.kernelId).setGroup, c.set);
        }
    }
}

// The same resource bound again, as every blit binds its destination: a repeat with usage it already has
// changes nothing, but new usage bits, a reset in between, a group coming into use and an eviction by a
// larger write each still reach the kept resources.
TEST_F(ResourceGroupTest, TheResourceBoundLastIsKeptAgainWhenItsUsageOrTheKickChanged)
{
    enum Op { kBind, kReset, kUseGroup };
    struct Step {
        Op op;
        int buffer;  // 0: the group's member, 1: an outsider
        uint32_t usage;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        uint32_t memberPassiveUsage;  // 0: the member is not kept passively
        uint32_t memberActiveUsage;   // 0: no active entry
    };
    const std::vector<Case> cases = {
        {"bound again alike", {{kBind, 0, 0x2}, {kBind, 0, 0x2}}, 0x2, 0},
        {"new usage bits", {{kBind, 0, 0x2}, {kBind, 0, 0x8}}, 0xA, 0},
        {"a usage it has, after new bits", {{kBind, 0, 0x2}, {kBind, 0, 0x8}, {kBind, 0, 0x2}}, 0xA, 0},
        {"another resource between", {{kBind, 0, 0x2}, {kBind, 1, 0x2}, {kBind, 0, 0x20}}, 0x22, 0},
        {"reset between", {{kBind, 0, 0x2}, {kReset, 0, 0}, {kBind, 0, 0x2}}, 0x2, 0},
        {"reset, then a read", {{kBind, 0, 0x2}, {kReset, 0, 0}, {kBind, 0, 0x1}}, 0, 0},
        {"a group in use between", {{kBind, 0, 0x2}, {kUseGroup, 0, 0}, {kBind, 0, 0x2}}, 0x2, 0x2},
    };
    Ref<TarnSorrelFamilyBuffer> member = device->newBufferWithLength_options(32768, 0);
    Ref<TarnSorrelFamilyBuffer> outsider = device->newBufferWithLength_options(32768, 0);
    Ref<TarnSorrelFamilyResourceGroup> g = group({member.get()});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResourceGroupUsage u(*core);
        for (const Step& s : c.steps) {
            if (s.op == kReset) u.reset();
            if (s.op == kUseGroup) u.setResourceGroup(g->resourceGroup(), true);
            if (s.op == kBind) u.setAndBindResource(s.buffer == 0 ? member.get() : outsider.get(), s.usage);
        }
        const auto& kept = u.passive().resources();
        const auto it = kept.find(&member->_res);
        EXPECT_EQ(it == kept.end() ? 0u : it->second.usage, c.memberPassiveUsage);
        if (c.memberActiveUsage) {
            ASSERT_EQ(u.activeEntries().size(), 1u);
            EXPECT_EQ(u.activeEntries().at(member->_res.kernelId).usage, c.memberActiveUsage);
        } else {
            EXPECT_TRUE(u.activeEntries().empty());
        }
    }

    // Evicted: a 1-unit write is bound, fourteen larger writes fill the fifteen places, a second 1-unit
    // write takes the smallest place (the first one's), and the first bound again takes it back.
    std::vector<Ref<TarnSorrelFamilyBuffer>> larger;
    for (uint64_t i = 0; i < 14; ++i) larger.push_back(at(65536 + i * 8192, 128 * (i + 2)));
    Ref<TarnSorrelFamilyBuffer> small = at(0, 128), rival = at(4096, 128);
    ResourceGroupUsage u(*core);
    u.setAndBindResource(small.get(), 0x2);
    for (const auto& b : larger) u.setAndBindResource(b.get(), 0x2);
    u.setAndBindResource(rival.get(), 0x2);
    EXPECT_EQ(u.passive().resources().count(&small->_res), 0u);
    EXPECT_EQ(u.passive().resources().count(&rival->_res), 1u);
    u.setAndBindResource(small.get(), 0x2);
    EXPECT_EQ(u.passive().resources().count(&small->_res), 1u);
    EXPECT_EQ(u.passive().resources().count(&rival->_res), 0u);
    EXPECT_EQ(u.passive().heapCount(), 15u);
}

// A slot binding after group commands: the member of set group A takes A's bit at the slot while any group
// is in use, whatever the commands before it ended or reset, and an outsider bound over a bit still set
// clears it even with no group in use. The draw then binds the member at the slot: it is kept only when
// the slot holds A's bit.
TEST_F(ResourceGroupTest, ASlotBindingAfterGroupCommandsTakesTheBitsOfTheGroupsStillInUse)
{
    enum Op { kSetA, kSetB, kHintB, kTagB, kDropA, kDropB, kFinalizeHintB, kFinalizeTagB, kReset, kBindMember, kBindOutsider };
    struct Case {
        const char* name;
        std::vector<Op> steps;  // then A is set again when `useAAtTheDraw`, and the draw binds the member
        bool useAAtTheDraw;
        size_t kept;
    };
    const std::vector<Case> cases = {
        {"A in use, then a reset", {kSetA, kReset, kBindMember}, false, 1},
        {"A in use, B tagged and finalised", {kSetA, kTagB, kFinalizeTagB, kBindMember}, false, 1},
        {"A in use, B set and dropped", {kSetA, kSetB, kDropB, kBindMember}, false, 1},
        {"A in use, B hinted and finalised", {kSetA, kHintB, kFinalizeHintB, kBindMember}, false, 1},
        {"A dropped after its bit, a reset, A again", {kSetA, kBindMember, kDropA, kReset, kSetA, kBindMember}, false, 1},
        {"only a tag in use, then A", {kTagB, kBindMember, kSetA, kBindMember}, false, 1},
        {"A's bit, A dropped, an outsider bound", {kSetA, kBindMember, kDropA, kBindOutsider}, true, 0},
        {"A's bit, A dropped, a reset, an outsider bound", {kSetA, kBindMember, kDropA, kReset, kBindOutsider}, true, 0},
        {"no group before the binding", {kBindMember}, true, 0},
    };
    Ref<TarnSorrelFamilyBuffer> member = device->newBufferWithLength_options(32768, 0);
    Ref<TarnSorrelFamilyBuffer> other = device->newBufferWithLength_options(32768, 0);
    Ref<TarnSorrelFamilyBuffer> outsider = device->newBufferWithLength_options(32768, 0);
    Ref<TarnSorrelFamilyResourceGroup> a = group({member.get()});
    Ref<TarnSorrelFamilyResourceGroup> b = group({other.get()});
    const uint16_t idA = a->resourceGroup(), idB = b->resourceGroup();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResourceGroupUsage u(*core);
        for (Op op : c.steps) {
            switch (op) {
            case kSetA: u.setResourceGroup(idA, true); break;
            case kSetB: u.setResourceGroup(idB, true); break;
            case kHintB: u.setResourceGroup(idB, false); break;
            case kTagB: u.tagDashboardGroup(idB); break;
            case kDropA: u.dropResourceGroup(idA); break;
            case kDropB: u.dropResourceGroup(idB); break;
            case kFinalizeHintB: u.finalizeCacheHint(idB); break;
            case kFinalizeTagB: u.finalizeDashboardGroup(idB); break;
            case kReset: u.reset(); break;
            case kBindMember: u.setResource(member.get(), 2, 5); break;
            case kBindOutsider: u.setResource(outsider.get(), 2, 5); break;
            }
        }
        if (c.useAAtTheDraw) u.setResourceGroup(idA, true);
        ASSERT_TRUE(u.isActive());
        u.bindResource(&member->_res, 2, 5, 0x2);
        EXPECT_EQ(u.activeEntries().size(), c.kept);
    }
}
