// Indirect commands bound to pipeline objects made by the device's creation path: a compute command
// carries the identifier, launch words, branch, linked-buffer addresses and imageblock words the
// pipeline's execute-indirect record carries, and the kernel's threadgroup figures; a render command
// carries, word for word, what the pipeline's indirect pipeline record was made of. Pipelines a command
// cannot take are reported and change nothing.
//
// Compute offsets are those of the two-command, 31-buffer layout (records at 104, argument blocks at
// 736, pipeline blocks at 1312, program slots at 1408, threadgroup blocks at 1792, identifiers at
// 2096); render offsets those of the one-command layout with every feature (program words at 408,
// render state block at 620, program slots 1280/1472/1664/1856, pipeline blocks 3192/3536/3576/3768,
// mesh argument block 3384, mesh arguments 5440, tessellation slot 5620, identifier 5628, object
// threadgroup lengths 5644).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "compute/compute_variant_figures.h"
#include "compute/tarn_compute_pipeline.h"
#include "indirect/tarna_indirect_compute_command.h"
#include "indirect/tarna_indirect_render_command.h"
#include "isa/quill_forms.h"
#include "memory/tarn_heap_buffer.h"
#include "platform/kiln/compute_pipeline_descriptor.h"
#include "platform/kiln/failure.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "programs/state_load/program_variant_esl_state.h"
#include "programs/tkc_stream_tokens.h"
#include "programs/variants/compute_program_variant.h"
#include "render/indirect_pipeline_record.h"
#include "render/tarn_render_pipeline_state.h"
#include "tests/compiler/user_stage_test_support.h"
#include "tests/indirect/indirect_test_support.h"

namespace {

using TarnTest::u32;
using TarnTest::u64;

// Compute layout (command 1 unless said otherwise).
constexpr uint64_t kRecord0 = 104, kRecord1 = 104 + 48;
// Arguments of command 0. The next argument block starts 288 bytes on, and two of them end at
// 1312, where the pipeline blocks begin.
constexpr uint64_t kArguments0 = 736;
// A pipeline block is 24 bytes, three addresses of 8 bytes each, so command 1 has its own at 1336.
constexpr uint64_t kPipelineBlock1 = 1312 + 24, kPipelineBlock0 = 1312;
// Program slots are 192 bytes apart, which takes two of them exactly up to the threadgroup blocks
// at 1792.
constexpr uint64_t kProgram0 = 1408, kProgram1 = 1408 + 192;
constexpr uint64_t kThreadgroup0 = 1792, kThreadgroup1 = 1792 + 152;
constexpr uint64_t kIdentifier1 = 2096 + 8;
// Offset inside a program slot of the ten-byte branch to the kernel. The render tests ask the
// buffer's layout for such offsets instead.
constexpr uint64_t kComputeBranch = 106;

// Render layout.
constexpr uint64_t kPo = 408, kState = 620;
// Four slots of 192 bytes, in the order fragment, vertex, object, mesh.
constexpr uint64_t kFragmentSlot = 1280, kVertexSlot = 1472, kObjectSlot = 1664, kMeshSlot = 1856;
constexpr uint64_t kVertexBlock = 3192, kObjectBlock = 3536, kMeshBlock = 3576, kFragmentBlock = 3768;
constexpr uint64_t kMeshArgumentBlock = 3384, kMeshArguments = 5440, kTessellation = 5620, kRenderIdentifier = 5628,
                   kObjectLengths = 5644;

// Reads n bytes into a zeroed 64-bit value, so on a little-endian host a shorter field arrives
// zero-extended and can be compared whatever its width. n must not exceed 8, or the copy would run
// past v. The copy also allows unaligned offsets, such as the single bytes at 269 to 271 of the
// record.
uint64_t bytesAt(const uint8_t* m, uint64_t at, uint32_t n)
{
    uint64_t v = 0;
    std::memcpy(&v, m + at, n);
    return v;
}

// A field of the indirect pipeline record and where a render command holds the same value.
struct Pair {
    // Shown by the scoped trace, so a mismatch names the field and not just two numbers.
    const char* name;
    uint32_t record;
    uint64_t command;
    uint32_t bytes;
    // Applied to both sides before they are compared. The default keeps every bit; a narrower mask
    // drops bits that the two places fill differently. 0x3FFFFF, for instance, compares bits 0-21
    // of a word and ignores bits 22-31.
    uint64_t mask = ~uint64_t{0};
};
// Compared for every record, whatever its flags say. The render state words keep their spacing:
// each sits in the state block at its record offset less 40, so 68 goes to 28 and 116 to 76. The
// fragment block's addresses are here and not in kFragmentPairs, so they must agree even when the
// record has no fragment part.
const std::vector<Pair> kCommonPairs = {
    {"raster control", 68, kState + 28, 4},
    {"pipeline float", 84, kState + 44, 4},
    {"stage control", 88, kState + 48, 4},
    {"stage first value", 92, kState + 52, 8},
    {"mesh load word", 100, kState + 60, 4},
    {"raster word 4", 108, kState + 68, 4},
    {"stage value high half", 112, kState + 72, 4},
    {"stage second value", 116, kState + 76, 8},
    {"fragment first buffer", 280, kFragmentBlock, 8},
    {"fragment second buffer", 312, kFragmentBlock + 8, 8},
    {"fragment SCS table", 360, kFragmentBlock + 16, 8},
};
// Words 144 to 160 of the record land at the start of the program words, the same place the
// geometry list uses, so only one of the two lists can apply to a command. The linked buffers run
// fragment, vertex, object, mesh in the record (280 to 304 and 312 to 336), but the SCS tables
// start with the vertex stage at 352 and have the fragment stage second at 360.
const std::vector<Pair> kVertexPairs = {
    {"vertex word 0", 144, kPo, 4},
    {"vertex word 1", 148, kPo + 4, 4},
    {"vertex word 2", 152, kPo + 8, 4, 0x3FFFFF},  // the program address fills the rest
    {"vertex value", 160, kPo + 16, 8},
    {"vertex first buffer", 288, kVertexBlock, 8},
    {"vertex second buffer", 320, kVertexBlock + 8, 8},
    {"vertex SCS table", 352, kVertexBlock + 16, 8},
};
// These words follow the vertex words at kPo + 24 to kPo + 32. A geometry command keeps m2 and the
// payload word there, so this list belongs with kVertexPairs. Just the low four bits of the flags
// byte are compared.
const std::vector<Pair> kTessellationPairs = {
    {"tessellation flags", 248, kTessellation, 1, 0xF},
    {"tessellation head", 256, kPo + 24, 4},
    {"tessellation word", 260, kPo + 28, 4},
    {"tessellation tail", 264, kPo + 32, 4},
};
// Mesh and object words, in the record from 168 on and in the command from kPo on, with the same
// spacing. The mask 0x3FFFFB leaves out bit 2 as well as bits 22-31 of its word.
const std::vector<Pair> kGeometryPairs = {
    {"mesh head", 168, kPo, 4},
    {"m0", 172, kPo + 4, 4},
    {"m1 low half", 176, kPo + 8, 4},
    {"m1 high half and o0", 180, kPo + 12, 4},
    {"o0 high half", 184, kPo + 16, 4, 0x3FFFFB},  // the object program address fills the rest
    {"m2 low half", 192, kPo + 24, 4, 0x3FFFFF},   // the mesh program address fills the rest
    {"o1 high half and payload", 200, kPo + 32, 4},
    {"m3", 204, kPo + 36, 4},
    {"reserved", 208, kPo + 40, 4},
    {"m4", 212, kPo + 44, 8},
    {"primitive byte A", 269, kMeshArguments + 48, 1},
    {"primitive byte B", 270, kMeshArguments + 49, 1},
    {"object flag byte", 271, kMeshArguments + 50, 1},
    {"mesh size", 384, kMeshArgumentBlock + 144, 4},
    {"object size", 388, kObjectLengths, 4},
    {"object first buffer", 296, kObjectBlock, 8},
    {"object second buffer", 328, kObjectBlock + 8, 8},
    {"object SCS table", 368, kObjectBlock + 16, 8},
    {"mesh first buffer", 304, kMeshBlock, 8},
    {"mesh second buffer", 336, kMeshBlock + 8, 8},
    {"mesh SCS table", 376, kMeshBlock + 16, 8},
};
// Record words 220 to 244 map one to one onto the first words of the render state block; the
// common pairs continue from kState + 28. Checked only when flag 4 is set, since without a
// fragment stage the record has no such part.
const std::vector<Pair> kFragmentPairs = {
    {"fragment word 0", 220, kState, 4},
    {"fragment word 1", 224, kState + 4, 4},
    {"fragment word 2", 228, kState + 8, 4},
    {"fragment word 3", 232, kState + 12, 4},
    {"fragment word 4", 236, kState + 16, 4, 0x3FFFFF},  // the fragment program address fills the rest
    {"fragment word 6", 244, kState + 24, 4},
};

// Inputs of a tessellated vertex pipeline with a fragment stage, every value distinct.
Tarn::IndirectPipelineRecordInputs vertexInputs()
{
    Tarn::IndirectPipelineRecordInputs in;
    in.rasterWords = {0x00000011u, 0x20000000u, 0x0F0F0F0Fu, 0x00F00000u, 0x44444444u, 0x04000100u, 0x3F000000u, 0x00000002u};
    in.vertex.programAddress = 0x1000ABCDE0ull;
    in.vertex.rasterOrWord = 0x00000300u;
    in.vertex.stageValue = 0x89ABCDEF01234567ull;
    in.vertex.firstValue = 0x1111222233334444ull;
    in.vertex.secondValue = 0x5555666677778888ull;
    // Each block is three 32-bit words followed by a 64-bit value. The first holds small numbers
    // and the second wide ones that use the upper bits too.
    in.vertexRasterBlocks[0] = {{1, 2, 3}, 4};
    in.vertexRasterBlocks[1] = {{0xFFFFFFFFu, 0x12345678u, 0x00ABCDEFu}, 0x0102030405060708ull};
    in.tessellation = true;
    in.tessellationBit = 1;
    // 0x5B has bits 3 and 4 set, which fall on bits 19 and 20 of the tessellation word, where the
    // format and the tessellation bit already are. The overlap makes ORing and adding give
    // different results.
    in.tessellationByte = 0x5B;  // ORed over bits 16-23 of the tessellation word
    in.tessellationFactorStepFunction = 2;
    in.tessellationFactorFormat = 1;
    in.tessellationPartitionMode = 2;
    in.tessellationWindingCounterClockwise = 1;
    in.maxTessellationFactor = 16;
    in.hasFragmentVariant = true;
    in.fragmentProgramAddress = 0x1000BBBB00ull;
    in.f0 = 0xF0F0F0F0u;
    in.f1 = 0x0123456789ABCDEFull;
    in.f2 = 0x22u;
    // All ones, as is the raster feature word below: if the record and the command kept different
    // bits of such a field, the comparison would show it.
    in.f3 = 0xFFFFFFFFu;
    in.f4 = 0x44u;
    in.fragmentRasterFeatureWord = 0xFFFFFFFFu;
    in.varyingWord = 0x0000BEEF12345678ull;
    in.firstLinkedBuffers = {0x1000, 0x2000, 0x3000, 0x4000};  // fragment, vertex, object, mesh
    in.secondLinkedBuffers = {0x5000, 0x6000, 0x7000, 0x8000};
    in.scsStageMask = 0x03;  // vertex and fragment
    // Five distinct tables, though the mask names two stages, so an address taken from the wrong
    // entry cannot pass for the right one.
    in.scsTables = {0xA0, 0xB0, 0xC0, 0xD0, 0xE0};
    return in;
}

// Inputs of a mesh pipeline with rasterization disabled.
Tarn::IndirectPipelineRecordInputs meshInputs()
{
    // Takes the geometry path, which replaces the vertex words with mesh and object words. The
    // record made from these inputs must have flags 0x08 alone: geometry, with neither a
    // tessellation nor a fragment part.
    Tarn::IndirectPipelineRecordInputs in;
    in.geometryPath = true;
    in.rasterWords = {0x1u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x00100000u, 0x55u, 0x2u, 0x40000000u, 0x00020000u};
    in.mesh.programAddress = 0x1000CCCC40ull;
    in.mesh.rasterOrWord = 0x00010000u;
    in.mesh.stageValue = 0xFEDCBA9876543210ull;
    in.mesh.firstValue = 0x99;
    in.mesh.secondValue = 0x98;
    in.meshOutputKind = 1;
    in.meshLoadWord = 0x77u;
    in.m0 = 0x11u;
    in.m1 = 0xFFFFFFFFFFFFFFFFull;
    in.m2 = 0x2222222233333333ull;
    in.m3 = 0x44u;
    in.m4 = 0x6666666655555555ull;
    in.meshSizeWord = 5;
    // In bytes, while the command holds a count of KiB: 2048 becomes 2. That count shares a word
    // with the high half of o1, which is all ones here.
    in.objectPayloadLength = 2048;
    in.objectProgramAddress = 0x1000DDDD80ull;
    in.o0 = 0x0000000300000ABCull;
    in.o1 = 0xFFFFFFFF12345678ull;
    in.objectSizeWord = 4;
    in.objectFlagByte = 9;
    in.hasFragmentVariant = true;  // not used: rasterization is disabled
    in.firstLinkedBuffers = {0x1000, 0x2000, 0x3000, 0x4000};
    in.secondLinkedBuffers = {0x5000, 0x6000, 0x7000, 0x8000};
    in.scsStageMask = 0x18;  // object and mesh
    in.scsTables = {0xA0, 0xB0, 0xC0, 0xD0, 0xE0};
    return in;
}

// Fixture that makes pipelines through the factory's own creation functions and indirect command
// buffers on the test device, then reads the buffers' memory directly. Helpers hand out raw
// pointers; the references behind them sit in kept and functions until TearDown, or until a test
// clears kept itself. Failures go to a shared list that tests read through failures() and clear
// between cases.
class IndirectCommandPipelineTest : public TarnTest::StageFactoryTest {
protected:
    void SetUp() override
    {
        TarnTest::StageFactoryTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // checked here before anything uses the device.
        if (HasFatalFailure()) return;
        for (uint8_t token : {uint8_t(4), uint8_t(9), uint8_t(10), uint8_t(TKCStreamTokenVertexProgram)})
            registerProgram(token, TKCTableFields{});
        TKCTableFields compute;
        // The first compute test requires the pipeline to have a per-shader SCS config table and
        // compares its address, so the compute program is registered with this flag.
        compute.u32[Tarn::ComputeProgramField::kFlags] = Tarn::ComputeVariantFlag::kPerShaderScsConfigTable;
        registerProgram(TKCStreamTokenComputeProgram, compute);
        // Some tests expect an empty failure list without clearing it themselves, so nothing
        // reported during setup may remain.
        KLNClearReportedFailures();
    }
    // Everything made on the device goes before the device does.
    void TearDown() override
    {
        // Pipelines and command buffers go first, then the functions they were made from, and the
        // base class releases the device last.
        kept.clear();
        // Cleared explicitly instead of waiting for the function's destruction, which would come
        // later if something else still held a reference to it.
        for (const Ref<KLNFunction>& f : functions) f->setVendorPrivate(nullptr);
        functions.clear();
        TarnTest::StageFactoryTest::TearDown();
    }
    // The copy in functions lets TearDown reach each function later, even when the caller passes
    // the result straight to a descriptor and keeps nothing.
    Ref<KLNFunction> function(const std::string& name, KLNFunctionType type)
    {
        functions.push_back(newFunction(name, type));
        return functions.back();
    }
    // Stores a reference under the common base type and returns the raw pointer, which stays valid
    // until kept is cleared. The parameter's own reference ends with the call, so the one in kept
    // is what keeps the object alive.
    template <class T>
    T* keep(Ref<T> object)
    {
        kept.push_back(Ref<KLNObject>(object.get()));
        return object.get();
    }
    // A null on means the fixture's device; the tests for foreign devices pass another. The check
    // is an EXPECT because a fatal assertion cannot be used in a function that returns a value, so
    // callers assert the pointer before using it.
    TarnSorrelFamilyIndirectCommandBuffer* icb(const KLNIndirectCommandBufferDescriptor& d, uint64_t n,
                                               TarnSorrelFamilyDevice* on = nullptr)
    {
        TarnSorrelFamilyIndirectCommandBuffer* b =
            keep((on ? on : device.get())->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(d, n, 0));
        EXPECT_TRUE(b);
        return b;
    }
    // Start of the buffer as the CPU sees it; the layout offsets at the top of the file count from
    // here.
    static const uint8_t* memory(const TarnSorrelFamilyIndirectCommandBuffer* b)
    {
        return static_cast<const uint8_t*>(b->_buffer->_res.cpuAddress);
    }
    // Copies the whole buffer, not just one command, so comparing two snapshots reveals a write
    // anywhere in it.
    static std::vector<uint8_t> snapshot(const TarnSorrelFamilyIndirectCommandBuffer* b)
    {
        return {memory(b), memory(b) + b->_buffer->length()};
    }
    // Message texts in the order the list holds them, copied so that they outlast a later clearing
    // of the list.
    static std::vector<std::string> failures()
    {
        std::vector<std::string> out;
        for (const KLNFailureRecord& r : KLNReportedFailures()) out.push_back(r.message);
        return out;
    }

    TarnSorrelFamilyComputePipeline* computePipeline(bool indirect)
    {
        auto d = makeRef<KLNComputePipelineDescriptor>();
        d->setComputeFunction(function("kernel", KLNFunctionTypeKernel));
        d->setSupportIndirectCommandBuffers(indirect);
        Ref<KLNError> error;
        Ref<TarnSorrelFamilyComputePipeline> p =
            factory.createComputePipeline_impl(d.get(), device.get(), nullptr, 0, nullptr, &error, nullptr, nullptr, nullptr);
        EXPECT_TRUE(p) << (error ? error->localizedDescription() : "");
        return keep(std::move(p));
    }
    // The descriptor's type selects the creation overload, for vertex or mesh pipelines. The
    // result is kept before the cast, so it stays owned whatever its type; the cast gives null for
    // an object of another class, which callers catch with an assertion.
    template <class Descriptor>
    TarnSorrelFamilyRenderPipeline* renderPipeline(Descriptor* d)
    {
        Ref<KLNError> error;
        const Ref<KLNObject> made =
            factory.createRenderPipeline_impl(d, device.get(), nullptr, 0, nullptr, &error, nullptr, nullptr, nullptr);
        EXPECT_TRUE(made) << (error ? error->localizedDescription() : "");
        kept.push_back(made);
        return dynamic_cast<TarnSorrelFamilyRenderPipeline*>(made.get());
    }
    TarnSorrelFamilyRenderPipeline* vertexPipeline(bool indirect)
    {
        auto d = makeRef<KLNRenderPipelineDescriptor>();
        d->setVertexFunction(function("vert", KLNFunctionTypeVertex));
        d->setFragmentFunction(function("frag", KLNFunctionTypeFragment));
        d->colorAttachments()->objectAtIndexedSubscript(0)->setPixelFormat(70);
        d->setSupportIndirectCommandBuffers(indirect);
        return renderPipeline(d.get());
    }
    TarnSorrelFamilyRenderPipeline* meshPipeline()
    {
        auto d = makeRef<KLNMeshRenderPipelineDescriptor>();
        d->setMeshFunction(function("mesh", KLNFunctionTypeMesh));
        d->setFragmentFunction(function("frag", KLNFunctionTypeFragment));
        // 2 KiB, which the binding test looks for as the count 2 in the command.
        d->setPayloadMemoryLength(2048);
        d->setSupportIndirectCommandBuffers(true);
        return renderPipeline(d.get());
    }

    // Every field the record wrote (its flags byte says which parts) against the command's words.
    void expectCommandHoldsTheRecord(const uint8_t* record, const TarnSorrelFamilyIndirectCommandBuffer* b)
    {
        const uint8_t* m = memory(b);
        const uint8_t flags = record[268];
        const bool geometry = flags & 8, tessellation = flags & 2, fragment = flags & 4;
        std::vector<Pair> pairs = kCommonPairs;
        // A part the record lacks becomes a null pointer and is skipped; vertex and geometry
        // exclude each other, so one of those two is added every time.
        for (const auto* part : {geometry ? &kGeometryPairs : &kVertexPairs, tessellation ? &kTessellationPairs : nullptr,
                                 fragment ? &kFragmentPairs : nullptr})
            if (part) pairs.insert(pairs.end(), part->begin(), part->end());
        for (const Pair& p : pairs) {
            SCOPED_TRACE(p.name);
            EXPECT_EQ(bytesAt(m, p.command, p.bytes) & p.mask, bytesAt(record, p.record, p.bytes) & p.mask);
        }
        // The branches to the stages' programs, as the record holds them.
        const Tarn::IndirectCommandBufferGen4& L = *b->_renderImpl;
        // The record keeps its branches back to back, ten bytes each, at 0, 10, 20 and 30. In the
        // command each one lies inside its stage's program slot, at an offset looked up by name in
        // the layout.
        struct Branch {
            const char* name;
            bool present;
            uint32_t record;
            uint64_t slot;
            const char* offset;
        };
        const Branch branches[] = {
            {"vertex branch", !geometry, 0, kVertexSlot, "vertexBranchOffset"},
            {"object branch", geometry, 10, kObjectSlot, "objectBranchOffset"},
            {"mesh branch", geometry, 20, kMeshSlot, "meshBranchOffset"},
            {"fragment branch", fragment, 30, kFragmentSlot, "fragmentBranchOffset"},
        };
        for (const Branch& x : branches) {
            if (!x.present) continue;
            SCOPED_TRACE(x.name);
            // Slot start plus the offset inside the slot. All ten bytes must match, so the target
            // and every other bit of the branch are covered.
            EXPECT_EQ(std::memcmp(m + x.slot + L.word(x.offset), record + x.record, 10), 0);
        }
    }

    std::vector<Ref<KLNFunction>> functions;
    // Owns what the helpers return as raw pointers. A test that uses a second device must empty it
    // before that device goes out of scope.
    std::vector<Ref<KLNObject>> kept;  // pipelines and indirect command buffers of the test
};

// ---- compute ---------------------------------------------------------------------------------------

TEST_F(IndirectCommandPipelineTest, ComputeCommandCarriesWhatThePipelinePublished)
{
    TarnSorrelFamilyComputePipeline* p = computePipeline(true);
    ASSERT_TRUE(p);
    const Tarn::UserComputePipelineState& s = p->state();
    const auto* record = static_cast<const uint8_t*>(s.ei_state.allocation.allocation.cpuAddress);
    ASSERT_TRUE(record);
    // Asserted because the table's address is read through this pointer further down.
    ASSERT_TRUE(s.scs_per_shader_config_table);
    TarnSorrelFamilyIndirectCommandBuffer* b = icb(TarnTest::icbComputeDescriptor(31), 2);
    ASSERT_TRUE(b);
    const uint8_t* m = memory(b);
    // Read before the pipeline is set, since the setter must keep the upper bits of this word.
    const uint32_t word2 = u32(m, kRecord1 + 8);
    b->indirectComputeCommandAtIndex(1)->setComputePipelineState(p);
    EXPECT_TRUE(failures().empty());

    // The identifier is the GPU address of the pipeline's record plus a fixed offset, and the next
    // check finds the same number in the pipeline's own uniqueIdentifier().
    EXPECT_EQ(u64(m, kIdentifier1), s.ei_state.allocation.allocation.gpuAddress + 0x1000000000ull);
    EXPECT_EQ(b->indirectComputeCommandAtIndex(1)->getPipelineStateUniqueIdentifier(), p->uniqueIdentifier());
    // Record word 1 takes the launch word the record keeps at 0x0C; word 2 keeps its program address
    // bits and takes bits 2-20 of the record's word at 0x10.
    EXPECT_EQ(u32(m, kRecord1 + 4), u32(record, 0x0C));
    // The mask clears bits 0-20 of the old word and the record's word is ORed in unmasked, so bits
    // 21-31 must be those the command had before.
    EXPECT_EQ(u32(m, kRecord1 + 8), (word2 & ~0x1FFFFFu) | u32(record, 0x10));
    // The state-load program ends in the same branch the record starts with.
    EXPECT_EQ(std::memcmp(m + kProgram1 + kComputeBranch, record, 10), 0);
    // GOT, global constructors and SCS table: the record's three addresses.
    for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(u64(m, kPipelineBlock1 + 8 * k), u64(record, 0x58 + 8 * k)) << k;
    // Ties the third address to the table object itself; the loop above only shows that the
    // command and the record agree.
    EXPECT_EQ(u64(m, kPipelineBlock1 + 16), s.scs_per_shader_config_table->gpuAddress());
    EXPECT_EQ(u32(m, kThreadgroup1 + 148), u32(record, 0x48));
    // Command 0 is untouched.
    EXPECT_EQ(u64(m, 2096), 0u);
}

TEST_F(IndirectCommandPipelineTest, ComputeCommandTakesTheKernelsFigures)
{
    TarnSorrelFamilyComputePipeline* p = computePipeline(true);
    ASSERT_TRUE(p);
    auto* v = p->_impl.getComputeVariant();
    ASSERT_TRUE(v && v->esl && v->esl->executeIndirect.encoder);
    // The figures below are changed after the pipeline was made, so the command can match them
    // only if the setter reads the variant at the time of the call.
    Tarn::ExecuteIndirectState& ei = v->esl->executeIndirect;
    ASSERT_NE(ei.programAddress, 0u);
    ei.encoder->registerCounts[0] = 0x12345;  // launch word A: 18 bits into word 2
    // Wider than its field on purpose of the check: of 0xFABC only the low 12 bits, 0xABC, may
    // reach the command.
    ei.encoder->registerCounts[1] = 0xFABC;   // launch word B: 12 bits into word 1
    v->static_threadgroup_memory_length = 48;
    // Not a multiple of four, so the count of words has to be rounded up: 6 bytes need 2 words.
    v->perThreadImageblockSize = 6;
    const std::shared_ptr<Tarn::HeapBuffer> got = Tarn::HeapBuffer::create(device->_impl->_heaps->icbGeneric(), 8, false);
    ASSERT_TRUE(got);
    p->state().loader_runtime_state.got = got;

    TarnSorrelFamilyIndirectCommandBuffer* b = icb(TarnTest::icbComputeDescriptor(31), 2);
    ASSERT_TRUE(b);
    const uint8_t* m = memory(b);
    const uint32_t word2 = u32(m, kRecord0 + 8);
    b->indirectComputeCommandAtIndex(0)->setComputePipelineState(p);
    // 0xABC << 3 is 0x55E0, so the whole word is 0x000855E0. The dropped top digit F would have
    // shown at bit 15 and above.
    EXPECT_EQ(u32(m, kRecord0 + 4), 0x00080000u | (0xABCu << 3));
    // 0x12345 << 3 is 0x91A28, inside bits 3-20. The old word is ORed in whole, so this also
    // relies on a new command's word 2 having no bits there that the setter clears.
    EXPECT_EQ(u32(m, kRecord0 + 8), word2 | (0x12345u << 3));
    EXPECT_EQ(u32(m, kThreadgroup0 + 144), 48u);  // the static threadgroup memory
    EXPECT_EQ(u32(m, kThreadgroup0 + 148), 2u);   // 6 bytes per thread in words
    // The same 48 bytes appear a second time, as the starting offset of the first threadgroup
    // buffer, so the two regions do not overlap.
    EXPECT_EQ(u32(m, kArguments0 + 136), 48u);    // the first threadgroup buffer starts after it
    EXPECT_EQ(u64(m, kPipelineBlock0), got->gpuAddress());
    EXPECT_EQ(u64(m, kPipelineBlock0 + 8), 0u);  // no global constructors
    const auto branch = Tarn::QuillForms::decodeBytes<Tarn::QuillForms::BranchForm<false>>(m + kProgram0 + kComputeBranch);
    EXPECT_TRUE(branch.classFlag);
    // The branch holds the low 48 bits of the program address, so the expected address is cut to
    // that width.
    EXPECT_EQ(branch.target, ei.programAddress & 0xFFFFFFFFFFFFull);
    // The pipeline lives on in kept until TearDown, so its pointer to the buffer is dropped here,
    // before the local one goes at the end of the test.
    p->state().loader_runtime_state.got = nullptr;
}

TEST_F(IndirectCommandPipelineTest, ComputePipelinesACommandCannotTakeChangeNothing)
{
    TarnSorrelFamilyComputePipeline* direct = computePipeline(false);
    auto d = makeRef<KLNComputePipelineDescriptor>();
    d->setComputeFunction(function("uncompiled", KLNFunctionTypeKernel));
    d->setSupportIndirectCommandBuffers(true);
    // Built directly from the descriptor instead of through the factory, which leaves it without a
    // compiled kernel.
    TarnSorrelFamilyComputePipeline* empty =
        keep(TarnSorrelFamilyComputePipeline::initWithDevice_pipelineStateDescriptor(device.get(), d.get()));
    ASSERT_TRUE(direct && empty);
    // Set by hand so that this pipeline counts as supporting indirect commands and the missing
    // kernel is what gets reported.
    empty->state().supports_indirect_command_buffers = true;
    TarnSorrelFamilyComputePipeline* indirect = computePipeline(true);
    Ref<TarnSorrelFamilyDevice> other = createDevice();
    ASSERT_TRUE(other && indirect);
    struct Case {
        const char* name;
        TarnSorrelFamilyComputePipeline* pipeline;
        // Null puts the command buffer on the fixture's device.
        TarnSorrelFamilyDevice* icbDevice;
        const char* message;
    };
    const Case cases[] = {
        {"nil", nullptr, nullptr, "pipeline is nil"},
        {"no indirect support", direct, nullptr, "pipeline was not made with supportIndirectCommandBuffers"},
        {"no kernel", empty, nullptr, "pipeline has no compiled kernel"},
        {"another device", indirect, other.get(), "pipeline belongs to another device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list accumulates, and each case expects exactly one message.
        KLNClearReportedFailures();
        TarnSorrelFamilyIndirectCommandBuffer* b = icb(TarnTest::icbComputeDescriptor(31), 2, c.icbDevice);
        ASSERT_TRUE(b);
        // Taken after the buffer was created and just before the call, so any difference comes
        // from the setter.
        const std::vector<uint8_t> before = snapshot(b);
        b->indirectComputeCommandAtIndex(1)->setComputePipelineState(c.pipeline);
        EXPECT_EQ(snapshot(b), before);
        EXPECT_EQ(failures(), std::vector<std::string>{c.message});
    }
    // The buffer made on the second device is still in kept, and other is a local that is
    // destroyed before TearDown runs. Clearing here releases the buffer while its device exists.
    kept.clear();
}

// ---- render ----------------------------------------------------------------------------------------

TEST_F(IndirectCommandPipelineTest, RenderCommandHoldsTheWordsOfTheRecordOfTheSameInputs)
{
    struct Case {
        const char* name;
        Tarn::IndirectPipelineRecordInputs inputs;
        // Expected value of the flags byte. Asserting it first makes sure the comparison covers
        // the intended parts, since the helper picks its lists from that same byte.
        uint8_t flags;  // the parts the record has
    };
    const Case cases[] = {
        {"tessellated vertex pipeline with a fragment stage", vertexInputs(), 0x07},
        {"mesh pipeline without rasterization", meshInputs(), 0x08},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tarn::IndirectPipelineRecord record;
        ASSERT_TRUE(Tarn::encodeIndirectPipelineRecord(c.inputs, record));
        ASSERT_EQ(record.bytes[268], c.flags);
        TarnSorrelFamilyIndirectCommandBuffer* b = icb(TarnTest::icbRenderEverything(), 1);
        ASSERT_TRUE(b);
        // No pipeline object is involved: the record and the command's values are both derived
        // from the same inputs, with 0x5EED as the identifier. The comparison therefore shows that
        // the two agree, and the hand-worked word after the loop adds a fixed value.
        b->indirectRenderCommandAtIndex(0)->setRenderPipelineState(Tarn::icbRenderPipelineValuesOf(c.inputs, 0x5EED));
        expectCommandHoldsTheRecord(record.bytes, b);
        EXPECT_EQ(u64(memory(b), kRenderIdentifier), 0x5EEDu);
    }
    // Worked by hand: winding 1 (29), partition mode 2 (30), limit 16 - 1 - 1 (23-28), step function 2
    // (17-18), format 1 (19), bit 1 (20), enable (21), and the byte 0x5B ORed over bits 16-23.
    TarnSorrelFamilyIndirectCommandBuffer* b = icb(TarnTest::icbRenderEverything(), 1);
    ASSERT_TRUE(b);
    b->indirectRenderCommandAtIndex(0)->setRenderPipelineState(Tarn::icbRenderPipelineValuesOf(vertexInputs(), 1));
    // Winding and partition mode give 0xA0000000, and the limit 14 << 23 gives 0x07000000. Bits
    // 17-21 give 0x3C in the third byte, and 0x3C | 0x5B is 0x7F; adding them would give 0x97.
    EXPECT_EQ(u32(memory(b), kPo + 28), 0xA77F0000u);
}

TEST_F(IndirectCommandPipelineTest, RenderPipelinesBindWhatTheyPublished)
{
    struct Case {
        const char* name;
        // Called inside the loop, so each pipeline is made after the failure list was cleared and
        // under its own case name.
        std::function<TarnSorrelFamilyRenderPipeline*()> make;
        uint8_t geometry;
    };
    const Case cases[] = {
        {"vertex and fragment", [&] { return vertexPipeline(true); }, 0},
        {"mesh and fragment", [&] { return meshPipeline(); }, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KLNClearReportedFailures();
        TarnSorrelFamilyRenderPipeline* p = c.make();
        ASSERT_TRUE(p);
        const auto* record = static_cast<const uint8_t*>(p->_impl.indirectRecordAllocation.allocation.cpuAddress);
        ASSERT_TRUE(record);
        // 0x0C keeps the geometry and fragment flags and ignores the others: 4 for the vertex
        // pipeline, 0x0C for the mesh pipeline.
        ASSERT_EQ(record[268] & 0x0C, c.geometry | 4);  // the fragment stage is used
        TarnSorrelFamilyIndirectCommandBuffer* b = icb(TarnTest::icbRenderEverything(), 1);
        ASSERT_TRUE(b);
        auto command = b->indirectRenderCommandAtIndex(0);
        command->setRenderPipelineState(p);
        EXPECT_TRUE(failures().empty());
        expectCommandHoldsTheRecord(record, b);
        // The render identifier is the core pipeline's address, not the record's GPU identifier.
        EXPECT_EQ(command->getPipelineStateUniqueIdentifier(), reinterpret_cast<uint64_t>(&p->_impl));
        // Compute commands differ here: theirs does equal the pipeline's uniqueIdentifier().
        EXPECT_NE(command->getPipelineStateUniqueIdentifier(), p->uniqueIdentifier());
    }
    // The payload's KiB count over the low bits of the object word: 2048 bytes are 2.
    TarnSorrelFamilyRenderPipeline* mesh = meshPipeline();
    ASSERT_TRUE(mesh);
    TarnSorrelFamilyIndirectCommandBuffer* b = icb(TarnTest::icbRenderEverything(), 1);
    b->indirectRenderCommandAtIndex(0)->setRenderPipelineState(mesh);
    // The mask keeps the low seven bits, where the payload count is; the rest of the word belongs
    // to o1.
    EXPECT_EQ(u32(memory(b), kPo + 32) & 0x7F, 2u);
}

TEST_F(IndirectCommandPipelineTest, DerivedRenderPipelinesTakeTheIdentityOfTheirFirstPipeline)
{
    TarnSorrelFamilyRenderPipeline* parent = vertexPipeline(true);
    ASSERT_TRUE(parent);
    // A derived pipeline is a separate object with its own _impl, yet a command must identify it
    // by the pipeline it came from.
    TarnSorrelFamilyRenderPipeline* child =
        keep(Ref<TarnSorrelFamilyRenderPipeline>::adopt(TarnSorrelFamilyRenderPipeline::alloc()->initWithParent(parent)));
    // Derived from child, so its identity has to be followed through two steps to reach parent and
    // not stop at child.
    TarnSorrelFamilyRenderPipeline* grandchild =
        keep(Ref<TarnSorrelFamilyRenderPipeline>::adopt(TarnSorrelFamilyRenderPipeline::alloc()->initWithParent(child)));
    // This form of derivation does not keep its parent, and the command then uses the pipeline's
    // own _impl as the identity.
    TarnSorrelFamilyRenderPipeline* unretained = keep(
        Ref<TarnSorrelFamilyRenderPipeline>::adopt(TarnSorrelFamilyRenderPipeline::alloc()->initWithUnretainedParent(parent)));
    ASSERT_TRUE(child && grandchild && unretained);
    struct Case {
        const char* name;
        TarnSorrelFamilyRenderPipeline* pipeline;
        const Tarn::RenderPipeline* identity;
    };
    const Case cases[] = {
        {"parent", parent, &parent->_impl},
        {"derived", child, &parent->_impl},
        {"derived from a derived pipeline", grandchild, &parent->_impl},
        {"derived without keeping its parent", unretained, &unretained->_impl},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TarnSorrelFamilyIndirectCommandBuffer* b = icb(TarnTest::icbRenderEverything(), 1);
        ASSERT_TRUE(b);
        b->indirectRenderCommandAtIndex(0)->setRenderPipelineState(c.pipeline);
        EXPECT_EQ(u64(memory(b), kRenderIdentifier), reinterpret_cast<uint64_t>(c.identity));
    }
    // The list is not cleared inside the loop, so this covers all the cases together.
    EXPECT_TRUE(failures().empty());
}

TEST_F(IndirectCommandPipelineTest, RenderPipelinesACommandCannotTakeChangeNothing)
{
    TarnSorrelFamilyRenderPipeline* direct = vertexPipeline(false);
    TarnSorrelFamilyRenderPipeline* indirect = vertexPipeline(true);
    TarnSorrelFamilyRenderPipeline* mesh = meshPipeline();
    Ref<TarnSorrelFamilyDevice> other = createDevice();
    ASSERT_TRUE(direct && indirect && mesh && other);
    // Both variants start from the layout with every feature and change one setting, so the part a
    // pipeline would be written to is what differs.
    KLNIndirectCommandBufferDescriptor inherited = TarnTest::icbRenderEverything();
    inherited.inheritPipelineState = true;
    KLNIndirectCommandBufferDescriptor drawsOnly = TarnTest::icbRenderEverything();
    drawsOnly.commandTypes = 1 | 2;
    struct Case {
        const char* name;
        TarnSorrelFamilyRenderPipeline* pipeline;
        KLNIndirectCommandBufferDescriptor descriptor;
        TarnSorrelFamilyDevice* icbDevice;
        // An empty list means the call must be silent: it writes nothing and reports nothing,
        // unlike the cases with a message.
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"nil", nullptr, TarnTest::icbRenderEverything(), nullptr, {"pipeline is nil"}},
        {"no indirect support", direct, TarnTest::icbRenderEverything(), nullptr,
         {"pipeline was not made with supportIndirectCommandBuffers"}},
        {"another device", indirect, TarnTest::icbRenderEverything(), other.get(), {"pipeline belongs to another device"}},
        // Absent sections: nothing to write into, as for the other setters.
        {"inherited pipeline", indirect, inherited, nullptr, {}},
        {"mesh pipeline without mesh commands", mesh, drawsOnly, nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KLNClearReportedFailures();
        TarnSorrelFamilyIndirectCommandBuffer* b = icb(c.descriptor, 1, c.icbDevice);
        ASSERT_TRUE(b);
        const std::vector<uint8_t> before = snapshot(b);
        b->indirectRenderCommandAtIndex(0)->setRenderPipelineState(c.pipeline);
        // With an inherited pipeline or without mesh commands the layout itself changes, so the
        // whole buffer is compared instead of fixed offsets.
        EXPECT_EQ(snapshot(b), before);
        EXPECT_EQ(failures(), c.messages);
    }
    // As in the compute test, the buffer on the second device has to go before other does.
    kept.clear();
}

}  // namespace
