// The pass's output map: which physical colour attachment each logical fragment output writes, from the
// encoder's colour attachment map or the bound pipeline's own, and the pipeline's per-output channel
// masks moved to those physical positions.
#include <cstring>

#include "render/render_context.h"

namespace Tarn {

namespace {

constexpr uint8_t kUnmappedOutput = 0xFF;
constexpr uint32_t kColorOutputs = 8;

}  // namespace

template <class Policy>
void RenderContext<Policy>::updateVirtualMapping(bool force, bool pipelineChanged)
{
    // Only a forced update, or a new pipeline whose fragment program reads the map, recomputes it.
    const OutputMapPipeline* pipeline = outputMapPipeline;
    if (!force && !pipelineChanged) return;
    if (!force && !(pipeline && pipeline->hasFragmentProgram && pipeline->fragmentUsesOutputMap)) return;

    // The source map, restricted to the attachments the framebuffer has.
    const uint8_t* source =
        pipelineChanged && pipeline && pipeline->hasOwnColorAttachmentMap ? pipeline->colorAttachmentMap : colorAttachmentMap;
    const uint32_t present = framebuffer ? framebuffer->colorPresentMask : 0;
    uint8_t map[kColorOutputs];
    for (uint32_t k = 0; k < kColorOutputs; ++k)
        map[k] = (present >> (source[k] & 31)) & 1 ? source[k] : kUnmappedOutput;

    // Whether the render targets changed.
    bool masks = false;
    if (std::memcmp(map, outputMap, kColorOutputs) != 0) {
        renderTargetsChanged = true;
        std::memcpy(outputMap, map, kColorOutputs);
        masks = true;
    } else if (!linkerStateChanged) {
        masks = renderTargetsChanged;
    } else if (pipelineChanged && pipeline) {
        renderTargetsChanged |= pipeline->lateBoundRenderTargets;
        masks = renderTargetsChanged;
    } else {
        linkerStateChanged = true;
        renderTargetsChanged = true;
        masks = true;
    }

    // The pipeline's channel masks at the physical positions.
    if (masks && pipelineChanged && pipeline) {
        uint32_t words[2] = {pipeline->statelessChannelMasks[0], pipeline->statelessChannelMasks[1]};
        if (pipeline->lateBoundRenderTargets) {
            for (uint32_t& word : words) {
                uint32_t moved = 0;
                for (uint32_t k = 0; k < kColorOutputs; ++k) {
                    // An unmapped output's nibble is dropped; so is one whose attachment index lies
                    // beyond the eight nibbles (it cannot be written).
                    if (outputMap[k] >= kColorOutputs) continue;
                    moved |= ((word >> (4 * k)) & 0xF) << (4 * outputMap[k]);
                }
                word = moved;
            }
        }
        renderTargetsChanged = words[0] != channelMasks[0] || words[1] != channelMasks[1];
        channelMasks[0] = words[0];
        channelMasks[1] = words[1];
        // The fragment program's depth/stencil (ISP) state follows its outputs.
        if (pipeline->hasFragmentProgram) {
            ++fragmentShaderISPStateUpdates;
            updateFragmentShaderISPState(boundFragmentVariant());
        }
    }

    // The stateless pipeline metadata arguments are bound again.
    ++statelessPsoMetadataBinds;
    bindStatelessPsoMetadataArgumentBuffer(force, pipelineChanged);
}

template class RenderContext<CommandEncoding>;
template class RenderContext<CommandEncodingNext>;

}  // namespace Tarn
