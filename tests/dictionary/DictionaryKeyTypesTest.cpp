// DictionaryKeyTypesTest.cpp - what DefaultEqualityComparer makes of each kind of key (integers of
// every width and signedness, enums, pointers, strings, floating point), dictionaries of string and
// 64-bit keys against std::unordered_map over long random operation sequences, and the keyed
// comparer that spreads keys an adversary chose to collide.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Dictionary.h"
#include "Inspector.h"
#include "KeyedComparer.h"

namespace {

// Equals -1 converted to size_t, so a sign-extended -n is expected as sizeMax - (n - 1): -3 gives
// sizeMax - 2. The expectations built on `size_t{1} << 63` need a 64-bit size_t.
constexpr size_t sizeMax = std::numeric_limits<size_t>::max();

// T is deduced for enums, pointers and doubles, but has to be spelled out for the narrow integers:
// a plain -1 is an int and would pick the int comparer instead of the int8_t one.
template <typename T>
size_t Hash(T value) {
    return DefaultEqualityComparer<T>::GetHashCode(value);
}

// ---------------------------------------------------------------------------------------------
// DefaultEqualityComparer
// ---------------------------------------------------------------------------------------------

TEST(KeyTypesDefaultComparer, IntegersHashToTheirValueSignedOnesSignExtended) {
    struct Case {
        const char *type;
        size_t hash;
        size_t expected;
    };
    // Negative inputs tell sign extension from zero extension: int8_t -128 has to give 2^64 - 128,
    // which is sizeMax - 127, where zero extension would give 128. Unsigned inputs with the top
    // bit set check the opposite: uint8_t 255 stays 255 and does not become sizeMax.
    const Case cases[] = {
        {"int8_t -1", Hash<std::int8_t>(-1), sizeMax},
        {"int8_t -128", Hash<std::int8_t>(INT8_MIN), sizeMax - 127},
        {"int8_t 127", Hash<std::int8_t>(INT8_MAX), 127},
        {"int16_t -2", Hash<std::int16_t>(-2), sizeMax - 1},
        {"int16_t 32767", Hash<std::int16_t>(INT16_MAX), 32767},
        {"int32_t -1", Hash<std::int32_t>(-1), sizeMax},
        {"int32_t min", Hash<std::int32_t>(INT32_MIN), sizeMax - 2147483647u},
        {"int32_t 5", Hash<std::int32_t>(5), 5},
        {"int64_t min", Hash<std::int64_t>(INT64_MIN), size_t{1} << 63},
        {"int64_t max", Hash<std::int64_t>(INT64_MAX), (size_t{1} << 63) - 1},
        {"uint8_t 255", Hash<std::uint8_t>(255), 255},
        {"uint16_t 65535", Hash<std::uint16_t>(65535), 65535},
        {"uint32_t max", Hash<std::uint32_t>(UINT32_MAX), 4294967295u},
        {"uint64_t max", Hash<std::uint64_t>(UINT64_MAX), sizeMax},
        {"char 'A'", Hash<char>('A'), 65},
        {"signed char -1", Hash<signed char>(-1), sizeMax},
        {"unsigned char 200", Hash<unsigned char>(200), 200},
        {"short -3", Hash<short>(-3), sizeMax - 2},
        {"unsigned short 40000", Hash<unsigned short>(40000), 40000},
        {"long -4", Hash<long>(-4), sizeMax - 3},
        {"unsigned long 7", Hash<unsigned long>(7), 7},
        {"long long -5", Hash<long long>(-5), sizeMax - 4},
        {"long long 2^40", Hash<long long>(1LL << 40), size_t{1} << 40},
        {"unsigned long long max", Hash<unsigned long long>(ULLONG_MAX), sizeMax},
        {"char16_t 0xffff", Hash<char16_t>(0xffff), 0xffff},
        {"char32_t 0x10ffff", Hash<char32_t>(0x10ffff), 0x10ffff},
        {"bool false", Hash<bool>(false), 0},
        {"bool true", Hash<bool>(true), 1},
    };
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run lists each type
    // that hashes wrongly; the label is what tells them apart.
    for (const Case &c : cases) {
        EXPECT_EQ(c.hash, c.expected) << c.type;
    }
    EXPECT_TRUE(DefaultEqualityComparer<std::int8_t>::Equals(-1, -1));
    EXPECT_FALSE(DefaultEqualityComparer<std::uint64_t>::Equals(1, 2));
    EXPECT_TRUE(DefaultEqualityComparer<bool>::Equals(true, true));
}

// The three enums differ in underlying type: one left to the compiler, one signed and 8 bits wide,
// one unsigned whose value needs the full 64 bits.
enum Unscoped { unscopedZero, unscopedSeven = 7, unscopedBig = 100000 };
enum class ScopedSmall : std::int8_t { negative = -2, positive = 5 };
enum class ScopedWide : std::uint64_t { top = UINT64_MAX };

TEST(KeyTypesDefaultComparer, EnumsHashToTheirValue) {
    EXPECT_EQ(Hash(unscopedZero), 0u);
    EXPECT_EQ(Hash(unscopedSeven), 7u);
    EXPECT_EQ(Hash(unscopedBig), 100000u);
    EXPECT_EQ(Hash(ScopedSmall::negative), sizeMax - 1) << "a signed underlying type sign-extends";
    EXPECT_EQ(Hash(ScopedSmall::positive), 5u);
    EXPECT_EQ(Hash(ScopedWide::top), sizeMax);
    EXPECT_TRUE(
        DefaultEqualityComparer<ScopedSmall>::Equals(ScopedSmall::negative, ScopedSmall::negative));
    EXPECT_FALSE(
        DefaultEqualityComparer<ScopedSmall>::Equals(ScopedSmall::negative, ScopedSmall::positive));

    // Beyond the hash itself, the keys have to land in the bucket that hash selects, so the chains
    // are inspected directly after both lookups.
    Dictionary<ScopedSmall, int> d;
    d.Add(ScopedSmall::negative, 1);
    d.Add(ScopedSmall::positive, 2);
    EXPECT_EQ(d.GetValue(ScopedSmall::negative), 1);
    EXPECT_EQ(d.GetValue(ScopedSmall::positive), 2);
    using Inspector = DictionaryInspector<Dictionary<ScopedSmall, int>>;
    // Both bucket numbers assume a capacity of 31 after two insertions; another starting capacity
    // would move the keys. The hash 5 goes to bucket 5.
    EXPECT_EQ(Inspector::ChainKeys(d, 5), std::vector<ScopedSmall>{ScopedSmall::positive});
    // The hash of -2 is 2^64 - 2. As 2^5 is 1 modulo 31, 2^64 is 16, so the key sits in bucket 14.
    EXPECT_EQ(Inspector::ChainKeys(d, (sizeMax - 1) % 31),
              std::vector<ScopedSmall>{ScopedSmall::negative});
}

TEST(KeyTypesDefaultComparer, PointersHashByAddressNotByWhatTheyPointTo) {
    int numbers[2] = {4, 4};
    EXPECT_EQ(Hash(&numbers[0]), reinterpret_cast<std::uintptr_t>(&numbers[0]));
    // Both elements hold 4, so a hash that read through the pointer would make these equal.
    EXPECT_NE(Hash(&numbers[0]), Hash(&numbers[1]));
    EXPECT_EQ(Hash(static_cast<int *>(nullptr)), 0u);

    // Two C strings with equal text are two keys.
    const char first[] = "text";
    // Two arrays, not two pointers to literals: a compiler may store equal literals once, which
    // would make both pointers the same key.
    const char second[] = "text";
    const char *a = first;
    const char *b = second;
    EXPECT_FALSE(DefaultEqualityComparer<const char *>::Equals(a, b));
    Dictionary<const char *, int> d;
    d.Add(a, 1);
    EXPECT_TRUE(d.TryAdd(b, 2));
    EXPECT_EQ(d.GetCount(), 2u);
    // The second insertion must not have touched the first entry, although the text is the same.
    EXPECT_EQ(d.GetValue(a), 1);
}

TEST(KeyTypesDefaultComparer, StringsUseStdHash) {
    const std::string hello = "hello";
    // Assembled in two steps, so the equality and hash checks compare two separate string objects
    // by their characters.
    std::string built = "hel";
    built += "lo";
    EXPECT_EQ(Hash<std::string>(hello), std::hash<std::string>{}(hello));
    EXPECT_EQ(Hash<std::string>(hello), Hash<std::string>(built));
    EXPECT_TRUE(DefaultEqualityComparer<std::string>::Equals(hello, built));

    std::unordered_set<size_t> hashes;
    // Chosen to expose a hash that stops at a zero byte or ignores the length: the first three
    // texts differ only in how many zero bytes they hold, and the two long ones only by one
    // character.
    std::vector<std::string> texts = {
        "",   std::string(1, '\0'),  std::string(2, '\0'), "a", "b", "ab",
        "ba", std::string(100, 'x'), std::string(101, 'x')};
    for (int i = 0; i < 1000; ++i) {
        texts.push_back("key" + std::to_string(i));
    }
    for (const std::string &text : texts) {
        hashes.insert(Hash<std::string>(text));
    }
    // The set drops repeated hashes, so equal sizes mean that none of the 1009 distinct texts
    // collided.
    EXPECT_EQ(hashes.size(), texts.size()) << "different strings, different hashes (in practice)";
}

TEST(KeyTypesDefaultComparer, FloatingPointKeysUseStdHashAndEqualKeysShareABucket) {
    EXPECT_EQ(Hash(2.5), std::hash<double>{}(2.5));
    // 0.0 == -0.0, so they must hash alike: the dictionary finds one under the other.
    EXPECT_EQ(Hash(0.0), Hash(-0.0));
    Dictionary<double, int> d;
    d.Add(0.0, 1);
    EXPECT_TRUE(d.ContainsKey(-0.0));
    EXPECT_FALSE(d.TryAdd(-0.0, 2));
    // Neither value survives a conversion to an integer: 1e300 is far outside the range of size_t
    // and -1.5 has a fraction, so both rely on a real floating-point hash.
    d.Add(1e300, 3);
    d.Add(-1.5, 4);
    EXPECT_EQ(d.GetValue(1e300), 3);
    EXPECT_EQ(d.GetValue(-1.5), 4);
}

// ---------------------------------------------------------------------------------------------
// Random operation sequences against std::unordered_map
// ---------------------------------------------------------------------------------------------

template <typename TKey, typename TValue>
struct CreatorContext {
    // Grows by one per creator call; the test compares it before and after an operation to see
    // whether the creator ran.
    size_t calls = 0;
    // Address of the key object the creator was handed, kept for an identity check: an equal copy
    // of the key would have another address.
    const TKey *lastKey = nullptr;
    // The caller sets this before the operation, so the creator returns a value the test already
    // knows.
    TValue nextValue{};
};

// The creator handed to GetOrCreateValue as a function pointer. It has no state of its own and
// reports everything through the context. The key comes by reference because its address is what
// gets recorded.
template <typename TKey, typename TValue>
TValue CreateValue(const TKey &key, CreatorContext<TKey, TValue> *context) {
    ++context->calls;
    context->lastKey = &key;
    return context->nextValue;
}

/// Compares a dictionary with its reference: the same count, every pair of one in the other with
/// the same value, and the table's invariants.
template <typename TDict, typename TReference>
void ExpectSameContents(const TDict &d, const TReference &reference, const std::string &where) {
    // The assertions return from this function only, not from its caller, so a caller that wants
    // to stop has to ask for HasFatalFailure itself.
    ASSERT_EQ(d.GetCount(), reference.size()) << where;
    // Counts what iteration really yields. GetCount could be right while the iterator skips or
    // repeats pairs, and the lookups in the loop would not notice a skipped one.
    size_t visited = 0;
    for (const auto &pair : d) {
        const auto found = reference.find(pair.GetKey());
        ASSERT_TRUE(found != reference.end()) << where << ": a key the reference does not have";
        ASSERT_EQ(pair.GetValue(), found->second) << where;
        ++visited;
    }
    ASSERT_EQ(visited, reference.size()) << where;
    ASSERT_EQ(DictionaryInspector<TDict>::CheckInvariants(d), "") << where;
}

/// Runs `operations` random operations, drawn from `keys` and `makeValue`, on a dictionary and on
/// std::unordered_map side by side; checks every result, the contents every `checkEvery`
/// operations, and the contents at the end.
template <typename TKey, typename TValue, typename TMakeValue>
void RunAgainstUnorderedMap(std::uint64_t seed, const std::vector<TKey> &keys, TMakeValue makeValue,
                            size_t operations, size_t checkEvery) {
    using Dict = Dictionary<TKey, TValue>; // the default comparer argument
    // One generator drives keys, values and operations, so a seed replays the same run. The
    // standard leaves the distributions' algorithms open, so another standard library may turn the
    // same seed into another sequence.
    std::mt19937_64 random(seed);
    Dict d;
    std::unordered_map<TKey, TValue> reference;
    CreatorContext<TKey, TValue> context;
    // `keys` must not be empty: size() - 1 would wrap to the largest size_t and the index would
    // run past the vector. A duplicate in `keys` is harmless; it is just picked more often.
    std::uniform_int_distribution<size_t> pickKey(0, keys.size() - 1);
    std::uniform_int_distribution<int> pickOperation(0, 99);
    // Declared outside the loop because `where` captures it by reference and is called again after
    // the loop, for the final comparison.
    size_t step = 0;
    auto where = [&]() {
        return "seed " + std::to_string(seed) + ", operation " + std::to_string(step);
    };

    for (step = 0; step < operations; ++step) {
        // A reference into `keys`, not a copy: the GetOrCreateValue branch checks that the creator
        // receives this very object.
        const TKey &key = keys[pickKey(random)];
        const TValue value = makeValue(random);
        // Looked up before either container changes. The iterator is valid only until the
        // reference erases or clears, so the branches that compare with it do so without such a
        // change first; `isPresent` stays usable throughout.
        const auto present = reference.find(key);
        const bool isPresent = present != reference.end();
        // The thresholds are cumulative percentages. Operations that can insert add up to 15 + 12
        // + 15 + 14 = 56 against 23 for Remove, so between clears the table drifts towards 56 /
        // 79, about 71%, of the keys being present. That keeps both the present and the absent
        // case of each operation frequent.
        const int operation = pickOperation(random);
        if (operation < 15) { // Add
            if (isPresent) {
                // The reference is left alone here, so an Add that throws but still changes the
                // dictionary shows up in a later comparison.
                ASSERT_THROW(d.Add(key, value), std::invalid_argument) << where();
            } else {
                d.Add(key, value);
                reference.emplace(key, value);
            }
        } else if (operation < 27) { // TryAdd
            ASSERT_EQ(d.TryAdd(key, value), !isPresent) << where();
            // No branch is needed: emplace on std::unordered_map leaves an existing entry as it
            // is, which is the behaviour expected of TryAdd.
            reference.emplace(key, value);
        } else if (operation < 42) { // Set
            d.Set(key, value);
            reference[key] = value;
        } else if (operation < 65) { // Remove
            ASSERT_EQ(d.Remove(key), isPresent) << where();
            reference.erase(key);
        } else if (operation < 75) { // GetValueOrDefault, both forms
            ASSERT_EQ(d.GetValueOrDefault(key), isPresent ? present->second : TValue()) << where();
            // The fallback is the freshly drawn value, so an absent key must return the argument
            // and not a default-constructed TValue.
            ASSERT_EQ(d.GetValueOrDefault(key, value), isPresent ? present->second : value)
                << where();
        } else if (operation < 85) { // ContainsKey, TryGetValue, GetValue
            ASSERT_EQ(d.ContainsKey(key), isPresent) << where();
            const TValue *found = d.TryGetValue(key);
            ASSERT_EQ(found != nullptr, isPresent) << where();
            if (isPresent) {
                ASSERT_EQ(*found, present->second) << where();
                ASSERT_EQ(d.GetValue(key), present->second) << where();
            } else {
                ASSERT_THROW(d.GetValue(key), std::invalid_argument) << where();
            }
        } else if (operation < 99) { // GetOrCreateValue
            // For a present key the creator must not run and the stored value must come back,
            // although nextValue is different as a rule. For an absent key it must run exactly
            // once.
            const size_t callsBefore = context.calls;
            context.nextValue = value;
            TValue &stored = d.GetOrCreateValue(key, &CreateValue<TKey, TValue>, &context);
            if (isPresent) {
                ASSERT_EQ(context.calls, callsBefore)
                    << where() << ": creator ran for a present key";
                ASSERT_EQ(stored, present->second) << where();
            } else {
                ASSERT_EQ(context.calls, callsBefore + 1) << where();
                ASSERT_EQ(context.lastKey, &key)
                    << where() << ": the creator got another key object";
                ASSERT_EQ(stored, value) << where();
                reference.emplace(key, value);
            }
        } else { // now and then: capacity control and Clear
            switch (random() % 4) {
            case 0:
                d.TrimExcess();
                break;
            case 1:
                // The request can lie below the current count and its result is not checked;
                // whatever the dictionary does with it, the contents have to stay the same, as the
                // reference is not changed.
                d.SetCapacity(static_cast<size_t>(random() % 4000));
                break;
            case 2:
                // Room for three times the current entries, or a request for zero when the
                // reference is empty.
                d.SetCapacity(reference.size() * 3);
                break;
            default:
                // This branch is reached in about 1 of 400 operations, so Clear runs in about 1 of
                // 25600: some 16 times in 400000 operations. More clears would keep the table
                // small.
                if (random() % 64 == 0) { // a few times a run
                    d.Clear();
                    reference.clear();
                }
                break;
            }
        }
        // A full comparison walks the whole table, so it is spaced out: 400000 operations with a
        // step of 25000 give 16 of them, besides the one at the end.
        if ((step + 1) % checkEvery == 0) {
            ExpectSameContents(d, reference, where());
            // A failed ASSERT inside ExpectSameContents ends just that call; without this check
            // the loop would run on with containers that already differ.
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
        }
    }
    ExpectSameContents(d, reference, where() + " (the end)");
}

TEST(KeyTypesRandomised, LongLongToDoubleAgainstUnorderedMap) {
    const std::uint64_t seed = 20240611;
    // The XOR gives a seed different from the one passed on below, so the random keys do not
    // repeat the stream that drives the operations.
    std::mt19937_64 random(seed ^ 0x5eed);
    std::vector<long long> keys;
    for (long long i = 0; i < 3000; ++i) {
        keys.push_back(i);             // sequential
        keys.push_back(-i - 1);        // negative: sign-extended hashes
        // 67 * 137 is 9179, so these keys leave remainder 0 for a capacity of 67 as well as 137.
        // The product stays below 28 million, far from overflow.
        keys.push_back(i * 67 * 137);  // multiples of capacities: chains
        keys.push_back(LLONG_MAX - i); // the ends of the range
        keys.push_back(LLONG_MIN + i);
        keys.push_back(static_cast<long long>(random()));
    }
    // Eighths are exact in binary, so the values, from 0 to 124999.875, can be compared with ==
    // without rounding trouble.
    auto makeValue = [](std::mt19937_64 &r) { return static_cast<double>(r() % 1000000) / 8.0; };
    RunAgainstUnorderedMap<long long, double>(seed, keys, makeValue, 400000, 25000);
}

TEST(KeyTypesRandomised, StringToIntAgainstUnorderedMap) {
    const std::uint64_t seed = 77001;
    // The explicit length keeps the zero byte inside the string; built from the literal alone it
    // would end at "a", which is a separate key in this list.
    std::vector<std::string> keys = {"", std::string(1, '\0'), std::string("a\0b", 3), "a"};
    for (int i = 0; i < 6000; ++i) {
        keys.push_back("k" + std::to_string(i));
        keys.push_back("a longer key that does not fit the small buffer, number " +
                       std::to_string(i));
    }
    // Values run from -1000000 to 1000000.
    auto makeValue = [](std::mt19937_64 &r) { return static_cast<int>(r() % 2000001) - 1000000; };
    RunAgainstUnorderedMap<std::string, int>(seed, keys, makeValue, 300000, 25000);
}

// ---------------------------------------------------------------------------------------------
// The keyed comparer for keys from an untrusted source
// ---------------------------------------------------------------------------------------------

TEST(KeyTypesKeyedComparer, SipHashMatchesTheReferenceVectors) {
    // The reference key 00 01 .. 0f and messages 00 01 .. (n - 1).
    const SipHashKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
    // The longest message used is 15 bytes, 00 to 0e.
    unsigned char message[16];
    for (int i = 0; i < 16; ++i) {
        message[i] = static_cast<unsigned char>(i);
    }
    // SipHash reads 8-byte words and then a tail, and the lengths cover the edges: 0 has neither,
    // 1 has only a tail, 8 is one full word with no tail, and 15 is a word plus the longest tail,
    // 7 bytes.
    EXPECT_EQ(SipHash24(key, message, 0), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(SipHash24(key, message, 1), 0x74f839c593dc67fdULL);
    EXPECT_EQ(SipHash24(key, message, 8), 0x93f5f5799a932462ULL);
    EXPECT_EQ(SipHash24(key, message, 15), 0xa129ca6149be45e5ULL);
}

TEST(KeyTypesKeyedComparer, TheSecretIsDrawnOnceAndEqualKeysHashAlike) {
    const SipHashKey &secret = KeyedComparerSecret();
    // Compares addresses, not contents: a second draw stored elsewhere would fail even if its
    // value were the same.
    EXPECT_EQ(&secret, &KeyedComparerSecret()) << "one secret for the whole process";
    EXPECT_FALSE(secret.k0 == 0 && secret.k1 == 0);

    EXPECT_EQ(KeyedComparer<int>::GetHashCode(-7), KeyedComparer<int>::GetHashCode(-7));
    // The width of the key type must not matter: -7 as an int has to be widened with its sign to
    // the same 8 bytes as -7 as a long long.
    EXPECT_EQ(KeyedComparer<int>::GetHashCode(-7), KeyedComparer<long long>::GetHashCode(-7));
    EXPECT_NE(KeyedComparer<std::uint64_t>::GetHashCode(1), 1u);
    EXPECT_NE(KeyedComparer<std::uint64_t>::GetHashCode(1),
              KeyedComparer<std::uint64_t>::GetHashCode(2));
    // 42 is 0x2a, stored lowest byte first. The length is passed explicitly because the remaining
    // seven bytes are zero and would end a C string.
    const std::uint64_t expected = SipHash24(secret, "\x2a\0\0\0\0\0\0\0", 8);
    EXPECT_EQ(KeyedComparer<std::uint64_t>::GetHashCode(42), expected)
        << "the key's little-endian bytes";
    std::string text = "user input";
    EXPECT_EQ(KeyedComparer<std::string>::GetHashCode(text),
              SipHash24(secret, text.data(), text.size()));
    // The strings differ only after a zero byte, so a hash that stopped there would see "a" twice.
    EXPECT_NE(KeyedComparer<std::string>::GetHashCode(std::string("a\0b", 3)),
              KeyedComparer<std::string>::GetHashCode(std::string("a\0c", 3)));
}

// Walks the buckets and returns the number of keys in the fullest one, or 0 for an empty table. It
// measures how well a comparer spreads its keys, since a lookup may have to walk a whole chain.
template <typename TDict>
size_t LongestChain(const TDict &d) {
    size_t longest = 0;
    for (size_t b = 0; b < d.GetCapacity(); ++b) {
        const size_t length = DictionaryInspector<TDict>::ChainKeys(d, b).size();
        longest = length > longest ? length : longest;
    }
    return longest;
}

TEST(KeyTypesKeyedComparer, SpreadsKeysThatAllCollideUnderTheIdentityHash) {
    // An adversary who knows the capacity sends its multiples: one chain under identity hashing.
    constexpr size_t capacity = 4481;
    constexpr size_t keyCount = 2000; // below the capacity: the table never grows
    Dictionary<std::uint64_t, int> identity(capacity);
    Dictionary<std::uint64_t, int, KeyedComparer<std::uint64_t>> keyed(capacity);
    // Fatal on purpose: the keys are multiples of 4481, so they share a bucket only if the table
    // takes exactly that capacity and does not round it.
    ASSERT_EQ(identity.GetCapacity(), capacity);
    ASSERT_EQ(keyed.GetCapacity(), capacity);
    for (size_t i = 1; i <= keyCount; ++i) {
        // i * 4481 leaves remainder 0 modulo 4481, so with the identity hash each key joins bucket
        // 0. The keyed table gets the same keys and values, leaving the comparer as the only
        // difference.
        identity.Add(i * capacity, static_cast<int>(i));
        keyed.Add(i * capacity, static_cast<int>(i));
    }
    // Checked again after filling, because a growth on the way would have redistributed the
    // colliding keys and made the chain lengths below meaningless.
    EXPECT_EQ(identity.GetCapacity(), capacity);
    EXPECT_EQ(keyed.GetCapacity(), capacity);
    EXPECT_EQ(LongestChain(identity), keyCount);
    // 2000 keys in 4481 buckets at random: chains of 4 or 5 at most; 12 is astronomically unlikely.
    EXPECT_LE(LongestChain(keyed), 12u);
    for (size_t i = 1; i <= keyCount; ++i) {
        ASSERT_EQ(keyed.GetValue(i * capacity), static_cast<int>(i));
    }
    EXPECT_EQ(DictionaryInspector<decltype(keyed)>::CheckInvariants(keyed), "");
}

TEST(KeyTypesKeyedComparer, StringDictionaryWithTheKeyedComparerWorksThroughGrowthAndRemoval) {
    Dictionary<std::string, int, KeyedComparer<std::string>> d;
    for (int i = 0; i < 20000; ++i) {
        d.Add("request " + std::to_string(i), i);
    }
    // Removes 0, 3, 6 up to 19998, which is 6667 keys, and leaves 13333 behind.
    for (int i = 0; i < 20000; i += 3) {
        ASSERT_TRUE(d.Remove("request " + std::to_string(i)));
    }
    // Looks up removed and kept keys alike: 3 has to be gone and 4 has to hold 4, so a removal
    // that cut a neighbour off its chain would be noticed.
    for (int i = 0; i < 20000; ++i) {
        const int *value = d.TryGetValue("request " + std::to_string(i));
        ASSERT_EQ(value != nullptr, i % 3 != 0) << i;
        if (value != nullptr) {
            ASSERT_EQ(*value, i);
        }
    }
    EXPECT_EQ(DictionaryInspector<decltype(d)>::CheckInvariants(d), "");
}

// ---------------------------------------------------------------------------------------------
// Value and key types with unusual members
// ---------------------------------------------------------------------------------------------

/// A handle without a destructor that can only be moved: its move is trivial (it copies the bytes),
/// which makes it trivially copyable although its copy constructor is deleted.
struct Handle {
    int fd;
    // With this the only ordinary constructor, Handle has no default value, so dictionary
    // operations that need TValue() cannot be used with it.
    explicit Handle(int f) noexcept : fd(f) {}
    // The defaulted move copies the integer and does not reset the source, so a moved-from Handle
    // still holds its fd.
    Handle(Handle &&) = default;
    Handle &operator=(Handle &&) = default;
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    bool operator==(const Handle &other) const { return fd == other.fd; }
};
// Guards the premise of the tests below: a type that passes a check for byte-wise copying and yet
// fails to compile wherever a copy constructor is called.
static_assert(std::is_trivially_copyable_v<Handle> && !std::is_copy_constructible_v<Handle>);
// Moving a pair copies its key; for trivially copyable types that is all a move does, so such a
// pair stays trivially copyable (memcpy-able, as it was before pairs moved that way).
static_assert(std::is_trivially_copyable_v<Pair<int, int>> &&
              std::is_trivially_move_constructible_v<Pair<int, int>>);

// Takes the keys by reference, as passing a Handle by value would need the deleted copy
// constructor for an lvalue.
struct HandleComparer {
    static size_t GetHashCode(const Handle &h) { return static_cast<size_t>(h.fd); }
    static bool Equals(const Handle &a, const Handle &b) { return a == b; }
};

// Much of this test happens at compile time: an operation used here that copied a Handle would not
// build. The rest checks that the pairs survive being relocated.
TEST(TrivialMoveOnlyTypes, WorkInEveryOperationThatDoesNotCopy) {
    Dictionary<int, Handle> values;
    Dictionary<Handle, int, HandleComparer> keys;
    for (int i = 0; i < 2000; ++i) { // many growths; every chain shape
        values.Add(i * 31, Handle(i));
        keys.Add(Handle(i * 31), i);
    }
    for (int i = 0; i < 2000; i += 3) { // inline pairs with successors among them
        EXPECT_TRUE(values.Remove(i * 31));
        EXPECT_TRUE(keys.Remove(Handle(i * 31)));
    }
    // Removes whichever pair iteration meets first. The lookup of key 31 further down counts on
    // that being another pair.
    values.Erase(values.begin());
    // Builds the Handle in the dictionary from the int 5. The key -1 is new, since the loop added
    // only multiples of 31 from 0 upwards.
    values.TryEmplace(-1, 5);
    // Replaces the stored Handle by move, so the final lookup expects 6, not 5.
    values.Set(-1, Handle(6));
    EXPECT_TRUE(values.SetCapacity(20000));
    EXPECT_TRUE(values.TrimExcess());
    // The contents go to `moved`, back to `values`, and with Swap to `moved` again, which is why
    // the checks below read `moved`. On the way both dictionaries are used after being moved from,
    // so that state has to accept assignment and Swap.
    Dictionary<int, Handle> moved(std::move(values));
    values = std::move(moved);
    values.Swap(moved);
    EXPECT_EQ(moved.GetValue(-1).fd, 6);
    EXPECT_EQ(moved.GetValue(31).fd, 1);
    EXPECT_EQ(keys.GetValue(Handle(31)), 1);
    EXPECT_EQ(DictionaryInspector<decltype(moved)>::CheckInvariants(moved), "");
    EXPECT_EQ(DictionaryInspector<decltype(keys)>::CheckInvariants(keys), "");
    moved.Clear();
    keys.Clear();
    EXPECT_EQ(moved.GetCount() + keys.GetCount(), 0u);
}

#if defined(__SIZEOF_INT128__)
// An enum on a 128-bit integer, under the strict dialect the project builds with (where the standard
// traits do not know __int128): it hashes as the identity hash of integers does, and keys that
// differ only above bit 63 still spread.
__extension__ typedef __int128 WideSigned;
enum class WideEnum : WideSigned { minusOne = -1, five = 5 };

TEST(WideEnumKeys, HashLikeIntegersAndSpreadAboveBit63) {
    EXPECT_EQ(Hash(WideEnum::minusOne), sizeMax);
    EXPECT_EQ(Hash(WideEnum::five), size_t{5});
    std::set<size_t> hashes;
    Dictionary<WideEnum, int> d;
    for (int i = 1; i <= 1000; ++i) {
        // Each key is i * 2^64, so its low 64 bits are zero and a hash that merely truncated would
        // return the same number for all 1000. The inner cast makes the multiplication 128 bits
        // wide.
        const auto key = static_cast<WideEnum>(static_cast<WideSigned>(i) * (WideSigned{1} << 64));
        hashes.insert(Hash(key));
        d.Add(key, i);
    }
    EXPECT_EQ(hashes.size(), 1000u);
    EXPECT_EQ(d.GetValue(static_cast<WideEnum>(WideSigned{7} * (WideSigned{1} << 64))), 7);
    EXPECT_EQ(DictionaryInspector<decltype(d)>::CheckInvariants(d), "");
}
#endif

/// A value whose unary operator& does not give its address, as COM-style smart pointers do.
struct AddressHidingValue {
    int payload = 0;
    AddressHidingValue() = default;
    explicit AddressHidingValue(int p) : payload(p) {}
    // Code that takes `&value` gets null here and would report a present key as missing;
    // std::addressof bypasses the overload. Both overloads return null, so const and non-const
    // paths are covered.
    const AddressHidingValue *operator&() const { return nullptr; }
    AddressHidingValue *operator&() { return nullptr; }
    bool operator==(const AddressHidingValue &other) const { return payload == other.payload; }
};

struct AddressHidingComparer {
    static size_t GetHashCode(const AddressHidingValue &v) { return static_cast<size_t>(v.payload); }
    static bool Equals(const AddressHidingValue &a, const AddressHidingValue &b) { return a == b; }
};

TEST(AddressHidingTypes, EveryLookupFindsAPresentKey) {
    Dictionary<int, AddressHidingValue> d;
    // Stored payloads start at 1000, so they cannot be mistaken for the payload 0 of a
    // default-constructed value.
    for (int i = 0; i < 100; ++i) {
        d.Add(i, AddressHidingValue(i + 1000));
    }
    // A const view of the same dictionary, which selects the const overload of at().
    const auto &constant = d;
    for (int i : {0, 31, 62, 99}) { // inline and pooled nodes
        SCOPED_TRACE(i);
        EXPECT_TRUE(d.ContainsKey(i));
        // Fatal, because the next line dereferences the result.
        ASSERT_NE(d.TryGetValue(i), nullptr);
        EXPECT_EQ(d.TryGetValue(i)->payload, i + 1000);
        EXPECT_EQ(d.GetValue(i).payload, i + 1000);
        EXPECT_EQ(d.at(i).payload, i + 1000);
        EXPECT_EQ(constant.at(i).payload, i + 1000);
        EXPECT_EQ(d.GetValueOrDefault(i).payload, i + 1000);
        EXPECT_EQ(d.find(i)->GetValue().payload, i + 1000);
        EXPECT_TRUE(d.contains(i));
        EXPECT_EQ(d.count(i), 1u);
    }
    EXPECT_EQ(d.GetValueOrDefault(-1).payload, 0);
    // The same property on the key side: here it is the key whose address is hidden, in insertion,
    // lookup and iteration.
    Dictionary<AddressHidingValue, int, AddressHidingComparer> byKey;
    byKey.Add(AddressHidingValue(4), 4);
    EXPECT_TRUE(byKey.ContainsKey(AddressHidingValue(4)));
    EXPECT_EQ(byKey.begin()->GetKey().payload, 4);
    EXPECT_TRUE(d == d);
}

} // namespace
