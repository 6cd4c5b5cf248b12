// KeyedComparer.h - a hashing policy for keys chosen by someone else.
//
// DefaultEqualityComparer hashes an integer key to itself, so whoever picks the keys picks the
// buckets: keys that are multiples of the table's capacity all land in one chain and every
// operation on them walks it. KeyedComparer<T> closes that door. It hashes the key with SipHash-2-4
// (Aumasson and Bernstein's keyed pseudo-random function, 64-bit output) under a 128-bit secret
// that the process draws from the operating system the first time any KeyedComparer hashes. The
// secret never appears in the source, is never printed and differs from run to run, so the bucket
// of a key cannot be predicted from outside the process.
//
//     Dictionary<std::uint64_t, Session, KeyedComparer<std::uint64_t>> sessions;
//     Dictionary<std::string, int, KeyedComparer<std::string>> counts;
//
// Keys:
//   - integers and enums of up to 64 bits: their value sign- or zero-extended to 64 bits, hashed as
//     8 little-endian bytes, so equal values hash alike whatever the type's width;
//   - 128-bit integers (__int128 and unsigned __int128: the standard library counts them as
//     integers only in the GNU dialects such as -std=gnu++17, and in the others they are refused)
//     and enums over them: all 16 bytes of the value's two's complement, little-endian. A negative
//     value therefore hashes like the unsigned value with the same bits (-1 like 2^128 - 1), and a
//     128-bit key does not hash like the same value held in a narrower type;
//   - pointers: their address, like the default comparer (two C strings with equal text are two
//     keys);
//   - std::string and std::string_view: their bytes. Both also take std::string_view and
//     const char * arguments in GetHashCode and Equals, and equal text hashes alike in every form,
//     so a lookup may pass any of them (the std::string comparer says so with `is_transparent`).
//     A null const char * is not text and is refused with std::invalid_argument.
// Floating-point and other keys are refused at compile time.
//
// The secret. On Linux it comes from getrandom(2) with no flags: the kernel's cryptographic
// generator, which blocks only until it has been seeded once after boot and never afterwards (the
// /dev/urandom guarantee); a kernel without getrandom is read through /dev/urandom itself. Other
// systems use std::random_device. std::random_device alone is not used on Linux because the
// standard allows it to be a deterministic generator, and a predictable secret is no secret. If the
// operating system cannot deliver, std::system_error leaves the dictionary operation that hashed
// first; nothing falls back to a fixed key, and the next hash tries again.
//
// Costs: about twenty rounds of add-rotate-xor per hash of a short key instead of none, and
// sequential integer keys no longer fill consecutive buckets.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#if defined(__linux__)
#include <fcntl.h>
#include <unistd.h>
#if __has_include(<sys/random.h>)
#include <sys/random.h>
#endif
#endif

namespace dictionary {

/// A SipHash key: two 64-bit words (the 16 key bytes read as two little-endian words).
struct SipHashKey {
    std::uint64_t k0;
    std::uint64_t k1;
};

namespace detail {

inline std::uint64_t RotateLeft(std::uint64_t x, int b) noexcept {
    return (x << b) | (x >> (64 - b));
}

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    explicit SipState(const SipHashKey &key) noexcept
        : v0(key.k0 ^ 0x736f6d6570736575ULL), v1(key.k1 ^ 0x646f72616e646f6dULL),
          v2(key.k0 ^ 0x6c7967656e657261ULL), v3(key.k1 ^ 0x7465646279746573ULL) {}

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

    /// Two compression rounds per message word.
    void Absorb(std::uint64_t m) noexcept {
        v3 ^= m;
        Round();
        Round();
        v0 ^= m;
    }

    /// Four finalisation rounds.
    std::uint64_t Finish() noexcept {
        v2 ^= 0xff;
        Round();
        Round();
        Round();
        Round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

inline std::uint64_t ReadLittleEndian(const unsigned char *p, size_t n) noexcept {
    std::uint64_t word = 0;
    for (size_t i = 0; i < n; ++i) {
        word |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    }
    return word;
}

/// SipHash-2-4 of one 64-bit word taken as 8 little-endian bytes: the same value as hashing those
/// bytes, without the byte loop.
inline std::uint64_t SipHashWord(const SipHashKey &key, std::uint64_t word) noexcept {
    SipState s(key);
    s.Absorb(word);
    s.Absorb(std::uint64_t{8} << 56); // no tail bytes, the length 8 in the top byte
    return s.Finish();
}

#if defined(__SIZEOF_INT128__)
__extension__ typedef unsigned __int128 UnsignedWide;

/// SipHash-2-4 of a 128-bit value taken as 16 little-endian bytes (low word first): the same value
/// as hashing those bytes, without the byte loop.
inline std::uint64_t SipHashWide(const SipHashKey &key, UnsignedWide value) noexcept {
    SipState s(key);
    s.Absorb(static_cast<std::uint64_t>(value));
    s.Absorb(static_cast<std::uint64_t>(value >> 64));
    s.Absorb(std::uint64_t{16} << 56); // no tail bytes, the length 16 in the top byte
    return s.Finish();
}
#endif

#if defined(__linux__)
/// Fills `buffer` from /dev/urandom; throws std::system_error when it cannot.
inline void ReadDeviceRandom(unsigned char *buffer, size_t length) {
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "KeyedComparer: open /dev/urandom");
    }
    size_t filled = 0;
    while (filled < length) {
        const ssize_t n = ::read(fd, buffer + filled, length - filled);
        if (n > 0) {
            filled += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            const int error = n == 0 ? EIO : errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(),
                                    "KeyedComparer: read /dev/urandom");
        }
    }
    ::close(fd);
}
#endif

/// Fills `buffer` with bytes from the operating system's cryptographic generator.
inline void FillFromOperatingSystem(unsigned char *buffer, size_t length) {
#if defined(__linux__) && __has_include(<sys/random.h>)
    size_t filled = 0;
    while (filled < length) {
        const ssize_t n = ::getrandom(buffer + filled, length - filled, 0);
        if (n > 0) {
            filled += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == ENOSYS) { // a kernel older than getrandom
            ReadDeviceRandom(buffer + filled, length - filled);
            return;
        } else {
            throw std::system_error(n == 0 ? EIO : errno, std::generic_category(),
                                    "KeyedComparer: getrandom");
        }
    }
#elif defined(__linux__)
    ReadDeviceRandom(buffer, length);
#else
    std::random_device device;
    for (size_t i = 0; i < length; ++i) {
        buffer[i] = static_cast<unsigned char>(device());
    }
#endif
}

/// A fresh 128-bit secret from the operating system.
inline SipHashKey DrawSecret() {
    unsigned char bytes[16];
    FillFromOperatingSystem(bytes, sizeof bytes);
    return SipHashKey{ReadLittleEndian(bytes, 8), ReadLittleEndian(bytes + 8, 8)};
}

} // namespace detail

/// SipHash-2-4 of `length` bytes at `data` under `key` (the reference algorithm: little-endian
/// words, the length's low byte in the top byte of the last word).
inline std::uint64_t SipHash24(const SipHashKey &key, const void *data, size_t length) noexcept {
    using detail::ReadLittleEndian;
    detail::SipState s(key);
    const auto *bytes = static_cast<const unsigned char *>(data);
    const size_t wholeWords = length / 8;
    for (size_t i = 0; i < wholeWords; ++i) {
        s.Absorb(ReadLittleEndian(bytes + 8 * i, 8));
    }
    const size_t tail = length % 8;
    s.Absorb(ReadLittleEndian(bytes + 8 * wholeWords, tail) |
             (static_cast<std::uint64_t>(length & 0xff) << 56));
    return s.Finish();
}

/// The process's hashing secret, drawn once (thread-safe) on first use. If the draw throws, the
/// exception passes to the caller and the next call draws again.
inline const SipHashKey &KeyedComparerSecret() {
    static const SipHashKey secret = detail::DrawSecret();
    return secret;
}

namespace detail {

/// The text of a text argument. A null C string is refused: it has no text, and reading it would
/// be undefined behaviour.
inline std::string_view TextOf(const char *text) {
    if (text == nullptr) {
        throw std::invalid_argument("KeyedComparer: a null C string is not a key.");
    }
    return std::string_view(text);
}

inline std::string_view TextOf(std::string_view text) noexcept {
    return text;
}

inline size_t HashText(std::string_view text) {
    return static_cast<size_t>(SipHash24(KeyedComparerSecret(), text.data(), text.size()));
}

inline size_t HashText(const char *text) {
    return HashText(TextOf(text));
}

template <typename T>
constexpr bool isText = std::is_convertible_v<const T &, std::string_view>;

/// Any two of std::string, std::string_view and C string: equal when their text is.
template <typename TLeft, typename TRight>
bool EqualText(const TLeft &a, const TRight &b) {
    static_assert(isText<TLeft> && isText<TRight>, "KeyedComparer's text forms compare text");
    return TextOf(a) == TextOf(b);
}

} // namespace detail

/// Hashing policy for Dictionary: SipHash-2-4 of the key under the process's secret. This is the
/// form for integers, enums and pointers; std::string and std::string_view have their own below.
template <typename T>
struct KeyedComparer {
    static_assert(std::is_integral_v<T> || std::is_enum_v<T> || std::is_pointer_v<T>,
                  "KeyedComparer hashes integers, enums, pointers, std::string and std::string_view");

    static size_t GetHashCode(T key) { return static_cast<size_t>(_Hash(key)); }

    static bool Equals(T a, T b) noexcept { return a == b; }

    KeyedComparer() = delete; // a policy, never instantiated

private:
    template <typename TValue>
    static std::uint64_t _Hash(TValue value) {
        if constexpr (std::is_enum_v<TValue>) {
            return _Hash(static_cast<std::underlying_type_t<TValue>>(value));
        } else if constexpr (!std::is_pointer_v<TValue> && sizeof(TValue) > sizeof(std::uint64_t)) {
            // An integer wider than 64 bits: every byte counts, or keys that differ only in the
            // high ones would all share one hash.
#if defined(__SIZEOF_INT128__)
            static_assert(sizeof(TValue) == sizeof(detail::UnsignedWide),
                          "KeyedComparer hashes integers of up to 128 bits");
            return detail::SipHashWide(
                KeyedComparerSecret(), static_cast<detail::UnsignedWide>(value));
#else
            static_assert(sizeof(TValue) <= sizeof(std::uint64_t),
                          "KeyedComparer hashes integers of up to 64 bits on this compiler");
            return 0;
#endif
        } else {
            return detail::SipHashWord(KeyedComparerSecret(), _Widen(value));
        }
    }

    /// An integer, enum or pointer of up to 64 bits as one word.
    template <typename TValue>
    static std::uint64_t _Widen(TValue value) noexcept {
        if constexpr (std::is_enum_v<TValue>) {
            return _Widen(static_cast<std::underlying_type_t<TValue>>(value));
        } else if constexpr (std::is_pointer_v<TValue>) {
            return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(value));
        } else if constexpr (std::is_signed_v<TValue>) {
            return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
        } else {
            return static_cast<std::uint64_t>(value);
        }
    }
};

/// Text keys held as std::string. A lookup may pass a std::string_view or a C string instead: it
/// hashes and compares alike, without building a std::string.
template <>
struct KeyedComparer<std::string> {
    using is_transparent = void;

    static size_t GetHashCode(const std::string &key) {
        return detail::HashText(key);
    }
    static size_t GetHashCode(std::string_view key) { return detail::HashText(key); }
    static size_t GetHashCode(const char *key) { return detail::HashText(key); }

    template <typename TLeft, typename TRight>
    static bool Equals(const TLeft &a, const TRight &b) {
        return detail::EqualText(a, b);
    }

    KeyedComparer() = delete;
};

/// Text keys held as std::string_view (the caller keeps the characters alive while the key is in
/// the dictionary). Takes std::string, std::string_view and C strings alike.
template <>
struct KeyedComparer<std::string_view> {
    using is_transparent = void;

    static size_t GetHashCode(std::string_view key) { return detail::HashText(key); }
    static size_t GetHashCode(const char *key) { return detail::HashText(key); }

    template <typename TLeft, typename TRight>
    static bool Equals(const TLeft &a, const TRight &b) {
        return detail::EqualText(a, b);
    }

    KeyedComparer() = delete;
};

} // namespace dictionary

#if !defined(DICTIONARY_NO_GLOBAL_NAMES)
// The public names at global scope too (see DICTIONARY_NO_GLOBAL_NAMES in README.md).
using dictionary::KeyedComparer;
using dictionary::SipHashKey;
using dictionary::SipHash24;
using dictionary::KeyedComparerSecret;
#endif

