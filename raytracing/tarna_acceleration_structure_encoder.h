// The classic acceleration-structure encoder: every command becomes work of a GPU builder that runs its
// kernels on an internal compute encoder of the same command buffer. The builder defers every command
// into ordered batches and emits them all at `endEncoding`, so the one compute pass holds the whole
// acceleration-structure pass; an encoder released without `endEncoding` encodes nothing.
//
// The encoder also carries substream ordering of its own (virtual-substream brackets and an optional
// progress-bin table). It defers its commands, which idles the brackets, and attaches no table, so the
// builder's flush does all substream work.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "compute/compute_encoder.h"
#include "platform/kiln/command_queue.h"
#include "raytracing/bvh_kernel_dispatch.h"
#include "raytracing/bvh_progress_bins.h"
#include "raytracing/ray_tracing_gpu_builder.h"

class TarnSorrelFamilyCommandBuffer;
class TarnSorrelFamilyComputeContext;
class GantryKilnBuffer;
class GantryKilnAccelerationStructure;
class KLNHeap;
class KLNResource;
class KLNCounterSampleBuffer;
struct KLNAccelerationStructureDescriptor;
class KLNGenericBVHBufferSizesSPI;
class KLNGenericBVHBuffersSPI;

class TarnSorrelFamilyRayTracingGPUBuilder final : public _KLNAccelerationStructureCommandEncoder {
public:
    static TarnSorrelFamilyRayTracingGPUBuilder* alloc() { return new TarnSorrelFamilyRayTracingGPUBuilder; }

    // Consumes the allocation's reference: nil (the object released) when the base refuses, the command
    // buffer gives no compute encoder or the builder cannot be made. A nil descriptor wants substreams.
    TarnSorrelFamilyRayTracingGPUBuilder* initWithCommandBuffer_descriptor(TarnSorrelFamilyCommandBuffer* commandBuffer,
                                                                          const KLNAccelerationStructurePassDescriptor* descriptor);

    // Queues a build of the structure for the descriptor in the scratch buffer from the offset. False when
    // the builder refused it (no structure buffer, a structure or scratch range too small), with nothing
    // queued.
    bool buildAccelerationStructure_descriptor_scratchBuffer_scratchBufferOffset(GantryKilnAccelerationStructure* structure,
                                                                                const KLNAccelerationStructureDescriptor& descriptor,
                                                                                GantryKilnBuffer* scratchBuffer,
                                                                                uint64_t scratchBufferOffset);
    // Copies, compacting copies and compacted-size writes, queued like builds. A nil destination of a copy
    // queues the source as its own destination; nil structures or buffers are left out of residency and
    // encode nothing at the end. The 32-bit form writes the size as a 32-bit unsigned integer; the typed
    // form writes 8 bytes for the 64-bit unsigned type (85), else 4.
    void copyAccelerationStructure_toAccelerationStructure(GantryKilnAccelerationStructure* source,
                                                            GantryKilnAccelerationStructure* destination);
    void copyAndCompactAccelerationStructure_toAccelerationStructure(GantryKilnAccelerationStructure* source,
                                                                      GantryKilnAccelerationStructure* destination);
    void writeCompactedAccelerationStructureSize_toBuffer_offset(GantryKilnAccelerationStructure* structure,
                                                                 GantryKilnBuffer* buffer, uint64_t offset);
    void writeCompactedAccelerationStructureSize_toBuffer_offset_sizeDataType(GantryKilnAccelerationStructure* structure,
                                                                              GantryKilnBuffer* buffer, uint64_t offset,
                                                                              uint64_t sizeDataType);
    // ---- refits, serialization and deserialization ----
    // Refits the source for moved geometry into the destination (the source itself when the destination
    // is nil, the source or without a buffer), queued like builds. Option bit 0 refits vertex data, bit 1
    // per-primitive data; the five-argument form refits both. The scratch buffer is not used. False, with
    // nothing queued, for a source without a buffer. With the forced-rebuild tunable the structure is
    // built again instead (into a new structure, then compacted into the destination, when the source is
    // too small for the build).
    bool refitAccelerationStructure_descriptor_destination_scratchBuffer_scratchBufferOffset(
        GantryKilnAccelerationStructure* source, const KLNAccelerationStructureDescriptor& descriptor,
        GantryKilnAccelerationStructure* destination, GantryKilnBuffer* scratchBuffer, uint64_t scratchBufferOffset);
    bool refitAccelerationStructure_descriptor_destination_scratchBuffer_scratchBufferOffset_options(
        GantryKilnAccelerationStructure* source, const KLNAccelerationStructureDescriptor& descriptor,
        GantryKilnAccelerationStructure* destination, GantryKilnBuffer* scratchBuffer, uint64_t scratchBufferOffset,
        uint64_t options);
    // Serialization commands. Each first encodes every command queued before it, then its own work at once:
    // kernel 175 stores a structure's serialized size, 176 the structure size serialized data holds, 178 a
    // structure's serialization data; serialize and deserialize run the builder's kernel sequences. The
    // deserialization copies nothing that does not fit both the serialized data from the offset to the end
    // of its buffer and the destination structure. The descriptor of a deserialization is not read. Nil
    // structures or buffers are left out of residency; a command whose structure or buffer is nil
    // encodes nothing of its own.
    void writeSerializedAccelerationStructureSize_toBuffer_sizeBufferOffset(GantryKilnAccelerationStructure* structure,
                                                                           GantryKilnBuffer* sizeBuffer, uint64_t sizeBufferOffset);
    void writeDeserializedAccelerationStructureSize_serializedOffset_toBuffer_sizeBufferOffset(GantryKilnBuffer* serialized,
                                                                                              uint64_t serializedOffset,
                                                                                              GantryKilnBuffer* sizeBuffer,
                                                                                              uint64_t sizeBufferOffset);
    void serializePrimitiveAccelerationStructure_toBuffer_serializedBufferOffset(GantryKilnAccelerationStructure* structure,
                                                                                GantryKilnBuffer* destination, uint64_t offset);
    void serializeInstanceAccelerationStructure_primitiveAccelerationStructures_toBuffer_serializedBufferOffset(
        GantryKilnAccelerationStructure* structure, std::span<GantryKilnAccelerationStructure* const> primitives,
        GantryKilnBuffer* destination, uint64_t offset);
    void deserializePrimitiveAccelerationStructure_fromBuffer_serializedBufferOffset(GantryKilnAccelerationStructure* destination,
                                                                                    GantryKilnBuffer* serialized, uint64_t offset);
    void deserializePrimitiveAccelerationStructure_fromBuffer_serializedBufferOffset_withDescriptor(
        GantryKilnAccelerationStructure* destination, GantryKilnBuffer* serialized, uint64_t offset,
        const KLNAccelerationStructureDescriptor* descriptor);
    void deserializeInstanceAccelerationStructure_primitiveAccelerationStructures_fromBuffer_serializedBufferOffset(
        GantryKilnAccelerationStructure* destination, std::span<GantryKilnAccelerationStructure* const> primitives,
        GantryKilnBuffer* serialized, uint64_t offset);
    void deserializeInstanceAccelerationStructure_primitiveAccelerationStructures_fromBuffer_serializedBufferOffset_withDescriptor(
        GantryKilnAccelerationStructure* destination, std::span<GantryKilnAccelerationStructure* const> primitives,
        GantryKilnBuffer* serialized, uint64_t offset, const KLNAccelerationStructureDescriptor* descriptor);
    void writeAccelerationStructureSerializationData_toBuffer_offset(GantryKilnAccelerationStructure* structure,
                                                                    GantryKilnBuffer* destination, uint64_t offset);
    // ---- end of refits, serialization and deserialization ----

    // Emits every queued command into the compute pass and ends it; the device and command buffer are
    // given up. A second call does nothing.
    void endEncoding() override;

    // The label of both this encoder and its compute encoder.
    void setLabel(std::string label) override;
    uint64_t globalTraceObjectID() const;

    // Passed on unchanged to the internal compute encoder.
    void insertDebugSignpost(const std::string& string);
    void pushDebugGroup(const std::string& string);
    void popDebugGroup();
    void updateFence(KLNFence* fence) override;
    void waitForFence(KLNFence* fence) override;
    void useHeap(KLNHeap* heap);
    void useHeaps_count(KLNHeap* const* heaps, uint64_t count);
    void useResource_usage(KLNResource* resource, uint64_t usage);
    void useResources_count_usage(KLNResource* const* resources, uint64_t count, uint64_t usage);
    void sampleCountersInBuffer_atSampleIndex_withBarrier(KLNCounterSampleBuffer* buffer, uint64_t index, bool barrier);
    void barrierAfterQueueStages_beforeStages(uint64_t afterStages, uint64_t beforeStages);

    // ---- substream ordering of the encoder's own ----
    void _beginVirtualSubstream();
    void _endVirtualSubstream();
    void substreamSynchronizeDescriptor_access(const KLNAccelerationStructureDescriptor& descriptor, uint64_t access);
    void substreamSynchronizeAccelerationStructures_access(std::span<GantryKilnAccelerationStructure* const> structures,
                                                           uint64_t access);
    // The wait every command synchronises with: on virtual substreams the bin's substream waits for the
    // virtual substream, otherwise the stream waits for the progress value.
    Tarn::ProgressWaitBlock waitBlock();

    // ---- state ----
    Tarn::ClassicRayTracingGPUBuilder* builder() const { return _impl.get(); }
    TarnSorrelFamilyComputeContext* computeEncoder() const { return _computeEncoder.get(); }
    Tarn::ADSCommandProgressBins* progressBins() const { return _progressBins.get(); }
    bool virtualSubstreamsEnabled() const { return _virtualSubstreamsEnabled; }
    bool virtualSubstreamOpen() const { return _virtualSubstreamOpen; }
    bool defersCommands() const { return _defersCommands; }
    // Upper bound on the compute substream count asked for at set-up.
    static constexpr uint32_t kSubstreamCountLimit = 0xFFFFFFFF;

    // Tests: attach a progress-bin table (its mode as given), stop deferring (the brackets then run), and
    // see the substream messages the encoder itself sends.
    void attachProgressBinsForTesting(std::unique_ptr<Tarn::ADSCommandProgressBins> table) { _progressBins = std::move(table); }
    void setDefersCommandsForTesting(bool defers) { _defersCommands = defers; }
    void setStreamForTesting(Tarn::ProgressBinsStream* stream) { _stream = stream ? stream : &_computeStream; }

private:
    // The internal compute encoder as the ordering machinery's stream.
    class ComputeStream final : public Tarn::ProgressBinsStream {
    public:
        explicit ComputeStream(TarnSorrelFamilyRayTracingGPUBuilder* owner) : _owner(owner) {}
        void setSubstream(uint32_t substream) override;
        void signalProgress(uint32_t value) override;
        void waitForProgress(uint32_t value) override;
        void beginVirtualSubstream() override;
        uint32_t nextVirtualSubstream() override;
        void endVirtualSubstream() override;
        void waitForVirtualSubstream(uint32_t index) override;

    private:
        TarnSorrelFamilyRayTracingGPUBuilder* _owner;
    };

    TarnSorrelFamilyRayTracingGPUBuilder() = default;
    ~TarnSorrelFamilyRayTracingGPUBuilder() override;
    // Residency of a buffer the build reads and writes, for the internal compute pass.
    void useBuildResources(GantryKilnBuffer* structureBuffer, GantryKilnBuffer* scratchBuffer);
    // Residency of one resource of a copy or size command: read (1) or read and write (3); nil is skipped.
    void useCommandResource(GantryKilnResource* resource, uint32_t usage);
    // The ordering steps around a copy or size command with a table attached: bin, waits, and the end.
    void beginCopyCommand(uint64_t units, GantryKilnAccelerationStructure* read, GantryKilnAccelerationStructure* written);
    void endCopyCommand();
    void writeCompactedSize(GantryKilnAccelerationStructure* structure, GantryKilnBuffer* buffer, uint64_t offset,
                            uint64_t sizeDataType, uint64_t units);
    // ---- refit and serialization helpers ----
    bool rebuildForRefit(GantryKilnAccelerationStructure* source, const KLNAccelerationStructureDescriptor& descriptor,
                         GantryKilnAccelerationStructure* destination);
    // The frame of a serialization command up to its own work (bracket, bin, residency, flush); its
    // ordering calls run between `beginSerializationCommand` and `flushBeforeOwnWork`.
    void beginSerializationCommand(uint64_t units);
    void flushBeforeOwnWork();
    // One thread of kernel 175, 176 or 178 with its buffers.
    void dispatchSerializationKernel(uint32_t kernel, std::span<const Tarn::BVHKernelBuffer> buffers);
    // The start shared by serialize and deserialize, up to their own work: the structure (written when
    // deserializing), its referenced structures and the image's range of the buffer (the structure's size
    // behind the header) ordered against earlier work and made resident, and queued commands encoded.
    void beginImageCommand(GantryKilnAccelerationStructure* structure, bool writesStructure,
                           std::optional<std::span<GantryKilnAccelerationStructure* const>> primitives, GantryKilnBuffer* buffer,
                           uint64_t offset);
    void serialize(GantryKilnAccelerationStructure* structure, std::optional<std::span<GantryKilnAccelerationStructure* const>> primitives,
                   GantryKilnBuffer* destination, uint64_t offset);
    void deserialize(GantryKilnAccelerationStructure* destination,
                     std::optional<std::span<GantryKilnAccelerationStructure* const>> primitives, GantryKilnBuffer* serialized,
                     uint64_t offset);
    // ---- end of refit and serialization helpers ----

    std::unique_ptr<Tarn::ClassicRayTracingGPUBuilder> _impl;
    // The internal compute encoder. This encoder holds one reference for its life; once ended, the
    // command buffer's deferred compute slot holds another until it ends the pass (at the next encoder,
    // at commit, or when another compute encoder is deferred over it) and releases it.
    Ref<TarnSorrelFamilyComputeContext> _computeEncoder;
    std::unique_ptr<Tarn::ADSCommandProgressBins> _progressBins;
    bool _virtualSubstreamsEnabled = false;
    bool _virtualSubstreamOpen = false;
    bool _defersCommands = false;
    bool _ended = false;
    ComputeStream _computeStream{this};
    Tarn::ProgressBinsStream* _stream = &_computeStream;

    // ---- generic BVH export and traversal depth ----
public:
    // The sizes of the eight generic parts of the structure in the request's version, delivered to the
    // request when the command buffer completes (the handler holds the request until then). NO, with
    // nothing encoded, for a nil structure or request, a version outside 0x100 to 0x105, or a result
    // buffer that cannot be made.
    bool writeGenericBVHStructureSizesOfAccelerationStructure_into(GantryKilnAccelerationStructure* structure,
                                                                   KLNGenericBVHBufferSizesSPI* sizes);
    // The structure's BVH in the request's version into the request's buffers at their offsets (nil
    // buffers are bound to nothing and not copied to). NO, with nothing encoded, as for the sizes.
    bool writeGenericBVHStructureOfAccelerationStructure_into(GantryKilnAccelerationStructure* structure,
                                                              KLNGenericBVHBuffersSPI* buffers);
    // The structure's traversal depth, stored by the GPU at the buffer's address plus the offset.
    void writeAccelerationStructureTraversalDepth_toBuffer_offset(GantryKilnAccelerationStructure* structure,
                                                                  GantryKilnBuffer* buffer, uint64_t offset);
    // Not implemented by this encoder: each goes to the runtime's unrecognised-selector handler.
    void writeGenericBVHStructureSizesOfAccelerationStructure_toBuffer_sizesBufferOffset(GantryKilnAccelerationStructure* structure,
                                                                                         GantryKilnBuffer* buffer, uint64_t offset);
    void writeGenericBVHStructureOfAccelerationStructure_headerBuffer_headerBufferOffset_innerNodeBuffer_innerNodeBufferOffset_leafNodeBuffer_leafNodeBufferOffset_primitiveBuffer_primitiveBufferOffset_geometryBuffer_geometryOffset_instanceTransformBuffer_instanceTransformOffset_controlPointBuffer_controlPointBufferOffset(
        GantryKilnAccelerationStructure* structure, GantryKilnBuffer* headerBuffer, uint64_t headerBufferOffset,
        GantryKilnBuffer* innerNodeBuffer, uint64_t innerNodeBufferOffset, GantryKilnBuffer* leafNodeBuffer,
        uint64_t leafNodeBufferOffset, GantryKilnBuffer* primitiveBuffer, uint64_t primitiveBufferOffset,
        GantryKilnBuffer* geometryBuffer, uint64_t geometryOffset, GantryKilnBuffer* instanceTransformBuffer,
        uint64_t instanceTransformOffset, GantryKilnBuffer* controlPointBuffer, uint64_t controlPointBufferOffset);
    void writeGeometrySizeOfAccelerationStructure_toBuffer_sizeBufferOffset(GantryKilnAccelerationStructure* structure,
                                                                            GantryKilnBuffer* buffer, uint64_t offset);
    void writeGeometryOfAccelerationStructure_toBuffer_geometryBufferOffset(GantryKilnAccelerationStructure* structure,
                                                                            GantryKilnBuffer* buffer, uint64_t offset);

private:
    // The bin choice and ordering of an export-family command with a table attached: the structure's
    // buffer read, then each written buffer whole.
    void beginExportCommand(uint64_t units, GantryKilnAccelerationStructure* structure,
                            std::span<GantryKilnBuffer* const> written);
    // ---- end of generic BVH export and traversal depth ----
};
