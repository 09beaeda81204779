/*
 * Ends the process with a message when an assertion fails or the compiler crashes. Fixed texts go
 * straight to the crash call, while composed ones are offered to the error log first. Building a
 * message is kept apart from crashing, so the composing functions simply return a string.
 */
#include "device/tarns_fatal.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/system/log.h"

namespace Tarn {

const char* compilerErrorName(int64_t error)
{
    switch (error) {
    case 1: return "KLNCompilerErrorFatalError";
    case 2: return "KLNCompilerErrorCompilationError";
    case 3: return "KLNCompilerErrorTimeout";
    // Zero, negative and other unlisted codes end here, so the result is never null and can be
    // joined into a message.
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
    // The length bounds the scan, so the key needs no terminator: the bytes 'a', 'b', 0, 'c' with
    // length 4 give n = 2. A null key gives n = 0, and the message ends after the error name.
    size_t n = key ? strnlen(key, keyLength) : 0;
    return compilerMessage + " (" + errorName + "). " + std::string(key ? key : "", n);
}

}  // namespace Tarn

namespace {

[[noreturn]] void crash(const char* message)
{
    SysCrashWithMessage(message);
}

[[noreturn]] void crashComposed(const std::string& message)
{
    // Logged first because the crash call does not return; with the error level off, only the
    // crash carries the text.
    if (SysLogLevelEnabled(SysLogLevel::Error)) SysLogWrite(SysLogLevel::Error, message);
    SysCrashWithMessage(message.c_str());
}

}  // namespace

void tarnsFailedAssertionActivityNonNegative() { crash(""); }
void tarnsFailedAssertionActivityBelowMax() { crash(""); }
void tarnsFailedAssertionRequestWithoutFunction() { crash(""); }
void tarnsFailedAssertionNoReflectionData() { crash(""); }
void tarnsFailedAssertionCompilerNoError(const std::string& compilerErrorText) { crashComposed(compilerErrorText); }
void tarnsCrashedDriverProgramCompile(const TarnDriverProgramCrashRecord& r)
{
    // The record already holds the error's name as text, so compilerErrorName() is not needed
    // here.
    crashComposed(Tarn::composeCrashMessage(r.compilerMessage, r.errorName, r.keyBytes, r.keyLength));
}
void tarnsCrashedWithMessage(const char* fixedMessage) { crash(fixedMessage); }
void tarnsFailedAssertionDebugBuffer() { crash("DebugBuffer Shmem's allocation (and grow) failed."); }
