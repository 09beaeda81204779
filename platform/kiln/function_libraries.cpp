/*
 * Builds the list of dynamic libraries to load for a function: its imports in their own order,
 * each replaced by the first insert library with the same non-empty install name.
 */
#include "platform/kiln/device.h"
#include "platform/kiln/dynamic_library.h"
#include "platform/kiln/function.h"

std::vector<Ref<KLNDynamicLibrary>> KLNDevice::loadDynamicLibrariesForFunction_insertLibraries_error(
    const KLNFunction* function, const std::vector<Ref<KLNDynamicLibrary>>& insertLibraries, Ref<KLNError>*) const
{
    std::vector<Ref<KLNDynamicLibrary>> loaded;
    if (!function) return loaded;
    for (const Ref<KLNDynamicLibrary>& imported : function->importedDynamicLibraries()) {
        if (!imported) continue;
        Ref<KLNDynamicLibrary> use = imported;
        // An insert library that matches no import is never added to the result.
        for (const Ref<KLNDynamicLibrary>& inserted : insertLibraries)
            if (inserted && !inserted->installName().empty() && inserted->installName() == imported->installName()) {
                use = inserted;
                break;
            }
        loaded.push_back(std::move(use));
    }
    return loaded;
}
