// The base of every program variant: the driver object made from one parsed compiler reply for one
// shader stage or one driver shader. It places the reply's code in the device's code heap and its data in
// the driver data heap (returned to the heaps, synchronously, when the variant is destroyed), keeps the
// figures the encoders read from the reply and announces the compiled function to the device. Beside it:
// the binding remap every variant is made with and the vertex state configuration of vertex-like replies.
//
// What a variant reads of a reply (module program table of the backend metadata, field numbers in
// platform/compiler_service/metadata_schema.h): temporary and interface register counts, the four
// driver-resource masks and groups, the argument list, the vertex state configuration, the variant flag
// byte and the threadgroup limit.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "memory/tarn_heap.h"
#include "platform/kiln/object.h"
#include "programs/stage_runtime_update.h"
#include "programs/stage_variant_properties.h"
#include "programs/visible_functions_map.h"
#include "raytracing/ray_payload_size_align.h"

class TKCDeserializedReply;

namespace Tarn {

class TKCMetadataTable;

class Device;
class ProgramVariantESLState;
enum class ProgramVariantType : uint32_t;

// The module program table of a reply's backend metadata (absent when the reply has none).
TKCMetadataTable driverProgramTable(const TKCDeserializedReply& reply);

// How a reply's bindings map onto the driver's resource tables: the program type and which of the four
// driver-resource groups they use.
class ProgramBindingRemap {
public:
    // How the bindings are mapped: the ordinary form, the form of arguments loaded by the
    // execute-indirect path, and the form of intersection programs.
    enum class RemapStyle : uint32_t { Plain = 0, ExecuteIndirect = 1, Intersection = 2 };

    ProgramBindingRemap(const TKCDeserializedReply& reply, uint32_t programType, bool driverProgram);
    // The remap of a user stage: custom border colours, the stage's argument layouts and mutable buffers.
    ProgramBindingRemap(const TKCDeserializedReply& reply, uint32_t programType, bool driverProgram,
                        bool customBorderColor, const void* argumentLayouts, uint64_t mutableBuffers,
                        RemapStyle style = RemapStyle::Plain);

    // Whether the shader may run from an indirect command buffer (`meshType`: the variant type is 8).
    static bool isShaderExecuteIndirectCompatible(const TKCDeserializedReply& reply, bool meshType);

    uint32_t programType;
    bool driverProgram;
    std::array<bool, 4> usesDriverResourceGroup{};
    bool customBorderColor = false;
    const void* argumentLayouts = nullptr;
    uint64_t mutableBuffers = 0;
    RemapStyle style = RemapStyle::Plain;
};

// The vertex state configuration of a vertex program, fields V0 to V13 (V3 is a bool, V13 a flag word).
struct VsStateConfigGen3 {
    explicit VsStateConfigGen3(const TKCDeserializedReply& reply);
    std::array<uint32_t, 14> v{};
    // Set by the user vertex and mesh stages: the pipeline's fragment function reads the primitive
    // identifier.
    bool fragmentPrimitiveId = false;
};

// A block of one of the device's heaps, returned to it when the holder goes.
class HeapBlock {
public:
    HeapBlock() = default;
    // Takes a block of `length` bytes from the heap (the previous block, if any, is returned first).
    void allocate(Heap<true>& heap, uint64_t length);
    HeapBlock(const HeapBlock&) = delete;
    HeapBlock& operator=(const HeapBlock&) = delete;
    ~HeapBlock() { reset(); }
    // Returns the block to its heap (on the heap's queue, synchronously) and clears the record.
    void reset();

    Heap<true>::Allocation allocation;
};

// What every variant holds, of the device's own programs and of user stages alike.
class ProgramVariant {
public:
    ProgramVariant(Device& device, const TKCDeserializedReply& reply, const std::string& name,
                   const ProgramBindingRemap& remap);
    virtual ~ProgramVariant();
    ProgramVariant(const ProgramVariant&) = delete;
    ProgramVariant& operator=(const ProgramVariant&) = delete;

    // Variants of user functions, which their functions may keep after the application released the
    // device, hold the API device until their heap blocks are returned (declared first: released last).
    // The device's own variants leave it empty.
    Ref<KLNObject> retainedDevice;
    Device* device;
    std::string name;
    uint64_t uniqueId = 0;
    // The compiled function's identity from the reply's link metadata: its identifier, name and type, the
    // hash of the request that compiled it, and whether its compiled event is wanted on every system
    // (otherwise only on internal builds). `name` is its label.
    uint32_t functionId = 0;
    std::string functionName;
    std::string functionType;
    std::string requestHash;
    bool emitCompiledEvent = false;
    HeapBlock code;      // the code section, in the code heap
    HeapBlock data;      // the data section, in the driver data heap (absent without one)
    uint64_t codeSize = 0;   // bytes of the reply's code section
    uint64_t heapBytes = 0;  // bytes of the variant's heap blocks
    std::array<const GantryKilnResource*, 4> heapResources{};  // the resources backing its sections
    std::array<uint64_t, 4> eslResourceInfo{};  // the code's state-load resource information
    uint64_t eslSize = 0;                       // bytes its state-load program adds for the code
    uint32_t registerCounts[2] = {};            // temporary and interface registers
    uint8_t flags = 0;                          // variant flag byte
    std::vector<uint32_t> gatherer;             // the argument gatherer's 32-bit entries
    uint32_t maxTotalThreadsPerThreadgroup = 0;
    RayPayloadSizeAlignImpl rayPayload;
    // Figures the user-stage factories check: the stack (spill) bytes and whether the large stack may be
    // used, the telemetry flag, the two ray-tracing resource words and the 128-bit telemetry binding mask.
    uint32_t spillBytes = 0;
    bool largeStack = false;
    bool telemetryFlag = false;
    uint64_t rayTracingResources[2] = {};
    uint64_t telemetryBindingMask[2] = {};
    // What pipelines read of a user stage variant (per-call stack figures, buffer masks, stage limits).
    StageVariantProperties properties;
    // The GPU addresses of the visible functions compiled into the code, filled once the code is placed.
    VisibleFunctionsMap visibleFunctions;
    // What pipelines that link the variant add to it (updateWithRuntimeState of the stages): the
    // global-binding table and the load-shader figures, changed only under `runtimeMutex` (which the
    // stages' finalize takes too).
    std::mutex runtimeMutex;
    GlobalBindingTable globalBindings;
    LoadShaderFigures loadShaderFigures;

    static constexpr uint8_t kUsesFastIntegerDivide = 1u << 5;

    // Byte sizes of the gather sections once the gatherer is final: the gatherer's 32-bit entries and
    // the variant's heap blocks.
    uint64_t sectionSizes[2] = {};
    void finalizeGatherSizes(const ProgramBindingRemap& remap);

protected:
    // Reads the compiled function's identity from the reply and, when its event is wanted here, emits
    // "FunctionCompiled" and registers the variant with the device (the destructor unregisters it).
    void announceCompiledFunction(const TKCDeserializedReply& reply);
    // Makes the variant's state-load state over this variant's code.
    std::unique_ptr<ProgramVariantESLState> makeESLState(ProgramVariantType type) const;
    // The update every user stage runs under `runtimeMutex` (held by the caller): merge the linked
    // layout and rebuild the global-binding table by the stage's rule, raise the load-shader figures and
    // rewrite them into each state-load program (null entries skipped).
    void mergeRuntimeState(const DynamicLoader::RuntimeState& state, ThreadgroupBindingRule rule,
                           std::initializer_list<ProgramVariantESLState*> states);
};

}  // namespace Tarn
