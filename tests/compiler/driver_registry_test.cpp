// The registry under the driver kinds: the order a lookup compares stored keys in, and the states an
// entry moves through (empty, compiling, ready, failed, pruned) as driver requesters see them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "programs/driver_programs.h"

namespace {

// A key that records which stored keys a lookup compared it with.
struct LoggedKey {
    int id = 0;
    static inline std::vector<int>* log = nullptr;
    bool operator==(const LoggedKey& stored) const
    {
        if (log) log->push_back(stored.id);
        return id == stored.id;
    }
};

TEST(DriverRegistry, LookupsSearchTheNewestChunkThenTheOlderOnesInSlotOrder)
{
    Tarn::VectorMap<LoggedKey, int> map;
    for (int i = 1; i <= 5; ++i) map[LoggedKey{i}] = i;
    // The fifth key went into slot 0 of a new head chunk.
    EXPECT_EQ(map.head->keys[0].id, 5);
    EXPECT_EQ(map.count, 1u);

    struct Case {
        int id;
        std::vector<int> compared;
    };
    const Case cases[] = {
        {5, {5}},
        {1, {5, 1}},
        {4, {5, 1, 2, 3, 4}},
        {9, {5, 1, 2, 3, 4}},  // absent: every filled slot once
    };
    for (const Case& c : cases) {
        std::vector<int> seen;
        LoggedKey::log = &seen;
        map.find(LoggedKey{c.id});
        LoggedKey::log = nullptr;
        EXPECT_EQ(seen, c.compared) << c.id;
    }
}

struct Built {
    explicit Built(int v) : value(v) {}
    virtual ~Built() = default;
    int value;
};
struct Key {
    uint32_t word = 0;
    bool operator==(const Key& o) const { return word == o.word; }
};
using Program = Tarn::DriverProgram<Built, Key>;

TEST(DriverRegistry, EntryStatesFromEmptyToReadyFailedAndPrunedBack)
{
    Program program;
    // Pruning a key never requested inserts it empty.
    program.pruneVariant(Key{1});
    auto* empty = program.variants.find(Key{1});
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->ve_group, nullptr);
    EXPECT_EQ(empty->variant.get(), nullptr);

    // Empty -> compiling: the first requester receives it as new, a second one does not.
    bool isNew = false;
    Ref<SysDispatchGroup> group;
    auto* entry = program.getOrCreateVariantEntry(Key{1}, isNew, &group);
    EXPECT_EQ(entry, empty);
    EXPECT_TRUE(isNew);
    ASSERT_NE(group, nullptr);
    bool again = true;
    EXPECT_EQ(program.getOrCreateVariantEntry(Key{1}, again), entry);
    EXPECT_FALSE(again);

    // Compiling -> ready: a waiter on the group sees the variant.
    std::atomic<int> seen{0};
    std::thread waiter([&] {
        group->wait();
        seen = entry->variant.get() ? entry->variant->value : -1;
    });
    Program::fillEntry(entry, std::make_unique<Built>(7), 0, std::nullopt);
    waiter.join();
    EXPECT_EQ(seen.load(), 7);

    // Failed: no variant, the error and message kept.
    bool failedNew = false;
    auto* failed = program.getOrCreateVariantEntry(Key{2}, failedNew);
    ASSERT_TRUE(failedNew);
    Program::fillEntry(failed, nullptr, KLNCompilerErrorTimeout, std::string("late"));
    EXPECT_EQ(failed->variant.get(), nullptr);
    EXPECT_EQ(failed->error, static_cast<uint64_t>(KLNCompilerErrorTimeout));
    EXPECT_EQ(failed->message, std::optional<std::string>("late"));
    bool failedAgain = true;
    program.getOrCreateVariantEntry(Key{2}, failedAgain);
    EXPECT_FALSE(failedAgain) << "a failed entry is not compiled again";

    // Ready -> empty by pruning; the next request compiles again with a new group.
    program.pruneVariant(Key{1});
    EXPECT_EQ(entry->variant.get(), nullptr);
    EXPECT_EQ(entry->ve_group, nullptr);
    bool renewed = false;
    Ref<SysDispatchGroup> second;
    EXPECT_EQ(program.getOrCreateVariantEntry(Key{1}, renewed, &second), entry);
    EXPECT_TRUE(renewed);
    EXPECT_NE(second.get(), group.get());
    Program::fillEntry(entry, std::make_unique<Built>(8), 0, std::nullopt);
}

TEST(DriverRegistry, PruningWaitsForTheCompileItsEntryStillRuns)
{
    Program program;
    bool isNew = false;
    auto* entry = program.getOrCreateVariantEntry(Key{3}, isNew);
    ASSERT_TRUE(isNew);
    std::atomic<bool> filled{false};
    std::thread completion([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        filled = true;
        Program::fillEntry(entry, std::make_unique<Built>(1), 0, std::nullopt);
    });
    program.pruneVariant(Key{3});
    EXPECT_TRUE(filled.load()) << "pruning returned before the completion had filled the entry";
    EXPECT_EQ(entry->variant.get(), nullptr);
    completion.join();
}

}  // namespace
