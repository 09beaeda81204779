// The driver programs that draw the primitives of draw-based blits and fast clears: the blit vertex and
// blit fragment programs, made per key by the device's findOrCreateBlitProgramVariant, and the fast-clear
// vertex program of the render passes' fast clears. Each is a driver-table variant over its own argument
// table; beside its state-load state it keeps the words its encoder emits (vertex or fragment shader
// words, output-select and varying-words words, the fragment's varying tables and pass-control word)
// and its spill figures.
//
// A variant is built on the thread that delivers its compile reply and is immutable afterwards; the
// encoders only read it. It owns its state-load state and its heap blocks (the varying-words block, the
// varying-table buffer), which its destructor returns synchronously on their heaps' queues.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "platform/dockyard/control_stream_records.h"
#include "programs/driver_program_keys.h"
#include "programs/state_load/blit_fragment_esl_state.h"
#include "programs/state_load/fragment_program_variant_esl_state.h"
#include "programs/state_load/program_variant_esl_state.h"
#include "programs/state_load/shader_pass_info.h"
#include "programs/variants/driver_table_gather.h"
#include "programs/variants/program_variant.h"
#include "programs/variants/vs_state_words.h"
#include "render/spill_params_vertex.h"

namespace Tarn {

struct BlitGatherDescription;

// ---- Argument tables: where each binding and driver argument of a reply gathers its words from.
// Section 0 is the member's argument table; sections 1-3 its buffer, texture and sampler words. A value
// the table has no word for is std::nullopt, and the reply is refused.

// The blit fragment table: textures 0-3 (4-7 for type byte 6), sampler 8, buffers 9 and 13-15, driver
// words 0-12.
struct BlitFragmentArgumentTable {
    static constexpr uint32_t kGlobalBindingCount = 18;
    static std::optional<std::array<DriverArgumentOffset, 4>> textureEntries(const DriverTableBinding& binding);
    static std::optional<DriverArgumentOffset> samplerEntry(const DriverTableBinding& binding);
    static std::optional<DriverArgumentOffset> bufferEntry(const DriverTableBinding& binding);
    static std::optional<std::array<DriverArgumentOffset, 4>> driverSlotOffsets(uint32_t bit);
    static std::optional<std::array<DriverArgumentOffset, 4>> driverMaskOffsets(uint32_t bit);
    static std::optional<DriverArgumentOffset> extraOffset(uint32_t bit);
    static DriverTableEntries driverArgumentEntries(const DriverArgumentRecord& record);
};

// The blit vertex table: textures 0-3, sampler 4, buffers 7 and 8 (argument indices 49 and 53 only),
// driver words 0-10.
struct BlitVertexArgumentTable {
    static constexpr uint32_t kGlobalBindingCount = 0x3ffffffe;
    static std::optional<std::array<DriverArgumentOffset, 4>> textureEntries(const DriverTableBinding& binding);
    static std::optional<DriverArgumentOffset> samplerEntry(const DriverTableBinding& binding);
    static std::optional<DriverArgumentOffset> bufferEntry(const DriverTableBinding& binding);
    static std::optional<std::array<DriverArgumentOffset, 4>> driverSlotOffsets(uint32_t bit);
    static std::optional<std::array<DriverArgumentOffset, 4>> driverMaskOffsets(uint32_t bit);
    static std::optional<DriverArgumentOffset> extraOffset(uint32_t bit);
    static DriverTableEntries driverArgumentEntries(const DriverArgumentRecord& record);
};

// The fast-clear vertex table: buffers by argument index and the pair of buffer words of kind 22; no
// texture, sampler or driver-slot words.
struct BlitFastClearVertexArgumentTable {
    static constexpr uint32_t kGlobalBindingCount = 0;
    static std::optional<std::array<DriverArgumentOffset, 4>> textureEntries(const DriverTableBinding& binding);
    static std::optional<DriverArgumentOffset> samplerEntry(const DriverTableBinding& binding);
    static std::optional<DriverArgumentOffset> bufferEntry(const DriverTableBinding& binding);
    static std::optional<std::array<DriverArgumentOffset, 4>> driverSlotOffsets(uint32_t bit);
    static std::optional<std::array<DriverArgumentOffset, 4>> driverMaskOffsets(uint32_t bit);
    static std::optional<DriverArgumentOffset> extraOffset(uint32_t bit);
    static DriverTableEntries driverArgumentEntries(const DriverArgumentRecord& record);
};

// ---- Words of the blit fragment program

// The seven fragment shader words: the fragment state record with the varying-table buffer's address in
// words 1 and 2 (bits 32-47 beside the two tables' entry counts, bits 2-31). Bits 22-31 of word 4 and
// word 5 take the state-load program's address when the encoder emits them.
struct BlitFragmentShaderWordsLayout {
    using R = FragmentStateRecordLayout;
    using C = VaryingCountsLayout;
    static constexpr size_t kSize = R::kSize;
    static constexpr SysRecordField header = sysRenamedField("header", R::header);
    static constexpr SysRecordField varyingTableAddressHigh{"varyingTableAddressHigh", 4, 0, 16};
    static constexpr SysRecordField lowerCount = sysRenamedField("lowerCount", C::lowerCount, 4);
    static constexpr SysRecordField upperCount = sysRenamedField("upperCount", C::upperCount, 4);
    static constexpr SysRecordField varyingTableAddressLow{"varyingTableAddressLow", 8, 2, 30};
    static constexpr SysRecordField registerCount = sysRenamedField("registerCount", R::registerCount);
    static constexpr SysRecordField loadShaderWordCount = sysRenamedField("loadShaderWordCount", R::loadShaderWordCount);
    static constexpr SysRecordField programAddressLow = sysRenamedField("programAddressLow", R::word5);
    static constexpr SysRecordField interfaceBits = sysRenamedField("interfaceBits", R::interfaceBits);
    static constexpr SysRecordField fields[] = {header,        varyingTableAddressHigh, lowerCount,
                                                upperCount,    varyingTableAddressLow,  registerCount,
                                                loadShaderWordCount, programAddressLow, interfaceBits};
};

// The pass-control word: the fragment common-control word's pass type and triangle-merge switch in the
// low half, the 17-bit pass mask in the high half.
struct BlitPassControlWordLayout {
    using F = DockyardPPPStateFrgCommonCtlLayout;
    static constexpr size_t kSize = 8;
    static constexpr SysRecordField TriMergeDisable = sysRenamedField("TriMergeDisable", F::TriMergeDisable);
    static constexpr SysRecordField Passtype = sysRenamedField("Passtype", F::Passtype);
    static constexpr SysRecordField passMask{"passMask", 4, 0, 17};
    static constexpr SysRecordField fields[] = {TriMergeDisable, Passtype, passMask};
};

// The pass-control word of pass mask `passMask` (cut to 17 bits) and pass type `passType`: the
// triangle-merge switch is set for pass type 2, and for pass type 3 when the draw buffers are
// multisampled.
uint64_t blitPassControlWord(uint32_t passMask, PassType passType, const _TKCDrawBufferState& drawBuffers);

// Fragment programs of draw-based blits.
class BlitFragmentProgramVariant : public ProgramVariant {
public:
    static constexpr uint64_t kFixedControlWord = 0x40000010000;
    // The resource slot of the varying-table buffer, which only this state fills.
    static constexpr uint32_t kVaryingTableSlot = 8;

    BlitFragmentProgramVariant(Device& device, const TKCDeserializedReply& reply, const ProgramBindingRemap& remap,
                               const BlitFragmentProgramKey& key);
    ~BlitFragmentProgramVariant() override;

    // `driverTable.insideTables` is false, besides the gather's own reasons, when an iteration list has
    // more entries than a varying table holds (no table is written). Creators refuse such replies.
    //
    // Holds the varying-table buffer (`varyingBuffer`, in resource slot 8).
    std::unique_ptr<BlitFragmentProgramVariantESLState> esl;
    std::array<uint32_t, 7> fragmentShaderWords{};
    uint64_t varyingTableAddress = 0;  // 0 without a buffer
    SpillParamsFragment spillParams{};
    uint64_t passControlWord = 0;
    uint64_t fixedControlWord = 0;
    // How the blit state loader assembles the variant's argument block; set by the device's creation
    // block (null: the variant takes no block).
    std::shared_ptr<const BlitGatherDescription> gatherDescription;
};

// One vertex output of a blit vertex or passthrough reply.
struct VertexOutputRecord {
    bool present = false;
    uint32_t first = 0;
    uint32_t second = 0;
    int32_t kind = 0;
    std::string name;  // left empty
};
// The outputs of a stage table's output vector, in order (absent fields 0).
std::vector<VertexOutputRecord> readVertexOutputRecords(const TKCMetadataTable& stage);

// What the blit vertex, fast-clear vertex and tile-dispatch vertex programs share: the vertex shader
// words, the spill figures, the output-select word and the 20-byte varying-words block in the
// indirect-command-buffer code heap with the word that points at it. The members build them in their
// own orders.
class DriverVertexProgramVariant : public ProgramVariant {
public:
    static constexpr uint64_t kVaryingWordsBytes = kVsStateRecordBytes;

    ~DriverVertexProgramVariant() override;

    VsStateConfigGen3 vertexState;
    std::unique_ptr<ProgramVariantESLState> esl;
    std::array<uint32_t, 7> vertexShaderWords{};
    SpillParamsVertex spillParams{};
    uint64_t outputSelectWord = 0;
    uint64_t varyingWordsAddress = 0;
    const GantryKilnResource* varyingWordsResource = nullptr;
    Heap<true>::Allocation varyingWords;

protected:
    DriverVertexProgramVariant(Device& device, const TKCDeserializedReply& reply, const ProgramBindingRemap& remap,
                               const VsStateConfigGen3& config);
    // The selector byte of the blit programs' vertex shader words; the tile-dispatch program's is 0.
    static constexpr uint32_t kBlitVertexWordsSelector = 0x20;
    // The seven vertex shader words from the finished state-load program, with `selector`.
    void writeVertexShaderWords(uint32_t selector);
    // The spill figures from the variant's spill, thread-invariant and interface bytes.
    void computeSpillParams();
    // Places the varying-words block with the two varying words of `counts` (resource slot 1 of the
    // state takes its resource) and computes the word that points at it.
    void placeVaryingWords(const VsStateCounts& counts);
};

// Vertex programs of draw-based blits.
class BlitVertexProgramVariant : public DriverVertexProgramVariant {
public:
    BlitVertexProgramVariant(Device& device, const TKCDeserializedReply& reply, const ProgramBindingRemap& remap,
                             const VsStateConfigGen3& config, const BlitVertexProgramKey& key);
    ~BlitVertexProgramVariant() override;

    std::vector<VertexOutputRecord> outputRecords;
};

// The vertex program of fast clears drawn as a primitive.
class BlitVertexFastClearProgramVariant : public DriverVertexProgramVariant {
public:
    BlitVertexFastClearProgramVariant(Device& device, const TKCDeserializedReply& reply,
                                      const ProgramBindingRemap& remap, const VsStateConfigGen3& config);
};

namespace HAL300 {
class BlitFragmentProgramVariant final : public Tarn::BlitFragmentProgramVariant {
public:
    using Tarn::BlitFragmentProgramVariant::BlitFragmentProgramVariant;
};
class BlitVertexProgramVariant final : public Tarn::BlitVertexProgramVariant {
public:
    using Tarn::BlitVertexProgramVariant::BlitVertexProgramVariant;
};
class BlitVertexFastClearProgramVariant final : public Tarn::BlitVertexFastClearProgramVariant {
public:
    using Tarn::BlitVertexFastClearProgramVariant::BlitVertexFastClearProgramVariant;
};
}  // namespace HAL300

}  // namespace Tarn
