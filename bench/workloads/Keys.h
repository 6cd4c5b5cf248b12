// Keys.h - the keys of the map workloads.
//
// RandomKey is the benchmark's own generator: three successive rand() values combined on 32-bit
// patterns. The race never calls it inside a timed loop: before each loop that needs them, the keys
// are drawn into an array (KeyArray below), so the loop measures the container, not the generator or
// the formatting. The random sequence is the benchmark's: after srand(seed), N keys to store, then N
// keys to search. The string workloads turn the same keys into text by one-to-one mappings, so their
// distinct and found counts are those of the int workload:
//   DecimalKey  the decimal text of the key ("-1234", "56789")
//   LongKey     24 to 40 characters: a prefix of letters, digits, '-' and '_' derived from the seed
//               and the key, then the key's 32-bit pattern as 8 hex digits (which makes it unique)
#pragma once

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

/// The random key: three successive rand() values combined on 32-bit patterns, read as a
/// two's-complement int (negative whenever bit 31 is set).
inline int RandomKey() {
    const uint32_t value1 = static_cast<uint32_t>(std::rand());
    const uint32_t value2 = static_cast<uint32_t>(std::rand());
    const uint32_t value3 = static_cast<uint32_t>(std::rand());
    const uint32_t bits = value1 | ((value2 << 15) ^ (value3 << 17));
    return bits <= static_cast<uint32_t>(INT_MAX) ? static_cast<int>(bits) : -static_cast<int>(~bits) - 1;
}

inline std::string DecimalKey(int key, unsigned int) { return std::to_string(key); }

inline std::string LongKey(int key, unsigned int seed) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
    static constexpr char kHex[] = "0123456789abcdef";
    const uint32_t bits = static_cast<uint32_t>(key);
    uint64_t state = (static_cast<uint64_t>(seed) << 32) | bits;
    // SplitMix64: a well-mixed 64-bit value per step of a Weyl sequence.
    auto next = [&state]() {
        state += 0x9E3779B97F4A7C15ULL;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    };
    uint64_t random = next();
    const size_t length = 24 + static_cast<size_t>(random % 17);
    std::string text(length, '0');
    for (size_t i = 0; i + 8 < length; ++i) {
        if (i % 10 == 0)
            random = next(); // 10 characters of 6 bits each per value
        text[i] = kAlphabet[random & 63];
        random >>= 6;
    }
    for (size_t i = 0; i < 8; ++i)
        text[length - 8 + i] = kHex[(bits >> (28 - 4 * i)) & 15];
    return text;
}
