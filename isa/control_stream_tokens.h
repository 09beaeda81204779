#pragma once
// The tokens the encoders write into the vertex (VDM) and compute (CDM) control streams. Their field
// tables are shared with the kernel stand-in's kick decoder (platform/dockyard/control_stream_records.h);
// these helpers fill them by field.
#include <cstdint>

#include "platform/dockyard/control_stream_records.h"
#include "platform/system/record_fields.h"

namespace Tarn {

using VDMStateUpdate = SysRecord<DockyardVDMStateUpdateLayout>;
using VDMStreamLink = SysRecord<DockyardVDMStreamLinkLayout>;
using VDMDirectDraw = SysRecord<DockyardVDMDirectDrawLayout>;
using PPPStateHeader = SysRecord<DockyardPPPStateHeaderLayout>;

// The state update that points at a PPP state block of `sizeInWords` words at `blockAddress` (4-byte
// aligned; address bits 40 and up are not carried).
[[gnu::always_inline]] inline VDMStateUpdate vdmStateUpdate(uint64_t blockAddress, uint32_t sizeInWords)
{
    using L = DockyardVDMStateUpdateLayout;
    VDMStateUpdate t;
    t.set(L::kind, kDockyardVDMStateUpdate);
    t.set(L::addressHigh, (blockAddress >> 32) & L::addressHigh.maxValue());
    t.set(L::sizeInWords, sizeInWords & L::sizeInWords.maxValue());
    t.set(L::addressLow, (blockAddress >> 2) & L::addressLow.maxValue());
    return t;
}

// The link that continues the vertex control stream at `target`.
inline VDMStreamLink vdmStreamLink(uint64_t target)
{
    using L = DockyardVDMStreamLinkLayout;
    VDMStreamLink t;
    t.set(L::kind, L::kKind);
    t.set(L::addressHigh, (target >> 32) & L::addressHigh.maxValue());
    t.set(L::addressLow, target & L::addressLow.maxValue());
    return t;
}

// A direct non-indexed draw; `control` is the primitive table's entry for the draw (its restart-enable
// bit is cleared).
inline VDMDirectDraw vdmDirectDraw(uint32_t control, uint32_t vertexCount, uint32_t instanceCount, uint32_t vertexStart)
{
    using L = DockyardVDMDirectDrawLayout;
    VDMDirectDraw t;
    t.set(L::control, control);
    sysRecordSet(t.span(), DockyardVDMDrawControlLayout::restartEnable, 0);
    t.set(L::vertexCount, vertexCount);
    t.set(L::instanceCount, instanceCount);
    t.set(L::vertexStart, vertexStart);
    return t;
}

}  // namespace Tarn
