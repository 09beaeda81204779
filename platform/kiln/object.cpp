#include "platform/kiln/object.h"

KLNObject::~KLNObject() = default;

bool KLNObject::tryRetain()
{
    int32_t n = _refcount.load(std::memory_order_relaxed);
    while (n > 0) {
        if (_refcount.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
}

void KLNObject::destroy()
{
    // No strong reference is left and none can be taken again. A weak control made by any thread is seen
    // here: its maker held a reference, and dropping that one ordered the store before this last release.
    if (_hasWeak.load(std::memory_order_acquire)) {
        // A weak reference that read the object before it was cleared still holds the control lock while
        // its tryRetain fails, so the object may only go once the lock is free.
        std::lock_guard<std::mutex> g(_weak->lock);
        _weak->object = nullptr;
    }
    delete this;
}

std::shared_ptr<KLNWeakControl> KLNObject::weakControl()
{
    std::lock_guard<std::mutex> g(_weakLock);
    if (!_weak) {
        auto control = std::make_shared<KLNWeakControl>();
        control->object = this;
        _weak = std::move(control);
        _hasWeak.store(true, std::memory_order_release);
    }
    return _weak;
}
