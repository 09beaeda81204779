// The newer compute encoder's acceleration-structure commands. They all work through the GPU builder the
// encoder makes on its first such command: builds, refits, copies, compacting copies and compacted-size
// writes join the builder's deferred batches; serialisation flushes the builder and encodes its kernels at
// once; the size, depth and data queries flush the builder and run one builder kernel with one thread;
// the generic BVH export is a fixed sequence of builder kernels. Residency of the structures and ranges
// is the application's (its residency sets): nothing here adds them to the command buffer's lists.
#include <algorithm>
#include <cstring>
#include <string>

#include "compute/compute_klnnext_bvh_launcher.h"
#include "compute/compute_encoder_klnnext.h"
#include "platform/gantry/acceleration_structure.h"
#include "platform/gantry/buffer.h"
#include "platform/kiln/acceleration_structure_descriptor.h"
#include "platform/kiln/generic_bvh.h"
#include "platform/kiln/unrecognized_selector.h"
#include "raytracing/acceleration_structure_image.h"
#include "raytracing/bvh_build_entry.h"
#include "raytracing/bvh_copy_compaction.h"
#include "raytracing/bvh_descriptor.h"
#include "raytracing/bvh_dispatch_helpers.h"
#include "raytracing/bvh_generic_export.h"
#include "raytracing/bvh_refit.h"
#include "raytracing/bvh_serialization.h"

namespace {

using Tarn::BVHBuilderBuffer;
using Tarn::BVHKernelLauncherNext;
using Gen1 = Tarn::RayTracingGPUBuilderGen1;
using Structure = GantryKilnAccelerationStructure;
using Scope = Tarn::UserCommandScope<Tarn::HAL300::EncoderComputeServiceB>;

// The used-stage bit of acceleration-structure work (reported as API stage bit 29).
constexpr uint32_t kUsedStageAccelerationStructure = 4;
// The smallest destination of each size query: a 64-bit size; the generic sizes record; a 32-bit depth
// (project choice: the depth kernel writes one 32-bit word).
constexpr uint64_t kSizeValueBytes = 8;
constexpr uint64_t kTraversalDepthBytes = 4;
// Where kernel 175 reads the structure (its header's size words).
constexpr uint64_t kSerializedSizeHeaderOffset = 64;
// The slots of the one-thread kernels.
constexpr uint32_t kQuerySourceSlot = 0;
constexpr uint32_t kQueryDestinationSlot = 1;
// The generic sizes query runs the sizes kernel of the newest layout version (index 5).
constexpr uint32_t kGenericSizesKernel = Tarn::kBVHKernelGenericSizes + 5;

// Short-circuits on a null pointer, so one call covers both a missing structure and one that has
// no buffer. After it passes, callers dereference the structure and its buffer without a further
// test.
bool hasMemory(const Structure* s) { return s && s->buffer(); }

}  // namespace

// ---- the command frame ---------------------------------------------------------------------------------

TarnSorrelFamilyComputeContext_klnnext::BVHBuilder* TarnSorrelFamilyComputeContext_klnnext::beginBVHCommand()
{
    // Shared opening of the commands that encode work. It has side effects (stage mask, owed
    // barrier, creation of the builder), so callers check their arguments first: a command refused
    // for a null or short argument leaves the encoder as it was.
    if (!_impl) return nullptr;
    // Or-ed in, so stages recorded by earlier commands stay set. It happens before the builder is
    // obtained, and so holds even when this method goes on to return null.
    _impl->core.usedStageMask |= kUsedStageAccelerationStructure;
    // A barrier after acceleration-structure work owed to it: the earlier work is encoded, then the
    // barrier (the whole owed mask is cleared).
    settleBVHBarrier(kStageAccelerationStructure);
    // Fetched after the barrier is settled, so whatever the caller then queues or encodes through
    // the builder falls behind that barrier.
    BVHBuilder* builder = bvhBuilder();
    // The launcher is made once, with the first builder obtained, and reused by later commands.
    // When this method returns a non-null builder, _bvhLauncher is therefore non-null too, which
    // is why the query commands dereference it without a test.
    if (builder && !_bvhLauncher) {
        // The launcher is given the address of the encoder's current argument table, not a copy,
        // so the table has to stay at that place in _impl for as long as the launcher is in use.
        _bvhLauncher = std::make_shared<BVHKernelLauncherNext>(*builder, &_impl->currentArgumentTable);
        // The builder receives a bare pointer while the shared pointer in _bvhLauncher keeps the
        // object alive. Resetting _bvhLauncher while the builder can still launch would leave the
        // builder with a dangling pointer.
        builder->setLauncher(_bvhLauncher.get());
    }
    return builder;
}

// ---- build and refit -----------------------------------------------------------------------------------

void TarnSorrelFamilyComputeContext_klnnext::buildAccelerationStructure_descriptor_scratchBuffer(
    Structure* structure, const KLNAccelerationStructureDescriptor* descriptor, KLN4BufferRange scratch)
{
    // A null descriptor has to be stopped here because it is dereferenced below to make the BVH
    // description.
    if (!_impl || !hasMemory(structure) || !descriptor) return;
    BVHBuilder* builder = beginBVHCommand();
    if (!builder) return;
    Scope scope(_impl->core, std::string("driver-build-acceleration-structure"));
    // The API descriptor is translated for the BVH generation selected at run time, and the plan
    // is computed from that translation. The same bvh and plan go to the encode call, so the size
    // checked below is the size of the layout that is encoded.
    const Tarn::BVHDescriptor bvh(Gen1::getSelectedRiaBvhGen(), *descriptor, false);
    Gen1::BuildPlan plan;
    Gen1::planBuild(builder->device, bvh, plan);
    // The kernels write the whole structure: a structure object smaller than the build's size is
    // refused here, memory or scratch shorter than the layout by the build entry (nothing is queued).
    if (structure->size() < plan.structureSize) return;
    Tarn::encodeBuildAndEncodeRiaBvh(*builder, bvh, plan, structure, *descriptor, scratch, 0);
}

void TarnSorrelFamilyComputeContext_klnnext::refitAccelerationStructure_descriptor_destination_scratchBuffer(
    Structure* source, const KLNAccelerationStructureDescriptor* descriptor, Structure* destination, KLN4BufferRange scratch)
{
    // Passes an options word with all 64 bits set, so this form behaves exactly like the form with
    // options when the caller asks for every option.
    refitAccelerationStructure_descriptor_destination_scratchBuffer_options(source, descriptor, destination, scratch, ~uint64_t{0});
}

void TarnSorrelFamilyComputeContext_klnnext::refitAccelerationStructure_descriptor_destination_scratchBuffer_options(
    Structure* source, const KLNAccelerationStructureDescriptor* descriptor, Structure* destination, KLN4BufferRange,
    uint64_t options)
{
    // Tests just the source and the descriptor. The destination is handed on as it came, null
    // included, and its meaning is left to the refit entry.
    if (!_impl || !hasMemory(source) || !descriptor) return;
    BVHBuilder* builder = beginBVHCommand();
    if (!builder) return;
    Scope scope(_impl->core, std::string("driver-refit-acceleration-structure"));
    // Joins the builder's deferred work, so there is no flush here: flushing would end the
    // batching that lets neighbouring commands be encoded together.
    Tarn::encodeRefitAccelerationStructure(*builder, source, *descriptor, destination, options);
}

// ---- queued commands -----------------------------------------------------------------------------------

void TarnSorrelFamilyComputeContext_klnnext::copyAccelerationStructure_toAccelerationStructure(Structure* source,
                                                                                              Structure* destination)
{
    // A null destination is accepted, but a destination object without a buffer is not. The two
    // cases are kept apart because null has a meaning of its own further down.
    if (!_impl || !hasMemory(source) || (destination && !destination->buffer())) return;
    BVHBuilder* builder = beginBVHCommand();
    if (!builder) return;
    Scope scope(_impl->core, std::string("driver-copy-acceleration-structure"));
    // The batch is chosen from the source and destination of this copy before the copy is added to
    // it. The reference is used at once and not kept, since a later flush may retire the batch.
    Tarn::DeferredBatch& batch = builder->getBatchForCommand(Tarn::BVHCommandType::Copy, source, destination, {}, {}, false);
    // The two lists run in parallel: entry i of copySources belongs with entry i of
    // copyDestinations. Both must grow together, or later copies in the batch would be paired with
    // the wrong structure.
    batch.copySources.emplace_back(source);
    // With a null destination the source is recorded as its own destination, which keeps the lists
    // equally long and free of null entries.
    batch.copyDestinations.emplace_back(destination ? destination : source);
}

void TarnSorrelFamilyComputeContext_klnnext::copyAndCompactAccelerationStructure_toAccelerationStructure(Structure* source,
                                                                                                        Structure* destination)
{
    // Unlike the plain copy, a null destination is refused here: a compacting copy needs two
    // structures with memory.
    if (!_impl || !hasMemory(source) || !hasMemory(destination)) return;
    BVHBuilder* builder = beginBVHCommand();
    if (!builder) return;
    Scope scope(_impl->core, std::string("driver-copy-compact-acceleration-structure"));
    Tarn::bvhEncodeCopyAndCompact(*builder, source, destination, false);
}

void TarnSorrelFamilyComputeContext_klnnext::writeCompactedAccelerationStructureSize_toBuffer(Structure* structure,
                                                                                             KLN4BufferRange destination)
{
    // Address zero counts as no destination, and the range must hold the whole 64-bit size: a
    // length of 7 is refused, 8 is accepted. A refused command writes nothing and gives the caller
    // no sign of it.
    if (!_impl || !hasMemory(structure) || !destination.address || destination.length < kSizeValueBytes) return;
    BVHBuilder* builder = beginBVHCommand();
    if (!builder) return;
    Scope scope(_impl->core, std::string("driver-write-compacted-acceleration-structure-size"));
    // The 48-byte record; the batch sees the 8 bytes written at the address.
    Tarn::bvhEncodeWriteCompactedSize(*builder, structure, destination.address, 0, Tarn::kBVHSizeDataTypeUInt64);
}

// ---- serialisation -------------------------------------------------------------------------------------

void TarnSorrelFamilyComputeContext_klnnext::serializePrimitiveAccelerationStructure_toBuffer(Structure* structure,
                                                                                             KLN4BufferRange destination)
{
    if (!_impl || !hasMemory(structure) || !destination.address) return;
    BVHBuilder* builder = beginBVHCommand();
    if (!builder) return;
    Scope scope(_impl->core, std::string("driver-serialize-primitive-acceleration-structure"));
    // Builds, refits and copies queued earlier may still sit in deferred batches, while the
    // serialisation kernels are encoded immediately. Without the flush they would come ahead of
    // the work that fills the structure they read.
    builder->flush();
    // The nullopt marks a primitive structure, which refers to no others. The destination is
    // described by its GPU address and length alone, with both pointers null, because the
    // application passes a bare address range.
    Tarn::encodeBVHSerialize(*builder, Tarn::bvhStructureThroughBufferEnd(structure), std::nullopt,
                             BVHBuilderBuffer{destination.address, nullptr, destination.length, nullptr});
}

void TarnSorrelFamilyComputeContext_klnnext::serializeInstanceAccelerationStructure_referencedAccelerationStructures_toBuffer(
    Structure* structure, std::span<Structure* const> referenced, KLN4BufferRange destination)
{
    if (!_impl || !hasMemory(structure) || !destination.address) return;
    BVHBuilder* builder = beginBVHCommand();
    if (!builder) return;
    Scope scope(_impl->core, std::string("driver-serialize-instance-acceleration-structure"));
    builder->flush();
    // Passing the span engages the optional even when it is empty, so an instance structure with
    // no references remains distinct from the primitive case, which passes nullopt.
    Tarn::encodeBVHSerialize(*builder, Tarn::bvhStructureThroughBufferEnd(structure), referenced,
                             BVHBuilderBuffer{destination.address, nullptr, destination.length, nullptr});
}

void TarnSorrelFamilyComputeContext_klnnext::deserializePrimitiveAccelerationStructure_fromBuffer(Structure* structure,
                                                                                                 KLN4BufferRange source)
{
    if (!_impl || !hasMemory(structure) || !source.address) return;
    BVHBuilder* builder = beginBVHCommand();
    if (!builder) return;
    Scope scope(_impl->core, std::string("driver-deserialize-primitive-acceleration-structure"));
    // Queued work may still read or write this structure's memory. It has to be encoded before the
    // kernels that overwrite that memory.
    builder->flush();
    // Bounded by the serialized bytes given and the structure's size.
    Tarn::encodeBVHDeserialize(*builder, BVHBuilderBuffer{structure->gpuAddress(), nullptr, structure->size(), nullptr},
                               std::nullopt, BVHBuilderBuffer{source.address, nullptr, source.length, nullptr},
                               Tarn::bvhStructureUniqueIdentifier(structure));
}

void TarnSorrelFamilyComputeContext_klnnext::deserializeInstanceAccelerationStructure_referencedAccelerationStructures_fromBuffer(
    Structure* structure, std::span<Structure* const> referenced, KLN4BufferRange source)
{
    if (!_impl || !hasMemory(structure) || !source.address) return;
    BVHBuilder* builder = beginBVHCommand();
    if (!builder) return;
    Scope scope(_impl->core, std::string("driver-deserialize-instance-acceleration-structure"));
    builder->flush();
    // The referenced structures are given again by the caller and go in as the same kind of span
    // as in the serialising command. The unique identifier is that of the structure being filled,
    // not of one in the list.
    Tarn::encodeBVHDeserialize(*builder, BVHBuilderBuffer{structure->gpuAddress(), nullptr, structure->size(), nullptr},
                               referenced, BVHBuilderBuffer{source.address, nullptr, source.length, nullptr},
                               Tarn::bvhStructureUniqueIdentifier(structure));
}

// ---- one-thread queries --------------------------------------------------------------------------------

void TarnSorrelFamilyComputeContext_klnnext::writeSerializedAccelerationStructureSize_toBuffer(Structure* structure,
                                                                                              KLN4BufferRange destination)
{
    if (!_impl || !hasMemory(structure) || !destination.address || destination.length < kSizeValueBytes) return;
    BVHBuilder* builder = beginBVHCommand();
    if (!builder) return;
    Scope scope(_impl->core, std::string("driver-write-serialized-acceleration-structure-size"));
    // The kernel reads the structure's header on the GPU, so a build of it that is still queued
    // must be encoded first, or the size would come from memory not yet written.
    builder->flush();
    // Binds an address inside the structure rather than its start: a structure at 0x10000 is bound
    // at 0x10040.
    _bvhLauncher->setSlot(kQuerySourceSlot, structure->gpuAddress() + kSerializedSizeHeaderOffset);
    _bvhLauncher->setSlot(kQueryDestinationSlot, destination.address);
    // The slots are set before the launch because the launch takes no arguments but the kernel;
    // the bindings are how it learns its source and destination.
    _bvhLauncher->launchOneThread(Tarn::kBVHKernelSerializedSize);
}

void TarnSorrelFamilyComputeContext_klnnext::writeDeserializedAccelerationStructureSize_toBuffer(KLN4BufferRange serialized,
                                                                                                KLN4BufferRange destination)
{
    // There is no structure object in this query, so the source is tested by its address alone.
    if (!_impl || !serialized.address || !destination.address || destination.length < kSizeValueBytes) return;
    BVHBuilder* builder = beginBVHCommand();
    if (!builder) return;
    Scope scope(_impl->core, std::string("driver-write-deserialized-acceleration-structure-size"));
    builder->flush();
    // The serialized data is bound at its start, without the 64-byte offset that the query on a
    // live structure adds.
    _bvhLauncher->setSlot(kQuerySourceSlot, serialized.address);
    _bvhLauncher->setSlot(kQueryDestinationSlot, destination.address);
    _bvhLauncher->launchOneThread(Tarn::kBVHKernelDeserializedSize);
}

void TarnSorrelFamilyComputeContext_klnnext::writeGenericBVHStructureSizesOfAccelerationStructure_toBuffer(
    Structure* structure, KLN4BufferRange destination)
{
    // The destination must hold the complete sizes record, not just one 64-bit value, so the limit
    // comes from the record's layout.
    if (!_impl || !hasMemory(structure) || !destination.address || destination.length < Tarn::BVHGenericSizesLayout::kSize)
        return;
    BVHBuilder* builder = beginBVHCommand();
    if (!builder) return;
    Scope scope(_impl->core, std::string("driver-write-generic-bvh-structure-sizes-of-acceleration-structure"));
    builder->flush();
    _bvhLauncher->setSlot(kQuerySourceSlot, structure->gpuAddress());
    _bvhLauncher->setSlot(kQueryDestinationSlot, destination.address);
    // The kernel is fixed, so the caller's request carries no version here, in contrast to the
    // export below, which picks its version from the request.
    _bvhLauncher->launchOneThread(kGenericSizesKernel);
}

void TarnSorrelFamilyComputeContext_klnnext::writeAccelerationStructureTraversalDepth_toBuffer(Structure* structure,
                                                                                              KLN4BufferRange destination)
{
    // The limit is 4 bytes, so a 4-byte range is accepted here though the 64-bit size queries
    // would refuse it.
    if (!_impl || !hasMemory(structure) || !destination.address || destination.length < kTraversalDepthBytes) return;
    BVHBuilder* builder = beginBVHCommand();
    if (!builder) return;
    Scope scope(_impl->core, std::string("driver-write-acceleration-structure-traversal-depth"));
    builder->flush();
    _bvhLauncher->setSlot(kQuerySourceSlot, structure->gpuAddress());
    _bvhLauncher->setSlot(kQueryDestinationSlot, destination.address);
    _bvhLauncher->launchOneThread(Tarn::kBVHKernelTraversalDepth);
}

void TarnSorrelFamilyComputeContext_klnnext::writeAccelerationStructureSerializationData_toBuffer(Structure* structure,
                                                                                                 KLN4BufferRange destination)
{
    if (!_impl || !hasMemory(structure) || !destination.address) return;
    BVHBuilder* builder = beginBVHCommand();
    if (!builder) return;
    // The same label as the generic BVH sizes.
    Scope scope(_impl->core, std::string("driver-write-generic-bvh-structure-sizes-of-acceleration-structure"));
    builder->flush();
    using P = Tarn::BVHSerializeParamsLayout;
    // The parameters travel in a small record that the CPU fills through cpuAddress and the kernel
    // reads through gpuAddress, instead of in separate source and destination slots as in the
    // other queries.
    const BVHBuilderBuffer record = Tarn::bvhAllocateInline(_impl->core, P::kSize, false);
    const std::span<uint8_t> r(record.cpuAddress, P::kSize);
    // Just four fields are set below. Clearing all the bytes first keeps whatever the memory held
    // before from reaching the kernel in the others.
    std::fill(r.begin(), r.end(), uint8_t{0});
    // A negative generation is raised to 0 before the cast. Without that, -1 would turn into
    // 4294967295 and be used to look up the chip code and version.
    const uint32_t generation = static_cast<uint32_t>(std::max<int32_t>(builder->riaBvhGen, 0));
    sysRecordSet(r, P::sourceAddress, structure->gpuAddress());
    sysRecordSet(r, P::serializedAddress, destination.address);
    sysRecordSet(r, P::chipCode, Tarn::serializedBvhChipCode(generation));
    sysRecordSet(r, P::version, Tarn::serializedBvhVersion(generation));
    // A single slot is bound, since the source and destination addresses are already inside the
    // record.
    _bvhLauncher->setSlot(Tarn::kBVHSerializeParamsSlot, record.gpuAddress);
    _bvhLauncher->launchOneThread(Tarn::kBVHKernelSerializationData);
}

// ---- the generic BVH export ----------------------------------------------------------------------------

bool TarnSorrelFamilyComputeContext_klnnext::writeGenericBVHStructureOfAccelerationStructure_into(Structure* structure,
                                                                                                 KLNGenericBVHBuffersSPI* request)
{
    if (!_impl || !hasMemory(structure) || !request) return false;
    // Kernels exist for versions 0 to 5 of the low byte only.
    const uint64_t v = request->version() & 0xff;
    // Tested on the low byte, so a version word of 0x0105 gives 5 and is accepted, while 0x0006
    // gives 6 and is refused. The test precedes the command frame, so an unsupported version
    // neither marks the stage nor settles a barrier.
    if (v >= Tarn::kBVHGenericVersionCount) return false;
    BVHBuilder* builder = beginBVHCommand();
    if (!builder) return false;
    Scope scope(_impl->core, std::string("driver-write-generic-bvh-structure-of-acceleration-structure"));
    // The request is turned into plain output descriptions before any kernel is encoded.
    const Tarn::BVHGenericOutputs outputs = Tarn::bvhGenericOutputs(*request);
    builder->flush();
    // Cannot be null here, because hasMemory already found a buffer; the address of its _res
    // member is taken on the next line.
    GantryKilnBuffer* memory = structure->buffer();
    // Unlike the ranges made for serialisation, this one also carries the buffer's resource, with
    // the structure's own address and size as its bounds.
    const BVHBuilderBuffer base{structure->gpuAddress(), nullptr, structure->size(), &memory->_res};
    // The sequence answers YES whatever it could encode.
    Tarn::encodeBVHGenericExport(*builder, static_cast<uint32_t>(v), request->version(), base, outputs);
    return true;
}

bool TarnSorrelFamilyComputeContext_klnnext::writeGenericBVHStructureSizesOfAccelerationStructure_into(Structure*,
                                                                                                      KLNGenericBVHBufferSizesSPI*)
{
    // Marks the stage without going through the command frame: no barrier is settled, no builder
    // is made and nothing is encoded. A null _impl is tolerated, so the selector is still reported
    // in that case.
    if (_impl) _impl->core.usedStageMask |= kUsedStageAccelerationStructure;
    KLNUnrecognizedSelector(this, "writeGenericBVHStructureSizesOfAccelerationStructure:into:");
    // Reached only if the report above returns; the caller then sees that no sizes were written.
    return false;
}
