// Small reply images for the reply-view and compile tests, written with the object image writer.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "platform/compiler_service/object_image.h"

namespace TarnTest {

using ImageSection = TKCImage::ObjectImageWriter::Section;

// A FlatBuffers buffer whose root table has one u32 field 0 holding `value`.
inline std::vector<uint8_t> metadataBuffer(uint32_t value)
{
    flatbuffers::FlatBufferBuilder b(64);
    const auto start = b.StartTable();
    b.AddElement<uint32_t>(4, value, 0);
    b.Finish(flatbuffers::Offset<flatbuffers::Table>(b.EndTable(start)));
    std::vector<uint8_t> bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
    bytes.resize((bytes.size() + 15) / 16 * 16, 0);
    return bytes;
}

// Field 0 (u32) of the table at `table`, as a FlatBuffers reader finds it.
inline uint32_t rootField0(const uint8_t* table)
{
    return reinterpret_cast<const flatbuffers::Table*>(table)->GetField<uint32_t>(4, 0);
}

// A valid reply: code section (16 bytes of 0xC0) with the symbol "main", a metadata section holding the
// module buffer (field 0 = 7) and the buffer of "main@md" (field 0 = 9).
struct ReplyFixture {
    TKCImage::ObjectImageWriter writer;
    uint8_t code = 0;
    uint8_t metadata = 0;
    size_t functionMetadataAt = 0;

    ReplyFixture()
    {
        code = writer.addSection(ImageSection{"__CODE", "__text", std::vector<uint8_t>(16, 0xC0)});
        std::vector<uint8_t> md = metadataBuffer(7);
        functionMetadataAt = md.size();
        const std::vector<uint8_t> fn = metadataBuffer(9);
        md.insert(md.end(), fn.begin(), fn.end());
        metadata = writer.addSection(ImageSection{"__GPU_METADATA", "__module", md});
        writer.addSymbol("main", code, 0);
        writer.addSymbol("main@md", metadata, functionMetadataAt);
        writer.setExternalSymbols(0, 2);
    }
    std::vector<uint8_t> image() const { return writer.write(); }
};

// Module program table fields of a shader that cannot run from indirect command buffers: texture 0 is
// bound directly (bind point 0), not through an argument buffer.
inline void addDirectTexture(TKCTableFields& program)
{
    program.u32[TKCMetadata::Program::kTextureAreaSize] = 32;
    program.tableVectors[TKCMetadata::Program::kTextureBindings] = {TKCTableFields{}};
}

// Module program table fields of a shader that binds buffer bind point `bindPoint` directly, as buffer
// `slot` of its buffer area (the area grows to hold it).
inline void addDirectBuffer(TKCTableFields& program, int32_t bindPoint, uint32_t slot = 0)
{
    uint32_t& area = program.u32[TKCMetadata::Program::kBufferAreaSize];
    area = std::max(area, 8 * (slot + 1));
    TKCTableFields binding;
    binding.i32[TKCMetadata::Binding::kBindPoint] = bindPoint;
    binding.u32[TKCMetadata::Binding::kIndex] = 2 * slot;
    program.tableVectors[TKCMetadata::Program::kBufferBindings].push_back(binding);
}

// A container whose sections are the given replies, named by absolute symbols holding index + 1.
inline std::vector<uint8_t> replyArray(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& replies)
{
    TKCImage::ObjectImageWriter writer;
    uint64_t index = 0;
    for (const auto& [name, bytes] : replies) {
        writer.addSection(ImageSection{"__REPLIES", "__reply", bytes});
        TKCImage::ObjectImageWriter::Symbol s;
        s.storedName = "_" + name;
        s.type = TKCImage::kSymbolTypeAbsolute;
        s.sectionNumber = 0;
        s.value = ++index;
        s.sectionRelative = false;
        writer.addRawSymbol(s);
    }
    return writer.write();
}

inline uint64_t u64At(const std::vector<uint8_t>& bytes, size_t at)
{
    uint64_t v;
    std::memcpy(&v, bytes.data() + at, 8);
    return v;
}

inline uint32_t u32At(const std::vector<uint8_t>& bytes, size_t at)
{
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

}  // namespace TarnTest
