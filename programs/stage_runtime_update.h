// How a user stage variant grows with the link state of the pipelines that use it: the global-binding
// table its gather reads (buffers, textures, samplers and threadgroup buffers the linked code binds), and
// the register, spill and interface-register figures its state-load programs start the shader with.
//
// Several pipelines may share one cached variant and link it with different libraries; each raises the
// figures (maxima and ORs, never lowered) under the variant's own mutex (ProgramVariant::runtimeMutex),
// which `finalize` takes as well.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "linker/tarn_dynamic_loader.h"
#include "programs/variants/segmented_argument_gatherer.h"

namespace Tarn {

class ESLStateLoadEncoderGen2;

// What the entries after the sampler entries hold for each set bit of the threadgroup-buffer mask: the
// stages differ only there.
enum class ThreadgroupBindingRule : uint8_t {
    Vertex,    // left 0
    Object,    // driver word 166 + m, m recorded
    Mesh,      // driver word 166, nothing recorded
    Fragment,  // driver word 184 + m
    Tile,      // driver word 168 + m
    Compute,   // driver word 474 + m, m recorded
};

// The threadgroup-memory argument indices a compute or object variant's code reads (through the driver
// words of 35 arguments, indices 0 to 34), in the order met: the reply's kind-43 bindings and the
// threadgroup buffers of linked code. The encoders give each listed index its own place in threadgroup
// memory, so an index is listed once however often it is met; an index above 34 has no driver word and
// is refused. The list therefore never holds more than 35 entries.
class ThreadgroupMemoryIndexList {
public:
    static constexpr uint32_t kCapacity = 35;
    static constexpr uint32_t kMaxIndex = kCapacity - 1;

    // False (nothing listed) for an index above 34; an index already listed stays where it is.
    bool add(uint32_t index);
    bool contains(uint32_t index) const { return index <= kMaxIndex && ((_listed >> index) & 1); }
    uint32_t count() const { return _count; }
    std::span<const uint32_t> indices() const { return std::span<const uint32_t>(_indices.data(), _count); }
    std::vector<uint32_t> list() const { return {_indices.begin(), _indices.begin() + _count}; }

private:
    std::array<uint32_t, kCapacity> _indices{};
    uint32_t _count = 0;
    uint64_t _listed = 0;  // bit i: index i is listed
};

// The global-binding part of a variant's gather.
struct GlobalBindingTable {
    // Threadgroup-memory argument indices the stage can list (driver words of 35 arguments).
    static constexpr size_t kMaxThreadgroupMemoryIndices = ThreadgroupMemoryIndexList::kCapacity;

    uint32_t max = 0;
    // Buffers, textures 0-63, textures 64-127, samplers, threadgroup buffers.
    std::array<uint64_t, 5> masks{};
    // The driver words of a shader that binds the frequency-3 bind point (set by finalize) and a word
    // that stays 0.
    uint32_t driverWords = 0;
    uint32_t secondWord = 0;
    uint32_t bufferWords = 0;
    uint32_t gatheredWords = 0;
    // `gatheredWords` references to 32-bit words of the argument tables, segmented.
    DriverTableGatherer gatherer;
    // Threadgroup-memory indices the object and compute stages list (their kind-43 bindings and the set
    // bits of the threadgroup-buffer mask).
    ThreadgroupMemoryIndexList threadgroup_memory_indices;

    // ORs the linked layout in and raises the maximum to its sampler-state register count.
    void merge(const DynamicLoader::RuntimeState::GlobalBindingTableLayout& layout);
    // Whether the stage's rule can take this threadgroup-buffer mask: the object and compute stages list
    // its bits as argument indices, which stop at 34.
    static bool acceptsThreadgroupBuffers(ThreadgroupBindingRule rule, uint64_t mask);
    // Rebuilds the sizes and the gatherer from the masks. False when the threadgroup-buffer mask holds an
    // index the stage cannot list (the entries are written all the same, the index is not listed).
    bool updateGlobalBindingTableInfo(ThreadgroupBindingRule rule);
};

// The figures a state-load program's load-shader header carries for the shader it starts.
struct LoadShaderFigures {
    uint32_t temporaryRegisterCount = 0;
    uint32_t spillBufferBytes = 0;
    uint32_t iprBufferBytes = 0;
    // Set once a runtime state has been merged: state-load programs made later take these figures.
    bool raised = false;

    // Raises each figure to what the linked code needs (spill: the stack plus the thread-local bytes).
    void raise(const DynamicLoader::RuntimeState& state);
    // The load-shader register word: bits 0-15 and 16-31 the spill size in words, bits 32-43 the
    // interface-register field (words + 1, even), bits 44-63 kept from `word`.
    uint64_t registerWord(uint64_t word) const;
};

// Writes the figures into the encoder's load-shader header, re-encoding it when it is already placed.
void writeLoadShaderFigures(ESLStateLoadEncoderGen2& encoder, const LoadShaderFigures& figures);

}  // namespace Tarn
