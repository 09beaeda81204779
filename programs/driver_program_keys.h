// Keys of driver programs: background object, end of tile, BVH builder kernels and the object stages that
// stand in for a missing user object stage. Their digests are empty; they are identified by their streams.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "programs/program_key.h"
#include "programs/tkc_context_state.h"

namespace Tarn {

class BackgroundObjectProgramKey final : public ProgramKey<TKCStreamTokenBackgroundObjectProgram> {
public:
    void serialize(const void*& data, size_t& bytes) const override;
    // True for the all-zero key and for the uber keys.
    bool isPrecompiledToPipelineCache() const override;
    // The draw-buffer state's `_unused` word is ignored.
    bool operator==(const BackgroundObjectProgramKey& other) const;

    _TKCDrawBufferState ds{};
    uint64_t state = 0;  // background-object word

    // The background-object word of the uber keys.
    static constexpr uint64_t kUberState = 1ull << 40;
};

class EndOfTileProgramKey final : public ProgramKey<TKCStreamTokenEndOfTileProgram> {
public:
    // The 80 serialized bytes.
    struct State {
        uint32_t w0 = 0;
        std::array<uint32_t, 16> words{};  // bytes 4-67
        uint32_t w17 = 0;                  // bytes 68-71, not compared
        uint64_t x = 0;                    // bytes 72-79
    };

    void serialize(const void*& data, size_t& bytes) const override;
    // True for the all-zero key and for the four uber keys.
    bool isPrecompiledToPipelineCache() const override;
    // State bytes 68-71 and u[3] are not compared.
    bool operator==(const EndOfTileProgramKey& other) const;

    State state{};
    std::array<uint16_t, 4> u{};  // U1 to U4, not serialized

    static constexpr uint64_t kUberX = 1ull << 57;
};

struct BVHBuilderKernelWord : TKCBitWord<uint32_t, BVHBuilderKernelWord> {
#define TKC_FIELDS(F)             \
    F(kernelIndex, 0, 30)         \
    F(verification, 30, 1)        \
    F(optionalVariant, 31, 1)
    TKC_DECLARE_BIT_FIELDS(uint32_t, TKC_FIELDS)
#undef TKC_FIELDS
};

class BVHBuilderProgramKey final
    : public ProgramKey<TKCStreamTokenBVHBuilderProgram, DriverShaderCompilationMode::PipelineCache> {
public:
    void serialize(const void*& data, size_t& bytes) const override;
    // Kernels built for verification are not in the driver's pipeline cache.
    bool isPrecompiledToPipelineCache() const override { return !word.get(BVHBuilderKernelWord::verification); }
    bool isPrecompiledToBinaryArchive() const override { return false; }
    bool operator==(const BVHBuilderProgramKey& o) const { return word == o.word; }

    BVHBuilderKernelWord word;
};

// A substitute object stage: one state word, of which only the low `SignificantBits` tell variants apart.
template <_TKCStreamToken Token, uint8_t RecordToken, uint32_t SignificantBits>
class ObjectStageDriverProgramKey : public ProgramKey<Token, DriverShaderCompilationMode::PipelineCache> {
public:
    void serialize(const void*& data, size_t& bytes) const override
    {
        this->serializeOneRecord(data, bytes, RecordToken, value);
    }
    bool getSupportIndirectCommandBuffers() const override { return true; }
    bool operator==(const ObjectStageDriverProgramKey& o) const { return ((value ^ o.value) & SignificantBits) == 0; }

    uint32_t value = 0;
};

// Object stage of a mesh pipeline without a user object function. Bit 0 of the value: the mesh stage
// needs threadgroup counts; bit 1: it needs the object grid position.
class PassthroughObjectProgramKey final
    : public ObjectStageDriverProgramKey<TKCStreamTokenPassthroughObjectProgram, TKCRecordTokenPassthroughObjectState, 0x3> {};

// Object stage of a tessellation pipeline; bit 0 of the value is the only state.
class TessellationObjectProgramKey final
    : public ObjectStageDriverProgramKey<TKCStreamTokenTessellationObjectProgram, TKCRecordTokenTessellationObjectState, 0x1> {};

// Appends the type suffix of a stateless pipeline-state library function name: ".", then "v" and the
// component count when there is more than one component, then "f" or "i", then "32" or "16".
void appendStatelessPSOTypeSuffix(std::string& name, bool isFloat, bool is32Bit, unsigned componentCountMinusOne);

}  // namespace Tarn
