// The state-load state of a background-object program (the driver program that loads a tile at the start
// of a render pass): the state of the background-object argument table, the variant's two prepared
// program words, and the two control words that start the program for one pass when the pass control
// bits follow the render pass's key (uber variants).
//
// Ownership: the background-object variant owns the state and sets `programWords` after construction.
// `calculateBackgroundObjectBits` only reads; the render state loader calls it on its encoding thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/system/record_fields.h"
#include "programs/driver_program_keys.h"
#include "programs/state_load/program_variant_esl_state.h"

namespace Tarn {

// How the pass control bits of a background-object program are formed: 0 and 1 from the key's render
// targets (1 with the pass type 8 bits higher and a 9-bit budget), 2 none.
enum class PassControlMaskType : uint8_t { Type0 = 0, Type1 = 1, None = 2 };

// The two control words (16 bytes): word 0 the prepared word's bits 0-46 and the pass control bits;
// word 1 the prepared word's bits 0-5 and 48-63 around the program's 64-byte aligned 48-bit address.
struct BackgroundObjectWordsLayout {
    static constexpr size_t kSize = 16;
#define TARN_BACKGROUND_OBJECT_WORDS_FIELDS(F) \
    F(preparedLow, 0, 0, 47)                   \
    F(passControl, 5, 7, 17)                   \
    F(preparedBits0To5, 8, 0, 6)               \
    F(programAddress, 8, 6, 42)                \
    F(preparedBits48To63, 14, 0, 16)
    SYS_RECORD_FIELDS(TARN_BACKGROUND_OBJECT_WORDS_FIELDS)
#undef TARN_BACKGROUND_OBJECT_WORDS_FIELDS
};

// The background-object key's own word: the two 8-bit render-target masks whose targets the pass loads.
struct BackgroundObjectKeyWordLayout {
    static constexpr size_t kSize = 8;
#define TARN_BACKGROUND_OBJECT_KEY_WORD_FIELDS(F) \
    F(targetMaskA, 3, 0, 8)                       \
    F(targetMaskB, 4, 0, 8)
    SYS_RECORD_FIELDS(TARN_BACKGROUND_OBJECT_KEY_WORD_FIELDS)
#undef TARN_BACKGROUND_OBJECT_KEY_WORD_FIELDS
};

class BackgroundObjectProgramVariantESLState : public ProgramVariantESLState {
public:
    // The background-object table's state over `code` (empty name, generic heap, no profile).
    BackgroundObjectProgramVariantESLState(Device& device, const TKCDeserializedReply& reply,
                                           const ProgramBindingRemap& remap, BufferView<unsigned char> code);

    // Prepared word 0 (the state-load program's register counts) and word 1 (0), set by the variant.
    uint64_t programWords[2] = {};

    // The two control words for the program at `gpuAddress` in a pass of `key`: word 0 = pass control
    // bits 47-63 over bits 0-46 of prepared word 0; word 1 = bits 0-5 and 48-63 of prepared word 1 around
    // bits 6-47 of the address. Mode 2 reads no key and sets no pass control bits. Nothing (a refused
    // key) when an enabled render target that a target mask selects has an unknown format, or when the
    // pass information cannot be formed from the key's draw buffers (an enabled draw buffer of unknown
    // format or with a component count outside 1 to 4).
    std::optional<std::array<uint64_t, 2>> calculateBackgroundObjectBits(uint64_t gpuAddress, PassControlMaskType mode,
                                                                        const BackgroundObjectProgramKey& key) const;
};

}  // namespace Tarn
