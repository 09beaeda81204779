// What the family device answers about its capabilities.
#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "compiler/tarn_compiler.h"
#include "compiler/tkc_target.h"
#include "device/support/tarns_util.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/kiln/architecture.h"

namespace {

constexpr std::pair<const char*, bool> kCapabilities[] = {
    {"supportsFragmentOnlyEncoders", true},
    {"supportsMemorylessRenderTargets", true},
    {"supports32bpcMSAATextures", true},
    {"supportsTexture2DMultisampleArray", true},
    {"supportsBlackOrWhiteSamplerBorderColors", true},
    {"supportsMirrorClampToEdgeSamplerMode", true},
    {"supportsCustomBorderColor", true},
    {"supportsSamplerAddressModeClampToHalfBorder", true},
    {"supportsBCTextureCompression", true},
    {"supportsShaderBarycentricCoordinates", true},
    {"supportsQueryTextureLOD", true},
    {"supportsBufferBoundsChecking", true},
    {"supportsLargeFramebufferConfigs", true},
    {"isFloat32FilteringSupported", true},
    {"isMsaa32bSupported", true},
    {"isASTCPixelFormatsSupported", true},
    {"supportsShaderMinLODClamp", true},
    {"supportsMXU", true},
    {"supportsRenderMemoryBarrier", true},
    {"supportsPartialRenderMemoryBarrier", true},
    {"supportsAtomicUlongVoidMinMax", true},
    {"supportsAtomicFloat", true},
    {"supportsDeadlineProfile", true},
    {"supportsComputeCompressedTextureWrite", true},
    {"supportsVertexAmplification", true},
    {"supportsPerPlaneCompression", true},
    {"isFramebufferReadSupported", true},
    {"isAnisoSampleFixSupported", true},
    {"supportsDynamicLibraries", true},
    {"supportsExtendedSamplerLODBiasRange", true},
    {"supportsTLS", true},
    {"supportsLateEvalEvent", true},
    {"supportsGlobalVariableRelocation", true},
    {"supportsGlobalVariableRelocationRender", true},
    {"supportsMeshShaders", true},
    {"isFixedLinePointFillDepthGradientSupported", true},
    {"supportsExplicitVisibilityGroups", true},
    {"supportsVirtualSubstreams", true},
    {"supportsBufferWithAddressRanges", true},
    {"supportsHeapWithAddressRanges", true},
    {"supportsPlacementSparse", true},
    {"areProgrammableSamplePositionsSupported", true},
    {"isRTZRoundingSupported", true},
    {"supportsCommandQueueBarriers", true},
    {"buildBVHForRIA", true},
    {"isRGB10A2GammaSupported", true},
    {"supportsBGR10A2", true},
    {"isBCTextureCompressionSupported", true},  // forwards to supportsBCTextureCompression
    {"isLargeMRTSupported", true},              // forwards to supportsLargeFramebufferConfigs
    {"supportsBufferlessClientStorageTexture", false},
    {"isMagicMipmapSupported", false},
    {"isTileSizeIndependentVaryingsSupported", false},
    {"supportsStreamingCodecSignaling", false},
    {"requiresMeshShaderEmulation", false},
    {"requiresRaytracingEmulation", false},
};

constexpr uint32_t kGPUDriverVersion = 0x20001;

}  // namespace

std::optional<bool> TarnSorrelFamilyDevice::supportsCapability(std::string_view selector)
{
    for (const auto& [name, answer] : kCapabilities)
        if (selector == name) return answer;
    return std::nullopt;
}

bool TarnSorrelFamilyDevice::isDepth24Stencil8PixelFormatSupported() const
{
    bool supported = false;
    findEnvVarNum("TARN_SUPPORT_D24_S8", supported, false);
    return supported;
}

uint32_t TarnSorrelFamilyDevice::getSupportedCommandBufferErrorOptions() const
{
    return _impl ? _impl->_supportedCommandBufferErrorOptions : 0;
}

KLNCompiler* TarnSorrelFamilyDevice::compiler() const
{
    return _impl && _impl->_compiler ? _impl->_compiler->compilerObject() : nullptr;
}

uint32_t TarnSorrelFamilyDevice::halfFPConfig() const
{
    return _impl ? _impl->_halfFPConfig : 0;
}

uint32_t TarnSorrelFamilyDevice::singleFPConfig() const
{
    return _impl ? _impl->_singleFPConfig : 0;
}

const KLNTargetDeviceInfo* TarnSorrelFamilyDevice::targetDeviceInfo() const
{
    return _impl ? _impl->targetDeviceInfo() : nullptr;
}

Ref<KLNTargetDeviceArchitecture> TarnSorrelFamilyDevice::targetDeviceArchitecture() const
{
    Ref<KLNTargetDeviceArchitecture> a = Ref<KLNTargetDeviceArchitecture>::adopt(KLNTargetDeviceArchitecture::alloc());
    const KLNTargetDeviceInfo* info = targetDeviceInfo();
    a->setCpuType(Tarn::kGPUCodeCPUType);
    a->setSubType(info ? static_cast<uint32_t>(info->revisionNumber) : 0);
    a->setDriverVersion(info ? info->driverVersion : 0);
    a->setVersion(info ? info->version : 0);
    return a;
}

Ref<KLNArchitecture> TarnSorrelFamilyDevice::architecture() const
{
    const KLNTargetDeviceInfo* info = targetDeviceInfo();
    return Ref<KLNArchitecture>::adopt(KLNArchitecture::alloc()->initWithCPUType_cpuSubtype_revision(
        Tarn::kGPUCodeCPUType, info ? static_cast<uint32_t>(info->revisionNumber) : 0, gpuRevisionName()));
}

Ref<KLNArchitecture> TarnSorrelFamilyDevice::getMostCompatibleArchitecture(
    const std::vector<KLNArchitecture*>& architectures) const
{
    std::optional<uint32_t> best;
    uint32_t cpuType = 0, cpuSubtype = 0;
    for (const KLNArchitecture* a : architectures) {
        if (!a || a->cpuType() != Tarn::kGPUCodeCPUType) continue;
        const std::optional<uint32_t> target = Tarn::targetArchitectureForGPUSubtype(a->cpuSubtype());
        if (!target) continue;
        // Profiles compare as signed numbers: an unknown code (-1) is never above this device's.
        const int32_t profile = static_cast<int32_t>(TKCTargetArchToFeatureProfile(*target));
        if (profile > static_cast<int32_t>(featureProfile())) continue;
        if (best && profile <= static_cast<int32_t>(*best)) continue;
        best = static_cast<uint32_t>(profile);
        cpuType = a->cpuType();
        cpuSubtype = a->cpuSubtype();
    }
    return Ref<KLNArchitecture>::adopt(KLNArchitecture::alloc()->initWithCPUType_cpuSubtype(cpuType, cpuSubtype));
}

bool TarnSorrelFamilyDevice::isVendorSliceCompatibleWithDeploymentTarget_platform_sdkVersion_compilerPluginVersion(
    uint32_t deploymentTarget, uint32_t platform, uint32_t, uint32_t compilerPluginVersion) const
{
    const uint32_t major = deploymentTarget >> 16 & 0xFF;
    const uint32_t minor = deploymentTarget >> 8 & 0xFF;
    const uint32_t patch = deploymentTarget & 0xFF;
    const uint32_t packed = (major << 8 | minor << 4 | patch) & 0xFFFF;
    uint32_t minimum = 0;
    switch (platform) {
    case 1: minimum = 0x1000; break;
    case 2:
    case 3: minimum = 0x1300; break;
    case 4: minimum = 0xC00; break;
    default: break;
    }
    if (packed < minimum) return false;
    const KLNTargetDeviceInfo* info = targetDeviceInfo();
    return compilerPluginVersion == (info ? info->driverVersion : kGPUDriverVersion);
}

uint32_t TarnSorrelFamilyDevice::indirectArgumentBufferCapabilities() const
{
    const uint32_t arch = _impl ? _impl->_targetArchitecture : 0;
    return TKCTargetArchToFeatureProfile(arch) != 10000 ? 7 : 6;
}
