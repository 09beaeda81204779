// The driver's checks and calls on the kernel connection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/gantry/device.h"

namespace Tarn {

// Calls a structure method with no input; reports a failed call naming the method.
DockyardReturn callO(DockyardConnection* connect, uint32_t selector, const char* what, void* output, size_t* outputSize);

// Checks once per process (until it first succeeds) that the kernel connection works and that the
// kernel driver's build is usable. Returns false, having reported why, when it is not.
bool checkDeviceConnectionSanity(GantryDeviceRef device);
void resetConnectionSanityForTesting();

}  // namespace Tarn
