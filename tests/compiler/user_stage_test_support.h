// A device with a common shader factory over its own stand-in compiler service, for the user-stage
// factories' tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "compiler/user_common_shader_factory.h"
#include "device/tarn_device.h"
#include "linker/tarn_dynamic_library.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "platform/gantry/trace.h"
#include "tests/compiler/compiler_test_support.h"
#include "tests/device/device_fixture.h"

namespace TarnTest {

namespace P = TKCMetadata::Program;
using RequestKind = TarnCompilerCoreService::RequestKind;

inline constexpr uint64_t kStageTraceId = 0x5151;

// One completion's arguments.
template <class Variant>
struct StageResult {
    Variant* variant = nullptr;
    Ref<KLNMutableDictionary> statistics;
    uint64_t error = 0;
    std::optional<std::string> message;
    Tarn::ReflectionKey reflectionKey;
};

// The payload words of the key stream's first record (the context state).
inline std::vector<uint32_t> firstRecordWords(const KLNData* keyData)
{
    const auto stream = TKCParseKeyStream(keyData->span());
    EXPECT_TRUE(stream);
    if (!stream || stream->records.empty()) return {};
    return stream->records.front().payload;
}
inline std::vector<uint32_t> keyRecordWords(const Tarn::ProgramKeyBase& key)
{
    const void* data = nullptr;
    size_t bytes = 0;
    key.serialize(data, bytes);
    return firstRecordWords(KLNData::dataWithBytes(data, bytes).get());
}

class StageFactoryTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        device = createDevice();
        ASSERT_TRUE(device);
        telemetry.recording = 1;
    }
    void TearDown() override
    {
        GantrySetDeviceTracingForTesting(false);
        GantryClearTraceEventsForTesting();
        // The factory's own variants (the device's tessellation object programs) go before the device.
        factoryOwner.reset();
        device = nullptr;
        DeviceTest::TearDown();
    }
    static Ref<KLNFunction> newFunction(const std::string& name, KLNFunctionType type)
    {
        auto f = makeRef<KLNFunction>();
        f->setName(name);
        f->setLabel(name + " label");
        f->setFunctionType(type);
        return f;
    }
    // A program for the token whose module program table carries the given fields.
    void registerProgram(uint8_t token, const TKCTableFields& fields, bool secondMetadata = false)
    {
        TKCCannedProgram p;
        p.code = std::vector<uint8_t>(64, 0xA5);
        p.moduleProgram = fields;
        if (secondMetadata) p.extraSections.push_back({"__GPU_METADATA_2", "__module2", std::vector<uint8_t>(16, 1)});
        service->registerProgram(token, p);
    }
    void registerProgram(uint8_t token, TKCCannedProgram p) { service->registerProgram(token, std::move(p)); }
    size_t compiles() const { return service->requestCount(RequestKind::Function); }

    Ref<TarnSorrelFamilyDevice> device;
    Ref<TarnCompilerCoreService> service = TarnCompilerCoreService::create();
    Tarn::UsageTelemetry telemetry;
    Tarn::Compiler compiler{makeRef<KLNCompiler>(service), nullptr, &telemetry};
    std::unique_ptr<Tarn::UserCommonShaderFactory> factoryOwner =
        std::make_unique<Tarn::UserCommonShaderFactory>(&compiler, kStageTraceId, true);
    Tarn::UserCommonShaderFactory& factory = *factoryOwner;
};

// A driver library exporting `name` at the start of its 16 bytes of code.
inline Ref<TarnSorrelFamilyDynamicLibrary> exportingLibrary(TarnSorrelFamilyDevice* device, const std::string& name)
{
    TKCCannedProgram p;
    p.entryName = name;
    p.code.assign(16, 0xC0);
    p.withArchLinkMetadata = true;
    const Ref<KLNData> bytes = KLNData::dataWithBytes(TarnCompilerCoreService::buildReplyImage(p, name, {}, {}));
    return Ref<TarnSorrelFamilyDynamicLibrary>::adopt(
        TarnSorrelFamilyDynamicLibrary::alloc()->initWithBinaryData_name_device(bytes.get(), "lib", device));
}

}  // namespace TarnTest
