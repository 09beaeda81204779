// Resource trace signposts ("Kiln Buffer Resource", "Tarn Internal Buffer Resource", "Kiln Heap
// Resource", "Tarn Heap Resource"): the Key=value messages and where they go.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct GantryAllocationRecord;

namespace Tarn {

struct SignpostField {
    const char* separator;  // written before the field (nothing before the first)
    const char* key;
    bool isString;
    uint64_t number;
    std::string text;
};

// Field separators of the resource signposts.
inline constexpr const char* kSignpostSepBuffer = " \t\t\t\t\t\t\t\t  ";  // space, 8 tabs, 2 spaces
inline constexpr const char* kSignpostSepHeap = " \t\t\t\t\t\t\t  ";      // space, 7 tabs, 2 spaces
inline constexpr const char* kSignpostSepHeapTail = "\t\t\t\t\t\t\t  ";   // 7 tabs, 2 spaces

inline SignpostField signpostNumber(const char* sep, const char* key, uint64_t v) { return {sep, key, false, v, {}}; }
inline SignpostField signpostString(const char* sep, const char* key, std::string v)
{
    return {sep, key, true, 0, std::move(v)};
}

// Key=value for each field (numbers as %llu, strings as %s), with each field's separator before it.
std::string formatSignpostFields(const std::vector<SignpostField>& fields);

// The packed info word of the resource signposts: device registry identifier in bits 0-31, the record's
// bytes 144 and 152 in bits 32-39 and 48-55.
uint64_t signpostInfoPacked1(uint64_t registryID, const GantryAllocationRecord& record);

// The driver's subsystem of the system's signpost log.
inline constexpr const char* kTarnSignpostSubsystem = "com.brennic.tarn.signposts";

// Whether signposts are being collected; the resource signposts go to the ResourceAllocation channel.
bool resourceSignpostsEnabled();
void emitResourceSignpost(const char* event, const std::string& message);

}  // namespace Tarn
