// A compute pipeline descriptor, as far as compiles read it so far: the driver compiler options.
#pragma once

#include <string>

#include "platform/kiln/dictionary.h"
#include "platform/kiln/object.h"
#include "platform/kiln/property.h"

class KLNComputePipelineDescriptor final : public KLNObject {
    KLN_PROPERTY(Ref<KLNDictionary>, driverCompilerOptions, setDriverCompilerOptions, nullptr)
    KLN_PROPERTY(std::string, label, setLabel, {})
};
