// The render context's tessellation context: made on first use in a block of the device's free list of
// tessellation-context blocks, given back to that list when the render context ends.
#include <new>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "render/hw_tessellation_context.h"
#include "render/render_context.h"

namespace Tarn {

template <class Policy>
void RenderContext<Policy>::installTessellationContext()
{
    using Tessellation = typename Policy::TessellationContext;
    static_assert(sizeof(Tessellation) <= Device::kTessellationContextBlockBytes);
    PooledAllocator<8>* blocks = device->_impl->_tessellationContextAllocator.get();
    tessellationContext.setCallbacks(
        [this, blocks]() -> Tessellation* {
            void* block = blocks->acquire();
            return block ? new (block) Tessellation(*this) : nullptr;
        },
        [blocks](Tessellation* tessellation) {
            tessellation->~Tessellation();
            blocks->release(tessellation);
        });
}

template class RenderContext<CommandEncoding>;
template class RenderContext<CommandEncodingNext>;

}  // namespace Tarn
