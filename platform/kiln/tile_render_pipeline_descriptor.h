// Descriptor of a tile render pipeline, as far as the device reads it: its label.
#pragma once

#include <string>

#include "platform/kiln/object.h"
#include "platform/kiln/property.h"

class KLNTileRenderPipelineDescriptor final : public KLNObject {
    KLN_PROPERTY(std::string, label, setLabel, {})
};
