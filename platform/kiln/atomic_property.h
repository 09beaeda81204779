// An atomic retained object property, as the framework's objects declare them: the getter hands out a
// reference of the caller's, taken under the property's lock, so a concurrent setter can never release
// the object it returns; the setter swaps the value under the lock and releases the old one after it.
#pragma once

#include <utility>

#include "platform/kiln/object.h"
#include "platform/system/lock.h"

template <class T>
class KLNAtomicProperty {
public:
    KLNAtomicProperty() = default;
    KLNAtomicProperty(const KLNAtomicProperty&) = delete;
    KLNAtomicProperty& operator=(const KLNAtomicProperty&) = delete;

    Ref<T> load() const
    {
        SysUnfairLockGuard g(_lock);
        return _value;
    }
    void store(Ref<T> value)
    {
        {
            SysUnfairLockGuard g(_lock);
            _value.swap(value);
        }
        // `value` now holds the old object: released here, outside the lock (its release may run code).
    }

private:
    mutable SysUnfairLock _lock;
    Ref<T> _value;
};
