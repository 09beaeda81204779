/*
 * Flattens a reply's program table into plain owned entries. The constructor resolves that table
 * once and runs the same reader over four lists, with a switch for the element layout of the last
 * one, then takes the area size and the mask words directly.
 */
#include "programs/variants/program_bindings_list.h"

#include "compiler/tkc_deserialized_reply.h"
#include "compiler/tkc_metadata_table.h"
#include "platform/compiler_service/metadata_schema.h"

namespace Tarn {
namespace {

namespace P = TKCMetadata::Program;
namespace B = TKCMetadata::Binding;
namespace SB = TKCMetadata::SpecialBinding;

// `special` chooses the field numbering, because special elements store their value and position
// under other fields; `flag` then keeps its default.
void readEntries(const TKCMetadataTable& table, unsigned field, bool special,
                 ProgramBindingsAndDMAList::EntryList& out)
{
    const size_t count = table.vectorLength(field, 4);
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const TKCMetadataTable t = table.tableAt(field, i);
        auto e = std::make_unique<ProgramBindingsAndDMAList::GatherTableEntry>();
        if (special) {
            // The cast through uint8_t stops sign extension: a stored byte 0xFF becomes 255 here
            // but -1 in the other branch.
            e->kind = static_cast<uint8_t>(t.i8(SB::kKind));
            e->bindPoint = static_cast<int32_t>(t.u32(SB::kValue));
            e->index = t.u32(SB::kPosition);
        } else {
            e->kind = t.i8(B::kKind);
            e->bindPoint = static_cast<int32_t>(t.u32(B::kBindPoint));
            e->index = t.u32(B::kIndex);
            e->flag = t.flag(B::kFlag);
        }
        out.push_back(std::move(e));
    }
}

}  // namespace

ProgramBindingsAndDMAList::ProgramBindingsAndDMAList(const TKCDeserializedReply& reply)
{
    const TKCMetadataTable table =
        TKCMetadataTable::root(reply.getBackendMetadataBuffer()).table(TKCMetadata::Root::kProgram);
    readEntries(table, P::kTextureBindings, false, textureEntries);
    readEntries(table, P::kSamplerBindings, false, samplerEntries);
    readEntries(table, P::kBufferBindings, false, bufferEntries);
    readEntries(table, P::kSpecialBindings, true, specialEntries);
    driverArgumentAreaSize = table.u32(P::kDriverArgumentAreaSize);
    // Relies on the mask fields having consecutive numbers: element i comes from field
    // kResourceMaskFirst + i.
    for (unsigned i = 0; i < bindingMasks.size(); ++i) bindingMasks[i] = table.u64(P::kResourceMaskFirst + i);
}

}  // namespace Tarn
