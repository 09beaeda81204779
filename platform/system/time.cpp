#include "platform/system/time.h"

#include <atomic>
#include <chrono>

namespace {

// 24 MHz ticks: ns = ticks * 125 / 3.
constexpr uint32_t kNumer = 125;
constexpr uint32_t kDenom = 3;
constexpr int kInvalidArgument = 4;

// numer in the high half, denom in the low half, so readers never see a torn pair; 0 = default.
std::atomic<uint64_t> gTimebaseOverride{0};
// The system clock tests set, in microseconds; 0 = the real clock.
std::atomic<uint64_t> gWallClockOverride{0};

}  // namespace

uint64_t SysAbsoluteTime()
{
    auto ns = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
    // ns * denom / numer, split so the product cannot overflow.
    return ns / kNumer * kDenom + ns % kNumer * kDenom / kNumer;
}

int SysTimebaseInfo(SysTimebase* info)
{
    if (!info) return kInvalidArgument;
    uint64_t packed = gTimebaseOverride.load(std::memory_order_acquire);
    if (packed == 0) {
        *info = {kNumer, kDenom};
    } else {
        *info = {static_cast<uint32_t>(packed >> 32), static_cast<uint32_t>(packed)};
    }
    return 0;
}

double SysWallClockSeconds()
{
    if (uint64_t set = gWallClockOverride.load(std::memory_order_acquire)) return static_cast<double>(set) / 1e6;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    return static_cast<double>(ns.count()) / 1e9;
}

uint64_t SysWallClockMicroseconds()
{
    if (uint64_t set = gWallClockOverride.load(std::memory_order_acquire)) return set;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
    return static_cast<uint64_t>(us.count());
}

void SysSetWallClockForTesting(uint64_t microseconds)
{
    gWallClockOverride.store(microseconds, std::memory_order_release);
}

void SysSetTimebaseForTesting(uint32_t numer, uint32_t denom)
{
    uint64_t packed = denom == 0 ? 0 : (uint64_t(numer) << 32) | denom;
    gTimebaseOverride.store(packed, std::memory_order_release);
}
