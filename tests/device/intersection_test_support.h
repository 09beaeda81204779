// Replies of intersection functions built field by field, as the compiler lays them out.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/compiler_service/metadata_schema.h"
#include "platform/compiler_service/object_image.h"
#include "tests/compiler/reply_test_support.h"

namespace TarnTest {

struct IntersectionFields {
    uint32_t spillBytes = 0;
    bool largeStack = false;
    bool withIntersection = true;
    uint32_t payloadSize = 0;
    uint64_t payloadAlign = 0;
    uint64_t selectorLow = 0;
    uint64_t selectorHigh = 0;
    bool alternateUsage = false;
    bool excluded = false;
    int8_t primitiveKind = 0;
    uint32_t temporaryRegisters = 0;
    uint32_t interfaceRegisters = 0;
    uint32_t gathererEntries = 0;
    std::vector<uint8_t> constants;  // "__CODE,__const", left out when empty
    uint64_t commonBytes = 0;        // "__DATA,__common" (zero-fill), left out when 0
    bool withLoadTable = true;       // "__GPU_LD_MD": a root whose field 0 is an empty load table
    // One buffer binding (binding-table field 4, its index at binding field 2) in a buffer area of
    // `bufferAreaSize` bytes (field 3), written when set.
    std::optional<uint32_t> bufferBindingIndex;
    uint32_t bufferAreaSize = 0;
};

// Loader metadata whose root field 0 is an empty load table.
inline std::vector<uint8_t> emptyLoadMetadata()
{
    flatbuffers::FlatBufferBuilder b(64);
    const auto load = flatbuffers::Offset<flatbuffers::Table>(b.EndTable(b.StartTable()));
    const auto start = b.StartTable();
    b.AddOffset(TKCMetadata::fieldSlot(0), load);
    b.Finish(flatbuffers::Offset<flatbuffers::Table>(b.EndTable(start)));
    std::vector<uint8_t> bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
    bytes.resize((bytes.size() + 15) / 16 * 16, 0);
    return bytes;
}

// Backend metadata written by field number as the compiler lays it out: root field 0 the program table
// (spill bytes at field 14, large stack at 55), root field 7 the intersection table.
inline std::vector<uint8_t> intersectionMetadata(const IntersectionFields& f)
{
    flatbuffers::FlatBufferBuilder b(256);
    flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<flatbuffers::Table>>> buffers;
    if (f.bufferBindingIndex) {
        const auto start = b.StartTable();
        b.AddElement<int32_t>(TKCMetadata::fieldSlot(1), 1, -1);
        b.AddElement<uint32_t>(TKCMetadata::fieldSlot(2), *f.bufferBindingIndex, 0xFFFFFFFFu);
        const flatbuffers::Offset<flatbuffers::Table> binding(b.EndTable(start));
        buffers = b.CreateVector(&binding, 1);
    }
    const auto program = [&] {
        const auto start = b.StartTable();
        if (f.bufferBindingIndex) {
            b.AddElement<uint32_t>(TKCMetadata::fieldSlot(3), f.bufferAreaSize, 0xFFFFFFFFu);
            b.AddOffset(TKCMetadata::fieldSlot(4), buffers);
        }
        b.AddElement<uint32_t>(TKCMetadata::fieldSlot(14), f.spillBytes, 0);
        b.AddElement<uint8_t>(TKCMetadata::fieldSlot(55), f.largeStack ? 1 : 0, 0);
        b.AddElement<uint32_t>(TKCMetadata::fieldSlot(0), f.temporaryRegisters, 0);
        b.AddElement<uint32_t>(TKCMetadata::fieldSlot(38), f.interfaceRegisters, 0);
        b.AddElement<uint32_t>(TKCMetadata::fieldSlot(60), f.gathererEntries, 0);
        return flatbuffers::Offset<flatbuffers::Table>(b.EndTable(start));
    }();
    flatbuffers::Offset<flatbuffers::Table> intersection;
    if (f.withIntersection) {
        const auto start = b.StartTable();
        b.AddElement<uint32_t>(TKCMetadata::fieldSlot(1), f.payloadSize, 0);
        b.AddElement<uint64_t>(TKCMetadata::fieldSlot(2), f.payloadAlign, 0);
        b.AddElement<uint64_t>(TKCMetadata::fieldSlot(3), f.selectorLow, 0);
        b.AddElement<uint64_t>(TKCMetadata::fieldSlot(4), f.selectorHigh, 0);
        b.AddElement<uint8_t>(TKCMetadata::fieldSlot(5), f.alternateUsage ? 1 : 0, 0);
        b.AddElement<uint8_t>(TKCMetadata::fieldSlot(8), f.excluded ? 1 : 0, 0);
        b.AddElement<int8_t>(TKCMetadata::fieldSlot(9), f.primitiveKind, 0);
        intersection = flatbuffers::Offset<flatbuffers::Table>(b.EndTable(start));
    }
    const auto start = b.StartTable();
    b.AddOffset(TKCMetadata::fieldSlot(0), program);
    if (f.withIntersection) b.AddOffset(TKCMetadata::fieldSlot(7), intersection);
    b.Finish(flatbuffers::Offset<flatbuffers::Table>(b.EndTable(start)));
    std::vector<uint8_t> bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
    bytes.resize((bytes.size() + 15) / 16 * 16, 0);
    return bytes;
}

inline std::vector<uint8_t> intersectionReply(const IntersectionFields& f)
{
    TKCImage::ObjectImageWriter writer;
    const uint8_t code = writer.addSection(ImageSection{"__CODE", "__text", std::vector<uint8_t>(16, 0xC0)});
    if (!f.constants.empty()) writer.addSection(ImageSection{"__CODE", "__const", f.constants});
    if (f.commonBytes) writer.addSection(ImageSection{"__DATA", "__common", {}, f.commonBytes});
    writer.addSection(ImageSection{"__GPU_METADATA", "__module", intersectionMetadata(f)});
    if (f.withLoadTable) writer.addSection(ImageSection{"__GPU_LD_MD", "__link", emptyLoadMetadata()});
    writer.addSymbol("main", code, 0);
    writer.setExternalSymbols(0, 1);
    return writer.write();
}

}  // namespace TarnTest
