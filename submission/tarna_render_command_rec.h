// Views of a render kick's driver command record (2712 bytes): its render part from record offset 200
// (`TarnRenderCommandRec`), the tiling part at the same place (`TarnTACommandRec`) and the 3D part from
// offset 920 (`Tarn3DCommandRec`; `Tarn3DCommandCommonRec` is the part it shares with fast-render
// commands). Every field is the render record's one field table
// (`DockyardRenderCommandLayout`, offsets from the record start); a view only knows where it lies.
#pragma once

#include <cstdint>
#include <span>

#include "platform/dockyard/command_records.h"

namespace Tarn {

template <class Self, uint32_t Offset>
class RenderCommandRecordView {
public:
    static constexpr uint32_t kViewOffset = Offset;
    static constexpr size_t kRecordSize = DockyardRenderCommandLayout::kSize;

    // The view of a whole render kick record (at least kRecordSize bytes).
    static Self* fromRecord(uint8_t* record) { return reinterpret_cast<Self*>(record + kViewOffset); }
    uint8_t* record() { return reinterpret_cast<uint8_t*>(this) - kViewOffset; }
    const uint8_t* record() const { return reinterpret_cast<const uint8_t*>(this) - kViewOffset; }
    std::span<uint8_t> bytes() { return {record(), kRecordSize}; }
    std::span<const uint8_t> bytes() const { return {record(), kRecordSize}; }
    // Inline, so that a field known at compile time is a load, a mask and a shift; 0 (get) or refused
    // (set) for a field outside the record.
    [[gnu::always_inline]] uint64_t get(const SysRecordField& f) const
    {
        return f.fitsIn(kRecordSize) ? sysRecordGetSized(record(), kRecordSize, f) : 0;
    }
    [[gnu::always_inline]] bool set(const SysRecordField& f, uint64_t value) { return sysRecordSet(bytes(), f, value); }

    RenderCommandRecordView() = delete;
};

class TarnRenderCommandRec : public RenderCommandRecordView<TarnRenderCommandRec, DockyardRenderCommandLayout::kRenderPartOffset> {};
class TarnTACommandRec : public RenderCommandRecordView<TarnTACommandRec, DockyardRenderCommandLayout::kTAPartOffset> {};
class Tarn3DCommandRec : public RenderCommandRecordView<Tarn3DCommandRec, DockyardRenderCommandLayout::k3DPartOffset> {};
// The 3D part that render kicks and fast-render commands share (0x490 bytes): at record offset 920 of
// a render kick, and as the sub-record at offset 200 of a fast-render command (the depth copy and the
// resolve after a pass, the blits). Its fields are the render record's (offsets from the render record
// start); the view places them from its own start and refuses a field outside the shared part.
class Tarn3DCommandCommonRec {
public:
    static constexpr uint32_t kPartOffset = DockyardRenderCommandLayout::k3DPartOffset;
    static constexpr size_t kPartSize = DockyardFastRenderCommandLayout::kPayloadSize;

    static Tarn3DCommandCommonRec* fromRecord(uint8_t* renderRecord)
    {
        return reinterpret_cast<Tarn3DCommandCommonRec*>(renderRecord + kPartOffset);
    }
    static Tarn3DCommandCommonRec* fromFastRenderRecord(uint8_t* record)
    {
        return reinterpret_cast<Tarn3DCommandCommonRec*>(record + DockyardFastRenderCommandLayout::kPayloadOffset);
    }
    std::span<uint8_t> bytes() { return {reinterpret_cast<uint8_t*>(this), kPartSize}; }
    std::span<const uint8_t> bytes() const { return {reinterpret_cast<const uint8_t*>(this), kPartSize}; }
    uint64_t get(const SysRecordField& f) const { return sysRecordGet(bytes(), local(f)).value_or(0); }
    bool set(const SysRecordField& f, uint64_t value) { return sysRecordSet(bytes(), local(f), value); }

    Tarn3DCommandCommonRec() = delete;

private:
    // The field at its place in the part; a field before the part gets width 0, which fits nowhere.
    static constexpr SysRecordField local(const SysRecordField& f)
    {
        if (f.byteOffset < kPartOffset) return {f.name, 0, 0, 0};
        return {f.name, f.byteOffset - kPartOffset, f.bitOffset, f.width};
    }
};

}  // namespace Tarn
