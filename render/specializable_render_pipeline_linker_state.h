// The stateless framebuffer functions a specialisable fragment stage is linked with: per colour attachment
// a read and a write function library from the device's stateless-library cache, placed in memory, and the
// address of the function in it. The compiled fragment shader is never rewritten, so a pipeline can be
// specialised to other attachment states later.
//
// Ownership: slots share the device cache's libraries; each non-empty slot holds one code placement use,
// given back when the slot is replaced or the state goes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "linker/tarn_dynamic_loader.h"
#include "programs/driver_program_keys.h"
#include "programs/tkc_context_state.h"
#include "render/specializable_render_pipeline_state.h"

namespace Tarn {

class Device;
struct FragmentFramebufferAccess;
class FragmentProgramVariant;
namespace HAL300 {
class DynamicLibrary;
}  // namespace HAL300

struct SpecializableRenderPipelineLinkerState {
    static constexpr size_t kSlots = 16;  // slot 2i: read function of attachment i, 2i + 1: write function

    SpecializableRenderPipelineLinkerState() = default;
    // Shares the libraries; each non-empty slot places its library's code once more.
    SpecializableRenderPipelineLinkerState(const SpecializableRenderPipelineLinkerState& other);
    SpecializableRenderPipelineLinkerState& operator=(const SpecializableRenderPipelineLinkerState&) = delete;
    ~SpecializableRenderPipelineLinkerState();

    // The distinct libraries of the slots, in slot order.
    std::vector<std::shared_ptr<HAL300::DynamicLibrary>> getReferencedDylibs() const;
    // Empties the slot (giving its placement use back) and stores the library (placing its code).
    void replaceSlot(size_t slot, std::shared_ptr<HAL300::DynamicLibrary> library, uint64_t address);

    std::array<std::shared_ptr<HAL300::DynamicLibrary>, kSlots> dylibs;
    std::array<uint64_t, kSlots> functionAddresses{};
};

// The key of attachment i's read (`read`) or write function: w0 512, w2 the draw-buffer entry with the
// partition offset forced to 255, w3 the configuration word's key bits with the partition size all set,
// w4 the blend word (0 without blending), w5 the function word.
StatelessPSODynamicLibraryKey statelessFunctionKey(const _TKCDrawBufferState& drawBuffers, const TarnBlendState& blend,
                                                   const std::optional<uint32_t>& logicOperation, uint32_t writeMasks,
                                                   const FragmentFramebufferAccess& access, unsigned i, bool read);
// The blend word of an enabled attachment (open codes take one, zero, one, zero, add, add).
uint32_t statelessBlendWord(const TarnBlendState& blend);
// The name of the function the key's library exports.
std::string statelessFunctionName(const StatelessPSODynamicLibraryKey& key);

// Fetches the library of the key and ORs its two masks into `first` and `second`. With `linkerState`,
// the library goes into `slot` with the address of its function. False, nothing changed, when the
// library could not be compiled.
bool loadNonDestructiveStatelessPSO(Device& device, const StatelessPSODynamicLibraryKey& key, size_t slot,
                                    uint32_t& first, uint32_t& second, SpecializableRenderPipelineLinkerState* linkerState);

// Whether a fragment variant links stateless framebuffer functions, or only needs their metadata.
bool usesStatelessFunctions(const FragmentProgramVariant& variant);
bool usesStatelessMetadata(const FragmentProgramVariant& variant);

// The main built-in state of a fragment stage: the variant's sample-count and spilling-factor values, and,
// when it links stateless functions, the linker state's addresses and the colour partition offsets.
DylibBuiltinState::MainBuiltinPsoState mainBuiltinPsoState(const FragmentProgramVariant& variant,
                                                           const SpecializableRenderPipelineLinkerState* linkerState,
                                                           const std::array<uint32_t, 8>& colorPartitionOffsets);

}  // namespace Tarn
