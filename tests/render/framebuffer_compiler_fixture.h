// The stand-in compiler service a framebuffer test's device compiles its tile programs through: every
// framebuffer finds or compiles its background-object and end-of-tile programs when it is built.
#pragma once

#include <memory>

#include "compiler/tarn_compiler.h"
#include "device/tarn_device.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/kiln/compiler.h"

namespace TarnTest {

// Installs itself as `core`'s compiler; keep it alive as long as the device (a fixture member is).
struct StandInCompiler {
    void install(Tarn::Device* core)
    {
        core->_compiler = std::make_unique<Tarn::Compiler>(makeRef<KLNCompiler>(service), driverCache, &telemetry);
    }

    Ref<TarnCompilerCoreService> service = TarnCompilerCoreService::create();
    Ref<KLNPipelineCache> driverCache = makeRef<KLNPipelineCache>();
    Tarn::UsageTelemetry telemetry;
};

}  // namespace TarnTest
