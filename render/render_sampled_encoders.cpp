/*
 * Render encoders that encode a pass as their base classes do while also collecting which GPU
 * programs it runs and where those programs are mapped. Capture has three steps: pass start takes
 * the background, end-of-tile, opening state-load and profile-control programs, each sampled draw
 * or tile dispatch gets an array of its own, and pass end adds fast-clear, intersection and late
 * state-load programs. The state loader's tracker is shared by all three and emptied by each, so
 * the order of captures decides which step a state-load program is credited to. The classic
 * encoder also writes records into a caller-supplied ring, while the newer one fills only the
 * address table. Ending the encoder moves the collected mappings into the returned table.
 */
#include "render/render_sampled_encoders.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "blit/tarna_blit_fills.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "isa/tarna_usc_profile_control_gen1_template.h"
#include "platform/kiln/failure.h"
#include "programs/background_object_program_variant.h"
#include "programs/blit_program_variants.h"
#include "programs/driver_program_keys.h"
#include "programs/end_of_tile_program_variant.h"
#include "programs/state_loader_programs_tracker.h"
#include "raytracing/driver_intersection_table.h"
#include "render/fast_clear_draws.h"
#include "render/tarn_render_pipeline.h"
#include "render/tarn_render_pipeline_state.h"
#include "render/tarna_render_context_klnnext.h"
#include "submission/tarna_command_buffer.h"

// ---- program-address capture shared by both generations ------------------------------------------------

namespace Tarn {

// Returns null for a kind past the table, so kind 20 gives "das-sl" and kind 21 gives null. The
// position of a string is its kind, so a new label has to go at the index of its kind and the
// array size has to grow with it.
const char* stateLoaderProgramLabel(uint32_t kind)
{
    // By kind index 0-20.
    static constexpr std::array<const char*, 21> kLabels = {
        "vertex-sl", "fragment-sl", "tile-vertex-sl", "tile-sl", "object-sl", "object-sw-sl", "mesh-sl",
        "mesh-sw-sl", "compute-sl", "bgo-sl", "eot-sl", "eot-sw-sl", "intersection-sl", "blit-vertex-sl",
        "blit-fragment-sl", "blit-compute-sl", "blit-vertex-fast-clear-sl", "clear-visibility-sl",
        "passthrough-vertex-sl", "dummy-feedback-fragment-sl", "das-sl"};
    return kind < kLabels.size() ? kLabels[kind] : nullptr;
}

// Drains the tracker: each tracked program becomes one address entry and one binary, tied together
// by the same id and type string. A non-null label overrides the per-kind label for every entry;
// otherwise a kind without a label is filed under the empty string.
void appendTrackedProgramAddressTables(StateLoaderProgramsTracker& tracker, KLNProgramAddressTableMappedBinaries& entries,
                                       _KLNProgramAddressTable::InternalMappings& binaries, const char* label)
{
    for (uint32_t i = 0; i < tracker.count; ++i) {
        const StateLoaderProgramsTracker::Entry& e = tracker.entries[i];
        const char* kindLabel = label ? label : stateLoaderProgramLabel(e.kind);
        const std::string type = kindLabel ? kindLabel : "";
        // Ids come from the device's shared atomic counter, so captures running on several threads
        // get distinct values. A tracker without a device gives every entry id 0, and ids then no
        // longer tell its programs apart.
        const uint64_t id = tracker.device ? tracker.device->_nextUniqueId.fetch_add(1) : 0;
        entries.push_back(_KLNProgramAddressTableMappedBinary::initWithMappedAddress_mappedSize_binaryUniqueId_type(
            e.gpuAddress, e.size, id, type));
        std::vector<uint8_t> bytes;
        // The bytes are copied now, so the table does not depend on the program's memory staying
        // mapped. Without a CPU address the binary is still added, with no bytes, and the address
        // entry keeps its full size.
        if (const auto* code = reinterpret_cast<const uint8_t*>(e.cpuAddress)) bytes.assign(code, code + e.size);
        binaries[type].push_back(_KLNPipelineStateBinary::initWithBinary_uniqueIdentifier_debugIdentifier(std::move(bytes), id,
                                                                                                         e.debugIdentifier));
    }
    // Resetting the count is what splits programs between captures. If the pass opening tracked 4
    // programs and the first draw 2, the first draw's capture sees only its own 2; without the
    // reset it would list all 6.
    tracker.count = 0;
}

}  // namespace Tarn

namespace {

// Writes one ring record with the program's GPU address and code size. A null variant writes
// nothing, so callers can pass stages or pass programs that do not exist without checking first.
void writeProgram(Tarn::ProgramInfoRing& ring, uint32_t kind, const Tarn::ProgramVariant* v, bool passLevel)
{
    if (v) ring.write(kind, v->code.allocation.gpuAddress, v->codeSize, passLevel);
}

// The entry and the binary of a pass-level program under `label`.
void captureProgram(const Tarn::ProgramVariant* v, const char* label, KLNProgramAddressTableMappedBinaries& entries,
                    _KLNProgramAddressTable::InternalMappings& binaries)
{
    // A program that is absent leaves neither an entry nor a binary, so the two collections stay
    // matched by unique id.
    if (!v) return;
    const auto* code = static_cast<const uint8_t*>(v->code.allocation.cpuAddress);
    std::vector<uint8_t> bytes;
    // Copies the code out of the allocation. With no CPU mapping the vector stays empty, but the
    // binary and the address entry are still recorded.
    if (code) bytes.assign(code, code + v->codeSize);
    // Project choice (as for pipelines): the debug identifier is the low 32 bits of the unique identifier.
    binaries[label].push_back(_KLNPipelineStateBinary::initWithBinary_uniqueIdentifier_debugIdentifier(
        std::move(bytes), v->uniqueId, static_cast<uint32_t>(v->uniqueId)));
    entries.push_back(_KLNProgramAddressTableMappedBinary::initWithMappedAddress_mappedSize_binaryUniqueId_type(
        v->code.allocation.gpuAddress, v->codeSize, v->uniqueId, label));
}

// Appends each list to the one already held under the same label, creating it if needed, so
// binaries from several sources add up and do not replace each other. The references are moved,
// which leaves null or moved-from elements in the source; callers pass a local map that they drop
// afterwards.
void mergeBinaries(KLNPipelineStateBinariesByType& from, _KLNProgramAddressTable::InternalMappings& into)
{
    for (auto& [label, list] : from) {
        std::vector<Ref<_KLNPipelineStateBinary>>& to = into[label];
        std::move(list.begin(), list.end(), std::back_inserter(to));
    }
}

// The device's shader-core profile-control programs.
void captureProfileControlPrograms(Tarn::Device& device, KLNProgramAddressTableMappedBinaries& entries,
                                   _KLNProgramAddressTable::InternalMappings& binaries)
{
    if (!device._profileControlLoader) return;
    // The loader appends its entries straight to the pass's list but fills a by-type map for the
    // binaries. That map is a different type from the table's internal mappings, so it is gathered
    // locally and merged.
    KLNPipelineStateBinariesByType found;
    device._profileControlLoader->appendProgramAddressTables(entries, found);
    mergeBinaries(found, binaries);
}

// The driver's intersection programs, when the pass or dispatch used intersection functions.
void captureDriverIntersectionPrograms(Tarn::Device& device, KLNProgramAddressTableMappedBinaries& entries,
                                       _KLNProgramAddressTable::InternalMappings& binaries)
{
    Tarn::DriverIntersectionFunctionTableGen2* table = device.setupDriverIntersectionTableIfNeeded();
    // Without a table there are no intersection programs to report, and both outputs are left as
    // they were.
    if (!table) return;
    KLNPipelineStateBinariesByType found;
    table->appendProgramAddressTables(entries, found);
    mergeBinaries(found, binaries);
}

// What every sampled pass captures at its start: the background and end-of-tile programs, the
// state-load programs its opening emitted and the device's profile-control programs.
template <class Context>
void capturePassStart(Context& c, KLNProgramAddressTableMappedBinaries& entries, _KLNProgramAddressTable::InternalMappings& binaries)
{
    // A context without a framebuffer has no background or end-of-tile program to report, but its
    // state-load and profile-control programs are still captured. Either variant may also be null
    // on its own, which captureProgram skips.
    if (const auto* fb = c.framebuffer) {
        captureProgram(fb->bgoVariant, "bgo", entries, binaries);
        captureProgram(fb->eotVariant, "eot", entries, binaries);
    }
    // Emptying the tracker here keeps the opening's state-load programs at pass level. If this
    // were skipped, they would still be in the tracker at the first draw and would be listed in
    // that draw's array.
    if (Tarn::StateLoaderProgramsTracker* tracker = c.uscStateLoader.programsTracker.get())
        Tarn::appendTrackedProgramAddressTables(*tracker, entries, binaries);
    captureProfileControlPrograms(*c.device->_impl, entries, binaries);
}

// The array of one draw or tile dispatch: the pipeline's programs, then the state-load programs it
// emitted.
template <class Context>
void captureInvocation(Context& c, const Tarn::RenderPipeline& pipeline, std::vector<KLNProgramAddressTableMappedBinaries>& invocations,
                       _KLNProgramAddressTable::InternalMappings& binaries)
{
    // The pipeline adds address entries only; no binaries for its programs go into the internal
    // mappings here. The state-load programs that follow add both.
    KLNProgramAddressTableMappedBinaries invocation;
    pipeline.appendProgramAddressTables(invocation);
    // Takes whatever was tracked since the previous capture, so this has to run after the draw or
    // dispatch has been encoded and before the next one starts.
    if (Tarn::StateLoaderProgramsTracker* tracker = c.uscStateLoader.programsTracker.get())
        Tarn::appendTrackedProgramAddressTables(*tracker, invocation, binaries);
    // One array is pushed for each captured invocation, even if it is empty, so the position in
    // the vector is the order of capture.
    invocations.push_back(std::move(invocation));
}

// What the pass's end adds once it has ended: the fast-clear programs of a pass turned into fast clears
// (the generic one and one per texel size an attachment's clear needs; each also a pass-level record in
// `ring` when there is one), the driver's intersection programs when the pass's work asked for ray
// tracing, and the state-load programs the end emitted.
template <class Context>
void capturePassEnd(Context& c, Tarn::ProgramInfoRing* ring, KLNProgramAddressTableMappedBinaries& entries,
                    _KLNProgramAddressTable::InternalMappings& binaries)
{
    Tarn::Device& device = *c.device->_impl;
    // Only a pass that was turned into fast clears needs these programs, and the attachments are
    // read from the framebuffer, so both conditions are required.
    if (c.convertedToFastClear && c.framebuffer) {
        using Config = Tarn::Framebuffer::FastClearConfig;
        Config config;
        c.framebuffer->populateFastClearConfig(&config);
        // One flag per supported texel size, all starting false. Flags rather than a list mean
        // that several attachments with the same texel size lead to a single capture of that
        // size's program.
        bool needs[Tarn::kFastClearTexelSizes.size()] = {};
        // Marks the texel size that one attachment's clear uses. An entry without a texture is not
        // cleared and marks nothing, and a size that is not in kFastClearTexelSizes matches no
        // flag, which leaves just the generic program for it.
        auto need = [&](const Config::AttachmentConfig& e) {
            if (!e.texture) return;
            const uint32_t texel =
                Tarn::BlitDispatchParametersGen2_2::getFastClearShaderTexelSize(*e.texture, e.getTexturePlane(Config::kAttachment));
            // The OR keeps flags set by earlier attachments; a plain assignment would leave only
            // the last attachment's size marked.
            for (size_t i = 0; i < Tarn::kFastClearTexelSizes.size(); ++i) needs[i] |= Tarn::kFastClearTexelSizes[i] == texel;
        };
        // At most eight colour entries are read, whatever the count says. With a count of 3 the
        // loop looks at colours 0 to 2, and depth and stencil are then looked at separately.
        for (uint32_t i = 0; i < std::min<uint32_t>(config.count, 8); ++i) need(config.colors[i]);
        need(config.depth);
        need(config.stencil);
        // Looks up the program for a key, creating it if it does not exist yet, then reports it to
        // the ring when there is one and to the address table in every case. A lookup that returns
        // null is skipped by both helpers.
        auto take = [&](uint32_t keyWord) {
            Tarn::BlitVertexFastClearProgramKey key;
            key.value = keyWord;
            const Tarn::ProgramVariant* program = device.findOrCreateBlitProgramVariant(key);
            if (ring) writeProgram(*ring, Tarn::kProgramInfoFastClear, program, true);
            captureProgram(program, "blit-vertex-fast-clear", entries, binaries);
        };
        // The generic program is taken unconditionally, before the per-size ones. For two colour
        // attachments of one supported texel size and no depth or stencil, two programs are
        // reported: the generic one and the one for that size.
        take(Tarn::kFastClearGenericKey);
        for (size_t i = 0; i < Tarn::kFastClearTexelSizes.size(); ++i)
            if (needs[i]) take(Tarn::fastClearVariantKey(Tarn::kFastClearTexelSizes[i]));
    }
    // A requirement from either stage is enough, and the programs are captured once even when both
    // stages have one.
    if (c.vertexRayPayload.hasRequirements() || c.fragmentRayPayload.hasRequirements())
        captureDriverIntersectionPrograms(device, entries, binaries);
    // The last drain of the pass. It picks up state-load programs tracked since the last draw's
    // capture, which belong to the pass and not to any draw.
    if (Tarn::StateLoaderProgramsTracker* tracker = c.uscStateLoader.programsTracker.get())
        Tarn::appendTrackedProgramAddressTables(*tracker, entries, binaries);
}

}  // namespace

// ---- the classic generation's sampled render encoder ---------------------------------------------------

TarnSorrelFamilySampledRenderContext*
TarnSorrelFamilySampledRenderContext::initWithCommandBuffer_descriptor_subEncoderIndex_framebuffer_programInfoBuffer_capacity(
    TarnSorrelFamilyCommandBuffer* cb, const KLNRenderPassDescriptor* descriptor, uint32_t subEncoderIndex,
    Tarn::HAL300::Framebuffer* framebuffer, void* programInfoBuffer, uint64_t capacity)
{
    // The base initialiser creates the context that the rest of this method reads, so it runs
    // first, and a failure there is passed on as null before the ring is touched.
    if (!initWithCommandBuffer_descriptor_subEncoderIndex_framebuffer(cb, descriptor, subEncoderIndex, framebuffer)) return nullptr;
    _ring.records = static_cast<uint8_t*>(programInfoBuffer);
    // Clamps rather than truncates. A capacity of 0x100000000 becomes 0xFFFFFFFF, where a plain
    // cast to 32 bits would turn it into 0.
    _ring.capacity = static_cast<uint32_t>(std::min<uint64_t>(capacity, UINT32_MAX));
    // Project choice: this driver's devices always hand out encoder sampling ids; the pass's render
    // command carries the id.
    _ring.deviceSamplingIds = true;
    // Both settings are read from the command buffer once, so a later change there does not affect
    // an encoder that already exists.
    _capture = cb->_captureProgramAddressTable;
    _cloneTables = cb->_cloneIntersectionFunctionTablesPerDispatch;
    // The base initialiser can succeed without leaving a context. The encoder is then still
    // returned, but it has no sampling id, no pass-level records and no captured pass start.
    if (Tarn::HAL300::RenderContextA* c = _impl.get()) {
        Tarn::Device& device = *cb->apiDevice()->_impl;
        // The same id goes into the ring and into the context, which is what lets ring records be
        // matched with the pass they came from. Taking a second id for either one would break that
        // link.
        _ring.samplingId = device.nextSampledEncoderIdentifier();
        c->samplingIdentifier = _ring.samplingId;
        c->samplingIdentifierSet = true;
        const Tarn::HAL300::Framebuffer* fb = c->framebuffer;
        if (fb) {
            // Background and end-of-tile records are written whether or not the address table is
            // being captured. The final true marks them as pass level, in contrast to the per-draw
            // records that sampleDraw writes.
            writeProgram(_ring, Tarn::kProgramInfoBackground, fb->bgoVariant, true);
            writeProgram(_ring, Tarn::kProgramInfoEndOfTile, fb->eotVariant, true);
        }
        // Runs after the base initialiser so that the state-load programs emitted by the pass
        // opening are already in the tracker.
        if (_capture) capturePassStart(*c, _encoderMappings, _internalMappings);
    }
    return this;
}

// The step before a draw is encoded: it forces the state to be loaded again and writes the ring
// records of the bound pipeline. Returns false, having changed nothing, when no pipeline is bound
// or there is no context. The mask 0x3B sets dirty bits 0, 1, 3, 4 and 5 and leaves bit 2 as it
// was; it has to be set before the draw, because the draw is what acts on it.
bool TarnSorrelFamilySampledRenderContext::sampleDraw()
{
    if (!_pipeline || !_impl) return false;
    // Every stage the pipeline binds (vertex, fragment, tile, object, mesh state records) is loaded
    // again for this draw, so each draw's programs run from their own state-load programs.
    _impl->dirtyBits.drawDirtyBits |= 0x3B;
    using P = Tarn::RenderPipeline;
    // Pairs a pipeline stage with the kind under which its program is recorded.
    struct Stage {
        P::Stage stage;
        uint32_t kind;
    };
    // The order of this table is the order of the records within one invocation, so reordering it
    // changes what a reader of the ring sees.
    static constexpr Stage kOrder[] = {{P::kTileStage, Tarn::kProgramInfoTile},
                                       {P::kVertexStage, Tarn::kProgramInfoVertex},
                                       {P::kObjectStage, Tarn::kProgramInfoObject},
                                       {P::kMeshStage, Tarn::kProgramInfoMesh},
                                       {P::kFragmentStage, Tarn::kProgramInfoFragment}};
    // A stage for which the pipeline has no variant writes no record. A pipeline with only vertex
    // and fragment programs therefore yields two records, vertex first.
    for (const Stage& s : kOrder) writeProgram(_ring, s.kind, _pipeline->stageVariant(s.stage), false);
    // Advanced after the stage records, so the ring holds the same invocation number while all
    // records of one draw are written. The first draw's records are written with the starting
    // value and the second draw's with that value plus one.
    ++_ring.invocation;
    return true;
}

// The step after a draw: by then its state-load programs are in the tracker. Called earlier, it
// would miss them and the next capture would take them instead. The conditions match those of
// sampleDraw, with the capture setting added.
void TarnSorrelFamilySampledRenderContext::captureDraw()
{
    if (_capture && _pipeline && _impl) captureInvocation(*_impl, *_pipeline, _perInvocationMappings, _internalMappings);
}

// Adds the pass-end programs while the context still exists, since capturePassEnd reads its
// framebuffer, its ray payload requirements and its tracker. Passing the ring lets fast-clear
// programs get pass-level records too.
void TarnSorrelFamilySampledRenderContext::willDestroyImpl()
{
    if (_capture && _impl) capturePassEnd(*_impl, &_ring, _encoderMappings, _internalMappings);
}

// Ends the encoding first, so that what the end of the pass adds is in the mappings before they
// are handed over. The three collections are moved out of the encoder, so the full table can be
// retrieved only once.
Ref<_KLNProgramAddressTable> TarnSorrelFamilySampledRenderContext::endEncodingAndRetrieveProgramAddressTable()
{
    TarnSorrelFamilyRenderContext::endEncoding();
    return _KLNProgramAddressTable::initWithEncoderMappings_perInvocationMappings_internalMappings(
        std::move(_encoderMappings), std::move(_perInvocationMappings), std::move(_internalMappings));
}

// Remembers the pipeline for sampling before passing it on. Only its address is stored, so the
// pipeline object has to stay alive as long as draws are sampled with it. Null clears the pointer,
// after which draws are no longer sampled.
void TarnSorrelFamilySampledRenderContext::setRenderPipelineState(TarnSorrelFamilyRenderPipelineCommon* pipeline)
{
    _pipeline = pipeline ? &pipeline->_impl : nullptr;
    TarnSorrelFamilyRenderContext::setRenderPipelineState(pipeline);
}

// Handles three cases: a pipeline of this driver is remembered, null clears the remembered one,
// and any other state leaves it unchanged. The cast gives null both for a null state and for a
// foreign one, which is why the null test is separate. The base method is called in all three
// cases.
void TarnSorrelFamilySampledRenderContext::setRenderPipelineState(_KLNRenderPipelineState* state)
{
    // A state of another driver binds nothing (the render encoder reports it).
    if (auto* pipeline = dynamic_cast<TarnSorrelFamilyRenderPipelineCommon*>(state)) _pipeline = &pipeline->_impl;
    else if (!state) _pipeline = nullptr;
    TarnSorrelFamilyRenderContext::setRenderPipelineState(state);
}

// Like the overrides after it, this hands the base call to sampled as a lambda. The base class is
// named explicitly because an unqualified call would come back to this override and recurse
// without end.
void TarnSorrelFamilySampledRenderContext::drawPrimitives_vertexStart_vertexCount(uint64_t type, uint64_t start, uint64_t count)
{
    sampled([&] { TarnSorrelFamilyRenderContext::drawPrimitives_vertexStart_vertexCount(type, start, count); });
}

void TarnSorrelFamilySampledRenderContext::drawPrimitives_vertexStart_vertexCount_instanceCount(uint64_t type, uint64_t start,
                                                                                               uint64_t count, uint64_t instances)
{
    sampled([&] { TarnSorrelFamilyRenderContext::drawPrimitives_vertexStart_vertexCount_instanceCount(type, start, count, instances); });
}

// The lambda captures the arguments by reference, so it is valid only while this call is running
// and must not be stored for later.
void TarnSorrelFamilySampledRenderContext::drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(
    uint64_t type, uint64_t start, uint64_t count, uint64_t instances, uint64_t baseInstance)
{
    sampled([&] { TarnSorrelFamilyRenderContext::drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(type, start, count, instances,
                                                                                                     baseInstance); });
}

void TarnSorrelFamilySampledRenderContext::drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset(
    uint64_t type, uint64_t indexCount, uint64_t indexType, TarnSorrelFamilyBuffer* indexBuffer, uint64_t offset)
{
    sampled([&] { TarnSorrelFamilyRenderContext::drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset(type, indexCount, indexType,
                                                                                                           indexBuffer, offset); });
}

void TarnSorrelFamilySampledRenderContext::drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset_instanceCount(
    uint64_t type, uint64_t indexCount, uint64_t indexType, TarnSorrelFamilyBuffer* indexBuffer, uint64_t offset, uint64_t instances)
{
    sampled([&] { TarnSorrelFamilyRenderContext::drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset_instanceCount(
        type, indexCount, indexType, indexBuffer, offset, instances); });
}

// baseVertex is signed, unlike the other values, and has to stay so on its way to the base method,
// since a negative offset is valid.
void TarnSorrelFamilySampledRenderContext::
    drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset_instanceCount_baseVertex_baseInstance(
        uint64_t type, uint64_t indexCount, uint64_t indexType, TarnSorrelFamilyBuffer* indexBuffer, uint64_t offset,
        uint64_t instances, int64_t baseVertex, uint64_t baseInstance)
{
    sampled([&] { TarnSorrelFamilyRenderContext::drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset_instanceCount_baseVertex_baseInstance(
        type, indexCount, indexType, indexBuffer, offset, instances, baseVertex, baseInstance); });
}

// The draw's counts sit in the indirect buffer and are not read here. Sampling works from the
// bound pipeline, so it does not need them.
void TarnSorrelFamilySampledRenderContext::drawPrimitives_indirectBuffer_indirectBufferOffset(uint64_t type,
                                                                                             TarnSorrelFamilyBuffer* indirectBuffer,
                                                                                             uint64_t offset)
{
    sampled([&] { TarnSorrelFamilyRenderContext::drawPrimitives_indirectBuffer_indirectBufferOffset(type, indirectBuffer, offset); });
}

void TarnSorrelFamilySampledRenderContext::drawIndexedPrimitives_indexType_indexBuffer_indexBufferOffset_indirectBuffer_indirectBufferOffset(
    uint64_t type, uint64_t indexType, TarnSorrelFamilyBuffer* indexBuffer, uint64_t indexOffset, TarnSorrelFamilyBuffer* indirectBuffer,
    uint64_t indirectOffset)
{
    sampled([&] { TarnSorrelFamilyRenderContext::drawIndexedPrimitives_indexType_indexBuffer_indexBufferOffset_indirectBuffer_indirectBufferOffset(
        type, indexType, indexBuffer, indexOffset, indirectBuffer, indirectOffset); });
}

void TarnSorrelFamilySampledRenderContext::drawPatches_patchStart_patchCount_patchIndexBuffer_patchIndexBufferOffset_instanceCount_baseInstance(
    uint64_t controlPoints, uint64_t patchStart, uint64_t patchCount, TarnSorrelFamilyBuffer* patchIndexBuffer, uint64_t patchIndexOffset,
    uint64_t instances, uint64_t baseInstance)
{
    sampled([&] {
        TarnSorrelFamilyRenderContext::drawPatches_patchStart_patchCount_patchIndexBuffer_patchIndexBufferOffset_instanceCount_baseInstance(
            controlPoints, patchStart, patchCount, patchIndexBuffer, patchIndexOffset, instances, baseInstance);
    });
}

void TarnSorrelFamilySampledRenderContext::drawPatches_patchIndexBuffer_patchIndexBufferOffset_indirectBuffer_indirectBufferOffset(
    uint64_t controlPoints, TarnSorrelFamilyBuffer* patchIndexBuffer, uint64_t patchIndexOffset, TarnSorrelFamilyBuffer* indirectBuffer,
    uint64_t indirectOffset)
{
    sampled([&] {
        TarnSorrelFamilyRenderContext::drawPatches_patchIndexBuffer_patchIndexBufferOffset_indirectBuffer_indirectBufferOffset(
            controlPoints, patchIndexBuffer, patchIndexOffset, indirectBuffer, indirectOffset);
    });
}

// Patch draws take the same path as other draws. The arguments are many and mostly of the same
// integer type, so a swapped pair would compile without an error; keep their order the same as in
// the signature.
void TarnSorrelFamilySampledRenderContext::
    drawIndexedPatches_patchStart_patchCount_patchIndexBuffer_patchIndexBufferOffset_controlPointIndexBuffer_controlPointIndexBufferOffset_instanceCount_baseInstance(
        uint64_t controlPoints, uint64_t patchStart, uint64_t patchCount, TarnSorrelFamilyBuffer* patchIndexBuffer,
        uint64_t patchIndexOffset, TarnSorrelFamilyBuffer* controlPointIndexBuffer, uint64_t controlPointIndexOffset,
        uint64_t instances, uint64_t baseInstance)
{
    sampled([&] {
        TarnSorrelFamilyRenderContext::
            drawIndexedPatches_patchStart_patchCount_patchIndexBuffer_patchIndexBufferOffset_controlPointIndexBuffer_controlPointIndexBufferOffset_instanceCount_baseInstance(
                controlPoints, patchStart, patchCount, patchIndexBuffer, patchIndexOffset, controlPointIndexBuffer,
                controlPointIndexOffset, instances, baseInstance);
    });
}

void TarnSorrelFamilySampledRenderContext::
    drawIndexedPatches_patchIndexBuffer_patchIndexBufferOffset_controlPointIndexBuffer_controlPointIndexBufferOffset_indirectBuffer_indirectBufferOffset(
        uint64_t controlPoints, TarnSorrelFamilyBuffer* patchIndexBuffer, uint64_t patchIndexOffset,
        TarnSorrelFamilyBuffer* controlPointIndexBuffer, uint64_t controlPointIndexOffset, TarnSorrelFamilyBuffer* indirectBuffer,
        uint64_t indirectOffset)
{
    sampled([&] {
        TarnSorrelFamilyRenderContext::
            drawIndexedPatches_patchIndexBuffer_patchIndexBufferOffset_controlPointIndexBuffer_controlPointIndexBufferOffset_indirectBuffer_indirectBufferOffset(
                controlPoints, patchIndexBuffer, patchIndexOffset, controlPointIndexBuffer, controlPointIndexOffset, indirectBuffer,
                indirectOffset);
    });
}

// The object and mesh programs of such a draw come from the bound pipeline's stage variants, so
// the thread sizes are only passed through.
void TarnSorrelFamilySampledRenderContext::drawMeshThreadgroups_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(
    const KLNSize& threadgroups, const KLNSize& objectThreads, const KLNSize& meshThreads)
{
    sampled([&] {
        TarnSorrelFamilyRenderContext::drawMeshThreadgroups_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(threadgroups, objectThreads,
                                                                                                                 meshThreads);
    });
}

void TarnSorrelFamilySampledRenderContext::drawMeshThreads_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(
    const KLNSize& threads, const KLNSize& objectThreads, const KLNSize& meshThreads)
{
    sampled([&] {
        TarnSorrelFamilyRenderContext::drawMeshThreads_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(threads, objectThreads,
                                                                                                            meshThreads);
    });
}

void TarnSorrelFamilySampledRenderContext::
    drawMeshThreadgroupsWithIndirectBuffer_indirectBufferOffset_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(
        TarnSorrelFamilyBuffer* buffer, uint64_t offset, const KLNSize& objectThreads, const KLNSize& meshThreads)
{
    sampled([&] {
        TarnSorrelFamilyRenderContext::
            drawMeshThreadgroupsWithIndirectBuffer_indirectBufferOffset_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(
                buffer, offset, objectThreads, meshThreads);
    });
}

// Tile dispatches go through sampled as draws do, and the tile stage has its own record kind in
// sampleDraw's table.
void TarnSorrelFamilySampledRenderContext::dispatchThreadsPerTile(const KLNSize& threadsPerTile)
{
    sampled([&] { TarnSorrelFamilyRenderContext::dispatchThreadsPerTile(threadsPerTile); });
}

void TarnSorrelFamilySampledRenderContext::dispatchThreadsPerTile_inRegion(const KLNSize& threadsPerTile, const KLNRegion& region)
{
    sampled([&] { TarnSorrelFamilyRenderContext::dispatchThreadsPerTile_inRegion(threadsPerTile, region); });
}

void TarnSorrelFamilySampledRenderContext::dispatchThreadsPerTile_inRegion_withRenderTargetArrayIndex(const KLNSize& threadsPerTile,
                                                                                                     const KLNRegion& region,
                                                                                                     uint32_t arrayIndex)
{
    sampled([&] {
        TarnSorrelFamilyRenderContext::dispatchThreadsPerTile_inRegion_withRenderTargetArrayIndex(threadsPerTile, region, arrayIndex);
    });
}

// ---- the classic command buffer's sampled render encoders ----------------------------------------------

Ref<KLNRenderCommandEncoder> TarnSorrelFamilyCommandBuffer::sampledRenderCommandEncoderWithDescriptor_programInfoBuffer_capacity(
    const KLNRenderPassDescriptor* descriptor, void* programInfoBuffer, uint64_t capacity)
{
    // A whole pass is treated as sub-encoder 0 with no framebuffer supplied by the caller, so both
    // entry points share one set of checks.
    return sampledSubRenderCommandEncoderWithDescriptor_subEncoderIndex_framebuffer_programInfoBuffer_capacity(
        descriptor, 0, nullptr, programInfoBuffer, capacity);
}

Ref<KLNRenderCommandEncoder>
TarnSorrelFamilyCommandBuffer::sampledSubRenderCommandEncoderWithDescriptor_subEncoderIndex_framebuffer_programInfoBuffer_capacity(
    const KLNRenderPassDescriptor* descriptor, uint32_t subEncoderIndex, Tarn::HAL300::Framebuffer* framebuffer,
    void* programInfoBuffer, uint64_t capacity)
{
    // Failures from either entry point are reported under this one method name, including those
    // raised through the sub-encoder call.
    constexpr const char* kMethod = "sampledRenderCommandEncoderWithDescriptor:programInfoBuffer:capacity:";
    if (!apiDevice()->_impl->isShaderSamplingEnabled())
        KLNReportFailure(kMethod, __LINE__, "Sampling not enabled on RenderCommand.device");
    // Checked before commitEncoder, so the test sees the encoder state as the caller left it.
    if (_currentCommandEncoder) KLNReportFailure(kMethod, __LINE__, "Already have uncommitted context");
    commitEncoder();
    return Ref<KLNRenderCommandEncoder>::adopt(
        TarnSorrelFamilySampledRenderContext::alloc()->initWithCommandBuffer_descriptor_subEncoderIndex_framebuffer_programInfoBuffer_capacity(
            this, descriptor, subEncoderIndex, framebuffer, programInfoBuffer, capacity));
}

// ---- the newer generation's sampled render encoder ----------------------------------------------------

TarnSorrelFamilySampledRenderContext_klnnext* TarnSorrelFamilySampledRenderContext_klnnext::initWithCommandBuffer_allocator_descriptor_options(
    TarnSorrelFamilyCommandBuffer_klnnext* cb, TarnSorrelFamilyCommandAllocator_klnnext* allocator,
    const KLNRenderPassDescriptor* descriptor, uint64_t options)
{
    // Set before the base initialiser so that it is already true while the pass is being opened.
    // The final true passed to that initialiser asks for program-address capture, which this
    // encoder uses for every pass, unlike the classic one, where it is a command buffer setting.
    _sampled = true;
    if (!initWithCommandBuffer_allocator_descriptor_options_captureProgramAddressTable(cb, allocator, descriptor, options, true))
        return nullptr;
    // Project choice: this driver's devices always hand out encoder sampling ids; the pass's render
    // command carries the id.
    _samplingIdentifier = _device->_impl->nextSampledEncoderIdentifier();
    // The identifier is kept in the encoder even when there is no context to carry it into the
    // render command.
    if (_impl) {
        _impl->samplingIdentifier = _samplingIdentifier;
        _impl->samplingIdentifierSet = true;
    }
    // The opening's state-load programs are drained into the pass-level mappings here, before any
    // draw can claim them.
    if (_impl) capturePassStart(*_impl, _encoderMappings, _internalMappings);
    return this;
}

// There is no record ring in this generation, so null is passed and fast-clear programs reach the
// address table only. No capture setting is tested, because the encoder always captures.
void TarnSorrelFamilySampledRenderContext_klnnext::willDestroyImpl()
{
    if (_impl) capturePassEnd(*_impl, nullptr, _encoderMappings, _internalMappings);
}

// Stores the pipeline's address without taking a reference here, so the pipeline must outlive the
// draws sampled with it. Null stops sampling until another pipeline is set.
void TarnSorrelFamilySampledRenderContext_klnnext::setRenderPipelineState(TarnSorrelFamilyRenderPipelineCommon* pipeline)
{
    _pipeline = pipeline ? &pipeline->_impl : nullptr;
    TarnSorrelFamilyRenderContext_klnnext::setRenderPipelineState(pipeline);
}

// A null state clears the remembered pipeline, while a state of another driver keeps the previous
// one; the base method receives the state in either case.
void TarnSorrelFamilySampledRenderContext_klnnext::setRenderPipelineState(_KLNRenderPipelineState* state)
{
    // A state of another driver binds nothing (the render encoder reports it).
    if (auto* pipeline = dynamic_cast<TarnSorrelFamilyRenderPipelineCommon*>(state)) _pipeline = &pipeline->_impl;
    else if (!state) _pipeline = nullptr;
    TarnSorrelFamilyRenderContext_klnnext::setRenderPipelineState(state);
}

// Wraps one draw or tile dispatch: marks the state for reloading, runs the base call, then
// captures what it emitted. The draw is always forwarded, even when it cannot be sampled. For
// three draws where the first has no pipeline, all three reach the base class, _invocation rises
// by 2 and two arrays are added.
template <class Draw>
void TarnSorrelFamilySampledRenderContext_klnnext::sampled(Draw&& draw)
{
    // Decided once before the draw, so that the counter and the capture agree on whether this draw
    // counts.
    const bool sampledDraw = _pipeline && _impl;
    if (sampledDraw) {
        // Every stage the pipeline binds is loaded again for this draw (as in the classic encoder).
        _impl->dirtyBits.drawDirtyBits |= 0x3B;
        ++_invocation;
    }
    draw();
    // The context is tested again because it is read after the base call has run. This has to
    // follow the draw, since the state-load programs enter the tracker while it is being encoded.
    if (sampledDraw && _impl) captureInvocation(*_impl, *_pipeline, _perInvocationMappings, _internalMappings);
}

using SampledNext = TarnSorrelFamilySampledRenderContext_klnnext;
using RenderNext = TarnSorrelFamilyRenderContext_klnnext;

// The base class is named explicitly here and in the overrides below, so the call does not return
// to this override and get sampled again.
void SampledNext::drawPrimitives_vertexStart_vertexCount(uint64_t type, uint64_t start, uint64_t count)
{
    sampled([&] { RenderNext::drawPrimitives_vertexStart_vertexCount(type, start, count); });
}

void SampledNext::drawPrimitives_vertexStart_vertexCount_instanceCount(uint64_t type, uint64_t start, uint64_t count, uint64_t instances)
{
    sampled([&] { RenderNext::drawPrimitives_vertexStart_vertexCount_instanceCount(type, start, count, instances); });
}

void SampledNext::drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(uint64_t type, uint64_t start, uint64_t count,
                                                                                   uint64_t instances, uint64_t baseInstance)
{
    sampled([&] { RenderNext::drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(type, start, count, instances, baseInstance); });
}

// Here the index buffer is a plain 64-bit value with a length, where the classic encoder takes a
// buffer object and an offset. The two sets of overrides are therefore not interchangeable.
void SampledNext::drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferLength(uint64_t type, uint64_t indexCount,
                                                                                          uint64_t indexType, uint64_t indexBuffer,
                                                                                          uint64_t length)
{
    sampled([&] {
        RenderNext::drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferLength(type, indexCount, indexType, indexBuffer, length);
    });
}

void SampledNext::drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferLength_instanceCount(
    uint64_t type, uint64_t indexCount, uint64_t indexType, uint64_t indexBuffer, uint64_t length, uint64_t instances)
{
    sampled([&] {
        RenderNext::drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferLength_instanceCount(type, indexCount, indexType,
                                                                                                          indexBuffer, length, instances);
    });
}

void SampledNext::drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferLength_instanceCount_baseVertex_baseInstance(
    uint64_t type, uint64_t indexCount, uint64_t indexType, uint64_t indexBuffer, uint64_t length, uint64_t instances, int64_t baseVertex,
    uint64_t baseInstance)
{
    sampled([&] {
        RenderNext::drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferLength_instanceCount_baseVertex_baseInstance(
            type, indexCount, indexType, indexBuffer, length, instances, baseVertex, baseInstance);
    });
}

// Counts as one invocation and adds one array, whatever draw counts the indirect arguments hold.
void SampledNext::drawPrimitives_indirectBuffer(uint64_t type, uint64_t indirectBuffer)
{
    sampled([&] { RenderNext::drawPrimitives_indirectBuffer(type, indirectBuffer); });
}

void SampledNext::drawIndexedPrimitives_indexType_indexBuffer_indexBufferLength_indirectBuffer(uint64_t type, uint64_t indexType,
                                                                                              uint64_t indexBuffer, uint64_t length,
                                                                                              uint64_t indirectBuffer)
{
    sampled([&] {
        RenderNext::drawIndexedPrimitives_indexType_indexBuffer_indexBufferLength_indirectBuffer(type, indexType, indexBuffer, length,
                                                                                                indirectBuffer);
    });
}

void SampledNext::drawMeshThreadgroups_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(const KLNSize& threadgroups,
                                                                                            const KLNSize& objectThreads,
                                                                                            const KLNSize& meshThreads)
{
    sampled([&] { RenderNext::drawMeshThreadgroups_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(threadgroups, objectThreads, meshThreads); });
}

void SampledNext::drawMeshThreads_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(const KLNSize& threads, const KLNSize& objectThreads,
                                                                                       const KLNSize& meshThreads)
{
    sampled([&] { RenderNext::drawMeshThreads_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(threads, objectThreads, meshThreads); });
}

void SampledNext::drawMeshThreadgroupsWithIndirectBuffer_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(uint64_t indirectBuffer,
                                                                                                              const KLNSize& objectThreads,
                                                                                                              const KLNSize& meshThreads)
{
    sampled([&] {
        RenderNext::drawMeshThreadgroupsWithIndirectBuffer_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(indirectBuffer, objectThreads,
                                                                                                                meshThreads);
    });
}

// Tile dispatches share the counter and the list of arrays with draws. A draw, a tile dispatch and
// another draw, all with a pipeline bound, give arrays 0, 1 and 2 in that order.
void SampledNext::dispatchThreadsPerTile(const KLNSize& threadsPerTile)
{
    sampled([&] { RenderNext::dispatchThreadsPerTile(threadsPerTile); });
}

void SampledNext::dispatchThreadsPerTile_inRegion(const KLNSize& threadsPerTile, const KLNRegion& region)
{
    sampled([&] { RenderNext::dispatchThreadsPerTile_inRegion(threadsPerTile, region); });
}

void SampledNext::dispatchThreadsPerTile_inRegion_withRenderTargetArrayIndex(const KLNSize& threadsPerTile, const KLNRegion& region,
                                                                            uint32_t arrayIndex)
{
    sampled([&] { RenderNext::dispatchThreadsPerTile_inRegion_withRenderTargetArrayIndex(threadsPerTile, region, arrayIndex); });
}

// Encoding has to end before the mappings are moved, or the programs that the end of the pass adds
// would be absent from the table. The move empties the encoder's collections, so a second call
// would not return the same content.
Ref<_KLNProgramAddressTable> TarnSorrelFamilySampledRenderContext_klnnext::endEncodingAndRetrieveProgramAddressTable()
{
    endEncoding();
    return _KLNProgramAddressTable::initWithEncoderMappings_perInvocationMappings_internalMappings(
        std::move(_encoderMappings), std::move(_perInvocationMappings), std::move(_internalMappings));
}
