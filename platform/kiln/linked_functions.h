// The functions a pipeline stage links: visible functions, binary functions and private functions.
#pragma once

#include <vector>

#include "platform/kiln/function.h"
#include "platform/kiln/object.h"
#include "platform/kiln/property.h"

class KLNLinkedFunctions final : public KLNObject {
    KLN_PROPERTY(std::vector<Ref<KLNFunction>>, functions, setFunctions, {})
    KLN_PROPERTY(std::vector<Ref<KLNFunction>>, binaryFunctions, setBinaryFunctions, {})
    KLN_PROPERTY(std::vector<Ref<KLNFunction>>, privateFunctions, setPrivateFunctions, {})
};
