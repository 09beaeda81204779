// Builds execute-indirect programs from stand-in compiler replies whose state-load entries (kinds,
// counts, destinations, source positions, bind points), buffer bindings, special bindings, area sizes
// and ABI word counts come from the input, with input-chosen driver execute-indirect offsets (shorter,
// exact or longer than the driver-argument area) and stage types. A build either places its program
// (encoder, block and address together, the program's bytes in the block) or leaves no encoder and no
// block; nothing is read or written outside a remap list, the program or its block.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "platform/dockyard/dockyard.h"
#include "platform/kiln/function_reflection.h"
#include "programs/indirect_argument_layout.h"
#include "programs/state_load/driver_ei_offset.h"
#include "programs/state_load/execute_indirect_esl.h"
#include "programs/state_load/program_variant_esl_state.h"
#include "programs/variants/program_binding_remap.h"

namespace {

namespace P = TKCMetadata::Program;
namespace B = TKCMetadata::Binding;
namespace SB = TKCMetadata::SpecialBinding;

struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() { return n ? (--n, *p++) : 0; }
    uint32_t word() { return byte() | (uint32_t{byte()} << 8) | (uint32_t{byte()} << 16) | (uint32_t{byte()} << 24); }
};

void check(bool condition)
{
    if (!condition) std::abort();
}

struct World {
    Ref<DockyardKernelService> kernel = DockyardKernelService::create();
    DockyardPort port = DockyardPublishService(kernel.get());
    Ref<TarnSorrelFamilyDevice> device;
    std::array<std::unique_ptr<Tarn::HAL300::IndirectArgumentLayout>, 4> layouts;
    World()
    {
        auto* made = static_cast<TarnSorrelFamilyDevice*>(TarnAspenDevice::alloc())->initWithAcceleratorPort(port);
        device = Ref<TarnSorrelFamilyDevice>::adopt(static_cast<TarnSorrelFamilyDevice*>(made));
        auto type = Ref<KLNStructType>::adopt(new KLNStructType);
        type->setMembers({KLNStructMember{7, 40, 60}, KLNStructMember{2, 8, 60}});
        layouts[3] = std::make_unique<Tarn::HAL300::IndirectArgumentLayout>(type.get());
    }
};

// Small values most of the time (positions near the list sizes), any 32-bit value now and then.
uint32_t value(Reader& r)
{
    switch (r.byte() % 8) {
    case 0: return r.word();
    case 1: return 0x80000000u | ((static_cast<uint32_t>(r.byte()) % 4) << 20) | r.byte() % 8;
    default: return r.byte() % 40;
    }
}

TKCCannedProgram program(Reader& r)
{
    TKCCannedProgram p;
    p.code.assign(64 + r.byte() % 4 * 64, 0x06);
    p.moduleProgram.u32[P::kDriverArgumentAreaSize] = r.byte() % 8 ? r.byte() % 64 : r.word();
    p.moduleProgram.u32[P::kBufferAreaSize] = r.byte() % 8 ? r.byte() % 128 : r.word();
    p.moduleProgram.u32[1] = r.byte() % 4 ? r.byte() : 0xF0 + r.byte() % 32;  // ABI words around the limit
    std::vector<TKCTableFields> entries(r.byte() % 8);
    for (TKCTableFields& f : entries) {
        const uint8_t present = r.byte();
        if (present & 1) f.u8[0] = r.byte() % 11;
        if (present & 2) f.u32[1] = value(r);
        if (present & 4) f.u32[2] = r.byte() % 16 ? r.byte() % 12 : r.word();
        if (present & 8) f.u32[3] = r.byte() % 16 ? r.byte() % 64 : r.word();
        if (present & 16) f.u32[4] = value(r);
    }
    p.moduleProgram.tableVectors[2] = entries;
    std::vector<TKCTableFields> buffers(r.byte() % 6);
    for (TKCTableFields& f : buffers) {
        const uint8_t present = r.byte();
        if (present & 1) f.i32[B::kBindPoint] = static_cast<int32_t>(value(r) % 8 ? value(r) : 53 + r.byte() % 12);
        if (present & 2) f.u32[B::kIndex] = value(r);
    }
    p.moduleProgram.tableVectors[P::kBufferBindings] = buffers;
    std::vector<TKCTableFields> specials(r.byte() % 4);
    for (TKCTableFields& f : specials) {
        f.u8[SB::kKind] = r.byte() % 2 ? 64 : r.byte();
        if (r.byte() & 1) f.i32[SB::kValue] = static_cast<int32_t>(value(r));
        f.u32[SB::kPosition] = value(r);
    }
    p.moduleProgram.tableVectors[P::kSpecialBindings] = specials;
    if (r.byte() % 4 == 0) {
        TKCTableFields cc;
        std::vector<uint32_t> halves(r.byte() % 6);
        for (uint32_t& h : halves) h = r.byte() % 80;
        cc.u32Vectors[3] = halves;
        p.moduleProgram.tableVectors[P::kConstantCalculation] = {cc};
    }
    return p;
}

// A stage table writing input-chosen words for a few kinds.
Tarn::DriverEIOffsetWords stageTable(uint8_t kind, int32_t v)
{
    const auto a = static_cast<uint32_t>(v);
    switch (kind % 4) {
    case 0: return {};
    case 1: return {a};
    case 2: return {a, a + 1};
    default: return {a, a + 1, a + 2, a + 3};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World* world = new World;  // lives for the process
    if (!world->device) return 0;
    Tarn::Device& device = *world->device->_impl;
    Reader r{data, size};
    static constexpr Tarn::ProgramVariantType kTypes[] = {Tarn::ProgramVariantType::Vertex, Tarn::ProgramVariantType::Fragment,
                                                          Tarn::ProgramVariantType::Object, Tarn::ProgramVariantType::Mesh,
                                                          Tarn::ProgramVariantType::Compute};
    static constexpr uint32_t kProgramTypes[] = {1, 2, 7, 8, 3};
    const unsigned t = r.byte() % 5;
    const TKCCannedProgram p = program(r);
    const std::vector<uint8_t> image = TarnCompilerCoreService::buildReplyImage(p, "f", {}, {});
    TKCDeserializedReply reply;
    if (!reply.deserialize(image.data(), image.size())) return 0;
    const Tarn::IndirectArgumentLayouts layouts(&world->layouts);
    const Tarn::ProgramBindingRemap remap(reply, kProgramTypes[t], false, false, layouts, false);
    if (!remap.isValid()) return 0;

    // The stage's list, or an input-chosen one of any length.
    std::vector<Tarn::DriverEIOffset> offsets;
    if (r.byte() % 2) {
        const auto built = Tarn::buildDriverEIOffsets(reply, stageTable);
        if (built) offsets = *built;
    } else {
        offsets.resize(r.byte() % 24);
        for (Tarn::DriverEIOffset& o : offsets) o = r.byte() % 4 ? 0x3FFFFFFF - r.byte() % 2 * (0x3FFFFFFF - r.byte()) : r.word();
    }

    Tarn::ProgramVariantESLState state(kTypes[t], device, reply, "f", remap, {0x10000, nullptr, p.code.size()}, nullptr, true);
    state.stageMemoryBytes = r.byte() % 4 ? 0 : r.word();
    const uint32_t before = state.heapBytes;
    const bool placed = state.setupExecuteIndirectESL<false>(reply, layouts, nullptr, offsets, true, *device._heaps,
                                                             r.byte() % 2 ? Tarn::LoadShaderEmitShort : Tarn::LoadShaderEmitLong);
    const Tarn::ExecuteIndirectState& ei = state.executeIndirect;
    if (!placed) {
        check(!ei.encoder && !ei.programAllocation && ei.programAddress == 0 && ei.abiWordCount == 0);
        check(state.heapBytes == before);
        check(Tarn::executeIndirectLaunchWords(state, 1) == (std::array<uint32_t, 4>{}));
        return 0;
    }
    check(ei.encoder && ei.encoder->finished() && ei.encoder->ok() && ei.programAllocation);
    check(ei.programAddress == ei.programAllocation.gpuAddress + (uint64_t{1} << 36));
    check(ei.abiWordCount <= 256 && ei.abiWordCount == p.moduleProgram.u32.at(1));
    const std::span<const uint8_t> program = ei.encoder->program();
    check(ei.programAllocation.length == program.size() && state.heapBytes == before + program.size());
    check(std::memcmp(ei.programAllocation.cpuAddress, program.data(), program.size()) == 0);
    check(Tarn::publishExecuteIndirectProgram(state));
    return 0;
}
