// The newer API's function descriptors: a function of a library, a specialised function, or a function
// stitched from a graph; and the static linking descriptor that lists the functions a pipeline links.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/kiln/function_constant_values.h"
#include "platform/kiln/library.h"
#include "platform/kiln/object.h"
#include "platform/kiln/property.h"
#include "platform/kiln/stitched_library_descriptor.h"

// Base of the function descriptors; the framework may hand other kinds the driver does not know.
class KLN4FunctionDescriptor : public KLNObject {
public:
    // Equal descriptors name the same function made the same way.
    virtual bool isEqual(const KLN4FunctionDescriptor* other) const { return other == this; }

protected:
    ~KLN4FunctionDescriptor() override = default;
};

class KLN4LibraryFunctionDescriptor final : public KLN4FunctionDescriptor {
    KLN_PROPERTY(Ref<KLNLibrary>, library, setLibrary, nullptr)
    KLN_PROPERTY(std::string, name, setName, {})

public:
    bool isEqual(const KLN4FunctionDescriptor* other) const override;
};

class KLN4SpecializedFunctionDescriptor final : public KLN4FunctionDescriptor {
    KLN_PROPERTY(Ref<KLN4FunctionDescriptor>, functionDescriptor, setFunctionDescriptor, nullptr)
    KLN_PROPERTY(Ref<KLNFunctionConstantValues>, constantValues, setConstantValues, nullptr)
    KLN_PROPERTY(std::string, specializedName, setSpecializedName, {})

public:
    bool isEqual(const KLN4FunctionDescriptor* other) const override;
};

class KLN4StitchedFunctionDescriptor final : public KLN4FunctionDescriptor {
    KLN_PROPERTY(Ref<KLNFunctionStitchingGraph>, functionGraph, setFunctionGraph, nullptr)
    KLN_PROPERTY(std::vector<Ref<KLN4FunctionDescriptor>>, functionDescriptors, setFunctionDescriptors, {})

public:
    bool isEqual(const KLN4FunctionDescriptor* other) const override;
};

// The functions a pipeline stage links statically: visible functions, private functions, and named
// groups of them.
class KLN4StaticLinkingDescriptor final : public KLNObject {
public:
    using Groups = std::map<std::string, std::vector<Ref<KLN4FunctionDescriptor>>>;

    KLN_PROPERTY(std::vector<Ref<KLN4FunctionDescriptor>>, functionDescriptors, setFunctionDescriptors, {})
    KLN_PROPERTY(std::vector<Ref<KLN4FunctionDescriptor>>, privateFunctionDescriptors, setPrivateFunctionDescriptors, {})
    KLN_PROPERTY(Groups, groups, setGroups, {})
};
