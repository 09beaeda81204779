// The pass-control mask of a fragment program: which passes over the pixel's colour data it takes part
// in, and whether some pass is covered only in part. One form works from the draw-buffer state, the
// other from the compiler's explicit local-image-block information.
#pragma once

#include <cstdint>

#include "programs/tkc_context_state.h"

namespace Tarn {

class TKCMetadataTable;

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

}  // namespace Tarn
