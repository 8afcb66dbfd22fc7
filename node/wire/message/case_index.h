#pragma once
// caseIndex<C, V>: the position of the type C among the alternatives of the
// std::variant V; the variant's size when C is none of them.
//
//   caseIndex<ServerMessage::Pong, ServerMessage::Payload>   // 38
//
// The message envelopes build and read their payloads by position
// (std::in_place_index, get_if<I>, index()) rather than by type: the variant's
// converting constructor and std::visit each instantiate a search over all the
// alternatives for every case, which over eighty cases is most of the build time
// of every file that makes a message.
//
// Thread safety: compile time only.

#include <cstddef>
#include <type_traits>
#include <variant>

namespace varnel::wire {

namespace detail {

template <class C, class V>
struct CaseIndex;

template <class C, class... Ts>
struct CaseIndex<C, std::variant<Ts...>> {
  static constexpr std::size_t find() {
    constexpr bool same[] = {std::is_same_v<C, Ts>...};
    for (std::size_t i = 0; i < sizeof...(Ts); ++i) {
      if (same[i]) return i;
    }
    return sizeof...(Ts);
  }
  static constexpr std::size_t value = find();
};

}  // namespace detail

template <class C, class V>
inline constexpr std::size_t caseIndex = detail::CaseIndex<C, V>::value;

// True when C is exactly one of V's alternatives.
template <class C, class V>
concept CaseOf = caseIndex<C, V> < std::variant_size_v<V>;

}  // namespace varnel::wire
