// DictionaryCheckEmptyNdebug.cpp - the library's consistency checks where the includer defines
// NDEBUG empty (`#define NDEBUG`), beside DictionaryCheckTest.cpp's NDEBUG=1 in the same program:
// including the library keeps the definition and the includer's assert disabled, and the checks
// of the destructor's walk and of the rehash still fire.
#undef NDEBUG
#define NDEBUG
#include <cassert>

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "Dictionary.h"

using dictionary::DictionaryInspector;

#ifndef NDEBUG
#error "Dictionary.h must give the includer its NDEBUG back"
#endif

namespace {

/// The includer's assert: disabled here, since this file defines NDEBUG.
template <int N>
int CountEvaluatedAsserts() {
    int evaluated = 0;
    assert((++evaluated, N == 0));
    return evaluated;
}

TEST(DictionaryCheckEmptyNdebug, TheIncludersAssertStaysDisabled) {
    EXPECT_EQ(CountEvaluatedAsserts<1>(), 0);
}

// A test seam: a specialisation of the dictionary's friend for one instantiation used only here,
// able to corrupt the count so that the dictionary's own checks have something to catch.
struct SeamComparer {
    static size_t GetHashCode(int key) { return static_cast<size_t>(key); }
    static bool Equals(int a, int b) { return a == b; }
};
using SeamDict = Dictionary<int, int, SeamComparer>;

} // namespace

namespace dictionary {
template <>
struct DictionaryInspector<SeamDict> {
    static void SetCount(SeamDict &d, size_t count) { d._count = count; }
};
} // namespace dictionary

namespace {

void DestroyWithCount(std::vector<int> keys, size_t count) {
    auto *d = new SeamDict;
    for (int k : keys) {
        d->Add(k, k);
    }
    DictionaryInspector<SeamDict>::SetCount(*d, count);
    delete d;
}

void GrowWithCount(size_t count) {
    SeamDict d;
    for (int k = 0; k <= 30; ++k) {
        d.Add(k, k);
    }
    DictionaryInspector<SeamDict>::SetCount(d, count);
    d.Add(31, 31); // collides while full: the rehash finds fewer pairs than the count
}

TEST(DictionaryCheckEmptyNdebugDeathTest, ChecksStayActiveUnderNdebug) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Two chained pairs but a count of 1: the walk reaches the count before the chain's end.
    EXPECT_DEATH(DestroyWithCount({0, 31}, 1), "Assertion `nextNode == nullptr' failed");
    // Two pairs but a count of 3: the walk runs out of buckets.
    EXPECT_DEATH(DestroyWithCount({0, 1}, 3), "Assertion `destroyed == count' failed");
    EXPECT_DEATH(GrowWithCount(32), "Assertion `table.count == _count' failed");
}

} // namespace
