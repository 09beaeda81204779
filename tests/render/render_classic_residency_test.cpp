// Residency declarations of the classic render encoder: what the kick's resource list, the API list and
// the usage tracker hold after useResource:, useHeap: and their array forms.
#include <algorithm>
#include <memory>
#include <vector>

#include "memory/tarn_sparse_heap.h"
#include "memory/tarna_buffer.h"
#include "memory/tarna_heap.h"
#include "memory/tarna_residency_set.h"
#include "memory/tarna_resource_group_template.h"
#include "platform/kiln/heap.h"
#include "raytracing/user_intersection_function_table.h"
#include "tests/raytracing/function_table_fixture.h"
#include "tests/render/render_classic_pass_fixture.h"
#include "texture/tarna_texture.h"

namespace TarnTest {
namespace {

using IFT = TarnSorrelFamilyUserIntersectionFunctionTable;

class ClassicResidencyTest : public ClassicPassTest {
protected:
    // A buffer with an allocation of its own (the list folds the flags of one allocation).
    Ref<TarnBuffer> ownBuffer()
    {
        return Ref<TarnBuffer>::adopt(
            TarnBuffer::alloc()->initWithDevice_length_options_isSuballocDisabled_pinnedGPULocation(device.get(), 4096, 0, true, nullptr));
    }
    bool inApiList(const KLNResource* r) const { return rc->apiResourceList && rc->apiResourceList->contains(r); }
};

// Flags by usage and stages, hand-derived: 1 tiling read, 2 tiling write, 4 fragment read, 8 fragment
// write. Written by both halves gives 1|4|8 (no 2); usage 0 still lists the resource, with no bits.
TEST_F(ClassicResidencyTest, ResourceFlagsFromUsageAndStages)
{
    struct Case {
        const char* name;
        uint64_t usage, stages;
        uint32_t flags;
    };
    const Case cases[] = {
        {"write, vertex and fragment", 2, 1 | 2, 13},
        {"write, vertex only", 2, 1, 3},
        {"write, mesh and tile", 2, 16 | 4, 13},
        {"read, object", 1, 8, 1},
        {"sample, tile", 4, 4, 4},
        {"read and write, fragment", 3, 2, 12},
        {"no usage, both", 0, 3, 0},
        {"usage bit 3 only is no usage", 8, 3, 0},
        {"read, no stage", 1, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Ref<TarnBuffer> b = ownBuffer();
        ASSERT_TRUE(b);
        api->useResource_usage_stages(b.get(), k.usage, k.stages);
        EXPECT_EQ(listed(b->_res), std::optional<uint32_t>(k.flags));
        if (rc->apiResourceList) {
            EXPECT_TRUE(inApiList(b.get()));
        }
    }
}

// Without stages the Gantry list always gets 5; the usage tracker gets 13 for a write (passive usage
// records writes only).
TEST_F(ClassicResidencyTest, WithoutStagesTheListGetsFiveAndTheTrackerTheUsage)
{
    Ref<TarnBuffer> written = ownBuffer(), read = ownBuffer();
    KLNResource* both[] = {written.get(), nullptr};
    api->useResources_count_usage(both, 2, 2);
    api->useResource_usage(read.get(), 1);
    EXPECT_EQ(listed(written->_res), std::optional<uint32_t>(5));
    EXPECT_EQ(listed(read->_res), std::optional<uint32_t>(5));
    ASSERT_NE(rc->resourceGroupUsage, nullptr);
    const auto& passive = rc->resourceGroupUsage->passive().resources();
    const auto at = passive.find(&written->_res);
    ASSERT_NE(at, passive.end());
    EXPECT_EQ(at->second.usage, 13u);
    EXPECT_EQ(passive.count(&read->_res), 0u);
}

// Null resources and empty arrays add nothing and report nothing.
TEST_F(ClassicResidencyTest, NullAndEmptyDeclarationsAddNothing)
{
    const size_t before = rc->resourceList->entries.size();
    Ref<TarnSorrelFamilyBuffer> b = newBuffer();
    KLNResource* one[] = {b.get()};
    api->useResource_usage_stages(nullptr, 3, 3);
    api->useResource_usage(nullptr, 3);
    api->useResources_count_usage_stages(one, 0, 3, 3);
    api->useResources_count_usage(nullptr, 4, 3);
    api->useHeap(nullptr);
    api->useHeaps_count_stages(nullptr, 2, 3);
    EXPECT_EQ(rc->resourceList->entries.size(), before);
    EXPECT_TRUE(KLNReportedFailures().empty());
}

// A user intersection function table brings its memory (read bits only, ORed with the table's own
// flags, as the table is a resource over that memory) and each non-null pipeline set's state-load
// block as a driver allocation (0x80).
TEST_F(ClassicResidencyTest, IntersectionTableBringsItsMemoryAndStateLoadBlocks)
{
    Ref<TestTablePipeline> pipeline = makeRef<TestTablePipeline>(false);
    std::vector<std::shared_ptr<FakeIntersectionSet>> fakes;
    IFT::PipelineSets sets;
    for (int i = 0; i < 2; ++i) {
        fakes.push_back(std::make_shared<FakeIntersectionSet>(Tarn::IntersectionProgramVariantSet::Variants{}, *core,
                                                              0xffffffffu, makeBlock(device.get())));
        sets.push_back(fakes.back());
    }
    sets.push_back(nullptr);
    struct Case {
        const char* name;
        bool stages;
        uint64_t usage, stageBits;
        uint32_t tableFlags;
    };
    const Case cases[] = {
        {"without stages", false, 2, 0, 5},
        {"written by the vertex stage", true, 2, 1, 3},
        {"read by fragment and mesh", true, 1, 2 | 16, 5},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Ref<IFT> table = Ref<IFT>::adopt(IFT::alloc()->initWithDevice_numTableFnSlots_pipelineSets_pipeline_stage_resourceIndex(
            device.get(), 4, sets, pipeline.get(), 0, 0));
        ASSERT_TRUE(table);
        if (k.stages) api->useResource_usage_stages(table.get(), k.usage, k.stageBits);
        else api->useResource_usage(table.get(), k.usage);
        EXPECT_EQ(listed(table->impl()->tableBuffer->_res), std::optional<uint32_t>(k.tableFlags));
        for (const auto& f : fakes) EXPECT_EQ(listed(f->eslBlock->_res), std::optional<uint32_t>(0x80));
    }
}

// Heaps: with stages vertex only the backing memory gets 1, without stages 5; a sparse heap lists its
// placed textures.
TEST_F(ClassicResidencyTest, HeapsListTheirMemoryOrTheirPlacedResources)
{
    KLNHeapDescriptor hd;
    hd.size = 1 << 20;
    Ref<KLNHeap> a = device->newHeapWithDescriptor(hd), b = device->newHeapWithDescriptor(hd);
    auto* ga = dynamic_cast<GantryKilnHeap*>(a.get());
    auto* gb = dynamic_cast<GantryKilnHeap*>(b.get());
    ASSERT_TRUE(ga && gb && ga->_resource && gb->_resource);
    api->useHeap_stages(a.get(), 1);
    KLNHeap* heaps[] = {nullptr, b.get()};
    api->useHeaps_count(heaps, 2);
    EXPECT_EQ(listed(ga->_resource->_res), std::optional<uint32_t>(1));
    EXPECT_EQ(listed(gb->_resource->_res), std::optional<uint32_t>(5));

    KLNHeapDescriptor sd;
    sd.type = KLNHeapTypeSparse;
    sd.size = 1 << 22;
    sd.sparsePageSize = KLNSparsePageSize16;
    Ref<KLNHeap> s = device->newHeapWithDescriptor(sd);
    auto* sparse = dynamic_cast<TarnSorrelFamilySparseHeap*>(s.get());
    ASSERT_NE(sparse, nullptr);
    KLNTextureDescriptor td;
    td.pixelFormat = 70;
    td.width = td.height = 256;
    td.usage = KLNTextureUsageShaderRead;
    td.placementSparsePageSize = KLNSparsePageSize16;
    std::vector<Ref<TarnSorrelFamilyTexture>> textures;
    for (int i = 0; i < 3; ++i) textures.push_back(sparse->newTextureWithDescriptor(td));
    api->useHeap_stages(s.get(), 2);
    for (const auto& t : textures) {
        ASSERT_TRUE(t);
        if (rc->apiResourceList) {
            EXPECT_TRUE(inApiList(t.get()));
        }
        if (t->_res.kernelId) {
            EXPECT_EQ(listed(t->_res).value_or(0) & 0xF, 4u);
        }
    }
}

// A residency set enters the kick's list through its own allocation, read by both halves as a
// residency-set entry (0x15); nil sets and a count of 0 add nothing.
TEST_F(ClassicResidencyTest, ResidencySetsEnterTheListAsSetEntries)
{
    Ref<TarnSorrelFamilyResidencySet> a = device->newResidencySetWithDescriptor_error(KLNResidencySetDescriptor{"a", 4}, nullptr);
    Ref<TarnSorrelFamilyResidencySet> b = device->newResidencySetWithDescriptor_error(KLNResidencySetDescriptor{"b", 4}, nullptr);
    ASSERT_TRUE(a && b && a->_info() && b->_info());
    const size_t before = rc->resourceList->entries.size();
    KLNResidencySet* sets[3] = {a.get(), nullptr, b.get()};
    api->useResidencySets_count(sets, 0);
    api->useResidencySet(nullptr);
    EXPECT_EQ(rc->resourceList->entries.size(), before);
    api->useResidencySet(a.get());
    EXPECT_EQ(listed(*a->_info()), std::optional<uint32_t>(0x15));
    EXPECT_FALSE(listed(*b->_info()).has_value());
    api->useResidencySets_count(sets, 3);
    EXPECT_EQ(listed(*b->_info()), std::optional<uint32_t>(0x15));
    EXPECT_EQ(rc->resourceList->entries.size(), before + 2);
    if (rc->apiResourceList) {
        EXPECT_TRUE(inApiList(b->infoResource()));
    }
}

}  // namespace
}  // namespace TarnTest
