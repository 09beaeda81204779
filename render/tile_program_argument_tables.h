// The argument tables the tile-load (background object) and tile-store (end of tile) driver programs
// read, embedded in the framebuffer, which fills them; the state loader copies them per command and
// gathers the words the programs name out of them (entries index 8-byte words, or 4-byte words of the
// same bytes). The programs are built from these same layouts, so positions are the project's own,
// except the words the state loader writes (the 32-bit section address, the self addresses), whose
// word numbers are fixed. Plain data: copied by value, no pointers the GPU would not understand.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/system/record_fields.h"
#include "programs/driver_program_keys.h"
#include "programs/tkc_context_state.h"

namespace Tarn {

// Where colour storage outside the image block goes, per tile in flight (two words).
struct TileSpillArguments {
    uint64_t address = 0;
    uint32_t perTileBytes = 0;
    uint32_t tilesInFlight = 0;
    uint32_t imageblockLength = 0;
    uint32_t reserved = 0;
};
static_assert(sizeof(TileSpillArguments) == 24);

// A background-object program's key state (draw-buffer state and load word), as its partial-render
// configuration and as the key state a dynamic program receives.
struct BackgroundObjectKeyState {
    _TKCDrawBufferState ds{};
    uint64_t state = 0;
};
static_assert(sizeof(BackgroundObjectKeyState) == 48);

// Per end-of-tile slot (colour 0-7, resolves 8-15): what the workaround program needs to clear the slot
// to black through the compression metadata.
struct FastClearToBlackSlot {
    uint32_t mode = 0;
    uint32_t tileBlocks = 0;  // macroblocks per tile: x in bits 0-15, y in bits 16-31
    uint64_t metadataAddress = 0;
    uint32_t blocksX = 0, blocksY = 0;
    uint32_t blockWidth = 0, blockHeight = 0;
};
static_assert(sizeof(FastClearToBlackSlot) == 32);
// The fields of a slot's mode word (its top bit: x and y swapped) and of its tile-blocks word.
namespace FastClearToBlackFields {
inline constexpr SysRecordField swapped{"swapped", 3, 7, 1};
inline constexpr SysRecordField tileBlocksX{"tileBlocksX", 0, 0, 16};
inline constexpr SysRecordField tileBlocksY{"tileBlocksY", 2, 0, 16};
}  // namespace FastClearToBlackFields

// Per end-of-tile slot of an interchange-order texture with compression metadata: its compression
// word, its address at (slice 0, level 0, depth plane) and (level << 16 | slice).
struct InterchangeSlotArguments {
    uint64_t metadataWord = 0;
    uint64_t address = 0;
    uint32_t range = 0;
    uint32_t reserved = 0;
};
static_assert(sizeof(InterchangeSlotArguments) == 24);

// Per colour attachment: the texture state through which the load program reads it, its clear colour,
// transform and first layer.
struct BackgroundObjectArgumentTable {
    uint64_t loadTextureStates[8][4] = {};  // words 0-31
    uint64_t allOnes = ~0ull;               // word 32
    uint32_t clearColors[8][4] = {};        // words 33-48
    float colorTransforms[8][6] = {};       // words 49-72
    float layerBase[8] = {};                // words 73-76
    // The last two words receive the argument block's self addresses.
    uint64_t selfAddress[2] = {};  // words 77-78

    static constexpr size_t kWords = 79;
};
static_assert(sizeof(BackgroundObjectArgumentTable) == BackgroundObjectArgumentTable::kWords * 8);
static_assert(offsetof(BackgroundObjectArgumentTable, selfAddress) == 77 * 8);

struct BackgroundObjectDriverArgumentTable {
    TileSpillArguments spill;                       // words 0-2
    BackgroundObjectKeyState partialRenderConfig;   // words 3-8: the program of partial renders
    // A dynamic program's key state: 32 bytes of state, 8 further bytes and the key's address.
    uint8_t dynamicKeyState[32] = {};     // words 9-12
    uint64_t dynamicKeyExtra = 0;         // word 13
    uint64_t dynamicKeyAddress = 0;       // word 14
    uint64_t reserved[26] = {};           // words 15-40
    uint64_t argument32Address = 0;       // word 41: the 32-bit part of the argument block + 8

    static constexpr size_t kWords = 42;
};
static_assert(sizeof(BackgroundObjectDriverArgumentTable) == BackgroundObjectDriverArgumentTable::kWords * 8);
static_assert(offsetof(BackgroundObjectDriverArgumentTable, argument32Address) == 41 * 8);

struct EndOfTileDriverArgumentTable {
    static constexpr uint64_t kMarker = 0xdeadbeefbaadc0deull;

    uint64_t allOnes = ~0ull;            // word 0
    uint64_t argument32Address = 0;      // word 1: the 32-bit section of the argument block + 8
    uint64_t zero = 0;                   // word 2
    uint64_t marker = kMarker;           // word 3
    TileSpillArguments spill;            // words 4-6
    uint32_t pbeStoreBits = 0;           // word 7: bit i stores colour i, bit 8 + i resolves it
    uint32_t pbeAltStoreBits = 0;        //   (the word a slot is in depends on its deferral)
    EndOfTileProgramKey::State partialRenderConfig;  // words 8-17: the program of partial renders
    uint64_t textureDescriptorHeapBase = 0;          // word 18
    uint64_t reserved[35] = {};                      // words 19-53
    uint64_t selfAddress[3] = {};                    // words 54-56
    uint64_t tpuStates[16][4] = {};                  // words 57-120: workaround read state per slot
    uint64_t pbeStates[16][4] = {};                  // words 121-184: colour slots 0-7, resolves 8-15
    float workaroundTransforms[16][6] = {};          // words 185-232
    FastClearToBlackSlot fastClearToBlack[16];       // words 233-296
    InterchangeSlotArguments interchange[16];        // words 297-344

    static constexpr size_t kWords = 345;
};
static_assert(sizeof(EndOfTileProgramKey::State) == 80);
static_assert(sizeof(EndOfTileDriverArgumentTable) == EndOfTileDriverArgumentTable::kWords * 8);
static_assert(offsetof(EndOfTileDriverArgumentTable, partialRenderConfig) == 8 * 8);
static_assert(offsetof(EndOfTileDriverArgumentTable, selfAddress) == 54 * 8);
static_assert(offsetof(EndOfTileDriverArgumentTable, fastClearToBlack) == 233 * 8);

}  // namespace Tarn
