// Unfair locks: small non-recursive locks with try-lock and owner checks.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

class SysUnfairLock {
public:
    void lock();
    void unlock();
    bool tryLock();
    // Aborts when the calling thread does not hold the lock.
    void assertOwner() const;
    bool isLockedByCurrentThread() const;

    // BasicLockable names so std::lock_guard works.
    bool try_lock() { return tryLock(); }

private:
    std::mutex _m;
    std::atomic<std::thread::id> _owner{};
};

// Guard for SysUnfairLock.
using SysUnfairLockGuard = std::lock_guard<SysUnfairLock>;
