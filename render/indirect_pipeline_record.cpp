#include "render/indirect_pipeline_record.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <span>

#include "isa/quill_branch.h"
#include "memory/tarn_heap_buffer.h"
#include "device/tarn_device.h"
#include "indirect/icb_render_records.h"
#include "platform/system/record_word32.h"
#include "render/tarn_render_pipeline.h"

namespace Tarn {

namespace {

using L = IndirectPipelineRecordLayout;
using O = IndirectPipelineRecordOverlays;

constexpr uint64_t kBranchTargetMask = (uint64_t{1} << 48) - 1;

// Whole words the record holds as they stand: the marker word that opens the tessellation block (the
// geometry block's is the layout's), and the tessellation block's last word.
constexpr uint32_t kTessellationMarker = 0x40000090u;
constexpr uint32_t kTessellationTail = 0x3C00u;

// A 10-byte absolute branch to `address` (its low 48 bits) at `offset`.
bool emitBranch(IndirectPipelineRecord& record, uint32_t offset, uint64_t address)
{
    TarnQuillInstruction_B_1 branch = TarnQuillInstruction_B_1::templateRecord();
    branch.classFlag = true;
    branch.target = address & kBranchTargetMask;
    return branch.emit(record.bytes + offset) != nullptr;
}

using Header = DockyardPPPStateHeaderLayout;
using Common = DockyardPPPStateFrgCommonCtlLayout;
using Face = DockyardPPPStateFrgFaceCtlLayout;
using StageControl = IcbStageControlWordLayout;
using FragmentWord = IcbFragmentWordFields;
using GeometryWord = IndirectPipelineGeometryWordFields;

// The header announces the output selects, the mesh primitive output and the vertex output size beside
// the pipeline's and the stage's groups, and never the amplification control.
constexpr uint32_t kHeaderAnnounced = sysWord32Mask({Header::PresOutselects, Header::PresMsPrimOutput, Header::PresVsOutputSize});
constexpr uint32_t kHeaderWithheld = sysWord32Mask({Header::PresVsAmplifyCtrl});
static_assert(kHeaderAnnounced == 0x08280000u && kHeaderWithheld == 0x04000000u);

// The common control word sets every bit but the pipeline's own fields and the mid-render compute flag;
// the geometry path keeps only the pipeline's fields of the pipeline's word, the vertex path all of it.
constexpr uint32_t kCommonPipelineFields =
    sysWord32Mask({Common::Tagwritedisable, Common::TwoPassFbOpa, Common::SampleMaskSelect, Common::Passtype});
constexpr uint32_t kCommonSet = ~(kCommonPipelineFields | sysWord32Mask({Common::MidRenderCompute}));
static_assert(kCommonPipelineFields == 0xE2600000u && kCommonSet == 0x1D1FFFFFu);

// A face word of the record: depth writes disabled, depth compare mode 7 and the primitive class given,
// the fill mode override cleared for triangles; the pipeline's other bits as they are.
constexpr uint32_t faceWord(uint32_t word, uint32_t primitiveClass, bool triangles)
{
    word = sysWord32With(word, Face::Dwritedisable, 1);
    word = sysWord32With(word, Face::Dcmpmode, 7);
    word = sysWord32With(word, Face::Objtype, primitiveClass);
    return triangles ? sysWord32With(word, Face::FillModeOverride, 0) : word;
}
static_assert(faceWord(0, 0, false) == 0x07200000u && faceWord(~0u, 0, false) == (0x08DFFFFFu | 0x07200000u));
static_assert(faceWord(~0u, 0, true) == (0x08D3FFFFu | 0x07200000u));
static_assert(faceWord(0, 1, false) == 0x17200000u && faceWord(0, 4, false) == 0x47200000u);

// Face words 2 and 3 on the geometry path, by the mesh output kind: the triangle kinds class 0, the line
// kinds class 1, points (kind 0 and kinds above 8) class 4.
uint32_t geometryFaceWord(uint32_t word, uint32_t kind)
{
    switch (kind) {
    case 3: case 4: case 6: case 7: case 8:
        return faceWord(word, 0, true);
    case 1: case 2: case 5:
        return faceWord(word, 1, false);
    default:
        return faceWord(word, 4, false);
    }
}

// The stage control word: the stage's bits of its value's low word and the fragment stage's feature bits.
constexpr uint32_t kStageControlStageBits = sysWord32Mask(StageControl::stageFields);
constexpr uint32_t kStageControlFragmentBits = sysWord32Mask(StageControl::fragmentFields);
static_assert(kStageControlStageBits == 0x0F1C00FFu && kStageControlFragmentBits == 0x00E10000u);

// The varying table's address fields in fragment words 1 and 2, and the state-load program's address
// field in fragment word 4, which the record leaves clear.
static_assert(sysWord32Mask({FragmentWord::tableAddressHigh}) == 0x0000FFFFu && sysWord32Mask({FragmentWord::tableAddressLow}) == 0xFFFFFFFCu &&
              sysWord32Mask({FragmentWord::programAddressHigh}) == 0xFFC00000u);

// The vertex block's words 0-2 are the first three words of the vertex shader-state record; word 2 goes
// into the record without the state-load program's address bits 32-41 it holds.
using VertexShaderState = DockyardVDMVertexShaderStateLayout;
constexpr SysRecordField kBlockProgramAddressHigh = {"programAddressHigh", 0, VertexShaderState::programAddressHigh.bitOffset,
                                                     VertexShaderState::programAddressHigh.width};
static_assert(VertexShaderState::programAddressHigh.byteOffset == 8 && sysWord32Mask({kBlockProgramAddressHigh}) == 0xFFC00000u);

// The geometry words' rasterization flag, and the mesh and object parts of the word they share.
constexpr uint32_t kGeometryMeshPart = sysWord32Mask({GeometryWord::meshPart});
constexpr uint32_t kGeometryObjectPart = sysWord32Mask({GeometryWord::objectPart});
static_assert(sysWord32Mask({GeometryWord::rasterizationDisabled}) == 0x20u && kGeometryMeshPart == 0x0FFF0000u &&
              kGeometryObjectPart == 0xFFFu);

uint32_t low(uint64_t v) { return static_cast<uint32_t>(v); }
uint32_t high(uint64_t v) { return static_cast<uint32_t>(v >> 32); }

// The address of a stage's indirect state-load program (0 without one).
template <class State>
uint64_t indirectProgramAddress(const State* state)
{
    return state ? state->executeIndirect.programAddress : 0;
}

uint64_t bufferAddress(const std::shared_ptr<HeapBuffer>& buffer) { return buffer ? buffer->gpuAddress() : 0; }

}  // namespace

bool IndirectPipelineRecordInputs::rasterizationEnabled() const
{
    return rasterStateField(rasterWords, RasterStateWordsLayout::RasterizerDiscard) == 0;
}

bool encodeIndirectPipelineRecord(const IndirectPipelineRecordInputs& in, IndirectPipelineRecord& record)
{
    record = IndirectPipelineRecord{};
    const auto& r = in.rasterWords;
    const bool rasterization = in.rasterizationEnabled();
    const bool fragmentUsed = in.fragmentStageUsed();
    const uint32_t fragmentFeatures = fragmentUsed ? (in.fragmentRasterFeatureWord & kStageControlFragmentBits) : 0;
    bool ok = true;

    // Path-specific fields.
    const IndirectPipelineRecordInputs::StageWords& stage = in.geometryPath ? in.mesh : in.vertex;
    if (in.geometryPath) {
        const uint32_t k = in.meshOutputKind;
        record.set(L::flagGeometry, 1);
        ok &= emitBranch(record, L::kObjectBranchOffset, in.objectProgramAddress);
        ok &= emitBranch(record, L::kMeshBranchOffset, in.mesh.programAddress);
        record.set(L::rasterWord1Out, (r[1] & kCommonPipelineFields) | kCommonSet);
        record.set(L::rasterWord2Out, geometryFaceWord(r[2], k));
        record.set(L::rasterWord3Out, geometryFaceWord(r[3], k));
        record.set(L::meshLoadWord, in.meshLoadWord);
        record.set(L::geometryMarker, L::kGeometryMarker);
        record.set(L::meshWord0, in.m0);
        record.set(L::meshWord1Low, sysWord32With(low(in.m1), GeometryWord::rasterizationDisabled, rasterization ? 0 : 1));
        record.set(L::meshObjectWord, (high(in.m1) & kGeometryMeshPart) | (low(in.o0) & kGeometryObjectPart));
        record.set(L::objectValue0High, high(in.o0) | 4u);
        record.set(L::objectValue1Low, low(in.o1));
        record.set(L::meshWord2Low, low(in.m2) | 4u);
        record.set(L::meshWord2High, high(in.m2));
        record.set(L::objectValue1High, high(in.o1));
        if (in.objectPayloadLength != 0)
            sysRecordSet(record.span(), O::objectPayloadKiB, ((uint64_t{in.objectPayloadLength} + 1023) >> 10) & 0x7F);
        record.set(L::meshWord3, in.m3);
        record.set(L::geometryReserved, 0);
        record.set(L::meshWord4, in.m4);
        record.set(L::meshKindA, k == 3 ? 6 : k == 1 ? 1 : 0);
        record.set(L::meshKindB, k == 0 ? 4 : k == 1 ? 1 : 0);
        record.set(L::objectFlagByte, in.objectFlagByte);
        record.set(L::meshSizeBytes, uint64_t{in.meshSizeWord} * 4 & 0xFFFFFFFFu);
        record.set(L::objectSizeBytes, uint64_t{in.objectSizeWord} * 4 & 0xFFFFFFFFu);
        record.set(L::geometryTail, 0);
    } else {
        ok &= emitBranch(record, L::kVertexBranchOffset, in.vertex.programAddress);
        record.set(L::rasterWord1Out, r[1] | kCommonSet);
        record.set(L::rasterWord2Out, faceWord(r[2], 0, false));
        record.set(L::rasterWord3Out, faceWord(r[3], 0, false));
        record.set(L::meshLoadWord, 0);
        const IndirectPipelineRecordInputs::RasterBlock& block = in.vertexRasterBlocks[rasterization ? 1 : 0];
        record.set(L::vertexBlockWord0, block.words[0] & ~0x20u);
        record.set(L::vertexBlockWord1, block.words[1]);
        record.set(L::vertexBlockWord2, sysWord32With(block.words[2], kBlockProgramAddressHigh, 0) | 4u);
        record.set(L::vertexBlockReserved, 0);
        record.set(L::vertexBlockValue, block.value);
        if (in.tessellation) {
            const uint32_t step = in.tessellationFactorStepFunction & 3;
            const uint32_t format = in.tessellationFactorFormat & 1;
            const uint32_t bit = in.tessellationBit & 1;
            record.set(L::flagTessellation, 1);
            record.set(L::tessellationControlBit, bit);
            record.set(L::tessellationControlStep, step);
            record.set(L::tessellationControlFormat, format);
            record.set(L::tessellationMarker, kTessellationMarker);
            record.set(L::tessellationEnable, 1);
            record.set(L::tessellationBit, bit);
            record.set(L::tessellationFormat, format);
            record.set(L::tessellationStep, step);
            // The factor field holds the largest factor minus one, one less again for partition mode 2.
            const int64_t factor =
                int64_t{in.maxTessellationFactor} - 1 - (in.tessellationPartitionMode == 2 ? 1 : 0);
            record.set(L::tessellationMaxFactor, static_cast<uint64_t>(factor) & 0x3F);
            record.set(L::tessellationWinding, in.tessellationWindingCounterClockwise & 1);
            record.set(L::tessellationPartition, in.tessellationPartitionMode & 3);
            const uint64_t lane = sysRecordGet(record.span(), O::tessellationByteLane).value_or(0);
            sysRecordSet(record.span(), O::tessellationByteLane, lane | in.tessellationByte);
            record.set(L::tessellationTail, kTessellationTail);
        }
    }

    // Common fields.
    record.set(L::rasterControl, r[0] | ((r[5] | stage.rasterOrWord | kHeaderAnnounced) & ~kHeaderWithheld));
    record.set(L::rasterWord6, r[6]);
    record.set(L::stageLowWord, (low(stage.stageValue) & kStageControlStageBits) | fragmentFeatures);
    record.set(L::stageFirstValue, stage.firstValue);
    record.set(L::rasterWord7, r[7]);
    record.set(L::rasterWord4, r[4]);
    record.set(L::stageHighWord, high(stage.stageValue));
    record.set(L::stageSecondValue, stage.secondValue);
    record.set(L::rasterCopy0, r[0]);
    record.set(L::rasterCopy1, r[1]);
    record.set(L::rasterCopy2, r[2]);
    record.set(L::rasterCopy3, r[3]);
    record.set(L::rasterCopy4, r[4]);

    // The fragment stage.
    if (fragmentUsed) {
        record.set(L::flagFragment, 1);
        ok &= emitBranch(record, L::kFragmentBranchOffset, in.fragmentProgramAddress);
        record.set(L::fragmentWord0, in.f0);
        record.set(L::fragmentWord1Low, sysWord32With(low(in.f1), FragmentWord::tableAddressHigh, in.varyingWord >> 32));
        record.set(L::fragmentWord1High, sysWord32With(high(in.f1), FragmentWord::tableAddressLow, in.varyingWord >> 2));
        record.set(L::fragmentWord2, in.f2);
        record.set(L::fragmentWord3, sysWord32With(in.f3, FragmentWord::programAddressHigh, 0));
        record.set(L::fragmentReserved, 0);
        record.set(L::fragmentWord4, in.f4);
        const ESLInstructionEncoderGen3::LoadShader loadShader = in.fragmentLoadShader;
        unsigned char instruction[L::kFragmentLoadShaderBytes] = {};
        unsigned char* end = loadShader.emit(instruction);
        if (end) std::memcpy(record.bytes + L::kFragmentLoadShaderOffset, instruction, static_cast<size_t>(end - instruction));
        ok &= end != nullptr;
    }

    // Late-bound render targets. Bits 5 and 7 read the fragment variant: without a used fragment stage
    // there is none to read and they stay clear.
    if (in.lateBoundRenderTargets) {
        record.set(L::flagLateBound, 1);
        if (fragmentUsed) {
            record.set(L::flagLateBindingByte, in.lateBindingByte == 1 ? 1 : 0);
            record.set(L::flagLateBindingMode, in.lateBindingMode == 1 || in.lateBindingMode == 2 ? 1 : 0);
        }
        record.set(L::flagMultisample, in.rasterSampleCount >= 2 ? 1 : 0);
        record.set(L::channelMask0, in.statelessChannelMasks[0]);
        record.set(L::channelMask1, in.statelessChannelMasks[1]);
    }

    record.set(L::flagRasterization, rasterization ? 1 : 0);

    // Linked buffers (fragment, vertex, object, mesh) and SCS config tables (the tile stage has neither).
    constexpr const SysRecordField* kFirst[] = {&L::fragmentFirstBuffer, &L::vertexFirstBuffer, &L::objectFirstBuffer,
                                                &L::meshFirstBuffer};
    constexpr const SysRecordField* kSecond[] = {&L::fragmentSecondBuffer, &L::vertexSecondBuffer,
                                                 &L::objectSecondBuffer, &L::meshSecondBuffer};
    for (size_t i = 0; i < 4; ++i) {
        record.set(*kFirst[i], in.firstLinkedBuffers[i]);
        record.set(*kSecond[i], in.secondLinkedBuffers[i]);
    }
    constexpr std::pair<const SysRecordField*, uint32_t> kTables[] = {
        {&L::vertexScsTable, RenderPipeline::kVertexStage},
        {&L::fragmentScsTable, RenderPipeline::kFragmentStage},
        {&L::objectScsTable, RenderPipeline::kObjectStage},
        {&L::meshScsTable, RenderPipeline::kMeshStage},
    };
    for (const auto& [field, stageIndex] : kTables)
        record.set(*field, (in.scsStageMask >> stageIndex) & 1 ? in.scsTables[stageIndex] : 0);

    if (!ok) record = IndirectPipelineRecord{};
    return ok;
}

// A 7-word stage record as a raster block: words 0-2, then words 4 and 5 as the 64-bit value (word 3
// and the amplification word 6 are not part of it).
namespace {

IndirectPipelineRecordInputs::RasterBlock rasterBlockOf(const std::array<uint32_t, 7>& w)
{
    return {{w[0], w[1], w[2]}, uint64_t{w[4]} | uint64_t{w[5]} << 32};
}

}  // namespace

IndirectPipelineRecordInputs indirectPipelineRecordInputs(const RenderPipeline& rp)
{
    // The stage words come from the variants' records for their indirect state-load programs, which the
    // record's branches run: per rasterization mode the vertex stage record (first provoking vertex), the
    // fragment state record, and the output-state word the direct draws put in the vertex output block.
    // No variant carries a raster OR-word, the two further 64-bit stage values, mesh state words M1-M6,
    // object words O1 and O2, the mesh load and size words, the object size word and flag byte, or the
    // late-binding byte and mode word: those inputs stay 0, as in the direct draws' blocks.
    IndirectPipelineRecordInputs in;
    in.rasterWords = rp.rasterStateWords;
    in.geometryPath = rp.mesh_variant != nullptr;

    if (const VertexProgramVariant* v = rp.vertex_variant) {
        in.vertex.stageValue = v->vs_state_word;
        if (const auto* esl = v->esl.get()) {
            in.vertex.programAddress = indirectProgramAddress(esl);
            // Records 0 and 1: rasterization off and on, first provoking vertex.
            in.vertexRasterBlocks[0] = rasterBlockOf(esl->executeIndirectVertexRecords[0]);
            in.vertexRasterBlocks[1] = rasterBlockOf(esl->executeIndirectVertexRecords[1]);
        }
    }
    in.tessellationFactorStepFunction = rp.tess_factor_step_function;
    in.tessellationFactorFormat = rp.tess_factor_format;
    in.tessellationPartitionMode = rp.tess_partition_mode;
    in.tessellationWindingCounterClockwise = rp.tess_winding;
    in.maxTessellationFactor = static_cast<int32_t>(std::clamp(rp.max_tessellation_factor, 0.0f, 64.0f));

    if (rp.mesh_variant) {
        in.mesh.programAddress = indirectProgramAddress(rp.mesh_variant->esl.get());
        in.mesh.stageValue = rp.mesh_variant->vs_state_word;
        if (rp.mesh_variant->esl) in.meshOutputKind = rp.mesh_variant->esl->outputPrimitiveType;
        in.objectPayloadLength = rp.geometry_pipeline_state.payload_size;
    }
    if (rp.object_variant) in.objectProgramAddress = indirectProgramAddress(rp.object_variant->esl.get());

    if (const FragmentProgramVariant* f = rp.fragment_variant) {
        in.hasFragmentVariant = true;
        in.fragmentRasterFeatureWord = f->fragment_control_word;
        if (const FragmentProgramVariantESLState* esl = f->esl_state.get()) {
            in.fragmentProgramAddress = esl->executeIndirect.programAddress;
            in.fragmentLoadShader = esl->executeIndirect.loadShader;
            // F0, F1 and F2 as one 64-bit word, F3, F4 and F6 (F5 is stored as 0).
            const auto& w = esl->executeIndirectRecord;
            in.f0 = w[0];
            in.f1 = uint64_t{w[1]} | uint64_t{w[2]} << 32;
            in.f2 = w[3];
            in.f3 = w[4];
            in.f4 = w[6];
        }
        // The varying table the draws read: the pipeline's patched copy, else the variant's own.
        // Project choice: the address of its first set (the first provoking vertex).
        const ProgramVaryingTable* table = rp.program_varying_table ? rp.program_varying_table.get()
                                           : f->esl_state                ? f->esl_state->varyingTable.get()
                                                                         : nullptr;
        if (table) in.varyingWord = table->vitAddress[0];
    }

    in.lateBoundRenderTargets = rp.lateBoundRenderTargets == 1;
    in.statelessChannelMasks = rp.statelessChannelMasks;
    in.rasterSampleCount = rp.sample_count;

    // A runtime state's first and second linked buffers are its GOT and its module table.
    constexpr RenderPipeline::Stage kBufferStages[] = {RenderPipeline::kFragmentStage, RenderPipeline::kVertexStage,
                                                       RenderPipeline::kObjectStage, RenderPipeline::kMeshStage};
    for (size_t i = 0; i < 4; ++i) {
        const auto& states = rp.loader_runtime_states[kBufferStages[i]];
        if (states.empty()) continue;
        in.firstLinkedBuffers[i] = bufferAddress(states.front().got);
        in.secondLinkedBuffers[i] = bufferAddress(states.front().global_constructors);
    }
    in.scsStageMask = rp.scsStageMask;
    for (size_t i = 0; i < RenderPipeline::kStageCount; ++i) in.scsTables[i] = bufferAddress(rp.scsConfigTables[i]);
    return in;
}

void raiseIndirectFragmentSpillConfig(SpillInfoGen4& config, const std::array<uint32_t, 6>& f)
{
    // Q1 and Q2 are the device's active-core figures, Q3 its fixed directory term, W its die multiplier.
    const int64_t Q1 = config.X, Q2 = config.Y, Q3 = config.Kc, P = config.P, W = config.D;
    const auto atLeast0 = [](int64_t v) { return std::max<int64_t>(v, 0); };
    const auto round8 = [](int64_t v) { return (v + 7) & ~int64_t{7}; };
    const int64_t sizeA =
        round8((atLeast0(int64_t{f[1]} - P) * Q1 + (int64_t{f[3]} + f[2]) * Q2 + f[4] + Q3 + f[5] + 64) * W);
    const int64_t sizeB = round8((atLeast0(int64_t{f[0]} - P) * Q1 + f[4] + Q3 + f[5] + 64) * W);
    config.stage = 2;
    int32_t* c = config.config.c;
    const auto raise = [](int32_t& word, int64_t v) {
        word = static_cast<int32_t>(std::max<int64_t>(word, std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)));
    };
    raise(c[0], static_cast<int32_t>(f[4]));
    raise(c[1], static_cast<int32_t>(f[5]));
    raise(c[5], sizeA);
    raise(c[6], sizeB);
    raise(c[8], static_cast<int32_t>(f[0]));
}

void RenderPipeline::placeIndirectPipelineRecord(Device& device)
{
    if (!device._heaps) return;
    IndirectPipelineRecord record;
    encodeIndirectPipelineRecord(indirectPipelineRecordInputs(*this), record);
    indirectRecordAllocation.allocate(device._heaps->icbCode(), IndirectPipelineRecordLayout::kSize);
    const Heap<true>::Allocation& block = indirectRecordAllocation.allocation;
    if (!block.cpuAddress) return;
    std::memcpy(block.cpuAddress, record.bytes, IndirectPipelineRecordLayout::kSize);
    gpuUniqueIdentifier = block.gpuAddress + kIndirectRecordIdentifierOffset;

    // The device's indirect spill configurations rise to this pipeline's needs (they are never lowered).
    SysUnfairLockGuard guard(device._indirectSpillLock);
    const auto feature = [&](Stage stage, unsigned stageFlag) {
        if (loader_runtime_states[stage].empty()) return;
        const DynamicLoader::RuntimeState& s = loader_runtime_states[stage].front();
        if (s.uses_dpg) device.setIndirectCommandBufferFlag(stageFlag);
        if (s.ray_ifb_payload_variants) device.setIndirectCommandBufferFlag(kSharedFeatureFlag);
    };
    if (mesh_variant) {
        if (SpillInfoGen4* geometry = device._geometrySpillInfo.get()) {
            // Each stage with its linked stack (module data and spill bytes), its own temporary registers,
            // its linked interface bytes and the threads of its threadgroup size in the mesh state. The
            // variants carry no threadgroup-memory spill input: 0 is passed for it.
            const auto check = [&](Stage stage, const ProgramVariant* v, uint32_t threads, bool object) {
                if (!v || loader_runtime_states[stage].empty()) return;
                const DynamicLoader::RuntimeState& s = loader_runtime_states[stage].front();
                const uint32_t stack = s.tls_alloc_size + s.total_spill_buffer_bytes;
                if (object)
                    geometry->checkSpillParamsForObject(stack, v->registerCounts[0], s.total_ipr_buffer_bytes, 0, threads);
                else
                    geometry->checkSpillParamsForMesh(stack, v->registerCounts[0], s.total_ipr_buffer_bytes, 0, threads);
            };
            check(kObjectStage, object_variant, geometry_pipeline_state.objectThreadgroupThreads(), true);
            check(kMeshStage, mesh_variant, geometry_pipeline_state.meshThreadgroupThreads(), false);
        }
        feature(kObjectStage, kGeometryFeatureFlag);
        feature(kMeshStage, kGeometryFeatureFlag);
    } else {
        if (SpillInfoGen4* vertex = device._vertexSpillInfo.get())
            raiseIndirectVertexSpillConfig(vertex->config, vertex->stage, vertexSpillParams);
        feature(kVertexStage, kVertexFeatureFlag);
    }
    if (fragment_variant) {
        if (SpillInfoGen4* fragment = device._fragmentSpillInfo.get())
            raiseIndirectFragmentSpillConfig(*fragment, fragmentSpillParams);
        feature(kFragmentStage, kFragmentFeatureFlag);
    }
}

bool raiseIndirectVertexSpillConfig(SpillInfoGen4::SpillConfig& config, uint32_t& kind,
                                    const std::array<uint32_t, 8>& vertexSpillParams)
{
    kind = 1;
    bool grew = false;
    const auto raise = [&](int32_t& word, uint32_t value) {
        const int32_t v = static_cast<int32_t>(value);
        if (v > word) {
            word = v;
            grew = true;
        }
    };
    for (size_t i = 0; i < 7; ++i) raise(config.c[i], vertexSpillParams[i]);
    raise(config.c[8], vertexSpillParams[7]);
    return grew;
}

}  // namespace Tarn
