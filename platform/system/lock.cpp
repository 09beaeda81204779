#include "platform/system/lock.h"

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void lockFatal(const char* message)
{
    std::fprintf(stderr, "SysUnfairLock: %s\n", message);
    std::abort();
}

}  // namespace

void SysUnfairLock::lock()
{
    // Locking again from the holding thread would deadlock for good; the real lock crashes instead.
    if (isLockedByCurrentThread()) lockFatal("recursive lock of a lock already held by this thread");
    _m.lock();
    _owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void SysUnfairLock::unlock()
{
    if (!isLockedByCurrentThread()) lockFatal("unlock of a lock not held by this thread");
    _owner.store(std::thread::id(), std::memory_order_relaxed);
    _m.unlock();
}

bool SysUnfairLock::tryLock()
{
    if (isLockedByCurrentThread()) return false;
    if (!_m.try_lock()) return false;
    _owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
}

void SysUnfairLock::assertOwner() const
{
    if (!isLockedByCurrentThread()) lockFatal("assertion failed: lock not owned by the calling thread");
}

bool SysUnfairLock::isLockedByCurrentThread() const
{
    // Only the holder itself can have stored its own id, so a relaxed read suffices for this question.
    return _owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}
