// ModelValues.h - how the differential test and the fuzzer turn drawn numbers into keys and values,
// compare a dictionary's value with the reference model's, print one, and hash keys in the model
// (std::unordered_map).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "TestSupport.h"

template <typename T>
struct Values;

template <>
struct Values<int> {
    static int Make(int64_t n) { return static_cast<int>(n); }
    static bool Same(int a, int b) { return a == b; }
    static std::string Show(int v) { return std::to_string(v); }
};

template <>
struct Values<int64_t> {
    static int64_t Make(int64_t n) { return n; }
    static bool Same(int64_t a, int64_t b) { return a == b; }
    static std::string Show(int64_t v) { return std::to_string(v); }
};

template <>
struct Values<std::string> {
    // Long enough to live on the heap, so a use after free shows under the sanitizers.
    static std::string Make(int64_t n) { return "model value kept on the heap " + std::to_string(n); }
    static bool Same(const std::string &a, const std::string &b) { return a == b; }
    static std::string Show(const std::string &v) { return '"' + v + '"'; }
};

template <>
struct Values<Tracked> {
    static Tracked Make(int64_t n) { return Tracked(static_cast<int>(n)); }
    static bool Same(const Tracked &a, const Tracked &b) {
        return a.value == b.value && a.payload == b.payload && a.alive == Tracked::aliveStamp &&
               b.alive == Tracked::aliveStamp;
    }
    static std::string Show(const Tracked &v) { return "Tracked(" + std::to_string(v.value) + ")"; }
};

struct TrackedHash {
    size_t operator()(const Tracked &t) const { return std::hash<int>()(t.value); }
};

template <typename T>
struct ModelHash {
    using Type = std::hash<T>;
};
template <>
struct ModelHash<Tracked> {
    using Type = TrackedHash;
};

/// Erases from the model every entry whose key `picks`; returns how many (the reference count an
/// EraseIf of the dictionary must match).
template <typename TModel, typename TPicks>
size_t EraseFromModelIf(TModel &model, TPicks &&picks) {
    size_t erased = 0;
    for (auto it = model.begin(); it != model.end();) {
        if (picks(it->first)) {
            it = model.erase(it);
            ++erased;
        } else {
            ++it;
        }
    }
    return erased;
}
