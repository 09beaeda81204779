// What the render and TA blits read of the objects they build for one command: the fast-render fields
// a framebuffer gives, the views of the blit fragment and vertex programs the state loader emits, the
// source descriptor of a render or TA blit and the 1x1 dummy attachment of a TA command.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "blit/tarna_blit_render_blits.h"
#include "blit/tarna_blit_ta.h"
#include "blit/tarna_blit_usc_state_loader.h"

class TarnSorrelFamilyDevice;

namespace Tarn {

namespace HAL300 {
class Framebuffer;
class Texture;
class BlitFragmentProgramVariant;
class BlitVertexProgramVariant;
}  // namespace HAL300

// The fast-render fields of a render blit's framebuffer. Project choice: the framebuffer sets no flag,
// store-control or geometry word yet (as for the render passes' commands), so those are 0; the revision
// check holds when the device's compression flag is 1 and its revision is below 0xB0000.
RenderBlitFramebufferFields renderBlitFramebufferFields(const HAL300::Framebuffer& framebuffer);

// The loader's view of a blit fragment program. Project choice: the stage words are the fragment shader
// words 1-4 (the record after its header: varying counts, word 2, register count, the load-shader word
// that takes the program's address bits 38-47). Its argument block is gathered by the variant's
// description, as for the blit compute programs.
BlitProgramView blitFragmentProgramView(const HAL300::BlitFragmentProgramVariant& variant);
// The two precomputed primitive words of a blit fragment program. Project choice: the low halves of its
// pass-control word and of its fixed control word.
std::array<uint32_t, 2> blitFragmentPrimitiveWords(const HAL300::BlitFragmentProgramVariant& variant);

// A TA draw's view of a blit vertex program. Project choice: the 36 program bytes are the vertex-state
// record of its seven shader words (words 4 and 5 taking the program's address) with the varying-words
// address as the record's extra word; the primitive-state word is its output-select word. No argument
// block is gathered.
BlitVertexProgramView blitVertexProgramView(const HAL300::BlitVertexProgramVariant& variant);

// The read descriptor of `texture` as a render or TA blit places it: addressed at `slice` (plane 0,
// level 0) and restricted to the view's base level when the texture has more than one level.
std::array<uint64_t, 4> blitSourceDescriptor(const HAL300::Texture& texture, uint32_t slice);

// The 1x1 attachment of a TA command: an 8-bit unsigned integer texture over the 4 bytes at
// `gpuAddress`, without a descriptor slot. Null when the texture cannot be made.
std::unique_ptr<HAL300::Texture> makeTABlitDummyAttachment(TarnSorrelFamilyDevice* device, uint64_t gpuAddress);

class BlitDispatchContext;
class TarnStreamHardwareCommandRec;
// The objects a TA command's 3D part is built from, made and destroyed here: the dummy attachment over
// the 4 bytes at `attachmentGpu`, its 1x1 framebuffer, the framebuffer's tile programs (their words in
// the 3D part), their spill (the 3D part's descriptor), the framebuffer's data-buffer resources, render
// registers and fields. False when a program or a block could not be placed.
bool buildTABlitStartObjects(BlitDispatchContext& dispatch, TarnStreamHardwareCommandRec* command, uint64_t attachmentGpu);

// ---- shared with the downsample pass (blit/tarna_blit_downsample.cpp) ----
struct FramebufferResourceReference;
// The framebuffer's reference of a blit's resource array: the resource and the companions that are buffers.
FramebufferResourceReference renderBlitResourceReference(const GantryKilnResource* const* resources);
// The framebuffer's background-object and end-of-tile programs into the fast-render command's 3D part,
// and their render-stage spill. False when a program's copy was refused.
bool setupRenderBlitTilePrograms(BlitDispatchContext& dispatch, TarnStreamHardwareCommandRec* command,
                                 HAL300::Framebuffer& framebuffer);
// Marks a blit command skipped (nothing of it runs).
void markRenderBlitSkipped(BlitDispatchContext& dispatch, TarnStreamHardwareCommandRec* command);
// ---- end of the part shared with the downsample pass ----

}  // namespace Tarn
