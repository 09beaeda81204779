// The execute-indirect program of a user-stage variant: the second state-load program, which an indirect
// command buffer runs to start the shader without an encoder. The hardware hands the program the
// command's argument areas as base addresses in fixed register pairs (the execute-indirect uniform ABI);
// the program loads every argument the shader reads from those areas, through pointers found in them,
// from absolute addresses or as immediates, and then starts the shader with its load-shader header.
//
// Built once, in the variant's constructor, from an execute-indirect remap of the reply and the stage's
// driver execute-indirect offsets. Encoder, placed program and ABI word count exist together or not at
// all: any build that cannot complete releases the encoder again.
#include "programs/state_load/execute_indirect_esl.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "compiler/tkc_metadata_table.h"
#include "device/tarn_device.h"
#include "device/support/tarns_util.h"
#include "isa/esl_builder.h"
#include "isa/tarna_usc_profile_control_gen1_template.h"
#include "memory/tarn_heap.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/state_load/program_variant_esl_state.h"
#include "programs/state_load/state_load_ranges.h"
#include "programs/variants/program_variant.h"
#include "programs/variants/stage_launch_words.h"

namespace Tarn {
namespace {

namespace P = TKCMetadata::Program;
namespace ML = TKCMetadata::ModuleLink;
namespace SL = TKCMetadata::StateLoadEntry;
using Kind = RemapEntryKind;
using E = RemapEntryLayout;
using StateLoadRanges::forEachRun;

// Binding-table field 1: the number of 32-bit words of the shader's execute-indirect ABI.
constexpr unsigned kAbiWordCount = 1;
constexpr uint32_t kMaxAbiWords = 0x100;
constexpr uint8_t kNoRegister = 0xFF;
constexpr uint32_t kFirstDriverBindPoint = 35;
// A plain slot: an entry below this has neither kind nor indirect bit.
constexpr uint32_t kPlainLimit = 0x100000;

// One contiguous range of constant registers filled from one source.
struct UniformData {
    enum LoadKind : uint32_t {
        FromABI = 0,          // source: byte offset in the ABI area of `abiRegister`
        Absolute = 1,         // source: GPU address
        ThroughPointer = 2,   // source: byte offset of the 64-bit pointer in the ABI area; pointerOffset inside it
        Immediate = 3,        // source: the 64-bit value
        ABIBase = 4,          // the base address of `abiRegister` itself
    };
    uint32_t loadKind = FromABI;
    uint64_t source = 0;
    uint64_t pointerOffset = 0;
    uint8_t abiRegister = kNoRegister;
    uint64_t destination = 0;
    uint32_t count = 0;

    bool operator<(const UniformData& other) const { return destination < other.destination; }
};
// The name inside the state's members, where the direct program's record of the same name is visible.
using ExecuteIndirectUniformData = UniformData;

bool indirect(uint32_t entry) { return recordField32<E>(entry, E::indirect) != 0; }
uint32_t kindOf(uint32_t entry) { return recordField32<E>(entry, E::kind); }
uint32_t slotOf(uint32_t entry) { return recordField32<E>(entry, E::slot); }

// The ABI register pair holding the base of a remap entry's area; nothing for an indirection the
// program does not handle.
std::optional<uint8_t> abiRegisterOfEntry(uint32_t entry, uint32_t abiBase)
{
    if (indirect(entry)) return std::nullopt;
    switch (static_cast<Kind>(kindOf(entry))) {
    case Kind::ExecuteIndirectBuffer:
    case Kind::Frequency3: return static_cast<uint8_t>(abiBase);
    case Kind::Frequency0: return 2;
    case Kind::Frequency1: return 8;
    case Kind::Frequency2: return 4;
    case Kind::ExecuteIndirectClass2: return 12;
    case Kind::ExecuteIndirectClass3: return 14;
    default: return std::nullopt;
    }
}

uint8_t abiRegisterOfFrequency(TarnBindPointUpdateFrequency frequency, uint32_t abiBase)
{
    switch (frequency) {
    case TarnBindPointUpdateFrequency0: return 2;
    case TarnBindPointUpdateFrequency1: return 8;
    case TarnBindPointUpdateFrequency2: return 4;
    case TarnBindPointUpdateFrequency3: return static_cast<uint8_t>(abiBase);
    default: return 0;
    }
}

// Slot and ABI register of a buffer bind point: API bind points are slots of the user buffers; driver
// bind points go through the argument table (or the compute execute-indirect table).
void bindPointSlot(uint32_t bindPoint, uint32_t programType, bool compute, uint32_t abiBase, uint32_t& slot,
                   uint8_t& abiRegister)
{
    if (bindPoint < kFirstDriverBindPoint) {
        slot = bindPoint;
        abiRegister = static_cast<uint8_t>(abiBase);
        return;
    }
    TarnBindPointUpdateFrequency frequency = TarnBindPointUpdateFrequency2;
    if (compute)
        ArgumentTable::remapComputeExecuteIndirectBindPoint(bindPoint, slot, frequency);
    else
        ArgumentTable::remapBindPoint(bindPoint, slot, frequency, programType);
    abiRegister = abiRegisterOfFrequency(frequency, abiBase);
}

// The remap program type of a state-load variant type: the type the stage's own remap uses.
uint32_t programTypeOf(ProgramVariantType type)
{
    switch (type) {
    case ProgramVariantType::Vertex: return static_cast<uint32_t>(ProgramType::Vertex);
    case ProgramVariantType::Fragment: return static_cast<uint32_t>(ProgramType::Fragment);
    case ProgramVariantType::Object: return static_cast<uint32_t>(ProgramType::Object);
    case ProgramVariantType::Mesh: return static_cast<uint32_t>(ProgramType::Mesh);
    case ProgramVariantType::Compute: return static_cast<uint32_t>(ProgramType::Compute);
    default: return static_cast<uint32_t>(ProgramType::Vertex);
    }
}

enum class Collect { Done, Unhandled, OutOfRange };

// What the records are made from.
struct RecordInputs {
    const TKCMetadataTable& bindingTable;
    const TKCMetadataTable& loadTable;
    const ProgramBindingRemap& remap;
    const ExecuteIndirectState& executeIndirect;
    ArgumentMask128& bufferDependencyMask;
    uint32_t programType;
    bool compute;
};

// The records of every state-load entry, in entry order. An entry range outside the remap list it
// reads stops the collection (nothing is read past a list).
Collect collectRecords(const RecordInputs& in, std::vector<UniformData>& records)
{
    const uint32_t abiBase = in.executeIndirect.abiBaseRegister;
    const std::vector<uint32_t>& driverArguments = in.remap.driverArgumentRemap;
    const std::vector<uint32_t>& buffers = in.remap.bufferRemap;
    const size_t entries = in.bindingTable.vectorLength(P::kStateLoadEntries, 4);
    for (size_t i = 0; i < entries; ++i) {
        const TKCMetadataTable e = in.bindingTable.tableAt(P::kStateLoadEntries, i);
        const auto kind = static_cast<uint8_t>(e.i8(SL::kKind));
        const uint32_t bindPoint = e.u32(SL::kBindPoint);
        const uint32_t n = e.u32(SL::kCount);
        const uint64_t d = e.u32(SL::kDestination);
        const uint64_t s = e.u32(SL::kStart);
        switch (kind) {
        case 0: {  // driver-argument words
            if (s + n > driverArguments.size()) return Collect::OutOfRange;
            Collect result = Collect::Done;
            forEachRun(driverArguments, s, n, [&](uint64_t j, uint64_t m, uint32_t first) {
                // An entry of kind 4 (no execute-indirect offset) loads nothing.
                if (result != Collect::Done || (!indirect(first) && kindOf(first) == static_cast<uint32_t>(Kind::ConstantSampler)))
                    return;
                const std::optional<uint8_t> reg = abiRegisterOfEntry(first, abiBase);
                if (!reg) {
                    result = Collect::Unhandled;
                    return;
                }
                records.push_back({UniformData::FromABI, 4 * uint64_t{slotOf(first)}, 0, *reg, d + j, static_cast<uint32_t>(m)});
            });
            if (result != Collect::Done) return result;
            break;
        }
        case 3: {  // buffer addresses, two registers per buffer at positions s, s + 2, ...
            if (n == 0) break;
            const uint64_t firstBuffer = s / 2;
            if (StateLoadRanges::lastBufferOf(s, n) >= buffers.size()) return Collect::OutOfRange;
            Collect result = Collect::Done;
            forEachRun(buffers, firstBuffer, (uint64_t{n} + 1) / 2, [&](uint64_t j, uint64_t m, uint32_t first) {
                if (result != Collect::Done) return;
                UniformData r;
                r.destination = d + 2 * j;
                r.count = static_cast<uint32_t>(2 * m);
                if (first == kNoRemapEntry) {
                    result = Collect::Unhandled;  // no binding supplies the buffer
                    return;
                }
                if (first < kPlainLimit) {
                    // The load-list buffer: its address as an immediate; the run's other buffers are passed over.
                    r.loadKind = UniformData::Immediate;
                    r.source = in.executeIndirect.loadListAddress;
                    r.count = 2;
                } else if (!indirect(first) && kindOf(first) == static_cast<uint32_t>(Kind::Frequency3)) {
                    r.loadKind = UniformData::ABIBase;
                    r.abiRegister = static_cast<uint8_t>(abiBase);
                } else if (!indirect(first)) {
                    const std::optional<uint8_t> reg = abiRegisterOfEntry(first, abiBase);
                    if (!reg) {
                        result = Collect::Unhandled;
                        return;
                    }
                    r.loadKind = UniformData::FromABI;
                    r.source = 8 * uint64_t{slotOf(first)};
                    r.abiRegister = *reg;
                } else {
                    // A field of an argument buffer: the layout index names the bind point of its pointer.
                    uint32_t slot = 0;
                    bindPointSlot(recordField32<IndirectRemapEntryLayout>(first, IndirectRemapEntryLayout::layoutIndex),
                                  in.programType, in.compute, abiBase, slot, r.abiRegister);
                    r.loadKind = UniformData::ThroughPointer;
                    r.source = 8 * uint64_t{slot};
                    r.pointerOffset = (8 * uint64_t{slotOf(first)}) & 0x7FFFF8;
                }
                records.push_back(r);
            });
            if (result != Collect::Done) return result;
            break;
        }
        case 5: {  // contents of a bound buffer
            in.bufferDependencyMask[bindPoint >= 64 ? 1 : 0] |= uint64_t{1} << (bindPoint % 64);
            UniformData r;
            uint32_t slot = 0;
            bindPointSlot(bindPoint, in.programType, in.compute, abiBase, slot, r.abiRegister);
            r.loadKind = UniformData::ThroughPointer;
            r.source = 8 * uint64_t{slot};
            r.pointerOffset = 4 * s;
            r.destination = d;
            r.count = n;
            records.push_back(r);
            break;
        }
        case 6:  // constant data
        case 7:  // the constant-sampler area
        {
            const uint64_t base = kind == 6 ? in.executeIndirect.constantDataAddress
                                            : in.executeIndirect.constantSamplerAreaAddress;
            records.push_back({UniformData::Absolute, base + 4 * s, 0, kNoRegister, d, n});
            break;
        }
        case 9: {  // the constant block's address
            const uint64_t value = StateLoadRanges::constantBlockAddressValue(in.executeIndirect.constantDataAddress, in.loadTable);
            records.push_back({UniformData::Immediate, value, 0, kNoRegister, d, n});
            break;
        }
        default: break;  // kinds 1, 2, 4, 8 and the others load nothing here
        }
    }
    return Collect::Done;
}

// Walks the sorted records into builder calls, chunk by chunk (at most four registers each), with the
// half masks of the constant-calculation register list `halves`. False when the builder failed.
bool emitRecords(ESLStateLoadEncoderGen2::EslBuilder& b, const std::vector<UniformData>& records,
                 const std::vector<uint32_t>& halves)
{
    StateLoadRanges::HalfCursor cursor{halves};
    for (const UniformData& record : records) {
        uint64_t r = record.destination;
        uint64_t v = record.loadKind == UniformData::ThroughPointer ? record.pointerOffset : record.source;
        for (uint32_t remaining = record.count; remaining > 0;) {
            const uint32_t w = std::min<uint32_t>(remaining, 4);
            const uint32_t mask = cursor.maskOf(r, w);
            const uint32_t halfOffset = cursor.halfOffset;
            const auto dst = static_cast<uint32_t>(r);
            bool ok = false;
            switch (record.loadKind) {
            case UniformData::FromABI:
                ok = b.loadFromABIBuffer(dst, w, static_cast<uint32_t>(v), record.abiRegister, mask, halfOffset);
                break;
            case UniformData::Absolute: ok = b.loadAbsolute(dst, w, v, mask, halfOffset); break;
            case UniformData::ThroughPointer:
                ok = b.loadFromIndirectBuffer(dst, w, static_cast<uint32_t>(record.source), static_cast<uint32_t>(v),
                                              record.abiRegister, mask, halfOffset);
                break;
            case UniformData::Immediate: ok = b.loadImmediate(dst, w, v); break;
            default: ok = b.loadABIBufferBase(dst, record.abiRegister); break;
            }
            if (!ok) return false;
            cursor.halfOffset += 2 * static_cast<uint32_t>(std::popcount(mask));
            r += w;
            v += 4 * uint64_t{w};
            remaining -= w;
        }
    }
    while (!b.inflight().empty())
        if (!b.finishRound(true)) return false;
    return b.appendLdshdrAndProfile();
}

}  // namespace

void setLoadShaderStageMemory(ESLStateLoadEncoderGen2& encoder, uint32_t stageMemoryBytes)
{
    using L = LocalMemoryWordLayout;
    TarnQuillInstruction_SPECLM_0& speclm = encoder.loadShader.speclm;
    SysRecord<L> word;
    // Bit 0: memory used; the other enable bits and the image-block word are kept. The size field holds
    // the bytes in 64-byte units (10 bits) from its bit 6 on; bits 0-5 of the field are cleared.
    word.set(L::localMemoryEnable, (speclm.localMemoryEnable & ~1u) | (stageMemoryBytes != 0 ? 1u : 0u));
    word.set(L::localMemorySize, (((uint64_t{stageMemoryBytes} + 63) / 64) & 0x3FF) * 64);
    word.set(L::imageBlockEnable, speclm.imageBlockEnable);
    speclm.setLocalMemoryWord(recordWord64(word));
}

std::array<uint32_t, 4> executeIndirectLaunchWords(const ProgramVariantESLState& state, bool stageFlag)
{
    const ESLStateLoadEncoderGen2* e = state.executeIndirect.encoder.get();
    if (!e || !state.executeIndirect.programAllocation) return {};
    return loadShaderLaunchWords(launchCountsOf(*e), stageFlag);
}

bool publishExecuteIndirectProgram(ProgramVariantESLState& state)
{
    ExecuteIndirectState& ei = state.executeIndirect;
    ESLStateLoadEncoderGen2* e = ei.encoder.get();
    if (!e || !ei.programAllocation || !ei.programAllocation.cpuAddress || !e->finished()) return false;
    if (!e->encodeLoadShaderInPlace()) return false;
    const std::span<const uint8_t> program = e->program();
    if (program.size() > ei.programAllocation.length) return false;
    std::memcpy(ei.programAllocation.cpuAddress, program.data(), program.size());
    ei.loadShader = e->loadShader;
    return true;
}

template <bool Flag>
bool ProgramVariantESLState::setupExecuteIndirectESL(const TKCDeserializedReply& reply,
                                                     IndirectArgumentLayouts argumentLayouts,
                                                     const USCProfileControlGen1* profile,
                                                     std::span<const DriverEIOffset> driverEIOffsets, bool,
                                                     HAL300::HeapSet& heaps, LoadShaderEmitType headerForm)
{
    // Every caller runs this only for pipelines that support indirect command buffers; neither the
    // template flag nor the flag argument changes what is built.
    ExecuteIndirectState& ei = executeIndirect;
    const ProgramVariantType type = encoder.variantType();
    const bool compute = type == ProgramVariantType::Compute;
    if (type == ProgramVariantType::NoLoadShaderHeader ||
        !ProgramBindingRemap::isShaderExecuteIndirectCompatible(reply, compute))
        return false;

    ei.encoder = std::make_unique<ESLStateLoadEncoderGen2>(type);
    ESLStateLoadEncoderGen2& e = *ei.encoder;
    e.ldshdrForm = headerForm;
    // Anything that keeps the program from being placed releases the encoder again.
    auto abandon = [&] {
        ei.encoder.reset();
        ei.abiWordCount = 0;
        return false;
    };

    const uint32_t programType = programTypeOf(type);
    const TKCMetadataTable bindingTable = driverProgramTable(reply);
    const TKCMetadataTable loadTable =
        TKCMetadataTable::root(reply.section(TKCDeserializedReply::kSlotLoaderMetadata).bytes()).table(TKCMetadata::LinkRoot::kModuleLink);
    {
        // The variants of user functions are never driver programs, so the execute-indirect remap is
        // made without the driver-program flag. A remap whose offsets do not cover the driver-argument
        // table or the special bindings cannot be built.
        const ProgramBindingRemap remap(reply, programType, false, false, argumentLayouts, false,
                                        ProgramBindingRemap::RemapStyle::ExecuteIndirect, driverEIOffsets);
        if (!remap.isValid()) return abandon();

        std::vector<ExecuteIndirectUniformData> records;
        // The collection adds the bind points of the buffers whose contents it loads.
        ArgumentMasks masks = argumentMasks();
        const Collect collected = collectRecords({bindingTable, loadTable, remap, ei, masks.bufferDependencyMask, programType, compute}, records);
        setArgumentMasks(masks);
        switch (collected) {
        case Collect::Done: break;
        case Collect::Unhandled:
            tarnsWarn("second-level indirections not handled in EI uniform ABI\n");
            return abandon();
        case Collect::OutOfRange: return abandon();
        }
        if (!records.empty()) std::sort(records.begin(), records.end());

        // The profile-control code of the state's own device (which outlives the state).
        ESLStateLoadEncoderGen2::EslBuilder builder(&e, profile, device ? device->_profileControlLoader.get() : nullptr);
        if (!emitRecords(builder, records, StateLoadRanges::constantCalculationHalves(bindingTable))) return abandon();
    }

    // The header starts the same shader as the main program's: its load-shader fields and counts are the
    // main program's, written from the state's figures.
    writeLoadShaderRecord(reply);
    e.loadShader.ldshdr = encoder.loadShader.ldshdr;
    e.loadShader.registerAllocation = encoder.loadShader.registerAllocation;
    std::copy(std::begin(encoder.registerCounts), std::end(encoder.registerCounts), std::begin(e.registerCounts));
    if (bindingTable.vectorLength(P::kConstantCalculation, 4) > 0) {
        const ReplySection& text = reply.section(TKCDeserializedReply::kSlotCode);
        e.setConstantCalculationProgramInfo(loadTable.u32At(ML::kConstantCalculationOffsets, 0), loadTable.u32(ML::kLoadValue6),
                                            0, code.gpuAddress, text.bytes().data(), text.bytes().size(),
                                            bindingTable.flag(P::kConstantCalculationNotInlined));
    }

    const uint32_t abiWords = bindingTable.u32(kAbiWordCount);
    if (abiWords > kMaxAbiWords) return abandon();

    setLoadShaderStageMemory(e, stageMemoryBytes);
    if (!e.finish()) return abandon();
    const std::span<const uint8_t> program = e.program();
    ei.programAllocation = heaps.icbCode().allocateImpl(program.size());
    if (!ei.programAllocation.cpuAddress) {
        if (ei.programAllocation) heaps.icbCode().deallocateImpl(ei.programAllocation);
        ei.programAllocation = {};
        return abandon();
    }
    heapBytes += static_cast<uint32_t>(ei.programAllocation.length);
    ei.programAddress = ei.programAllocation.gpuAddress + kIndirectHeapAddressOffset;
    std::memcpy(ei.programAllocation.cpuAddress, program.data(), program.size());
    ei.abiWordCount = abiWords;
    return true;
}

template bool ProgramVariantESLState::setupExecuteIndirectESL<false>(const TKCDeserializedReply&, IndirectArgumentLayouts,
                                                                     const USCProfileControlGen1*,
                                                                     std::span<const DriverEIOffset>, bool,
                                                                     HAL300::HeapSet&, LoadShaderEmitType);

}  // namespace Tarn
