#include "platform/kiln/data.h"

#include <cstring>

Ref<KLNData> KLNData::dataWithBytes(const void* bytes, size_t length)
{
    return Ref<KLNData>::adopt(new KLNData(bytes, length));
}

KLNData::KLNData(const void* bytes, size_t length) : _storage(new Block[length / sizeof(Block) + 1]()), _length(length)
{
    if (length) std::memcpy(_storage.get(), bytes, length);
}
