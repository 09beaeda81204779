/*
 * Builds and describes the state of a compute pipeline: the execute-indirect record, the spill and
 * ray payload figures taken from its intersection sets, and the lists of resources and binaries it
 * runs with. ComputePipeline works from the compute variant plus an optional user state that holds
 * libraries, intersection sets and buffers. Most walks visit the variant first and then that
 * state, skipping null members. TarnSorrelFamilyComputePipeline wraps this for the API and owns
 * the order of teardown.
 */
#include "compute/tarn_compute_pipeline.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>

#include "compiler/tarn_binary_function.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "isa/quill_branch.h"
#include "linker/tarn_dynamic_library.h"
#include "memory/tarn_heap_buffer.h"
#include "platform/gantry/resource.h"
#include "platform/gantry/resource_list.h"
#include "platform/kiln/function_table_descriptors.h"
#include "programs/intersection_pipeline_set.h"
#include "programs/variants/user_program_variants.h"
#include "raytracing/intersection_pipeline_table_set.h"
#include "raytracing/user_intersection_function_table.h"
#include "raytracing/visible_function_table.h"

namespace Tarn {

// Turns the inputs into the record's bytes. The branch is emitted at the start of the record and
// the other fields are then set at their own offsets.
ExecuteIndirectRecord ExecuteIndirectRecord::compose(const Inputs& in)
{
    ExecuteIndirectRecord r;
    // An absolute branch (opcode 8, encoding group 3, absolute target) to the state-load program.
    TarnQuillInstruction_B_1 branch = TarnQuillInstruction_B_1::templateRecord();
    branch.classFlag = true;
    // Keeps the low 48 bits of the program address.
    branch.target = in.stateLoadProgramAddress & 0xFFFFFFFFFFFFull;
    branch.emit(r.bytes);
    r.set(L::launchWordB, L::kLaunchWordBBase + 8u * (in.launchWordB & 0xFFF));
    // The low 18 bits are scaled by 8 and offset by 4, so an input of 3 is stored as 28.
    r.set(L::launchWordA, 4u + 8u * (in.launchWordA & 0x3FFFF));
    r.set(L::reserved14, 0);
    r.set(L::stateFlags, L::kStateFlags);
    // The size counts 4-byte words and the record holds bytes: 6 words are stored as 24.
    r.set(L::indirectArguments, 4ull * in.indirectArgumentSize & 0xFFFFFFFFu);
    // Rounds bytes up to whole words, so 10 bytes give 3. The 64-bit type keeps the added 3 from
    // wrapping for very large inputs.
    r.set(L::imageblockWords, (uint64_t{in.imageblockBytesPerThread} + 3) / 4 & 0xFFFFFFFFu);
    r.set(L::lmSpillSize, in.maxLmSpillSize);
    // Counts whole groups of 32 threads and drops a remainder. A capacity of 1024 with 16 bytes
    // per group gives 32 x 16 = 512 bytes.
    r.set(L::sgprLmBytes, uint64_t{in.threadCapacity / 32} * in.maxSgprLmSize & 0xFFFFFFFFu);
    r.set(L::gotAddress, in.gotAddress);
    r.set(L::globalConstructorsAddress, in.globalConstructorsAddress);
    r.set(L::scsConfigTableAddress, in.scsConfigTableAddress);
    return r;
}

// Bytes of the destination in the two gaps keep what they held, so a caller can fill them
// separately. The destination must have room for kSize bytes.
void ExecuteIndirectRecord::writeTo(uint8_t* out) const
{
    // Everything but 0x34-0x43 and 0x54-0x57.
    std::memcpy(out, bytes, 0x34);
    std::memcpy(out + 0x44, bytes + 0x44, 0x10);
    std::memcpy(out + 0x58, bytes + 0x58, kSize - 0x58);
}

UserComputePipelineState::~UserComputePipelineState()
{
    // A derived pipeline's record is its parent's: forget it instead of returning it to the heap.
    if (descendent_pipeline) ei_state.allocation.allocation = {};
    else ei_state.allocation.reset();
    ift_spill_info.reset();
    // Sets go last first, then the handles, before the libraries their code links.
    while (!intersection_pipeline_sets.empty()) intersection_pipeline_sets.pop_back();
    name_to_function_map.clear();
    function_handle_map.clear();
}

namespace {

// Bytes of register state every program's stack figure carries beside its spill and TLS bytes.
constexpr int64_t kStackOverheadBytes = 17280;
constexpr int64_t kThreadsPerGroup = 32;

// Rounds up to whole pages: 4097 bytes take two pages of 4096, and 0 bytes take none.
int64_t pagesOf(int64_t bytes, int64_t pageBytes) { return (bytes + pageBytes - 1) / pageBytes; }

// The config entries are 32-bit, so page totals worked out in 64 bits are limited here instead of
// wrapping.
int32_t saturated(int64_t v)
{
    return static_cast<int32_t>(std::clamp<int64_t>(v, 0, std::numeric_limits<int32_t>::max()));
}

}  // namespace

// Scales per-thread bytes to a group of 32 and counts them in both 4 KiB and 64 KiB pages. A stack
// of 100 bytes gives 100 x 32 + 17280 = 20480, so a4 is 5 and a64 is 1. With 64 IPR bytes, b4 and
// b64 are 1 each and pages is 8. Zero inputs still give 6 pages, from the fixed overhead.
IntersectionSpillPages IntersectionSpillPages::of(uint64_t stackBytes, uint64_t iprBytes)
{
    IntersectionSpillPages p;
    const int64_t S = static_cast<int64_t>(stackBytes) * kThreadsPerGroup + kStackOverheadBytes;
    const int64_t T = static_cast<int64_t>(iprBytes) * kThreadsPerGroup;
    p.a4 = pagesOf(S, 4096);
    p.a64 = pagesOf(S, 65536);
    p.b4 = pagesOf(T, 4096);
    p.b64 = pagesOf(T, 65536);
    p.pages = p.a4 + p.a64 + p.b4 + p.b64;
    return p;
}

// Weights the large pages by 10 and the small ones by 24 for each core, but never goes below the
// entry's own pages on all cores. With a4 5, a64, b4 and b64 1, 8 cores and 6 own pages, the
// result is max(160 + 1152, 48) = 1312.
int64_t IntersectionSpillPages::coreTotal(int64_t cores, int64_t ownPages) const
{
    return std::max((b64 + a64) * cores * 10 + (b4 + a4) * cores * 24, cores * ownPages);
}

// Merges the payload needs of every intersection pipeline into the loader state and copies the
// result to rayPayload. Without sets, rayPayload is left as it was.
void ComputePipeline::computeMaximumRayPayloadSizes()
{
    if (!user || user->intersection_pipeline_sets.empty()) return;
    // A reference, so the merge also changes the loader state. createScsPerShaderConfigTable takes
    // its layout word from there, and a table made before this merge would lack what the sets add.
    RayPayloadSizeAlignImpl& payload = user->loader_runtime_state.ray_payload_size_align;
    for (const auto& set : user->intersection_pipeline_sets)
        if (set)
            set->forEachPipelineState([&](const IntersectionPipeline&, const DynamicLoader::RuntimeState& s) {
                payload.merge(s.ray_payload_size_align);
            });
    rayPayload = payload;
}

// Installs an 8-byte table holding the payload layout word, for variants that ask for one by flag.
// In every other case an existing table is left in place.
void ComputePipeline::createScsPerShaderConfigTable(Device& device)
{
    const ComputeProgramVariant* v = getComputeVariant();
    if (!user || !v || !v->figures.has(ComputeVariantFlag::kPerShaderScsConfigTable) || !device._heaps) return;
    const bool indirect = user->supports_indirect_command_buffers;
    // Buffers of the generic heap are added to the encoders' resource usage; those of the indirect-
    // command-buffer heap are resident with it.
    std::shared_ptr<HeapBuffer> table =
        HeapBuffer::create(indirect ? device._heaps->icbGeneric() : device._heaps->generic(), 8, !indirect);
    // A table the heap could not provide is not installed: the record then carries no table address.
    if (!table || !table->cpuAddress()) {
        user->scs_per_shader_config_table = nullptr;
        return;
    }
    const uint64_t word = user->loader_runtime_state.ray_payload_size_align.layoutWord();
    std::memcpy(table->cpuAddress(), &word, sizeof word);
    // The previous table (if any) goes back to its heap with its last reference.
    user->scs_per_shader_config_table = std::move(table);
}

// Works out spill figures that cover the worst intersection pipeline across all sets. Every entry
// is a maximum, so the order of sets and pipelines does not matter.
void ComputePipeline::constructSpillParamsForIntersection(Device& device)
{
    if (!user || user->intersection_pipeline_sets.empty()) return;
    auto info = std::make_shared<HAL300::SpillInfo>(device);
    int32_t* c = info->gen4.config.c;
    // raise compares with the value already there, so the entries must start from zero.
    std::fill(std::begin(info->gen4.config.c), std::end(info->gen4.config.c), 0);
    const int64_t n = device._gpuCoreConfig.coreMaskBitCount();
    const auto raise = [](int32_t& entry, int64_t value) { entry = std::max(entry, saturated(value)); };
    for (const auto& set : user->intersection_pipeline_sets) {
        if (!set) continue;
        set->forEachPipelineState([&](const IntersectionPipeline& p, const DynamicLoader::RuntimeState& s) {
            const IntersectionSpillPages state =
                IntersectionSpillPages::of(uint64_t{s.tls_alloc_size} + s.total_spill_buffer_bytes, s.total_ipr_buffer_bytes);
            // The variant's own entry figures: its spill bytes and its IPR bytes.
            const IntersectionSpillPages own =
                p.variant ? IntersectionSpillPages::of(p.variant->stackBase, p.variant->interfaceBase)
                          : IntersectionSpillPages::of(0, 0);
            raise(c[7], state.coreTotal(n, own.pages));
            raise(c[9], own.pages);
            raise(c[10], state.pages);
        });
        set->patchEslPrograms();
    }
    user->ift_spill_info = info;
    // The device's entries are raised too, so that they cover this pipeline along with those that
    // raised them before. Entries not computed here are passed as zero.
    if (user->supports_indirect_command_buffers)
        for (unsigned i = 0; i < Device::kSpillConfigEntryCount; ++i) device.raiseIndirectCommandBufferSpillEntry(i, c[i]);
}

namespace {

using Visit = std::function<void(const GantryKilnResource*)>;

void visitChunk(const Heap<true>::Allocation& block, const Visit& visit)
{
    // A block that was never placed has no chunk and is skipped, which lets callers pass
    // allocations without checking them.
    if (block.chunk) visit(block.chunk);
}

// The kept reply image when there is one, else the placed code; empty when neither exists.
std::vector<uint8_t> binaryBytes(const std::string& kept, const void* image, uint64_t length)
{
    if (!kept.empty()) return {kept.begin(), kept.end()};
    const auto* bytes = static_cast<const uint8_t*>(image);
    if (!bytes || !length) return {};
    return {bytes, bytes + length};
}

// Debug identifiers (the project's choice): a variant's is the low 32 bits of its unique identifier, an
// intersection variant's its state-load debug identifier, a library's its module identifier.
Ref<_KLNPipelineStateBinary> variantBinary(const ProgramVariant& v, uint32_t debugIdentifier)
{
    return _KLNPipelineStateBinary::initWithBinary_uniqueIdentifier_debugIdentifier(
        binaryBytes(v.retained_reply, v.code.allocation.cpuAddress, v.codeSize), v.uniqueId, debugIdentifier);
}

// The text section stands in for the library's image when no image was kept.
Ref<_KLNPipelineStateBinary> libraryBinary(const DynamicLibrary& library)
{
    const DynamicLoader::SectionView text = library.moduleInfo().text;
    return _KLNPipelineStateBinary::initWithBinary_uniqueIdentifier_debugIdentifier(
        binaryBytes(library.image, text.cpu, text.size), library.uniqueId, library.moduleId);
}

}  // namespace

// With no memory of earlier walks to use, every resource goes through
// GantryResourceListAddResource.
void ComputePipeline::bindResources(GantryResourceList* list) { bindResources(list, nullptr); }

namespace {

// Calls `visit` with every resource `bindResources` enters, in the order of its walk: the variant's unique
// resources, then for each intersection set its state-load block (once built) and its variants' unique
// resources.
template <class Visit>
[[gnu::always_inline]] inline void forEachExecutedResource(const ComputePipeline& p, Visit&& visit)
{
    if (const ComputeProgramVariant* v = p.getComputeVariant(); v && v->esl) v->esl->forEachUniqueResource(visit);
    if (!p.user) return;
    for (const auto& set : p.user->intersection_pipeline_sets) {
        if (!set) continue;
        // The state-load block does not exist until the set's programs are built, and before that
        // there is nothing to enter.
        if (set->eslData()) visit(set->getEslResourceInfo());
        for (const IntersectionPipeline& ip : set->pipelines)
            if (ip.variant) ip.variant->eslState.forEachUniqueResource(visit);
    }
}

constexpr uint32_t kDriverResource = 0x80;

// Whether the walk would change nothing: each record it meets has the entry at its place in the walk
// made for that record, and the list entry the entry remembers was made from that record, is of the
// record's allocation and holds the driver flag (what GantryResourceListRemembers accepts first), so
// that the walk would neither enter a record nor rewrite an entry. It would at most drop entries behind
// a shorter walk, which only later walks compare. A record held in some other way, or met beyond the
// entries, takes the walk.
bool stillListed(const ComputePipeline& p, const GantryResourceList* list, const ComputePipeline::ListedResources& listed)
{
    if (!list) return false;
    const ComputePipeline::ListedResources::Entry* const entries = listed.entries.data();
    const size_t count = listed.entries.size();
    const GantryResourceListEntry* const inList = list->entries.data();
    const size_t inListCount = list->entries.size();
    size_t walked = 0;
    // A walk that meets no resource leaves this true, so with a list given there is nothing to
    // bind.
    bool held = true;
    forEachExecutedResource(p, [&](const GantryKilnResource* r) __attribute__((always_inline)) {
        // Null resources take no place in the walk. bindResources skips them the same way, and the
        // two must agree or the entries would be compared with the wrong records.
        if (!r) return;
        if (held && walked < count) {
            const ComputePipeline::ListedResources::Entry& e = entries[walked];
            const auto at = static_cast<uint64_t>(e.listed.at);
            // The remembered position may come from another or longer list, so it is checked
            // against the size before inList is indexed.
            held = e.record == &r->_res && e.listed.kernelId == r->_res.kernelId && at < inListCount &&
                   inList[at].record == &r->_res && (inList[at].flags & kDriverResource) != 0;
        } else {
            // The walk cannot be stopped from here, so a mismatch is remembered and the remaining
            // visits do little more than count.
            held = false;
        }
        ++walked;
    });
    return held;
}

}  // namespace

// The short path for repeated binds: when the check passes, the list is not touched.
void ComputePipeline::bindResources(GantryResourceList* list, ListedResources& listed)
{
    if (!stillListed(*this, list, listed)) bindResources(list, &listed);
}

void ComputePipeline::bindResources(GantryResourceList* list, ListedResources* listed)
{
    size_t walked = 0;
    forEachExecutedResource(*this, [list, listed, &walked](const GantryKilnResource* r) {
        if (!r) return;
        const GantryAllocationRecord* record = &r->_res;
        if (!listed) {
            GantryResourceListAddResource(list, record, kDriverResource);
            return;
        }
        std::vector<ListedResources::Entry>& entries = listed->entries;
        // Entries grow by one as the walk reaches new places, so the first walk fills an empty
        // memory in order.
        if (walked == entries.size()) entries.emplace_back();
        ListedResources::Entry& e = entries[walked++];
        // A different record at this place clears what was remembered for the old one, so that
        // GantryResourceListEnterOnce does not take the old list position for the new record.
        if (e.record != record) e = {record, {}};
        GantryResourceListEnterOnce(list, e.listed, record, kDriverResource);
    });
    // Drops entries behind a shorter walk: after five resources and then three, the last two go.
    if (listed) listed->entries.resize(walked);
}

// Reports the pipeline's resources without changing a list. It also covers the dynamic libraries
// and, for pipelines usable from indirect command buffers, the blocks behind the execute-indirect
// record.
void ComputePipeline::enumResources(const Visit& visit) const
{
    // An empty std::function would throw when called.
    if (!visit) return;
    const ComputeProgramVariant* v = getComputeVariant();
    if (v && v->esl) v->esl->forEachUniqueResource(visit);
    if (!user) return;
    for (const auto& library : user->dylib_resources.dylibs)
        if (library) library->enumResources(visit);
    for (const auto& set : user->intersection_pipeline_sets)
        if (set)
            for (const IntersectionPipeline& p : set->pipelines)
                if (p.variant) p.variant->eslState.forEachUniqueResource(visit);
    if (!user->supports_indirect_command_buffers) return;
    if (v && v->esl) {
        const ExecuteIndirectState& ei = v->esl->executeIndirect;
        visitChunk(ei.programAllocation, visit);
        visitChunk(ei.gatherTableAllocation, visit);
        visitChunk(ei.indirectConstantBlock, visit);
    }
    const DynamicLoader::RuntimeState& rs = user->loader_runtime_state;
    // The three buffers are optional, and the temporary list holds a reference to each during the
    // loop.
    for (const std::shared_ptr<HeapBuffer>& buffer : {rs.got, rs.global_constructors, user->scs_per_shader_config_table})
        if (buffer) visitChunk(buffer->allocation(), visit);
    visitChunk(user->ei_state.allocation.allocation, visit);
}

// Appends to the caller's list: the pipeline's own program first, then its libraries, then its
// intersection programs. The type argument labels only the first; the others have fixed labels.
// Without a variant nothing is added, not even the libraries.
void ComputePipeline::appendProgramAddressTables(KLNProgramAddressTableMappedBinaries& out, const char* type) const
{
    using Entry = _KLNProgramAddressTableMappedBinary;
    const ComputeProgramVariant* v = getComputeVariant();
    if (!v) return;
    out.push_back(Entry::initWithMappedAddress_mappedSize_binaryUniqueId_type(v->code.allocation.gpuAddress, v->codeSize,
                                                                             v->uniqueId, type ? type : "compute"));
    if (!user) return;
    for (const auto& library : user->dylib_resources.dylibs) {
        if (!library) continue;
        const DynamicLoader::SectionView text = library->moduleInfo().text;
        out.push_back(Entry::initWithMappedAddress_mappedSize_binaryUniqueId_type(text.gpuAddress, text.size,
                                                                                 library->uniqueId, "compute-dylib-resource"));
    }
    for (const auto& set : user->intersection_pipeline_sets)
        if (set)
            for (const IntersectionPipeline& p : set->pipelines)
                if (p.variant)
                    out.push_back(Entry::initWithMappedAddress_mappedSize_binaryUniqueId_type(
                        p.variant->code.allocation.gpuAddress, p.variant->codeSize, p.variant->uniqueId, "user-intersection"));
}

// Groups the pipeline's binaries under the prefix and two names derived from it. Without a variant
// there is no map at all.
std::optional<KLNPipelineStateBinariesByType> ComputePipeline::getPipelineBinariesMap(const char* prefix) const
{
    const ComputeProgramVariant* v = getComputeVariant();
    if (!v) return std::nullopt;
    const std::string base = prefix ? prefix : "compute";
    KLNPipelineStateBinariesByType map;
    map[base].push_back(variantBinary(*v, static_cast<uint32_t>(v->uniqueId)));
    // Indexing creates both lists, so a caller finds the keys even when they stay empty. The first
    // reference is held across the second insertion, so the map type must keep references valid as
    // it grows.
    auto& libraries = map[base + "-dynamic-libraries"];
    auto& intersections = map[base + "-intersection-functions"];
    if (!user) return map;
    for (const auto& library : user->dylib_resources.dylibs)
        if (library) libraries.push_back(libraryBinary(*library));
    for (const auto& set : user->intersection_pipeline_sets)
        if (set)
            for (const IntersectionPipeline& p : set->pipelines)
                if (p.variant) intersections.push_back(variantBinary(*p.variant, static_cast<uint32_t>(p.variant->eslState.debugId)));
    return map;
}

}  // namespace Tarn

Ref<TarnSorrelFamilyComputePipeline> TarnSorrelFamilyComputePipeline::initWithDevice_pipelineStateDescriptor(
    TarnSorrelFamilyDevice* device, const KLNComputePipelineDescriptor* descriptor)
{
    auto p = Ref<TarnSorrelFamilyComputePipeline>::adopt(new TarnSorrelFamilyComputePipeline);
    // On failure p goes out of scope and its reference to the half-made pipeline is dropped.
    if (!p->_KLNComputePipelineState::initWithDevice_pipelineStateDescriptor(device, descriptor)) return nullptr;
    if (descriptor)
        if (const Ref<KLNFunction> function = descriptor->computeFunction()) p->_cp = function->vendorPrivate();
    p->_impl.user = std::make_shared<Tarn::UserComputePipelineState>();
    return p;
}

// Makes a pipeline with a user state of its own that keeps its parent alive through _basePipeline,
// because a derived pipeline's execute-indirect record belongs to the parent.
Ref<TarnSorrelFamilyComputePipeline> TarnSorrelFamilyComputePipeline::initWithParent(TarnSorrelFamilyComputePipeline* parent)
{
    auto p = Ref<TarnSorrelFamilyComputePipeline>::adopt(new TarnSorrelFamilyComputePipeline);
    if (!p->_KLNComputePipelineState::initWithParent(parent)) return nullptr;
    p->_basePipeline = Ref<TarnSorrelFamilyComputePipeline>(parent);
    p->_impl.user = std::make_shared<Tarn::UserComputePipelineState>();
    return p;
}

TarnSorrelFamilyComputePipeline::~TarnSorrelFamilyComputePipeline()
{
    // The user state goes while the device (and its heaps and pools), the variant's program and the
    // parent (whose record a derived pipeline points at) are still held; the variant is not the
    // pipeline's to delete.
    _impl.user.reset();
    _impl.setComputeVariant(nullptr, false);
    _basePipeline = nullptr;
    _cp = nullptr;
}

TarnSorrelFamilyDevice* TarnSorrelFamilyComputePipeline::device() const
{
    return static_cast<TarnSorrelFamilyDevice*>(_KLNComputePipelineState::device());
}

TarnSorrelFamilyFunctionHandle* TarnSorrelFamilyComputePipeline::functionHandleWithFunction(const KLNFunction* function) const
{
    if (!_impl.user) return nullptr;
    auto it = _impl.user->function_handle_map.find(function);
    // Handles are found by the identity of the function object; an unknown function gives null,
    // and the map keeps ownership of the handle.
    return it == _impl.user->function_handle_map.end() ? nullptr : it->second.get();
}

TarnSorrelFamilyFunctionHandle* TarnSorrelFamilyComputePipeline::functionHandleWithName(const char* name) const
{
    if (!name || !_impl.user) return nullptr;
    const auto& names = _impl.user->name_to_function_map;
    const auto it = names.find(name);
    // Two lookups are needed, name to function and function to handle, so a known name still gives
    // null when its function has no handle.
    return it == names.end() ? nullptr : functionHandleWithFunction(it->second.get());
}

TarnSorrelFamilyFunctionHandle* TarnSorrelFamilyComputePipeline::functionHandleWithBinaryFunction(
    const TarnSorrelFamilyBinaryFunction* function) const
{
    return function ? functionHandleWithFunction(function->function()) : nullptr;
}

uint32_t TarnSorrelFamilyComputePipeline::getComputeKernelTelemetryID() const
{
    const Tarn::ComputeProgramVariant* v = _impl.getComputeVariant();
    // The low half of the unique identifier, the same value variantBinary is given as debug
    // identifier for this variant; 0 means no variant.
    return v ? static_cast<uint32_t>(v->uniqueId) : 0;
}

Ref<TarnSorrelFamilyVisibleFunctionTable> TarnSorrelFamilyComputePipeline::newVisibleFunctionTableWithDescriptor(
    const KLNVisibleFunctionTableDescriptor* descriptor)
{
    TarnSorrelFamilyDevice* d = device();
    // The index is narrowed to 32 bits below, so one that would not fit is refused instead of
    // being cut.
    if (!descriptor || !d || !d->_impl || descriptor->resourceIndex() > std::numeric_limits<uint32_t>::max()) return nullptr;
    using Table = TarnSorrelFamilyVisibleFunctionTable;
    return Ref<Table>::adopt(Table::alloc()->initWithDevice_functionCount_options_isSuballocDisabled_resourceIndex_pipelineState_type(
        d, descriptor->functionCount(), 0, d->_impl->_disableDriverSuballocation,
        static_cast<uint32_t>(descriptor->resourceIndex()), this, Table::kTypeCompute));
}

Ref<TarnSorrelFamilyUserIntersectionFunctionTable> TarnSorrelFamilyComputePipeline::newIntersectionFunctionTableWithDescriptor(
    const KLNIntersectionFunctionTableDescriptor* descriptor)
{
    if (!descriptor) return nullptr;
    // The descriptor's index counts only when it is forced; otherwise 0 is passed on and the range
    // check below cannot fail.
    const uint64_t index = descriptor->forceResourceIndex() ? descriptor->resourceIndex() : 0;
    if (index > std::numeric_limits<uint32_t>::max()) return nullptr;
    using Table = TarnSorrelFamilyUserIntersectionFunctionTable;
    Table::PipelineSets sets;
    if (_impl.user)
        for (const auto& set : _impl.user->intersection_pipeline_sets) sets.push_back(Tarn::intersectionTableSetOf(set));
    return Ref<Table>::adopt(Table::alloc()->initWithDevice_numTableFnSlots_pipelineSets_pipeline_stage_resourceIndex(
        device(), descriptor->functionCount(), sets, this, 0, static_cast<uint32_t>(index)));
}

uint64_t TarnSorrelFamilyComputePipeline::allocatedSize() const
{
    const Tarn::ComputeProgramVariant* v = _impl.getComputeVariant();
    uint64_t bytes = v ? v->heapBytes : 0;
    if (_impl.user && _impl.user->supports_indirect_command_buffers) bytes += kExecuteIndirectRecordBytes;
    return bytes;
}

uint32_t TarnSorrelFamilyComputePipeline::staticThreadgroupMemoryLength() const
{
    const Tarn::ComputeProgramVariant* v = _impl.getComputeVariant();
    return v ? v->static_threadgroup_memory_length : 0;
}

// Rounds the bytes per thread up to a multiple of 4 and each dimension up to a power of two. With
// 5 bytes per thread, 30 x 17 is sized as 32 x 32 x 8 = 8192 bytes.
uint32_t TarnSorrelFamilyComputePipeline::imageblockMemoryLengthForDimensions(uint32_t width, uint32_t height,
                                                                             uint32_t) const
{
    const Tarn::ComputeProgramVariant* v = _impl.getComputeVariant();
    const uint32_t perThread = v ? (v->perThreadImageblockSize + 3) & ~3u : 0;
    // std::bit_ceil(0) is 1, so without this test an empty dimension would still be given memory.
    if (width * height * perThread == 0) return 0;
    return perThread * std::bit_ceil(width) * std::bit_ceil(height);
}

// For pipelines usable from indirect command buffers this is the GPU address of the pipeline
// state. Otherwise it is the address of a member of this object, unique only while the pipeline
// exists.
uint64_t TarnSorrelFamilyComputePipeline::uniqueIdentifier() const
{
    if (_impl.user && _impl.user->supports_indirect_command_buffers) return _impl.user->ei_state.pipeline_state_gpu_address;
    return reinterpret_cast<uint64_t>(&_impl);
}

uint64_t TarnSorrelFamilyComputePipeline::gpuResourceID() const
{
    return _impl.user ? _impl.user->resource_indirection_heap_allocation.index() : 0;
}
