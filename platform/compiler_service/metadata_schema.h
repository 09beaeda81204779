// The compiler's metadata schema, as far as the driver reads it: FlatBuffers tables in the reply's
// metadata sections, named by field number (field n sits at vtable offset 4 + 2n), and the fixed
// statistics records beside the reply. Absent fields read as zero, false, empty.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/system/record_fields.h"

namespace TKCMetadata {

constexpr uint16_t fieldSlot(unsigned field) { return static_cast<uint16_t>(4 + 2 * field); }

// Root of the module metadata (the start of section "__GPU_METADATA") and of every function's metadata
// buffer (the slot-5 symbol "<function>@md").
namespace Root {
inline constexpr unsigned kProgram = 0;        // table: the program table
inline constexpr unsigned kStage = 3;          // table: the stage table (BackendStage)
inline constexpr unsigned kFunction = 4;       // table: the function table
inline constexpr unsigned kIntersection = 7;   // table: intersection metadata
}  // namespace Root

// The program table (module or function).
namespace Program {
inline constexpr unsigned kTemporaryRegisters = 0;   // u32
// vector of u8: the shader's constant data; offsets of relocations in the metadata section count from its
// first byte (the relocation origin).
inline constexpr unsigned kConstantData = 13;
inline constexpr unsigned kRelocationOrigin = kConstantData;
inline constexpr unsigned kSpillBytes = 14;          // u32: stack (spill) bytes
inline constexpr unsigned kHasSideEffects = 16;      // bool
inline constexpr unsigned kHasTextureStores = 17;    // bool
inline constexpr unsigned kUsesDPG = 44;             // bool
inline constexpr unsigned kPerInvocationSizeA = 36;  // u32
inline constexpr unsigned kInterfaceRegisters = 38;  // u32
inline constexpr unsigned kPerInvocationSizeB = 39;  // u32
inline constexpr unsigned kLargeStack = 55;          // bool: the variant may use the large stack
// vector of state-load entries (StateLoadEntry): the constant-register ranges a state-load program fills.
inline constexpr unsigned kStateLoadEntries = 2;
// Fields of the module program table that driver programs read.
inline constexpr unsigned kArguments = kStateLoadEntries;  // the state-load entries as DriverArgument reads them
inline constexpr unsigned kDriverResourceGroups = 56;  // u32: bit g, the bindings use driver-resource group g
inline constexpr unsigned kVariantFlags = 58;        // u32: variant flag byte (bit 5: fast integer divide table)
inline constexpr unsigned kMaxTotalThreads = 59;     // u32: maximum total threads per threadgroup
inline constexpr unsigned kGathererEntries = 60;     // u32: an intersection program's argument gather entries
inline constexpr unsigned kResourceMaskFirst = 49;   // u64 masks 49 to 53
inline constexpr unsigned kFeedbackBits = 32;        // u32: low 4 bits, a fragment program's feedback
inline constexpr unsigned kResourceMaskCount = 5;
// Fields of the module program table that user-stage variants read.
inline constexpr unsigned kTelemetryFlag = 61;          // bool: the variant reports telemetry
inline constexpr unsigned kRayTracingResourceFirst = 62;  // u64 words 62 and 63: ray-tracing resources used
inline constexpr unsigned kTelemetryBindingMaskLow = 64;  // u64: low and high halves of the 128-bit
inline constexpr unsigned kTelemetryBindingMaskHigh = 65; //      telemetry binding mask
inline constexpr unsigned kUsesPrimitiveId = 69;        // bool: a fragment function reads the primitive identifier
inline constexpr unsigned kFragmentUsageFirst = 70;     // bools 70-72: the three fragment usage flags
// The binding table: the module program table's area sizes (u32) and binding lists (vectors of tables).
inline constexpr unsigned kBufferAreaSize = 3;           // u32: buffer area size
inline constexpr unsigned kBufferBindings = 4;           // vector of Binding
inline constexpr unsigned kTextureAreaSize = 5;          // u32: texture area size
inline constexpr unsigned kTextureBindings = 6;          // vector of Binding
inline constexpr unsigned kSamplerAreaSize = 7;          // u32: sampler area size
inline constexpr unsigned kSamplerBindings = 8;          // vector of Binding
inline constexpr unsigned kDriverArgumentAreaSize = 9;   // u32: driver-argument area size
inline constexpr unsigned kSpecialBindings = 10;         // vector of SpecialBinding
inline constexpr unsigned kConstantSamplerAreaSize = 11; // u32: bytes of the constant-sampler area
inline constexpr unsigned kConstantSamplerBindings = 12; // vector of ConstantSamplerBinding
// Link requirements of a function.
inline constexpr unsigned kSideEffectFields[] = {16, 17, 18, 54};  // bools: any set means side effects
inline constexpr unsigned kFeatureCodes = 29;        // vector of u32 feature codes
inline constexpr unsigned kCountsTowardModule = 34;  // bool: a visible function of the module
inline constexpr unsigned kNeedsRayPayload = 40;     // bool
// The three spill figures of a driver intersection program beside its stack bytes (Q, R and S of the
// driver intersection table's spill maxima). No table of the compiler's schema places them: these three
// positions are the project's choice, after every other field of the program table.
inline constexpr unsigned kIntersectionSpillQ = 73;  // u32
inline constexpr unsigned kIntersectionSpillR = 74;  // u32
inline constexpr unsigned kIntersectionSpillS = 75;  // u32
// Feature codes that mean the function reads threadgroup state registers (bit c set for code c).
inline constexpr uint64_t kReadsTGSRFeatureMask = 0x3F000000000777ull;
// Fields of the binding table (this table, reached as root field 0 of "__GPU_METADATA") that every
// variant's core reads besides those above (field 38 is kInterfaceRegisters).
inline constexpr unsigned kInstructionCount = 20;     // u32
inline constexpr unsigned kBranchCount = 24;          // u32
inline constexpr unsigned kBindingFlag25 = 25;        // bool
inline constexpr unsigned kConstantCalculation = 26;  // vector of constant-calculation tables
inline constexpr unsigned kListedIndices = 27;        // vector of u32
inline constexpr unsigned kThreadInvariantSpills = 31;// u32
inline constexpr unsigned kBindingValue35 = 35;       // u32
inline constexpr unsigned kBindingValue37 = 37;       // u32
inline constexpr unsigned kHasLayoutKey = 40;         // bool: the load table carries the layout key fields
                                                      // (the same field as kNeedsRayPayload)
inline constexpr unsigned kBindingValue41 = 41;       // u32
inline constexpr unsigned kBindingValue42 = 42;       // u32
inline constexpr unsigned kConstantCalculationNotInlined = 43;  // bool: the program must not be inlined
inline constexpr unsigned kBindingFlag44 = 44;        // bool
inline constexpr unsigned kBindingFlag45 = 45;        // bool
// Fields of the binding table that the vertex-stage configuration reads.
inline constexpr unsigned kBindingWord1 = 1;                       // u32
inline constexpr unsigned kVertexBindingFlags[] = {16, 17, 54};    // bools: any set
// Fields of the binding table that compute and object variants read.
inline constexpr unsigned kStaticThreadgroupMemoryBytes = 28;  // u32: static threadgroup memory length
// bool: a compute kernel's launch flag (bit 23 of its launch words); the driver's fragment programs keep
// their feedback bits (kFeedbackBits) in the same field.
inline constexpr unsigned kLaunchFlag = 32;
// ---- Blit compute programs: the kernel flag (u32, set when non-zero) the blit encoder reads of its
// compute kernels beside the static threadgroup memory length (field 28).
inline constexpr unsigned kBlitKernelFlag = 30;
// ---- end of the blit compute block
}  // namespace Program

// The stage table of the backend metadata (root field 3).
namespace BackendStage {
inline constexpr unsigned kThreadgroupMemoryWords = 2;  // u32: threadgroup memory the code reserves, 32-bit words
inline constexpr unsigned kFlag3 = 3;                   // bool: compute reflection flag bit 1
inline constexpr unsigned kFlag10 = 10;                 // bool: bit 16 of word 3 of the object launch words
}  // namespace BackendStage

// A buffer, texture or sampler binding of the binding table.
namespace Binding {
inline constexpr unsigned kKind = 0;       // u8: the texture's kind byte, the buffer's flag
inline constexpr unsigned kBindPoint = 1;  // i32
inline constexpr unsigned kIndex = 2;      // u32: texture or sampler index, buffer index << 1
inline constexpr unsigned kFlag = 3;       // u8
}  // namespace Binding
// A special binding (a driver value) of the binding table.
namespace SpecialBinding {
inline constexpr unsigned kKind = 0;      // u8
inline constexpr unsigned kValue = 1;     // i32: bind point or value
inline constexpr unsigned kPosition = 2;  // u32: index into the driver-argument area or word position
}  // namespace SpecialBinding
// A constant-sampler binding of the binding table: a sampler of the load table's constant-sampler list
// placed in a slot of the constant-sampler area.
namespace ConstantSamplerBinding {
inline constexpr unsigned kKind = 0;    // u8: 18 a sampler word (8-byte slot), 114 a sampler-heap index (4-byte slot)
inline constexpr unsigned kRecord = 1;  // u32: index into the load table's constant-sampler list
inline constexpr unsigned kSlot = 2;    // u32
inline constexpr uint8_t kKindSamplerWord = 18;
inline constexpr uint8_t kKindBindlessIndex = 114;
}  // namespace ConstantSamplerBinding

// A state-load entry of the binding table: `count` 32-bit constant registers from `destination` on,
// filled from the source the kind names, starting at position `start` of it.
namespace StateLoadEntry {
inline constexpr unsigned kKind = 0;         // u8: 0 driver-argument words, 3 buffer addresses, 5 a bound
                                             // buffer's contents, 6 constant data, 7 constant-sampler area,
                                             // 9 the constant block's address
inline constexpr unsigned kBindPoint = 1;    // u32 (kind 5)
inline constexpr unsigned kCount = 2;        // u32
inline constexpr unsigned kDestination = 3;  // u32
inline constexpr unsigned kStart = 4;        // u32: first driver-argument word, buffer word or constant word
}  // namespace StateLoadEntry

// What the core reads of special bindings beside the fields above: the flag, and the kind it applies to.
namespace ListedSpecialBinding {
inline constexpr unsigned kFlag = 3;      // bool
inline constexpr uint8_t kKind = 139;     // with kFlag set, SpecialBinding::kValue names a listed binding
}  // namespace ListedSpecialBinding

// An element of the binding table's constant-calculation list.
namespace ConstantCalculation {
inline constexpr unsigned kTemporaryRegisters = 2;  // u32
inline constexpr unsigned kHalfRegisters = 3;       // vector of u32
}  // namespace ConstantCalculation

// The function table of a function's metadata buffer (root field 4).
namespace Function {
inline constexpr unsigned kTemporaryRegisters = 0;    // u32
inline constexpr unsigned kSpillBytes = 1;            // u32
inline constexpr unsigned kSideEffectFields[] = {3, 4, 5, 29};  // bools
inline constexpr unsigned kHasTextureStores = 4;      // bool
inline constexpr unsigned kRequiresBuiltinState = 18; // bool
inline constexpr unsigned kUsesDPG = 20;              // bool
}  // namespace Function

// Root of the link metadata (section "__GPU_LD_MD").
namespace LinkRoot {
inline constexpr unsigned kModuleLink = 0;       // table: the module link table
inline constexpr unsigned kStage = 1;            // table: the stage table (Stage)
inline constexpr unsigned kListedFunctions = 11; // table whose field 0 is a vector of visible functions
inline constexpr unsigned kPostTessellation = 6; // table: the post-tessellation record (PostTessellation)
inline constexpr unsigned kMeshForm = 9;         // present: the reply is the mesh form of a vertex function
inline constexpr unsigned kComputeLoadStage = 3; // table: the compute load stage table (ComputeLoadStage)
inline constexpr unsigned kObjectLoadStage = 8;  // table: the object load stage table (ObjectLoadStage)
}  // namespace LinkRoot

// The compute load stage table of the link metadata.
namespace ComputeLoadStage {
inline constexpr unsigned kFlag1 = 1;               // bool: reflection flag bit 3
inline constexpr unsigned kFlag2 = 2;               // bool: reflection flag bit 2
inline constexpr unsigned kAnyThreadgroupSize = 3;  // bool: threads per threadgroup need not be a multiple of 32
inline constexpr unsigned kMaxTotalThreadsPerThreadgroup = 4;  // u32: the kernel's own limit (0: none declared)
inline constexpr unsigned kFlag5 = 5;               // bool: recorded in the device's usage telemetry
}  // namespace ComputeLoadStage

// The object load stage table of the link metadata. Fields 0 and 1 are tables whose fields 0, 1 and 2
// (u32) are x, y and z.
namespace ObjectLoadStage {
inline constexpr unsigned kThreadgroupSize = 0;               // table
inline constexpr unsigned kRequiredThreadsPerThreadgroup = 1; // table
inline constexpr unsigned kPayloadLength = 2;                 // u32: payload bytes
inline constexpr unsigned kMaxTotalThreadsPerThreadgroup = 4; // u32: the function's own limit (0: none declared)
inline constexpr unsigned kFlag5 = 5;                         // bool: recorded in the device's usage telemetry
}  // namespace ObjectLoadStage

// The mesh table of the link metadata (root field 9).
namespace Mesh {
inline constexpr unsigned kOutputWordsA = 4;  // u32
inline constexpr unsigned kOutputWordsB = 5;  // u32
inline constexpr unsigned kWord6 = 6;         // u32
inline constexpr unsigned kWord7 = 7;         // u32
inline constexpr unsigned kWord8 = 8;         // u32
inline constexpr unsigned kWord9 = 9;         // u32
inline constexpr unsigned kMaskWidth = 15;    // u32: output mask width
inline constexpr unsigned kWord28 = 28;       // u32
// The bools that give the configuration's flag bits, by bit (-1: no field).
inline constexpr int kFlagFields[] = {16, 17, 19, 20, -1, -1, -1, 14, 18, 24, 21};
}  // namespace Mesh

// The post-tessellation record of a vertex function's link metadata.
namespace PostTessellation {
inline constexpr unsigned kTessellationMode = 0;  // i8
inline constexpr unsigned kSecondValue = 2;       // i8
inline constexpr unsigned kKind = 5;              // i8: 1 a post-tessellation vertex function in plain form
inline constexpr unsigned kFlag = 6;              // u8, non-zero = true
}  // namespace PostTessellation

// Root of the statistics metadata (section "__GPU_STATS_MD"): field 0 is the compile's host time-base
// tick count (u64), field 2 a vector of compile-phase tables whose field 1 is a 64-bit tick count.
namespace StatsRoot {
inline constexpr unsigned kTicks = 0;
inline constexpr unsigned kPhases = 2;
}
// Root of the telemetry section ("__GPU_STATS,__telemetry"): parallel vectors of names and values.
namespace TelemetryRoot {
inline constexpr unsigned kNames = 0;   // vector of strings
inline constexpr unsigned kValues = 1;  // vector of u32
}
// The counters table, the root of section "__GPU_STATS,__counters" (all u32).
namespace Counters {
inline constexpr unsigned kThreadgroupMemory = 0;
inline constexpr unsigned kSpills = 1;
inline constexpr unsigned kUniformRegisters = 3;
inline constexpr unsigned kInstructions = 4;
inline constexpr unsigned kBranches = 5;
inline constexpr unsigned kAlu = 6;
inline constexpr unsigned kThreadgroupAtomics = 7;
inline constexpr unsigned kDeviceAtomics = 8;
inline constexpr unsigned kThreadgroupLoads = 9;
inline constexpr unsigned kDeviceLoads = 10;
inline constexpr unsigned kThreadgroupStores = 11;
inline constexpr unsigned kDeviceStores = 12;
inline constexpr unsigned kTextureReads = 13;
inline constexpr unsigned kTextureWrites = 14;
inline constexpr unsigned kWaits = 15;
inline constexpr unsigned kFp16Instructions = 16;
inline constexpr unsigned kFp32Instructions = 17;
inline constexpr unsigned kInt16Instructions = 18;
inline constexpr unsigned kInt32Instructions = 19;
}  // namespace Counters
namespace StatsPhase {
inline constexpr unsigned kTicks = 1;
}

namespace ModuleLink {
inline constexpr unsigned kImage = 0;            // present when the compiled image may be kept
inline constexpr unsigned kModuleId = 1;         // u32
inline constexpr unsigned kLinkName = 7;         // string: the name a tile variant links under
inline constexpr unsigned kTypeName = 2;         // string
inline constexpr unsigned kEmitCompiledEvent = 18;  // bool: the compiled event is wanted on every system
inline constexpr unsigned kConstantSamplers = 3; // vector of constant-sampler tables
inline constexpr unsigned kDataSize = 20;        // u32
inline constexpr unsigned kDataAlignment = 21;   // u32
inline constexpr unsigned kModuleDataSymbols = 22;  // vector of module-data symbol tables
inline constexpr unsigned kRayDriverPayload = 27;   // u32: driver payload bytes per ray
inline constexpr unsigned kRayUserPayload = 28;     // u32: user payload bytes per ray
inline constexpr unsigned kRayPayloadAlign = 29;    // u32: user payload alignment
inline constexpr unsigned kUpperLimit = 31;         // u32: threads per threadgroup (dynamic libraries)
inline constexpr unsigned kRayTraversalDepth = 32;  // u32
inline constexpr unsigned kDataSizeFloor = 34;      // u32 (programs)
inline constexpr unsigned kRayInstanceLevels = 35;  // u32
// The load masks: A (fields 9 low, 10 high), B (11 low, 12 high) and E (13), u64 each.
inline constexpr unsigned kLoadMaskALow = 9;
inline constexpr unsigned kLoadMaskAHigh = 10;
inline constexpr unsigned kLoadMaskBLow = 11;
inline constexpr unsigned kLoadMaskBHigh = 12;
inline constexpr unsigned kLoadMaskE = 13;
inline constexpr unsigned kRequestHash = 38;     // string
inline constexpr unsigned kVisibleFunctions = 40;// vector of visible-function tables
inline constexpr unsigned kModuleAttributes = 41;// u32
// Fields of the module link table (the load table) that every variant's core reads. Fields 27, 28, 29,
// 32 and 35 are also the inputs of the layout key (the ray-payload names above are the loader's).
inline constexpr unsigned kRangeStarts = 4;         // vector of u64
inline constexpr unsigned kConstantCalculationOffsets = 5;  // vector of u32: element 0 the constant-calculation
                                                            // program's byte offset in the code
inline constexpr unsigned kLoadValue6 = 6;          // u32: byte offset of the main entry in the code
inline constexpr unsigned kExtendedStackLimit = 8;  // bool
inline constexpr unsigned kLoadMaskLow = 14;        // u32: bits 0-31 of the load mask
inline constexpr unsigned kLoadFlag16 = 16;         // bool: the constant block's address is loaded tagged
// vector of key-value tables (KeyValue). Its presence also selects the tag of a tagged constant-block
// address.
inline constexpr unsigned kKeyValues = 17;
inline constexpr unsigned kLoadFlag23 = 23;         // bool
inline constexpr unsigned kLayoutHigh = 27;         // u32: bits 48-63 of the layout key
inline constexpr unsigned kLayoutSize = 28;         // u32: rounded up to the alignment, bits 32-47
inline constexpr unsigned kLayoutAlignment = 29;    // u64 (low 32 bits used)
inline constexpr unsigned kRangeEnds = 30;          // vector of u64, parallel to kRangeStarts
inline constexpr unsigned kLayoutLow = 32;          // u32: bits 0-15 of the layout key
inline constexpr unsigned kLayoutMiddle = 35;       // u32: bits 16-23 of the layout key
inline constexpr unsigned kLoadMaskMiddle = 36;     // u32: bits 32-63 of the load mask
inline constexpr unsigned kLoadMaskHigh = 37;       // u64: bits 64-127 of the load mask
inline constexpr unsigned kLayoutExtra = 41;        // u32
}  // namespace ModuleLink

// An element of the load table's key-value list.
namespace KeyValue {
inline constexpr unsigned kKey = 0;    // u32
inline constexpr unsigned kValue = 1;  // u32
}  // namespace KeyValue

// The stage table of the link metadata: the vertex table of vertex programs.
namespace Stage {
inline constexpr unsigned kFlag7 = 2;        // bool: flag bit 7 of the vertex-stage configuration
inline constexpr unsigned kOutputWordsA = 3; // u32
inline constexpr unsigned kOutputWordsB = 4; // u32
inline constexpr unsigned kMaskWidth = 5;    // u32: output mask width
inline constexpr unsigned kVaryings = 6;     // table: fields 0-7, small varying counts (f1 a u32, the others u8)
inline constexpr unsigned kSecondVaryings = 7;  // table: the second half of the counts, as field 6
inline constexpr unsigned kOutputs = 9;   // vector of vertex-output tables (VertexOutput)
}  // namespace Stage
namespace VertexOutput {
inline constexpr unsigned kPresent = 0;  // u8
inline constexpr unsigned kFirst = 1;    // u32
inline constexpr unsigned kSecond = 2;   // u32
inline constexpr unsigned kKind = 3;     // i8
inline constexpr unsigned kName = 4;     // string: the output's varying name
}  // namespace VertexOutput

// ---- Vertex stage: the output summary of the stage table, and the varyings table of the link metadata
// root.
namespace Stage {
// table: the vertex-output summary (the table of the second varying counts read whole): any of its fields
// 0, 1 and 3 to 7 non-zero means outputs are matched to fragment inputs by name.
inline constexpr unsigned kOutputSummary = 7;
inline constexpr unsigned kOutputSummaryFields[] = {0, 1, 3, 4, 5, 6, 7};
}  // namespace Stage
namespace LinkRoot {
inline constexpr unsigned kVaryings = 4;  // table: the stage's output varyings (Varyings)
}  // namespace LinkRoot
namespace Varyings {
inline constexpr unsigned kSemantics = 3;  // string (bytes): the output varyings
inline constexpr unsigned kTypes = 4;      // string (bytes): their types
}  // namespace Varyings
// ---- end of the vertex stage block

namespace ModuleDataSymbol {
inline constexpr unsigned kName = 0;   // string
inline constexpr unsigned kValue = 1;  // u32
}  // namespace ModuleDataSymbol
namespace VisibleFunction {
inline constexpr unsigned kName = 0;  // string
inline constexpr unsigned kOffset = 1;  // u64: the function's offset in the variant's code
}
// The table at root field 11 of the link metadata.
namespace ListedFunctions {
inline constexpr unsigned kFunctions = 0;  // vector of visible-function tables
inline constexpr unsigned kStatelessMasks = 1;  // vector of tables: field 0 and 1, i8 masks
}
// A constant sampler of the load table. Fields 12 and 14 are the compiler's two sampler keys; the
// positions of the sampler's description are the project's choice (the compiler's schema gives only the
// keys): fields 0 to 11, 13 and 15 in the order below, floats stored as their 32-bit patterns.
namespace ConstantSampler {
inline constexpr unsigned kSAddressMode = 0;      // u32
inline constexpr unsigned kTAddressMode = 1;      // u32
inline constexpr unsigned kRAddressMode = 2;      // u32
inline constexpr unsigned kMagFilter = 3;         // u32
inline constexpr unsigned kMinFilter = 4;         // u32
inline constexpr unsigned kMipFilter = 5;         // u32
inline constexpr unsigned kNormalizedCoordinates = 6;  // bool
inline constexpr unsigned kCompareFunction = 7;   // u32
inline constexpr unsigned kMaxAnisotropy = 8;     // f32
inline constexpr unsigned kLodMinClamp = 9;       // f32
inline constexpr unsigned kLodMaxClamp = 10;      // f32
inline constexpr unsigned kLodBias = 11;          // f32
inline constexpr unsigned kKey1 = 12;  // u64
inline constexpr unsigned kBorderColor = 13;      // u32
inline constexpr unsigned kKey2 = 14;  // u64
inline constexpr unsigned kReductionMode = 15;    // u32
}  // namespace ConstantSampler

// Root of the second backend-metadata section ("__GPU_METADATA_2").
namespace SecondaryRoot {
inline constexpr unsigned kLoadShaderWord = 1;  // u16: the metadata word of the load-shader header
}

// Root of the architecture link metadata (section "__GPU_ARCH_LD_MD"): field 0 is a table of limits.
namespace ArchRoot {
inline constexpr unsigned kLimits = 0;
inline constexpr unsigned kTile = 2;  // table: the tile limits (ArchTile)
}
namespace ArchLimits {
inline constexpr unsigned kImageblockBytesPerThread = 0;  // u32
inline constexpr unsigned kImageblockFlag = 1;            // bool
}  // namespace ArchLimits
namespace ArchTile {
inline constexpr unsigned kMaxTotalThreadsPerThreadgroup = 3;  // u32 (missing: 0)
inline constexpr unsigned kTelemetry = 4;                      // u8, non-zero = true
}  // namespace ArchTile

// ---- Mesh stage
// More fields of the mesh table (link-metadata root field 9, LinkRoot::kMeshForm) of a mesh function, or of
// a vertex function compiled to run as a mesh-stage program. A mesh reply always carries the tables of
// fields 0, 10 and 11.
namespace Mesh {
inline constexpr unsigned kDimensions = 0;        // table: x, y, z (u32 fields 0, 1, 2)
inline constexpr unsigned kValue1 = 1;            // u32: carried, not read by the driver
inline constexpr unsigned kItemCount = 2;         // u32
inline constexpr unsigned kOutputTopology = 3;    // u8: 0 points, 1 lines, any other value triangles
inline constexpr unsigned kCountersA = 10;        // table: eight u32 counters (fields 0-7)
inline constexpr unsigned kCountersB = 11;        // table: eight u32 counters (fields 0-7)
inline constexpr unsigned kOutputs = 13;          // vector of tables (MeshOutput)
inline constexpr unsigned kThreadLimit = 22;      // u32: threads per mesh threadgroup (0: none declared)
inline constexpr unsigned kFlag23 = 23;           // bool
inline constexpr unsigned kWord7Multiplier = 25;  // u32: stage memory adds field 7 times this
inline constexpr unsigned kFlag26 = 26;           // bool: recorded in the device's usage telemetry
inline constexpr unsigned kFlag27 = 27;           // bool
inline constexpr unsigned kCounterCount = 8;
}  // namespace Mesh
// An output entry of the mesh table.
namespace MeshOutput {
inline constexpr unsigned kValue = 2;  // u32
inline constexpr unsigned kName = 4;   // string
}  // namespace MeshOutput

// ---- Fragment stage tables (fragment and tile shaders)
// The fragment shader information, root field 2 of "__GPU_METADATA".
namespace FragmentRoot {
inline constexpr unsigned kFragmentShaderInfo = 2;  // table (FragmentShaderInfo)
}
namespace FragmentShaderInfo {
inline constexpr unsigned kSpillBytes = 0;  // u32: fragment spill bytes (also fragment word 1 of the state)
inline constexpr unsigned kMode = 1;        // i8: the fragment mode
inline constexpr unsigned kRecords = 2;     // vector of FragmentIteration tables (the first iteration list)
inline constexpr unsigned kFlag9 = 9;       // u8, non-zero = true
}  // namespace FragmentShaderInfo
// One record of the fragment iteration lists (the shader information's records).
namespace FragmentIteration {
inline constexpr unsigned kKind = 0;        // i8
inline constexpr unsigned kValue = 1;       // i32: the selector
inline constexpr unsigned kComponents = 2;  // u32
inline constexpr unsigned kLocation = 3;    // u32
inline constexpr unsigned kSlotOffset = 4;  // u32
}  // namespace FragmentIteration
// Root fields of "__GPU_METADATA_2" a fragment reply carries, beside SecondaryRoot::kLoadShaderWord.
namespace FragmentSecondaryRoot {
inline constexpr unsigned kSecondIterations = 0;  // table (SecondIterations)
}
namespace SecondIterations {
inline constexpr unsigned kWord = 0;        // u32: fragment word 2 of the state
inline constexpr unsigned kSpillBytes = 1;  // u32: added to the fragment spill bytes
inline constexpr unsigned kRecords = 2;     // vector of FragmentIteration tables (the second list)
}  // namespace SecondIterations
// Root fields of "__GPU_LD_MD" of a fragment reply.
namespace FragmentLinkRoot {
inline constexpr unsigned kPass = 2;          // table (Pass)
inline constexpr unsigned kFragmentLoad = 5;  // table (FragmentLoad)
}  // namespace FragmentLinkRoot
namespace Pass {
inline constexpr unsigned kFlag0 = 0;  // bool
inline constexpr unsigned kMaskA = 1;  // u64: the channels checked (pass input A)
inline constexpr unsigned kMaskB = 2;  // u64: the channels passed (pass input B)
inline constexpr unsigned kCode = 4;   // u8
}  // namespace Pass
// The fragment load table, also the varying input record: fields 2 and 3 are the inputs' order map and
// the vertex outputs (VertexOutput tables) they are read from.
namespace FragmentLoad {
inline constexpr unsigned kVaryingSemantics = 0;  // string
inline constexpr unsigned kVaryingTypes = 1;      // string
inline constexpr unsigned kOutputOrder = 2;       // vector of u32
inline constexpr unsigned kOutputs = 3;           // vector of VertexOutput tables
inline constexpr unsigned kFlagFirst = 4;         // bools 4 to 11
inline constexpr unsigned kFlag4 = 4;
inline constexpr unsigned kManufactureUnlinkedVaryings = 9;
inline constexpr unsigned kFlag11 = 11;
inline constexpr unsigned kWordFirst = 12;        // u32 12 to 33
}  // namespace FragmentLoad
// Root fields of "__GPU_ARCH_LD_MD" of a fragment reply (ArchRoot::kTile is the other record the
// fragment state reads).
namespace FragmentArchRoot {
inline constexpr unsigned kFragment = 1;  // table (ArchFragment)
}
namespace ArchFragment {
inline constexpr unsigned kFlag0 = 0;       // bool
inline constexpr unsigned kFlag1 = 1;       // bool
inline constexpr unsigned kExplicitLIB = 2; // table: the explicit local-image-block record (ExplicitLIBInfo)
inline constexpr unsigned kWord3 = 3;       // u32: fragment word 3 without a tile record
inline constexpr unsigned kWord4 = 4;       // u32: fragment word 4 without a tile record
}  // namespace ArchFragment
namespace ExplicitLIBInfo {
inline constexpr unsigned kCheckMasks = 0;  // vector of eight u64
inline constexpr unsigned kPassMasks = 1;   // vector of eight u64
}  // namespace ExplicitLIBInfo
// The tile record (ArchRoot::kTile) as the fragment state reads it.
namespace ArchTileFragment {
inline constexpr unsigned kFlagA = 0;  // u8
inline constexpr unsigned kFlagB = 1;  // u8
inline constexpr unsigned kWord3 = 2;  // u32
inline constexpr unsigned kWord4 = 5;  // u32
}  // namespace ArchTileFragment

}  // namespace TKCMetadata

// The driver statistics that come with a function compile: four u64 durations in nanoseconds.
struct TKCDriverStatistics {
    static constexpr size_t kSize = 32;
#define TKC_DRIVER_STATISTICS_FIELDS(F) \
    F(driverTotal, 0, 0, 64)            \
    F(compilerTotal, 8, 0, 64)          \
    F(translator, 16, 0, 64)            \
    F(backend, 24, 0, 64)
    SYS_RECORD_FIELDS(TKC_DRIVER_STATISTICS_FIELDS)
#undef TKC_DRIVER_STATISTICS_FIELDS
};

// The compiler service's own statistics of one request: time queued and time serving, in nanoseconds.
struct TKCServiceStatistics {
    static constexpr size_t kSize = 16;
#define TKC_SERVICE_STATISTICS_FIELDS(F) \
    F(queued, 0, 0, 64)                  \
    F(serving, 8, 0, 64)
    SYS_RECORD_FIELDS(TKC_SERVICE_STATISTICS_FIELDS)
#undef TKC_SERVICE_STATISTICS_FIELDS
};
