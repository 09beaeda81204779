/*
 * Turns a compiler reply into a shader program placed in device memory. The main constructor reads
 * figures from the reply's metadata, copies the code and its sections into heap blocks, and only
 * then hands the resulting code address to the visible functions and the event registry.
 * State-load states are later built either from a reply passed in again or from the variant's own
 * members. A clone takes two steps: a field copy that still names the source's blocks, then
 * placeCloneSections, which gives it code and section blocks of its own. Teardown returns blocks
 * and drops the registry record.
 */
#include "programs/variants/program_variant.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "compiler/tkc_deserialized_reply.h"
#include "compiler/tkc_metadata_table.h"
#include "device/tarn_device.h"
#include "device/tarn_sampler.h"
#include "linker/tarn_function_signpost.h"
#include "linker/tarn_link_info.h"
#include "platform/compiler_service/metadata_schema.h"
#include "platform/system/time.h"
#include "programs/state_load/program_variant_esl_state.h"
#include "programs/variants/program_bindings_list.h"

namespace Tarn {
namespace {

namespace P = TKCMetadata::Program;
namespace ML = TKCMetadata::ModuleLink;

// Feature codes of binding-table field 29 that mark a listed kind (bit v set for code v <= 53).
constexpr uint64_t kListedKindMask = 0x3f000000000777ull;
// Largest value of 20 bits. setIndexBit ignores anything above it, and special binding values are
// cut down to it before they reach that function.
constexpr uint32_t kMaxListedIndex = 0xfffff;

TKCMetadataTable loadTable(const TKCDeserializedReply& reply)
{
    return TKCMetadataTable::root(reply.section(TKCDeserializedReply::kSlotLoaderMetadata).bytes()).table(TKCMetadata::LinkRoot::kModuleLink);
}

TKCMetadataTable sectionRoot(const TKCDeserializedReply& reply, TKCDeserializedReply::Slot slot)
{
    return TKCMetadataTable::root(reply.section(slot).bytes());
}

// Reinterprets the stored word instead of converting its number: 0x3F800000 reads as 1.0, where a
// numeric conversion would give 1065353216.
float floatField(const TKCMetadataTable& t, unsigned field) { return std::bit_cast<float>(t.u32(field)); }

}  // namespace

// Decodes one constant-sampler element of the load table. The anisotropy, the two LOD clamps and
// the LOD bias are stored as float bit patterns and go through floatField; the other values are
// plain words or a flag.
SamplerDescriptor constantSamplerDescriptor(const TKCMetadataTable& t)
{
    namespace CS = TKCMetadata::ConstantSampler;
    ConstantSamplerValues v;
    v.sAddressMode = t.u32(CS::kSAddressMode);
    v.tAddressMode = t.u32(CS::kTAddressMode);
    v.rAddressMode = t.u32(CS::kRAddressMode);
    v.magFilter = t.u32(CS::kMagFilter);
    v.minFilter = t.u32(CS::kMinFilter);
    v.mipFilter = t.u32(CS::kMipFilter);
    v.normalizedCoordinates = t.flag(CS::kNormalizedCoordinates);
    v.compareFunction = t.u32(CS::kCompareFunction);
    v.maxAnisotropy = floatField(t, CS::kMaxAnisotropy);
    v.lodMinClamp = floatField(t, CS::kLodMinClamp);
    v.lodMaxClamp = floatField(t, CS::kLodMaxClamp);
    v.lodBias = floatField(t, CS::kLodBias);
    v.borderColor = t.u32(CS::kBorderColor);
    v.reductionMode = t.u32(CS::kReductionMode);
    return SamplerDescriptor(v);
}

// Scales by numer / denom to nanoseconds, then divides by a million. With 125 / 3, 24000000 ticks
// give 1000000000 ns and so 1000 ms. The integer division drops fractions of a nanosecond: one
// tick gives 41 ns. A zero denominator counts as 1.
float hostTicksToMilliseconds(uint64_t ticks, uint32_t numer, uint32_t denom)
{
    if (denom == 0) denom = 1;
    // 128-bit product: tick counts of long compiles times a large numerator overflow 64 bits.
    const unsigned __int128 ns = static_cast<unsigned __int128>(ticks) * numer / denom;
    return static_cast<float>(static_cast<double>(ns)) / 1000000.0f;
}

float hostTicksToMilliseconds(uint64_t ticks)
{
    // The timebase is queried once, on the first call; initialisation of a function-local static
    // is thread-safe. A failed query or a zero denominator falls back to 1 / 1, which treats ticks
    // as nanoseconds.
    static const SysTimebase base = [] {
        SysTimebase b{1, 1};
        if (SysTimebaseInfo(&b) != 0 || b.denom == 0) b = {1, 1};
        return b;
    }();
    return hostTicksToMilliseconds(ticks, base.numer, base.denom);
}

// Marks a value in a two-word mask, low word first: 5 sets bit 5 of word 0 and 70 sets bit 6 of
// word 1. Values above 0xfffff leave the mask unchanged.
void ProgramVariant::setIndexBit(VariantMask128& mask, uint32_t v)
{
    if (v > kMaxListedIndex) return;
    mask[v >= 64 ? 1 : 0] |= uint64_t{1} << (v & 63);
}

TKCMetadataTable driverProgramTable(const TKCDeserializedReply& reply)
{
    return TKCMetadataTable::root(reply.getBackendMetadataBuffer()).table(TKCMetadata::Root::kProgram);
}

// Reads the program table unconditionally, then one of two stage forms. The stage table wins when
// it is present and the mesh table is tried only without it; with neither, the output words, mask
// width and flags keep their defaults.
VsStateConfigGen3::VsStateConfigGen3(const TKCDeserializedReply& reply)
{
    namespace V = TKCMetadata::Stage;
    namespace M = TKCMetadata::Mesh;
    const TKCMetadataTable binding = driverProgramTable(reply);
    bindingWord1 = binding.u32(P::kBindingWord1);
    // The loader's extra spill bytes are added here because the table holds only the compiler's
    // own figure.
    spillBytes = binding.u32(P::kSpillBytes) + DynamicLoader::getAdditionalSpillBufferBytes();
    bindingFlagsAny = std::any_of(std::begin(P::kVertexBindingFlags), std::end(P::kVertexBindingFlags),
                                  [&](unsigned f) { return binding.flag(f); });

    const TKCMetadataTable link = TKCMetadataTable::root(reply.section(TKCDeserializedReply::kSlotLoaderMetadata).bytes());
    const TKCMetadataTable vertex = link.table(TKCMetadata::LinkRoot::kStage);
    const TKCMetadataTable mesh = link.table(TKCMetadata::LinkRoot::kMeshForm);
    if (vertex.present()) {
        vertexWordA = vertex.u32(V::kOutputWordsA);
        maskWidth = vertex.u32(V::kMaskWidth);
        vertexWordB = vertex.u32(V::kOutputWordsB);
        // Bit 7 comes from the stage table and bits 0 to 5 from the limits table below. Flag 7
        // together with limit fields 0 and 3 gives 0x80 + 0x01 + 0x08 = 0x89.
        flags = vertex.flag(V::kFlag7) ? 0x80u : 0u;
        const std::span<const uint8_t> arch = reply.section(TKCDeserializedReply::kSlotArchLoaderMetadata).bytes();
        // The architecture section is optional; without it only bit 7 can be set.
        if (!arch.empty()) {
            const TKCMetadataTable limits = TKCMetadataTable::root(arch).table(TKCMetadata::ArchRoot::kLimits);
            for (unsigned f = 0; f < 6; ++f) flags |= limits.flag(f) ? 1u << f : 0u;
        }
    } else if (mesh.present()) {
        vertexWordA = mesh.u32(M::kOutputWordsA);
        maskWidth = mesh.u32(M::kMaskWidth);
        vertexWordB = mesh.u32(M::kOutputWordsB);
        meshWord8 = mesh.u32(M::kWord8);
        meshWord9 = mesh.u32(M::kWord9);
        meshWord6 = mesh.u32(M::kWord6);
        meshWord7 = mesh.u32(M::kWord7);
        meshWord28 = mesh.u32(M::kWord28);
        // The table counts 32-bit words, so 16 words become 64 bytes.
        bindingSizeBytes = 4 * TKCMetadataTable::root(reply.getBackendMetadataBuffer())
                                   .table(TKCMetadata::Root::kStage)
                                   .u32(TKCMetadata::BackendStage::kThreadgroupMemoryWords);
        // The bit number is the position in kFlagFields, not the field number stored there. A
        // negative entry means that no field feeds the bit, which then stays 0; testing the sign
        // first keeps it from being cast to a huge unsigned field number.
        for (unsigned bit = 0; bit < std::size(M::kFlagFields); ++bit)
            if (M::kFlagFields[bit] >= 0 && mesh.flag(static_cast<unsigned>(M::kFlagFields[bit]))) flags |= 1u << bit;
    }
}

// Returns the block held so far before asking for a new one, so an object can be reused without
// losing track of its old allocation.
void HeapBlock::allocate(Heap<true>& heap, uint64_t length)
{
    reset();
    allocation = heap.allocateImpl(length);
}

// The allocation carries the heap it came from, so the caller need not know it. Clearing the
// handle afterwards makes a second reset do nothing, which both the destructor and the undo loop
// of placeCloneSections use.
void HeapBlock::reset()
{
    if (allocation) allocation.heap->deallocateImpl(allocation);
    allocation = {};
}

// Makes a variant without a device; the destructor tests for that before it touches the registry.
ProgramVariant::ProgramVariant() : device(nullptr) {}

// The order of steps matters. The figures need only the reply and the device; placeSections must
// have set code_address before the visible functions and the compiled event use it. The unique id
// comes from a counter of the device that is advanced in one atomic step, so variants built on
// several threads get different ids.
ProgramVariant::ProgramVariant(Device& d, const TKCDeserializedReply& reply, const std::string& name_,
                               const ProgramBindingRemap& remap, bool useIndirectCodeHeap)
    : device(&d), name(name_), uniqueId(d._nextUniqueId.fetch_add(1)), label(name_)
{
    custom_border_color_samplers = remap.customBorderColorSamplers;
    readCoreFigures(reply, remap);
    placeSections(reply, useIndirectCodeHeap);

    const TKCMetadataTable table = driverProgramTable(reply);
    registerCounts[0] = table.u32(P::kTemporaryRegisters);
    registerCounts[1] = table.u32(P::kInterfaceRegisters);
    flags = static_cast<uint8_t>(table.u32(P::kVariantFlags));
    maxTotalThreadsPerThreadgroup = table.u32(P::kMaxTotalThreads);
    // The bare compiler figure, without the loader's allowance; spill_buffer_bytes is the one that
    // includes it. It has to be read before the stage properties, which take it as an argument.
    spillBytes = table.u32(P::kSpillBytes);
    largeStack = table.flag(P::kLargeStack);
    telemetryFlag = table.flag(P::kTelemetryFlag);
    rayTracingResources[0] = table.u64(P::kRayTracingResourceFirst);
    rayTracingResources[1] = table.u64(P::kRayTracingResourceFirst + 1);
    telemetryBindingMask[0] = table.u64(P::kTelemetryBindingMaskLow);
    telemetryBindingMask[1] = table.u64(P::kTelemetryBindingMaskHigh);
    properties = readStageVariantProperties(table, spillBytes);
    // Starts from this program's own figures. finishESLState writes them out again only when their
    // `raised` mark is set.
    loadShaderFigures = {registerCounts[0], spillBytes, properties.baseIprBytes};
    visibleFunctions.populate(reply, code_address);
    announceCompiledFunction(reply);

    // Driver-table variants gather through their own tables: no remap copy, no bindings list.
    if (!remap.isDriverProgram) {
        // Both objects are copies, so the variant can finish after the reply and the caller's
        // remap are gone. releaseFinalizeInputs frees them.
        bindings_and_dma_list = std::make_unique<ProgramBindingsAndDMAList>(reply);
        binding_remap = std::make_unique<ProgramBindingRemap>(remap);
    }
    readBindingsRangesAndSamplers(reply);
    is_clone = false;
}

// Fills members from the program table, the load table and the statistics sections without placing
// anything in a heap. The remap argument is not read. Some later lines use members set by earlier
// ones, so statements cannot be moved freely.
void ProgramVariant::readCoreFigures(const TKCDeserializedReply& reply, const ProgramBindingRemap&)
{
    const TKCMetadataTable binding = driverProgramTable(reply);
    const TKCMetadataTable load = loadTable(reply);
    load_flag_16 = load.flag(ML::kLoadFlag16);

    if (binding.flag(P::kHasLayoutKey)) {
        layout_alignment = static_cast<uint32_t>(load.u64(ML::kLayoutAlignment));
        const uint32_t align = layout_alignment;
        // Rounds up to the alignment, which must be a power of two: 100 with alignment 16 gives
        // (100 + 15) & ~15 = 112. An alignment of 0 makes the mask 0 and so the size 0.
        const uint32_t size = (load.u32(ML::kLayoutSize) + align - 1) & (0u - align);
        // Packs the key from the top down: 16 bits of the high field, 16 of the rounded size, 8
        // kept from the previous key, 8 of the middle field, 16 of the low field. High 1, size
        // 0x70, middle 2 and low 3 with a zero kept byte give 0x0001007000020003.
        const uint64_t key = uint64_t{load.u32(ML::kLayoutHigh)} << 48 | uint64_t{size & 0xffff} << 32 |
                             (layout_key & 0xff000000u) | uint64_t{load.u32(ML::kLayoutMiddle) & 0xff} << 16 |
                             (load.u32(ML::kLayoutLow) & 0xffff);
        // Cached words belong to one key. A new key resets them, the first six to zero and the
        // rest to all ones; an equal key leaves the cache as it is.
        if (key != layout_key) {
            layout_key = key;
            std::fill(layout_cache.begin(), layout_cache.begin() + 6, 0);
            std::fill(layout_cache.begin() + 6, layout_cache.end(), ~0ull);
        }
        layout_extra = load.u32(ML::kLayoutExtra);
    }

    // The function's identity (function id, name, type, emit flag, request hash) is read with its event.
    // Load-table field 0 marks a compiled image that may be kept.
    if (load.has(ML::kImage) && device->_shaderDebugInfoCaching && reply.image) {
        // Copies the whole image, since the reply need not outlive this constructor. The offset of
        // the text inside it is kept as well, so that copyRelocatedTextIntoRetainedReply can later
        // overwrite just that part.
        retained_reply.assign(reinterpret_cast<const char*>(reply.image), reply.imageLength);
        const ReplySection& text = reply.section(TKCDeserializedReply::kSlotCode);
        retained_text_offset = text.data ? static_cast<uint64_t>(text.data - reply.image) : 0;
    }

    namespace TR = TKCMetadata::TelemetryRoot;
    const TKCMetadataTable telemetry = sectionRoot(reply, TKCDeserializedReply::kSlotStatsTelemetry);
    // Names and values are parallel lists, so the shorter one decides: five names with four values
    // give four pairs, and no name is stored without its value.
    const size_t telemetryCount =
        std::min(telemetry.vectorLength(TR::kNames, 4), telemetry.vectorLength(TR::kValues, 4));
    statistics.telemetryNames.reserve(telemetryCount);
    statistics.telemetryValues.reserve(telemetryCount);
    for (size_t i = 0; i < telemetryCount; ++i) {
        statistics.telemetryNames.emplace_back(telemetry.stringAt(TR::kNames, i));
        statistics.telemetryValues.push_back(telemetry.u32At(TR::kValues, i));
    }

    const TKCMetadataTable stats = sectionRoot(reply, TKCDeserializedReply::kSlotStatsMetadata);
    statistics.compilationTimeMs = hostTicksToMilliseconds(stats.u64(TKCMetadata::StatsRoot::kTicks));

    // These come from the program table and serve as a fallback: when the counters section is
    // present, its instruction and branch counts replace the ones set here.
    statistics.temporaryRegisterCount = binding.u32(P::kTemporaryRegisters);
    statistics.instructionCount = binding.u32(P::kInstructionCount);
    statistics.branchCount = binding.u32(P::kBranchCount);
    statistics.threadInvariantSpillsCount = binding.u32(P::kThreadInvariantSpills);
    const TKCMetadataTable counters = sectionRoot(reply, TKCDeserializedReply::kSlotStatsCounters);
    if (counters.present()) {
        namespace C = TKCMetadata::Counters;
        statistics.threadgroupMemory = counters.u32(C::kThreadgroupMemory);
        statistics.spillsCount = counters.u32(C::kSpills);
        statistics.uniformRegisterCount = counters.u32(C::kUniformRegisters);
        statistics.instructionCount = counters.u32(C::kInstructions);
        statistics.branchCount = counters.u32(C::kBranches);
        statistics.aluCount = counters.u32(C::kAlu);
        statistics.threadgroupAtomicCount = counters.u32(C::kThreadgroupAtomics);
        statistics.deviceAtomicCount = counters.u32(C::kDeviceAtomics);
        statistics.threadgroupLoadCount = counters.u32(C::kThreadgroupLoads);
        statistics.deviceLoadCount = counters.u32(C::kDeviceLoads);
        statistics.threadgroupStoreCount = counters.u32(C::kThreadgroupStores);
        statistics.deviceStoreCount = counters.u32(C::kDeviceStores);
        statistics.textureReadCount = counters.u32(C::kTextureReads);
        statistics.textureWriteCount = counters.u32(C::kTextureWrites);
        statistics.waitCount = counters.u32(C::kWaits);
        statistics.fp16InstructionCount = counters.u32(C::kFp16Instructions);
        statistics.fp32InstructionCount = counters.u32(C::kFp32Instructions);
        statistics.int16InstructionCount = counters.u32(C::kInt16Instructions);
        statistics.int32InstructionCount = counters.u32(C::kInt32Instructions);
    }
    // The remarks bytes and one zero byte: an absent section leaves that byte alone.
    const std::span<const uint8_t> remarks = reply.section(TKCDeserializedReply::kSlotRemarksMetadata).bytes();
    if (!remarks.empty()) statistics.remarks.assign(reinterpret_cast<const char*>(remarks.data()), remarks.size());
    statistics.remarks.push_back('\0');

    // A non-empty list is what marks the phase as present; the register count is taken from its
    // first element only.
    if (binding.vectorLength(P::kConstantCalculation, 4) != 0) {
        has_constant_calculation = true;
        statistics.constantCalculationPhasePresent = true;
        statistics.constantCalculationTemporaryRegisterCount =
            binding.tableAt(P::kConstantCalculation, 0).u32(TKCMetadata::ConstantCalculation::kTemporaryRegisters);
    }
    const size_t listed = binding.vectorLength(P::kListedIndices, 4);
    for (size_t i = 0; i < listed; ++i) setIndexBit(listed_index_mask, binding.u32At(P::kListedIndices, i));
    binding_value_41 = binding.u32(P::kBindingValue41);

    const uint32_t allowance = DynamicLoader::getAdditionalSpillBufferBytes();
    const uint32_t spill = binding.u32(P::kSpillBytes);
    // Both fields start with the compiler's spill bytes plus the loader's allowance, so 64 and 32
    // give 96 in each.
    compiled_spill_buffer_bytes = spill_buffer_bytes = spill + allowance;
    binding_value_42 = binding.u32(P::kBindingValue42);
    binding_value_38 = binding_value_38b = binding.u32(P::kInterfaceRegisters);
    binding_value_37 = binding.u32(P::kBindingValue37);
    binding_value_35 = binding.u32(P::kBindingValue35);
    temporary_register_count = binding.u32(P::kTemporaryRegisters);
    binding_value_31 = binding.u32(P::kThreadInvariantSpills);
    reserved_word = 0;
    remap_word = 0;  // the remap's word, which it always leaves 0

    binding_flag_17 = binding.flag(P::kHasTextureStores);
    // Accumulates with OR, so a single side-effect field that is set is enough, and a value
    // already true stays true.
    for (unsigned f : P::kSideEffectFields) binding_flags_any = binding_flags_any || binding.flag(f);
    binding_flag_25 = binding.flag(P::kBindingFlag25);
    load_flag_23 = load.flag(ML::kLoadFlag23);
    const size_t kinds = binding.vectorLength(P::kFeatureCodes, 4);
    // Stops at the first listed code. The test against 53 comes before the shift because shifting
    // a 64-bit value by 64 or more is undefined. By the mask, codes 5 and 48 count as listed while
    // 3 and 47 do not.
    for (size_t i = 0; i < kinds && !has_listed_kind; ++i) {
        const uint32_t v = binding.u32At(P::kFeatureCodes, i);
        has_listed_kind = v <= 53 && ((kListedKindMask >> v) & 1);
    }
    extended_stack_limit = load.flag(ML::kExtendedStackLimit);
    binding_flag_44 = binding.flag(P::kBindingFlag44);
    // The first mask word is joined from two 32-bit fields, the second is read whole. A low field
    // of 1 and a middle field of 1 set bits 0 and 32.
    load_mask[0] = uint64_t{load.u32(ML::kLoadMaskLow)} | uint64_t{load.u32(ML::kLoadMaskMiddle)} << 32;
    load_mask[1] = load.u64(ML::kLoadMaskHigh);

    // Presence of the field sets the flag, even when its list is empty, so an empty map and an
    // absent one can be told apart. When a key occurs twice, the later pair replaces the earlier.
    if (load.has(ML::kKeyValues)) {
        has_key_value_map = true;
        const size_t pairs = load.vectorLength(ML::kKeyValues, 4);
        for (size_t i = 0; i < pairs; ++i) {
            const TKCMetadataTable kv = load.tableAt(ML::kKeyValues, i);
            key_value_map[kv.u32(TKCMetadata::KeyValue::kKey)] = kv.u32(TKCMetadata::KeyValue::kValue);
        }
    }

    // Must follow the lines that set binding_flags_any and binding_value_31, since it reads both.
    // The sums are widened to 64 bits so that large 32-bit figures cannot wrap to zero and look
    // like no spill at all.
    needs_stack_or_buffers = uint64_t{spill} + allowance != 0 || binding.vectorLength(P::kBufferBindings, 4) != 0 ||
                             binding_flags_any || uint64_t{spill} + binding_value_31 + allowance != 0 ||
                             binding.flag(P::kBindingFlag45);
    load_value_6 = load.u32(ML::kLoadValue6);
}

// Gives the text a block in one of the two code heaps and each other section that is not empty a
// block in the generic heap, then derives addresses, views, sizes and the resource list from those
// blocks. Absent sections leave their block and view at the defaults.
void ProgramVariant::placeSections(const TKCDeserializedReply& reply, bool useIndirectCodeHeap)
{
    Device& d = *device;
    // Records the same allocation three ways: the block owns it, the placement is a plain copy of
    // the handle, and the resource is the chunk holding it, used later for residency lists in the
    // state-load states.
    auto place = [](HeapBlock& block, Heap<true>& heap, uint64_t length, Heap<true>::Allocation& placement,
                    const GantryKilnResource*& resource) {
        block.allocate(heap, length);
        placement = block.allocation;
        resource = block.allocation.chunk;
    };
    // The emptiness test avoids passing a null pointer to memcpy, which is undefined even for zero
    // bytes.
    auto copyBytes = [](HeapBlock& block, std::span<const uint8_t> bytes) {
        if (!bytes.empty()) std::memcpy(block.allocation.cpuAddress, bytes.data(), bytes.size());
    };

    // The text is placed even when empty (a block of the heap's minimum size).
    const ReplySection& text = reply.section(TKCDeserializedReply::kSlotCode);
    // Length of the text itself. The block's length, used for text_view and for the event, can be
    // larger, so the two must not be swapped.
    codeSize = text.size;
    code_heap = useIndirectCodeHeap ? &d._heaps->icbCode() : &d._heaps->code();
    place(code, *code_heap, text.bytes().size(), text_placement, text_resource);
    copyBytes(code, text.bytes());
    // In the indirect heap the address that programs use lies a fixed offset above the block's GPU
    // address. The CPU address gets no offset, which is why the two are never derived from each
    // other.
    code_address = code.allocation.gpuAddress + (useIndirectCodeHeap ? kIndirectCodeAddressOffset : 0);
    text_view = {code_address, code.allocation.cpuAddress, code.allocation.length};
    // Starts with the block length of the text; the sections below add their own byte sizes.
    // heapBytes, by contrast, sums block lengths throughout, so the two totals may differ.
    total_bytes = static_cast<uint32_t>(code.allocation.length);

    Heap<true>& generic = d._heaps->generic();
    const std::span<const uint8_t> constants = reply.section(TKCDeserializedReply::kSlotCodeConst).bytes();
    if (!constants.empty()) {
        place(const_allocation, generic, constants.size(), const_placement, const_resource);
        copyBytes(const_allocation, constants);
        total_bytes += static_cast<uint32_t>(constants.size());
    }
    const std::span<const uint8_t> strings = reply.section(TKCDeserializedReply::kSlotCodeCString).bytes();
    if (!strings.empty()) {
        place(cstring_allocation, generic, strings.size(), cstring_placement, cstring_resource);
        copyBytes(cstring_allocation, strings);
        cstring_view = {cstring_allocation.allocation.gpuAddress, cstring_allocation.allocation.cpuAddress,
                        cstring_allocation.allocation.length};
        total_bytes += static_cast<uint32_t>(strings.size());
    }
    // Common data is zero-fill: placed, not copied (the heap's blocks are not cleared, so it is zeroed).
    const uint64_t common = reply.section(TKCDeserializedReply::kSlotDataCommon).size;
    if (common != 0) {
        place(common_allocation, generic, common, common_placement, common_resource);
        std::memset(common_allocation.allocation.cpuAddress, 0, common);
        common_view = {common_allocation.allocation.gpuAddress, common_allocation.allocation.cpuAddress,
                       common_allocation.allocation.length};
        total_bytes += static_cast<uint32_t>(common);
    }

    // The data section, for the state-load state and the loader (see the header).
    const std::span<const uint8_t> dataBytes = reply.section(TKCDeserializedReply::kSlotData).bytes();
    if (!dataBytes.empty()) {
        data.allocate(generic, dataBytes.size());
        std::memcpy(data.allocation.cpuAddress, dataBytes.data(), dataBytes.size());
    }

    heapBytes = code.allocation.length + data.allocation.length + const_allocation.allocation.length +
                cstring_allocation.allocation.length + common_allocation.allocation.length;
    // Code and data have fixed places, and the data place is null when there is no data section.
    // The loop below appends the remaining chunks from slot 3 on, each once: constants and strings
    // that share a chunk take one slot.
    heapResources[0] = code.allocation.chunk;
    heapResources[1] = data.allocation.chunk;
    // Further sections in a chunk already listed add no resource.
    size_t next = 3;
    for (const GantryKilnResource* r : {const_resource, cstring_resource, common_resource}) {
        if (!r || std::find(heapResources.begin(), heapResources.end(), r) != heapResources.end()) continue;
        heapResources[next++] = r;
    }
    eslResourceInfo = {code.allocation.gpuAddress, code.allocation.length, data.allocation.gpuAddress,
                       data.allocation.length};
    eslSize = heapBytes;
}

// Runs after placement, as the last reading step of the constructor. It collects the marked
// special bindings, the list of ranges and the constant samplers, the last of which are allocated
// from the device.
void ProgramVariant::readBindingsRangesAndSamplers(const TKCDeserializedReply& reply)
{
    namespace SB = TKCMetadata::SpecialBinding;
    namespace LSB = TKCMetadata::ListedSpecialBinding;
    const TKCMetadataTable binding = driverProgramTable(reply);
    const size_t specials = binding.vectorLength(P::kSpecialBindings, 4);
    // Only elements of the one listed kind with their flag set add a bit. Their value is cut to 20
    // bits first, so setIndexBit never rejects it: 0x00900005 becomes 5 and sets bit 5 of the
    // first word.
    for (size_t i = 0; i < specials; ++i) {
        const TKCMetadataTable s = binding.tableAt(P::kSpecialBindings, i);
        // An element whose fields stop before the flag reads it as false.
        if (static_cast<uint8_t>(s.i8(SB::kKind)) == LSB::kKind && s.flag(LSB::kFlag))
            setIndexBit(special_binding_mask, s.u32(SB::kValue) & kMaxListedIndex);
    }

    const TKCMetadataTable load = loadTable(reply);
    const size_t ranges = load.vectorLength(ML::kRangeStarts, 8);
    const size_t ends = load.vectorLength(ML::kRangeEnds, 8);
    range_list.reserve(ranges);
    // The starts decide how many ranges there are. With three starts and two ends the third range
    // is stored with an end of 0, and surplus ends are ignored.
    for (size_t i = 0; i < ranges; ++i)
        range_list.emplace_back(load.u64At(ML::kRangeStarts, i), i < ends ? load.u64At(ML::kRangeEnds, i) : 0);

    const size_t samplers = load.vectorLength(ML::kConstantSamplers, 4);
    constant_samplers.reserve(samplers);
    constant_sampler_indices.reserve(samplers);
    for (size_t i = 0; i < samplers; ++i) {
        std::shared_ptr<HAL300::Sampler> sampler =
            device->allocateBindlessConstantSampler(constantSamplerDescriptor(load.tableAt(ML::kConstantSamplers, i)));
        // A sampler that cannot be allocated is left out of both lists. The lists therefore stay
        // parallel to each other, but a position in them need not equal the position in the load
        // table.
        if (!sampler) continue;
        // The index has to be read before the next line moves the pointer away and leaves it null.
        constant_sampler_indices.push_back(sampler->resourceIndex());
        constant_samplers.push_back(std::move(sampler));
    }
}

// Writes the code as it now stands in the heap block over the text inside the kept image, so the
// image reflects relocation done after compilation. Does nothing without a kept image or a placed
// block, or when the text offset lies past the image's end.
void ProgramVariant::copyRelocatedTextIntoRetainedReply()
{
    const std::lock_guard<std::mutex> hold(runtimeMutex);
    if (retained_reply.empty() || !code.allocation.cpuAddress || retained_text_offset >= retained_reply.size()) return;
    // Clips the copy to the end of the image: with a text of 1000 bytes at offset 4096 of a
    // 5000-byte image, 904 bytes are copied.
    const uint64_t length = std::min<uint64_t>(codeSize, retained_reply.size() - retained_text_offset);
    std::memcpy(retained_reply.data() + retained_text_offset, code.allocation.cpuAddress, length);
}

// Frees the remap copy and the bindings list once finalizing no longer needs them. It may be
// called again, as the destructor does, and a clone taken afterwards gets no remap.
void ProgramVariant::releaseFinalizeInputs()
{
    binding_remap.reset();
    bindings_and_dma_list.reset();
}

// Stores the function's identity, then reports it. It needs code_address, uniqueId and the code
// block, so it may only run after placeSections.
void ProgramVariant::announceCompiledFunction(const TKCDeserializedReply& reply)
{
    namespace ML = TKCMetadata::ModuleLink;
    const TKCMetadataTable module =
        TKCMetadataTable::root(reply.section(TKCDeserializedReply::kSlotLoaderMetadata).bytes())
            .table(TKCMetadata::LinkRoot::kModuleLink);
    functionId = module.u32(ML::kModuleId);
    functionName = std::string(module.string(ML::kLinkName));
    functionType = std::string(module.string(ML::kTypeName));
    emitCompiledEvent = module.flag(ML::kEmitCompiledEvent);
    requestHash = std::string(module.string(ML::kRequestHash));
    // The identity members are already filled at this point, so they are valid even when no event
    // is sent. An internal build reports functions that did not ask for it.
    if (!emitCompiledEvent && !device->_internalBuild) return;
    FunctionCompiledEventInfo info;
    info.name = functionName;
    info.label = name;
    info.type = functionType;
    info.requestHash = requestHash;
    info.identifier = functionId;
    info.uniqueIdentifier = uniqueId;
    info.codeAddress = code_address;
    info.codeSize = code.allocation.length;
    info.reemitOnEverySystem = emitCompiledEvent;
    // The signpost depends on tracing being enabled at this moment; the registration below does
    // not, so the record exists either way. Its key is this object's address, hence the matching
    // removal in the destructor.
    if (functionSignpostsEnabled()) emitVariantCompiledSignpost(info);
    device->registerVariantEventInfo(this, info);
}

// Teardown order: the placements go back to their heaps first, then the remap copy and the bindings
// list, then the registry record; the strings, samplers and statistics go with the members after it.
// The registry keeps copies of the strings; unregistering an address that never registered does nothing.
ProgramVariant::~ProgramVariant()
{
    code.reset();
    const_allocation.reset();
    cstring_allocation.reset();
    common_allocation.reset();
    // The placements are plain copies of the handles just returned; clearing them keeps the object
    // from naming freed blocks during the rest of teardown.
    text_placement = const_placement = cstring_placement = common_placement = {};
    releaseFinalizeInputs();
    if (device) device->unregisterVariantEventInfo(this);
    // A clone's data block is the source's.
    if (is_clone) data.allocation = {};
}

// Uses the program address, with the indirect offset when it applies, and the text length rather
// than the block length, so padding at the end of the block stays out of the view.
BufferView<unsigned char> ProgramVariant::eslCodeView() const
{
    return {code_address, static_cast<unsigned char*>(code.allocation.cpuAddress), codeSize};
}

// Decided by comparing heap addresses, as no separate flag is stored. The first two tests cover a
// variant without placed code and a device without heaps.
bool ProgramVariant::codeInIndirectCodeHeap() const
{
    return code_heap && device->_heaps && code_heap == &device->_heaps->icbCode();
}

// Text, constants, strings and common data go to the state's fixed slots 2 to 5, null where the
// section is absent, while the data chunk is appended. totalBytes is added to, so a second call on
// the same state would count the sections twice.
void ProgramVariant::adoptCodeResources(ProgramVariantESLState& state) const
{
    const GantryKilnResource* codeResources[] = {text_resource, const_resource, cstring_resource, common_resource};
    for (size_t i = 0; i < 4; ++i) state.resources[2 + i] = codeResources[i];
    state.addResource(data.allocation.chunk);
    state.resourceInfo = eslResourceInfo;
    state.totalBytes += eslSize;
}

// Last steps of building a state, in a fixed order: the mask is built from the resources, so they
// must have been added before, and raised figures must be written to the encoder before finish is
// called.
void ProgramVariant::finishESLState(ProgramVariantESLState& state) const
{
    state.buildUniqueResourceMask();
    // A program made after a linking pipeline raised the figures starts with them.
    if (loadShaderFigures.raised) writeLoadShaderFigures(state.encoder, loadShaderFigures);
    state.finish();
}

void ProgramVariant::completeUserESLState(ProgramVariantESLState& state) const
{
    adoptCodeResources(state);
    finishESLState(state);
}

// Builds by one of two routes. With both a reply and a remap, the state is encoded from the reply
// and then adopts this variant's blocks; if either is null, it is built from the variant itself
// and addVariantSections supplies the sections.
std::unique_ptr<ProgramVariantESLState> ProgramVariant::makeESLState(ProgramVariantType type,
                                                                     const TKCDeserializedReply* reply,
                                                                     const ProgramBindingRemap* remap,
                                                                     const USCProfileControlGen1* profile) const
{
    if (reply && remap) {
        // The driver and blit tables' states take no name, no profile and the generic heap; their
        // constant-calculation program is attached by the construction.
        const bool user = StateLoadArgumentTable::forType(type).hasUserArguments;
        auto state = std::make_unique<ProgramVariantESLState>(type, *device, *reply, user ? name : std::string(), *remap,
                                                              eslCodeView(), user ? profile : nullptr,
                                                              user && codeInIndirectCodeHeap());
        completeUserESLState(*state);
        return state;
    }
    auto state = std::make_unique<ProgramVariantESLState>(type, *this);
    state->addVariantSections(*this);
    finishESLState(*state);
    return state;
}

// Checks a reply before a state is built from it. A rejection clears insideTables in the variant,
// and a later valid reply does not set it again, so the mark records that some reply was refused.
bool ProgramVariant::acceptDriverESLReply(ProgramVariantType type, const TKCDeserializedReply& reply,
                                          const ProgramBindingRemap& remap)
{
    if (ProgramVariantESLState::isReplyValid(reply, remap, type)) return true;
    driverTable.insideTables = false;
    return false;
}

// A refused reply is not an error for the caller: the state is then built from the variant alone,
// through the second route of makeESLState.
std::unique_ptr<ProgramVariantESLState> ProgramVariant::makeDriverESLState(ProgramVariantType type,
                                                                           const TKCDeserializedReply& reply,
                                                                           const ProgramBindingRemap& remap)
{
    if (!acceptDriverESLReply(type, reply, remap)) return makeESLState(type);
    return makeESLState(type, &reply, &remap);
}


// ---- Deep clones of pipelines

ProgramVariant::ProgramVariant(const ProgramVariant& s, VariantCloneCopy)
    : retainedDevice(s.retainedDevice), device(s.device)
{
    // First half of cloning: copies members one by one and allocates no heap block. The clone
    // keeps the source's uniqueId and sends no compiled event. The four blocks for code,
    // constants, strings and common data stay empty until placeCloneSections runs, and the
    // bindings list is not taken over.
    name = s.name;
    uniqueId = s.uniqueId;
    functionId = s.functionId;
    functionName = s.functionName;
    functionType = s.functionType;
    requestHash = s.requestHash;
    emitCompiledEvent = s.emitCompiledEvent;
    // The data block stays the source's (the destructor forgets it for a clone).
    data.allocation = s.data.allocation;
    codeSize = s.codeSize;
    heapBytes = s.heapBytes;
    heapResources = s.heapResources;
    eslResourceInfo = s.eslResourceInfo;
    eslSize = s.eslSize;
    registerCounts[0] = s.registerCounts[0];
    registerCounts[1] = s.registerCounts[1];
    flags = s.flags;
    gatherer = s.gatherer;
    maxTotalThreadsPerThreadgroup = s.maxTotalThreadsPerThreadgroup;
    rayPayload = s.rayPayload;
    spillBytes = s.spillBytes;
    largeStack = s.largeStack;
    telemetryFlag = s.telemetryFlag;
    rayTracingResources[0] = s.rayTracingResources[0];
    rayTracingResources[1] = s.rayTracingResources[1];
    telemetryBindingMask[0] = s.telemetryBindingMask[0];
    telemetryBindingMask[1] = s.telemetryBindingMask[1];
    properties = s.properties;
    visibleFunctions = s.visibleFunctions;
    {
        // These two members are read under the source's mutex because they can change after
        // construction, for example when linking raises the figures. The lock is limited to this
        // scope; the copies after it run without it.
        std::lock_guard<std::mutex> g(s.runtimeMutex);
        globalBindings = s.globalBindings;
        loadShaderFigures = s.loadShaderFigures;
    }
    // A deep copy, so releasing the source's remap does not affect the clone. A source that has
    // already released it yields a clone without one.
    if (s.binding_remap) binding_remap = std::make_unique<ProgramBindingRemap>(*s.binding_remap);
    layout_alignment = s.layout_alignment;
    layout_reserved = s.layout_reserved;
    layout_key = s.layout_key;
    layout_cache = s.layout_cache;
    layout_extra = s.layout_extra;
    temporary_register_count = s.temporary_register_count;
    spill_buffer_bytes = s.spill_buffer_bytes;
    binding_value_41 = s.binding_value_41;
    compiled_spill_buffer_bytes = s.compiled_spill_buffer_bytes;
    binding_value_31 = s.binding_value_31;
    binding_value_38 = s.binding_value_38;
    reserved_word = s.reserved_word;
    binding_value_42 = s.binding_value_42;
    binding_value_38b = s.binding_value_38b;
    binding_value_37 = s.binding_value_37;
    binding_value_35 = s.binding_value_35;
    remap_word = s.remap_word;
    needs_stack_or_buffers = s.needs_stack_or_buffers;
    binding_flag_25 = s.binding_flag_25;
    binding_flag_17 = s.binding_flag_17;
    extended_stack_limit = s.extended_stack_limit;
    binding_flags_any = s.binding_flags_any;
    load_flag_23 = s.load_flag_23;
    binding_flag_44 = s.binding_flag_44;
    has_listed_kind = s.has_listed_kind;
    special_binding_mask = s.special_binding_mask;
    gather_extra_mask = s.gather_extra_mask;
    load_mask = s.load_mask;
    label = s.label;
    // From here to the placements, addresses and views still name the source's blocks. They are
    // descriptions, not ownership, and placeCloneSections replaces them.
    code_address = s.code_address;
    text_view = s.text_view;
    code_heap = s.code_heap;
    cstring_view = s.cstring_view;
    common_view = s.common_view;
    text_placement = s.text_placement;
    const_placement = s.const_placement;
    cstring_placement = s.cstring_placement;
    common_placement = s.common_placement;
    load_value_6 = s.load_value_6;
    // Tells the destructor to forget the data handle instead of treating the source's block as the
    // clone's own.
    is_clone = true;
    retained_reply = s.retained_reply;
    retained_text_offset = s.retained_text_offset;
    text_resource = s.text_resource;
    const_resource = s.const_resource;
    cstring_resource = s.cstring_resource;
    common_resource = s.common_resource;
    total_bytes = s.total_bytes;
    listed_index_mask = s.listed_index_mask;
    has_constant_calculation = s.has_constant_calculation;
    range_list = s.range_list;
    constant_sampler_indices = s.constant_sampler_indices;
    // Copying the shared pointers keeps the samplers alive for the clone even if the source goes
    // first, so the resource indices copied above stay valid.
    constant_samplers = s.constant_samplers;
    custom_border_color_samplers = s.custom_border_color_samplers;
    load_flag_16 = s.load_flag_16;
    has_key_value_map = s.has_key_value_map;
    key_value_map = s.key_value_map;
    statistics = s.statistics;
    linked_intersection_sets = s.linked_intersection_sets;
    gather = s.gather;
    driverTable = s.driverTable;
}

// Second half of cloning: allocates blocks for the four sections, copies their current bytes and
// redirects the addresses, views and resources. It either succeeds completely or returns false
// with no new block left. The source must still hold its blocks while this runs.
bool ProgramVariant::placeCloneSections(const ProgramVariant& s)
{
    if (!device || !device->_heaps || !s.code_heap || !s.code.allocation.cpuAddress) return false;
    Heap<true>& generic = device->_heaps->generic();
    struct Section {
        const HeapBlock& from;
        HeapBlock& to;
        Heap<true>& heap;
    };
    // Pairs each source block with its target and heap. The members are references, so allocating
    // through the table changes the variant itself. The code uses the source's own code heap, the
    // others the generic one.
    const Section sections[] = {{s.code, code, *s.code_heap},
                                {s.const_allocation, const_allocation, generic},
                                {s.cstring_allocation, cstring_allocation, generic},
                                {s.common_allocation, common_allocation, generic}};
    for (const Section& section : sections) {
        const uint64_t length = section.from.allocation.length;
        // Sections the source does not have are skipped and their target blocks stay empty.
        if (length == 0 || !section.from.allocation.cpuAddress) continue;
        section.to.allocate(section.heap, length);
        if (!section.to.allocation.cpuAddress || section.to.allocation.length < length) {
            // Undoes the whole set, not just the failed section. Resetting a target that never got
            // a block does nothing, so the loop needs no record of how far the copying came.
            for (const Section& undo : sections) undo.to.reset();
            return false;
        }
        // Copies the full block length, so the clone gets the code with changes made since
        // placement, not the compiler's original bytes.
        std::memcpy(section.to.allocation.cpuAddress, section.from.allocation.cpuAddress, length);
    }
    // Placement follows the variant's own (project choice): code in the source's code heap, addressed
    // with the indirect-command-buffer offset when the source's is; sections in the generic heap.
    const bool indirect = s.code_address == s.code.allocation.gpuAddress + kIndirectCodeAddressOffset;
    // Reached only when every section has been copied. Until here the descriptive members are
    // untouched, so after a failure they are still as the copy constructor left them.
    code_heap = s.code_heap;
    code_address = code.allocation.gpuAddress + (indirect ? kIndirectCodeAddressOffset : 0);
    text_view = {code_address, code.allocation.cpuAddress, code.allocation.length};
    // A section without a block gets an empty view, which replaces the view copied from the
    // source.
    const auto view = [](const HeapBlock& b) {
        return b.allocation.cpuAddress ? PlacedBytesView{b.allocation.gpuAddress, b.allocation.cpuAddress, b.allocation.length}
                                       : PlacedBytesView{};
    };
    cstring_view = view(cstring_allocation);
    common_view = view(common_allocation);
    text_placement = code.allocation;
    const_placement = const_allocation.allocation;
    cstring_placement = cstring_allocation.allocation;
    common_placement = common_allocation.allocation;
    // Each resource of the source's that named one of its moved blocks names the copy's block now.
    const auto moved = [&](const GantryKilnResource* r) -> const GantryKilnResource* {
        for (const Section& section : sections)
            if (r && r == section.from.allocation.chunk) return section.to.allocation.chunk;
        return r;
    };
    // These four are taken directly from the new blocks and are null for absent sections.
    text_resource = code.allocation.chunk;
    const_resource = const_allocation.allocation.chunk;
    cstring_resource = cstring_allocation.allocation.chunk;
    common_resource = common_allocation.allocation.chunk;
    for (size_t i = 0; i < heapResources.size(); ++i) heapResources[i] = moved(s.heapResources[i]);
    return true;
}

}  // namespace Tarn
