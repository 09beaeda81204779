// Keys of driver programs: background object, end of tile, BVH builder kernels and the object stages that
// stand in for a missing user object stage. Their digests are empty; they are identified by their streams.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "programs/program_key.h"
#include "programs/tkc_context_state.h"

namespace Tarn {

// The variants the device makes from the tile-program keys below.
namespace HAL300 {
class BackgroundObjectProgramVariant;
class EndOfTileProgramVariant;
class SWEndOfTileProgramVariant;
}  // namespace HAL300

class BackgroundObjectProgramKey final : public ProgramKey<TKCStreamTokenBackgroundObjectProgram> {
public:
    void serialize(const void*& data, size_t& bytes) const override;
    // True for the all-zero key and for the uber keys.
    bool isPrecompiledToPipelineCache() const override;
    // The draw-buffer state's `_unused` word is ignored.
    bool operator==(const BackgroundObjectProgramKey& other) const;

    // Uber keys: the known-spilling bit set in the draw-buffer state word, only the colour sample count
    // and the slab switch beside it, the uber background-object word, nothing else.
    bool isUberKey() const;
    // The four uber keys compiled ahead, colour sample counts 0 to 3 (built once per process).
    static const std::array<BackgroundObjectProgramKey, 4>& enumerateUberKeys();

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

    // One of the four uber keys: first word 0, 1, bit 25 or bit 25 | 1, X = kUberX, all else zero.
    bool isUberKey() const;
    // The uber key standing in for this key: the first 17 words folded into bits 0 and 25 of W0.
    EndOfTileProgramKey uberKey() const;
    // The four uber keys in the order W0 = 0, 1, bit 25, bit 25 | 1 (built once per process).
    static const std::array<EndOfTileProgramKey, 4>& enumerateUberKeys();

    State state{};
    std::array<uint16_t, 4> u{};  // U1 to U4, not serialized

    static constexpr uint64_t kUberX = 1ull << 57;
    // X bits a key with either set never takes an uber variant in its place.
    static constexpr uint64_t kNoUberX = (1ull << 55) | (1ull << 56);
    static constexpr uint64_t kWorkaroundX = 1ull << 58;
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

// A driver key of one state word, serialized as one record; only the `SignificantBits` of the word tell
// variants apart.
template <_TKCStreamToken Token, DriverShaderCompilationMode Mode, uint8_t RecordToken,
          uint32_t SignificantBits = 0xFFFFFFFFu>
class SingleWordProgramKey : public ProgramKey<Token, Mode> {
public:
    void serialize(const void*& data, size_t& bytes) const override
    {
        this->serializeOneRecord(data, bytes, RecordToken, value);
    }
    bool operator==(const SingleWordProgramKey& o) const { return ((value ^ o.value) & SignificantBits) == 0; }

    uint32_t value = 0;
};

// A substitute object stage.
template <_TKCStreamToken Token, uint8_t RecordToken, uint32_t SignificantBits>
class ObjectStageDriverProgramKey
    : public SingleWordProgramKey<Token, DriverShaderCompilationMode::PipelineCache, RecordToken, SignificantBits> {
public:
    bool getSupportIndirectCommandBuffers() const override { return true; }
};

// Object stage of a mesh pipeline without a user object function. Bit 0 of the value: the mesh stage
// needs threadgroup counts; bit 1: it needs the object grid position.
class PassthroughObjectProgramKey final
    : public ObjectStageDriverProgramKey<TKCStreamTokenPassthroughObjectProgram, TKCRecordTokenPassthroughObjectState, 0x3> {};

// Object stage of a tessellation pipeline; bit 0 of the value is the only state.
class TessellationObjectProgramKey final
    : public ObjectStageDriverProgramKey<TKCStreamTokenTessellationObjectProgram, TKCRecordTokenTessellationObjectState, 0x1> {};

// ---- Keys of the blit encoder's driver programs

// Render-blit fragment program: the destination's draw-buffer block, the blit word and the device word.
// The device word is neither serialized nor compared; nor is the block's `_unused` word.
class BlitFragmentProgramKey final : public ProgramKey<TKCStreamTokenBlitFragmentProgram> {
public:
    void serialize(const void*& data, size_t& bytes) const override;
    bool operator==(const BlitFragmentProgramKey& o) const;

    _TKCDrawBufferState block{};
    uint32_t blit = 0;
    uint32_t device = 0;
};

// Vertex program of TA blits.
class BlitVertexProgramKey final
    : public SingleWordProgramKey<TKCStreamTokenBlitVertexProgram, DriverShaderCompilationMode::Default,
                                  TKCRecordTokenBlitVertexState> {};

// Compute blit: the destination's draw-buffer block and the operation word. The block's enabled-buffer
// bits (0 to 7 of its state word) flag which encoded words are meaningful: only those, the state word and
// the operation word tell programs apart.
class BlitComputeProgramKey final : public ProgramKey<TKCStreamTokenBlitComputeProgram> {
public:
    void serialize(const void*& data, size_t& bytes) const override;
    bool operator==(const BlitComputeProgramKey& o) const;

    _TKCDrawBufferState block{};
    uint32_t operation = 0;
};

class BlitSparseProgramKey final
    : public SingleWordProgramKey<TKCStreamTokenBlitSparseProgram, DriverShaderCompilationMode::PipelineCache,
                                  TKCRecordTokenBlitSparseState> {};

// Fast clear: bits 0-2 the pass, 3-10 the texel size in bytes, bit 11 a flag.
class BlitFastClearProgramKey final
    : public SingleWordProgramKey<TKCStreamTokenBlitFastClearProgram, DriverShaderCompilationMode::PipelineCache,
                                  TKCRecordTokenFastClearState> {
public:
    static constexpr uint32_t kClearToBlack = 1u << 2;
    uint32_t texelSize() const { return (value >> 3) & 0xFF; }
};

// Kernel-path blits: the operation 0 to 6.
class UberBlitProgramKey final
    : public SingleWordProgramKey<TKCStreamTokenUberBlitProgram, DriverShaderCompilationMode::Default,
                                  TKCRecordTokenUberBlitState> {
public:
    bool isPrecompiledToPipelineCache() const override { return true; }
};

// Tensor copies: the pipeline slot (0 for the copies).
class TensorBlitProgramKey final
    : public SingleWordProgramKey<TKCStreamTokenTensorBlitProgram, DriverShaderCompilationMode::Default,
                                  TKCRecordTokenTensorBlitState> {};

// ---- Keys of other encoders' driver programs

// Render encoders' fast clears drawn as a primitive.
class BlitVertexFastClearProgramKey final
    : public SingleWordProgramKey<TKCStreamTokenBlitVertexFastClearProgram, DriverShaderCompilationMode::PipelineCache,
                                  TKCRecordTokenFastClearState> {};

// Full-tile primitive of tile dispatches: bit 0 two regions, bit 1 indirect region table, bit 2 an array
// index; only bits 0 to 2 tell programs apart.
class TileDispatchVertexProgramKey final
    : public ProgramKey<TKCStreamTokenTileDispatchVertexProgram, DriverShaderCompilationMode::PipelineCache> {
public:
    void serialize(const void*& data, size_t& bytes) const override;
    bool operator==(const TileDispatchVertexProgramKey& o) const { return ((flags ^ o.flags) & 0x7) == 0; }

    uint32_t flags = 0;
};

// Predicate of GPU-side control flow in compute passes: the comparison 0 to 5 in bits 0 to 4.
class ComputeControlFlowPredicateProgramKey final : public ProgramKey<TKCStreamTokenControlFlowPredicateProgram> {
public:
    void serialize(const void*& data, size_t& bytes) const override;
    bool operator==(const ComputeControlFlowPredicateProgramKey& o) const
    {
        return ((compareOp ^ o.compareOp) & 0x1F) == 0;
    }

    uint32_t compareOp = 0;
};

// A stateless pipeline-state library: six words, w1 reserved. Keys order by (w0, w2, w3, w4, w5), unsigned.
class StatelessPSODynamicLibraryKey final : public ProgramKey<TKCStreamTokenStatelessPSODynamicLibrary> {
public:
    void serialize(const void*& data, size_t& bytes) const override;
    bool operator<(const StatelessPSODynamicLibraryKey& o) const;
    bool operator==(const StatelessPSODynamicLibraryKey& o) const { return !(*this < o) && !(o < *this); }

    std::array<uint32_t, 6> w{};
};

// Stateless driver shaders compiled at the device's set-up and the progress-marker kernel: no state, always
// in the driver pipeline cache, never in binary archives.
using ClearVisibilityVertexProgramKey =
    ProgramKey<TKCStreamTokenClearVisibilityVertexProgram, DriverShaderCompilationMode::PipelineCache>;
using TGOptimizationComputeProgramKey =
    ProgramKey<TKCStreamTokenTGOptimizationComputeProgram, DriverShaderCompilationMode::PipelineCache>;
using VRRPatchVertexProgramKey =
    ProgramKey<TKCStreamTokenVRRPatchVertexProgram, DriverShaderCompilationMode::PipelineCache>;
using ProgressMarkerComputeProgramKey =
    ProgramKey<TKCStreamTokenProgressMarkerComputeProgram, DriverShaderCompilationMode::PipelineCache>;
// The device state loader's two programs (the depth-store stall workaround's draw).
using PassthroughVertexProgramKey =
    ProgramKey<TKCStreamTokenPassthroughVertexProgram, DriverShaderCompilationMode::PipelineCache>;
using DummyFeedbackFragmentProgramKey =
    ProgramKey<TKCStreamTokenDummyFeedbackFragmentProgram, DriverShaderCompilationMode::PipelineCache>;

// Indirect command buffer execution in compute passes: the range program (an indirect range in GPU
// memory into a dispatch size) and the patch program (chains the range's commands). No state beyond
// the token: the stream is the head word and the terminator; precompiled in the driver pipeline cache.
using ComputeRangeExecutionProgramKey =
    ProgramKey<TKCStreamTokenComputeRangeExecutionProgram, DriverShaderCompilationMode::PipelineCache>;
using ComputePatchExecutionProgramKey =
    ProgramKey<TKCStreamTokenComputePatchExecutionProgram, DriverShaderCompilationMode::PipelineCache>;

// ---- Indirect command buffers in render passes: the VDM patch-up program (prepares a range's commands
// for the pass's stream to call) and the range-execution program (reads an indirect range into the
// patch-up draw's vertex count). Stateless: the stream is the head word and the terminator (0x114 or
// 0x115, then 0x60); precompiled in the driver pipeline cache, in no binary archive.
using RenderPatchUpExecutionProgramKey =
    ProgramKey<TKCStreamTokenRenderPatchUpExecutionProgram, DriverShaderCompilationMode::PipelineCache>;
using RenderRangeExecutionProgramKey =
    ProgramKey<TKCStreamTokenRenderRangeExecutionProgram, DriverShaderCompilationMode::PipelineCache>;
// ---- end of indirect command buffers in render passes

// Appends the type suffix of a stateless pipeline-state library function name: ".", then "v" and the
// component count when there is more than one component, then "f" or "i", then "32" or "16".
void appendStatelessPSOTypeSuffix(std::string& name, bool isFloat, bool is32Bit, unsigned componentCountMinusOne);

}  // namespace Tarn
