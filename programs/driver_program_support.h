// What the driver-program kinds share: sending a key's compile request, stopping the process on a
// failed compile, trace events, and the find-or-create form that holds a device lock across its
// synchronous compile.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "compiler/driver_compile_completion.h"
#include "compiler/tkc_deserialized_reply.h"
#include "device/tarn_device.h"
#include "programs/driver_programs.h"

namespace Tarn {

inline constexpr const char* kNoCompilerMessage = "The device has no compiler";

// Sends the driver-style request of the key through the device's compile front; a device without one
// answers at once with a fatal error.
void sendDriverRequest(Device& device, const ProgramKeyBase& key, const Device::BinaryArchives& archives,
                       DriverCompileCompletion completion, bool async);

// Stops the process for a failed compile of the key: "%s (%s). %.*s" with the message, the error's name
// and the key serialized again.
[[noreturn]] void crashDriverProgramCompile(const ProgramKeyBase& key, uint64_t error,
                                            const std::optional<std::string>& message);
// Stops the process as a failed compile (KLNCompilerErrorCompilationError, "Internal error during
// function compilation") when the binding remap cannot index the reply's tables: a driver shader whose
// bindings lie outside them, or that has no binding or load table, is broken.
void requireRemappableDriverReply(const ProgramKeyBase& key, const TKCDeserializedReply& reply);
// The same failure for a variant made from a reply that names words outside its tables, or that its
// state-load state cannot load.
void requireInsideDriverTables(const ProgramKeyBase& key, const ProgramVariant& variant);
// Stops the process with "error == KLNCompilerErrorNoError" and the compiler's message.
[[noreturn]] void crashDriverProgramAssertion(const std::optional<std::string>& message);
// Stops the process through the framework's release assertion "<function>: <expression>".
[[noreturn]] void failDriverProgramAssertion(const char* function, const char* expression);

// Builds the clear-visibility vertex variant of the device's set-up; refuses (false) a reply whose
// argument list names gatherer entries outside the gatherer.
bool buildClearVisibilityVariant(Device& device, const TKCDeserializedReply& reply,
                                 std::unique_ptr<HAL300::ClearVisibilityVertexProgramVariant>& out);

void traceDriverProgram(uint32_t code, uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3 = 0);

// The byte size of the reply's code section.
inline uint64_t replyCodeSize(const TKCDeserializedReply& reply)
{
    return reply.section(TKCDeserializedReply::kSlotCode).size;
}

// How a kind stops the process on a failed compile.
enum class DriverCompileFailure {
    NamedError,  // "%s (%s). %.*s"
    Assertion,   // "error == KLNCompilerErrorNoError"
};

// The find-or-create form of kinds whose compiles run under the kind's device lock: the device lock is
// held for the whole call, the program lock for the lookup only. With `waitForExisting` a requester of an
// existing entry waits on its group and a missing variant stops the process; otherwise the existing
// entry's variant is returned at once (its compile ran to its end under the device lock).
template <class Variant, class ProgramType, class Key, class Build>
Variant* findOrCreateLockedDriverVariant(Device& device, SysUnfairLock& deviceLock, ProgramType& program, Key& key,
                                         bool waitForExisting, DriverCompileFailure failure, Build build)
{
    SysUnfairLockGuard held(deviceLock);
    bool isNew = false;
    Ref<SysDispatchGroup> group;
    auto* entry = program.getOrCreateVariantEntry(key, isNew, &group);
    if (!isNew) {
        if (!waitForExisting) return entry->variant.get();
        group->wait();
        Variant* variant = entry->variant.get();
        if (!variant) failDriverProgramAssertion("findOrCreateDriverProgramVariant", "returnVariant != nullptr");
        return variant;
    }
    Variant* result = nullptr;
    sendDriverRequest(
        device, key, {},
        [&](TKCDeserializedReply& reply, uint64_t error, const std::optional<std::string>& message) {
            if (error != KLNCompilerErrorNoError) {
                if (failure == DriverCompileFailure::Assertion) crashDriverProgramAssertion(message);
                crashDriverProgramCompile(key, error, message);
            }
            requireRemappableDriverReply(key, reply);
            std::unique_ptr<Variant> variant = build(reply);
            result = variant.get();
            ProgramType::fillEntry(entry, std::move(variant), error, message);
        },
        false);
    if (waitForExisting && !result) failDriverProgramAssertion("findOrCreateDriverProgramVariant", "returnVariant != nullptr");
    return result;
}

}  // namespace Tarn
