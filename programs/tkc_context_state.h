// The compiler's context-state records that program keys carry and copy byte for byte into their key
// streams. Words are little-endian; every word's bit layout is its one field table.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "programs/tkc_bit_field.h"
#include "programs/tkc_stream_tokens.h"

// The byte copy fixes the order of bytes in the stream. A big-endian host would write a word
// holding 1 as 00 00 00 01 instead of 01 00 00 00, and the same state would then give a different
// key, so the build stops there.
static_assert(std::endian::native == std::endian::little, "records are copied into the stream as host bytes");

// The word passes itself as Layout, so the base finds `fields` at compile time and needs no
// virtual function, whose hidden pointer would change the size and the copied bytes. The base
// names Layout::fields only inside a member function body, which is compiled on use, when this
// struct is complete.
struct _TKCCommonContextStateSorrel : Tarn::TKCBitWord<uint32_t, _TKCCommonContextStateSorrel> {
// Offsets and widths decide which stream bits a value lands in. maxTempRegisters at offset 10 with
// width 16 takes bits 10 to 25, mask 0x03FFFC00, so setting it to 64 stores 64 << 10 = 0x10000.
#define TKC_FIELDS(F)                          \
    F(genCompilerStatistics, 0, 1)             \
    F(genTelemetryStatistics, 1, 1)            \
    F(disableTextureRWBoundsCheck, 2, 1)       \
    F(debugInstrumentationEnabled, 3, 1)       \
    F(bufferBoundsCheckMode, 4, 3)             \
    F(disableDMAPromotion, 7, 1)               \
    F(forceSoftwareEmulatedRaytracing, 8, 1)   \
    F(mayLinkBinaryFunctions, 9, 1)            \
    F(maxTempRegisters, 10, 16)                \
    F(debugInfoEnabled, 26, 1)                 \
    F(enableStackShadow, 27, 1)                \
    F(disableGIN1087SWWA, 28, 1)               \
    F(disableGIN1122SWWA, 29, 1)               \
    F(disableSoftFaultOptimization, 30, 1)     \
    F(forwardProgressMode, 31, 1)
    // All 32 bits have a named field here and none is spare, so a new flag can only be added by
    // taking bits from another field or by widening the word, which changes the record sizes
    // checked at the end.
    TKC_DECLARE_BIT_FIELDS(uint32_t, TKC_FIELDS)
#undef TKC_FIELDS
};

// The single field covers the whole word, so assigning `key` directly, as the key factory does,
// equals setting the field. Its width takes the branch of mask() that avoids shifting a 32-bit one
// by 32, which would be undefined.
struct _TKCPCFStateSorrel : Tarn::TKCBitWord<uint32_t, _TKCPCFStateSorrel> {
#define TKC_FIELDS(F) F(depthCompareClampMask, 0, 32)
    TKC_DECLARE_BIT_FIELDS(uint32_t, TKC_FIELDS)
#undef TKC_FIELDS
};

// The order of members leaves no padding: 8 bytes of buffers, two 4-byte words, then the 8-byte
// flags at offset 16. Padding would hold unspecified bytes, and two equal states could then differ
// in a raw byte comparison.
struct _TKCVertexContextStateSorrel {
    struct Flags : Tarn::TKCBitWord<uint64_t, Flags> {
// Setting a field silently keeps only the low bits of the value. max_vertex_amplification_count
// has four, so 2 is stored as 2 << 14 = 0x8000, while 16 would be stored as 0. Fields from bit 32
// up rely on the 64-bit Word, because value and mask are shifted in that type.
#define TKC_FIELDS(F)                               \
    F(clipDistanceEnableMask, 0, 8)                 \
    F(partition_mode, 8, 2)                         \
    F(step_function, 10, 2)                         \
    F(vertex_amplification_mode, 12, 2)             \
    F(max_vertex_amplification_count, 14, 4)        \
    F(manufactureUnlinkedVaryings, 18, 1)           \
    F(customBorderColor, 19, 1)                     \
    F(addDefaultPointSize, 20, 1)                   \
    F(flatVaryingAnalysis, 21, 1)                   \
    F(tessFactorFormat, 22, 1)                      \
    F(positionInvariance, 23, 1)                    \
    F(enableFMAFold, 24, 1)                         \
    F(supportExternalVisibleFunctions, 25, 1)       \
    F(debugTraceBufferEnabled, 26, 1)               \
    F(enableFlushNANVaryings, 27, 1)                \
    F(reservedForDAS, 28, 12)                       \
    F(doraEnabled, 40, 1)                           \
    F(disableTemporalSplits, 41, 1)                 \
    F(disableRIARTU, 42, 1)                         \
    F(disableRIARTT, 43, 1)                         \
    F(unused, 44, 20)
        TKC_DECLARE_BIT_FIELDS(uint64_t, TKC_FIELDS)
#undef TKC_FIELDS
    };

    // Being static, the token takes no room in the record and is not among its copied bytes.
    // Generic code can read it from the record type without an object.
    static constexpr uint8_t recordToken = TKCRecordTokenVertexContextState;

    uint64_t mutableBuffers = 0;  // bit i: vertex buffer i (0-30) is mutable
    _TKCPCFStateSorrel pcf;
    _TKCCommonContextStateSorrel common;
    Flags flags;
};

// The mesh and object records share one layout; only their flags words differ.
template <class FlagsWord, uint8_t RecordToken>
struct TKCThreadgroupStageContextState {
    using Flags = FlagsWord;
    // The token is a template argument, so the mesh and object records get distinct types and
    // tokens while sharing one list of members.
    static constexpr uint8_t recordToken = RecordToken;

    uint64_t mutableBuffers = 0;  // mesh or object buffers 0-30
    _TKCPCFStateSorrel pcf;
    _TKCCommonContextStateSorrel common;
    Flags flags;
    // The 4-byte flags word at offset 16 puts this member at 20 and the payload length at 24. The
    // trailing _unused fills bytes 28 to 31, which would otherwise be padding up to the 8-byte
    // alignment, with contents no initializer sets.
    uint32_t maxTotalThreadsPerThreadgroup = 0;
    // The key factory stores zero here when the pipeline descriptor is not the mesh kind.
    uint32_t payloadMemoryLength = 0;
    uint32_t _unused = 0;
};

// Field constants are tied to a word only by its integer type, so a constant of another 32-bit
// word compiles and writes the wrong bit. customBorderColor is bit 5 here but bit 0 in the object
// flags; take the constant from the Flags type of the record being written.
struct _TKCMeshContextFlagsSorrel : Tarn::TKCBitWord<uint32_t, _TKCMeshContextFlagsSorrel> {
#define TKC_FIELDS(F)                        \
    F(maxVertexAmplificationCount, 0, 4)     \
    F(manufactureUnlinkedVaryings, 4, 1)     \
    F(customBorderColor, 5, 1)               \
    F(addDefaultPointSize, 6, 1)             \
    F(runAnalysis, 7, 1)                     \
    F(noObjectShader, 8, 1)                  \
    F(disableTemporalSplits, 9, 1)           \
    F(disableRIARTU, 10, 1)                  \
    F(disableRIARTT, 11, 1)                  \
    F(doraEnabled, 12, 1)                    \
    F(unused, 13, 19)
    TKC_DECLARE_BIT_FIELDS(uint32_t, TKC_FIELDS)
#undef TKC_FIELDS
};

struct _TKCObjectContextFlagsSorrel : Tarn::TKCBitWord<uint32_t, _TKCObjectContextFlagsSorrel> {
#define TKC_FIELDS(F)                        \
    F(customBorderColor, 0, 1)               \
    F(meshNeedsTGCounts, 1, 1)               \
    F(meshNeedsOSGridPosition, 2, 1)         \
    F(maxVertexAmplificationCount, 3, 4)     \
    F(disableTemporalSplits, 7, 1)           \
    F(disableRIARTU, 8, 1)                   \
    F(disableRIARTT, 9, 1)                   \
    F(doraEnabled, 10, 1)                    \
    F(unused, 11, 21)
    TKC_DECLARE_BIT_FIELDS(uint32_t, TKC_FIELDS)
#undef TKC_FIELDS
};

// This must stay free of data members of its own. Members in both base and derived struct would
// end the standard layout that the checks below demand.
struct _TKCMeshContextStateSorrel
    : TKCThreadgroupStageContextState<_TKCMeshContextFlagsSorrel, TKCRecordTokenMeshContextState> {};
struct _TKCObjectContextStateSorrel
    : TKCThreadgroupStageContextState<_TKCObjectContextFlagsSorrel, TKCRecordTokenObjectContextState> {};

// The thread limit comes before the common word here, unlike in the mesh and object records, and
// this record has no depth clamp word. The flags still start at offset 16, and _unused brings 20
// bytes up to 24.
struct _TKCComputeStateSorrel {
    struct Flags : Tarn::TKCBitWord<uint32_t, Flags> {
// Names shared with the fragment flags do not promise the same place: textureWriteFPRoundingMode
// starts at bit 3 here and at bit 4 there.
#define TKC_FIELDS(F)                          \
    F(wgSizeMultipleOfSIMDWidth, 0, 1)         \
    F(customBorderColor, 1, 1)                 \
    F(supportComputeSplitDispatch, 2, 1)       \
    F(textureWriteFPRoundingMode, 3, 2)        \
    F(supportExternalVisibleFunctions, 5, 1)   \
    F(enableConservativeLMFencing, 6, 1)       \
    F(enableRTZFloatCastWA, 7, 1)              \
    F(debugTraceBufferEnabled, 8, 1)           \
    F(enableImgBlkPBECompression, 9, 1)        \
    F(doraEnabled, 10, 1)                      \
    F(disableTemporalSplits, 11, 1)            \
    F(disableRIARTU, 12, 1)                    \
    F(disableRIARTT, 13, 1)                    \
    F(disableLicm, 14, 1)                      \
    F(unused, 15, 17)
        TKC_DECLARE_BIT_FIELDS(uint32_t, TKC_FIELDS)
#undef TKC_FIELDS
    };

    static constexpr uint8_t recordToken = TKCRecordTokenComputeContextState;

    uint64_t mutableBuffers = 0;  // compute buffers 0-30
    uint32_t maxTotalThreadsPerThreadgroup = 0;
    _TKCCommonContextStateSorrel common;
    Flags flags;
    uint32_t _unused = 0;  // alignment, written as zero
};

// logicOpState and alphaTestFunc only matter while logicOp and alphaTest are set. The key factory
// writes them as zero otherwise, so a leftover function on a disabled test does not split equal
// programs into different keys.
struct _TKCFragmentState : Tarn::TKCBitWord<uint32_t, _TKCFragmentState> {
// With alphaTest on and function code 5, the word holds 1 << 11 plus 5 << 12, which is 0x5800.
#define TKC_FIELDS(F)                      \
    F(alphaToCoverage, 0, 1)               \
    F(alphaToOne, 1, 1)                    \
    F(sampleCoverage, 2, 1)                \
    F(sampleCoverageInvert, 3, 1)          \
    F(depthStencilWriteDisabled, 4, 1)     \
    F(logicOp, 5, 1)                       \
    F(logicOpState, 6, 5)                  \
    F(alphaTest, 11, 1)                    \
    F(alphaTestFunc, 12, 4)                \
    F(smoothPoints, 16, 1)                 \
    F(pointSpriteEnabled, 17, 1)           \
    F(outputPointSize, 18, 1)              \
    F(shaderDebugEnable, 19, 1)            \
    F(pridAllocationStrategy, 20, 3)       \
    F(unused, 23, 9)
    TKC_DECLARE_BIT_FIELDS(uint32_t, TKC_FIELDS)
#undef TKC_FIELDS
};

// Bit n of each byte is colour attachment n.
struct _TKCColorMaskState : Tarn::TKCBitWord<uint64_t, _TKCColorMaskState> {
// Red writes on attachments 0 and 2 plus green writes on attachment 1 give 0x05 in the first byte
// and 0x02 in the second, so the key is 0x0205. The key factory sets no channel bits for an
// attachment it marks in maskUnknown.
#define TKC_FIELDS(F)              \
    F(redEnableBits, 0, 8)         \
    F(greenEnableBits, 8, 8)       \
    F(blueEnableBits, 16, 8)       \
    F(alphaEnableBits, 24, 8)      \
    F(maskUnknown, 32, 8)          \
    F(unused, 40, 24)
    TKC_DECLARE_BIT_FIELDS(uint64_t, TKC_FIELDS)
#undef TKC_FIELDS
};

// Zero means the attachment has no blend state.
struct _TKCBlendState : Tarn::TKCBitWord<uint32_t, _TKCBlendState> {
// An enabled state with src code 4 and dst code 5, all else zero, is 1 | 4 << 1 | 5 << 6 = 0x149.
// When the state is left open, the factory sets only `enable` and `unknown`, giving 0x08000001.
#define TKC_FIELDS(F)       \
    F(enable, 0, 1)         \
    F(src, 1, 5)            \
    F(dst, 6, 5)            \
    F(srcA, 11, 5)          \
    F(dstA, 16, 5)          \
    F(equation, 21, 3)      \
    F(equationA, 24, 3)     \
    F(unknown, 27, 1)       \
    F(unused, 28, 4)
    TKC_DECLARE_BIT_FIELDS(uint32_t, TKC_FIELDS)
#undef TKC_FIELDS
};

// Four bits per colour target: the physical target that logical target n maps to.
struct _TKCLogicalToPhysicalRemap : Tarn::TKCBitWord<uint32_t, _TKCLogicalToPhysicalRemap> {
// Target n sits at bit 4n, so target 5 of the identity value reads (0x76543210 >> 20) & 0xF = 5. A
// default word is zero, which sends all eight targets to physical target 0, so the identity has to
// be assigned explicitly.
#define TKC_FIELDS(F)          \
    F(target0Remap, 0, 4)      \
    F(target1Remap, 4, 4)      \
    F(target2Remap, 8, 4)      \
    F(target3Remap, 12, 4)     \
    F(target4Remap, 16, 4)     \
    F(target5Remap, 20, 4)     \
    F(target6Remap, 24, 4)     \
    F(target7Remap, 28, 4)
    TKC_DECLARE_BIT_FIELDS(uint32_t, TKC_FIELDS)
#undef TKC_FIELDS

    // Target n maps to n.
    static constexpr uint32_t identity = 0x76543210;
};

// The 4-byte _unused1 moves the 8-byte colour mask to offset 8. The blend words then run from 24
// to 55 and the last four words from 56 to 71, with no padding for a byte comparison to trip over.
struct _TKCFragmentContextStateSorrel {
    struct Flags : Tarn::TKCBitWord<uint32_t, Flags> {
#define TKC_FIELDS(F)                          \
    F(fragmentOnly, 0, 1)                      \
    F(openglMode, 1, 1)                        \
    F(customBorderColor, 2, 1)                 \
    F(enableHLSLDiscardSemantics, 3, 1)        \
    F(textureWriteFPRoundingMode, 4, 2)        \
    F(supportExternalVisibleFunctions, 6, 1)   \
    F(debugTraceBufferEnabled, 7, 1)           \
    F(usesMeshShader, 8, 1)                    \
    F(enableImgBlkPBECompression, 9, 1)        \
    F(doraEnabled, 10, 1)                      \
    F(disableTemporalSplits, 11, 1)            \
    F(disableRIARTU, 12, 1)                    \
    F(disableRIARTT, 13, 1)                    \
    F(statelessPSOOverride, 14, 2)             \
    F(lbrtOverride, 16, 1)                     \
    F(unused, 17, 15)
        TKC_DECLARE_BIT_FIELDS(uint32_t, TKC_FIELDS)
#undef TKC_FIELDS
    };

    static constexpr uint8_t recordToken = TKCRecordTokenFragmentContextState;

    _TKCFragmentState fragmentState;
    uint32_t _unused1 = 0;
    _TKCColorMaskState colorMaskState;
    uint64_t mutableBuffers = 0;  // fragment buffers 0-30
    _TKCBlendState blendState[8];  // one per colour attachment
    _TKCPCFStateSorrel pcf;
    _TKCCommonContextStateSorrel common;
    _TKCLogicalToPhysicalRemap remap;
    Flags flags;
};

// The unknown format 0x17 at bit 0 together with the unknown partition offset 0xFF at bit 12 gives
// the word 0x000FF017.
struct TKCDrawBuffer : Tarn::TKCBitWord<uint32_t, TKCDrawBuffer> {
#define TKC_FIELDS(F)                    \
    F(pbeSourceFormat, 0, 5)             \
    F(numWrittenComponents, 5, 3)        \
    F(gammaCorrection, 8, 1)             \
    F(preEmitSwizzle, 9, 3)              \
    F(outputPartitionOffset, 12, 8)      \
    F(knownOnLIB, 20, 1)                 \
    F(slabIndex, 21, 4)                  \
    F(packed, 25, 1)                     \
    F(unused, 26, 6)
    TKC_DECLARE_BIT_FIELDS(uint32_t, TKC_FIELDS)
#undef TKC_FIELDS
};

// This word describes the eight draw buffers together, with one bit of enabledBits for each. The
// key factory reads the two sample count fields and takes a nonzero value in either as
// multisampled.
struct _TKCDrawBufferStateInternal : Tarn::TKCBitWord<uint32_t, _TKCDrawBufferStateInternal> {
#define TKC_FIELDS(F)                          \
    F(enabledBits, 0, 8)                       \
    F(sampleCountPOT, 8, 2)                    \
    F(colorSampleCountPOT, 10, 2)              \
    F(outputPartitionSize, 12, 9)              \
    F(LIBSpilling, 21, 1)                      \
    F(LIBSpillingKnown, 22, 1)                 \
    F(forceSoftwareEmulatedRaytracing, 23, 1)  \
    F(maxSlabIndex, 24, 4)                     \
    F(useSlabs, 28, 1)                         \
    F(unused, 29, 3)
    TKC_DECLARE_BIT_FIELDS(uint32_t, TKC_FIELDS)
#undef TKC_FIELDS
};

struct _TKCDrawBufferState {
    static constexpr uint8_t recordToken = TKCRecordTokenDrawBufferState;

    // Zeroed entries count as known: format 0 is not 0x17 and offset 0 is not 0xFF, so both tests
    // below answer false for them.
    TKCDrawBuffer encoded[8];  // one per draw buffer
    _TKCDrawBufferStateInternal state;
    uint32_t _unused = 0;

    // The format code of a draw buffer whose format is not known yet, and the partition offset of one
    // whose offset is not known yet.
    static constexpr uint32_t kFormatUnknown = 0x17;
    // This is the largest value the eight-bit offset field holds, so a real offset of 255 would
    // read as unknown.
    static constexpr uint32_t kPartitionOffsetUnknown = 0xFF;
    bool isRtFormatUnknown(unsigned char i) const
    {
        // The range test comes first, so an index of 8 or more answers false without reading past
        // the array.
        return i < 8 && encoded[i].get(TKCDrawBuffer::pbeSourceFormat) == kFormatUnknown;
    }
    bool isRtPartitionOffsetUnknown(unsigned char i) const
    {
        return i < 8 && encoded[i].get(TKCDrawBuffer::outputPartitionOffset) == kPartitionOffsetUnknown;
    }
    // True when `predicate` (a member above) holds for some draw buffer, trying 0 to 7 in order whatever
    // `enabledBits` says.
    bool anyFunction(bool (_TKCDrawBufferState::*predicate)(unsigned char) const) const
    {
        for (unsigned char i = 0; i < 8; ++i)
            if ((this->*predicate)(i)) return true;
        return false;
    }
};

struct _TKCTileState {
    // The flag needs one bit, but the remaining 31 are still listed so that the table tiles the
    // word.
    struct Flags : Tarn::TKCBitWord<uint32_t, Flags> {
#define TKC_FIELDS(F)                     \
    F(dispatchSizeMatchesTileSize, 0, 1)  \
    F(unused, 1, 31)
        TKC_DECLARE_BIT_FIELDS(uint32_t, TKC_FIELDS)
#undef TKC_FIELDS
    };

    static constexpr uint8_t recordToken = TKCRecordTokenTileState;

    uint32_t maxTotalThreadsPerThreadgroup = 0;
    Flags flags;
};

// The records are copied into key streams and compared as raw bytes: fix their layouts.
#define TKC_CHECK_RECORD_(T, size)                                                         \
    static_assert(sizeof(T) == (size) && std::is_trivially_copyable_v<T> && std::is_standard_layout_v<T>, \
                  #T " layout")
// Trivially copyable permits the byte copy, and standard layout gives the members offsets that
// offsetof can check below. Adding or removing a member changes the stream, so a size here should
// change only together with the code that reads the record.
TKC_CHECK_RECORD_(_TKCCommonContextStateSorrel, 4);
TKC_CHECK_RECORD_(_TKCPCFStateSorrel, 4);
TKC_CHECK_RECORD_(_TKCVertexContextStateSorrel, 24);
TKC_CHECK_RECORD_(_TKCMeshContextStateSorrel, 32);
TKC_CHECK_RECORD_(_TKCObjectContextStateSorrel, 32);
TKC_CHECK_RECORD_(_TKCComputeStateSorrel, 24);
TKC_CHECK_RECORD_(_TKCFragmentContextStateSorrel, 72);
TKC_CHECK_RECORD_(_TKCDrawBufferState, 40);
TKC_CHECK_RECORD_(_TKCTileState, 8);
#undef TKC_CHECK_RECORD_
// Size checks miss two members of equal size that trade places, such as the flags and the thread
// limit of the mesh record. These checks pin chosen members to their offsets.
static_assert(offsetof(_TKCVertexContextStateSorrel, flags) == 16);
static_assert(offsetof(_TKCMeshContextStateSorrel, maxTotalThreadsPerThreadgroup) == 20);
static_assert(offsetof(_TKCObjectContextStateSorrel, payloadMemoryLength) == 24);
static_assert(offsetof(_TKCComputeStateSorrel, flags) == 16);
static_assert(offsetof(_TKCFragmentContextStateSorrel, blendState) == 24);
static_assert(offsetof(_TKCFragmentContextStateSorrel, flags) == 68);
static_assert(offsetof(_TKCDrawBufferState, state) == 32);
