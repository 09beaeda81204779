/*
 * Stops the process for a failed check, with a reason string that names the crash site and a
 * message that goes with it. The exported no-return functions pick a reason and hand it to crash
 * when the message is a fixed text, or to crashComposed when it was built at run time. The
 * composers in the Tarn namespace only build strings and stop nothing.
 */
#include "device/support/tarns_fatal.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/system/log.h"

namespace Tarn {

// The names are string literals, so the caller never frees the result. A code outside 1 to 3 gives
// the fallback name, and that includes 0.
const char* compilerErrorName(int64_t error)
{
    switch (error) {
    case 1: return "KLNCompilerErrorFatalError";
    case 2: return "KLNCompilerErrorCompilationError";
    case 3: return "KLNCompilerErrorTimeout";
    default: return "UnknownErrorCode";
    }
}

std::string composeDriverProgramCrashMessage(const std::string& compilerMessage, int64_t error, const void* keyBytes,
                                             uint32_t keyLength)
{
    return composeCrashMessage(compilerMessage, compilerErrorName(error), keyBytes, keyLength);
}

std::string composeCrashMessage(const std::string& compilerMessage, const char* errorName, const void* keyBytes,
                                uint32_t keyLength)
{
    // As "%s (%s). %.*s" does: the key's bytes up to its length or a NUL, whichever comes first.
    const char* key = static_cast<const char*>(keyBytes);
    size_t n = key ? strnlen(key, keyLength) : 0;
    // The error name must not be null, since it is appended as a C string, whereas a null key just
    // leaves the end empty. The text "failed", the name "KLNCompilerErrorTimeout" and the key
    // "abc" give "failed (KLNCompilerErrorTimeout). abc".
    return compilerMessage + " (" + errorName + "). " + std::string(key ? key : "", n);
}

}  // namespace Tarn

namespace {

// Each check stops the process from a site named by its reason; the message is the check's own.
[[noreturn]] void crash(const char* reason, const char* message)
{
    SysCrashAtSiteWithMessage(reason, message);
}

// The log write has to come first, since nothing after the crash call runs.
[[noreturn]] void crashComposed(const char* reason, const std::string& message)
{
    if (SysLogLevelEnabled(SysLogLevel::Error)) SysLogWrite(SysLogLevel::Error, message);
    SysCrashAtSiteWithMessage(reason, message.c_str());
}

constexpr const char* kActivityNonNegative = "[Tarn] Failed assertion \"previousValue >= 0\"";
constexpr const char* kActivityBelowMax = "[Tarn] Failed assertion \"previousValue < 2147483647\"";
constexpr const char* kRequestWithoutFunction =
    "[Tarn] Failed assertion \"!requestData.frameworkData && !requestData.pipelineOptions\"";
constexpr const char* kNoReflectionData = "[Tarn] Failed assertion \"reflectionData == nullptr\"";
constexpr const char* kCompilerNoError = "[Tarn] Failed assertion \"error == KLNCompilerErrorNoError\"";
constexpr const char* kDebugBuffer =
    "[Tarn] Failed assertion \"debugBufferStart != nullptr && debugBufferEnd != nullptr && "
    "ptrDelta(debugBufferStart, debugBufferEnd) >= static_cast<intptr_t>(requiredDebugBufferSize)\"";

}  // namespace

void tarnsFailedAssertionActivityNonNegative() { crash(kActivityNonNegative, ""); }
void tarnsFailedAssertionActivityBelowMax() { crash(kActivityBelowMax, ""); }
void tarnsFailedAssertionRequestWithoutFunction() { crash(kRequestWithoutFunction, ""); }
void tarnsFailedAssertionNoReflectionData() { crash(kNoReflectionData, ""); }
void tarnsFailedAssertionCompilerNoError(const std::string& compilerErrorText)
{
    crashComposed(kCompilerNoError, compilerErrorText);
}
void tarnsCrashedDriverProgramCompile(const TarnDriverProgramCrashRecord& r)
{
    // The record only borrows its key bytes and error name, so both must still be valid here,
    // where they are copied into one string.
    crashComposed(kTarnCrashedReason, Tarn::composeCrashMessage(r.compilerMessage, r.errorName, r.keyBytes, r.keyLength));
}
void tarnsCrashedWithMessage(const char* fixedMessage) { crash(kTarnCrashedReason, fixedMessage); }
void tarnsFailedAssertionDebugBuffer() { crash(kDebugBuffer, "DebugBuffer Shmem's allocation (and grow) failed."); }
