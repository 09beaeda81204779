// Builds pipeline scripts (the API framework's FlatBuffers tables) for the vertex-format tests and the
// fuzz target, writing the fields the driver reads at their slots.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <vector>

namespace TarnTest {

// Serialises a ScriptContents into the bytes of one pipeline script. FlatBuffers needs children
// written before their parents, so the builder goes from the attribute and layout tables to their
// vectors, then the descriptor, the stage, the pipeline and the root, each handing its offset to
// the next. The numbers passed to AddElement and AddOffset are vtable offsets (4 is a table's
// first field, then steps of 2), and kind moves some of them. The with flags leave a reference
// out, which gives scripts with absent parts.
struct ScriptAttribute {
    uint8_t format = 0;
    uint64_t offset = 0;
    uint32_t bufferIndex = 0;
};

struct ScriptLayout {
    // Equal to the defaults passed to AddElement, so an untouched layout stores neither step field
    // and a reader falls back to 1.
    uint8_t stepFunction = 1;
    uint64_t stepRate = 1;
    uint64_t stride = 0;
};

struct ScriptContents {
    uint8_t kind = 1;  // 1 render, 2 compute
    std::vector<ScriptAttribute> attributes;
    std::vector<ScriptLayout> layouts;
    uint8_t extraX = 0;   // vertex table, render scripts
    uint16_t extraY = 0;  // stage-input descriptor, compute scripts
    uint8_t extraZ = 0;
    bool withAttributes = true;
    bool withLayouts = true;
    bool withDescriptor = true;
    bool withStage = true;  // the vertex table (render) or the compute stage table (compute)
};

inline std::vector<uint8_t> buildPipelineScript(const ScriptContents& contents)
{
    using flatbuffers::Offset;
    using flatbuffers::Table;
    flatbuffers::FlatBufferBuilder b;

    std::vector<Offset<Table>> attributes;
    for (const auto& a : contents.attributes) {
        auto start = b.StartTable();
        b.AddElement<uint64_t>(6, a.offset, 0);
        b.AddElement<uint32_t>(8, a.bufferIndex, 0);
        b.AddElement<uint8_t>(4, a.format, 0);
        attributes.push_back(Offset<Table>(b.EndTable(start)));
    }
    std::vector<Offset<Table>> layouts;
    for (const auto& l : contents.layouts) {
        auto start = b.StartTable();
        b.AddElement<uint64_t>(6, l.stepRate, 1);
        b.AddElement<uint64_t>(8, l.stride, 0);
        b.AddElement<uint8_t>(4, l.stepFunction, 1);
        layouts.push_back(Offset<Table>(b.EndTable(start)));
    }
    // A vector cannot be created while a table is open, so both are built here, even when a with
    // flag later leaves them unreferenced.
    auto attributeVector = b.CreateVector(attributes);
    auto layoutVector = b.CreateVector(layouts);

    Offset<Table> descriptor;
    if (contents.withDescriptor) {
        auto start = b.StartTable();
        if (contents.withAttributes) b.AddOffset(4, attributeVector);
        if (contents.withLayouts) b.AddOffset(6, layoutVector);
        if (contents.kind == 2) {
            b.AddElement<uint16_t>(8, contents.extraY, 0);
            b.AddElement<uint8_t>(10, contents.extraZ, 0);
        }
        descriptor = Offset<Table>(b.EndTable(start));
    }

    Offset<Table> stage;
    if (contents.withStage) {
        auto start = b.StartTable();
        // The descriptor hangs at 10 of the compute stage table but at 6 of the vertex table.
        if (contents.withDescriptor) b.AddOffset(contents.kind == 2 ? 10 : 6, descriptor);
        if (contents.kind != 2) b.AddElement<uint8_t>(18, contents.extraX, 0);
        stage = Offset<Table>(b.EndTable(start));
    }

    auto pipelineStart = b.StartTable();
    if (contents.withStage) b.AddOffset(contents.kind == 2 ? 6 : 8, stage);
    auto pipeline = Offset<Table>(b.EndTable(pipelineStart));

    auto rootStart = b.StartTable();
    b.AddOffset(10, pipeline);
    b.AddElement<uint8_t>(8, contents.kind, 0);
    b.Finish(Offset<Table>(b.EndTable(rootStart)));
    // Copied out because the builder frees its buffer on return.
    return std::vector<uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

}  // namespace TarnTest
