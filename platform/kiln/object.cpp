#include "platform/kiln/object.h"

KLNObject::KLNObject() = default;
KLNObject::~KLNObject() = default;

KLNObject* KLNObject::retain()
{
    _refcount.fetch_add(1, std::memory_order_relaxed);
    return this;
}

bool KLNObject::tryRetain()
{
    int32_t n = _refcount.load(std::memory_order_relaxed);
    while (n > 0) {
        if (_refcount.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
}

void KLNObject::release()
{
    std::shared_ptr<KLNWeakControl> weak;
    {
        std::lock_guard<std::mutex> g(_weakLock);
        weak = _weak;
    }
    if (weak) {
        // Weak readers take the control lock before trying to retain, so the count cannot rise from
        // zero while the object is being destroyed.
        std::unique_lock<std::mutex> g(weak->lock);
        if (_refcount.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        weak->object = nullptr;
        g.unlock();
        delete this;
        return;
    }
    if (_refcount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

std::shared_ptr<KLNWeakControl> KLNObject::weakControl()
{
    std::lock_guard<std::mutex> g(_weakLock);
    if (!_weak) {
        _weak = std::make_shared<KLNWeakControl>();
        _weak->object = this;
    }
    return _weak;
}
