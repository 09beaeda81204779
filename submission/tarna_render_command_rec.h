// Views of a render kick's driver command record (2712 bytes): its render part from record offset 200
// (`TarnRenderCommandRec`), the tiling part at the same place (`TarnTACommandRec`) and the 3D part from
// offset 920 (`Tarn3DCommandRec` for the render command, `Tarn3DCommandCommonRec` for resolve and
// depth-copy commands). Every field is the render record's one field table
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
    uint64_t get(const SysRecordField& f) const { return sysRecordGet(bytes(), f).value_or(0); }
    bool set(const SysRecordField& f, uint64_t value) { return sysRecordSet(bytes(), f, value); }

    RenderCommandRecordView() = delete;
};

class TarnRenderCommandRec : public RenderCommandRecordView<TarnRenderCommandRec, DockyardRenderCommandLayout::kRenderPartOffset> {};
class TarnTACommandRec : public RenderCommandRecordView<TarnTACommandRec, DockyardRenderCommandLayout::kTAPartOffset> {};
class Tarn3DCommandRec : public RenderCommandRecordView<Tarn3DCommandRec, DockyardRenderCommandLayout::k3DPartOffset> {};
class Tarn3DCommandCommonRec
    : public RenderCommandRecordView<Tarn3DCommandCommonRec, DockyardRenderCommandLayout::k3DPartOffset> {};

}  // namespace Tarn
