// The host time base: tick counts and the tick-to-nanosecond ratio.
#pragma once

#include <cstdint>

struct SysTimebase {
    uint32_t numer;
    uint32_t denom;
};

// Monotonic tick count.
uint64_t SysAbsoluteTime();
// Ratio that turns ticks into nanoseconds: ns = ticks * numer / denom. Returns 0 on success.
int SysTimebaseInfo(SysTimebase* info);
// Wall-clock seconds (the system clock), for idle-time bookkeeping.
double SysWallClockSeconds();
// The system clock in microsecond ticks.
uint64_t SysWallClockMicroseconds();

// Tests: replace the ratio the service reports (a denominator of 0 restores the default).
void SysSetTimebaseForTesting(uint32_t numer, uint32_t denom);
// Tests: the system clock stands at `microseconds` until set again (0 restores the real clock). Both
// wall-clock readings follow it.
void SysSetWallClockForTesting(uint64_t microseconds);
