/*
 * Fills a name-to-address hash map from a compile reply's link metadata and answers lookups from
 * it. Since nothing is locked, populate must have finished before other threads look names up.
 */
#include "programs/visible_functions_map.h"

#include "compiler/tkc_deserialized_reply.h"
#include "compiler/tkc_metadata_table.h"
#include "platform/compiler_service/metadata_schema.h"

namespace Tarn {

void VisibleFunctionsMap::populate(const TKCDeserializedReply& reply, uint64_t codeAddress)
{
    namespace ML = TKCMetadata::ModuleLink;
    namespace VF = TKCMetadata::VisibleFunction;
    const TKCMetadataTable root = TKCMetadataTable::root(reply.section(TKCDeserializedReply::kSlotLoaderMetadata).bytes());
    // A reply without link data adds nothing, so its names are later reported as kNotFound.
    if (!root.has(TKCMetadata::LinkRoot::kModuleLink)) return;
    const TKCMetadataTable module = root.table(TKCMetadata::LinkRoot::kModuleLink);
    const size_t count = module.vectorLength(ML::kVisibleFunctions, 4);
    for (size_t i = 0; i < count; ++i) {
        const TKCMetadataTable record = module.tableAt(ML::kVisibleFunctions, i);
        if (!record.has(VF::kName)) continue;
        // Addresses wrap like the GPU's 64-bit arithmetic; a later record of the same name is dropped.
        _addresses.try_emplace(std::string(record.string(VF::kName)), codeAddress + record.u64(VF::kOffset));
    }
}

// Returns the full address, not an offset: code at 0x10000 with a record offset of 0x40 gives
// 0x10040.
uint64_t VisibleFunctionsMap::getVisibleFunctionOffset(const char* name) const
{
    // Building the string key from a null pointer would be undefined.
    if (!name) return kNotFound;
    const auto it = _addresses.find(name);
    return it == _addresses.end() ? kNotFound : it->second;
}

}  // namespace Tarn
