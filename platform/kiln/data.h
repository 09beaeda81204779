// Immutable byte buffers handed between the framework, the compiler service and the driver (compiled
// objects, key data, reflection and statistics blobs). The bytes are contiguous and 16-byte aligned,
// so metadata tables inside them can be read in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/kiln/object.h"

class KLNData final : public KLNObject {
public:
    static Ref<KLNData> dataWithBytes(const void* bytes, size_t length);
    static Ref<KLNData> dataWithBytes(std::span<const uint8_t> bytes) { return dataWithBytes(bytes.data(), bytes.size()); }

    // The mapping of the whole buffer: valid while the object lives.
    const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(_storage.get()); }
    size_t length() const { return _length; }
    std::span<const uint8_t> span() const { return {bytes(), _length}; }

private:
    KLNData(const void* bytes, size_t length);
    ~KLNData() override = default;

    struct alignas(16) Block {
        uint8_t b[16];
    };
    std::unique_ptr<Block[]> _storage;
    size_t _length;
};
