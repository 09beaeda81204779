/*
 * Hands out indices into a GPU table of records and stores equal keys once. A caller fetches the
 * table with get, keeps the returned reference and passes it to findOrCreate, which gives an index
 * only while that same table is current; after a reset the caller has to fetch again. The map, the
 * next free index, the generation and the buffer change under one lock. DepthBiasTable and
 * ScissorTable supply the keys, the limits and the code that writes the records.
 */
#include "device/tarn_device_tables.h"

#include <cstring>
#include <tuple>

#include "platform/gantry/resource_list.h"
#include "platform/kiln/resource.h"

namespace Tarn {

bool operator<(const DepthBiasBits& a, const DepthBiasBits& b)
{
    return std::tie(a.depthBias, a.slopeScale, a.clamp) < std::tie(b.depthBias, b.slopeScale, b.clamp);
}

bool operator<(const scissorMapInfo& a, const scissorMapInfo& b)
{
    // Any strict order serves the map: count, then the records' bytes.
    if (a.count != b.count) return a.count < b.count;
    // The whole array is compared, so records past the count must be zero, or equal sets would
    // take separate entries.
    return std::memcmp(a.records, b.records, sizeof a.records) < 0;
}

template <class Key, class Info>
bool DeviceDedupTable<Key, Info>::ensureTableLocked(Info& info)
{
    // Only this table grows its buffer, and only under its lock: a size below the full table means the
    // buffer is replaced now, so the generation moves on.
    if (_buffer.size() < _tableBytes) ++_generation;
    info = _buffer.getBufferInfo(_tableBytes, [](TarnBuffer*) {});
    return info.buffer != nullptr && _buffer.size() >= _tableBytes;
}

template <class Key, class Info>
DeviceTableRef DeviceDedupTable<Key, Info>::get(KLNResourceList* list, GantryResourceList* gantryList)
{
    SysUnfairLockGuard g(_lock);
    Info info;
    if (!ensureTableLocked(info)) return {};
    if (list) KLNResourceListAddResource(list, info.buffer);
    if (gantryList) GantryResourceListAddResource(gantryList, &info.buffer->_res, 4);
    return {info.gpuVirtualAddress, _generation};
}

template <class Key, class Info>
template <class Write>
DeviceTableLookup DeviceDedupTable<Key, Info>::findOrCreate(const Key& key, uint32_t records, uint32_t limit,
                                                            const DeviceTableRef& expected, uint64_t marker,
                                                            Write&& write)
{
    DeviceTableLookup r;
    r.gpuAddress = marker;
    SysUnfairLockGuard g(_lock);
    Info info;
    // After a reset this call itself makes the new buffer; the moved generation then fails the
    // test and the caller gets valid false.
    if (!ensureTableLocked(info) || info.gpuVirtualAddress != expected.gpuAddress || _generation != expected.generation)
        return r;
    r.valid = true;
    uint32_t first;
    if (auto it = _map.find(key); it != _map.end()) {
        first = it->second;
    } else {
        // The 64-bit sum cannot wrap. For depth bias (limit 65536, one record) a next index of
        // 65534 passes and 65535 is refused; for 16 scissors the last possible start is 65519. A
        // full table returns valid true with found false.
        if (uint64_t{_next} + records >= limit) return r;
        first = _next;
        // The table is full size here, and first + records stays below its record count.
        auto* cpu = static_cast<uint8_t*>(info.buffer->contents());
        if (!cpu || (uint64_t{first} + records) * _recordBytes > _tableBytes) return r;
        // Entered after the checks, so a failed lookup leaves no key without a record.
        _map.emplace(key, first);
        write(cpu + uint64_t{first} * _recordBytes);
        _next += records;
    }
    r.found = true;
    r.index = first;
    r.gpuAddress = info.gpuVirtualAddress + uint64_t{first} * _recordBytes;
    return r;
}

template <class Key, class Info>
void DeviceDedupTable<Key, Info>::reset()
{
    SysUnfairLockGuard g(_lock);
    _map.clear();
    // The generation is left alone here; ensureTableLocked moves it on when the buffer is next
    // made.
    _next = 0;
    _buffer.reset();
}

template <class Key, class Info>
uint32_t DeviceDedupTable<Key, Info>::entryCount()
{
    SysUnfairLockGuard g(_lock);
    return _next;
}

// The member bodies are in this source file, so these instantiations provide the ones the header's
// inline wrappers call.
template class DeviceDedupTable<DepthBiasBits, DepthBiasBitsBufferInfo>;
template class DeviceDedupTable<scissorMapInfo, ScissorBitsBufferInfo>;

DeviceTableLookup DepthBiasTable::findOrCreateDepthBiasIndex(const DepthBiasBits& bits, const DeviceTableRef& expected)
{
    // Every triple takes one record; index 65535 is never handed out.
    return _table.findOrCreate(bits, 1, kDepthBiasTableEntries + 1, expected, kDepthBiasAddressMarker,
                               [&](uint8_t* out) {
                                   std::memcpy(out, &bits.depthBias, 4);
                                   std::memcpy(out + 4, &bits.slopeScale, 4);
                                   std::memcpy(out + 8, &bits.clamp, 4);
                               });
}

DeviceTableLookup ScissorTable::findOrCreateScissorIndex(const scissorMapInfo& key, const DeviceTableRef& expected)
{
    if (key.count > scissorMapInfo::kMaxRects) return {kTableIndexNone, kScissorAddressMarker, false, false};
    return _table.findOrCreate(key, key.count, kScissorTableRecords, expected, kScissorAddressMarker, [&](uint8_t* out) {
        for (uint32_t i = 0; i < key.count; ++i) std::memcpy(out + ScissorBits::kSize * i, key.records[i].bytes, ScissorBits::kSize);
    });
}

}  // namespace Tarn
