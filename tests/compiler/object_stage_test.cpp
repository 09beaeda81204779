// Object variants in front of mesh stages: the user's object function and the passthrough program.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "compiler/tarn_compiler.h"
#include "compiler/user_common_shader_factory.h"
#include "device/tarn_device.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "tests/compiler/reply_test_support.h"
#include "tests/device/device_fixture.h"

namespace {

using namespace TarnTest;
using Tarn::UserCommonShaderFactory;
using Kind = TarnCompilerCoreService::RequestKind;
namespace P = TKCMetadata::Program;

constexpr uint8_t kObjectToken = 9;

struct Outcome {
    Tarn::HAL300::ObjectProgramVariant* variant = nullptr;
    uint64_t error = 0;
    std::optional<std::string> message;
    int calls = 0;
};

class ObjectStage : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        device = createDevice();
        ASSERT_TRUE(device);
        function->setName("obj");
        descriptor->setObjectFunction(function);
    }
    void TearDown() override
    {
        function->setVendorPrivate(nullptr);
        descriptor = nullptr;
        function = nullptr;
        factory.reset();
        device = nullptr;
        DeviceTest::TearDown();
    }
    void registerObject(std::function<void(TKCCannedProgram&)> edit = {})
    {
        TKCCannedProgram p;
        p.code.assign(16, 0);
        if (edit) edit(p);
        service->registerProgram(kObjectToken, p);
    }
    Outcome request(KLNFunction* objectFunction, bool tgCounts = false, bool grid = false, bool async = false)
    {
        auto o = std::make_shared<Outcome>();
        auto done = SysDispatchGroup::create();
        done->enter();
        factory->createUserOrPassthroughObjectProgramVariant(
            *descriptor, device.get(), 0, nullptr, nullptr, nullptr, {}, objectFunction, nullptr, tgCounts, grid, async,
            nullptr,
            [o, done](Tarn::HAL300::ObjectProgramVariant* v, Tarn::ReflectionKey, uint64_t e,
                      const std::optional<std::string>& m) {
                o->variant = v;
                o->error = e;
                o->message = m;
                ++o->calls;
                done->leave();
            });
        done->wait();
        return *o;
    }
    size_t compiles() const { return service->requestCount(Kind::Function); }

    Ref<TarnSorrelFamilyDevice> device;
    Ref<TarnCompilerCoreService> service = TarnCompilerCoreService::create();
    Tarn::UsageTelemetry telemetry;
    Tarn::Compiler compiler{makeRef<KLNCompiler>(service), nullptr, &telemetry};
    std::unique_ptr<UserCommonShaderFactory> factory = std::make_unique<UserCommonShaderFactory>(&compiler, 1, true);
    Ref<KLNFunction> function = makeRef<KLNFunction>();
    Ref<KLNMeshRenderPipelineDescriptor> descriptor = makeRef<KLNMeshRenderPipelineDescriptor>();
};

TEST_F(ObjectStage, UserObjectFunctionsCompileOncePerKey)
{
    registerObject([](TKCCannedProgram& p) { p.moduleProgram.flags[P::kTelemetryFlag] = true; });
    const Outcome first = request(function.get(), true, false, true);
    ASSERT_TRUE(first.variant);
    EXPECT_FALSE(first.variant->passthrough);
    EXPECT_EQ(request(function.get(), true, false).variant, first.variant);
    EXPECT_EQ(compiles(), 1u);
    EXPECT_EQ(telemetry.usage[0].load(), (1ull << 44) | (1ull << 56));

    // Custom border colours change the variant's binding remap, so they are part of the key.
    descriptor->setNeedsCustomBorderColorSamplers(true);
    EXPECT_NE(request(function.get(), true, false).variant, first.variant);
    // So are the mesh stage's needs.
    request(function.get(), true, true);
    EXPECT_EQ(compiles(), 3u);
}

TEST_F(ObjectStage, ReplyChecks)
{
    struct Row {
        const char* name;
        std::function<void(TKCCannedProgram&)> edit;
        bool icb;
        const char* message;
    };
    const Row rows[] = {
        {"second metadata section",
         [](TKCCannedProgram& p) { p.extraSections.push_back({"__GPU_METADATA_2", "__md", {1, 2, 3, 4}}); },
         false, "Internal error during function compilation"},
        {"not usable from indirect command buffers",
         [](TKCCannedProgram& p) { TarnTest::addDirectTexture(p.moduleProgram); }, true,
         "Object shader cannot be used with indirect command buffers"},
        {"stack one byte over", [](TKCCannedProgram& p) { p.moduleProgram.u32[P::kSpillBytes] = 261093; }, false,
         "Object function exceeds available stack space"},
    };
    uint64_t distinct = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        registerObject(r.edit);
        descriptor->setSupportIndirectCommandBuffers(r.icb);
        descriptor->setMaxTotalThreadsPerObjectThreadgroup(++distinct);
        const Outcome o = request(function.get());
        EXPECT_FALSE(o.variant);
        EXPECT_EQ(o.error, 2u);
        EXPECT_EQ(o.message, std::optional<std::string>(r.message));
    }
}

TEST_F(ObjectStage, PassthroughProgramsAreSharedAndAtMostFour)
{
    Tarn::HAL300::ObjectProgramVariant* seen[4] = {};
    for (unsigned round = 0; round < 2; ++round)
        for (unsigned needs = 0; needs < 4; ++needs) {
            // The caller's asynchronous flag does not matter: the completion has run when the call returns.
            const Outcome o = request(nullptr, needs & 1, needs & 2, true);
            ASSERT_TRUE(o.variant);
            EXPECT_TRUE(o.variant->passthrough);
            EXPECT_EQ(o.variant->name, "tkc.passthrough_object");
            if (round == 0) seen[needs] = o.variant;
            EXPECT_EQ(o.variant, seen[needs]);
        }
    EXPECT_EQ(service->requestCount(Kind::Function) + service->requestCount(Kind::Driver), 4u);
}

}  // namespace

namespace {

// The driver's object programs are kept by the device's own factory; a variant holding the device would
// keep it alive after the application released it.
TEST_F(ObjectStage, DriverObjectVariantsDoNotHoldTheDevice)
{
    Tarn::UserCommonShaderFactory& own = *device->_impl->_commonShaderFactory;
    const uint32_t before = device->retainCount();
    Tarn::HAL300::ObjectProgramVariant* passthrough = nullptr;
    own.createUserOrPassthroughObjectProgramVariant(
        *descriptor, device.get(), 0, nullptr, nullptr, nullptr, {}, nullptr, nullptr, true, false, false, nullptr,
        [&](Tarn::HAL300::ObjectProgramVariant* v, Tarn::ReflectionKey, uint64_t, const std::optional<std::string>&) {
            passthrough = v;
        });
    Tarn::HAL300::ObjectProgramVariant* tessellation = nullptr;
    own.createTessellationObjectProgramVariant(
        *makeRef<KLNRenderPipelineDescriptor>(), device.get(), 0, true,
        [&](Tarn::HAL300::ObjectProgramVariant* v, Tarn::ReflectionKey, uint64_t, const std::optional<std::string>&) {
            tessellation = v;
        });
    ASSERT_TRUE(passthrough);
    ASSERT_TRUE(tessellation);
    EXPECT_TRUE(passthrough->passthrough);
    EXPECT_FALSE(tessellation->passthrough);
    EXPECT_EQ(tessellation->name, "ms_tessellation_object");
    EXPECT_FALSE(passthrough->retainedDevice);
    EXPECT_FALSE(tessellation->retainedDevice);
    EXPECT_EQ(device->retainCount(), before);
}

}  // namespace
