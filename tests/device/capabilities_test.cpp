// What the family device answers about its capabilities.
#include <gtest/gtest.h>

#include <functional>

#include "compiler/tkc_target.h"
#include "device_fixture.h"
#include "platform/kiln/architecture.h"

namespace TarnTest {
namespace {

class CapabilityTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        device = createDevice();
        ASSERT_TRUE(device);
    }
    Ref<TarnSorrelFamilyDevice> device;
};

TEST(CapabilityAnswers, YesAndNo)
{
    const std::pair<const char*, bool> expected[] = {
        {"supportsFragmentOnlyEncoders", true}, {"supportsMemorylessRenderTargets", true},
        {"supports32bpcMSAATextures", true}, {"supportsTexture2DMultisampleArray", true},
        {"supportsBlackOrWhiteSamplerBorderColors", true}, {"supportsMirrorClampToEdgeSamplerMode", true},
        {"supportsCustomBorderColor", true}, {"supportsSamplerAddressModeClampToHalfBorder", true},
        {"supportsBCTextureCompression", true}, {"supportsShaderBarycentricCoordinates", true},
        {"supportsQueryTextureLOD", true}, {"supportsBufferBoundsChecking", true},
        {"supportsLargeFramebufferConfigs", true}, {"isFloat32FilteringSupported", true},
        {"isMsaa32bSupported", true}, {"isASTCPixelFormatsSupported", true}, {"supportsShaderMinLODClamp", true},
        {"supportsMXU", true}, {"supportsRenderMemoryBarrier", true}, {"supportsPartialRenderMemoryBarrier", true},
        {"supportsAtomicUlongVoidMinMax", true}, {"supportsAtomicFloat", true}, {"supportsDeadlineProfile", true},
        {"supportsComputeCompressedTextureWrite", true}, {"supportsVertexAmplification", true},
        {"supportsPerPlaneCompression", true}, {"isFramebufferReadSupported", true},
        {"isAnisoSampleFixSupported", true}, {"supportsDynamicLibraries", true},
        {"supportsExtendedSamplerLODBiasRange", true}, {"supportsTLS", true}, {"supportsLateEvalEvent", true},
        {"supportsGlobalVariableRelocation", true}, {"supportsGlobalVariableRelocationRender", true},
        {"supportsMeshShaders", true}, {"isFixedLinePointFillDepthGradientSupported", true},
        {"supportsExplicitVisibilityGroups", true}, {"supportsVirtualSubstreams", true},
        {"supportsBufferWithAddressRanges", true}, {"supportsHeapWithAddressRanges", true},
        {"supportsPlacementSparse", true}, {"areProgrammableSamplePositionsSupported", true},
        {"isRTZRoundingSupported", true}, {"supportsCommandQueueBarriers", true}, {"buildBVHForRIA", true},
        {"isRGB10A2GammaSupported", true}, {"supportsBGR10A2", true}, {"isBCTextureCompressionSupported", true},
        {"isLargeMRTSupported", true}, {"supportsBufferlessClientStorageTexture", false},
        {"isMagicMipmapSupported", false}, {"isTileSizeIndependentVaryingsSupported", false},
        {"supportsStreamingCodecSignaling", false}, {"requiresMeshShaderEmulation", false},
        {"requiresRaytracingEmulation", false},
    };
    for (const auto& [name, answer] : expected) EXPECT_EQ(TarnSorrelFamilyDevice::supportsCapability(name), answer) << name;
    EXPECT_EQ(TarnSorrelFamilyDevice::supportsCapability("supportsTimeTravel"), std::nullopt);
}

TEST_F(CapabilityTest, NumbersAndForwardedAnswers)
{
    const TarnSorrelFamilyDevice& d = *device;
    const std::pair<const char*, uint64_t> numbers[] = {
        {"cmdBufArgsSize", d.cmdBufArgsSize()},
        {"doubleFPConfig", d.doubleFPConfig()},
        {"samplerReductionModeSupport", d.samplerReductionModeSupport()},
        {"maxVertexTextures", d.maxVertexTextures()},
        {"maxFragmentTextures", d.maxFragmentTextures()},
        {"maxComputeTextures", d.maxComputeTextures()},
        {"maxIndirectTextures", d.maxIndirectTextures()},
        {"maxIndirectBuffers", d.maxIndirectBuffers()},
        {"maxVisibilityQueryOffset", d.maxVisibilityQueryOffset()},
        {"deviceLinearTextureAlignmentBytes", d.deviceLinearTextureAlignmentBytes()},
        {"deviceLinearReadOnlyTextureAlignmentBytes", d.deviceLinearReadOnlyTextureAlignmentBytes()},
        {"linearTextureAlignmentBytes", d.linearTextureAlignmentBytes()},
        {"featureProfile", d.featureProfile()},
        {"maxAccelerationStructureTraversalDepth", d.maxAccelerationStructureTraversalDepth()},
        {"llvmVersion", d.llvmVersion()},
        {"maxThreadgroupMemoryLength", d.maxThreadgroupMemoryLength()},
        {"maxRasterizationRateLayerCount", d.maxRasterizationRateLayerCount()},
        {"maximumComputeSubstreams", d.maximumComputeSubstreams()},
        {"latestSupportedGenericBVHVersion", d.latestSupportedGenericBVHVersion()},
        {"getSupportedCommandBufferErrorOptions", d.getSupportedCommandBufferErrorOptions()},
        {"halfFPConfig", d.halfFPConfig()},
        {"singleFPConfig", d.singleFPConfig()},
        {"indirectArgumentBufferCapabilities", d.indirectArgumentBufferCapabilities()},
        {"bufferRobustnessSupport", d.bufferRobustnessSupport()},
    };
    const std::map<std::string, uint64_t> expected = {
        {"cmdBufArgsSize", 64}, {"doubleFPConfig", 0}, {"samplerReductionModeSupport", 2},
        {"maxVertexTextures", 128}, {"maxFragmentTextures", 128}, {"maxComputeTextures", 128},
        {"maxIndirectTextures", 500000}, {"maxIndirectBuffers", 500000}, {"maxVisibilityQueryOffset", 262136},
        {"deviceLinearTextureAlignmentBytes", 16}, {"deviceLinearReadOnlyTextureAlignmentBytes", 16},
        {"linearTextureAlignmentBytes", 16}, {"featureProfile", 12}, {"maxAccelerationStructureTraversalDepth", 1016},
        {"llvmVersion", 32023}, {"maxThreadgroupMemoryLength", 32768}, {"maxRasterizationRateLayerCount", 2},
        {"maximumComputeSubstreams", 2}, {"latestSupportedGenericBVHVersion", 0x105},
        {"getSupportedCommandBufferErrorOptions", 1}, {"halfFPConfig", 14}, {"singleFPConfig", 84},
        {"indirectArgumentBufferCapabilities", 7}, {"bufferRobustnessSupport", 3},
    };
    for (const auto& [name, value] : numbers) EXPECT_EQ(value, expected.at(name)) << name;
    EXPECT_EQ(d.maxThreadsPerThreadgroup(), (TarnSorrelFamilyDevice::Size3{1024, 1024, 1024}));
    EXPECT_EQ(d.productName(), "");
    EXPECT_EQ(d.maxInterpolants(), d.maxInterpolatedComponents());
    EXPECT_EQ(d.minimumTextureBufferAlignmentForPixelFormat(70), d.minimumLinearTextureAlignmentForPixelFormat(70));
    EXPECT_TRUE(d.supportsRaytracing());
}

TEST_F(CapabilityTest, CountsModesAndTheD24S8Switch)
{
    for (uint64_t n : {1, 2, 4, 8}) EXPECT_TRUE(device->supportsSampleCount(n)) << n;
    for (uint64_t n : {0, 3, 6, 16}) EXPECT_FALSE(device->supportsSampleCount(n)) << n;
    EXPECT_TRUE(device->supportsVertexAmplificationCount(8));
    EXPECT_FALSE(device->supportsVertexAmplificationCount(9));
    for (uint64_t m : {0, 1, 2}) EXPECT_TRUE(device->supportsTextureWriteRoundingMode(m));
    EXPECT_FALSE(device->supportsTextureWriteRoundingMode(3));

    const std::pair<const char*, bool> d24s8[] = {{nullptr, false}, {"0", false}, {"1", true}, {"yes", false}};
    for (const auto& [value, answer] : d24s8) {
        ScopedEnv env{{"TARN_SUPPORT_D24_S8", value}};
        EXPECT_EQ(device->isDepth24Stencil8PixelFormatSupported(), answer) << (value ? value : "unset");
    }
}

TEST_F(CapabilityTest, DebugFlagsStoreWhatTheyAreGiven)
{
    device->setKilnAssertionsEnabled(true);
    device->setDisableBlitEncoderCoalescing(true);
    EXPECT_TRUE(device->kilnAssertionsEnabled());
    EXPECT_TRUE(device->disableBlitEncoderCoalescing());
    EXPECT_FALSE(device->disableComputeEncoderCoalescing());
    EXPECT_FALSE(device->disableEncoderCoalescing());
}

TEST_F(CapabilityTest, ArchitecturesFromTheDeviceInformation)
{
    Ref<KLNTargetDeviceArchitecture> t = device->targetDeviceArchitecture();
    EXPECT_EQ(t->cpuType(), 0x1000013u);
    EXPECT_EQ(t->subType(), 35u);
    EXPECT_EQ(t->driverVersion(), 0x20001u);
    EXPECT_EQ(t->version(), 0x1000002u);
    Ref<KLNArchitecture> a = device->architecture();
    EXPECT_EQ(a->cpuType(), 0x1000013u);
    EXPECT_EQ(a->cpuSubtype(), 35u);
    EXPECT_EQ(a->revision(), device->gpuRevisionName());
}

TEST_F(CapabilityTest, MostCompatibleArchitecture)
{
    auto arch = [](uint32_t type, uint32_t subtype) {
        return Ref<KLNArchitecture>::adopt(KLNArchitecture::alloc()->initWithCPUType_cpuSubtype(type, subtype));
    };
    // Subtype 1 is a profile-6 GPU, 17 profile 9, 33 profile 11, 35 this one (12); 36 is unknown.
    const Ref<KLNArchitecture> p6 = arch(0x1000013, 1), p9 = arch(0x1000013, 17), p9b = arch(0x1000013, 18),
                               p11 = arch(0x1000013, 33), p12 = arch(0x1000013, 35), cpu = arch(7, 35),
                               unknown = arch(0x1000013, 36);
    struct Case {
        const char* name;
        std::vector<KLNArchitecture*> list;
        uint32_t type, subtype;
    };
    const Case cases[] = {
        {"highest profile wins", {p6.get(), p12.get(), p9.get()}, 0x1000013, 35},
        {"equal profiles keep the first", {p9b.get(), p9.get()}, 0x1000013, 18},
        {"not a GPU type", {cpu.get()}, 0, 0},
        {"unknown subtype", {unknown.get()}, 0, 0},
        {"empty", {}, 0, 0},
        {"profile 11 over 6", {p11.get(), p6.get()}, 0x1000013, 33},
    };
    for (const Case& c : cases) {
        Ref<KLNArchitecture> r = device->getMostCompatibleArchitecture(c.list);
        EXPECT_EQ(r->cpuType(), c.type) << c.name;
        EXPECT_EQ(r->cpuSubtype(), c.subtype) << c.name;
    }
}

TEST_F(CapabilityTest, VendorSliceCompatibility)
{
    struct Case {
        uint32_t target, platform, plugin;
        bool answer;
    };
    const Case cases[] = {
        {15u << 16, 1, 0x20001, false},              // packed 0xF00 is below 0x1000
        {16u << 16, 1, 0x20001, true},               // 0x1000
        {16u << 16, 1, 0x20002, false},              // another compiler plug-in
        {18u << 16 | 9u << 8, 2, 0x20001, false},    // 0x1290 below 0x1300
        {19u << 16, 3, 0x20001, true},
        {11u << 16 | 15u << 8, 4, 0x20001, false},   // 0xBF0 below 0xC00
        {12u << 16, 4, 0x20001, true},
        {0, 6, 0x20001, true},                       // no minimum: only the plug-in decides
        {0, 6, 1, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(device->isVendorSliceCompatibleWithDeploymentTarget_platform_sdkVersion_compilerPluginVersion(
                      c.target, c.platform, 0, c.plugin),
                  c.answer)
            << std::hex << c.target << " platform " << c.platform;
}

TEST(FeatureProfiles, ByTargetArchitecture)
{
    const std::pair<uint32_t, uint32_t> rows[] = {{0x10024, 12}, {0x10004, 6}, {0x2000B, 11}, {0x10023, 10},
                                                  {0x99999, 0xFFFFFFFF}, {0, 0xFFFFFFFF}};
    for (const auto& [code, profile] : rows) EXPECT_EQ(TKCTargetArchToFeatureProfile(code), profile) << std::hex << code;
}

}  // namespace
}  // namespace TarnTest
