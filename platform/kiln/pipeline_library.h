// A pipeline library: the pipeline cache its pipelines' compiles consult and whether they may compile at
// run time at all.
#pragma once

#include "platform/kiln/compiler.h"
#include "platform/kiln/object.h"
#include "platform/kiln/property.h"

class KLNPipelineLibrary final : public KLNObject {
    KLN_PROPERTY(Ref<KLNPipelineCache>, pipelineCache, setPipelineCache, nullptr)
    KLN_PROPERTY(bool, disableRunTimeCompilation, setDisableRunTimeCompilation, false)
};
