// The API device classes: the family device over the Gantry base device, its two chip variants and
// the bundle's principal class.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gantry/device.h"
#include "platform/kiln/error.h"
#include "platform/kiln/object.h"
#include "platform/system/config.h"
#include "platform/system/lock.h"

namespace Tarn {
class Device;
class UserCommonShaderFactory;
class UserTileShaderFactory;
}
class KLNBinaryArchive;
class KLN4CompilerTask;
class KLNComputePipelineDescriptor;
class KLNFunction;
class KLNFunctionDescriptor;
class KLNMeshRenderPipelineDescriptor;
class KLNRenderPipelineDescriptor;
class KLNTileRenderPipelineDescriptor;
class KLNBinaryArchiveDescriptor;
class TarnSorrelFamilyBinaryArchive;
class TarnSorrelFamilyArchive_klnnext;
class KLNError;
class KLNDictionary;
class KLNCompiler;
class KLNCounterSet;
class TarnKLNCounterSampleBuffer;
class TarnTimestampCounterHeap;
struct KLNCounterSampleBufferDescriptor;
struct KLN4CounterHeapDescriptor;
class KLNArchitecture;
class KLNStructType;
class TarnSorrelFamilyIndirectArgumentBufferLayout;
class KLNTargetDeviceArchitecture;
struct KLNTargetDeviceInfo;
class GantryKiln4CommandQueue;
class TarnSorrelFamilyPerformanceStateAssertion;
class TarnSorrelFamilyCommandBuffer_klnnext;
class TarnSorrelFamilyCommandAllocator_klnnext;
class TarnSorrelFamilyIndirectCommandBuffer;
class TarnSorrelFamilyIndirectRenderCommandEncoder;
class TarnSorrelFamilyArgumentTable_klnnext;
struct KLNIndirectCommandBufferDescriptor;
struct KLN4ArgumentTableDescriptor;
class TarnSorrelFamilyLateEvalEvent;
class TarnSorrelFamilyDeadlineProfile;
class GantryKilnIOCommandQueue;
struct KLNIOCommandQueueDescriptor;
class TarnSorrelFamilyFunctionHandle;
class TarnSorrelFamilyBinaryFunction;
struct KLN4CommandAllocatorDescriptor;
class KLNHeap;
class KLNSharedEvent;
class TarnSorrelFamilyBuffer;
class TarnSorrelFamilyResidencySet;
class TarnSorrelFamilyResourceGroup;
class TarnSorrelFamilyTensor;
class KLNTensorExtents;
class GantryKilnResource;
class PlinthSurface;
class TarnSorrelFamilySampler;
class TarnSorrelFamilyDepthStencilState;
class TarnSorrelFamilyTexture;
class TarnSorrelFamilyTextureViewPool;
struct KLNSamplerDescriptor;
struct KLNDepthStencilDescriptor;
struct KLNTextureDescriptor;
struct KLNTextureViewPoolDescriptor;
struct KLNBufferDescriptor;
struct KLNHeapDescriptor;
struct KLNResidencySetDescriptor;
struct KLNTensorDescriptor;
struct KLNSizeAndAlign;
class KLNDynamicLibraryDescriptor;
class KLNMutableDictionary;
class TarnSorrelFamilyDynamicLibrary;
class TarnSorrelFamilyCompiler;
class KLN4CompilerDescriptor;
class GantryKilnAccelerationStructure;
class TarnSorrelFamilyIndirectArgumentEncoder;
class TarnSorrelFamilyRasterizationRateMap;
struct KLNRasterizationRateMapDescriptor;
namespace Tarn {
class TarnTextureLayout;
}
class GantryKilnBuffer;
class TarnSorrelFamilyRayTracingAccelerationStructure;
struct KLNAccelerationStructureDescriptor;
struct KLNPrimitiveAccelerationStructureDescriptor;
struct KLNInstanceAccelerationStructureDescriptor;
struct KLNAccelerationStructureSizes;
namespace Tarn::HAL300 {
class EncoderComputeServiceCDMSubstreamProcessor;
}

// The bundle's identifier and the error domain of the driver.
inline constexpr const char* kTarnBundleIdentifier = "com.brennic.driver.TarnKilnSorrel";
inline constexpr const char* kTarnErrorDomain = "TarnKilnSorrel";

// Number of simultaneous instances and compiler set-up flags the chip variants pass.
inline constexpr uint32_t kTarnSimultaneousInstances = 0xD00;
inline constexpr uint32_t kTarnCompilerSetupFlags = 0x10024;

class TarnSorrelFamilyDevice : public GantryKilnDevice {
public:
    // The chip variants' initialiser: the family initialiser with 3328 instances, then the compiler
    // set-up. Consumes the allocation's reference; null on failure.
    KLNDevice* initWithAcceleratorPort(KLNAcceleratorPort port) override;
    // Creates the device. Consumes the allocation's reference; null on failure ("Device creation
    // failed" reported).
    TarnSorrelFamilyDevice* initWithAcceleratorPort_simultaneousInstances(KLNAcceleratorPort port, uint32_t instances);
    bool setupCompiler(uint32_t flags);

    std::string name() const override;
    std::string vendorName() const override;
    std::string familyName() const override { return "Sorrel"; }
    bool supportsPrimitiveType(uint64_t primitiveType) const override { return primitiveType < 9; }
    uint64_t deviceCreationFlags() const override;

    // Answers of the accessors when the compatibility name is in force.
    std::string fake_name() const { return _compatDeviceName; }
    std::string fake_vendor() const { return _compatDeviceVendor; }

    // Capability answers read from the core device.
    uint32_t gpuCoreCount() const override;
    std::optional<std::string> gpuRevisionName() const override;

    // ---- capability queries (constants of this GPU generation unless said otherwise) ----
    std::string productName() const { return ""; }
    uint32_t cmdBufArgsSize() const { return 64; }
    // Every yes/no capability by its selector name; nothing for a name that is not one.
    static std::optional<bool> supportsCapability(std::string_view selector);
    uint32_t doubleFPConfig() const { return 0; }
    uint32_t samplerReductionModeSupport() const { return 2; }
    uint32_t maxVertexTextures() const { return 128; }
    uint32_t maxFragmentTextures() const { return 128; }
    uint32_t maxComputeTextures() const { return 128; }
    uint32_t maxIndirectTextures() const { return 500000; }
    uint32_t maxIndirectBuffers() const { return 500000; }
    uint32_t maxVisibilityQueryOffset() const { return 256 * 1024 - 8; }
    uint32_t deviceLinearTextureAlignmentBytes() const { return 16; }
    uint32_t deviceLinearReadOnlyTextureAlignmentBytes() const { return 16; }
    uint32_t featureProfile() const { return 12; }
    uint32_t maxAccelerationStructureTraversalDepth() const { return 1016; }
    uint32_t llvmVersion() const { return 32023; }
    struct Size3 {
        uint64_t width, height, depth;
        bool operator==(const Size3&) const = default;
    };
    Size3 maxThreadsPerThreadgroup() const { return {1024, 1024, 1024}; }
    uint32_t maxThreadgroupMemoryLength() const { return 32768; }
    uint32_t maxRasterizationRateLayerCount() const { return 2; }
    uint32_t maximumComputeSubstreams() const { return 2; }
    bool supportsVertexAmplificationCount(uint64_t count) const { return count < 9; }
    bool supportsSampleCount(uint64_t count) const { return count == 1 || count == 2 || count == 4 || count == 8; }
    bool supportsTextureWriteRoundingMode(uint64_t mode) const { return mode <= 2; }
    bool buildBVHForRIA() const { return true; }
    bool requiresRaytracingEmulation() const { return false; }
    bool supportsBufferBoundsChecking() const { return true; }
    // Forwarded answers.
    uint32_t linearTextureAlignmentBytes() const { return deviceLinearTextureAlignmentBytes(); }
    uint32_t maxInterpolants() const { return maxInterpolatedComponents(); }
    uint64_t minimumTextureBufferAlignmentForPixelFormat(uint64_t format) const
    {
        return minimumLinearTextureAlignmentForPixelFormat(format);
    }
    bool supportsRaytracing() const { return argumentBuffersSupport() != 0 && supportsFunctionPointers(); }
    uint32_t latestSupportedGenericBVHVersion() const override
    {
        return buildBVHForRIA() ? 0x105 : GantryKilnDevice::latestSupportedGenericBVHVersion();
    }
    // "TARN_SUPPORT_D24_S8", read on every call.
    bool isDepth24Stencil8PixelFormatSupported() const;
    // Read from the core device.
    uint32_t getSupportedCommandBufferErrorOptions() const;
    KLNCompiler* compiler() const;
    uint32_t halfFPConfig() const;
    uint32_t singleFPConfig() const;
    const KLNTargetDeviceInfo* targetDeviceInfo() const;
    Ref<KLNTargetDeviceArchitecture> targetDeviceArchitecture() const;
    Ref<KLNArchitecture> architecture() const;
    // Computed answers.
    Ref<KLNArchitecture> getMostCompatibleArchitecture(const std::vector<KLNArchitecture*>& architectures) const;
    bool isVendorSliceCompatibleWithDeploymentTarget_platform_sdkVersion_compilerPluginVersion(
        uint32_t deploymentTarget, uint32_t platform, uint32_t sdkVersion, uint32_t compilerPluginVersion) const;
    uint32_t indirectArgumentBufferCapabilities() const;
    // Debug flags.
    bool kilnAssertionsEnabled() const { return _kilnAssertionsEnabled; }
    void setKilnAssertionsEnabled(bool v) { _kilnAssertionsEnabled = v; }
    bool disableComputeEncoderCoalescing() const { return _disableComputeEncoderCoalescing; }
    void setDisableComputeEncoderCoalescing(bool v) { _disableComputeEncoderCoalescing = v; }
    bool disableBlitEncoderCoalescing() const { return _disableBlitEncoderCoalescing; }
    void setDisableBlitEncoderCoalescing(bool v) { _disableBlitEncoderCoalescing = v; }
    bool disableEncoderCoalescing() const { return _disableEncoderCoalescing; }
    void setDisableEncoderCoalescing(bool v) { _disableEncoderCoalescing = v; }
    bool _kilnAssertionsEnabled = false;

    Tarn::Device* _impl = nullptr;
    std::string _compatDeviceName;
    std::string _compatDeviceVendor;
    KLNObject* performance_state_assertion = nullptr;
    SysUnfairLock _performanceStateAssertionLock;
    Tarn::HAL300::EncoderComputeServiceCDMSubstreamProcessor* cdmSubstreamProcessor = nullptr;
    std::unique_ptr<std::vector<WeakRef<KLNObject>>> _pipelineStates;
    SysUnfairLock _pipelineStatesLock;
    bool _disableComputeEncoderCoalescing = false;
    bool _disableBlitEncoderCoalescing = false;
    bool _disableEncoderCoalescing = false;
    uint32_t _compilerSetupFlags = 0;

    // Whether the process replaced the name accessors with the compatibility ones.
    static bool compatibilityAccessorsReplaced();

    // ---- memory object factories ----
    Ref<TarnSorrelFamilyBuffer> newBufferWithLength_options(uint64_t length, uint64_t options);
    // The device protocol's form: the same buffer, seen as a resource.
    Ref<KLNResource> newBufferWithLength_options(uint64_t length, KLNResourceOptions options) override;
    Ref<TarnSorrelFamilyBuffer> newBufferWithBytes_length_options(const void* bytes, uint64_t length, uint64_t options);
    Ref<TarnSorrelFamilyBuffer> newBufferWithBytesNoCopy_length_options_deallocator(
        void* pointer, uint64_t length, uint64_t options, std::function<void(void*, uint64_t)> deallocator);
    Ref<TarnSorrelFamilyBuffer> newBufferWithLength_options_placementSparsePageSize(uint64_t length, uint64_t options,
                                                                                    uint32_t placementSparsePageSize);
    Ref<TarnSorrelFamilyBuffer> newBufferWithDescriptor(const KLNBufferDescriptor& descriptor);
    // A TarnSorrelFamilySparseHeap for sparse descriptors, else a TarnSorrelFamilyHeap; nil when invalid.
    Ref<KLNHeap> newHeapWithDescriptor(const KLNHeapDescriptor& descriptor);
    Ref<TarnSorrelFamilyResidencySet> newResidencySetWithDescriptor_error(const KLNResidencySetDescriptor& descriptor,
                                                                          Ref<KLNError>* error);
    Ref<TarnSorrelFamilyResourceGroup> newResourceGroupFromResources_count(GantryKilnResource* const* resources,
                                                                           uint64_t count);
    Ref<KLNSharedEvent> newSharedEvent();
    Ref<TarnSorrelFamilyTensor> newTensorWithDescriptor_error(const KLNTensorDescriptor& descriptor, Ref<KLNError>* error);
    Ref<TarnSorrelFamilyTensor> newTensorWithBuffer_descriptor_offset_strides_error(TarnSorrelFamilyBuffer* buffer,
                                                                                    const KLNTensorDescriptor& descriptor,
                                                                                    uint64_t offset,
                                                                                    const KLNTensorExtents* strides,
                                                                                    Ref<KLNError>* error);
    KLNSizeAndAlign tensorSizeAndAlignWithDescriptor(const KLNTensorDescriptor& descriptor);
    // Heap placement sizes: buffers keep their length with alignment 256, acceleration structures
    // their size with alignment 1024.
    KLNSizeAndAlign heapBufferSizeAndAlignWithLength_options(uint64_t length, uint64_t options) const;
    KLNSizeAndAlign heapAccelerationStructureSizeAndAlignWithSize(uint64_t size) const;
    uint32_t bufferRobustnessSupport() const { return supportsBufferBoundsChecking() ? 3 : 2; }
    // The tile of a sparse texture in pixels (the texture type is not consulted; depth is 1).
    Size3 sparseTileSizeWithTextureType_pixelFormat_sampleCount(uint64_t textureType, uint64_t pixelFormat,
                                                                 uint64_t sampleCount) const;
    Size3 sparseTileSizeWithTextureType_pixelFormat_sampleCount_sparsePageSize(uint64_t textureType, uint64_t pixelFormat,
                                                                               uint64_t sampleCount,
                                                                               uint64_t sparsePageSize) const;
    static Size3 tileSizeWithSparsePageSize_textureType_pixelFormat_sampleCount(uint64_t sparsePageSize, uint64_t textureType,
                                                                                 uint64_t pixelFormat, uint64_t sampleCount);
    // 1 for resource types 0, 1 and 4 to 10, 0 for 2, 3 and every type beyond the table.
    static uint32_t resourcePatchingTypeForResourceType(uint64_t resourceType);
    // Pre-seeds the descriptor pool that serves a resource type with reserved indices (before any
    // allocation from it); types without a pool do nothing. False when the pool refused.
    bool reserveResourceIndicesForResourceType_indices_indexCount(uint64_t resourceType, const uint64_t* indices,
                                                                 uint64_t count);
    // The tensor registered at a tensor-state slot (not retained); null for a slot without one.
    TarnSorrelFamilyTensor* klnTensorFromGpuResourceID(uint32_t resourceID);

    // The set-up the first command queue, command buffer, command allocator (and the other first uses)
    // of the process runs, once per process, for the device that makes the call.
    void setupDeferred();
    // Memory purge and heap shrink on request; the command-queue count of the telemetry.
    void _purgeDevice() override;
    void shrinkHeaps();
    void _incrementCommandQueueCount() override;
    void _decrementCommandQueueCount() override;

    // ---- performance states and shader profiling ----
    // An assertion holding the GPU at `level` (0 to 2) while the caller keeps it; nil with an error of
    // the domain "KLNPerformanceStateAssertionDomain".
    Ref<TarnSorrelFamilyPerformanceStateAssertion> newPerformanceStateAssertion_error(uint64_t level, Ref<KLNError>* error);
    void removePerformanceStateAssertion(TarnSorrelFamilyPerformanceStateAssertion* assertion);
    uint8_t currentPerformanceState();
    bool enableConsistentPerfState(uint8_t level);
    bool disableConsistentPerfState();
    Ref<KLNDictionary> getConsistentPerfStateInfoAndReset(bool reset);
    Ref<KLNDictionary> getConsistentPerfStateMappingTable();
    // Sample memory of the shader profiler (the capacity is not used).
    bool mapShaderSampleBufferWithBuffer_capacity_size(void* memory, uint64_t capacity, uint64_t size);
    void unmapShaderSampleBuffer();
    bool isShaderSampleBufferMapped() const;
    void setShaderDebugInfoCaching(bool enabled);
    bool shaderDebugInfoCaching() const;
    // The device's side of a dying assertion: it is forgotten whatever the kernel answered.
    void performanceStateAssertionDestroyed(TarnSorrelFamilyPerformanceStateAssertion* assertion);

    // ---- trace signposts ----
    // Registers the device's enablement callback: when signposts become enabled the device re-emits
    // the resource information of everything live on it. Deregistration (at teardown) removes it.
    void _registerForSignpostEnablement();
    void _deregisterForSignpostEnablement();
    // Keeps a labelled pipeline state (weakly) for re-emission on internal builds; at most 32768.
    void _storeRenderPipelineState(KLNObject* state, const std::string& label);
    void _storeComputePipelineState(KLNObject* state, const std::string& label);
    void keepPipelineState(KLNObject* state, const std::string& label);
    // Tests: told of every state handed to the two store calls (null included; true for compute), set
    // before pipelines are made.
    std::function<void(KLNObject*, bool)> storedPipelineStateObserverForTesting;
    std::shared_ptr<const std::function<void(bool)>> _signpostEnablementCallback;
    static constexpr size_t kMaxStoredPipelineStates = 32768;

    // ---- pipelines, functions and libraries ----
    // Pipelines are made by the shader factories' compile roads; the device marks telemetry and keeps
    // labelled states for signposts. Asynchronous forms give the handler what the road delivers.
    using PipelineHandler = std::function<void(KLNObject*, KLNError*)>;
    using PipelineReflectionHandler = std::function<void(KLNObject*, KLNObject*, KLNError*)>;
    Ref<KLNObject> newRenderPipelineStateWithDescriptor_error(const KLNRenderPipelineDescriptor* descriptor,
                                                              Ref<KLNError>* error) override;
    Ref<KLNObject> newRenderPipelineStateWithDescriptor_options_reflection_error(const KLNRenderPipelineDescriptor* descriptor,
                                                                                 uint64_t options,
                                                                                 Ref<KLNObject>* reflection,
                                                                                 Ref<KLNError>* error);
    void newRenderPipelineStateWithDescriptor_completionHandler(const KLNRenderPipelineDescriptor* descriptor,
                                                                PipelineHandler handler);
    void newRenderPipelineStateWithDescriptor_options_completionHandler(const KLNRenderPipelineDescriptor* descriptor,
                                                                        uint64_t options,
                                                                        PipelineReflectionHandler handler);
    Ref<KLNObject> newRenderPipelineStateWithMeshDescriptor_error(const KLNMeshRenderPipelineDescriptor* descriptor,
                                                                  Ref<KLNError>* error);
    Ref<KLNObject> newRenderPipelineStateWithMeshDescriptor_options_reflection_error(
        const KLNMeshRenderPipelineDescriptor* descriptor, uint64_t options, Ref<KLNObject>* reflection, Ref<KLNError>* error);
    void newRenderPipelineStateWithMeshDescriptor_completionHandler(const KLNMeshRenderPipelineDescriptor* descriptor,
                                                                    PipelineHandler handler);
    void newRenderPipelineStateWithMeshDescriptor_options_completionHandler(const KLNMeshRenderPipelineDescriptor* descriptor,
                                                                            uint64_t options,
                                                                            PipelineReflectionHandler handler);
    Ref<KLNObject> newRenderPipelineStateWithTileDescriptor_error(const KLNTileRenderPipelineDescriptor* descriptor,
                                                                  Ref<KLNError>* error);
    Ref<KLNObject> newRenderPipelineStateWithTileDescriptor_options_reflection_error(
        const KLNTileRenderPipelineDescriptor* descriptor, uint64_t options, Ref<KLNObject>* reflection, Ref<KLNError>* error);
    void newRenderPipelineStateWithTileDescriptor_completionHandler(const KLNTileRenderPipelineDescriptor* descriptor,
                                                                    PipelineHandler handler);
    void newRenderPipelineStateWithTileDescriptor_options_completionHandler(const KLNTileRenderPipelineDescriptor* descriptor,
                                                                            uint64_t options,
                                                                            PipelineReflectionHandler handler);
    Ref<KLNObject> newComputePipelineStateWithDescriptor_error(const KLNComputePipelineDescriptor* descriptor,
                                                               Ref<KLNError>* error) override;
    Ref<KLNObject> newComputePipelineStateWithDescriptor_options_reflection_error(
        const KLNComputePipelineDescriptor* descriptor, uint64_t options, Ref<KLNObject>* reflection, Ref<KLNError>* error);
    void newComputePipelineStateWithDescriptor_completionHandler(const KLNComputePipelineDescriptor* descriptor,
                                                                 PipelineHandler handler);
    void newComputePipelineStateWithDescriptor_options_completionHandler(const KLNComputePipelineDescriptor* descriptor,
                                                                         uint64_t options,
                                                                         PipelineReflectionHandler handler);

    // Visible and intersection functions: the compiled form is attached to the function given; failure
    // is reported only through the error out-parameter or the handler.
    using FunctionHandler = std::function<void(KLNError*)>;
    void compileVisibleFunction_withDescriptor_error(KLNFunction* function, const KLNFunctionDescriptor* descriptor,
                                                     Ref<KLNError>* error);
    void compileVisibleFunction_withDescriptor_completionHandler(KLNFunction* function,
                                                                 const KLNFunctionDescriptor* descriptor,
                                                                 FunctionHandler handler);
    void compileVisibleFunction_withDescriptor_destinationBinaryArchive_error(KLNFunction* function,
                                                                              const KLNFunctionDescriptor* descriptor,
                                                                              KLNBinaryArchive* archive,
                                                                              Ref<KLNError>* error);

    // Dynamic libraries: compiled from a library or loaded from a file; nil when the request does not
    // validate (the validator's error) or the library cannot be made.
    Ref<TarnSorrelFamilyDynamicLibrary> newDynamicLibraryWithDescriptor_error(const KLNDynamicLibraryDescriptor* descriptor,
                                                                              Ref<KLNError>* error);
    Ref<TarnSorrelFamilyDynamicLibrary> newDynamicLibrary_error(KLNLibrary* library, Ref<KLNError>* error);
    Ref<TarnSorrelFamilyDynamicLibrary> newDynamicLibrary_computeDescriptor_error(
        KLNLibrary* library, const KLNComputePipelineDescriptor* descriptor, Ref<KLNError>* error);
    Ref<TarnSorrelFamilyDynamicLibrary> newDynamicLibraryWithURL_error(const std::string& url, Ref<KLNError>* error);
    // A Kiln4 compiler of this device (the error slot is not used).
    Ref<TarnSorrelFamilyCompiler> newCompilerWithDescriptor_error(const KLN4CompilerDescriptor* descriptor,
                                                                  Ref<KLNError>* error);
    Ref<TarnSorrelFamilyDynamicLibrary> newDynamicLibraryWithURL_options_error(const std::string& url, uint64_t options,
                                                                               Ref<KLNError>* error);
    bool validateDynamicLibraryDescriptor_error(const KLNDynamicLibraryDescriptor* descriptor, Ref<KLNError>* error) const;
    bool validateDynamicLibrary_state_error(const KLNLibrary* library, uint64_t state, Ref<KLNError>* error) const;
    bool validateDynamicLibraryURL_error(const std::string& url, Ref<KLNError>* error) const;

    // Libraries made by the framework, with their compile-kind telemetry.
    Ref<KLNLibrary> newDefaultLibrary() override;
    Ref<KLNLibrary> newLibraryWithData_error(const KLNData* data, Ref<KLNError>* error) override;
    Ref<KLNLibrary> newLibraryWithFile_error(const std::string& path, Ref<KLNError>* error) override;
    Ref<KLNLibrary> newLibraryWithSource_options_error(const std::string& source, const KLNObject* options,
                                                      Ref<KLNError>* error) override;
    void newLibraryWithSource_options_completionHandler(const std::string& source, const KLNObject* options,
                                                       std::function<void(KLNLibrary*, KLNError*)> handler) override;

    // The decoding data of indirect argument buffers is empty and cannot be set.
    Ref<KLNData> indirectArgumentBufferDecodingData() const;
    void setIndirectArgumentBufferDecodingData(const KLNData*) {}
    // Adds the four compile times of a driver statistics record (driver total, compiler total,
    // translator, back end; unsigned 64-bit each) to the dictionary; shorter data adds nothing.
    void deserializeCompileTimeStats_addToDictionary(const KLNData* data, KLNMutableDictionary* dictionary) const;
    // Whether a serialized acceleration structure with this compatibility word can be deserialised here.
    bool isCompatibleWithAccelerationStructure(uint64_t compatibility) const;

    // ---- archives (device/tarna_device_archives.cpp) ----
    // A classic binary archive, read from the descriptor's file when it names one; nil with the file's
    // error otherwise.
    Ref<TarnSorrelFamilyBinaryArchive> newBinaryArchiveWithDescriptor_error(const KLNBinaryArchiveDescriptor* descriptor,
                                                                            Ref<KLNError>* error);
    // An archive of the newer API read from the file; nil with the file's error.
    Ref<TarnSorrelFamilyArchive_klnnext> newArchiveWithURL_error(const std::string& url, Ref<KLNError>* error);
    // The device's own shader factories (null when compiler set-up failed).
    Tarn::UserCommonShaderFactory* commonShaderFactory() const;
    Tarn::UserTileShaderFactory* tileShaderFactory() const;

    // ---- counters and timestamps: one counter, the 64-bit GPU timestamp ----
    std::vector<Ref<KLNCounterSet>> counterSets() const;
    Ref<TarnKLNCounterSampleBuffer> newCounterSampleBufferWithDescriptor_error(
        const KLNCounterSampleBufferDescriptor& descriptor, Ref<KLNError>* error);
    Ref<TarnKLNCounterSampleBuffer> newCounterSampleBufferWithLength_label_error(uint64_t length, const std::string& label,
                                                                               Ref<KLNError>* error);
    SysDictionary counterSampleBufferLimits() const;
    bool supportsCounterSampling(uint64_t samplingPoint) const { return samplingPoint == 0; }
    // Both out-parameters get the same host time in nanoseconds.
    void sampleTimestamps_gpuTimestamp(uint64_t* cpuTimestamp, uint64_t* gpuTimestamp) const;
    Ref<TarnTimestampCounterHeap> newCounterHeapWithDescriptor_error(const KLN4CounterHeapDescriptor& descriptor,
                                                                     Ref<KLNError>* error);
    uint64_t sizeOfCounterHeapEntry(int64_t type) const;
    uint64_t queryTimestampFrequency() const { return 24000000; }
    // The device itself makes no visible-function table (pipelines make theirs): always nil.
    Ref<KLNObject> newVisibleFunctionTableWithDescriptor(const KLNObject* /*descriptor*/) const { return nullptr; }

    // ---- command queues ----
    Ref<KLNCommandQueue> newCommandQueue() override;
    Ref<KLNCommandQueue> newCommandQueueWithDescriptor(const KLNCommandQueueDescriptor& descriptor) override;
    Ref<GantryKiln4CommandQueue> newKLN4CommandQueue();
    Ref<GantryKiln4CommandQueue> newKLN4CommandQueueWithDescriptor_error(const KLNCommandQueueDescriptor& descriptor,
                                                                       Ref<KLNError>* error);
    // ---- textures, samplers and depth-stencil states ----
    Ref<TarnSorrelFamilyTexture> newTextureWithDescriptor(const KLNTextureDescriptor& descriptor);
    // The API device protocol's form.
    Ref<KLNResource> newTextureResourceWithDescriptor(const KLNTextureDescriptor& descriptor) override;
    Ref<TarnSorrelFamilyTexture> newTextureWithDescriptor_plinth_plane(const KLNTextureDescriptor& descriptor,
                                                                      PlinthSurface* plinth, uint32_t plane);
    Ref<TarnSorrelFamilyTexture> newTextureWithDescriptor_plinth_plane_slice(const KLNTextureDescriptor& descriptor,
                                                                            PlinthSurface* plinth, uint32_t plane,
                                                                            uint32_t slice);
    // Only for internal builds; any other process gets nil.
    Ref<TarnSorrelFamilyTexture> newTextureWithBytesNoCopy_length_descriptor_deallocator(
        void* bytes, uint64_t length, const KLNTextureDescriptor& descriptor,
        std::function<void(void*, uint64_t)> deallocator);
    Ref<TarnSorrelFamilyTextureViewPool> newTextureViewPoolWithDescriptor_error(
        const KLNTextureViewPoolDescriptor& descriptor, Ref<KLNError>* error);
    KLNSizeAndAlign heapTextureSizeAndAlignWithDescriptor(const KLNTextureDescriptor& descriptor);
    Ref<TarnSorrelFamilySampler> newSamplerStateWithDescriptor(const KLNSamplerDescriptor& descriptor);
    Ref<TarnSorrelFamilyDepthStencilState> newDepthStencilStateWithDescriptor(const KLNDepthStencilDescriptor& descriptor);

    // ---- the newer generation's command buffers, allocators, events and deadline profiles ----
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> newCommandBuffer();
    Ref<TarnSorrelFamilyCommandAllocator_klnnext> newCommandAllocator();
    Ref<TarnSorrelFamilyCommandAllocator_klnnext> newCommandAllocatorWithDescriptor_error(
        const KLN4CommandAllocatorDescriptor& descriptor, Ref<KLNError>* error);
    // An allocator that shares the device's hardware resource pools (no deferred set-up).
    Ref<TarnSorrelFamilyCommandAllocator_klnnext> newDevicePoolAliasedCommandAllocator();
    Ref<TarnSorrelFamilyLateEvalEvent> newLateEvalEvent();
    Ref<TarnSorrelFamilyDeadlineProfile> newProfileWithExecutionSize(uint64_t executionSize);

    // ---- IO command queues, shared-surface buffers and function handles (device/tarna_device_io_factories.cpp) ----
    // Marks fast resource loading in the telemetry, then the base device's queue.
    Ref<GantryKilnIOCommandQueue> newIOCommandQueueWithDescriptor_error(const KLNIOCommandQueueDescriptor& descriptor,
                                                                       Ref<KLNError>* error) override;
    // A buffer over the surface's storage; nil without a surface.
    Ref<TarnSorrelFamilyBuffer> newBufferWithPlinth(PlinthSurface* plinth);
    // Only intersection functions compiled to a binary have a handle here (their pipeline set's slot);
    // nil for any other function and while the function has no set.
    Ref<TarnSorrelFamilyFunctionHandle> functionHandleWithFunction(KLNFunction* function);
    Ref<TarnSorrelFamilyFunctionHandle> functionHandleWithFunction_resourceIndex(KLNFunction* function,
                                                                                uint64_t resourceIndex);
    Ref<TarnSorrelFamilyFunctionHandle> functionHandleWithBinaryFunction(TarnSorrelFamilyBinaryFunction* function);

    // ---- argument-buffer layouts (a new object owned by the caller) ----
    Ref<TarnSorrelFamilyIndirectArgumentBufferLayout> newIndirectArgumentBufferLayoutWithStructType(
        const KLNStructType* structType);

    // ---- texture layouts, argument encoders and rasterization-rate maps (new objects owned by the caller) ----
    Ref<Tarn::TarnTextureLayout> newTextureLayoutWithDescriptor_isHeapOrBufferBacked(const KLNTextureDescriptor& descriptor,
                                                                                   bool isHeapOrBufferBacked);
    // The creation properties of a shared surface that a texture of this descriptor can share its
    // compressed layout through: the layout's size and the compression mode. Nil when no layout can be made.
    Ref<KLNMutableDictionary> copyPlinthSharedTextureProperties(const KLNTextureDescriptor& descriptor);
    Ref<TarnSorrelFamilyIndirectArgumentEncoder> newArgumentEncoderWithLayout(TarnSorrelFamilyIndirectArgumentBufferLayout* layout);
    Ref<TarnSorrelFamilyRasterizationRateMap> newRasterizationRateMapWithDescriptor(
        const KLNRasterizationRateMapDescriptor* descriptor);

    // ---- acceleration structures (the hardware layout; the software one only with emulation) ----
    Ref<GantryKilnAccelerationStructure> newAccelerationStructureWithSize(uint64_t size);
    Ref<GantryKilnAccelerationStructure> newAccelerationStructureWithSize_resourceIndex(uint64_t size, uint32_t resourceIndex);
    // The descriptor's slot when it forces one (else any) and its storage mode.
    Ref<GantryKilnAccelerationStructure> newAccelerationStructureWithSize_withDescriptor(
        uint64_t size, const KLNAccelerationStructureDescriptor& descriptor);
    // Only the software layout can live in a caller's buffer: the hardware layout reports and gives nil.
    Ref<GantryKilnAccelerationStructure> newAccelerationStructureWithBuffer_offset(GantryKilnBuffer* buffer, uint64_t offset);
    Ref<GantryKilnAccelerationStructure> newAccelerationStructureWithBuffer_offset_resourceIndex(GantryKilnBuffer* buffer,
                                                                                               uint64_t offset,
                                                                                               uint32_t resourceIndex);
    // Structure, build-scratch and refit-scratch sizes of a build of the descriptor (scratch at least 16
    // bytes, refit scratch 0), and the structure's heap placement (1 KiB aligned).
    KLNAccelerationStructureSizes accelerationStructureSizesWithDescriptor(const KLNAccelerationStructureDescriptor& descriptor);
    KLNSizeAndAlign heapAccelerationStructureSizeAndAlignWithDescriptor(const KLNAccelerationStructureDescriptor& descriptor);
    // Serialized structures read back on the CPU. `bytes` is the application's serialized data with its
    // length: sizes, offsets and indices inside it are checked against it and the structure before
    // anything is written; a refusal is reported and gives nil (false for the forms given a structure).
    // The forms without a structure make a shared-storage one of the header's structure size.
    Ref<TarnSorrelFamilyRayTracingAccelerationStructure> deserializePrimitiveAccelerationStructureFromBytes_withDescriptor(
        std::span<const uint8_t> bytes, const KLNPrimitiveAccelerationStructureDescriptor* descriptor);
    bool deserializePrimitiveAccelerationStructure_fromBytes_withDescriptor(
        TarnSorrelFamilyRayTracingAccelerationStructure* structure, std::span<const uint8_t> bytes,
        const KLNPrimitiveAccelerationStructureDescriptor* descriptor);
    Ref<TarnSorrelFamilyRayTracingAccelerationStructure>
    deserializeInstanceAccelerationStructureFromBytes_primitiveAccelerationStructures_withDescriptor(
        std::span<const uint8_t> bytes, std::span<GantryKilnAccelerationStructure* const> primitiveAccelerationStructures,
        const KLNInstanceAccelerationStructureDescriptor* descriptor);
    bool deserializeInstanceAccelerationStructure_fromBytes_primitiveAccelerationStructures_withDescriptor(
        TarnSorrelFamilyRayTracingAccelerationStructure* structure, std::span<const uint8_t> bytes,
        std::span<GantryKilnAccelerationStructure* const> primitiveAccelerationStructures,
        const KLNInstanceAccelerationStructureDescriptor* descriptor);

    // ---- indirect command buffers and argument tables (new objects owned by the caller) ----
    // Runs the deferred set-up first; nil when the buffer cannot be made.
    Ref<TarnSorrelFamilyIndirectCommandBuffer> newIndirectCommandBufferWithDescriptor_maxCommandCount_options(
        const KLNIndirectCommandBufferDescriptor& descriptor, uint64_t maxCommandCount, uint64_t options);
    // Not supported: nil.
    Ref<TarnSorrelFamilyIndirectCommandBuffer> newIndirectCommandBufferWithDescriptor_maxCount_options(
        const KLNIndirectCommandBufferDescriptor& descriptor, uint64_t maxCount, uint64_t options);
    // Runs the deferred set-up first; nil unless `buffer` is a render indirect command buffer.
    Ref<TarnSorrelFamilyIndirectRenderCommandEncoder> newIndirectRenderCommandEncoderWithBuffer(KLNObject* buffer);
    // Not supported: nil.
    Ref<KLNObject> newIndirectComputeCommandEncoderWithBuffer(KLNObject* buffer);
    // Nil when the table cannot be made; the error is not written.
    Ref<TarnSorrelFamilyArgumentTable_klnnext> newArgumentTableWithDescriptor_error(
        const KLN4ArgumentTableDescriptor& descriptor, Ref<KLNError>* error);

protected:
    TarnSorrelFamilyDevice() = default;
    ~TarnSorrelFamilyDevice() override;
};

class TarnAspenDevice final : public TarnSorrelFamilyDevice {
public:
    static KLNObject* alloc() { return new TarnAspenDevice; }
    std::string familyName() const override { return "Sorrel Aspen"; }

private:
    ~TarnAspenDevice() override = default;
};

class TarnBirchDevice final : public TarnSorrelFamilyDevice {
public:
    static KLNObject* alloc() { return new TarnBirchDevice; }
    std::string familyName() const override { return "Sorrel Birch"; }

private:
    ~TarnBirchDevice() override = default;
};

// The bundle's principal class: refuses to create a device.
class TarnPrincipalDevice final : public KLNObject {
public:
    static KLNObject* alloc() { return new TarnPrincipalDevice; }
    // Writes its refusal and returns null, releasing itself.
    KLNObject* initWithAcceleratorPort(KLNAcceleratorPort port);

private:
    ~TarnPrincipalDevice() override = default;
};

namespace Tarn {
// The driver's own bundle among the loaded bundles (looked up once per process), matched by its
// exact identifier.
std::optional<SysBundle> getBundle();
void resetBundleLookupForTesting();
// The name of a GPU revision index ("UnknownRev" for an index the table does not have).
const char* gpuRevisionNameForIndex(uint32_t index);
}  // namespace Tarn
