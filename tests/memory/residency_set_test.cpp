/*
 * Checks that a residency set holds additions and removals back until commit, and that the kernel
 * group then receives the resources behind each allocation. The fixture gives each test its own
 * set; a test stages changes, commits, and compares the kernel's resident counts, found through
 * the set's group id, with an expected map from kernel id to count. Fake resources and pipelines
 * supply chosen kinds, options and sub-resource lists, so that owners can share a sub-resource.
 * Sharing is counted inside the set, while the kernel keeps a count of one.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "memory/tarna_heap.h"
#include "memory/tarna_residency_set.h"
#include "tests/memory/memory_fixture.h"

using TarnTest::MemoryTest;
using Counts = std::map<uint32_t, uint32_t>;

namespace {

// A resource with a chosen kind and options (textures and intersection function tables of the tests).
class FakeResource : public GantryKilnResource, public Tarn::ResidencySubResourceOwner {
public:
    static Ref<FakeResource> make(GantryKilnDevice* device, uint32_t kind, uint64_t options, std::vector<GantryKilnResource*> subs = {})
    {
        auto r = Ref<FakeResource>::adopt(new FakeResource);
        r->obtainMemory(device, 4096, 0, 0, options);
        r->_res.setResourceKind(kind);
        r->subs = std::move(subs);
        return r;
    }
    void enumResources(const std::function<void(GantryKilnResource*)>& f) const override
    {
        for (GantryKilnResource* s : subs) f(s);
    }
    // Plain pointers that hold no reference: the caller keeps the sub-resources alive for as long
    // as they may be enumerated.
    std::vector<GantryKilnResource*> subs;
};

// A pipeline standing for its sub-resources.
class FakePipeline final : public KLNAllocation, public Tarn::ResidencySubResourceOwner {
public:
    // Inside the initializer, subs is the parameter, which hides the member of the same name, so
    // the caller's list is moved in.
    FakePipeline(uint32_t type, std::vector<GantryKilnResource*> subs) : KLNAllocation(type), subs(std::move(subs)) {}
    void enumResources(const std::function<void(GantryKilnResource*)>& f) const override
    {
        for (GantryKilnResource* s : subs) f(s);
    }
    std::vector<GantryKilnResource*> subs;
};

// Has neither memory nor a sub-resource list, so adding it to a set must leave the kernel's counts
// untouched.
class NothingAllocation final : public KLNAllocation {
public:
    NothingAllocation() : KLNAllocation(KLNAllocationTypeNone) {}
};

uint32_t id(const Ref<FakeResource>& r) { return r->_res.kernelId; }

}  // namespace

class ResidencySetTest : public MemoryTest {
protected:
    // The base set-up has to run first, since the set is created from its device. A failed
    // assertion here keeps the test body from running with a null set.
    void SetUp() override
    {
        MemoryTest::SetUp();
        set = device->newResidencySetWithDescriptor_error(KLNResidencySetDescriptor{"set", 4}, nullptr);
        ASSERT_TRUE(set);
    }
    // Reads the kernel's side rather than the set's own list, so staged changes stay invisible
    // here until a commit succeeds.
    Counts resident() { return kernel->resourceGroupResidentCounts(set->_groupRef->id); }
    Ref<TarnSorrelFamilyResidencySet> set;
};

TEST_F(ResidencySetTest, AddRemoveCommitWithCounts)
{
    Ref<FakeResource> a = FakeResource::make(device.get(), 1, 0), b = FakeResource::make(device.get(), 1, 0);
    set->addAllocation(a.get());
    set->addAllocation(b.get());
    // A duplicate add is absorbed: the count stays at two, and the single removal further down is
    // enough to take the resource out.
    set->addAllocation(a.get());
    EXPECT_EQ(set->allocationCount(), 2u);
    EXPECT_TRUE(resident().empty());  // nothing until commit
    EXPECT_TRUE(set->commit());
    EXPECT_EQ(resident(), (Counts{{id(a), 1}, {id(b), 1}}));
    // Membership in the set changes at once, while the kernel's entry goes with the next commit.
    set->removeAllocation(a.get());
    EXPECT_FALSE(set->containsAllocation(a.get()));
    EXPECT_TRUE(set->commit());
    EXPECT_EQ(resident(), (Counts{{id(b), 1}}));
    // A commit without changes tells the kernel nothing.
    kernel->failNextResourceGroupUpdate(5);
    // The armed failure would make this commit return false if it sent an update, so success shows
    // that none was sent.
    EXPECT_TRUE(set->commit());
    // The failure was not consumed, so it must be disarmed or it would hit the next real commit.
    kernel->failNextResourceGroupUpdate(0);
    set->removeAllAllocations();
    EXPECT_TRUE(set->commit());
    EXPECT_TRUE(resident().empty());
}

TEST_F(ResidencySetTest, SharedSubResourcesAreCounted)
{
    Ref<FakeResource> lib = FakeResource::make(device.get(), 1, 0), codeA = FakeResource::make(device.get(), 1, 0), codeB = FakeResource::make(device.get(), 1, 0);
    auto render = makeRef<FakePipeline>(KLNAllocationTypeRenderPipeline, std::vector<GantryKilnResource*>{lib.get(), codeA.get()});
    auto compute = makeRef<FakePipeline>(KLNAllocationTypeComputePipeline, std::vector<GantryKilnResource*>{lib.get(), codeB.get()});
    // A reference, so the checks below see the counts as each commit leaves them.
    const auto& map = set->subResourceRefCounts().refcount_map;

    set->addAllocation(render.get());
    set->addAllocation(compute.get());
    ASSERT_TRUE(set->commit());
    EXPECT_EQ(resident(), (Counts{{id(lib), 1}, {id(codeA), 1}, {id(codeB), 1}}));
    EXPECT_EQ(map.at(lib.get()), 2u);

    // lib drops from 2 to 1 and stays resident; codeA drops from 1 to 0, which erases its entry
    // and takes it out of the kernel group.
    set->removeAllocation(render.get());
    ASSERT_TRUE(set->commit());
    EXPECT_EQ(resident(), (Counts{{id(lib), 1}, {id(codeB), 1}}));
    EXPECT_EQ(map.at(lib.get()), 1u);
    EXPECT_EQ(map.count(codeA.get()), 0u);

    set->removeAllocation(compute.get());
    ASSERT_TRUE(set->commit());
    EXPECT_TRUE(resident().empty());
    EXPECT_TRUE(map.empty());
}

// Five additions give four resident entries: the texture, the table, the table's sub-resource and
// the heap's backing resource. The memoryless texture and the typeless allocation add nothing.
TEST_F(ResidencySetTest, WhatEachKindOfAllocationContributes)
{
    Ref<FakeResource> texture = FakeResource::make(device.get(), kGantryResourceKindTexture, 0);
    Ref<FakeResource> memoryless = FakeResource::make(device.get(), kGantryResourceKindTexture, KLNResourceStorageModeMemoryless);
    Ref<FakeResource> sub = FakeResource::make(device.get(), 1, 0);
    Ref<FakeResource> table = FakeResource::make(device.get(), kGantryResourceKindIntersectionFunctionTable, 0, {sub.get()});
    KLNHeapDescriptor hd;
    hd.size = 65536;
    Ref<KLNHeap> heap = device->newHeapWithDescriptor(hd);
    // The cast is needed to reach the heap's backing resource, whose kernel id is the one expected
    // in the group.
    auto* h = dynamic_cast<TarnSorrelFamilyHeap*>(heap.get());
    auto nothing = makeRef<NothingAllocation>();
    for (KLNAllocation* a : std::vector<KLNAllocation*>{texture.get(), memoryless.get(), table.get(), heap.get(), nothing.get()})
        set->addAllocation(a);
    ASSERT_TRUE(set->commit());
    EXPECT_EQ(resident(), (Counts{{id(texture), 1}, {id(table), 1}, {id(sub), 1}, {h->_resource->_res.kernelId, 1}}));
}

TEST_F(ResidencySetTest, LargeCommitsGrowPastTheInlineRoom)
{
    std::vector<Ref<FakeResource>> many;
    for (int i = 0; i < 300; ++i) {
        many.push_back(FakeResource::make(device.get(), 1, 0));
        set->addAllocation(many.back().get());
    }
    ASSERT_TRUE(set->commit());
    EXPECT_EQ(resident().size(), 300u);
    // 300 additions in one commit need the next power of two, as 256 entries would be too few.
    EXPECT_EQ(set->lastAddedCapacity(), 512u);
}

// A commit the kernel refuses leaves the sub-resource counts as they were, so the retried commit counts
// them again correctly.
TEST_F(ResidencySetTest, RefusedCommitKeepsTheCountsConsistent)
{
    Ref<FakeResource> lib = FakeResource::make(device.get(), 1, 0), code = FakeResource::make(device.get(), 1, 0);
    auto first = makeRef<FakePipeline>(KLNAllocationTypeRenderPipeline, std::vector<GantryKilnResource*>{lib.get()});
    auto second = makeRef<FakePipeline>(KLNAllocationTypeRenderPipeline, std::vector<GantryKilnResource*>{lib.get(), code.get()});
    const auto& map = set->subResourceRefCounts().refcount_map;
    set->addAllocation(first.get());
    ASSERT_TRUE(set->commit());
    const auto before = map;

    struct Step {
        const char* name;
        std::function<void()> change;
        Counts residentAfter;
    };
    // Adding second takes lib from 1 to 2 and code from 0 to 1; removing first takes lib back to
    // 1. The removal leaves the resident counts unchanged, yet its commit is still expected to
    // reach the kernel and be refused.
    const std::vector<Step> steps = {
        {"add", [&] { set->addAllocation(second.get()); }, {{id(lib), 1}, {id(code), 1}}},
        {"remove", [&] { set->removeAllocation(first.get()); }, {{id(lib), 1}, {id(code), 1}}},
    };
    for (const Step& s : steps) {
        // Must be a copy: map refers to the live counts, and comparing it with itself would prove
        // nothing.
        const auto mapBefore = map;
        const Counts residentBefore = resident();
        s.change();
        kernel->failNextResourceGroupUpdate(0x2C2);
        EXPECT_FALSE(set->commit()) << s.name;
        EXPECT_EQ(map, mapBefore) << s.name;
        EXPECT_EQ(resident(), residentBefore) << s.name;
        // The change is not made again, so it must have stayed staged through the refusal. The
        // injected failure covers one update only, which lets this retry through.
        EXPECT_TRUE(set->commit()) << s.name;
        EXPECT_EQ(resident(), s.residentAfter) << s.name;
    }
    // Had the refused add been counted along with its retry, code would end at 2.
    EXPECT_EQ(map.at(lib.get()), 1u);
    EXPECT_EQ(map.at(code.get()), 1u);
    (void)before;
}
