// What the fuzz targets of the program variants share: a reader of the input bytes, the common tables of
// a reply program, the edits that cut or overwrite a reply image before it is parsed, runtime states to
// grow a variant by, and one device (made once) whose heaps the variants use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "compiler/user_stage_variant.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "linker/tarn_dynamic_loader.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "platform/dockyard/dockyard.h"

namespace VariantFuzz {

struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() { return n ? (--n, *p++) : 0; }
    uint32_t word() { return byte() | (uint32_t{byte()} << 8) | (uint32_t{byte()} << 16) | (uint32_t{byte()} << 24); }
    uint64_t wide() { return uint64_t{word()} << 32 | word(); }
    size_t index(size_t size) { return size ? (byte() | (size_t(byte()) << 8) | (size_t(byte()) << 16)) % size : 0; }
};

// Below `bound` seven times in eight, else any 32-bit word.
inline uint32_t small(Reader& r, uint32_t bound)
{
    return r.byte() % 8 ? r.byte() % bound : r.word();
}

// Fewer than `maxRecords` driver-argument records of the binding table, each field present or not: a kind
// (from `kinds` three times in four, else any byte), an index, a destination (below `positionBound` seven
// times in eight).
inline std::vector<TKCTableFields> driverArgumentRecords(Reader& r, std::span<const uint8_t> kinds, unsigned maxRecords,
                                                         uint32_t positionBound)
{
    namespace SB = TKCMetadata::SpecialBinding;
    std::vector<TKCTableFields> records(r.byte() % maxRecords);
    for (TKCTableFields& s : records) {
        const uint8_t present = r.byte();
        if (present & 1) s.u8[SB::kKind] = r.byte() % 4 ? kinds[r.byte() % kinds.size()] : r.byte();
        if (present & 2) s.u32[SB::kValue] = small(r, 8);
        if (present & 4) s.u32[SB::kPosition] = small(r, positionBound);
    }
    return records;
}

// Fewer than four texture, sampler or buffer bindings of `list`, each with its area: a kind (now and then
// any byte), a bind point (mostly from `bindPoints`, now and then any word or absent) and an index.
inline void bindings(Reader& r, TKCTableFields& program, unsigned list, unsigned area, std::span<const int32_t> bindPoints)
{
    namespace B = TKCMetadata::Binding;
    std::vector<TKCTableFields> entries(r.byte() % 4);
    if (entries.empty()) return;
    for (TKCTableFields& b : entries) {
        const uint8_t present = r.byte();
        if (present & 1) b.i8[B::kKind] = static_cast<int8_t>(present & 8 ? r.byte() : 6);
        if (present & 2)
            b.i32[B::kBindPoint] = present & 4 ? static_cast<int32_t>(r.word()) : bindPoints[r.byte() % bindPoints.size()];
        b.u32[B::kIndex] = small(r, 16);
    }
    program.tableVectors[list] = std::move(entries);
    program.u32[area] = small(r, 96);
}

// The tables every stage reply has, chosen by the input: the driver-argument area and its records (kinds
// from `kinds`), texture, sampler and buffer bindings with their areas, stack, interface and register
// figures, and now and then the vertex stage table (varying counts and outputs).
inline TKCCannedProgram stageProgram(Reader& r, std::span<const uint8_t> kinds, std::span<const int32_t> bindPoints)
{
    namespace P = TKCMetadata::Program;
    namespace VO = TKCMetadata::VertexOutput;
    TKCCannedProgram p;
    p.code.assign(16 + 8 * (r.byte() % 8), 0);
    p.moduleProgram.u32[P::kDriverArgumentAreaSize] = small(r, 160);
    std::vector<TKCTableFields> records = driverArgumentRecords(r, kinds, 10, 48);
    if (!records.empty()) p.moduleProgram.tableVectors[P::kSpecialBindings] = std::move(records);
    bindings(r, p.moduleProgram, P::kTextureBindings, P::kTextureAreaSize, bindPoints);
    bindings(r, p.moduleProgram, P::kSamplerBindings, P::kSamplerAreaSize, bindPoints);
    bindings(r, p.moduleProgram, P::kBufferBindings, P::kBufferAreaSize, bindPoints);
    p.temporaryRegisters = small(r, 140);
    p.spillBytes = small(r, 4096);
    p.interfaceRegisters = small(r, 256);
    p.largeStack = r.byte() % 8 == 0;
    if (r.byte() & 1) {
        TKCTableFields varyings;
        for (unsigned f = 0; f < 8; ++f)
            if (r.byte() & 1) f == 1 ? void(varyings.u32[f] = small(r, 64)) : void(varyings.u8[f] = r.byte());
        p.stageVaryings = varyings;
        std::vector<TKCTableFields> outputs(r.byte() % 5);
        for (TKCTableFields& o : outputs) {
            if (r.byte() & 1) o.u8[VO::kPresent] = r.byte();
            o.u32[VO::kFirst] = small(r, 64);
            o.u32[VO::kSecond] = small(r, 64);
            o.i8[VO::kKind] = static_cast<int8_t>(r.byte() % 4 ? r.byte() % 4 : r.byte());
            if (r.byte() & 1) o.strings[VO::kName] = std::string(r.byte() % 3, char('a' + r.byte() % 3));
        }
        p.vertexOutputs = std::move(outputs);
    }
    return p;
}

// Iteration records of a fragment table: mostly few, now and then up to 255.
inline std::vector<TKCTableFields> fragmentIterations(Reader& r)
{
    std::vector<TKCTableFields> list(r.byte() % 4 ? r.byte() % 8 : r.byte());
    for (TKCTableFields& f : list) {
        f.i8[0] = static_cast<int8_t>(r.byte() % 4 ? r.byte() % 12 : r.byte());
        if (r.byte() & 1) f.u32[1] = r.byte() % 4 ? r.byte() % 4 : r.word();
        f.u32[2] = r.byte() % 6;
        f.u32[3] = r.byte();
        f.u32[4] = r.byte() % 4 ? r.byte() % 4 : r.word();
    }
    return list;
}

// The fragment tables of a fragment or tile reply, chosen by the input: the shader information's
// iteration records and mode, the second iteration list, the pass masks, the fragment load table's output
// order and outputs, and now and then an explicit image-block record of the architecture fragment table.
inline TKCFragmentTables fragmentTables(Reader& r)
{
    TKCFragmentTables t;
    t.shaderInfo->fields.tableVectors[TKCMetadata::FragmentShaderInfo::kRecords] = fragmentIterations(r);
    t.shaderInfo->fields.i8[TKCMetadata::FragmentShaderInfo::kMode] = static_cast<int8_t>(r.byte() % 4 ? r.byte() % 3 : r.byte());
    if (r.byte() & 1) t.shaderInfo->fields.u64[5] = r.wide(), t.shaderInfo->fields.u64[6] = r.wide();
    if (r.byte() & 1)
        t.secondIterations = TKCNestedTable{{.u32 = {{TKCMetadata::SecondIterations::kSpillBytes, r.word()}},
                                             .tableVectors = {{TKCMetadata::SecondIterations::kRecords, fragmentIterations(r)}}},
                                            {}};
    t.pass->fields.u64 = {{TKCMetadata::Pass::kMaskA, r.wide()}, {TKCMetadata::Pass::kMaskB, r.wide()}};
    std::vector<uint32_t> order(r.byte() % 5);
    for (uint32_t& o : order) o = r.byte() % 4 ? r.byte() % 6 : r.word();
    t.fragmentLoad->fields.u32Vectors[TKCMetadata::FragmentLoad::kOutputOrder] = order;
    std::vector<TKCTableFields> outputs(r.byte() % 14);
    for (TKCTableFields& o : outputs) {
        o.u32[2] = r.byte();
        o.i8[3] = static_cast<int8_t>(r.byte() % 3);
        if (r.byte() & 1) o.strings[4] = std::string(r.byte() % 4, 'v');
    }
    t.fragmentLoad->fields.tableVectors[TKCMetadata::FragmentLoad::kOutputs] = outputs;
    t.fragmentLoad->fields.flags[TKCMetadata::FragmentLoad::kFlag11] = r.byte() & 1;
    if (r.byte() & 1) {
        TKCNestedTable lib;
        lib.fields.u64Vectors[0] = std::vector<uint64_t>(r.byte() % 10, r.wide());
        lib.fields.u64Vectors[1] = std::vector<uint64_t>(r.byte() % 10, r.wide());
        t.archFragment->children.push_back({TKCMetadata::ArchFragment::kExplicitLIB, lib});
    }
    return t;
}

// A runtime state a linking pipeline could hand a variant: register, stack and interface figures and the
// binding-table layout chosen by the input.
inline Tarn::DynamicLoader::RuntimeState runtimeState(Reader& r)
{
    Tarn::DynamicLoader::RuntimeState s;
    s.max_temporary_register_count = r.byte();
    s.total_spill_buffer_bytes = r.word();
    s.total_ipr_buffer_bytes = r.word();
    s.has_side_effects = r.byte() & 1;
    s.global_binding_table_layout.global_binding_tgbuffers = uint64_t{r.word()} << (r.byte() % 40);
    return s;
}

// The checks a user stage makes on a reply before its variant is built, in their order (the second
// metadata section fails only the stages that refuse it).
inline bool stageAccepts(const TKCDeserializedReply& reply, Tarn::UserStage stage, bool supportIndirectCommandBuffers,
                         bool secondMetadataFails, bool customBorderColor)
{
    Tarn::StageOutcome outcome;
    if (secondMetadataFails) Tarn::checkStageReply(reply, stage, supportIndirectCommandBuffers, false, outcome);
    else Tarn::checkStageExecuteIndirectCompatible(reply, stage, supportIndirectCommandBuffers, false, outcome);
    if (stage == Tarn::UserStage::Vertex || stage == Tarn::UserStage::Mesh) Tarn::checkStageMeshTables(reply, stage, outcome);
    Tarn::checkStageStateLoad(reply, stage, customBorderColor, outcome);
    return !outcome.failed();
}

inline void abortUnless(bool ok)
{
    if (!ok) std::abort();
}

// One time in four: up to three bytes of the image overwritten and, one time in four of those, its tail cut.
inline void mutate(Reader& r, std::vector<uint8_t>& image)
{
    if (r.byte() % 4) return;
    for (unsigned edits = r.byte() % 4; edits && !image.empty(); --edits) image[r.index(image.size())] = r.byte();
    if (r.byte() % 4 == 0) image.resize(image.size() - r.index(image.size() + 1));
}

// The device of every input (null when it could not be made).
inline TarnSorrelFamilyDevice* device()
{
    static Ref<DockyardKernelService> kernel = DockyardKernelService::create();
    static const DockyardPort port = DockyardPublishService(kernel.get());
    static Ref<TarnSorrelFamilyDevice> made = [] {
        auto* d = static_cast<TarnSorrelFamilyDevice*>(TarnAspenDevice::alloc())->initWithAcceleratorPort(port);
        return Ref<TarnSorrelFamilyDevice>::adopt(static_cast<TarnSorrelFamilyDevice*>(d));
    }();
    return made.get();
}

}  // namespace VariantFuzz
