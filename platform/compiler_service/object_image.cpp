#include "platform/compiler_service/object_image.h"

#include <algorithm>

namespace TKCImage {
namespace {

uint64_t alignUp(uint64_t value, uint64_t alignment)
{
    if (alignment <= 1) return value;
    return (value + alignment - 1) / alignment * alignment;
}

// Sets a field of the record at `offset` of the image (the image is sized before anything is written).
void put(std::vector<uint8_t>& image, size_t offset, const SysRecordField& field, uint64_t value)
{
    sysRecordSet(std::span<uint8_t>(image).subspan(offset), field, value);
}

}  // namespace

uint8_t ObjectImageWriter::addSection(Section section)
{
    _sections.push_back(std::move(section));
    return static_cast<uint8_t>(_sections.size());
}

void ObjectImageWriter::addSymbol(const std::string& name, uint8_t sectionNumber, uint64_t offset)
{
    Symbol symbol;
    symbol.storedName = "_" + name;
    symbol.sectionNumber = sectionNumber;
    symbol.value = offset;
    _symbols.push_back(std::move(symbol));
}

ObjectImageWriter::Layout ObjectImageWriter::layout() const
{
    Layout l;
    size_t at = Header::kSize;
    if (_withSymbolTable) at += SymbolTableCommand::kSize;
    at += SegmentCommand::kSize + SectionHeader::kSize * _sections.size();
    if (_withDynamicSymbolTable) at += DynamicSymbolTableCommand::kSize;
    l.commandsEnd = at;

    std::optional<uint64_t> base;
    uint64_t end = at;
    for (const Section& s : _sections) {
        if (s.zeroFillSize) {
            l.fileOffsets.push_back(0);
            continue;
        }
        const uint64_t offset = alignUp(end, s.alignment);
        if (!base) base = offset;
        l.fileOffsets.push_back(offset);
        end = offset + s.bytes.size();
    }
    const uint64_t origin = base.value_or(end);
    uint64_t zeroFillEnd = end - origin;
    for (size_t i = 0; i < _sections.size(); ++i) {
        const Section& s = _sections[i];
        if (s.zeroFillSize) {
            const uint64_t address = alignUp(zeroFillEnd, s.alignment);
            l.addresses.push_back(address);
            zeroFillEnd = address + s.zeroFillSize;
        } else {
            l.addresses.push_back(l.fileOffsets[i] - origin);
        }
    }
    end = alignUp(end, 8);
    for (const Section& s : _sections) {
        l.relocationOffsets.push_back(s.relocations.empty() ? 0 : end);
        end += s.relocations.size() * RelocationEntry::kSize;
    }
    l.symbolOffset = end;
    end += _symbols.size() * SymbolEntry::kSize;
    l.stringOffset = end;
    l.stringBytes = 1;
    for (const Symbol& s : _symbols) l.stringBytes += s.storedName.size() + 1;
    l.totalSize = static_cast<size_t>(end + (_withSymbolTable ? l.stringBytes : 0));
    return l;
}

uint64_t ObjectImageWriter::sectionAddress(uint8_t number) const
{
    return layout().addresses.at(number - 1u);
}

std::vector<uint8_t> ObjectImageWriter::write() const
{
    const Layout l = layout();
    std::vector<uint8_t> image(l.totalSize, 0);

    uint32_t commands = 1;
    size_t at = Header::kSize;
    auto writeSymbolTableCommand = [&] {
        put(image, at, SymbolTableCommand::code, kCommandSymbolTable);
        put(image, at, SymbolTableCommand::size, SymbolTableCommand::kSize);
        put(image, at, SymbolTableCommand::symbolOffset, l.symbolOffset);
        put(image, at, SymbolTableCommand::symbolCount, _symbols.size());
        put(image, at, SymbolTableCommand::stringOffset, l.stringOffset);
        put(image, at, SymbolTableCommand::stringSize, l.stringBytes);
        at += SymbolTableCommand::kSize;
        ++commands;
    };
    if (_withSymbolTable && _symbolTableFirst) writeSymbolTableCommand();

    const size_t segmentSize = SegmentCommand::kSize + SectionHeader::kSize * _sections.size();
    uint64_t fileStart = l.commandsEnd, fileEnd = l.commandsEnd, memoryEnd = 0;
    bool anyBytes = false;
    for (size_t i = 0; i < _sections.size(); ++i) {
        const Section& s = _sections[i];
        memoryEnd = std::max(memoryEnd, l.addresses[i] + (s.zeroFillSize ? s.zeroFillSize : s.bytes.size()));
        if (s.zeroFillSize) continue;
        if (!anyBytes) fileStart = l.fileOffsets[i];
        anyBytes = true;
        fileEnd = l.fileOffsets[i] + s.bytes.size();
    }
    put(image, at, SegmentCommand::code, kCommandSegment64);
    put(image, at, SegmentCommand::size, segmentSize);
    put(image, at, SegmentCommand::memorySize, memoryEnd);
    put(image, at, SegmentCommand::fileOffset, fileStart);
    put(image, at, SegmentCommand::fileSize, fileEnd - fileStart);
    put(image, at, SegmentCommand::maxProtection, 7);
    put(image, at, SegmentCommand::initProtection, 7);
    put(image, at, SegmentCommand::sectionCount, _sections.size());
    size_t header = at + SegmentCommand::kSize;
    for (size_t i = 0; i < _sections.size(); ++i, header += SectionHeader::kSize) {
        const Section& s = _sections[i];
        std::span<uint8_t> record = std::span<uint8_t>(image).subspan(header, SectionHeader::kSize);
        writeName(record, SectionHeader::sectionName, s.section);
        writeName(record, SectionHeader::segmentName, s.segment);
        put(image, header, SectionHeader::address, l.addresses[i]);
        put(image, header, SectionHeader::size, s.zeroFillSize ? s.zeroFillSize : s.bytes.size());
        put(image, header, SectionHeader::fileOffset, l.fileOffsets[i]);
        uint32_t log2 = 0;
        while ((1u << log2) < s.alignment && log2 < 31) ++log2;
        put(image, header, SectionHeader::alignment, log2);
        put(image, header, SectionHeader::relocationOffset, l.relocationOffsets[i]);
        put(image, header, SectionHeader::relocationCount, s.relocations.size());
        put(image, header, SectionHeader::flags, s.zeroFillSize ? 1 : 0);
        if (!s.bytes.empty()) std::copy(s.bytes.begin(), s.bytes.end(), image.begin() + l.fileOffsets[i]);
        for (size_t r = 0; r < s.relocations.size(); ++r)
            for (size_t b = 0; b < 8; ++b)
                image[l.relocationOffsets[i] + r * 8 + b] = static_cast<uint8_t>(s.relocations[r] >> (8 * b));
    }
    at += segmentSize;

    if (_withSymbolTable && !_symbolTableFirst) writeSymbolTableCommand();
    if (_withDynamicSymbolTable) {
        put(image, at, DynamicSymbolTableCommand::code, kCommandDynamicSymbolTable);
        put(image, at, DynamicSymbolTableCommand::size, DynamicSymbolTableCommand::kSize);
        put(image, at, DynamicSymbolTableCommand::externalFirst, _externalFirst);
        put(image, at, DynamicSymbolTableCommand::externalCount, _externalCount);
        at += DynamicSymbolTableCommand::kSize;
        ++commands;
    }

    if (_withSymbolTable) {
        size_t string = 1;
        for (size_t i = 0; i < _symbols.size(); ++i) {
            const Symbol& s = _symbols[i];
            const size_t entry = static_cast<size_t>(l.symbolOffset) + i * SymbolEntry::kSize;
            uint64_t value = s.value;
            if (s.sectionRelative && s.sectionNumber >= 1 && s.sectionNumber <= _sections.size())
                value += l.addresses[s.sectionNumber - 1u];
            put(image, entry, SymbolEntry::stringIndex, string);
            put(image, entry, SymbolEntry::type, s.type);
            put(image, entry, SymbolEntry::sectionNumber, s.sectionNumber);
            put(image, entry, SymbolEntry::description, s.description);
            put(image, entry, SymbolEntry::value, value);
            std::copy(s.storedName.begin(), s.storedName.end(), image.begin() + l.stringOffset + string);
            string += s.storedName.size() + 1;
        }
    }

    put(image, 0, Header::magic, kMagic);
    put(image, 0, Header::fileType, 1);
    put(image, 0, Header::commandCount, commands);
    put(image, 0, Header::commandsSize, at - Header::kSize);
    return image;
}

}  // namespace TKCImage
