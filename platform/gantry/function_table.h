// Gantry bases of function tables. A visible function table owns its memory as a GPU buffer (whole or
// sub-allocated from a primary buffer, through the buffer initialisers). An intersection function table
// is a resource over the memory of a buffer the driver made for it: it shares that buffer's allocation
// and keeps the buffer alive.
#pragma once

#include <cstdint>

#include "platform/gantry/buffer.h"
#include "platform/gantry/resource.h"

class GantryKilnVisibleFunctionTable : public GantryKilnBuffer {
protected:
    GantryKilnVisibleFunctionTable() = default;
    ~GantryKilnVisibleFunctionTable() override = default;
};

class GantryKilnIntersectionFunctionTable : public GantryKilnResource {
public:
    static GantryKilnIntersectionFunctionTable* alloc() { return new GantryKilnIntersectionFunctionTable; }

    // Makes the table a resource over the whole of `backing` (retained). Consumes the allocation's
    // reference: without a valid backing resource the object is released and nullptr returned.
    GantryKilnIntersectionFunctionTable* initWithResource(GantryKilnResource* backing);
    // The table of a device that emulates ray tracing: a resource over `table` (retained), whose
    // entries the emulation reads. Same failure rule as initWithResource.
    GantryKilnIntersectionFunctionTable* initWithVisibleFunctionTable(GantryKilnVisibleFunctionTable* table);
    GantryKilnVisibleFunctionTable* visibleFunctionTable() const { return _visibleFunctionTable.get(); }

    GantryKilnResource* backingResource() override { return _backing ? _backing.get() : this; }

protected:
    GantryKilnIntersectionFunctionTable() = default;
    ~GantryKilnIntersectionFunctionTable() override = default;

private:
    Ref<GantryKilnVisibleFunctionTable> _visibleFunctionTable;
};

// Device trace codes of visible-function compiles: the request sent and its reply received.
inline constexpr uint32_t kGantryTraceVisibleFunctionCompile = 288;
inline constexpr uint32_t kGantryTraceVisibleFunctionCompileReply = 289;
