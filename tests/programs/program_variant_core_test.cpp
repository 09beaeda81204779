// The core every program variant runs first: identifiers, the four code placements, the figures of the
// binding and load tables, compile statistics, the compiled-function event and signpost, constant
// samplers, the retained reply image and the teardown.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "device/tarn_device.h"
#include "device/tarn_sampler.h"
#include "linker/tarn_function_signpost.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "platform/system/signpost.h"
#include "platform/system/time.h"
#include "programs/variants/program_bindings_list.h"
#include "programs/variants/program_variant.h"
#include "tests/device/device_fixture.h"
#include "tests/programs/canned_reply.h"

namespace {

namespace P = TKCMetadata::Program;
namespace ML = TKCMetadata::ModuleLink;
using Tarn::ProgramBindingRemap;
using Tarn::ProgramVariant;

using Reply = TarnTest::CannedReply;

// The smallest program of these tests: 64 bytes of text and nothing else, so each test adds just
// the fields it is about. The byte 0xA5 makes a patched byte stand out.
TKCCannedProgram program()
{
    TKCCannedProgram p;
    p.code = std::vector<uint8_t>(64, 0xA5);
    return p;
}

// Builds variants on a created device and owns the replies they were built from, so that a test
// can compare a variant with its reply for as long as the test body runs.
class ProgramVariantCore : public TarnTest::CreatedDeviceTest {
protected:
    // A user-stage variant (remap of a vertex program) of the program.
    std::unique_ptr<ProgramVariant> make(const TKCCannedProgram& p, bool useIndirectCodeHeap = false,
                                         bool driverProgram = false, bool withoutText = false)
    {
        replies.push_back(std::make_unique<Reply>(p));
        Reply& r = *replies.back();
        EXPECT_TRUE(r.ok);
        // A parsed reply always has text; the core's case of an empty one is made by hand.
        if (withoutText) r.view.sections[TKCDeserializedReply::kSlotCode] = Tarn::ReplySection{};
        const std::string name = "label";
        const ProgramBindingRemap remap(r.view, driverProgram ? 0 : 1, driverProgram, true, nullptr, false);
        return std::make_unique<ProgramVariant>(*device, r.view, name, remap, useIndirectCodeHeap);
    }
    // Free bytes of every chunk of the device's generic, code and indirect-command-buffer code heaps.
    uint64_t freeHeapBytes() const
    {
        // Each heap is walked inside a sync on its own queue, so the walk does not interleave with
        // work the heap runs there. bytes is captured by reference and returned right after, which
        // relies on sync finishing the block before it comes back.
        uint64_t bytes = 0;
        for (Tarn::Heap<true>* heap : {&device->_heaps->generic(), &device->_heaps->code(), &device->_heaps->icbCode()})
            heap->queue()->sync([&] { heap->forEachChunk([&](const Tarn::Heap<true>::Chunk& c) { bytes += c.freeBytes; }); });
        return bytes;
    }

    std::vector<std::unique_ptr<Reply>> replies;
};

TEST_F(ProgramVariantCore, UniqueIdsDifferAndStartAtOne)
{
    const auto a = make(program());
    const auto b = make(program());
    // Only a lower bound and the order are checked, not exact values, so the test does not depend
    // on how many variants were made before it.
    EXPECT_GE(a->uniqueId, 1u);
    EXPECT_NE(a->uniqueId, b->uniqueId);
    EXPECT_GT(b->uniqueId, a->uniqueId);
    EXPECT_EQ(a->label, "label");
}

TEST_F(ProgramVariantCore, FourPlacements)
{
    // An empty text still gets a placement; empty further sections get none.
    const auto bare = make(program(), false, false, true);
    EXPECT_TRUE(bare->code.allocation);
    EXPECT_NE(bare->text_resource, nullptr);
    EXPECT_EQ(bare->code_address, bare->code.allocation.gpuAddress);
    EXPECT_EQ(bare->code_heap, &device->_heaps->code());
    EXPECT_EQ(bare->const_resource, nullptr);
    EXPECT_EQ(bare->cstring_resource, nullptr);
    EXPECT_EQ(bare->common_resource, nullptr);
    EXPECT_FALSE(bare->const_allocation.allocation);
    // The placement made for the empty text does not count: the total adds up section lengths, not
    // allocated sizes.
    EXPECT_EQ(bare->total_bytes, 0u);

    TKCCannedProgram full = program();
    full.constants = std::vector<uint8_t>(40, 0x11);
    full.strings = {'a', 'b', 0};
    full.commonBytes = 200;
    const auto v = make(full);
    ASSERT_TRUE(v->const_allocation.allocation && v->cstring_allocation.allocation && v->common_allocation.allocation);
    EXPECT_EQ(0, std::memcmp(v->code.allocation.cpuAddress, full.code.data(), 64));
    EXPECT_EQ(0, std::memcmp(v->const_allocation.allocation.cpuAddress, full.constants.data(), 40));
    EXPECT_EQ(0, std::memcmp(v->cstring_allocation.allocation.cpuAddress, "ab", 3));
    const auto* common = static_cast<const uint8_t*>(v->common_allocation.allocation.cpuAddress);
    // The placement must be filled with zeros, since the program supplies no contents for common
    // data, only a length.
    EXPECT_EQ(std::vector<uint8_t>(common, common + 200), std::vector<uint8_t>(200, 0));
    // 64 + 40 + 3 + 200 = 307: the lengths go in unrounded, without any alignment padding.
    EXPECT_EQ(v->total_bytes, 64u + 40u + 3u + 200u);
    // Constants, strings and common data live in the generic heap; the views and copies match.
    EXPECT_EQ(v->const_allocation.allocation.heap, &device->_heaps->generic());
    EXPECT_EQ(v->cstring_view.address, v->cstring_allocation.allocation.gpuAddress);
    EXPECT_EQ(v->cstring_view.length, 3u);
    EXPECT_EQ(v->common_view.length, 200u);
    EXPECT_EQ(v->common_placement.gpuAddress, v->common_allocation.allocation.gpuAddress);
    EXPECT_EQ(v->text_view.address, v->code_address);
    EXPECT_EQ(v->text_view.length, 64u);
    EXPECT_EQ(v->text_view.pointer, v->code.allocation.cpuAddress);
}

TEST_F(ProgramVariantCore, IndirectCodeHeapAddressInSignpostAndRecord)
{
    std::mutex lock;
    std::vector<SysSignpost> posts;
    // The sink filters by name, so other signposts do not disturb the count of one below; the lock
    // covers calls from more than one thread.
    SysSignpostSetSinkForTesting([&](const SysSignpost& s) {
        std::lock_guard<std::mutex> g(lock);
        if (s.name == "FunctionCompiled") posts.push_back(s);
    });
    TKCCannedProgram p = program();
    p.moduleId = 9;
    // This flag asks for the event and the registered record; the next test shows that without it,
    // on a device that is no internal build, neither appears.
    p.link.moduleLink.flags[ML::kEmitCompiledEvent] = true;
    p.link.moduleLink.strings[ML::kLinkName] = "fn";
    const auto v = make(p, true);
    // The sink holds references to the locals lock and posts, so it has to go before this function
    // can return, and an ASSERT below may return early.
    SysSignpostSetSinkForTesting(nullptr);

    EXPECT_EQ(v->code_heap, &device->_heaps->icbCode());
    // Code in this heap is addressed 0x1000000000 (2 to the power 36) above its allocation's GPU
    // address. The text view, the signpost and the event record must all carry the shifted
    // address; in the ordinary code heap the two are equal, as the placement test checks.
    EXPECT_EQ(v->code_address, v->code.allocation.gpuAddress + 0x1000000000ull);
    EXPECT_EQ(v->text_view.address, v->code_address);
    ASSERT_EQ(posts.size(), 1u);
    const std::string sep = std::string(" ") + std::string(8, '\t') + "  ";
    EXPECT_EQ(posts[0].message, "Name=fn" + sep + "Label=label" + sep + "Type=function" + sep + "ID=9" + sep +
                                    "UniqueID=" + std::to_string(v->uniqueId) + sep + "RequestHash=" + v->requestHash +
                                    sep + "Addr=" + std::to_string(v->code_address) + sep + "Size=64");
    const std::optional<Tarn::FunctionCompiledEventInfo> record = device->variantEventInfo(v.get());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->codeAddress, v->code_address);
    EXPECT_EQ(record->codeSize, 64u);
    EXPECT_TRUE(record->reemitOnEverySystem);
}

TEST_F(ProgramVariantCore, NoEventWithoutTheFlagOutsideInternalBuilds)
{
    // With the internal-build setting off, the flag in the program alone decides, and program()
    // leaves it unset.
    device->_internalBuild = false;
    std::vector<SysSignpost> posts;
    SysSignpostSetSinkForTesting([&](const SysSignpost& s) { posts.push_back(s); });
    auto v = make(program());
    SysSignpostSetSinkForTesting(nullptr);
    EXPECT_TRUE(posts.empty());
    EXPECT_FALSE(device->variantEventInfo(v.get()));
    // The count is read while the variant still lives: as it was never registered, destroying it
    // must leave the count alone.
    const size_t before = device->compiledFunctionCount();
    v.reset();
    EXPECT_EQ(device->compiledFunctionCount(), before);
}

TEST_F(ProgramVariantCore, BindingTableMasksAndFlags)
{
    namespace SB = TKCMetadata::SpecialBinding;
    namespace LSB = TKCMetadata::ListedSpecialBinding;
    TKCCannedProgram p = program();
    // Listed indices: 5 (word 0), 64 and 127 (word 1 bits 0 and 63); 0x100000 is out of range.
    p.moduleProgram.u32Vectors[P::kListedIndices] = {5, 64, 127, 0x100000};
    // Feature codes 3 and 7 are not listed kinds; 48 is.
    p.moduleProgram.u32Vectors[P::kFeatureCodes] = {3, 7, 48};
    // Special bindings: kind 139 with the flag (value 70: word 1 bit 6), kind 139 without it, kind 139
    // whose fields stop before the flag, kind 138 with the flag.
    auto special = [](uint8_t kind, uint32_t value, std::optional<bool> flag) {
        // Without a value the flag field stays absent from the row, which is a different case from
        // a flag stored as false.
        TKCTableFields f;
        f.u8[SB::kKind] = kind;
        f.u32[SB::kValue] = value;
        if (flag) f.flags[LSB::kFlag] = *flag;
        return f;
    };
    // Only the first row has both kind 139 and a true flag, so it alone may set a mask bit; the
    // other three still appear in the list, hence the four entries checked below.
    p.moduleProgramTables[P::kSpecialBindings] = {special(139, 0xF00046, true), special(139, 3, false),
                                                  special(139, 4, std::nullopt), special(138, 5, true)};
    p.moduleProgram.flags[P::kHasTextureStores] = true;
    p.moduleProgram.u32[P::kSpillBytes] = 96;
    p.moduleProgram.u32[P::kInterfaceRegisters] = 12;
    p.moduleProgram.u32[P::kBindingValue41] = 41;
    p.moduleProgram.u32[P::kBindingValue42] = 42;
    p.moduleProgram.u32[P::kBindingValue35] = 35;
    p.moduleProgram.u32[P::kBindingValue37] = 37;
    p.moduleProgram.u32[P::kThreadInvariantSpills] = 31;
    p.moduleProgram.flags[P::kBindingFlag25] = true;
    p.link.moduleLink.flags[ML::kExtendedStackLimit] = true;
    // The low half of load_mask joins two 32-bit fields: 0x22 shifted up by 32 bits, plus 0x11, is
    // 0x2200000011. The third field is the whole upper half.
    p.link.moduleLink.u32[ML::kLoadMaskLow] = 0x11;
    p.link.moduleLink.u32[ML::kLoadMaskMiddle] = 0x22;
    p.link.moduleLink.u64[ML::kLoadMaskHigh] = 0x33;
    p.link.moduleLink.u32[ML::kLoadValue6] = 6;
    const auto v = make(p);

    EXPECT_EQ(v->listed_index_mask, (Tarn::VariantMask128{uint64_t{1} << 5, 1ull | 1ull << 63}));
    // 0xF00046 & 0xfffff = 0x46 = 70.
    EXPECT_EQ(v->special_binding_mask, (Tarn::VariantMask128{0, uint64_t{1} << 6}));
    ASSERT_TRUE(v->bindings_and_dma_list);
    EXPECT_EQ(v->bindings_and_dma_list->specialEntries.size(), 4u);
    EXPECT_TRUE(v->has_listed_kind);
    EXPECT_TRUE(v->binding_flag_17);
    EXPECT_TRUE(v->binding_flags_any);
    EXPECT_TRUE(v->binding_flag_25);
    EXPECT_TRUE(v->needs_stack_or_buffers);
    EXPECT_TRUE(v->extended_stack_limit);
    EXPECT_EQ(v->spill_buffer_bytes, 96u);
    EXPECT_EQ(v->compiled_spill_buffer_bytes, 96u);
    EXPECT_EQ(v->binding_value_38, 12u);
    EXPECT_EQ(v->binding_value_38b, 12u);
    EXPECT_EQ(v->binding_value_41, 41u);
    EXPECT_EQ(v->binding_value_42, 42u);
    EXPECT_EQ(v->binding_value_35, 35u);
    EXPECT_EQ(v->binding_value_37, 37u);
    EXPECT_EQ(v->binding_value_31, 31u);
    EXPECT_EQ(v->statistics.threadInvariantSpillsCount, 31u);
    EXPECT_EQ(v->load_mask, (Tarn::VariantMask128{0x2200000011ull, 0x33}));
    EXPECT_EQ(v->load_value_6, 6u);
    EXPECT_FALSE(v->is_clone);

    // Without spill, buffers, side effects or field 45 nothing needs the stack; code 54 is no listed kind.
    TKCCannedProgram quiet = program();
    quiet.moduleProgram.u32Vectors[P::kFeatureCodes] = {54, 11, 3};
    const auto q = make(quiet);
    EXPECT_FALSE(q->needs_stack_or_buffers);
    EXPECT_FALSE(q->has_listed_kind);
    EXPECT_EQ(q->special_binding_mask, (Tarn::VariantMask128{}));
    TKCCannedProgram flagged = quiet;
    flagged.moduleProgram.flags[P::kBindingFlag45] = true;
    EXPECT_TRUE(make(flagged)->needs_stack_or_buffers);
}

TEST_F(ProgramVariantCore, LayoutKey)
{
    TKCCannedProgram p = program();
    p.link.moduleLink.u32[ML::kLayoutHigh] = 0x1234;
    p.link.moduleLink.u32[ML::kLayoutSize] = 100;
    p.link.moduleLink.u64[ML::kLayoutAlignment] = 0x100000040ull;  // only the low 32 bits count: 64
    p.link.moduleLink.u32[ML::kLayoutLow] = 0xABCDE;
    p.link.moduleLink.u32[ML::kLayoutMiddle] = 0x1FF;
    p.link.moduleLink.u32[ML::kLayoutExtra] = 7;
    // Without binding-table field 40 the load fields are not read.
    const auto off = make(p);
    // With the layout flag unset the values stay at their defaults, although the load fields are
    // filled in: the key holds just 0x60 in bits 24-31, and the alignment is 1.
    EXPECT_EQ(off->layout_key, 0x60000000u);
    EXPECT_EQ(off->layout_alignment, 1u);
    EXPECT_EQ(off->layout_extra, 0u);
    EXPECT_EQ(off->layout_reserved, 0xffffffffu);

    p.moduleProgram.flags[P::kHasLayoutKey] = true;
    // From the top, the key consists of 0x1234 in bits 48-63, the rounded size 0x0080 in bits
    // 32-47, 0x60, then 0xFF from 0x1FF and 0xBCDE from 0xABCDE. Inputs that are too wide are cut
    // to their field: the ninth bit of 0x1FF would otherwise turn 0x60 into 0x61.
    const auto on = make(p);
    // 100 rounded up to 64 is 128; the old key keeps its 0x60 byte at bits 24-31.
    EXPECT_EQ(on->layout_key, 0x1234008060FFBCDEull);
    EXPECT_EQ(on->layout_alignment, 64u);
    EXPECT_EQ(on->layout_extra, 7u);
    for (size_t i = 0; i < 13; ++i) EXPECT_EQ(on->layout_cache[i], i < 6 ? 0 : ~0ull) << i;
}

TEST_F(ProgramVariantCore, RangesKeyValuesAndTelemetry)
{
    TKCCannedProgram p = program();
    // Starts without ends are accepted: each range then gets 0 as its end.
    p.link.moduleLink.u64Vectors[ML::kRangeStarts] = {0x10, 0x20, 0x30};
    auto pair = [](uint32_t key, uint32_t value) {
        TKCTableFields f;
        f.u32[TKCMetadata::KeyValue::kKey] = key;
        f.u32[TKCMetadata::KeyValue::kValue] = value;
        return f;
    };
    // Key 3 comes twice and the later row wins, so 33 replaces 30. The map orders the keys, so row
    // order does not matter beyond that.
    p.moduleLinkTables[ML::kKeyValues] = {pair(3, 30), pair(1, 10), pair(3, 33)};
    p.telemetry = std::vector<std::pair<std::string, uint32_t>>{{"alpha", 1}, {"beta", 2}};
    const auto v = make(p);
    using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
    EXPECT_EQ(v->range_list, (Ranges{{0x10, 0}, {0x20, 0}, {0x30, 0}}));
    EXPECT_TRUE(v->has_key_value_map);
    EXPECT_EQ(v->key_value_map, (std::map<uint32_t, uint32_t>{{1, 10}, {3, 33}}));
    EXPECT_EQ(v->statistics.telemetryNames, (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(v->statistics.telemetryValues, (std::vector<uint32_t>{1, 2}));

    p.link.moduleLink.u64Vectors[ML::kRangeEnds] = {0x18, 0x28, 0x38};
    p.moduleLinkTables.clear();
    const auto w = make(p);
    EXPECT_EQ(w->range_list, (Ranges{{0x10, 0x18}, {0x20, 0x28}, {0x30, 0x38}}));
    EXPECT_FALSE(w->has_key_value_map);
    EXPECT_TRUE(w->key_value_map.empty());
}

TEST_F(ProgramVariantCore, StatisticsFromBindingTableAndCounters)
{
    namespace C = TKCMetadata::Counters;
    TKCCannedProgram p = program();
    p.moduleProgram.u32[P::kTemporaryRegisters] = 8;
    p.moduleProgram.u32[P::kInstructionCount] = 120;
    p.moduleProgram.u32[P::kBranchCount] = 7;
    TKCTableFields calc;
    calc.u32[TKCMetadata::ConstantCalculation::kTemporaryRegisters] = 5;
    // The second row is empty: the temporary register count must come from the first row, 5, and
    // not be cleared by a later one.
    p.moduleProgramTables[P::kConstantCalculation] = {calc, TKCTableFields{}};
    // Without counters and remarks: the binding table's figures, other counters 0, remarks one zero byte.
    const auto plain = make(p);
    EXPECT_EQ(plain->statistics.instructionCount, 120u);
    EXPECT_EQ(plain->statistics.branchCount, 7u);
    EXPECT_EQ(plain->statistics.aluCount, 0u);
    EXPECT_EQ(plain->statistics.remarks, std::string(1, '\0'));
    EXPECT_TRUE(plain->has_constant_calculation);
    EXPECT_TRUE(plain->statistics.constantCalculationPhasePresent);
    EXPECT_EQ(plain->statistics.constantCalculationTemporaryRegisterCount, 5u);
    EXPECT_EQ(plain->statistics.compilationTimeMs, 0.0f);

    TKCTableFields counters;
    // Each counter holds 1000 plus its field number, so a field read into the wrong statistic
    // shows up by its value. Number 2 is left out.
    for (unsigned f : {0u, 1u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u, 16u, 17u, 18u, 19u})
        counters.u32[f] = 1000 + f;
    p.counters = counters;
    p.remarks = "hot loop";
    // On a timebase of 125/3 this is 2000 ms, on 1/1 it is 48 ms, so the expected value is worked
    // out from the timebase of the machine.
    p.compileTicks = 48000000;
    const auto v = make(p);
    const Tarn::CompileStatistics& s = v->statistics;
    // This figure still comes from the binding table, while instruction and branch counts switch
    // from 120 and 7 to the counters' 1004 and 1005.
    EXPECT_EQ(s.temporaryRegisterCount, 8u);
    EXPECT_EQ(s.threadgroupMemory, 1000u);
    EXPECT_EQ(s.spillsCount, 1001u);
    EXPECT_EQ(s.uniformRegisterCount, 1003u);
    EXPECT_EQ(s.instructionCount, 1004u);
    EXPECT_EQ(s.branchCount, 1005u);
    EXPECT_EQ(s.aluCount, 1006u);
    EXPECT_EQ(s.threadgroupAtomicCount, 1007u);
    EXPECT_EQ(s.deviceAtomicCount, 1008u);
    EXPECT_EQ(s.threadgroupLoadCount, 1009u);
    EXPECT_EQ(s.deviceLoadCount, 1010u);
    EXPECT_EQ(s.threadgroupStoreCount, 1011u);
    EXPECT_EQ(s.deviceStoreCount, 1012u);
    EXPECT_EQ(s.textureReadCount, 1013u);
    EXPECT_EQ(s.textureWriteCount, 1014u);
    EXPECT_EQ(s.waitCount, 1015u);
    EXPECT_EQ(s.fp16InstructionCount, 1016u);
    EXPECT_EQ(s.fp32InstructionCount, 1017u);
    EXPECT_EQ(s.int16InstructionCount, 1018u);
    EXPECT_EQ(s.int32InstructionCount, 1019u);
    EXPECT_EQ(s.remarks, std::string("hot loop") + '\0');
    SysTimebase base{1, 1};
    ASSERT_EQ(SysTimebaseInfo(&base), 0);
    EXPECT_FLOAT_EQ(s.compilationTimeMs, static_cast<float>(48000000.0 * base.numer / base.denom / 1e6));
    // A copy is deep.
    const Tarn::CompileStatistics copy = s;
    EXPECT_EQ(copy.remarks, s.remarks);
    EXPECT_NE(copy.remarks.data(), s.remarks.data());
}

// The conversion is ticks * numer / denom nanoseconds, divided by 1e6: 3000000 * 125 / 3 is
// 125000000 ns, or 125 ms.
TEST(HostTicks, ToMilliseconds)
{
    struct Case {
        uint64_t ticks;
        uint32_t numer, denom;
        double ms;
    };
    const Case cases[] = {
        {0, 125, 3, 0.0},
        {3000000, 125, 3, 125.0},         // 24 MHz ticks: 3 000 000 ticks are 125 ms
        {1000000, 1, 1, 1.0},
        {1ull << 60, 125, 3, 48038396025285.29},  // the product overflows 64 bits
        {7, 1, 0, 0.000007},              // a zero denominator counts as 1
    };
    // In uint64_t the product 2^60 * 125 would wrap to 2^60 * 13, about a tenth of the true value,
    // because 125 mod 16 is 13; the expected figure rules that out.
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(Tarn::hostTicksToMilliseconds(c.ticks, c.numer, c.denom), static_cast<float>(c.ms)) << c.ticks;
}

TEST_F(ProgramVariantCore, ConstantSamplersShareOneSamplerPerDescription)
{
    namespace CS = TKCMetadata::ConstantSampler;
    auto sampler = [](uint32_t mag, float lodMax) {
        TKCTableFields f;
        f.u32[CS::kMagFilter] = mag;
        // The clamp is a float stored bit for bit in a 32-bit field: 8.0f goes in as 0x41000000.
        f.u32[CS::kLodMaxClamp] = std::bit_cast<uint32_t>(lodMax);
        return f;
    };
    TKCCannedProgram p = program();
    // The first and third descriptions are equal, the second differs in the magnification filter,
    // so two distinct samplers fill three slots; slots keep the order of the rows.
    p.moduleLinkTables[ML::kConstantSamplers] = {sampler(1, 8.0f), sampler(0, 8.0f), sampler(1, 8.0f)};
    const auto v = make(p);
    ASSERT_EQ(v->constant_samplers.size(), 3u);
    ASSERT_EQ(v->constant_sampler_indices.size(), 3u);
    EXPECT_EQ(v->constant_samplers[0], v->constant_samplers[2]);
    EXPECT_NE(v->constant_samplers[0], v->constant_samplers[1]);
    EXPECT_EQ(v->constant_sampler_indices[0], v->constant_samplers[0]->resourceIndex());
    EXPECT_NE(v->constant_sampler_indices[0], v->constant_sampler_indices[1]);
    EXPECT_EQ(v->constant_samplers[0]->description().lodMaxClamp, 8.0f);
    // A second variant of the same descriptions shares the samplers while the first lives.
    const auto w = make(p);
    EXPECT_EQ(w->constant_samplers[1], v->constant_samplers[1]);
}

TEST_F(ProgramVariantCore, RemapCopyOnlyForUserAndIntersectionForms)
{
    const auto user = make(program());
    ASSERT_TRUE(user->binding_remap);
    EXPECT_TRUE(user->binding_remap->customBorderColorSamplers);
    EXPECT_FALSE(user->binding_remap->isDriverProgram);
    EXPECT_TRUE(user->custom_border_color_samplers);
    ASSERT_TRUE(user->bindings_and_dma_list);
    // Drops both members together, so whatever needs the remap or the bindings list has to read
    // them before this call.
    user->releaseFinalizeInputs();
    EXPECT_FALSE(user->binding_remap);
    EXPECT_FALSE(user->bindings_and_dma_list);
    user->releaseFinalizeInputs();  // a second release finds nothing

    // A driver program's variant gets neither member, so code that reads them has to test them
    // first.
    const auto driver = make(program(), false, true);
    EXPECT_FALSE(driver->binding_remap);
    EXPECT_FALSE(driver->bindings_and_dma_list);
}

TEST_F(ProgramVariantCore, RetainedReplyFollowsTheRelocatedText)
{
    TKCCannedProgram keepable = program();
    // Two conditions must hold for the image to be kept: this field in the program and debug-info
    // caching on the device. The test leaves out one, then the other, before it sets both.
    keepable.link.moduleLink.u32[ML::kImage] = 1;
    const auto none = make(keepable);
    EXPECT_TRUE(none->retained_reply.empty()) << "debug-info caching is off";

    device->_shaderDebugInfoCaching = true;
    EXPECT_TRUE(make(program())->retained_reply.empty()) << "the compiler did not mark the image as keepable";
    const auto v = make(keepable);
    const Reply& r = *replies.back();
    ASSERT_EQ(v->retained_reply.size(), r.image.size());
    EXPECT_EQ(0, std::memcmp(v->retained_reply.data(), r.image.data(), r.image.size()));
    // The section's data pointer lies inside the image, so the difference is the text's offset in
    // it.
    const ptrdiff_t textAt = r.view.section(TKCDeserializedReply::kSlotCode).data - r.image.data();
    EXPECT_EQ(v->retained_text_offset, static_cast<uint64_t>(textAt));

    // The loader patched the placed text: the copy step brings it into the retained image, no further.
    static_cast<uint8_t*>(v->code.allocation.cpuAddress)[3] = 0x5A;
    v->copyRelocatedTextIntoRetainedReply();
    // Byte 3 has changed and byte 4 has not; past the 64 bytes of text the image must still equal
    // the reply.
    EXPECT_EQ(static_cast<uint8_t>(v->retained_reply[textAt + 3]), 0x5A);
    EXPECT_EQ(static_cast<uint8_t>(v->retained_reply[textAt + 4]), 0xA5);
    EXPECT_EQ(0, std::memcmp(v->retained_reply.data() + textAt + 64, r.image.data() + textAt + 64,
                             r.image.size() - textAt - 64));
    device->_shaderDebugInfoCaching = false;
}

TEST_F(ProgramVariantCore, TeardownFreesEveryPlacementAndUnregisters)
{
    TKCCannedProgram p = program();
    p.constants = std::vector<uint8_t>(40, 1);
    p.strings = {'s', 0};
    p.commonBytes = 96;
    p.data = std::vector<uint8_t>(32, 2);
    p.link.moduleLink.flags[ML::kEmitCompiledEvent] = true;
    // A first variant makes the chunks; the second's teardown must give back all it took.
    make(p, true).reset();
    make(p).reset();
    // Taken after both code heaps have served a variant once: a new chunk made later would add
    // free bytes of its own and spoil the comparison at the end.
    const uint64_t before = freeHeapBytes();
    const size_t registered = device->compiledFunctionCount();
    auto v = make(p, true);
    auto w = make(p);
    // Makes sure that the variants did take space; otherwise the equality after the teardown would
    // prove nothing.
    EXPECT_LT(freeHeapBytes(), before);
    EXPECT_EQ(device->compiledFunctionCount(), registered + 2);
    // Used after the reset only as a lookup key and never dereferenced.
    const void* address = v.get();
    v.reset();
    w.reset();
    EXPECT_EQ(freeHeapBytes(), before);
    EXPECT_EQ(device->compiledFunctionCount(), registered);
    EXPECT_FALSE(device->variantEventInfo(address));
}

TEST_F(ProgramVariantCore, VariantsBuiltOnSeveralThreadsShareTheDeviceSafely)
{
    // Each thread builds and destroys variants with a constant sampler and a registered event; the ids
    // stay unique, the shared sampler is one object and every record goes with its variant.
    namespace CS = TKCMetadata::ConstantSampler;
    TKCCannedProgram p = program();
    p.link.moduleLink.flags[ML::kEmitCompiledEvent] = true;
    TKCTableFields sampler;
    sampler.u32[CS::kMinFilter] = 1;
    p.moduleLinkTables[ML::kConstantSamplers] = {sampler};
    // One reply and one remap serve all threads; they are const and declared first, so they
    // outlive the threads and the variants in made.
    const Reply reply(p);
    ASSERT_TRUE(reply.ok);
    const ProgramBindingRemap remap(reply.view, 1, false, false, nullptr, false);
    const size_t registered = device->compiledFunctionCount();
    constexpr int kThreads = 4, kEach = 8;
    // Sized before the threads start, so each thread appends to its own inner vector and the outer
    // one never changes; this needs no lock.
    std::vector<std::vector<std::unique_ptr<ProgramVariant>>> made(kThreads);
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it while earlier threads are already
    // running.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Odd rounds use the indirect code heap, so each thread places four variants in each
            // heap.
            for (int i = 0; i < kEach; ++i)
                made[t].push_back(std::make_unique<ProgramVariant>(*device, reply.view, "t", remap, (i & 1) != 0));
        });
    for (std::thread& t : threads) t.join();
    std::set<uint64_t> ids;
    for (const auto& list : made)
        for (const auto& v : list) {
            // A duplicate id would make the set smaller than the 4 * 8 = 32 variants.
            ids.insert(v->uniqueId);
            EXPECT_EQ(v->constant_samplers.at(0), made[0][0]->constant_samplers.at(0));
        }
    EXPECT_EQ(ids.size(), size_t{kThreads * kEach});
    EXPECT_EQ(device->compiledFunctionCount(), registered + kThreads * kEach);
    // Drops the joined threads; a second join on them would throw.
    threads.clear();
    // The variants are destroyed from several threads too, so the unregistering and the last uses
    // of the shared sampler can overlap.
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { made[t].clear(); });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(device->compiledFunctionCount(), registered);
}

}  // namespace
