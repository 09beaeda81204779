// The functions a pipeline stage links: visible functions, binary functions and private functions.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/kiln/function.h"
#include "platform/kiln/object.h"
#include "platform/kiln/property.h"

// Visible-function groups: group name to its functions.
using KLNFunctionGroups = std::map<std::string, std::vector<Ref<KLNFunction>>>;

class KLNLinkedFunctions final : public KLNObject {
    KLN_PROPERTY(std::vector<Ref<KLNFunction>>, functions, setFunctions, {})
    KLN_PROPERTY(std::vector<Ref<KLNFunction>>, binaryFunctions, setBinaryFunctions, {})
    KLN_PROPERTY(std::vector<Ref<KLNFunction>>, privateFunctions, setPrivateFunctions, {})
    // Visible-function groups by name.
    KLN_PROPERTY(KLNFunctionGroups, groups, setGroups, {})
};
