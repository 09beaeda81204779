/*
 * Reads object images into tables of sections and symbols, leaving the section bytes where they
 * are. TKCDeserializedReply walks the load commands of one reply, gives the sections it knows a
 * named slot and files symbols under the slot of their section; its metadata getters then resolve
 * a symbol name to bytes through those tables. TKCReplyArray reads an outer image whose sections
 * are whole replies and passes the one found by name to TKCDeserializedReply. Both keep pointers
 * into the caller's buffer, which must outlive them. A failed check makes deserialize return
 * false, possibly with some tables already filled.
 */
#include "compiler/tkc_deserialized_reply.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "platform/compiler_service/object_image.h"

namespace {

using namespace TKCImage;

// The walk over a reply's sections stops once this many have been given a slot.
constexpr size_t kMaxMappedSections = 15;
// Section numbers are 8 bits wide.
constexpr uint64_t kMaxSections = 255;

// A NUL-terminated string starting at `offset` of the image; nothing when it runs past the end.
std::optional<std::string_view> stringAt(std::span<const uint8_t> image, uint64_t offset)
{
    // Has to come first: past it, the start lies inside the image and the length given to memchr
    // is at least 1.
    if (offset >= image.size()) return std::nullopt;
    const char* start = reinterpret_cast<const char*>(image.data() + offset);
    const void* nul = std::memchr(start, 0, image.size() - static_cast<size_t>(offset));
    if (!nul) return std::nullopt;
    return std::string_view(start, static_cast<const char*>(nul) - start);
}

// True when [offset, offset + count * unit) lies inside the image.
bool inside(std::span<const uint8_t> image, uint64_t offset, uint64_t count, uint64_t unit)
{
    // Keeps the subtraction below from wrapping. An offset equal to the image size passes, but
    // then only a count of 0 fits.
    if (offset > image.size()) return false;
    const uint64_t room = image.size() - offset;
    // Divides instead of multiplying, since count * unit could overflow. With 100 bytes, offset 40
    // and unit 16, the room is 60 and 60 / 16 is 3, so a count of 3 passes and 4 does not. `unit`
    // must not be 0.
    return count <= room / unit;
}

void writeImageAsHex(std::span<const uint8_t> image, std::FILE* out)
{
    // Two lowercase digits and a blank per byte, a line break after every 32 bytes; written at once so
    // that other threads' output does not land inside it.
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    // The exact final length: 64 bytes give 192 characters and 2 line breaks.
    text.reserve(image.size() * 3 + image.size() / 32);
    for (size_t i = 0; i < image.size(); ++i) {
        // High half first, so the byte 0xA7 is written as "a7".
        text.push_back(kDigits[image[i] >> 4]);
        text.push_back(kDigits[image[i] & 0xF]);
        text.push_back(' ');
        if (i % 32 == 31) text.push_back('\n');
    }
    std::fwrite(text.data(), 1, text.size(), out);
}

}  // namespace

// The position of a name is its slot number: the constructor stores the index, and the rest of the
// code indexes `sections` with the kSlot constants. The order must therefore match the Slot
// enumeration, and a new name needs its place in both.
const std::array<const char*, TKCDeserializedReply::kSlotCount> TKCDeserializedReply::slotNames = {
    "__CODE",          "__CODE_CONST",        "__CODE_CSTRING",         "__DATA",          "__DATA_COMMON",
    "__GPU_METADATA",  "__GPU_METADATA_2",    "__GPU_STATS__counters",  "__GPU_STATS__telemetry",
    "__GPU_VIDMALIST", "__GPU_REMARKS_MD",    "__GPU_LD_MD",            "__GPU_ARCH_LD_MD", "__GPU_STATS_MD",
};

TKCDeserializedReply::TKCDeserializedReply()
{
    for (size_t i = 0; i < kSlotCount; ++i) slotByName.emplace(slotNames[i], i);
}

bool TKCDeserializedReply::deserialize(const void* data, size_t length)
{
    image = static_cast<const uint8_t*>(data);
    // A null pointer counts as an empty image whatever length came with it, so the header test
    // below refuses it.
    imageLength = image ? length : 0;
    const std::span<const uint8_t> img(image, imageLength);
    if (imageLength < Header::kSize || readField(img, 0, Header::magic) != kMagic) return false;

    // Can be dereferenced without a test because the whole header was just found to lie inside the
    // image.
    const uint64_t commands = *readField(img, 0, Header::commandCount);
    size_t at = Header::kSize;
    for (uint64_t i = 0; i < commands; ++i) {
        const std::optional<uint64_t> code = readField(img, at, LoadCommand::code);
        const std::optional<uint64_t> size = readField(img, at, LoadCommand::size);
        // Every command holds at least its code and size and ends inside the image.
        if (!code || !size || *size < LoadCommand::kSize || *size > imageLength - at) return false;
        // The segment has to come before the symbol table: readSymbols files names by the section
        // numbers that readSegment recorded.
        if (*code == kCommandSegment64 && !readSegment(at, static_cast<size_t>(*size))) return false;
        if (*code == kCommandSymbolTable && !readSymbols(at)) return false;
        if (*code == kCommandDynamicSymbolTable) {
            const auto first = readField(img, at, DynamicSymbolTableCommand::externalFirst);
            const auto count = readField(img, at, DynamicSymbolTableCommand::externalCount);
            // The command must be long enough to contain the count field itself, not merely be
            // followed by enough image bytes.
            if (!first || !count || *size < DynamicSymbolTableCommand::externalCount.endBit() / 8) return false;
            // Packs both values into one word, the first index in the low half: first 3 and count
            // 5 give 0x500000003.
            externalSymbols = *first | (*count << 32);
        }
        // The size test above keeps `at` within the image and, as a size is never 0, each round
        // moves forward.
        at += static_cast<size_t>(*size);
    }
    // A reply is usable only with code, metadata and at least one symbol in the code slot; the
    // other slots may stay empty.
    return sections[kSlotCode].present() && sections[kSlotGPUMetadata].present() && !symbolsBySlot[kSlotCode].empty();
}

bool TKCDeserializedReply::readSegment(size_t command, size_t commandSize)
{
    const std::span<const uint8_t> img(image, imageLength);
    if (commandSize < SegmentCommand::kSize) return false;
    const uint64_t count = *readField(img, command, SegmentCommand::sectionCount);
    // The second test makes sure that all section headers fit in the command, which itself ends
    // inside the image. The plain dereferences of header fields below rely on it. The first keeps
    // k + 1 within 8 bits.
    if (count > kMaxSections || count > (commandSize - SegmentCommand::kSize) / SectionHeader::kSize) return false;

    segmentCommand = image + command;
    // Indexed by section number, which starts at 1, hence the extra element; element 0 stays 0.
    sectionOffsets.assign(static_cast<size_t>(count) + 1, 0);
    const size_t headers = command + SegmentCommand::kSize;
    const uint32_t firstOffset =
        count ? static_cast<uint32_t>(*readField(img, headers, SectionHeader::fileOffset)) : 0;

    bool mainMetadataSeen = false;
    size_t mapped = 0;
    for (uint64_t k = 0; k < count && mapped < kMaxMappedSections; ++k) {
        const size_t h = headers + static_cast<size_t>(k) * SectionHeader::kSize;
        const uint8_t number = static_cast<uint8_t>(k + 1);
        const std::string_view sectionName = *readName(img, h, SectionHeader::sectionName);
        const std::string_view segmentName = *readName(img, h, SectionHeader::segmentName);
        const uint64_t address = *readField(img, h, SectionHeader::address);
        const uint64_t size = *readField(img, h, SectionHeader::size);
        const uint64_t fileOffset = *readField(img, h, SectionHeader::fileOffset);
        const uint64_t relocationOffset = *readField(img, h, SectionHeader::relocationOffset);
        const uint64_t relocationCount = *readField(img, h, SectionHeader::relocationCount);
        // Offsets are relative to the first section: with that at 0x400, a section at 0x480 gets
        // 0x80. Skipped and unknown sections get theirs too, as this runs before the name is
        // looked at.
        sectionOffsets[number] = static_cast<uint32_t>(fileOffset) - firstOffset;

        // The record of the section, refused when its bytes or relocations would lie outside the image.
        // Common data has no bytes in the image.
        auto record = [&](bool zeroFill, Tarn::ReplySection& out) {
            // Guards the subtraction in the next test. In an image of 1000 bytes, offset 990
            // leaves room for 10, so a size of 16 is refused.
            if (fileOffset > imageLength) return false;
            if (!zeroFill && size > imageLength - fileOffset) return false;
            // A zero-fill section has no bytes to bound it: one beyond what a 32-bit section entry of
            // the loaded image holds could never be placed.
            if (zeroFill && size > kMaxZeroFillSectionBytes) return false;
            if (relocationCount && !inside(img, relocationOffset, relocationCount, RelocationEntry::kSize)) return false;
            out.data = image + fileOffset;
            out.size = size;
            out.sectionNumber = number;
            // With no relocations the offset is not checked by the test above, so one beyond the
            // image becomes null instead of a stray pointer.
            out.relocations = relocationOffset <= imageLength ? image + relocationOffset : nullptr;
            out.relocationCount = static_cast<uint32_t>(relocationCount);
            out.hasBytes = !zeroFill;
            return true;
        };

        std::string_view slotName = segmentName;
        bool zeroFill = false;
        bool helpersBesideMain = false;
        if (segmentName == "__GPU_STATS") {
            if (sectionName == "__counters") slotName = "__GPU_STATS__counters";
            else if (sectionName == "__telemetry") slotName = "__GPU_STATS__telemetry";
        } else if (segmentName == "__DWARF") {
            // Debug sections get no slot name, so their symbols are skipped later, and they do not
            // count towards the limit on mapped sections.
            continue;
        } else if (segmentName == "__GPU_METADATA") {
            if (sectionName == "__helpers") {
                const Tarn::ReplySection& main = sections[kSlotGPUMetadata];
                // True only when main metadata with bytes is already in the slot. Helpers that
                // come first take the slot for the time being, and main metadata met later
                // replaces them.
                helpersBesideMain = main.data && main.size;
            } else if (mainMetadataSeen) {
                // A second main metadata section is kept apart from the slot. It gets no slot
                // name, so readSymbols passes over its symbols.
                if (!record(false, extraMetadata)) return false;
                hasExtraMetadata = true;
                continue;
            } else {
                mainMetadataSeen = true;
            }
        } else if (segmentName == "__CODE") {
            if (sectionName == "__const") slotName = "__CODE_CONST";
            else if (sectionName == "__cstring") slotName = "__CODE_CSTRING";
        } else if (segmentName == "__DATA" && sectionName == "__common") {
            slotName = "__DATA_COMMON";
            zeroFill = true;
            // Common data has no place in the file to measure from, so its address replaces the
            // file offset stored above.
            sectionOffsets[number] = static_cast<uint32_t>(address);
        }

        const auto slot = slotByName.find(slotName);
        if (slot == slotByName.end()) {
            // The only report of a section this view does not know: the whole image, for the compiler's
            // developers to look at.
            writeImageAsHex(img, stderr);
            // An unknown section does not fail the reply; it stays without a slot.
            continue;
        }
        Tarn::ReplySection checked;
        if (!record(zeroFill, checked)) return false;
        // Helpers beside main metadata are checked and given the slot name, yet do not replace the
        // main section. Their symbols still land in the metadata slot, where
        // getBackendMetadataBuffer finds them.
        if (!helpersBesideMain) sections[slot->second] = checked;
        slotNameBySection[number] = slotNames[slot->second];
        ++mapped;
    }
    return true;
}

bool TKCDeserializedReply::readSymbols(size_t command)
{
    const std::span<const uint8_t> img(image, imageLength);
    const auto symbolOffset = readField(img, command, SymbolTableCommand::symbolOffset);
    const auto count = readField(img, command, SymbolTableCommand::symbolCount);
    const auto stringOffset = readField(img, command, SymbolTableCommand::stringOffset);
    if (!symbolOffset || !count || !stringOffset) return false;
    if (!inside(img, *symbolOffset, *count, SymbolEntry::kSize) || *stringOffset > imageLength) return false;
    symbolTable = image + *symbolOffset;
    stringTable = image + *stringOffset;
    symbolCount = static_cast<uint32_t>(*count);
    // Without any mapped section no symbol could be given a slot, so only the table pointers are
    // kept.
    if (slotNameBySection.empty()) return true;

    for (uint64_t i = 0; i < *count; ++i) {
        const size_t entry = static_cast<size_t>(*symbolOffset + i * SymbolEntry::kSize);
        const uint8_t type = static_cast<uint8_t>(*readField(img, entry, SymbolEntry::type));
        const uint8_t section = static_cast<uint8_t>(*readField(img, entry, SymbolEntry::sectionNumber));
        const auto slotName = slotNameBySection.find(section);
        // Skips symbols of unmapped sections, number 0 among them since numbering starts at 1. The
        // type must have all bits of the mask set, not just one.
        if (slotName == slotNameBySection.end() || (type & kSymbolTypeDefinedInSection) != kSymbolTypeDefinedInSection)
            continue;
        const std::optional<std::string_view> stored =
            stringAt(img, *stringOffset + *readField(img, entry, SymbolEntry::stringIndex));
        if (!stored) return false;
        // Stored names carry one leading character (the underscore) that names do not.
        const std::string_view name = stored->empty() ? *stored : stored->substr(1);
        const uint32_t value = static_cast<uint32_t>(*readField(img, entry, SymbolEntry::value));
        // The `at` cannot fail, as the names in slotNameBySection come from slotNames. When a name
        // appears twice in a slot, emplace keeps the first value.
        symbolsBySlot[slotByName.at(slotName->second)].emplace(std::string(name), value);
    }
    return true;
}

// The returned pointer refers to the value inside the map; null means the name is not in that
// slot.
const uint32_t* TKCDeserializedReply::symbol(Slot slot, std::string_view name) const
{
    const auto& map = symbolsBySlot[slot];
    auto it = map.find(std::string(name));
    return it == map.end() ? nullptr : &it->second;
}

// Without a name the buffer is the whole metadata section; with one it starts at that symbol. An
// empty span stands for every failure.
std::span<const uint8_t> TKCDeserializedReply::getBackendMetadataBuffer(const char* name) const
{
    const Tarn::ReplySection& metadata = sections[kSlotGPUMetadata];
    if (!metadata.present() || !metadata.hasBytes) return {};
    const uint8_t* begin = metadata.data;
    const uint8_t* end = metadata.data + metadata.size;
    if (name) {
        const Tarn::ReplySection& code = sections[kSlotCode];
        const uint32_t* address = symbol(kSlotGPUMetadata, name);
        if (!code.present() || !address) return {};
        // Addresses lie at (code data + address); the buffer may use the image up to the end of the
        // metadata section when it starts inside it, else up to the end of the image.
        const uint64_t start = static_cast<uint64_t>(code.data - image) + *address;
        // The sum is made in 64 bits, so a large 32-bit address cannot wrap round to a small
        // offset and pass this test.
        if (start >= imageLength) return {};
        begin = image + start;
        // A start outside the metadata section happens for helpers stored beside it. Extending the
        // end to that of the image keeps `end` above `begin`, so the length below is positive.
        if (begin < metadata.data || begin >= end) end = image + imageLength;
    }
    const size_t length = static_cast<size_t>(end - begin);
    if (length < 8) return {};
    uint32_t root;
    std::memcpy(&root, begin, sizeof root);
    // The root table's first word must lie inside the buffer.
    if (root > length - 4) return {};
    return {begin, length};
}

const uint8_t* TKCDeserializedReply::getBackendMetadataFBPtr(const char* name) const
{
    const std::span<const uint8_t> buffer = getBackendMetadataBuffer(name);
    // A non-empty buffer has already had its root offset checked, so the addition below stays
    // inside it. memcpy is used because the bytes need not be aligned.
    if (buffer.empty()) return nullptr;
    uint32_t root;
    std::memcpy(&root, buffer.data(), sizeof root);
    return buffer.data() + root;
}

bool TKCReplyArray::deserialize(const void* data, size_t length)
{
    const uint8_t* image = static_cast<const uint8_t*>(data);
    const std::span<const uint8_t> img(image, image ? length : 0);
    if (img.size() < Header::kSize || readField(img, 0, Header::magic) != kMagic) return false;

    uint64_t symbolOffset = 0, symbolCount = 0, stringOffset = 0;
    const uint64_t commands = *readField(img, 0, Header::commandCount);
    size_t at = Header::kSize;
    for (uint64_t i = 0; i < commands; ++i) {
        const auto code = readField(img, at, LoadCommand::code);
        const auto size = readField(img, at, LoadCommand::size);
        if (!code || !size || *size < LoadCommand::kSize || *size > img.size() - at) return false;
        if (*code == kCommandSymbolTable) {
            const auto so = readField(img, at, SymbolTableCommand::symbolOffset);
            const auto sc = readField(img, at, SymbolTableCommand::symbolCount);
            const auto st = readField(img, at, SymbolTableCommand::stringOffset);
            // The string offset matters only when there are symbols; an empty table may carry any
            // value.
            if (!so || !sc || !st || !inside(img, *so, *sc, SymbolEntry::kSize) || (*sc && *st >= img.size()))
                return false;
            symbolOffset = *so;
            symbolCount = *sc;
            stringOffset = *st;
        } else if (*code == kCommandSegment64) {
            if (*size < SegmentCommand::kSize) return false;
            const uint64_t count = *readField(img, at, SegmentCommand::sectionCount);
            if (count > (*size - SegmentCommand::kSize) / SectionHeader::kSize) return false;
            for (uint64_t k = 0; k < count; ++k) {
                const size_t h = at + SegmentCommand::kSize + static_cast<size_t>(k) * SectionHeader::kSize;
                const uint64_t offset = *readField(img, h, SectionHeader::fileOffset);
                const uint64_t bytes = *readField(img, h, SectionHeader::size);
                if (!inside(img, offset, bytes, 1)) return false;
                // Replies are numbered in the order their sections are met, running on across
                // segments. Only the range is recorded; the bytes are not parsed until a reply is
                // asked for by name.
                replies.emplace_back(image + offset, bytes);
            }
        } else {
            // Stricter than the walk over a single reply, which passes over commands it does not
            // use.
            return false;
        }
        at += static_cast<size_t>(*size);
    }

    // Names lose their first stored character (the string table is read from one byte further on).
    for (uint64_t i = 0; i < symbolCount; ++i) {
        // Symbols are read after the whole walk, so here the symbol table may stand before or
        // after the segments.
        const size_t entry = static_cast<size_t>(symbolOffset + i * SymbolEntry::kSize);
        if (*readField(img, entry, SymbolEntry::type) != kSymbolTypeAbsolute ||
            *readField(img, entry, SymbolEntry::sectionNumber) != 0)
            return false;
        const uint32_t v = static_cast<uint32_t>(*readField(img, entry, SymbolEntry::value));
        // The value is the reply's number counted from 1: with 3 replies, 1 to 3 are valid and 3
        // selects index 2. Testing for 0 first keeps v - 1 from wrapping.
        if (v < 1 || v > replies.size()) return false;
        const auto name = stringAt(img, stringOffset + 1 + *readField(img, entry, SymbolEntry::stringIndex));
        // A repeated name refuses the whole array, because a lookup could not tell which reply is
        // meant.
        if (!name || !indexByName.emplace(std::string(*name), v - 1).second) return false;
    }
    return !replies.empty();
}

// False means either an unknown name or a reply that does not parse. On success `reply` points
// into the array's own buffer and depends on its lifetime.
bool TKCReplyArray::getDeserializedReplyWithName(const std::string& name, TKCDeserializedReply& reply) const
{
    auto it = indexByName.find(name);
    if (it == indexByName.end()) return false;
    const auto& [data, size] = replies[it->second];
    return reply.deserialize(data, static_cast<size_t>(size));
}

// Gives names in quotes with commas between them, such as "a", "b", and an empty string when there
// are none.
std::string TKCReplyArray::getDebugStringAvailableNames() const
{
    std::string out;
    for (const auto& [name, index] : indexByName) {
        if (!out.empty()) out += ", ";
        out += '"';
        out += name;
        out += '"';
    }
    return out;
}
