#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/gantry/resource.h"
#include "platform/gantry/resource_list.h"
#include "platform/kiln/resource.h"

namespace {

// Resources 0 to n - 1, resource i with kernel id 100 + 7 * i.
std::vector<Ref<GantryKilnResource>> resourcesWithKernelIds(uint32_t n)
{
    std::vector<Ref<GantryKilnResource>> resources;
    for (uint32_t i = 0; i < n; ++i) {
        resources.push_back(Ref<GantryKilnResource>::adopt(GantryKilnResource::alloc()));
        resources.back()->_res.kernelId = 100 + 7 * i;
    }
    return resources;
}

// The run of `items` (each a resource index and flags) over `resources`.
template <class Item>
std::vector<GantryResourceListEntry> runOf(const std::vector<Ref<GantryKilnResource>>& resources, const std::vector<Item>& items)
{
    std::vector<GantryResourceListEntry> run;
    for (const Item& i : items) run.push_back({&resources[i.resource]->_res, i.flags});
    return run;
}

// The list's lookup map keeps finding every key it was given through its growths, refuses a key twice
// (keeping the first value), finds nothing after a clear and takes keys again afterwards. Keys that
// differ only in high bits, or by a pointer's stride, must not shadow each other.
TEST(ResourceListMapTest, FindsEveryKeyThroughGrowthAndClear)
{
    struct Case {
        const char* name;
        uint32_t first, step, count;
    };
    const Case cases[] = {
        {"consecutive ids", 1, 1, 3000},
        {"one key more than are searched in order", 5, 3, GantryResourceListMap<uint32_t, size_t>::kInOrderLimit + 1},
        {"as many keys as are searched in order", 9, 1u << 20, GantryResourceListMap<uint32_t, size_t>::kInOrderLimit},
        {"ids apart by 2^16", 7, 1u << 16, 600},
        {"ids apart by 2^24", 3, 1u << 24, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GantryResourceListMap<uint32_t, size_t> map;
        EXPECT_EQ(map.find(c.first), map.end());
        for (int round = 0; round < 2; ++round) {
            for (uint32_t i = 0; i < c.count; ++i) {
                const auto [at, entered] = map.emplace(c.first + i * c.step, i + 100);
                ASSERT_TRUE(entered) << i;
                EXPECT_EQ(at->second, i + 100);
            }
            EXPECT_EQ(map.size(), c.count);
            for (uint32_t i = 0; i < c.count; ++i) {
                const auto it = map.find(c.first + i * c.step);
                ASSERT_NE(it, map.end()) << i;
                EXPECT_EQ(it->second, i + 100);
            }
            // A key entered again keeps its first value.
            const auto [again, entered] = map.emplace(c.first + c.step, size_t{1});
            EXPECT_FALSE(entered);
            EXPECT_EQ(again->second, 101u);
            EXPECT_EQ(map.count(c.first + c.count * c.step), 0u);
            map.clear();
            EXPECT_EQ(map.size(), 0u);
            for (uint32_t i = 0; i < c.count; i += 97) EXPECT_EQ(map.count(c.first + i * c.step), 0u) << i;
        }
    }

    // Pointer keys 64 bytes apart, with room reserved before the first.
    std::vector<uint8_t> block(64 * 500);
    GantryResourceListMap<const uint8_t*, uint32_t> pointers;
    pointers.reserve(20);
    for (uint32_t i = 0; i < 500; ++i) ASSERT_TRUE(pointers.emplace(block.data() + 64 * i, i).second);
    for (uint32_t i = 0; i < 500; ++i) EXPECT_EQ(pointers.at(block.data() + 64 * i), i);
    EXPECT_EQ(pointers.count(block.data() + 32), 0u);
}

// The framework's list enters a resource once and gives each its index in the order entered; a resource
// it does not hold, or no longer holds after a clear, is at size().
TEST(KilnResourceListTest, GivesEachResourceTheIndexItWasEnteredAt)
{
    const std::vector<Ref<GantryKilnResource>> r = resourcesWithKernelIds(4);
    KLNResourceList list;
    for (uint32_t i : {0u, 1u, 0u, 2u, 1u}) KLNResourceListAddResource(&list, r[i].get());
    KLNResourceListAddResource(&list, nullptr);
    ASSERT_EQ(list.size(), 3u);
    const size_t expected[] = {0, 1, 2, 3};
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(list.position(r[i].get()), expected[i]) << "resource " << i;
    list.clear();
    EXPECT_EQ(list.position(r[0].get()), 0u);
    EXPECT_FALSE(list.contains(r[0].get()));
    KLNResourceListAddResource(&list, r[2].get());
    KLNResourceListAddResource(&list, r[0].get());
    EXPECT_EQ(list.position(r[2].get()), 0u);
    EXPECT_EQ(list.position(r[0].get()), 1u);
    EXPECT_EQ(list.position(r[1].get()), 2u);
}

// The recycler keeps given-back lists only while their entries' room stays within its budget (a list
// with more room than one list may keep is freed), and a list taken again starts like a new one: no
// entries, the default capacity, no injected refusal, but the room it had.
TEST(ResourceListRecyclerTest, KeepsListsWithinItsBudgetAndHandsThemBackEmpty)
{
    struct Case {
        const char* name;
        size_t budget, room, lists, kept;
    };
    const Case cases[] = {
        {"all fit", 1000, 100, 10, 10},
        {"budget reached after four", 450, 100, 10, 4},
        {"a list too large to keep", 1u << 20, GantryResourceListRecycler::kMaxListRoom + 1, 3, 0},
        {"no room at all", 0, 0, 5, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GantryResourceListRecycler recycler(c.budget);
        std::vector<std::unique_ptr<GantryResourceList>> back;
        for (size_t i = 0; i < c.lists; ++i) {
            auto list = std::make_unique<GantryResourceList>();
            list->entries.reserve(c.room);
            list->byKernelId.emplace(uint32_t(i + 1), i);
            list->capacity = 3;
            list->refuse = [](const GantryAllocationRecord*, uint32_t) { return true; };
            back.push_back(std::move(list));
        }
        recycler.giveBack(back);
        EXPECT_TRUE(back.empty());
        EXPECT_EQ(recycler.keptCount(), c.kept);
        std::vector<std::unique_ptr<GantryResourceList>> taken;
        recycler.take(taken, c.lists + 1);
        ASSERT_EQ(taken.size(), c.kept);
        EXPECT_EQ(recycler.keptCount(), 0u);
        for (const auto& list : taken) {
            EXPECT_TRUE(list->entries.empty());
            EXPECT_GE(list->entries.capacity(), c.room);
            EXPECT_EQ(list->byKernelId.size(), 0u);
            EXPECT_EQ(list->byKernelId.count(1), 0u);
            EXPECT_EQ(list->capacity, GantryResourceList::kDefaultCapacity);
            EXPECT_FALSE(list->refuse);
        }
        // Lists taken and given back again are kept again: the budget counts only what is kept.
        recycler.giveBack(taken);
        EXPECT_EQ(recycler.keptCount(), c.kept);
    }
}

// Entering through a remembered entry skips the list only while the entry the list gave still holds the
// record's allocation with the flags asked and keeps the record's resource alive; every other case
// enters the record as an addition would (a stale entry skipped would leave the kick's list without it).
TEST(ResourceListEnterOnceTest, SkipsTheListOnlyWhileItsRememberedEntryHoldsTheRecord)
{
    enum class Change { none, clear, clearAndEnterOther, otherList, allocationChanged, otherRecordListed, refuse };
    enum Rec { A, B, A2 };  // A2: another resource's record of A's allocation
    struct Entry {
        Rec record;
        uint32_t flags;
    };
    struct Case {
        const char* name;
        Change change;
        Rec record;
        uint32_t flags;
        int64_t at;
        std::vector<Entry> entries;
        std::vector<Rec> held;
    };
    const Case cases[] = {
        {"entered again", Change::none, A, 0x1, 0, {{A, 0x1}}, {A}},
        {"entered again with fewer flags", Change::none, A, 0x0, 0, {{A, 0x1}}, {A}},
        {"other flags", Change::none, A, 0x4, 0, {{A, 0x5}}, {A}},
        {"list cleared", Change::clear, A, 0x1, 0, {{A, 0x1}}, {A}},
        {"list cleared, another record at the entry", Change::clearAndEnterOther, A, 0x1, 1, {{B, 0x2}, {A, 0x1}}, {B, A}},
        {"another kick's list", Change::otherList, A, 0x1, 1, {{B, 0x2}, {A, 0x1}}, {B, A}},
        {"other record", Change::none, B, 0x1, 1, {{A, 0x1}, {B, 0x1}}, {A, B}},
        {"the record's allocation changed", Change::allocationChanged, A, 0x1, 1, {{A, 0x1}, {A, 0x1}}, {A}},
        {"another record of the allocation, its resource listed", Change::otherRecordListed, A2, 0x1, 0, {{A, 0x1}}, {A, A2}},
        {"another record of the allocation, its resource not listed", Change::none, A2, 0x1, 0, {{A, 0x1}}, {A, A2}},
        {"refused", Change::refuse, A, 0x1, -1, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ref<GantryKilnResource> resources[3] = {Ref<GantryKilnResource>::adopt(GantryKilnResource::alloc()),
                                                      Ref<GantryKilnResource>::adopt(GantryKilnResource::alloc()),
                                                      Ref<GantryKilnResource>::adopt(GantryKilnResource::alloc())};
        resources[A]->_res.kernelId = 11;
        resources[B]->_res.kernelId = 22;
        resources[A2]->_res.kernelId = 11;
        auto record = [&](Rec r) { return &resources[r]->_res; };
        GantryResourceList first, other;
        GantryResourceListRemembered remembered;
        ASSERT_EQ(GantryResourceListEnterOnce(&first, remembered, record(A), 0x1), 0);
        GantryResourceList* list = &first;
        switch (c.change) {
        case Change::none: break;
        case Change::clear: first.clear(); break;
        case Change::clearAndEnterOther:
            first.clear();
            GantryResourceListAddResource(&first, record(B), 0x2);
            break;
        case Change::otherList:
            GantryResourceListAddResource(&other, record(B), 0x2);
            list = &other;
            break;
        case Change::allocationChanged: resources[A]->_res.kernelId = 33; break;
        case Change::otherRecordListed: GantryResourceListAddResource(&first, record(A2), 0x1); break;
        case Change::refuse:
            first.clear();
            first.refuse = [](const GantryAllocationRecord*, uint32_t) { return true; };
            break;
        }
        EXPECT_EQ(GantryResourceListEnterOnce(list, remembered, record(c.record), c.flags), c.at);
        EXPECT_EQ(remembered.at, c.at);
        EXPECT_EQ(remembered.kernelId, c.at < 0 ? 0u : record(c.record)->kernelId);
        ASSERT_EQ(list->entries.size(), c.entries.size());
        for (size_t i = 0; i < c.entries.size(); ++i) {
            EXPECT_EQ(list->entries[i].record, record(c.entries[i].record)) << i;
            EXPECT_EQ(list->entries[i].flags, c.entries[i].flags) << i;
        }
        EXPECT_EQ(list->held.size(), c.held.size());
        for (Rec r : c.held) EXPECT_EQ(list->held.count(resources[r].get()), 1u) << r;
    }
}

// A record entered after another record of its allocation leaves the entry as it was and is held beside
// it: the remembered place among the held resources answers while it still holds the record's resource,
// and once the list was cleared and that place went to another resource of the allocation, the record is
// entered again instead of being taken for held.
TEST(ResourceListEnterOnceTest, ARecordSharingAnAllocationIsFoundAtItsHeldPlaceOnlyWhileItHoldsIt)
{
    const Ref<GantryKilnResource> a = Ref<GantryKilnResource>::adopt(GantryKilnResource::alloc());
    const Ref<GantryKilnResource> shared = Ref<GantryKilnResource>::adopt(GantryKilnResource::alloc());
    const Ref<GantryKilnResource> third = Ref<GantryKilnResource>::adopt(GantryKilnResource::alloc());
    a->_res.kernelId = shared->_res.kernelId = third->_res.kernelId = 11;
    GantryResourceList list;
    GantryResourceListRemembered ra, rs;
    ASSERT_EQ(GantryResourceListEnterOnce(&list, ra, &a->_res, 0x1), 0);
    ASSERT_EQ(GantryResourceListEnterOnce(&list, rs, &shared->_res, 0x1), 0);
    EXPECT_EQ(list.entries[0].record, &a->_res);
    EXPECT_EQ(rs.heldAt, 1u);
    EXPECT_TRUE(GantryResourceListRemembers(&list, rs, &shared->_res, 0x1));
    EXPECT_FALSE(GantryResourceListRemembers(&list, rs, &shared->_res, 0x2));

    list.clear();
    GantryResourceListAddResource(&list, &a->_res, 0x1);
    GantryResourceListAddResource(&list, &third->_res, 0x1);
    EXPECT_FALSE(GantryResourceListRemembers(&list, rs, &shared->_res, 0x1));
    EXPECT_EQ(GantryResourceListEnterOnce(&list, rs, &shared->_res, 0x1), 0);
    EXPECT_EQ(rs.heldAt, 2u);
    EXPECT_EQ(list.held.size(), 3u);
    EXPECT_EQ(list.held.count(shared.get()), 1u);
}

// A list's stamp stays while entries are only added (an allocation listed again gets its flags ORed in)
// and is new whenever entries may have gone: a clear, the list copied (the copy), moved or swapped (both
// lists). Every stamp given differs from every other, so no list can take another's for its own.
TEST(ResourceListStampTest, StaysWhileEntriesAreAddedAndIsNewWhenAnyMayHaveGone)
{
    const Ref<GantryKilnResource> a = Ref<GantryKilnResource>::adopt(GantryKilnResource::alloc());
    const Ref<GantryKilnResource> b = Ref<GantryKilnResource>::adopt(GantryKilnResource::alloc());
    a->_res.kernelId = 11;
    b->_res.kernelId = 22;
    GantryResourceList list, other;
    GantryResourceList copy;
    std::vector<uint64_t> seen = {list.stamp.value, other.stamp.value, copy.stamp.value};
    struct Step {
        const char* name;
        std::function<void()> change;
        bool listNew, otherNew;
    };
    const Step steps[] = {
        {"an entry added", [&] { ASSERT_EQ(GantryResourceListAddResource(&list, &a->_res, 0x1), 0); }, false, false},
        {"flags ORed into it", [&] { ASSERT_EQ(GantryResourceListAddResource(&list, &a->_res, 0x80), 0); }, false, false},
        {"another list filled", [&] { ASSERT_EQ(GantryResourceListAddResource(&other, &b->_res, 0x2), 0); }, false, false},
        {"cleared", [&] { list.clear(); }, true, false},
        {"refilled at the same index", [&] { ASSERT_EQ(GantryResourceListAddResource(&list, &b->_res, 0x1), 0); }, false, false},
        {"swapped with the other", [&] { std::swap(list, other); }, true, true},
        {"moved from the other", [&] { list = std::move(other); }, true, true},
        {"copied to a third", [&] { copy = list; }, false, false},
    };
    // A stamp that changed is one no list had before (0 is never given).
    const auto isNew = [&](uint64_t stamp) {
        const bool fresh = stamp != 0 && std::find(seen.begin(), seen.end(), stamp) == seen.end();
        seen.push_back(stamp);
        return fresh;
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const uint64_t before[2] = {list.stamp.value, other.stamp.value}, copyBefore = copy.stamp.value;
        step.change();
        EXPECT_EQ(list.stamp.value != before[0], step.listNew);
        EXPECT_EQ(other.stamp.value != before[1], step.otherNew);
        for (const auto& [now, was] : {std::pair{list.stamp.value, before[0]}, std::pair{other.stamp.value, before[1]},
                                       std::pair{copy.stamp.value, copyBefore}})
            EXPECT_TRUE(now == was || isNew(now));
    }
    // The swap and the move carried the entries along; the copy holds them under a stamp of its own.
    ASSERT_EQ(list.entries.size(), 1u);
    EXPECT_EQ(list.entries[0].record, &b->_res);
    EXPECT_EQ(list.entries[0].flags, 0x1u);
    ASSERT_EQ(copy.entries.size(), 1u);
    EXPECT_EQ(copy.entries[0].record, &b->_res);
    EXPECT_NE(copy.stamp.value, list.stamp.value);

    // A list renews within a block of numbers of its own, then goes on in a new block that no list had.
    GantryResourceListStamp stamp;
    const uint64_t first = stamp.value;
    EXPECT_EQ(first % GantryResourceListStamp::kRenewals, 0u);
    for (uint64_t i = 1; i < GantryResourceListStamp::kRenewals; ++i) stamp.renew();
    EXPECT_EQ(stamp.value, first + GantryResourceListStamp::kRenewals - 1);
    const GantryResourceListStamp later;
    stamp.renew();
    EXPECT_EQ(stamp.value % GantryResourceListStamp::kRenewals, 0u);
    EXPECT_NE(stamp.value, later.value);
    for (const uint64_t given : {first, later.value, list.stamp.value, other.stamp.value, copy.stamp.value})
        EXPECT_NE(stamp.value / GantryResourceListStamp::kRenewals, given / GantryResourceListStamp::kRenewals);
}

// A run enters its records as one addition each would: in order, an allocation entered twice keeping one
// entry with both flags, an allocation already listed getting the flags ORed in, refused records (no
// kernel allocation, the injected refusal, a full list) given -1 while the others still enter. Runs
// longer than the list searches in order must be found through the index afterwards, and a repeated
// allocation must be seen there too.
TEST(ResourceListRunTest, EntersEachRecordAsAnAdditionWould)
{
    struct Item {
        uint32_t resource;  // index into the case's resources
        uint32_t flags;
    };
    struct Case {
        const char* name;
        std::vector<uint32_t> kernelIds;  // per resource
        std::vector<Item> listedBefore;
        std::vector<Item> run;
        size_t capacity;
        bool refuseThird;  // the injected refusal refuses the resource at index 2
        GantryResourceListHold hold;
        std::vector<int64_t> at;
        std::vector<Item> entries;
        size_t held;
    };
    using H = GantryResourceListHold;
    const size_t all = GantryResourceList::kDefaultCapacity;
    std::vector<uint32_t> twelve, twelveRepeating;
    std::vector<Item> twelveRun;
    std::vector<int64_t> twelveAt, repeatingAt;
    std::vector<Item> repeatingEntries;
    for (uint32_t i = 0; i < 12; ++i) {
        twelve.push_back(100 + 7 * i);
        twelveRepeating.push_back(i == 11 ? 100 : 100 + 7 * i);
        twelveRun.push_back({i, 1u << i});
        twelveAt.push_back(i);
        repeatingAt.push_back(i == 11 ? 0 : i);
        if (i < 11) repeatingEntries.push_back({i, i == 0 ? 0x801u : 1u << i});
    }
    const Case cases[] = {
        {"distinct, empty list", {11, 22, 33}, {}, {{0, 1}, {1, 2}, {2, 4}}, all, false, H::reference, {0, 1, 2},
         {{0, 1}, {1, 2}, {2, 4}}, 3},
        {"held by the owner", {11, 22}, {}, {{0, 1}, {1, 2}}, all, false, H::byOwner, {0, 1}, {{0, 1}, {1, 2}}, 0},
        {"two records of one allocation", {11, 22, 11}, {}, {{0, 1}, {1, 2}, {2, 4}}, all, false, H::reference, {0, 1, 0},
         {{0, 5}, {1, 2}}, 3},
        {"an allocation listed before", {11, 22}, {{1, 8}}, {{0, 1}, {1, 2}}, all, false, H::reference, {1, 0},
         {{1, 10}, {0, 1}}, 2},
        {"a record without a kernel allocation", {11, 0, 33}, {}, {{0, 1}, {1, 2}, {2, 4}}, all, false, H::reference,
         {0, -1, 1}, {{0, 1}, {2, 4}}, 2},
        {"the injected refusal", {11, 22, 33}, {}, {{0, 1}, {1, 2}, {2, 4}}, all, true, H::reference, {0, 1, -1},
         {{0, 1}, {1, 2}}, 2},
        {"room for two", {11, 22, 33}, {}, {{0, 1}, {1, 2}, {2, 4}}, 2, false, H::reference, {0, 1, -1}, {{0, 1}, {1, 2}}, 2},
        {"twelve distinct", twelve, {}, twelveRun, all, false, H::reference, twelveAt, twelveRun, 12},
        {"twelve, the last repeating the first's allocation", twelveRepeating, {}, twelveRun, all, false, H::reference,
         repeatingAt, repeatingEntries, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Ref<GantryKilnResource>> resources;
        for (uint32_t id : c.kernelIds) {
            resources.push_back(Ref<GantryKilnResource>::adopt(GantryKilnResource::alloc()));
            resources.back()->_res.kernelId = id;
        }
        GantryResourceList list;
        list.capacity = c.capacity;
        for (const Item& i : c.listedBefore) GantryResourceListAddResource(&list, &resources[i.resource]->_res, i.flags);
        const GantryAllocationRecord* refused = c.refuseThird ? &resources[2]->_res : nullptr;
        if (refused) list.refuse = [refused](const GantryAllocationRecord* r, uint32_t) { return r == refused; };
        std::vector<GantryResourceListEntry> run;
        for (const Item& i : c.run) run.push_back({&resources[i.resource]->_res, i.flags});
        std::vector<int64_t> at(run.size(), 99);
        GantryResourceListAddRun(&list, run.data(), run.size(), c.hold, at.data());
        EXPECT_EQ(at, c.at);
        ASSERT_EQ(list.entries.size(), c.entries.size());
        for (size_t i = 0; i < c.entries.size(); ++i) {
            EXPECT_EQ(list.entries[i].record, &resources[c.entries[i].resource]->_res) << i;
            EXPECT_EQ(list.entries[i].flags, c.entries[i].flags) << i;
        }
        EXPECT_EQ(list.held.size(), c.held);
        // Every allocation is found at its entry, and entering one again adds nothing.
        for (size_t i = 0; i < c.entries.size(); ++i) {
            const GantryAllocationRecord* r = &resources[c.entries[i].resource]->_res;
            const auto it = list.byKernelId.find(r->kernelId);
            ASSERT_NE(it, list.byKernelId.end()) << i;
            EXPECT_EQ(it->second, i);
            EXPECT_EQ(GantryResourceListAddResource(&list, r, 0, c.hold), static_cast<int64_t>(i));
        }
        EXPECT_EQ(list.entries.size(), c.entries.size());
    }
}

// A run kept as prepared is copied into an empty list only while the next run is the same: each change
// (a record, a flag, the order, the run's length, a record's allocation, a list that holds something)
// gives the list what entering the records one by one gives. Resource i has kernel id 100 + 7 * i; the
// prepared run enters resources 0 to n - 1, resource i with flags 1 << i.
TEST(ResourceListRunTest, APreparedRunIsCopiedOnlyWhileTheRunIsTheSame)
{
    struct Item {
        uint32_t resource;
        uint32_t flags;
    };
    struct Case {
        const char* name;
        uint32_t prepared;  // records in the prepared run
        int changed;        // the resource whose kernel id becomes 500 once the run is prepared (-1: none)
        std::vector<Item> listedBefore;
        std::vector<Item> run;
        std::vector<int64_t> at;
        std::vector<Item> entries;
    };
    std::vector<Item> twelve, twelveOther;
    std::vector<int64_t> twelveAt;
    for (uint32_t i = 0; i < 12; ++i) {
        twelve.push_back({i, 1u << i});
        twelveOther.push_back({i == 11 ? 12u : i, 1u << i});
        twelveAt.push_back(i);
    }
    const std::vector<Item> three = {{0, 1}, {1, 2}, {2, 4}};
    const Case cases[] = {
        {"the same run", 3, -1, {}, three, {0, 1, 2}, three},
        {"another record", 3, -1, {}, {{0, 1}, {3, 2}, {2, 4}}, {0, 1, 2}, {{0, 1}, {3, 2}, {2, 4}}},
        {"another flag", 3, -1, {}, {{0, 1}, {1, 8}, {2, 4}}, {0, 1, 2}, {{0, 1}, {1, 8}, {2, 4}}},
        {"another order", 3, -1, {}, {{1, 2}, {0, 1}, {2, 4}}, {0, 1, 2}, {{1, 2}, {0, 1}, {2, 4}}},
        {"one record fewer", 3, -1, {}, {{0, 1}, {1, 2}}, {0, 1}, {{0, 1}, {1, 2}}},
        {"a record's allocation changed", 3, 1, {}, three, {0, 1, 2}, three},
        {"a list that holds an entry", 3, -1, {{2, 8}}, three, {1, 2, 0}, {{2, 12}, {0, 1}, {1, 2}}},
        {"twelve, the same", 12, -1, {}, twelve, twelveAt, twelve},
        {"twelve, the last another record", 12, -1, {}, twelveOther, twelveAt, twelveOther},
        {"twelve, an allocation changed", 12, 5, {}, twelve, twelveAt, twelve},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Ref<GantryKilnResource>> resources = resourcesWithKernelIds(13);
        GantryResourceListPreparedRun prepared;
        {
            std::vector<Item> first;
            for (uint32_t i = 0; i < c.prepared; ++i) first.push_back({i, 1u << i});
            const std::vector<GantryResourceListEntry> run = runOf(resources, first);
            std::vector<int64_t> at(run.size());
            GantryResourceList list;
            GantryResourceListAddRun(&list, run.data(), run.size(), GantryResourceListHold::reference, at.data(), &prepared);
        }
        if (c.changed >= 0) resources[static_cast<size_t>(c.changed)]->_res.kernelId = 500;
        // The case's run twice: after the prepared run, then after itself (kept as prepared, or not).
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            GantryResourceList list;
            for (const Item& i : c.listedBefore) GantryResourceListAddResource(&list, &resources[i.resource]->_res, i.flags);
            const std::vector<GantryResourceListEntry> run = runOf(resources, c.run);
            std::vector<int64_t> at(run.size(), 99);
            GantryResourceListAddRun(&list, run.data(), run.size(), GantryResourceListHold::reference, at.data(), &prepared);
            EXPECT_EQ(at, c.at);
            ASSERT_EQ(list.entries.size(), c.entries.size());
            for (size_t i = 0; i < c.entries.size(); ++i) {
                EXPECT_EQ(list.entries[i].record, &resources[c.entries[i].resource]->_res) << i;
                EXPECT_EQ(list.entries[i].flags, c.entries[i].flags) << i;
            }
            EXPECT_EQ(list.held.size(), c.entries.size());
            // Every allocation (a changed one by its new kernel id) is found at its entry, and entering
            // one again adds nothing.
            for (size_t i = 0; i < c.entries.size(); ++i) {
                const GantryAllocationRecord* r = &resources[c.entries[i].resource]->_res;
                const auto it = list.byKernelId.find(r->kernelId);
                ASSERT_NE(it, list.byKernelId.end()) << i;
                EXPECT_EQ(it->second, i);
                EXPECT_EQ(GantryResourceListAddResource(&list, r, 0), static_cast<int64_t>(i));
            }
            EXPECT_EQ(list.entries.size(), c.entries.size());
            if (c.changed >= 0) {
                EXPECT_EQ(list.byKernelId.find(100 + 7 * static_cast<uint32_t>(c.changed)), list.byKernelId.end());
            }
        }
    }
}

// A list emptied by clearForRun while it held a prepared run as copied from it sets its arrays aside; the
// next copy of that same run takes them back. Every change in between must leave the list what entering
// the records gives: flags ORed in or a resource entered after the copy (the set-aside arrays would hold
// them), the prepared run written again with another run (they would hold the old one), a resource
// entered into the emptied list first. Resource i has kernel id 100 + 7 * i; the prepared run enters
// resources 0 to 2, resource i with flags 1 << i.
TEST(ResourceListRunTest, AnEmptiedListTakesBackItsArraysOnlyForTheRunTheyHold)
{
    struct Item {
        uint32_t resource;
        uint32_t flags;
    };
    enum class Change { none, flagsOred, resourceEntered, preparedRewritten, enteredFirst };
    struct Case {
        const char* name;
        Change change;
        std::vector<Item> entries;
        bool takenBack;  // the next copy takes the first copy's arrays back (no copy made)
    };
    const std::vector<Item> three = {{0, 1}, {1, 2}, {2, 4}};
    const std::vector<Item> other = {{3, 8}, {1, 2}};
    const Case cases[] = {
        {"nothing changed", Change::none, three, true},
        {"flags ORed in after the copy", Change::flagsOred, three, false},
        {"a resource entered after the copy", Change::resourceEntered, three, false},
        {"the prepared run written again", Change::preparedRewritten, other, false},
        {"a resource entered into the emptied list", Change::enteredFirst, {{3, 8}, {0, 1}, {1, 2}, {2, 4}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Ref<GantryKilnResource>> resources = resourcesWithKernelIds(4);
        const auto enter = [](GantryResourceList& list, const std::vector<GantryResourceListEntry>& run,
                              GantryResourceListPreparedRun& prepared) {
            std::vector<int64_t> at(run.size(), 99);
            return GantryResourceListAddRun(&list, run.data(), run.size(), GantryResourceListHold::byOwner, at.data(), &prepared);
        };
        GantryResourceListPreparedRun prepared;
        {
            GantryResourceList scratch;
            ASSERT_TRUE(enter(scratch, runOf(resources, three), prepared));
        }
        GantryResourceList list;
        ASSERT_TRUE(enter(list, runOf(resources, three), prepared));  // a copy of the prepared run
        const GantryResourceListEntry* copied = list.entries.data();
        if (c.change == Change::flagsOred) GantryResourceListAddResource(&list, &resources[0]->_res, 0x40);
        if (c.change == Change::resourceEntered) GantryResourceListAddResource(&list, &resources[3]->_res, 8);
        list.clearForRun();
        EXPECT_TRUE(list.entries.empty());
        EXPECT_TRUE(list.byKernelId.empty());
        std::vector<Item> next = three;
        if (c.change == Change::preparedRewritten) {
            GantryResourceList scratch;
            ASSERT_TRUE(enter(scratch, runOf(resources, other), prepared));
            next = other;
        }
        if (c.change == Change::enteredFirst) GantryResourceListAddResource(&list, &resources[3]->_res, 8, GantryResourceListHold::byOwner);
        enter(list, runOf(resources, next), prepared);
        if (c.takenBack) {
            EXPECT_EQ(list.entries.data(), copied);
        }
        ASSERT_EQ(list.entries.size(), c.entries.size());
        for (size_t i = 0; i < c.entries.size(); ++i) {
            EXPECT_EQ(list.entries[i].record, &resources[c.entries[i].resource]->_res) << i;
            EXPECT_EQ(list.entries[i].flags, c.entries[i].flags) << i;
            const auto it = list.byKernelId.find(100 + 7 * c.entries[i].resource);
            ASSERT_NE(it, list.byKernelId.end()) << i;
            EXPECT_EQ(it->second, i);
        }
        EXPECT_EQ(list.byKernelId.size(), c.entries.size());
        // Entered again, every allocation is found at its entry and nothing is added.
        for (size_t i = 0; i < c.entries.size(); ++i)
            EXPECT_EQ(GantryResourceListAddResource(&list, &resources[c.entries[i].resource]->_res, 0,
                                                    GantryResourceListHold::byOwner),
                      static_cast<int64_t>(i));
        EXPECT_EQ(list.entries.size(), c.entries.size());
        EXPECT_TRUE(list.held.empty());
    }
}

}  // namespace
