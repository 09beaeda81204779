// The mesh variant made from stand-in replies: the two nine-word stage records and the vs-control word
// (words worked out by hand), the mesh table's figures (item count, primitive type, thread limit, stage
// memory, signed values), the vs-state record in the indirect-command-buffer code heap and its pointer,
// output names, emission flags, the mesh entries of the special-binding tables, deferred and repeated
// finalize, the runtime update, the teardown of clones and the analysis object that touches no heap.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "device/tarn_device.h"
#include "isa/esl_state_load_encoder.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/variants/mesh_program_variant.h"
#include "programs/variants/program_binding_remap.h"
#include "tests/device/device_fixture.h"
#include "tests/programs/gather_test_support.h"
#include "tests/programs/canned_reply.h"

namespace {

namespace P = TKCMetadata::Program;
namespace M = TKCMetadata::Mesh;
namespace MO = TKCMetadata::MeshOutput;
namespace SB = TKCMetadata::SpecialBinding;
namespace B = TKCMetadata::Binding;
using Tarn::HAL300::MeshProgramVariant;
using Tarn::MeshStageRecord;
using Tarn::VsStateConfigGen3;

struct Reply : TarnTest::CannedReply {
    explicit Reply(const TKCCannedProgram& p) : CannedReply(p, "mesh") {}
};

// A mesh program: its mesh table's fields and child tables, and the binding table.
struct Mesh {
    TKCCannedProgram p;
    Mesh()
    {
        p.code.assign(64, 0);
        p.meshTable = TKCTableFields{};
    }
    Mesh& u32(unsigned field, uint32_t value)
    {
        p.meshTable->u32[field] = value;
        return *this;
    }
    Mesh& flag(unsigned field)
    {
        p.meshTable->flags[field] = true;
        return *this;
    }
    Mesh& dimensions(uint32_t x, uint32_t y, uint32_t z)
    {
        p.meshTableTables[M::kDimensions] = TKCTableFields{.u32 = {{0, x}, {1, y}, {2, z}}};
        return *this;
    }
    Mesh& counters(unsigned set, const std::array<uint32_t, 8>& values)
    {
        TKCTableFields t;
        for (unsigned i = 0; i < 8; ++i)
            if (values[i]) t.u32[i] = values[i];
        p.meshTableTables[set] = t;
        return *this;
    }
    // Output entries: a name (none: the entry has no name field) and a value.
    Mesh& outputs(const std::vector<std::pair<std::optional<std::string>, uint32_t>>& entries)
    {
        std::vector<TKCTableFields> list;
        for (const auto& [name, value] : entries) {
            TKCTableFields e;
            if (name) e.strings[MO::kName] = *name;
            e.u32[MO::kValue] = value;
            list.push_back(e);
        }
        p.meshTable->tableVectors[M::kOutputs] = list;
        return *this;
    }
    Mesh& binding(unsigned field, uint32_t value)
    {
        p.moduleProgram.u32[field] = value;
        return *this;
    }
};

TKCTableFields specialBinding(uint8_t kind, int32_t value, uint32_t position)
{
    TKCTableFields f;
    f.u8[SB::kKind] = kind;
    f.i32[SB::kValue] = value;
    f.u32[SB::kPosition] = position;
    return f;
}

class MeshVariantTest : public TarnTest::CreatedDeviceTest {
protected:
    void TearDown() override
    {
        variants.clear();
        CreatedDeviceTest::TearDown();
    }
    const TKCDeserializedReply& reply(const TKCCannedProgram& p)
    {
        replies.push_back(std::make_unique<Reply>(p));
        return replies.back()->view;
    }
    MeshProgramVariant* make(const Mesh& m, bool indirectCommandBuffers = false)
    {
        const TKCDeserializedReply& r = reply(m.p);
        const Tarn::ProgramBindingRemap remap(r, 8, false, false, nullptr, false);
        variants.push_back(std::make_unique<MeshProgramVariant>(*device, r, "mesh", remap, nullptr, VsStateConfigGen3(r),
                                                                indirectCommandBuffers, nullptr));
        return variants.back().get();
    }
    // Free bytes and chunks of all four heaps.
    std::pair<uint64_t, size_t> heapUse() const
    {
        uint64_t bytes = 0;
        size_t chunks = 0;
        for (Tarn::Heap<true>* heap : {&device->_heaps->generic(), &device->_heaps->code(),
                                       &device->_heaps->icbGeneric(), &device->_heaps->icbCode()})
            heap->queue()->sync([&] {
                heap->forEachChunk([&](const Tarn::Heap<true>::Chunk& c) {
                    bytes += c.freeBytes;
                    ++chunks;
                });
            });
        return {bytes, chunks};
    }
    uint64_t icbCodeFreeBytes() const
    {
        uint64_t bytes = 0;
        Tarn::Heap<true>& heap = device->_heaps->icbCode();
        heap.queue()->sync([&] { heap.forEachChunk([&](const Tarn::Heap<true>::Chunk& c) { bytes += c.freeBytes; }); });
        return bytes;
    }

    std::vector<std::unique_ptr<Reply>> replies;
    std::vector<std::unique_ptr<MeshProgramVariant>> variants;
};

// One configuration by hand: output words 0x13 and 0x25 with a stack (total 0x39), flags 6, 9 and 10, item
// word sizes 10 and 6 for 17 items (X = 105 & 0x7ffc = 104, Y = 173 >> 2 = 43), memory 100 + 64 and 50
// bytes, dimensions 5 x 3 x 2, load-shader counts 0x123 and 0x46.
TEST_F(MeshVariantTest, StageRecordWordsOfOneConfiguration)
{
    const MeshProgramVariant* v = make(Mesh().u32(M::kItemCount, 17).dimensions(5, 3, 2));
    VsStateConfigGen3 c;
    c.vertexWordA = 0x13;
    c.vertexWordB = 0x25;
    c.spillBytes = 8;
    c.flags = 0x640;
    c.meshWord8 = 10;
    c.meshWord9 = 6;
    c.meshWord6 = 100;
    c.meshWord7 = 50;
    c.bindingSizeBytes = 64;
    Tarn::ESLStateLoadEncoderGen2 encoder(Tarn::ProgramVariantType::Mesh);
    encoder.registerCounts[0] = 0x123;
    encoder.registerCounts[1] = 0x46;
    EXPECT_EQ(v->esl->stageRecord(c, encoder),
              (MeshStageRecord{0x00253913, 0xC0, 0x00460000, 0x918, 0, 0xC0010010, 0x00801805, 0x001A002B, 0x0001000B}));

    // Without a stack the total is the sum alone; no item words clear bit 7 of word 1; the counts keep
    // their field widths (12 and 18 bits).
    c.spillBytes = 0;
    c.meshWord8 = c.meshWord9 = 0;
    c.flags = 0;
    encoder.registerCounts[0] = 0x7FFFF;
    encoder.registerCounts[1] = 0x1FFF;
    const MeshStageRecord r = v->esl->stageRecord(c, encoder);
    EXPECT_EQ(r[0], 0x00253813u);
    EXPECT_EQ(r[1], 0u);
    EXPECT_EQ(r[2], 0x0FFF0000u);
    EXPECT_EQ(r[3], 0x001FFFF8u);
    EXPECT_EQ(r[7], 0u);
}

// Through the reply and finalize: word 5's last item index (bits 0-8) and item blocks (bits 16-20), with
// the configuration's flag 9 (mesh field 24) in bit 30.
TEST_F(MeshVariantTest, StageRecordWordFiveForItemCounts)
{
    struct Case {
        uint32_t items;
        bool flag9;
        uint32_t word5;
    };
    for (const Case c : {Case{0, false, 0x001F0000}, Case{1, false, 0}, Case{16, false, 0x0000000F},
                         Case{17, false, 0x00010010}, Case{17, true, 0x40010010}}) {
        SCOPED_TRACE(c.items);
        Mesh m;
        m.u32(M::kItemCount, c.items);
        if (c.flag9) m.flag(24);
        const MeshProgramVariant* v = make(m);
        ASSERT_TRUE(v->finalized);
        EXPECT_EQ(v->esl->itemCount, c.items);
        EXPECT_EQ(v->esl->directStageRecord[5], c.word5);
    }
}

// The direct record from the reply: mesh fields 4, 5 (output words), 8, 9 (item word sizes), 6, 7
// (memory), stage table field 2 (4 bytes each) and the main encoder's counts (binding fields 31 and 37).
TEST_F(MeshVariantTest, DirectStageRecordFromTheReply)
{
    Mesh m;
    m.u32(M::kItemCount, 2).u32(4, 3).u32(5, 4).u32(8, 8).u32(9, 12).u32(6, 20).u32(7, 33).dimensions(2047, 2048, 1);
    m.binding(P::kThreadInvariantSpills, 20).binding(P::kBindingValue37, 9);
    m.p.backendStage = TKCTableFields{.u32 = {{TKCMetadata::BackendStage::kThreadgroupMemoryWords, 3}}};
    const MeshProgramVariant* v = make(m);
    ASSERT_TRUE(v->finalized);
    // X = 27 & 0x7ffc = 24, Y = 19 >> 2 = 4; first count (20 + 3) >> 2 = 5, second ((9 + 3) >> 2) + 1 = 4;
    // memory (20 + 12 + 15) >> 4 = 2 and (33 + 15) >> 4 = 3; dimension y keeps 11 bits (2048 -> 0).
    EXPECT_EQ(v->esl->directStageRecord,
              (MeshStageRecord{0x00040703, 0x80, 0x00040000, 0x28, 0, 0x00000001, 0x004007FF, 0x00060004, 0x0000C002}));
    EXPECT_FALSE(v->esl->stageConfig) << "finalize deletes the configuration copy";
    EXPECT_EQ(v->esl->executeIndirectStageRecord, MeshStageRecord{}) << "no indirect command buffers";
}

TEST_F(MeshVariantTest, OutputPrimitiveTypeFromTheTopology)
{
    struct Case {
        std::optional<uint8_t> topology;
        uint32_t type;
    };
    for (const Case c : {Case{std::nullopt, 0}, Case{0, 0}, Case{1, 1}, Case{2, 3}, Case{7, 3}, Case{255, 3}}) {
        SCOPED_TRACE(c.topology ? int(*c.topology) : -1);
        Mesh m;
        if (c.topology) m.p.meshTable->u8[M::kOutputTopology] = *c.topology;
        EXPECT_EQ(make(m)->esl->outputPrimitiveType, c.type);
    }
}

// Fields 22-28 absent: limit 1024, thread limit 0, flags clear, stage memory 4 x stage words + field 6.
// Present: the limit as given, stage memory adds fields 28 and 7 x 25; the signed values sign-extended.
TEST_F(MeshVariantTest, ThreadLimitStageMemoryAndSignedValues)
{
    Mesh plain;
    plain.u32(M::kWord6, 10).u32(M::kWord7, 100);
    plain.p.backendStage = TKCTableFields{.u32 = {{TKCMetadata::BackendStage::kThreadgroupMemoryWords, 5}}};
    plain.binding(P::kStaticThreadgroupMemoryBytes, 17);
    const MeshProgramVariant* a = make(plain);
    EXPECT_EQ(a->max_total_threads_per_threadgroup, 1024u);
    EXPECT_EQ(a->thread_limit, 0u);
    EXPECT_EQ(a->esl->threadLimitRaw, 0u);
    EXPECT_FALSE(a->mesh_flag_23 || a->mesh_flag_26 || a->mesh_flag_27 || a->aux_flag_6);
    EXPECT_EQ(a->esl->stageMemoryBytes, 30u);
    EXPECT_EQ(a->reserved_threadgroup_words, 8u);
    EXPECT_EQ(a->static_threadgroup_memory_length, 32u);
    EXPECT_EQ(a->aux_value_0, 0);
    // Stage memory word: bit 0 set, 30 bytes in one 64-byte unit at bit 22.
    EXPECT_EQ(a->esl->encoder.loadShader.speclm.localMemoryEnable & 1, 1u);

    Mesh full = plain;
    full.u32(M::kThreadLimit, 64).u32(M::kWord7Multiplier, 3).u32(M::kWord28, 6).flag(M::kFlag23).flag(M::kFlag26).flag(M::kFlag27);
    full.p.postTessellation = TKCTableFields{.u8 = {{6, 2}}, .i8 = {{0, -3}, {2, 127}, {5, -128}}};
    const MeshProgramVariant* b = make(full);
    EXPECT_EQ(b->max_total_threads_per_threadgroup, 64u);
    EXPECT_EQ(b->thread_limit, 64u);
    EXPECT_TRUE(b->mesh_flag_23 && b->mesh_flag_26 && b->mesh_flag_27 && b->aux_flag_6);
    EXPECT_EQ(b->esl->stageMemoryBytes, 20u + 10 + 6 + 300);
    EXPECT_EQ(b->aux_value_0, -3);
    EXPECT_EQ(b->aux_value_2, 127);
    EXPECT_EQ(b->aux_value_5, -128);
}

// The vs-state record: header, then A3 A4 A5 A7 / A0 A1 A2 A6 / B3 B4 B5 B7 / B0 B1 B2 B6, one byte each
// (counters modulo 256); the GPU copy in the indirect-command-buffer code heap, also without indirect
// command buffers, and the pointer word over its address.
TEST_F(MeshVariantTest, VsStateRecordInTheIndirectCommandBufferCodeHeap)
{
    struct Case {
        const char* name;
        std::array<uint32_t, 8> a, b;
        std::array<uint32_t, 5> words;
    };
    const Case cases[] = {
        {"zero counters", {}, {}, {0x10100000, 0, 0, 0, 0}},
        {"both sets", {1, 2, 3, 4, 5, 6, 7, 0x108}, {0, 0, 0, 0x21, 0, 0, 0x1FF, 0}, {0x10100000, 0x08060504, 0x07030201, 0x21, 0xFF000000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mesh m;
        m.counters(M::kCountersA, c.a).counters(M::kCountersB, c.b);
        const MeshProgramVariant* v = make(m);
        EXPECT_EQ(v->vs_state_record, c.words);
        ASSERT_TRUE(v->vs_state_allocation);
        EXPECT_EQ(v->vs_state_allocation.heap, &device->_heaps->icbCode());
        EXPECT_EQ(v->code_heap, &device->_heaps->code());
        std::array<uint32_t, 5> gpu{};
        std::memcpy(gpu.data(), v->vs_state_allocation.cpuAddress, sizeof gpu);
        EXPECT_EQ(gpu, c.words);
        ASSERT_TRUE(v->vs_state_resource);
        EXPECT_EQ(v->esl->resources[1], v->vs_state_resource);
        const uint64_t g = v->vs_state_allocation.gpuAddress;
        EXPECT_EQ(v->vs_state_pointer, ((g & 0xFFFFFFFCull) << 32) | ((g >> 32) & 0xFF) | 0x500);
        EXPECT_FALSE(v->esl->executeIndirect.programAllocation);
        EXPECT_EQ(v->esl->executeIndirectStageRecord, MeshStageRecord{});
    }
}

// Names come from entries 6 on, and only when a counter of set B is non-zero; an empty name is not
// entered; a later entry of the same name wins; six or fewer entries give none.
TEST_F(MeshVariantTest, OutputNames)
{
    using Entries = std::vector<std::pair<std::optional<std::string>, uint32_t>>;
    const Entries eight = {{"p0", 0}, {"p1", 1}, {"p2", 2}, {"p3", 3}, {"p4", 4}, {"p5", 5}, {"color", 60}, {"uv", 70}};
    Entries repeated = eight;
    repeated.push_back({"", 80});
    repeated.push_back({"color", 90});
    struct Case {
        const char* name;
        std::array<uint32_t, 8> b;
        Entries entries;
        bool named;
        std::unordered_map<std::string, uint32_t> names;
    };
    const Case cases[] = {
        {"zero counters", {}, eight, false, {}},
        {"counter B7", {0, 0, 0, 0, 0, 0, 0, 1}, eight, true, {{"color", 60}, {"uv", 70}}},
        {"counter above a byte", {0x100}, eight, true, {{"color", 60}, {"uv", 70}}},
        {"empty and repeated names", {1}, repeated, true, {{"color", 90}, {"uv", 70}}},
        {"six entries", {1}, Entries(eight.begin(), eight.begin() + 6), true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mesh m;
        m.counters(M::kCountersB, c.b).outputs(c.entries);
        const MeshProgramVariant* v = make(m);
        EXPECT_EQ(v->esl->hasNamedOutputs, c.named);
        EXPECT_EQ(v->esl->outputNames, c.names);
    }
}

void clearMasks(Tarn::ProgramVariantESLState& s)
{
    s.setArgumentMasks({});
}

// Emission flags after finalize (a buffer binding is group 0), and each group alone by hand.
TEST_F(MeshVariantTest, EmissionFlags)
{
    const MeshProgramVariant* plain = make(Mesh());
    EXPECT_EQ(plain->esl->emissionFlags, 0xE00000000ull);
    Mesh buffer;
    buffer.p.moduleProgram.u32[P::kBufferAreaSize] = 8;
    buffer.p.moduleProgram.tableVectors[P::kBufferBindings] = {TKCTableFields{.i32 = {{B::kBindPoint, 3}}}};
    EXPECT_EQ(make(buffer)->esl->emissionFlags, 0xE20000000ull);

    // Each group alone, at construction (with and without state-load entries) and at finalize.
    struct Case {
        int mask;  // 0: buffer mask, 2: special buffer mask, 3 and 4: execute-indirect masks 0 and 3
        uint64_t construction, finalize;
    };
    for (const Case c : {Case{-1, 0x800000000, 0xE00000000}, Case{0, 0xE20000000, 0xE20000000},
                         Case{2, 0xE80000000, 0xE80000000}, Case{3, 0xE40000000, 0xE40000000},
                         Case{4, 0xF00000000, 0xF00000000}}) {
        SCOPED_TRACE(c.mask);
        Tarn::MeshProgramVariantESLState& s = *make(Mesh())->esl;
        clearMasks(s);
        s.changeArgumentMasks([&](Tarn::ArgumentMasks& m) {
            if (c.mask == 0) m.bufferMask[1] = 1;
            if (c.mask == 2) m.specialBufferMask[0] = 1;
            if (c.mask == 3) m.executeIndirectMasks[0][0] = 1;
            if (c.mask == 4) m.executeIndirectMasks[3][1] = 1;
        });
        s.emissionFlags = 0;
        s.raiseConstructionEmissionFlags(false);
        EXPECT_EQ(s.emissionFlags, c.construction);
        s.emissionFlags = 0;
        s.raiseConstructionEmissionFlags(true);
        EXPECT_EQ(s.emissionFlags, c.construction | 0x600000000);
        s.emissionFlags = 0;
        s.raiseFinalizeEmissionFlags();
        EXPECT_EQ(s.emissionFlags, c.finalize);
    }
    // The seventh execute-indirect mask counts for group 4 too.
    Tarn::MeshProgramVariantESLState& s = *make(Mesh())->esl;
    clearMasks(s);
    s.changeArgumentMasks([](Tarn::ArgumentMasks& m) { m.executeIndirectMasks[6][0] = 1; });
    s.emissionFlags = 0;
    s.raiseFinalizeEmissionFlags();
    EXPECT_EQ(s.emissionFlags, 0xF00000000ull);
    s.emissionFlags = 0;
    s.raiseConstructionEmissionFlags(false);
    EXPECT_EQ(s.emissionFlags, 0xF00000000ull);
}

// The mesh entries of the object table: driver words 166 (kind 43, every value, nothing listed), 167 (84),
// 168 (108), none for 111; execute-indirect sources 0x40000024, 167, 168, none, and 131's class-3 word.
TEST_F(MeshVariantTest, SpecialBindingWords)
{
    struct Case {
        uint8_t kind;
        uint32_t value;
        std::vector<uint32_t> words, executeIndirect;
    };
    const Case cases[] = {
        {43, 0, {166}, {0x40000024}},
        {43, 200, {166}, {0x40000024}},
        {84, 0, {167}, {167}},
        {108, 0, {168}, {168}},
        {111, 0, {}, {}},
        {131, 5, {0x80000005}, {0xC0000005}},
        {64, 0, {4, 5}, {4, 5}},
        {13, 2, {0x40000048}, {72}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.kind));
        std::array<Tarn::DriverArgumentOffset, 4> out{};
        ASSERT_TRUE(MeshProgramVariant::offsetForConstantType(out, c.kind, c.value));
        std::vector<uint32_t> written;
        for (size_t i = 0; i < c.words.size(); ++i) written.push_back(out[i].word);
        EXPECT_EQ(written, c.words);
        EXPECT_EQ(out[c.words.size()].word, 0u);
        const Tarn::DriverEIOffsetWords ei =
            MeshProgramVariant::executeIndirectOffsetForConstantType(c.kind, static_cast<int32_t>(c.value));
        EXPECT_EQ(std::vector<uint32_t>(ei.words.begin(), ei.words.begin() + ei.count), c.executeIndirect);
    }

    // Through the reply's finalize: the driver list at the bindings' positions.
    Mesh m;
    m.binding(P::kDriverArgumentAreaSize, 32);
    m.p.moduleProgram.tableVectors[P::kSpecialBindings] = {specialBinding(43, 7, 0), specialBinding(43, 2, 1),
                                                           specialBinding(84, 0, 2), specialBinding(108, 0, 3),
                                                           specialBinding(111, 0, 4), specialBinding(64, 0, 5)};
    const MeshProgramVariant* v = make(m);
    ASSERT_TRUE(v->finalized);
    ASSERT_FALSE(v->gather.malformed);
    EXPECT_EQ(TarnTest::gatheredEntryWords(v->gather.driver_gatherer), (std::vector<uint32_t>{166, 166, 167, 168, 0, 4, 5, 0}));
    EXPECT_EQ(v->globalBindings.threadgroup_memory_indices.count(), 0u);
}

// With indirect command buffers: the execute-indirect program with the 28-byte header, its stage record
// from its own encoder, the code in the indirect-command-buffer code heap.
TEST_F(MeshVariantTest, ExecuteIndirectProgramAndItsStageRecord)
{
    Mesh m;
    m.u32(M::kItemCount, 1).u32(4, 2).u32(5, 1);
    m.binding(P::kThreadInvariantSpills, 20).binding(P::kBindingValue37, 9);
    const MeshProgramVariant* v = make(m, true);
    ASSERT_TRUE(v->esl->executeIndirect.programAllocation);
    ASSERT_TRUE(v->esl->executeIndirect.encoder);
    EXPECT_EQ(v->esl->executeIndirect.encoder->ldshdrForm, Tarn::LoadShaderEmitLong);
    EXPECT_EQ(v->code_heap, &device->_heaps->icbCode());
    EXPECT_EQ(v->esl->executeIndirectStageRecord,
              (MeshStageRecord{0x00010302, 0, 0x00040000, 0x28, 0, 0, 0, 0, 0}));
    EXPECT_EQ(v->esl->directStageRecord, v->esl->executeIndirectStageRecord);
    EXPECT_EQ(v->vs_state_allocation.heap, &device->_heaps->icbCode());
}

// A shader that binds buffer bind point 59 or 60 waits for the pipeline's finalize; the configuration
// copy lives until then. A second finalize changes nothing.
TEST_F(MeshVariantTest, DeferredAndRepeatedFinalize)
{
    struct Case {
        int32_t bindPoint;
        bool deferred;
    };
    for (const Case c : {Case{59, true}, Case{60, true}, Case{58, false}, Case{61, false}}) {
        SCOPED_TRACE(c.bindPoint);
        Mesh m;
        m.u32(M::kItemCount, 3);
        m.p.moduleProgram.u32[P::kBufferAreaSize] = 8;
        m.p.moduleProgram.tableVectors[P::kBufferBindings] = {TKCTableFields{.i32 = {{B::kBindPoint, c.bindPoint}}}};
        MeshProgramVariant* v = make(m);
        EXPECT_EQ(v->needsRuntimeState(), c.deferred);
        EXPECT_EQ(v->finalized, !c.deferred);
        EXPECT_EQ(bool(v->esl->stageConfig), c.deferred);
        EXPECT_EQ(bool(v->binding_remap), c.deferred);
        if (c.deferred) {
            EXPECT_EQ(v->esl->directStageRecord, MeshStageRecord{});
        }
        v->finalize();
        EXPECT_TRUE(v->finalized);
        EXPECT_FALSE(v->esl->stageConfig);
        EXPECT_EQ(v->esl->directStageRecord[5], 2u);
        const MeshStageRecord record = v->esl->directStageRecord;
        const uint64_t flags = v->esl->emissionFlags;
        v->finalize();
        EXPECT_EQ(v->esl->directStageRecord, record);
        EXPECT_EQ(v->esl->emissionFlags, flags);
    }
    // A deferred variant that is never finalized frees its configuration copy with it.
    Mesh m;
    m.p.moduleProgram.u32[P::kBufferAreaSize] = 8;
    m.p.moduleProgram.tableVectors[P::kBufferBindings] = {TKCTableFields{.i32 = {{B::kBindPoint, 59}}}};
    make(m);
    variants.clear();
}

// The runtime update raises the state's figures and re-encodes the header; an analysis object ignores it.
TEST_F(MeshVariantTest, RuntimeUpdate)
{
    MeshProgramVariant* v = make(Mesh(), true);
    Tarn::DynamicLoader::RuntimeState s;
    s.max_temporary_register_count = 30;
    s.total_spill_buffer_bytes = 96;
    s.tls_alloc_size = 32;
    s.total_ipr_buffer_bytes = 12;
    s.global_binding_table_layout.global_binding_tgbuffers = 1u << 3;
    v->updateWithRuntimeState(s);
    EXPECT_EQ(v->esl->temporaryRegisterCount, 30u);
    EXPECT_EQ(v->esl->spillBufferBytes, 128u);
    EXPECT_EQ(v->esl->iprBufferBytes, 12u);
    // 128 bytes: 32 words in both halves; 12 bytes: 3 + 1 = 4.
    EXPECT_EQ(v->esl->encoder.loadShader.registerAllocation.allocationWord, 0x0000000400200020ull);
    ASSERT_TRUE(v->esl->executeIndirect.encoder);
    EXPECT_EQ(v->esl->executeIndirect.encoder->loadShader.registerAllocation.allocationWord, 0x0000000400200020ull);
    EXPECT_EQ(TarnTest::gatheredEntryWords(v->globalBindings.gatherer), std::vector<uint32_t>{166});

    MeshProgramVariant analysis(reply(Mesh().p));
    analysis.updateWithRuntimeState(s);
    analysis.finalize();
    EXPECT_FALSE(analysis.finalized);
}

// The record goes back to its heap with the variant, unless the variant is a clone's.
TEST_F(MeshVariantTest, CloneLeavesTheRecord)
{
    for (const bool clone : {false, true}) {
        SCOPED_TRACE(clone);
        MeshProgramVariant* v = make(Mesh());
        v->is_clone = clone;
        const uint64_t before = icbCodeFreeBytes();
        variants.clear();
        const uint64_t after = icbCodeFreeBytes();
        EXPECT_EQ(after == before, clone);
        EXPECT_GE(after, before);
    }
}

// The analysis object reads the reply's varyings and touches no heap, neither made nor destroyed.
TEST_F(MeshVariantTest, AnalysisObjectTouchesNoHeap)
{
    Mesh m;
    m.p.vertexVaryings = TKCTableFields{.strings = {{TKCMetadata::Varyings::kSemantics, "position,color"},
                                                    {TKCMetadata::Varyings::kTypes, "float4,half4"}}};
    const TKCDeserializedReply& r = reply(m.p);
    const auto before = heapUse();
    {
        const MeshProgramVariant analysis(r);
        EXPECT_EQ(heapUse(), before);
        EXPECT_EQ(analysis.varyings.varying_semantics, "position,color");
        EXPECT_EQ(analysis.varyings.varying_types, "float4,half4");
        EXPECT_FALSE(analysis.esl);
        EXPECT_FALSE(analysis.code.allocation);
        EXPECT_FALSE(analysis.vs_state_allocation);
        EXPECT_EQ(analysis.device, nullptr);
        EXPECT_EQ(analysis.uniqueId, 0u);
        EXPECT_FALSE(analysis.finalized);
        EXPECT_FALSE(analysis.is_clone);
    }
    EXPECT_EQ(heapUse(), before);
    // A full variant of the same reply does use the heaps.
    make(m);
    EXPECT_NE(heapUse(), before);
}

// The vs-control word by hand: item word sizes 10 -> 3 and 6 -> 2 (bit 10), flags 0, 1, 8 and 10 in
// bits 31, 30, 29 and 26; through the reply the flags come from mesh fields 16, 17, 18 and 21.
TEST_F(MeshVariantTest, VsControlWord)
{
    VsStateConfigGen3 c;
    c.meshWord8 = 10;
    c.meshWord9 = 6;
    c.flags = 0x503;
    EXPECT_EQ(Tarn::meshVsControlWord(c), 0xE4000803u);
    c.flags = 0x2FC;  // bits 2-7 and 9: none of the word's
    c.meshWord8 = 1017;
    c.meshWord9 = 0;
    EXPECT_EQ(Tarn::meshVsControlWord(c), 0xFFu);

    Mesh m;
    m.u32(8, 10).u32(9, 6).flag(16).flag(17).flag(18).flag(21);
    EXPECT_EQ(make(m)->vs_control_word, 0xE4000803u);
}

}  // namespace
