// The framework's bases of the handles through which one command of an indirect command buffer is
// written and read. A handle holds no state of its own: two handles of one command see the same words.
#pragma once

#include "platform/kiln/object.h"

class GantryKilnIndirectComputeCommand : public KLNObject {
protected:
    GantryKilnIndirectComputeCommand() = default;
    ~GantryKilnIndirectComputeCommand() override = default;
};

class GantryKilnIndirectRenderCommand : public KLNObject {
protected:
    GantryKilnIndirectRenderCommand() = default;
    ~GantryKilnIndirectRenderCommand() override = default;
};
