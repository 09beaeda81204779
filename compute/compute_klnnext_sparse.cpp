// The newer compute encoder's sparse mapping operations and its legacy blit engine. The command queue
// sends the page-mapping updates and copies of tier-2 sparse textures to the internal encoder of its
// mapping command buffer; each operation turns its per-element arguments into sparse operations of the
// legacy engine, which writes its own compute commands (the encoder's compute context keeps no pass open
// meanwhile) and batches consecutive operations into shared dispatches.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "blit/tarna_blit_context.h"
#include "blit/tarna_blit_sparse_mapping.h"
#include "compute/compute_context_klnnext.h"
#include "compute/compute_encoder_klnnext.h"
#include "platform/gantry/heap.h"
#include "platform/kiln/failure.h"
#include "submission/tarna_command_queue.h"
#include "texture/texture_gen4.h"

static_assert(TarnSorrelFamilyComputeContext_klnnext::kStageDispatch == KLN4StageDispatch &&
              TarnSorrelFamilyComputeContext_klnnext::kStageBlit == KLN4StageBlit &&
              TarnSorrelFamilyComputeContext_klnnext::kStageAccelerationStructure == KLN4StageAccelerationStructure);

// ---- the legacy blit engine ----------------------------------------------------------------------------

namespace Tarn::HAL300 {

LegacyBlitContext& ComputeContextKlnnext::legacyBlitContext(bool reloadStream)
{
    if (!legacyBlit)
        legacyBlit = std::make_unique<LegacyBlitContext>(&core, core.device, reloadStream, BlitDispatchContextGen2::NextComputeEncoder{});
    return *legacyBlit;
}

void ComputeContextKlnnext::closeLegacyBlitCommand()
{
    // Only a command the engine opened: between its commands the compute pass may be the open one.
    if (legacyBlit && legacyBlit->dispatch.computePassOpen()) legacyBlit->dispatch.commit();
}

}  // namespace Tarn::HAL300

namespace {

using Encoder = TarnSorrelFamilyComputeContext_klnnext;
using Tarn::HAL300::EncoderComputeServiceB;

// One mapping call: the user-command scope and the command marks around it, on the legacy engine.
class SparseMappingCall {
public:
    SparseMappingCall(Encoder& encoder, const char* label, const char* method) : _encoder(encoder)
    {
        if (!encoder._impl) return;
        // A regular encoder's pass stays open for its dispatches: only the queue's encoder maps.
        if (!encoder.isQueueSparseEncoder()) {
            KLNReportFailure(method, __LINE__, "%s", "Sparse mappings are encoded by the command queue's mapping encoder only");
            return;
        }
        EncoderComputeServiceB& c = encoder._impl->core;
        if (c.commandBuffer && !c.commandBuffer->internalEncoderMayOpenWork(method)) return;
        // The engine opens its own commands: a pass the encoder opened (for a fence) ends first.
        if (c.passOpen()) c.endComputePass(false, Tarn::kDataBufferPoolComputeControlStream);
        _legacy = &encoder._impl->legacyBlitContext(encoder.isQueueSparseEncoder());
        _scope.emplace(c, std::string(label));
        if (encoder.blitLabelLog) encoder.blitLabelLog->push_back(label);
        c.commandIndexRange[0] = c.userDrawTokenNext;
    }
    ~SparseMappingCall()
    {
        if (!_legacy) return;
        EncoderComputeServiceB& c = _encoder._impl->core;
        c.commandIndexRange[1] = c.userDrawTokenNext;
    }
    SparseMappingCall(const SparseMappingCall&) = delete;
    SparseMappingCall& operator=(const SparseMappingCall&) = delete;

    // The engine; null without a core.
    Tarn::BlitDispatchContextGen2* engine() { return _legacy ? &_legacy->dispatch : nullptr; }

private:
    Encoder& _encoder;
    Tarn::LegacyBlitContext* _legacy = nullptr;
    std::optional<Tarn::UserCommandScope<EncoderComputeServiceB>> _scope;
};

// The heap pages an update maps onto: the GPU address of the heap's memory and its size (0 and 0 without
// a heap of this device).
struct HeapPages {
    uint64_t base = 0, size = 0;
};
HeapPages heapPagesOf(KLNHeap* heap)
{
    auto* h = dynamic_cast<GantryKilnHeap*>(heap);
    if (!h || !h->_resource) return {};
    return {h->_resource->_res.gpuAddress, h->size()};
}

// An update as the engine's operation on `texture` (whose resources go to `resources`); false, reported
// under `method`, when the engine cannot take it.
bool updateOperation(KLNResource* texture, const KLNSparseTextureMappingOperation& record, const HeapPages& heap,
                     uint64_t tileBytes, const char* method, Tarn::SparseTextureOperation& op,
                     GantryKilnResource* (&resources)[3])
{
    using U128 = unsigned __int128;
    const Tarn::SparseMappingElement e = Tarn::sparseUpdateElement(record, heap.base, tileBytes);
    const bool map = e.mode == Tarn::kTarnSparseMappingModeMap;
    // Mend: a map without a heap of this device would point the tiles at pages from address 0.
    if (map && heap.base == 0) {
        KLNReportFailure(method, __LINE__, "%s", "A map needs a heap of this device");
        return false;
    }
    if (!Tarn::sparseRegionOperation(texture, e.mode, e.region, e.level, e.slice, method, op, resources)) return false;
    if (map) {
        // Mend: the tiles of a map take consecutive heap pages, which must all lie in the heap (a tail
        // level's pages run along x).
        const Tarn::SparseTextureGeometry g = Tarn::sparseTextureGeometry(*op.texture);
        const U128 depth = g.is3D ? std::max(op.region.depth, 1u) : 1;
        const U128 tiles = op.level >= g.firstTailLevel ? U128{op.region.width} * depth
                                                        : U128{op.region.width} * op.region.height * depth;
        if ((U128{record.heapOffset} + tiles) * tileBytes > heap.size) {
            KLNReportFailure(method, __LINE__, "%s", "The mapped tiles pass the end of the heap");
            return false;
        }
    }
    op.heap = true;
    op.heapAddress = e.heapAddress;
    return true;
}

bool copyOperation(KLNResource* source, KLNResource* destination, const Tarn::SparseMappingElement& e, const char* method,
                   Tarn::SparseTextureOperation& op, GantryKilnResource* (&sources)[3],
                   GantryKilnResource* (&destinations)[3])
{
    Tarn::SparseTextureOperation at;
    if (!Tarn::sparseRegionOperation(source, 0, e.region, e.level, e.slice, method, op, sources) ||
        !Tarn::sparseRegionOperation(destination, 0, {e.destinationOrigin, {1, 1, 1}}, e.destinationLevel,
                                     e.destinationSlice, method, at, destinations))
        return false;
    Tarn::setSparseMoveDestination(op, at, destinations);
    // Mappings are copied entry by entry: no heap pages of their own.
    op.heap = true;
    op.heapAddress = 0;
    return true;
}

// The sparse tile size of a sparse texture; 0, reported, for any other resource (no element can use it).
uint64_t sparseTileBytes(KLNResource* texture, const char* method)
{
    Tarn::HAL300::Texture* core = nullptr;
    GantryKilnResource* resources[3] = {};
    return Tarn::sparseTextureOf(texture, method, core, resources) ? core->sparsePageSize : 0;
}

}  // namespace

// ---- updates -------------------------------------------------------------------------------------------

void Encoder::updateTextureMappings_numRegions_regions_levels_slices_heap_rangeModes_rangeOffsets(
    KLNResource* texture, uint64_t count, const KLNRegion* regions, const uint64_t* levels, const uint64_t* slices,
    KLNHeap* heap, const uint64_t* modes, const uint64_t* offsets)
{
    constexpr const char* kMethod = "updateTextureMappings:numRegions:regions:levels:slices:heap:rangeModes:rangeOffsets:";
    SparseMappingCall call(*this, "driver-update-texture-mappings", kMethod);
    Tarn::BlitDispatchContextGen2* engine = call.engine();
    if (!engine || count == 0) return;
    if (!regions || !levels || !slices || !modes || !offsets) {
        KLNReportFailure(kMethod, __LINE__, "%s", "The regions, levels, slices, modes and offsets must be given");
        return;
    }
    const HeapPages pages = heapPagesOf(heap);
    const uint64_t tile = sparseTileBytes(texture, kMethod);
    if (tile == 0) return;
    for (uint64_t i = 0; i < count; ++i) {
        const KLNRegion& r = regions[i];
        const KLNSparseTextureMappingOperation record{modes[i],  {r.origin.x, r.origin.y, r.origin.z},
                                                      {r.size.width, r.size.height, r.size.depth},
                                                      levels[i], slices[i], offsets[i]};
        Tarn::SparseTextureOperation op;
        GantryKilnResource* resources[3] = {};
        if (updateOperation(texture, record, pages, tile, kMethod, op, resources))
            engine->sparseTexture(op);
    }
}

void Encoder::updateTextureMappings_heap_operations_count(KLNResource* texture, KLNHeap* heap,
                                                          const KLNSparseTextureMappingOperation* operations, uint64_t count)
{
    constexpr const char* kMethod = "updateTextureMappings:heap:operations:count:";
    SparseMappingCall call(*this, "driver-update-texture-mappings", kMethod);
    Tarn::BlitDispatchContextGen2* engine = call.engine();
    if (!engine || count == 0) return;
    if (!operations) {
        KLNReportFailure(kMethod, __LINE__, "%s", "The operations must be given");
        return;
    }
    const HeapPages pages = heapPagesOf(heap);
    const uint64_t tile = sparseTileBytes(texture, kMethod);
    if (tile == 0) return;
    for (uint64_t i = 0; i < count; ++i) {
        Tarn::SparseTextureOperation op;
        GantryKilnResource* resources[3] = {};
        if (updateOperation(texture, operations[i], pages, tile, kMethod, op, resources))
            engine->sparseTexture(op);
    }
}

// ---- copies --------------------------------------------------------------------------------------------

void Encoder::copyTextureMappingsFromTexture_sourceSlices_sourceLevels_sourceOrigins_sourceSizes_numSizes_toTexture_destinationSlices_destinationLevels_destinationOrigins(
    KLNResource* source, const uint64_t* sourceSlices, const uint64_t* sourceLevels, const KLNOrigin* sourceOrigins,
    const KLNSize* sourceSizes, uint64_t count, KLNResource* destination, const uint64_t* destinationSlices,
    const uint64_t* destinationLevels, const KLNOrigin* destinationOrigins)
{
    constexpr const char* kMethod =
        "copyTextureMappingsFromTexture:sourceSlices:sourceLevels:sourceOrigins:sourceSizes:numSizes:toTexture:"
        "destinationSlices:destinationLevels:destinationOrigins:";
    SparseMappingCall call(*this, "driver-copy-texture-mappings", kMethod);
    Tarn::BlitDispatchContextGen2* engine = call.engine();
    if (!engine || count == 0) return;
    if (!sourceSlices || !sourceLevels || !sourceOrigins || !sourceSizes || !destinationSlices || !destinationLevels ||
        !destinationOrigins) {
        KLNReportFailure(kMethod, __LINE__, "%s", "The slices, levels, origins and sizes must be given");
        return;
    }
    if (!sparseTileBytes(source, kMethod) || !sparseTileBytes(destination, kMethod)) return;
    for (uint64_t i = 0; i < count; ++i) {
        const KLNOrigin& o = sourceOrigins[i];
        const KLNSize& z = sourceSizes[i];
        const KLNOrigin& d = destinationOrigins[i];
        const KLNSparseTextureMappingCopyOperation record{{o.x, o.y, o.z},          {z.width, z.height, z.depth},
                                                          sourceLevels[i],          sourceSlices[i],
                                                          {d.x, d.y, d.z},          destinationLevels[i],
                                                          destinationSlices[i]};
        Tarn::SparseTextureOperation op;
        GantryKilnResource* sources[3] = {};
        GantryKilnResource* destinations[3] = {};
        if (copyOperation(source, destination, Tarn::sparseCopyElement(record), kMethod, op, sources, destinations))
            engine->sparseTexture(op);
    }
}

void Encoder::copyTextureMappingsFromTexture_toTexture_operations_count(KLNResource* source, KLNResource* destination,
                                                                        const KLNSparseTextureMappingCopyOperation* operations,
                                                                        uint64_t count)
{
    constexpr const char* kMethod = "copyTextureMappingsFromTexture:toTexture:operations:count:";
    SparseMappingCall call(*this, "driver-copy-texture-mappings", kMethod);
    Tarn::BlitDispatchContextGen2* engine = call.engine();
    if (!engine || count == 0) return;
    if (!operations) {
        KLNReportFailure(kMethod, __LINE__, "%s", "The operations must be given");
        return;
    }
    if (!sparseTileBytes(source, kMethod) || !sparseTileBytes(destination, kMethod)) return;
    for (uint64_t i = 0; i < count; ++i) {
        Tarn::SparseTextureOperation op;
        GantryKilnResource* sources[3] = {};
        GantryKilnResource* destinations[3] = {};
        if (copyOperation(source, destination, Tarn::sparseCopyElement(operations[i]), kMethod, op, sources, destinations))
            engine->sparseTexture(op);
    }
}
