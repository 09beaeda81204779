// A stand-in kernel service on a published port, and process-wide state reset between tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "compiler/tarn_compiler.h"
#include "device/tarn_device.h"
#include "device/tarna_device_options.h"
#include "device/tarna_device_template.h"
#include "device/tarns_driver_connection.h"
#include "installed_bundle.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/dockyard/dockyard.h"
#include "platform/kiln/compiler.h"
#include "platform/kiln/device.h"
#include "platform/system/config.h"
#include "platform/system/log.h"

namespace TarnTest {

// Sets environment variables for one scope and restores them after.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars)
    {
        for (auto& [k, v] : vars) set(k, v);
    }
    void set(const char* name, const char* value)
    {
        if (!_saved.count(name)) {
            const char* old = std::getenv(name);
            _saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv()
    {
        for (auto& [k, v] : _saved) {
            if (v) setenv(k.c_str(), v->c_str(), 1);
            else unsetenv(k.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> _saved;
};

// Every fixture starts from a fresh process: options, sanity check, data-buffer table and
// configuration services reset, and a healthy kernel service published on a port.
class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetProcessState();
        bundle.install();
        kernel = DockyardKernelService::create();
        port = DockyardPublishService(kernel.get());
        baselinePorts = DockyardLiveNotificationPortCount();
    }
    void TearDown() override
    {
        DockyardUnpublishService(port);
        bundle.remove();
        resetProcessState();
    }
    static void resetProcessState()
    {
        Tarn::resetDeviceOptionsForTesting();
        Tarn::resetConnectionSanityForTesting();
        Tarn::resetDataBufferParamsForTesting();
        Tarn::resetDeferredSetupForTesting();
        Tarn::resetBundleLookupForTesting();
        SysConfigResetForTesting();
        KLNSetOverridenDeviceCreationFlagsForTesting(nullptr);
        DockyardSetNotificationPortCreationFailsForTesting(false);
        SysLogClear();
    }

    // Creates a chip-variant device the way the framework does: allocate, then initialise.
    Ref<TarnSorrelFamilyDevice> createDevice(bool birch = false)
    {
        KLNObject* obj = birch ? TarnBirchDevice::alloc() : TarnAspenDevice::alloc();
        auto* dev = static_cast<TarnSorrelFamilyDevice*>(obj)->initWithAcceleratorPort(port);
        return Ref<TarnSorrelFamilyDevice>::adopt(static_cast<TarnSorrelFamilyDevice*>(dev));
    }

    // Writes fields of the device configuration record the kernel returns.
    void setConfig(std::initializer_list<std::pair<const char*, uint64_t>> fields)
    {
        TarnGPUCoreConfig c;
        std::vector<uint8_t> bytes = kernel->structReply(kDockyardSelectorDeviceConfig);
        std::copy_n(bytes.begin(), std::min(bytes.size(), sizeof c.bytes), c.bytes);
        for (auto& [name, value] : fields) EXPECT_TRUE(c.set(name, value)) << name;
        kernel->setStructReply(kDockyardSelectorDeviceConfig, std::vector<uint8_t>(std::begin(c.bytes), std::end(c.bytes)));
    }

    Ref<DockyardKernelService> kernel;
    InstalledBundle bundle;
    DockyardPort port = 0;
    size_t baselinePorts = 0;
};

// A device test with one chip-variant device made before each test: `api`, and `device`, its core.
class CreatedDeviceTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        api = createDevice();
        ASSERT_TRUE(api);
        device = api->_impl;
    }
    void TearDown() override
    {
        device = nullptr;
        api = nullptr;
        DeviceTest::TearDown();
    }

    Ref<TarnSorrelFamilyDevice> api;
    Tarn::Device* device = nullptr;
};

// A created-device test whose device compiles through the stand-in compiler service `service`, with the
// driver programs' pipeline cache `driverCache` and usage counters `telemetry`.
class CompilingDeviceTest : public CreatedDeviceTest {
protected:
    void SetUp() override
    {
        CreatedDeviceTest::SetUp();
        if (HasFatalFailure()) return;
        device->_compiler = std::make_unique<Tarn::Compiler>(makeRef<KLNCompiler>(service), driverCache, &telemetry);
    }
    void TearDown() override
    {
        api = nullptr;
        CreatedDeviceTest::TearDown();
    }

    Ref<TarnCompilerCoreService> service = TarnCompilerCoreService::create();
    Ref<KLNPipelineCache> driverCache = makeRef<KLNPipelineCache>();
    Tarn::UsageTelemetry telemetry;
};

}  // namespace TarnTest
