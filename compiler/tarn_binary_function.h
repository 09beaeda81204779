#pragma once
// The driver's binary function: a visible function compiled into a dynamic library, or an intersection
// function compiled into its intersection program, kept with the function it was made from.
#include "platform/kiln/debug_instrumentation_data.h"
#include "platform/kiln/function.h"
#include "platform/kiln/kln4_binary_function.h"

class TarnSorrelFamilyBinaryFunction final : public _KLN4BinaryFunction {
public:
    static TarnSorrelFamilyBinaryFunction* alloc() { return new TarnSorrelFamilyBinaryFunction; }
    // The initialisers consume the allocation's reference. From a compiled function: its compiled form
    // (the function's vendor-private object) is kept as the dynamic library of a visible function or the
    // intersection program of an intersection function.
    TarnSorrelFamilyBinaryFunction* initWithFunction(KLNFunction* function);
    // Nil (the object released) for a nil argument.
    TarnSorrelFamilyBinaryFunction* initWithDynamicLibrary(KLNObject* dynamicLibrary);
    TarnSorrelFamilyBinaryFunction* initWithIntersectionProgram(KLNObject* intersectionProgram);

    KLNObject* dynamicLibrary() const { return _dylib.get(); }
    // What the compile attached to an intersection function: its intersection program, or the dynamic
    // library of a device that emulates ray tracing.
    KLNObject* intersectionProgram() const { return _ip.get(); }
    KLNFunction* function() const { return _function.get(); }
    KLNDebugInstrumentationData* debugInstrumentationData() const { return _debugInstrumentationData.get(); }

private:
    TarnSorrelFamilyBinaryFunction() = default;
    ~TarnSorrelFamilyBinaryFunction() override = default;
    // Keeps `compiled` in `slot`; nil (the object released) when there is none.
    TarnSorrelFamilyBinaryFunction* initHolding(Ref<KLNObject> TarnSorrelFamilyBinaryFunction::*slot, KLNObject* compiled);

    Ref<KLNObject> _dylib;
    Ref<KLNObject> _ip;
    Ref<KLNFunction> _function;
    Ref<KLNDebugInstrumentationData> _debugInstrumentationData;
};
