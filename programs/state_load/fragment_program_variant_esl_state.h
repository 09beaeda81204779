// The state-load state of a fragment-stage variant (user fragment and tile variants): the generic
// state-load program over the nine-slot fragment table, plus the variant's varying table (its VIT buffer
// in slot 8), the pass information for the render targets' formats, the fragment words and flags of the
// reply, the fragment state records of direct and of execute-indirect draws, the execute-indirect
// program and the dirty bits binding the state sets.
//
// Life: construction (with the variant), `finalize` once the variant is complete, `updateWithRuntimeState`
// after each dynamic-library link, `cloneProgramInfo` on a fresh state of a cloned pipeline. Construction
// and finalize run on the compiling thread; the update and the clone run under their callers'
// serialisation (the variant's mutex); no lock is taken here. A cloned state is shared (it returns none of
// the source's heap blocks) but owns its encoders and its own varying table with its own buffer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/system/record_fields.h"
#include "programs/program_varying_table.h"
#include "programs/stage_runtime_update.h"
#include "programs/state_load/driver_ei_offset.h"
#include "programs/state_load/program_variant_esl_state.h"
#include "programs/tkc_context_state.h"

class GantryKilnResource;
class TKCDeserializedReply;

namespace Tarn {

class TKCMetadataTable;
namespace DynamicLoader {
struct RuntimeState;
}

// What a fragment reply says of its inputs: the two iteration lists (the fragment shader information's
// records and the second-iteration record's list), the varying-to-output order map and the vertex
// outputs they are read from (the fragment load table's fields 2 and 3). Missing tables read as empty.
struct FragmentVaryingInputs {
    std::vector<FragmentShaderIteration> first, second;
    std::vector<uint32_t> outputOrder;
    std::vector<VertexShaderOutput> outputs;
    bool hasSecondList = false;  // the reply has the second-iteration record
};
FragmentVaryingInputs readFragmentVaryingInputs(const TKCDeserializedReply& reply);

// The fragment state record of a draw (seven words, the same for direct and execute-indirect draws).
struct FragmentStateRecordLayout {
    static constexpr size_t kSize = 28;
#define TARN_FRAGMENT_STATE_RECORD_FIELDS(F) \
    F(header, 0, 0, 32)                      \
    F(varyingCounts, 4, 0, 32)               \
    F(word2, 8, 0, 32)                       \
    F(registerCount, 12, 0, 12)              \
    F(loadShaderWordCount, 16, 3, 18)        \
    F(word5, 20, 0, 32)                      \
    F(interfaceBits, 24, 0, 4)
    SYS_RECORD_FIELDS(TARN_FRAGMENT_STATE_RECORD_FIELDS)
#undef TARN_FRAGMENT_STATE_RECORD_FIELDS
    static constexpr uint32_t kHeader = 0x1000000;
};
// The words of the record a driver fragment program takes from its state-load program and its reply:
// the header, the register and load-shader word counts (the encoder's second and first counts) and the
// reply's feedback bits, each cut to its field; written into `record` (the record's bytes or a record
// of the same layout).
inline void writeDriverFragmentStateWords(std::span<uint8_t, FragmentStateRecordLayout::kSize> record,
                                          const uint32_t (&registerCounts)[2], uint32_t feedbackBits)
{
    using R = FragmentStateRecordLayout;
    sysRecordSet(record, R::header, R::kHeader);
    sysRecordSet(record, R::registerCount, registerCounts[1] & R::registerCount.maxValue());
    sysRecordSet(record, R::loadShaderWordCount, registerCounts[0] & R::loadShaderWordCount.maxValue());
    sysRecordSet(record, R::interfaceBits, feedbackBits & R::interfaceBits.maxValue());
}

// The varying counts word (word 1 of the record): with both lists, list A's count in the upper and
// list B's in the lower field; with list A alone, its count in the lower field.
struct VaryingCountsLayout {
    static constexpr size_t kSize = 4;
#define TARN_VARYING_COUNTS_FIELDS(F) F(lowerCount, 2, 0, 7) F(upperCount, 3, 0, 7)
    SYS_RECORD_FIELDS(TARN_VARYING_COUNTS_FIELDS)
#undef TARN_VARYING_COUNTS_FIELDS
};

// The bits a fragment state sets in its dirty word (`emissionFlags`): the argument groups it loads and
// the fragment state itself.
struct FragmentDirtyWordLayout {
    static constexpr size_t kSize = 8;
#define TARN_FRAGMENT_DIRTY_WORD_FIELDS(F) \
    F(fragmentArguments, 4, 7, 1)          \
    F(fragmentExecuteIndirectA, 5, 0, 1)   \
    F(fragmentSpecial, 5, 1, 1)            \
    F(fragmentExecuteIndirectB, 5, 2, 1)   \
    F(fragmentState, 5, 3, 1)
    SYS_RECORD_FIELDS(TARN_FRAGMENT_DIRTY_WORD_FIELDS)
#undef TARN_FRAGMENT_DIRTY_WORD_FIELDS
};

class FragmentProgramVariantESLState final : public ProgramVariantESLState {
public:
    static constexpr uint32_t kVaryingBufferSlot = 8;
    static constexpr uint64_t kFixedWord = 0x700;

    using Record = std::array<uint32_t, 7>;

    // The user form: builds the generic part (fragment type) and everything above from the reply.
    // `drawBuffers` is the key's draw-buffer state (all zero for tile shaders); with
    // `supportIndirectCommandBuffers` the varying buffer goes to the indirect-command-buffer code heap and
    // the execute-indirect program is built.
    FragmentProgramVariantESLState(Device& device, const TKCDeserializedReply& reply, const std::string& name,
                                   const ProgramBindingRemap& remap, const _TKCDrawBufferState& drawBuffers,
                                   BufferView<unsigned char> code, IndirectArgumentLayouts layouts,
                                   bool supportIndirectCommandBuffers, const USCProfileControlGen1* profile);
    // A fresh state for `cloneProgramInfo`.
    FragmentProgramVariantESLState();
    ~FragmentProgramVariantESLState() override;

    // Completes the programs once the variant is complete: budget words, constant calculation, the
    // execute-indirect program again, the main program finished, the direct record, the fixed word, the
    // masks merged with `remap`'s flags and the dirty bits.
    void finalize(const ProgramBindingRemap& remap);
    // Raises the register maximum, the spill and interface sizes to the linked code's and writes the
    // budget words of both programs again.
    void updateWithRuntimeState(const DynamicLoader::RuntimeState& runtime);
    // Makes this fresh state a shared copy of `source` whose code lies at `code` (resource slots 2 to 5
    // from `resources`), with its own encoders and varying table. The byte total is the source's
    // (`extraBytes` is not added: the project's choice).
    void cloneProgramInfo(const FragmentProgramVariantESLState& source, BufferView<unsigned char>& code,
                          const GantryKilnResource* const* resources, unsigned extraBytes);

    // The pass routines the state asks (the render encoder asks them too at draw time).
    static bool tarnsGetShaderPassInfo(unsigned width, const _TKCDrawBufferState& state, uint64_t checkChannels,
                                       uint64_t passChannels, unsigned& passMask, bool& partial);
    static unsigned getShaderPassInfoExplicitLIB(unsigned width, const TKCMetadataTable& explicitLib,
                                                 const TKCMetadataTable& fragmentInfo, bool& partial);
    // The driver execute-indirect offsets of one special binding of a fragment shader (`sampleCountPOT`
    // of the draw-buffer state sizes kind 75).
    static DriverEIOffsetWords executeIndirectOffsetForConstantType(uint8_t kind, int32_t value, uint32_t sampleCountPOT);
    // The varying counts word of list sizes nA and nB.
    static uint32_t varyingCountsWord(uint32_t entriesA, uint32_t entriesB);

    bool hasExecuteIndirectProgram() const { return executeIndirect.encoder && executeIndirect.programAllocation; }

    std::unique_ptr<ProgramVaryingTable> varyingTable;
    bool hasSecondList = false;
    uint32_t passInformation = 0;
    uint32_t gatherCount = 0;
    uint32_t fragmentWord1 = 0;
    uint32_t fragmentWord2 = 0;
    uint32_t interfaceByte = 0;
    bool fragmentFlagA = false;
    bool fragmentFlagB = false;
    uint32_t fragmentWord3 = 0;
    uint32_t fragmentWord4 = 0;
    Record directRecord{};
    Record executeIndirectRecord{};
    uint64_t fixedWord = 0;
    // Whether the reply has uniform-ABI entries (the dirty word's state bit at construction).
    bool hasUniformEntries = false;
    // The pass flag of the pass routines (false when the pass information was not computed).
    bool passFlag = false;

private:
    LoadShaderFigures figures() const;
    void writeBudgetWords();
    void setDirtyBits(bool finalized);
    Record recordOf(const ESLStateLoadEncoderGen2& encoder) const;
};

}  // namespace Tarn
