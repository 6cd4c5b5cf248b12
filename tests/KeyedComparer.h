// KeyedComparer.h - a hashing policy for keys chosen by someone else.
//
// DefaultEqualityComparer hashes an integer key to itself, so whoever picks the keys picks the
// buckets: keys that are multiples of the table's capacity all land in one chain and every
// operation on them walks it. KeyedComparer<T> closes that door. It hashes the key's bytes with
// SipHash-2-4 under a 128-bit secret that the process draws from std::random_device the first time
// any KeyedComparer hashes; the secret never appears in the source, is never printed, and differs
// from run to run, so the bucket of a key cannot be predicted from outside the process.
//
//     Dictionary<std::uint64_t, Session, KeyedComparer<std::uint64_t>> sessions;
//     Dictionary<std::string, int, KeyedComparer<std::string>> counts;
//
// Supported keys: integers and enums (hashed through their value sign- or zero-extended to 64 bits,
// so equal keys give equal hashes whatever the type's width), pointers (their address), and
// std::string / std::string_view (their bytes). Equality is operator==.
//
// Costs: a few dozen arithmetic operations per hash instead of none, and sequential integer keys no
// longer fill consecutive buckets. If std::random_device cannot deliver, its exception passes out
// of the dictionary operation that hashed first; nothing falls back to a fixed key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>

/// A SipHash key: two 64-bit words.
struct SipHashKey {
    std::uint64_t k0;
    std::uint64_t k1;
};

namespace keyed_comparer_detail {

inline std::uint64_t RotateLeft(std::uint64_t x, int b) noexcept {
    return (x << b) | (x >> (64 - b));
}

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void Round() noexcept {
        v0 += v1;
        v1 = RotateLeft(v1, 13);
        v1 ^= v0;
        v0 = RotateLeft(v0, 32);
        v2 += v3;
        v3 = RotateLeft(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = RotateLeft(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = RotateLeft(v1, 17);
        v1 ^= v2;
        v2 = RotateLeft(v2, 32);
    }

    void Absorb(std::uint64_t m) noexcept {
        v3 ^= m;
        Round();
        Round();
        v0 ^= m;
    }
};

inline std::uint64_t ReadLittleEndian(const unsigned char *p, size_t n) noexcept {
    std::uint64_t word = 0;
    for (size_t i = 0; i < n; ++i) {
        word |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    }
    return word;
}

/// 128 bits from the operating system's random source; the first call of a process draws them.
inline SipHashKey DrawSecret() {
    std::random_device device;
    auto word = [&device]() {
        std::uint64_t value = 0;
        for (int i = 0; i < 2; ++i) {
            value = (value << 32) | static_cast<std::uint32_t>(device());
        }
        return value;
    };
    const std::uint64_t k0 = word();
    const std::uint64_t k1 = word();
    return SipHashKey{k0, k1};
}

} // namespace keyed_comparer_detail

/// SipHash-2-4 of `length` bytes at `data` under `key` (the reference algorithm, little-endian
/// words).
inline std::uint64_t SipHash24(const SipHashKey &key, const void *data, size_t length) noexcept {
    using keyed_comparer_detail::ReadLittleEndian;
    keyed_comparer_detail::SipState s{
        key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
        key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
    const auto *bytes = static_cast<const unsigned char *>(data);
    const size_t wholeWords = length / 8;
    for (size_t i = 0; i < wholeWords; ++i) {
        s.Absorb(ReadLittleEndian(bytes + 8 * i, 8));
    }
    const size_t tail = length % 8;
    s.Absorb(ReadLittleEndian(bytes + 8 * wholeWords, tail) |
             (static_cast<std::uint64_t>(length & 0xff) << 56));
    s.v2 ^= 0xff;
    s.Round();
    s.Round();
    s.Round();
    s.Round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

/// The process's hashing secret, drawn once (thread-safe) on first use.
inline const SipHashKey &KeyedComparerSecret() {
    static const SipHashKey secret = keyed_comparer_detail::DrawSecret();
    return secret;
}

/// Hashing policy for Dictionary: SipHash-2-4 of the key under the process's secret.
template <typename T>
struct KeyedComparer {
    static size_t GetHashCode(const T &key) {
        if constexpr (std::is_integral_v<T> || std::is_enum_v<T> || std::is_pointer_v<T>) {
            unsigned char bytes[8];
            const std::uint64_t word = Widen(key);
            for (int i = 0; i < 8; ++i) {
                bytes[i] = static_cast<unsigned char>(word >> (8 * i));
            }
            return static_cast<size_t>(SipHash24(KeyedComparerSecret(), bytes, sizeof bytes));
        } else {
            static_assert(std::is_convertible_v<const T &, std::string_view>,
                          "KeyedComparer hashes integers, enums, pointers and strings");
            const std::string_view text(key);
            return static_cast<size_t>(SipHash24(KeyedComparerSecret(), text.data(), text.size()));
        }
    }

    static bool Equals(const T &a, const T &b) { return a == b; }

    KeyedComparer() = delete; // a policy, never instantiated

private:
    template <typename U>
    static std::uint64_t Widen(U value) noexcept {
        if constexpr (std::is_enum_v<U>) {
            return Widen(static_cast<std::underlying_type_t<U>>(value));
        } else if constexpr (std::is_pointer_v<U>) {
            return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(value));
        } else if constexpr (std::is_signed_v<U>) {
            return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
        } else {
            return static_cast<std::uint64_t>(value);
        }
    }
};
