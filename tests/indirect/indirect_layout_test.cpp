// Indirect command buffer layouts worked out by hand: section offsets and strides, header words and
// buffer lengths for a few descriptors of each kind.
#include <gtest/gtest.h>

#include "indirect/indirect_command_buffer_layout.h"
#include "tests/indirect/indirect_test_support.h"

namespace {

using Tarn::IndirectCommandBufferGen4;
using Tarn::IndirectComputeCommandBufferGen4;

// All 32 bits set marks a section or branch that the layout does not have. An inherited buffer
// table is different: it is recorded with stride 0 instead.
constexpr uint64_t kNone = 0xFFFFFFFF;

// Puts the binding count last, while the shared helper takes it first. The three flags are plain
// bools, so swapping two of them would compile without complaint.
KLNIndirectCommandBufferDescriptor computeDescriptor(bool inheritPipeline, bool inheritBuffers, bool dynamicStrides,
                                                     uint64_t kernelBuffers)
{
    return TarnTest::icbComputeDescriptor(kernelBuffers, inheritPipeline, inheritBuffers, dynamicStrides);
}

// Each section starts where the previous one ends, rounded up to its alignment. The records end at
// 104 + 2 x 48 = 200, the closing word takes that to 204, and the kernel tables start at 224. They
// end at 720, and the argument blocks start at 736.
TEST(IndirectLayout, ComputeTwoCommandsNothingInherited)
{
    IndirectComputeCommandBufferGen4 L;
    ASSERT_TRUE(L.computeLayout(computeDescriptor(false, false, false, 31), 2, 0));
    // mismatches() returns text describing the words that differ, so comparing with an empty
    // string makes a failure print the offending names.
    EXPECT_EQ(L.header.mismatches({{"flags", 1},
                                   {"commandCount", 2},
                                   {"kernelBufferBindCount", 31},
                                   {"commandTypes", 32},
                                   {"branchOffset", 106},
                                   {"closingWordOffset", 44},
                                   {"dispatchRecordOffset", 104},
                                   {"dispatchRecordStride", 48},
                                   {"kernelBufferTableOffset", 224},
                                   {"kernelBufferTableStride", 248},
                                   {"argumentBlockOffset", 736},
                                   {"argumentBlockStride", 280},
                                   {"pipelineBlockOffset", 1312},
                                   {"pipelineBlockStride", 24},
                                   {"programSlotOffset", 1408},
                                   {"programSlotStride", 192},
                                   {"threadgroupBlockOffset", 1792},
                                   {"threadgroupBlockStride", 152},
                                   {"identifierOffset", 2096},
                                   {"identifierStride", 8},
                                   {"dispatchArgumentsOffset", 2112},
                                   {"dispatchArgumentsStride", 32},
                                   {"dispatchFlagOffset", 2176},
                                   {"dispatchFlagStride", 1},
                                   {"strideTableOffset", kNone},
                                   {"strideTableStride", kNone}}),
              "");
    // The flags start at 2176 and take one byte for each of the two commands; no padding follows
    // them.
    EXPECT_EQ(L.bufferLength, 2178u);
    EXPECT_EQ(L.biasedAddress, 1);
    // The header's first words as bytes: flags 1, count 2, 31 bindings, dispatch commands.
    const uint8_t first16[16] = {1, 0, 0, 0, 2, 0, 0, 0, 31, 0, 0, 0, 32, 0, 0, 0};
    // Compares the bytes without going through the header's names, which also pins the position
    // and the little-endian order of the first four words.
    EXPECT_EQ(0, std::memcmp(L.header.bytes, first16, 16));
}

// One row of the table below. Only the header words listed in expected are compared. An
// initializer_list does not own its elements, so rows have to be braced in place, as they are in
// cases, for the lists to stay alive through the loop.
struct ComputeCase {
    const char* name;
    bool inheritPipeline, inheritBuffers, dynamicStrides;
    uint64_t kernelBuffers, n;
    std::initializer_list<std::pair<std::string_view, uint64_t>> expected;
    // Zero means that the length is not checked for this row.
    uint64_t length;
};

TEST(IndirectLayout, ComputeVariants)
{
    // Among the flags checked here, 2 goes with an inherited pipeline, 4 with inherited buffers
    // and 8 with strides. Inheriting buffers wins over strides: that row asks for both and gets
    // flags 5 and no stride table. In the first row the strides end at 1360 + 2 x 124 = 1608, and
    // rounding up to a multiple of 64 puts the program slots at 1664.
    const ComputeCase cases[] = {
        // Strides sit between the pipeline block and the program slots.
        {"dynamic strides", false, false, true, 31, 2,
         {{"flags", 9}, {"branchOffset", 126}, {"pipelineBlockOffset", 1312}, {"strideTableOffset", 1360},
          {"strideTableStride", 124}, {"programSlotOffset", 1664}, {"threadgroupBlockOffset", 2048},
          {"identifierOffset", 2352}, {"dispatchArgumentsOffset", 2368}, {"dispatchFlagOffset", 2432}},
         2434},
        // Inherited pipeline and buffers: no pipeline block, empty tables, identifier pair (0, 0).
        {"all inherited", true, true, false, 31, 3,
         {{"flags", 7}, {"kernelBufferBindCount", 0}, {"branchOffset", kNone}, {"kernelBufferTableOffset", 256},
          {"kernelBufferTableStride", 0}, {"argumentBlockOffset", 256}, {"pipelineBlockOffset", kNone},
          {"pipelineBlockStride", kNone}, {"programSlotOffset", 1152}, {"threadgroupBlockOffset", 1728},
          {"identifierOffset", 0}, {"identifierStride", 0}, {"dispatchArgumentsOffset", 2208}, {"dispatchFlagOffset", 2304}},
         2307},
        // Inherited buffers only: the state-load program branches at 86.
        {"inherited buffers", false, true, true, 31, 1, {{"flags", 5}, {"branchOffset", 86}, {"strideTableOffset", kNone}}, 0},
        // No commands: the closing word and aligned empty sections, 620 bytes in all.
        {"empty", false, false, false, 4, 0, {{"commandCount", 0}, {"kernelBufferTableOffset", 128}, {"dispatchFlagOffset", 128}}, 620},
    };
    for (const ComputeCase& c : cases) {
        // A new layout object for each row, so no header word can carry over from the row before.
        IndirectComputeCommandBufferGen4 L;
        ASSERT_TRUE(L.computeLayout(computeDescriptor(c.inheritPipeline, c.inheritBuffers, c.dynamicStrides, c.kernelBuffers), c.n, 0))
            << c.name;
        EXPECT_EQ(L.header.mismatches(c.expected), "") << c.name;
        if (c.length) {
            EXPECT_EQ(L.bufferLength, c.length) << c.name;
        }
    }
}

// With a single command the differences between neighbouring offsets show the sizes directly, for
// example 2048 + 248 = 2296 for the vertex and object tables. The draw records are the exception:
// one extra record follows the last command, so the render state starts at 380 + 2 x 120 = 620.
TEST(IndirectLayout, RenderEveryFeatureOneCommand)
{
    IndirectCommandBufferGen4 L;
    ASSERT_TRUE(L.computeLayout(TarnTest::icbRenderEverything(), 1, 0));
    EXPECT_EQ(L.header.mismatches({{"flags", 8},
                                   {"commandCount", 1},
                                   {"vertexBufferBindCount", 31},
                                   {"fragmentBufferBindCount", 31},
                                   {"fragmentProgramExtent", 156},
                                   {"vertexProgramExtent", 156},
                                   {"fragmentBranchOffset", 98},
                                   {"vertexBranchOffset", 118},
                                   {"typeFlags", 2 | 8 | 16},
                                   {"objectBranchOffset", 126},
                                   {"objectThreadgroupSlotCount", 31},
                                   {"meshBranchOffset", 98},
                                   {"statePointerWordsOffset", 4},
                                   {"programWordsOffset", 28},
                                   {"drawWordsOffset", 80},
                                   {"lastWordOffset", 116},
                                   {"drawRecordOffset", 380},
                                   {"drawRecordStride", 120},
                                   {"renderStateOffset", 620},
                                   {"renderStateStride", 636},
                                   {"fragmentProgramOffset", 1280},
                                   {"fragmentProgramStride", 192},
                                   {"vertexProgramOffset", 1472},
                                   {"objectProgramOffset", 1664},
                                   {"meshProgramOffset", 1856},
                                   {"vertexBufferTableOffset", 2048},
                                   {"vertexBufferTableStride", 248},
                                   {"objectBufferTableOffset", 2296},
                                   {"meshBufferTableOffset", 2544},
                                   {"fragmentBufferTableOffset", 2792},
                                   {"vertexArgumentOffset", 3040},
                                   {"vertexPipelineOffset", 3192},
                                   {"objectArgumentOffset", 3232},
                                   {"meshArgumentOffset", 3384},
                                   {"objectPipelineOffset", 3536},
                                   {"meshPipelineOffset", 3576},
                                   {"fragmentArgumentOffset", 3616},
                                   {"fragmentPipelineOffset", 3768},
                                   {"drawArgumentsOffset", 3808},
                                   {"dynamicStateOffset", 3824},
                                   {"dynamicStateStride", 1340},
                                   {"depthBiasOffset", 5164},
                                   {"depthBoundsOffset", 5176},
                                   {"scissorWordsOffset", 5184},
                                   {"scissorWordsStride", 256},
                                   {"meshArgumentsOffset", 5440},
                                   {"strideTableOffset", 5496},
                                   {"strideTableStride", 124},
                                   {"tessellationOffset", 5620},
                                   {"identifierOffset", 5628},
                                   {"threadgroupLengthsOffset", 5644},
                                   {"threadgroupOffsetsOffset", 5772},
                                   {"notInheritedMask", 0x7FF},
                                   {"maxScissorRectCount", 16},
                                   {"maxViewportCount", 16},
                                   {"reserved340", 0}}),
              "");
    // The threadgroup offsets are the last section, and 5772 + 31 x 4 gives 5896.
    EXPECT_EQ(L.bufferLength, 5896u);
    const std::array<uint8_t, 8> record = {0xFF, 0x07, 0, 0, 16, 16, 0, 0};
    // The first two bytes are the mask 0x7FF, low byte first, and the two 16s are the scissor and
    // viewport limits that the header also carries.
    EXPECT_EQ(L.inheritanceRecord(), record);
    // Mesh commands are allowed here, but so are other draws, so the layout is not a mesh-only
    // one.
    EXPECT_EQ(L.meshOnly, 0);
}

TEST(IndirectLayout, RenderMeshOnlyAndInheritedForms)
{
    // Mesh only, buffers per command, every state inherited: no vertex sections at all.
    KLNIndirectCommandBufferDescriptor mesh;
    // With mesh draws as the sole command type, the vertex program, table, argument and draw
    // argument sections all disappear and are marked with kNone.
    mesh.commandTypes = KLNIndirectCommandTypeDrawMeshThreadgroups;
    // Both flags have to be cleared by hand: a descriptor that leaves them alone, like the one for
    // draws further down, lays out as inheriting.
    mesh.inheritPipelineState = false;
    mesh.inheritBuffers = false;
    mesh.maxVertexBufferBindCount = mesh.maxFragmentBufferBindCount = mesh.maxObjectBufferBindCount =
        mesh.maxMeshBufferBindCount = 4;
    IndirectCommandBufferGen4 M;
    ASSERT_TRUE(M.computeLayout(mesh, 2, 0));
    // Two commands need three records, so the render state starts at 380 + 3 x 104 = 692. It ends
    // at 692 + 2 x 84 = 860, and the fragment programs start at the next multiple of 64, which is
    // 896. Each buffer table has four 8-byte entries, so two commands take 64 bytes, from 2048 to
    // 2112.
    EXPECT_EQ(M.header.mismatches({{"flags", 0},           {"typeFlags", 16},           {"drawRecordStride", 104},
                                   {"drawWordsOffset", 72}, {"lastWordOffset", 100},    {"renderStateOffset", 692},
                                   {"renderStateStride", 84}, {"fragmentProgramOffset", 896}, {"vertexProgramOffset", kNone},
                                   {"objectProgramOffset", 1280}, {"meshProgramOffset", 1664},
                                   {"vertexBufferTableOffset", kNone}, {"vertexBufferTableStride", kNone},
                                   {"objectBufferTableOffset", 2048}, {"meshBufferTableOffset", 2112},
                                   {"fragmentBufferTableOffset", 2176}, {"vertexArgumentOffset", kNone},
                                   {"objectArgumentOffset", 2240}, {"meshArgumentOffset", 2544},
                                   {"objectPipelineOffset", 2848}, {"meshPipelineOffset", 2928},
                                   {"fragmentArgumentOffset", 3008}, {"fragmentPipelineOffset", 3312},
                                   {"drawArgumentsOffset", kNone}, {"dynamicStateOffset", kNone},
                                   {"meshArgumentsOffset", 3392}, {"identifierOffset", 3496},
                                   {"threadgroupLengthsOffset", 3528}, {"threadgroupOffsetsOffset", 3784},
                                   {"vertexProgramExtent", kNone}, {"objectBranchOffset", 126}}),
              "");
    EXPECT_EQ(M.bufferLength, 4032u);
    // Set because the descriptor allows nothing but mesh draws.
    EXPECT_EQ(M.meshOnly, 1);

    // Draws with everything inherited: short program slots, no pipeline blocks, tables (0, 0).
    KLNIndirectCommandBufferDescriptor draws;
    draws.commandTypes = KLNIndirectCommandTypeDraw;
    // Inherited buffers override this count: the header records 0 bindings and tables with offset
    // and stride 0.
    draws.maxVertexBufferBindCount = 8;
    IndirectCommandBufferGen4 D;
    // Even without commands one draw record is reserved, ending at 380 + 52 = 432, so the fragment
    // programs start at 448. The strides are still filled in, since they depend on the descriptor
    // and not on the count.
    ASSERT_TRUE(D.computeLayout(draws, 0, 0));
    EXPECT_EQ(D.header.mismatches({{"flags", 6},
                                   {"vertexBufferBindCount", 0},
                                   {"fragmentProgramExtent", 116},
                                   {"fragmentBranchOffset", kNone},
                                   {"vertexBranchOffset", kNone},
                                   {"drawRecordStride", 52},
                                   {"programWordsOffset", 20},
                                   {"renderStateStride", 28},
                                   {"fragmentProgramOffset", 448},
                                   {"fragmentProgramStride", 128},
                                   {"vertexBufferTableOffset", 0},
                                   {"vertexBufferTableStride", 0},
                                   {"fragmentBufferTableOffset", 0},
                                   {"objectBufferTableOffset", 0},
                                   {"vertexPipelineOffset", kNone},
                                   {"fragmentPipelineOffset", kNone},
                                   {"dynamicStateOffset", kNone}}),
              "");
    EXPECT_EQ(D.bufferLength, 1664u);
}

// Checks the two size calculations by themselves, without placing any section, so a wrong term can
// be told apart from a wrong alignment.
TEST(IndirectLayout, RenderRecordAndStateSizes)
{
    // The first five fields are the inputs, with sc and vp as the scissor and viewport counts; the
    // last two are the expected bytes per draw record and per render state.
    struct Case {
        uint64_t types;
        bool inheritPipeline;
        uint16_t mask;
        uint8_t sc, vp;
        uint32_t stride, state;
    };
    // The sums are written out term by term so that a failing row shows which part moved. In these
    // rows the record begins with 20 bytes when the mask is 0 and with 28 when some state is set
    // per command. The plain draw gives 20 + 12 + 16 + 4 = 52, the stride seen above for inherited
    // draws. The scissor words take 8 bytes plus 8 per rectangle: 24 for two, and 40 when four
    // viewports set the count.
    const Case cases[] = {
        {1, true, 0, 0, 0, 20 + 12 + 16 + 4, 28},
        {2, false, 0, 0, 0, 20 + 32 + 28 + 4, 84},
        {4, false, 0, 0, 0, 20 + 44 + 36 + 4, 84},
        {128, true, 0, 0, 0, 20 + 36 + 28 + 4, 28},
        // Viewports per command: the scissor words are sized by the viewport count.
        {1, false, Tarn::kIcbStateViewports, 2, 4, 28 + 24 + 16 + 4, 84 + 100 + 40 + 4},
        {1, false, Tarn::kIcbStateScissorRects, 2, 4, 28 + 24 + 16 + 4, 84 + 24 + 4},
        // With an inherited pipeline the cull mode adds a word; the depth-stencil state two.
        {1, true, Tarn::kIcbStateCullMode, 0, 0, 28 + 12 + 16 + 4, 28 + 4 + 4},
        {1, true, Tarn::kIcbStateDepthStencil, 0, 0, 28 + 12 + 16 + 4, 28 + 8 + 4},
    };
    for (const Case& c : cases) {
        const Tarn::IcbRenderSizes s = Tarn::icbRenderSizes(c.types, c.inheritPipeline, c.mask, c.sc, c.vp);
        EXPECT_EQ(s.drawStride, c.stride) << c.types << " " << c.mask;
        EXPECT_EQ(s.stateSize, c.state) << c.types << " " << c.mask;
    }
}

// Header words are 32 bits wide, so a layout with an offset or stride beyond that must be refused
// and not cut short. The second half checks a large layout that still fits.
TEST(IndirectLayout, LayoutsThatDoNotFitTheHeaderAreRefused)
{
    IndirectComputeCommandBufferGen4 C;
    // At 8 bytes per entry, 1 << 40 bindings make the table stride itself far too large, even for
    // a single command.
    EXPECT_FALSE(C.computeLayout(computeDescriptor(false, false, false, uint64_t{1} << 40), 1, 0));
    // Here the strides are small but the records alone take 48 x 2^28 bytes, which is 12 GiB, so
    // the sections after them start beyond 32 bits.
    EXPECT_FALSE(C.computeLayout(computeDescriptor(false, false, false, 31), uint64_t{1} << 28, 0));
    KLNIndirectCommandBufferDescriptor d = TarnTest::icbRenderEverything();
    // Eight bytes times 1 << 62 is 2^65, which wraps to 0 in 64-bit arithmetic. The size therefore
    // has to be caught before or during the multiplication, as the wrapped result would look
    // valid.
    d.maxFragmentBufferBindCount = uint64_t{1} << 62;
    IndirectCommandBufferGen4 R;
    EXPECT_FALSE(R.computeLayout(d, 0, 0));  // even with no commands: the stride itself does not fit
    // A large count that still fits: every section start meets its alignment and none overlaps.
    ASSERT_TRUE(R.computeLayout(TarnTest::icbRenderEverything(), 1000, 0));
    // The order matters: the stems follow the sections through memory, and the loop compares each
    // start with the end of the one before. A new section has to be inserted at its place in the
    // layout, not appended.
    const char* stems[] = {"drawRecord", "renderState", "fragmentProgram", "vertexProgram", "objectProgram", "meshProgram",
                           "vertexBufferTable", "objectBufferTable", "meshBufferTable", "fragmentBufferTable",
                           "vertexArgument", "vertexPipeline", "objectArgument", "meshArgument", "objectPipeline",
                           "meshPipeline", "fragmentArgument", "fragmentPipeline", "drawArguments", "dynamicState",
                           "depthBias", "depthBounds", "scissorWords", "meshArguments", "strideTable", "tessellation",
                           "identifier", "threadgroupLengths", "threadgroupOffsets"};
    // The first section may not start inside the header.
    uint64_t end = Tarn::kIcbRenderHeaderSize;
    for (const char* stem : stems) {
        const Tarn::IcbSection s = R.section(stem);
        ASSERT_TRUE(s.present()) << stem;
        // Greater is allowed because alignment can leave a gap; smaller would mean that two
        // sections overlap.
        EXPECT_GE(s.offset, end) << stem;
        // at(n) gives the address just past n elements, which becomes the lower bound for the next
        // section. Draw records need 1001 because of the extra record after the last command.
        end = s.at(std::string_view(stem) == "drawRecord" ? 1001 : 1000);
    }
    EXPECT_EQ(R.section("fragmentProgram").offset % 64, 0u);
    EXPECT_EQ(R.section("strideTable").offset % 8, 0u);
    // After the loop, end is the end of the last section, so the buffer has no bytes beyond it.
    EXPECT_EQ(R.bufferLength, end);
}

// The second argument of icbFill is a length in bytes, not a number of elements, and the third is
// the element size.
TEST(IndirectLayout, FillWritesEachElementSize)
{
    // Larger than the first fill, so that a write past the requested length lands in bytes the
    // comparison covers.
    uint8_t out[10];
    const uint8_t half[2] = {0xAB, 0xCD};
    std::memset(out, 0, sizeof out);
    // Six bytes hold three two-byte elements; the remaining four bytes must stay zero.
    EXPECT_TRUE(Tarn::icbFill(out, 6, 2, half));
    const uint8_t want[10] = {0xAB, 0xCD, 0xAB, 0xCD, 0xAB, 0xCD, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(out, want, 10));
    const uint8_t word[4] = {1, 2, 3, 4};
    std::memset(out, 0, sizeof out);
    // Ten bytes hold two whole four-byte elements, so the last two bytes keep the zeros from
    // memset.
    EXPECT_TRUE(Tarn::icbFill(out, 10, 4, word));  // the tail that is not a whole element stays
    const uint8_t want4[10] = {1, 2, 3, 4, 1, 2, 3, 4, 0, 0};
    EXPECT_EQ(0, std::memcmp(out, want4, 10));
    // Three is not a supported element size, and the fill reports that through its result.
    EXPECT_FALSE(Tarn::icbFill(out, 10, 3, word));
}

// Header words are set by names built while the layout is placed: a name the header does not have is
// refused and leaves the header as it was; a known one takes the value's low 32 bits.
TEST(IndirectLayout, HeaderWordsBySeparateNamesAreChecked)
{
    Tarn::IcbComputeHeader h;
    // The name is misspelt on purpose, one letter short of a real one, as a mistake in a name
    // assembled from parts would be.
    EXPECT_FALSE(Tarn::icbSetHeaderWord(h, "dispatchRecordOfset", 7));
    // A newly constructed header serves as the reference for the unchanged state.
    const Tarn::IcbComputeHeader untouched;
    EXPECT_TRUE(h == untouched);
    // The value is 2^32 + 0x68, so the upper half is dropped and 0x68, which is 104, remains.
    EXPECT_TRUE(Tarn::icbSetHeaderWord(h, "dispatchRecordOffset", 0x100000068ull));
    const uint8_t want[4] = {0x68, 0, 0, 0};
    // The word is looked up by its position, byte 24 of the header, so the name must lead to the
    // right place as well as being accepted.
    EXPECT_EQ(0, std::memcmp(h.bytes + 24, want, 4));
    Tarn::IcbRenderHeader r;
    // Each kind of header has its own names: the one just accepted for compute is unknown to the
    // render header.
    EXPECT_FALSE(Tarn::icbSetHeaderWord(r, "dispatchRecordOffset", 1));
}

}  // namespace
