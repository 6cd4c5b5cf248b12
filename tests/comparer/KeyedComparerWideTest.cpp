// KeyedComparerWideTest.cpp - 128-bit integer keys (__int128 and unsigned __int128).
//
// The standard library counts them as integers only in the GNU dialects (-std=gnu++17, g++'s
// default), so this file is built with the compiler's extensions on; the static_assert below makes
// sure it is. The keyed comparer must hash all 16 bytes of such a key: hashing only the low 64 bits
// would give every key that differs only above bit 63 one hash, and the owner of those keys one
// chain of any length, without knowing the secret.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include "Dictionary.h"
#include "KeyedComparer.h"

#if defined(__SIZEOF_INT128__)

namespace {

__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

static_assert(std::is_integral_v<Int128> && std::is_integral_v<UInt128>,
              "this test must be built in a GNU dialect (-std=gnu++17), where the 128-bit "
              "integers are integral types");

constexpr UInt128 Bit(int position) {
    return UInt128{1} << position;
}

enum class WideId : UInt128 { zero = 0, top = UInt128{1} << 127, high = UInt128{7} << 64 };
enum WideSigned : Int128 { wideMinusOne = -1, wideHigh = Int128{5} << 80 };

/// SipHash-2-4, under the process's secret, of the 16 little-endian bytes of the two's complement
/// of `value`: what the keyed comparer documents for 128-bit keys.
size_t BytesHash(UInt128 value) {
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i) {
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    }
    return static_cast<size_t>(SipHash24(KeyedComparerSecret(), bytes, sizeof bytes));
}

// ---------------------------------------------------------------------------------------------
// The hash of a 128-bit key
// ---------------------------------------------------------------------------------------------

TEST(KeyedComparerWide, HashIsTheSipHashOfAllSixteenBytes) {
    const Int128 int128Min = static_cast<Int128>(Bit(127));
    struct Case {
        const char *what;
        size_t hash;
        UInt128 bytes;
    };
    const Case cases[] = {
        {"unsigned 0", KeyedComparer<UInt128>::GetHashCode(0), 0},
        {"unsigned 1", KeyedComparer<UInt128>::GetHashCode(1), 1},
        {"unsigned 2^64 - 1", KeyedComparer<UInt128>::GetHashCode(UINT64_MAX), UINT64_MAX},
        {"unsigned 2^64", KeyedComparer<UInt128>::GetHashCode(Bit(64)), Bit(64)},
        {"unsigned 2^127", KeyedComparer<UInt128>::GetHashCode(Bit(127)), Bit(127)},
        {"unsigned max", KeyedComparer<UInt128>::GetHashCode(~UInt128{0}), ~UInt128{0}},
        {"signed 0", KeyedComparer<Int128>::GetHashCode(0), 0},
        {"signed -1", KeyedComparer<Int128>::GetHashCode(-1), ~UInt128{0}},
        {"signed 2^64", KeyedComparer<Int128>::GetHashCode(Int128{1} << 64), Bit(64)},
        {"signed -2^64", KeyedComparer<Int128>::GetHashCode(-(Int128{1} << 64)),
         ~UInt128{0} << 64},
        {"signed min", KeyedComparer<Int128>::GetHashCode(int128Min), Bit(127)},
        {"enum over unsigned 128", KeyedComparer<WideId>::GetHashCode(WideId::high),
         UInt128{7} << 64},
        {"enum over unsigned 128, top bit", KeyedComparer<WideId>::GetHashCode(WideId::top),
         Bit(127)},
        {"enum over signed 128, -1", KeyedComparer<WideSigned>::GetHashCode(wideMinusOne),
         ~UInt128{0}},
        {"enum over signed 128, 5 << 80", KeyedComparer<WideSigned>::GetHashCode(wideHigh),
         UInt128{5} << 80},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.hash, BytesHash(c.bytes)) << c.what;
    }
}

TEST(KeyedComparerWide, SignedAndUnsignedWithTheSameBitsHashAlike) {
    // A 128-bit key hashes its two's complement bytes, so a negative value hashes like the
    // unsigned value with the same bits, as int64_t -1 and uint64_t 2^64 - 1 do.
    const Int128 values[] = {-1, -2, -(Int128{1} << 64), -(Int128{3} << 100) + 12345,
                             static_cast<Int128>(Bit(127)), Int128{42} << 70};
    for (const Int128 value : values) {
        EXPECT_EQ(KeyedComparer<Int128>::GetHashCode(value),
                  KeyedComparer<UInt128>::GetHashCode(static_cast<UInt128>(value)))
            << "high word " << static_cast<std::uint64_t>(static_cast<UInt128>(value) >> 64)
            << ", low word " << static_cast<std::uint64_t>(value);
    }
    EXPECT_TRUE(KeyedComparer<Int128>::Equals(Int128{1} << 64, Int128{1} << 64));
    EXPECT_FALSE(KeyedComparer<UInt128>::Equals(Bit(64), Bit(65)));
    EXPECT_EQ(KeyedComparer<WideId>::GetHashCode(WideId::top),
              KeyedComparer<UInt128>::GetHashCode(Bit(127)))
        << "an enum hashes as its value";
}

TEST(KeyedComparerWide, KeysThatDifferOnlyAboveBit63HashApart) {
    // 1,000 keys per pattern, all with the same low 64 bits; 64-bit hashes of random quality
    // collide among them with probability about 3e-14.
    constexpr int count = 1000;
    struct Pattern {
        const char *what;
        int shift;
        UInt128 low;
    };
    const Pattern patterns[] = {
        {"i << 64", 64, 0},
        {"i << 64 | 0xdeadbeef", 64, 0xdeadbeef},
        {"i << 118 | 2^64 - 1", 118, UINT64_MAX}, // the top ten bits
    };
    for (const Pattern &p : patterns) {
        std::set<size_t> unsignedHashes;
        std::set<size_t> signedHashes;
        for (int i = 0; i < count; ++i) {
            const UInt128 key = (static_cast<UInt128>(i) << p.shift) | p.low;
            unsignedHashes.insert(KeyedComparer<UInt128>::GetHashCode(key));
            signedHashes.insert(KeyedComparer<Int128>::GetHashCode(static_cast<Int128>(key)));
        }
        EXPECT_EQ(unsignedHashes.size(), size_t{count}) << "unsigned __int128, " << p.what;
        EXPECT_EQ(signedHashes.size(), size_t{count}) << "__int128, " << p.what;
    }
}

// ---------------------------------------------------------------------------------------------
// A dictionary of such keys
// ---------------------------------------------------------------------------------------------

/// The most pairs that share one bucket, found through the public interface: every key's hash
/// modulo bucket_count() is its bucket.
template <typename TDictionary>
size_t LongestChain(const TDictionary &d) {
    using Comparer = KeyedComparer<typename TDictionary::key_type>;
    std::vector<size_t> load(d.bucket_count(), 0);
    for (const auto &pair : d) {
        ++load[Comparer::GetHashCode(pair.GetKey()) % d.bucket_count()];
    }
    return *std::max_element(load.begin(), load.end());
}

TEST(KeyedComparerWide, DictionaryOfKeysThatDifferAboveBit63HasShortChains) {
    // 20,000 keys i << 64 (and their negatives for the signed type). With random hashes the table
    // holds at most about two pairs per bucket on average, and a bucket with 16 or more of them
    // has a probability of about 1e-5 per table; hashing the low 64 bits alone puts all 20,000 in
    // one chain.
    constexpr int count = 20000;
    Dictionary<UInt128, int, KeyedComparer<UInt128>> unsignedKeys;
    Dictionary<Int128, int, KeyedComparer<Int128>> signedKeys;
    for (int i = 0; i < count; ++i) {
        unsignedKeys.Add(static_cast<UInt128>(i) << 64, i);
        signedKeys.Add((i % 2 == 0 ? 1 : -1) * (static_cast<Int128>(i) << 64), i);
    }
    ASSERT_EQ(unsignedKeys.size(), size_t{count});
    ASSERT_EQ(signedKeys.size(), size_t{count});
    EXPECT_LT(LongestChain(unsignedKeys), size_t{16}) << unsignedKeys.bucket_count() << " buckets";
    EXPECT_LT(LongestChain(signedKeys), size_t{16}) << signedKeys.bucket_count() << " buckets";
    for (int i = 0; i < count; i += 97) {
        EXPECT_EQ(unsignedKeys.GetValue(static_cast<UInt128>(i) << 64), i);
        EXPECT_EQ(signedKeys.GetValue((i % 2 == 0 ? 1 : -1) * (static_cast<Int128>(i) << 64)), i);
    }
    EXPECT_FALSE(unsignedKeys.ContainsKey((static_cast<UInt128>(count) << 64)));
    EXPECT_FALSE(unsignedKeys.ContainsKey(1)) << "a key with the same high word as key 0";
}

// ---------------------------------------------------------------------------------------------
// The default comparer
// ---------------------------------------------------------------------------------------------

// The default comparer's identity hash of a 128-bit key: a value that fits in 64 bits hashes as it
// does in a 64-bit type (signed ones sign-extended, so -1 hashes to 2^64 - 1), and keys that differ
// only above bit 63 hash apart (the low 64 bits alone would give every key i << 64 the hash 0).
TEST(DefaultComparerWide, HashOfA128BitKeyUsesBothHalves) {
    using SignedComparer = DefaultEqualityComparer<Int128>;
    using UnsignedComparer = DefaultEqualityComparer<UInt128>;
    EXPECT_EQ(UnsignedComparer::GetHashCode(0), size_t{0});
    EXPECT_EQ(UnsignedComparer::GetHashCode(12345), size_t{12345});
    EXPECT_EQ(UnsignedComparer::GetHashCode(UINT64_MAX), size_t{UINT64_MAX});
    EXPECT_EQ(SignedComparer::GetHashCode(-1), size_t{UINT64_MAX});
    EXPECT_EQ(SignedComparer::GetHashCode(INT64_MIN), size_t{1} << 63);
    EXPECT_EQ(SignedComparer::GetHashCode(INT64_MAX), size_t{INT64_MAX});
    constexpr int count = 1000;
    std::set<size_t> unsignedHashes;
    std::set<size_t> signedHashes;
    for (int i = 0; i < count; ++i) {
        unsignedHashes.insert(UnsignedComparer::GetHashCode(static_cast<UInt128>(i) << 64));
        signedHashes.insert(SignedComparer::GetHashCode(static_cast<Int128>(i) << 64));
    }
    EXPECT_EQ(unsignedHashes.size(), size_t{count});
    EXPECT_EQ(signedHashes.size(), size_t{count});
}

// The walks skip the key comparison only where equal hashes mean equal keys. Folding makes 128-bit
// keys collide: i << 64 and i times the folding multiplier (a value below 2^64) hash alike, so each
// of such a pair must still be told apart by its key, in bucket slots and in pooled nodes.
TEST(DefaultComparerWide, KeysWhoseFoldedHashesCollideStayApart) {
    using Comparer = DefaultEqualityComparer<UInt128>;
    static_assert(!dictionary::detail::HashIdentifiesKey<Comparer, UInt128>::value);
    static_assert(dictionary::detail::HashIdentifiesKey<DefaultEqualityComparer<std::uint64_t>,
                                                      std::uint64_t>::value);
    constexpr std::uint64_t multiplier = 0x9E3779B97F4A7C15ull;
    std::vector<std::pair<UInt128, UInt128>> pairs;
    for (std::uint64_t i = 1; i <= 40; ++i) {
        pairs.emplace_back(UInt128{i} << 64, UInt128{i * multiplier});
    }
    Dictionary<UInt128, int> d;
    for (size_t i = 0; i < pairs.size(); ++i) {
        const auto &[high, low] = pairs[i];
        ASSERT_EQ(Comparer::GetHashCode(high), Comparer::GetHashCode(low)) << i;
        d.Add(high, static_cast<int>(i));
        EXPECT_FALSE(d.ContainsKey(low)) << i;
    }
    for (size_t i = 0; i < pairs.size(); ++i) {
        d.Add(pairs[i].second, static_cast<int>(1000 + i));
    }
    for (size_t i = 0; i < pairs.size(); i += 2) {
        EXPECT_TRUE(d.Remove(pairs[i].first));
    }
    for (size_t i = 0; i < pairs.size(); ++i) {
        const auto &[high, low] = pairs[i];
        EXPECT_EQ(d.ContainsKey(high), i % 2 == 1) << i;
        EXPECT_EQ(d.GetValue(low), static_cast<int>(1000 + i)) << i;
    }
}

} // namespace

#endif // __SIZEOF_INT128__
