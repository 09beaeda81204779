// A compile front over its own stand-in compiler service, and helpers to wait for completions.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "compiler/tarn_compiler.h"
#include "platform/compiler_service/compiler_service.h"
#include "programs/driver_program_keys.h"
#include "tests/programs/pipeline_script_builder.h"

namespace TarnTest {

// Counts calls and lets a test wait for them.
class CallCounter {
public:
    void hit()
    {
        std::lock_guard<std::mutex> g(_m);
        ++_calls;
        _thread = std::this_thread::get_id();
        _cv.notify_all();
    }
    // True when at least `calls` calls came within the time limit.
    bool waitFor(int calls, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> l(_m);
        return _cv.wait_for(l, limit, [&] { return _calls >= calls; });
    }
    int calls()
    {
        std::lock_guard<std::mutex> g(_m);
        return _calls;
    }
    std::thread::id thread()
    {
        std::lock_guard<std::mutex> g(_m);
        return _thread;
    }

private:
    std::mutex _m;
    std::condition_variable _cv;
    int _calls = 0;
    std::thread::id _thread;
};

// A render pipeline script with one used attribute in buffer 0 of stride 16.
inline std::vector<uint8_t> scriptWithVertexFormat()
{
    ScriptContents c;
    c.kind = 1;
    c.attributes = {{7, 4, 0}};
    c.layouts = {{1, 1, 16}};
    return buildPipelineScript(c);
}

struct CompileFixture : testing::Test {
    Ref<TarnCompilerCoreService> service = TarnCompilerCoreService::create();
    Ref<KLNCompiler> compilerObject = makeRef<KLNCompiler>(service);
    Ref<KLNPipelineCache> driverCache = makeRef<KLNPipelineCache>();
    Tarn::UsageTelemetry telemetry;
    Tarn::Compiler compiler{compilerObject, driverCache, &telemetry};

    static Ref<KLNFunction> function(const std::string& name)
    {
        auto f = makeRef<KLNFunction>();
        f->setName(name);
        return f;
    }
    static Ref<KLNCompileFunctionRequestData> functionRequest(bool sync, const std::string& name = "kern")
    {
        auto r = makeRef<KLNCompileFunctionRequestData>();
        r->setSync(sync);
        r->setFunction(function(name));
        return r;
    }
    // The passthrough object key with state 3 serializes to 0x11A, 0x358, 3, 0x60.
    static Tarn::PassthroughObjectProgramKey passthroughKey()
    {
        Tarn::PassthroughObjectProgramKey key;
        key.value = 3;
        return key;
    }
};

}  // namespace TarnTest
