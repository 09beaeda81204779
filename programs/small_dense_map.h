// An open-addressing hash map from 32-bit keys to small values that keeps its first buckets inline.
// Slot maps of argument-buffer layouts use it: most layouts have a handful of entries and are looked up
// on every encoder call, so a layout of up to 11 entries costs no allocation and a lookup is one
// multiply, a mask and a few probes.
//
// Keys 0xffffffff (empty) and 0xfffffffe (deleted) are reserved and never stored. The bucket count is a
// power of two; a key hashes to key * 37 masked to it and probes with growing steps (h, h + 1, h + 3,
// h + 6, ...). A new entry grows the map to twice its buckets when the table would be three-quarters
// full, or rehashes it in place when fewer than an eighth of the buckets would stay empty.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <new>
#include <utility>

namespace tarn {

template <class Value, uint32_t InlineBuckets = 16>
class SmallDenseMap {
    static_assert(InlineBuckets >= 4 && std::has_single_bit(InlineBuckets), "inline buckets: a power of two");

public:
    static constexpr uint32_t kEmptyKey = 0xffffffffu;
    static constexpr uint32_t kTombstoneKey = 0xfffffffeu;
    // The fewest buckets a map that leaves the inline storage gets.
    static constexpr uint32_t kMinLargeBuckets = 64;

    struct Bucket {
        uint32_t key;
        Value value;
    };

    SmallDenseMap() { fillEmpty(inlineBuckets(), InlineBuckets); }
    ~SmallDenseMap() { freeLarge(); }
    SmallDenseMap(const SmallDenseMap&) = delete;
    SmallDenseMap& operator=(const SmallDenseMap&) = delete;
    SmallDenseMap(SmallDenseMap&& o) noexcept { takeFrom(o); }
    SmallDenseMap& operator=(SmallDenseMap&& o) noexcept
    {
        if (this != &o) {
            freeLarge();
            takeFrom(o);
        }
        return *this;
    }

    uint32_t size() const { return _header >> 1; }
    bool empty() const { return size() == 0; }
    bool isSmall() const { return _header & 1; }
    uint32_t bucketCount() const { return isSmall() ? InlineBuckets : _large.count; }
    uint32_t tombstones() const { return _tombstones; }

    // The value of a key, or null.
    const Value* find(uint32_t key) const
    {
        if (isReserved(key)) return nullptr;
        const Bucket* b = probe(key).found;
        return b ? &b->value : nullptr;
    }
    Value* find(uint32_t key) { return const_cast<Value*>(std::as_const(*this).find(key)); }
    bool contains(uint32_t key) const { return find(key) != nullptr; }

    // Inserts a key or replaces its value. False, with the map unchanged, for a reserved key or when the
    // larger bucket array cannot be allocated.
    bool insertOrAssign(uint32_t key, Value value)
    {
        if (isReserved(key)) return false;
        Probe p = probe(key);
        if (p.found) {
            p.found->value = value;
            return true;
        }
        const uint32_t n = bucketCount();
        const uint64_t entries = uint64_t{size()} + 1;
        uint32_t target = 0;
        if (entries * 4 >= uint64_t{n} * 3) target = n * 2;
        else if (int64_t{n} - int64_t(entries + _tombstones) <= int64_t{n / 8}) target = n;
        if (target) {
            if (!grow(target)) return false;
            p = probe(key);
        }
        Bucket* slot = p.insertAt;
        if (!slot) return false;
        if (slot->key == kTombstoneKey) --_tombstones;
        slot->key = key;
        slot->value = value;
        _header += 2;
        return true;
    }

    // Removes a key; false when it was not there.
    bool erase(uint32_t key)
    {
        if (isReserved(key)) return false;
        Bucket* b = probe(key).found;
        if (!b) return false;
        b->key = kTombstoneKey;
        _header -= 2;
        ++_tombstones;
        return true;
    }

    // Calls f(key, value) for every entry, in bucket order.
    template <class F>
    void forEach(F&& f) const
    {
        const Bucket* b = buckets();
        for (uint32_t i = 0, n = bucketCount(); i < n; ++i)
            if (!isReserved(b[i].key)) f(b[i].key, b[i].value);
    }

    // Rebuilds the table for `atLeast` buckets: above the inline count a power of two of at least
    // kMinLargeBuckets, otherwise the inline buckets. Every live entry is reinserted and the tombstones
    // are gone. False, with the map unchanged, when the buckets cannot be allocated or would not hold the
    // entries.
    bool grow(uint32_t atLeast)
    {
        const bool small = atLeast <= InlineBuckets;
        uint32_t count = InlineBuckets;
        if (!small) {
            if (atLeast > (1u << 31)) return false;
            count = std::max(kMinLargeBuckets, std::bit_ceil(atLeast));
        }
        if (size() >= count) return false;
        Bucket* fresh = nullptr;
        if (!small) {
            fresh = new (std::nothrow) Bucket[count];
            if (!fresh) return false;
        }
        // Keep the old entries aside: the inline storage may be about to be reused.
        Bucket saved[InlineBuckets];
        Bucket* old = buckets();
        const uint32_t oldCount = bucketCount();
        const bool wasSmall = isSmall();
        if (wasSmall) {
            std::copy(old, old + oldCount, saved);
            old = saved;
        }
        if (small) {
            _header |= 1;
            fillEmpty(inlineBuckets(), InlineBuckets);
        } else {
            _header &= ~1u;
            _large.buckets = fresh;
            _large.count = count;
            fillEmpty(fresh, count);
        }
        _tombstones = 0;
        for (uint32_t i = 0; i < oldCount; ++i) {
            if (isReserved(old[i].key)) continue;
            Bucket* b = probe(old[i].key).insertAt;
            b->key = old[i].key;
            b->value = old[i].value;
        }
        if (!wasSmall) delete[] old;
        return true;
    }

    void clear()
    {
        freeLarge();
        _header = 1;
        _tombstones = 0;
        fillEmpty(inlineBuckets(), InlineBuckets);
    }

private:
    struct Probe {
        Bucket* found = nullptr;
        Bucket* insertAt = nullptr;  // the first tombstone met, else the empty bucket that ended the probe
    };
    struct Large {
        Bucket* buckets;
        uint32_t count;
    };

    static bool isReserved(uint32_t key) { return key >= kTombstoneKey; }
    static void fillEmpty(Bucket* b, uint32_t n)
    {
        for (uint32_t i = 0; i < n; ++i) b[i] = Bucket{kEmptyKey, Value{}};
    }

    Bucket* inlineBuckets() { return _inline; }
    const Bucket* buckets() const { return isSmall() ? _inline : _large.buckets; }
    Bucket* buckets() { return isSmall() ? _inline : _large.buckets; }

    Probe probe(uint32_t key) const
    {
        Bucket* b = const_cast<Bucket*>(buckets());
        const uint32_t mask = bucketCount() - 1;
        Probe p;
        uint32_t pos = (key * 37u) & mask;
        // A table is never full (the load rules keep empty buckets), so the probe ends; the bound only
        // guards against a table left without an empty bucket.
        for (uint32_t step = 1; step <= mask + 1; ++step) {
            Bucket& at = b[pos];
            if (at.key == key) {
                p.found = &at;
                return p;
            }
            if (at.key == kEmptyKey) {
                if (!p.insertAt) p.insertAt = &at;
                return p;
            }
            if (at.key == kTombstoneKey && !p.insertAt) p.insertAt = &at;
            pos = (pos + step) & mask;
        }
        return p;
    }

    void freeLarge()
    {
        if (!isSmall()) delete[] _large.buckets;
        _header |= 1;
    }

    void takeFrom(SmallDenseMap& o)
    {
        _header = o._header;
        _tombstones = o._tombstones;
        if (o.isSmall()) {
            std::copy(o._inline, o._inline + InlineBuckets, _inline);
        } else {
            _large = o._large;
        }
        o._header = 1;
        o._tombstones = 0;
        fillEmpty(o._inline, InlineBuckets);
    }

    uint32_t _header = 1;  // bit 0: the inline buckets are in use; bits 1-31: live entries
    uint32_t _tombstones = 0;
    union {
        Bucket _inline[InlineBuckets];
        Large _large;
    };
};

}  // namespace tarn
