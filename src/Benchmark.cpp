// Benchmark.cpp - the console program that races the integer Dictionary against std::map.
//
// Design
// ------
// The program runs one fixed sequence and writes its transcript to standard output:
//
//   1. a silent exercise of Dictionary::GetOrCreateValue on a dictionary from int to std::string;
//   2. the introduction;
//   3. the sequential test, once on the integer dictionary and once on std::map<int, int>: add the
//      keys 0 .. itemCount - 1 (value -key), look every key up, remove every key, add them again;
//   4. the random test, on the same two containers: itemCount insertions of pseudo-random keys,
//      then itemCount searches for further pseudo-random keys, then deletion of the container;
//   5. the closing line, then one character is read from standard input (at end of input the
//      program ends at once) and the exit status is 0. When standard input is a terminal, the
//      terminal is switched to single-key input for that read, so any one key ends the program,
//      and its settings are put back afterwards, also when a signal ends the wait
//      (WaitForOneKey).
//
// Timing harness. A phase is a free function taking its collection by non-const reference; it
// writes its label without a line end and then does its work. Measure() reads the processor-time
// clock around the call and completes the label's line with the elapsed whole milliseconds.
// RunTest() owns the collection of one sequential test as a local object, so its construction and
// its destruction lie inside the test's full time, and it times the destruction separately.
//
// Checks. Every phase verifies its result (per key inside the loop, or the count after it). A
// failed check throws a plain std::exception; nothing in the program catches anything, so a wrong
// result ends the run at once, with the failing phase's label written and no time after it. The
// dictionary's own exceptions (a missing key in GetValue, a duplicate in Add, allocation failures)
// end the run in the same way.
//
// The loops do one collection operation and at most one comparison per iteration, and write,
// allocate and format nothing, so the measured times are those of the containers.
//
// Build knobs (both for the test suite only; the shipped program defines neither):
//   BENCHMARK_ITEM_COUNT  the number of items of every workload (default 20000000);
//   BENCHMARK_NO_MAIN     omits main(), so that a test can #include this file and call the
//                         phase routines, the harness and the helpers directly.

#include "Dictionary.h"

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iostream>
#include <map>
#include <string>

#include <termios.h>
#include <unistd.h>

#ifndef BENCHMARK_ITEM_COUNT
#define BENCHMARK_ITEM_COUNT 20000000
#endif

static_assert(BENCHMARK_ITEM_COUNT > 0, "the workloads need at least one item");
static_assert(sizeof(int) == 4 && INT_MAX == 2147483647, "keys are 32-bit two's-complement ints");

/// Number of operations of every workload, and the element count the checks expect.
const int itemCount = BENCHMARK_ITEM_COUNT;

/// The dictionary under test.
using IntDictionary = Dictionary<int, int, DefaultEqualityComparer<int>, DefaultMemoryAllocator>;

/// The dictionary of the GetOrCreateValue exercise.
using StringDictionary =
    Dictionary<int, std::string, DefaultEqualityComparer<int>, DefaultMemoryAllocator>;

/// Results of the random searches. The map's search requires the same found count as the
/// dictionary's search of the same keys, so the dictionary's test has to run first.
int dictionaryFoundCount = 0;
int dictionaryNotFoundCount = 0;
int mapFoundCount = 0;
int mapNotFoundCount = 0;

// ---------------------------------------------------------------------------------------------
// Timing harness
// ---------------------------------------------------------------------------------------------

/// Processor time between two clock readings, in whole milliseconds (truncated).
long long MillisecondsBetween(std::clock_t begin, std::clock_t end) {
    return static_cast<long long>(end - begin) * 1000 / static_cast<long long>(CLOCKS_PER_SEC);
}

/// Times one phase. The phase writes its label; this completes the line with the time.
template <typename T>
void Measure(void (*action)(T &), T &dictionaryOrMap) {
    const std::clock_t begin = std::clock();
    action(dictionaryOrMap);
    const std::clock_t end = std::clock();
    std::cout << MillisecondsBetween(begin, end) << " milliseconds." << std::endl;
}

/// One full sequential test on a fresh, default-constructed collection: construction, the
/// action, and destruction are all inside the full time; destruction is also timed on its own.
template <typename T>
void RunTest(const char *testName, void (*action)(T &)) {
    std::cout << "Testing " << testName << "..." << std::endl;
    const std::clock_t begin = std::clock();
    std::clock_t destroyBegin;
    {
        T collection;
        action(collection);
        std::cout << "Time to destroy the entire collection: ";
        destroyBegin = std::clock();
    } // the collection dies here, full
    const std::clock_t end = std::clock();
    std::cout << MillisecondsBetween(destroyBegin, end) << " milliseconds." << std::endl;
    std::cout << "Full test finished in " << MillisecondsBetween(begin, end) << " milliseconds."
              << std::endl;
    std::cout << std::endl;
}

// ---------------------------------------------------------------------------------------------
// Sequential test: keys 0 .. itemCount - 1, each holding the value -key
// ---------------------------------------------------------------------------------------------

void DictionaryAdd(IntDictionary &dictionary) {
    std::cout << "Adding " << itemCount << " items: ";
    for (int i = 0; i < itemCount; i++) {
        dictionary.Add(i, -i);
    }
    if (dictionary.GetCount() != static_cast<size_t>(itemCount)) {
        throw std::exception();
    }
}

void DictionaryLookupByKey(IntDictionary &dictionary) {
    std::cout << "Searching all the items by key: ";
    for (int i = 0; i < itemCount; i++) {
        if (dictionary.GetValue(i) != -i) {
            throw std::exception();
        }
    }
}

void DictionaryRemoveAllByKey(IntDictionary &dictionary) {
    std::cout << "Removing all items by key: ";
    for (int i = 0; i < itemCount; i++) {
        if (!dictionary.Remove(i)) {
            throw std::exception();
        }
    }
}

void DictionaryAddSecondTime(IntDictionary &dictionary) {
    std::cout << "Re-adding all items: ";
    for (int i = 0; i < itemCount; i++) {
        dictionary.Add(i, -i);
    }
    if (dictionary.GetCount() != static_cast<size_t>(itemCount)) {
        throw std::exception();
    }
}

void MapAdd(std::map<int, int> &map) {
    std::cout << "Adding " << itemCount << " items: ";
    for (int i = 0; i < itemCount; i++) {
        map[i] = -i;
    }
    if (map.size() != static_cast<size_t>(itemCount)) {
        throw std::exception();
    }
}

void MapLookupByKey(std::map<int, int> &map) {
    std::cout << "Searching all the items by key: ";
    for (int i = 0; i < itemCount; i++) {
        if (map[i] != -i) {
            throw std::exception();
        }
    }
}

void MapRemoveAllByKey(std::map<int, int> &map) {
    std::cout << "Removing all items by key: ";
    for (int i = 0; i < itemCount; i++) {
        if (map.erase(i) == 0) {
            throw std::exception();
        }
    }
}

void MapAddSecondTime(std::map<int, int> &map) {
    std::cout << "Re-adding all items: ";
    for (int i = 0; i < itemCount; i++) {
        map[i] = -i;
    }
    if (map.size() != static_cast<size_t>(itemCount)) {
        throw std::exception();
    }
}

/// The four dictionary phases, in order, on one dictionary.
void TestDictionary(IntDictionary &dictionary) {
    Measure(DictionaryAdd, dictionary);
    Measure(DictionaryLookupByKey, dictionary);
    Measure(DictionaryRemoveAllByKey, dictionary);
    Measure(DictionaryAddSecondTime, dictionary);
}

/// The four map phases, in order, on one map.
void TestMap(std::map<int, int> &map) {
    Measure(MapAdd, map);
    Measure(MapLookupByKey, map);
    Measure(MapRemoveAllByKey, map);
    Measure(MapAddSecondTime, map);
}

// ---------------------------------------------------------------------------------------------
// Random test: both containers draw the same keys from one seed
// ---------------------------------------------------------------------------------------------

/// The next pseudo-random key: three draws of the C generator spread over 32 bits,
///   result = value1 | ((value2 << 15) ^ (value3 << 17)),
/// computed on unsigned 32-bit patterns (bits shifted past bit 31 are dropped) and read as a
/// two's-complement int, so it is negative whenever bit 31 is set. The conversion is spelled out
/// instead of left to an implementation-defined narrowing; compilers reduce it to a plain move.
int myrandom() {
    const std::uint32_t value1 = static_cast<std::uint32_t>(std::rand());
    const std::uint32_t value2 = static_cast<std::uint32_t>(std::rand());
    const std::uint32_t value3 = static_cast<std::uint32_t>(std::rand());
    const std::uint32_t result = value1 | ((value2 << 15) ^ (value3 << 17));
    if (result <= static_cast<std::uint32_t>(INT_MAX)) {
        return static_cast<int>(result);
    }
    // result - 2^32 == -(~result) - 1, and ~result lies in 0 .. INT_MAX here.
    return -static_cast<int>(~result) - 1;
}

void DictionaryAddRandomValues(IntDictionary &dictionary) {
    std::cout << "Adding: ";
    for (int i = 0; i < itemCount; i++) {
        dictionary.Set(myrandom(), i);
    }
}

void DictionarySearchRandomValues(IntDictionary &dictionary) {
    std::cout << "Searching for random values: ";
    for (int i = 0; i < itemCount; i++) {
        if (dictionary.ContainsKey(myrandom())) {
            dictionaryFoundCount++;
        } else {
            dictionaryNotFoundCount++;
        }
    }
    std::cout << "Found: " << dictionaryFoundCount << ", Not Found: " << dictionaryNotFoundCount
              << ", Time: ";
    if (dictionaryFoundCount + dictionaryNotFoundCount != itemCount) {
        throw std::exception();
    }
}

/// Destroys and frees the heap dictionary of the random test; the caller must not touch it again.
void DictionaryDelete(IntDictionary &dictionary) {
    std::cout << "Deleting dictionary: ";
    delete &dictionary;
}

void MapAddRandomValues(std::map<int, int> &map) {
    std::cout << "Adding: ";
    for (int i = 0; i < itemCount; i++) {
        map[myrandom()] = i;
    }
}

void MapSearchRandomValues(std::map<int, int> &map) {
    std::cout << "Searching for random values: ";
    for (int i = 0; i < itemCount; i++) {
        if (map.find(myrandom()) != map.end()) {
            mapFoundCount++;
        } else {
            mapNotFoundCount++;
        }
    }
    std::cout << "Found: " << mapFoundCount << ", Not Found: " << mapNotFoundCount << ", Time: ";
    if (mapFoundCount + mapNotFoundCount != itemCount) {
        throw std::exception();
    }
    if (mapFoundCount != dictionaryFoundCount) {
        throw std::exception();
    }
}

/// Destroys and frees the heap map of the random test; the caller must not touch it again.
void MapDelete(std::map<int, int> &map) {
    std::cout << "Deleting map: ";
    delete &map;
}

/// The dictionary's random test. The dictionary lives on the heap so that its deletion can be
/// timed as a phase of its own; DictionaryDelete takes the ownership.
void DictionaryRunRandomTest(unsigned int randomSeed) {
    IntDictionary &dictionary = *new IntDictionary();
    std::cout << "Dictionary" << std::endl;
    std::srand(randomSeed);
    std::cout << "DictionaryAddRandomValues" << std::endl;
    Measure(DictionaryAddRandomValues, dictionary);
    std::cout << "DictionarySearchRandomValues" << std::endl;
    Measure(DictionarySearchRandomValues, dictionary);
    std::cout << "DictionaryDelete" << std::endl;
    Measure(DictionaryDelete, dictionary);
}

/// The map's random test, on the same keys as the dictionary's when given the same seed.
void MapRunRandomTest(unsigned int randomSeed) {
    std::map<int, int> &m = *new std::map<int, int>();
    std::cout << "Map" << std::endl;
    std::srand(randomSeed);
    Measure(MapAddRandomValues, m);
    Measure(MapSearchRandomValues, m);
    Measure(MapDelete, m);
}

// ---------------------------------------------------------------------------------------------
// GetOrCreateValue exercise
// ---------------------------------------------------------------------------------------------

/// Value creator for GetOrCreateValue: the decimal text of the key. Each remainder is negated on
/// its own, never the whole value, so INT_MIN converts correctly.
std::string StringFromIntCreator(const int &value, void *ignoredContext) {
    static_cast<void>(ignoredContext);
    if (value == 0) {
        return "0";
    }
    char chars[12]; // "-2147483648" and the terminating NUL
    char *c = &chars[11];
    *c = '\0';
    int manipulatedValue = value;
    while (manipulatedValue != 0) {
        --c;
        int mod = manipulatedValue % 10;
        if (mod < 0) {
            mod = -mod;
        }
        *c = static_cast<char>('0' + mod);
        manipulatedValue /= 10;
    }
    if (value < 0) {
        --c;
        *c = '-';
    }
    return std::string(c);
}

/// Creates 57 and 58, then finds 57 again without calling the creator. Writes nothing.
void TestGetOrCreateValue() {
    StringDictionary dictionary;
    std::string createdString2 =
        dictionary.GetOrCreateValue<void>(57, StringFromIntCreator, nullptr);
    std::string createdString3 =
        dictionary.GetOrCreateValue<void>(58, StringFromIntCreator, nullptr);
    std::string thisStringShouldBeFound =
        dictionary.GetOrCreateValue<void>(57, StringFromIntCreator, nullptr);
}

// ---------------------------------------------------------------------------------------------
// The final wait
// ---------------------------------------------------------------------------------------------

/// The terminal's settings from before the wait, for the signal handler to put back; valid while
/// terminalSettingsSaved is set.
termios savedTerminalSettings;
volatile std::sig_atomic_t terminalSettingsSaved = 0;

/// The signals that end the process by default and may arrive while it waits for the key.
const int waitSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

/// Handler for waitSignals during the wait: puts the terminal back, then lets the signal do what it
/// would have done. Only async-signal-safe calls: tcsetattr, signal, raise.
extern "C" void RestoreTerminalAndRaise(int signalNumber) {
    if (terminalSettingsSaved) {
        tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminalSettings);
    }
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber); // delivered, with the default action, when this handler returns
}

/// Reads and discards one character of standard input; at end of input it returns at once.
/// A terminal normally delivers input a line at a time, so there the read alone would wait for
/// Enter; for its duration the terminal is set to deliver every key at once (no canonical line
/// editing, no echo, a read returns after one byte), and the previous settings are restored when
/// it returns or when one of waitSignals ends the process. A pipe or a file is read unchanged, and
/// so is a terminal whose settings cannot be read or changed.
void WaitForOneKey() {
    termios previous;
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &previous) != 0) {
        std::cin.ignore();
        return;
    }
    savedTerminalSettings = previous;
    terminalSettingsSaved = 1;

    // Only signals that would end the process get the handler; an ignored one stays ignored.
    struct sigaction previousActions[sizeof waitSignals / sizeof waitSignals[0]];
    bool handled[sizeof waitSignals / sizeof waitSignals[0]] = {};
    for (size_t k = 0; k < sizeof waitSignals / sizeof waitSignals[0]; ++k) {
        if (sigaction(waitSignals[k], nullptr, &previousActions[k]) == 0 &&
            previousActions[k].sa_handler == SIG_DFL) {
            struct sigaction action = {};
            action.sa_handler = RestoreTerminalAndRaise;
            sigemptyset(&action.sa_mask);
            handled[k] = sigaction(waitSignals[k], &action, nullptr) == 0;
        }
    }

    termios singleKey = previous;
    singleKey.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    singleKey.c_cc[VMIN] = 1;
    singleKey.c_cc[VTIME] = 0;
    const bool changed = tcsetattr(STDIN_FILENO, TCSANOW, &singleKey) == 0;

    std::cin.ignore();

    if (changed) {
        tcsetattr(STDIN_FILENO, TCSANOW, &previous);
    }
    terminalSettingsSaved = 0;
    for (size_t k = 0; k < sizeof waitSignals / sizeof waitSignals[0]; ++k) {
        if (handled[k]) {
            sigaction(waitSignals[k], &previousActions[k], nullptr);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Entry point
// ---------------------------------------------------------------------------------------------

#ifndef BENCHMARK_NO_MAIN
int main(int argc, char *argv[]) {
    // The program takes no options.
    static_cast<void>(argc);
    static_cast<void>(argv);

    TestGetOrCreateValue();

    std::cout << "This is a sample application that uses the C++ Dictionary class and compares"
              << std::endl;
    std::cout << "its performance to the std::map class. I am not doing a comparison to the"
              << std::endl;
    std::cout << "std::unordered_map because I am using Visual Studio 2008 to build this sample."
              << std::endl;
    std::cout << "You are free to change the code to compare the performance to an unordered_map"
              << std::endl;
    std::cout << "but remember to compile the project in Release and execute it outside Visual"
              << std::endl;
    std::cout << "Studio to get the real results." << std::endl;
    std::cout << "This example doesn't measure it, but consider how much memory is consumed."
              << std::endl;
    std::cout << std::endl;
    std::cout << "We will first compare the speed difference with sequential values:" << std::endl;

    RunTest<IntDictionary>("Dictionary", TestDictionary);
    RunTest<std::map<int, int>>("Map", TestMap);

    std::cout << std::endl;
    std::cout << "Now we will compare the speed of random values: " << std::endl;

    const unsigned int randomSeed = static_cast<unsigned int>(std::time(nullptr));
    DictionaryRunRandomTest(randomSeed);

    std::cout << std::endl;
    std::cout << "MapRunRandomTest" << std::endl;
    MapRunRandomTest(randomSeed);

    std::cout << std::endl;
    std::cout << "Example finished. Press any key to exit." << std::endl;

    WaitForOneKey();
    return 0;
}
#endif
