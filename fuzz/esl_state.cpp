// Builds the state-load state of variants from compiler replies over every argument table (user stages,
// driver, blit and intersection programs): stand-in reply images whose
// state-load entries, constant data, constant-sampler area and bindings, load-table samplers and binding
// lists are chosen by the input (counts, positions and slots of any value), then now and then cut or
// overwritten. Whatever the reply view accepts is built for a table the input picks, whether or not the reply
// check accepts it: the state must keep every sampler word it registers inside its block, build a program
// that finishes when the check accepted the reply, and return everything when destroyed.
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "platform/dockyard/dockyard.h"
#include "programs/intersection_program_variant.h"
#include "programs/state_load/program_variant_esl_state.h"
#include "programs/variants/program_binding_remap.h"

namespace {

namespace P = TKCMetadata::Program;
namespace ML = TKCMetadata::ModuleLink;
namespace SLE = TKCMetadata::StateLoadEntry;
namespace CSB = TKCMetadata::ConstantSamplerBinding;
using Tarn::ProgramBindingRemap;
using Tarn::ProgramVariantESLState;
using Tarn::ProgramVariantType;

struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() { return n ? (--n, *p++) : 0; }
    uint32_t word() { return byte() | (uint32_t{byte()} << 8) | (uint32_t{byte()} << 16) | (uint32_t{byte()} << 24); }
    size_t index(size_t size) { return size ? (byte() | (size_t(byte()) << 8) | (size_t(byte()) << 16)) % size : 0; }
};

// Small values most of the time, any 32-bit value now and then.
uint32_t value(Reader& r) { return r.byte() % 8 == 0 ? r.word() : r.byte() % 40; }

struct World {
    Ref<DockyardKernelService> kernel = DockyardKernelService::create();
    DockyardPort port = DockyardPublishService(kernel.get());
    Ref<TarnSorrelFamilyDevice> device;
    World()
    {
        auto* made = static_cast<TarnSorrelFamilyDevice*>(TarnAspenDevice::alloc())->initWithAcceleratorPort(port);
        device = Ref<TarnSorrelFamilyDevice>::adopt(static_cast<TarnSorrelFamilyDevice*>(made));
    }
};

std::vector<uint8_t> standInImage(Reader& r)
{
    TKCCannedProgram p;
    p.code.assign(64, 0);
    for (unsigned field : {P::kBufferAreaSize, P::kTextureAreaSize, P::kSamplerAreaSize, P::kDriverArgumentAreaSize})
        if (r.byte() & 1) p.moduleProgram.u32[field] = r.byte();
    if (r.byte() & 1) p.moduleProgram.u8Vectors[P::kConstantData] = std::vector<uint8_t>(r.byte(), 0x5A);
    if (r.byte() & 1) p.moduleProgram.u32[P::kConstantSamplerAreaSize] = r.byte() % 16 ? r.byte() : r.word();
    p.arguments.resize(r.byte() % 6);
    for (TKCTableFields& e : p.arguments) {
        const uint8_t present = r.byte();
        if (present & 1) e.u8[SLE::kKind] = r.byte() % 11;
        if (present & 2) e.u32[SLE::kBindPoint] = value(r);
        if (present & 4) e.u32[SLE::kCount] = value(r);
        if (present & 8) e.u32[SLE::kDestination] = value(r);
        if (present & 16) e.u32[SLE::kStart] = value(r);
    }
    std::vector<TKCTableFields> samplerBindings(r.byte() % 4);
    for (TKCTableFields& b : samplerBindings) {
        const uint8_t kind = r.byte();
        if (kind & 1) b.u8[CSB::kKind] = kind & 2 ? CSB::kKindSamplerWord : kind & 4 ? CSB::kKindBindlessIndex : kind;
        b.u32[CSB::kRecord] = value(r);
        b.u32[CSB::kSlot] = value(r);
    }
    p.moduleProgram.tableVectors[P::kConstantSamplerBindings] = samplerBindings;
    std::vector<TKCTableFields> buffers(r.byte() % 4);
    for (TKCTableFields& b : buffers) {
        b.i32[TKCMetadata::Binding::kBindPoint] = static_cast<int32_t>(r.byte() & 1 ? 0x80000000u | value(r) << 20 : value(r));
        b.u32[TKCMetadata::Binding::kIndex] = value(r);
    }
    p.moduleProgram.tableVectors[P::kBufferBindings] = buffers;
    if (r.byte() & 1) {
        TKCTableFields cc;
        cc.u32Vectors[TKCMetadata::ConstantCalculation::kHalfRegisters] = {value(r), value(r), value(r)};
        p.moduleProgramTables[P::kConstantCalculation] = {cc};
        p.link.moduleLink.u32Vectors[ML::kConstantCalculationOffsets] = {value(r)};
        p.link.moduleLink.u32[ML::kLoadValue6] = r.byte() & 1 ? 64 * (r.byte() % 3) : value(r);
        p.moduleProgram.flags[P::kConstantCalculationNotInlined] = r.byte() & 1;
    }
    p.moduleLinkTables[ML::kConstantSamplers] = std::vector<TKCTableFields>(r.byte() % 4);
    p.link.moduleLink.flags[ML::kLoadFlag16] = r.byte() & 1;
    p.withLinkMetadata = r.byte() % 16 != 0;
    return TarnCompilerCoreService::buildReplyImage(p, "f", {}, {});
}

void mutate(Reader& r, std::vector<uint8_t>& image)
{
    for (unsigned edits = r.byte() % 4; edits && !image.empty(); --edits) image[r.index(image.size())] = r.byte();
    if (r.byte() % 8 == 0) image.resize(image.size() - r.index(image.size() + 1));
}

void build(Tarn::Device& device, const TKCDeserializedReply& reply, ProgramVariantType type, bool custom, bool indirect)
{
    const ProgramBindingRemap remap = type == ProgramVariantType::Intersection
                                          ? Tarn::intersectionBindingRemap(reply, custom, nullptr)
                                          : ProgramBindingRemap(reply, type == ProgramVariantType::Compute ? 3 : 1, false,
                                                                custom, nullptr, false);
    const bool valid = ProgramVariantESLState::isReplyValid(reply, remap, type);
    ProgramVariantESLState state(type, device, reply, "f", remap, {0x100000, nullptr, 64}, nullptr, indirect);
    const Tarn::Heap<true>::Allocation& block = indirect ? state.executeIndirect.indirectConstantBlock : state.constantBlock;
    const auto* begin = static_cast<const uint8_t*>(block.cpuAddress);
    for (const uint64_t* word : state.constantSamplers.words) {
        const auto* at = reinterpret_cast<const uint8_t*>(word);
        if (!begin || at < begin || at + 8 > begin + block.length) std::abort();
    }
    if (!state.finish() && valid) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World* world = new World;  // lives for the process
    if (!world->device || size == 0) return 0;
    Tarn::Device& device = *world->device->_impl;
    Reader r{data + 1, size - 1};
    std::vector<uint8_t> image = data[0] % 8 == 0 ? std::vector<uint8_t>(data + 1, data + size) : standInImage(r);
    if (data[0] % 8 != 0) mutate(r, image);
    TKCDeserializedReply reply;
    if (!reply.deserialize(image.data(), image.size())) return 0;
    using T = ProgramVariantType;
    static constexpr T kTypes[] = {T::Vertex,           T::Object,         T::Mesh,          T::Compute,
                                   T::Fragment,         T::TileDispatchVertex, T::BackgroundObject, T::EndOfTile,
                                   T::Intersection,     T::BlitVertex,     T::BlitFragment,  T::BlitCompute,
                                   T::BlitFastClearVertex, T::ClearVisibilityVertex, T::PassthroughVertex,
                                   T::DummyFeedbackFragment};
    const uint8_t choice = r.byte();
    const uint8_t table = r.byte();
    const T type = kTypes[table % std::size(kTypes)];
    // Driver and blit tables always take the generic heap.
    const bool user = Tarn::StateLoadArgumentTable::forType(type).hasUserArguments;
    build(device, reply, type, choice & 8, user && (choice & 16));
    return 0;
}
