// The debug instrumentation data the compiler returns with an instrumented compile, as functions,
// pipelines and libraries carry it.
#pragma once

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
    KLNData* data() const { return _data.get(); }

private:
    Ref<KLNData> _data;
};
