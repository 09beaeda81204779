// Fatal checks: one small no-return function per check, named by its reason, that stops the process
// through the platform's crash facility.
#pragma once

#include <cstdint>
#include <string>

namespace Tarn {

// Names of the external compiler's error codes in crash messages.
const char* compilerErrorName(int64_t error);
// The composed message of a failed driver-shader compile: "%s (%s). %.*s".
std::string composeDriverProgramCrashMessage(const std::string& compilerMessage, int64_t error,
                                             const void* keyBytes, uint32_t keyLength);
std::string composeCrashMessage(const std::string& compilerMessage, const char* errorName, const void* keyBytes,
                                uint32_t keyLength);

}  // namespace Tarn

// Reasons of the checks (the text each crash function stands for).
inline constexpr const char* kTarnCrashedReason = "[Tarn] Crashed.";

// "[Tarn] Failed assertion "previousValue >= 0"": command-buffer activity count went negative.
[[noreturn]] void tarnsFailedAssertionActivityNonNegative();
// "[Tarn] Failed assertion "previousValue < 2147483647"": command-buffer activity count overflowed.
[[noreturn]] void tarnsFailedAssertionActivityBelowMax();
// "[Tarn] Failed assertion "!requestData.frameworkData && !requestData.pipelineOptions"".
[[noreturn]] void tarnsFailedAssertionRequestWithoutFunction();
// "[Tarn] Failed assertion "reflectionData == nullptr"".
[[noreturn]] void tarnsFailedAssertionNoReflectionData();
// "[Tarn] Failed assertion "error == KLNCompilerErrorNoError"", with the compiler's error text.
[[noreturn]] void tarnsFailedAssertionCompilerNoError(const std::string& compilerErrorText);
// "[Tarn] Crashed." with the composed message of a failed driver-shader compile.
struct TarnDriverProgramCrashRecord {
    std::string compilerMessage;
    const char* errorName;
    uint32_t keyLength;
    const void* keyBytes;
};
[[noreturn]] void tarnsCrashedDriverProgramCompile(const TarnDriverProgramCrashRecord& record);
// "[Tarn] Crashed." with a fixed message.
[[noreturn]] void tarnsCrashedWithMessage(const char* fixedMessage);
// "[Tarn] Failed assertion "debugBufferStart != nullptr && ..."": the debug buffer could not be made.
[[noreturn]] void tarnsFailedAssertionDebugBuffer();
