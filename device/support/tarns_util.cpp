/*
 * Formats the driver's reports and sends them to standard error and the system log, and reads
 * settings and machine facts from the system. The located report functions turn their arguments
 * into one string with vformat and pass it to emitReport with a marker; the fatal one then
 * crashes. The environment readers send values they cannot read through the same path. The time
 * base is queried once and shared by later conversions.
 */
#include "device/support/tarns_util.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/system/dispatch.h"
#include "platform/system/log.h"
#include "platform/system/config.h"
#include "platform/system/time.h"

namespace {

constexpr const char kTarnSourceName[] = "tarns_util";

// Formats in two passes: the first only measures, the second fills a string of that size. A
// formatting error gives an empty string.
std::string vformat(const char* format, va_list ap)
{
    // Measuring uses up an argument list, so it works on a copy and leaves the original for the
    // second pass.
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) return {};
    std::string s(static_cast<size_t>(n), '\0');
    // The extra byte lets the terminator land in the string's own final slot: "%s" with "abc"
    // measures 3, and the limit passed is 4.
    vsnprintf(s.data(), s.size() + 1, format, ap);
    return s;
}

void emitReport(const char* file, int line, const char* function, const char* marker, const std::string& message)
{
    // Only the location part is bounded, and snprintf cuts it when too long; the message is
    // appended outside the buffer and keeps its full length.
    char head[512];
    snprintf(head, sizeof head, "Tarn: %s:%d:%s: %s ", file, line, function, marker);
    std::string text = std::string(head) + message;
    std::fputs(text.c_str(), stderr);
    std::string logged = "Tarn: " + text;
    if (SysLogLevelEnabled(SysLogLevel::Error)) SysLogWrite(SysLogLevel::Error, logged);
    if (SysLogLevelEnabled(SysLogLevel::Info)) SysLogWrite(SysLogLevel::Info, logged);
}

}  // namespace

void tarnsReportFailure(const char* file, int line, const char* function, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::string message = vformat(format, ap);
    va_end(ap);
    emitReport(file, line, function, "***", message);
}

void tarnsReportFatal(const char* file, int line, const char* function, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::string message = vformat(format, ap);
    va_end(ap);
    // The empty test must come first, because back() needs at least one character.
    if (message.empty() || message.back() != '\n') message += '\n';
    emitReport(file, line, function, "!!!", message);
    // Pushes out text that the stream may still hold before the process stops.
    std::fflush(stderr);
    SysCrashWithMessage(message.c_str());
}

void tarnsReportAlert(const char* file, int line, const char* function, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::string message = vformat(format, ap);
    va_end(ap);
    emitReport(file, line, function, "!!!", message);
}

void tarnsWarn(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::string message = vformat(format, ap);
    va_end(ap);
    std::fprintf(stderr, "Tarn: %s", message.c_str());
}

void tarnsReportUnlocated(const char* message)
{
    std::fputs(message, stderr);
    std::string logged = std::string("Tarn: ") + message;
    if (SysLogLevelEnabled(SysLogLevel::Error)) SysLogWrite(SysLogLevel::Error, logged);
    if (SysLogLevelEnabled(SysLogLevel::Info)) SysLogWrite(SysLogLevel::Info, logged);
}

namespace {

void reportUnsupportedValue(const char* name, const char* value)
{
    // The reports name the reader itself, whoever called it.
    TARN_REPORT("findEnvVarNum", "Unsupported value for EV %s (%s)\n", name, value);
}

}  // namespace

void findEnvVarNum(const char* name, bool& result, bool defaultValue, bool)
{
    const char* value = std::getenv(name);
    // Storing the default before looking at the value covers the unset, empty and unsupported
    // cases alike.
    result = defaultValue;
    if (!value || !*value) return;
    if (value[0] == '0' && value[1] == '\0') result = false;
    else if (value[0] == '1' && value[1] == '\0') result = true;
    else reportUnsupportedValue(name, value);
}

bool findEnvVarNum(const char* name, uint64_t& result, uint64_t, bool)
{
    result = 0;
    const char* value = std::getenv(name);
    if (!value || !*value) return false;
    // Formatted input: "0x" followed by hex digits first, then an unsigned decimal number.
    unsigned long long n = 0;
    // The order matters: read as decimal, "0x1F" would stop after its leading zero and give 0,
    // while the hexadecimal form gives 31. "12" fails the first pattern and is read by the second.
    if (std::sscanf(value, " 0x%llx", &n) == 1 || std::sscanf(value, "%llu", &n) == 1) {
        result = n;
        return true;
    }
    reportUnsupportedValue(name, value);
    return false;
}

namespace Tarn {

TimebaseInfo getTimebaseInfo()
{
    static SysOnce once;
    // The 1/1 ratio stays when the query fails, so ticks then count as nanoseconds; refusing a
    // zero denominator protects the division in ticksToNanoseconds.
    static TimebaseInfo info{1, 1};
    once.run([] {
        SysTimebase tb{1, 1};
        if (SysTimebaseInfo(&tb) == 0 && tb.denom != 0) info = {tb.numer, tb.denom};
    });
    return info;
}

uint64_t ticksToNanoseconds(uint64_t ticks)
{
    TimebaseInfo tb = getTimebaseInfo();
    // Multiplying first keeps the fraction: 10 ticks at 125/3 give 416, where dividing first would
    // give 375. The product has to fit in 64 bits.
    return ticks * tb.numer / tb.denom;
}

size_t getSystemMemorySize()
{
    uint64_t bytes = 0;
    int status = SysGetPhysicalMemorySize(&bytes);
    TARN_VERIFY(status == 0, "size_t getSystemMemorySize()");
    return static_cast<size_t>(bytes);
}

}  // namespace Tarn
