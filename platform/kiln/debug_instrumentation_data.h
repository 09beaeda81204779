// The debug instrumentation data the compiler returns with an instrumented compile, as functions,
// pipelines and libraries carry it.
#pragma once

#include <vector>

#include "platform/kiln/data.h"
#include "platform/kiln/object.h"

class KLNDebugInstrumentationData final : public KLNObject {
public:
    // Keeps the compiler's data (retained).
    static Ref<KLNDebugInstrumentationData> initWithData(KLNData* data)
    {
        auto d = makeRef<KLNDebugInstrumentationData>();
        d->_data = Ref<KLNData>(data);
        return d;
    }
    // Keeps the data and the dynamic libraries linked into the stage it describes, each retained (held as
    // objects: the library header includes this one).
    static Ref<KLNDebugInstrumentationData> initWithData_linkedDynamicLibraries(
        KLNData* data, std::vector<Ref<KLNObject>> linkedDynamicLibraries)
    {
        Ref<KLNDebugInstrumentationData> d = initWithData(data);
        d->_linkedDynamicLibraries = std::move(linkedDynamicLibraries);
        return d;
    }
    KLNData* data() const { return _data.get(); }
    const std::vector<Ref<KLNObject>>& linkedDynamicLibraries() const { return _linkedDynamicLibraries; }

private:
    Ref<KLNData> _data;
    std::vector<Ref<KLNObject>> _linkedDynamicLibraries;
};
