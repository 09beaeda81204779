#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

namespace Tarn {

namespace detail {
template <size_t kPiece, class T, size_t... I>
[[gnu::always_inline]] inline void copyPieces(unsigned char* to, const unsigned char* from, std::index_sequence<I...>)
{
    (std::memcpy(to + I * kPiece, from + I * kPiece, std::min(kPiece, sizeof(T) - I * kPiece)), ...);
}
}  // namespace detail

// Copies `from` into `to` in pieces of at most `kPiece` bytes. A whole-record copy of a record this large
// compiles to one string move, whose start-up costs more than the moves of the pieces.
template <size_t kPiece, class T>
[[gnu::always_inline]] inline void copyInPieces(T& to, const T& from)
{
    static_assert(std::is_trivially_copyable_v<T>);
    detail::copyPieces<kPiece, T>(reinterpret_cast<unsigned char*>(&to), reinterpret_cast<const unsigned char*>(&from),
                                  std::make_index_sequence<(sizeof(T) + kPiece - 1) / kPiece>{});
}

}  // namespace Tarn
