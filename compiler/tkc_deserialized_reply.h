// Read-only views of compiler replies. A reply is one compiled GPU object in the compiler's object
// image format; the view sorts its sections into 14 fixed slots and indexes each slot's symbols by name.
// A reply array is an image of the same format whose sections are complete replies, named by symbols.
// Views never copy: they point into the caller's bytes, which must stay mapped while the view (and
// anything taken from its pointers) is in use. Every offset and count of the image is checked against
// its length; an image that points outside itself is refused as a whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Tarn {

// One slot's section: a pointer into the image and its size (present when the size is not zero).
struct ReplySection {
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    uint8_t sectionNumber = 0;
    const uint8_t* relocations = nullptr;  // relocationCount 8-byte entries
    uint32_t relocationCount = 0;

    bool present() const { return size != 0; }
    // The section's bytes; empty for a section without bytes in the image (common data).
    std::span<const uint8_t> bytes() const { return hasBytes ? std::span<const uint8_t>(data, size) : std::span<const uint8_t>{}; }

    bool hasBytes = false;  // the section's bytes lie inside the image
};

}  // namespace Tarn

class TKCDeserializedReply {
public:
    static constexpr size_t kSlotCount = 14;
    // The largest zero-fill (common data) section a reply may declare.
    static constexpr uint64_t kMaxZeroFillSectionBytes = UINT32_MAX;
    enum Slot : size_t {
        kSlotCode = 0,
        kSlotCodeConst = 1,
        kSlotCodeCString = 2,
        kSlotData = 3,
        kSlotDataCommon = 4,
        kSlotGPUMetadata = 5,
        kSlotGPUMetadata2 = 6,
        kSlotStatsCounters = 7,
        kSlotStatsTelemetry = 8,
        kSlotVidmaList = 9,
        kSlotRemarksMetadata = 10,
        kSlotLoaderMetadata = 11,
        kSlotArchLoaderMetadata = 12,
        kSlotStatsMetadata = 13,
    };
    static const std::array<const char*, kSlotCount> slotNames;

    TKCDeserializedReply();
    TKCDeserializedReply(const TKCDeserializedReply&) = delete;
    TKCDeserializedReply& operator=(const TKCDeserializedReply&) = delete;

    // Parses one reply into this (empty) view. True when the reply has a code section, a metadata section
    // and at least one symbol defined in its code section, and lies wholly inside [data, data + length).
    bool deserialize(const void* data, size_t length);

    // The root table of the backend metadata: of the whole metadata section without a name, else of the
    // buffer at the address of the named metadata-section symbol. Null when absent or out of bounds.
    const uint8_t* getBackendMetadataFBPtr(const char* name = nullptr) const;
    // The same buffer from its start (its first u32 is the root offset) to the end of the bytes it may
    // use, for verified reads; empty when absent or out of bounds.
    std::span<const uint8_t> getBackendMetadataBuffer(const char* name = nullptr) const;

    const Tarn::ReplySection& section(Slot slot) const { return sections[slot]; }
    // The low 32 bits of the symbol's value, or nothing.
    const uint32_t* symbol(Slot slot, std::string_view name) const;

    const uint8_t* image = nullptr;
    size_t imageLength = 0;
    const uint8_t* segmentCommand = nullptr;
    std::array<Tarn::ReplySection, kSlotCount> sections{};
    bool hasExtraMetadata = false;
    Tarn::ReplySection extraMetadata{};
    std::array<std::unordered_map<std::string, uint32_t>, kSlotCount> symbolsBySlot;
    std::unordered_map<uint8_t, const char*> slotNameBySection;
    const uint8_t* symbolTable = nullptr;
    const uint8_t* stringTable = nullptr;
    uint32_t symbolCount = 0;
    uint64_t externalSymbols = 0;  // first index in the low 32 bits, count in the high 32 bits
    std::vector<uint32_t> sectionOffsets;
    std::unordered_map<std::string_view, size_t> slotByName;

private:
    bool readSegment(size_t command, size_t commandSize);
    bool readSymbols(size_t command);
};

class TKCReplyArray {
public:
    TKCReplyArray() = default;
    TKCReplyArray(const TKCReplyArray&) = delete;
    TKCReplyArray& operator=(const TKCReplyArray&) = delete;

    // True when the container is well formed and holds at least one nested reply.
    bool deserialize(const void* data, size_t length);
    // False (and `reply` untouched) for an unknown name; otherwise whether the named reply parses.
    bool getDeserializedReplyWithName(const std::string& name, TKCDeserializedReply& reply) const;
    // "\"a\", \"b\"" in name order; "" without names.
    std::string getDebugStringAvailableNames() const;

    std::vector<std::pair<const uint8_t*, uint64_t>> replies;
    std::map<std::string, uint32_t> indexByName;
};
