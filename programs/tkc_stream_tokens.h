// Token values of the compiler's key stream: the stream token that names the kind of program a key
// identifies, and the record tokens of the records a key writes.
#pragma once

#include <cstdint>

enum _TKCStreamToken : int32_t {
    TKCStreamTokenVertexProgram = 3,
    TKCStreamTokenFragmentProgram = 4,
    TKCStreamTokenTileProgram = 5,
    TKCStreamTokenComputeProgram = 6,
    TKCStreamTokenUserIntersectionProgram = 7,
    TKCStreamTokenDynamicLibrary = 8,
    TKCStreamTokenObjectProgram = 9,
    TKCStreamTokenMeshProgram = 10,
    TKCStreamTokenBackgroundObjectProgram = 13,
    TKCStreamTokenBlitFragmentProgram = 14,
    TKCStreamTokenBlitVertexProgram = 15,
    TKCStreamTokenBlitComputeProgram = 16,
    TKCStreamTokenBlitSparseProgram = 17,
    TKCStreamTokenBlitFastClearProgram = 18,
    TKCStreamTokenEndOfTileProgram = 19,
    // Indirect command buffer execution in render passes: the VDM patch-up and range-execution programs.
    TKCStreamTokenRenderPatchUpExecutionProgram = 20,
    TKCStreamTokenRenderRangeExecutionProgram = 21,
    // Indirect command buffer execution in compute passes: the range and patch programs.
    TKCStreamTokenComputeRangeExecutionProgram = 22,
    TKCStreamTokenComputePatchExecutionProgram = 23,
    TKCStreamTokenBVHBuilderProgram = 24,
    TKCStreamTokenTileDispatchVertexProgram = 25,
    TKCStreamTokenPassthroughObjectProgram = 26,
    TKCStreamTokenClearVisibilityVertexProgram = 28,
    TKCStreamTokenPassthroughVertexProgram = 29,
    TKCStreamTokenTGOptimizationComputeProgram = 40,
    TKCStreamTokenProgressMarkerComputeProgram = 41,
    TKCStreamTokenControlFlowPredicateProgram = 42,
    TKCStreamTokenDummyFeedbackFragmentProgram = 50,
    TKCStreamTokenDriverIntersectionProgram = 52,
    TKCStreamTokenVRRPatchVertexProgram = 94,
    TKCStreamTokenBlitVertexFastClearProgram = 95,
    TKCStreamTokenStatelessPSODynamicLibrary = 98,
    TKCStreamTokenUberBlitProgram = 101,
    TKCStreamTokenTensorBlitProgram = 103,
    TKCStreamTokenTessellationObjectProgram = 104,
};

enum TKCRecordToken : uint8_t {
    TKCRecordTokenVertexContextState = 0x3C,
    TKCRecordTokenObjectContextState = 0x3D,
    TKCRecordTokenMeshContextState = 0x3E,
    TKCRecordTokenFragmentContextState = 0x3F,
    TKCRecordTokenDrawBufferState = 0x42,
    TKCRecordTokenTileState = 0x43,
    TKCRecordTokenBackgroundObjectState = 0x44,
    TKCRecordTokenEndOfTileState = 0x45,
    TKCRecordTokenBlitFragmentState = 0x46,
    TKCRecordTokenBlitVertexState = 0x47,
    TKCRecordTokenBlitComputeState = 0x48,
    TKCRecordTokenBlitSparseState = 0x49,
    TKCRecordTokenFastClearState = 0x4A,  // blit fast clear and vertex fast clear
    TKCRecordTokenVaryingSemantics = 0x4B,
    TKCRecordTokenVaryingTypes = 0x4C,
    TKCRecordTokenComputeContextState = 0x4E,
    TKCRecordTokenDynamicLibraryState = 0x4F,
    TKCRecordTokenDriverIntersectionState = 0x53,
    TKCRecordTokenUserIntersectionState = 0x54,
    TKCRecordTokenBVHBuilderState = 0x55,
    TKCRecordTokenControlFlowPredicateState = 0x56,
    TKCRecordTokenTileDispatchVertexState = 0x57,
    TKCRecordTokenPassthroughObjectState = 0x58,
    TKCRecordTokenStatelessPSOState = 0x63,
    TKCRecordTokenUberBlitState = 0x64,
    TKCRecordTokenTensorBlitState = 0x66,
    TKCRecordTokenTessellationObjectState = 0x69,
};

// The head word of a stream is the stream token's low byte with this flag; the stream ends with the
// terminator word.
inline constexpr uint32_t kTKCStreamHeadFlag = 0x100;
inline constexpr uint32_t kTKCStreamTerminator = 0x60;
