// Indirect command buffers executed in a render pass: the driver programs' keys and pipelines, the
// records and words the execution writes, and the execution itself in classic passes.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "compiler/user_common_shader_factory.h"
#include "device/tarna_device_template.h"
#include "platform/compiler_service/compiler_service.h"
#include "programs/variants/user_program_variants.h"
#include "programs/driver_program_keys.h"
#include "render/render_context.h"
#include "render/render_icb_programs.h"
#include "render/render_icb_records.h"
#include "render/tarn_render_pipeline.h"
#include "submission/tarna_spill_info_gen4.h"
#include "texture/tarna_texture.h"
#include "indirect/tarna_indirect_command_buffer.h"
#include "isa/control_stream_tokens.h"
#include "isa/esl_state_load_use.h"
#include "isa/quill_disassembler.h"
#include "platform/kiln/indirect_command_buffer_descriptor.h"
#include "tests/device/device_fixture.h"
#include "render/tarna_render_context_klnnext.h"
#include "tests/render/render_classic_pass_fixture.h"
#include "tests/submission/klnnext_fixture.h"

namespace {

using namespace Tarn;

uint64_t load64(const void* at)
{
    uint64_t v;
    std::memcpy(&v, at, 8);
    return v;
}

std::vector<uint32_t> streamOf(const ProgramKeyBase& key)
{
    const void* data = nullptr;
    size_t bytes = 0;
    key.serialize(data, bytes);
    std::vector<uint32_t> words(bytes / 4);
    std::memcpy(words.data(), data, words.size() * 4);
    return words;
}

// ---- driver programs --------------------------------------------------------------------------------------

TEST(RenderIcbProgramKeys, StreamsAreTheTokenAndTheTerminatorEveryTime)
{
    const RenderPatchUpExecutionProgramKey patchUp;
    const RenderRangeExecutionProgramKey range;
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(streamOf(patchUp), (std::vector<uint32_t>{0x114, 0x60})) << pass;
        EXPECT_EQ(streamOf(range), (std::vector<uint32_t>{0x115, 0x60})) << pass;
    }
    for (const ProgramKeyBase* key : {static_cast<const ProgramKeyBase*>(&patchUp), static_cast<const ProgramKeyBase*>(&range)}) {
        EXPECT_TRUE(key->isPrecompiledToPipelineCache());
        EXPECT_FALSE(key->isPrecompiledToBinaryArchive());
        EXPECT_FALSE(key->getSupportIndirectCommandBuffers());
    }
}

class RenderIcbPrograms : public TarnTest::CompilingDeviceTest {
protected:
    size_t driverRequests() const { return service->requestCount(TarnCompilerCoreService::RequestKind::Driver); }
};

TEST_F(RenderIcbPrograms, EachGenerationCompilesBothProgramsOnceAndKeepsFourPipelines)
{
    service->clearReceivedRequests();
    const RenderPipeline* classic[2] = {RenderIndirectExecutionContextGen4::getVDMPatchUpVariant<CommandEncoding>(device),
                                        RenderIndirectExecutionContextGen4::getRangeExecutionVariant<CommandEncoding>(device)};
    const RenderPipeline* next[2] = {RenderIndirectExecutionContextGen4::getVDMPatchUpVariant<CommandEncodingNext>(device),
                                     RenderIndirectExecutionContextGen4::getRangeExecutionVariant<CommandEncodingNext>(device)};
    const std::vector<const RenderPipeline*> all = {classic[0], classic[1], next[0], next[1]};
    for (size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(all[i], nullptr);
        for (size_t j = 0; j < i; ++j) EXPECT_NE(all[i], all[j]);
        EXPECT_NE(all[i]->vertexVariant(), nullptr);
        EXPECT_NE(all[i]->pipelineFlags & RenderPipeline::kStandaloneDriverPipeline, 0);
        EXPECT_FALSE(all[i]->rasterization_enabled);
        // Word 7 bit 17 marks rasterization as disabled.
        EXPECT_EQ(all[i]->rasterStateWords[7] & (1u << 17), 1u << 17);
    }
    ASSERT_EQ(driverRequests(), 4u);
    const std::vector<TarnCompilerCoreService::ReceivedRequest> requests = service->receivedRequests();
    const uint32_t heads[4] = {0x114, 0x115, 0x114, 0x115};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(requests[i].keyData);
        ASSERT_EQ(requests[i].keyData->length(), 8u);
        uint32_t words[2];
        std::memcpy(words, requests[i].keyData->bytes(), 8);
        EXPECT_EQ(words[0], heads[i]);
        EXPECT_EQ(words[1], 0x60u);
        EXPECT_TRUE(requests[i].sync);
        EXPECT_TRUE(requests[i].archives.empty());
    }
    // Later encoders get the kept pipelines without compiling.
    EXPECT_EQ(RenderIndirectExecutionContextGen4::getVDMPatchUpVariant<CommandEncoding>(device), classic[0]);
    EXPECT_EQ(RenderIndirectExecutionContextGen4::getRangeExecutionVariant<CommandEncodingNext>(device), next[1]);
    EXPECT_EQ(driverRequests(), 4u);
}

TEST_F(RenderIcbPrograms, PatchUpRaisesTheVertexAndGeometrySizingToItsCounts)
{
    ASSERT_NE(device->_vertexSpillInfo, nullptr);
    ASSERT_NE(device->_geometrySpillInfo, nullptr);
    SpillInfoGen4& vertex = *device->_vertexSpillInfo;
    SpillInfoGen4& geometry = *device->_geometrySpillInfo;
    for (int i = 0; i < 13; ++i) vertex.config.c[i] = geometry.config.c[i] = 5;
    vertex.stage = geometry.stage = 0;
    RenderPipeline pipeline;
    pipeline.vertexSpillParams = {1, 9, 2, 10, 3, 11, 4, 12};
    raiseIndirectSpillForPatchUp(*device, pipeline);
    // Counts 0-6 follow parameters 0-6, count 8 parameter 7; count 7 and 9-12 are untouched.
    const int32_t expected[13] = {5, 9, 5, 10, 5, 11, 5, 5, 12, 5, 5, 5, 5};
    for (SpillInfoGen4* s : {&vertex, &geometry}) {
        for (int i = 0; i < 13; ++i) EXPECT_EQ(s->config.c[i], expected[i]) << i;
        EXPECT_EQ(s->stage, 1u);
    }
    // Never lowered.
    pipeline.vertexSpillParams = {};
    raiseIndirectSpillForPatchUp(*device, pipeline);
    EXPECT_EQ(vertex.config.c[8], 12);
}

TEST_F(RenderIcbPrograms, AnUnparsableReplyStopsTheProcessAsAFailedCompile)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            TKCCompileFault fault;
            fault.badMagic = true;
            service->injectFault(fault);
            RenderIndirectExecutionContextGen4::getVDMPatchUpVariant<CommandEncoding>(device);
        },
        "Internal error during function compilation \\(KLNCompilerErrorCompilationError\\)");
}

TEST(RenderIcbProgramsWithoutCompiler, ADeviceWithoutACompilerHasNoPipelines)
{
    // The getters never reach a compile front that does not exist.
    EXPECT_EQ(RenderIndirectExecutionContextGen4::getVDMPatchUpVariant<CommandEncoding>(nullptr), nullptr);
}

// ---- control-stream words and records -----------------------------------------------------------------------

TEST(RenderIcbWords, LinkCallAndPlaceholderWords)
{
    // A = 0x12_34567840: bits 32-39 0x12; less 2^36 they are 0x02.
    constexpr uint64_t A = 0x0000001234567840ull;
    struct Case {
        const char* name;
        uint64_t word, expected;
    };
    const Case cases[] = {
        {"link", icbLinkWord(A), 0x3456784080000012ull},
        {"direct call", icbDirectCallWord(A), 0x3456784090000002ull},
        {"indirect call", icbIndirectCallWord(A), 0x3456784090000012ull},
        {"placeholder", kIcbPlaceholderWord, 0x0000000080000000ull},
    };
    for (const Case& c : cases) EXPECT_EQ(c.word, c.expected) << c.name;
}

TEST(RenderIcbWords, DynamicStateBlockFollowsTheNotInheritedMask)
{
    using Block = std::array<uint32_t, 6>;
    struct Case {
        const char* name;
        uint64_t mask;
        std::optional<Block> expected;
    };
    const Case cases[] = {
        {"everything inherited", 0, std::nullopt},
        {"only bits above the low word", 0x100000000ull, std::nullopt},
        {"depth-stencil", 0x001, Block{1, 0x7D4, 0xE2EC0000, 0xF7E00000, 0x23020, 0x1FFFF}},
        {"depth bias", 0x002, Block{1, 0x7D6, 0xE2E20000, 0xF0C00000, 0x23020, 0x1FFFF}},
        {"depth bounds", 0x004, Block{1, 0x7F4, 0xE3E00000, 0xF0C00000, 0x23020, 0x1FFFF}},
        {"clip mode", 0x008, Block{1, 0x7D4, 0xE2E00000, 0xF0C00000, 0x23C20, 0x1FFFF}},
        {"cull mode", 0x010, Block{1, 0x7D4, 0xE2E00000, 0xF0C00000, 0x23023, 0x1FFFF}},
        {"stencil reference", 0x020, Block{1, 0x7D4, 0xE2E00000, 0xF0C000FF, 0x23020, 0x1FFFF}},
        {"winding", 0x040, Block{1, 0x7D4, 0xE2E00000, 0xF0C00000, 0x33020, 0x1FFFF}},
        {"fill mode", 0x080, Block{1, 0x7D4, 0xE2E00000, 0xF0CC0000, 0x23020, 0x1FFFF}},
        {"blend colour", 0x100, Block{1, 0x7D4, 0xE2E00000, 0xF0C00000, 0x23020, 0x1FFFF}},
        {"scissors", 0x200, Block{1, 0x7DC, 0xE2E10000, 0xF0C00000, 0x23020, 0x1FFFF}},
        {"all eleven", 0x7FF, Block{1, 0x7FE, 0xE3EF0000, 0xF7EC00FF, 0x33C23, 0x1FFFF}},
    };
    for (const Case& c : cases) EXPECT_EQ(icbDynamicStateBlock(c.mask), c.expected) << c.name;
}

TEST(RenderIcbWords, ContinuationCodesOfTheStateLoadPrograms)
{
    EXPECT_EQ(icbFragmentContinuation(false, std::nullopt), 0xFFFFFFFFu);
    EXPECT_EQ(icbFragmentContinuation(false, 0x40000ull), 0xFFFFFFFFu);
    EXPECT_EQ(icbFragmentContinuation(true, std::nullopt), 0xFFFFFFFEu);
    EXPECT_EQ(icbFragmentContinuation(true, 0x40000ull), 0x40000u);
    EXPECT_EQ(icbStageContinuation(std::nullopt), 0xFFFFFFFFu);
    EXPECT_EQ(icbStageContinuation(0x80000ull), 0x80000u);
}

// A = 0x7FC0_12345680: bits 38-47 0x1FF (0x7FC00000 in the first word), bits 6-37 0x0048D15A.
constexpr uint64_t kProgramA = 0x00007FC012345680ull;
// B = 0x12_34565640: bits 38-47 0, bits 6-37 0x48D15959.
constexpr uint64_t kProgramB = 0x0000001234565640ull;

TEST(RenderIcbWords, PassStreamWordsOfAStateNotInherited)
{
    const IcbNotInheritedStreamWords both = icbNotInheritedStreamWords(3, kProgramA, std::pair{kProgramB, kProgramA});
    const std::vector<uint32_t> got(both.words.begin(), both.words.begin() + both.count);
    EXPECT_EQ(got, (std::vector<uint32_t>{0x40000020, 2, 0x40000040, 0x7FC00000, 0x0048D15A, 0x40000200, 0, 0x48D15959,
                                          0x7FC00000, 0x0048D15A}));
    // A buffer of mesh commands only has no vertex program words.
    const IcbNotInheritedStreamWords mesh = icbNotInheritedStreamWords(1, std::nullopt, std::pair{kProgramA, kProgramB});
    EXPECT_EQ(std::vector<uint32_t>(mesh.words.begin(), mesh.words.begin() + mesh.count),
              (std::vector<uint32_t>{0x40000020, 0, 0x40000200, 0x7FC00000, 0x0048D15A, 0, 0x48D15959}));
    EXPECT_EQ(icbFragmentProgramBlock(kProgramA), (std::array<uint32_t, 3>{0x00400000, 0x7FC00000, 0x0048D15A}));
    EXPECT_EQ(icbAmplificationBlock(4), (std::array<uint32_t, 2>{0x04000000, 3}));
}

TEST(RenderIcbWords, InheritedVertexAndFragmentBlocks)
{
    // W6 = 0xA03 encodes a count of 2 (its low three bits minus one).
    const std::array<uint32_t, 7> w = {0xA0, 0xA1, 0x12345678, 0xA3, 0xA4, 0xA5, 0xA03};
    struct Case {
        uint32_t count, amplification;
    };
    for (const Case c : {Case{2, 0xA03}, Case{1, 0}, Case{3, 2}}) {
        EXPECT_EQ(icbInheritedVertexWords(w, kProgramA, c.count),
                  (std::array<uint32_t, 7>{0xA0, 0xA1, 0x7FF4567C, 0x0048D15A, 0xA4, 0xA5, c.amplification}))
            << c.count;
    }
    const std::array<uint32_t, 7> f = {0xF0, 0xABCDFFFF, 0x87654323, 0xF3, 0xFFFFFFFF, 0xF5, 0xF6};
    EXPECT_EQ(icbInheritedFragmentWords(f, 0x0000123456789ABCull, kProgramA),
              (std::array<uint32_t, 7>{0xF0, 0xABCD1234, 0x56789ABF, 0xF3, 0x7FFFFFFF, 0x0048D15A, 0xF6}));
}

TEST(RenderIcbWords, DriverDrawThirdBlockTakesTheOutputStateWord)
{
    EXPECT_EQ(icbDriverDrawBlock3(0x11223344FFFFFFFFull),
              (std::array<uint32_t, 5>{0x0C280000, 0x0F1C00FF, 0, 0, 0x11223344}));
}

// The execution record, written over a record of 0xAA bytes so that unwritten bytes show.
class RenderIcbExecutionRecord : public ::testing::Test {
protected:
    using L = IndirectRenderExecutionRecordLayout;
    void SetUp() override { std::memset(bytes.data(), 0xAA, bytes.size()); }
    uint64_t field(const SysRecordField& f) const { return sysRecordGet(bytes, f).value_or(~uint64_t{0}); }
    std::string mismatches(std::initializer_list<std::pair<std::string_view, uint64_t>> expected) const
    {
        return sysRecordMismatches(bytes, L::fields, expected);
    }
    std::array<uint8_t, L::kSize> bytes{};
};

TEST_F(RenderIcbExecutionRecord, NothingInheritedWritesNoStageWords)
{
    IcbExecutionRecordInputs in;
    in.rangeKind = 1;
    in.rangeValue = 0x0000000400000002ull;  // commands 2 to 4
    in.blendColor = {1.0f, 0.5f, 0.0f, 1.0f};
    in.colorAttachmentMap = {3, 2, 1, 0, 4, 5, 6, 7};
    // Present but not inherited: ignored.
    in.vertexState = std::array<uint32_t, 6>{1, 2, 3, 4, 5, 6};
    in.rasterState = std::array<uint32_t, 5>{1, 2, 3, 4, 5};
    encodeIcbExecutionRecord(in, bytes);
    EXPECT_EQ(mismatches({{"rangeKind", 1}, {"rangeValue", 0x0000000400000002ull}, {"inheritBuffers", 0}, {"word44", 0},
                          {"word48", 0}, {"word56", 28}, {"word64", 0}, {"pipelineStateMode", 2},
                          {"vertexState0", 0xAAAAAAAA}, {"fragmentState0", 0xAAAAAAAA}, {"rasterState0", 0xAAAAAAAA},
                          {"colorAttachment0", 3}, {"colorAttachment3", 0}, {"colorAttachment7", 7},
                          {"blendRed", 0x3F800000}, {"blendGreen", 0x3F000000}, {"blendBlue", 0}, {"blendAlpha", 0x3F800000},
                          {"copiedRecordCount", 0xAAAAAAAA}}),
              "");
    // Neither the load-shader instruction nor the branches are written.
    for (size_t at : {176u, 208u, 218u}) EXPECT_EQ(bytes[at], 0xAA) << at;
}

TEST_F(RenderIcbExecutionRecord, InheritedPipelineStateRowsAreRewrittenWords)
{
    IcbExecutionRecordInputs in;
    in.rangeKind = 0;
    in.rangeValue = 0x0000001200004000ull;
    in.inheritBuffers = true;
    in.inheritPipelineState = true;
    in.vertexState = std::array<uint32_t, 6>{0xFFFFFFFF, 0x11, 0xFFFFFFFF, 0x33, 0x44, 0x55};
    in.fragmentState = std::array<uint32_t, 7>{0xF0, 0xABCDFFFF, 0x87654323, 0xF3, 0xFFFFFFFF, 0xF5, 0xF6};
    in.varyingTable = 0x0000123456789ABCull;
    in.rasterState = std::array<uint32_t, 5>{0x10, 0x11, 0x12, 0x13, 0x14};
    encodeIcbExecutionRecord(in, bytes);
    EXPECT_EQ(mismatches({{"rangeKind", 0}, {"rangeValue", 0x0000001200004000ull}, {"inheritBuffers", 1},
                          {"pipelineStateMode", 1}, {"vertexState0", 0xFFFFFFDF}, {"vertexState1", 0x11},
                          {"vertexState2", 0x3FFFFF}, {"vertexState3", 0}, {"vertexState4", 0x44}, {"vertexState5", 0x55},
                          {"fragmentState0", 0xF0}, {"fragmentState1VaryingHigh", 0x1234}, {"fragmentState1High", 0xABCD},
                          {"fragmentState2Low", 3}, {"fragmentState2VaryingLow", 0x56789ABC >> 2}, {"fragmentState3", 0xF3},
                          {"fragmentState4", 0x3FFFFF}, {"fragmentState5", 0}, {"fragmentState6", 0xF6},
                          {"rasterState0", 0x10}, {"rasterState4", 0x14}}),
              "");
    uint32_t f2 = 0;
    std::memcpy(&f2, bytes.data() + 108, 4);
    EXPECT_EQ(f2, 0x56789ABFu);
}

TEST_F(RenderIcbExecutionRecord, ViewportsOrScissorsOnlyWhenExactlyOneIsInherited)
{
    std::array<uint8_t, 2 * 16> viewports{}, scissors{};
    std::array<uint8_t, 2 * 8> ranges{};
    for (size_t i = 0; i < viewports.size(); ++i) viewports[i] = static_cast<uint8_t>(0x10 + i), scissors[i] = static_cast<uint8_t>(0x80 + i);
    for (size_t i = 0; i < ranges.size(); ++i) ranges[i] = static_cast<uint8_t>(0x50 + i);
    struct Case {
        const char* name;
        uint32_t mask;
        const uint8_t* rects;  // null: nothing copied
        bool depthRanges;
    };
    const Case cases[] = {
        {"both inherited", 0, nullptr, false},
        {"both set by the commands", 0x600, nullptr, false},
        {"scissors set by the commands", 0x200, viewports.data(), true},
        {"viewports set by the commands", 0x400, scissors.data(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        IcbExecutionRecordInputs in;
        in.notInheritedMask = c.mask;
        in.viewports = viewports;
        in.depthRanges = ranges;
        in.viewportCount = 2;
        in.scissors = scissors;
        in.scissorCount = 2;
        encodeIcbExecutionRecord(in, bytes);
        if (!c.rects) {
            EXPECT_EQ(bytes[L::kRectsAt], 0xAA);
            EXPECT_EQ(field(L::copiedRecordCount), 0xAAAAAAAAu);
            continue;
        }
        EXPECT_EQ(std::memcmp(bytes.data() + L::kRectsAt, c.rects, 32), 0);
        EXPECT_EQ(bytes[L::kRectsAt + 32], 0xAA);
        EXPECT_EQ(field(L::copiedRecordCount), 2u);
        EXPECT_EQ(bytes[L::kDepthRangesAt], c.depthRanges ? 0x50 : 0xAA);
        if (c.depthRanges) {
            EXPECT_EQ(std::memcmp(bytes.data() + L::kDepthRangesAt, ranges.data(), 16), 0);
        }
    }
}

// The instructions of the inherited stages: the fragment variant's load-shader header at 176, absolute
// branches to the vertex code at 208 and to the fragment code at 218; none unless inherited.
TEST_F(RenderIcbExecutionRecord, InheritedStagesPlaceTheirInstructions)
{
    using Units = std::array<uint16_t, 5>;
    // B to 0x1000, and to the highest code address (bits 48-63 are not part of a target).
    const Units to1000 = {0x045E, 0x0E11, 0x0000, 0x2000, 0x0000};
    const Units toTop = {0x7FDE, 0x1EFB, 0x001F, 0xE7FF, 0x7FFF};
    const ESLInstructionEncoderGen3::LoadShader header = ESLInstructionEncoderGen3::LoadShader::templateRecord();
    struct Case {
        const char* name;
        bool inherit;
        std::optional<uint64_t> vertexCode, fragmentCode;
        bool withHeader;
        LoadShaderEmitType form;
        size_t headerBytes;  // 0: no header placed
        std::optional<Units> vertexBranch, fragmentBranch;
    };
    const Case cases[] = {
        {"not inherited", false, 0x1000, 0x1000, true, LoadShaderEmitLong, 0, std::nullopt, std::nullopt},
        {"both stages, long header", true, 0x1000, 0xABCDFFFFFFFFFFFEull, true, LoadShaderEmitLong, 28, to1000, toTop},
        {"vertex stage only", true, 0x1000, std::nullopt, false, LoadShaderEmitLong, 0, to1000, std::nullopt},
        {"fragment stage only, short header", true, std::nullopt, 0x1000, true, LoadShaderEmitShort, 20, std::nullopt, to1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        IcbExecutionRecordInputs in;
        in.inheritPipelineState = c.inherit;
        in.vertexCode = c.vertexCode;
        in.fragmentCode = c.fragmentCode;
        if (c.withHeader) in.fragmentLoadShader = &header;
        in.fragmentLoadShaderForm = c.form;
        encodeIcbExecutionRecord(in, bytes);
        unsigned char expectedHeader[32];
        if (c.headerBytes) {
            ASSERT_EQ(header.emit(c.form, expectedHeader), expectedHeader + c.headerBytes);
            EXPECT_EQ(std::memcmp(bytes.data() + L::kLoadShaderAt, expectedHeader, c.headerBytes), 0);
        }
        for (size_t at = L::kLoadShaderAt + c.headerBytes; at < L::kVertexBranchAt; ++at) EXPECT_EQ(bytes[at], 0xAA) << at;
        const auto branchAt = [&](size_t at) {
            Units u;
            std::memcpy(u.data(), bytes.data() + at, sizeof u);
            return u;
        };
        const Units untouched = {0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA};
        EXPECT_EQ(branchAt(L::kVertexBranchAt), c.vertexBranch.value_or(untouched));
        EXPECT_EQ(branchAt(L::kFragmentBranchAt), c.fragmentBranch.value_or(untouched));
        EXPECT_EQ(bytes[L::kFragmentBranchAt + 10], 0xAA);
    }
}

// The SPECLM the fragment ABI program opens with, from the pass's image block and local memory.
TEST(RenderIcbWords, FragmentLocalMemorySpecLM)
{
    struct Case {
        const char* name;
        uint32_t bytesPerSample, samples, width, height, localMemory;
        uint32_t lmEnable, lmSize, ibEnable, widthLog2, heightLog2, sampleCode, ibBytes;
    };
    const Case cases[] = {
        // 4 samples of 16 bytes over 32 x 16 pixels; 100 bytes of local memory take two 64-byte units.
        {"image block and local memory", 16, 4, 32, 16, 100, 1, 128, 1, 5, 4, 2, 16},
        // No sample count counts as one; a width of 24 rounds up to 32.
        {"single sample, rounded width", 16, 0, 24, 8, 0, 0, 0, 1, 5, 3, 0, 16},
        {"no image-block bytes", 0, 4, 32, 32, 64, 1, 64, 0, 0, 0, 0, 0},
        {"no tile width", 16, 1, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const TarnQuillInstruction_SPECLM_0 s = fragmentPassSpecLM(c.bytesPerSample, c.samples, c.width, c.height, c.localMemory);
        EXPECT_EQ(s.localMemoryEnable, c.lmEnable) << c.name;
        EXPECT_EQ(s.localMemorySize, c.lmSize) << c.name;
        EXPECT_EQ(s.imageBlockEnable, c.ibEnable) << c.name;
        EXPECT_EQ(s.imageBlockWidthLog2, c.widthLog2) << c.name;
        EXPECT_EQ(s.imageBlockHeightLog2, c.heightLog2) << c.name;
        EXPECT_EQ(s.sampleCountCode, c.sampleCode) << c.name;
        EXPECT_EQ(s.bytesPerSample, c.ibBytes) << c.name;
    }
}

TEST(RenderIcbWords, MeshTopologyCodes)
{
    const uint8_t a[5] = {0, 1, 0, 6, 0}, b[5] = {4, 1, 0, 0, 0};
    for (uint32_t t = 0; t < 5; ++t) {
        EXPECT_EQ(icbMeshTopologyCodeA(t), a[t]) << t;
        EXPECT_EQ(icbMeshTopologyCodeB(t), b[t]) << t;
    }
}

// ---- executions in a classic pass ---------------------------------------------------------------------------

// An open classic pass, a render indirect command buffer of draws (nothing inherited) and readers of the
// pass's streams: each stream pool is given room first, so that what an execution writes is contiguous
// from the marked position.
class RenderIcbPass : public TarnTest::ClassicPassTest {
protected:
    static constexpr uint32_t kStreams[] = {0, 1, 2};
    void SetUp() override
    {
        TarnTest::ClassicPassTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NE(rc->indirectExecution.patchUpPipeline, nullptr);
        icb = makeIcb(false, 0);
        ASSERT_TRUE(icb);
        for (uint32_t pool : kStreams) {
            ASSERT_TRUE(rc->dataBufferAllocator.reserve(pool, 16384, 8));
            start[pool] = rc->dataBufferAllocator.getPointer<uint8_t>(pool);
            startGpu[pool] = rc->dataBufferAllocator.getGPUAddress(pool);
        }
    }
    void TearDown() override
    {
        icb = nullptr;
        TarnTest::ClassicPassTest::TearDown();
    }
    Ref<TarnSorrelFamilyIndirectCommandBuffer> makeIcb(bool inheritPipeline, uint64_t options, bool inheritBuffers = false,
                                                       bool inheritViewports = true, bool supportRayTracing = false)
    {
        KLNIndirectCommandBufferDescriptor d;
        d.supportRayTracing = supportRayTracing;
        d.inheritViewports = inheritViewports;
        d.commandTypes = KLNIndirectCommandTypeDraw;
        d.inheritPipelineState = inheritPipeline;
        d.inheritBuffers = inheritBuffers;
        d.maxVertexBufferBindCount = d.maxFragmentBufferBindCount = 4;
        return device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(d, 8, options);
    }
    // Bytes written to a stream pool since the fixture marked it.
    size_t written(uint32_t pool) { return static_cast<size_t>(rc->dataBufferAllocator.getPointer<uint8_t>(pool) - start[pool]); }
    uint32_t word32(uint32_t pool, size_t at) { return u32(start[pool], at); }
    uint64_t word64(uint32_t pool, size_t at) { return u64(start[pool], at); }
    void barrier() { api->memoryBarrierWithScope_afterStages_beforeStages(1, 1, 1); }
    // The patch-up or range draw records of a side stream: every point draw (direct or indirect) in it.
    std::vector<size_t> pointDraws(uint32_t pool)
    {
        std::vector<size_t> at;
        for (size_t i = 0; i + 4 <= written(pool); i += 4) {
            const uint32_t w = word32(pool, i);
            if (w == kIcbPointDrawControl || w == kIcbIndirectPointDrawControl) at.push_back(i);
        }
        return at;
    }
    uint64_t commandsAt(uint32_t first) const
    {
        return icb->_buffer->_res.gpuAddress + icb->_renderImpl->sections.drawRecord.at(first);
    }

    Ref<TarnSorrelFamilyIndirectCommandBuffer> icb;
    uint8_t* start[3] = {};
    uint64_t startGpu[3] = {};
};

TEST_F(RenderIcbPass, EmptyOrDisabledExecutionsEncodeNothing)
{
    Ref<TarnSorrelFamilyIndirectCommandBuffer> disabled = makeIcb(false, 0x800000);
    ASSERT_TRUE(disabled);
    const uint64_t dirty = rc->dirtyBits.drawDirtyBits;
    struct Case {
        const char* name;
        TarnSorrelFamilyIndirectCommandBuffer* buffer;
        KLNRange range;
    };
    const Case cases[] = {
        {"length 0", icb.get(), {0, 0}},
        {"past the commands", icb.get(), {6, 3}},
        {"execute-disabled buffer", disabled.get(), {0, 2}},
        {"no buffer", nullptr, {0, 2}},
    };
    for (const Case& c : cases) {
        api->executeCommandsInBuffer_withRange(c.buffer, c.range);
        for (uint32_t pool : kStreams) EXPECT_EQ(written(pool), 0u) << c.name << " pool " << pool;
        EXPECT_EQ(rc->indirectExecution.patchUpStreamStart, 0u) << c.name;
        EXPECT_EQ(rc->dirtyBits.drawDirtyBits, dirty) << c.name;
    }
}

TEST_F(RenderIcbPass, OneCommandGetsOnePatchUpVertexAndACallToItsWords)
{
    const uint32_t draws = rc->drawRecordCount;
    api->executeCommandsInBuffer_withRange(icb.get(), KLNRange{3, 1});
    // The placeholder first, then the call as the last word.
    EXPECT_EQ(word64(0, 0), 0x80000000ull);
    EXPECT_EQ(rc->icbReturnAddress, startGpu[0] + 8);
    const uint64_t call = word64(0, written(0) - 8);
    const uint64_t target = commandsAt(3);
    EXPECT_EQ(call & 0xFFFFFFFFull, 0x90000000ull | (((target - (uint64_t{1} << 36)) >> 32) & 0xFF));
    EXPECT_EQ(call >> 32, target & 0xFFFFFFFFull);
    EXPECT_EQ(rc->indirectExecution.patchUpStreamStart, startGpu[1]);
    const std::vector<size_t> at = pointDraws(1);
    ASSERT_EQ(at.size(), 1u);
    EXPECT_EQ(word32(1, at[0] + 4), 1u);  // vertex count
    EXPECT_EQ(word32(1, at[0] + 8), 1u);  // instance count
    // The driver draw's tail words come right before its draw record.
    EXPECT_EQ(word32(1, at[0] - 8), 0x40000001u);
    EXPECT_EQ(word32(1, at[0] - 4), 0x0000FFFFu);
    EXPECT_EQ(rc->drawRecordCount, draws + 1);
    EXPECT_EQ(rc->icbDrawCounterRange[0], draws);
    EXPECT_EQ(rc->icbDrawCounterRange[1], draws + 1);
    // Nothing inherited: the state block of the eleven states precedes the call.
    EXPECT_EQ(rc->dirtyBits.drawDirtyBits & 0x005F700000000003ull, 0x005F700000000003ull);
    EXPECT_EQ(rc->icbExecutionFlags, 0u);
    EXPECT_EQ(written(2), 0u);
}

TEST_F(RenderIcbPass, ExecutionsShareAPlaceholderUntilAVertexBarrier)
{
    api->executeCommandsInBuffer_withRange(icb.get(), KLNRange{0, 2});
    const size_t firstCallEnd = written(0);
    api->executeCommandsInBuffer_withRange(icb.get(), KLNRange{2, 3});
    // One placeholder: the second execution wrote its call after the first's.
    size_t placeholders = 0;
    for (size_t i = 0; i + 8 <= written(0); i += 4)
        if (word64(0, i) == 0x80000000ull) ++placeholders;
    EXPECT_EQ(placeholders, 1u);
    EXPECT_EQ(word64(0, written(0) - 8) >> 32, commandsAt(2) & 0xFFFFFFFFull);
    EXPECT_EQ(word64(0, firstCallEnd - 8) >> 32, commandsAt(0) & 0xFFFFFFFFull);
    const uint32_t barriers = rc->vertexBarrierCount;
    const size_t beforeBarrier = written(0);
    barrier();
    // The placeholder links to the patch-up stream, whose draws (in execution order) end with the barrier
    // and a link back to the word after the placeholder.
    EXPECT_EQ(word64(0, 0), icbLinkWord(startGpu[1]));
    const std::vector<size_t> at = pointDraws(1);
    ASSERT_EQ(at.size(), 2u);
    EXPECT_EQ(word32(1, at[0] + 4), 2u);
    EXPECT_EQ(word32(1, at[1] + 4), 3u);
    const size_t end = written(1);
    EXPECT_EQ(word32(1, end - 12), 0x21000960u);
    EXPECT_EQ(word64(1, end - 8), icbLinkWord(startGpu[0] + 8));
    // Its own barrier in the pass stream, and the side stream's: two counted.
    EXPECT_EQ(word32(0, beforeBarrier), 0x21000960u);
    EXPECT_EQ(rc->vertexBarrierCount, barriers + 2);
    EXPECT_EQ(rc->indirectExecution.patchUpStreamStart, 0u);
    EXPECT_EQ(rc->icbLinkPlaceholder, nullptr);
    // The next execution opens a new batch with a placeholder after the barrier.
    api->executeCommandsInBuffer_withRange(icb.get(), KLNRange{1, 1});
    EXPECT_EQ(word64(0, beforeBarrier + 4), 0x80000000ull);
    EXPECT_EQ(rc->icbLinkPlaceholder, start[0] + beforeBarrier + 4);
}

TEST_F(RenderIcbPass, IndirectRangesShareOneRangeDrawThatCountsThem)
{
    Ref<TarnSorrelFamilyBuffer> ranges = newBuffer(64);
    ASSERT_TRUE(ranges);
    api->executeCommandsInBuffer_indirectBuffer_indirectBufferOffset(icb.get(), ranges.get(), 0);
    api->executeCommandsInBuffer_indirectBuffer_indirectBufferOffset(icb.get(), ranges.get(), 8);
    // Mend: a range record that does not fit the buffer is not read.
    api->executeCommandsInBuffer_indirectBuffer_indirectBufferOffset(icb.get(), ranges.get(), 60);
    ASSERT_EQ(rc->indirectExecution.rangeCount, 2u);
    const uint64_t base = rc->indirectExecution.rangeRecordBase;
    ASSERT_NE(base, 0u);
    const std::vector<size_t> rangeDraws = pointDraws(2);
    ASSERT_EQ(rangeDraws.size(), 1u);
    EXPECT_EQ(word32(2, rangeDraws[0] + 4), 0u);  // filled in when the batch closes
    // Each execution's range record, call slot and patch-up arguments.
    // The two records are the last 32-byte pieces of pool 17, contiguous from the batch's base.
    EXPECT_EQ(rc->dataBufferAllocator.getGPUAddress(17), base + 64);
    std::vector<uint64_t> slots, arguments;
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        std::span<const uint8_t> r(rc->dataBufferAllocator.getPointer<uint8_t>(17) - 32 * (2 - i), 32);
        EXPECT_EQ(sysRecordGet(r, IndirectRangeRecordLayout::indirectCommandBufferAddress), icb->_res.gpuAddress);
        EXPECT_EQ(sysRecordGet(r, IndirectRangeRecordLayout::rangeAddress), ranges->_res.gpuAddress + 8 * i);
        const uint64_t slot = *sysRecordGet(r, IndirectRangeRecordLayout::callSlotAddress) - (uint64_t{1} << 36);
        slots.push_back(slot);
        arguments.push_back(*sysRecordGet(r, IndirectRangeRecordLayout::patchUpArgumentsAddress));
        EXPECT_NE(arguments.back(), 0u);
    }
    EXPECT_NE(slots[0], slots[1]);
    // The pass stream calls each slot; the patch-up draws are indirect point draws.
    const std::vector<size_t> patchUps = pointDraws(1);
    ASSERT_EQ(patchUps.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        // The 12-byte indirect point draw reads the arguments the range record names.
        EXPECT_EQ(word32(1, patchUps[i]), 0x64040000u);
        EXPECT_EQ(word32(1, patchUps[i] + 4), (arguments[i] >> 32) & 0xFFFF);
        EXPECT_EQ(word32(1, patchUps[i] + 8), arguments[i] & 0xFFFFFFFCu);
    }
    // Right after the first draw comes the second driver draw: its program's vertex state record, then
    // its first state update (five words).
    EXPECT_EQ((word32(1, patchUps[0] + 12 + TarnVertexStateRecordLayout::kSize) >> 8) & 0xFF, 5u);
    EXPECT_EQ(word64(0, written(0) - 8), icbIndirectCallWord(slots[1]));
    barrier();
    // The placeholder runs the range stream first; it ends with its barrier and a link to the patch-ups.
    EXPECT_EQ(word64(0, 0), icbLinkWord(startGpu[2]));
    EXPECT_EQ(word32(2, rangeDraws[0] + 4), 2u);
    EXPECT_EQ(word32(2, written(2) - 12), 0x21000160u);
    EXPECT_EQ(word64(2, written(2) - 8), icbLinkWord(startGpu[1]));
    EXPECT_EQ(rc->indirectExecution.rangeRecordBase, 0u);
}

TEST_F(RenderIcbPass, EachSideStreamDrawBindsItsDriverProgram)
{
    Ref<TarnSorrelFamilyBuffer> ranges = newBuffer(64);
    ASSERT_TRUE(ranges);
    for (uint32_t pool : {5u, 30u}) ASSERT_TRUE(rc->dataBufferAllocator.reserve(pool, 16384, 64));
    const uint64_t programsFrom = rc->dataBufferAllocator.getGPUAddress(5);
    api->executeCommandsInBuffer_indirectBuffer_indirectBufferOffset(icb.get(), ranges.get(), 0);
    const uint64_t programsTo = rc->dataBufferAllocator.getGPUAddress(5);
    const RenderIndirectExecutionContextGen4& ie = rc->indirectExecution;
    struct Case {
        const char* name;
        uint32_t pool;
        const RenderPipeline* pipeline;
    };
    std::vector<uint64_t> programs;
    for (const Case& c : {Case{"range execution", 2, ie.rangeExecutionPipeline}, Case{"patch-up", 1, ie.patchUpPipeline}}) {
        SCOPED_TRACE(c.name);
        const auto* v = static_cast<const VertexProgramVariant*>(c.pipeline->vertexVariant());
        ASSERT_NE(v, nullptr);
        // The draw opens with the program's vertex state record: the variant's first stage record (no
        // rasterization, first provoking vertex) around the copied state-load program, then its program
        // word.
        using V = TarnVertexStateRecordLayout;
        const std::span<const uint8_t> record(start[c.pool], V::kSize);
        const std::array<uint32_t, 7>& t = v->drawStageRecords[0];
        // Words 0, 1, 4, 5 and 6 are the template's (the token's header first), word 2 keeps its low 22
        // bits under the program address, then the extra word.
        const auto word = [&](size_t i) { return static_cast<uint32_t>(*sysRecordGet(record, SysRecordField{"w", uint32_t(4 * i), 0, 32})); };
        for (size_t i : {0u, 1u, 4u, 5u, 6u}) EXPECT_EQ(word(i), t[i]) << i;
        EXPECT_EQ(word(0), 0x4000002Eu);
        EXPECT_EQ(word(2) & 0x3FFFFFu, t[2] & 0x3FFFFFu);
        EXPECT_EQ(sysRecordGet(record, V::extra), v->vs_state_pointer);
        const uint64_t program = *sysRecordGet(record, V::programAddressHigh) << 38 | *sysRecordGet(record, V::programAddressLow) << 6;
        EXPECT_GE(program, programsFrom);
        EXPECT_LT(program, programsTo);
        programs.push_back(program);
        // Then the five state blocks, each through its state update, and the two words before the draw.
        const std::vector<std::vector<uint32_t>> blocks = {
            {0x02000062, 0x00200200, 0x17E00000, 0x17E00000, 0},
            {0x020000E0, 0x00040200, 0x07E00F00, 0x07E00F00, 0x0E000000, 0x0E000000, 0},
            {0x0C280000, static_cast<uint32_t>(v->vs_state_word) & 0x0F1C00FF, 0, 0, static_cast<uint32_t>(v->vs_state_word >> 32)},
            {0x00840002, 0, 0x00020080},
            {0x00800000, 0x00000480},
        };
        size_t at = V::kSize;
        for (const std::vector<uint32_t>& block : blocks) {
            using U = DockyardVDMStateUpdateLayout;
            const std::span<const uint8_t> update(start[c.pool] + at, 8);
            ASSERT_EQ(sysRecordGet(update, U::sizeInWords), block.size()) << at;
            const uint64_t address = *sysRecordGet(update, U::addressHigh) << 32 | *sysRecordGet(update, U::addressLow) << 2;
            const auto* words = reinterpret_cast<const uint32_t*>(address - rc->dataBufferAllocator.state(30).gpuDelta);
            EXPECT_EQ(std::vector<uint32_t>(words, words + block.size()), block) << at;
            at += 8;
        }
        EXPECT_EQ(word32(c.pool, at), 0x40000001u);
        EXPECT_EQ(word32(c.pool, at + 4), 0x0000FFFFu);
        EXPECT_EQ(pointDraws(c.pool).front(), at + 8);
    }
    // Each emission has its own copy of its program.
    EXPECT_NE(programs[0], programs[1]);
}

// A driver program that loads the contents of its user buffers 0 and 1, wrapped as the driver's own
// programs are.
std::unique_ptr<RenderPipeline> bufferReadingProgram(Device& device)
{
    TKCCannedProgram p;
    p.code.assign(64, 0x06);
    p.moduleProgram.u32[TKCMetadata::Program::kBufferAreaSize] = 16;
    for (uint32_t bindPoint : {0u, 1u}) {
        namespace SLE = TKCMetadata::StateLoadEntry;
        TKCTableFields e;
        e.u8[SLE::kKind] = 5;  // a bound buffer's contents
        e.u32[SLE::kBindPoint] = bindPoint;
        e.u32[SLE::kCount] = 2;
        e.u32[SLE::kDestination] = 2 * bindPoint;
        e.u32[SLE::kStart] = 0;
        p.moduleProgram.tableVectors[TKCMetadata::Program::kStateLoadEntries].push_back(e);
    }
    const std::vector<uint8_t> image = TarnCompilerCoreService::buildReplyImage(p, "", {}, {});
    TKCDeserializedReply reply;
    if (!reply.deserialize(image.data(), image.size())) return nullptr;
    auto variant = std::make_unique<HAL300::VertexProgramVariant>(device, reply, std::string(), ProgramBindingRemap(reply, 0, true),
                                                                  nullptr, VsStateConfigGen3(reply), false, nullptr, false);
    variant->finalize();
    auto program = std::make_unique<RenderPipeline>();
    program->makeStandaloneDriverPipeline();
    RenderPipeline::setVertexVariantDriverShader(program.get(), &device, std::move(variant));
    return program;
}

// The two user buffers the state-load program of the driver draw at `draw` (its vertex state record)
// was given: each load-immediate pair carries a buffer's address plus the pointer's addend, low word
// first. Nothing when a pair does not decode.
std::optional<std::array<uint64_t, 2>> programBuffers(HAL300::RenderContextA& rc, const RenderPipeline& program,
                                                      const uint8_t* draw)
{
    using V = TarnVertexStateRecordLayout;
    const std::span<const uint8_t> record(draw, V::kSize);
    const uint64_t copy = *sysRecordGet(record, V::programAddressHigh) << 38 | *sysRecordGet(record, V::programAddressLow) << 6;
    const auto* bytes = reinterpret_cast<const unsigned char*>(copy - rc.dataBufferAllocator.state(5).gpuDelta);
    const auto immediate = [](const unsigned char* at) -> std::optional<uint64_t> {
        const std::string text = QuillDisassembler::disassembleOne(at, 8).text;
        const size_t i = text.find("immediate=0x");
        if (i == std::string::npos) return std::nullopt;
        return std::stoull(text.substr(i + 12), nullptr, 16);
    };
    const auto* v = static_cast<const VertexProgramVariant*>(program.vertexVariant());
    std::array<uint64_t, 2> out{};
    for (const ESLStateLoadEncoderGen2::BufferPointer& pointer : v->esl->encoder.userBufferPointers()) {
        const std::optional<uint64_t> low = immediate(bytes + pointer.programOffset), high = immediate(bytes + pointer.programOffset + 8);
        if (!low || !high || pointer.bufferIndex > 1) return std::nullopt;
        out[pointer.bufferIndex] = (*high << 32 | *low) - pointer.addend;
    }
    return out;
}

TEST_F(RenderIcbPass, ADriverProgramDrawHandsItsBuffersToItsStateLoadProgram)
{
    const std::unique_ptr<RenderPipeline> program = bufferReadingProgram(*core);
    ASSERT_NE(program, nullptr);
    ASSERT_EQ(static_cast<const VertexProgramVariant*>(program->vertexVariant())->esl->encoder.userBufferPointers().size(), 2u);
    ASSERT_TRUE(rc->dataBufferAllocator.reserve(5, 16384, 64));
    uint8_t first = 0, second = 0;
    const HAL300::RenderContextA::IcbProgramBuffer buffers[2] = {{0x0000123456789A00ull, &first}, {0x0000BCDEF0123440ull, &second}};
    rc->emitIcbDriverProgramDraw(1, *program, buffers, 3, std::nullopt);
    EXPECT_EQ(programBuffers(*rc, *program, start[1]), (std::array<uint64_t, 2>{0x0000123456789A00ull, 0x0000BCDEF0123440ull}));
    const std::vector<size_t> draws = pointDraws(1);
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(word32(1, draws[0] + 4), 3u);
}

// The range-execution program reads the batch's first range record; the patch-up program reads the
// commands' words and the execution's record.
TEST_F(RenderIcbPass, EachDriverProgramReadsItsRecords)
{
    const std::unique_ptr<RenderPipeline> patchUp = bufferReadingProgram(*core), range = bufferReadingProgram(*core);
    ASSERT_TRUE(patchUp && range);
    RenderIndirectExecutionContextGen4& ie = rc->indirectExecution;
    const RenderPipeline* kept[2] = {ie.patchUpPipeline, ie.rangeExecutionPipeline};
    ie.patchUpPipeline = patchUp.get();
    ie.rangeExecutionPipeline = range.get();
    Ref<TarnSorrelFamilyBuffer> ranges = newBuffer(64);
    ASSERT_TRUE(ranges);
    for (uint32_t pool : {3u, 5u}) ASSERT_TRUE(rc->dataBufferAllocator.reserve(pool, 16384, 64));
    api->executeCommandsInBuffer_indirectBuffer_indirectBufferOffset(icb.get(), ranges.get(), 8);
    const uint64_t firstRangeRecord = ie.rangeRecordBase;
    const std::optional<std::array<uint64_t, 2>> rangeReads = programBuffers(*rc, *range, start[2]);
    const std::optional<std::array<uint64_t, 2>> patchUpReads = programBuffers(*rc, *patchUp, start[1]);
    ie.patchUpPipeline = kept[0];
    ie.rangeExecutionPipeline = kept[1];
    ASSERT_TRUE(rangeReads && patchUpReads);
    EXPECT_EQ(*rangeReads, (std::array<uint64_t, 2>{firstRangeRecord, 0}));
    EXPECT_EQ((*patchUpReads)[0], icb->_buffer->_res.gpuAddress);
    // Buffer 1 is this execution's record: an indirect range (kind 0) read from the buffer at offset 8.
    const auto* record = reinterpret_cast<const uint8_t*>((*patchUpReads)[1] - rc->dataBufferAllocator.state(3).gpuDelta);
    const std::span<const uint8_t> r(record, IndirectRenderExecutionRecordLayout::kSize);
    EXPECT_EQ(sysRecordMismatches(r, IndirectRenderExecutionRecordLayout::fields,
                                  {{"rangeKind", 0}, {"rangeValue", ranges->_res.gpuAddress + 8}, {"word56", 28}}),
              "");
}

// Commands that set their own depth-stencil state may read and write depth and stencil (all four usage
// bits, for the current state and the pass's accumulated usage); inheriting it changes neither.
TEST_F(RenderIcbPass, CommandsWithTheirOwnDepthStencilStateUseDepthAndStencil)
{
    struct Case {
        const char* name;
        bool ownDepthStencil;
        uint32_t current, accumulated;
    };
    for (const Case c : {Case{"inherited", false, 0x2, 0x3}, Case{"set by the commands", true, 0xF, 0xF}}) {
        SCOPED_TRACE(c.name);
        rc->rasterState.depthStencilAccessFlags = 0x2;
        rc->rasterState.attachmentAccessFlags = 0x3;
        icb->_renderImpl->notInheritedMask = c.ownDepthStencil ? 0x1 : 0x400;
        api->executeCommandsInBuffer_withRange(icb.get(), KLNRange{0, 1});
        EXPECT_EQ(rc->rasterState.depthStencilAccessFlags, c.current);
        EXPECT_EQ(rc->rasterState.attachmentAccessFlags, c.accumulated);
    }
}

// The pass's first execution empties the descriptor-pool slots of both stages' driver tables and makes
// its state emission publish every pool again, also the sampler pool while no sampler exists (generation
// 0); and the pass no longer holds only direct draws: the kick's byte 0x247 and bit 0 of its flag word
// 0x490 stay clear.
TEST_F(RenderIcbPass, AnExecutionRepublishesThePoolsAndEndsTheDirectOnlyPass)
{
    for (const bool execute : {false, true}) {
        SCOPED_TRACE(execute ? "one execution" : "no execution");
        if (execute) {
            cb = newCommandBuffer();
            encoderRef = cb->renderCommandEncoderWithDescriptor(&pass);
            ASSERT_TRUE(encoderRef);
            api = static_cast<TarnSorrelFamilyRenderContext*>(encoderRef.get());
            rc = api->_impl.get();
        }
        // A texture gives the texture-descriptor pool its chunks.
        KLNTextureDescriptor d;
        d.pixelFormat = 70;  // 8-bit RGBA
        d.width = d.height = 8;
        d.usage = KLNTextureUsageShaderRead;
        Ref<TarnSorrelFamilyTexture> texture = device->newTextureWithDescriptor(d);
        ASSERT_TRUE(texture);
        ASSERT_EQ(core->_samplerPool->allocationCount(), 0u);
        TarnBuffer* textures = core->_textureDescriptorPool->partBuffer(0);
        TarnBuffer* samplers = core->_samplerPool->partBuffer(0);
        ASSERT_NE(textures, nullptr);
        ASSERT_NE(samplers, nullptr);
        // A draw publishes the pools into the driver slots (textures 47, samplers 52).
        rc->encodeAndEmitRenderState(nullptr, nullptr, rc->vertexBindings.userArguments, rc->fragmentBindings.userArguments,
                                     rc->dirtyBits, false);
        if (execute) api->executeCommandsInBuffer_withRange(icb.get(), KLNRange{0, 1});
        for (const uint64_t* slots : {rc->vertexBindings.driverArguments->bufferGPUAddress,
                                      rc->fragmentBindings.driverArguments->bufferGPUAddress}) {
            EXPECT_EQ(slots[47 - 31], textures->_res.gpuAddress);
            EXPECT_EQ(slots[52 - 31], samplers->_res.gpuAddress);
        }
        encoderRef->endEncoding();
        encoderRef = nullptr;
        const DockyardSubmission s = commitAndTake(cb.get());
        cb = nullptr;
        std::vector<std::span<const uint8_t>> kicks;
        for (std::span<const uint8_t> r : recordsOfType(s, kDockyardRecordDriverCommand))
            if (sysRecordGet(r, DockyardRenderCommandLayout::kind).value_or(0) == kDockyardKickRender) kicks.push_back(r);
        ASSERT_EQ(kicks.size(), 1u);
        EXPECT_EQ(kicks[0][200 + 0x247], execute ? 0 : 1);
        EXPECT_EQ(kicks[0][200 + 0x490] & 1, execute ? 0 : 1);
    }
}

// Commands that bind their own pipelines (the pipeline state not inherited) mark the kick's fragment
// (0x64c) and geometry (0x24b) flag bytes with the inverse of the device's built-in-state byte; inherited
// pipeline state leaves them to the bound pipeline.
TEST_F(RenderIcbPass, CommandsWithTheirOwnPipelinesMarkTheBuiltInStateBytes)
{
    struct Case {
        const char* name;
        bool inherit;
        uint8_t device, marked;
    } cases[] = {{"own pipelines", false, 0, 1}, {"own pipelines, device byte set", false, 1, 0}, {"inherited", true, 0, 0}};
    Tarn::RenderPipeline pipeline;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::span<uint8_t> kick = rc->renderCommand->bytes();
        kick[200 + 0x64c] = kick[200 + 0x24b] = 0;
        rc->deviceBuiltinStateFlag = c.device;
        rc->renderPipeline = c.inherit ? &pipeline : nullptr;
        Ref<TarnSorrelFamilyIndirectCommandBuffer> buffer = makeIcb(c.inherit, 0);
        ASSERT_TRUE(buffer);
        api->executeCommandsInBuffer_withRange(buffer.get(), KLNRange{0, 1});
        EXPECT_NE(rc->indirectExecution.patchUpStreamStart, 0u);
        EXPECT_EQ(kick[200 + 0x64c], c.marked);
        EXPECT_EQ(kick[200 + 0x24b], c.marked);
    }
    rc->renderPipeline = nullptr;
    rc->deviceBuiltinStateFlag = 0;
}

TEST_F(RenderIcbPass, InheritingThePipelineWithNoneBoundEncodesNothing)
{
    Ref<TarnSorrelFamilyIndirectCommandBuffer> inheriting = makeIcb(true, 0);
    ASSERT_TRUE(inheriting);
    api->executeCommandsInBuffer_withRange(inheriting.get(), KLNRange{0, 1});
    for (uint32_t pool : kStreams) EXPECT_EQ(written(pool), 0u) << pool;
    EXPECT_EQ(rc->indirectExecution.patchUpStreamStart, 0u);
}

TEST_F(RenderIcbPass, CommandsNotInheritingThePipelineGetTheDevicesSpillMaxima)
{
    ASSERT_NE(core->_vertexSpillInfo, nullptr);
    ASSERT_NE(core->_fragmentSpillInfo, nullptr);
    const int32_t vertexBefore = rc->vertexSpill.config.c[6], fragmentBefore = rc->fragmentSpill.config.c[6];
    core->_vertexSpillInfo->config.c[6] = vertexBefore + 40;
    core->_fragmentSpillInfo->config.c[6] = fragmentBefore + 50;
    rc->spillBufferGrown = 0;
    api->executeCommandsInBuffer_withRange(icb.get(), KLNRange{0, 1});
    EXPECT_EQ(rc->vertexSpill.config.c[6], vertexBefore + 40);
    EXPECT_EQ(rc->fragmentSpill.config.c[6], fragmentBefore + 50);
    EXPECT_EQ(rc->spillBufferGrown & 0x18, 0x18);
    // Nothing grew the second time.
    rc->spillBufferGrown = 0;
    api->executeCommandsInBuffer_withRange(icb.get(), KLNRange{1, 1});
    EXPECT_EQ(rc->spillBufferGrown & 0x18, 0);
}

// Commands that may trace rays and bind their own pipelines take the device's largest payload records of
// pipelines made for indirect command buffers: query stages into the vertex side, fragment stages into
// the fragment side. Buffers without ray tracing take none.
TEST_F(RenderIcbPass, RayTracingCommandsTakeTheDevicesPayloadRecords)
{
    Tarn::UserCommonShaderFactory* factory = device->commonShaderFactory();
    ASSERT_NE(factory, nullptr);
    // Layout words: depth bits 0-15, levels 16-23, groups 24-31, user payload 32-47, driver payload 48-63.
    Tarn::RayPayloadSizeAlignImpl query, fragment;
    query.cached_scs_layout.scs_layout.layoutWord = 0x0008001000030002ull;   // depth 2, 3 levels, 16 and 8 bytes
    fragment.cached_scs_layout.scs_layout.layoutWord = 0x0004000000010001ull;  // depth 1, 1 level, driver 4 bytes
    factory->mergeRayPayloads(query, fragment);
    // The merge counts 96 ray groups for both (bits 24-31).
    constexpr uint64_t kQueryMerged = 0x0008001060030002ull, kFragmentMerged = 0x0004000060010001ull, kNone = 0x60000000ull;
    struct Case {
        const char* name;
        bool supportRayTracing;
        uint64_t vertexWord, fragmentWord;
    };
    const Case cases[] = {
        {"without ray tracing", false, kNone, kNone},
        {"with ray tracing", true, kQueryMerged, kFragmentMerged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rc->vertexRayPayload = {};
        rc->fragmentRayPayload = {};
        Ref<TarnSorrelFamilyIndirectCommandBuffer> buffer = makeIcb(false, 0, false, true, c.supportRayTracing);
        ASSERT_TRUE(buffer);
        api->executeCommandsInBuffer_withRange(buffer.get(), KLNRange{0, 1});
        EXPECT_EQ(rc->vertexRayPayload.layoutWord(), c.vertexWord);
        EXPECT_EQ(rc->fragmentRayPayload.layoutWord(), c.fragmentWord);
    }
}

TEST_F(RenderIcbPass, InheritedBuffersAreListedAndHandedToTheStateLoadProgram)
{
    Ref<TarnSorrelFamilyIndirectCommandBuffer> inheriting = makeIcb(false, 0, true);
    ASSERT_TRUE(inheriting);
    Ref<TarnSorrelFamilyBuffer> vertexData = newBuffer(256);
    ASSERT_TRUE(vertexData);
    api->setVertexBuffer_offset_atIndex(vertexData.get(), 0, 2);
    // Binding alone lists nothing: draws list what their programs use.
    EXPECT_FALSE(listed(vertexData->_res).has_value());
    ASSERT_TRUE(rc->dataBufferAllocator.reserve(3, 16384, 32));
    const uint8_t* pool3 = rc->dataBufferAllocator.getPointer<uint8_t>(3);
    api->executeCommandsInBuffer_withRange(inheriting.get(), KLNRange{0, 1});
    // The vertex stage's buffer block for its state-load program: the 31 user addresses (the buffer at
    // slot 2), then the driver table's slots 31-34.
    uint8_t expected[280];
    std::memcpy(expected, rc->vertexBindings.userArguments->bufferGPUAddress, 248);
    std::memcpy(expected + 248, rc->vertexBindings.driverArguments->bufferGPUAddress, 32);
    ASSERT_EQ(u64(expected, 16), vertexData->_res.gpuAddress);
    bool found = false;
    const size_t end = static_cast<size_t>(rc->dataBufferAllocator.getPointer<uint8_t>(3) - pool3);
    for (size_t at = 0; at + sizeof expected <= end && !found; at += 8) found = std::memcmp(pool3 + at, expected, sizeof expected) == 0;
    EXPECT_TRUE(found);
    const std::optional<uint32_t> flags = listed(vertexData->_res);
    ASSERT_TRUE(flags.has_value());
    EXPECT_EQ(*flags & 5u, 5u);
    // The commands' own words are listed as well.
    const std::optional<uint32_t> commands = listed(inheriting->_buffer->_res);
    ASSERT_TRUE(commands.has_value());
    EXPECT_EQ(*commands & 0x244u, 0x244u);
}

TEST_F(RenderIcbPass, ExecutionRecordCarriesTheEncodersBlendColourAndScissors)
{
    // The commands set their viewports: the record takes the encoder's scissors.
    Ref<TarnSorrelFamilyIndirectCommandBuffer> ownViewports = makeIcb(false, 0, false, false);
    ASSERT_TRUE(ownViewports);
    ASSERT_EQ(ownViewports->_renderImpl->notInheritedMask, 0x400u);
    api->setBlendColorRed_green_blue_alpha(0.25f, 0.5f, 0.75f, 1.0f);
    const KLNScissorRect rects[2] = {{4, 8, 16, 8}, {0, 0, 32, 16}};
    api->setScissorRects_count(rects, 2);
    ASSERT_TRUE(rc->dataBufferAllocator.reserve(3, 16384, 8));
    const uint8_t* pool3 = rc->dataBufferAllocator.getPointer<uint8_t>(3);
    api->executeCommandsInBuffer_withRange(ownViewports.get(), KLNRange{2, 3});
    // The record: range kind 1 and commands 2 to 4, with word 56 = 28.
    using L = IndirectRenderExecutionRecordLayout;
    const uint8_t* record = nullptr;
    for (size_t at = 0; at + L::kSize <= static_cast<size_t>(rc->dataBufferAllocator.getPointer<uint8_t>(3) - pool3); at += 8)
        if (u32(pool3, at) == 1 && u64(pool3, at + 8) == 0x0000000400000002ull && u32(pool3, at + 56) == 28) record = pool3 + at;
    ASSERT_NE(record, nullptr);
    const std::span<const uint8_t> r(record, L::kSize);
    EXPECT_EQ(sysRecordMismatches(r, L::fields, {{"blendRed", 0x3E800000}, {"blendGreen", 0x3F000000}, {"blendBlue", 0x3F400000},
                                                 {"blendAlpha", 0x3F800000}, {"copiedRecordCount", 2}}),
              "");
    // Each scissor as x0, x1, y0, y1.
    const uint32_t expected[8] = {4, 20, 8, 16, 0, 32, 0, 16};
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(u32(record, L::kRectsAt + 4 * i), expected[i]) << i;
}

// A classic pass with a bound pipeline of a vertex and a fragment variant whose state words the test sets
// by hand, and a buffer of draws that inherits the pipeline state.
class RenderIcbInheritedPass : public RenderIcbPass {
protected:
    static constexpr std::array<uint32_t, 7> kW = {0x3333333F, 0x22222222, 0xFFFFFFFF, 0x44444444,
                                                   0x55555555, 0x66666666, 0x00000A02};
    static constexpr std::array<uint32_t, 7> kF = {0xF0F0F0F0, 0xABCDFFFF, 0x87654323, 0xF3F3F3F3,
                                                   0xFFFFFFFF, 0xF5F5F5F5, 0xF6F6F6F6};
    void SetUp() override
    {
        RenderIcbPass::SetUp();
        if (HasFatalFailure()) return;
        const TKCDeserializedReply& r = reply();
        vertex = std::make_unique<HAL300::VertexProgramVariant>(*core, r, "f", ProgramBindingRemap(r, 2, false), nullptr,
                                                                VsStateConfigGen3(r), false, nullptr, false);
        const TKCDeserializedReply& rf = reply();
        const FragmentProgramKey key;
        fragment = std::make_unique<HAL300::FragmentProgramVariant>(*core, rf, "f", ProgramBindingRemap(rf, 2, false), key,
                                                                    nullptr, nullptr);
        ASSERT_NE(fragment->esl_state, nullptr);
        fragment->esl_state->directRecord = kF;
        vertex->code_address = 0x1000;
        fragment->code_address = 0xFFFFFFFFFFFEull;
        pipeline.vertex_variant = vertex.get();
        pipeline.fragment_variant = fragment.get();
        rc->setRenderPipelineStateCommon(&pipeline);
        // Every stage record the pass may pick (rasterization and provoking vertex) holds the same words.
        vertex->drawStageRecords.fill(kW);
        inheriting = makeIcb(true, 0);
        ASSERT_TRUE(inheriting);
        for (uint32_t pool : {3u, 5u, 6u, 30u}) ASSERT_TRUE(rc->dataBufferAllocator.reserve(pool, 16384, 64));
        for (uint32_t pool : {3u, 5u, 6u}) from[pool] = rc->dataBufferAllocator.getGPUAddress(pool);
    }
    void TearDown() override
    {
        if (rc) rc->setRenderPipelineStateCommon(nullptr);
        inheriting = nullptr;
        // The variants go before their device does.
        vertex.reset();
        fragment.reset();
        RenderIcbPass::TearDown();
    }
    const TKCDeserializedReply& reply()
    {
        TKCCannedProgram p;
        p.code = std::vector<uint8_t>(256, 3);
        images.push_back(TarnCompilerCoreService::buildReplyImage(p, "f", {}, {}));
        replies.push_back(std::make_unique<TKCDeserializedReply>());
        EXPECT_TRUE(replies.back()->deserialize(images.back().data(), images.back().size()));
        return *replies.back();
    }
    // A 64-byte-aligned program address from its two words (bits 38-47 in bits 22-31 of the first).
    static uint64_t programAddress(uint32_t first, uint32_t second) { return uint64_t{first >> 22} << 38 | uint64_t{second} << 6; }
    bool inPool(uint32_t pool, uint64_t address) const
    {
        return address % 64 == 0 && address >= from[pool] && address < rc->dataBufferAllocator.getGPUAddress(pool);
    }

    std::vector<std::vector<uint8_t>> images;
    std::vector<std::unique_ptr<TKCDeserializedReply>> replies;
    std::unique_ptr<HAL300::VertexProgramVariant> vertex;
    std::unique_ptr<HAL300::FragmentProgramVariant> fragment;
    RenderPipeline pipeline;
    Ref<TarnSorrelFamilyIndirectCommandBuffer> inheriting;
    uint64_t from[7] = {};
};

TEST_F(RenderIcbInheritedPass, TheBoundStagesWordsPrecedeTheCall)
{
    ASSERT_EQ(rc->fragmentStageEmission.varyingAddress, 0u);
    ASSERT_EQ(rc->rasterState.amplificationCount, 1u);
    api->executeCommandsInBuffer_withRange(inheriting.get(), KLNRange{1, 2});
    // From the end: the call, the block of the states the commands set (when any), the fragment block's
    // state update, the seven vertex words.
    size_t at = written(0) - 8;
    const uint64_t commands = inheriting->_buffer->_res.gpuAddress + inheriting->_renderImpl->sections.drawRecord.at(1);
    EXPECT_EQ(word64(0, at), icbDirectCallWord(commands));
    if (inheriting->_renderImpl->notInheritedMask) at -= 8;
    at -= 8;
    using U = DockyardVDMStateUpdateLayout;
    const std::span<const uint8_t> update(start[0] + at, 8);
    ASSERT_EQ(sysRecordGet(update, U::sizeInWords), 7u);
    const uint64_t blockAt = *sysRecordGet(update, U::addressHigh) << 32 | *sysRecordGet(update, U::addressLow) << 2;
    const auto* f = reinterpret_cast<const uint32_t*>(blockAt - rc->dataBufferAllocator.state(30).gpuDelta);
    // F1 and F2 carry the varying table (none), F4 and F5 the fragment ABI program.
    const uint64_t fragmentProgram = programAddress(f[4], f[5]);
    EXPECT_TRUE(inPool(6, fragmentProgram));
    EXPECT_EQ(std::vector<uint32_t>(f, f + 7), (std::vector<uint32_t>{0xF0F0F0F0, 0xABCD0000, 0x00000003, 0xF3F3F3F3,
                                                                     0x003FFFFFu | (f[4] & 0xFFC00000u), f[5], 0xF6F6F6F6}));
    at -= 28;
    std::vector<uint32_t> v(7);
    for (size_t i = 0; i < 7; ++i) v[i] = word32(0, at + 4 * i);
    // W2 keeps bits 0-21 less bit 2, plus 4, with the vertex ABI program's address; W6 stands (it already
    // encodes the count of 1).
    const uint64_t vertexProgram = programAddress(v[2], v[3]);
    EXPECT_TRUE(inPool(5, vertexProgram));
    EXPECT_EQ(v, (std::vector<uint32_t>{0x3333333F, 0x22222222, 0x003FFFFFu | (v[2] & 0xFFC00000u), v[3], 0x55555555, 0x66666666,
                                        0x00000A02}));
    // Both ABI programs end in a branch to their stage's code.
    EXPECT_NE(vertexProgram, fragmentProgram);
}

TEST_F(RenderIcbInheritedPass, TheExecutionRecordCarriesTheBoundStages)
{
    const uint8_t* pool3 = rc->dataBufferAllocator.getPointer<uint8_t>(3);
    api->executeCommandsInBuffer_withRange(inheriting.get(), KLNRange{2, 3});
    using L = IndirectRenderExecutionRecordLayout;
    const uint8_t* record = nullptr;
    for (size_t at = 0; at + L::kSize <= static_cast<size_t>(rc->dataBufferAllocator.getPointer<uint8_t>(3) - pool3); at += 8)
        if (u32(pool3, at) == 1 && u64(pool3, at + 8) == 0x0000000400000002ull && u32(pool3, at + 56) == 28) record = pool3 + at;
    ASSERT_NE(record, nullptr);
    const std::span<const uint8_t> r(record, L::kSize);
    const uint32_t* isp = rc->rasterState.words.pipelineIspBlock;
    EXPECT_EQ(sysRecordMismatches(r, L::fields,
                                  {{"pipelineStateMode", 1}, {"vertexState0", 0x3333331F}, {"vertexState1", 0x22222222},
                                   {"vertexState2", 0x003FFFFF}, {"vertexState3", 0}, {"vertexState4", 0x55555555},
                                   {"vertexState5", 0x66666666}, {"fragmentState0", 0xF0F0F0F0}, {"fragmentState1VaryingHigh", 0},
                                   {"fragmentState1High", 0xABCD}, {"fragmentState2Low", 3}, {"fragmentState2VaryingLow", 0},
                                   {"fragmentState3", 0xF3F3F3F3}, {"fragmentState4", 0x003FFFFF}, {"fragmentState5", 0},
                                   {"fragmentState6", 0xF6F6F6F6}, {"rasterState0", isp[0]}, {"rasterState1", isp[1]},
                                   {"rasterState2", isp[2]}, {"rasterState3", isp[3]}, {"rasterState4", isp[4]}}),
              "");
    // The branches to the vertex code (0x1000) and the fragment code (0xFFFFFFFFFFFE), and the fragment
    // variant's load-shader header.
    const std::array<uint16_t, 5> to1000 = {0x045E, 0x0E11, 0x0000, 0x2000, 0x0000}, toTop = {0x7FDE, 0x1EFB, 0x001F, 0xE7FF, 0x7FFF};
    std::array<uint16_t, 5> branch{};
    std::memcpy(branch.data(), record + L::kVertexBranchAt, 10);
    EXPECT_EQ(branch, to1000);
    std::memcpy(branch.data(), record + L::kFragmentBranchAt, 10);
    EXPECT_EQ(branch, toTop);
    const ESLStateLoadEncoderGen2& encoder = fragment->esl_state->encoder;
    unsigned char header[32];
    const unsigned char* end = encoder.loadShader.emit(encoder.ldshdrForm, header);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(std::memcmp(record + L::kLoadShaderAt, header, static_cast<size_t>(end - header)), 0);
}

// A pipeline without a fragment variant: the commands get no fragment block ahead of the call, and the
// record no fragment words, load-shader header or fragment branch.
TEST_F(RenderIcbInheritedPass, APipelineWithoutFragmentStageGivesNoFragmentWords)
{
    RenderPipeline vertexOnly;
    vertexOnly.vertex_variant = vertex.get();
    rc->setRenderPipelineStateCommon(&vertexOnly);
    vertex->drawStageRecords.fill(kW);
    uint8_t* pool3 = rc->dataBufferAllocator.getPointer<uint8_t>(3);
    std::memset(pool3, 0xAA, 16384);
    api->executeCommandsInBuffer_withRange(inheriting.get(), KLNRange{2, 3});
    // From the end: the call, the states' block (when any), then the vertex words' last word, W6.
    size_t at = written(0) - 8 - (inheriting->_renderImpl->notInheritedMask ? 8 : 0) - 4;
    EXPECT_EQ(word32(0, at), 0x00000A02u);
    EXPECT_EQ(word32(0, at - 24), 0x3333333Fu);
    using L = IndirectRenderExecutionRecordLayout;
    const uint8_t* record = nullptr;
    for (size_t i = 0; i + L::kSize <= static_cast<size_t>(rc->dataBufferAllocator.getPointer<uint8_t>(3) - pool3); i += 8)
        if (u32(pool3, i) == 1 && u64(pool3, i + 8) == 0x0000000400000002ull && u32(pool3, i + 56) == 28) record = pool3 + i;
    ASSERT_NE(record, nullptr);
    // The vertex words and branch are written; the fragment rows, the header and the fragment branch keep
    // the pool's fill.
    EXPECT_EQ(u32(record, 76), 0x3333331Fu);
    EXPECT_EQ(record[L::kVertexBranchAt], 0x5E);
    for (size_t i = 100; i < 128; ++i) EXPECT_EQ(record[i], 0xAA) << i;
    for (size_t i = L::kLoadShaderAt; i < L::kVertexBranchAt; ++i) EXPECT_EQ(record[i], 0xAA) << i;
    for (size_t i = L::kFragmentBranchAt; i < L::kFragmentBranchAt + L::kBranchBytes; ++i) EXPECT_EQ(record[i], 0xAA) << i;
    rc->setRenderPipelineStateCommon(&pipeline);
}

TEST_F(RenderIcbPass, TheFragmentABIProgramOpensWithThePassSpecLM)
{
    for (uint32_t pool : {6u, 30u}) ASSERT_TRUE(rc->dataBufferAllocator.reserve(pool, 16384, 64));
    api->executeCommandsInBuffer_withRange(icb.get(), KLNRange{0, 1});
    // Not inherited: the fragment program block {0x00400000, A[47:38] << 22, A[37:6]} and the
    // amplification block precede the states' block (when any) and the call.
    const size_t at = written(0) - 8 - (icb->_renderImpl->notInheritedMask ? 8 : 0) - 8 - 8;
    using U = DockyardVDMStateUpdateLayout;
    const std::span<const uint8_t> update(start[0] + at, 8);
    ASSERT_EQ(sysRecordGet(update, U::sizeInWords), 3u);
    const uint64_t blockAt = *sysRecordGet(update, U::addressHigh) << 32 | *sysRecordGet(update, U::addressLow) << 2;
    const auto* block = reinterpret_cast<const uint32_t*>(blockAt - rc->dataBufferAllocator.state(30).gpuDelta);
    ASSERT_EQ(block[0], 0x00400000u);
    const uint64_t program = uint64_t{block[1] >> 22} << 38 | uint64_t{block[2]} << 6;
    // The pass's SPECLM, the one its draws' fragment programs carry.
    EXPECT_EQ(u64(reinterpret_cast<const void*>(program - rc->dataBufferAllocator.state(6).gpuDelta), 0),
              rc->uscStateLoader.fragmentTransform.speclmWord);
}

// ---- executions in a newer pass ----------------------------------------------------------------------------

class RenderIcbNextPass : public TarnTest::NewGenerationTest {
protected:
    void SetUp() override
    {
        TarnTest::NewGenerationTest::SetUp();
        if (HasFatalFailure()) return;
        pass.renderTargetWidth = 64;
        pass.renderTargetHeight = 32;
        cb = device->newCommandBuffer();
        ASSERT_TRUE(cb);
        ASSERT_TRUE(cb->beginCommandBufferWithAllocator(allocator.get()));
        encoder = cb->renderCommandEncoderWithDescriptor_options(&pass, 0);
        ASSERT_TRUE(encoder);
        KLNIndirectCommandBufferDescriptor d;
        d.commandTypes = KLNIndirectCommandTypeDraw;
        d.inheritPipelineState = false;
        d.inheritBuffers = false;
        d.maxVertexBufferBindCount = d.maxFragmentBufferBindCount = 4;
        icb = device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(d, 4, 0);
        ASSERT_TRUE(icb);
    }
    void TearDown() override
    {
        if (encoder && encoder->_impl) encoder->endEncoding();
        encoder = nullptr;
        if (cb && !cb->isEnded()) commit4(cb.get());
        cb = nullptr;
        icb = nullptr;
        TarnTest::NewGenerationTest::TearDown();
    }
    KLNRenderPassDescriptor pass;
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> cb;
    Ref<TarnSorrelFamilyRenderContext_klnnext> encoder;
    Ref<TarnSorrelFamilyIndirectCommandBuffer> icb;
};

TEST_F(RenderIcbNextPass, ThePatchUpStreamOpensWithItsProgramsVertexStateRecord)
{
    Tarn::HAL300::RenderContextB* c = encoder->_impl;
    encoder->executeCommandsInBuffer_withRange(icb.get(), KLNRange{0, 1});
    const uint64_t patchUps = c->indirectExecution.patchUpStreamStart;
    ASSERT_NE(patchUps, 0u);
    const auto* v = static_cast<const VertexProgramVariant*>(c->indirectExecution.patchUpPipeline->vertexVariant());
    ASSERT_NE(v, nullptr);
    using V = TarnVertexStateRecordLayout;
    const std::span<const uint8_t> record(reinterpret_cast<const uint8_t*>(patchUps - c->dataBufferAllocator.state(1).gpuDelta), V::kSize);
    const std::array<uint32_t, 7>& t = v->drawStageRecords[0];
    const auto word = [&](size_t i) { return static_cast<uint32_t>(*sysRecordGet(record, SysRecordField{"w", uint32_t(4 * i), 0, 32})); };
    for (size_t i : {0u, 1u, 6u}) EXPECT_EQ(word(i), t[i]) << i;
    EXPECT_EQ(word(0), 0x4000002Eu);
    EXPECT_EQ(word(2) & 0x3FFFFFu, t[2] & 0x3FFFFFu);
    EXPECT_EQ(sysRecordGet(record, V::extra), v->vs_state_pointer);
    // Its first state block follows.
    using U = DockyardVDMStateUpdateLayout;
    EXPECT_EQ(sysRecordGet(std::span<const uint8_t>(record.data() + V::kSize, 8), U::sizeInWords), 5u);
}

// Newer passes: the inherited buffers are the bound argument table's, as many as it holds, with its
// strides; the rest of the 31 user entries reads 0.
TEST_F(RenderIcbNextPass, InheritedBuffersComeFromTheBoundArgumentTable)
{
    Tarn::HAL300::RenderContextB* c = encoder->_impl;
    KLNIndirectCommandBufferDescriptor d;
    d.commandTypes = KLNIndirectCommandTypeDraw;
    d.inheritPipelineState = false;
    d.inheritBuffers = true;
    d.maxVertexBufferBindCount = d.maxFragmentBufferBindCount = 4;
    Ref<TarnSorrelFamilyIndirectCommandBuffer> inheriting = device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(d, 4, 0);
    ASSERT_TRUE(inheriting);
    KLN4ArgumentTableDescriptor t;
    t.maxBufferBindCount = 3;
    t.supportAttributeStrides = true;
    Ref<TarnSorrelFamilyArgumentTable_klnnext> table = device->newArgumentTableWithDescriptor_error(t, nullptr);
    ASSERT_TRUE(table);
    ASSERT_TRUE(table->setAddress_attributeStride_atIndex(0x0000001111111100ull, 16, 0));
    ASSERT_TRUE(table->setAddress_attributeStride_atIndex(0x0000002222222200ull, 32, 2));
    encoder->setArgumentTable_atStages(table.get(), 1);
    ASSERT_TRUE(c->dataBufferAllocator.reserve(3, 16384, 32));
    uint8_t* pool3 = c->dataBufferAllocator.getPointer<uint8_t>(3);
    std::memset(pool3, 0xAA, 16384);
    encoder->executeCommandsInBuffer_withRange(inheriting.get(), KLNRange{0, 1});
    const size_t end = static_cast<size_t>(c->dataBufferAllocator.getPointer<uint8_t>(3) - pool3);
    // The vertex buffer block: entries 0-2 of the table, zeros up to 248 bytes, the driver slots 31-34.
    std::vector<uint8_t> block(280, 0);
    const uint64_t entries[3] = {0x0000001111111100ull, 0, 0x0000002222222200ull};
    std::memcpy(block.data(), entries, sizeof entries);
    std::memcpy(block.data() + 248, c->vertexBindings.driverArguments->bufferGPUAddress, 32);
    bool found = false;
    for (size_t at = 0; at + block.size() <= end && !found; at += 8) found = std::memcmp(pool3 + at, block.data(), block.size()) == 0;
    EXPECT_TRUE(found);
    // The strides: one word per table entry.
    const uint32_t strides[3] = {16, 0, 32};
    found = false;
    for (size_t at = 0; at + sizeof strides <= end && !found; at += 4)
        found = std::memcmp(pool3 + at, strides, sizeof strides) == 0 && pool3[at + sizeof strides] == 0xAA;
    EXPECT_TRUE(found);
    encoder->setArgumentTable_atStages(nullptr, 1);
}

TEST_F(RenderIcbNextPass, OnlyABarrierBetweenVertexStagesClosesTheBatch)
{
    Tarn::HAL300::RenderContextB* c = encoder->_impl;
    ASSERT_NE(c->indirectExecution.patchUpPipeline, nullptr);
    encoder->executeCommandsInBuffer_withRange(icb.get(), KLNRange{0, 0});
    EXPECT_EQ(c->indirectExecution.patchUpStreamStart, 0u);
    encoder->executeCommandsInBuffer_withRange(icb.get(), KLNRange{1, 2});
    ASSERT_NE(c->indirectExecution.patchUpStreamStart, 0u);
    const uint64_t patchUps = c->indirectExecution.patchUpStreamStart;
    uint8_t* placeholder = c->icbLinkPlaceholder;
    ASSERT_NE(placeholder, nullptr);
    EXPECT_EQ(load64(placeholder), 0x80000000ull);
    using C = Tarn::HAL300::RenderContextB;
    // Vertex to fragment: no vertex-side barrier, the batch stays open.
    encoder->barrierAfterEncoderStages_beforeEncoderStages_options(C::kEncoderStageVertex, C::kEncoderStageFragment, 0);
    EXPECT_EQ(c->indirectExecution.patchUpStreamStart, patchUps);
    encoder->barrierAfterEncoderStages_beforeEncoderStages_options(C::kEncoderStageVertex, C::kEncoderStageVertex, 0);
    EXPECT_EQ(c->indirectExecution.patchUpStreamStart, 0u);
    EXPECT_EQ(load64(placeholder), icbLinkWord(patchUps));
    // An indirect range from a GPU address of the application's.
    encoder->executeCommandsInBuffer_indirectBuffer(icb.get(), 0x0000001200004000ull);
    EXPECT_EQ(c->indirectExecution.rangeCount, 1u);
    EXPECT_NE(c->icbLinkPlaceholder, placeholder);
}

}  // namespace
