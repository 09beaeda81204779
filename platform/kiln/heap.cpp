/*
 * Rejects a heap descriptor by upper bounds on its fields, and accepts a size of zero just for
 * sparse heaps.
 */
#include "platform/kiln/heap.h"

bool KLNHeapDescriptor::validateWithDevice(const KLNDevice*) const
{
    if (type > KLNHeapTypeSparse) return false;
    if (storageMode > KLNStorageModePrivate) return false;
    if (hazardTrackingMode > KLNHazardTrackingModeTracked) return false;
    if (cpuCacheMode > 1) return false;
    if (type != KLNHeapTypeSparse && size == 0) return false;
    return true;
}
