// A user's program: the installed (or embedded) headers, a few operations, exit status 0 only when
// every result is right. The headers are reached both as <Dictionary.h> and as
// <Dictionary/Dictionary.h>; the two spellings must be one inclusion.
#include <Dictionary.h>
#include <Dictionary/Dictionary.h>
#include <Dictionary/KeyedComparer.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// Raised by Check and read at the end of main, so a failed check is reported without stopping the
// ones after it.
int failures = 0;

void Check(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "consumer check failed: %s\n", what);
        ++failures;
    }
}

// Serves as the factory for GetOrCreateValue below: it takes the absent key, then the extra
// argument given at the call, so -1 and "created " give "created -1".
std::string Describe(const int &key, const char *prefix) {
    return prefix + std::to_string(key);
}

} // namespace

int main() {
    Dictionary<int, std::string> d;
    Check(d.GetCapacity() == 31, "a new dictionary has 31 buckets");
    for (int key = 0; key < 1000; ++key) {
        // Every key is a multiple of 31, so in the initial 31 buckets they all chain in bucket 0.
        // Key 961 (31 * 31) then collides while the table holds 31 pairs, which makes it grow.
        d.Add(key * 31, "value " + std::to_string(key)); // chains, growth
    }
    Check(d.GetCount() == 1000, "count after 1000 additions");
    Check(d.GetValue(31 * 500) == "value 500", "GetValue");
    Check(d.TryGetValue(7) == nullptr, "TryGetValue of an absent key");
    Check(!d.TryAdd(0, "again"), "TryAdd of a present key");
    d.Set(0, "zero");
    Check(d.GetValueOrDefault(0) == "zero", "Set replaced the value");
    Check(d.GetValueOrDefault(-5, "none") == "none", "GetValueOrDefault of an absent key");
    Check(d.Remove(31), "Remove of a present key");
    Check(!d.ContainsKey(31), "the removed key is gone");
    const std::string &created = d.GetOrCreateValue(-1, &Describe, "created ");
    Check(created == "created -1", "GetOrCreateValue of an absent key");

    size_t visited = 0;
    for (const auto &pair : d) {
        // A pair counts only if looking up its key gives the same value, so one mismatch leaves
        // the total short. The expected total is 1000 again: key 31 went and key -1 came.
        visited += d.GetValue(pair.GetKey()) == pair.GetValue() ? 1 : 0;
    }
    Check(visited == d.GetCount(), "range-for visits every pair");

    // The enumerator comes back as a raw pointer that the caller owns. It starts before the first
    // key, so each successful MoveNext stands for one key.
    std::unique_ptr<Dictionary<int, std::string>::KeysEnumerator> keys(d.CreateKeysEnumerator());
    size_t enumerated = 0;
    while (keys->MoveNext()) {
        ++enumerated;
    }
    Check(enumerated == d.GetCount(), "the keys enumerator visits every key");

    bool threw = false;
    try {
        d.Add(0, "duplicate");
    } catch (const std::invalid_argument &error) {
        threw = std::string(error.what()) == "There's already a value for the given key.";
    }
    Check(threw, "Add of a present key throws");

    d.Clear();
    // The operands run left to right, so the capacity is read only after TrimExcess has shrunk the
    // emptied table.
    Check(d.GetCount() == 0 && d.TrimExcess() && d.GetCapacity() == 31, "Clear and TrimExcess");

    // Keys from outside: the keyed comparer spreads multiples of the capacity that would all share
    // one chain under the default identity hash.
    Dictionary<std::uint64_t, int, KeyedComparer<std::uint64_t>> sessions(4481);
    for (std::uint64_t i = 1; i <= 2000; ++i) {
        sessions.Add(i * 4481, static_cast<int>(i));
    }
    // Key 4481 * 1000 was added when i was 1000, hence the value.
    Check(sessions.GetCount() == 2000 && sessions.GetValue(4481 * 1000) == 1000,
          "a keyed dictionary of integers");
    Dictionary<std::string, int, KeyedComparer<std::string>> counts;
    counts.Add("alpha", 1);
    counts.Set("beta", 2);
    Check(counts.GetValue("alpha") == 1 && !counts.ContainsKey("gamma"),
          "a keyed dictionary of strings");
    Check(KeyedComparer<std::string>::GetHashCode(std::string("beta")) ==
              KeyedComparer<std::string>::GetHashCode("beta"),
          "equal text hashes alike as std::string and as a C string");

    if (failures == 0) {
        std::printf("consumer: all checks passed\n");
    }
    // The count is reduced to 0 or 1 because a raw count of 256 would reach a POSIX shell as 0.
    return failures == 0 ? 0 : 1;
}
