/*
 * Reduces the vertex layout inside a pipeline script, a FlatBuffers buffer, to a flat byte string
 * of the attributes and buffer layouts that are in use. GetSerializedVertexFormat first makes sure
 * the data is aligned, then runs the verifier from ScriptRoot down through the nested Verify
 * methods, and only after that lets serialize read the tables. Accessors do no bounds checks of
 * their own, so a field that serialize starts to read must also be added to its table's Verify.
 * Absent fields pass verification and show up as defaults or null pointers, which serialize has to
 * handle.
 */
#include "programs/serialized_vertex_format.h"

#include <flatbuffers/flatbuffers.h>

#include <cstring>

namespace Tarn {
namespace {

using flatbuffers::voffset_t;

// Accessors of the pipeline-script tables, by slot offset. Each table verifies exactly the fields it
// reads, so unrelated script content is neither read nor constrained.

struct ScriptAttribute : private flatbuffers::Table {
    // These are vtable offsets, not byte positions: field number i is at 4 + 2 * i, so 4, 6 and 8
    // are the first three fields. They must match the writer's schema, or an accessor reads a
    // different field.
    enum : voffset_t { VT_FORMAT = 4, VT_OFFSET = 6, VT_BUFFER_INDEX = 8 };
    uint8_t format() const { return GetField<uint8_t>(VT_FORMAT, 0); }
    uint64_t offset() const { return GetField<uint64_t>(VT_OFFSET, 0); }
    uint32_t bufferIndex() const { return GetField<uint32_t>(VT_BUFFER_INDEX, 0); }
    bool Verify(flatbuffers::Verifier& v) const
    {
        return VerifyTableStart(v) && VerifyField<uint8_t>(v, VT_FORMAT, 1) && VerifyField<uint64_t>(v, VT_OFFSET, 8) &&
               VerifyField<uint32_t>(v, VT_BUFFER_INDEX, 4) && v.EndTable();
    }
};

// An absent step function or step rate reads as 1, while an absent stride reads as 0 and so takes
// the buffer out of the result.
struct ScriptLayout : private flatbuffers::Table {
    enum : voffset_t { VT_STEP_FUNCTION = 4, VT_STEP_RATE = 6, VT_STRIDE = 8 };
    uint8_t stepFunction() const { return GetField<uint8_t>(VT_STEP_FUNCTION, 1); }
    uint64_t stepRate() const { return GetField<uint64_t>(VT_STEP_RATE, 1); }
    uint64_t stride() const { return GetField<uint64_t>(VT_STRIDE, 0); }
    bool Verify(flatbuffers::Verifier& v) const
    {
        return VerifyTableStart(v) && VerifyField<uint8_t>(v, VT_STEP_FUNCTION, 1) &&
               VerifyField<uint64_t>(v, VT_STEP_RATE, 8) && VerifyField<uint64_t>(v, VT_STRIDE, 8) && v.EndTable();
    }
};

// A vertex descriptor or a stage-input descriptor; only the latter carries the two extra values.
struct ScriptVertexFormatDescriptor : private flatbuffers::Table {
    enum : voffset_t { VT_ATTRIBUTES = 4, VT_LAYOUTS = 6, VT_EXTRA_Y = 8, VT_EXTRA_Z = 10 };
    using Attributes = flatbuffers::Vector<flatbuffers::Offset<ScriptAttribute>>;
    using Layouts = flatbuffers::Vector<flatbuffers::Offset<ScriptLayout>>;
    const Attributes* attributes() const { return GetPointer<const Attributes*>(VT_ATTRIBUTES); }
    const Layouts* layouts() const { return GetPointer<const Layouts*>(VT_LAYOUTS); }
    uint16_t extraY() const { return GetField<uint16_t>(VT_EXTRA_Y, 0); }
    uint8_t extraZ() const { return GetField<uint8_t>(VT_EXTRA_Z, 0); }
    // The order matters: the table start is checked before any field lookup, and each offset
    // before the accessor that follows it. A missing vector is null and passes, so serialize tests
    // for it. EndTable closes the nesting level that VerifyTableStart opened.
    bool Verify(flatbuffers::Verifier& v) const
    {
        return VerifyTableStart(v) && VerifyOffset(v, VT_ATTRIBUTES) && v.VerifyVector(attributes()) &&
               v.VerifyVectorOfTables(attributes()) && VerifyOffset(v, VT_LAYOUTS) && v.VerifyVector(layouts()) &&
               v.VerifyVectorOfTables(layouts()) && v.EndTable();
    }
    // Kept apart from Verify because a render pipeline's descriptor goes through the same type but
    // never has these two fields read. Call it only after Verify has accepted the table.
    bool VerifyExtras(flatbuffers::Verifier& v) const
    {
        return VerifyField<uint16_t>(v, VT_EXTRA_Y, 2) && VerifyField<uint8_t>(v, VT_EXTRA_Z, 1);
    }
};

struct ScriptVertexStage : private flatbuffers::Table {
    enum : voffset_t { VT_DESCRIPTOR = 6, VT_CONTROL_POINT_EXTRA = 18 };
    const ScriptVertexFormatDescriptor* descriptor() const
    {
        return GetPointer<const ScriptVertexFormatDescriptor*>(VT_DESCRIPTOR);
    }
    uint8_t controlPointExtra() const { return GetField<uint8_t>(VT_CONTROL_POINT_EXTRA, 0); }
    bool Verify(flatbuffers::Verifier& v) const
    {
        return VerifyTableStart(v) && VerifyOffset(v, VT_DESCRIPTOR) && v.VerifyTable(descriptor()) &&
               VerifyField<uint8_t>(v, VT_CONTROL_POINT_EXTRA, 1) && v.EndTable();
    }
};

struct ScriptRenderPipeline : private flatbuffers::Table {
    enum : voffset_t { VT_VERTEX = 8 };
    const ScriptVertexStage* vertex() const { return GetPointer<const ScriptVertexStage*>(VT_VERTEX); }
    bool Verify(flatbuffers::Verifier& v) const
    {
        return VerifyTableStart(v) && VerifyOffset(v, VT_VERTEX) && v.VerifyTable(vertex()) && v.EndTable();
    }
};

struct ScriptComputeStage : private flatbuffers::Table {
    enum : voffset_t { VT_STAGE_INPUT = 10 };
    const ScriptVertexFormatDescriptor* stageInput() const
    {
        return GetPointer<const ScriptVertexFormatDescriptor*>(VT_STAGE_INPUT);
    }
    bool Verify(flatbuffers::Verifier& v) const
    {
        // The extras come after VerifyTable, which has by then checked the vtable they are looked
        // up in; without a stage input there is nothing to check.
        return VerifyTableStart(v) && VerifyOffset(v, VT_STAGE_INPUT) && v.VerifyTable(stageInput()) &&
               (!stageInput() || stageInput()->VerifyExtras(v)) && v.EndTable();
    }
};

struct ScriptComputePipeline : private flatbuffers::Table {
    enum : voffset_t { VT_STAGE = 6 };
    const ScriptComputeStage* stage() const { return GetPointer<const ScriptComputeStage*>(VT_STAGE); }
    bool Verify(flatbuffers::Verifier& v) const
    {
        return VerifyTableStart(v) && VerifyOffset(v, VT_STAGE) && v.VerifyTable(stage()) && v.EndTable();
    }
};

enum : uint8_t { kPipelineKindRender = 1, kPipelineKindCompute = 2 };
enum : uint8_t { kStepFunctionPerPatchControlPoint = 4 };

// The same pipeline offset is read as a render or a compute table, so kind() must be tested before
// render() or compute() is followed.
struct ScriptRoot : private flatbuffers::Table {
    enum : voffset_t { VT_KIND = 8, VT_PIPELINE = 10 };
    uint8_t kind() const { return GetField<uint8_t>(VT_KIND, 0); }
    const ScriptRenderPipeline* render() const { return GetPointer<const ScriptRenderPipeline*>(VT_PIPELINE); }
    const ScriptComputePipeline* compute() const { return GetPointer<const ScriptComputePipeline*>(VT_PIPELINE); }
    // The pipeline table is verified as the kind says; other kinds are refused later, unread.
    bool Verify(flatbuffers::Verifier& v) const
    {
        // The kind field is verified here first because the next two lines read it to choose the
        // table type.
        if (!VerifyTableStart(v) || !VerifyField<uint8_t>(v, VT_KIND, 1) || !VerifyOffset(v, VT_PIPELINE)) return false;
        if (kind() == kPipelineKindRender && !v.VerifyTable(render())) return false;
        if (kind() == kPipelineKindCompute && !v.VerifyTable(compute())) return false;
        return v.EndTable();
    }
};

// Indices 0 to 30 fit a 32-bit mask, so a shift by an index within this limit is always defined.
constexpr uint32_t kMaxBufferIndex = 30;

// Writes the lowest byte first whatever the host's byte order: 0x0102 in 4 bytes becomes 02 01 00
// 00. The count may not exceed 8, the width of the value.
void appendLE(std::vector<uint8_t>& out, uint64_t value, unsigned bytes)
{
    for (unsigned i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Builds the result in a local vector and hands it to the caller only at the end, so a false
// return leaves the output untouched. It returns false for another pipeline kind, a missing
// descriptor or vector, or when no buffer remains active.
bool serialize(const ScriptRoot& root, std::vector<uint8_t>& out)
{
    const ScriptVertexFormatDescriptor* descriptor = nullptr;
    // Render pipelines can set only extraX and compute pipelines only the other two, so at most
    // one of the two trailers below is written.
    uint16_t extraX = 0, extraY = 0, extraZ = 0;
    if (root.kind() == kPipelineKindRender) {
        const ScriptRenderPipeline* render = root.render();
        const ScriptVertexStage* vertex = render ? render->vertex() : nullptr;
        descriptor = vertex ? vertex->descriptor() : nullptr;
        if (vertex) extraX = vertex->controlPointExtra();
    } else if (root.kind() == kPipelineKindCompute) {
        const ScriptComputePipeline* compute = root.compute();
        const ScriptComputeStage* stage = compute ? compute->stage() : nullptr;
        descriptor = stage ? stage->stageInput() : nullptr;
        if (descriptor) {
            extraY = descriptor->extraY();
            extraZ = descriptor->extraZ();
        }
    }
    if (!descriptor) return false;
    const auto* attributes = descriptor->attributes();
    const auto* layouts = descriptor->layouts();
    if (!attributes || !layouts) return false;

    // Buffers read by some used attribute, minus those whose layout has no stride.
    uint32_t active = 0;
    // Bit j stands for buffer j. Attributes on buffers 0 and 2 give 0b101, and a zero stride in
    // layout 2 then leaves 0b001. Format 0 marks an unused attribute.
    for (const ScriptAttribute* a : *attributes)
        if (a->format() != 0 && a->bufferIndex() <= kMaxBufferIndex) active |= 1u << a->bufferIndex();
    // A layout's position in the vector is its buffer index. The range test has to come before the
    // shift that clears the bit.
    for (uint32_t j = 0; j < layouts->size(); ++j) {
        if (layouts->Get(j)->stride() != 0) continue;
        if (j > kMaxBufferIndex) return false;  // a stride-less layout past the last buffer has no meaning
        active &= ~(1u << j);
    }
    if (active == 0) return false;

    std::vector<uint8_t> bytes;
    // Each attribute becomes a 20-byte record that starts with its original position, so skipping
    // entries loses no numbering.
    for (uint32_t i = 0; i < attributes->size(); ++i) {
        const ScriptAttribute* a = attributes->Get(i);
        if (a->format() == 0 || a->bufferIndex() > kMaxBufferIndex || !(active & (1u << a->bufferIndex()))) continue;
        appendLE(bytes, i, 4);
        appendLE(bytes, a->format(), 4);
        appendLE(bytes, a->bufferIndex(), 4);
        appendLE(bytes, a->offset(), 8);
    }
    bool perControlPoint = false;
    // Layouts follow as 24-byte records in buffer order. No counts or separators are written, so
    // field widths and order are the format itself; changing either changes the output for the
    // same script.
    for (uint32_t j = 0; j < layouts->size() && j <= kMaxBufferIndex; ++j) {
        const ScriptLayout* l = layouts->Get(j);
        if (l->stride() == 0 || !(active & (1u << j))) continue;
        appendLE(bytes, j, 4);
        appendLE(bytes, l->stride(), 8);
        appendLE(bytes, l->stepFunction(), 4);
        appendLE(bytes, l->stepRate(), 8);
        // Only layouts that were written count here, so a per-control-point step on an unused
        // buffer does not bring in the trailer below.
        perControlPoint |= l->stepFunction() == kStepFunctionPerPatchControlPoint;
    }
    if (extraX != 0 && perControlPoint) appendLE(bytes, extraX, 2);
    // Both values are written if either is nonzero, extraZ first, and each takes 2 bytes although
    // extraZ is read from a single byte.
    if (extraY != 0 || extraZ != 0) {
        appendLE(bytes, extraZ, 2);
        appendLE(bytes, extraY, 2);
    }
    out = std::move(bytes);
    return true;
}

}  // namespace

// On success the output holds the serialized bytes; on any failure it is empty, because it is
// cleared first and assigned only at the end of serialize.
bool GetSerializedVertexFormat(std::span<const uint8_t> script, std::vector<uint8_t>& out)
{
    out.clear();
    if (script.empty() || script.size() >= FLATBUFFERS_MAX_BUFFER_SIZE) return false;

    // Tables are read in place; a script that is not 8-byte aligned in memory is read from an aligned copy.
    std::vector<uint64_t> aligned;
    const uint8_t* data = script.data();
    if (reinterpret_cast<uintptr_t>(data) % alignof(uint64_t) != 0) {
        // Rounds up to whole 8-byte words, so 13 bytes take 2. The vector is declared outside this
        // block because the data pointer refers to it until serialize returns.
        aligned.resize((script.size() + 7) / 8);
        std::memcpy(aligned.data(), script.data(), script.size());
        data = reinterpret_cast<const uint8_t*>(aligned.data());
    }

    // The root offset and every table on the read path are checked before anything is read.
    flatbuffers::Verifier verifier(data, script.size());
    // The null argument means that no file identifier is required.
    if (!verifier.VerifyBuffer<ScriptRoot>(nullptr)) return false;
    return serialize(*flatbuffers::GetRoot<ScriptRoot>(data), out);
}

}  // namespace Tarn
