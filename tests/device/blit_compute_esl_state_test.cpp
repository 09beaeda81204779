// The blit compute variants the device makes carry the blit compute table's state: finished at creation,
// its dispatch records from the reply's counts, the variant's resources beside its block; a reply whose
// constant-calculation program lies outside the code is a failed compile.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/driver_programs.h"
#include "tests/device/device_fixture.h"

namespace {

using namespace Tarn;
namespace P = TKCMetadata::Program;
namespace ML = TKCMetadata::ModuleLink;

class BlitComputeESLState : public TarnTest::CompilingDeviceTest {
protected:
    HAL300::BlitComputeProgramVariant* compile(const TKCCannedProgram& program)
    {
        service->registerProgram(TKCStreamTokenBlitComputeProgram, program);
        BlitComputeProgramKey key;
        key.operation = ++operation;
        return device->findOrCreateBlitProgramVariant(key);
    }
    static TKCCannedProgram program()
    {
        TKCCannedProgram p;
        p.code.assign(128, 0x5A);
        return p;
    }
    uint32_t operation = 0;
};

// U = ceil(13 / 4) = 4, R = ceil(21 / 4) + 1 = 7 rounded down to even = 6; 3 threadgroup words: 12
// bytes, one 64-byte unit.
TEST_F(BlitComputeESLState, TheDeviceBuildsTheFinishedState)
{
    TKCCannedProgram p = program();
    p.moduleProgram.u32[P::kThreadInvariantSpills] = 13;
    p.moduleProgram.u32[P::kBindingValue37] = 21;
    TKCTableFields stage;
    stage.u32[TKCMetadata::BackendStage::kThreadgroupMemoryWords] = 3;
    p.backendStage = stage;
    HAL300::BlitComputeProgramVariant* v = compile(p);
    ASSERT_NE(v, nullptr);
    ASSERT_NE(v->esl, nullptr);
    const BlitComputeProgramVariantESLState& s = *v->esl;
    EXPECT_TRUE(s.stateLoadEncoder->finished() && s.stateLoadEncoder->ok());
    EXPECT_EQ(s.stateLoadEncoder->variantType(), ProgramVariantType::BlitCompute);
    EXPECT_EQ(s.localMemorySize, 12u);
    const std::array<uint32_t, 10> record = {0x00080030u, 0x00000020u, 0, 0x40000000u, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(s.dispatchRecord1.words32(), record);
    EXPECT_EQ(s.dispatchRecord2.words32(), record);
    // The variant's heap resources went into the state's slots.
    for (const GantryKilnResource* r : v->heapResources)
        if (r) {
            EXPECT_NE(std::find(s.resources.begin(), s.resources.end(), r), s.resources.end());
        }
    EXPECT_NE(s.uniqueResourceMask, 0u);
}

TEST_F(BlitComputeESLState, AConstantCalculationProgramOutsideTheCodeIsAFailedCompile)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TKCCannedProgram p = program();
    p.moduleProgramTables[P::kConstantCalculation] = {TKCTableFields{}};
    p.link.moduleLink.u32Vectors[ML::kConstantCalculationOffsets] = {130};
    EXPECT_DEATH(compile(p), "Internal error during function compilation \\(KLNCompilerErrorCompilationError\\)");
}

}  // namespace
