#pragma once
// The link information of one compiled GPU object (a program variant's code, a dynamic library, a driver
// program): the symbols it defines with the register and resource needs of each function, the symbols
// it imports, the relocations it needs, its part of the global offset table (GOT), its constant
// samplers and its module-wide requirements. It is built once from a compiler reply; the module's own
// relocations are then applied to each placed copy, and the dynamic loader links modules through their
// imports and exports.
//
// The reply is outside data: symbol ranges, names, section numbers and relocation entries are checked as
// they are read, and what does not check out contributes nothing. Patches are bounded by the sections
// they are given: none lands outside its section.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "raytracing/ray_payload_size_align.h"

class KLNData;
class TKCDeserializedReply;

namespace Tarn {

class Device;
class LinkConstantSampler;

namespace DynamicLoader {

class LinkInfo;

// Bytes added to every function's spill figure (process-wide, read once).
uint32_t getAdditionalSpillBufferBytes();

// Kinds of defined symbols: where their offset is measured.
enum SymbolKind : uint32_t {
    kSymbolText = 0,
    kSymbolTextConst = 1,
    kSymbolData = 2,
    kSymbolCommonData = 3,
    kSymbolModuleData = 4,
    kSymbolGlobalResource = 5,
};

// One defined symbol.
struct ExternalSymbolInfo {
    uint64_t offset = 0;  // in the section of its kind; resources: table slot; constant samplers: heap index
    uint32_t temporaryRegisters = 0;
    uint32_t spillBytes = 0;
    // has side effects, uses DPG, reads TGSRs, requires builtin state.
    std::array<uint8_t, 4> requirementFlags{};
    uint8_t auxiliaryFlag = 0;  // has texture stores
    const LinkInfo* owner = nullptr;
    uint32_t kind = kSymbolText;
    std::array<uint32_t, 2> perInvocationSizes{};
    uint32_t interfaceRegisters = 0;
    uint64_t globalBufferMask = 0;
    std::array<uint64_t, 2> globalTextureMask{};
    uint64_t globalSamplerMask = 0;
    uint64_t localBufferMask = 0;
};

// The module's entries of the GOT: offsets from the module's GOT base, in first-reference order, each
// aligned to its own size.
struct GOTEntryLayout {
    uint32_t size = 0;
    std::unordered_map<std::string, uint32_t> offsets;

    // Adds an entry of 2, 4 or 8 bytes unless the symbol has one.
    void insert(const std::string& symbol, uint32_t entrySize);
    // The symbol's entry offset; the symbol must have an entry.
    uint32_t getOffset(const std::string& symbol) const { return offsets.at(symbol); }
};

// A section of a placed copy: its GPU address, the CPU address of its bytes and its size. Writes through
// a view stay inside [cpu, cpu + size).
struct SectionView {
    uint64_t gpuAddress = 0;
    uint8_t* cpu = nullptr;
    uint64_t size = 0;
};

// Relocation kinds (the list an entry goes to in brackets).
enum RelocationKind : uint32_t {
    kRelocGOTEntry8 = 0,        // [internal] load-immediate := GOT entry address >> 2 (8-byte entry)
    kRelocGOTEntry2 = 2,        // [internal] >> 1 (2-byte entry)
    kRelocGOTEntry4 = 3,        // [internal] >> 2 (4-byte entry)
    kRelocTextConstLow = 4,     // [internal] low / high half of a section address, added to the immediate
    kRelocTextConstHigh = 5,
    kRelocTextCStringLow = 6,
    kRelocTextCStringHigh = 7,
    kRelocDataLow = 8,
    kRelocDataHigh = 9,
    kRelocTextLow = 10,
    kRelocTextHigh = 11,        // high half without the low half's carry
    kRelocImportLow = 12,       // [import] load-immediate := low / high 32 bits of the symbol's address
    kRelocImportHigh = 13,
    kRelocCommonLow = 14,
    kRelocCommonHigh = 15,
    kRelocImportCall = 16,      // [import] branch-and-link target := the symbol's address
    kRelocImportOffset = 17,    // [import] load-immediate := the symbol's offset
    kRelocImportWord = 18,      // [import] data word := the symbol's address
    kRelocTextWord = 19,        // [internal] data word += text address
    kRelocImportOffsetWord = 20,// [import] data word := the symbol's offset
    kRelocGOTAddress8 = 21,     // [import] 8-byte GOT entry := the symbol's address
    kRelocGOTAddress4 = 22,     // [import] 4-byte GOT entry := its low 32 bits
    kRelocGOTOffset2 = 23,      // [import] 2-byte GOT entry := low 16 bits of the symbol's offset
};

class LinkInfo {
public:
    static constexpr uint32_t kNoGOTBase = 0xFFFFFFFFu;
    // The first bytes of every GOT buffer hold the main pipeline's builtin state; module entries follow.
    static constexpr uint32_t kFirstGOTOffset = 152;

    struct Relocation {
        uint32_t kind = 0;
        std::string symbol;  // a symbol name, or a fixed name for section addresses
        int32_t offset = -1; // byte offset of the patched instruction or word; -1: none
        // The load-immediate's immediate in the compiled object (high-half kinds): what a revert restores.
        uint32_t originalImmediate = 0;
    };

    // [0] temporary registers, [1] interface registers, [2] spill bytes, [3] [4] per-invocation sizes,
    // [5] [6] matrix-unit operand and accumulator bytes (maxima).
    using MaxFunctionRequirements = std::array<uint32_t, 7>;

    // The sections API relocations write into: text constants and common data of the placed copy.
    struct SPIRelocationSections {
        SectionView textConst;
        SectionView dataCommon;
    };

    LinkInfo() = default;
    // Copies keep the `owner` identity and `gotBase` of their source and share its samplers.
    LinkInfo(const LinkInfo&) = default;
    LinkInfo& operator=(const LinkInfo&) = default;
    ~LinkInfo() = default;

    // Fills a freshly constructed object from a parsed reply. `device` allocates the constant samplers
    // (may be null: then the module gets none).
    void initialize(const TKCDeserializedReply& reply, Device* device, const std::string& name, bool isDynamicLibrary);

    // A fresh GOT offset for a layout of `size` bytes (kFirstGOTOffset for an empty one); kNoGOTBase
    // once the process's GOT space is used up. Offsets are never reused.
    static uint32_t getNextGOTOffset(uint32_t size);
    static void setNextGOTOffsetForTesting(uint32_t next);

    // Patches the placed copy for the given section addresses: instructions through the text view, words
    // through the data view. Assigns the GOT base on first use. False when a patch could not be written
    // (no load-immediate at its place, an immediate its form cannot hold, a place outside its section)
    // or no GOT space was left; the other patches are written.
    bool applyInternalRelocations(const SectionView& text, const SectionView& textConst, const SectionView& textCString,
                                  const SectionView& data, const SectionView& dataCommon) const;
    // Undoes an application for the addresses the copy was relocated for (the views' GPU addresses; the
    // CPU pointers of text and data are written). GOT immediates stay; high halves get their compiled
    // immediates back.
    bool revertInternalRelocations(const SectionView& text, const SectionView& textConst,
                                   const SectionView& textCString, const SectionView& data,
                                   const SectionView& dataCommon) const;

    // API relocations: a buffer's 64-bit address, or constant bytes, written into the named variable.
    // Only text-constant and common-data variables are written, and only inside their section; false
    // (nothing written) otherwise.
    bool applySPIRelocation(const std::string& symbol, uint64_t gpuAddress, const SPIRelocationSections& sections) const;
    bool applySPIConstantRelocation(const std::string& symbol, const KLNData* bytes,
                                    const SPIRelocationSections& sections) const;

    // base + the exported symbol's offset; all ones when the name is not exported.
    uint64_t addressForSymbol(const std::string& symbol, uint64_t base) const;

    uint32_t moduleId = 0;
    std::string name;
    const LinkInfo* owner = nullptr;
    mutable uint32_t gotBase = kNoGOTBase;  // assigned by the first application
    MaxFunctionRequirements visibleFunctionRequirements{};
    MaxFunctionRequirements listedFunctionRequirements{};
    RayPayloadSizeAlignImpl rayPayload;
    uint32_t moduleAttributes = 0;
    std::array<uint8_t, 4> requirementFlags{};
    uint8_t usesGlobalOffsetTable = 0;
    uint8_t auxiliaryFlag = 0;
    GOTEntryLayout gotLayout;
    std::unordered_map<std::string, ExternalSymbolInfo> exportedSymbols;
    std::unordered_map<std::string, ExternalSymbolInfo> privateSymbols;
    std::vector<Relocation> imports;
    std::vector<Relocation> internalRelocations;
    std::vector<std::shared_ptr<LinkConstantSampler>> constantSamplers;
    ExternalSymbolInfo globalConstructor;  // `owner` set when the module has one
    uint32_t dataSizeFloor = 0;
    uint32_t dataSize = 0;
    uint32_t dataAlignment = 0;
    uint32_t upperLimit = 0;
    uint64_t globalBufferMask = 0;
    std::array<uint64_t, 2> globalTextureMask{};
    uint64_t globalSamplerMask = 0;
    uint64_t localBufferMask = 0;

private:
    bool walkInternalRelocations(const SectionView& text, const SectionView& textConst, const SectionView& textCString,
                                 const SectionView& data, const SectionView& dataCommon, bool revert) const;
};

// Reads the 32-bit immediate of the load-immediate at `offset` of a section; false when the bytes there
// are no load-immediate or run past the section.
bool readLoadImmediate(const uint8_t* section, uint64_t size, int64_t offset, uint32_t& immediate);
// Replaces that immediate, keeping the instruction's form; false (nothing written) when there is no
// load-immediate there or its form cannot hold the value.
bool writeLoadImmediate(uint8_t* section, uint64_t size, int64_t offset, uint32_t immediate);
// Whether the bytes at `offset` hold a whole branch-and-link; and its target rewritten (low 48 bits
// replaced, every other operand kept).
bool isBranchAndLink(const uint8_t* section, uint64_t size, int64_t offset);
bool writeBranchAndLinkTarget(uint8_t* section, uint64_t size, int64_t offset, uint64_t target);

}  // namespace DynamicLoader
}  // namespace Tarn
