/*
 * Turns the variants of an intersection function into pipelines with their own link state, and
 * packs their state-load programs and argument blocks into one code-heap block. Constructing a set
 * seeds the pipelines and claims a pool element; the block and the element's entries follow on the
 * first ensureEslData call, which the constructor makes itself for a set excluded from tables. The
 * build reads the runtime states as they stand at that moment. Figures that rise later, through
 * linking or mergeSnapshotMaxima, reach the load-shader headers through patchEslPrograms.
 */
#include "programs/intersection_pipeline_set.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "device/support/tarns_fatal.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "isa/esl_state_load_use.h"
#include "linker/tarn_dynamic_library.h"
#include "memory/tarn_heap_buffer.h"
#include "raytracing/intersection_table_entry.h"

namespace Tarn {
namespace {

// The indirect-command-buffer heaps' addresses are used with this added.
constexpr uint64_t kICBAddressOffset = kShaderCoreAddressBias;
constexpr uint64_t kProgramAlignment = 64;
constexpr uint64_t kArgumentAlignment = 8;

// Works by division, so `a` may be any nonzero value, and v + a - 1 has to fit 64 bits.
// roundUp(65, 64) gives 128, while roundUp(64, 64) stays 64.
uint64_t roundUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Stores the low byte first, one byte at a time, so the target needs no 2-byte alignment and the
// result does not depend on the host's byte order.
void put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t saturate32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

// The stack figure is the thread-local size plus the spill total. The sum is made in 64 bits and
// then clamped, so a total above 32 bits becomes UINT32_MAX instead of wrapping to a small size.
IntersectionEslData::Maxima figuresOf(const DynamicLoader::RuntimeState& s)
{
    return {s.max_temporary_register_count,
            saturate32(uint64_t{s.total_tls_size} + s.total_spill_buffer_bytes), s.total_ipr_buffer_bytes};
}

// Copies one variant's arguments into its argument block.
void gatherArguments(const IntersectionProgramVariant& v, const IntersectionDriverArgumentTable& driver,
                     uint64_t secondPart, uint8_t* block)
{
    // The gatherer can read from two sources: the driver table, and this user table whose single
    // element is the address of the block's second part.
    const uint64_t secondPartTable[1] = {secondPart};
    std::vector<uint64_t> gathered(v.argumentBlockSize / 8);
    // Elements outside their table gather 0.
    v.argumentGatherer.gatherArguments(gathered, secondPartTable, driver);
    // argumentBlockSize is 8 times the gatherer's entry count, so the division above is exact and
    // the copy fills the block without passing its end: three entries copy 24 bytes.
    std::memcpy(block, gathered.data(), gathered.size() * 8);
}

}  // namespace

namespace IntersectionFunctionTableEncoderGen2 {

Entry composeUserEntry(uint64_t programAddress, const IntersectionProgramVariant& v)
{
    IntersectionTableEntry::Inputs in;
    in.programAddress = programAddress;
    in.wordA = v.eslState.entryWordA;
    in.wordB = v.eslState.entryWordB;
    in.selectorLow = static_cast<uint32_t>(v.selectorLow);
    in.selectorHigh = static_cast<uint32_t>(v.selectorHigh);
    // Tests the low 32 bits as a signed number, so zero and values with bit 31 set both count as
    // not set: 1 gives true, 0x80000000 gives false.
    in.selectorHighSet = static_cast<int32_t>(static_cast<uint32_t>(v.selectorHigh)) > 0;
    in.triangles = v.primitiveKind == 1;
    return IntersectionTableEntry::compose(in);
}

}  // namespace IntersectionFunctionTableEncoderGen2

uint32_t intersectionSeedTotal(uint32_t base, uint32_t withCalls, uint32_t depth)
{
    // A figure with calls below its base adds nothing per call.
    const uint64_t increment = withCalls > base ? withCalls - base : 0;
    // With base 100, withCalls 164 and depth 3 this is 100 + 64 * 3 = 292. Even the largest 32-bit
    // inputs cannot overflow the 64-bit sum, so the clamp sees the true value.
    return saturate32(uint64_t{base} + increment * depth);
}

IntersectionPipeline::IntersectionPipeline(std::shared_ptr<HAL300::IntersectionProgramVariant> v, uint32_t depth)
    : variant(std::move(v))
{
    DynamicLoader::RuntimeState& s = runtimeState;
    s.max_tptg_from_dylibs = DynamicLoader::kMaxThreadsPerThreadgroup;
    s.max_temporary_register_count = variant->tempRegisters;
    s.mxu_operand_gpr_bytes = variant->maxRegisterPair[0];
    s.mxu_accumulator_gpr_bytes = variant->maxRegisterPair[1];
    s.base_spill_buffer_bytes = variant->stackBase;
    // The comparison keeps the unsigned subtraction from wrapping when the figure with calls is
    // the smaller one. intersectionSeedTotal applies the same rule, so the per-function and total
    // figures agree.
    s.max_spill_per_function_bytes = variant->stackWithCalls > variant->stackBase ? variant->stackWithCalls - variant->stackBase : 0;
    s.total_spill_buffer_bytes = intersectionSeedTotal(variant->stackBase, variant->stackWithCalls, depth);
    s.base_ipr_buffer_bytes = variant->interfaceBase;
    s.max_ipr_per_function_bytes =
        variant->interfaceWithCalls > variant->interfaceBase ? variant->interfaceWithCalls - variant->interfaceBase : 0;
    // The variant's constructor sets interfaceWithCalls equal to interfaceBase. As long as the two
    // stay equal, the call depth adds nothing and the total is the base.
    s.total_ipr_buffer_bytes = intersectionSeedTotal(variant->interfaceBase, variant->interfaceWithCalls, depth);
    s.max_call_stack_depth = depth;
    s.ray_payload_size_align.merge(variant->rayPayload);
    s.has_side_effects = variant->flagBytes[0];
    s.uses_dpg = variant->flagBytes[1];
    s.has_texture_stores = variant->flagBytes[2];
}

IntersectionPipeline::IntersectionPipeline(const IntersectionPipeline& o)
    : variant(o.variant), library(o.library), runtimeState(o.runtimeState)
{
    // The copy's own use of the library; the code is placed even when its relocations fail.
    if (library) library->allocateCodeHeap();
}

IntersectionPipeline::~IntersectionPipeline()
{
    // A moved-from pipeline has a null library, so a use that has been handed on by a move is not
    // given back a second time here.
    if (library) library->deallocateCodeHeap();
}

void IntersectionPipeline::setLibrary(std::shared_ptr<DynamicLibrary> l)
{
    // The new use is taken before the old one is given back. When `l` is the library already held,
    // its use count therefore never touches zero in between. A null `l` just drops the current
    // library.
    if (l) l->allocateCodeHeap();
    if (library) library->deallocateCodeHeap();
    library = std::move(l);
}

// Each program starts on a 64-byte boundary and its arguments follow at the next multiple of 8.
// For sizes {100, 24} and {40, 16}, the first program is at 0 with arguments at 104, ending at
// 128; the second is at 128 with arguments at 168, and the total is 184. The total is not rounded
// up, and no sizes give 0.
std::vector<IntersectionEslData::Placement> IntersectionEslData::layout(std::span<const std::pair<uint64_t, uint32_t>> sizes,
                                                                      uint64_t& total)
{
    std::vector<Placement> out;
    uint64_t offset = 0;
    for (const auto& [templateBytes, argumentBytes] : sizes) {
        Placement placement;
        offset = roundUp(offset, kProgramAlignment);
        placement.programOffset = offset;
        offset = roundUp(offset + templateBytes, kArgumentAlignment);
        placement.argumentOffset = offset;
        offset += argumentBytes;
        out.push_back(placement);
    }
    total = offset;
    return out;
}

void IntersectionEslData::writeLoadShaderFields(uint8_t* h, uint32_t interface, uint32_t stack)
{
    // Four times the figure is rounded up to a multiple of 32, since the field's low five bits
    // belong to something else and are kept from the header. An interface of 8 gives 32 and 9
    // gives 64. The largest figure the field can hold is 16376.
    const auto interfaceField = static_cast<uint16_t>((uint64_t{interface} * 4 + 28) & 0xFFE0);
    put16(h + 18, static_cast<uint16_t>(interfaceField | (get16(h + 18) & 0x1F)));
    // The stack figure is stored in 4-byte units, rounded up, so 10 becomes 3. Adding in 64 bits
    // keeps a figure of UINT32_MAX from wrapping in the sum. Sixteen bits hold figures up to
    // 262140.
    const auto words = static_cast<uint16_t>((uint64_t{stack} + 3) / 4);
    put16(h + 24, words);
    put16(h + 26, words);
}

IntersectionEslData::IntersectionEslData(const IntersectionPipelineSet& set)
{
    std::vector<std::pair<uint64_t, uint32_t>> sizes;
    for (const IntersectionPipeline& p : set.pipelines)
        sizes.emplace_back(p.variant->eslState.program().size(), p.variant->argumentBlockSize);
    uint64_t total = 0;
    const std::vector<Placement> placements = layout(sizes, total);
    // A set without pipelines needs no block: the allocation stays empty and `complete` remains
    // true.
    if (total == 0) return;
    Heap<true>& heap = set.usesICBCodeHeap ? set.device->_heaps->icbCode() : set.device->_heaps->code();
    allocation.allocate(heap, total);
    if (!allocation.allocation) {
        complete = false;
        return;
    }
    auto* cpu = static_cast<uint8_t*>(allocation.allocation.cpuAddress);
    // Clears the alignment gaps too, and leaves zeros in the slot of a program whose state is not
    // finished.
    std::memset(cpu, 0, total);
    // The offset is added once here, so the program, argument and second-part addresses derived
    // from gpuBase all carry it.
    gpuBase = allocation.allocation.gpuAddress + (set.usesICBCodeHeap ? kICBAddressOffset : 0);

    IntersectionDriverArgumentTable driver{};
    driver[IntersectionDriverBindPoint::kTableSlotsCPU] = set.tableBufferSlots.cpuAddress;
    driver[IntersectionDriverBindPoint::kTableSlotsGPU] = set.tableBufferSlots.gpuAddress;
    // A shared set leaves both GOT slots at 0. In an unshared one the first pipeline's GOT serves
    // the argument blocks of all its pipelines.
    if (!set.shared && !set.pipelines.empty())
        if (const auto& got = set.pipelines.front().runtimeState.got) {
            driver[IntersectionDriverBindPoint::kGOT] = got->gpuAddress();
            driver[IntersectionDriverBindPoint::kGOTHigh] = reinterpret_cast<uint64_t>(got->cpuAddress());
        }

    for (size_t i = 0; i < set.pipelines.size(); ++i) {
        const IntersectionPipeline& p = set.pipelines[i];
        const IntersectionProgramVariant& v = *p.variant;
        const IntersectionEslData::Maxima figures = figuresOf(p.runtimeState);
        // One element is pushed to maxima, programs and loadShaderInstructions per pass, so index
        // i means the same pipeline in all three. patchEslPrograms depends on that.
        maxima.push_back(figures);
        const uint64_t argumentAddress = gpuBase + placements[i].argumentOffset;
        const uint64_t secondPart = argumentAddress + v.argumentBlockSecondPartOffset;
        if (v.argumentBlockSize) gatherArguments(v, driver, secondPart, cpu + placements[i].argumentOffset);

        const std::span<const uint8_t> program = v.eslState.program();
        uint8_t* at = cpu + placements[i].programOffset;
        uint8_t* loadShader = nullptr;
        if (v.eslState.finished()) {
            // Argument-block addresses are read from a table as large as the template's indices need.
            size_t userEntries = 0;
            // Buffer indices 0 and 3 give a table of four elements, each holding the second part's
            // address. Widening before the + 1 keeps a large index from wrapping.
            for (const auto& e : v.eslState.encoder.userBufferPointers())
                userEntries = std::max<size_t>(userEntries, size_t{e.bufferIndex} + 1);
            const std::vector<uint64_t> user(std::max<size_t>(userEntries, 1), secondPart);
            unsigned char* end = nullptr;
            const EslUseTables tables{argumentAddress, user, driver};
            if (!eslEmitUscStateLoad(v.eslState.encoder, at, program.size(), &end, tables, LdShdrTransformBase{},
                                     false, false)) {
                // The emitter may have stopped partway, so the plain template replaces whatever it
                // wrote, and `complete` records that this program was not patched.
                std::memcpy(at, program.data(), program.size());
                complete = false;
            }
            // The last field writeLoadShaderFields touches is the two bytes at offset 26, so 28
            // bytes must lie inside the program. In a 64-byte program, a header at 36 fits and one
            // at 40 does not; the pointer then stays null and later patching skips it.
            if (!v.eslState.loadShaderFixed && size_t{v.eslState.loadShaderOffset} + 28 <= program.size()) {
                loadShader = at + v.eslState.loadShaderOffset;
                writeLoadShaderFields(loadShader, figures.interface, figures.stack);
            }
        } else {
            complete = false;
        }
        programs.push_back({gpuBase + placements[i].programOffset, at, program.size()});
        loadShaderInstructions.push_back(loadShader);
    }
}

IntersectionPipelineSet::IntersectionPipelineSet(const IntersectionProgramVariantSet& variantSet, Device& d,
                                                 uint32_t maxCallDepth, uint32_t resourceIndex, bool shared_)
    : shared(shared_), device(&d)
{
    if (const IntersectionProgramVariantSet::Variants* variants = variantSet.variants()) {
        pipelines.reserve(variants->size());
        for (const auto& v : *variants) {
            // Each variant overwrites both flags, so the set ends up with those of the last one.
            excludedFromTables = v->excludedFromTables;
            usesICBCodeHeap = v->usesICBCodeHeap;
            pipelines.emplace_back(v, maxCallDepth);
        }
    } else if (variantSet.value.index() == 0) {
        tarnsCrashedWithMessage("Intersection pipeline set made from a valueless variant set");
    }
    // The element has to exist before the data is built: buildEslDataLocked runs once per set and
    // writes the table entries only if an element is already held.
    allocateElement(resourceIndex);
    if (excludedFromTables) ensureEslData();
}

IntersectionPipelineSet::IntersectionPipelineSet(const IntersectionPipelineSet& o)
    : pipelines(o.pipelines), shared(o.shared), excludedFromTables(o.excludedFromTables),
      usesICBCodeHeap(o.usesICBCodeHeap), tableBufferSlots(o.tableBufferSlots), device(o.device),
      reserved{o.reserved[0], o.reserved[1]}
{
    // Passing 0 asks for any free element, because the source still occupies its own index.
    if (o.programElement) allocateElement(0);
    if (excludedFromTables) ensureEslData();
}

IntersectionPipelineSet::~IntersectionPipelineSet() = default;

void IntersectionPipelineSet::allocateElement(uint32_t resourceIndex)
{
    // Without an element the state-load block can still be built; only the table entries are left
    // out.
    if (resourceIndex == kIntersectionNoElement || !device->_intersectionTableEntryPool) return;
    MempoolCore& pool = *device->_intersectionTableEntryPool;
    // A caller-chosen element beyond the pool's storage grows the pool to cover it.
    programElement = resourceIndex ? MempoolCore::RangeAllocation::fixedCovering(pool, resourceIndex, 1)
                                   : MempoolCore::RangeAllocation(pool, 1, 0);
}

const IntersectionEslData& IntersectionPipelineSet::ensureEslData()
{
    // The data is built at most once and then kept, so the returned reference outlives the lock.
    // Later patching changes the contents in place.
    SysUnfairLockGuard g(_lock);
    if (!_eslData) buildEslDataLocked();
    return *_eslData;
}

const IntersectionEslData* IntersectionPipelineSet::eslData() const
{
    SysUnfairLockGuard g(_lock);
    return _eslData.get();
}

void IntersectionPipelineSet::buildEslDataLocked()
{
    _eslData = std::make_unique<IntersectionEslData>(*this);
    if (!programElement) return;
    // Starts zeroed, so entries beyond the set's pipelines are written as zeros and nothing from
    // an earlier user of the element remains.
    std::array<IntersectionFunctionTableEncoderGen2::Entry, kIntersectionEntriesPerElement> element{};
    for (size_t i = 0; i < pipelines.size() && i < element.size(); ++i)
        element[i] = IntersectionFunctionTableEncoderGen2::composeUserEntry(_eslData->programs[i].gpuAddress,
                                                                            *pipelines[i].variant);
    static_assert(sizeof(element) == sizeof(HAL300::IntersectionTableHeapElem));
    if (!programElement.pool()->writeSlot(0, programElement.index(), element.data(), sizeof element))
        _eslData->complete = false;
}

const GantryKilnResource* IntersectionPipelineSet::getEslResourceInfo()
{
    return ensureEslData().allocation.allocation.chunk;
}

void IntersectionPipelineSet::patchEslPrograms()
{
    SysUnfairLockGuard g(_lock);
    // Nothing needs patching before the build, which reads the current runtime states itself.
    if (!_eslData) return;
    for (size_t i = 0; i < pipelines.size() && i < _eslData->maxima.size(); ++i) {
        IntersectionEslData::Maxima& m = _eslData->maxima[i];
        const IntersectionEslData::Maxima now = figuresOf(pipelines[i].runtimeState);
        if (m.temporaries >= now.temporaries && m.stack >= now.stack && m.interface >= now.interface) continue;
        // Taking the larger value field by field means a recorded figure never shrinks: {8, 64, 4}
        // against a current {6, 128, 4} becomes {8, 128, 4}. The temporaries are only recorded, as
        // the header rewrite uses just the interface and stack figures.
        m = {std::max(m.temporaries, now.temporaries), std::max(m.stack, now.stack), std::max(m.interface, now.interface)};
        if (uint8_t* h = _eslData->loadShaderInstructions[i]) IntersectionEslData::writeLoadShaderFields(h, m.interface, m.stack);
    }
}

std::vector<DynamicLoader::RuntimeState> IntersectionPipelineSet::snapshotRuntimeStates() const
{
    SysUnfairLockGuard g(_lock);
    std::vector<DynamicLoader::RuntimeState> out;
    out.reserve(pipelines.size());
    for (const IntersectionPipeline& p : pipelines) out.push_back(p.runtimeState);
    return out;
}

void IntersectionPipelineSet::mergeSnapshotMaxima(const std::vector<DynamicLoader::RuntimeState>& snapshot)
{
    // Values are only raised, so threads that link separate snapshots may merge in any order:
    // spill totals of 512 and 384 leave 512 either way. The load-shader headers are untouched
    // until patchEslPrograms runs.
    SysUnfairLockGuard g(_lock);
    for (size_t i = 0; i < pipelines.size() && i < snapshot.size(); ++i) {
        DynamicLoader::RuntimeState& own = pipelines[i].runtimeState;
        const DynamicLoader::RuntimeState& copy = snapshot[i];
        own.max_temporary_register_count = std::max(own.max_temporary_register_count, copy.max_temporary_register_count);
        own.total_spill_buffer_bytes = std::max(own.total_spill_buffer_bytes, copy.total_spill_buffer_bytes);
        own.total_ipr_buffer_bytes = std::max(own.total_ipr_buffer_bytes, copy.total_ipr_buffer_bytes);
        own.tls_alloc_size = std::max(own.tls_alloc_size, copy.tls_alloc_size);
    }
}

std::shared_ptr<HAL300::IntersectionPipelineSet> UserIntersectionProgram::getOrCreatePipelineSet(Device& device,
                                                                                                uint32_t maxCallDepth,
                                                                                                uint32_t resourceIndex)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Once cached, the global set is returned whatever call depth or resource index is asked for;
    // the first caller's values stand.
    if (m_globalPipelineSet) return m_globalPipelineSet;
    // Does not wait for a compile: an entry without a variant set, whether pending or failed,
    // gives null.
    if (m_variantSetEntries.empty() || !m_variantSetEntries.begin()->second->variantSet) return nullptr;
    auto set = std::make_shared<HAL300::IntersectionPipelineSet>(*m_variantSetEntries.begin()->second->variantSet,
                                                                 device, maxCallDepth, resourceIndex, m_isGlobal);
    // Only a shared set is cached. For other functions each call makes a new set with its own
    // element and link state.
    if (set->shared) m_globalPipelineSet = set;
    return set;
}

}  // namespace Tarn
