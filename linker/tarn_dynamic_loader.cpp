/*
 * Links entry points against placed modules in five steps that run in a fixed order on one Link
 * object. The symbol table and module data layout come first, then resource masks and register
 * needs are gathered into the entry points' states, then the GOT and module table are made or
 * shared, and last the resolved addresses are written into code, data words and those two buffers.
 * Each step reads what earlier ones stored, with the first entry point's state carrying the masks
 * and buffers for the whole link. A failure sets a flag in the Link, which is checked before
 * patching starts.
 */
#include "linker/tarn_dynamic_loader.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "linker/tarn_dynamic_library.h"
#include "memory/tarn_heap_buffer.h"

namespace Tarn::DynamicLoader {
namespace {

constexpr std::string_view kVisibleFunctionReference = ".KLN_VISIBLE_FN_REF";

uint32_t saturate(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

// base + increment x depth with the increment read as a signed 32-bit value; a result outside 0 to
// 2^32 - 1 saturates to 2^32 - 1.
uint32_t depthScaledTotal(uint32_t base, uint32_t increment, uint64_t depth)
{
    // The product can need up to 95 bits plus a sign, so it is formed in 128 bits. With base 100
    // and increment 0xFFFFFFF0 (-16), depth 2 gives 68, while depth 7 gives -12 and therefore
    // saturates.
    const __int128 total = __int128{base} + __int128{static_cast<int32_t>(increment)} * static_cast<__int128>(depth);
    return total < 0 || total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
}

// Division instead of masking lets the alignment be something other than a power of two, and
// alignments 0 and 1 return the value unchanged, which also avoids a division by zero. For
// example, 20 aligned to 16 is 35 / 16 * 16 = 32.
uint64_t alignUp(uint64_t v, uint64_t a) { return a <= 1 ? v : (v + a - 1) / a * a; }

void raise(uint32_t& into, uint32_t value)
{
    if (value > into) into = value;
}

// Shifting a 64-bit value by 64 is undefined in C++, so that case gets the full mask explicitly.
// Bit 3 gives 0b111 and bit 0 gives an empty mask.
uint64_t belowMask(unsigned bit) { return bit >= 64 ? ~0ull : (1ull << bit) - 1; }

// Bits of the 128-bit texture mask below bit t.
unsigned texturesBelow(const std::array<uint64_t, 2>& t, unsigned bit)
{
    if (bit < 64) return static_cast<unsigned>(std::popcount(t[0] & belowMask(bit)));
    // From bit 64 on, the whole first word counts; bit 64 itself adds nothing from the second word
    // because its mask is empty.
    return static_cast<unsigned>(std::popcount(t[0]) + std::popcount(t[1] & belowMask(bit - 64)));
}

// The slot of a resource symbol in the global resource table: 8-byte buffer slots indexed directly, then
// 8-byte texture and sampler slots and 4-byte local buffer slots for the used indices, in index order.
uint64_t resourceTableOffset(const ExternalSymbolInfo& r, const RuntimeState::GlobalBindingTableLayout& l)
{
    // Buffer space follows the highest used index, not the number of buffers, since these slots
    // are indexed directly. Mask 0b101 has 61 leading zeros, so it takes 8 * 3 = 24 bytes,
    // including the slot of the unused index 1.
    const uint64_t bufferBytes = l.global_binding_buffers ? 8 * (64 - std::countl_zero(l.global_binding_buffers)) : 0;
    const unsigned textures = static_cast<unsigned>(std::popcount(l.global_binding_textures[0]) +
                                                    std::popcount(l.global_binding_textures[1]));
    // The first non-empty mask decides the kind of symbol, and its lowest set bit is the index.
    // The non-zero tests matter because countr_zero of an empty mask would return 64.
    if (r.globalBufferMask) return 8ull * std::countr_zero(r.globalBufferMask);
    if (r.globalTextureMask[0] || r.globalTextureMask[1]) {
        const unsigned t = r.globalTextureMask[0] ? std::countr_zero(r.globalTextureMask[0])
                                                  : 64 + std::countr_zero(r.globalTextureMask[1]);
        // With 24 buffer bytes and textures 1 and 4 in use, texture 4 has one used texture below
        // it and lands at 24 + 8 = 32.
        return bufferBytes + 8ull * texturesBelow(l.global_binding_textures, t);
    }
    if (r.globalSamplerMask) {
        const unsigned s = static_cast<unsigned>(std::countr_zero(r.globalSamplerMask));
        return bufferBytes + 8ull * textures + 8ull * std::popcount(l.global_binding_samplers & belowMask(s));
    }
    if (r.localBufferMask) {
        const unsigned b = static_cast<unsigned>(std::countr_zero(r.localBufferMask));
        // Samplers also take 8 bytes each here. With 24 buffer bytes, two textures, one sampler
        // and local buffers 0 and 2, local buffer 2 lands at 24 + 8 * 3 + 4 * 1 = 52.
        return bufferBytes + 8ull * (textures + std::popcount(l.global_binding_samplers)) +
               4ull * std::popcount(l.global_binding_tgbuffers & belowMask(b));
    }
    // A record without a mask keeps the offset it was recorded with.
    return r.offset;
}

void orMasks(RuntimeState::GlobalBindingTableLayout& l, uint64_t buffers, const std::array<uint64_t, 2>& textures,
             uint64_t samplers, uint64_t locals)
{
    l.global_binding_buffers |= buffers;
    l.global_binding_textures[0] |= textures[0];
    l.global_binding_textures[1] |= textures[1];
    l.global_binding_samplers |= samplers;
    l.global_binding_tgbuffers |= locals;
}

void orFlags(RuntimeState& s, const std::array<uint8_t, 4>& flags, uint8_t auxiliary)
{
    // The position in the array decides which state field a flag reaches, so the order must match
    // wherever these arrays are filled. Flags are only added, which lets a template's flags
    // survive the link.
    s.has_side_effects |= flags[0];
    s.uses_dpg |= flags[1];
    s.reads_tgsrs |= flags[2];
    s.requires_builtin_state |= flags[3];
    s.has_texture_stores |= auxiliary;
}

// Writes `bytes` at `offset` of a buffer of `size` bytes; false (nothing written) outside it.
bool writeInside(uint8_t* buffer, uint64_t size, int64_t offset, const void* bytes, uint64_t length)
{
    // The offset is compared with the size first, so the subtraction cannot wrap; adding offset
    // and length instead could overflow. With size 16 and offset 12, a write of 8 bytes is refused
    // because only 4 remain.
    if (!buffer || offset < 0 || static_cast<uint64_t>(offset) > size || length > size - static_cast<uint64_t>(offset))
        return false;
    std::memcpy(buffer + offset, bytes, static_cast<size_t>(length));
    return true;
}

// The link of one call: its symbol table and module layout, shared by the steps.
class Link {
    using Relocation = LinkInfo::Relocation;

public:
    // The vectors are held by reference and the symbol table points at elements of `modules`, so
    // they must stay alive and must not be resized while the link runs.
    Link(Device& device, const std::vector<ModuleInfo>& modules, const std::vector<ModuleInfo>& modulesToLink,
         const std::vector<EntryPointInfo>& entryPoints, DynamicLibraryFilter* filter, std::string* errorOut,
         const SymbolAliases* aliases)
        : _device(device), _modules(modules), _toLink(modulesToLink), _entries(entryPoints), _filter(filter),
          _errorOut(errorOut), _aliases(aliases)
    {
    }

    bool layOut(uint32_t extraDataSize);
    void resourceMasks();
    void entryPointRequirements();
    void buffers(bool useIndirectCommandBufferHeaps, const DylibBuiltinState::MainBuiltinPsoState* block);
    bool patch();
    bool failed() const { return _failed; }

private:
    const LinkSymbol* resolve(const Relocation& import) const { return resolveImport(import.symbol, _table, _aliases); }
    // The flag is set even when the caller passed no error string, and a later failure replaces
    // the text of an earlier one.
    void fail(const char* text)
    {
        _failed = true;
        if (_errorOut) *_errorOut = text;
    }
    void reportUndefined()
    {
        _failed = true;
        if (_errorOut) *_errorOut = createErrorString(_toLink, _table, _aliases);
    }
    bool linkEntryPoint(const EntryPointInfo& entry);
    // Gives the computed table slot for a global resource and the recorded offset for other
    // symbols. The lookup goes by the record's address, so it has to be the same record object the
    // symbol table points to.
    uint64_t symbolOffset(const ExternalSymbolInfo& r) const
    {
        const auto it = _resourceOffsets.find(&r);
        return it == _resourceOffsets.end() ? r.offset : it->second;
    }
    uint64_t addressOf(const LinkSymbol& s) const;

    Device& _device;
    const std::vector<ModuleInfo>& _modules;
    const std::vector<ModuleInfo>& _toLink;
    const std::vector<EntryPointInfo>& _entries;
    DynamicLibraryFilter* _filter;
    std::string* _errorOut;
    const SymbolAliases* _aliases;

    SymbolTable _table;
    // Filled by layOut and keyed by the link information's owner; addressOf takes the module data
    // offset from it.
    DependentModuleDetails _details;
    // Offsets of the resource symbols in this link's resource table (kept here: the records belong to
    // modules other links may be reading).
    std::unordered_map<const ExternalSymbolInfo*, uint64_t> _resourceOffsets;
    bool _failed = false;
};

bool Link::layOut(uint32_t extraDataSize)
{
    uint64_t running = 0, floor = 0, gotSize = 0;
    uint32_t withData = 0;
    for (const ModuleInfo& m : _modules) {
        const LinkInfo& li = *m.linkInfo;
        // emplace leaves an existing key alone, so the order of `_modules` decides which
        // definition of a repeated name is used.
        for (const auto& [name, record] : li.exportedSymbols) _table.emplace(name, LinkSymbol{&record, &m});
        const uint64_t offset = alignUp(running, li.dataAlignment);
        _details[li.owner] = {m.text.gpuAddress, m.textConst.gpuAddress, m.data.gpuAddress, m.dataCommon.gpuAddress,
                              saturate(offset)};
        running = offset + li.dataSize;
        // Adds one for a module with data and nothing for one without; the data bytes themselves
        // are summed in `running`.
        withData += li.dataSize != 0;
        floor = std::max<uint64_t>(floor, li.dataSizeFloor);
        // Any one of these signs means the module needs a place in the GOT, even if its own GOT
        // layout has size 0.
        if (li.gotLayout.size || !li.gotLayout.offsets.empty() || li.usesGlobalOffsetTable) {
            // A module whose GOT entries have no place cannot be linked.
            if (li.gotBase == LinkInfo::kNoGOTBase) {
                fail(kGOTSpaceExceeded);
                return false;
            }
            // The size is the furthest end of any module's region, not a sum. Regions at 200 with
            // 40 bytes and at 300 with 8 bytes give max(240, 308) = 308.
            gotSize = std::max<uint64_t>(gotSize, uint64_t{li.gotBase} + li.gotLayout.size);
        }
    }
    // Adding 15 and clearing the low four bits rounds up to 16: 40 bytes of data with a floor of
    // 20 give 48. The upper bound has its low bits cleared too, so even a clamped size stays a
    // multiple of 16.
    const uint32_t dataSize = saturate(std::min<uint64_t>((std::max(running, floor) + 15) & ~15ull, UINT32_MAX & ~15u));
    for (const EntryPointInfo& e : _entries) {
        // The template must be copied before any field is written, since the copy replaces the
        // whole state. Later steps then raise the maxima from the template's values. When both
        // pointers name the same object there is nothing to copy.
        if (e.state != e.templateState) *e.state = *e.templateState;
        e.state->got_size = gotSize;
        e.state->global_constructor_count = withData;
        e.state->tls_alloc_size = dataSize;
        e.state->total_tls_size = saturate(uint64_t{dataSize} + extraDataSize);
    }
    return true;
}

void Link::resourceMasks()
{
    // The masks are collected in the main entry point's state alone, on top of what its template
    // already had.
    RuntimeState::GlobalBindingTableLayout& l = _entries.front().state->global_binding_table_layout;
    bool undefined = false;
    for (const ModuleInfo& m : _toLink) {
        const LinkInfo& li = *m.linkInfo;
        for (const Relocation& import : li.imports) {
            const LinkSymbol* s = resolve(import);
            // The loop goes on after an undefined import, so that the report can list all of them
            // at once.
            if (!s) {
                undefined = true;
                continue;
            }
            const ExternalSymbolInfo& r = *s->record;
            orMasks(l, r.globalBufferMask, r.globalTextureMask, r.globalSamplerMask, r.localBufferMask);
        }
        orMasks(l, li.globalBufferMask, li.globalTextureMask, li.globalSamplerMask, li.localBufferMask);
    }
    // The link fails with the entry points; the report is written now.
    if (undefined && _errorOut) *_errorOut = createErrorString(_toLink, _table, _aliases);

    // Offsets are computed after all masks are merged, because a slot depends on how many lower
    // indices are in use. If one module uses texture 4 and another adds texture 1, texture 4 moves
    // up by 8 bytes.
    for (const auto& [name, s] : _table)
        if (s.record->kind == kSymbolGlobalResource) _resourceOffsets[s.record] = resourceTableOffset(*s.record, l);
}

bool Link::linkEntryPoint(const EntryPointInfo& entry)
{
    RuntimeState& st = *entry.state;
    // A link from scratch has to count every module. Otherwise the state starts as a copy of the
    // template, so only the modules being linked can raise its maxima.
    const std::vector<ModuleInfo>& scan = entry.state == entry.templateState ? _modules : _toLink;
    uint32_t limit = kMaxThreadsPerThreadgroup;
    std::array<uint32_t, 2> perInvocation{};
    for (const ModuleInfo& m : scan) {
        const LinkInfo& li = *m.linkInfo;
        // Collects the largest spill among this module's imports and its constructor, and is
        // merged with the module's own figure further down.
        uint32_t spill = 0;
        for (const Relocation& import : li.imports) {
            const LinkSymbol* s = resolve(import);
            if (!s) {
                reportUndefined();
                return false;
            }
            const ExternalSymbolInfo& r = *s->record;
            raise(st.max_temporary_register_count, r.temporaryRegisters);
            raise(st.max_ipr_per_function_bytes, r.interfaceRegisters);
            orFlags(st, r.requirementFlags, r.auxiliaryFlag);
            raise(spill, r.spillBytes);
            raise(perInvocation[0], r.perInvocationSizes[0]);
            raise(perInvocation[1], r.perInvocationSizes[1]);
            // A record may name its own owner; if it does not, the identity of the module defining
            // the symbol is used.
            if (_filter) _filter->owners.insert(r.owner ? r.owner : s->module->linkInfo->owner);
            // Tested after each import, so the link stops at the first one that brings the count
            // to the limit: 126 passes and 127 fails.
            if (st.max_temporary_register_count >= kTemporaryRegisterLimit) {
                fail(kTemporaryRegistersExceeded);
                return false;
            }
        }
        // A non-null owner marks a module that has a constructor, and its needs are counted like
        // those of an imported function.
        if (li.globalConstructor.owner) {
            raise(st.max_temporary_register_count, li.globalConstructor.temporaryRegisters);
            raise(spill, li.globalConstructor.spillBytes);
            raise(perInvocation[0], li.globalConstructor.perInvocationSizes[0]);
            raise(perInvocation[1], li.globalConstructor.perInvocationSizes[1]);
        }
        // In both arrays index 0 feeds the temporary registers, 1 the interface registers, and 5
        // and 6 the two mxu sizes. Index 2 differs: for `v` it is the ordinary spill, for `l` the
        // separate stateless maximum. Indices 3 and 4 are read from `v` alone.
        const auto& v = li.visibleFunctionRequirements;
        const auto& l = li.listedFunctionRequirements;
        raise(st.max_spill_per_function_bytes, std::max(v[2], spill));
        // Zero means the module sets no limit. Limits of 512 and 768 give 512, and without any
        // limit the starting 1024 remains.
        if (li.upperLimit) limit = std::min(limit, li.upperLimit);
        raise(st.max_ipr_per_function_bytes, std::max(v[1], l[1]));
        raise(st.max_temporary_register_count, std::max(v[0], l[0]));
        raise(st.max_spill_per_stateless_pso_function_bytes, l[2]);
        raise(st.mxu_operand_gpr_bytes, std::max(v[5], l[5]));
        raise(st.mxu_accumulator_gpr_bytes, std::max(v[6], l[6]));
        raise(perInvocation[0], v[3]);
        raise(perInvocation[1], v[4]);
        orFlags(st, li.requirementFlags, li.auxiliaryFlag);
        st.ray_payload_size_align.merge(li.rayPayload);
    }
    st.max_tptg_from_dylibs = limit;
    // Totals: base + increment x depth. The stage setters store the increments as per call - base, so a
    // per-call figure below its base arrives as a wrapped increment: read as a signed 32-bit value it gives
    // the 32-bit result. Outside 32 bits the totals saturate, so an application's call depth cannot wrap
    // them below the limits.
    const uint64_t depth = st.max_call_stack_depth;
    const uint64_t base = st.base_spill_buffer_bytes;
    // Takes the larger of the spill over the full call depth and the base plus a single stateless
    // function. With base 64, 32 per function and depth 3 the first is 160; a stateless size of
    // 200 makes the second 264, which wins.
    st.total_spill_buffer_bytes = std::max(depthScaledTotal(st.base_spill_buffer_bytes, st.max_spill_per_function_bytes, depth),
                                           saturate(base + st.max_spill_per_stateless_pso_function_bytes));
    st.total_ipr_buffer_bytes = depthScaledTotal(st.base_ipr_buffer_bytes, st.max_ipr_per_function_bytes, depth);
    const uint32_t ipr = st.total_ipr_buffer_bytes;
    // These two add to the value already in the state instead of raising it. Depth and size are
    // both 32-bit values, so the 64-bit sum cannot wrap before saturate clamps it.
    st.max_lm_spill_size = saturate(st.max_lm_spill_size + depth * perInvocation[0]);
    st.max_sgpr_lm_size = saturate(st.max_sgpr_lm_size + depth * perInvocation[1]);
    // 16323 passes and 16324 fails. A total that was out of range has been saturated to 2^32 - 1,
    // so it fails here as well.
    if (ipr >= kInterfaceRegisterLimit) {
        fail(kInterfaceRegistersExceeded);
        return false;
    }
    return true;
}

void Link::entryPointRequirements()
{
    for (const EntryPointInfo& e : _entries) {
        // linkEntryPoint reports through the failure flag, and its return value is not used here.
        // Entry points after a failed one keep just the values set by layOut.
        if (_failed) break;
        linkEntryPoint(e);
    }
}

void Link::buffers(bool icb, const DylibBuiltinState::MainBuiltinPsoState* block)
{
    RuntimeState& m = *_entries.front().state;
    const RuntimeState& p = *_entries.front().templateState;
    const bool fromScratch = &m == &p;
    // Must come before the buffer decisions: the GOT is shared by all entry points, so the builtin
    // block is needed if any one of them requires it.
    for (const EntryPointInfo& e : _entries) {
        m.has_side_effects |= e.state->has_side_effects;
        m.uses_dpg |= e.state->uses_dpg;
        m.requires_builtin_state |= e.state->requires_builtin_state;
        m.has_texture_stores |= e.state->has_texture_stores;
        m.ray_ifb_payload_variants |= e.state->ray_ifb_payload_variants;
    }
    m.allocate_from_ei_heap = icb;
    HAL300::HeapSet& heaps = *_device._heaps;
    Heap<true>& heap = icb ? heaps.icbGeneric() : heaps.generic();
    const bool blockNeeded = m.requires_builtin_state && block;
    constexpr size_t kBlockBytes = sizeof(DylibBuiltinState::MainBuiltinPsoState);

    bool newGOT;
    if (fromScratch) {
        // From scratch, a GOT is made only if there is room for entries beyond the first GOT
        // offset or a builtin block to hold; otherwise `got` stays as it was.
        newGOT = m.got_size >= LinkInfo::kFirstGOTOffset || blockNeeded;
    } else {
        // The size is tested before memcmp so that the comparison cannot read past the template's
        // buffer.
        const bool templateBlockDiffers = blockNeeded && (!p.got || p.got->size() < kBlockBytes ||
                                                          std::memcmp(p.got->cpuAddress(), block->bytes, kBlockBytes) != 0);
        // The template's GOT is replaced when the block in it differs, when more space is needed
        // or when the heap changes; otherwise it is shared.
        newGOT = (blockNeeded && templateBlockDiffers) || m.got_size > p.got_size ||
                 p.allocate_from_ei_heap != m.allocate_from_ei_heap;
    }
    if (newGOT) {
        // The builtin block's bytes are always written, so the buffer holds at least them.
        std::shared_ptr<HeapBuffer> got = HeapBuffer::create(heap, std::max<uint64_t>(m.got_size, kBlockBytes), !icb);
        // patch writes entries just for the modules being linked, so the entries of the others
        // have to be carried over from the template. The minimum of the three sizes keeps the copy
        // inside both buffers.
        if (!fromScratch && p.got_size && p.got)
            std::memcpy(got->cpuAddress(), p.got->cpuAddress(),
                        static_cast<size_t>(std::min({p.got_size, p.got->size(), got->size()})));
        // Comes after the copy, which would otherwise put the template's block back over the new
        // one.
        if (blockNeeded) std::memcpy(got->cpuAddress(), block->bytes, kBlockBytes);
        else std::memset(got->cpuAddress(), 0, kBlockBytes);
        m.got = std::move(got);
    } else if (!fromScratch) {
        m.got = p.got;
    }

    // The module table has a word for every module with module data and for every constructor written.
    uint64_t constructors = 0;
    for (const ModuleInfo& mod : _toLink) constructors += mod.linkInfo->globalConstructor.owner != nullptr;
    // Both counts matter because a module may have a constructor but no module data, or the
    // reverse.
    const uint64_t entries = std::max<uint64_t>(m.global_constructor_count, constructors);
    // The two extra words are the leading size word and a closing zero. Three entries therefore
    // take 5 words, or 40 bytes.
    const uint64_t tableBytes = (entries + 2) * 8;
    // Without entries no table is created. Otherwise the template's table is reused if the count
    // and heap match and it is large enough.
    const bool share = entries == 0 || (!fromScratch && p.global_constructor_count == m.global_constructor_count &&
                                        p.allocate_from_ei_heap == m.allocate_from_ei_heap && p.global_constructors &&
                                        p.global_constructors->size() >= tableBytes);
    if (share) {
        if (!fromScratch) m.global_constructors = p.global_constructors;
    } else {
        std::shared_ptr<HeapBuffer> table = HeapBuffer::create(heap, tableBytes, !icb);
        if (!fromScratch && p.global_constructor_count && p.global_constructors)
            std::memcpy(table->cpuAddress(), p.global_constructors->cpuAddress(),
                        static_cast<size_t>(std::min({(uint64_t{p.global_constructor_count} + 2) * 8,
                                                      p.global_constructors->size(), tableBytes})));
        // Word 0 holds the module data size in 4-byte units, so 48 bytes are stored as 12. It is
        // written after the copy because the template's size may differ.
        const uint64_t word0 = m.tls_alloc_size >> 2;
        std::memcpy(table->cpuAddress(), &word0, 8);
        m.global_constructors = std::move(table);
    }
    // The other entry points share the main one's buffers, so patching the main state's buffers
    // once serves them all.
    for (size_t i = 1; i < _entries.size(); ++i) {
        _entries[i].state->got = m.got;
        _entries[i].state->global_constructors = m.global_constructors;
    }
}

uint64_t Link::addressOf(const LinkSymbol& s) const
{
    const ExternalSymbolInfo& r = *s.record;
    const ModuleInfo& d = *s.module;
    switch (r.kind) {
    case kSymbolText: return d.text.gpuAddress + r.offset;
    case kSymbolTextConst: return d.textConst.gpuAddress + r.offset;
    case kSymbolData: return d.data.gpuAddress + r.offset;
    case kSymbolCommonData: return d.dataCommon.gpuAddress + r.offset;
    // Module data has no fixed address: the result is the module's offset in the data area plus
    // the symbol's own. A module at 32 with a symbol at 8 gives 40.
    case kSymbolModuleData: {
        const auto it = _details.find(d.linkInfo->owner);
        return (it == _details.end() ? 0 : it->second.moduleDataOffset) + r.offset;
    }
    // Any other kind yields an offset; for a global resource that is its slot in the resource
    // table.
    default: return symbolOffset(r);
    }
}

bool Link::patch()
{
    const RuntimeState& m = *_entries.front().state;
    uint8_t* got = m.got ? m.got->cpuAddress() : nullptr;
    const uint64_t gotBytes = m.got ? m.got->size() : 0;
    uint8_t* table = m.global_constructors ? m.global_constructors->cpuAddress() : nullptr;
    const uint64_t tableBytes = m.global_constructors ? m.global_constructors->size() : 0;
    bool ok = true;
    // Constructor entries start after word 0, which holds the module data size.
    uint64_t nextWord = 1;
    for (const ModuleInfo& mod : _toLink) {
        const LinkInfo& li = *mod.linkInfo;
        for (const Relocation& import : li.imports) {
            const LinkSymbol* s = resolve(import);
            if (!s) {
                reportUndefined();
                return false;
            }
            const uint64_t a = addressOf(*s);
            // `a` includes the section address or the module's data offset, whereas this value
            // leaves them out. The offset relocation kinds below use it.
            const uint64_t offset = symbolOffset(*s->record);
            // The entry is looked up under the import's full name, without the cutting or aliasing
            // done by resolveImport. A missing entry counts as a failed write.
            auto gotWrite = [&](const void* bytes, uint64_t length) {
                const auto entry = li.gotLayout.offsets.find(import.symbol);
                if (entry == li.gotLayout.offsets.end()) return false;
                return writeInside(got, gotBytes, int64_t{li.gotBase} + entry->second, bytes, length);
            };
            switch (import.kind) {
            case kRelocImportLow:
                // The low and high relocations each carry half of the address: 0x100000020 is
                // split into 0x20 here and 1 in the next case. As `&=` does not short-circuit, the
                // remaining writes still run after one has failed.
                ok &= writeLoadImmediate(mod.text.cpu, mod.text.size, import.offset, static_cast<uint32_t>(a));
                break;
            case kRelocImportHigh:
                ok &= writeLoadImmediate(mod.text.cpu, mod.text.size, import.offset, static_cast<uint32_t>(a >> 32));
                break;
            case kRelocImportOffset:
                ok &= writeLoadImmediate(mod.text.cpu, mod.text.size, import.offset, static_cast<uint32_t>(offset));
                break;
            case kRelocImportCall: ok &= writeBranchAndLinkTarget(mod.text.cpu, mod.text.size, import.offset, a); break;
            case kRelocImportWord: ok &= writeInside(mod.data.cpu, mod.data.size, import.offset, &a, 8); break;
            case kRelocImportOffsetWord: ok &= writeInside(mod.data.cpu, mod.data.size, import.offset, &offset, 8); break;
            case kRelocGOTAddress8: ok &= gotWrite(&a, 8); break;
            case kRelocGOTAddress4: {
                const uint32_t low = static_cast<uint32_t>(a);
                ok &= gotWrite(&low, 4);
                break;
            }
            case kRelocGOTOffset2: {
                const uint16_t low = static_cast<uint16_t>(offset);
                ok &= gotWrite(&low, 2);
                break;
            }
            default: break;
            }
        }
        if (li.globalConstructor.owner) {
            // Each constructor writes its address and a zero, but the position moves on by just
            // one word. The next address overwrites that zero, and the last one stays as the end
            // mark.
            const uint64_t words[2] = {mod.text.gpuAddress + li.globalConstructor.offset, 0};
            ok &= writeInside(table, tableBytes, static_cast<int64_t>(nextWord * 8), words, sizeof words);
            ++nextWord;
        }
    }
    if (!ok) fail(kInvalidRelocation);
    return ok;
}

}  // namespace

const LinkSymbol* resolveImport(const std::string& symbol, const SymbolTable& symbolTable, const SymbolAliases* aliases)
{
    // A name such as "foo.KLN_VISIBLE_FN_REF.1" is cut to "foo"; a name without the marker is
    // looked up unchanged.
    std::string name = symbol;
    if (symbol.size() >= kVisibleFunctionReference.size())
        if (const size_t p = symbol.find(kVisibleFunctionReference); p != std::string::npos) name = symbol.substr(0, p);
    // Aliases are followed as long as they lead somewhere new; a cycle ends as undefined.
    for (size_t hops = 0;; ++hops) {
        const auto it = symbolTable.find(name);
        if (it != symbolTable.end()) return &it->second;
        // A chain through all n aliases needs n + 1 lookups, which this bound allows. With a -> b
        // and b -> a, the search gives up after the fourth lookup. The table is asked before the
        // aliases, so a defined name is never redirected.
        if (!aliases || hops > aliases->size()) return nullptr;
        const auto alias = aliases->find(name);
        if (alias == aliases->end()) return nullptr;
        name = alias->second;
    }
}

std::string createErrorString(const std::vector<ModuleInfo>& modules, const SymbolTable& symbolTable,
                              const SymbolAliases* aliases)
{
    std::string out = kUndefinedSymbolsHeader;
    // Prints the import's full name, not the cut or aliased one, and a symbol imported several
    // times gets a line each time.
    for (const ModuleInfo& m : modules)
        for (const LinkInfo::Relocation& import : m.linkInfo->imports)
            if (!resolveImport(import.symbol, symbolTable, aliases))
                out += "  " + import.symbol + ", referenced from: " + m.linkInfo->name + "\n";
    return out;
}

bool load(Device& device, const std::vector<ModuleInfo>& modules, const std::vector<ModuleInfo>& modulesToLink,
          const std::vector<EntryPointInfo>& entryPoints, uint32_t extraDataSize, DynamicLibraryFilter* filter,
          std::string* errorOut, bool useIndirectCommandBufferHeaps,
          const DylibBuiltinState::MainBuiltinPsoState* mainBuiltinState, const SymbolAliases* aliases)
{
    // These early returns leave the error string untouched.
    if (entryPoints.empty()) return false;
    for (const EntryPointInfo& e : entryPoints)
        if (!e.state || !e.templateState) return false;
    Link link(device, modules, modulesToLink, entryPoints, filter, errorOut, aliases);
    // layOut fails before any state is filled, so nothing later could use them. It must also
    // precede the mask step, because its template copy would erase masks already gathered.
    if (!link.layOut(extraDataSize)) return false;
    link.resourceMasks();
    link.entryPointRequirements();
    link.buffers(useIndirectCommandBufferHeaps, mainBuiltinState);
    // Tested after the buffers are made, so a failed requirement step ends here, before any code
    // or data word is patched.
    if (link.failed()) return false;
    return link.patch();
}

std::vector<Ref<TarnSorrelFamilyDynamicLibrary>> DynamicLibraryFilter::newFilteredLinkedDynamicLibraries(
    const std::vector<Ref<TarnSorrelFamilyDynamicLibrary>>& libraries) const
{
    std::vector<Ref<TarnSorrelFamilyDynamicLibrary>> kept;
    // Null entries and libraries without an implementation are skipped; a library listed twice is
    // kept twice.
    for (const auto& library : libraries)
        if (library && library->_impl && owners.count(library->_impl->linkInfo.owner)) kept.push_back(library);
    return kept;
}

}  // namespace Tarn::DynamicLoader
