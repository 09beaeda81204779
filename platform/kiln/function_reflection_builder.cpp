#include "platform/kiln/function_reflection_builder.h"

#include "platform/kiln/function_descriptor.h"

Ref<KLNFunctionReflection> newFunctionReflectionWithFunctionDescriptor(const KLNFunctionDescriptor* descriptor,
                                                                       KLNDevice*, const KLNData* reflectionData)
{
    if (!descriptor || !reflectionData) return nullptr;
    // The functions a pipeline stage reflects by descriptor are the visible functions linked into it.
    return KLNFunctionReflection::newReflectionWithData_functionType_options(reflectionData, KLNFunctionTypeVisible,
                                                                            descriptor->options());
}
