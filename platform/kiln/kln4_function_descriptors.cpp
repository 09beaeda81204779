/*
 * Compares function descriptors by structure. Each override first casts the other side to its own
 * kind, then compares fields, and nested descriptors are compared the same way down to the library
 * functions. Libraries match by object, names by text.
 */
#include "platform/kiln/kln4_function_descriptors.h"

namespace {

bool equalDescriptors(const KLN4FunctionDescriptor* a, const KLN4FunctionDescriptor* b)
{
    // Two nulls are equal here; below, a null on one side only means unequal.
    if (a == b) return true;
    return a && b && a->isEqual(b);
}

}  // namespace

bool KLN4LibraryFunctionDescriptor::isEqual(const KLN4FunctionDescriptor* other) const
{
    // The cast gives null for a null argument or another kind, so both compare unequal.
    const auto* o = dynamic_cast<const KLN4LibraryFunctionDescriptor*>(other);
    return o && o->library() == library() && o->name() == name();
}

bool KLN4SpecializedFunctionDescriptor::isEqual(const KLN4FunctionDescriptor* other) const
{
    const auto* o = dynamic_cast<const KLN4SpecializedFunctionDescriptor*>(other);
    if (!o || o->specializedName() != specializedName()) return false;
    if (!equalDescriptors(functionDescriptor().get(), o->functionDescriptor().get())) return false;
    const KLNFunctionConstantValues* mine = constantValues().get();
    const KLNFunctionConstantValues* theirs = o->constantValues().get();
    return mine == theirs || (mine && mine->isEqual(theirs));
}

bool KLN4StitchedFunctionDescriptor::isEqual(const KLN4FunctionDescriptor* other) const
{
    const auto* o = dynamic_cast<const KLN4StitchedFunctionDescriptor*>(other);
    if (!o) return false;
    const KLNFunctionStitchingGraph* g = functionGraph().get();
    if (g != o->functionGraph().get() && !(g && g->isEqual(o->functionGraph().get()))) return false;
    if (functionDescriptors().size() != o->functionDescriptors().size()) return false;
    // Position counts: the list [f, g] differs from [g, f] when f and g differ.
    for (size_t i = 0; i < functionDescriptors().size(); ++i)
        if (!equalDescriptors(functionDescriptors()[i].get(), o->functionDescriptors()[i].get())) return false;
    return true;
}
