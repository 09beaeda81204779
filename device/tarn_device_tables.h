// The device-wide depth-bias and scissor tables: each distinct depth-bias triple and each distinct set
// of scissor records is stored once in a GPU table and keeps its index until the table is reset.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>

#include "memory/tarn_device_internal_buffer.h"
#include "platform/system/lock.h"
#include "platform/system/record_fields.h"

class KLNResourceList;
struct GantryResourceList;

namespace Tarn {

// One depth-bias record of the table (12 bytes).
struct DepthBiasBits {
    float depthBias = 0;
    float slopeScale = 0;
    float clamp = 0;
};
struct DepthBiasRecordLayout {
    static constexpr size_t kSize = 12;
#define TARN_DEPTH_BIAS_RECORD_FIELDS(F) \
    F(depthBias, 0, 0, 32)               \
    F(slopeScale, 4, 0, 32)              \
    F(clamp, 8, 0, 32)
    SYS_RECORD_FIELDS(TARN_DEPTH_BIAS_RECORD_FIELDS)
#undef TARN_DEPTH_BIAS_RECORD_FIELDS
};

// One scissor record (16 bytes): a clip region's bounds in pixels (x1 and y1 exclusive), 16 bits
// each, and the depth pair (float bit patterns) the draw clamps to.
struct ScissorRecordLayout {
    static constexpr size_t kSize = 16;
#define TARN_SCISSOR_RECORD_FIELDS(F) \
    F(x1, 0, 0, 16)                   \
    F(x0, 2, 0, 16)                   \
    F(y1, 4, 0, 16)                   \
    F(y0, 6, 0, 16)                   \
    F(depthMin, 8, 0, 32)             \
    F(depthMax, 12, 0, 32)
    SYS_RECORD_FIELDS(TARN_SCISSOR_RECORD_FIELDS)
#undef TARN_SCISSOR_RECORD_FIELDS
};
using ScissorBits = SysRecord<ScissorRecordLayout>;

// The key of a scissor set: count (0 to 16) and the records (those beyond the count zero).
struct scissorMapInfo {
    static constexpr uint32_t kMaxRects = 16;
    uint32_t count = 0;
    ScissorBits records[kMaxRects] = {};
};
bool operator<(const scissorMapInfo& a, const scissorMapInfo& b);
bool operator<(const DepthBiasBits& a, const DepthBiasBits& b);

inline constexpr uint32_t kDepthBiasTableBytes = 786432;  // 65536 records
inline constexpr uint32_t kDepthBiasTableEntries = 65535;  // indices 0 to 65534
inline constexpr uint32_t kScissorTableBytes = 1048576;    // 65536 records
inline constexpr uint32_t kScissorTableRecords = 65536;    // first + count stays below
inline constexpr uint32_t kTableIndexNone = 0xFFFFFFFFu;
inline constexpr uint64_t kDepthBiasAddressMarker = 0xDE876B1A5ull;
inline constexpr uint64_t kScissorAddressMarker = 0xF5C15502ull;

// The table a caller fetched: its GPU address and the generation it had. Each new table buffer (made
// after a reset or to replace a smaller one) gets a new generation, so a caller holding an older table
// is told even when the new buffer happens to reuse the old GPU address.
struct DeviceTableRef {
    uint64_t gpuAddress = 0;
    uint64_t generation = 0;
};

// A result of a find-or-create call.
struct DeviceTableLookup {
    uint32_t index = kTableIndexNone;
    uint64_t gpuAddress = 0;  // the marker unless found
    bool found = false;
    bool valid = false;
};

// One de-duplicating table over a device internal buffer. Key is ordered; Record writes its records.
template <class Key, class Info>
class DeviceDedupTable {
public:
    DeviceDedupTable(GantryKilnDevice* device, uint32_t tableBytes, uint32_t recordBytes)
        : _buffer(device), _tableBytes(tableBytes), _recordBytes(recordBytes)
    {
    }

    // Makes the full-size table when there is none, adds it to the lists and returns it (address 0 when
    // it cannot be made).
    DeviceTableRef get(KLNResourceList* list, GantryResourceList* gantryList);
    // Looks the key up; a new key takes `records` records from the next free index (count below
    // `limit` after it) and writes them with `write(cpu destination)`.
    template <class Write>
    DeviceTableLookup findOrCreate(const Key& key, uint32_t records, uint32_t limit, const DeviceTableRef& expected,
                                   uint64_t marker, Write&& write);
    // Empties the map and drops the table; the next get makes a new one.
    void reset();
    // Records handed out since the last reset, read under the table lock.
    uint32_t entryCount();

private:
    // Under the table lock: the full-size table, made when missing or smaller. False when there is none.
    bool ensureTableLocked(Info& info);

    SysUnfairLock _lock;
    std::map<Key, uint32_t> _map;
    uint32_t _next = 0;
    uint64_t _generation = 0;
    DeviceInternalBuffer<Info> _buffer;
    uint32_t _tableBytes;
    uint32_t _recordBytes;
};

// The two tables of a device (made only behind their switches).
class DepthBiasTable {
public:
    explicit DepthBiasTable(GantryKilnDevice* device) : _table(device, kDepthBiasTableBytes, DepthBiasRecordLayout::kSize) {}
    DeviceTableRef getDepthBiasBuffer(KLNResourceList* list, GantryResourceList* gantryList)
    {
        return _table.get(list, gantryList);
    }
    DeviceTableLookup findOrCreateDepthBiasIndex(const DepthBiasBits& bits, const DeviceTableRef& expected);
    void resetDepthBiasBuffer() { _table.reset(); }
    uint32_t entryCount() { return _table.entryCount(); }

private:
    DeviceDedupTable<DepthBiasBits, DepthBiasBitsBufferInfo> _table;
};

class ScissorTable {
public:
    explicit ScissorTable(GantryKilnDevice* device) : _table(device, kScissorTableBytes, ScissorRecordLayout::kSize) {}
    DeviceTableRef getScissorBuffer(KLNResourceList* list, GantryResourceList* gantryList)
    {
        return _table.get(list, gantryList);
    }
    // A count above 16 is refused (index none, valid false).
    DeviceTableLookup findOrCreateScissorIndex(const scissorMapInfo& key, const DeviceTableRef& expected);
    void resetScissorBuffer() { _table.reset(); }
    // 16-byte records in use (a set of n scissors takes n).
    uint32_t entryCount() { return _table.entryCount(); }

private:
    DeviceDedupTable<scissorMapInfo, ScissorBitsBufferInfo> _table;
};

}  // namespace Tarn
