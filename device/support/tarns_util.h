// Helpers of the driver's system layer: failure reports, fatal verification, environment readers,
// the time base and the machine's memory size.
#pragma once

#include <cstdint>
#include <string_view>

// Writes a reported failure: "Tarn: file:line:function: *** message" to standard error, then to the
// default log channel at error and at info level where enabled (with the prefix written twice).
void tarnsReportFailure(const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Writes "Tarn: file:line:function: !!! message" the same way, then stops the process.
[[noreturn]] void tarnsReportFatal(const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Writes "Tarn: file:line:function: !!! message" like a fatal report, but the process goes on.
void tarnsReportAlert(const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// A fixed warning without a location, "Tarn: " followed by the text, to standard error only.
void tarnsWarn(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A message written to standard error, then at error and info level with the "Tarn: " prefix.
void tarnsReportUnlocated(const char* message);

// Reports name their source by the driver's source names: each file that reports defines
// `static constexpr const char kTarnSourceName[]`.
#define TARN_REPORT(function, ...) tarnsReportFailure(kTarnSourceName, __LINE__, function, __VA_ARGS__)
#define TARN_ALERT(function, ...) tarnsReportAlert(kTarnSourceName, __LINE__, function, __VA_ARGS__)
#define TARN_VERIFY(cond, function)                                                                     \
    do {                                                                                                 \
        if (!(cond)) tarnsReportFatal(kTarnSourceName, __LINE__, function, "Verification failed: %s\n", #cond); \
    } while (0)

// Environment readers. The boolean form accepts exactly "0" and "1"; an unset or empty variable keeps
// the default silently; anything else is reported and keeps the default. The flag is unused.
void findEnvVarNum(const char* name, bool& result, bool defaultValue, bool flag = false);
// The number form reads "0x" hexadecimal, else decimal (leading blanks skipped, a minus sign wraps,
// trailing characters ignored). Returns true with the value; otherwise stores 0 and returns false,
// reporting values that neither reading accepts. The default and the flag do not take part.
bool findEnvVarNum(const char* name, uint64_t& result, uint64_t defaultValue = 0, bool flag = false);

namespace Tarn {

struct TimebaseInfo {
    uint32_t numer;
    uint32_t denom;
};
// The process-wide tick-to-nanosecond ratio, filled once.
TimebaseInfo getTimebaseInfo();
uint64_t ticksToNanoseconds(uint64_t ticks);

// The machine's physical memory size; stops the process when the system cannot tell it.
size_t getSystemMemorySize();

}  // namespace Tarn
