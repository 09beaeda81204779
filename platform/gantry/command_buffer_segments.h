// The segment table of a command buffer's storage: one entry per kick begun in its kernel command
// stream, in order. Each entry knows where its record lies in the stream, the resource list of the
// allocations its work uses and where its sideband data starts: the kernel reads a kick's sideband
// offsets (fence and timestamp blocks) from the segment's sideband offset on. A command buffer's own
// kicks start at 0; kicks copied in from another command buffer's storage carry the offset at which
// that storage's sideband data was copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/gantry/command_buffer_storage.h"

struct GantryCommandBufferSegment {
    uint8_t* record = nullptr;      // where the segment's record starts in the stream
    uint64_t size = 0;              // bytes from the record to the write position at the segment's end; 0 while open
    uint64_t sidebandOffset = 0;    // where the segment's sideband data starts in the sideband buffer
    // The allocations the segment's work uses: a list of its own (the storage's `resourceList` while it
    // is the newest segment).
    GantryResourceList* resourceList = nullptr;
    bool open = false;
};

// Segments begun so far (the open one included); emptied when the storage's kernel commands are reset.
size_t GantryKilnCommandBufferStorageSegmentCount(const GantryKilnCommandBufferStorage* storage);
// Entry `index` (pointers taken afresh: a growing stream moves), or nothing past the table.
std::optional<GantryCommandBufferSegment> GantryKilnCommandBufferStorageSegmentAt(const GantryKilnCommandBufferStorage* storage,
                                                                                 size_t index);
// The sideband offset of the open segment; false (nothing changed) when no segment is open.
bool GantryKilnCommandBufferStorageSetCurrentSegmentSidebandOffset(GantryKilnCommandBufferStorage* storage, uint64_t offset);
// Bytes the sideband buffer holds (0 without one).
uint64_t GantryKilnCommandBufferStorageSidebandUsed(const GantryKilnCommandBufferStorage* storage);
// Forgets every segment (the kernel commands were dropped); their resources stay listed.
void GantryKilnCommandBufferStorageClearSegments(GantryKilnCommandBufferStorage* storage);
// The kernel identifiers of every allocation in the kicks' lists, each once, in the order first entered.
std::vector<uint32_t> GantryKilnCommandBufferStorageKernelResourceIds(const GantryKilnCommandBufferStorage* storage);
// Drops the entries of every kick's list and their references (the work completed).
void GantryKilnCommandBufferStorageClearResourceLists(GantryKilnCommandBufferStorage* storage);
