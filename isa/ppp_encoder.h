#pragma once
// Primitive-processing state tokens: runs of 32-bit words in the command data before a draw. The
// viewport token of render encoders (RasterToken) and the pipeline-state update token of indirect
// render commands (FlexiblePSOUpdateToken) carry viewports as the same six-float transform and the
// same viewport-overlap flag.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/dockyard/control_stream_records.h"
#include "platform/system/record_fields.h"

namespace Tarn {

template <class T>
struct ViewportImpl {
    T originX = 0;
    T originY = 0;
    T width = 0;
    T height = 0;
    T znear = 0;
    T zfar = 0;
};

struct PPPEncoderGen7 {
    static constexpr uint32_t kMaxViewports = 16;

    // One viewport as the hardware takes it (the shared description of the PPP state words).
    using ViewportTransformLayout = DockyardPPPViewportTransformLayout;
    // A scissor rectangle in units of 32 pixels, its last tile inclusive.
    using ScissorWordsLayout = DockyardPPPRegionClipLayout;
    // The PPP state words the tokens carry: the header word of a block and its update groups.
    using StateHeaderLayout = DockyardPPPStateHeaderLayout;
    using PppCtrlLayout = DockyardPPPStatePppCtrlLayout;
    // The fragment words of the ISP state groups: common control, per-face control and stencil (front
    // and back share a layout), the visibility-query word, and the address pairs of the depth-bias,
    // scissor and depth-bounds records.
    using FrgCommonCtlLayout = DockyardPPPStateFrgCommonCtlLayout;
    using FrgFaceCtlLayout = DockyardPPPStateFrgFaceCtlLayout;
    using FrgFaceStencilLayout = DockyardPPPStateFrgFaceStencilLayout;
    using FrgVisQueryTagFlushLayout = DockyardPPPStateFrgVisQueryTagFlushLayout;
    using AddressPairLayout = DockyardPPPStateAddressPairLayout;

    // The address pair of a record at `address` (bits 32-47 and 2-31; the record is 4-byte aligned).
    // Each word is worked in a register (a record in memory, set and then read back as words, would make
    // every read wait for the field stores before it).
    static void addressPairWords(uint64_t address, uint32_t (&words)[2])
    {
        using L = AddressPairLayout;
        // The second word's field from that word's first bit.
        constexpr SysRecordField low{L::addressLow.name, L::addressLow.byteOffset - 4, L::addressLow.bitOffset,
                                     L::addressLow.width};
        static_assert(L::addressHigh.endBit() <= 32 && L::addressLow.byteOffset >= 4 && low.endBit() <= 32);
        words[0] = sysWord32With(0, L::addressHigh, (address >> 32) & 0xFFFF);
        words[1] = sysWord32With(0, low, (address >> 2) & 0x3FFFFFFF);
    }

    // The word pair of rectangle [x0, x1) x [y0, y1); an empty rectangle gives 0x80000000 and 0.
    struct ScissorWords {
        uint32_t first = 0;
        uint32_t second = 0;
        friend bool operator==(const ScissorWords&, const ScissorWords&) = default;
    };
    static ScissorWords scissorWords(uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1);

    // Whether some viewport overlaps an earlier one on both axes (strictly; a negative size extends
    // towards smaller coordinates).
    static bool viewportsOverlap(const ViewportImpl<double>* viewports, unsigned count);
    static bool viewportsOverlap(const ViewportImpl<float>* viewports, unsigned count);

    // The viewport token of a render encoder (520 bytes). The header and flags bits other than the
    // viewport count and the overlap flag, and the scissor pairs, belong to the clip-rectangle state.
    class RasterToken {
    public:
        static constexpr size_t kSize = 520;
        struct Layout {
            static constexpr size_t kSize = RasterToken::kSize;
            // The header's viewport count and the flags word's overlap flag, where the token holds them.
            static constexpr SysRecordField viewportCountMinus1 = sysRenamedField("viewportCountMinus1", StateHeaderLayout::ViewportCount);
            static constexpr SysRecordField overlapFlag = sysRenamedField("overlapFlag", DockyardPPPViewportFlagsLayout::overlapFlag, 132);
            static constexpr SysRecordField fields[] = {viewportCountMinus1, overlapFlag};
        };
        static constexpr size_t kScissorOffset = 4;
        static constexpr size_t kTransformOffset = 136;

        // Sets the count, the transforms and the overlap flag; false (nothing changed) for a count
        // outside 1 to 16.
        bool setViewports(const ViewportImpl<double>* viewports, unsigned count);
        // Header word, the first n scissor pairs, the flags word, the first n transforms: 8 + 32 n
        // bytes. Returns the end.
        unsigned* emit(unsigned* out) const;
        unsigned viewportCount() const { return static_cast<unsigned>(_record.get(Layout::viewportCountMinus1)) + 1; }

        uint32_t headerWord() const { return word(0); }
        void setHeaderWord(uint32_t w) { setWord(0, w); }
        uint32_t flagsWord() const { return word(132); }
        void setFlagsWord(uint32_t w) { setWord(132, w); }
        ScissorWords scissor(unsigned i) const { return {word(kScissorOffset + 8 * i), word(kScissorOffset + 8 * i + 4)}; }
        bool setScissor(unsigned i, ScissorWords w);
        std::span<const uint8_t> bytes() const { return _record.span(); }

    private:
        uint32_t word(size_t offset) const;
        void setWord(size_t offset, uint32_t w);
        SysRecord<Layout> _record;
    };

    // The pipeline-state update token of one indirect render command: a 60-byte head followed by
    // the bounds rectangles, viewports, user scissors and scissor rectangles, all in the command's
    // storage. A view over that storage.
    class FlexiblePSOUpdateToken {
    public:
        struct HeadLayout {
            static constexpr size_t kSize = 60;
#define TARN_PPP_FLEXIBLE_HEAD_FIELDS(F)                                                                   \
    F(controlBits, 0, 0, 8) F(perViewportScissors, 1, 2, 1) F(boundsCount, 4, 0, 8) F(viewportCount, 5, 0, 8) \
    F(updateFlags, 8, 0, 32) F(kept0, 12, 0, 32) F(kept1, 16, 0, 32) F(kept2, 20, 0, 32) F(stateA0, 24, 0, 32)  \
    F(stateA1, 28, 0, 32) F(stateB0, 32, 0, 32) F(stateB1, 36, 0, 32) F(stateC0, 40, 0, 32) F(stateC1, 44, 0, 32) \
    F(stateD0, 48, 0, 32) F(stateD1, 52, 0, 32) F(stateE, 56, 0, 32)
            SYS_RECORD_FIELDS(TARN_PPP_FLEXIBLE_HEAD_FIELDS)
#undef TARN_PPP_FLEXIBLE_HEAD_FIELDS
        };
        // Which parts follow in the emitted token, in output order: the emitted token is a PPP state
        // block and these are bits of its header word.
        struct UpdateFlagsLayout {
            static constexpr size_t kSize = 4;
            using H = StateHeaderLayout;
            static constexpr SysRecordField stateA = sysRenamedField("stateA", H::PresFrgFaceStencil);
            static constexpr SysRecordField stateB = sysRenamedField("stateB", H::PresFrgDbiasAddr);
            static constexpr SysRecordField stateC = sysRenamedField("stateC", H::PresFrgScissorsAddr);
            static constexpr SysRecordField stateD = sysRenamedField("stateD", H::PresFrgDboundsAddr);
            static constexpr SysRecordField scissors = sysRenamedField("scissors", H::PresRegionClip);
            static constexpr SysRecordField viewports = sysRenamedField("viewports", H::PresViewport);
            static constexpr SysRecordField stateE = sysRenamedField("stateE", H::PresPppctrl);
            static constexpr SysRecordField fields[] = {stateA, stateB, stateC, stateD, scissors, viewports, stateE};
        };
        // A stored viewport: x, y, w, h, near, far as floats.
        struct ViewportLayout {
            static constexpr size_t kSize = 24;
#define TARN_PPP_FLEXIBLE_VIEWPORT_FIELDS(F) F(x, 0, 0, 32) F(y, 4, 0, 32) F(w, 8, 0, 32) F(h, 12, 0, 32) F(zNear, 16, 0, 32) F(zFar, 20, 0, 32)
            SYS_RECORD_FIELDS(TARN_PPP_FLEXIBLE_VIEWPORT_FIELDS)
#undef TARN_PPP_FLEXIBLE_VIEWPORT_FIELDS
        };
        // A scissor rectangle, x1 and y1 exclusive.
        struct RectLayout {
            static constexpr size_t kSize = 16;
#define TARN_PPP_RECT_FIELDS(F) F(x0, 0, 0, 32) F(x1, 4, 0, 32) F(y0, 8, 0, 32) F(y1, 12, 0, 32)
            SYS_RECORD_FIELDS(TARN_PPP_RECT_FIELDS)
#undef TARN_PPP_RECT_FIELDS
        };

        explicit FlexiblePSOUpdateToken(std::span<uint8_t> storage) : _storage(storage) {}

        uint64_t get(const SysRecordField& headField) const;
        bool set(const SysRecordField& headField, uint64_t value);
        // Offsets of the arrays from the head, by the counts the head holds.
        size_t viewportsOffset() const;
        size_t userScissorsOffset() const;
        size_t scissorRectsOffset() const;
        // Bytes the head and its arrays take; whether the storage holds them.
        size_t storageBytes() const;
        bool valid() const { return _storage.size() >= HeadLayout::kSize && storageBytes() <= _storage.size(); }
        // Bytes `emit` writes.
        size_t emittedBytes() const;
        // Writes the update flags and the parts they select; returns the bytes written, 0 (nothing
        // written) when the storage does not hold what the counts name.
        size_t emit(void* out) const;

    private:
        std::span<uint8_t> _storage;
    };
};

}  // namespace Tarn
