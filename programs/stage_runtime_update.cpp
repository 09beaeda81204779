/*
 * Turns the link state of pipelines into the sizes, gather entries and register word that a stage
 * variant needs. Layouts are first merged into the masks; the table update then derives everything
 * else from those masks, so it has to run again after a merge before the gatherer reflects it. The
 * spill and register figures take a separate path: they are raised from a runtime state, packed
 * into a register word and stored in the encoder's load-shader header.
 */
#include "programs/stage_runtime_update.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "isa/esl_state_load_encoder.h"

namespace Tarn {

void GlobalBindingTable::merge(const DynamicLoader::RuntimeState::GlobalBindingTableLayout& layout)
{
    // Maximum and OR make merging idempotent: a layout merged twice changes nothing.
    max = std::max(max, layout.sampler_state_registers_count);
    masks[0] |= layout.global_binding_buffers;
    masks[1] |= layout.global_binding_textures[0];
    masks[2] |= layout.global_binding_textures[1];
    masks[3] |= layout.global_binding_samplers;
    masks[4] |= layout.global_binding_tgbuffers;
}

bool ThreadgroupMemoryIndexList::add(uint32_t index)
{
    // The range check and the duplicate check together bound `_count` at 35, so the array write
    // below needs no check of its own.
    if (index > kMaxIndex) return false;
    if (contains(index)) return true;
    _indices[_count++] = index;
    _listed |= uint64_t{1} << index;
    return true;
}

bool GlobalBindingTable::acceptsThreadgroupBuffers(ThreadgroupBindingRule rule, uint64_t mask)
{
    const bool lists = rule == ThreadgroupBindingRule::Object || rule == ThreadgroupBindingRule::Compute;
    return !lists || (mask >> ThreadgroupMemoryIndexList::kCapacity) == 0;
}

bool GlobalBindingTable::updateGlobalBindingTableInfo(ThreadgroupBindingRule rule)
{
    // Sized by the highest bound buffer, gaps included: buffers 0 and 3 give 2 * 4 = 8 words. An
    // empty mask gives 0.
    bufferWords = masks[0] ? 2 * (64 - static_cast<uint32_t>(std::countl_zero(masks[0]))) : 0;
    // Has to equal the number of entries written below, since they are stored by index and the
    // vector does not grow.
    gatheredWords = 2 * static_cast<uint32_t>(std::popcount(masks[1]) + std::popcount(masks[2]) + std::popcount(masks[3])) +
                    static_cast<uint32_t>(std::popcount(masks[4]));
    gatherer.segments.clear();
    gatherer.flat_offsets.clear();
    gatherer.entry_count = gatheredWords;
    gatherer.optimized = false;
    std::vector<DriverArgumentOffset>& entries = gatherer.entries;
    entries.assign(gatheredWords, DriverArgumentOffset{});
    size_t at = 0;
    const auto eachBit = [](uint64_t mask, auto&& action) {
        for (; mask; mask &= mask - 1) action(static_cast<uint32_t>(std::countr_zero(mask)));
    };
    // Words 14 and 15 of each bound texture record (section 2), then words 0 and 1 of each bound sampler
    // record (section 3).
    for (unsigned half = 0; half < 2; ++half)
        eachBit(masks[1 + half], [&](uint32_t bit) {
            // Texture 70 is bit 6 of the second half, so its entries refer to words 2254 and 2255.
            const uint32_t m = bit + 64 * half;
            entries[at++] = DriverArgumentOffset::make(2, m * 32 + 14);
            entries[at++] = DriverArgumentOffset::make(2, m * 32 + 15);
        });
    eachBit(masks[3], [&](uint32_t m) {
        entries[at++] = DriverArgumentOffset::make(3, m * 8);
        entries[at++] = DriverArgumentOffset::make(3, m * 8 + 1);
    });
    bool listed = true;
    // `add` stands before `&&` so that a refused index does not keep later ones from being listed.
    // The list is not cleared here, so indices keep their places across rebuilds.
    const auto record = [this, &listed](uint32_t m) { listed = threadgroup_memory_indices.add(m) && listed; };
    // The threadgroup-memory words: driver words (section 0) by the stage's rule.
    const auto driverWord = [](uint32_t word) { return DriverArgumentOffset::make(0, word); };
    eachBit(masks[4], [&](uint32_t m) {
        switch (rule) {
        case ThreadgroupBindingRule::Vertex: break;
        case ThreadgroupBindingRule::Object: entries[at] = driverWord(166 + m); record(m); break;
        case ThreadgroupBindingRule::Mesh: entries[at] = driverWord(166); break;
        case ThreadgroupBindingRule::Fragment: entries[at] = driverWord(184 + m); break;
        case ThreadgroupBindingRule::Tile: entries[at] = driverWord(168 + m); break;
        case ThreadgroupBindingRule::Compute: entries[at] = driverWord(474 + m); record(m); break;
        }
        // Advances for the vertex rule too, whose entries keep their default value.
        ++at;
    });
    gatherer.finalizeForOptimizedGather();
    return listed;
}

void LoadShaderFigures::raise(const DynamicLoader::RuntimeState& state)
{
    temporaryRegisterCount = std::max(temporaryRegisterCount, state.max_temporary_register_count);
    // The sum saturates: a stack that large fails the pipeline's stack check anyway.
    const uint64_t spill = uint64_t{state.total_spill_buffer_bytes} + state.tls_alloc_size;
    spillBufferBytes = std::max<uint32_t>(
        spillBufferBytes, static_cast<uint32_t>(std::min<uint64_t>(spill, std::numeric_limits<uint32_t>::max())));
    iprBufferBytes = std::max(iprBufferBytes, state.total_ipr_buffer_bytes);
    raised = true;
}

uint64_t LoadShaderFigures::registerWord(uint64_t word) const
{
    using W = RegisterAllocationWordLayout;
    // Rounds up to whole words: 10 bytes take 3. The field keeps 16 bits.
    const uint64_t spillWords = ((uint64_t{spillBufferBytes} + 3) >> 2) & 0xFFFF;
    // Adding 1 and clearing bit 0 rounds the word count up to even: 20 bytes are 5 words and give
    // 6, 16 bytes are 4 and stay 4.
    const uint64_t iprField = ((((uint64_t{iprBufferBytes} + 3) >> 2) + 1) & 0xFFE);
    SysRecord<W> r;
    r.set(W::kept, recordOfWord64<W>(word).get(W::kept));
    r.set(W::interfaceCount, iprField);
    r.set(W::wordCountA, spillWords);
    r.set(W::wordCountB, spillWords);
    return recordWord64(r);
}

void writeLoadShaderFigures(ESLStateLoadEncoderGen2& encoder, const LoadShaderFigures& figures)
{
    uint64_t& word = encoder.loadShader.registerAllocation.allocationWord;
    word = figures.registerWord(word);
    // Otherwise only the stored word changes, and no code is rewritten.
    if (encoder.finished() && encoder.ok() && encoder.variantType() != ProgramVariantType::NoLoadShaderHeader)
        encoder.encodeLoadShaderInPlace();
}

}  // namespace Tarn
