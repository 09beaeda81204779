// The state-load state of the driver's blit compute programs (blit compute, sparse-texture blit and
// compute fast-clear kernels): the state of the blit compute argument table, its threadgroup memory in
// the load-shader header's local-memory word, finished at construction, and the two dispatch records the
// blit encoder launches the kernel with.
//
// Ownership: built in place by the blit compute variant's creation block; the variant adds its code
// resources afterwards (and rebuilds the unique-resource mask) and owns the state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/system/record_fields.h"
#include "programs/state_load/program_variant_esl_state.h"
#include "programs/variants/compute_program_variant.h"

namespace Tarn {

// A blit compute dispatch record (40 bytes): the kernel-launch words of the state-load program (the
// register count R, the sub-kernel X target, the launch flag, the load-shader word count U and the
// template flag, where a compute kernel's launch words have them), then 24 zero bytes.
struct BlitComputeDispatchRecordLayout {
    static constexpr size_t kSize = 40;
    using K = KernelLaunchWordsLayout;
    static constexpr SysRecordField registerCount = sysRenamedField("registerCount", K::registerCount);
    static constexpr SysRecordField subKernelXTarget = sysRenamedField("subKernelXTarget", K::subKernelXTarget);
    static constexpr SysRecordField launchFlag = sysRenamedField("launchFlag", K::launchFlag);
    static constexpr SysRecordField loadShaderWordCount = sysRenamedField("loadShaderWordCount", K::loadShaderWordCount);
    static constexpr SysRecordField templateFlag = sysRenamedField("templateFlag", K::templateFlag);
    static constexpr SysRecordField fields[] = {registerCount, subKernelXTarget, launchFlag, loadShaderWordCount,
                                                templateFlag};
};
using BlitComputeDispatchRecord = SysRecord<BlitComputeDispatchRecordLayout>;

class BlitComputeProgramVariantESLState : public ProgramVariantESLState {
public:
    // Builds the blit compute table's state over `code` (empty name, generic heap), writes the local
    // memory into the load-shader header, finishes the program, writes both dispatch records and the
    // unique-resource mask.
    BlitComputeProgramVariantESLState(Device& device, const TKCDeserializedReply& reply,
                                      const ProgramBindingRemap& remap, BufferView<unsigned char> code);

    // Threadgroup memory bytes: 4 x the stage table's threadgroup words.
    uint32_t localMemorySize = 0;
    // The program's launch flag (binding-table field 32) is set.
    bool interfaceFlag = false;
    // Both records hold the same words.
    BlitComputeDispatchRecord dispatchRecord1;
    BlitComputeDispatchRecord dispatchRecord2;

    // The record's words for the program as finished: R, X target 1, the launch flag, U, the template
    // flag.
    static BlitComputeDispatchRecord dispatchRecordOf(const ESLStateLoadEncoderGen2& encoder, bool interfaceFlag);
};

}  // namespace Tarn
