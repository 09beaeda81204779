// A pipeline's shader-core profile control: what the stage's profiling trace emits.
#pragma once

#include <cstdint>

#include "platform/kiln/object.h"
#include "platform/kiln/property.h"

class KLNProfileControl final : public KLNObject {
    KLN_PROPERTY(uint32_t, uscCliqueTraceLevel, setUscCliqueTraceLevel, 0)
    KLN_PROPERTY(bool, uscEmitPosition, setUscEmitPosition, false)
    KLN_PROPERTY(bool, uscEmitThreadControlFlow, setUscEmitThreadControlFlow, false)
};
