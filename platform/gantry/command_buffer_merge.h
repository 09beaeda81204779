// What the driver uses to join the work of several command buffers into one: resource lists merged
// into another, residency-set lists gathered from several command buffers for one submission, and the
// emptying of a command buffer's kernel command stream whose work went into another's.
#pragma once

#include <functional>
#include <vector>

#include "platform/gantry/command_buffer.h"
#include "platform/gantry/command_buffer_storage.h"
#include "platform/gantry/resource_list.h"

// Enters every entry of `from` into `into` with its flags (an allocation already there gets them ORed
// in). False when either list is null or `into` refuses an entry (full, or its injected refusal); the
// entries entered before the refused one stay.
bool GantryResourceListMergeLists(GantryResourceList* into, const GantryResourceList* from);
// The same for the list of one segment (a kick) of a command buffer.
bool GantryResourceListMerge(GantryResourceList* into, const GantryResourceList* segmentList);

// The residency sets that several command buffers bring to one submission. In this platform a command
// buffer's storage is submitted with the residency sets of its command buffer, so the list gathers
// those.
struct GantryKilnResidencySetList {
    GantryKilnCommandBuffer* primary = nullptr;
    std::vector<Ref<KLNResidencySet>> sets;
};
GantryKilnResidencySetList* GantryKilnResidencySetListCreate(GantryKilnCommandBuffer* primary);
void GantryKilnResidencySetListDestroy(GantryKilnResidencySetList* list);
// Adds the residency sets of `commandBuffer` to the list; false (nothing added) when refused.
bool GantryKilnCommandBufferStorageMergeResidencySetList(GantryKilnResidencySetList* list,
                                                        GantryKilnCommandBuffer* commandBuffer);
// Makes the gathered sets resident for the list's primary command buffer (each once).
void GantryKilnCommandBufferStorageFinalizeResidencySetList(GantryKilnResidencySetList* list);
// Tests: a merge into a residency-set list is refused while this answers true for the command buffer.
std::function<bool(const GantryKilnCommandBuffer*)>& gantryResidencySetListMergeRefusalForTesting();

// Drops everything written to the kernel command stream (the write position goes back to its start,
// no segment stays open and the segment table empties, the kick count restarts). The pool buffers
// stay: another command buffer's work may still point into them.
void GantryKilnCommandBufferStorageResetKernelCommands(GantryKilnCommandBufferStorage* storage);
