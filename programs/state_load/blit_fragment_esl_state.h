// The state-load state of a driver blit fragment program: the common state plus the program's own
// varying buffer, which goes back to its heap before the common state is torn down.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "programs/program_varying_table.h"
#include "programs/state_load/program_variant_esl_state.h"

namespace Tarn {

class BlitFragmentProgramVariantESLState : public ProgramVariantESLState {
public:
    using ProgramVariantESLState::ProgramVariantESLState;

    struct VaryingTableSize {
        uint64_t tableBytes = 0;  // (n + 1) * 4, 0 without entries
        uint32_t entries = 0;
    };
    // Fills `table` (header 1, no entries) from a blit program's inputs: each kind-1 input reads slot
    // selector + 1 into its location; other kinds take no entry. Nothing when the inputs need more
    // entries than the table holds.
    static std::optional<VaryingTableSize> updateVaryingTable(VaryingTableBits& table,
                                                              const std::vector<FragmentShaderIteration>& iterations);

    // Allocated by the blit fragment variant; returned before the common state goes (members go first).
    HeapBlock varyingBuffer;
};

}  // namespace Tarn
