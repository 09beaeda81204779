// Deep clones of render pipelines: each stage's code is copied to new memory with its state-load
// programs and relocations moved along, the clone is linked and finalized again, its visible function
// tables are cloned under the same resource indices with entries moved to the copied code, and
// destroying the clone leaves everything it shares to the source.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "compiler/user_render_pipeline.h"
#include "compiler/user_tile_shader_factory.h"
#include "isa/quill_disassembler.h"
#include "platform/kiln/function_table_descriptors.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "platform/kiln/tile_render_pipeline_descriptor.h"
#include "programs/tkc_stream_tokens.h"
#include "programs/variants/fragment_program_variant.h"
#include "programs/variants/mesh_program_variant.h"
#include "programs/variants/object_program_variant.h"
#include "programs/variants/vertex_program_variant.h"
#include "raytracing/visible_function_table.h"
#include "render/tarn_render_pipeline_state.h"
#include "tests/compiler/user_stage_test_support.h"
#include "tests/linker/link_test_support.h"

namespace TarnTest {
namespace {

using Tarn::ProgramVariant;
using Tarn::RenderPipeline;
namespace ML = TKCMetadata::ModuleLink;

constexpr uint8_t kFragmentToken = 4, kMeshToken = 10, kObjectToken = 9;
// Selects the low 48 bits of the shader address word. The upper 16 are compared separately with a
// shift, so a change to either part is caught on its own.
constexpr uint64_t kMask48 = 0xFFFFFFFFFFFFull;
// The vertex code: "shade" at 0x40; an out-of-line constant-calculation program at 0x100.
constexpr uint64_t kShadeOffset = 0x40;
// Both offsets must lie inside the vertex program's code, which SetUp makes 512 (0x200) bytes
// long. If that code is shortened below 0x100, the branch target falls outside it.
constexpr uint32_t kConstantCalculationOffset = 0x100;

// Reports whatever number it is given as its handle value. This lets a test store an address
// computed by hand, or a value that matches no function such as 0x7000, without building a real
// function handle.
struct ValueHandle final : Tarn::FunctionHandleView {
    explicit ValueHandle(uint64_t v) : value(v) {}
    uint64_t handleValue() const override { return value; }
    uint64_t value;
};

// The array is indexed by the stage's value, so its order must follow the Stage enumerators:
// vertex, fragment, tile, object, mesh. The result is null for a stage the pipeline lacks, and
// callers check for that. A new stage needs an entry here, because stageBytes walks up to
// kStageCount.
ProgramVariant* variantOf(const RenderPipeline& p, RenderPipeline::Stage s)
{
    ProgramVariant* const v[] = {p.vertex_variant, p.fragment_variant, p.tile_variant, p.object_variant,
                                 p.mesh_variant};
    return v[s];
}

// Returns a copy of the first codeSize bytes, read through the CPU mapping, so the result is a
// snapshot that later writes to the code do not change. The code block must be mapped for the CPU.
std::vector<uint8_t> codeBytes(const ProgramVariant& v)
{
    const auto* p = static_cast<const uint8_t*>(v.code.allocation.cpuAddress);
    return {p, p + v.codeSize};
}

// Bytes the device's heaps hand out at present.
uint64_t bytesInUse(Tarn::Device& d)
{
    // Usage is the sum of chunk size minus free bytes over three heaps, so a chunk of 0x10000
    // bytes with 0xC000 free adds 0x4000. Only differences between two calls matter to the tests;
    // placements made outside these heaps are not seen.
    uint64_t used = 0;
    for (Tarn::Heap<true>* heap : {&d._heaps->generic(), &d._heaps->code(), &d._heaps->icbCode()})
        heap->forEachChunk([&](const Tarn::Heap<true>::Chunk& c) {
            // Only the low 56 bits of the size field enter the sum. The top byte is masked off
            // before the subtraction, or it would swamp the count.
            used += (c.resource->_res.allocationSize & 0x00FFFFFFFFFFFFFFull) - c.freeBytes;
        });
    return used;
}

// The text of the instruction at `offset` of a state-load program.
std::string instructionAt(const Tarn::ESLStateLoadEncoderGen2& e, size_t offset)
{
    const std::span<const uint8_t> p = e.program();
    // An offset at or past the end gives an empty string, so the caller's comparison fails with
    // readable text. Without this check the subtraction on the next line would wrap and the
    // disassembler would be told to read far beyond the program.
    if (offset >= p.size()) return {};
    return Tarn::QuillDisassembler::disassembleOne(p.data() + offset, p.size() - offset).text;
}

// Formats in lower case without leading zeros, so 256 becomes "0x100". The result is compared with
// disassembler text character by character and has to keep the same form. The buffer needs at most
// 19 characters: the prefix, 16 digits and the terminator.
std::string hex(uint64_t v)
{
    char s[32];
    std::snprintf(s, sizeof s, "0x%" PRIx64, v);
    return s;
}

// Registers canned programs for the stages, builds source pipelines from them and keeps references
// to what it builds. The source builders hand out borrowed pointers that stay valid until TearDown
// clears the vectors, so a test never releases a source itself. A clone, by contrast, is a local
// of the test and is gone before TearDown runs.
class RenderPipelineClone : public StageFactoryTest {
protected:
    void SetUp() override
    {
        StageFactoryTest::SetUp();
        TKCCannedProgram vertex;
        // The vertex code is all zeros while the other stages use 0x5A, so a copy taken from the
        // wrong kind of stage shows up in a byte comparison.
        vertex.code.assign(512, 0);
        withSections(vertex);
        vertex.link.visibleFunctions = {"shade"};
        // Names and offsets are parallel lists: entry 0 of one belongs to entry 0 of the other.
        // The handle test relies on this when it expects the value of "shade" to be the code
        // address plus 0x40.
        vertex.link.visibleFunctionOffsets = {kShadeOffset};
        // A constant-calculation program the state-load program branches to.
        TKCTableFields calculation;
        calculation.u32[TKCMetadata::ConstantCalculation::kTemporaryRegisters] = 6;
        vertex.moduleProgramTables[P::kConstantCalculation] = {calculation};
        // The offset is relative to the start of the vertex code. The state-load test expects the
        // branch target to be code address plus 0x100, in the source and in the copy alike.
        vertex.link.moduleLink.u32Vectors[ML::kConstantCalculationOffsets] = {kConstantCalculationOffset};
        vertex.link.moduleLink.u32[ML::kLoadValue6] = 448;
        vertex.moduleProgram.flags[P::kConstantCalculationNotInlined] = true;
        registerProgram(TKCStreamTokenVertexProgram, vertex);
        TKCCannedProgram other;
        other.code.assign(256, 0x5A);
        withSections(other);
        // One canned program serves four tokens. The cast on the last one is needed because a
        // braced list in a range-for must have a single element type, and the other three are
        // already uint8_t.
        for (uint8_t token : {kFragmentToken, kMeshToken, kObjectToken, uint8_t(TKCStreamTokenTileProgram)})
            registerProgram(token, other);
    }
    void TearDown() override
    {
        // Order matters here: pipelines are released first, while the functions, the tile factory
        // and the base fixture's device still exist. The function objects themselves stay in their
        // vector until the fixture is destroyed, after the base teardown, so their vendor data is
        // detached now. The base teardown comes last.
        sources.clear();
        tiles.clear();
        for (const Ref<KLNFunction>& f : functions) f->setVendorPrivate(nullptr);
        tileFactoryOwner.reset();
        StageFactoryTest::TearDown();
    }
    // Constants, string constants, common data and a data section of their own.
    static void withSections(TKCCannedProgram& p)
    {
        // The sections are all non-empty because the copy test asserts a mapped block for
        // constants, strings and common data, and a data block to share. Common data is given as a
        // size only, with no bytes of its own.
        p.constants.assign(24, 0xC1);
        p.strings = {'a', 'b', 0};
        p.commonBytes = 40;
        p.data.assign(32, 0xD7);
    }
    Ref<KLNFunction> function(const std::string& name, KLNFunctionType type)
    {
        // The vector keeps the function alive beyond the descriptor that names it, and lets
        // TearDown reach it. A separate reference is returned, so a later push_back that moves the
        // vector's storage does no harm to the caller.
        functions.push_back(newFunction(name, type));
        return functions.back();
    }
    TarnSorrelFamilyRenderPipeline* renderSource()
    {
        auto d = makeRef<KLNRenderPipelineDescriptor>();
        d->setVertexFunction(function("vert", KLNFunctionTypeVertex));
        d->setFragmentFunction(function("frag", KLNFunctionTypeFragment));
        auto linked = makeRef<KLNLinkedFunctions>();
        // The linked function's name has to match the "shade" that SetUp exports from the vertex
        // program. The handle test expects exactly one handle in the vertex stage, so linking
        // another function here would break it.
        linked->setFunctions({function("shade", KLNFunctionTypeVisible)});
        d->setVertexLinkedFunctions(linked);
        return made(factory.createRenderPipeline_impl(d.get(), device.get(), nullptr, 0, nullptr, &error, nullptr,
                                                      nullptr, nullptr));
    }
    // Builds the object, mesh and fragment form. It links no visible functions, so tests of
    // handles and tables start from renderSource instead.
    TarnSorrelFamilyRenderPipeline* meshSource()
    {
        auto d = makeRef<KLNMeshRenderPipelineDescriptor>();
        d->setObjectFunction(function("obj", KLNFunctionTypeObject));
        d->setMeshFunction(function("mesh", KLNFunctionTypeMesh));
        d->setFragmentFunction(function("frag", KLNFunctionTypeFragment));
        return made(factory.createRenderPipeline_impl(d.get(), device.get(), nullptr, 0, nullptr, &error, nullptr,
                                                      nullptr, nullptr));
    }
    const RenderPipeline* tileSource()
    {
        auto d = makeRef<KLNTileRenderPipelineDescriptor>();
        // The tile function is created with the fragment function type. The pipeline is made by
        // the separate tile factory and has its own class, which is why it does not pass through
        // made().
        d->setTileFunction(function("tile", KLNFunctionTypeFragment));
        d->colorAttachments()->objectAtIndexedSubscript(0)->setPixelFormat(70);
        const Ref<KLNObject> p = tileFactoryOwner->createTileRenderPipeline_impl(d.get(), device.get(), nullptr, 0, nullptr,
                                                                                 &error, nullptr, nullptr, nullptr);
        auto* tile = dynamic_cast<TarnSorrelFamilyTileRenderPipeline*>(p.get());
        EXPECT_TRUE(tile) << (error ? error->localizedDescription() : "");
        // A failed build has already been recorded by the expectation above. The null result lets
        // the caller stop with its own assertion, which a function returning a value cannot do
        // through ASSERT.
        if (!tile) return nullptr;
        tiles.push_back(p);
        // This points into the pipeline object, not at a copy, so it is valid only because the
        // object was put in tiles just before.
        return &tile->_impl;
    }
    // Checks the result, takes a lasting reference and returns a plain pointer. EXPECT is used
    // because gtest's ASSERT macros only work in functions returning void. A null or differently
    // typed object is not stored and comes back as null, so callers assert on the result.
    TarnSorrelFamilyRenderPipeline* made(const Ref<KLNObject>& p)
    {
        EXPECT_TRUE(p) << (error ? error->localizedDescription() : "");
        auto* r = dynamic_cast<TarnSorrelFamilyRenderPipeline*>(p.get());
        if (r) sources.push_back(Ref<TarnSorrelFamilyRenderPipeline>(r));
        return r;
    }

    std::vector<Ref<KLNFunction>> functions;
    std::vector<Ref<TarnSorrelFamilyRenderPipeline>> sources;
    std::vector<Ref<KLNObject>> tiles;
    Ref<KLNError> error;
    // Held by pointer so that TearDown can destroy the factory at a chosen moment, before the base
    // fixture is torn down. It borrows the address of the compiler rather than owning it.
    std::unique_ptr<Tarn::UserTileShaderFactory> tileFactoryOwner =
        std::make_unique<Tarn::UserTileShaderFactory>(&compiler, kStageTraceId, true);
};

// Runs the same checks over the three pipeline forms. The clone is a local of the loop body, so it
// is destroyed before the next form is built.
TEST_F(RenderPipelineClone, EachStageIsCopiedToNewCodeAndFinalized)
{
    enum class Kind { Render, Mesh, Tile };
    struct Case {
        const char* name;
        Kind kind;
        std::vector<RenderPipeline::Stage> stages;
    };
    const Case cases[] = {
        {"vertex and fragment", Kind::Render, {RenderPipeline::kVertexStage, RenderPipeline::kFragmentStage}},
        // The mesh form, though the pipeline also has a fragment stage.
        {"object, mesh and fragment", Kind::Mesh,
         {RenderPipeline::kFragmentStage, RenderPipeline::kObjectStage, RenderPipeline::kMeshStage}},
        {"tile", Kind::Tile, {RenderPipeline::kTileStage}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RenderPipeline* source = c.kind == Kind::Tile ? tileSource()
                                       : c.kind == Kind::Mesh ? &meshSource()->_impl
                                                              : &renderSource()->_impl;
        ASSERT_TRUE(source);
        const RenderPipeline& from = *source;
        RenderPipeline clone;
        ASSERT_TRUE(clone.clone(from, device.get()));
        EXPECT_TRUE(clone.ownsVariants);
        EXPECT_TRUE(clone.finalized);
        EXPECT_EQ(clone.meshPrimitiveCode, from.meshPrimitiveCode);
        // Exactly one form sets each of these variants, so a clone that takes the wrong path is
        // caught even if the stages listed for the case look right.
        EXPECT_EQ(clone.mesh_variant != nullptr, c.kind == Kind::Mesh);
        EXPECT_EQ(clone.tile_variant != nullptr, c.kind == Kind::Tile);
        for (RenderPipeline::Stage s : c.stages) {
            SCOPED_TRACE(s);
            const ProgramVariant* a = variantOf(from, s);
            const ProgramVariant* b = variantOf(clone, s);
            ASSERT_TRUE(a && b);
            EXPECT_NE(a, b);
            EXPECT_TRUE(b->is_clone);
            EXPECT_FALSE(a->is_clone);
            EXPECT_NE(b->code_address, a->code_address);
            EXPECT_EQ(b->code_address, b->code.allocation.gpuAddress);
            // The addresses differ but the bytes must match, so this canned code may hold nothing
            // that depends on where it lies. Code that does is covered by the relocation test,
            // where the copy's bytes are expected to change.
            EXPECT_EQ(codeBytes(*b), codeBytes(*a));
            // The sections lie in new blocks with the source's bytes; the data block is the source's.
            struct Section {
                const Tarn::HeapBlock& from;
                const Tarn::HeapBlock& to;
            };
            for (const Section& section : {Section{a->const_allocation, b->const_allocation},
                                           Section{a->cstring_allocation, b->cstring_allocation},
                                           Section{a->common_allocation, b->common_allocation}}) {
                const Tarn::Heap<true>::Allocation& x = section.from.allocation;
                const Tarn::Heap<true>::Allocation& y = section.to.allocation;
                // Both blocks must be mapped before the memcmp below reads them. The length check
                // there is an assertion for the same reason: a shorter copy would be read past its
                // end.
                ASSERT_TRUE(x.cpuAddress && y.cpuAddress);
                EXPECT_NE(y.gpuAddress, x.gpuAddress);
                ASSERT_EQ(y.length, x.length);
                EXPECT_EQ(std::memcmp(y.cpuAddress, x.cpuAddress, x.length), 0);
            }
            ASSERT_TRUE(a->data.allocation);
            // An equal address means the block is shared, unlike the three sections above. The
            // clone therefore must not release it when destroyed; the source still uses it.
            EXPECT_EQ(b->data.allocation.gpuAddress, a->data.allocation.gpuAddress);
            // The views must be pointed at the new blocks. A view carried over unchanged would
            // still name the source's block, and the byte comparison above would not notice.
            EXPECT_EQ(b->cstring_view.address, b->cstring_allocation.allocation.gpuAddress);
            EXPECT_EQ(b->common_view.address, b->common_allocation.allocation.gpuAddress);
            // Slot 2 of the state-load state names the copy's code, and the copy's code is resident.
            const Tarn::ProgramVariantESLState* state = clone.stageESLState(s);
            ASSERT_TRUE(state);
            EXPECT_EQ(state->resources[2], b->code.allocation.chunk);
            EXPECT_EQ(state->code.gpuAddress, b->code_address);
            // The flag marks the clone's state as sharing with the source. The source's own flag
            // stays false, which the destruction test checks.
            EXPECT_TRUE(state->isShared);
        }
    }
}

TEST_F(RenderPipelineClone, StateLoadProgramsStartAndBranchIntoTheCopiedCode)
{
    TarnSorrelFamilyRenderPipeline* source = renderSource();
    ASSERT_TRUE(source);
    const Tarn::VertexProgramVariant& from = *source->_impl.vertex_variant;
    const uint64_t sourceCode = from.code_address;
    RenderPipeline clone;
    ASSERT_TRUE(clone.clone(source->_impl, device.get()));
    const Tarn::VertexProgramVariant& to = *clone.vertex_variant;

    const Tarn::ESLStateLoadEncoderGen2& a = from.esl->encoder;
    const Tarn::ESLStateLoadEncoderGen2& b = to.esl->encoder;
    // The shader address word: the low 48 bits the copy's entry, the upper 16 kept.
    const uint64_t wordA = a.loadShader.ldshdr.codeAddress, wordB = b.loadShader.ldshdr.codeAddress;
    // Both sides are masked because the word holds only 48 bits of the address. With copied code
    // at 0x1234000 and an entry offset of 0x20, the low bits must read 0x1234020.
    EXPECT_EQ(wordB & kMask48, (to.code_address + to.esl->mainEntryOffset) & kMask48);
    EXPECT_EQ(wordB >> 48, wordA >> 48);
    EXPECT_EQ(wordA & kMask48, (sourceCode + from.esl->mainEntryOffset) & kMask48);
    // The header in the program bytes says the same.
    const std::string listing = Tarn::QuillDisassembler::disassemble(b.program().data(), b.program().size());
    // The space after the address belongs to the search text. Without it, an expected 0x1234 would
    // also match a longer address such as 0x12340.
    EXPECT_NE(listing.find("LDSHDR codeSizeClass=3 codeAddress=" + hex(wordB & kMask48) + " "), std::string::npos)
        << listing;
    // The branch to the constant calculation is encoded again at its place with the copy's address.
    ASSERT_NE(a.constCalcBranchOffset(), 0);
    // Equal offsets show that the branch was rewritten where it stood. The offset must also be
    // non-zero, or the two comparisons below would look at an instruction that is not the branch.
    ASSERT_EQ(b.constCalcBranchOffset(), a.constCalcBranchOffset());
    EXPECT_EQ(instructionAt(b, b.constCalcBranchOffset()),
              "B_1 classFlag=1 target=" + hex(to.code_address + kConstantCalculationOffset));
    // The source is decoded after the clone was made, so this also proves that encoding the copy's
    // branch did not write into the source's program.
    EXPECT_EQ(instructionAt(a, a.constCalcBranchOffset()),
              "B_1 classFlag=1 target=" + hex(sourceCode + kConstantCalculationOffset));
    EXPECT_EQ(a.program().size(), b.program().size());
}

// The source's code is already relocated when it is cloned, so its immediate includes the source's
// address. The clone has to replace that address, not add its own. With source text at 0x10000 and
// the copy at 0x20000, the immediate goes from 0x10010 to 0x20010; adding the new address on top
// would give 0x30010.
TEST_F(RenderPipelineClone, InternalRelocationsMoveToTheCopysAddresses)
{
    TarnSorrelFamilyRenderPipeline* source = renderSource();
    ASSERT_TRUE(source);
    Tarn::VertexProgramVariant& from = *source->_impl.vertex_variant;
    // The source's code loads the low half of its own text address plus 0x10 at byte 8.
    const std::vector<uint8_t> load = loadImmediate(0x10);
    auto* code = static_cast<uint8_t*>(from.code.allocation.cpuAddress);
    std::memcpy(code + 8, load.data(), load.size());
    // The last field, 8, is the byte offset of the instruction patched just above. The two must
    // agree, or the relocation would rewrite other bytes.
    from.linkInfo.internalRelocations = {{Tarn::DynamicLoader::kRelocTextLow, "(__CODE append base address lo)", 8}};
    from.linkInfo.gotBase = 152;
    const SectionView text{from.code.allocation.gpuAddress, code, from.codeSize};
    ASSERT_TRUE(from.linkInfo.applyInternalRelocations(text, {}, {}, {}, {}));
    const uint64_t sourceText = from.code.allocation.gpuAddress;
    // Only the low 32 bits of the address are loaded. The cast to uint32_t before widening keeps a
    // value with bit 31 set positive in the comparison.
    ASSERT_EQ(immediateAt(codeBytes(from), 8), int64_t{static_cast<uint32_t>(sourceText + 0x10)});

    RenderPipeline clone;
    ASSERT_TRUE(clone.clone(source->_impl, device.get()));
    const uint64_t copyText = clone.vertex_variant->code.allocation.gpuAddress;
    // If the copy lay at the same address, the checks below would pass without any relocation
    // having moved.
    ASSERT_NE(copyText, sourceText);
    EXPECT_EQ(immediateAt(codeBytes(*clone.vertex_variant), 8), int64_t{static_cast<uint32_t>(copyText + 0x10)});
    // The source keeps its own address.
    EXPECT_EQ(immediateAt(codeBytes(from), 8), int64_t{static_cast<uint32_t>(sourceText + 0x10)});
}

TEST_F(RenderPipelineClone, VisibleFunctionHandlesAndTablesFollowTheCopiedCode)
{
    TarnSorrelFamilyRenderPipeline* source = renderSource();
    ASSERT_TRUE(source);
    RenderPipeline& from = source->_impl;
    const Tarn::FunctionHandleMap& handles = from.stageFunctionHandles[RenderPipeline::kVertexStage];
    ASSERT_EQ(handles.size(), 1u);
    const uint64_t shade = handles.begin()->second->_impl.value;
    // Ties the handle to the code address, so the later expectation of a moved value rests on a
    // known starting point.
    ASSERT_EQ(shade, from.vertex_variant->code_address + kShadeOffset);

    // Two tables of the vertex stage (type 1): the function's handle, a value no handle has, nothing.
    auto descriptor = makeRef<KLNVisibleFunctionTableDescriptor>();
    descriptor->setFunctionCount(3);
    const Ref<TarnSorrelFamilyVisibleFunctionTable> first = source->newVisibleFunctionTableFromVertexStageWithDescriptor(descriptor.get());
    const Ref<TarnSorrelFamilyVisibleFunctionTable> second = source->newVisibleFunctionTableFromVertexStageWithDescriptor(descriptor.get());
    ASSERT_TRUE(first && second);
    const ValueHandle shadeHandle(shade), unknown(0x7000);
    // Afterwards the first table holds shade, 0x7000, 0 and the second holds 0, 0, shade. Between
    // them they cover a known handle at two positions, an unknown value and entries never set.
    first->setFunction_atIndex(&shadeHandle, 0);
    first->setFunction_atIndex(&unknown, 1);
    second->setFunction_atIndex(&shadeHandle, 2);
    // Tables are created through the outer pipeline object, which keeps the set, while clone() is
    // given only the inner RenderPipeline. The set has to be handed over before cloning, or the
    // clone would have no tables to copy.
    from.visibleFunctionTableSet = source->functionTableSets.visibleFunctionTables;

    RenderPipeline clone;
    ASSERT_TRUE(clone.clone(from, device.get()));
    // A handle keeps its distance from the start of the code. With code moved from 0x10000 to
    // 0x20000, shade goes from 0x10040 to 0x20040. Unsigned arithmetic wraps, so the sum is also
    // right when the copy lies below the source.
    const uint64_t moved = shade + (clone.vertex_variant->code_address - from.vertex_variant->code_address);
    ASSERT_NE(moved, shade);
    ASSERT_TRUE(clone.visibleFunctionTableSet && clone.visibleFunctionTableHeap);
    EXPECT_NE(clone.visibleFunctionTableSet, from.visibleFunctionTableSet);
    struct Case {
        const TarnSorrelFamilyVisibleFunctionTable* table;
        std::array<uint64_t, 3> entries;
    };
    // Only an entry equal to a known handle is moved. The value 0x7000 and the empty entries must
    // come through unchanged, which rules out shifting everything by the same distance.
    const Case cases[] = {{first.get(), {moved, 0x7000, 0}}, {second.get(), {0, 0, moved}}};
    for (const Case& c : cases) {
        const uint32_t index = c.table->resourceIndex();
        SCOPED_TRACE(index);
        ASSERT_NE(index, 0u);
        const auto it = clone.visibleFunctionTableSet->tables.find(index);
        ASSERT_NE(it, clone.visibleFunctionTableSet->tables.end());
        const Ref<TarnSorrelFamilyVisibleFunctionTable> copy = it->second.lock();
        ASSERT_TRUE(copy);
        EXPECT_NE(copy.get(), c.table);
        EXPECT_EQ(copy->resourceIndex(), index);
        // The clone's own heap holds the copy's address under the index.
        uint64_t slot = 0;
        {
            Tarn::MempoolCore& heap = *clone.visibleFunctionTableHeap;
            // slotAddressLocked is called with the heap's lock held. The inner scope releases the
            // guard right after the read, before the checks that follow. If there is no slot
            // address, slot stays zero and the comparison with the copy's identifier reports it.
            SysUnfairLockGuard g(heap.lock());
            if (const uint8_t* at = heap.slotAddressLocked(0, index)) std::memcpy(&slot, at, 8);
        }
        EXPECT_EQ(slot, copy->uniqueIdentifier());
        EXPECT_EQ(copy->type(), 1u);
        for (size_t i = 0; i < c.entries.size(); ++i) {
            uint64_t entry = 0, original = 0;
            std::memcpy(&entry, copy->memory() + Tarn::VisibleFunctionTableLayout::kFunctionsOffset + 8 * i, 8);
            // Entries are 8 bytes wide and follow one another from kFunctionsOffset, so entry 2
            // lies 16 bytes after the first.
            std::memcpy(&original, c.table->memory() + Tarn::VisibleFunctionTableLayout::kFunctionsOffset + 8 * i, 8);
            EXPECT_EQ(entry, c.entries[i]) << i;
            // The source's table is left alone.
            EXPECT_EQ(original, c.entries[i] == moved ? shade : c.entries[i]) << i;
        }
    }
}

// What the source holds of its stages: code, state-load programs and constant data.
std::vector<std::vector<uint8_t>> stageBytes(const RenderPipeline& p)
{
    // Appends up to three byte strings per stage in a fixed order: code, state-load program,
    // constant data. Absent parts are skipped without a placeholder, so results are meant for
    // comparing the same pipeline at two moments.
    std::vector<std::vector<uint8_t>> bytes;
    for (size_t s = 0; s < RenderPipeline::kStageCount; ++s) {
        const auto stage = static_cast<RenderPipeline::Stage>(s);
        const ProgramVariant* v = variantOf(p, stage);
        if (!v) continue;
        bytes.push_back(codeBytes(*v));
        const Tarn::ProgramVariantESLState* state = p.stageESLState(stage);
        if (!state) continue;
        const std::span<const uint8_t> program = state->encoder.program();
        bytes.emplace_back(program.begin(), program.end());
        if (state->constantData.cpuAddress)
            bytes.emplace_back(state->constantData.cpuAddress, state->constantData.cpuAddress + state->constantData.size);
    }
    return bytes;
}

TEST_F(RenderPipelineClone, DestroyingTheCloneLeavesTheSourceWhole)
{
    TarnSorrelFamilyRenderPipeline* render = renderSource();
    TarnSorrelFamilyRenderPipeline* mesh = meshSource();
    ASSERT_TRUE(render && mesh);
    Tarn::Device& core = *device->_impl;
    for (TarnSorrelFamilyRenderPipeline* source : {render, mesh}) {
        const RenderPipeline& from = source->_impl;
        const std::vector<std::vector<uint8_t>> before = stageBytes(from);
        // Taken after the source is built and before the clone exists, so the difference later
        // belongs to the clone alone.
        const uint64_t used = bytesInUse(core);
        {
            // The clone lives only in this inner scope, so it is destroyed before the usage is
            // measured again.
            auto clone = std::make_unique<RenderPipeline>();
            ASSERT_TRUE(clone->clone(from, device.get()));
            // Without this check the test could pass on a clone that placed nothing and so had
            // nothing to give back.
            EXPECT_GT(bytesInUse(core), used);
        }
        // The clone gave back exactly what it placed, nothing the source holds.
        EXPECT_EQ(bytesInUse(core), used);
        EXPECT_EQ(stageBytes(from), before);
        // Making and destroying a clone must not mark the source's state as shared. Stages without
        // state are accepted as they are.
        for (size_t s = 0; s < RenderPipeline::kStageCount; ++s) {
            const Tarn::ProgramVariantESLState* state = from.stageESLState(static_cast<RenderPipeline::Stage>(s));
            EXPECT_TRUE(!state || !state->isShared);
        }
    }
}

TEST_F(RenderPipelineClone, AuxiliaryPipelinesAreClonedWhenStateIsCopied)
{
    TarnSorrelFamilyRenderPipeline* source = renderSource();
    ASSERT_TRUE(source);
    RenderPipeline holder;
    // Only the middle slot is filled, so the test sees both that a present pipeline is cloned into
    // the same slot and that empty slots stay empty. The holder has no stages of its own.
    holder.auxiliaryPipelines[1] = std::make_unique<RenderPipeline>();
    ASSERT_TRUE(holder.auxiliaryPipelines[1]->clone(source->_impl, device.get()));

    RenderPipeline target;
    target.copyState(holder, *device->_impl);
    EXPECT_FALSE(target.auxiliaryPipelines[0]);
    EXPECT_FALSE(target.auxiliaryPipelines[2]);
    ASSERT_TRUE(target.auxiliaryPipelines[1]);
    const RenderPipeline& a = *target.auxiliaryPipelines[1];
    EXPECT_TRUE(a.ownsVariants && a.finalized);
    ASSERT_TRUE(a.vertex_variant && a.fragment_variant);
    // Different variants and different code addresses together show a deep copy; a shared pointer
    // or shared code would fail one of the two.
    EXPECT_NE(a.vertex_variant, holder.auxiliaryPipelines[1]->vertex_variant);
    EXPECT_NE(a.vertex_variant->code_address, holder.auxiliaryPipelines[1]->vertex_variant->code_address);
}

TEST_F(RenderPipelineClone, LibraryFunctionsTakeTheirAddressInTheClonesLibraryCopy)
{
    TarnSorrelFamilyRenderPipeline* source = renderSource();
    ASSERT_TRUE(source);
    RenderPipeline& from = source->_impl;
    // A library of the vertex stage exporting "helper" at the start of its code, and its handle.
    const Ref<TarnSorrelFamilyDynamicLibrary> library = exportingLibrary(device.get(), "helper");
    ASSERT_TRUE(library && library->_impl);
    from.dylib_resources[RenderPipeline::kVertexStage].place(library->_impl);
    const uint64_t helper = library->_impl->codeRegion().gpuAddress;
    ASSERT_NE(helper, 0u);
    const Ref<KLNFunction> helperFunction = function("helper", KLNFunctionTypeVisible);
    // The handle is entered by hand because the source's descriptor links only "shade". Its value
    // lies in the library's code, not in the vertex variant's, so the clone must follow the
    // library copy rather than the distance the vertex code moved.
    from.stageFunctionHandles[RenderPipeline::kVertexStage][helperFunction.get()] = TarnSorrelFamilyFunctionHandle::create(
        TarnSorrelFamilyFunctionHandle::kVisibleOffset, "helper", device.get(), helper, library.get());
    auto descriptor = makeRef<KLNVisibleFunctionTableDescriptor>();
    descriptor->setFunctionCount(1);
    const Ref<TarnSorrelFamilyVisibleFunctionTable> table = source->newVisibleFunctionTableFromVertexStageWithDescriptor(descriptor.get());
    ASSERT_TRUE(table);
    const ValueHandle helperHandle(helper);
    table->setFunction_atIndex(&helperHandle, 0);
    from.visibleFunctionTableSet = source->functionTableSets.visibleFunctionTables;

    {
        RenderPipeline clone;
        ASSERT_TRUE(clone.clone(from, device.get()));
        const auto& copies = clone.dylib_resources[RenderPipeline::kVertexStage].dylibs;
        ASSERT_EQ(copies.size(), 1u);
        ASSERT_TRUE(copies[0]);
        EXPECT_NE(copies[0], library->_impl);
        EXPECT_EQ(copies[0]->uniqueId, library->_impl->uniqueId);
        // One use on each side means that the clone uses its own copy and took no extra use of the
        // source's library.
        EXPECT_EQ(copies[0]->useCountForTesting(), 1);
        EXPECT_EQ(library->_impl->useCountForTesting(), 1);
        const uint64_t copied = copies[0]->codeRegion().gpuAddress;
        EXPECT_NE(copied, helper);
        const Ref<TarnSorrelFamilyVisibleFunctionTable> copy =
            clone.visibleFunctionTableSet->tables.at(table->resourceIndex()).lock();
        ASSERT_TRUE(copy);
        uint64_t entry = 0;
        std::memcpy(&entry, copy->memory() + Tarn::VisibleFunctionTableLayout::kFunctionsOffset, 8);
        // The helper sits at offset 0 of the library's code, so its new address is exactly the
        // start of the copied code region.
        EXPECT_EQ(entry, copied);
    }
    // The source's library keeps its one use.
    EXPECT_EQ(library->_impl->useCountForTesting(), 1);
}

TEST_F(RenderPipelineClone, AFailedCloneIsReportedAndLeavesItsAuxiliarySlotEmpty)
{
    TarnSorrelFamilyRenderPipeline* source = renderSource();
    ASSERT_TRUE(source);
    // A pipeline whose vertex code cannot be placed again.
    RenderPipeline holder;
    for (auto& slot : holder.auxiliaryPipelines) {
        slot = std::make_unique<RenderPipeline>();
        ASSERT_TRUE(slot->clone(source->_impl, device.get()));
    }
    // The heap pointer is remembered so it can be restored at the end of the test. Clearing it is
    // what makes placing this vertex code fail.
    Tarn::Heap<true>* const heap = holder.auxiliaryPipelines[0]->vertex_variant->code_heap;
    holder.auxiliaryPipelines[0]->vertex_variant->code_heap = nullptr;
    // The holder now has one slot of each kind: 0 cannot be cloned, 1 is good and 2 is empty.
    holder.auxiliaryPipelines[2].reset();

    // A pipeline whose vertex stage links a library with an import nothing defines.
    RenderPipeline unresolved;
    ASSERT_TRUE(unresolved.clone(source->_impl, device.get()));
    TKCCannedProgram importing;
    importing.entryName = "needs";
    importing.code.assign(16, 0xC0);
    importing.withArchLinkMetadata = true;
    const Ref<TarnSorrelFamilyDynamicLibrary> library = Ref<TarnSorrelFamilyDynamicLibrary>::adopt(
        TarnSorrelFamilyDynamicLibrary::alloc()->initWithBinaryData_name_device(
            KLNData::dataWithBytes(TarnCompilerCoreService::buildReplyImage(importing, "needs", {}, {})).get(), "lib",
            device.get()));
    ASSERT_TRUE(library && library->_impl);
    // The import is added only after the library has been loaded successfully, so the failure
    // arises when the clone links its copy and not while the test is being set up.
    library->_impl->linkInfo.imports.push_back({Tarn::DynamicLoader::kRelocImportOffset, "nowhere", 0});
    unresolved.dylib_resources[RenderPipeline::kVertexStage].place(library->_impl);

    struct Case {
        const char* name;
        const RenderPipeline* source;
        TarnSorrelFamilyDevice* device;
    };
    // The same target serves all four cases and is itself the source in the second. A failure that
    // left stages behind would therefore disturb the cases after it.
    RenderPipeline target;
    const Case cases[] = {{"no device", &source->_impl, nullptr},
                          {"itself", &target, device.get()},
                          {"code that cannot be placed", holder.auxiliaryPipelines[0].get(), device.get()},
                          {"a library import that does not resolve", &unresolved, device.get()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(target.clone(*c.source, c.device));
        // Failure may come late, after some stages were already copied, as with the library
        // import. The target must still end with no vertex or fragment variant and no ownership.
        EXPECT_FALSE(target.vertex_variant || target.fragment_variant);
        EXPECT_FALSE(target.ownsVariants);
    }

    // Copying the state clones the good auxiliary pipeline and leaves the others empty.
    target.copyState(holder, *device->_impl);
    // A slot whose clone failed ends as null, the same as a slot that was empty in the holder, and
    // it does not keep slot 1 from being cloned.
    EXPECT_FALSE(target.auxiliaryPipelines[0]);
    EXPECT_TRUE(target.auxiliaryPipelines[1] && target.auxiliaryPipelines[1]->vertex_variant);
    EXPECT_FALSE(target.auxiliaryPipelines[2]);
    // Restored before the holder goes out of scope, so that the variant is destroyed with the heap
    // pointer it was built with.
    holder.auxiliaryPipelines[0]->vertex_variant->code_heap = heap;
}

}  // namespace
}  // namespace TarnTest
