/*
 * Turns a blit compute reply into a finished state-load program and two launch records. The
 * constructor takes the launch flag and threadgroup size from the reply, puts the size into the
 * load-shader header, finishes the encoder and then reads the register and word counts back out of
 * it. That order matters, because the records must describe the finished program.
 */
#include "programs/state_load/blit_compute_esl_state.h"

#include <string>

#include "compiler/tkc_deserialized_reply.h"
#include "compiler/tkc_metadata_table.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/state_load/execute_indirect_esl.h"
#include "programs/variants/stage_launch_words.h"

namespace Tarn {

BlitComputeDispatchRecord BlitComputeProgramVariantESLState::dispatchRecordOf(const ESLStateLoadEncoderGen2& encoder,
                                                                              bool interfaceFlag)
{
    using L = BlitComputeDispatchRecordLayout;
    // Both counts are cut to their fields' widths, so one that is too large keeps only its low
    // bits.
    const LoadShaderLaunchCounts counts = launchCountsOf(encoder);
    BlitComputeDispatchRecord r;
    r.set(L::registerCount, counts.r & L::registerCount.maxValue());
    r.set(L::subKernelXTarget, ComputeProgramVariant::kSubKernelXTargetWorkitems);
    r.set(L::launchFlag, interfaceFlag ? 1 : 0);
    r.set(L::loadShaderWordCount, counts.u & L::loadShaderWordCount.maxValue());
    r.set(L::templateFlag, 1);
    return r;
}

BlitComputeProgramVariantESLState::BlitComputeProgramVariantESLState(Device& device, const TKCDeserializedReply& reply,
                                                                     const ProgramBindingRemap& remap,
                                                                     BufferView<unsigned char> code)
    : ProgramVariantESLState(ProgramVariantType::BlitCompute, device, reply, std::string(), remap, code, nullptr, false)
{
    interfaceFlag = driverProgramTable(reply).flag(TKCMetadata::Program::kLaunchFlag);
    // A count of 100 words gives 400 bytes, which the header stores rounded up to 7 units of 64
    // bytes.
    const uint64_t words = backendStageTable(reply).u32(TKCMetadata::BackendStage::kThreadgroupMemoryWords);
    // Past 32 bits the size keeps its low bits, as the header's 10-bit field does.
    localMemorySize = static_cast<uint32_t>(4 * words);
    // Bit 0 and the 64-byte units of the size in the local-memory word; the rest of the word is kept.
    setLoadShaderStageMemory(encoder, localMemorySize);
    finish();
    dispatchRecord1 = dispatchRecordOf(encoder, interfaceFlag);
    dispatchRecord2 = dispatchRecordOf(encoder, interfaceFlag);
    buildUniqueResourceMask();
}

}  // namespace Tarn
