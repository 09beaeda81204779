#include "programs/stage_runtime_update.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "isa/esl_state_load_encoder.h"

namespace Tarn {

void GlobalBindingTable::merge(const DynamicLoader::RuntimeState::GlobalBindingTableLayout& layout)
{
    max = std::max(max, layout.sampler_state_registers_count);
    masks[0] |= layout.global_binding_buffers;
    masks[1] |= layout.global_binding_textures[0];
    masks[2] |= layout.global_binding_textures[1];
    masks[3] |= layout.global_binding_samplers;
    masks[4] |= layout.global_binding_tgbuffers;
}

void GlobalBindingTable::rebuild(ThreadgroupBindingRule rule)
{
    bufferWords = masks[0] ? 2 * (64 - static_cast<uint32_t>(std::countl_zero(masks[0]))) : 0;
    gatheredWords = 2 * static_cast<uint32_t>(std::popcount(masks[1]) + std::popcount(masks[2]) + std::popcount(masks[3])) +
                    static_cast<uint32_t>(std::popcount(masks[4]));
    entries.assign(gatheredWords, 0);
    size_t at = 0;
    const auto eachBit = [](uint64_t mask, auto&& action) {
        for (; mask; mask &= mask - 1) action(static_cast<uint32_t>(std::countr_zero(mask)));
    };
    // Texture record words 14 and 15 of each bound texture (section 2), then sampler words 0 and 1
    // (section 3).
    for (unsigned half = 0; half < 2; ++half)
        eachBit(masks[1 + half], [&](uint32_t bit) {
            const uint32_t m = bit + 64 * half;
            entries[at++] = m * 32 + 0x4000000E;
            entries[at++] = m * 32 + 0x4000000F;
        });
    eachBit(masks[3], [&](uint32_t m) {
        entries[at++] = m * 8 + 0x60000000;
        entries[at++] = m * 8 + 0x60000001;
    });
    const auto record = [this](uint32_t m) {
        if (threadgroupMemoryIndices.size() < kMaxThreadgroupMemoryIndices) threadgroupMemoryIndices.push_back(m);
    };
    eachBit(masks[4], [&](uint32_t m) {
        switch (rule) {
        case ThreadgroupBindingRule::Vertex: break;
        case ThreadgroupBindingRule::Object: entries[at] = 166 + m; record(m); break;
        case ThreadgroupBindingRule::Mesh: entries[at] = 166; break;
        case ThreadgroupBindingRule::Fragment: entries[at] = 184 + m; break;
        case ThreadgroupBindingRule::Tile: entries[at] = 168 + m; break;
        case ThreadgroupBindingRule::Compute: entries[at] = 474 + m; record(m); break;
        }
        ++at;
    });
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
    const uint64_t spillWords = ((uint64_t{spillBufferBytes} + 3) >> 2) & 0xFFFF;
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
    if (encoder.finished() && encoder.ok() && encoder.variantType() != ProgramVariantType::NoLoadShaderHeader)
        encoder.encodeLoadShaderInPlace();
}

}  // namespace Tarn
