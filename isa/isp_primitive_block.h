#pragma once
// Primitive blocks: self-contained runs of vertex data, state words and triangle indices that the
// blit render path draws without a vertex shader, and the control-stream entry that points at one.
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/system/record_fields.h"

namespace Tarn::ISPPFEncoderGen2 {

// The words of `blockFlags` that select the optional header words.
struct PrimitiveBlockFlagsLayout {
    static constexpr size_t kSize = 4;
#define TARN_PB_FLAGS_FIELDS(F) F(optionalEMode, 1, 0, 2) F(optionalD, 2, 0, 2) F(optionalA, 2, 2, 1) F(optionalB, 2, 3, 1)
    SYS_RECORD_FIELDS(TARN_PB_FLAGS_FIELDS)
#undef TARN_PB_FLAGS_FIELDS
};
// `vertexLayout`: vertex bytes (a multiple of 4), extra bytes before the header, fill words.
struct PrimitiveBlockVertexLayoutLayout {
    static constexpr size_t kSize = 4;
#define TARN_PB_VERTEX_LAYOUT_FIELDS(F) F(vertexBytes, 0, 0, 9) F(extraBytes, 1, 1, 10) F(fillWords, 2, 5, 6)
    SYS_RECORD_FIELDS(TARN_PB_VERTEX_LAYOUT_FIELDS)
#undef TARN_PB_VERTEX_LAYOUT_FIELDS
};
// `vertexCountWord`: vertices - 1.
struct PrimitiveBlockVertexCountLayout {
    static constexpr size_t kSize = 4;
#define TARN_PB_VERTEX_COUNT_FIELDS(F) F(vertexCountMinus1, 1, 0, 6)
    SYS_RECORD_FIELDS(TARN_PB_VERTEX_COUNT_FIELDS)
#undef TARN_PB_VERTEX_COUNT_FIELDS
};
// The 16-byte control-stream entry of a block.
struct PrimitiveBlockEntryLayout {
    static constexpr size_t kSize = 16;
#define TARN_PB_ENTRY_FIELDS(F)                                                                               \
    F(entryType, 0, 0, 4) F(optionalWords, 0, 4, 4) F(pageCrossing, 1, 0, 2) F(reserved10, 1, 2, 3)              \
    F(fixedOne, 1, 5, 1) F(reserved14, 1, 6, 2) F(triangleCountMinus1, 2, 0, 7) F(parity, 2, 7, 1)                 \
    F(reserved24, 3, 0, 40) F(headerAddressWords, 8, 0, 38) F(reserved102, 12, 6, 13) F(otherPage, 14, 3, 12)     \
    F(reserved127, 15, 7, 1)
    SYS_RECORD_FIELDS(TARN_PB_ENTRY_FIELDS)
#undef TARN_PB_ENTRY_FIELDS
};
using PrimitiveBlockEntryRecord = SysRecord<PrimitiveBlockEntryLayout>;

struct PrimitiveBlock {
    static constexpr uint32_t kFillWord = 0x88888888;
    static constexpr uint32_t kMaxTriangles = 128;

    uint32_t stateWords[4] = {};
    uint32_t stateWord4 = 0;
    uint32_t blockFlags = 0;
    uint32_t stateWord6 = 0;
    uint32_t optionalB = 0;  // present with blockFlags bit 19
    uint32_t optionalA = 0;  // present with bit 18
    uint32_t optionalC = 0;  // present with bits 18 and 19
    uint32_t optionalD[4] = {};  // present with bit 16 or 17
    uint32_t optionalE = 0;  // present when bits 8-9 hold 2
    uint32_t vertexLayout = 0;
    uint32_t stateWord16 = 0;
    uint32_t vertexCountWord = 0;
    uint32_t triangleCount = 1;  // 1 to 128

    // Where the caller writes the vertices and the three index bytes per triangle.
    struct VertexEncoder {
        uint32_t vertexSizeWords = 0;
        uint32_t* vertexArea = nullptr;
        uint64_t verticesWritten = 0;
        uint32_t* indexArea = nullptr;
        uint32_t* indexAreaEnd = nullptr;
    };

    uint32_t optionalWordCount() const;
    uint32_t vertexAreaBytes() const;
    uint32_t fillWordCount() const;
    uint32_t indexAreaWords() const;
    // Bytes the caller reserves for the block.
    uint64_t byteSize() const;

    // Lays the block out at `out` (GPU address `gpuAddress`) and returns its control-stream entry;
    // with `out` null only the entry is computed. Refused (nothing written) for a triangle count
    // outside 1 to 128, which the entry cannot describe.
    std::optional<std::pair<uint64_t, uint64_t>> emit(unsigned* out, unsigned long long gpuAddress,
                                                      VertexEncoder* encoder) const;
};

}  // namespace Tarn::ISPPFEncoderGen2
