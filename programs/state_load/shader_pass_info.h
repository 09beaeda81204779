// The pass-control mask of a fragment program: which passes over the pixel's colour data it takes part
// in, and whether some pass is covered only in part. One form works from the draw-buffer state, the
// other from the compiler's explicit local-image-block information.
#pragma once

#include <cstdint>

#include "programs/tkc_context_state.h"

class TKCDeserializedReply;

namespace Tarn {

class TKCMetadataTable;

// The pass type of a fragment-stage program (0 to 3).
enum class PassType : uint8_t { Type0 = 0, Type1 = 1, Type2 = 2, Type3 = 3 };

// The format code of a draw buffer whose format is not known yet.
inline constexpr uint32_t kDrawBufferFormatUnknown = 23;

// True when an enabled draw buffer's format is not known yet: callers then skip the pass information.
bool anyEnabledDrawBufferFormatUnknown(const _TKCDrawBufferState& state);

// Packs the channels of the enabled draw buffers (4 bits each in `checkChannels` and `passChannels`),
// narrowing them until they fit `width` bits and folding what is still longer, into `passMask` and
// `partial`. A draw buffer of unknown format or with a channel count outside 1 to 4, and width 0, are
// refused: false, with mask 0 and `partial` false (a choice of this driver; callers check the formats
// first).
bool tarnsGetShaderPassInfo(unsigned width, const _TKCDrawBufferState& state, uint64_t checkChannels,
                            uint64_t passChannels, unsigned& passMask, bool& partial);

// The pass mask of a shader with an explicit local image block: `explicitLib` is the compiler's
// ExplicitLIBInfo table (fields 0 and 1: eight 64-bit masks each), `fragmentInfo` its fragment shader
// information (fields 5 to 8). Entry k maps to bit min(k, width - 1). May set `partial`, never clears it.
unsigned getShaderPassInfoExplicitLIB(unsigned width, const TKCMetadataTable& explicitLib,
                                      const TKCMetadataTable& fragmentInfo, bool& partial);

// The pass information of a background-object program for the draw-buffer state it was compiled for: the
// pass mask (the draw buffers' pass information shifted by `shift`, with the explicit local-image-block
// entries in its low `shift` bits), the pass type from the fragment mode, `firstFlag` (always false) and
// `secondFlag` (mode 1 or 2). A reply without the fragment shader information or the pass table gives
// zero results; a draw buffer of unknown format a zero mask. Unlike a fragment variant's, the mask is not
// cut to 17 bits.
void getShaderPassInfo(const _TKCDrawBufferState& state, const TKCDeserializedReply& reply, unsigned shift,
                       uint32_t& passMask, PassType& passType, bool& firstFlag, bool& secondFlag);

}  // namespace Tarn
