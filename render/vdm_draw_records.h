// The draw records of the vertex control stream (pool 0) written by the newer generation's render
// encoder, built by field from the shared VDM layouts (platform/dockyard/control_stream_records.h), the
// primitive tables that give each API primitive type its control word, and the primitive count a draw
// adds to the pass's statistics. Plain functions of their arguments: no state, no lock.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>

#include "platform/dockyard/control_stream_records.h"
#include "platform/system/record_fields.h"

namespace Tarn {

// The primitive tables, indexed by the API primitive type (0-11). Every entry is the table's draw type
// with the type's primitive code in bits 8-11; 0 marks a type without a code (types 10 and 11, and type
// 9 outside the non-indexed direct table).
struct VDMEncoderGen6 {
    static constexpr uint32_t kPrimitiveTypes = 12;
    static constexpr uint32_t PrimitiveTypeToVDMCTRLTypeNonIndexedDraw[kPrimitiveTypes] = {
        0x61C40000, 0x61C40100, 0x61C40300, 0x61C40600, 0x61C40900, 0x61C40500,
        0x61C40B00, 0x61C40E00, 0x61C40F00, 0x61C40D00, 0,          0};
    static constexpr uint32_t PrimitiveTypeToVDMCTRLTypeIndexedDraw[kPrimitiveTypes] = {
        0x61E20000, 0x61E20100, 0x61E20300, 0x61E20600, 0x61E20900, 0x61E20500,
        0x61E20B00, 0x61E20E00, 0x61E20F00, 0,          0,          0};
    static constexpr uint32_t PrimitiveTypeToVDMCTRLTypeNonIndexedDrawIndirect[kPrimitiveTypes] = {
        0x64040000, 0x64040100, 0x64040300, 0x64040600, 0x64040900, 0x64040500,
        0x64040B00, 0x64040E00, 0x64040F00, 0,          0,          0};
    static constexpr uint32_t PrimitiveTypeToVDMCTRLTypeIndexedDrawIndirect[kPrimitiveTypes] = {
        0x64220000, 0x64220100, 0x64220300, 0x64220600, 0x64220900, 0x64220500,
        0x64220B00, 0x64220E00, 0x64220F00, 0,          0,          0};

    // The entry of `table` for `type`; nothing for a type without a code.
    static std::optional<uint32_t> entry(const uint32_t (&table)[kPrimitiveTypes], uint64_t type)
    {
        if (type >= kPrimitiveTypes || table[type] == 0) return std::nullopt;
        return table[type];
    }
};

// Index types of indexed draws.
inline constexpr uint64_t kIndexType16 = 0, kIndexType32 = 1;
// The restart index an encoder starts with (all ones), and the word an indexed record carries for an
// encoder's index: 16-bit indices cannot reach past 0xFFFF, so the index is limited to it.
inline constexpr uint32_t kVDMDefaultRestartIndex = 0xFFFFFFFFu;
inline constexpr uint32_t vdmRestartIndexWord(uint64_t indexType, uint32_t restartIndex)
{
    return indexType == kIndexType32 || restartIndex < 0xFFFFu ? restartIndex : 0xFFFFu;
}

// A draw record as it goes into the stream (at most 36 bytes: an index state and an indexed draw).
struct VDMDrawRecord {
    static constexpr uint32_t kMaxSize = DockyardVDMIndexStateLayout::kSize + DockyardVDMDirectIndexedDrawLayout::kSize;
    uint8_t bytes[kMaxSize] = {};
    uint32_t size = 0;
};

namespace vdm_draw_detail {

using Control = DockyardVDMDrawControlLayout;
// Bit 20 of an indexed record's control word, which every indexed record sets: bit 1 of the draw type.
inline constexpr uint64_t kIndexedRecordDrawTypeBit = 2;

[[gnu::always_inline]] inline void put(VDMDrawRecord& r, const SysRecordField& f, uint64_t v, uint32_t base = 0)
{
    sysRecordSet(std::span<uint8_t>(r.bytes + base, VDMDrawRecord::kMaxSize - base), f, v & f.maxValue());
}

// The index state (0x40000001 and the restart index) in front of an indexed record.
[[gnu::always_inline]] inline void putIndexState(VDMDrawRecord& r, uint64_t indexType, uint32_t restartIndex)
{
    using I = DockyardVDMIndexStateLayout;
    put(r, I::code, I::kWord);
    put(r, I::kind, kDockyardVDMIndexState);
    put(r, I::restartIndex, vdmRestartIndexWord(indexType, restartIndex));
}

// The control word of an indexed record from its table entry: the index size moved on by the index
// type, the restart enable, the index-record bit, bits 32-39 of the index address.
[[gnu::always_inline]] inline uint32_t indexedControl(uint32_t entry, uint64_t indexType, bool restartEnable, uint64_t indexAddress)
{
    uint32_t w = entry;
    sysWordSet(w, Control::indexSize, sysWordGet(w, Control::indexSize) + (indexType & 1));
    sysWordSet(w, Control::drawType, sysWordGet(w, Control::drawType) | kIndexedRecordDrawTypeBit);
    sysWordSet(w, Control::restartEnable, restartEnable ? 1 : 0);
    sysWordSet(w, Control::indexAddressHigh, (indexAddress >> 32) & 0xFF);
    return w;
}

}  // namespace vdm_draw_detail

// The index buffer's size word: its length in 32-bit words minus one, ceil(length / 4) - 1 (a length of
// 0 gives 0xFFFFFFFF).
inline uint32_t vdmIndexBufferSizeWord(uint64_t lengthBytes)
{
    return static_cast<uint32_t>(lengthBytes / 4 + (lengthBytes % 4 != 0) - 1);
}

// Whether an indexed draw restarts primitives at the restart index: as the encoder's restart flag says
// (on unless the encoder turned it off), except with the framebuffer's strip-restart flag, which turns
// it on for the strip types 2, 4 and 8 and off for all others.
inline bool vdmRestartEnable(uint64_t type, bool stripRestartFlag, bool encoderRestart = true)
{
    if (stripRestartFlag) return type == 2 || type == 4 || type == 8;
    return encoderRestart;
}

// The builders fill the returned record in place (one named result), so that the caller gets the words
// as they were stored, with no copy of the whole record behind them.
// A direct non-indexed draw, 16 bytes; nothing for a type without a code.
[[gnu::always_inline]] inline std::optional<VDMDrawRecord> vdmNonIndexedDraw(uint64_t type, uint32_t vertexCount, uint32_t instanceCount,
                                                      uint32_t vertexStart)
{
    using namespace vdm_draw_detail;
    using D = DockyardVDMDirectDrawLayout;
    const std::optional<uint32_t> e = VDMEncoderGen6::entry(VDMEncoderGen6::PrimitiveTypeToVDMCTRLTypeNonIndexedDraw, type);
    std::optional<VDMDrawRecord> out;
    if (!e) return out;
    uint32_t control = *e;
    sysWordSet(control, Control::restartEnable, 0);
    VDMDrawRecord& r = out.emplace();
    put(r, D::control, control);
    put(r, D::vertexCount, vertexCount);
    put(r, D::instanceCount, instanceCount);
    put(r, D::vertexStart, vertexStart);
    r.size = D::kSize;
    return out;
}

// A direct indexed draw, 36 bytes (its index state, then the draw).
[[gnu::always_inline]] inline std::optional<VDMDrawRecord> vdmIndexedDraw(uint64_t type, uint64_t indexType, bool restartEnable,
                                                   uint64_t indexAddress, uint64_t indexBufferLength,
                                                   uint32_t indexCount, uint32_t instanceCount, uint32_t baseVertex,
                                                   uint32_t restartIndex = kVDMDefaultRestartIndex)
{
    using namespace vdm_draw_detail;
    using D = DockyardVDMDirectIndexedDrawLayout;
    const std::optional<uint32_t> e = VDMEncoderGen6::entry(VDMEncoderGen6::PrimitiveTypeToVDMCTRLTypeIndexedDraw, type);
    std::optional<VDMDrawRecord> out;
    if (!e) return out;
    VDMDrawRecord& r = out.emplace();
    putIndexState(r, indexType, restartIndex);
    constexpr uint32_t b = DockyardVDMIndexStateLayout::kSize;
    put(r, D::control, indexedControl(*e, indexType, restartEnable, indexAddress), b);
    put(r, D::indexAddressLow, indexAddress & 0xFFFFFFFFu, b);
    put(r, D::indexCount, indexCount, b);
    put(r, D::instanceCount, instanceCount, b);
    put(r, D::baseVertex, baseVertex, b);
    put(r, D::lastIndexWord, vdmIndexBufferSizeWord(indexBufferLength), b);
    put(r, D::indexAddressTop, (indexAddress >> 40) & 0xFF, b);
    r.size = b + D::kSize;
    return out;
}

// An indirect non-indexed draw, 12 bytes: the arguments' address bits 32-47 and 2-31.
[[gnu::always_inline]] inline std::optional<VDMDrawRecord> vdmNonIndexedIndirectDraw(uint64_t type, uint64_t indirectAddress)
{
    using namespace vdm_draw_detail;
    using D = DockyardVDMIndirectDrawLayout;
    const std::optional<uint32_t> e =
        VDMEncoderGen6::entry(VDMEncoderGen6::PrimitiveTypeToVDMCTRLTypeNonIndexedDrawIndirect, type);
    std::optional<VDMDrawRecord> out;
    if (!e) return out;
    VDMDrawRecord& r = out.emplace();
    put(r, D::control, *e);
    put(r, D::indirectAddressHigh, (indirectAddress >> 32) & 0xFFFF);
    put(r, D::indirectAddressLow, (indirectAddress & 0xFFFFFFFFu) >> 2);
    r.size = D::kSize;
    return out;
}

// An indirect indexed draw, 32 bytes (its index state, then the draw).
[[gnu::always_inline]] inline std::optional<VDMDrawRecord> vdmIndexedIndirectDraw(uint64_t type, uint64_t indexType, bool restartEnable,
                                                           uint64_t indexAddress, uint64_t indexBufferLength,
                                                           uint64_t indirectAddress,
                                                           uint32_t restartIndex = kVDMDefaultRestartIndex)
{
    using namespace vdm_draw_detail;
    using D = DockyardVDMIndirectIndexedDrawLayout;
    const std::optional<uint32_t> e =
        VDMEncoderGen6::entry(VDMEncoderGen6::PrimitiveTypeToVDMCTRLTypeIndexedDrawIndirect, type);
    std::optional<VDMDrawRecord> out;
    if (!e) return out;
    VDMDrawRecord& r = out.emplace();
    putIndexState(r, indexType, restartIndex);
    constexpr uint32_t b = DockyardVDMIndexStateLayout::kSize;
    put(r, D::control, indexedControl(*e, indexType, restartEnable, indexAddress), b);
    put(r, D::indexAddressLow, indexAddress & 0xFFFFFFFFu, b);
    put(r, D::indirectAddressHigh, (indirectAddress >> 32) & 0xFFFF, b);
    put(r, D::indirectAddressLow, (indirectAddress & 0xFFFFFFFFu) >> 2, b);
    put(r, D::lastIndexWord, vdmIndexBufferSizeWord(indexBufferLength), b);
    put(r, D::indexAddressTop, (indexAddress >> 40) & 0xFF, b);
    r.size = b + D::kSize;
    return out;
}

// The primitives `n` vertices (or indices) of `type` make, times the instances (unsigned 32-bit
// arithmetic, as the pass's counter keeps them). A strip with fewer vertices than its first primitive
// makes none.
inline uint32_t vdmPrimitiveCount(uint64_t type, uint32_t n, uint32_t instances)
{
    uint32_t p;
    switch (type) {
    case 1: p = n / 2; break;
    case 2: p = n < 1 ? 0 : n - 1; break;
    case 3:
    case 9: p = n / 3; break;
    case 4:
    case 6: p = n < 2 ? 0 : n - 2; break;
    case 7: p = n / 4; break;
    case 8: p = n < 4 ? 0 : (n - 4) / 2 + 1; break;
    default: p = n; break;
    }
    return p * instances;
}

}  // namespace Tarn
