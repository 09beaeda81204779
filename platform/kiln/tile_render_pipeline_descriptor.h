// Descriptor of a tile render pipeline, as far as the device reads it: its label.
#pragma once

#include <string>

#include "platform/kiln/error.h"
#include "platform/kiln/object.h"
#include "platform/kiln/property.h"

class KLNDevice;

class KLNTileRenderPipelineDescriptor final : public KLNObject {
    KLN_PROPERTY(std::string, label, setLabel, {})
    // Framework validation (stand-in): a non-empty failure text makes it fail with that description.
    KLN_PROPERTY(std::string, validationFailure, setValidationFailure, {})

public:
    bool validateWithDevice_error(const KLNDevice* device, Ref<KLNError>* error) const;
};
