// DictionaryCheckTest.cpp - the library's consistency checks and the includer's NDEBUG.
//
// Compiled with -DNDEBUG=1, the way many Release builds define it. Including the library must leave
// that definition exactly as it was (so `#if NDEBUG` still works) and the includer's assert disabled,
// while the library's own checks stay active and report in the standard assertion shape.
#include <cassert>

#include "Dictionary.h"

#if !defined(NDEBUG)
#error "including Dictionary.h removed the includer's NDEBUG"
#elif NDEBUG != 1
#error "including Dictionary.h changed the value of the includer's NDEBUG"
#endif

#include <gtest/gtest.h>

#include <cstddef>

using dictionary::DictionaryInspector;

namespace {

struct CheckComparer {
    static size_t GetHashCode(int key) { return static_cast<size_t>(key); }
    static bool Equals(int a, int b) { return a == b; }
};
using CheckDict = Dictionary<int, int, CheckComparer>;

} // namespace

// A friend of this one instantiation only, able to corrupt the count for the checks to catch.
namespace dictionary {
template <>
struct DictionaryInspector<CheckDict> {
    static void SetCount(CheckDict &d, size_t count) { d._count = count; }
    static void ForgetPool(CheckDict &d) { d._pool = nullptr; } // leaks it: the process dies anyway
};
} // namespace dictionary

namespace {

int EvaluatedByTheIncludersAssert() {
    int evaluated = 0;
    assert((++evaluated, false));
    return evaluated;
}

void DestroyWithWrongCount() {
    auto *d = new CheckDict;
    d->Add(0, 0);
    d->Add(1, 1);
    DictionaryInspector<CheckDict>::SetCount(*d, 3);
    delete d;
}

TEST(DictionaryCheck, IncludersAssertStaysDisabledUnderNdebugOne) {
    EXPECT_EQ(EvaluatedByTheIncludersAssert(), 0);
}

TEST(DictionaryCheckDeathTest, LibraryChecksFireUnderNdebugOneInTheStandardShape) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(DestroyWithWrongCount(),
                 "Dictionary\\.h:[0-9]+: .*~Dictionary.*: Assertion `destroyed == count' failed\\.");
}

void RemoveFromAChainWithoutItsPool() {
    CheckDict d;
    d.Add(0, 0);
    d.Add(31, 31); // pooled, behind 0
    DictionaryInspector<CheckDict>::ForgetPool(d);
    d.Remove(31);
}

// The removal checks live in a helper that Remove and Erase share; the diagnostic still names the
// operation that was called.
TEST(DictionaryCheckDeathTest, RemovalChecksNameRemove) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(RemoveFromAChainWithoutItsPool(),
                 "Dictionary\\.h:[0-9]+: .*::Remove\\(const TKey ?&\\).*Assertion `_pool != nullptr' failed\\.");
}

} // namespace
