// A library of shader functions, as the compiler compiles it into a dynamic library: its label and the
// install name dynamic libraries made from it carry.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/kiln/function.h"
#include "platform/kiln/object.h"
#include "platform/kiln/property.h"

class KLNBinaryArchive;
class KLNError;
class KLNFunctionDescriptor;

class KLNLibrary final : public KLNObject {
    KLN_PROPERTY(std::string, label, setLabel, {})
    KLN_PROPERTY(std::string, installName, setInstallName, {})
    // The library's functions by name (the templates new function objects are made from).
    KLN_PROPERTY(std::vector<Ref<KLNFunction>>, functions, setFunctions, {})
    // A stitched library: the descriptor it was made from.
    KLN_PROPERTY(Ref<KLNObject>, stitchedDescriptor, setStitchedDescriptor, nullptr)

public:
    KLNLibrary();
    ~KLNLibrary() override;
    // A new function object for the library's function of that name; nil when there is none.
    Ref<KLNFunction> newFunctionWithName(const std::string& name) const;
    // A new function for the descriptor's name, specialised by its constant values and named by its
    // specialised name when it has one. Nil with an error of the library domain when the library has
    // no such function.
    Ref<KLNFunction> newFunctionWithDescriptor_destinationArchive_error(const KLNFunctionDescriptor* descriptor,
                                                                        KLNBinaryArchive* destinationArchive,
                                                                        Ref<KLNError>* error) const;
    // Tests: the descriptors newFunctionWithDescriptor was given, in order.
    std::vector<Ref<KLNFunctionDescriptor>> receivedFunctionDescriptorsForTesting() const;

private:
    mutable std::mutex _receivedLock;
    mutable std::vector<Ref<KLNFunctionDescriptor>> _received;
};
