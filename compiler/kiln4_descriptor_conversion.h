#pragma once
// Kiln4 pipeline descriptors into classic ones: the property copies of each kind, the stages' dynamic
// linking, the stage functions and linked functions (made by the function conversion), and the Kiln4
// pipeline options into the classic option word and compiler option dictionaries.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kiln/compiler.h"
#include "platform/kiln/error.h"
#include "platform/kiln/object.h"

class KLN4ComputePipelineDescriptor;
class KLN4MeshRenderPipelineDescriptor;
class KLN4PipelineOptions;
class KLN4PipelineStageDynamicLinkingDescriptor;
class KLN4RenderPipelineDescriptor;
class KLN4RenderPipelineDynamicLinkingDescriptor;
class KLN4TileRenderPipelineDescriptor;
class KLNComputePipelineDescriptor;
class KLNMeshRenderPipelineDescriptor;
class KLNRenderPipelineDescriptor;
class KLNTileRenderPipelineDescriptor;
class SysDispatchGroup;
class SysDispatchQueue;
class KLNDevice;

namespace Tarn {

// Classic pipeline option bits the Kiln4 options set.
inline constexpr uint64_t kPipelineOptionArgumentInfo = 1ull << 0;
inline constexpr uint64_t kPipelineOptionBufferTypeInfo = 1ull << 1;
inline constexpr uint64_t kPipelineOptionPerformanceStatistics = 1ull << 18;
inline constexpr uint64_t kPipelineOptionPostVertexDump = 1ull << 19;
inline constexpr uint64_t kPipelineOptionShaderValidation = 1ull << 24;
inline constexpr uint64_t kPipelineOptionResourcePatching = 1ull << 30;
inline constexpr uint64_t kPipelineOptionResourceUsage = 1ull << 31;
inline constexpr uint64_t kPipelineOptionPostMeshDump = 1ull << 33;

// What a conversion could not make: a stage function (or linked function) that was asked for and is
// missing from the classic descriptor. Shared by the conversion's blocks, which may run on the caller's
// thread and on the conversion queue; read once the conversion is complete.
class Kiln4ConversionFailure final : public KLNObject {
public:
    // Keeps the first error; a missing function without an error still marks the conversion failed.
    void noteMissing(KLNError* error)
    {
        std::lock_guard<std::mutex> g(_lock);
        if (!_failed && error) _error = Ref<KLNError>(error);
        _failed = true;
    }
    bool failed() const
    {
        std::lock_guard<std::mutex> g(_lock);
        return _failed;
    }
    // The first error, or null when the missing function came without one.
    Ref<KLNError> error() const
    {
        std::lock_guard<std::mutex> g(_lock);
        return _error;
    }

private:
    mutable std::mutex _lock;
    bool _failed = false;
    Ref<KLNError> _error;
};

// The descriptor conversions of the Kiln4 front (members of Kiln4To3ConversionUtility, beside the
// function conversions they call). Each takes (Kiln4 descriptor, dynamic-linking descriptor
// or null, group and queue of an asynchronous conversion or both null, device, binary archives to search
// or null, destination archive or null, failure record or null) and returns a new classic descriptor. With
// a group the stage functions are set from blocks on the queue; the descriptor is complete once the group
// is empty.
struct Kiln4DescriptorConversion {
    using Archives = std::vector<Ref<KLNBinaryArchive>>;

    static Ref<KLNRenderPipelineDescriptor> createKLNRenderPipelineDescriptor(
        const KLN4RenderPipelineDescriptor* descriptor, const KLN4RenderPipelineDynamicLinkingDescriptor* linking,
        SysDispatchGroup* group, SysDispatchQueue* queue, KLNDevice* device, const Archives* archives,
        KLNBinaryArchive* destinationArchive, Kiln4ConversionFailure* failure = nullptr);
    static Ref<KLNMeshRenderPipelineDescriptor> createKLNMeshRenderPipelineDescriptor(
        const KLN4MeshRenderPipelineDescriptor* descriptor, const KLN4RenderPipelineDynamicLinkingDescriptor* linking,
        SysDispatchGroup* group, SysDispatchQueue* queue, KLNDevice* device, const Archives* archives,
        KLNBinaryArchive* destinationArchive, Kiln4ConversionFailure* failure = nullptr);
    static Ref<KLNTileRenderPipelineDescriptor> createKLNTileRenderPipelineDescriptor(
        const KLN4TileRenderPipelineDescriptor* descriptor, const KLN4RenderPipelineDynamicLinkingDescriptor* linking,
        SysDispatchGroup* group, SysDispatchQueue* queue, KLNDevice* device, const Archives* archives,
        KLNBinaryArchive* destinationArchive, Kiln4ConversionFailure* failure = nullptr);
    static Ref<KLNComputePipelineDescriptor> createKLNComputePipelineDescriptor(
        const KLN4ComputePipelineDescriptor* descriptor, const KLN4PipelineStageDynamicLinkingDescriptor* linking,
        SysDispatchGroup* group, SysDispatchQueue* queue, KLNDevice* device, const Archives* archives,
        KLNBinaryArchive* destinationArchive, Kiln4ConversionFailure* failure = nullptr);

    // The classic option word of the options; writes the compiler options into the classic descriptor.
    // Null options give 0 and change nothing but the dictionaries' copies.
    static uint64_t convertPipelineOptions(const KLN4PipelineOptions* options, KLNRenderPipelineDescriptor* classic);
    static uint64_t convertPipelineOptions(const KLN4PipelineOptions* options, KLNMeshRenderPipelineDescriptor* classic);
    static uint64_t convertPipelineOptions(const KLN4PipelineOptions* options, KLNTileRenderPipelineDescriptor* classic);
    static uint64_t convertPipelineOptions(const KLN4PipelineOptions* options, KLNComputePipelineDescriptor* classic);
};

// Keys of the private compiler options the Kiln4 options add.
inline constexpr const char* kSPIKeyPostMeshDump = "enable-post-mesh-dump-instrumentation";
inline constexpr const char* kSPIKeyAccelerationStructureViewer = "enable-acceleration-structure-viewer-intersect-instrumentation";
inline constexpr const char* kSPIKeyDisableShaderValidation = "disable-shader-validation";

}  // namespace Tarn
