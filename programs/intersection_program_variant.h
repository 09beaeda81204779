// Intersection functions: the variants one compile of an intersection function produces (one per nested
// reply of the compiler's reply array), the set holding them, and the per-function bookkeeping that
// de-duplicates compiles by key and hands each compile's result to its waiters.
//
// Ownership: variants are shared objects (std::shared_ptr) held by every set and pipeline that uses them.
// A VariantSetEntry is owned by its program's map node; its result fields are written before its group is
// left and read by waiters only once the group is empty.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "linker/tarn_link_info.h"
#include "platform/system/dispatch.h"
#include "programs/driver_program_variants.h"

namespace Tarn {

class DynamicLibrary;

// Compiler error codes an entry can hold.
enum IntersectionCompileError : uint64_t {
    kIntersectionCompileOK = 0,
    kIntersectionCompileFatal = 1,
    kIntersectionCompileFailed = 2,
    kIntersectionCompileTimeout = 3,
};

inline constexpr const char* kIntersectionInternalErrorMessage = "Internal error during function compilation.";
inline constexpr const char* kIntersectionStackMessage = "Intersection function exceeds available stack space";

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

    // Builds the state-load template; a second call does nothing.
    void finalize();
    bool finalized() const { return _finalized; }
    // The stack limit this variant is checked against.
    uint32_t stackLimit() const { return largeStackLimit ? kLargeStackLimit : kStackLimit; }

    std::unique_ptr<ProgramVariantESLState> eslState;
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
    uint32_t tempRegisters = 0;
    uint32_t stackBase = 0;
    uint32_t stackWithCalls = 0;  // includes the process-wide extra spill bytes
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

// The variants of one compile, in reply order, or the dynamic libraries used when ray tracing is emulated.
struct IntersectionProgramVariantSet {
    using Variants = std::vector<std::shared_ptr<HAL300::IntersectionProgramVariant>>;
    using EmulationDylibs = std::vector<std::shared_ptr<DynamicLibrary>>;
    std::variant<std::monostate, Variants, EmulationDylibs> value;

    const Variants* variants() const { return std::get_if<Variants>(&value); }
};

// What distinguishes two compiles of one function: the key digest (compared bytewise), the state word and
// the option word, in that order.
struct UserIntersectionProgramKey {
    std::array<uint8_t, 32> digest{};
    uint32_t state = 0;
    uint64_t options = 0;
    auto operator<=>(const UserIntersectionProgramKey&) const = default;
};

class UserIntersectionProgram;

struct IntersectionCompileResult {
    const IntersectionProgramVariantSet* variantSet = nullptr;
    uint64_t error = 0;
    std::string message;
};

class VariantSetEntry {
public:
    explicit VariantSetEntry(UserIntersectionProgram* owner);

    // Turns one finished compile into the entry's result. Only the first signal of an entry takes effect;
    // every signal leaves the group once.
    void signalPending(uint64_t options, const TKCReplyArray* replyArray, Ref<KLNObject> auxiliaryOutput,
                       bool usesICBCodeHeap, uint64_t error, const std::string& message, Device& device);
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

    // The entry of `key`, inserted with its group entered once for the compile the caller starts when it
    // is new (`isNew`). An entry that ended in a time-out is started again like a new one.
    VariantSetEntry& findOrInsertEntry(const UserIntersectionProgramKey& key, bool& isNew);

    std::map<UserIntersectionProgramKey, std::unique_ptr<VariantSetEntry>> m_variantSetEntries;
    bool m_isGlobal = false;
    std::mutex m_lock;
};

}  // namespace Tarn
