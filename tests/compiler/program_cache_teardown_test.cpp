// Teardown of the per-function variant caches and their holders: what a cache destroys and frees, in
// which order, and what a compute/fragment/tile holder releases.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compiler/tarn_program.h"
#include "compiler/user_program_holders.h"
#include "platform/kiln/data.h"
#include "programs/compute_program_keys.h"

namespace {

// What the objects below log when they go (only while `recording`).
std::vector<std::string> teardownLog;
// Keys also die outside a teardown, such as the temporary LoggedKey{id} used for each insertion.
// Tests switch this on just around the destruction they measure, or those would be logged as well.
bool recording = false;

struct LoggedVariant {
    explicit LoggedVariant(int id_) : id(id_) {}
    virtual ~LoggedVariant()
    {
        if (recording) teardownLog.push_back("v" + std::to_string(id));
    }
    int id;
};

// The default id 0 marks a slot that was constructed but not filled, so "k0" in a log is an unused
// key slot.
struct LoggedKey {
    int id = 0;
    bool operator==(const LoggedKey& other) const { return id == other.id; }
    ~LoggedKey()
    {
        if (recording) teardownLog.push_back("k" + std::to_string(id));
    }
};

using Entry = Tarn::ProgramVariantEntry<LoggedVariant>;
using Map = Tarn::VectorMap<LoggedKey, Entry>;

// Taking the map by value leaves the caller's pointer empty and puts the whole destruction inside
// the recording window. The returned log is a copy, so a later clear does not change it.
std::vector<std::string> teardownOf(std::unique_ptr<Map> map)
{
    teardownLog.clear();
    recording = true;
    map.reset();
    recording = false;
    return teardownLog;
}

TEST(ProgramCacheTeardown, SixVariantsFreeOneChunkNewestFirst)
{
    auto map = std::make_unique<Map>();
    // A chunk holds four entries. Keys 1 to 4 fill the first chunk, and 5 and 6 go into a new one
    // that becomes the head, whose count is therefore 2 and not 6.
    for (int id = 1; id <= 6; ++id) (*map)[LoggedKey{id}].variant = std::make_unique<LoggedVariant>(id);
    ASSERT_NE(map->head, &map->initial_chunk);
    EXPECT_EQ(map->head->next, &map->initial_chunk);
    EXPECT_EQ(map->count, 2u);
    // The head chunk goes first and by itself (entries fourth to first, then its keys); then the default
    // entry (no variant) and the first chunk, held inside the map.
    EXPECT_EQ(teardownOf(std::move(map)), (std::vector<std::string>{"v6", "v5", "k0", "k0", "k6", "k5", "v4", "v3",
                                                                     "v2", "v1", "k4", "k3", "k2", "k1"}));
}

TEST(ProgramCacheTeardown, AnUnusedCacheDestroysNoVariant)
{
    auto map = std::make_unique<Map>();
    // The four slots of the first chunk hold default keys from the start, and their entries own no
    // variant, so four "k0" are all that is logged.
    EXPECT_EQ(teardownOf(std::move(map)), (std::vector<std::string>{"k0", "k0", "k0", "k0"}));
}

// Counts destructions in an int owned by the test, which has to outlive the layout because only a
// reference is kept.
struct CountedLayout {
    explicit CountedLayout(int& counter_) : counter(counter_) {}
    ~CountedLayout() { ++counter; }
    int& counter;
};
struct NoAPILayout {};

TEST(ProgramCacheTeardown, ProgramReleasesReflectionsLayoutsAndVariants)
{
    using Program = Tarn::Program<LoggedVariant, Tarn::ComputeProgramKey, CountedLayout, NoAPILayout>;
    int layoutsDeleted = 0;
    const Ref<KLNData> reflection = KLNData::dataWithBytes("r", 1);
    const uint32_t baseline = reflection->retainCount();
    teardownLog.clear();
    {
        auto program = std::make_unique<Program>();
        for (uint32_t i = 1; i <= 6; ++i) {
            Tarn::ComputeProgramKey key;
            key.cs.maxTotalThreadsPerThreadgroup = i;
            program->variants[key].variant = std::make_unique<LoggedVariant>(static_cast<int>(i));
        }
        for (uint8_t i = 1; i <= 5; ++i) {
            Tarn::ReflectionKey key;
            // Each fill value makes a distinct key, so five entries arise. They all share one data
            // object, which is why its retain count rises by exactly 5.
            key.gpuCompilerSPIOptionsHash.fill(i);
            program->reflections[key].reflection_data = reflection;
        }
        program->argument_layouts.push_back(std::make_unique<CountedLayout>(layoutsDeleted));
        program->argument_layouts.push_back(std::make_unique<CountedLayout>(layoutsDeleted));
        program->has_layouts = true;
        EXPECT_EQ(reflection->retainCount(), baseline + 5);
        recording = true;
        program.reset();
        recording = false;
    }
    EXPECT_EQ(reflection->retainCount(), baseline);
    EXPECT_EQ(layoutsDeleted, 2);
    // ComputeProgramKey does not log, so unlike in the map tests above only the variants appear,
    // still newest first.
    EXPECT_EQ(teardownLog, (std::vector<std::string>{"v6", "v5", "v4", "v3", "v2", "v1"}));
}

TEST(ProgramHolders, AFragmentOnlyHolderReleasesJustThatProgram)
{
    auto holder = makeRef<TarnSorrelFamilyComputeOrFragmentOrTileProgram>();
    const Ref<TarnSorrelFamilyFragmentProgram> fragment = makeRef<TarnSorrelFamilyFragmentProgram>();
    // The holder takes its own reference, so the count is 2 with the local one. The weak reference
    // below adds nothing to it.
    holder->_frag = fragment;
    const WeakRef<TarnSorrelFamilyFragmentProgram> watched(fragment.get());
    EXPECT_EQ(fragment->retainCount(), 2u);
    EXPECT_FALSE(holder->_compute);
    EXPECT_FALSE(holder->_tile);
    // This was the only strong reference to the holder, so it is destroyed here, with its compute
    // and tile members still empty.
    holder = nullptr;
    EXPECT_EQ(fragment->retainCount(), 1u) << "the holder gave its reference back";
    EXPECT_FALSE(watched.expired());
}

}  // namespace
