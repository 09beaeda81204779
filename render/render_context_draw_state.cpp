// Per-draw render state emission.
#include "render/render_context.h"

namespace Tarn {

template <class Policy>
void RenderContext<Policy>::encodeAndEmitRenderState(const HAL300::VertexProgramVariant*, const HAL300::FragmentProgramVariant*,
                                                     typename Policy::UserArgumentTable*, typename Policy::UserArgumentTable*,
                                                     RenderDirtyBits& bits, bool)
{
    // Until the emission lands a draw only marks the pass as holding work.
    workEncoded = true;
    bits.drawDirtyBits = 0;
}

template class RenderContext<CommandEncoding>;
template class RenderContext<CommandEncodingNext>;

}  // namespace Tarn
