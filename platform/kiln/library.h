// A library of shader functions, as the compiler compiles it into a dynamic library: its label and the
// install name dynamic libraries made from it carry.
#pragma once

#include <string>

#include "platform/kiln/object.h"
#include "platform/kiln/property.h"

class KLNLibrary final : public KLNObject {
    KLN_PROPERTY(std::string, label, setLabel, {})
    KLN_PROPERTY(std::string, installName, setInstallName, {})
};
