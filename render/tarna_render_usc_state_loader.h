// The render encoder's USC state loader: the builder of a pass's shader-core state (its driver load and
// store programs, the depth-store stall programs, the stage programs and their arguments) and the render
// contexts' data-buffer pool table.
//
// Until the pass's state loading is built the loader only keeps what it is given and places nothing: a
// kick carries no driver program words of its own (the framebuffer's registers and tables are written by
// the framebuffer itself). Each placement reports success so that a pass is never voided for it.
#pragma once

#include <cstdint>

#include "device/tarn_gpu_core_config.h"
#include "submission/tarna_data_buffer_allocator.h"

class TarnSorrelFamilyDevice;
struct GantryResourceList;

namespace Tarn {

class TarnRenderCommandRec;
namespace HAL300 {
class Framebuffer;
}

struct RenderUSCStateLoader {
    RenderUSCStateLoader() = default;
    RenderUSCStateLoader(TarnSorrelFamilyDevice* device, HAL300::Framebuffer* framebuffer, bool captureProgramAddressTable)
        : device(device), framebuffer(framebuffer), captureProgramAddressTable(captureProgramAddressTable)
    {
    }

    // The render contexts' data-buffer pool table, made once per process per die count.
    static const DataBufferConfig* dataBufferConfigs(const TarnGPUCoreConfig& config, uint32_t, uint32_t, uint32_t, uint32_t);

    // At the start of a kick: the background-object program that loads or clears the attachments and the
    // early end-of-tile arguments (`fresh`: the kick begins the pass as the GPU sees it).
    bool setupRenderCommand(TarnRenderCommandRec* record, GantryResourceList* list, HAL300::DataBufferAllocator& allocator,
                            bool fresh);
    // At the end of a kick: the late arguments of the driver programs.
    bool emitDriverProgramArguments(TarnRenderCommandRec* record, GantryResourceList* list,
                                    HAL300::DataBufferAllocator& allocator, HAL300::Framebuffer* framebuffer, bool fresh,
                                    bool splitForbidden);
    // The depth-store stall workaround's data and its programs' state.
    bool reserveStallZStoreWA(HAL300::DataBufferAllocator& allocator);
    bool setupForceStallZStoreWAShaders(HAL300::DataBufferAllocator& allocator);
    // Room for a batched driver draw's data.
    bool reserveBatchingDrawDataBufferSpace(HAL300::DataBufferAllocator& allocator);

    TarnSorrelFamilyDevice* device = nullptr;
    HAL300::Framebuffer* framebuffer = nullptr;
    bool captureProgramAddressTable = false;
    // Calls made in the current pass (tests and the kick dump).
    uint32_t setupCount = 0, lateArgumentCount = 0;
};

}  // namespace Tarn
