/*
 * Builds the table of built-in intersection programs: a fixed list of permutations is compiled one
 * by one, the variants become one pipeline set, and each program's 16-byte entry is written to its
 * place in a run of heap elements. List position ties the steps together: item i of the
 * permutation list, the variants, the spill figures and the pipeline set is the same program. The
 * device runs the build once, on first request; encoders then read the results, and tools can ask
 * for the programs' mapped addresses.
 */
#include "raytracing/driver_intersection_table.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "compiler/tarn_compiler.h"
#include "device/support/tarns_fatal.h"
#include "device/tarn_device.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/driver_program_variants.h"
#include "raytracing/intersection_pipeline_table_set.h"

namespace Tarn {

// Stops the process for a failed driver-program compile (programs/driver_program_registry.cpp). Declared
// here: the driver-program headers also define the user intersection key of the compile road, which the
// variant set's own key type shadows in this file.
[[noreturn]] void crashDriverProgramCompile(const ProgramKeyBase& key, uint64_t error,
                                            const std::optional<std::string>& message);

namespace {
constexpr const char* kNoCompilerMessage = "The device has no compiler";
// Guards the maker below, which may be replaced while another thread is building a table set.
std::mutex gMakerLock;
IntersectionTableSetMaker& maker()
{
    // Constructed on first use, so a maker can be installed even during static initialization.
    static IntersectionTableSetMaker m;
    return m;
}
}  // namespace

void setIntersectionTableSetMaker(IntersectionTableSetMaker m)
{
    std::lock_guard<std::mutex> g(gMakerLock);
    maker() = std::move(m);
}

std::shared_ptr<IntersectionTableSet> makeIntersectionTableSet(const IntersectionProgramVariantSet& variants,
                                                               Device& device, uint32_t maxCallDepth,
                                                               uint32_t resourceIndex, bool shared)
{
    // The maker is copied under the lock and called without it, so a slow maker blocks nobody and
    // one that installs another maker does not deadlock on the non-recursive mutex.
    IntersectionTableSetMaker m;
    {
        std::lock_guard<std::mutex> g(gMakerLock);
        m = maker();
    }
    // Without a maker of their own (tests install one) tables use the pipelines' sets.
    return m ? m(variants, device, maxCallDepth, resourceIndex, shared)
             : makeIntersectionPipelineTableSet(variants, device, maxCallDepth, resourceIndex, shared);
}

namespace RaytracingConstantsGen1 {

// The count must match kDriverIntersectionShaderCount: 1 default, 8 x (6 x 2 + 4) = 128, 8 x (6 +
// 4) = 80 and 2 at the end make 211.
std::vector<DriverIntersectionShaderInfo> getCommonDriverIntersectionShaderInfos(bool)
{
    std::vector<DriverIntersectionShaderInfo> infos;
    infos.reserve(kDriverIntersectionShaderCount);
    auto add = [&](uint8_t kind, uint8_t subSlot, uint8_t v, uint8_t low, uint8_t high, uint8_t isDefault,
                   uint8_t flag, uint32_t extra) {
        infos.push_back(DriverIntersectionShaderInfo{kind, subSlot, v, low, high, isDefault, flag, 0, extra});
    };
    // The one default permutation. Its 7 extra sub-slots put the same entry in sub-slots 0 to 7 of
    // its element.
    add(0, 0, 0, 0, 4, 1, 0, 7);
    for (uint8_t v = 0; v < 8; ++v) {
        for (uint8_t s = 0; s < 6; ++s) {
            add(2, s, v, 0, 2, 0, 1, 0);
            add(1, s, v, 0, 0, 0, 1, 0);
        }
        add(5, 0, v, 0, 2, 0, 1, 0);
        add(5, 1, v, 0, 2, 0, 1, 0);
        add(3, 0, v, 0, 2, 0, 1, 0);
        add(3, 1, v, 0, 2, 0, 1, 0);
    }
    for (uint8_t v = 0; v < 8; ++v) {
        add(9, 0, v, 0, 0, 0, 1, 0);
        add(9, 1, v, 0, 0, 0, 0, 0);
        add(10, 0, v, 0, 0, 0, 1, 0);
        add(10, 1, v, 0, 0, 0, 0, 0);
        add(10, 2, v, 0, 0, 0, 1, 0);
        add(10, 3, v, 0, 0, 0, 0, 0);
        for (uint8_t s = 0; s < 4; ++s) add(11, s, v, 0, 0, 0, 1, 0);
    }
    add(4, 0, 0, 0, 2, 0, 0, 0);
    add(4, 1, 0, 0, 2, 0, 0, 0);
    return infos;
}

// Each type owns 8 elements, one per variantIndex. Kind 0 is type 13 and starts at element 104, so
// with variantIndex up to 7 the listed kinds end at 111, inside the run of 112. A kind without a
// type returns first element 0, which is also kind 2's, so check typeNumber to tell them apart.
DriverIntersectionKind driverIntersectionKind(uint8_t kind)
{
    static constexpr uint8_t kTypeNumbers[13] = {13, 12, 0, 1, 7, 8, 255, 255, 255, 9, 10, 11, 14};
    const uint32_t type = kind < 13 ? kTypeNumbers[kind] : 255;
    return {type, type == 255 ? 0 : 8 * type};
}

}  // namespace RaytracingConstantsGen1

using RaytracingConstantsGen1::DriverIntersectionShaderInfo;

DriverIntersectionProgramKey::DriverIntersectionProgramKey(const DriverIntersectionShaderInfo& info,
                                                           bool disableTemporalSplits)
{
    // Bits 0-3 hold the kind, 4-6 the sub-slot, 7-9 the variant, 10-12 and 13-15 the selectors and
    // 16 the temporal split switch. Kind 2, sub-slot 3, variant 5, selectors 0 and 2 give 0x42B2.
    // The default flag, entry flag and extra sub-slots are left out: they shape the table entry,
    // not the key.
    state = (info.kind & 15u) | ((uint32_t{info.subSlot} << 4) & 0x70u) | ((info.variantIndex & 7u) << 7) |
            ((info.selectorLowValue & 7u) << 10) | ((info.selectorHighValue & 7u) << 13) |
            (uint32_t{disableTemporalSplits} << 16);
}

void DriverIntersectionProgramKey::serialize(const void*& data, size_t& bytes) const
{
    serializeOneRecord(data, bytes, TKCRecordTokenDriverIntersectionState, state);
}

namespace {

// ceil((32 x + base) / unit), x >= 0.
int64_t units(uint32_t x, int64_t base, int64_t unit)
{
    // The sum is done in 64 bits, so even the largest x cannot overflow. With base 17280 and unit
    // 4096, x = 100 gives exactly 5 and x = 101 gives 6.
    return (32 * int64_t{x} + base + unit - 1) / unit;
}

int32_t clampToInt32(int64_t v)
{
    // Only the upper end is limited, so callers must pass values that are not negative.
    return static_cast<int32_t>(std::min<int64_t>(v, INT32_MAX));
}

// Added for the p and q figures only, so a figure of 0 there still needs 5 units of 4096 and 1 of
// 65536, while r and s of 0 need none.
constexpr int64_t kSpillBase = 17280;

}  // namespace

// Maxima only ever rise, so the order of permutations does not matter. With all four figures 0 and
// 8 cores, maxima 9 and 10 become at least 5 + 1 = 6, and maximum 7 at least 8 x max(6, 24 x 5 +
// 10 x 1) = 1040. Indices 4, 5, 6, 8 and 11 are left alone.
void raiseDriverIntersectionMaxima(std::array<int32_t, 13>& maxima, const DriverIntersectionSpillFigures& f,
                                   uint32_t activeCores)
{
    const int64_t a4p = units(f.p, kSpillBase, 4096), a64p = units(f.p, kSpillBase, 65536);
    const int64_t a4q = units(f.q, kSpillBase, 4096), a64q = units(f.q, kSpillBase, 65536);
    const int64_t b4r = units(f.r, 0, 4096), b64r = units(f.r, 0, 65536);
    const int64_t b4s = units(f.s, 0, 4096), b64s = units(f.s, 0, 65536);
    const int64_t second = a4q + a64q + b4s + b64s;
    maxima[10] = std::max(maxima[10], clampToInt32(a4p + a64p + b4r + b64r));
    maxima[9] = std::max(maxima[9], clampToInt32(second));
    maxima[7] = std::max(maxima[7],
                         clampToInt32(int64_t{activeCores} * std::max(second, 24 * (a4p + b4r) + 10 * (a64p + b64r))));
    for (int i : {0, 1, 2, 3, 12}) maxima[i] = std::max(maxima[i], 0);
}

// The last two values come from the stack size, not from the stored maxima. A stack of 5000 bytes
// takes 2 pages, whose 8 bytes round up to 1 KiB; a stack of 0 gives 0 for both. Widening before
// the rounding keeps sizes near the 32-bit limit from wrapping.
std::array<int32_t, 13> DriverIntersectionFunctionTableBase::spillNeeds(uint32_t stackBytes) const
{
    constexpr size_t kTableValues = 11;
    std::array<int32_t, 13> needs{};
    std::copy_n(maxima.begin(), kTableValues, needs.begin());
    const uint64_t pages = (uint64_t{stackBytes} + 0xFFF) >> 12;
    needs[11] = clampToInt32(static_cast<int64_t>(pages));
    needs[12] = clampToInt32(static_cast<int64_t>((pages * 4 + 0x3FF) >> 10));
    return needs;
}

void DriverIntersectionFunctionTableBase::compileAndPopulateTable(Compiler* compiler)
{
    using namespace RaytracingConstantsGen1;
    Device& d = *device;
    if (!d._intersectionTableEntryPool) tarnsCrashedWithMessage("The device has no intersection program heap");
    MempoolCore& heap = *d._intersectionTableEntryPool;

    // A run held before goes back to the pool as the new one is taken.
    elements = MempoolCore::RangeAllocation(heap, kDriverIntersectionElementCount, 0);
    if (!elements) tarnsCrashedWithMessage("The driver intersection table has no heap elements");

    _infos = getCommonDriverIntersectionShaderInfos(false);
    IntersectionProgramVariantSet::Variants variants;
    // Filled next to variants in the same completion, so both keep the order of _infos.
    std::vector<DriverIntersectionSpillFigures> figures;
    variants.reserve(_infos.size());
    figures.reserve(_infos.size());
    for (const DriverIntersectionShaderInfo& info : _infos) {
        const DriverIntersectionProgramKey key(info);
        // Captures this iteration's key and both vectors by reference, and the vectors are read
        // right after the loop, so the completion must have run by the time compileProgram
        // returns.
        DriverCompileCompletion completion = [&](TKCDeserializedReply& reply, uint64_t error,
                                                 const std::optional<std::string>& message) {
            // Does not return, so the code below sees only replies of successful compiles.
            if (error != KLNCompilerErrorNoError) crashDriverProgramCompile(key, error, message);
            const ProgramBindingRemap remap = intersectionBindingRemap(reply, true, nullptr);
            // A driver intersection program whose bindings the remap cannot index is a broken shader.
            if (!remap.isValid())
                crashDriverProgramCompile(key, KLNCompilerErrorCompilationError,
                                          std::string(kInternalCompileErrorMessage));
            auto variant = std::make_shared<HAL300::IntersectionProgramVariant>(d, reply, remap, true, nullptr);
            variant->finalize();
            namespace P = TKCMetadata::Program;
            const TKCMetadataTable program = driverProgramTable(reply);
            figures.push_back({variant->stackSize, program.u32(P::kIntersectionSpillQ),
                               program.u32(P::kIntersectionSpillR), program.u32(P::kIntersectionSpillS)});
            variants.push_back(std::move(variant));
        };
        // A missing compiler takes the same failure path as a failed compile: the first
        // permutation ends the process with this message.
        if (!compiler) {
            TKCDeserializedReply none;
            completion(none, KLNCompilerErrorFatalError, std::string(kNoCompilerMessage));
        } else {
            compiler->compileProgram(key, Device::BinaryArchives{}, std::move(completion), false);
        }
    }

    IntersectionProgramVariantSet set;
    set.value = std::move(variants);
    pipelineSet = makeIntersectionTableSet(set, d, 0, 0xffffffffu, false);
    // The loop below pairs program i with _infos[i] and figures[i], so a differing count would
    // read the wrong program or run past the end.
    if (!pipelineSet || pipelineSet->pipelineCount() != _infos.size())
        tarnsCrashedWithMessage("The driver intersection programs could not be instantiated");

    const uint32_t activeCores = d._gpuCoreConfig.coreMaskBitCount();
    for (size_t i = 0; i < _infos.size(); ++i) {
        const DriverIntersectionShaderInfo& info = _infos[i];
        pipelineSet->buildEslDataIfNeeded();
        raiseDriverIntersectionMaxima(maxima, figures[i], activeCores);
        const IntersectionTableSet::Program program = pipelineSet->program(i);
        IntersectionTableEntry::Inputs in;
        in.programAddress = program.gpuAddress;
        in.wordA = program.entryWordA;
        in.wordB = program.entryWordB;
        in.selectorLow = info.selectorLowValue;
        in.selectorHigh = info.selectorHighValue;
        // A high selector of 0 counts as not set.
        in.selectorHighSet = info.selectorHighValue != 0;
        in.callable = info.entryFlag != 0;
        in.triangles = info.kind == 2;
        const IntersectionTableEntry entry = IntersectionTableEntry::compose(in);
        // The default entry is kept beside the table with the triangles and present inputs
        // cleared; the heap still receives the full entry composed above.
        if (info.isDefault) {
            IntersectionTableEntry::Inputs plain = in;
            plain.triangles = false;
            plain.present = false;
            defaultEntry = {IntersectionTableEntry::compose(plain), program.gpuAddress, program.stateLoadTemplate};
        }
        // For kind 5, variant 3 the type is 8, so the element is base + 64 + 3.
        const uint32_t index = base() + driverIntersectionKind(info.kind).firstElement + info.variantIndex;
        // The 64-bit counter cannot wrap whatever extraSubSlots holds, and the check on slot stops
        // the copies at the element's end.
        for (uint64_t j = 0; j <= info.extraSubSlots; ++j) {
            const uint64_t slot = info.subSlot + j;
            if (slot >= kIntersectionTableEntriesPerElement) break;
            // Several permutations share an element: kind 2 puts its sub-slots 0 to 5 for one
            // variant in the same one. The element is therefore read, changed in one entry and
            // written back whole; starting from a blank one would wipe the entries placed earlier.
            HAL300::IntersectionTableHeapElem element{};
            {
                SysUnfairLockGuard g(heap.lock());
                const uint8_t* at = heap.slotAddressLocked(0, index);
                if (!at) break;
                std::memcpy(&element, at, sizeof element);
            }
            // An entry takes 16 bytes, so sub-slot 3 starts at byte 48.
            std::memcpy(reinterpret_cast<uint8_t*>(&element) + 16 * slot, entry.bytes, 16);
            heap.writeSlot(0, index, &element, sizeof element);
        }
    }

    // Keyed by kernel id, so a resource reached through several programs is kept once. The map
    // holds raw pointers, valid only while those resources live.
    auto keep = [this](const GantryKilnResource* r) {
        if (r) residentResources.emplace(r->_res.kernelId, &r->_res);
    };
    keep(pipelineSet->eslResource());
    for (size_t i = 0; i < pipelineSet->pipelineCount(); ++i) pipelineSet->forEachVariantResource(i, keep);
}

void DriverIntersectionFunctionTableBase::appendProgramAddressTables(KLNProgramAddressTableMappedBinaries& tables,
                                                                     KLNPipelineStateBinariesByType& binaries) const
{
    // Before the table is built there is nothing to report, and both outputs stay as they were.
    if (!pipelineSet) return;
    const size_t n = std::min(pipelineSet->pipelineCount(), _infos.size());
    for (size_t j = 0; j < n; ++j) {
        const DriverIntersectionShaderInfo& info = _infos[j];
        char name[64];
        // The name leaves out variantIndex, so the eight variants of kind 2, sub-slot 3 all gather
        // under "driver-intersection-0-3"; uniqueId tells them apart.
        std::snprintf(name, sizeof name, "driver-intersection-%u-%u",
                      RaytracingConstantsGen1::driverIntersectionKind(info.kind).typeNumber, unsigned{info.subSlot});
        const HAL300::IntersectionProgramVariant& v = pipelineSet->variant(j);
        const uint8_t* code = static_cast<const uint8_t*>(v.code.allocation.cpuAddress);
        // Without a CPU address both ends are null and the binary is empty; the mapped entry below
        // is still added.
        std::vector<uint8_t> bytes(code, code ? code + v.codeSize : code);
        binaries[name].push_back(
            _KLNPipelineStateBinary::initWithBinary_uniqueIdentifier_debugIdentifier(std::move(bytes), v.uniqueId, v.uniqueId));
        tables.push_back(_KLNProgramAddressTableMappedBinary::initWithMappedAddress_mappedSize_binaryUniqueId_type(
            v.code.allocation.gpuAddress, v.codeSize, v.uniqueId, name));
    }
}

void Device::DriverIntersectionTableDeleter::operator()(DriverIntersectionFunctionTableGen2* table) const
{
    // The table's class must be complete here for delete to run its destructor.
    delete table;
}

DriverIntersectionFunctionTableGen2* Device::setupDriverIntersectionTableIfNeeded()
{
    // Concurrent callers wait until the first has finished. The build must not call this method
    // itself, as it would wait on its own call.
    std::call_once(_driverIntersectionTableOnce, [this] {
        std::unique_ptr<DriverIntersectionFunctionTableGen2, DriverIntersectionTableDeleter> table(
            new DriverIntersectionFunctionTableGen2(*this));
        table->compileAndPopulateTable(_compiler.get());
        // Stored only once filled, so a half-built table is never returned; if the build throws,
        // the local pointer frees it and the next caller tries again.
        _driverIntersectionTable = std::move(table);
    });
    return _driverIntersectionTable.get();
}

}  // namespace Tarn
