// The vertex stage records a vertex variant keeps for direct draws: written by finalisation from the main
// state-load program's two count words and the vertex-stage configuration, one record per rasterization
// state and provoking-vertex mode, whatever the pipeline's indirect-command-buffer support.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "device/tarn_device.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/variants/vertex_program_variant.h"
#include "tests/device/device_fixture.h"

namespace {

using namespace TarnTest;
using Tarn::HAL300::VertexProgramVariant;
namespace P = TKCMetadata::Program;
namespace S = TKCMetadata::Stage;

class VertexDrawStageRecordsTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        device = createDevice();
        ASSERT_TRUE(device);
    }
    void TearDown() override
    {
        variants.clear();
        device = nullptr;
        DeviceTest::TearDown();
    }
    const VertexProgramVariant* make(TKCCannedProgram p, bool indirectCommandBuffers)
    {
        p.code.assign(64, 0);
        images.push_back(TarnCompilerCoreService::buildReplyImage(p, "vertex", {}, {}));
        replies.push_back(std::make_unique<TKCDeserializedReply>());
        EXPECT_TRUE(replies.back()->deserialize(images.back().data(), images.back().size()));
        const TKCDeserializedReply& r = *replies.back();
        const Tarn::ProgramBindingRemap remap(r, 1, false, false, nullptr, false);
        variants.push_back(std::make_unique<VertexProgramVariant>(*device->_impl, r, "vertex", remap, nullptr,
                                                                  Tarn::VsStateConfigGen3(r), indirectCommandBuffers,
                                                                  nullptr, false));
        return variants.back().get();
    }

    Ref<TarnSorrelFamilyDevice> device;
    std::vector<std::vector<uint8_t>> images;
    std::vector<std::unique_ptr<TKCDeserializedReply>> replies;
    std::vector<std::unique_ptr<VertexProgramVariant>> variants;
};

// Binding-table field 31 = 18 gives the first count (18 + 3) / 4 = 5 (word 2: 5 << 3 = 0x28), field 37 =
// 20 the second ((20 + 3) / 4 + 1) & ~1 = 6 (word 1: 6 << 8 = 0x600); output words 3 and 5 with a spill
// give word 4 = 3 | (3 + 5 + 1) << 8 | 5 << 16 = 0x50903; the side-effect flag sets bit 2 of word 5 over
// the selector (0x20 rasterization off, low bits the provoking-vertex mode).
TEST_F(VertexDrawStageRecordsTest, FinalisationWritesOneRecordPerRasterizationAndProvokingMode)
{
    TKCCannedProgram p;
    p.moduleProgram.u32[P::kThreadInvariantSpills] = 18;
    p.moduleProgram.u32[P::kBindingValue37] = 20;
    p.moduleProgram.u32[P::kSpillBytes] = 16;
    p.moduleProgram.flags[P::kHasSideEffects] = true;
    p.stageTable = TKCTableFields{.u32 = {{S::kOutputWordsA, 3}, {S::kOutputWordsB, 5}}};
    const std::array<std::array<uint32_t, 7>, 6> expected = {{
        {0x4000002E, 0x600, 0x28, 0, 0x50903, 0x24, 0},
        {0x4000002E, 0x600, 0x28, 0, 0x50903, 0x04, 0},
        {0x4000002E, 0x600, 0x28, 0, 0x50903, 0x25, 0},
        {0x4000002E, 0x600, 0x28, 0, 0x50903, 0x05, 0},
        {0x4000002E, 0x600, 0x28, 0, 0x50903, 0x26, 0},
        {0x4000002E, 0x600, 0x28, 0, 0x50903, 0x06, 0},
    }};
    for (const bool indirect : {false, true}) {
        SCOPED_TRACE(indirect ? "with indirect command buffers" : "without");
        const VertexProgramVariant* v = make(p, indirect);
        ASSERT_TRUE(v->finalized);
        EXPECT_EQ(v->drawStageRecords, expected);
        // A deep clone keeps them.
        const VertexProgramVariant clone(*v, Tarn::VariantCloneCopy{});
        EXPECT_EQ(clone.drawStageRecords, expected);
    }
}

}  // namespace
