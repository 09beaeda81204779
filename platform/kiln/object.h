// Reference-counted base object of the Kiln framework, with weak references, and the Ref<T> holder.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

class KLNObject;

// Shared by an object and its weak references; cleared when the object dies.
struct KLNWeakControl {
    std::mutex lock;
    KLNObject* object = nullptr;
};

class KLNObject {
public:
    KLNObject() = default;
    KLNObject(const KLNObject&) = delete;
    KLNObject& operator=(const KLNObject&) = delete;

    // Adds one reference and returns this object.
    KLNObject* retain()
    {
        _refcount.fetch_add(1, std::memory_order_relaxed);
        return this;
    }
    // Drops one reference; the last one destroys the object. Takes no lock unless it is the last.
    void release()
    {
        if (_refcount.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy();
    }
    uint32_t retainCount() const { return static_cast<uint32_t>(_refcount.load(std::memory_order_acquire)); }

    // Takes a reference only while the object is still alive (used by weak references): a count that
    // reached zero never rises again.
    bool tryRetain();
    // The control block weak references share; made on first use. The caller must hold a reference.
    std::shared_ptr<KLNWeakControl> weakControl();

protected:
    virtual ~KLNObject();

    // Whether the caller's reference is the only one and no weak reference exists: then nobody else
    // can take one, and a class whose objects no registry retains from a plain pointer may drop that
    // reference without an atomic update.
    bool soleReference() const
    {
        return _refcount.load(std::memory_order_acquire) == 1 && !_hasWeak.load(std::memory_order_acquire);
    }

private:
    // After the last release: clears the weak references, then deletes the object.
    void destroy();

    std::atomic<int32_t> _refcount{1};
    std::atomic<bool> _hasWeak{false};  // set once _weak is made; _weak never changes after
    std::mutex _weakLock;               // serialises making _weak
    std::shared_ptr<KLNWeakControl> _weak;
};

// Owns one reference to a KLNObject-derived object.
template <class T>
class Ref {
public:
    Ref() = default;
    Ref(std::nullptr_t) {}
    // Retains obj.
    explicit Ref(T* obj) : _ptr(obj) { if (_ptr) _ptr->retain(); }
    // Takes over a reference the caller already owns (a freshly made object, a +1 return).
    static Ref adopt(T* obj) { Ref r; r._ptr = obj; return r; }

    Ref(const Ref& o) : _ptr(o._ptr) { if (_ptr) _ptr->retain(); }
    Ref(Ref&& o) noexcept : _ptr(std::exchange(o._ptr, nullptr)) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    Ref(const Ref<U>& o) : _ptr(o.get()) { if (_ptr) _ptr->retain(); }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    Ref(Ref<U>&& o) noexcept : _ptr(o.leak()) {}
    ~Ref() { reset(); }

    Ref& operator=(const Ref& o) { Ref(o).swap(*this); return *this; }
    Ref& operator=(Ref&& o) noexcept { Ref(std::move(o)).swap(*this); return *this; }
    Ref& operator=(std::nullptr_t) { reset(); return *this; }

    void reset() { if (T* p = std::exchange(_ptr, nullptr)) p->release(); }
    // Gives up ownership without releasing.
    T* leak() { return std::exchange(_ptr, nullptr); }
    void swap(Ref& o) noexcept { std::swap(_ptr, o._ptr); }

    T* get() const { return _ptr; }
    T* operator->() const { return _ptr; }
    T& operator*() const { return *_ptr; }
    explicit operator bool() const { return _ptr != nullptr; }
    bool operator==(const Ref& o) const { return _ptr == o._ptr; }
    bool operator==(std::nullptr_t) const { return _ptr == nullptr; }

private:
    T* _ptr = nullptr;
};

template <class T, class... Args>
Ref<T> makeRef(Args&&... args)
{
    return Ref<T>::adopt(new T(std::forward<Args>(args)...));
}

// A reference that does not keep its object alive.
template <class T>
class WeakRef {
public:
    WeakRef() = default;
    explicit WeakRef(T* obj) : _control(obj ? obj->weakControl() : nullptr) {}
    // A strong reference if the object is still alive, else null.
    Ref<T> lock() const
    {
        if (!_control) return nullptr;
        std::lock_guard<std::mutex> g(_control->lock);
        KLNObject* o = _control->object;
        if (!o || !o->tryRetain()) return nullptr;
        return Ref<T>::adopt(static_cast<T*>(o));
    }
    bool expired() const { return !lock(); }

private:
    std::shared_ptr<KLNWeakControl> _control;
};
