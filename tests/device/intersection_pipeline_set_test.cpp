// Intersection pipeline sets: program entries by raw word, elements of the device's intersection program
// heap, link-state seeding, the state-load block layout and load-shader fields, the lazy build under
// concurrency, copies, and a function's cached set. Also the reflection scan and function relocations
// of intersection variants.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/kiln/function_reflection.h"
#include "programs/intersection_pipeline_set.h"
#include "raytracing/intersection_table_set.h"
#include "tests/device/device_fixture.h"
#include "tests/device/intersection_test_support.h"

namespace {

using namespace Tarn;
using TarnTest::DeviceTest;
using TarnTest::IntersectionFields;
using TarnTest::intersectionReply;
namespace Enc = IntersectionFunctionTableEncoderGen2;

// Builds intersection variants from synthetic compiler replies, groups them into pipeline sets and
// compares what the sets write into the device's shared intersection program heap with entries
// composed separately. The fixture makes the variants and reads the heap and its free list back. A
// set takes its heap element at construction, but its state-load programs are usually built later,
// on first need, and the element's entries carry the addresses of those programs. The plain tests
// check the arithmetic by hand, and the later ones cover reflection scanning, relocations and
// function tables.
class IntersectionSets : public TarnTest::CreatedDeviceTest {
protected:
    // The fields are turned into reply bytes and parsed again, so the variant is constructed from
    // a deserialised reply. Tests that need other figures change the returned object before a
    // pipeline or set is made from it.
    std::shared_ptr<HAL300::IntersectionProgramVariant> variant(const IntersectionFields& f = {})
    {
        const std::vector<uint8_t> bytes = intersectionReply(f);
        TKCDeserializedReply reply;
        EXPECT_TRUE(reply.deserialize(bytes.data(), bytes.size()));
        const ProgramBindingRemap remap(reply, static_cast<uint32_t>(ProgramVariantType::Intersection), false);
        auto v = std::make_shared<HAL300::IntersectionProgramVariant>(*device, reply, remap, false, nullptr);
        v->finalize();
        return v;
    }
    IntersectionProgramVariantSet setOf(std::vector<std::shared_ptr<HAL300::IntersectionProgramVariant>> variants)
    {
        IntersectionProgramVariantSet s;
        s.value = IntersectionProgramVariantSet::Variants(std::move(variants));
        return s;
    }
    // The 128 bytes of an element of the intersection program heap.
    std::array<uint64_t, 16> element(uint32_t index)
    {
        std::array<uint64_t, 16> words{};
        MempoolCore& pool = *device->_intersectionTableEntryPool;
        // The lock is held over both the address lookup and the copy, so the slot cannot move or
        // change between the two.
        SysUnfairLockGuard g(pool.lock());
        if (const uint8_t* at = pool.slotAddressLocked(0, index)) std::memcpy(words.data(), at, sizeof words);
        return words;
    }
    bool isFree(uint32_t index)
    {
        // Intervals are half open: a start of 8 with a count of 4 covers 8 to 11, and 12 is
        // outside.
        for (const auto& i : device->_intersectionTableEntryPool->freeList().intervals())
            if (index >= i.start && index < i.start + i.count) return true;
        return false;
    }

};

TEST(IntersectionEntries, RawWordsComputedByHand)
{
    const Enc::Entry all = Enc::Entry::compose({0x123456789AFFull, 0x2ABCD, 0xF234, 5, 0xE, true, true, true, true});
    EXPECT_EQ(all.word(0), 0xABCD123456789AC0ull) << "address bits 6-47, word A bits 0-15 on top";
    // From the bottom: 0x2ABCD has 2 left above its low 16 bits, and 0x234 from 0xF234 shifted up
    // two places is 0x8D0, together 0x8D2. In the upper half, 5 sits at bit 32 and 0xE, cut to
    // three bits, puts 6 at bit 35, which makes 0x35. Bits 38 to 41 and bit 63 supply the rest.
    EXPECT_EQ(all.word(1), 0x800003F5000008D2ull);
    const Enc::Entry none = Enc::Entry::compose({0, 0, 0, 0, 0, false, false, false, true});
    EXPECT_EQ(none.word(0), 0u);
    EXPECT_EQ(none.word(1), 0x8000010000000000ull) << "bits 40 and 63 are always set";
}

// The total is the base plus depth times the growth with calls, so 40 and 100 at depth 2 give 40 +
// 2 x 60 = 160. In the last row the growth is 0x80000000, and doubling it in 32 bits would wrap to
// 0 and yield a total of 1, so the result has to be clamped rather than truncated.
TEST(IntersectionEntries, SeededTotalsAreSaturated)
{
    struct Case {
        uint32_t base, withCalls, depth, total;
    } cases[] = {
        {40, 100, 0, 40},
        {40, 100, 2, 160},
        {100, 40, 5, 100},  // a figure with calls below its base adds nothing
        {0xF0000000u, 0xFFFFFFFFu, 1000, 0xFFFFFFFFu},
        {1, 0x80000001u, 2, 0xFFFFFFFFu},
    };
    for (const Case& c : cases)
        EXPECT_EQ(intersectionSeedTotal(c.base, c.withCalls, c.depth), c.total) << c.base << " " << c.withCalls << " x" << c.depth;
}

// Each program is followed by its argument block at the next multiple of 8: 100 bytes of program
// put the arguments at 104, and their 24 bytes end at 128, where the second program starts. An
// empty argument block still gets an offset, 128 + 40 = 168, which is also the unrounded total.
TEST(IntersectionEntries, BlockLayoutOfTwoPipelines)
{
    const std::pair<uint64_t, uint32_t> sizes[] = {{100, 24}, {40, 0}};
    uint64_t total = 0;
    const auto placements = IntersectionEslData::layout(sizes, total);
    ASSERT_EQ(placements.size(), 2u);
    EXPECT_EQ(placements[0].programOffset, 0u);
    EXPECT_EQ(placements[0].argumentOffset, 104u);
    EXPECT_EQ(placements[1].programOffset, 128u);
    EXPECT_EQ(placements[1].argumentOffset, 168u);
    EXPECT_EQ(total, 168u);
}

TEST(IntersectionEntries, LoadShaderFieldsAtBytes18_24_26)
{
    uint8_t header[28];
    // The 0xAA fill makes untouched bytes recognisable, both the neighbours of the fields and the
    // five low bits of byte 18 that the write must preserve.
    std::memset(header, 0xAA, sizeof header);
    IntersectionEslData::writeLoadShaderFields(header, 5, 10);
    // (5 x 4 + 28) = 48 -> 0x20 with the low 5 bits cleared; the old low 5 bits (0x0A) stay.
    EXPECT_EQ(header[18], 0x2A);
    EXPECT_EQ(header[19], 0x00);
    EXPECT_EQ(header[24], 3);  // (10 + 3) / 4
    EXPECT_EQ(header[25], 0);
    EXPECT_EQ(header[26], 3);
    EXPECT_EQ(header[27], 0);
    EXPECT_EQ(header[17], 0xAA);
    EXPECT_EQ(header[20], 0xAA);
}

TEST_F(IntersectionSets, ElementsByResourceIndex)
{
    const IntersectionProgramVariantSet vs = setOf({variant()});
    {
        // Index 0 means that the set has no element, which is why the lowest element expected
        // below is 1 when the free list is empty.
        HAL300::IntersectionPipelineSet none(vs, *device, 0, kIntersectionNoElement, false);
        EXPECT_EQ(none.elementIndex(), 0u);
    }
    // Taken before the next set exists, because constructing it removes the lowest free element
    // from the list. A requested index of 0 asks for that element, and another number names a
    // particular one.
    const auto intervals = device->_intersectionTableEntryPool->freeList().intervals();
    {
        HAL300::IntersectionPipelineSet free(vs, *device, 0, 0, false);
        const uint32_t lowest = intervals.empty() ? 1 : intervals.front().start;
        EXPECT_EQ(free.elementIndex(), lowest);
        HAL300::IntersectionPipelineSet fixed(vs, *device, 0, 7, false);
        EXPECT_EQ(fixed.elementIndex(), 7u);
    }
    // Both sets have been destroyed by now, so this looks at the free list after their elements
    // were given up.
    EXPECT_FALSE(isFree(7)) << "a caller-chosen element is not given back to the free list";
}

TEST_F(IntersectionSets, FixedIndexBeyondThePoolGrowsIt)
{
    const IntersectionProgramVariantSet vs = setOf({variant()});
    HAL300::IntersectionPipelineSet set(vs, *device, 0, 100, false);
    ASSERT_EQ(set.elementIndex(), 100u);
    // Indices start at 0, so holding element 100 needs a capacity of at least 101.
    EXPECT_GT(device->_intersectionTableEntryPool->capacity(), 100u);
    EXPECT_FALSE(isFree(100)) << "the grown slot the set occupies is never handed out";
    // The entry contains the program's GPU address, so the programs have to be built before the
    // element is read.
    set.ensureEslData();
    const auto words = element(100);
    const Enc::Entry expected = Enc::composeUserEntry(set.eslData()->programs[0].gpuAddress, *set.pipelines[0].variant);
    EXPECT_EQ(words[0], expected.word(0));
    EXPECT_EQ(words[1], expected.word(1));
}

// The per-function figure is the growth with calls, 100 - 40 = 60, and the totals add it once per
// level of depth. At depth 2 the spill total is 40 + 120 = 160 and the other total is 8 + 2 x 12 =
// 32, while at depth 0 both stay at their bases.
TEST_F(IntersectionSets, SeedingByCallDepth)
{
    // The figures are set before the pipelines are constructed, because the constructor seeds the
    // runtime state from them.
    auto v = variant();
    v->tempRegisters = 12;
    v->stackBase = 40;
    v->stackWithCalls = 100;
    v->interfaceBase = 8;
    v->interfaceWithCalls = 20;
    for (uint32_t depth : {0u, 2u}) {
        const IntersectionPipeline p(v, depth);
        EXPECT_EQ(p.runtimeState.max_temporary_register_count, 12u);
        EXPECT_EQ(p.runtimeState.base_spill_buffer_bytes, 40u);
        EXPECT_EQ(p.runtimeState.max_spill_per_function_bytes, 60u);
        EXPECT_EQ(p.runtimeState.total_spill_buffer_bytes, 40u + depth * 60u);
        EXPECT_EQ(p.runtimeState.total_ipr_buffer_bytes, 8u + depth * 12u);
        EXPECT_EQ(p.runtimeState.max_call_stack_depth, depth);
        EXPECT_EQ(p.runtimeState.max_tptg_from_dylibs, 1024u);
    }
}

TEST_F(IntersectionSets, StateLoadDataAndElementOfTwoVariants)
{
    IntersectionFields a;
    a.selectorLow = 5;
    a.selectorHigh = 3;
    a.primitiveKind = 1;
    a.gathererEntries = 3;
    IntersectionFields b;
    b.selectorHigh = 0x80000000;  // negative as a 32-bit value
    const IntersectionProgramVariantSet vs = setOf({variant(a), variant(b)});
    HAL300::IntersectionPipelineSet set(vs, *device, 1, 0, false);
    EXPECT_EQ(set.eslData(), nullptr) << "built on first need";
    // This has to come before the first call that builds the data, since afterwards patching would
    // have something to rewrite.
    set.patchEslPrograms();
    EXPECT_EQ(set.eslData(), nullptr) << "patching a set without data does nothing";

    ASSERT_NE(set.getEslResourceInfo(), nullptr);
    const IntersectionEslData* data = set.eslData();
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(data->complete);
    ASSERT_EQ(data->programs.size(), 2u);
    EXPECT_EQ(data->programs[0].gpuAddress % 64, 0u);
    EXPECT_EQ(data->programs[1].gpuAddress % 64, 0u);
    EXPECT_EQ(set.pipelines[0].variant->argumentBlockSize, 24u);
    const auto& t1 = set.pipelines[1].variant->eslState;
    // The comparison stops at the load-shader header because the header's fields are filled in
    // from the pipeline's own figures and may differ from the template.
    EXPECT_EQ(std::memcmp(data->programs[1].cpuAddress, t1.program().data(), t1.loadShaderOffset), 0)
        << "a template without patches is copied as it stands up to its load-shader header";

    const auto words = element(set.elementIndex());
    for (size_t i = 0; i < 2; ++i) {
        const Enc::Entry e = Enc::composeUserEntry(data->programs[i].gpuAddress, *set.pipelines[i].variant);
        EXPECT_EQ(words[2 * i], e.word(0)) << i;
        EXPECT_EQ(words[2 * i + 1], e.word(1)) << i;
    }
    // The low selector fills bits 32 to 34 and the high selector bits 35 to 37, so 5 and 3 read
    // back as 5 + 24 = 29.
    EXPECT_EQ((words[1] >> 32) & 0x3F, 5u | (3u << 3));
    EXPECT_EQ((words[1] >> 38) & 1, 1u);
    EXPECT_EQ((words[1] >> 41) & 1, 1u);
    // Bit 38 follows the sign of the high selector: it is set for 3 in the first entry and clear
    // for 0x80000000 here.
    EXPECT_EQ((words[3] >> 38) & 1, 0u) << "second variant's selector is negative";
    for (size_t w = 4; w < 16; ++w) EXPECT_EQ(words[w], 0u) << "entries beyond the set's pipelines are zero";

    // Raising a pipeline's figures rewrites its load-shader fields.
    uint8_t* header = data->loadShaderInstructions[0];
    ASSERT_NE(header, nullptr);
    set.pipelines[0].runtimeState.total_spill_buffer_bytes = 400;
    set.pipelines[0].runtimeState.total_ipr_buffer_bytes = 9;
    set.patchEslPrograms();
    EXPECT_EQ(data->maxima[0].stack, 400u);
    // The field is a 16-bit little-endian count of four-byte units: 400 / 4 = 100, written twice,
    // at bytes 24 and 26.
    EXPECT_EQ(header[24] | header[25] << 8, 100);
    EXPECT_EQ(header[26] | header[27] << 8, 100);
    // 9 x 4 + 28 = 64, or 0x40, which already has its low five bits clear. The mask leaves out the
    // bits of byte 18 that the write does not own.
    EXPECT_EQ(header[18] & 0xE0, (9 * 4 + 28) & 0xE0);
    EXPECT_EQ(header[19], ((9 * 4 + 28) & 0xFFE0) >> 8);
}

TEST_F(IntersectionSets, LazyBuildHappensOnceAcrossThreads)
{
    const IntersectionProgramVariantSet vs = setOf({variant(), variant()});
    // A set builds its data once, so each round needs a new set to give the two threads another
    // chance to meet in the first build.
    for (int round = 0; round < 20; ++round) {
        HAL300::IntersectionPipelineSet set(vs, *device, 0, 0, false);
        const GantryKilnResource* seen[2] = {};
        const IntersectionEslData* data[2] = {};
        std::thread t0([&] {
            // Each thread writes its own array slot and reads the data pointer after its own
            // request has returned. The slots are compared after both joins, so the test adds no
            // race of its own.
            seen[0] = set.getEslResourceInfo();
            data[0] = set.eslData();
        });
        std::thread t1([&] {
            seen[1] = set.getEslResourceInfo();
            data[1] = set.eslData();
        });
        t0.join();
        t1.join();
        EXPECT_EQ(seen[0], seen[1]);
        EXPECT_EQ(data[0], data[1]) << "one build; the other thread sees it";
    }
}

TEST_F(IntersectionSets, CopyTakesItsOwnElementAndBlock)
{
    const IntersectionProgramVariantSet vs = setOf({variant()});
    HAL300::IntersectionPipelineSet source(vs, *device, 0, 0, false);
    // The source is built first, so that the null data of the copy below shows that the block is
    // not carried over. The variants themselves are shared, as the last check confirms.
    source.ensureEslData();
    HAL300::IntersectionPipelineSet copy(source);
    EXPECT_NE(copy.elementIndex(), 0u);
    EXPECT_NE(copy.elementIndex(), source.elementIndex());
    EXPECT_EQ(copy.eslData(), nullptr);
    copy.ensureEslData();
    EXPECT_NE(copy.eslData()->programs[0].gpuAddress, source.eslData()->programs[0].gpuAddress);
    EXPECT_EQ(copy.pipelines[0].variant, source.pipelines[0].variant);
}

TEST_F(IntersectionSets, ExcludedSetsBuildAtOnce)
{
    IntersectionFields f;
    f.excluded = true;
    const IntersectionProgramVariantSet vs = setOf({variant(f)});
    // Nothing here asks for the data, so finding it below means that the constructor built it.
    HAL300::IntersectionPipelineSet set(vs, *device, 0, kIntersectionNoElement, false);
    EXPECT_TRUE(set.excludedFromTables);
    EXPECT_NE(set.eslData(), nullptr);
}

TEST_F(IntersectionSets, ProgramCachesItsSetOnlyWhenGlobal)
{
    for (const bool global : {false, true}) {
        UserIntersectionProgram program(global ? 8 : 0);
        EXPECT_EQ(program.getOrCreatePipelineSet(*device, 0, 0), nullptr) << "no compiled entry";
        bool isNew = false;
        VariantSetEntry& entry = program.findOrInsertEntry({}, isNew);
        // The variant set is stored before the group is left, so that whoever waits on the group
        // finds the entry filled in.
        entry.variantSet = std::make_unique<IntersectionProgramVariantSet>(setOf({variant()}));
        entry.group->leave();
        const auto a = program.getOrCreatePipelineSet(*device, 0, 0);
        const auto b = program.getOrCreatePipelineSet(*device, 0, 0);
        ASSERT_NE(a, nullptr);
        // Both results are still held here, so separate sets cannot show the same address through
        // reuse of freed memory.
        EXPECT_EQ(a == b, global);
        EXPECT_EQ(a->shared, global);
    }
}

// ---- reflection scan and function relocations of intersection variants ----------------------------

Ref<KLNArgument> argument(uint32_t index, uint32_t type, bool iab, std::vector<KLNStructMember> members = {})
{
    auto a = Ref<KLNArgument>::adopt(new KLNArgument);
    a->setIndex(index);
    a->setType(type);
    a->setBufferElementIsIndirectArgumentBuffer(iab);
    // Without members the argument gets no struct type at all, rather than an empty one.
    if (!members.empty()) {
        auto t = Ref<KLNStructType>::adopt(new KLNStructType);
        t->setMembers(std::move(members));
        a->setBufferStructType(std::move(t));
    }
    return a;
}

TEST_F(IntersectionSets, ReflectionScanKeepsLayoutsOfArgumentBuffersBelow128)
{
    UserIntersectionProgram program;
    // The arguments at 3 and 127 qualify. The one at 4 is not an argument buffer, the one at 5 is
    // not a buffer, and 200 lies past the last table index, 127.
    const Ref<KLNData> data = KLNFunctionReflection::dataForArguments({
        argument(3, KLNArgumentTypeBuffer, true, {{0, 0, 60}, {1, 8, 58}, {2, 16, 7}}),
        argument(4, KLNArgumentTypeBuffer, false, {{0, 0, 60}}),
        argument(5, 2, true, {{0, 0, 60}}),
        argument(200, KLNArgumentTypeBuffer, true, {{0, 0, 60}}),  // beyond the layout table: ignored
        argument(127, KLNArgumentTypeBuffer, true, {{9, 24, 59}}),
    });
    ReflectionKey key;
    program.recordReflection(key, 0x3, data.get(), *device);
    EXPECT_TRUE(program.m_hasLayouts);
    ASSERT_NE(program.m_argumentLayouts[3], nullptr);
    EXPECT_EQ(program.m_argumentLayouts[3]->slots.size(), 2u) << "data type 7 has no 8-byte slot";
    ASSERT_TRUE(program.m_argumentLayouts[3]->slots.find(1));
    // A slot packs the data type into the top byte and the byte offset into the low bits: member 1
    // has type 58 at offset 8.
    EXPECT_EQ(*program.m_argumentLayouts[3]->slots.find(1), (58ull << 56) | 8);
    // The length ends with the last kept slot, 8 + 8 = 16. The member at offset 16 was dropped and
    // does not extend it.
    EXPECT_EQ(program.m_argumentLayouts[3]->encodedLength, 16u);
    EXPECT_EQ(program.m_argumentLayouts[4], nullptr);
    EXPECT_EQ(program.m_argumentLayouts[5], nullptr);
    ASSERT_NE(program.m_argumentLayouts[127], nullptr);
    EXPECT_EQ(program.m_argumentLayouts[127]->constantOffsetAtIndex(9), 24u);
    EXPECT_EQ(program.m_reflections.at(key).storedOptions, 0x3u);

    // Later data with more bits replaces the stored data; the layouts are not scanned again.
    const Ref<KLNData> later = KLNFunctionReflection::dataForArguments({argument(6, KLNArgumentTypeBuffer, true, {{0, 0, 60}})});
    // 0x10003 contains the stored 0x3 plus another bit, which is what lets it replace the earlier
    // data. Argument 6 would qualify for a layout, so its absence below shows that the scan ran
    // once.
    program.recordReflection(key, 0x10003, later.get(), *device);
    EXPECT_EQ(program.m_reflections.at(key).storedOptions, 0x10003u);
    EXPECT_EQ(program.m_reflections.at(key).reflectionData, later);
    EXPECT_EQ(program.m_argumentLayouts[6], nullptr);
    // A narrower request without data must not undo the wider one.
    program.recordReflection(key, 0x3, nullptr, *device);
    EXPECT_EQ(program.m_reflections.at(key).copiedOptions, 0x10003u);
}

TEST_F(IntersectionSets, SignalWithoutReflectionBitsRecordsNone)
{
    UserIntersectionProgram program;
    bool isNew = false;
    VariantSetEntry& entry = program.findOrInsertEntry({}, isNew);
    const Ref<KLNData> data = KLNFunctionReflection::dataForArguments({argument(1, KLNArgumentTypeBuffer, true, {{0, 0, 60}})});
    // The data holds an argument that would earn a layout, so the empty results come from the
    // options 0x400 and not from the data.
    entry.signalPending(0x400, nullptr, data.get(), nullptr, nullptr, false, 0, {}, ReflectionKey{}, *device);
    EXPECT_TRUE(program.m_reflections.empty());
    EXPECT_FALSE(program.m_hasLayouts);
}

TEST(IntersectionReflection, MalformedRecordsEndTheParse)
{
    // The second record announces 9999999 members but has a single number left, so the parse stops
    // there. The third record is well formed and is still not returned, while the first one, read
    // before the fault, is kept.
    const std::string text = "reflection\narg 1 0 1 1 0 0 60\narg 2 0 1 9999999 0\narg 3 0 0 0\n";
    const Ref<KLNData> data = KLNData::dataWithBytes(text.data(), text.size());
    const auto r = KLNFunctionReflection::newReflectionWithData_functionType_options(data.get(), KLNFunctionTypeIntersection, 0);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->arguments().size(), 1u);
    EXPECT_EQ(r->arguments()[0]->index(), 1u);
}

TEST_F(IntersectionSets, FunctionRelocationsWriteTheConstantSection)
{
    IntersectionFields f;
    // The variant needs constants to have a constant section for the relocations to write into.
    // The two targets fit in its 32 bytes without overlapping: an 8-byte address at 8 to 15 and
    // four bytes at 20 to 23.
    f.constants.assign(32, 0);
    auto v = variant(f);
    ASSERT_TRUE(v->const_allocation.allocation);
    DynamicLoader::ExternalSymbolInfo symbol;
    symbol.kind = DynamicLoader::kSymbolTextConst;
    symbol.offset = 8;
    v->linkInfo.exportedSymbols["bufferAddress"] = symbol;
    // The map holds its own copy of the first symbol, so reusing the variable does not move that
    // one.
    symbol.offset = 20;
    v->linkInfo.exportedSymbols["constant"] = symbol;

    auto function = Ref<KLNFunction>::adopt(new KLNFunction);
    auto buffer = makeRef<KLNBufferRelocation>();
    buffer->setSymbolName("bufferAddress");
    buffer->setBufferGPUAddress(0x123400000000ull);
    buffer->setOffset(0x40);
    auto constant = makeRef<KLNConstantRelocation>();
    constant->setSymbolName("constant");
    const uint8_t four[4] = {1, 2, 3, 4};
    constant->setData(KLNData::dataWithBytes(four, 4));
    // A relocation of neither kind is skipped, even when its name is nowhere.
    auto other = makeRef<KLNFunctionRelocation>();
    other->setSymbolName("nowhere");
    function->setRelocations({buffer, other, constant});
    EXPECT_TRUE(v->applyFunctionRelocations(*function));
    const auto* bytes = static_cast<const uint8_t*>(v->const_allocation.allocation.cpuAddress);
    uint64_t address = 0;
    std::memcpy(&address, bytes + 8, 8);
    // The written value is the buffer's address plus the relocation's offset, 0x123400000000 +
    // 0x40.
    EXPECT_EQ(address, 0x123400000040ull);
    EXPECT_EQ(std::memcmp(bytes + 20, four, 4), 0);
    auto missing = makeRef<KLNBufferRelocation>();
    missing->setSymbolName("nowhere");
    // This replaces the earlier list, so the unresolved buffer symbol alone makes the call fail.
    // The unknown name before was harmless because its relocation was of neither kind.
    function->setRelocations({missing});
    EXPECT_FALSE(v->applyFunctionRelocations(*function));
}

}  // namespace

namespace {

// Without a maker of their own, function tables get the pipelines' sets: the table's program entries
// come from the set's built state-load programs, and a copy has an element of its own.
TEST_F(IntersectionSets, TablesUsePipelineSetsWithoutAMaker)
{
    // The maker is a setting outside the set and the device, so it is cleared here to reach the
    // default whatever was installed before.
    Tarn::setIntersectionTableSetMaker(nullptr);
    IntersectionFields second;
    second.selectorLow = 3;
    const auto v0 = variant();
    const auto v1 = variant(second);
    const std::shared_ptr<IntersectionTableSet> set = makeIntersectionTableSet(setOf({v0, v1}), *device, 0, 0, false);
    ASSERT_TRUE(set);
    ASSERT_EQ(set->pipelineCount(), 2u);
    // Comparing addresses shows that the set refers to the given variant and not to a copy of it.
    EXPECT_EQ(&set->variant(1), v1.get());
    const uint32_t index = set->elementIndex();
    ASSERT_NE(index, 0u);
    const IntersectionTableSet::Program p0 = set->program(0);
    const IntersectionTableSet::Program p1 = set->program(1);
    ASSERT_NE(p0.gpuAddress, 0u);
    // Both programs lie in one block in pipeline order, so the second address is the higher one.
    EXPECT_GT(p1.gpuAddress, p0.gpuAddress);
    EXPECT_EQ(p0.entryWordA, v0->eslState.entryWordA);
    EXPECT_EQ(p1.entryWordB, v1->eslState.entryWordB);
    EXPECT_TRUE(set->eslResource());
    // The set's element holds the entries of the same programs.
    const std::array<uint64_t, 16> words = element(index);
    EXPECT_EQ(words[2], Enc::composeUserEntry(p1.gpuAddress, *v1).word(0));
    EXPECT_EQ(words[3], Enc::composeUserEntry(p1.gpuAddress, *v1).word(1));

    const std::shared_ptr<IntersectionTableSet> copy = set->copy();
    ASSERT_TRUE(copy);
    EXPECT_NE(copy->elementIndex(), 0u);
    EXPECT_NE(copy->elementIndex(), index);
    // The copy's program address differs because its programs live in a block of its own, just as
    // its entries live in another element.
    EXPECT_NE(copy->program(0).gpuAddress, p0.gpuAddress);
}

}  // namespace
