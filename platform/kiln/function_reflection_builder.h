// The framework's builder of a function's reflection inside a pipeline stage: from the stage's
// serialised reflection data, for the function a descriptor names.
#pragma once

#include "platform/kiln/data.h"
#include "platform/kiln/function_reflection.h"

class KLNDevice;
class KLNFunctionDescriptor;

// Null for a null descriptor or without reflection data.
Ref<KLNFunctionReflection> newFunctionReflectionWithFunctionDescriptor(const KLNFunctionDescriptor* descriptor,
                                                                       KLNDevice* device, const KLNData* reflectionData);
