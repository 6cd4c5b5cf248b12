// DictionaryFailureInjectionTest.cpp - one fixed sequence of operations (in-place inserts,
// collisions, pool creation and growth, growth of the table on the insertion path, removals from
// every chain position, capacity changes, enumerators, Clear), run again and again with a failure
// injected at every point where one can occur:
//
//   * the Nth allocation of the memory policy (once, or from the Nth on for the rest of the run),
//   * the Nth copy of a Tracked key or value,
//   * the Nth call of the global operator new (the pool object, the pool's block records, the
//     enumerators and the strings inside the values), replaced below for this executable only.
//
// N runs from 1 until the sequence completes without reaching the Nth event. After each failure the
// dictionary must equal its state before the failing call (pairs, count, capacity, bucket array and
// pool), its invariants must hold, and the storage and Tracked instances the call had made must be
// gone; the one exception (pool storage taken before the failure) is spelled out at CheckUnchanged.
// An insertion that grows the table is all or nothing as well, capacity included. The failed call is then repeated without a failure, so every
// run must end exactly like the run without injection. After each run: no live allocation, no live Tracked, no double
// destruction, no deallocation with a wrong size.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Dictionary.h"
#include "GlobalNewHook.h"
#include "Inspector.h"
#include "InstrumentedTest.h"
#include "TestSupport.h"

// The global operator new (GlobalNewHook) is armed only around the operation under test, so
// GoogleTest's own allocations never fail. Only its throwing form is counted and failed: the
// non-throwing form, which DefaultMemoryAllocator (and so the counting policy) uses, is injected
// through CountingAllocator.

namespace {

// The counting policy keeps its own books in a std::map, whose nodes come from the global new; a
// failing global new would only disturb those books. So the global-new runs use the default policy
// (the non-throwing global new, counted in GlobalNewHook::Live()) and the other runs the counting one.
using TrackedDict = Dictionary<Tracked, Tracked, TrackedComparer, CountingAllocator>;
using DefaultTrackedDict = Dictionary<Tracked, Tracked, TrackedComparer>;
using Contents = std::map<int, int>; // key number -> value number

constexpr size_t fullCheckPeriod = 16; // steps between complete comparisons in a run

// ---------------------------------------------------------------------------------------------
// The sequence
// ---------------------------------------------------------------------------------------------

enum class Kind {
    Add,
    AddPresent, // Add of a present key: std::invalid_argument, nothing changes
    TryAdd,
    Set,
    GetOrCreateValue,
    Remove,
    SetCapacity,
    TrimExcess,
    GetValueOrDefault,
    Enumerate,
    Clear,
};

const char *Name(Kind kind) {
    static const char *const names[] = {"Add",
                                        "AddPresent",
                                        "TryAdd",
                                        "Set",
                                        "GetOrCreateValue",
                                        "Remove",
                                        "SetCapacity",
                                        "TrimExcess",
                                        "GetValueOrDefault",
                                        "Enumerate",
                                        "Clear"};
    return names[static_cast<int>(kind)];
}

struct Step {
    Kind kind;
    int key;
    int value;       // 1000..9999: all value strings have one length, so assigning one to another
                     // never needs storage (Tracked's own assignment is not all-or-nothing)
    size_t argument; // SetCapacity's request
};

std::vector<Step> MakeSequence() {
    std::vector<Step> s;
    auto add = [&s](Kind kind, int key, int value = 0, size_t argument = 0) {
        s.push_back(Step{kind, key, value, argument});
    };
    // Keys 0..30 fill the 31 buckets in place.
    for (int k = 0; k <= 30; ++k) {
        add(Kind::Add, k, 1000 + k);
    }
    // 67 collides with 5 in the full table: growth to 67 buckets, whose rehash needs no pool; then
    // 67 collides with 0 and creates the pool.
    add(Kind::Add, 67, 1067);
    add(Kind::AddPresent, 67, 1999);
    // A chain of 35 in bucket 0: the pool's first block (32 nodes) runs out and it grows.
    for (int m = 2; m <= 34; ++m) {
        add(m % 2 == 0 ? Kind::TryAdd : Kind::Add, 67 * m, 2000 + m);
    }
    add(Kind::GetOrCreateValue, 67 * 35, 2035); // absent, pooled
    add(Kind::GetOrCreateValue, 0, 2999);       // present: the creator must not run
    add(Kind::Set, 67 * 36, 2036);              // absent; the count reaches the capacity, 67
    add(Kind::Set, 5, 3005);                    // present: copy assignment
    add(Kind::GetValueOrDefault, 5, 0);
    add(Kind::GetValueOrDefault, 4242, 4242); // absent: a copy of the default
    // Removals: inline with a successor, a middle pooled node, the oldest pooled node, the only
    // pair of a bucket, absent keys.
    add(Kind::Remove, 0);
    add(Kind::Remove, 67 * 10);
    add(Kind::Remove, 67);
    add(Kind::Remove, 7);
    add(Kind::Remove, 7);
    add(Kind::Remove, 4242);
    // Three insertions reuse the freed pool slots; the count returns to 66.
    for (int m = 40; m <= 42; ++m) {
        add(Kind::Add, 67 * m, 2000 + m);
    }
    add(Kind::Add, 7, 1007);
    // A colliding absent key in the full table: growth to 137 with a new pool in the rehash, the
    // creator's value made before the rehash.
    add(Kind::GetOrCreateValue, 67 * 43, 2043);
    add(Kind::TryAdd, 67 * 44, 2044);
    add(Kind::Enumerate, 0);
    // Capacity changes: up (601), down to what the count needs (71), and a trim after removals
    // (41).
    add(Kind::SetCapacity, 0, 0, 600);
    add(Kind::SetCapacity, 0, 0, 10);
    add(Kind::TrimExcess, 0);
    for (int m = 2; m <= 30; ++m) {
        add(Kind::Remove, 67 * m);
    }
    add(Kind::TrimExcess, 0);
    add(Kind::Enumerate, 0);
    // Clear (the table keeps its 41 buckets), then collisions again: a fresh pool.
    add(Kind::Clear, 0);
    for (int m = 0; m <= 5; ++m) {
        add(Kind::Add, 41 * m, 5000 + m);
    }
    add(Kind::Set, 41, 5555);
    add(Kind::Remove, 0);
    add(Kind::GetOrCreateValue, 41 * 9, 5009);
    return s;
}

Tracked CreateValue(const Tracked &, const int *valueNumber) {
    return Tracked(*valueNumber);
}

// ---------------------------------------------------------------------------------------------
// Injection modes
// ---------------------------------------------------------------------------------------------

enum class Mode { PolicyOnce, PolicyFromThenOn, Copy, GlobalNew };

const char *Name(Mode mode) {
    switch (mode) {
    case Mode::PolicyOnce:
        return "memory policy, one allocation";
    case Mode::PolicyFromThenOn:
        return "memory policy, every allocation from the Nth on";
    case Mode::Copy:
        return "Tracked copy";
    case Mode::GlobalNew:
        return "global operator new";
    }
    return "?";
}

/// Counts the events of a mode inside the operations under test and fails the Nth one. Between
/// operations nothing is armed, so the test's own checks never fail or count.
class Injector {
public:
    Injector(Mode mode, size_t failAt) : _mode(mode), _remaining(failAt) {}

    void Arm() {
        _fired = false;
        _started = Events();
        if (_remaining == 0 && !_exhausted) {
            return;
        }
        switch (_mode) {
        case Mode::PolicyOnce:
            CountingAllocator::FailAt(_remaining);
            break;
        case Mode::PolicyFromThenOn:
            CountingAllocator::FailAt(_exhausted ? 1 : _remaining, true);
            break;
        case Mode::Copy:
            Tracked::FailCopyAt(_remaining);
            break;
        case Mode::GlobalNew:
            GlobalNewHook::ArmThrowingAt(GlobalNewHook::ArmedCalls() + _remaining);
            break;
        }
    }

    void Disarm() {
        CountingAllocator::FailAt(0);
        Tracked::FailCopyAt(0);
        GlobalNewHook::Disarm();
        const size_t events = Events() - _started;
        if (_remaining != 0) {
            if (events >= _remaining) {
                _fired = true;
                _remaining = 0;
                _exhausted = _mode == Mode::PolicyFromThenOn;
                ++_failures;
            } else {
                _remaining -= events;
            }
        } else if (_exhausted && events != 0) {
            _fired = true; // every later allocation fails too
        }
    }

    /// Whether the operation just disarmed met the injected failure.
    bool Fired() const { return _fired; }
    /// Whether the Nth event was reached at all in this run.
    bool Reached() const { return _failures != 0; }
    /// Whether failures go on after the first (no retries then).
    bool Persistent() const { return _exhausted; }

private:
    size_t Events() const {
        switch (_mode) {
        case Mode::PolicyOnce:
        case Mode::PolicyFromThenOn:
            return CountingAllocator::Get().allocations;
        case Mode::Copy:
            return Tracked::Get().copies;
        case Mode::GlobalNew:
            return GlobalNewHook::ArmedCalls();
        }
        return 0;
    }

    Mode _mode;
    size_t _remaining; // events before the failing one, counted down across operations
    size_t _started = 0;
    size_t _failures = 0;
    bool _fired = false;
    bool _exhausted = false;
};

// ---------------------------------------------------------------------------------------------
// One run of the sequence
// ---------------------------------------------------------------------------------------------

template <typename TDict>
Contents Read(const TDict &d) {
    Contents contents;
    for (const auto &pair : d) {
        EXPECT_EQ(pair.GetKey().alive, Tracked::aliveStamp);
        EXPECT_EQ(pair.GetValue().alive, Tracked::aliveStamp);
        EXPECT_EQ(pair.GetValue().payload, Tracked::Text(pair.GetValue().value));
        EXPECT_TRUE(contents.emplace(pair.GetKey().value, pair.GetValue().value).second)
            << "key " << pair.GetKey().value << " visited twice";
    }
    return contents;
}

/// The observable state of the dictionary, and what a failed call must not change (the pairs
/// themselves are compared with the model, which a failed call does not change either).
template <typename TDict>
struct State {
    using Inspector = DictionaryInspector<TDict>;
    size_t count;
    size_t capacity;
    const void *buckets;
    const void *pool;
    size_t poolBlocks;
    size_t policyLive;
    long trackedLive;

    explicit State(const TDict &d)
        : count(d.GetCount()), capacity(d.GetCapacity()), buckets(Inspector::Buckets(d)),
          pool(Inspector::GetPool(d)),
          poolBlocks(Inspector::HasPool(d)
                         ? Inspector::PoolInspector::BlockLengths(*Inspector::GetPool(d)).size()
                         : 0),
          policyLive(CountingAllocator::Get().liveAllocations), trackedLive(Tracked::Get().live) {}
};

/// What each step leaves in the run without injection: the reference for every other run.
struct Reference {
    std::vector<Contents> contents;
    std::vector<size_t> capacities;
};

struct Totals {
    size_t failurePoints = 0;
    size_t keptPoolStorage = 0; // failures that kept a new pool or pool block (see below)
};

template <typename TDict>
class SequenceRun {
    using Inspector = DictionaryInspector<TDict>;
    static constexpr bool countedPolicy = std::is_same_v<TDict, TrackedDict>;

public:
    SequenceRun(const std::vector<Step> &steps, Injector &injector, const Reference *reference,
                Totals &totals)
        : _steps(steps), _injector(injector), _reference(reference), _totals(totals) {}

    /// Runs the sequence; fills `recorded` (when given) with the state after every step.
    void Run(Reference *recorded) {
        TDict d;
        for (size_t i = 0; i < _steps.size(); ++i) {
            const Step &step = _steps[i];
            SCOPED_TRACE("step " + std::to_string(i) + ": " + Name(step.kind) + " " +
                         std::to_string(step.key));
            const State<TDict> before(d);
            bool failed = Execute(d, step, true);
            if (failed) {
                CheckUnchanged(d, before, i);
                if (!_injector.Persistent()) {
                    // The same call again, without a failure, must now do what it should.
                    failed = Execute(d, step, false);
                    EXPECT_FALSE(failed) << "the repeated call failed again";
                }
            }
            if (!failed) {
                Apply(step);
            }
            // Everything after a failure, at the end, every few steps, and always while recording.
            if (failed || _injector.Fired() || recorded != nullptr || i % fullCheckPeriod == 0 ||
                i + 1 == _steps.size()) {
                EXPECT_EQ(Inspector::CheckInvariants(d), "");
                EXPECT_EQ(Read(d), _model);
            }
            EXPECT_EQ(d.GetCount(), _model.size());
            if (_reference != nullptr && !_injector.Persistent()) {
                EXPECT_EQ(d.GetCapacity(), _reference->capacities[i]);
                EXPECT_EQ(_model, _reference->contents[i]);
            }
            if (recorded != nullptr) {
                recorded->contents.push_back(_model);
                recorded->capacities.push_back(d.GetCapacity());
            }
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }

private:
    /// Runs one step with the injector armed (or not); checks its result against the model and
    /// returns whether it failed with an injected exception.
    bool Execute(TDict &d, const Step &step, bool armed) {
        const Tracked key(step.key);
        const Tracked value(step.value);
        const auto found = _model.find(step.key);
        const bool present = found != _model.end();
        int creatorValue = step.value;
        const long globalLive = GlobalNewHook::Live();
        if (armed) {
            _injector.Arm();
        }
        bool failed = false;
        bool result = false;
        int read = 0;
        size_t visited = 0;
        try {
            switch (step.kind) {
            case Kind::Add:
                d.Add(key, value);
                break;
            case Kind::AddPresent:
                try {
                    d.Add(key, value);
                    result = true;
                } catch (const std::invalid_argument &) {
                }
                break;
            case Kind::TryAdd:
                result = d.TryAdd(key, value);
                break;
            case Kind::Set:
                d.Set(key, value);
                break;
            case Kind::GetOrCreateValue:
                read =
                    d.GetOrCreateValue(key, &CreateValue, static_cast<const int *>(&creatorValue))
                        .value;
                break;
            case Kind::Remove:
                result = d.Remove(key);
                break;
            case Kind::SetCapacity:
                result = d.SetCapacity(step.argument);
                break;
            case Kind::TrimExcess:
                result = d.TrimExcess();
                break;
            case Kind::GetValueOrDefault:
                read = d.GetValueOrDefault(key, value).value;
                read += d.GetValueOrDefault(key).value == (present ? found->second : 0) ? 0 : 1;
                break;
            case Kind::Enumerate: {
                std::unique_ptr<typename TDict::DictionaryEnumerator> pairs(d.CreateEnumerator());
                std::unique_ptr<typename TDict::KeysEnumerator> keys(d.CreateKeysEnumerator());
                std::unique_ptr<typename TDict::ValuesEnumerator> values(
                    d.CreateValuesEnumerator());
                while (pairs->MoveNext()) {
                    result = !keys->MoveNext() || !values->MoveNext() ||
                             keys->GetCurrent().value != pairs->GetCurrent().GetKey().value ||
                             &values->GetCurrent() != &pairs->GetCurrent().GetValue();
                    if (result) {
                        break;
                    }
                    ++visited;
                }
                break;
            }
            case Kind::Clear:
                d.Clear();
                break;
            }
        } catch (const std::bad_alloc &) {
            failed = true;
        } catch (const CopyFailure &) {
            failed = true;
        }
        if (armed) {
            _injector.Disarm();
        }
        _globalLiveChange = GlobalNewHook::Live() - globalLive;
        if (failed) {
            EXPECT_TRUE(armed && _injector.Fired()) << "an exception nobody injected";
            return true;
        }
        EXPECT_FALSE(armed && _injector.Fired() && !_injector.Persistent())
            << "the injected failure was swallowed";
        // The results, against the model.
        switch (step.kind) {
        case Kind::AddPresent:
            EXPECT_TRUE(present);
            EXPECT_FALSE(result) << "Add of a present key did not throw";
            break;
        case Kind::TryAdd:
            EXPECT_EQ(result, !present);
            break;
        case Kind::GetOrCreateValue:
            EXPECT_EQ(read, present ? found->second : step.value);
            break;
        case Kind::Remove:
            EXPECT_EQ(result, present);
            break;
        case Kind::GetValueOrDefault:
            EXPECT_EQ(read, present ? found->second : step.value);
            break;
        case Kind::Enumerate:
            EXPECT_FALSE(result) << "the enumerators disagree";
            EXPECT_EQ(visited, _model.size());
            break;
        default:
            break;
        }
        return false;
    }

    /// The model after a successful step.
    void Apply(const Step &step) {
        switch (step.kind) {
        case Kind::Add:
        case Kind::TryAdd:
        case Kind::GetOrCreateValue:
            _model.emplace(step.key, step.value);
            break;
        case Kind::Set:
            _model[step.key] = step.value;
            break;
        case Kind::Remove:
            _model.erase(step.key);
            break;
        case Kind::Clear:
            _model.clear();
            break;
        default:
            break;
        }
    }

    /// After an injected failure: the state before the call, with everything the call built gone.
    ///
    /// Pool storage is the first exception. A pooled insertion takes its slot first, creating the
    /// pool or growing it by a block if need be, and gives the slot back to the free list when the
    /// node cannot be built. The pool (or its new block) then stays, as capacity for the next
    /// insertion; CheckInvariants proves that the slot is on the free list.
    ///
    /// The capacity never changes: an insertion that grows the table places its new pair in the new
    /// table before committing it, so a failure there (the pool object, its first block, a further
    /// block, a copy) leaves the old table in place.
    void CheckUnchanged(const TDict &d, const State<TDict> &before, size_t stepIndex) {
        SCOPED_TRACE("step " + std::to_string(stepIndex));
        ++_totals.failurePoints;
        const State<TDict> after(d);
        EXPECT_EQ(Read(d), _model) << "the pairs changed";
        EXPECT_EQ(after.count, before.count);
        EXPECT_EQ(after.trackedLive, before.trackedLive) << "Tracked instances leaked or lost";
        EXPECT_EQ(Inspector::CheckInvariants(d), "");
        EXPECT_EQ(after.capacity, before.capacity) << "a failed call changed the capacity";
        EXPECT_EQ(after.buckets, before.buckets);
        if (after.pool != before.pool) {
            EXPECT_EQ(before.pool, nullptr) << "the pool was replaced";
        }
        ASSERT_GE(after.poolBlocks, before.poolBlocks);
        const size_t blocksAdded = after.poolBlocks - before.poolBlocks;
        EXPECT_LE(blocksAdded, 1u);
        if (blocksAdded != 0) {
            ++_totals.keptPoolStorage;
        }
        // A new block (or pool) costs one policy allocation and one global new, its record (or the
        // pool object). The policy's storage comes from the global new as well, and the counting
        // policy's books take one more node.
        if (countedPolicy) {
            EXPECT_EQ(after.policyLive, before.policyLive + blocksAdded)
                << "policy allocations leaked";
            EXPECT_EQ(_globalLiveChange, static_cast<long>(3 * blocksAdded))
                << "global allocations leaked";
        } else {
            EXPECT_EQ(_globalLiveChange, static_cast<long>(2 * blocksAdded))
                << "global allocations leaked";
        }
    }

    const std::vector<Step> &_steps;
    Injector &_injector;
    const Reference *_reference;
    Totals &_totals;
    Contents _model;
    long _globalLiveChange = 0; // global allocations the last call left behind
};

template <typename TDict>
Reference RecordReference(const std::vector<Step> &steps) {
    CountingAllocator::Reset();
    Tracked::Reset();
    Injector none(Mode::Copy, 0);
    Totals totals;
    Reference reference;
    SequenceRun<TDict>(steps, none, nullptr, totals).Run(&reference);
    ExpectInstrumentsClean();
    EXPECT_EQ(totals.failurePoints, 0u);
    return reference;
}

/// Runs the sequence with failure number 1, 2, ... until it completes without reaching it.
template <typename TDict>
void SweepFailurePoints(Mode mode) {
    const std::vector<Step> steps = MakeSequence();
    const Reference reference = RecordReference<TDict>(steps);
    ASSERT_FALSE(::testing::Test::HasFailure());
    ASSERT_EQ(reference.capacities[31], 67u) << "the sequence no longer grows where it should";

    Totals totals;
    size_t n = 1;
    for (;; ++n) {
        SCOPED_TRACE(std::string(Name(mode)) + " number " + std::to_string(n) + " fails");
        const long globalLive = GlobalNewHook::Live();
        CountingAllocator::Reset();
        Tracked::Reset();
        Injector injector(mode, n);
        SequenceRun<TDict>(steps, injector, &reference, totals).Run(nullptr);
        if (::testing::Test::HasFailure()) {
            break; // (GoogleTest's failure records themselves use the global new)
        }
        ExpectInstrumentsClean();
        EXPECT_EQ(GlobalNewHook::Live(), globalLive) << "global allocations leaked";
        if (::testing::Test::HasFailure() || !injector.Reached()) {
            break;
        }
        ASSERT_LT(n, 100000u) << "the sequence never completes";
    }
    EXPECT_GT(n, 1u) << "no failure point at all";
    std::cout << "[ injection ] " << Name(mode) << ": " << n - 1 << " failure points, "
              << totals.failurePoints << " failed calls checked, " << totals.keptPoolStorage
              << " kept a new pool or pool block" << std::endl;
    ::testing::Test::RecordProperty("failurePoints", std::to_string(n - 1));
}

void PrintTo(Mode mode, std::ostream *out) {
    *out << Name(mode);
}

class DictionaryFailureInjection : public ::testing::TestWithParam<Mode> {};

TEST_P(DictionaryFailureInjection, EveryFailurePointLeavesTheDictionaryAsItWas) {
    if (GetParam() == Mode::GlobalNew) {
        SweepFailurePoints<DefaultTrackedDict>(GetParam());
    } else {
        SweepFailurePoints<TrackedDict>(GetParam());
    }
}

INSTANTIATE_TEST_SUITE_P(Reliability, DictionaryFailureInjection,
                         ::testing::Values(Mode::PolicyOnce, Mode::PolicyFromThenOn, Mode::Copy,
                                           Mode::GlobalNew),
                         [](const ::testing::TestParamInfo<Mode> &info) {
                             switch (info.param) {
                             case Mode::PolicyOnce:
                                 return std::string("PolicyAllocation");
                             case Mode::PolicyFromThenOn:
                                 return std::string("PolicyAllocationFromThenOn");
                             case Mode::Copy:
                                 return std::string("TrackedCopy");
                             case Mode::GlobalNew:
                                 return std::string("GlobalNew");
                             }
                             return std::string("Unknown");
                         });

// ---------------------------------------------------------------------------------------------
// A failure after the rehash has built the new table, pinned down on its own
// ---------------------------------------------------------------------------------------------

class DictionaryGrowthThenPoolFailure : public InstrumentedTest {
protected:

    /// Keys 0..30 fill 31 buckets; 67 then collides with 5 in the full table. The growth to 67
    /// buckets needs no pool for the old pairs, and 67 lands on key 0 in the new table, so placing
    /// it needs the new pool: the last request before the new table is committed. `arm` makes that
    /// request fail.
    template <typename TDict, typename TArm>
    static void Check(TArm arm) {
        using DictInspector = DictionaryInspector<TDict>;
        using TKey = typename TDict::key_type;
        using TValue = typename TDict::mapped_type;
        TDict d;
        for (int k = 0; k <= 30; ++k) {
            d.Add(TKey(k), TValue(1000 + k));
        }
        const TKey key(67);
        const TValue value(1067);
        arm();
        EXPECT_THROW(d.Add(key, value), std::bad_alloc);
        GlobalNewHook::Disarm();
        CountingAllocator::FailAt(0);
        EXPECT_EQ(d.GetCapacity(), 31u) << "the growth must be rolled back with the insertion";
        EXPECT_EQ(d.GetCount(), 31u);
        EXPECT_FALSE(d.ContainsKey(key));
        EXPECT_FALSE(DictInspector::HasPool(d));
        for (int k = 0; k <= 30; ++k) {
            ASSERT_NE(d.TryGetValue(TKey(k)), nullptr) << k;
            EXPECT_TRUE(*d.TryGetValue(TKey(k)) == TValue(1000 + k)) << k;
        }
        EXPECT_EQ(DictInspector::CheckInvariants(d), "");

        d.Add(key, value); // the retry grows and adds
        EXPECT_EQ(d.GetCapacity(), 67u);
        EXPECT_EQ(DictInspector::ChainKeys(d, 0).size(), 2u);
        EXPECT_EQ(DictInspector::CheckInvariants(d), "");
    }
};

// When that request fails, the new table is released and the old one stays, capacity included;
// nothing is added, and the same call succeeds afterwards.
TEST_F(DictionaryGrowthThenPoolFailure, PoolBlockFromThePolicyRollsTheGrowthBack) {
    // Allocation 1 is the new bucket array, 2 the new pool's first block.
    Check<TrackedDict>([] { CountingAllocator::FailAt(2); });
    EXPECT_EQ(Tracked::Get().live, 0);
    EXPECT_EQ(CountingAllocator::Get().allocations, 5u)
        << "buckets 31, buckets 67, failed block, then the retry's buckets 67 and block";
}

TEST_F(DictionaryGrowthThenPoolFailure, PoolObjectFromGlobalNewRollsTheGrowthBack) {
    // With int pairs and the default policy the rehash makes no throwing global new (its bucket
    // array comes from the non-throwing form): the request that fails is the pool object's.
    const long globalLive = GlobalNewHook::Live();
    Check<Dictionary<int, int>>([] {
        GlobalNewHook::ArmThrowingAt(GlobalNewHook::ArmedCalls() + 1);
    });
    EXPECT_EQ(GlobalNewHook::Live(), globalLive);
}

} // namespace
