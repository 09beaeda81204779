// Command allocators and command-buffer options of the newer API generation: an application begins
// each command buffer with an allocator that supplies its memory and resets the allocator once the
// work of its command buffers completed.
#pragma once

#include <cstdint>
#include <string>

struct KLN4CommandAllocatorDescriptor {
    std::string label;
};

// Options given when a command buffer begins (none of them changes the encoding).
struct KLN4CommandBufferOptions {
    bool logState = false;
};

// Options of a render encoder of the newer generation (bit 0: the pass may be merged with the next
// one at commit).
enum KLN4RenderEncoderOptions : uint64_t {
    KLN4RenderEncoderOptionNone = 0,
    KLN4RenderEncoderOptionMergeable = 1,
};

// Stage masks of the newer generation's fences and barriers (the API's 64-bit stage words).
enum KLN4Stages : uint64_t {
    KLN4StageVertex = 0x1,
    KLN4StageFragment = 0x2,
    KLN4StageTile = 0x4,
    KLN4StageObject = 0x8,
    KLN4StageMesh = 0x10,
    // Project choice: machine learning takes bit 26, the one stage bit the compute-side stages leave.
    KLN4StageMachineLearning = 0x4000000,
    KLN4StageDispatch = 0x8000000,
    KLN4StageBlit = 0x10000000,
    KLN4StageAccelerationStructure = 0x20000000,
    KLN4StageResolve = 0x40000000,
    KLN4StageAll = 0x7fffffffffffffffull,
};
