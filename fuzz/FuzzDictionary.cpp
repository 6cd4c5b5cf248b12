// FuzzDictionary.cpp - libFuzzer target: decodes a sequence of operations from the input, runs it
// on a Dictionary and on std::unordered_map, and aborts on any difference, broken invariant, leaked
// storage or leaked instance.
//
// Input layout
//   byte 0       configuration: bits 0-1 key mode, bits 2-3 pair types, bits 4-5 initial capacity,
//                bit 6 with pair types 3: 128-bit keys under the keyed comparer
//   then         operations: one opcode byte, followed by the operands that opcode reads
//
// Key modes: 0 small keys (-8..39: long chains, growth by collision), 1 multiples of the growth
// capacities (31, 67, 137, ...: whole chains in bucket 0), 2 any 32-bit int, 3 any 64-bit key.
// Pair types: int -> int, int -> std::string, Tracked -> Tracked (instance-counted, with copies
// that can be made to throw), 64-bit key -> int (key mode 3 always uses this one), or unsigned
// 128-bit key -> int under KeyedComparer (the drawn key in both halves, so keys also differ
// above bit 63).
//
// Two opcodes arm a failure: the Nth allocation of the memory policy, or the Nth Tracked copy. A
// call that fails must leave the dictionary as it was, capacity included; the run then goes on.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "Dictionary.h"
#include "Inspector.h"
#include "KeyedComparer.h"
#include "ModelValues.h"
#include "TestSupport.h"

namespace {

[[noreturn]] void Fail(const char *what, const std::string &detail = std::string()) {
    std::fprintf(stderr, "FuzzDictionary: %s %s\n", what, detail.c_str());
    std::abort();
}

void Require(bool condition, const char *what, const std::string &detail = std::string()) {
    if (!condition) {
        Fail(what, detail);
    }
}

class Input {
public:
    Input(const uint8_t *data, size_t size) : _data(data), _size(size), _position(0) {}
    bool Empty() const { return _position >= _size; }
    uint8_t Byte() { return _position < _size ? _data[_position++] : 0; }
    uint64_t Bytes(size_t count) {
        uint64_t value = 0;
        for (size_t i = 0; i < count; ++i) {
            value = value << 8 | Byte();
        }
        return value;
    }

private:
    const uint8_t *_data;
    size_t _size;
    size_t _position;
};

constexpr int64_t growthCapacities[] = {31, 67, 137, 277, 557, 1117, 2237, 4481};

int64_t DecodeKey(Input &input, int keyMode) {
    switch (keyMode) {
    case 0:
        return static_cast<int64_t>(input.Byte() % 48) - 8;
    case 1: {
        const uint8_t b = input.Byte();
        return growthCapacities[b % 8] * (static_cast<int64_t>(b >> 3) - 16);
    }
    case 2:
        return static_cast<int32_t>(static_cast<uint32_t>(input.Bytes(4)));
    default:
        return static_cast<int64_t>(input.Bytes(8));
    }
}

__extension__ typedef unsigned __int128 UInt128;

} // namespace

// 128-bit keys: the drawn number in both halves, so that keys also differ above bit 63.
template <>
struct Values<UInt128> {
    static UInt128 Make(int64_t n) {
        const auto low = static_cast<uint64_t>(n);
        return static_cast<UInt128>(low * 0x9E3779B97F4A7C15ull) << 64 | low;
    }
    static bool Same(UInt128 a, UInt128 b) { return a == b; }
    static std::string Show(UInt128 v) {
        return std::to_string(static_cast<uint64_t>(v >> 64)) + ":" +
               std::to_string(static_cast<uint64_t>(v));
    }
};
template <>
struct ModelHash<UInt128> {
    struct Type {
        size_t operator()(UInt128 v) const {
            return std::hash<uint64_t>()(static_cast<uint64_t>(v) ^ static_cast<uint64_t>(v >> 64));
        }
    };
};

namespace {

template <typename TDict>
struct ComparerOf;
template <typename K, typename V, typename C, typename A>
struct ComparerOf<Dictionary<K, V, C, A>> {
    using Type = C;
};

template <typename TKey, typename TValue>
struct CreatorContext {
    int calls;
    const TKey *key;
    int64_t number;
};

template <typename TKey, typename TValue>
TValue CreateValue(const TKey &key, CreatorContext<TKey, TValue> *context) {
    ++context->calls;
    context->key = &key;
    return Values<TValue>::Make(context->number);
}

/// Runs `action` (work on the model, which copies Tracked instances too) with an armed Tracked copy
/// failure held back, so that only the dictionary's own copies count towards it.
template <typename TAction>
void Unarmed(TAction &&action) {
    Tracked::State &state = Tracked::Get();
    const size_t failAt = state.failAt;
    const size_t copies = state.copies;
    state.failAt = 0;
    action();
    if (failAt != 0) {
        state.failAt = failAt + (state.copies - copies);
    }
}

/// A failure injected on purpose: these are the only exceptions an operation may throw.
bool IsInjected(const std::exception &e) {
    return dynamic_cast<const std::bad_alloc *>(&e) != nullptr ||
           dynamic_cast<const CopyFailure *>(&e) != nullptr;
}

template <typename TDict>
class Runner {
    using TKey = typename TDict::key_type;
    using TValue = typename TDict::mapped_type;
    using Inspector = DictionaryInspector<TDict>;
    using Comparer = typename ComparerOf<TDict>::Type;
    using Model = std::unordered_map<TKey, TValue, typename ModelHash<TKey>::Type>;

public:
    Runner(Input &input, int keyMode, size_t initialCapacity)
        : _input(input), _keyMode(keyMode), _dictionary(initialCapacity),
          _capacity(Inspector::AdaptSize(initialCapacity)) {}

    void Run() {
        for (size_t steps = 0; !_input.Empty() && steps < 20000; ++steps) {
            Step(_input.Byte());
        }
        CountingAllocator::FailAt(0);
        Tracked::FailCopyAt(0);
        CheckAll();
    }

private:
    TKey Key() { return Values<TKey>::Make(DecodeKey(_input, _keyMode)); }
    TValue Value() { return Values<TValue>::Make(static_cast<int64_t>(_input.Bytes(2))); }

    static constexpr size_t movedFromCapacity = 1;

    size_t CapacityAfterInserting(const TKey &key) const {
        if (_capacity == movedFromCapacity) {
            return Inspector::AdaptSize(0); // a moved-from dictionary's first table
        }
        const size_t bucket = Comparer::GetHashCode(key) % _capacity;
        if (!Inspector::IsBucketEmpty(_dictionary, bucket) && _model.size() >= _capacity) {
            return Inspector::AdaptSize(_capacity * 2);
        }
        return _capacity;
    }

    void Step(uint8_t opcode) {
        const TKey key = Key();
        const auto found = _model.find(key);
        const bool present = found != _model.end();
        const size_t capacityBefore = _capacity;
        const size_t countBefore = _model.size();
        // What an insertion of `key` should do to the capacity, were it to succeed.
        const size_t grown = present ? _capacity : CapacityAfterInserting(key);
        // Opcodes 216 to 255 reach the operations on rvalues, emplacement, erasure by iterator,
        // whole-dictionary moves, enumerators across moves, pairs moved out and stale iterators;
        // the lower ones keep their meaning of the seed corpus.
        const int operation = opcode < 216 ? opcode % 18 : 18 + (opcode - 216) % 8;
        try {
            switch (operation) {
            case 0: { // Add
                const TValue value = Value();
                if (present) {
                    bool threw = false;
                    try {
                        _dictionary.Add(key, value);
                    } catch (const std::invalid_argument &e) {
                        threw =
                            std::string(e.what()) == "There's already a value for the given key.";
                    }
                    Require(threw, "Add of a present key did not throw its message");
                } else {
                    _dictionary.Add(key, value);
                    Unarmed([&] { _model.emplace(key, value); });
                    _capacity = grown;
                }
                break;
            }
            case 1: { // TryAdd
                const TValue value = Value();
                Require(_dictionary.TryAdd(key, value) == !present, "TryAdd result");
                Unarmed([&] { _model.emplace(key, value); });
                _capacity = grown;
                break;
            }
            case 2:
            case 3: { // Set
                const TValue value = Value();
                _dictionary.Set(key, value);
                Unarmed([&] { _model.insert_or_assign(key, value); });
                _capacity = grown;
                break;
            }
            case 4: { // GetOrCreateValue
                CreatorContext<TKey, TValue> context{0, nullptr,
                                                     static_cast<int64_t>(_input.Bytes(2))};
                TValue &stored =
                    _dictionary.GetOrCreateValue(key, &CreateValue<TKey, TValue>, &context);
                Require(context.calls == (present ? 0 : 1), "creator calls");
                Require(present || context.key == &key, "creator got another key object");
                if (!present) {
                    Unarmed([&] { _model.emplace(key, Values<TValue>::Make(context.number)); });
                    _capacity = grown;
                }
                Require(&stored == _dictionary.TryGetValue(key), "GetOrCreateValue reference");
                break;
            }
            case 5:
            case 6: // Remove
                Require(_dictionary.Remove(key) == present, "Remove result");
                _model.erase(key);
                break;
            case 7: // GetValue
                if (present) {
                    Require(Values<TValue>::Same(_dictionary.GetValue(key), found->second),
                            "GetValue value");
                } else {
                    bool threw = false;
                    try {
                        _dictionary.GetValue(key);
                    } catch (const std::invalid_argument &e) {
                        threw = std::string(e.what()) == "There's no value for the given key.";
                    }
                    Require(threw, "GetValue of an absent key did not throw its message");
                }
                break;
            case 8: { // GetValueOrDefault, both forms
                const TValue fallback = Value();
                Require(Values<TValue>::Same(_dictionary.GetValueOrDefault(key, fallback),
                                             present ? found->second : fallback),
                        "GetValueOrDefault with a default");
                Require(Values<TValue>::Same(_dictionary.GetValueOrDefault(key),
                                             present ? found->second : TValue()),
                        "GetValueOrDefault");
                break;
            }
            case 9: { // an insertion whose value refers into the dictionary
                const TKey source = Key();
                const auto from = _model.find(source);
                if (from == _model.end()) {
                    break;
                }
                _dictionary.Set(key, _dictionary.GetValue(source));
                Unarmed([&] { _model.insert_or_assign(key, from->second); });
                _capacity = grown;
                break;
            }
            case 10: { // SetCapacity
                const size_t request = static_cast<size_t>(_input.Bytes(2)) % 4096;
                const size_t count = _model.size();
                const size_t expected = Inspector::AdaptSize(request < count ? count : request);
                Require(_dictionary.SetCapacity(request) == (expected != _capacity),
                        "SetCapacity result");
                _capacity = expected;
                break;
            }
            case 11: { // TrimExcess
                const size_t trimmed = Inspector::AdaptSize(_model.size());
                Require(_dictionary.TrimExcess() == (trimmed < _capacity), "TrimExcess result");
                if (trimmed < _capacity) {
                    _capacity = trimmed;
                }
                break;
            }
            case 12: // Clear
                _dictionary.Clear();
                _model.clear();
                break;
            case 13: // enumerators and a complete comparison
                Enumerate();
                CheckAll();
                break;
            case 14: // the Nth allocation of the memory policy fails
                CountingAllocator::FailAt(1 + _input.Byte() % 8);
                break;
            case 15: // the Nth copy of a Tracked fails
                Tracked::FailCopyAt(1 + _input.Byte() % 64);
                break;
            case 16: // GetOrCreateValue whose creator runs further steps on the same dictionary
                ReentrantGetOrCreate(key, present);
                break;
            case 18: { // Add, TryAdd or Set of rvalues; a refused rvalue is left alone
                TKey movedKey = key;
                const TValue value = Value();
                TValue movedValue = value;
                const int form = _input.Byte() % 3;
                if (form == 0 && !present) {
                    _dictionary.Add(std::move(movedKey), std::move(movedValue));
                } else if (form == 1 || form == 0) {
                    Require(_dictionary.TryAdd(std::move(movedKey), std::move(movedValue)) == !present,
                            "TryAdd of rvalues result");
                    Require(!present || Values<TValue>::Same(movedValue, value),
                            "a refused rvalue was moved from");
                } else {
                    _dictionary.Set(std::move(movedKey), std::move(movedValue));
                }
                Unarmed([&] {
                    if (form == 2) {
                        _model.insert_or_assign(key, value);
                    } else {
                        _model.emplace(key, value);
                    }
                });
                _capacity = grown;
                break;
            }
            case 19: { // TryEmplace, InsertOrAssign or operator[]
                const TValue value = Value();
                const int form = _input.Byte() % 3;
                if (form == 0) {
                    auto result = _dictionary.TryEmplace(key, value);
                    Require(result.second == !present, "TryEmplace result");
                    Require(&result.first->GetValue() == _dictionary.TryGetValue(key),
                            "TryEmplace iterator");
                    Unarmed([&] { _model.emplace(key, value); });
                } else if (form == 1) {
                    auto result = _dictionary.InsertOrAssign(key, value);
                    Require(result.second == !present, "InsertOrAssign result");
                    Unarmed([&] { _model.insert_or_assign(key, value); });
                } else {
                    // operator[] adds a value-initialised value; the assignment is the caller's own.
                    TValue &slot = _dictionary[key];
                    Unarmed([&] {
                        slot = value;
                        _model.insert_or_assign(key, value);
                    });
                }
                _capacity = grown;
                break;
            }
            case 20: { // erase(find(key)): the returned iterator designates the following pair
                auto position = _dictionary.find(key);
                Require((position != _dictionary.end()) == present, "find result");
                if (!present) {
                    break;
                }
                auto following = position;
                ++following;
                const bool last = following == _dictionary.end();
                TKey followingKey = key;
                if (!last) {
                    Unarmed([&] { followingKey = following->GetKey(); });
                }
                auto returned = _dictionary.erase(position);
                _model.erase(key);
                Require((returned == _dictionary.end()) == last, "erase returned a wrong end");
                // That pair may now sit in the erased pair's bucket slot: compare by key.
                Require(last || Values<TKey>::Same(returned->GetKey(), followingKey),
                        "erase returned another pair than the following one");
                break;
            }
            case 21: { // EraseIf with a predicate that picks about one pair in `spread`
                const size_t spread = 1 + _input.Byte() % 5;
                const size_t salt = _input.Byte();
                auto picks = [&](const TKey &k) {
                    return (typename ModelHash<TKey>::Type()(k) + salt) % spread == 0;
                };
                const size_t expected = EraseFromModelIf(_model, picks);
                Require(_dictionary.EraseIf([&](const auto &pair) { return picks(pair.GetKey()); }) ==
                            expected,
                        "EraseIf count");
                break;
            }
            case 22: { // move, swap or copy the dictionary away and back, or carry on moved-from
                const int form = _input.Byte() % 4;
                if (form == 0) {
                    TDict away(std::move(_dictionary));
                    Require(_dictionary.GetCount() == 0, "a moved-from dictionary is not empty");
                    _dictionary = std::move(away);
                } else if (form == 1) {
                    TDict other; // may fail to allocate: then nothing has changed
                    swap(_dictionary, other);
                    _dictionary.swap(other);
                } else if (form == 2) {
                    TDict away(std::move(_dictionary));
                    _model.clear();
                    _capacity = movedFromCapacity;
                } else {
                    const TDict copy(_dictionary); // all or nothing, also under armed failures
                    Require(copy == _dictionary, "a copy differs");
                    _dictionary = copy;
                }
                break;
            }
            case 23: // enumerators made before a move or swap of the dictionary walk on
                EnumerateAcrossMove();
                break;
            case 24: { // a pair moved out through a mutable iterator leaves its key in place
                if (!present) {
                    break;
                }
                auto position = _dictionary.find(key);
                Require(position != _dictionary.end(), "find result");
                {
                    typename TDict::value_type taken(std::move(*position)); // copies the key
                    Require(Values<TKey>::Same(taken.GetKey(), key), "moved-out key");
                    Require(Values<TKey>::Same(position->GetKey(), key), "stored key moved out");
                    position->GetValue() = std::move(taken.GetValue());
                }
                Require(_dictionary.ContainsKey(key), "a key moved out of its pair");
                break;
            }
            case 25: // Erase through an iterator kept across another change
                EraseThroughKeptIterator(key, present);
                break;
            default: // a write through the value reference
                if (present) {
                    const TValue value = Value();
                    *_dictionary.TryGetValue(key) = value;
                    Unarmed([&] { found->second = value; });
                }
                break;
            }
        } catch (const std::exception &e) {
            Require(IsInjected(e), "unexpected exception", e.what());
            // The call changed nothing: an insertion that grows the table is all or nothing too.
            Require(_dictionary.GetCount() == countBefore, "count changed by a failed call");
            Require(_model.size() == countBefore, "the model changed by a failed call");
            Require(_dictionary.GetCapacity() == capacityBefore, "capacity after a failed call");
            _capacity = capacityBefore;
            const std::string broken = Inspector::CheckInvariants(_dictionary);
            Require(broken.empty(), "invariant after a failed call:", broken);
        }
        CheckKey(key);
        Require(_dictionary.GetCount() == _model.size(), "count");
        Require(_dictionary.GetCapacity() == _capacity, "capacity");
    }

    /// One reentrant GetOrCreateValue call: what its creator saw and did.
    struct ReentrantCall {
        Runner *runner;
        size_t calls;
        bool presentAfter; // whether the creator's own steps left the key present
        size_t grown;      // the capacity the outer insertion then leads to
    };

    /// The creator of ReentrantGetOrCreate: runs up to three further steps (nested at most twice),
    /// then records what inserting the outer key will do to the capacity.
    static TValue CreateReentrantly(const TKey &key, ReentrantCall *call) {
        Runner &runner = *call->runner;
        ++call->calls;
        if (runner._depth < 2) {
            ++runner._depth;
            for (int steps = runner._input.Byte() % 4; steps > 0 && !runner._input.Empty(); --steps) {
                runner.Step(runner._input.Byte());
            }
            --runner._depth;
        }
        call->presentAfter = runner._model.count(key) != 0;
        call->grown = call->presentAfter ? runner._capacity : runner.CapacityAfterInserting(key);
        return Values<TValue>::Make(static_cast<int64_t>(runner._input.Bytes(2)));
    }

    void ReentrantGetOrCreate(const TKey &key, bool present) {
        ReentrantCall call{this, 0, present, _capacity};
        try {
            TValue &stored = _dictionary.GetOrCreateValue(key, &CreateReentrantly, &call);
            Require(call.calls == (present ? 0u : 1u), "reentrant creator calls");
            Require(&stored == _dictionary.TryGetValue(key), "reentrant GetOrCreateValue reference");
            if (!present) {
                // The created value wins, also over one the creator stored under the key itself.
                Unarmed([&] { _model.insert_or_assign(key, stored); });
                _capacity = call.grown;
            }
        } catch (const std::exception &e) {
            if (call.calls == 0) {
                throw; // failed before the creator ran: nothing may have changed
            }
            // The creator's own steps stand; the outer key was not added.
            Require(IsInjected(e), "unexpected exception", e.what());
            Require(_dictionary.ContainsKey(key) == call.presentAfter, "failed outer insertion");
            Require(_dictionary.GetCount() == _model.size(), "count after a failed outer insertion");
            Require(_dictionary.GetCapacity() == _capacity, "capacity after a failed outer insertion");
        }
    }

    /// Makes enumerators (one started, one not), moves or swaps the dictionary away and back or to
    /// a new object, and checks that both still walk exactly the model's pairs.
    void EnumerateAcrossMove() {
        std::unique_ptr<typename TDict::KeysEnumerator> started(_dictionary.CreateKeysEnumerator());
        std::unique_ptr<typename TDict::DictionaryEnumerator> fresh(_dictionary.CreateEnumerator());
        size_t visited = started->MoveNext() ? 1 : 0;
        const int form = _input.Byte() % 3;
        if (form == 0) {
            TDict away(std::move(_dictionary));
            _dictionary = std::move(away); // the shell `away` is destroyed here
        } else if (form == 1) {
            TDict other; // may fail to allocate: then nothing has changed
            _dictionary.Swap(other);
            swap(other, _dictionary);
        } else {
            auto away = std::make_unique<TDict>(std::move(_dictionary));
            _dictionary = std::move(*away);
            away.reset();
        }
        while (started->MoveNext()) {
            ++visited;
        }
        Require(visited == _model.size(), "a started enumerator lost pairs across a move");
        size_t freshVisited = 0;
        while (fresh->MoveNext()) {
            Require(_model.count(fresh->GetCurrent().GetKey()) == 1, "enumerated a foreign key");
            ++freshVisited;
        }
        Require(freshVisited == _model.size(), "an enumerator lost pairs across a move");
    }

    /// Keeps an iterator to `key`, then removes another key or changes the capacity; Erase through
    /// the kept iterator must be refused, changing nothing, exactly when that removed a pair or
    /// rehashed, and must erase `key` otherwise.
    void EraseThroughKeptIterator(const TKey &key, bool present) {
        if (!present) {
            return;
        }
        typename TDict::iterator kept = _dictionary.find(key);
        const TKey other = Key();
        bool changed = false;
        if (_input.Byte() % 2 == 0) {
            if (!Values<TKey>::Same(other, key) && _dictionary.Remove(other)) {
                _model.erase(other);
                changed = true;
            }
        } else {
            const size_t wanted = _input.Byte() * 8;
            if (_dictionary.SetCapacity(wanted)) {
                changed = true;
            }
            _capacity = _dictionary.GetCapacity();
        }
        const size_t count = _dictionary.GetCount();
        if (changed) {
            bool refused = false;
            try {
                _dictionary.Erase(kept);
            } catch (const std::invalid_argument &) {
                refused = true;
            }
            Require(refused, "Erase accepted an iterator from before a removal or rehash");
            Require(_dictionary.GetCount() == count, "a refused Erase changed the count");
        } else {
            _dictionary.Erase(kept);
            _model.erase(key);
        }
    }

    void CheckKey(const TKey &key) {
        const auto found = _model.find(key);
        const TValue *value = _dictionary.TryGetValue(key);
        Require(_dictionary.ContainsKey(key) == (found != _model.end()), "ContainsKey");
        if (found == _model.end()) {
            Require(value == nullptr, "a key that should be absent is present");
        } else {
            Require(value != nullptr, "a key that should be present is absent");
            Require(Values<TValue>::Same(*value, found->second), "a value differs");
        }
    }

    void CheckAll() {
        const std::string broken = Inspector::CheckInvariants(_dictionary);
        Require(broken.empty(), "invariant:", broken);
        Require(_dictionary.GetCount() == _model.size(), "count");
        Require(_dictionary.GetCapacity() == _capacity, "capacity");
        size_t visited = 0;
        for (const auto &pair : _dictionary) {
            ++visited;
            const auto found = _model.find(pair.GetKey());
            Require(found != _model.end(), "iteration found a key the model lacks");
            Require(Values<TValue>::Same(pair.GetValue(), found->second), "iterated value differs");
        }
        Require(visited == _model.size(), "iteration visited a wrong number of pairs");
    }

    void Enumerate() {
        std::unique_ptr<typename TDict::DictionaryEnumerator> pairs(_dictionary.CreateEnumerator());
        std::unique_ptr<typename TDict::KeysEnumerator> keys(_dictionary.CreateKeysEnumerator());
        std::unique_ptr<typename TDict::ValuesEnumerator> values(
            _dictionary.CreateValuesEnumerator());
        bool threw = false;
        try {
            pairs->GetCurrent();
        } catch (const std::out_of_range &) {
            threw = true;
        }
        Require(threw, "GetCurrent before MoveNext did not throw");
        auto iterator = _dictionary.begin();
        size_t visited = 0;
        while (pairs->MoveNext()) {
            Require(keys->MoveNext() && values->MoveNext(), "enumerators of different lengths");
            Require(iterator != _dictionary.end(), "enumerator longer than iteration");
            Require(&pairs->GetCurrent() == &*iterator, "enumerator and iteration differ");
            Require(&keys->GetCurrent() == &iterator->GetKey(), "keys enumerator differs");
            Require(&values->GetCurrent() == &iterator->GetValue(), "values enumerator differs");
            ++iterator;
            ++visited;
        }
        Require(!keys->MoveNext() && !values->MoveNext() && iterator == _dictionary.end(),
                "enumerators of different lengths");
        Require(visited == _model.size(), "enumerated a wrong number of pairs");
        Require(!pairs->MoveNext(), "MoveNext after the end");
        pairs->Reset();
        Require(pairs->MoveNext() == (visited != 0), "MoveNext after Reset");
    }

    Input &_input;
    int _keyMode;
    TDict _dictionary;
    Model _model;
    size_t _capacity;
    int _depth = 0; // nesting of reentrant creators
};

using IntDict = Dictionary<int, int, DefaultEqualityComparer<int>, CountingAllocator>;
using StringDict = Dictionary<int, std::string, DefaultEqualityComparer<int>, CountingAllocator>;
using TrackedDict = Dictionary<Tracked, Tracked, TrackedComparer, CountingAllocator>;
using WideDict = Dictionary<int64_t, int, DefaultEqualityComparer<int64_t>, CountingAllocator>;
using KeyedWideDict = Dictionary<UInt128, int, KeyedComparer<UInt128>, CountingAllocator>;

template <typename TDict>
void RunWith(Input &input, int keyMode, size_t initialCapacity) {
    {
        Runner<TDict> runner(input, keyMode, initialCapacity);
        runner.Run();
    }
    Require(CountingAllocator::Get().liveAllocations == 0, "policy allocations leaked");
    Require(CountingAllocator::Get().sizeMismatches == 0, "Deallocate got a wrong size");
    Require(Tracked::Get().live == 0, "Tracked instances leaked");
    Require(Tracked::Get().doubleDestroys == 0, "a Tracked was destroyed twice");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    CountingAllocator::Reset();
    Tracked::Reset();
    Input input(data, size);
    const uint8_t configuration = input.Byte();
    const int keyMode = configuration & 3;
    const int types = (configuration >> 2) & 3;
    const size_t capacities[] = {31, 0, 67, 100};
    const size_t initialCapacity = capacities[(configuration >> 4) & 3];
    if ((keyMode == 3 || types == 3) && (configuration & 0x40) != 0) {
        RunWith<KeyedWideDict>(input, keyMode, initialCapacity);
    } else if (keyMode == 3 || types == 3) {
        RunWith<WideDict>(input, keyMode, initialCapacity);
    } else if (types == 0) {
        RunWith<IntDict>(input, keyMode, initialCapacity);
    } else if (types == 1) {
        RunWith<StringDict>(input, keyMode, initialCapacity);
    } else {
        RunWith<TrackedDict>(input, keyMode, initialCapacity);
    }
    return 0;
}
