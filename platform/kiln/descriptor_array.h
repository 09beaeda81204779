// Indexed sub-descriptors of a descriptor (colour attachments, buffers). Writing through
// `objectAtIndexedSubscript` creates the entry on first use; reading a const array never creates one and
// gives null for an entry that was never touched, which readers treat as a default entry.
#pragma once

#include <cstddef>
#include <map>

#include "platform/kiln/object.h"

template <class T>
class KLNDescriptorArray final : public KLNObject {
public:
    T* objectAtIndexedSubscript(size_t index)
    {
        Ref<T>& entry = _entries[index];
        if (!entry) entry = makeRef<T>();
        return entry.get();
    }
    const T* objectAtIndexedSubscript(size_t index) const
    {
        auto it = _entries.find(index);
        return it == _entries.end() ? nullptr : it->second.get();
    }
    // Null resets the entry to its defaults.
    void setObject_atIndexedSubscript(Ref<T> object, size_t index)
    {
        if (object) _entries[index] = std::move(object);
        else _entries.erase(index);
    }

    // The entries written so far, by index.
    const std::map<size_t, Ref<T>>& entries() const { return _entries; }

private:
    std::map<size_t, Ref<T>> _entries;
};
