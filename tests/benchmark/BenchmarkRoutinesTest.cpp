// Tests of the Benchmark program's routines, called directly: the phase checks and their failure
// paths, the timing harness's line handling, the random-key generator, the random test's
// bookkeeping, and the GetOrCreateValue exercise with its value creator.
//
// The program's source is compiled into this test with a small item count and without main()
// (BENCHMARK_ITEM_COUNT and BENCHMARK_NO_MAIN, set in tests/CMakeLists.txt).

#include "Benchmark.cpp"

#include "GlobalNewHook.h"
#include "TextPattern.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <typeinfo>
#include <vector>

// GlobalNewHook::Live() counts the blocks from the global allocation functions that are still
// allocated; the difference of two readings is what the code between them left allocated.

namespace {

// ---------------------------------------------------------------------------------------------
// Console capture
// ---------------------------------------------------------------------------------------------

/// Redirects std::cout (and std::cerr) into strings for its lifetime, also when an exception
/// leaves the scope.
class CapturedConsole {
public:
    // rdbuf(new) installs the new buffer and returns the one in use until then, so one call per
    // stream both redirects it and saves what the destructor needs.
    CapturedConsole()
        : _oldOut(std::cout.rdbuf(_out.rdbuf())), _oldErr(std::cerr.rdbuf(_err.rdbuf())) {}
    // The streams get their own buffers back before _out and _err are destroyed. Without this,
    // std::cout and std::cerr would keep pointing into dead string buffers and the next write
    // would be undefined behaviour.
    ~CapturedConsole() {
        std::cout.rdbuf(_oldOut);
        std::cerr.rdbuf(_oldErr);
    }
    // A copy would put the old buffers back when it is destroyed, ending the redirection while the
    // first object still relies on it.
    CapturedConsole(const CapturedConsole &) = delete;
    CapturedConsole &operator=(const CapturedConsole &) = delete;

    // Returns a copy of everything written so far, so a test can read it while the capture is
    // still active.
    std::string Out() const { return _out.str(); }
    std::string Err() const { return _err.str(); }

private:
    // Members are initialised in the order of their declaration. The two string streams have to
    // stay above the saved pointers, because the initialisers of those pointers already hand out
    // the buffers of _out and _err.
    std::ostringstream _out;
    std::ostringstream _err;
    std::streambuf *_oldOut;
    std::streambuf *_oldErr;
};

/// A sink that stores and allocates nothing, for the leak checks.
class DiscardBuffer : public std::streambuf {
protected:
    // The buffer has no put area, so a single character arrives here. not_eof returns a value
    // other than end-of-file even when c is end-of-file, so the stream sees a success.
    int overflow(int c) override { return traits_type::not_eof(c); }
    // Reports all n characters as written. A smaller number would make the stream set its error
    // state and drop later output.
    std::streamsize xsputn(const char *, std::streamsize n) override { return n; }
};

// Used in place of CapturedConsole where printing code runs between two readings of
// GlobalNewHook::Live(): a growing captured string would itself be counted as a live block. Only
// std::cout is redirected.
class DiscardedConsole {
public:
    DiscardedConsole() : _old(std::cout.rdbuf(&_sink)) {}
    ~DiscardedConsole() { std::cout.rdbuf(_old); }
    DiscardedConsole(const DiscardedConsole &) = delete;
    DiscardedConsole &operator=(const DiscardedConsole &) = delete;

private:
    // Has to stay above _old, whose initialiser installs this buffer in std::cout.
    DiscardBuffer _sink;
    std::streambuf *_old;
};

// The item count as it appears in the program's labels. The expected texts are built from it, so
// they follow whatever count the test is compiled with.
std::string Items() {
    return std::to_string(itemCount);
}

// The four lines of a sequential test's phases, '#' standing for each time.
std::string SequentialPhases() {
    return "Adding " + Items() +
           " items: # milliseconds.\n"
           "Searching all the items by key: # milliseconds.\n"
           "Removing all items by key: # milliseconds.\n"
           "Re-adding all items: # milliseconds.\n";
}

// Expects `thrown` to be exactly what a failed check throws (a plain std::exception) when
// `message` is null, and otherwise the dictionary's std::invalid_argument with that message.
void ExpectFailure(const std::exception &thrown, const char *message) {
    // typeid of a reference to a polymorphic class gives the dynamic type. A std::invalid_argument
    // also lands in a handler for std::exception, so only this exact comparison tells a failed
    // check of the driver from an error raised by the dictionary.
    if (message == nullptr) {
        EXPECT_EQ(typeid(thrown), typeid(std::exception)) << typeid(thrown).name();
    } else {
        EXPECT_EQ(typeid(thrown), typeid(std::invalid_argument)) << typeid(thrown).name();
        EXPECT_STREQ(thrown.what(), message);
    }
}

// Runs `action` through Measure on `collection` and checks that it fails, that the label was
// written and that no time followed it.
template <typename T>
void ExpectMeasuredFailure(void (*action)(T &), T &collection, const std::string &label,
                           const char *message) {
    // Starts before Measure so that the label is captured too, and lives outside the try block so
    // that the text can still be compared after the exception.
    CapturedConsole console;
    try {
        Measure(action, collection);
        // Records the failure without leaving the function under GoogleTest's default settings, so
        // the label is compared in this case too.
        ADD_FAILURE() << "no exception";
    } catch (const std::exception &thrown) {
        ExpectFailure(thrown, message);
    }
    // The whole output has to equal the label. A time or any other text after it would make the
    // strings differ, which is how the missing time is proved.
    EXPECT_EQ(console.Out(), label);
}

// Both texts are compared character by character with what() of the dictionary's exceptions, so a
// change of wording there has to be made here as well.
const char *const missingKey = "There's no value for the given key.";
const char *const duplicateKey = "There's already a value for the given key.";

// ---------------------------------------------------------------------------------------------
// Sequential phases
// ---------------------------------------------------------------------------------------------

TEST(SequentialTest, DictionaryPhasesPassAndLeaveTheFullDictionary) {
    IntDictionary dictionary;
    CapturedConsole console;
    TestDictionary(dictionary);
    EXPECT_TRUE(MatchText(console.Out(), SequentialPhases())) << console.Out();
    // The count and the loop below work together: if there are exactly itemCount entries and every
    // key from 0 to itemCount - 1 is found, no other key can be left over.
    ASSERT_EQ(dictionary.GetCount(), static_cast<size_t>(itemCount));
    for (int i = 0; i < itemCount; i++) {
        // The stored value is the negated key, for example -3 under key 3, so a mix-up of key and
        // value shows for every key except 0.
        ASSERT_EQ(dictionary.GetValue(i), -i) << i;
    }
}

TEST(SequentialTest, MapPhasesPassAndLeaveTheFullMap) {
    std::map<int, int> map;
    CapturedConsole console;
    TestMap(map);
    EXPECT_TRUE(MatchText(console.Out(), SequentialPhases())) << console.Out();
    ASSERT_EQ(map.size(), static_cast<size_t>(itemCount));
    // With itemCount distinct integer keys, a smallest key of 0 and a largest of itemCount - 1
    // leave no room for a gap or a stray key. For a count of 5, five different integers from 0 to
    // 4 can only be 0, 1, 2, 3, 4.
    EXPECT_EQ(map.begin()->first, 0);
    EXPECT_EQ(map.rbegin()->first, itemCount - 1);
    EXPECT_EQ(map.rbegin()->second, -(itemCount - 1));
}

TEST(SequentialTest, RunTestFreesTheCollection) {
    DiscardedConsole console;
    // Read after the console is redirected and before any collection exists, so the difference at
    // the end comes from the two RunTest calls alone.
    const long before = GlobalNewHook::Live();
    RunTest<IntDictionary>("Dictionary", TestDictionary);
    RunTest<std::map<int, int>>("Map", TestMap);
    EXPECT_EQ(GlobalNewHook::Live(), before);
}

TEST(SequentialTest, RunTestFramesThePhasesWithItsTimes) {
    CapturedConsole console;
    RunTest<IntDictionary>("Dictionary", TestDictionary);
    RunTest<std::map<int, int>>("Map", TestMap);
    const std::string out = console.Out();
    const std::string frame = SequentialPhases() +
                              "Time to destroy the entire collection: # milliseconds.\n"
                              "Full test finished in # milliseconds.\n\n";
    // MatchText puts the number found at each '#' here in order. One frame holds six: four phases,
    // the destruction and the full time. The dictionary's destruction and full time are therefore
    // at 4 and 5, the map's at 10 and 11.
    std::vector<long long> times;
    ASSERT_TRUE(
        MatchText(out, "Testing Dictionary...\n" + frame + "Testing Map...\n" + frame, &times))
        << out;
    // Stops the test on a wrong count, so the indexes up to 11 below stay inside the vector.
    ASSERT_EQ(times.size(), 12u);
    EXPECT_GE(times[5], times[4]) << "the full time covers the destruction";
    EXPECT_GE(times[11], times[10]);
}

// One way to make a phase fail: `prepare` brings a new dictionary into a state that breaks one
// expectation of `action`, which then has to write `label` and throw.
struct DictionaryFailureCase {
    const char *name;
    void (*prepare)(IntDictionary &);
    void (*action)(IntDictionary &);
    std::string label;
    const char *message; // null: a failed check of the driver
};

// Key -1 lies outside 0 to itemCount - 1, so it collides with none of the phase's own keys; all of
// them go in and the dictionary ends up with one entry too many.
void AddExtraKey(IntDictionary &dictionary) {
    dictionary.Add(-1, 1);
}
// Repeats what the phases before the re-adding do, filling and then emptying the dictionary, and
// leaves one stray key behind. The re-adding thus starts with a count of 1 instead of 0.
void FillRemoveAllAndAddExtraKey(IntDictionary &dictionary) {
    for (int i = 0; i < itemCount; i++) {
        dictionary.Add(i, -i);
    }
    for (int i = 0; i < itemCount; i++) {
        dictionary.Remove(i);
    }
    dictionary.Add(-5, 5);
}
// This key is one that the phase adds itself, so the error comes from the dictionary's Add and
// carries the duplicate message, not from the driver's check of the count.
void AddMiddleKey(IntDictionary &dictionary) {
    dictionary.Add(itemCount / 2, 0);
}
// Stores i where the phases expect -i. Key 0 still looks right because -0 is 0; the first wrong
// value is the one under key 1.
void FillWithWrongValues(IntDictionary &dictionary) {
    for (int i = 0; i < itemCount; i++) {
        dictionary.Add(i, i);
    }
}
// The loop stops at itemCount - 2, so only the last key is missing. A phase that ended one key
// early would not notice it and the case would fail.
void FillAllButLast(IntDictionary &dictionary) {
    for (int i = 0; i < itemCount - 1; i++) {
        dictionary.Add(i, -i);
    }
}
void LeaveEmpty(IntDictionary &) {}

// A missing key gives different errors by phase: the lookup passes on the dictionary's own
// exception with its message, while the removal ends in the driver's plain std::exception, hence
// nullptr there.
const std::vector<DictionaryFailureCase> dictionaryFailureCases = {
    {"AddWithWrongCount", AddExtraKey, DictionaryAdd, "Adding " + Items() + " items: ", nullptr},
    {"AddWithDuplicate", AddMiddleKey, DictionaryAdd,
     "Adding " + Items() + " items: ", duplicateKey},
    {"LookupOfMissingKey", LeaveEmpty, DictionaryLookupByKey,
     "Searching all the items by key: ", missingKey},
    {"LookupOfLastMissingKey", FillAllButLast, DictionaryLookupByKey,
     "Searching all the items by key: ", missingKey},
    {"LookupOfWrongValue", FillWithWrongValues, DictionaryLookupByKey,
     "Searching all the items by key: ", nullptr},
    {"RemoveOfMissingKey", FillAllButLast, DictionaryRemoveAllByKey,
     "Removing all items by key: ", nullptr},
    {"ReAddWithWrongCount", FillRemoveAllAndAddExtraKey, DictionaryAddSecondTime,
     "Re-adding all items: ", nullptr},
};

// Test names show the case's name instead of its bytes.
void PrintTo(const DictionaryFailureCase &failure, std::ostream *stream) {
    *stream << failure.name;
}

class DictionaryPhaseFailure : public ::testing::TestWithParam<DictionaryFailureCase> {};

TEST_P(DictionaryPhaseFailure, ThrowsAfterTheLabelAndWritesNoTime) {
    const DictionaryFailureCase &failure = GetParam();
    IntDictionary dictionary;
    // Runs outside the try block of ExpectMeasuredFailure, so an exception thrown by the
    // preparation fails the test instead of passing for the expected one.
    failure.prepare(dictionary);
    ExpectMeasuredFailure(failure.action, dictionary, failure.label, failure.message);
}

INSTANTIATE_TEST_SUITE_P(Cases, DictionaryPhaseFailure, ::testing::ValuesIn(dictionaryFailureCases),
                         [](const ::testing::TestParamInfo<DictionaryFailureCase> &info) {
                             // GoogleTest appends this to the test's name, so the names in the
                             // table have to be unique and consist of letters, digits and
                             // underscores.
                             return info.param.name;
                         });

// Has no message field, unlike DictionaryFailureCase: every failure expected here is a plain
// std::exception from the driver's own checks.
struct MapFailureCase {
    const char *name;
    void (*prepare)(std::map<int, int> &);
    void (*action)(std::map<int, int> &);
    std::string label;
};

void MapAddExtraKey(std::map<int, int> &map) {
    map[-1] = 1;
}
void MapFillWithWrongValues(std::map<int, int> &map) {
    for (int i = 0; i < itemCount; i++) {
        map[i] = i;
    }
}
void MapFillAllButLast(std::map<int, int> &map) {
    for (int i = 0; i < itemCount - 1; i++) {
        map[i] = -i;
    }
}

// MapAddExtraKey also serves the re-adding: a map holding just the stray key already has the state
// needed there. There is no case for a duplicate key, since std::map does not throw when a key
// already exists.
const std::vector<MapFailureCase> mapFailureCases = {
    {"AddWithWrongCount", MapAddExtraKey, MapAdd, "Adding " + Items() + " items: "},
    {"LookupOfWrongValue", MapFillWithWrongValues, MapLookupByKey,
     "Searching all the items by key: "},
    {"LookupOfMissingKey", MapFillAllButLast, MapLookupByKey, "Searching all the items by key: "},
    {"RemoveOfMissingKey", MapFillAllButLast, MapRemoveAllByKey, "Removing all items by key: "},
    {"ReAddWithWrongCount", MapAddExtraKey, MapAddSecondTime, "Re-adding all items: "},
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of MapFailureCase.
void PrintTo(const MapFailureCase &failure, std::ostream *stream) {
    *stream << failure.name;
}

class MapPhaseFailure : public ::testing::TestWithParam<MapFailureCase> {};

TEST_P(MapPhaseFailure, ThrowsAfterTheLabelAndWritesNoTime) {
    const MapFailureCase &failure = GetParam();
    std::map<int, int> map;
    failure.prepare(map);
    ExpectMeasuredFailure(failure.action, map, failure.label, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, MapPhaseFailure, ::testing::ValuesIn(mapFailureCases),
                         [](const ::testing::TestParamInfo<MapFailureCase> &info) {
                             return info.param.name;
                         });

// ---------------------------------------------------------------------------------------------
// Random keys
// ---------------------------------------------------------------------------------------------

// The key formula computed independently: 64-bit arithmetic cut to 32 bits, reinterpreted.
int ExpectedKey(int value1, int value2, int value3) {
    // std::rand never returns a negative number, so the casts add no sign bits. The two shifted
    // draws are combined by exclusive or first, then the first draw is or-ed in. Draws 1, 1, 1
    // give 32768 ^ 131072 = 163840, and with the low bit 163841.
    const std::uint64_t wide =
        static_cast<std::uint64_t>(value1) |
        ((static_cast<std::uint64_t>(value2) << 15) ^ (static_cast<std::uint64_t>(value3) << 17));
    // Drops everything above bit 31. A second draw of 65536 shifted by 15 sets exactly bit 31, so
    // with the other draws 0 the key is INT_MIN.
    const std::uint32_t bits = static_cast<std::uint32_t>(wide & 0xFFFFFFFFu);
    std::int32_t key;
    // Copies the bit pattern, which avoids converting an unsigned value above INT_MAX to a signed
    // type, a conversion whose result was implementation-defined before C++20.
    std::memcpy(&key, &bits, sizeof key);
    return key;
}

class RandomKey : public ::testing::TestWithParam<unsigned int> {};

TEST_P(RandomKey, CombinesThreeDrawsOfTheGenerator) {
    const unsigned int seed = GetParam();
    std::srand(seed);
    std::vector<int> expected;
    for (int k = 0; k < 8; k++) {
        // Three separate statements fix the order of the draws. As arguments of a single call they
        // could be evaluated in any order, and the draws would change places.
        const int value1 = std::rand();
        const int value2 = std::rand();
        const int value3 = std::rand();
        expected.push_back(ExpectedKey(value1, value2, value3));
    }
    // Seeding again with the same value restarts the same sequence, so myrandom sees the draws
    // that the expected keys were built from. Nothing else may call std::rand in between.
    std::srand(seed);
    for (size_t k = 0; k < expected.size(); k++) {
        EXPECT_EQ(myrandom(), expected[k]) << "draw " << k;
    }
}

// The seeds include both ends of the unsigned range, 0 and 4294967295.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomKey,
                         ::testing::Values(0u, 1u, 42u, 1734825600u, 4294967295u),
                         [](const ::testing::TestParamInfo<unsigned int> &info) {
                             return "Seed" + std::to_string(info.param);
                         });

TEST(RandomKeyRange, DrawsNegativeAndNonNegativeKeys) {
    std::srand(7);
    int negative = 0;
    int highBitOnly = 0;
    for (int k = 0; k < 1000; k++) {
        const int key = myrandom();
        negative += key < 0 ? 1 : 0;
        // 0x3FFFFFFF is the largest number with bits 30 and 31 both clear, so a key above it is
        // non-negative and has bit 30 set.
        highBitOnly += key > 0x3FFFFFFF ? 1 : 0;
    }
    // A wide band around the 500 expected if the sign bit is set in half of the draws. std::rand's
    // sequence depends on the C library, so no exact number can be asked for.
    EXPECT_GT(negative, 300);
    EXPECT_LT(negative, 700);
    EXPECT_GT(highBitOnly, 0); // bit 30 is reachable for non-negative keys too
}

// ---------------------------------------------------------------------------------------------
// Random test
// ---------------------------------------------------------------------------------------------

class RandomTest : public ::testing::Test {
protected:
    // The counters are globals of the included program and the searches add to them without
    // clearing them first. Without this reset, the counts of one test would carry over into the
    // next in the same process.
    void SetUp() override {
        dictionaryFoundCount = 0;
        dictionaryNotFoundCount = 0;
        mapFoundCount = 0;
        mapNotFoundCount = 0;
    }
};

TEST_F(RandomTest, SameSeedGivesBothContainersTheSameContents) {
    IntDictionary dictionary;
    std::map<int, int> map;
    {
        CapturedConsole console;
        std::srand(12345);
        DictionaryAddRandomValues(dictionary);
        // Seeded again so that the map is filled from the same keys in the same order as the
        // dictionary.
        std::srand(12345);
        MapAddRandomValues(map);
        // The fill functions are called directly here, not through Measure, so each writes its
        // label and no time follows.
        EXPECT_EQ(console.Out(), "Adding: Adding: ");
    }
    // Equal sizes, together with the loop below that finds each key of the map in the dictionary,
    // prove that both hold the same set of keys.
    ASSERT_EQ(dictionary.GetCount(), map.size());
    EXPECT_LT(map.begin()->first, 0) << "negative keys are stored like any other";
    for (const auto &entry : map) {
        const int *value = dictionary.TryGetValue(entry.first);
        // Has to be an ASSERT: the next line dereferences the pointer, which is null for an absent
        // key.
        ASSERT_NE(value, nullptr) << entry.first;
        EXPECT_EQ(*value, entry.second) << entry.first; // the index of the key's last drawing
    }
}

TEST_F(RandomTest, SearchesFindWhatAnIndependentSetFindsAndFreeEverything) {
    const unsigned int seed = 987654321u;
    // Reference: the same draws into a std::set.
    std::srand(seed);
    int expectedFound = 0;
    {
        // Lives in its own block so that its nodes are freed before the first reading of Live()
        // below.
        std::set<int> keys;
        for (int i = 0; i < itemCount; i++) {
            keys.insert(myrandom());
        }
        // Goes on drawing from the same sequence without a new seed, as the search phase does
        // after the fill. A key drawn repeatedly counts once for each draw, so the total is one of
        // draws and not of distinct keys.
        for (int i = 0; i < itemCount; i++) {
            expectedFound += keys.count(myrandom()) != 0 ? 1 : 0;
        }
    }

    const long before = GlobalNewHook::Live();
    {
        // Destroyed before the second reading of Live(), and it allocates nothing for the text of
        // the two runs.
        DiscardedConsole console;
        DictionaryRunRandomTest(seed);
        MapRunRandomTest(seed);
    }
    EXPECT_EQ(GlobalNewHook::Live(), before) << "the delete phases free both containers";

    EXPECT_EQ(dictionaryFoundCount, expectedFound);
    EXPECT_EQ(dictionaryNotFoundCount, itemCount - expectedFound);
    EXPECT_EQ(mapFoundCount, expectedFound);
    EXPECT_EQ(mapNotFoundCount, itemCount - expectedFound);
}

TEST_F(RandomTest, TranscriptOfBothTests) {
    CapturedConsole console;
    DictionaryRunRandomTest(5u);
    MapRunRandomTest(5u);
    const std::string f = std::to_string(dictionaryFoundCount);
    const std::string n = std::to_string(dictionaryNotFoundCount);
    // The counts go into the pattern as literal digits and only the time is left open. The same
    // line is used for both containers, so the map has to print exactly the dictionary's counts.
    const std::string search = "Searching for random values: Found: " + f + ", Not Found: " + n +
                               ", Time: # milliseconds.\n";
    EXPECT_TRUE(MatchText(console.Out(), "Dictionary\n"
                                         "DictionaryAddRandomValues\n"
                                         "Adding: # milliseconds.\n"
                                         "DictionarySearchRandomValues\n" +
                                             search +
                                             "DictionaryDelete\n"
                                             "Deleting dictionary: # milliseconds.\n"
                                             "Map\n"
                                             "Adding: # milliseconds.\n" +
                                             search + "Deleting map: # milliseconds.\n"))
        << console.Out();
}

TEST_F(RandomTest, MapSearchRequiresTheDictionarysFoundCount) {
    std::map<int, int> map; // finds nothing, while the dictionary claims one hit
    // The empty map gives 0 found and itemCount not found, a correct sum, so the comparison with
    // the dictionary's found count is the only check left to fail.
    dictionaryFoundCount = 1;
    ExpectMeasuredFailure(
        MapSearchRandomValues, map,
        "Searching for random values: Found: 0, Not Found: " + Items() + ", Time: ", nullptr);
}

TEST_F(RandomTest, DictionarySearchRequiresCountsThatSumToTheItemCount) {
    IntDictionary dictionary;
    // None of the draws is found in the empty dictionary, so the counter goes from 1 to itemCount
    // + 1. With 10 items the sum would be 11 instead of 10.
    dictionaryNotFoundCount = 1; // as if a search had already run
    ExpectMeasuredFailure(DictionarySearchRandomValues, dictionary,
                          "Searching for random values: Found: 0, Not Found: " +
                              std::to_string(itemCount + 1) + ", Time: ",
                          nullptr);
}

TEST_F(RandomTest, MapSearchRequiresCountsThatSumToTheItemCount) {
    std::map<int, int> map;
    // SetUp left the dictionary's found count at 0, which equals what the empty map finds. That
    // comparison passes, and the failure comes from the sum.
    mapNotFoundCount = 1;
    ExpectMeasuredFailure(MapSearchRandomValues, map,
                          "Searching for random values: Found: 0, Not Found: " +
                              std::to_string(itemCount + 1) + ", Time: ",
                          nullptr);
}

// ---------------------------------------------------------------------------------------------
// GetOrCreateValue exercise
// ---------------------------------------------------------------------------------------------

struct TextCase {
    int value;
    const char *text;
};

void PrintTo(const TextCase &textCase, std::ostream *stream) {
    *stream << textCase.value;
}

class DecimalText : public ::testing::TestWithParam<TextCase> {};

TEST_P(DecimalText, StringFromIntCreatorWritesTheDecimalText) {
    int context = 0; // never read
    // The context pointer must have no influence: null and a valid address have to give the same
    // text.
    EXPECT_EQ(StringFromIntCreator(GetParam().value, nullptr), GetParam().text);
    EXPECT_EQ(StringFromIntCreator(GetParam().value, &context), GetParam().text);
}

// INT_MIN is the delicate value: it has no positive counterpart in int, so a conversion that
// negated it first would overflow.
INSTANTIATE_TEST_SUITE_P(Values, DecimalText,
                         ::testing::Values(TextCase{0, "0"}, TextCase{7, "7"}, TextCase{-7, "-7"},
                                           TextCase{57, "57"}, TextCase{10, "10"},
                                           TextCase{-100, "-100"}, TextCase{INT_MAX, "2147483647"},
                                           TextCase{INT_MIN, "-2147483648"}),
                         [](const ::testing::TestParamInfo<TextCase> &info) {
                             const int value = info.param.value;
                             // A minus sign is not allowed in a test name, so it is skipped by
                             // moving the pointer on by one and replaced by a word: "-7" becomes
                             // "Minus7", which stays distinct from "7".
                             return (value < 0 ? "Minus" : "") +
                                    std::string(info.param.text + (value < 0 ? 1 : 0));
                         });

// Log of the creator's calls. It is shared by CountingCreator, a plain function that gets a null
// context here, and the test that reads it.
std::vector<int> createdKeys;

std::string CountingCreator(const int &value, void *context) {
    createdKeys.push_back(value);
    return StringFromIntCreator(value, context);
}

TEST(GetOrCreateValueExercise, CreatesEachKeyOnceAndFindsItAfterwards) {
    // The log outlives a single run of the test, so it is emptied here for the case that
    // GoogleTest repeats the tests in one process.
    createdKeys.clear();
    StringDictionary dictionary;
    const std::string createdString2 =
        dictionary.GetOrCreateValue<void>(57, CountingCreator, nullptr);
    const std::string createdString3 =
        dictionary.GetOrCreateValue<void>(58, CountingCreator, nullptr);
    const std::string thisStringShouldBeFound =
        dictionary.GetOrCreateValue<void>(57, CountingCreator, nullptr);
    // Three requests but only two entries: the second request for 57 was answered from the
    // dictionary without calling the creator.
    EXPECT_EQ(createdKeys, (std::vector<int>{57, 58}));
    EXPECT_EQ(createdString2, "57");
    EXPECT_EQ(createdString3, "58");
    EXPECT_EQ(thisStringShouldBeFound, "57");
    EXPECT_EQ(dictionary.GetCount(), 2u);
    EXPECT_EQ(dictionary.GetValue(57), "57");
    EXPECT_EQ(dictionary.GetValue(58), "58");
}

TEST(GetOrCreateValueExercise, IsSilentAndFreesEverything) {
    // Created before the first reading of Live() so that its own allocations are not counted.
    // Capturing is compatible with the leak check here because the exercise is expected to write
    // nothing.
    CapturedConsole console;
    const long before = GlobalNewHook::Live();
    TestGetOrCreateValue();
    EXPECT_EQ(GlobalNewHook::Live(), before);
    EXPECT_EQ(console.Out(), "");
    EXPECT_EQ(console.Err(), "");
}

} // namespace
