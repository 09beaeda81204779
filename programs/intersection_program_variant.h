// Intersection functions: the variants one compile of an intersection function produces (one per nested
// reply of the compiler's reply array), the set holding them, and the per-function bookkeeping that
// de-duplicates compiles by key, keeps the reflection received per option set with the argument-buffer
// layouts it declares, hands each compile's result to its waiters and caches a shared pipeline set.
//
// Ownership: variants are shared objects (std::shared_ptr) held by every set and pipeline that uses them.
// A VariantSetEntry is owned by its program's map node; its result fields are written before its group is
// left and read by waiters only once the group is empty. The program owns the layouts it took out of
// their API objects. The API object TarnSorrelFamilyIntersectionProgram embeds the program and is the
// function's vendor-private object, so the program lives as long as the function.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "compiler/tarn_program.h"
#include "compiler/tkc_deserialized_reply.h"
#include "linker/tarn_link_info.h"
#include "platform/kiln/data.h"
#include "platform/kiln/function.h"
#include "platform/system/dispatch.h"
#include "programs/compute_program_keys.h"
#include "programs/indirect_argument_layout.h"
#include "programs/state_load/program_variant_esl_state.h"
#include "programs/variants/program_variant.h"

namespace Tarn {

class DynamicLibrary;
namespace HAL300 {
class IntersectionPipelineSet;
}

// Compiler error codes an entry can hold.
enum IntersectionCompileError : uint64_t {
    kIntersectionCompileOK = 0,
    kIntersectionCompileFatal = 1,
    kIntersectionCompileFailed = 2,
    kIntersectionCompileTimeout = 3,
};

inline constexpr const char* kIntersectionInternalErrorMessage = "Internal error during function compilation.";
inline constexpr const char* kIntersectionStackMessage = "Intersection function exceeds available stack space";

// The bit the reflection of an intersection function is made with (the reflection option bits of
// pipeline options are kReflectionOptionBits).
inline constexpr uint64_t kIntersectionReflectionOption = 0x8000;
// Buffer indices an intersection function's argument-buffer layouts are kept for.
inline constexpr size_t kIntersectionArgumentLayoutCount = 128;

// Fields of the intersection metadata table (root field 7 of the backend metadata).
namespace IntersectionMetadata {
inline constexpr unsigned kField0 = 0;           // u32, carried
inline constexpr unsigned kPayloadSize = 1;      // u32
inline constexpr unsigned kPayloadAlign = 2;     // u64
inline constexpr unsigned kSelectorLow = 3;      // u64
inline constexpr unsigned kSelectorHigh = 4;     // u64
inline constexpr unsigned kAlternateUsage = 5;   // bool
inline constexpr unsigned kField7 = 7;           // u8, carried
inline constexpr unsigned kExcludedFromTables = 8;  // bool
inline constexpr unsigned kPrimitiveKind = 9;    // i8
}  // namespace IntersectionMetadata

// The intersection metadata of a reply; absent when the reply has none.
TKCMetadataTable intersectionMetadataTable(const TKCDeserializedReply& reply);

// The program type binding remaps know intersection programs by.
inline constexpr uint32_t kIntersectionRemapProgramType = 6;

// The binding remap of an intersection variant: program type 6 in the intersection style, with the
// argument-buffer layouts of a user function (its program's table by buffer index) or, for the
// driver's own programs, none.
ProgramBindingRemap intersectionBindingRemap(const TKCDeserializedReply& reply, bool driverProgram,
                                             IndirectArgumentLayouts argumentLayouts);

// The state-load state of an intersection variant: the state of the intersection argument table (bind
// point b through argument-table entry 51 + b, indirect loads through entry 95, the eight SCS bind points
// of an intersection remap through the SCS), built from the reply when the variant is made, with its
// block in the indirect-command-buffer code heap when the variant's code lies there. The variant's
// completion (finalize) attaches the constant-calculation program, finishes it and records the template
// words: the load-shader header position, the two entry words that go into program entries, the gather
// counts and the debug identifier. Resources: slots 2 to 5 the variant's code, slot 6 the block.
class IntersectionProgramVariantESLState : public ProgramVariantESLState {
public:
    static constexpr uint32_t kDeferFinalize = 1u << 3;  // finished by the variant's creator

    IntersectionProgramVariantESLState(Device& device, const TKCDeserializedReply& reply,
                                       const ProgramBindingRemap& remap, BufferView<unsigned char> code,
                                       bool useIndirectCommandBufferHeap);

    uint32_t flags = 0;
    bool loadShaderFixed = false;  // the header is not the long form: its size fields stay as encoded
    uint16_t loadShaderOffset = 0;
    // Word A: program length in 8-byte units (18 bits); word B: temporaries in units of 4 (12 bits).
    uint32_t entryWordA = 0;
    uint32_t entryWordB = 0;
    uint32_t counters[2] = {};  // driver-argument and user-argument gather counts
    uint64_t debugId = 0;

    std::span<const uint8_t> program() const { return encoder.program(); }
    bool finished() const { return encoder.finished() && encoder.ok(); }
};

class IntersectionProgramVariant : public ProgramVariant {
public:
    // Per-thread stack limits: the normal one and the one of variants allowed the large stack.
    static constexpr uint32_t kStackLimit = 0x3FBE4;
    static constexpr uint32_t kLargeStackLimit = 0x3FBE40;
    // Usage-telemetry bits of the device's first usage word.
    static constexpr uint64_t kUsageBit = 1ull << 0;
    static constexpr uint64_t kAlternateUsageBit = 1ull << 56;

    IntersectionProgramVariant(Device& device, const TKCDeserializedReply& reply, const ProgramBindingRemap& remap,
                               bool usesICBCodeHeap, Ref<KLNObject> auxiliaryOutput);
    ~IntersectionProgramVariant() override;

    // Completes the gather tables and the state-load template; a second call does nothing.
    void finalize();
    bool finalized() const { return _finalized; }
    // The stack limit this variant is checked against.
    uint32_t stackLimit() const { return largeStackLimit ? kLargeStackLimit : kStackLimit; }
    // Writes the function's buffer and constant relocations into the core's constant and common
    // placements; false when one could not be written (the others are).
    bool applyFunctionRelocations(const KLNFunction& function) const;
    // The sections the function's relocations write into: the core's constant and common placements
    // (empty views where the core placed none).
    DynamicLoader::LinkInfo::SPIRelocationSections relocationSections() const;

    IntersectionProgramVariantESLState eslState;
    Ref<KLNObject> auxiliaryOutput;
    bool usesICBCodeHeap = false;
    bool hasIntersectionMetadata = false;
    uint32_t payloadSize = 0;   // rounded up to a multiple of payloadAlign
    uint32_t payloadAlign = 0;  // 16 bits
    uint32_t metadataField0 = 0;
    uint8_t metadataField7 = 0;
    uint64_t selectorLow = 0;
    uint64_t selectorHigh = 0;
    bool reportsAlternateUsage = false;
    bool excludedFromTables = false;
    int8_t primitiveKind = 0;
    uint32_t stackSize = 0;
    bool largeStackLimit = false;

    // Runtime figures a pipeline's link state is seeded with.
    uint32_t tempRegisters = 0;
    uint32_t maxRegisterPair[2] = {};
    uint32_t stackBase = 0;
    uint32_t stackWithCalls = 0;  // includes the process-wide extra spill bytes
    uint32_t interfaceBase = 0;
    uint32_t interfaceWithCalls = 0;
    uint32_t interfaceFlags = 0;
    uint8_t flagBytes[3] = {};  // has side effects, uses DPG, has texture stores
    uint32_t callFlags = 0;
    uint32_t minimumWord = 0;

    // The argument gather, built by finalize: section 0 is the one-entry table holding the address of the
    // argument block's second part, every other section the driver-argument table.
    DriverTableGatherer64 argumentGatherer;
    uint32_t argumentBlockSize = 0;
    uint32_t argumentBlockSecondPartOffset = 0;  // where the second part of the argument block starts

    // The constant and common sections are the core's placements (const_allocation, common_allocation):
    // the relocations write there and nothing is placed a second time.
    DynamicLoader::LinkInfo linkInfo;
    bool internalRelocationsApplied = false;

private:
    bool _finalized = false;
};

namespace HAL300 {
class IntersectionProgramVariant final : public Tarn::IntersectionProgramVariant {
public:
    using Tarn::IntersectionProgramVariant::IntersectionProgramVariant;
};
}  // namespace HAL300

// The variants of one compile, in reply order, or the dynamic libraries used when ray tracing is emulated
// (pipeline sets are built from variants only). Either list gives its references back last first.
class IntersectionProgramVariantSet {
public:
    using Variants = std::vector<std::shared_ptr<HAL300::IntersectionProgramVariant>>;
    using EmulationDylibs = std::vector<std::shared_ptr<DynamicLibrary>>;

    IntersectionProgramVariantSet() = default;
    explicit IntersectionProgramVariantSet(Variants variants) : value(std::move(variants)) {}
    explicit IntersectionProgramVariantSet(EmulationDylibs libraries) : value(std::move(libraries)) {}
    IntersectionProgramVariantSet(const IntersectionProgramVariantSet&) = default;
    IntersectionProgramVariantSet(IntersectionProgramVariantSet&&) = default;
    IntersectionProgramVariantSet& operator=(const IntersectionProgramVariantSet&) = delete;
    IntersectionProgramVariantSet& operator=(IntersectionProgramVariantSet&&) = delete;
    ~IntersectionProgramVariantSet();

    std::variant<std::monostate, Variants, EmulationDylibs> value;

    const Variants* variants() const { return std::get_if<Variants>(&value); }
    const EmulationDylibs* emulationDylibs() const { return std::get_if<EmulationDylibs>(&value); }
};

class UserIntersectionProgram;

struct IntersectionCompileResult {
    const IntersectionProgramVariantSet* variantSet = nullptr;
    uint64_t error = 0;
    std::string message;
};

// The reflection received for one option set.
struct ReflectionEntry {
    uint32_t storedOptions = 0;  // the reflection option bits the stored data answers
    Ref<KLNData> reflectionData;
    uint32_t copiedOptions = 0;  // receives storedOptions when a signal brings no data
};

class VariantSetEntry {
public:
    explicit VariantSetEntry(UserIntersectionProgram* owner);

    // Turns one finished compile into the entry's result. Only the first signal of an entry takes effect;
    // every signal leaves the group once. `function` (may be null) gives the relocations applied to each
    // variant; reflection data is recorded under `reflectionKey` when `options` asks for reflection.
    void signalPending(uint64_t options, const TKCReplyArray* replyArray, const KLNData* reflectionData,
                       Ref<KLNObject> auxiliaryOutput, const KLNFunction* function, bool usesICBCodeHeap,
                       uint64_t error, const std::string& message, const ReflectionKey& reflectionKey,
                       Device& device);
    // Hands the result to `completion` once the group is empty: through a group notification on `queue`
    // when `async`, else after waiting for the group.
    void waitOrNotify(bool async, SysDispatchQueue* queue,
                      std::function<void(const IntersectionCompileResult&)> completion);

    UserIntersectionProgram* owner;
    std::unique_ptr<IntersectionProgramVariantSet> variantSet;
    uint64_t error = 0;
    std::string message;
    Ref<SysDispatchGroup> group;
    std::atomic<bool> signalled{false};
};

class UserIntersectionProgram {
public:
    // `descriptorOptions` bit 3 marks a program whose pipeline set is cached and shared.
    explicit UserIntersectionProgram(uint64_t descriptorOptions = 0) : m_isGlobal((descriptorOptions & 8) != 0) {}
    ~UserIntersectionProgram();

    // The entry of `key`, inserted with its group entered once for the compile the caller starts when it
    // is new (`isNew`). An entry that ended in a time-out is started again like a new one.
    VariantSetEntry& findOrInsertEntry(const UserIntersectionProgramKey& key, bool& isNew) { return beginCompile(key, false, isNew); }
    // The same under the program's lock, and with `forced` an existing entry also starts a compile
    // (`compile`): its group is entered once for it.
    VariantSetEntry& beginCompile(const UserIntersectionProgramKey& key, bool forced, bool& compile);
    // Records reflection data received for `requested` option bits; scans the data once for the
    // argument-buffer layouts of the function's buffers. Takes the program's lock.
    void recordReflection(const ReflectionKey& key, uint32_t requested, const KLNData* reflectionData, Device& device);
    // The layouts handed to binding remaps, by buffer index (null where none).
    std::array<const HAL300::IndirectArgumentLayout*, kIntersectionArgumentLayoutCount> argumentLayouts() const;
    // The remap of a variant of this function: its layouts table goes with it.
    ProgramBindingRemap bindingRemap(const TKCDeserializedReply& reply) const
    {
        return intersectionBindingRemap(reply, false, &m_argumentLayouts);
    }
    // The cached shared set, or a new set of the first entry's variants (cached when the program is
    // global); empty without a compiled entry.
    std::shared_ptr<HAL300::IntersectionPipelineSet> getOrCreatePipelineSet(Device& device, uint32_t maxCallDepth,
                                                                            uint32_t resourceIndex);

    std::map<ReflectionKey, ReflectionEntry> m_reflections;
    std::map<UserIntersectionProgramKey, std::unique_ptr<VariantSetEntry>> m_variantSetEntries;
    std::array<std::unique_ptr<HAL300::IndirectArgumentLayout>, kIntersectionArgumentLayoutCount> m_argumentLayouts;
    bool m_hasLayouts = false;
    bool m_isGlobal = false;
    std::atomic<bool> m_usedThroughFunctionHandle{false};  // a binary-linked function handle was made
    std::shared_ptr<HAL300::IntersectionPipelineSet> m_globalPipelineSet;
    // The set whose element a binary-linked function handle names, kept as long as the program.
    std::shared_ptr<HAL300::IntersectionPipelineSet> m_handlePipelineSet;
    mutable std::mutex m_lock;
};

}  // namespace Tarn

// The driver's object attached to an intersection function: it embeds the function's program.
class TarnSorrelFamilyIntersectionProgram final : public KLNObject {
public:
    static Ref<TarnSorrelFamilyIntersectionProgram> create(uint64_t descriptorOptions)
    {
        return Ref<TarnSorrelFamilyIntersectionProgram>::adopt(new TarnSorrelFamilyIntersectionProgram(descriptorOptions));
    }
    Tarn::UserIntersectionProgram _impl;

private:
    explicit TarnSorrelFamilyIntersectionProgram(uint64_t descriptorOptions) : _impl(descriptorOptions) {}
};
