// The class registry that a loaded bundle registers its classes into, and bundle loading.
#pragma once

#include <string>
#include <vector>

#include "platform/kiln/object.h"

// Allocates an uninitialised object of a registered class (+1 reference).
using KLNClassAllocator = KLNObject* (*)();

void KLNRegisterClass(const std::string& name, KLNClassAllocator allocator);
void KLNUnregisterClass(const std::string& name);
// Null when no bundle registered the class.
KLNClassAllocator KLNLookupClass(const std::string& name);
std::vector<std::string> KLNRegisteredClassNames();

// Loads a bundle's executable; its classes register themselves as it loads. Returns an opaque handle,
// or nullptr with a message in *error.
void* KLNLoadBundle(const std::string& path, std::string* error);
void KLNUnloadBundle(void* handle);
// True on the thread that runs KLNUnloadBundle while it unloads: a bundle's static destructors that run
// then run because the bundle's image goes away, not because the process exits.
bool KLNBundleIsUnloading();

// Registers classes when a bundle's image is loaded; place one at namespace scope per class.
struct KLNClassRegistration {
    KLNClassRegistration(const char* name, KLNClassAllocator allocator) : _name(name)
    {
        KLNRegisterClass(name, allocator);
    }
    ~KLNClassRegistration() { KLNUnregisterClass(_name); }

private:
    const char* _name;
};
