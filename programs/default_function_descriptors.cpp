/*
 * Builds an empty FlatBuffers table for each stage kind and reads scalar fields from it. As no
 * field is stored, a read falls through to the schema default the caller passes.
 */
#include "programs/default_function_descriptors.h"

#include <flatbuffers/flatbuffers.h>

namespace Tarn {

DefaultFunctionDescriptor::DefaultFunctionDescriptor()
{
    flatbuffers::FlatBufferBuilder builder(64);
    const flatbuffers::uoffset_t start = builder.StartTable();
    // Finish writes the root offset that GetRoot follows later, so it must precede copying the
    // bytes out.
    builder.Finish(flatbuffers::Offset<flatbuffers::Table>(builder.EndTable(start)));
    _table.assign(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

const DefaultFunctionDescriptor& DefaultFunctionDescriptor::forKind(FunctionDescriptorKind kind)
{
    // Built together on the first call; a function-local static is initialised once even when first
    // calls race.
    static const DefaultFunctionDescriptor descriptors[6];
    // The enumerator's value is the index, so the array length must match the enum.
    return descriptors[static_cast<size_t>(kind)];
}

uint64_t DefaultFunctionDescriptor::fieldValue(uint16_t tag, unsigned width, uint64_t schemaDefault) const
{
    const auto* table = flatbuffers::GetRoot<flatbuffers::Table>(_table.data());
    // Narrow widths truncate the default: 0x1FF at width 1 reads as 0xFF.
    switch (width) {
    case 1: return table->GetField<uint8_t>(tag, static_cast<uint8_t>(schemaDefault));
    case 2: return table->GetField<uint16_t>(tag, static_cast<uint16_t>(schemaDefault));
    case 4: return table->GetField<uint32_t>(tag, static_cast<uint32_t>(schemaDefault));
    default: return table->GetField<uint64_t>(tag, schemaDefault);
    }
}

}  // namespace Tarn
