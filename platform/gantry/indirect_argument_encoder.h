// Gantry's base of argument encoders: what the driver's encoder falls back to for the framework's own
// behaviour (nested encoders, intersection function tables on a device that emulates ray tracing).
// The stand-in counts the intersection-table writes it is given, so tests can see the fallback taken.
#pragma once

#include <cstdint>

#include "platform/gantry/function_table.h"
#include "platform/kiln/object.h"
#include "platform/kiln/texture_descriptor.h"

class GantryKilnIndirectArgumentEncoder : public KLNObject {
public:
    // The framework's encoder of a nested argument buffer: not modelled by the stand-in (nil).
    virtual Ref<KLNObject> newArgumentEncoderForBufferAtIndex(uint64_t) { return nullptr; }
    virtual void setIntersectionFunctionTable_atBufferIndex(GantryKilnIntersectionFunctionTable*, uint64_t)
    {
        ++_baseIntersectionTableWrites;
    }
    virtual void setIntersectionFunctionTables_withBufferRange(GantryKilnIntersectionFunctionTable* const*, KLNRange range)
    {
        _baseIntersectionTableWrites += range.length;
    }
    // Intersection tables the base was asked to write.
    uint64_t baseIntersectionTableWrites() const { return _baseIntersectionTableWrites; }

protected:
    GantryKilnIndirectArgumentEncoder() = default;
    ~GantryKilnIndirectArgumentEncoder() override = default;

private:
    uint64_t _baseIntersectionTableWrites = 0;
};
