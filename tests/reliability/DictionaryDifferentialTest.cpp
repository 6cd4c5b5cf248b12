// DictionaryDifferentialTest.cpp - long random sequences of every operation, run on a Dictionary
// and on std::unordered_map side by side, over key mixes that stress chaining, growth and hashing.
//
// Each run is fixed by its seed; a failure names the seed and the step (SCOPED_TRACE). After every
// step the touched key is compared with the model, and the capacity with the one the growth rule
// predicts; every `fullCheckPeriod` steps the whole contents, the iteration order and the
// structural invariants are checked as well. Insert-heavy and remove-heavy phases alternate, so
// tables grow, drain and fill again, and the pool's free list gets reused.
//
// DICTIONARY_DIFFERENTIAL_SCALE (a positive integer, default 1) multiplies the number of steps of
// every run, for longer soaks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Dictionary.h"
#include "Inspector.h"
#include "InstrumentedTest.h"
#include "ModelValues.h"
#include "TestSupport.h"

namespace {

constexpr size_t fullCheckPeriod = 64;
constexpr size_t orderCheckPeriod = 1024;
constexpr size_t phaseLength = 1500;
constexpr size_t recentKeysLimit = 4096;

size_t Scale() {
    const char *text = std::getenv("DICTIONARY_DIFFERENTIAL_SCALE");
    if (text == nullptr) {
        return 1;
    }
    const long scale = std::strtol(text, nullptr, 10);
    return scale > 0 ? static_cast<size_t>(scale) : 1;
}

/// Total operations over all runs of this executable, for the closing line.
size_t totalOperations = 0;

class Random {
public:
    explicit Random(uint64_t seed) : _engine(seed) {}
    uint64_t Next() { return _engine(); }
    /// A number in [0, n).
    size_t Below(size_t n) { return static_cast<size_t>(_engine() % n); }
    /// A number in [low, high].
    int64_t Between(int64_t low, int64_t high) {
        return low + static_cast<int64_t>(_engine() % static_cast<uint64_t>(high - low + 1));
    }
    bool Chance(size_t perThousand) { return Below(1000) < perThousand; }

private:
    std::mt19937_64 _engine;
};

// ---------------------------------------------------------------------------------------------
// Key mixes
// ---------------------------------------------------------------------------------------------

enum class KeyMix {
    SmallRange,      // [-40, 160): long chains in the first tables, several growth steps
    Negative,        // mostly [-3000, 0), sometimes the far end: sign-extended hashes
    GrowthMultiples, // m x c for the capacities c = 31, 67, 137, ...: whole chains in bucket 0
    FullRange,       // any int, and the extremes
    Wide,            // 64-bit keys: full range, high bits over small residues, extremes
};

const char *Name(KeyMix mix) {
    switch (mix) {
    case KeyMix::SmallRange:
        return "SmallRange";
    case KeyMix::Negative:
        return "Negative";
    case KeyMix::GrowthMultiples:
        return "GrowthMultiples";
    case KeyMix::FullRange:
        return "FullRange";
    case KeyMix::Wide:
        return "Wide";
    }
    return "?";
}

constexpr int64_t growthCapacities[] = {31, 67, 137, 277, 557, 1117, 2237, 4481};

int64_t DrawKey(KeyMix mix, Random &random) {
    switch (mix) {
    case KeyMix::SmallRange:
        return random.Between(-40, 159);
    case KeyMix::Negative:
        if (random.Chance(20)) {
            const int64_t ends[] = {std::numeric_limits<int>::min(),
                                    std::numeric_limits<int>::min() + 1, -1, -31, -67};
            return ends[random.Below(5)];
        }
        return random.Chance(900) ? random.Between(-3000, -1)
                                  : random.Between(std::numeric_limits<int>::min(), -1);
    case KeyMix::GrowthMultiples:
        return growthCapacities[random.Below(8)] * random.Between(-40, 40);
    case KeyMix::FullRange:
        if (random.Chance(10)) {
            const int64_t ends[] = {std::numeric_limits<int>::min(),
                                    std::numeric_limits<int>::max(), 0, -1};
            return ends[random.Below(4)];
        }
        return random.Between(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    case KeyMix::Wide: {
        const size_t kind = random.Below(10);
        if (kind == 0) {
            const int64_t ends[] = {std::numeric_limits<int64_t>::min(),
                                    std::numeric_limits<int64_t>::max(),
                                    -1,
                                    0,
                                    int64_t{1} << 32,
                                    -(int64_t{1} << 32)};
            return ends[random.Below(6)];
        }
        if (kind <= 4) {
            return static_cast<int64_t>(random.Next());
        }
        // Keys that differ only above bit 32 (or that are growth multiples there), so the low
        // bits alone would put them all in a few buckets.
        const int64_t high = random.Between(-2000, 2000) * (int64_t{1} << 32);
        return high + growthCapacities[random.Below(8)] * random.Between(0, 3);
    }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The value creator (keys and values come from ModelValues.h)
// ---------------------------------------------------------------------------------------------

/// The value creator of GetOrCreateValue: records its calls and the key object it received.
template <typename TKey, typename TValue>
struct CreatorContext {
    size_t calls = 0;
    const TKey *key = nullptr;
    int64_t valueNumber = 0;
};

template <typename TKey, typename TValue>
TValue CreateValue(const TKey &key, CreatorContext<TKey, TValue> *context) {
    ++context->calls;
    context->key = &key;
    return Values<TValue>::Make(context->valueNumber);
}

// ---------------------------------------------------------------------------------------------
// One run
// ---------------------------------------------------------------------------------------------

enum class Op {
    Add,
    TryAdd,
    Set,
    GetOrCreateValue,
    Remove,
    TryGetValue,
    ContainsKey,
    GetValue,
    GetValueOrDefault,
    WriteThrough,
    CopyStored, // an insertion whose value is a reference into the dictionary itself
    SetCapacity,
    TrimExcess,
    Enumerate,
    Clear,
    ReentrantCreate, // GetOrCreateValue whose creator runs further steps on the same dictionary
    MoveInsert,      // Add, TryAdd or Set of rvalues
    Emplace,         // TryEmplace, Emplace, InsertOrAssign or operator[]
    EraseIterator,   // erase(find(key)), checking the iterator it returns
    EraseIf,         // one pass removing the pairs a predicate picks
    MoveDictionary,  // move, swap or copy the whole dictionary, or start from moved-from
};

const char *Name(Op op) {
    static const char *const names[] = {
        "Add",         "TryAdd",      "Set",        "GetOrCreateValue",  "Remove",
        "TryGetValue", "ContainsKey", "GetValue",   "GetValueOrDefault", "WriteThrough",
        "CopyStored",  "SetCapacity", "TrimExcess", "Enumerate",         "Clear",
        "ReentrantCreate", "MoveInsert", "Emplace", "EraseIterator", "EraseIf", "MoveDictionary"};
    return names[static_cast<int>(op)];
}

template <typename TDict>
struct ComparerOf;
template <typename K, typename V, typename C, typename A>
struct ComparerOf<Dictionary<K, V, C, A>> {
    using Type = C;
};

template <typename TDict>
class DifferentialRun {
public:
    using TKey = typename TDict::key_type;
    using TValue = typename TDict::mapped_type;
    using Inspector = DictionaryInspector<TDict>;
    using Model = std::unordered_map<TKey, TValue, typename ModelHash<TKey>::Type>;

    DifferentialRun(KeyMix mix, uint64_t seed, size_t initialCapacity)
        : _mix(mix), _random(seed), _dictionary(initialCapacity),
          _capacity(Inspector::AdaptSize(initialCapacity)) {}

    /// Runs `steps` operations; returns how many ran (fewer when a check failed).
    size_t Run(size_t steps) {
        EXPECT_EQ(_dictionary.GetCapacity(), _capacity);
        for (size_t step = 0; step < steps; ++step) {
            const bool growing = (step / phaseLength) % 2 == 0;
            const Op op = PickOp(growing);
            const TKey key = PickKey();
            ::testing::ScopedTrace trace(__FILE__, __LINE__,
                                         "step " + std::to_string(step) + ": " + Name(op) + " " +
                                             Values<TKey>::Show(key));
            Step(op, key);
            if (step % fullCheckPeriod == fullCheckPeriod - 1) {
                CheckAll(step % orderCheckPeriod == orderCheckPeriod - 1);
            }
            if (::testing::Test::HasFailure()) {
                return step + 1;
            }
        }
        CheckAll(true);
        return steps;
    }

private:
    Op PickOp(bool growing) {
        if (_random.Chance(1) && _random.Chance(200)) {
            return Op::Clear; // about once in 5000 steps
        }
        const size_t roll = _random.Below(1000);
        if (roll < 4) {
            return Op::SetCapacity;
        }
        if (roll < 7) {
            return Op::TrimExcess;
        }
        if (roll < 9) {
            return Op::Enumerate;
        }
        if (roll < 10) {
            return Op::EraseIf;
        }
        if (roll < 12) {
            return Op::MoveDictionary;
        }
        // The rest: insertions, removals and reads, weighted by the phase.
        const size_t insertWeight = growing ? 560 : 260;
        const size_t removeWeight = growing ? 140 : 440;
        const size_t r = _random.Below(insertWeight + removeWeight + 300);
        if (r < insertWeight) {
            const Op inserts[] = {Op::Add,        Op::TryAdd,          Op::Set,
                                  Op::GetOrCreateValue, Op::CopyStored, Op::ReentrantCreate,
                                  Op::MoveInsert, Op::Emplace};
            return inserts[r % 8];
        }
        if (r < insertWeight + removeWeight) {
            return r % 2 == 0 ? Op::Remove : Op::EraseIterator;
        }
        const Op reads[] = {Op::TryGetValue,       Op::ContainsKey,  Op::GetValue,
                            Op::GetValueOrDefault, Op::WriteThrough, Op::GetValue};
        return reads[r % 6];
    }

    /// A key seen before (present or removed since) most of the time, else a fresh one.
    TKey PickKey() {
        if (!_recent.empty() && _random.Chance(600)) {
            return _recent[_random.Below(_recent.size())];
        }
        TKey key = Values<TKey>::Make(DrawKey(_mix, _random));
        if (_recent.size() < recentKeysLimit) {
            _recent.push_back(key);
        } else {
            _recent[_random.Below(recentKeysLimit)] = key;
        }
        return key;
    }

    TValue NewValue() { return Values<TValue>::Make(static_cast<int64_t>(_random.Below(1000000))); }

    /// The capacity after inserting the absent `key`: the table grows first when the key's bucket
    /// is occupied while the count is at least the capacity.
    size_t CapacityAfterInserting(const TKey &key) const {
        if (_capacity == movedFromCapacity) {
            return Inspector::AdaptSize(0); // a moved-from dictionary's first table
        }
        using Comparer = typename ComparerOf<TDict>::Type;
        const size_t bucket = Comparer::GetHashCode(key) % _capacity;
        if (!Inspector::IsBucketEmpty(_dictionary, bucket) && _model.size() >= _capacity) {
            return Inspector::AdaptSize(_capacity * 2);
        }
        return _capacity;
    }

    void Step(Op op, const TKey &key) {
        const auto found = _model.find(key);
        const bool present = found != _model.end();
        switch (op) {
        case Op::Add: {
            const TValue value = NewValue();
            if (present) {
                try {
                    _dictionary.Add(key, value);
                    ADD_FAILURE() << "Add of a present key did not throw";
                } catch (const std::invalid_argument &e) {
                    EXPECT_STREQ(e.what(), "There's already a value for the given key.");
                }
            } else {
                _capacity = CapacityAfterInserting(key);
                _dictionary.Add(key, value);
                _model.emplace(key, value);
            }
            break;
        }
        case Op::TryAdd: {
            const TValue value = NewValue();
            if (!present) {
                _capacity = CapacityAfterInserting(key);
            }
            EXPECT_EQ(_dictionary.TryAdd(key, value), !present);
            if (!present) {
                _model.emplace(key, value);
            }
            break;
        }
        case Op::Set: {
            const TValue value = NewValue();
            if (!present) {
                _capacity = CapacityAfterInserting(key);
            }
            _dictionary.Set(key, value);
            _model.insert_or_assign(key, value);
            break;
        }
        case Op::GetOrCreateValue: {
            CreatorContext<TKey, TValue> context;
            context.valueNumber = static_cast<int64_t>(_random.Below(1000000));
            if (!present) {
                _capacity = CapacityAfterInserting(key);
            }
            TValue &stored =
                _dictionary.GetOrCreateValue(key, &CreateValue<TKey, TValue>, &context);
            EXPECT_EQ(context.calls, present ? 0u : 1u);
            if (!present) {
                EXPECT_EQ(context.key, &key) << "the creator must get the caller's key object";
                _model.emplace(key, Values<TValue>::Make(context.valueNumber));
            }
            EXPECT_EQ(&stored, _dictionary.TryGetValue(key));
            if (_random.Chance(300)) {
                stored = NewValue();
                _model.find(key)->second = stored;
            }
            break;
        }
        case Op::Remove:
            EXPECT_EQ(_dictionary.Remove(key), present);
            _model.erase(key);
            break;
        case Op::TryGetValue:
        case Op::ContainsKey:
            break; // the comparison below is the check
        case Op::GetValue:
            if (present) {
                EXPECT_TRUE(Values<TValue>::Same(_dictionary.GetValue(key), found->second));
            } else {
                try {
                    _dictionary.GetValue(key);
                    ADD_FAILURE() << "GetValue of an absent key did not throw";
                } catch (const std::invalid_argument &e) {
                    EXPECT_STREQ(e.what(), "There's no value for the given key.");
                }
            }
            break;
        case Op::GetValueOrDefault: {
            const TValue fallback = NewValue();
            const TValue expected = present ? found->second : fallback;
            EXPECT_TRUE(
                Values<TValue>::Same(_dictionary.GetValueOrDefault(key, fallback), expected));
            EXPECT_TRUE(Values<TValue>::Same(_dictionary.GetValueOrDefault(key),
                                             present ? found->second : TValue()));
            break;
        }
        case Op::WriteThrough:
            if (present) {
                const TValue value = NewValue();
                if (_random.Chance(500)) {
                    *_dictionary.TryGetValue(key) = value;
                } else {
                    _dictionary.GetValue(key) = value;
                }
                found->second = value;
            }
            break;
        case Op::CopyStored: {
            // The source pair may be destroyed by a growth of the table during the call.
            const TKey *source = nullptr;
            for (int attempt = 0; attempt < 4 && source == nullptr && !_recent.empty(); ++attempt) {
                const TKey &candidate = _recent[_random.Below(_recent.size())];
                if (_model.count(candidate) != 0) {
                    source = &candidate;
                }
            }
            if (source == nullptr) {
                break;
            }
            const TValue expected = _model.find(*source)->second;
            if (!present) {
                _capacity = CapacityAfterInserting(key);
            }
            if (_random.Chance(500)) {
                _dictionary.Set(key, _dictionary.GetValue(*source));
                _model.insert_or_assign(key, expected);
            } else {
                EXPECT_EQ(_dictionary.TryAdd(key, *_dictionary.TryGetValue(*source)), !present);
                _model.emplace(key, expected);
            }
            break;
        }
        case Op::SetCapacity: {
            const size_t count = _model.size();
            const size_t choices[] = {0, count, count + 1, 2 * count + 7,
                                      _random.Below(4 * count + 200)};
            const size_t request = choices[_random.Below(5)];
            const size_t expected = Inspector::AdaptSize(request < count ? count : request);
            EXPECT_EQ(_dictionary.SetCapacity(request), expected != _capacity) << request;
            _capacity = expected;
            break;
        }
        case Op::TrimExcess: {
            const size_t trimmed = Inspector::AdaptSize(_model.size());
            EXPECT_EQ(_dictionary.TrimExcess(), trimmed < _capacity);
            if (trimmed < _capacity) {
                _capacity = trimmed;
            }
            break;
        }
        case Op::Enumerate:
            Enumerate();
            break;
        case Op::Clear:
            _dictionary.Clear();
            _model.clear();
            EXPECT_FALSE(Inspector::HasPool(_dictionary));
            break;
        case Op::ReentrantCreate: {
            ReentrantCall call{this, 0, false, _capacity,
                               static_cast<int64_t>(_random.Below(1000000))};
            TValue &stored = _dictionary.GetOrCreateValue(key, &CreateReentrantly, &call);
            EXPECT_EQ(call.calls, present ? 0u : 1u);
            EXPECT_EQ(&stored, _dictionary.TryGetValue(key));
            if (!present) {
                // The created value wins, also over a value the creator stored under the key.
                _model.insert_or_assign(key, Values<TValue>::Make(call.valueNumber));
                _capacity = call.grown;
            }
            break;
        }
        case Op::MoveInsert:
            MoveInsert(key, present);
            break;
        case Op::Emplace:
            EmplaceStep(key, present);
            break;
        case Op::EraseIterator:
            EraseIterator(key, present);
            break;
        case Op::EraseIf:
            EraseIfStep();
            break;
        case Op::MoveDictionary:
            MoveDictionary();
            break;
        }
        CheckKey(key);
        EXPECT_EQ(_dictionary.GetCount(), _model.size());
        EXPECT_EQ(_dictionary.GetCapacity(), _capacity);
    }

    static constexpr size_t movedFromCapacity = 1;

    void MoveInsert(const TKey &key, bool present) {
        TKey movedKey = key;
        const TValue original = NewValue();
        TValue movedValue = original;
        if (!present) {
            _capacity = CapacityAfterInserting(key);
        }
        switch (_random.Below(3)) {
        case 0:
            if (present) {
                EXPECT_THROW(_dictionary.Add(std::move(movedKey), std::move(movedValue)),
                             std::invalid_argument);
            } else {
                _dictionary.Add(std::move(movedKey), std::move(movedValue));
                _model.emplace(key, original);
            }
            break;
        case 1:
            EXPECT_EQ(_dictionary.TryAdd(std::move(movedKey), std::move(movedValue)), !present);
            if (present) {
                EXPECT_TRUE(Values<TValue>::Same(movedValue, original)) << "a refused value moved";
            } else {
                _model.emplace(key, original);
            }
            break;
        default:
            _dictionary.Set(std::move(movedKey), std::move(movedValue));
            _model.insert_or_assign(key, original);
            break;
        }
    }

    void EmplaceStep(const TKey &key, bool present) {
        const TValue value = NewValue();
        if (!present) {
            _capacity = CapacityAfterInserting(key);
        }
        switch (_random.Below(4)) {
        case 0: {
            auto [position, added] = _dictionary.TryEmplace(key, value);
            EXPECT_EQ(added, !present);
            EXPECT_TRUE(Values<TKey>::Same(position->GetKey(), key));
            _model.emplace(key, value);
            break;
        }
        case 1:
            if (present) {
                EXPECT_THROW(_dictionary.Emplace(key, value), std::invalid_argument);
            } else {
                const TValue *emplaced = &_dictionary.Emplace(key, value);
                EXPECT_EQ(emplaced, _dictionary.TryGetValue(key));
                _model.emplace(key, value);
            }
            break;
        case 2: {
            auto [position, inserted] = _dictionary.InsertOrAssign(key, value);
            EXPECT_EQ(inserted, !present);
            EXPECT_EQ(&position->GetValue(), _dictionary.TryGetValue(key));
            _model.insert_or_assign(key, value);
            break;
        }
        default:
            _dictionary[key] = value;
            _model.insert_or_assign(key, value);
            break;
        }
    }

    /// erase(find(key)) returns the iterator to the pair that followed the erased one.
    void EraseIterator(const TKey &key, bool present) {
        auto position = _dictionary.find(key);
        ASSERT_EQ(position != _dictionary.end(), present);
        if (!present) {
            return;
        }
        auto following = position;
        ++following;
        const bool last = following == _dictionary.end();
        const TKey followingKey = last ? key : following->GetKey();
        auto returned = _dictionary.erase(position);
        _model.erase(key);
        ASSERT_EQ(returned == _dictionary.end(), last);
        if (!last) {
            ASSERT_TRUE(Values<TKey>::Same(returned->GetKey(), followingKey));
            ASSERT_NE(_model.find(followingKey), _model.end());
            EXPECT_TRUE(Values<TValue>::Same(returned->GetValue(), _model.find(followingKey)->second));
        }
    }

    /// Erases with a predicate that picks about one pair in `spread`; half the time through
    /// EraseIf, half through a hand-written loop over erase(iterator).
    void EraseIfStep() {
        const size_t spread = 2 + _random.Below(6);
        const uint64_t salt = _random.Next();
        auto picks = [spread, salt](const TKey &key) {
            return (ModelHash_(key) ^ salt) % spread == 0;
        };
        const size_t expected = EraseFromModelIf(_model, picks);
        if (_random.Chance(500)) {
            EXPECT_EQ(_dictionary.EraseIf([&](const auto &pair) { return picks(pair.GetKey()); }),
                      expected);
        } else {
            size_t erased = 0;
            for (auto it = _dictionary.begin(); it != _dictionary.end();) {
                if (picks(it->GetKey())) {
                    it = _dictionary.erase(it);
                    ++erased;
                } else {
                    ++it;
                }
            }
            EXPECT_EQ(erased, expected);
        }
    }

    static size_t ModelHash_(const TKey &key) { return typename ModelHash<TKey>::Type()(key); }

    /// Moves or swaps the dictionary away and back (contents, capacity and pairs' places kept),
    /// moves it away for good, leaving the empty moved-from state to carry on with, or replaces it
    /// by a copy of a copy (same contents, capacity and order).
    void MoveDictionary() {
        const TValue *somewhere = _model.empty() ? nullptr : _dictionary.TryGetValue(_model.begin()->first);
        switch (_random.Below(5)) {
        case 4: { // a deep copy, then carry on with a copy of the copy
            const TDict copy(_dictionary);
            EXPECT_TRUE(copy == _dictionary);
            _dictionary = copy;
            auto there = copy.begin();
            for (const auto &pair : _dictionary) {
                ASSERT_TRUE(there != copy.end());
                ASSERT_TRUE(Values<TKey>::Same(pair.GetKey(), there->GetKey())) << "copy order";
                ++there;
            }
            somewhere = nullptr;
            break;
        }
        case 0: {
            TDict away(std::move(_dictionary));
            EXPECT_EQ(_dictionary.GetCount(), 0u);
            _dictionary = std::move(away);
            break;
        }
        case 1: {
            TDict other;
            _dictionary.swap(other);
            swap(_dictionary, other);
            break;
        }
        case 2: {
            TDict other(std::move(_dictionary));
            std::swap(_dictionary, other);
            break;
        }
        default: {
            TDict away(std::move(_dictionary));
            _model.clear();
            _capacity = movedFromCapacity;
            somewhere = nullptr;
            break;
        }
        }
        if (somewhere != nullptr) {
            EXPECT_EQ(_dictionary.TryGetValue(_model.begin()->first), somewhere);
        }
    }

    /// One reentrant GetOrCreateValue call: its creator's record.
    struct ReentrantCall {
        DifferentialRun *run;
        size_t calls;
        bool presentAfter;   // whether the creator's own steps left the key present
        size_t grown;        // the capacity the outer insertion then leads to
        int64_t valueNumber; // the created value
    };

    /// Runs one to three further steps on the dictionary (reentrant ones nested at most twice),
    /// then predicts the outer insertion's capacity.
    static TValue CreateReentrantly(const TKey &key, ReentrantCall *call) {
        DifferentialRun &run = *call->run;
        ++call->calls;
        if (run._depth < 2) {
            ++run._depth;
            for (size_t steps = 1 + run._random.Below(3); steps > 0; --steps) {
                const Op inner = run.PickOp(run._random.Chance(500));
                const TKey innerKey = run._random.Chance(250) ? key : run.PickKey();
                run.Step(inner, innerKey);
            }
            --run._depth;
        }
        call->presentAfter = run._model.count(key) != 0;
        call->grown = call->presentAfter ? run._capacity : run.CapacityAfterInserting(key);
        return Values<TValue>::Make(call->valueNumber);
    }

    void CheckKey(const TKey &key) {
        const auto found = _model.find(key);
        const TValue *value = _dictionary.TryGetValue(key);
        EXPECT_EQ(_dictionary.ContainsKey(key), found != _model.end());
        if constexpr (std::is_same_v<TKey, std::string>) {
            // The text lookups find exactly what the key finds.
            EXPECT_EQ(_dictionary.TryGetValue(std::string_view(key)), value);
            EXPECT_EQ(_dictionary.TryGetValue(key.c_str()), value);
        }
        if (found == _model.end()) {
            EXPECT_EQ(value, nullptr);
        } else if (value == nullptr) {
            ADD_FAILURE() << "key missing; expected " << Values<TValue>::Show(found->second);
        } else {
            EXPECT_TRUE(Values<TValue>::Same(*value, found->second))
                << Values<TValue>::Show(*value) << " instead of "
                << Values<TValue>::Show(found->second);
        }
    }

    /// Every pair against the model, the count, the invariants, and (when `order`) that iteration
    /// visits the buckets in ascending order and each chain from its inline node.
    void CheckAll(bool order) {
        ASSERT_EQ(Inspector::CheckInvariants(_dictionary), "");
        ASSERT_EQ(_dictionary.GetCount(), _model.size());
        ASSERT_EQ(_dictionary.GetCapacity(), _capacity);
        size_t visited = 0;
        std::vector<TKey> keys;
        for (const auto &pair : _dictionary) {
            ++visited;
            const auto found = _model.find(pair.GetKey());
            ASSERT_NE(found, _model.end()) << "extra key " << Values<TKey>::Show(pair.GetKey());
            ASSERT_TRUE(Values<TValue>::Same(pair.GetValue(), found->second))
                << Values<TKey>::Show(pair.GetKey());
            if (order) {
                keys.push_back(pair.GetKey());
            }
        }
        ASSERT_EQ(visited, _model.size());
        if (order) {
            std::vector<TKey> chains;
            for (size_t b = 0; b < _capacity; ++b) {
                for (const TKey &k : Inspector::ChainKeys(_dictionary, b)) {
                    chains.push_back(k);
                }
            }
            ASSERT_EQ(keys.size(), chains.size());
            for (size_t i = 0; i < keys.size(); ++i) {
                ASSERT_TRUE(Values<TKey>::Same(keys[i], chains[i])) << "iteration position " << i;
            }
        }
    }

    /// A pass with each enumerator: the same pairs in the same order as range-for, the errors
    /// before the first and after the last item, Reset, and writes through the values enumerator.
    void Enumerate() {
        std::vector<TKey> order;
        for (const auto &pair : _dictionary) {
            order.push_back(pair.GetKey());
        }
        std::unique_ptr<typename TDict::DictionaryEnumerator> pairs(_dictionary.CreateEnumerator());
        std::unique_ptr<typename TDict::KeysEnumerator> keys(_dictionary.CreateKeysEnumerator());
        std::unique_ptr<typename TDict::ValuesEnumerator> values(
            _dictionary.CreateValuesEnumerator());
        EXPECT_THROW(pairs->GetCurrent(), std::out_of_range);
        EXPECT_THROW(keys->GetCurrent(), std::out_of_range);
        EXPECT_THROW(values->GetCurrent(), std::out_of_range);
        for (const TKey &expected : order) {
            ASSERT_TRUE(pairs->MoveNext());
            ASSERT_TRUE(keys->MoveNext());
            ASSERT_TRUE(values->MoveNext());
            ASSERT_TRUE(Values<TKey>::Same(pairs->GetCurrent().GetKey(), expected));
            ASSERT_TRUE(Values<TKey>::Same(keys->GetCurrent(), expected));
            ASSERT_EQ(&values->GetCurrent(), &pairs->GetCurrent().GetValue());
            if (_random.Chance(100)) {
                values->GetCurrent() = NewValue();
                _model.find(expected)->second = values->GetCurrent();
            }
        }
        for (int twice = 0; twice < 2; ++twice) {
            EXPECT_FALSE(pairs->MoveNext());
            EXPECT_FALSE(keys->MoveNext());
            EXPECT_FALSE(values->MoveNext());
        }
        EXPECT_THROW(pairs->GetCurrent(), std::out_of_range);
        EXPECT_THROW(keys->GetCurrent(), std::out_of_range);
        EXPECT_THROW(values->GetCurrent(), std::out_of_range);
        pairs->Reset();
        EXPECT_THROW(pairs->GetCurrent(), std::out_of_range);
        EXPECT_EQ(pairs->MoveNext(), !order.empty());
        if (!order.empty()) {
            EXPECT_TRUE(Values<TKey>::Same(pairs->GetCurrent().GetKey(), order.front()));
        }
    }

    KeyMix _mix;
    Random _random;
    TDict _dictionary;
    Model _model;
    size_t _capacity; // what the growth rule and the capacity calls predict
    std::vector<TKey> _recent;
    int _depth = 0; // nesting of reentrant creators
};

// ---------------------------------------------------------------------------------------------
// The table of runs
// ---------------------------------------------------------------------------------------------

using IntDict = Dictionary<int, int, DefaultEqualityComparer<int>, CountingAllocator>;
using WideDict = Dictionary<int64_t, int, DefaultEqualityComparer<int64_t>, CountingAllocator>;
using StringDict = Dictionary<int, std::string, DefaultEqualityComparer<int>, CountingAllocator>;
using TrackedDict = Dictionary<Tracked, Tracked, TrackedComparer, CountingAllocator>;
using StringKeyDict = Dictionary<std::string, int, DefaultEqualityComparer<std::string>, CountingAllocator>;

struct RunCase {
    const char *name;
    size_t (*run)(KeyMix, uint64_t, size_t, size_t);
    KeyMix mix;
    size_t steps; // per seed, before scaling
};

// GoogleTest prints the case by name (not as raw bytes, padding included).
void PrintTo(const RunCase &c, std::ostream *out) {
    *out << c.name;
}

template <typename TDict>
size_t RunOne(KeyMix mix, uint64_t seed, size_t initialCapacity, size_t steps) {
    DifferentialRun<TDict> run(mix, seed, initialCapacity);
    return run.Run(steps);
}

const uint64_t seeds[] = {1, 20240601, 977};
const size_t initialCapacities[] = {31, 0, 100}; // one per seed: 31, 31 (adapted) and 101

class DictionaryDifferential : public InstrumentedTest,
                              public ::testing::WithParamInterface<RunCase> {
};

TEST_P(DictionaryDifferential, AgreesWithUnorderedMapAfterEveryStep) {
    const RunCase &c = GetParam();
    const size_t steps = c.steps * Scale();
    size_t operations = 0;
    for (size_t i = 0; i < sizeof seeds / sizeof seeds[0]; ++i) {
        SCOPED_TRACE("key mix " + std::string(Name(c.mix)) + ", seed " + std::to_string(seeds[i]) +
                     ", initial capacity " + std::to_string(initialCapacities[i]));
        operations += c.run(c.mix, seeds[i], initialCapacities[i], steps);
        if (HasFailure()) {
            break;
        }
    }
    totalOperations += operations;
    std::cout << "[ differential ] " << c.name << ": " << operations << " operations" << std::endl;
    RecordProperty("operations", std::to_string(operations));
}

INSTANTIATE_TEST_SUITE_P(
    Reliability, DictionaryDifferential,
    ::testing::Values(
        RunCase{"IntSmallRange", &RunOne<IntDict>, KeyMix::SmallRange, 60000},
        RunCase{"IntNegative", &RunOne<IntDict>, KeyMix::Negative, 60000},
        RunCase{"IntGrowthMultiples", &RunOne<IntDict>, KeyMix::GrowthMultiples, 60000},
        RunCase{"IntFullRange", &RunOne<IntDict>, KeyMix::FullRange, 60000},
        RunCase{"WideKeys", &RunOne<WideDict>, KeyMix::Wide, 60000},
        RunCase{"StringValuesSmallRange", &RunOne<StringDict>, KeyMix::SmallRange, 40000},
        RunCase{"StringKeysNegative", &RunOne<StringKeyDict>, KeyMix::Negative, 30000},
        RunCase{"TrackedGrowthMultiples", &RunOne<TrackedDict>, KeyMix::GrowthMultiples, 30000},
        RunCase{"TrackedFullRange", &RunOne<TrackedDict>, KeyMix::FullRange, 30000}),
    [](const ::testing::TestParamInfo<RunCase> &info) { return std::string(info.param.name); });

} // namespace
