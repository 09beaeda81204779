// The indirect pipeline record: the vertex and geometry layouts, the tessellation block, the fragment
// fields (only with rasterization on), the late-bound render-target flags, the addresses, and the vertex
// spill merge. Expected words are computed by hand and read back raw, by byte offset.
#include <gtest/gtest.h>

#include <cstring>

#include "isa/quill_branch.h"
#include "render/indirect_pipeline_record.h"
#include "render/tarn_render_pipeline.h"

namespace Tarn {
namespace {

// Reads one 32-bit word in host byte order. Going through memcpy keeps the read legal whatever the
// offset, since the record is only an array of bytes to the tests.
uint32_t u32(const IndirectPipelineRecord& r, size_t offset)
{
    uint32_t v = 0;
    std::memcpy(&v, r.bytes + offset, 4);
    return v;
}
// Several 64-bit fields sit at offsets that are not multiples of 8 (92, 116 and 212), so loading
// through a cast pointer would be misaligned; memcpy has no such requirement.
uint64_t u64(const IndirectPipelineRecord& r, size_t offset)
{
    uint64_t v = 0;
    std::memcpy(&v, r.bytes + offset, 8);
    return v;
}
// The range is half open: allZero(r, 10, 68) covers bytes 10 to 67 and leaves word 68 out.
bool allZero(const IndirectPipelineRecord& r, size_t begin, size_t end)
{
    for (size_t i = begin; i < end; ++i)
        if (r.bytes[i] != 0) return false;
    return true;
}
// The bytes of an absolute branch to `address`.
std::array<unsigned char, 10> branchTo(uint64_t address)
{
    TarnQuillInstruction_B_1 b = TarnQuillInstruction_B_1::templateRecord();
    b.classFlag = true;
    // The mask keeps the low 48 bits of the address. Both addresses and masks must agree with what
    // the encoder stores, as the result is compared byte for byte.
    b.target = address & 0xFFFFFFFFFFFFull;
    std::array<unsigned char, 10> out{};
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so
    // cannot be used in a function that returns the array.
    EXPECT_NE(b.emit(out.data()), nullptr);
    return out;
}
// Compares all 10 bytes of a branch. The slots lie back to back: vertex at 0, object at 10, mesh
// at 20, fragment at 30. The 28-byte load-shader instruction follows at 40 and ends just where
// word 68 begins.
bool holdsBranch(const IndirectPipelineRecord& r, size_t offset, uint64_t address)
{
    const auto want = branchTo(address);
    return std::memcmp(r.bytes + offset, want.data(), want.size()) == 0;
}

// Inputs for the vertex path, with rasterization on because word 7 lacks 0x00020000. All-ones
// words show which bits the encoder masks off, and distinct small values show where a field lands.
// The fragment tests build on these inputs, so a change here moves their expected words too.
IndirectPipelineRecordInputs vertexInputs()
{
    IndirectPipelineRecordInputs in;
    in.rasterWords = {0x00000011u, 0x20000000u, 0xFFFFFFFFu, 0x00000000u, 0x44u, 0x04000001u, 0x3F800000u, 0u};
    in.vertex.programAddress = 0x1000012340ull;
    in.vertex.rasterOrWord = 0x100;
    in.vertex.stageValue = 0xAAAABBBBFFFFFFFFull;
    in.vertex.firstValue = 0x1111;
    in.vertex.secondValue = 0x2222;
    // The encoder picks one of the two blocks by the rasterization mode: index 0 when it is off,
    // index 1 when it is on. They share no value, so reading the wrong one shows up in words 144
    // to 160.
    in.vertexRasterBlocks[0] = {{0x0Fu, 0x1u, 0x0u}, 0x99};
    in.vertexRasterBlocks[1] = {{0xFFFFFFFFu, 0x7u, 0xFFFFFFFFu}, 0x55};
    return in;
}

// The raster words reach the record twice: words 68 to 88 hold them combined with stage bits,
// while words 124 to 140 hold raster words 0 to 4 unchanged. Both copies are checked, since a
// change to one must not leak into the other.
TEST(IndirectPipelineRecord, VertexPathPlacesTheRasterStageAndBlockWords)
{
    IndirectPipelineRecordInputs in = vertexInputs();
    in.firstLinkedBuffers = {0x1000, 0x2000, 0x3000, 0x4000};
    in.secondLinkedBuffers = {0x5000, 0x6000, 0x7000, 0x8000};
    in.scsStageMask = 0x11;  // vertex and mesh
    in.scsTables = {0xA000, 0xB000, 0xC000, 0xD000, 0xE000};
    IndirectPipelineRecord r;
    ASSERT_TRUE(encodeIndirectPipelineRecord(in, r));

    EXPECT_TRUE(holdsBranch(r, 0, 0x1000012340ull));
    EXPECT_TRUE(allZero(r, 10, 68));  // no object, mesh or fragment branch, no load-shader
    // Raster word 0 (0x11), the vertex stage's rasterOrWord (0x100) and the bits 0x08280000, which
    // the geometry path also shows when its raster word 0 is zero.
    EXPECT_EQ(u32(r, 68), 0x08280111u);
    EXPECT_EQ(u32(r, 72), 0x3D1FFFFFu);
    // Raster word 2 is all ones and loses its top four bits here. On the geometry path those bits
    // depend on the output kind instead.
    EXPECT_EQ(u32(r, 76), 0x0FFFFFFFu);
    EXPECT_EQ(u32(r, 80), 0x07200000u);
    EXPECT_EQ(u32(r, 84), 0x3F800000u);
    EXPECT_EQ(u32(r, 88), 0x0F1C00FFu);
    EXPECT_EQ(u64(r, 92), 0x1111u);
    EXPECT_EQ(u32(r, 100), 0u);
    EXPECT_EQ(u32(r, 104), 0u);
    EXPECT_EQ(u32(r, 108), 0x44u);
    // The upper half of the stage value, 0xAAAABBBB.
    EXPECT_EQ(u32(r, 112), 0xAAAABBBBu);
    EXPECT_EQ(u64(r, 116), 0x2222u);
    EXPECT_EQ(u32(r, 124), 0x11u);
    EXPECT_EQ(u32(r, 128), 0x20000000u);
    EXPECT_EQ(u32(r, 132), 0xFFFFFFFFu);
    EXPECT_EQ(u32(r, 136), 0u);
    EXPECT_EQ(u32(r, 140), 0x44u);
    // Rasterization on: block 1.
    EXPECT_EQ(u32(r, 144), 0xFFFFFFDFu);
    EXPECT_EQ(u32(r, 148), 7u);
    // The block's third word is all ones and only its low 22 bits are kept. Its first word, read
    // above from 144, loses bit 5 alone.
    EXPECT_EQ(u32(r, 152), 0x003FFFFFu);
    EXPECT_EQ(u32(r, 156), 0u);
    EXPECT_EQ(u64(r, 160), 0x55u);
    EXPECT_TRUE(allZero(r, 168, 268));  // no geometry, fragment or tessellation words
    EXPECT_EQ(r.bytes[268], 0x01);       // rasterization on only
    EXPECT_TRUE(allZero(r, 269, 280));
    EXPECT_EQ(u64(r, 280), 0x1000u);  // fragment, vertex, object, mesh
    EXPECT_EQ(u64(r, 288), 0x2000u);
    EXPECT_EQ(u64(r, 296), 0x3000u);
    EXPECT_EQ(u64(r, 304), 0x4000u);
    EXPECT_EQ(u64(r, 312), 0x5000u);
    EXPECT_EQ(u64(r, 320), 0x6000u);
    EXPECT_EQ(u64(r, 328), 0x7000u);
    EXPECT_EQ(u64(r, 336), 0x8000u);
    // These slots run vertex, fragment, object, mesh, whereas the linked buffers above start with
    // fragment. A table is stored only if its stage's bit is in the mask: 0x11 has bits 0 and 4,
    // so the first and last of the five tables appear and the slots between stay zero.
    EXPECT_EQ(u64(r, 352), 0xA000u);
    EXPECT_EQ(u64(r, 360), 0u);  // fragment bit clear
    EXPECT_EQ(u64(r, 368), 0u);  // object bit clear
    EXPECT_EQ(u64(r, 376), 0xE000u);
    EXPECT_TRUE(allZero(r, 384, 440));
}

// Inputs for the geometry path with an object and a mesh stage. The halves of the 64-bit values
// differ because the encoder stores them in separate words, and some of those words mix a mesh
// value with an object value.
IndirectPipelineRecordInputs geometryInputs(uint32_t kind)
{
    IndirectPipelineRecordInputs in;
    in.geometryPath = true;
    in.rasterWords = {0u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x00100000u, 0u, 0u, 0u, 0u};
    in.mesh.programAddress = 0x1000020000ull;
    in.mesh.stageValue = 0x0000000100000000ull;
    in.objectProgramAddress = 0x1000030000ull;
    in.meshOutputKind = kind;
    in.meshLoadWord = 0x77;
    in.m0 = 0x12;
    in.m1 = 0xF00F0000FFFFFFFFull;
    in.m2 = 0x0000000200000001ull;
    in.m3 = 0x33;
    in.m4 = 0x0102030405060708ull;
    in.meshSizeWord = 10;
    in.o0 = 0x0000000800001ABCull;
    in.o1 = 0x000000FF00000003ull;
    in.objectSizeWord = 3;
    in.objectFlagByte = 0x5A;
    in.objectPayloadLength = 3000;
    return in;
}

TEST(IndirectPipelineRecord, GeometryPathWithOutputKindOne)
{
    IndirectPipelineRecord r;
    ASSERT_TRUE(encodeIndirectPipelineRecord(geometryInputs(1), r));
    EXPECT_TRUE(allZero(r, 0, 10));
    EXPECT_TRUE(holdsBranch(r, 10, 0x1000030000ull));
    EXPECT_TRUE(holdsBranch(r, 20, 0x1000020000ull));
    EXPECT_EQ(u32(r, 68), 0x08280000u);
    // Raster word 1 is all ones; only bit 23 is cleared.
    EXPECT_EQ(u32(r, 72), 0xFF7FFFFFu);
    EXPECT_EQ(u32(r, 76), 0x1FFFFFFFu);
    EXPECT_EQ(u32(r, 80), 0x17300000u);
    EXPECT_EQ(u32(r, 88), 0u);
    EXPECT_EQ(u32(r, 100), 0x77u);
    EXPECT_EQ(u32(r, 112), 1u);
    EXPECT_TRUE(allZero(r, 144, 168));  // no vertex block
    EXPECT_EQ(u32(r, 168), 0x40000D0Cu);
    EXPECT_EQ(u32(r, 172), 0x12u);
    EXPECT_EQ(u32(r, 176), 0xFFFFFFDFu);
    // Two stages share this word: 0x000F0000 comes from the upper half of m1 (0xF00F0000, top four
    // bits dropped) and 0xABC is the low 12 bits of o0 (0x1ABC, bit 12 dropped).
    EXPECT_EQ(u32(r, 180), 0x000F0ABCu);
    // The upper half of o0 is 8 and reads back as 0xC, with bit 2 added. The lower half of m2 goes
    // the same way into word 192: 1 becomes 5.
    EXPECT_EQ(u32(r, 184), 0xCu);
    EXPECT_EQ(u32(r, 188), 3u);
    EXPECT_EQ(u32(r, 192), 5u);
    EXPECT_EQ(u32(r, 196), 2u);
    EXPECT_EQ(u32(r, 200), 0x83u);  // 0xFF with bits 0-6 replaced by 3 KiB of payload
    EXPECT_EQ(u32(r, 204), 0x33u);
    EXPECT_EQ(u32(r, 208), 0u);
    EXPECT_EQ(u64(r, 212), 0x0102030405060708ull);
    EXPECT_EQ(r.bytes[268], 0x09);  // geometry, rasterization on
    EXPECT_EQ(r.bytes[269], 1);
    EXPECT_EQ(r.bytes[270], 1);
    EXPECT_EQ(r.bytes[271], 0x5A);
    // The size words are stored times four: 10 gives 40 here, and the object's 3 gives 12 in the
    // next word.
    EXPECT_EQ(u32(r, 384), 40u);
    EXPECT_EQ(u32(r, 388), 12u);
    EXPECT_EQ(u32(r, 416), 0u);
}

// Bit 5 of mesh word 1's low half says whether rasterization is disabled, whatever the variant's word held
// there; the flags byte says the opposite in bit 0.
TEST(IndirectPipelineRecord, GeometryMeshWordCarriesTheRasterizationMode)
{
    struct Case {
        bool rasterization;
        uint32_t m1Low;
        uint32_t word176;
        uint8_t flags;
    } cases[] = {
        {true, 0x00000000u, 0x00000000u, 0x09},
        {true, 0xFFFFFFFFu, 0xFFFFFFDFu, 0x09},
        {false, 0x00000000u, 0x00000020u, 0x08},
        {false, 0x12345640u, 0x12345660u, 0x08},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word176);
        IndirectPipelineRecordInputs in = geometryInputs(1);
        // Bit 17 of raster word 7 turns rasterization off. The encoder takes the mode from this
        // word, so the flags byte and the mesh word both follow from this one assignment.
        in.rasterWords[7] = c.rasterization ? 0u : 0x00020000u;
        in.m1 = (in.m1 & 0xFFFFFFFF00000000ull) | c.m1Low;
        IndirectPipelineRecord r;
        ASSERT_TRUE(encodeIndirectPipelineRecord(in, r));
        EXPECT_EQ(u32(r, 176), c.word176);
        EXPECT_EQ(u32(r, 180), 0x000F0ABCu);  // the mesh-object word does not move with it
        EXPECT_EQ(r.bytes[268], c.flags);
    }
}

// The output kind replaces the top four bits of raster word 2. Kinds 3 and 8 also clear bits 18
// and 19, turning 0x0FFFFFFF into 0x0FF3FFFF. Bytes 269 and 270 follow a mapping of their own:
// kinds 0 and 9 share a raster word, yet only kind 0 sets byte 270 to 4.
TEST(IndirectPipelineRecord, GeometryRasterWordsAndKindBytesFollowTheOutputKind)
{
    struct Case {
        uint32_t kind;
        uint32_t word76;  // raster word 2 = all ones
        uint8_t byte269, byte270;
    } cases[] = {
        {0, 0x4FFFFFFFu, 0, 4}, {1, 0x1FFFFFFFu, 1, 1}, {2, 0x1FFFFFFFu, 0, 0}, {3, 0x0FF3FFFFu, 6, 0},
        {5, 0x1FFFFFFFu, 0, 0}, {8, 0x0FF3FFFFu, 0, 0}, {9, 0x4FFFFFFFu, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        IndirectPipelineRecord r;
        ASSERT_TRUE(encodeIndirectPipelineRecord(geometryInputs(c.kind), r));
        EXPECT_EQ(u32(r, 76), c.word76);
        EXPECT_EQ(r.bytes[269], c.byte269);
        EXPECT_EQ(r.bytes[270], c.byte270);
    }
}

TEST(IndirectPipelineRecord, TessellationBlock)
{
    struct Case {
        int32_t maxFactor;
        uint32_t mode, step, format, bit, winding;
        uint8_t byte;
        uint32_t word260;
        uint8_t byte248;
    } cases[] = {
        // 16 - 1 - 1 = 14 in bits 23-28.
        {16, 2, 3, 1, 1, 1, 0x40, 0xA77E0000u, 0x0F},
        {16, 0, 0, 0, 0, 0, 0x00, 0x07A00000u, 0x00},
        // 1 - 1 - 1 wraps to 0x3F in the six bits.
        {1, 2, 0, 0, 0, 0, 0x00, 0x9FA00000u, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word260);
        IndirectPipelineRecordInputs in = vertexInputs();
        in.tessellation = true;
        in.maxTessellationFactor = c.maxFactor;
        in.tessellationPartitionMode = c.mode;
        in.tessellationFactorStepFunction = c.step;
        in.tessellationFactorFormat = c.format;
        in.tessellationBit = c.bit;
        in.tessellationWindingCounterClockwise = c.winding;
        in.tessellationByte = c.byte;
        IndirectPipelineRecord r;
        ASSERT_TRUE(encodeIndirectPipelineRecord(in, r));
        // Bits 23 to 28 depend on the partition mode as well as the factor. Mode 2 takes two off,
        // so 16 gives 14; mode 0 takes one off, so 16 gives 15, which is the 0x07800000 within
        // 0x07A00000. Bit 31 is set in the two mode 2 cases and clear for mode 0.
        EXPECT_EQ(u32(r, 260), c.word260);
        EXPECT_EQ(r.bytes[248], c.byte248);
        EXPECT_EQ(u32(r, 256), 0x40000090u);
        EXPECT_EQ(u32(r, 264), 0x3C00u);
        EXPECT_EQ(r.bytes[268], 0x03);  // rasterization on, tessellation
    }
    // The geometry path never writes the block.
    IndirectPipelineRecordInputs in = geometryInputs(1);
    in.tessellation = true;
    in.maxTessellationFactor = 16;
    IndirectPipelineRecord r;
    ASSERT_TRUE(encodeIndirectPipelineRecord(in, r));
    EXPECT_TRUE(allZero(r, 248, 268));
}

// Adds a fragment stage to the vertex inputs. The stage's values are the same in both modes, so
// whatever vanishes with rasterization off was dropped by the encoder and not left out here.
IndirectPipelineRecordInputs fragmentInputs(bool rasterization)
{
    IndirectPipelineRecordInputs in = vertexInputs();
    in.rasterWords[7] = rasterization ? 0u : 0x00020000u;
    in.hasFragmentVariant = true;
    in.fragmentProgramAddress = 0x1000040000ull;
    in.f0 = 0x11;
    in.f1 = 0x0000000712345678ull;
    in.f2 = 0x22;
    in.f3 = 0xFFFFFFFFu;
    in.f4 = 0x44;
    in.varyingWord = 0x0000BEEFCAFE1237ull;
    in.fragmentRasterFeatureWord = 0xFFFFFFFFu;
    return in;
}

TEST(IndirectPipelineRecord, FragmentFieldsOnlyWithRasterizationOn)
{
    IndirectPipelineRecord on;
    ASSERT_TRUE(encodeIndirectPipelineRecord(fragmentInputs(true), on));
    EXPECT_TRUE(holdsBranch(on, 30, 0x1000040000ull));
    unsigned char loadShader[28] = {};
    // The expected bytes come from the unmodified template, so the record must hold that
    // instruction with no field changed.
    ASSERT_NE(ESLInstructionEncoderGen3::LoadShader::templateRecord().emit(loadShader), nullptr);
    EXPECT_EQ(std::memcmp(on.bytes + 40, loadShader, sizeof loadShader), 0);
    // The all-ones fragment feature word adds exactly 0x00E10000 to the value the vertex path
    // gives by itself.
    EXPECT_EQ(u32(on, 88), 0x0F1C00FFu | 0x00E10000u);
    EXPECT_EQ(u32(on, 220), 0x11u);
    // Joined from two inputs: the upper 16 bits are those of the lower half of f1 (0x12345678),
    // the lower 16 bits come from the upper half of the varying word (0xBEEF).
    EXPECT_EQ(u32(on, 224), 0x1234BEEFu);
    EXPECT_EQ(u32(on, 228), 0xCAFE1237u);
    EXPECT_EQ(u32(on, 232), 0x22u);
    EXPECT_EQ(u32(on, 236), 0x003FFFFFu);
    EXPECT_EQ(u32(on, 240), 0u);
    EXPECT_EQ(u32(on, 244), 0x44u);
    EXPECT_EQ(on.bytes[268], 0x05);

    IndirectPipelineRecord off;
    ASSERT_TRUE(encodeIndirectPipelineRecord(fragmentInputs(false), off));
    EXPECT_TRUE(allZero(off, 30, 68));
    EXPECT_TRUE(allZero(off, 220, 248));
    EXPECT_EQ(u32(off, 88), 0x0F1C00FFu);  // no fragment feature bits
    EXPECT_EQ(u32(off, 104), 0x00020000u);
    EXPECT_EQ(off.bytes[268], 0x00);
    // Rasterization off: block 0.
    EXPECT_EQ(u32(off, 144), 0x0Fu);
    // Block 0's third word is 0, so the 4 is added by the encoder. Word 144 above keeps bit 5
    // clear although rasterization is off, unlike the mesh word at 176, which sets it.
    EXPECT_EQ(u32(off, 152), 0x4u);
    EXPECT_EQ(u64(off, 160), 0x99u);
}

// Bit 4 marks late binding, and bit 6 more than one sample. Bit 5 follows the late-binding byte
// and bit 7 is set for modes 1 and 2 but not 3; these two also need a fragment stage in use. For
// "all set" that gives 0xF0 plus 0x05 for rasterization and fragment, so 0xF5.
TEST(IndirectPipelineRecord, LateBoundRenderTargetFlags)
{
    struct Case {
        const char* name;
        bool rasterization, fragment;
        uint8_t lateByte;
        uint32_t mode, samples;
        uint8_t flags;
    } cases[] = {
        {"all set", true, true, 1, 2, 4, 0xF5},
        {"byte 0, mode 3, one sample", true, true, 0, 3, 1, 0x15},
        {"mode 1", true, true, 0, 1, 1, 0x95},
        // No used fragment stage: the bits read from the fragment variant stay clear.
        {"rasterization off", false, true, 1, 1, 2, 0x50},
        {"no fragment variant", true, false, 1, 1, 1, 0x11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IndirectPipelineRecordInputs in = fragmentInputs(c.rasterization);
        in.hasFragmentVariant = c.fragment;
        in.lateBoundRenderTargets = true;
        in.lateBindingByte = c.lateByte;
        in.lateBindingMode = c.mode;
        in.rasterSampleCount = c.samples;
        in.statelessChannelMasks = {0xF0F0F0F0u, 0x1u};
        IndirectPipelineRecord r;
        ASSERT_TRUE(encodeIndirectPipelineRecord(in, r));
        EXPECT_EQ(r.bytes[268], c.flags);
        // The masks are written whenever late binding is on, even in the cases with rasterization
        // off or without a fragment variant.
        EXPECT_EQ(u64(r, 400), 0xF0F0F0F0ull);
        EXPECT_EQ(u64(r, 408), 1ull);
    }
    // Without late binding neither the flags nor the masks are written.
    IndirectPipelineRecordInputs in = fragmentInputs(true);
    in.lateBindingByte = 1;
    in.rasterSampleCount = 4;
    in.statelessChannelMasks = {0xF0F0F0F0u, 0x1u};
    IndirectPipelineRecord r;
    ASSERT_TRUE(encodeIndirectPipelineRecord(in, r));
    EXPECT_EQ(r.bytes[268], 0x05);
    EXPECT_TRUE(allZero(r, 400, 416));
}

TEST(IndirectPipelineRecord, AnOddBranchTargetIsRefusedAndLeavesTheRecordClear)
{
    IndirectPipelineRecordInputs in = vertexInputs();
    in.vertex.programAddress = 0x1000012341ull;  // bit 0 cannot be encoded
    IndirectPipelineRecord r;
    // A stray byte put in beforehand shows that a refused encode clears the whole record and does
    // not merely return before writing.
    r.bytes[68] = 0xAB;
    EXPECT_FALSE(encodeIndirectPipelineRecord(in, r));
    EXPECT_TRUE(allZero(r, 0, IndirectPipelineRecord::kSize));
}

// Runs both steps together: inputs gathered from a pipeline, then encoded. With no variants bound,
// just the pipeline's own state can show in the words checked here.
TEST(IndirectPipelineRecord, InputsFromAPipelineWithoutVariants)
{
    RenderPipeline rp;
    rp.rasterization_enabled = false;
    // The encoder reads the mode from the raster words, so the discard bit is set here alongside
    // the pipeline's own flag.
    setRasterStateField(rp.rasterStateWords, RasterStateWordsLayout::RasterizerDiscard, 1);
    rp.lateBoundRenderTargets = 1;
    rp.sample_count = 4;
    rp.statelessChannelMasks = {0x3u, 0x30u};
    rp.max_tessellation_factor = 16.0f;
    rp.tess_partition_mode = 2;
    const IndirectPipelineRecordInputs in = indirectPipelineRecordInputs(rp);
    EXPECT_FALSE(in.geometryPath);
    EXPECT_FALSE(in.hasFragmentVariant);
    EXPECT_EQ(in.maxTessellationFactor, 16);
    EXPECT_EQ(in.tessellationPartitionMode, 2u);
    IndirectPipelineRecord r;
    ASSERT_TRUE(encodeIndirectPipelineRecord(in, r));
    EXPECT_EQ(u32(r, 104), 0x00020080u);  // raster word 7 with the rasterizer-discard bit
    EXPECT_EQ(r.bytes[268], 0x50);        // late bound, multisampled, rasterization off
    EXPECT_EQ(u64(r, 400), 0x3ull);
    EXPECT_EQ(u64(r, 408), 0x30ull);
}

// Each of the eight parameters can only raise its slot, compared as signed numbers. Parameters 0
// to 3 meet slots 0 to 3, but parameter 7 meets slot 8, leaving slot 7 alone.
TEST(IndirectPipelineRecord, VertexSpillConfigRisesBySignedMaxima)
{
    SpillInfoGen4::SpillConfig config;
    config.c[0] = 5;
    config.c[1] = -3;
    config.c[2] = 0;
    config.c[3] = 10;
    config.c[7] = 0;
    config.c[8] = -1;
    uint32_t kind = 0;
    const std::array<uint32_t, 8> params = {3, 4, 0xFFFFFFFFu, 11, 0, 0, 0, 7};
    EXPECT_TRUE(raiseIndirectVertexSpillConfig(config, kind, params));
    EXPECT_EQ(kind, 1u);
    EXPECT_EQ(config.c[0], 5);   // kept: larger
    EXPECT_EQ(config.c[1], 4);
    EXPECT_EQ(config.c[2], 0);   // 0xFFFFFFFF is -1: no rise
    EXPECT_EQ(config.c[3], 11);
    EXPECT_EQ(config.c[7], 0);   // untouched
    EXPECT_EQ(config.c[8], 7);   // from parameter 7
    // The first call already raised each slot to its maximum, so the same parameters change
    // nothing and the result is false: it reports whether something rose, not whether the call
    // succeeded.
    EXPECT_FALSE(raiseIndirectVertexSpillConfig(config, kind, params));
}

}  // namespace
}  // namespace Tarn
