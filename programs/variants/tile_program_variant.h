// Variants of tile functions: the one stage of a tile render pipeline, run on the tile memory of a render
// pass. Besides the code and data every variant places, a tile variant keeps its state-load state (of the
// fragment form), its link information, the threads-per-threadgroup limits its dispatches are tested
// against and the debug-instrumentation data of its compile.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "linker/tarn_link_info.h"
#include "platform/kiln/data.h"
#include "programs/state_load/fragment_program_variant_esl_state.h"
#include "programs/variants/program_variant.h"

namespace Tarn {

class IntersectionProgramVariantSet;

class TileProgramVariant : public ProgramVariant {
public:
    // Threads per threadgroup of a tile dispatch: at most 32 x 32.
    static constexpr uint32_t kMaxTileThreads = 1024;
    // The limit a tile dispatch may use for a declared limit: the largest w x h of even w, h <= 32 within
    // it (a declared 0 counts as 1024); 0 below 4.
    static uint32_t usableThreadsPerThreadgroup(uint32_t declared);

    // Whether a tile variant can be made from the reply: it has its link metadata's load table.
    static bool replyFits(const TKCDeserializedReply& reply);
    // The tile stage's driver words for a special binding of `kind` and bind point `value`, from the start
    // of `out`: the shared texture, sampler and 8-byte entry words, fixed words 4-10 and 459-465, kind 43's
    // threadgroup words from 168 and kind 142's 256 words from 203. False when they do not fit.
    static bool offsetForConstantType(std::span<DriverArgumentOffset> out, uint32_t kind, uint32_t value);

    // `keyMaxThreads` is the key's limit, used when the reply's architecture link metadata has no tile
    // table. The link information is named by the link metadata and its internal relocations applied;
    // the compile's debug-instrumentation data goes into the properties (the user tile stage sets it).
    TileProgramVariant(Device& device, const TKCDeserializedReply& reply, const std::string& name,
                       const ProgramBindingRemap& remap, const void* argumentLayouts, const void* profileControl,
                       uint32_t keyMaxThreads);
    ~TileProgramVariant() override;
    // ---- Deep clones of pipelines: a copy of `source` (ProgramVariant's clone copy) whose state-load
    // state starts fresh: the clone rebases the source's onto the copied code (cloneProgramInfo).
    TileProgramVariant(const TileProgramVariant& source, VariantCloneCopy);

    // Completes the state-load program; a second call does nothing.
    void finalize();
    // Grows the variant by a linking pipeline's runtime state (as a fragment variant, without ISP bits).
    void updateWithRuntimeState(const DynamicLoader::RuntimeState& state);

    // The threadgroup limit as found (the architecture tile table's, else the key's) and the largest
    // tile-shaped threadgroup within it.
    uint32_t threadgroup_limit = 0;
    uint32_t max_total_threads_per_threadgroup = 0;
    // The imageblock bytes per sample the pipeline's imageblock queries answer when it has no fragment
    // stage (no reply field gives it yet: 0).
    uint32_t imageblock_sample_length = 0;
    // Field 4 of the architecture tile table (false without it): which usage bit the factory records.
    bool tile_flag = false;
    std::unique_ptr<FragmentProgramVariantESLState> esl;
    DynamicLoader::LinkInfo linkInfo;
    bool internalRelocationsApplied = false;
    // The two binary-linking binding flags (a variant with either is finalised only once linked).
    bool bindsBinaryFunctions[2] = {};
    bool finalized = false;
};

namespace HAL300 {
class TileProgramVariant final : public Tarn::TileProgramVariant {
public:
    using Tarn::TileProgramVariant::TileProgramVariant;
};
}  // namespace HAL300

}  // namespace Tarn
