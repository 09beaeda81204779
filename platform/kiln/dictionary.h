// Immutable dictionaries with string keys and number, boolean or string values, as the API takes them
// for option sets (driver compiler options, private compiler options).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/kiln/object.h"

class KLNValue {
public:
    KLNValue(bool value) : _storage(value) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    KLNValue(T value) : _storage(widened(value))
    {
    }
    KLNValue(double value) : _storage(value) {}
    KLNValue(std::string value) : _storage(std::move(value)) {}
    KLNValue(const char* value) : _storage(std::string(value)) {}
    // The null object (a key that is present with no value: false, 0, hash 0).
    KLNValue(std::nullptr_t) : _storage(std::monostate{}) {}
    bool isNull() const { return std::holds_alternative<std::monostate>(_storage); }

    // Numbers are true when not zero; strings when they read "YES", "true" or a non-zero number.
    bool boolValue() const;
    // Numbers converted to unsigned (negative values wrap); strings read as a leading decimal number.
    uint64_t unsignedLongLongValue() const;
    // Equal values hash equal: a boolean, an integer and an integral double of the same value share a
    // hash; strings hash their bytes.
    uint64_t hash() const;

    bool operator==(const KLNValue& other) const { return _storage == other._storage; }

private:
    using Storage = std::variant<bool, int64_t, uint64_t, double, std::string, std::monostate>;
    // Integers are kept as signed or unsigned 64-bit values.
    template <class T>
    static Storage widened(T value)
    {
        if constexpr (std::is_signed_v<T>) return Storage(std::in_place_type<int64_t>, value);
        else return Storage(std::in_place_type<uint64_t>, value);
    }

    Storage _storage;
};

// The hash of a string key, equal to the hash of the same string as a value.
uint64_t KLNStringHash(std::string_view string);

class KLNDictionary final : public KLNObject {
public:
    // Entries are kept in key order (byte-wise string comparison).
    using Entries = std::map<std::string, KLNValue, std::less<>>;

    KLNDictionary() = default;
    explicit KLNDictionary(Entries entries) : _entries(std::move(entries)) {}

    size_t count() const { return _entries.size(); }
    // Null when the key is absent.
    const KLNValue* objectForKey(std::string_view key) const
    {
        auto it = _entries.find(key);
        return it == _entries.end() ? nullptr : &it->second;
    }
    const Entries& entries() const { return _entries; }

private:
    Entries _entries;
};
