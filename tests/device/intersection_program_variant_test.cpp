// Intersection-function compiles turned into variant sets: metadata read per variant, the stack limits,
// failures part-way through a reply array, repeated signals and the hand-over to waiters.
#include <gtest/gtest.h>

#include <flatbuffers/flatbuffers.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/compiler_service/metadata_schema.h"
#include "programs/intersection_program_variant.h"
#include "tests/compiler/reply_test_support.h"
#include "tests/device/device_fixture.h"
#include "tests/device/intersection_test_support.h"

namespace {

using namespace Tarn;
using TarnTest::DeviceTest;
using TarnTest::ImageSection;
using TarnTest::IntersectionFields;
using TarnTest::intersectionReply;

// Feeds hand-built compiler replies to program entries and checks the variant set, error and
// message they end with. The helper packs replies into an array, opens an entry under a new key,
// signals it on the calling thread and waits for the entry's group, so that a test reads settled
// results. The program, the latest reply array and the key counter are shared by the calls within
// one test. Two tests go around the helper: one builds a variant directly to measure its heap
// blocks, the other signals an entry from several threads to check order and delivery.
class IntersectionVariants : public TarnTest::CreatedDeviceTest {
protected:
    void TearDown() override
    {
        // Dropping the entries lets go of their variants, which give their blocks back to the
        // device's heaps, so this has to come before the base class tears down.
        program.m_variantSetEntries.clear();
        api = nullptr;
        CreatedDeviceTest::TearDown();
    }

    // Signals a fresh entry with the replies (named r0, r1, ...) and returns it.
    VariantSetEntry& signal(const std::vector<std::vector<uint8_t>>& replies, uint64_t error = 0,
                            const std::string& message = {})
    {
        std::vector<std::pair<std::string, std::vector<uint8_t>>> named;
        for (size_t i = 0; i < replies.size(); ++i) named.emplace_back("r" + std::to_string(i), replies[i]);
        // Bytes and parsed array are members so that they outlive this call; the next call
        // replaces both, while entries signalled earlier stay in the program.
        image = TarnTest::replyArray(named);
        array = std::make_unique<TKCReplyArray>();
        EXPECT_TRUE(array->deserialize(image.data(), image.size()));
        bool isNew = false;
        UserIntersectionProgramKey key;
        // The counter is raised before use, so keys run 1, 2, 3 within a test and the lookup below
        // has to insert instead of finding a finished entry.
        key.intersectionState = ++keys;
        VariantSetEntry& entry = program.findOrInsertEntry(key, isNew);
        EXPECT_TRUE(isNew);
        entry.signalPending(0, array.get(), nullptr, nullptr, nullptr, false, error, message, ReflectionKey{}, *device);
        // A signal has to leave the entry's group whatever its outcome, so this is checked for
        // failing replies as well.
        EXPECT_TRUE(entry.group->wait(0));
        return entry;
    }

    UserIntersectionProgram program;
    // Declared before the array parsed from it, so it is destroyed after the array.
    std::vector<uint8_t> image;
    std::unique_ptr<TKCReplyArray> array;
    uint32_t keys = 0;
};

TEST_F(IntersectionVariants, TwoRepliesGiveTwoVariantsInReplyOrderWithTheirMetadata)
{
    // Zeroed so that the exact comparison at the end sees just the bits set from here on.
    device->_telemetry->usage[0] = 0;
    IntersectionFields a;
    // The size is kept rounded up to the alignment: 20 at 16 becomes 32 here, and 12 at 8 becomes
    // 16 in the second reply.
    a.payloadSize = 20;
    a.payloadAlign = 16;
    a.selectorLow = 0x5;
    a.selectorHigh = 0x3;
    a.primitiveKind = 1;
    IntersectionFields b;
    b.payloadSize = 12;
    b.payloadAlign = 0x10008;  // 16 bits are kept: 8
    b.alternateUsage = true;
    b.excluded = true;
    // A negative value shows that the signed byte keeps its sign between metadata and variant.
    b.primitiveKind = -2;
    VariantSetEntry& entry = signal({intersectionReply(a), intersectionReply(b)});
    ASSERT_EQ(entry.error, 0u) << entry.message;
    ASSERT_NE(entry.variantSet, nullptr);
    const auto* variants = entry.variantSet->variants();
    ASSERT_NE(variants, nullptr);
    ASSERT_EQ(variants->size(), 2u);
    const auto& v0 = *(*variants)[0];
    const auto& v1 = *(*variants)[1];
    EXPECT_EQ(v0.payloadSize, 32u);
    EXPECT_EQ(v0.payloadAlign, 16u);
    EXPECT_EQ(v0.selectorLow, 5u);
    EXPECT_EQ(v0.selectorHigh, 3u);
    EXPECT_FALSE(v0.excludedFromTables);
    EXPECT_EQ(v0.primitiveKind, 1);
    EXPECT_EQ(v1.payloadSize, 16u);
    EXPECT_EQ(v1.payloadAlign, 8u);
    EXPECT_TRUE(v1.excludedFromTables);
    EXPECT_TRUE(v1.reportsAlternateUsage);
    EXPECT_EQ(v1.primitiveKind, -2);
    // The signal finishes the variants it makes, whereas a variant built directly stays unfinished
    // until finalize is called on it.
    EXPECT_TRUE(v0.finalized() && v1.finalized());
    EXPECT_TRUE(v0.eslState.finished());
    // One variant of each telemetry kind: bit 0 and bit 56.
    EXPECT_EQ(device->_telemetry->usage[0].load(), 0x0100000000000001ull);
}

TEST_F(IntersectionVariants, StackLimitsAcceptTheLimitAndRefuseOneByteMore)
{
    struct Case {
        uint32_t spill;
        bool large;
        bool accepted;
    };
    // The limit is 0x3FBE4 (261092) bytes, or 0x3FBE40, sixteen times as much, with the
    // large-stack flag. 0x3FBE5 stands here with both flag values to show that the flag selects
    // the limit.
    const Case cases[] = {
        {0x3FBE4, false, true},
        {0x3FBE5, false, false},
        {0x3FBE5, true, true},
        {0x3FBE40, true, true},
        {0x3FBE41, true, false},
    };
    for (const Case& c : cases) {
        IntersectionFields f;
        f.spillBytes = c.spill;
        f.largeStack = c.large;
        // Each case gets its own entry, so a refusal in one row cannot carry over to the next.
        VariantSetEntry& entry = signal({intersectionReply(f)});
        if (c.accepted) {
            EXPECT_EQ(entry.error, 0u) << c.spill;
            EXPECT_NE(entry.variantSet, nullptr) << c.spill;
        } else {
            EXPECT_EQ(entry.error, 2u) << c.spill;
            EXPECT_EQ(entry.message, "Intersection function exceeds available stack space");
            EXPECT_EQ(entry.variantSet, nullptr) << c.spill;
        }
    }
}

TEST_F(IntersectionVariants, UnusableRepliesEndInTheInternalError)
{
    IntersectionFields good;
    IntersectionFields noMetadata;
    noMetadata.withIntersection = false;
    // The reply array around these bytes still deserializes; the failure comes when this one reply
    // is read.
    const std::vector<uint8_t> garbage(64, 0x5A);
    IntersectionFields noLoadTable;
    noLoadTable.withLoadTable = false;
    // A buffer area of 16 bytes holds buffers 0 and 1: buffer 2 (packed index 4) lies outside it.
    IntersectionFields bufferOutside;
    bufferOutside.bufferAreaSize = 16;
    // The index is packed above one low bit, so buffer 2 becomes 4. At 8 bytes a buffer it would
    // start at byte 16, just past the area.
    bufferOutside.bufferBindingIndex = 2 << 1;
    // Keeps the 16-byte area and changes the index alone, so the two replies differ in nothing but
    // the side of the boundary they fall on.
    IntersectionFields bufferInside = bufferOutside;
    bufferInside.bufferBindingIndex = 1 << 1;
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> replies;
    };
    const std::vector<Case> cases = {
        {"first reply without intersection metadata", {intersectionReply(noMetadata), intersectionReply(good)}},
        {"second of three does not parse", {intersectionReply(good), garbage, intersectionReply(good)}},
        {"nine variants overflow an entry", std::vector<std::vector<uint8_t>>(9, intersectionReply(good))},
        {"second reply without a load table", {intersectionReply(good), intersectionReply(noLoadTable)}},
        {"buffer binding outside its table", {intersectionReply(bufferOutside)}},
    };
    // One failing reply fails the whole entry wherever it stands in the array: no set with the
    // usable variants is left behind.
    for (const Case& c : cases) {
        VariantSetEntry& entry = signal(c.replies);
        EXPECT_EQ(entry.error, 2u) << c.name;
        EXPECT_EQ(entry.message, "Internal error during function compilation.") << c.name;
        EXPECT_EQ(entry.variantSet, nullptr) << c.name;
    }
    // Eight is still one entry's worth; a binding inside its table is remapped.
    EXPECT_NE(signal(std::vector<std::vector<uint8_t>>(8, intersectionReply(good))).variantSet, nullptr);
    EXPECT_NE(signal({intersectionReply(bufferInside)}).variantSet, nullptr);
}

TEST_F(IntersectionVariants, EachSectionIsPlacedOnceAndAllIsReturned)
{
    IntersectionFields f;
    f.constants.assign(32, 0x3C);
    f.commonBytes = 200;
    const std::vector<uint8_t> bytes = intersectionReply(f);
    TKCDeserializedReply reply;
    ASSERT_TRUE(reply.deserialize(bytes.data(), bytes.size()));
    const ProgramBindingRemap remap = program.bindingRemap(reply);
    // Both variants made below come from the same reply and remap, so the first takes the same
    // blocks as the second.
    auto make = [&] { return std::make_unique<HAL300::IntersectionProgramVariant>(*device, reply, remap, false, nullptr); };
    Heap<true>& code = device->_heaps->code();
    Heap<true>& generic = device->_heaps->generic();
    // Sums the free bytes over a heap's chunks inside a sync on the heap's queue, so the walk does
    // not interleave with work done there.
    auto freeBytes = [](Heap<true>& heap) {
        uint64_t n = 0;
        heap.queue()->sync([&] { heap.forEachChunk([&](const Heap<true>::Chunk& c) { n += c.freeBytes; }); });
        return n;
    };
    // Without this the measured variant could bring a new chunk, whose free bytes would enter the
    // sums and hide the size of the blocks taken.
    make().reset();  // makes the chunks
    const uint64_t codeBefore = freeBytes(code), genericBefore = freeBytes(generic);

    auto v = make();
    // Blocks are the length plus the heap's header (64 in code heaps, 32 else) in 64-byte granules: the
    // text (16 bytes) takes 128 of the code heap; the constants (32) 64 and the common data (200) 256 of
    // the generic heap. A second placement of either section would take more.
    EXPECT_EQ(codeBefore - freeBytes(code), 128u);
    // Worked out: 16 + 64 = 80 rounds up to 128, 32 + 32 = 64 fills one granule exactly, and 200 +
    // 32 = 232 rounds up to 256.
    EXPECT_EQ(genericBefore - freeBytes(generic), 64u + 256u);
    // The relocation sections are the core's placements, with the reply's bytes and zeroed common data.
    const DynamicLoader::LinkInfo::SPIRelocationSections sections = v->relocationSections();
    EXPECT_EQ(sections.textConst.gpuAddress, v->const_placement.gpuAddress);
    EXPECT_EQ(sections.textConst.cpu, v->const_allocation.allocation.cpuAddress);
    EXPECT_EQ(sections.textConst.size, 32u);
    EXPECT_EQ(sections.dataCommon.gpuAddress, v->common_placement.gpuAddress);
    EXPECT_EQ(sections.dataCommon.size, 200u);
    EXPECT_EQ(std::vector<uint8_t>(sections.textConst.cpu, sections.textConst.cpu + 32), f.constants);
    EXPECT_EQ(std::vector<uint8_t>(sections.dataCommon.cpu, sections.dataCommon.cpu + 200),
              std::vector<uint8_t>(200, 0));
    // Function relocations wait for the creator: the template is not finished yet.
    EXPECT_FALSE(v->finalized());
    v->finalize();
    // The sections read above point into the variant's blocks, so they must not be read after
    // this.
    v.reset();
    EXPECT_EQ(freeBytes(code), codeBefore);
    EXPECT_EQ(freeBytes(generic), genericBefore);
}

TEST_F(IntersectionVariants, ACompilerErrorIsKeptAndNoReplyIsRead)
{
    // The reply is usable, so the missing variant set comes from the error alone. The error stays
    // 1 and does not become the 2 of an internal failure.
    VariantSetEntry& entry = signal({intersectionReply({})}, 1, "fatal from compiler");
    EXPECT_EQ(entry.error, 1u);
    EXPECT_EQ(entry.message, "fatal from compiler");
    EXPECT_EQ(entry.variantSet, nullptr);
}

TEST_F(IntersectionVariants, OnlyTheFirstSignalTakesEffectAndEachLeavesTheGroup)
{
    bool isNew = false;
    VariantSetEntry& entry = program.findOrInsertEntry({}, isNew);
    ASSERT_TRUE(isNew);
    // The group is now entered twice, so waiters are told after two signals and not after the
    // first.
    entry.group->enter();  // a forced second compile of the same key
    const std::vector<uint8_t> one = TarnTest::replyArray({{"r0", intersectionReply({})}});
    TKCReplyArray replies;
    ASSERT_TRUE(replies.deserialize(one.data(), one.size()));

    std::atomic<bool> delivered{false};
    IntersectionCompileResult seen;
    std::mutex m;
    std::condition_variable cv;
    // The callback may run on another thread, so it fills the result under the mutex and sets the
    // flag last.
    entry.waitOrNotify(true, nullptr, [&](const IntersectionCompileResult& r) {
        std::lock_guard<std::mutex> lock(m);
        seen = r;
        delivered = true;
        cv.notify_all();
    });
    // Each thread is joined before the next one starts, which fixes the order of the two signals.
    std::thread first([&] { entry.signalPending(0, nullptr, nullptr, nullptr, nullptr, false, 2, "first", ReflectionKey{}, *device); });
    first.join();
    EXPECT_FALSE(delivered.load());  // the second compile is still out
    // This signal brings a usable reply and no error, yet the entry keeps the first signal's
    // outcome; it still counts as the second leave.
    std::thread second([&] { entry.signalPending(0, &replies, nullptr, nullptr, nullptr, false, 0, {}, ReflectionKey{}, *device); });
    second.join();
    std::unique_lock<std::mutex> lock(m);
    // The predicate covers a callback that ran before the wait began; the ten seconds matter just
    // when delivery fails.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return delivered.load(); }));
    EXPECT_EQ(seen.error, 2u);
    EXPECT_EQ(seen.message, "first");
    EXPECT_EQ(seen.variantSet, nullptr);

    // Asking again finds the finished entry; a time-out is started again.
    EXPECT_EQ(&program.findOrInsertEntry({}, isNew), &entry);
    EXPECT_FALSE(isNew);
    // Set by hand to stand for a compile that timed out. The lookup then reports the same key as
    // new, and the next signal takes effect again.
    entry.error = kIntersectionCompileTimeout;
    program.findOrInsertEntry({}, isNew);
    EXPECT_TRUE(isNew);
    entry.signalPending(0, &replies, nullptr, nullptr, nullptr, false, 0, {}, ReflectionKey{}, *device);
    IntersectionCompileResult again;
    // The entry is finished, so the callback has to run before this call returns: its result is
    // read on the next line without a lock.
    entry.waitOrNotify(false, nullptr, [&](const IntersectionCompileResult& r) { again = r; });
    EXPECT_EQ(again.error, 0u);
    ASSERT_NE(again.variantSet, nullptr);
    EXPECT_EQ(again.variantSet->variants()->size(), 1u);
}

}  // namespace
