/*
 * Packs lists of fragment inputs into tables of 32-bit words and keeps a GPU buffer of them in
 * step with the CPU copies. The constructor builds both lists in three variants before it
 * allocates, because the buffer size comes from the finished tables; placeBuffer then sets the
 * first set's address and fillVITBuffer derives the other two from it. A copy made by clone has
 * its own buffer, and patch edits its CPU tables through the names recorded during the build, then
 * writes the buffer again. The blit variant's updateVaryingTable shares the word helpers but fills
 * a single table and touches no buffer.
 */
#include "programs/program_varying_table.h"

#include <algorithm>
#include <cstring>

#include "device/tarn_device.h"
#include "platform/system/record_word32.h"
#include "programs/state_load/blit_fragment_esl_state.h"

namespace Tarn {
namespace {

// The flat code of variants 0, 1 and 2.
constexpr uint32_t kFlatCode[3] = {0, 0x18, 8};
// The hardware address of a block in the indirect-command-buffer code heap.
constexpr uint64_t kIndirectCodeHeapBias = uint64_t{1} << 36;

namespace F = VaryingTableFields;

// The header's counts: components add up, the slot count is raised (each a 7-bit value; the header's
// other bits stay).
void addComponents(uint32_t& header, uint32_t count)
{
    // A fresh header is 1, which is slot count 1 and no components; adding 3 components makes it
    // 0x301.
    header = sysWord32With(header, F::componentCount, sysWord32Get(header, F::componentCount) + count);
}

void raiseSlotCount(uint32_t& header, uint32_t slots)
{
    // The count is the highest end reached, not a sum, so the order of the inputs does not matter:
    // ends 5 and 3 leave 5.
    header = sysWord32With(header, F::slotCount, std::max<uint64_t>(sysWord32Get(header, F::slotCount), slots & 0x7F));
}

// An entry of the input at `location` reading `slot`, with its code byte.
uint32_t entryWord(uint32_t location, uint32_t slot, uint32_t code)
{
    // Code, slot and location take one byte each from the bottom up: location 2, slot 4 and code
    // 0x1F give 0x0002041F.
    return sysWord32With(sysWord32With(sysWord32With(0, F::location, location), F::slot, slot), F::code, code);
}
// The code byte of an input of `components` components read in `mode`.
uint32_t componentsCode(uint32_t mode, uint32_t components) { return mode | ((components - 1) & 3); }

}  // namespace

// Takes kind 1 inputs only and derives each slot from the selector alone, without vertex outputs.
// A list with more than 127 of them gives nullopt, by which time the table already holds the first
// 127.
std::optional<BlitFragmentProgramVariantESLState::VaryingTableSize>
BlitFragmentProgramVariantESLState::updateVaryingTable(VaryingTableBits& table,
                                                       const std::vector<FragmentShaderIteration>& iterations)
{
    std::array<uint32_t, 129>& w = table.words;
    uint32_t n = 0;
    for (const FragmentShaderIteration& it : iterations) {
        if (it.kind != 1) continue;
        if (n >= VaryingTableBits::kMaxEntries) return std::nullopt;
        // Slot 0 is left to other uses, so selector 3 with 4 components reads slot 4, gets code
        // 0x1F and raises the slot count to 8.
        const uint32_t slot = (it.selector + 1) & 0x7F;
        w[n + 1] = entryWord(it.location, slot, componentsCode(0x1C, it.components));
        addComponents(w[0], it.components);
        raiseSlotCount(w[0], it.selector + it.components + 1);
        ++n;
    }
    // Entries end at word 127, so the count in word 128 can't overwrite one, and the byte size
    // returned below leaves it out.
    if (n > 0) w[128] = n;
    return VaryingTableSize{n ? (uint64_t{n} + 1) * 4 : 0, n};
}

// Skips the same kinds as updateVaryingTable, so both count the same entries. The sum with 6 is
// done in 64 bits so that a large order value can't wrap round to a valid position.
bool ProgramVaryingTable::listFits(const std::vector<FragmentShaderIteration>& iterations,
                                   const std::vector<uint32_t>& outputOrder,
                                   const std::vector<VertexShaderOutput>& vertexOutputs)
{
    size_t entries = 0;
    for (const FragmentShaderIteration& it : iterations) {
        if ((it.kind >= 2 && it.kind <= 4) || it.kind > 10) continue;
        if (++entries > VaryingTableBits::kMaxEntries) return false;
        const bool varying = it.kind == 1 || it.kind == 9 || it.kind == 10;
        if (varying && (it.selector >= outputOrder.size() || uint64_t{outputOrder[it.selector]} + 6 >= vertexOutputs.size()))
            return false;
    }
    return true;
}

ProgramVaryingTable::ListResult ProgramVaryingTable::updateVaryingTable(
    const std::vector<FragmentShaderIteration>& iterations, Tables& tables, std::vector<VITFragmentInfo>& names,
    const std::vector<uint32_t>& outputOrder, const std::vector<VertexShaderOutput>& vertexOutputs)
{
    // A first pass over the whole list is needed because the varyings' base slot depends on fixed
    // inputs that may come after them.
    bool seen6 = false, seen8zero = false, seen8other = false;
    for (const FragmentShaderIteration& it : iterations) {
        seen6 = seen6 || it.kind == 6;
        if (it.kind == 8) (it.selector == 0 ? seen8zero : seen8other) = true;
    }
    // Fixed inputs take the first slots; the varyings follow from `next`.
    uint32_t next = seen6 ? 2 : 1;
    // With kind 6 and both forms of kind 8 present, kind 6 has slot 1, slotZero is 2, slotOther is
    // 4 and the varyings start at 6.
    uint32_t slotZero = 0, slotOther = 0;
    if (seen8zero) {
        slotZero = next;
        next += 2;
    }
    if (seen8other) {
        slotOther = next;
        next += 2;
    }
    // Stands in for an output that can't be found: location 0, mode 0 and an empty name, which
    // patch skips. The lambda returns references to it, so it has to outlive the loops.
    const VertexShaderOutput none;
    auto outputFor = [&](uint32_t selector) -> const VertexShaderOutput& {
        if (selector >= outputOrder.size()) return none;
        const uint64_t position = uint64_t{outputOrder[selector]} + 6;
        return position < vertexOutputs.size() ? vertexOutputs[position] : none;
    };

    uint32_t n = 0;
    for (unsigned v = 0; v < 3; ++v) {
        const uint32_t flat = kFlatCode[v];
        std::array<uint32_t, 129>& w = tables[v].words;
        n = 0;
        for (const FragmentShaderIteration& it : iterations) {
            if ((it.kind >= 2 && it.kind <= 4) || it.kind > 10) continue;
            if (n >= VaryingTableBits::kMaxEntries) break;
            uint32_t entry = 0;
            switch (it.kind) {
            case 0:
                entry = entryWord(it.location, 0, 0x0C);
                addComponents(w[0], 1);
                break;
            case 5:
                entry = entryWord(it.location, 0, 0x4D);
                addComponents(w[0], 2);
                break;
            case 6:
                entry = entryWord(it.location, 1, 0x2C);
                addComponents(w[0], 1);
                raiseSlotCount(w[0], 2);
                break;
            case 7:
                // Gives 0x60, 0x78 and 0x68 for variants 0, 1 and 2.
                entry = entryWord(it.location, 0, 0x60 + flat);
                addComponents(w[0], 1);
                break;
            case 8: {
                const uint32_t slot = it.selector == 0 ? slotZero : slotOther;
                entry = entryWord(it.location, slot, (it.selector == 0 ? 0x10 : 0) + 0xAD);
                addComponents(w[0], 2);
                raiseSlotCount(w[0], slot + 2);
                break;
            }
            default: {  // 1, 9, 10: varyings
                const VertexShaderOutput& out = outputFor(it.selector);
                // Output locations count 16-bit units, two to a slot: location 8, base 6 and
                // offset 1 give slot 11.
                const uint32_t slot = it.slotOffset + next + (out.location >> 1);
                uint32_t mode = flat;
                // An output of mode 1 keeps the variant's flat code; for the others the input's
                // kind decides, and all three variants get the same code. Every mode here has its
                // low two bits clear, which componentsCode needs for the component count.
                if (out.mode != 1) {
                    if (it.kind == 10) mode = 0x18;
                    else if (it.kind == 9) mode = out.mode ? 0x0C : 0x14;
                    else mode = out.mode ? 0x0C : 0x1C;
                }
                entry = entryWord(it.location, slot, componentsCode(mode, it.components));
                addComponents(w[0], it.components);
                if (!out.flag) raiseSlotCount(w[0], slot + it.components);
                // An entry has the same index in all three variants, so one list of names serves
                // them all.
                if (v == 0) names.push_back({n, out.name});
                break;
            }
            }
            w[n + 1] = entry;
            ++n;
        }
        if (n > 0) w[128] = n;
    }
    // The skip and the limit don't depend on the variant, so the last variant's n holds for each
    // table.
    return {n ? (uint64_t{n} + 1) * 4 : 0, uint64_t{next} << 32 | n};
}

// An empty list keeps its defaults: no bytes, no entries and base slot 1. If neither list yields
// an entry, no buffer is allocated and the addresses stay 0.
ProgramVaryingTable::ProgramVaryingTable(Device& d, bool indirectCodeHeap,
                                         const std::vector<FragmentShaderIteration>& listA,
                                         const std::vector<FragmentShaderIteration>& listB,
                                         const std::vector<uint32_t>& outputOrder,
                                         const std::vector<VertexShaderOutput>& vertexOutputs)
    : device(&d), heapIndex(indirectCodeHeap ? 3 : 1)
{
    const std::vector<FragmentShaderIteration>* lists[2] = {&listA, &listB};
    for (unsigned l = 0; l < 2; ++l) {
        if (lists[l]->empty()) continue;
        const ListResult r = updateVaryingTable(*lists[l], tables[l], names[l], outputOrder, vertexOutputs);
        tableBytes[l] = r.tableBytes;
        entries[l] = static_cast<uint32_t>(r.countAndBase);
        baseSlot[l] = static_cast<uint32_t>(r.countAndBase >> 32);
    }
    if (bufferBytes() == 0) return;
    placeBuffer();
    fillVITBuffer(static_cast<uint8_t*>(buffer.allocation.cpuAddress));
}

void ProgramVaryingTable::placeBuffer()
{
    // The size must be final here, since bufferBytes is computed from tableBytes.
    Heap<true>& heap = heapIndex == 3 ? device->_heaps->icbCode() : device->_heaps->code();
    buffer.allocate(heap, bufferBytes());
    vitAddress[0] = buffer.allocation.gpuAddress + (heapIndex == 3 ? kIndirectCodeHeapBias : 0);
}

// With 3 entries in A and 1 in B, the tables take 16 and 8 bytes: sets start at 0, 24 and 48, with
// A 8 bytes into each. A null destination skips the copying but still updates the addresses, which
// need vitAddress[0] to be set.
void ProgramVaryingTable::fillVITBuffer(uint8_t* dst)
{
    const uint64_t a = tableBytes[0], b = tableBytes[1];
    if (dst)
        for (unsigned k = 0; k < 3; ++k) {
            uint8_t* set = dst + k * (a + b);
            if (b) std::memcpy(set, tables[1][k].words.data(), b);
            if (a) std::memcpy(set + b, tables[0][k].words.data(), a);
        }
    vitAddress[1] = vitAddress[0] + (a + b);
    vitAddress[2] = vitAddress[0] + 2 * (a + b);
}

std::unique_ptr<ProgramVaryingTable> ProgramVaryingTable::clone() const
{
    std::unique_ptr<ProgramVaryingTable> copy(new ProgramVaryingTable());
    std::copy(std::begin(baseSlot), std::end(baseSlot), copy->baseSlot);
    std::copy(std::begin(tableBytes), std::end(tableBytes), copy->tableBytes);
    std::copy(std::begin(entries), std::end(entries), copy->entries);
    copy->vitAddress = vitAddress;
    copy->tables = tables;
    copy->names = names;
    copy->retainedDevice = retainedDevice;
    copy->device = device;
    copy->heapIndex = heapIndex;
    if (bufferBytes() == 0) return copy;
    // Replaces the source's addresses copied above with those of the new buffer; fillVITBuffer
    // then redoes the other two.
    copy->placeBuffer();
    auto* dst = static_cast<uint8_t*>(copy->buffer.allocation.cpuAddress);
    copy->fillVITBuffer(dst);
    // The source's buffer holds what its last patch wrote.
    if (dst && buffer.allocation.cpuAddress) std::memcpy(dst, buffer.allocation.cpuAddress, bufferBytes());
    return copy;
}

// Each slot is computed from the map and the base slot, never from the entry's earlier slot, so
// patching again with the same map changes nothing. The code, the location and the header stay as
// built.
void ProgramVaryingTable::patch(const std::unordered_map<std::string, uint32_t>& outputSlots)
{
    for (unsigned l = 0; l < 2; ++l)
        for (const VITFragmentInfo& info : names[l]) {
            if (info.name.empty()) continue;
            const auto it = outputSlots.find(info.name);
            if (it == outputSlots.end()) continue;
            // Location 6 with base slot 2 gives slot 5.
            const uint32_t slot = (it->second >> 1) + baseSlot[l];
            for (VaryingTableBits& t : tables[l]) {
                uint32_t& w = t.words[info.index + 1];
                w = sysWord32With(w, F::slot, slot);
            }
        }
    fillVITBuffer(static_cast<uint8_t*>(buffer.allocation.cpuAddress));
}

}  // namespace Tarn
