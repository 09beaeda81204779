#include "platform/kiln/dictionary.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

uint64_t fnv1a(std::string_view bytes)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

bool isIntegral(double d)
{
    return std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d <= 1.8e19;
}

}  // namespace

uint64_t KLNStringHash(std::string_view string)
{
    return fnv1a(string);
}

bool KLNValue::boolValue() const
{
    if (const auto* s = std::get_if<std::string>(&_storage)) {
        if (*s == "YES" || *s == "yes" || *s == "true" || *s == "TRUE") return true;
        return std::strtoll(s->c_str(), nullptr, 10) != 0;
    }
    return std::visit([](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::monostate>) return false;
        else return v != 0;
    }, _storage);
}

uint64_t KLNValue::unsignedLongLongValue() const
{
    return std::visit([](const auto& v) -> uint64_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) return std::strtoull(v.c_str(), nullptr, 10);
        else if constexpr (std::is_same_v<T, std::monostate>) return 0;
        else if constexpr (std::is_same_v<T, double>) {
            if (!std::isfinite(v)) return 0;
            if (v < 0) return v <= -9.2e18 ? 0 : static_cast<uint64_t>(static_cast<int64_t>(v));
            return v >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(v);
        } else return static_cast<uint64_t>(v);
    }, _storage);
}

uint64_t KLNValue::hash() const
{
    return std::visit([](const auto& v) -> uint64_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) return fnv1a(v);
        else if constexpr (std::is_same_v<T, std::monostate>) return 0;
        else if constexpr (std::is_same_v<T, double>) {
            if (isIntegral(v)) return v < 0 ? static_cast<uint64_t>(static_cast<int64_t>(v)) : static_cast<uint64_t>(v);
            uint64_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            return bits * 0x9E3779B97F4A7C15ull;
        } else return static_cast<uint64_t>(v);
    }, _storage);
}
