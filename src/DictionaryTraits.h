// DictionaryTraits.h - compile-time questions the dictionary asks of its key type and comparer.
//
// Owns: whether a type has an enabled std::hash and an operator==, whether a comparer is
// transparent, and whether a lookup key of another type can be used without building a key. The
// answers select overloads and produce the readable static_assert messages of Dictionary.h; they
// never change what an operation does at run time. Knows nothing of nodes, buckets or storage.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

namespace dictionary {

namespace detail {

/// Whether std::hash<T> is enabled (a disabled specialisation is not default-constructible).
template <typename T, typename = void>
struct HasStdHash : std::false_type {};
template <typename T>
struct HasStdHash<T, std::void_t<decltype(std::declval<const std::hash<T> &>()(std::declval<const T &>()))>>
    : std::is_default_constructible<std::hash<T>> {};

template <typename T, typename = void>
struct HasEquality : std::false_type {};
template <typename T>
struct HasEquality<T, std::void_t<decltype(bool(std::declval<const T &>() == std::declval<const T &>()))>>
    : std::true_type {};

/// Whether a comparer accepts lookup keys of other types than the stored one (it says so with a
/// member `is_transparent`, as the standard's transparent function objects do).
template <typename TComparer, typename = void>
struct IsTransparent : std::false_type {};
template <typename TComparer>
struct IsTransparent<TComparer, std::void_t<typename TComparer::is_transparent>> : std::true_type {};

/// Whether `TLookup` can look up `TKey` through `TComparer` without becoming a TKey: the comparer is
/// transparent, `TLookup` is another type, and the comparer hashes it and compares it with a key.
template <typename TComparer, typename TKey, typename TLookup, typename = void>
struct IsHeterogeneousLookup : std::false_type {};
template <typename TComparer, typename TKey, typename TLookup>
struct IsHeterogeneousLookup<
    TComparer, TKey, TLookup,
    std::void_t<decltype(size_t(TComparer::GetHashCode(std::declval<const TLookup &>()))),
                decltype(bool(TComparer::Equals(std::declval<const TKey &>(),
                                                std::declval<const TLookup &>())))>>
    : std::bool_constant<IsTransparent<TComparer>::value &&
                         !std::is_same_v<std::decay_t<TLookup>, TKey>> {};

} // namespace detail

} // namespace dictionary
