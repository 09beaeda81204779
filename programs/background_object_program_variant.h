// The tile load program run at the start of each tile: the variant made from its reply, with the places
// of its bindings and driver values in the background-object argument table.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/system/record_fields.h"
#include "programs/driver_program_keys.h"
#include "programs/state_load/background_object_esl_state.h"
#include "programs/variants/program_variant.h"

namespace Tarn {

// The background-object argument table, as the program's gathers address it (32-bit words; the
// framebuffer's `BackgroundObjectArgumentTable` holds the values): four words
// per texture (2-33, eight textures), six per texture of the second kind (34-81), single values 82-88,
// ten words of kind 124 (90-99), a 64-bit value (100-101) and one word per buffer (102-109).
struct BackgroundObjectArgumentGatherTable {
    static constexpr uint32_t kWords = 110;
    static constexpr uint32_t kGlobalBindingCount = 200;

    static std::optional<std::array<DriverArgumentOffset, 4>> textureEntries(const DriverTableBinding& b);
    static std::optional<DriverArgumentOffset> samplerEntry(const DriverTableBinding& b);
    static std::optional<DriverArgumentOffset> bufferEntry(const DriverTableBinding& b);
    static std::optional<std::array<DriverArgumentOffset, 4>> driverSlotOffsets(uint32_t bit);
    static std::optional<std::array<DriverArgumentOffset, 4>> driverMaskOffsets(uint32_t bit);
    static std::optional<DriverArgumentOffset> extraOffset(uint32_t bit);
    static DriverTableEntries driverArgumentEntries(const DriverArgumentRecord& record);
};

// The first program word: the state-load program's two register counts.
struct BackgroundObjectProgramWordLayout {
    static constexpr size_t kSize = 8;
#define TARN_BACKGROUND_OBJECT_PROGRAM_WORD_FIELDS(F) F(firstRegisterCount, 0, 3, 18) F(secondRegisterCount, 3, 0, 12)
    SYS_RECORD_FIELDS(TARN_BACKGROUND_OBJECT_PROGRAM_WORD_FIELDS)
#undef TARN_BACKGROUND_OBJECT_PROGRAM_WORD_FIELDS
};
uint64_t backgroundObjectProgramWord(uint32_t firstRegisterCount, uint32_t secondRegisterCount);

// Tile load programs run at the start of each tile.
//
// Ownership: made by the device's driver-program cache and kept by it for the device's life (or until
// an uber variant is released); read-only once made, apart from the companion pointer.
class BackgroundObjectProgramVariant : public ProgramVariant {
public:
    // Uses of uber variants by command buffers, process-wide; reaching zero arms the pruning timers.
    static inline std::atomic<uint64_t> liveUberVariantUses{0};

    BackgroundObjectProgramVariant(Device& device, const TKCDeserializedReply& reply, const ProgramBindingRemap& remap,
                                   const BackgroundObjectProgramKey& key);
    ~BackgroundObjectProgramVariant() override;

    // The state-load state; its program words (word 0 the state-load program's register counts, word 1
    // 0) make a pass's control words with the pass masks and the program's address.
    std::unique_ptr<BackgroundObjectProgramVariantESLState> esl;
    // The pass information for pass selections 0 and 8.
    uint32_t passMasks[2] = {};
    uint32_t reserved = 0;
    bool isUberVariant = false;
    // A related variant the framebuffer caches here; null until then.
    std::atomic<BackgroundObjectProgramVariant*> companionVariant{nullptr};
};

namespace HAL300 {
class BackgroundObjectProgramVariant final : public Tarn::BackgroundObjectProgramVariant {
public:
    using Tarn::BackgroundObjectProgramVariant::BackgroundObjectProgramVariant;
};
}  // namespace HAL300

}  // namespace Tarn
