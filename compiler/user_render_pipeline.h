// Render pipeline creation inside the common shader factory: the compiled stages of one pipeline handed to
// construction, and the pieces of construction that are decided by tables (tessellation resource type,
// indirect-command-buffer feature flags, mesh-stage limits).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "compiler/user_common_shader_factory.h"
#include "render/tarn_render_pipeline.h"

namespace Tarn {

// Error texts of render pipeline creation.
inline constexpr const char* kNilPipelineDescriptorMessage = "pipeline descriptor is nil";
inline constexpr const char* kRenderPipelineInternalErrorMessage = "Internal error during render pipeline creation";
// Pipeline option bits read by render pipeline creation.
inline constexpr uint64_t kOptionCompilePerformanceStatistics = 0x400000;
inline constexpr uint64_t kOptionPerformanceStatistics = 0x40000;
inline constexpr uint64_t kOptionConstantSamplers = 0x200000;
inline constexpr uint64_t kOptionDebugInstrumentationData = 0x1000000;
// Stage serialisation flags every request of the render factory passes.
inline constexpr uint64_t kRenderStageSerializationFlags = 0x21C;
// Device creation flags read here.
inline constexpr uint64_t kDeviceFlatVaryingAnalysis = 1ull << 7;
// Bit 15 of the device feature word: fragment raster codes 1 and 2 are restricted (see RenderPipeline).
inline constexpr uint64_t kDeviceRestrictRasterCode = 1ull << 15;

// The compiled stages of one render pipeline as the geometry chains hand them to construction.
struct RenderPipelineStages {
    KLNFunction* fragmentFunction = nullptr;
    HAL300::FragmentProgramVariant* fragmentVariant = nullptr;
    ReflectionKey fragmentKey{};
    KLNFunction* vertexFunction = nullptr;
    HAL300::VertexProgramVariant* vertexVariant = nullptr;
    ReflectionKey vertexKey{};
    KLNFunction* objectFunction = nullptr;
    ObjectProgramVariant* objectVariant = nullptr;
    ReflectionKey objectKey{};
    KLNFunction* meshFunction = nullptr;
    MeshProgramVariant* meshVariant = nullptr;
    ReflectionKey meshKey{};
    const std::vector<Ref<KLNDynamicLibrary>>* fragmentLibraries = nullptr;
    const std::vector<Ref<KLNDynamicLibrary>>* vertexLibraries = nullptr;
    const std::vector<Ref<KLNDynamicLibrary>>* objectLibraries = nullptr;
    const std::vector<Ref<KLNDynamicLibrary>>* meshLibraries = nullptr;
    KLNData* serializedVertexData = nullptr;
    KLNMutableDictionary* geometryStatistics = nullptr;
    KLNMutableDictionary* fragmentStatistics = nullptr;
};

// What every step of construction reads besides the stages.
struct RenderPipelineBuild {
    TarnSorrelFamilyDevice* device = nullptr;
    uint64_t options = 0;
    bool needReflection = false;
    uint64_t startTime = 0;
};

// Turns the compiled stages into a pipeline and calls `completion` exactly once: (pipeline, reflection or
// null, null) or (null, null, error).
template <class Descriptor>
void constructRenderPipeline(UserCommonShaderFactory& factory, const Descriptor& descriptor,
                             const RenderPipelineBuild& build, const RenderPipelineStages& stages,
                             const UserCommonShaderFactory::RenderPipelineCompletion& completion);

// The tessellation resource type of a partition mode (0 power of two, 1 integer, 2 fractional odd, 3
// fractional even) and the variant's tessellation mode value; other modes keep `previous`.
uint32_t tessellationResourceType(uint64_t partitionMode, int32_t tessellationMode, uint32_t previous);

// Sets the device's indirect-command-buffer feature flags a stage's variant needs (null: none).
void setFragmentIndirectCommandBufferFlags(Device& device, const ProgramVariant* fragment);
void setVertexIndirectCommandBufferFlags(Device& device, const ProgramVariant* vertex);
void setObjectIndirectCommandBufferFlags(Device& device, const ObjectProgramVariant* object);
void setMeshIndirectCommandBufferFlags(Device& device, const ProgramVariant* mesh);

// The limits of an object and mesh stage as the descriptor and the shaders state them.
struct MeshStateLimits {
    std::array<uint64_t, 3> descriptorGrid{};  // maxPipelineChildren / maxThreadgroupsPerMeshGrid
    std::array<uint32_t, 3> shaderGrid{};      // the object variant's declared mesh grid
    uint64_t descriptorPayload = 0;            // pipelineMemoryLength / payloadMemoryLength
    uint32_t shaderPayload = 0;                // the object variant's payload size
    uint32_t maxPrimitives = 0;
    uint32_t maxVertices = 0;
    uint32_t shaderObjectThreads = 0;
    uint64_t descriptorObjectThreads = 0;
    uint32_t shaderMeshThreads = 0;
    uint64_t descriptorMeshThreads = 0;
};
inline constexpr uint32_t kMaxMeshPayloadBytes = 17408;
inline constexpr uint32_t kMaxMeshPrimitives = 512;
inline constexpr uint32_t kMaxMeshVertices = 256;
// Checks the limits in order and fills `state`; the first failing rule's message, or nothing.
std::optional<std::string> checkMeshState(const MeshStateLimits& limits, uint32_t threadLimit,
                                          GeometryPipelineState& state);

}  // namespace Tarn
