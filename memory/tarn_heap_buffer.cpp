#include "memory/tarn_heap_buffer.h"

#include <cstring>

namespace Tarn {

std::shared_ptr<HeapBuffer> HeapBuffer::create(Heap<true>& heap, uint64_t size, bool generic)
{
    std::shared_ptr<HeapBuffer> buffer(new HeapBuffer);
    buffer->_allocation = heap.allocateImpl(static_cast<unsigned long>(size), &buffer->_resource);
    buffer->_gpuAddress = buffer->_allocation.gpuAddress;
    buffer->_cpuAddress = static_cast<uint8_t*>(buffer->_allocation.cpuAddress);
    buffer->_size = size;
    buffer->_generic = generic;
    if (buffer->_cpuAddress && size) std::memset(buffer->_cpuAddress, 0, static_cast<size_t>(size));
    return buffer;
}

HeapBuffer::~HeapBuffer()
{
    if (_cpuAddress && _allocation.length && _allocation.heap) _allocation.heap->deallocateImpl(_allocation);
}

}  // namespace Tarn
