// Per-function variant caches: the chunked map, who compiles, stored failures and reattempts, candidate
// entries, the reflection cache, and requesters racing through the compile front.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "compiler/tarn_program.h"
#include "programs/compute_program_keys.h"
#include "programs/fragment_program_keys.h"
#include "programs/geometry_program_keys.h"
#include "tests/compiler/compiler_test_support.h"
#include "tests/programs/key_test_support.h"

namespace {

using namespace TarnTest;
using Tarn::ComputeProgramKey;

// Atomic because variants may be destroyed on threads other than the test's. It runs on across
// tests and is not reset, so a test has to compare against a value it read beforehand.
std::atomic<int> variantsDestroyed{0};

struct TestVariant {
    explicit TestVariant(int id_) : id(id_) {}
    virtual ~TestVariant() { ++variantsDestroyed; }
    int id;
};
struct TestLayout {};
struct TestAPILayout {};
using ComputeProgram = Tarn::Program<TestVariant, ComputeProgramKey, TestLayout, TestAPILayout>;
using Entry = ComputeProgram::Entry;

// Only the thread count varies, so equal numbers give equal keys and different numbers give
// different ones.
ComputeProgramKey keyWith(uint32_t threads)
{
    ComputeProgramKey key;
    key.cs.maxTotalThreadsPerThreadgroup = threads;
    return key;
}

Tarn::ReflectionKey reflectionKey(uint8_t fill)
{
    Tarn::ReflectionKey key;
    key.gpuCompilerSPIOptionsHash.fill(fill);
    return key;
}

// A zero time-out makes this a poll: it returns at once, and is true only when nobody is still
// entered in the entry's group.
bool done(Entry* entry) { return entry->ve_group->wait(0); }

TEST(VectorMap, FifthKeyStartsASecondChunk)
{
    Tarn::VectorMap<ComputeProgramKey, int> map;
    for (uint32_t i = 1; i <= 4; ++i) map[keyWith(i)] = static_cast<int>(i * 10);
    EXPECT_EQ(map.head, &map.initial_chunk) << "the first four keys need no allocation";
    EXPECT_EQ(map.count, 4u);
    // The first chunk is full, so this insertion allocates a second one, makes it the head and
    // links it to the first.
    map[keyWith(5)] = 50;
    EXPECT_NE(map.head, &map.initial_chunk);
    EXPECT_EQ(map.head->next, &map.initial_chunk);
    // The count covers the head chunk alone. The total comes from size(), here 1 + 4 = 5.
    EXPECT_EQ(map.count, 1u);
    for (uint32_t i = 1; i <= 5; ++i) {
        // Keys 1 to 4 now sit behind the head, so a lookup that stopped at the head chunk would
        // find only key 5.
        ASSERT_NE(map.find(keyWith(i)), nullptr) << i;
        EXPECT_EQ(*map.find(keyWith(i)), static_cast<int>(i * 10));
    }
    EXPECT_EQ(map.find(keyWith(6)), nullptr);
    EXPECT_EQ(&map[keyWith(2)], map.find(keyWith(2))) << "an existing key is not inserted again";
    EXPECT_EQ(map.size(), 5u);
}

// Options as the requester protocol passes them once reflection is settled: no reflection bits.
TEST(ProgramCache, FirstRequesterCompilesLaterOnesTakeTheResult)
{
    ComputeProgram program;
    bool isNew = false;
    // A miss creates the entry and enters its group on behalf of the caller. Whoever gets isNew as
    // true has to store a result and then leave the group, or later requesters wait forever.
    Entry* first = program.getOrCreateVariantEntry(keyWith(64), isNew, 0, false);
    EXPECT_TRUE(isNew);
    Entry* second = program.getOrCreateVariantEntry(keyWith(64), isNew, 0, false);
    EXPECT_FALSE(isNew);
    EXPECT_EQ(second, first);
    EXPECT_FALSE(done(second)) << "the compile is still running";

    auto archiverId = KLNData::dataWithBytes(std::vector<uint8_t>{5});
    // The result is stored before the group is left, because leaving is what lets waiters read the
    // entry.
    program.storeCompileResult(first, std::make_unique<TestVariant>(1), 0, std::nullopt, archiverId, false);
    first->ve_group->leave();
    EXPECT_TRUE(done(second));
    Entry scratch;
    // The entry already belongs to the cache, so consolidate hands back the same pointer and the
    // scratch entry is not used.
    Entry* read = program.consolidate(second, keyWith(64), scratch);
    EXPECT_EQ(read, first);
    const auto result = program.readEntry(read);
    ASSERT_NE(result.variant, nullptr);
    EXPECT_EQ(result.variant->id, 1);
    EXPECT_EQ(result.pipeline_archiver_id.get(), archiverId.get());

    program.getOrCreateVariantEntry(keyWith(32), isNew, 0, false);
    EXPECT_TRUE(isNew) << "another key misses";
}

TEST(ProgramCache, KeysLinkingDifferentFunctionsNeverShareAnEntry)
{
    ComputeProgram program;
    auto withFunctions = [](uint8_t a, uint8_t b) {
        ComputeProgramKey key;
        key.visible_functions = Tarn::ProgramKeyVisibleFunctionTable(linkedFunctions({function(a), function(b)}).get());
        return key;
    };
    bool isNew = false;
    // Two equal hashes cancel to zero under XOR, so {A, A} and {B, B} would look the same to a key
    // that combined its functions that way.
    Entry* aa = program.getOrCreateVariantEntry(withFunctions(0xA, 0xA), isNew, 0, false);
    EXPECT_TRUE(isNew);
    Entry* bb = program.getOrCreateVariantEntry(withFunctions(0xB, 0xB), isNew, 0, false);
    EXPECT_TRUE(isNew) << "equal XORs of the hashes are different functions";
    EXPECT_NE(aa, bb);
    // These two hold the same functions in opposite order, so the order has to count as well.
    Entry* ab = program.getOrCreateVariantEntry(withFunctions(0xA, 0xB), isNew, 0, false);
    Entry* ba = program.getOrCreateVariantEntry(withFunctions(0xB, 0xA), isNew, 0, false);
    EXPECT_NE(ab, ba);
    // Each of the four requests was a miss and entered its group, so each entry is owed one leave.
    for (Entry* e : {aa, bb, ab, ba}) e->ve_group->leave();
}

// A looked-up key of any user stage that links dynamic libraries or visible functions matches no
// entry, not even the one an equal key made: every such request compiles into a fresh entry. Keys that
// link nothing share theirs, and never take an entry made by a linking key.
template <class Key>
void checkLinkingKeysGetFreshEntries(const char* name)
{
    // Six key types run through the same lines, so the name tells which one failed.
    SCOPED_TRACE(name);
    using Program = Tarn::Program<TestVariant, Key, TestLayout, TestAPILayout>;
    const std::vector<Ref<KLNDynamicLibrary>> libraries = {library(1)};
    // The two linking keys each differ from the plain one in a single member, so libraries and
    // visible functions are checked independently of each other.
    Key plain;
    Key withLibraries = plain;
    withLibraries.dynamic_libraries = Tarn::ProgramKeyDynamicLibraries(libraries);
    Key withFunctions = plain;
    withFunctions.visible_functions = Tarn::ProgramKeyVisibleFunctionTable(linkedFunctions({function(3)}).get());

    Program program;
    std::vector<typename Program::Entry*> entered;
    auto request = [&](const Key& key, bool& isNew) {
        typename Program::Entry* e = program.getOrCreateVariantEntry(key, isNew, 0, false);
        // Only a new entry had its group entered for this caller. The shared plain entry comes
        // back twice but is recorded once, which keeps the leaves at the end balanced.
        if (isNew) entered.push_back(e);
        return e;
    };
    bool isNew = false;
    for (const Key* linking : {&withLibraries, &withFunctions}) {
        auto* first = request(*linking, isNew);
        EXPECT_TRUE(isNew);
        auto* second = request(*linking, isNew);
        EXPECT_TRUE(isNew) << "the same linking key again";
        EXPECT_NE(first, second);
    }
    // The plain key is requested last, when the cache already holds four linking entries that the
    // lookup has to pass over.
    auto* shared = request(plain, isNew);
    EXPECT_TRUE(isNew) << "a key without linking does not take a linking key's entry";
    EXPECT_EQ(request(plain, isNew), shared);
    EXPECT_FALSE(isNew);
    // Two linking keys requested twice each make four entries, and the plain key adds one. Linking
    // entries do go into the cache, unlike the candidates of restricted requests further down.
    EXPECT_EQ(program.variants.size(), 5u);
    for (auto* e : entered) e->ve_group->leave();
}

TEST(ProgramCache, KeysLinkingLibrariesOrFunctionsGetAFreshEntryEveryTime)
{
    checkLinkingKeysGetFreshEntries<Tarn::ComputeProgramKey>("compute");
    checkLinkingKeysGetFreshEntries<Tarn::ObjectProgramKey>("object");
    checkLinkingKeysGetFreshEntries<Tarn::TileProgramKey>("tile");
    checkLinkingKeysGetFreshEntries<Tarn::VertexProgramKey>("vertex");
    checkLinkingKeysGetFreshEntries<Tarn::MeshProgramKey>("mesh");
    checkLinkingKeysGetFreshEntries<Tarn::FragmentProgramKey>("fragment");
}

// Fragment entries are told apart by the non-reflection pipeline options too, which the key's own
// equality leaves out.
TEST(ProgramCache, FragmentEntriesNeedEqualNonReflectionOptions)
{
    using Program = Tarn::Program<TestVariant, Tarn::FragmentProgramKey, TestLayout, TestAPILayout>;
    Program program;
    Tarn::FragmentProgramKey plain;
    Tarn::FragmentProgramKey instrumented = plain;
    instrumented.non_reflection_pipeline_options = 0x40000000;
    // The keys have to compare equal here. Otherwise the separate entries below would prove
    // nothing about the options being compared on their own.
    ASSERT_TRUE(plain == instrumented);
    bool isNew = false;
    auto* a = program.getOrCreateVariantEntry(plain, isNew, 0, false);
    EXPECT_TRUE(isNew);
    auto* b = program.getOrCreateVariantEntry(instrumented, isNew, 0, false);
    EXPECT_TRUE(isNew);
    EXPECT_NE(a, b);
    // Repeating the same options finds the entry again, so the options are really matched and do
    // not just force a miss.
    EXPECT_EQ(program.getOrCreateVariantEntry(instrumented, isNew, 0, false), b);
    EXPECT_FALSE(isNew);
    a->ve_group->leave();
    b->ve_group->leave();
}

TEST(ProgramCache, StoredFailuresAndReattempts)
{
    struct Case {
        const char* name;
        uint64_t error;
        bool retryAllowed;
        bool compilesAgain;
    };
    // Error 2 stays final unless the stage allows a retry, while error 3 is compiled again even
    // when retryAllowed is false.
    const Case cases[] = {
        {"final failure", 2, false, false},
        {"stage allows a retry", 2, true, true},
        {"a time-out is never final", 3, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComputeProgram program;
        bool isNew = false;
        Entry* entry = program.getOrCreateVariantEntry(keyWith(1), isNew, 0, false);
        ASSERT_TRUE(isNew);
        program.storeCompileResult(entry, nullptr, c.error, std::string("failed"), nullptr, c.retryAllowed);
        entry->ve_group->leave();

        // A reattempt reuses the failed entry instead of adding another: the pointer is the same,
        // but isNew is true again and the caller takes on the duties of a first requester.
        Entry* again = program.getOrCreateVariantEntry(keyWith(1), isNew, 0, false);
        EXPECT_EQ(again, entry);
        EXPECT_EQ(isNew, c.compilesAgain);
        // In the retry cases this reads the entry while the new compile is running, so it shows
        // that the old error and message were cleared when the entry was handed out and not when
        // the next result is stored.
        const auto result = program.readEntry(again);
        if (c.compilesAgain) {
            EXPECT_FALSE(done(again)) << "the new compile holds the group";
            EXPECT_EQ(result.error, 0u);
            EXPECT_FALSE(result.message) << "the old message is gone";
            program.storeCompileResult(again, std::make_unique<TestVariant>(2), 0, std::nullopt, nullptr, false);
            again->ve_group->leave();
            EXPECT_EQ(program.readEntry(again).variant->id, 2);
        } else {
            // A final failure is answered from the entry itself. Nothing was entered, so there is
            // nothing to wait for and no leave is owed.
            EXPECT_TRUE(done(again));
            EXPECT_EQ(result.error, c.error);
            EXPECT_EQ(result.message, "failed");
        }
    }
}

TEST(ProgramCache, RestrictedAndUncachedRequestsCompileIntoCandidates)
{
    // The first two requests become candidates because of one option bit each, and the third
    // because of the uncached flag alone. All three carry the same low bits 3, which do not cause
    // it: CandidateWaitsForTheRequesterThatOwnsTheKey passes a plain 3 and gets a cached entry.
    const std::pair<uint64_t, bool> requests[] = {{0x4 | 3, false}, {0x400000000ull | 3, false}, {3, true}};
    for (const auto& [options, uncached] : requests) {
        SCOPED_TRACE(options);
        ComputeProgram program;
        bool isNew = false;
        Entry* candidate = program.getOrCreateVariantEntry(keyWith(8), isNew, options, uncached);
        EXPECT_TRUE(isNew);
        EXPECT_TRUE(candidate->candidate_entry);
        EXPECT_EQ(program.variants.size(), 0u) << "not in the cache";
        // The first candidate is not in the cache, so an equal request cannot find it and gets a
        // candidate of its own.
        Entry* second = program.getOrCreateVariantEntry(keyWith(8), isNew, options, uncached);
        EXPECT_TRUE(isNew) << "every such request compiles";
        EXPECT_NE(second, candidate);

        // Absent from the cache: the candidate's variant is installed there, without archiver id.
        program.storeCompileResult(candidate, std::make_unique<TestVariant>(7), 0, std::nullopt,
                                   KLNData::dataWithBytes(std::vector<uint8_t>{1}), false);
        candidate->ve_group->leave();
        Entry scratch;
        // With no cached entry for key 8, consolidate makes one and moves the candidate's variant
        // into it. The new entry's group is already free, so later requesters do not wait on it.
        Entry* installed = program.consolidate(candidate, keyWith(8), scratch);
        EXPECT_FALSE(installed->candidate_entry);
        EXPECT_TRUE(done(installed));
        EXPECT_EQ(program.readEntry(installed).variant->id, 7);
        EXPECT_FALSE(program.readEntry(installed).pipeline_archiver_id);

        // Present: the second candidate's variant is discarded and the cached one used.
        program.storeCompileResult(second, std::make_unique<TestVariant>(8), 0, std::nullopt, nullptr, false);
        second->ve_group->leave();
        // The counter includes variants from earlier tests and loop rounds, so only the difference
        // counts. Exactly one more destruction means that variant 8 went and the cached variant 7
        // stayed.
        const int destroyed = variantsDestroyed.load();
        EXPECT_EQ(program.consolidate(second, keyWith(8), scratch), installed);
        EXPECT_EQ(variantsDestroyed.load(), destroyed + 1);
        EXPECT_EQ(program.readEntry(installed).variant->id, 7);

        // A failed candidate hands its failure to the caller's scratch entry; the cache is unchanged.
        Entry* failed = program.getOrCreateVariantEntry(keyWith(9), isNew, options, uncached);
        program.storeCompileResult(failed, nullptr, 2, std::string("bad"), nullptr, false);
        failed->ve_group->leave();
        EXPECT_EQ(program.consolidate(failed, keyWith(9), scratch), &scratch);
        EXPECT_EQ(scratch.error, 2u);
        EXPECT_EQ(scratch.message, "bad");
        // Only key 8 was installed. A failed candidate leaves no entry behind, so the next request
        // for key 9 is not answered with this failure.
        EXPECT_EQ(program.variants.size(), 1u);
    }
}

TEST(ProgramCache, CandidateWaitsForTheRequesterThatOwnsTheKey)
{
    ComputeProgram program;
    bool isNew = false;
    // Options of 3 take the normal path, so this entry is in the cache with its group entered. The
    // request below adds 0x4 and gets a candidate for the same key, which finishes first.
    Entry* owner = program.getOrCreateVariantEntry(keyWith(4), isNew, 3, false);
    Entry* candidate = program.getOrCreateVariantEntry(keyWith(4), isNew, 0x4 | 3, false);
    program.storeCompileResult(candidate, std::make_unique<TestVariant>(1), 0, std::nullopt, nullptr, false);
    candidate->ve_group->leave();
    std::thread compiler([&] {
        // The delay gives consolidate time to reach its wait. The expected result is the same if
        // the owner happens to finish earlier.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        program.storeCompileResult(owner, std::make_unique<TestVariant>(2), 0, std::nullopt, nullptr, false);
        owner->ve_group->leave();
    });
    Entry scratch;
    // The cached entry wins even though its compile ends later, so this blocks until the owner
    // leaves its group, and the candidate's variant 1 is not the one returned.
    Entry* read = program.consolidate(candidate, keyWith(4), scratch);
    EXPECT_EQ(read, owner);
    EXPECT_EQ(program.readEntry(read).variant->id, 2) << "returned only after the owner's compile";
    // The thread uses locals of this test by reference, so it has to end before they go out of
    // scope.
    compiler.join();
}

TEST(ProgramCache, ReflectionOptionsAskOnlyForWhatIsMissing)
{
    ComputeProgram program;
    const Tarn::ReflectionKey rk = reflectionKey(1);
    EXPECT_EQ(program.getOrCreateCompileOptions(0x8, rk), 0x8u) << "no reflection bits: unchanged";
    // 0x1 is the first reflection bit asked for under this key, so the options come back unchanged
    // as 0x9 and the bit is remembered as requested.
    EXPECT_EQ(program.getOrCreateCompileOptions(0x8 | 0x1, rk), 0x9u);
    // Bit 0x1 has not been produced yet, so it is asked for again together with 0x2: 0x8 | 0x1 |
    // 0x2 = 0xB.
    EXPECT_EQ(program.getOrCreateCompileOptions(0x8 | 0x2, rk), 0x8u | 0x3u) << "everything asked for so far";
    auto data = KLNData::dataWithBytes(std::vector<uint8_t>{1, 2, 3});
    // Error 0 marks both bits as produced. From here on a request for 0x1 alone has that bit
    // removed, and 0x9 becomes 0x8.
    program.signalPending(0x3, data.get(), rk, 0);
    EXPECT_EQ(program.getOrCreateCompileOptions(0x8 | 0x1, rk), 0x8u) << "already produced";
    EXPECT_EQ(program.getReflectionData(rk).get(), data.get());

    // A failed request is asked for again.
    EXPECT_EQ(program.getOrCreateCompileOptions(0x10000, rk), 0x10003u);
    // A failure marks nothing as produced and does not replace the stored data with its null, so
    // the same request repeats while the earlier reflection stays readable.
    program.signalPending(0x10003, nullptr, rk, 2);
    EXPECT_EQ(program.getOrCreateCompileOptions(0x10000, rk), 0x10003u);
    EXPECT_EQ(program.getReflectionData(rk).get(), data.get());

    // Reflection is kept per private option set.
    EXPECT_FALSE(program.getReflectionData(reflectionKey(2)));
    // The second key starts with nothing requested, so 0x1 comes back alone and not widened by the
    // bits recorded for the first key.
    EXPECT_EQ(program.getOrCreateCompileOptions(0x1, reflectionKey(2)), 0x1u);
}

TEST(ProgramCache, ReflectionRequesterOfADoneEntryHoldsItsGroup)
{
    ComputeProgram program;
    bool isNew = false;
    Entry* entry = program.getOrCreateVariantEntry(keyWith(2), isNew, 0, false);
    program.storeCompileResult(entry, std::make_unique<TestVariant>(1), 0, std::nullopt, nullptr, false);
    entry->ve_group->leave();
    // The variant is ready, so isNew is false, but the reflection bit makes the call enter the
    // group anyway. The caller therefore owes a leave whenever isNew is true or the options still
    // hold reflection bits, as the requesters in RacingRequesters do.
    program.getOrCreateVariantEntry(keyWith(2), isNew, 0x1, false);
    EXPECT_FALSE(isNew);
    EXPECT_FALSE(done(entry)) << "entered for the reflection request";
    entry->ve_group->leave();
    EXPECT_TRUE(done(entry));
    program.getOrCreateVariantEntry(keyWith(2), isNew, 0x8, false);
    EXPECT_TRUE(done(entry)) << "no reflection asked: nothing entered";
}

TEST(ProgramCache, DriverProgramKeysCompareTheirSignificantBits)
{
    Tarn::Program<TestVariant, Tarn::PassthroughObjectProgramKey, TestLayout, TestAPILayout> program;
    Tarn::PassthroughObjectProgramKey a, b, c;
    a.value = 1;
    // In binary 5 is 101 and 1 is 01, so both end in 01 and share an entry, while 2 ends in 10 and
    // gets its own.
    b.value = 5;  // same low two bits
    c.value = 2;
    bool isNew = false;
    auto* ea = program.getOrCreateVariantEntry(a, isNew);
    EXPECT_TRUE(isNew);
    EXPECT_EQ(program.getOrCreateVariantEntry(b, isNew), ea);
    EXPECT_FALSE(isNew);
    auto* ec = program.getOrCreateVariantEntry(c, isNew);
    EXPECT_TRUE(isNew);
    EXPECT_NE(ec, ea);
    ea->ve_group->leave();
    ec->ve_group->leave();
}

// Requesters on several threads follow the protocol through the compile front: one compiles, the others
// wait on the entry and read the same variant. With a time-out the next requester compiles again.
struct RacingRequesters : CompileFixture {
    // Held by pointer so that a test can start over with an empty cache.
    std::unique_ptr<ComputeProgram> program = std::make_unique<ComputeProgram>();
    // While racing, the compile's answer waits until every requester holds its entry.
    std::unique_ptr<std::latch> arrived;

    struct Outcome {
        bool compiled = false;
        TestVariant* variant = nullptr;
        uint64_t error = 0;
    };

    // Runs one requester from start to finish: settle the reflection options, get the entry,
    // compile or ask for the missing reflection, then wait and read. It returns only after the
    // read has run, so the locals captured by reference stay valid.
    Outcome request(bool async)
    {
        Outcome out;
        ComputeProgram& cache = *program;
        // This has to come before the entry lookup, because the bits that remain decide whether
        // the group is entered for a requester that does not compile.
        const uint64_t options = cache.getOrCreateCompileOptions(3, reflectionKey(0));
        bool isNew = false;
        Entry* entry = cache.getOrCreateVariantEntry(keyWith(128), isNew, options, false);
        out.compiled = isNew;
        // Null outside a race, so a lone request neither counts down nor waits.
        std::latch* everyone = arrived.get();
        if (everyone) everyone->count_down();
        const Tarn::ReflectionKey rk = reflectionKey(0);
        if (isNew) {
            auto r = functionRequest(false);
            r->setPipelineOptions(options);
            compiler.compileProgram<TKCDeserializedReply>(
                keyWith(128), r.get(), nullptr,
                Tarn::CompileMetadataCompletion<TKCDeserializedReply>(
                    [&cache, entry, options, rk, everyone](TKCDeserializedReply& reply,
                                                           const Tarn::CompileFunctionReplyMetadata& m) {
                        // Without this wait a quick answer could free the entry before slower
                        // threads had asked for it. In the time-out test such a late thread would
                        // find error 3 and compile again, and more than one compile would be
                        // counted.
                        if (everyone) everyone->wait();
                        std::unique_ptr<TestVariant> v;
                        if (m.error == 0 && reply.sections[0].present()) v = std::make_unique<TestVariant>(42);
                        // The variant and the reflection are both recorded before the group is
                        // left, so a waiter that wakes up finds both in place.
                        cache.storeCompileResult(entry, std::move(v), m.error, m.message, m.pipelineArchiverId, false);
                        cache.signalPending(options, m.reflection.get(), rk, m.error);
                        // The group is kept alive here until leave returns.
                        const Ref<SysDispatchGroup> group = entry->ve_group;
                        group->leave();
                    }));
        } else if (options & Tarn::kReflectionOptionBits) {
            // Reflection not produced yet: ask for it alone; its answer leaves the group entered for it.
            compilerObject->reflectionWithFunction_options_sync_completionHandler(
                function("kern").get(), options, !async, [&cache, entry, options, rk](KLNData* data, int64_t error, const char*) {
                    // Runs on failure too, so that the bits are not taken as produced. The leave
                    // below matches the enter that the entry lookup made for this requester.
                    cache.signalPending(options, data, rk, static_cast<uint64_t>(error));
                    const Ref<SysDispatchGroup> group = entry->ve_group;
                    group->leave();
                });
        }
        // With asynchronous waits the read may run after whenEntryReady has returned, so this
        // counter tells the thread when the outcome is filled in.
        CallCounter ready;
        auto read = [&] {
            // A candidate's failure would land in this local entry, so the values are copied out
            // before it goes. The variant is a plain pointer and stays valid only as long as its
            // owner keeps it.
            Entry scratch;
            const auto result = cache.readEntry(cache.consolidate(entry, keyWith(128), scratch));
            out.variant = result.variant;
            out.error = result.error;
            ready.hit();
        };
        ComputeProgram::whenEntryReady(entry, async, read);
        EXPECT_TRUE(ready.waitFor(1));
        return out;
    }

    size_t functionRequests() const
    {
        size_t n = 0;
        // Adds the comparison as 0 or 1, so requests of other kinds, such as those for reflection
        // alone, are left out.
        for (const auto& r : service->receivedRequests()) n += r.kind == TarnCompilerCoreService::RequestKind::Function;
        return n;
    }

    std::vector<Outcome> race(int threads, bool async)
    {
        // The latch has to exist before the first worker starts, and its count has to equal the
        // number of threads: with a higher count the compile's answer would wait forever.
        arrived = std::make_unique<std::latch>(threads);
        // Sized up front so that each worker writes to its own element, with no reallocation and
        // no lock.
        std::vector<Outcome> outcomes(threads);
        std::vector<std::thread> workers;
        for (int i = 0; i < threads; ++i) workers.emplace_back([&, i] { outcomes[i] = request(async); });
        for (auto& w : workers) w.join();
        // Cleared after all workers have joined. A later lone request would otherwise count the
        // used-up latch below zero, which std::latch does not allow.
        arrived.reset();
        return outcomes;
    }
};

TEST_F(RacingRequesters, OneCompilesAllShareTheVariant)
{
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "asynchronous waits" : "synchronous waits");
        program = std::make_unique<ComputeProgram>();
        // The service outlives each round, so its record is emptied to let the count below cover
        // one round.
        service->clearReceivedRequests();
        const std::vector<Outcome> outcomes = race(6, async);
        int compiled = 0;
        for (const Outcome& o : outcomes) {
            compiled += o.compiled;
            ASSERT_NE(o.variant, nullptr);
            // Compares addresses, not ids: each compile yields id 42, so equal ids would not show
            // that the variant is shared.
            EXPECT_EQ(o.variant, outcomes[0].variant);
        }
        EXPECT_EQ(compiled, 1);
        EXPECT_EQ(functionRequests(), 1u);
    }
}

TEST_F(RacingRequesters, ATimeOutReachesEveryWaiterAndIsCompiledAgain)
{
    service->injectFault({.error = KLNCompilerErrorTimeout});
    const std::vector<Outcome> outcomes = race(4, false);
    int compiled = 0;
    for (const Outcome& o : outcomes) {
        compiled += o.compiled;
        // The injected time-out reaches readers as error 3, the value that
        // StoredFailuresAndReattempts treats as never final.
        EXPECT_EQ(o.error, 3u);
        EXPECT_EQ(o.variant, nullptr);
    }
    EXPECT_EQ(compiled, 1);
    // The latch is gone, so this request runs alone. It finds the timed-out entry, gets isNew as
    // true and compiles.
    const Outcome retried = request(false);
    EXPECT_TRUE(retried.compiled);
    ASSERT_NE(retried.variant, nullptr);
    // One function request came from the whole race and one from the retry.
    EXPECT_EQ(functionRequests(), 2u);
}

}  // namespace
