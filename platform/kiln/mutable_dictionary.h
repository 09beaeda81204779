// Mutable dictionaries of statistics the framework hands to applications: string keys; values are
// typed numbers, strings or nested dictionaries.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/kiln/object.h"

// A number object that remembers the type it was made with.
class KLNNumber {
public:
    enum class Type { Bool, Int64, UInt32, UInt64, Float };

    static KLNNumber numberWithBool(bool v) { return {Type::Bool, v ? 1.0 : 0.0, v ? 1u : 0u}; }
    static KLNNumber numberWithLongLong(int64_t v) { return {Type::Int64, static_cast<double>(v), static_cast<uint64_t>(v)}; }
    static KLNNumber numberWithUnsignedInt(uint32_t v) { return {Type::UInt32, static_cast<double>(v), v}; }
    static KLNNumber numberWithUnsignedLongLong(uint64_t v) { return {Type::UInt64, static_cast<double>(v), v}; }
    // A float keeps only its real value (read it with doubleValue).
    static KLNNumber numberWithFloat(float v) { return {Type::Float, v, 0}; }

    Type type() const { return _type; }
    bool boolValue() const { return _bits != 0 || _real != 0; }
    int64_t longLongValue() const { return static_cast<int64_t>(_bits); }
    uint64_t unsignedLongLongValue() const { return _bits; }
    double doubleValue() const { return _real; }

    bool operator==(const KLNNumber&) const = default;

private:
    KLNNumber(Type type, double real, uint64_t bits) : _type(type), _real(real), _bits(bits) {}
    Type _type;
    double _real;
    uint64_t _bits;
};

class KLNMutableDictionary;
// A list of strings (for example the per-bind-point prefetch list of a stage).
using KLNStringList = std::vector<std::string>;
using KLNDictionaryValue = std::variant<KLNNumber, std::string, Ref<KLNMutableDictionary>, KLNStringList>;

class KLNMutableDictionary final : public KLNObject {
public:
    void setObject_forKey(KLNDictionaryValue value, const std::string& key)
    {
        if (!_entries.count(key)) _order.push_back(key);
        _entries.insert_or_assign(key, std::move(value));
    }
    const KLNDictionaryValue* objectForKey(std::string_view key) const
    {
        auto it = _entries.find(key);
        return it == _entries.end() ? nullptr : &it->second;
    }
    const KLNNumber* numberForKey(std::string_view key) const
    {
        const KLNDictionaryValue* v = objectForKey(key);
        return v ? std::get_if<KLNNumber>(v) : nullptr;
    }
    size_t count() const { return _entries.size(); }
    // Keys in the order they were first set.
    const std::vector<std::string>& keysInInsertionOrder() const { return _order; }

private:
    std::map<std::string, KLNDictionaryValue, std::less<>> _entries;
    std::vector<std::string> _order;
};
