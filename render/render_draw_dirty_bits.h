// The names of the bits of a render context's draw dirty word: each says which state group the next draw
// emits again. Every state emission clears the bits it used; a new pass, a split and the software end of
// tile set the groups every first draw needs.
#pragma once

#include <cstdint>

namespace Tarn {

inline constexpr uint64_t kDrawDirtyProvokingVertex = uint64_t{1} << 0;          // vertex state record
inline constexpr uint64_t kDrawDirtyProvokingVertexFragment = uint64_t{1} << 1;  // fragment state record
inline constexpr uint64_t kDrawDirtyVertexOutputBlock = uint64_t{1} << 2;
inline constexpr uint64_t kDrawDirtyObjectProgram = uint64_t{1} << 4;
inline constexpr uint64_t kDrawDirtyMeshProgram = uint64_t{1} << 5;
inline constexpr uint64_t kDrawDirtyVertexArguments = uint64_t{1} << 6;         // vertex stage arguments
inline constexpr uint64_t kDrawDirtyVertexBufferResidency = uint64_t{1} << 7;
inline constexpr uint64_t kDrawDirtyVertexTextureResidency = uint64_t{1} << 8;
inline constexpr uint64_t kDrawDirtyFragmentArguments = uint64_t{1} << 36;      // fragment stage arguments
inline constexpr uint64_t kDrawDirtyFragmentBufferResidency = uint64_t{1} << 37;
inline constexpr uint64_t kDrawDirtyFragmentTextureResidency = uint64_t{1} << 38;
inline constexpr uint64_t kDrawDirtyISPState = uint64_t{1} << 44;               // first ISP state block changed
inline constexpr uint64_t kDrawDirtyClipState = uint64_t{1} << 45;              // viewports or scissors changed
inline constexpr uint64_t kDrawDirtyDepthBias = uint64_t{1} << 46;              // the depth-bias record is placed
inline constexpr uint64_t kDrawDirtyDepthBounds = uint64_t{1} << 47;            // the depth-bounds record is placed
inline constexpr uint64_t kDrawDirtyRasterToken = uint64_t{1} << 48;            // raster token changed
inline constexpr uint64_t kDrawDirtyPppCtrl = uint64_t{1} << 49;                // the PPP control word
inline constexpr uint64_t kDrawDirtyAddressWords = uint64_t{1} << 50;           // table address words changed
inline constexpr uint64_t kDrawDirtyDepthBoundsAddress = uint64_t{1} << 51;
inline constexpr uint64_t kDrawDirtyClipReevaluate = uint64_t{1} << 54;         // re-place records even if unchanged
inline constexpr uint64_t kDrawDirtyDepthRanges = uint64_t{1} << 55;            // the depth-range buffer is rebuilt

// Each user stage's bits that a draw without that stage's variant takes out of its word: its state
// record, its arguments and both residencies.
inline constexpr uint64_t kDrawDirtyVertexStageBits =
    kDrawDirtyProvokingVertex | kDrawDirtyVertexArguments | kDrawDirtyVertexBufferResidency | kDrawDirtyVertexTextureResidency;
inline constexpr uint64_t kDrawDirtyFragmentStageBits = kDrawDirtyProvokingVertexFragment | kDrawDirtyFragmentArguments |
                                                        kDrawDirtyFragmentBufferResidency | kDrawDirtyFragmentTextureResidency;
// The bits for which the vertex state-load program and the fragment program are emitted again.
inline constexpr uint64_t kDrawDirtyVertexProgramBits = kDrawDirtyProvokingVertex | uint64_t{0x7f} << 9;
inline constexpr uint64_t kDrawDirtyFragmentProgramBits = kDrawDirtyProvokingVertexFragment | uint64_t{0x1f} << 39;
// The object and mesh stages' state group.
inline constexpr uint64_t kDrawDirtyMeshStateGroup = 0xfe3f80030ull;
static_assert((kDrawDirtyMeshStateGroup & (kDrawDirtyObjectProgram | kDrawDirtyMeshProgram)) ==
              (kDrawDirtyObjectProgram | kDrawDirtyMeshProgram));

// Every state group a first draw emits, the second dirty word of a new pass, and the word a split or the
// depth-store stall block leaves (before the bound variants' stage flags are folded in).
inline constexpr uint64_t kDrawDirtyNewPass = 0x5f500000000004ull;
inline constexpr uint64_t kSecondDirtyNewPass = 5;
inline constexpr uint64_t kDrawDirtyAfterSplit = 0xfffff0701c0701feull;
inline constexpr uint64_t kDrawDirtyAfterSoftwareEndOfTile = 0x5f700000000004ull;
// A tile dispatch leaves the same: the primitive-processing and raster state is sent again.
inline constexpr uint64_t kDrawDirtyAfterTileDispatch = kDrawDirtyAfterSoftwareEndOfTile;
// The second dirty word's bit: the visibility buffer must be made resident again.
inline constexpr uint64_t kSecondDirtyVisibilityResidency = uint64_t{1} << 1;

}  // namespace Tarn
