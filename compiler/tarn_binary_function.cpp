/*
 * Builds binary functions from a compiled function or directly from a compiled form, and turns a
 * list of them back into classic functions. Only objects made by initWithFunction hold a classic
 * function, so only those come out of getBinaryFunctions.
 */
#include "compiler/tarn_binary_function.h"

#include "compiler/kiln4_to_3_conversion_utility.h"

TarnSorrelFamilyBinaryFunction* TarnSorrelFamilyBinaryFunction::initWithFunction(KLNFunction* function)
{
    _function = Ref<KLNFunction>(function);
    if (function) {
        // A function of any other type leaves both slots empty, yet the object is still returned,
        // unlike in the initialisers that take a compiled form.
        if (function->functionType() == KLNFunctionTypeVisible) _dylib = function->vendorPrivate();
        else if (function->functionType() == KLNFunctionTypeIntersection) _ip = function->vendorPrivate();
        _debugInstrumentationData = function->debugInstrumentationData();
    }
    return this;
}

TarnSorrelFamilyBinaryFunction* TarnSorrelFamilyBinaryFunction::initHolding(Ref<KLNObject> TarnSorrelFamilyBinaryFunction::*slot,
                                                                            KLNObject* compiled)
{
    if (!compiled) {
        // The caller's only reference is the one from alloc, so it is given back here before nil
        // is returned.
        release();
        return nullptr;
    }
    this->*slot = Ref<KLNObject>(compiled);
    return this;
}

TarnSorrelFamilyBinaryFunction* TarnSorrelFamilyBinaryFunction::initWithDynamicLibrary(KLNObject* dynamicLibrary)
{
    return initHolding(&TarnSorrelFamilyBinaryFunction::_dylib, dynamicLibrary);
}

TarnSorrelFamilyBinaryFunction* TarnSorrelFamilyBinaryFunction::initWithIntersectionProgram(KLNObject* intersectionProgram)
{
    return initHolding(&TarnSorrelFamilyBinaryFunction::_ip, intersectionProgram);
}

namespace Tarn {

std::vector<Ref<KLNFunction>> getBinaryFunctions(const std::vector<Ref<_KLN4BinaryFunction>>& binaryFunctions)
{
    std::vector<Ref<KLNFunction>> functions;
    functions.reserve(binaryFunctions.size());
    for (const Ref<_KLN4BinaryFunction>& b : binaryFunctions) {
        auto* binary = dynamic_cast<TarnSorrelFamilyBinaryFunction*>(b.get());
        // Only the driver's binary functions have a classic function; one made from a compiled form
        // alone has none to hand on.
        if (!binary || !binary->function()) continue;
        // The relocations are set on the shared function object itself, not on a copy. Skipped
        // entries leave no gap, so positions in the result may not match those in the input.
        binary->function()->setRelocations(binary->relocations());
        functions.emplace_back(binary->function());
    }
    return functions;
}

}  // namespace Tarn
