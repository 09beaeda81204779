// What the compute and object variants share around their state-load programs: the load-shader
// configuration word of a stage that reserves threadgroup memory, the two launch counts a state-load
// encoder carries and the rewrite of its load-shader words, the stage's threadgroup figures, the buffer
// stage unions of its state-load state, and the words of the stages' tables of
// argument-table words and driver execute-indirect offsets.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "isa/esl_state_load_encoder.h"
#include "linker/tarn_link_info.h"
#include "platform/system/record_fields.h"
#include "programs/state_load/driver_ei_offset.h"
#include "programs/variants/program_binding_remap.h"
#include "programs/variants/segmented_argument_gatherer.h"

class TKCDeserializedReply;

namespace Tarn {

struct LoadShaderFigures;
class Device;
class ProgramVariant;
class ProgramVariantESLState;
class TKCMetadataTable;

// ---- Load-shader words

// The configuration word as the header holds it (for checks).
uint64_t loadShaderConfigurationWord(const ESLStateLoadEncoderGen2::LoadShader& header);

// The two launch counts of a state-load program: U the load-shader word count, R the register count.
struct LoadShaderLaunchCounts {
    uint32_t u = 0;
    uint32_t r = 0;
    friend bool operator==(const LoadShaderLaunchCounts&, const LoadShaderLaunchCounts&) = default;
};
// U = ceil(loadShaderWordB / 4); R = ceil(backendField37 / 4) + 1, rounded down to even.
LoadShaderLaunchCounts launchCounts(uint32_t loadShaderWordB, uint32_t backendField37);
// The encoder keeps them in its two count words, U first.
LoadShaderLaunchCounts launchCountsOf(const ESLStateLoadEncoderGen2& encoder);

// The four launch words of a state-load program (a stage's main program and its execute-indirect
// program alike): R (the register count) in word 0, U (the load-shader word count) from bit 3 of word 1,
// word 2 clear, the stage table's flag 10 in bit 16 of word 3.
struct LoadShaderLaunchWordsLayout {
    static constexpr size_t kSize = 16;
#define TARN_LOAD_SHADER_LAUNCH_WORDS_FIELDS(F) \
    F(registerCount, 0, 0, 12)                  \
    F(loadShaderWordCount, 4, 3, 18)            \
    F(stageFlag10, 14, 0, 1)
    SYS_RECORD_FIELDS(TARN_LOAD_SHADER_LAUNCH_WORDS_FIELDS)
#undef TARN_LOAD_SHADER_LAUNCH_WORDS_FIELDS
};
// The words from the counts (each cut to its field) and the flag.
std::array<uint32_t, 4> loadShaderLaunchWords(LoadShaderLaunchCounts counts, bool stageFlag10);
// Writes the counts and the register word from the figures, and encodes the header again over its place
// when the program is finished.
void writeLoadShaderWords(ESLStateLoadEncoderGen2& encoder, const LoadShaderFigures& figures,
                          LoadShaderLaunchCounts counts);

// ---- Threadgroup figures of the compute and object stages

struct StageThreadgroupFigures {
    uint32_t stageMemoryBytes = 0;              // 4 x stage table field 2
    uint32_t reservedThreadgroupWords = 0;      // stage table field 2 rounded up to a multiple of 4
    uint32_t staticThreadgroupMemoryLength = 0; // binding table field 28 rounded up to a multiple of 16
    uint32_t declaredMaxTotalThreadsPerThreadgroup = 0;  // the load stage table's limit as read
    uint32_t maxTotalThreadsPerThreadgroup = 0;          // the declared limit, 1024 when none
};
inline constexpr uint32_t kDefaultMaxTotalThreadsPerThreadgroup = 1024;
// Figures past 32 bits keep the largest value of their rounding instead of wrapping to a small one.
StageThreadgroupFigures readStageThreadgroupFigures(const TKCMetadataTable& bindingTable,
                                                    const TKCMetadataTable& stageTable,
                                                    uint32_t declaredMaxTotalThreadsPerThreadgroup);

// The stage table of a reply's backend metadata.
TKCMetadataTable backendStageTable(const TKCDeserializedReply& reply);
// A table of the root of a reply's link metadata.
TKCMetadataTable linkRootTable(const TKCDeserializedReply& reply, unsigned field);

// ---- The stage's state-load state

// The stage unions of a compute or object state: `stageBufferMask` = buffer | buffer-dependency |
// special-buffer | execute-indirect masks 0 and 3, `stageTextureMask` = texture | texture-dependency |
// special-texture | execute-indirect masks 1 and 4.
void writeStageMasks(ProgramVariantESLState& state);
// Moves argument-mask bits between the groups by a remap's four merge flags (texture, sampler and buffer
// masks of the direct group into the first execute-indirect group; the special group into the second),
// then recomputes the two combined masks (writeStageMasks). Used by the vertex and fragment states.
void mergeArgumentMasks(ProgramVariantESLState& state, const std::array<bool, 4>& mergeFlags);
// After the load-shader figures changed (finalize, runtime update): a placed execute-indirect program of
// the state takes the figures and the counts, its header is encoded again and it is copied to its block
// again. Does nothing without a placed program.
void refreshExecuteIndirectProgram(ProgramVariantESLState& state, const LoadShaderFigures& figures,
                                   LoadShaderLaunchCounts counts);
// After a linking pipeline raised the variant's figures (the stages' runtime update): the state takes
// them as its load-shader sizes, its main program's load-shader words are written again (the header
// re-encoded when placed) and a placed execute-indirect program is refreshed the same way.
void applyLoadShaderFigures(ProgramVariantESLState& state, const LoadShaderFigures& figures,
                            LoadShaderLaunchCounts counts);
// Hands the state's constant-calculation program (when it recorded one) to its main encoder.
void writeConstantCalculationInfo(ProgramVariantESLState& state);

// ---- Driver execute-indirect offsets

// The entry (DriverEIOffsetLayout) of `sourceClass` (0-3) and `offset` (low 30 bits kept).
DriverEIOffset driverEIOffset(uint32_t sourceClass, uint32_t offset);

// Whether a compute or object variant can be made from the reply: every kind-43 binding names a
// threadgroup-memory argument the variant can list (0 to 34) and, with indirect command buffers, the
// stage's driver execute-indirect offsets (`table`) of its special bindings lie inside their list.
bool stageReplyFits(const TKCDeserializedReply& reply, bool supportIndirectCommandBuffers,
                    const DriverEIOffsetTable& table);

// The execute-indirect program of a compute, object, mesh or vertex variant (the compute and object stages
// use the 20-byte header, the mesh and vertex stages the 28-byte one), built into `state` when the device
// has heaps and the stage's driver execute-indirect offsets (`table`) fit their list. True when it was
// placed; otherwise the factory fails the pipeline.
bool setupStageExecuteIndirect(ProgramVariantESLState& state, Device& device, const TKCDeserializedReply& reply,
                               const void* argumentLayouts, const void* profileControl, const DriverEIOffsetTable& table,
                               LoadShaderEmitType headerForm = LoadShaderEmitShort);
// Link preparation of a compute or object variant: the module's link information under its load-table
// name, and its internal relocations applied to the placed sections (data relocations against the
// state's constant data). True when every relocation was applied.
bool prepareStageLink(const ProgramVariant& variant, const ProgramVariantESLState& state,
                      const TKCDeserializedReply& reply, Device& device, DynamicLoader::LinkInfo& linkInfo);

// Kinds whose value names a binding (texture, sampler or buffer slot): a negative value is an
// argument-buffer field, for which they give no word.
bool isBindingTypedKind(uint32_t kind);
// A value whose top twelve bits are 0x004 names a constant sampler (class 4).
inline bool isConstantSamplerClass(uint32_t value) { return (value & 0xFFF00000u) == 0x00400000u; }

// The words one kind table gives for one special binding (at most four), copied to their place when
// they fit.
class TableWords {
public:
    void put(uint32_t word)
    {
        if (_count < _words.size()) _words[_count++] = word;
    }
    std::span<const uint32_t> words() const { return std::span<const uint32_t>(_words.data(), _count); }
    // False, with nothing written, when they do not fit `out`.
    bool copyTo(std::span<DriverArgumentOffset> out) const;
    // As a stage table's driver execute-indirect words.
    DriverEIOffsetWords executeIndirectWords() const;

private:
    std::array<uint32_t, 4> _words{};
    size_t _count = 0;
};

// The words both stages give the binding-typed kinds and kinds 109 and 110 (b = value & 0xFFFFF): texture
// record b's words (32 per record), sampler record b's words (8 per record), and the 8-byte entries of
// `value`; in the driver-argument form (a section and an offset) and in the driver execute-indirect form
// (class-0 offsets). False when `kind` is none of them.
bool writeSharedArgumentWords(TableWords& out, uint32_t kind, uint32_t value, bool executeIndirect);

// Writes the run `table` gives `kind` from the start of `out`: nothing when the table has no run for
// `kind`, false when the run does not fit `out` (nothing written), true when written.
std::optional<bool> writeDriverWordRun(std::span<const DriverWordRun> table, std::span<DriverArgumentOffset> out,
                                       uint32_t kind);

}  // namespace Tarn
