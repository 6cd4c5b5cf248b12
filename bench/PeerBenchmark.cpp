// PeerBenchmark - races Dictionary<int, int> against other maps on the benchmark's workloads.
//
// The parent process parses the command line, computes the reference counts of the random workload,
// and then runs every container, once per repeat, in a child process of its own: it re-executes this
// binary (/proc/self/exe, argv only) with the internal flag --child, so each container starts from a
// fresh heap and its peak resident memory is its own. The child reports each finished phase as one
// text line on a pipe (fd 3). A child that fails a check, throws, dies from a signal or overruns the
// per-child timeout (it is then killed) is recorded as failed for every phase it did not finish, and
// the race goes on with the next child.
//
// The workloads, per child:
//   sequential  add (i, -i) for i = 0 .. N-1, look every key up, remove every key, add them all again,
//               destroy the full container;
//   random      srand(seed); store N keys from RandomKey() (value: the index), search N further keys,
//               destroy the container.
// Checks: the count after each adding phase, the value of every key looked up, the result of every
// removal, no byte left allocated after each destruction, and for the random workload the number of
// distinct keys stored and the number of keys found, both against reference counts computed by the
// parent with a sorted vector (a different count is the status "mismatch").
//
// After the race the parent prints a table of the medians, writes results.csv and results.json into
// the output directory and draws chart.png with plot.py (python3 + matplotlib).

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "CountingMemory.h"
#include "PeerContainers.h"

#ifndef PEER_BUILD_FLAGS
#define PEER_BUILD_FLAGS "unknown"
#endif
#ifndef PEER_BUILD_TYPE
#define PEER_BUILD_TYPE "unknown"
#endif
#ifndef PEER_PLOT_SCRIPT
#define PEER_PLOT_SCRIPT ""
#endif
#ifndef PEER_PYTHON3
#define PEER_PYTHON3 "python3"
#endif

// ---------------------------------------------------------------------------------------------------
// Global allocation functions: every block carries a 16-byte header holding the bytes that were
// counted for it (0 while MemoryCounter::countGlobalNew is off), so a block is uncounted exactly as it
// was counted, whatever the flag says when it dies. The aligned forms keep the library's defaults;
// they neither see nor touch these headers.
// ---------------------------------------------------------------------------------------------------
namespace {

constexpr size_t kNewHeaderSize = alignof(std::max_align_t);
static_assert(kNewHeaderSize >= sizeof(size_t), "header too small for its size field");

void *CountedNew(size_t size) noexcept {
    if (size > SIZE_MAX - kNewHeaderSize)
        return nullptr;
    void *raw = std::malloc(size + kNewHeaderSize);
    if (raw == nullptr)
        return nullptr;
    const size_t counted = MemoryCounter::countGlobalNew ? size : 0;
    std::memcpy(raw, &counted, sizeof counted);
    MemoryCounter::Add(counted);
    return static_cast<char *>(raw) + kNewHeaderSize;
}

void *ThrowingNew(size_t size) {
    for (;;) {
        if (void *storage = CountedNew(size))
            return storage;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr)
            throw std::bad_alloc();
        handler();
    }
}

void CountedDelete(void *pointer) noexcept {
    if (pointer == nullptr)
        return;
    char *raw = static_cast<char *>(pointer) - kNewHeaderSize;
    size_t counted = 0;
    std::memcpy(&counted, raw, sizeof counted);
    MemoryCounter::Subtract(counted);
    std::free(raw);
}

} // namespace

void *operator new(size_t size) { return ThrowingNew(size); }
void *operator new[](size_t size) { return ThrowingNew(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept {
    try {
        return ThrowingNew(size);
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
    try {
        return ThrowingNew(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void *pointer) noexcept { CountedDelete(pointer); }
void operator delete[](void *pointer) noexcept { CountedDelete(pointer); }
void operator delete(void *pointer, size_t) noexcept { CountedDelete(pointer); }
void operator delete[](void *pointer, size_t) noexcept { CountedDelete(pointer); }
void operator delete(void *pointer, const std::nothrow_t &) noexcept { CountedDelete(pointer); }
void operator delete[](void *pointer, const std::nothrow_t &) noexcept { CountedDelete(pointer); }

namespace {

// ---------------------------------------------------------------------------------------------------
// Names, phases, containers.
// ---------------------------------------------------------------------------------------------------
constexpr const char *kProgram = "PeerBenchmark";

enum Phase : int {
    SeqAdd,
    SeqLookup,
    SeqRemove,
    SeqReadd,
    SeqDestroy,
    RndAdd,
    RndSearch,
    RndDestroy,
    PhaseCount
};
constexpr std::array<const char *, PhaseCount> kPhaseNames = {
    "seq_add", "seq_lookup", "seq_remove", "seq_readd", "seq_destroy", "rnd_add", "rnd_search", "rnd_destroy"};

/// Phases whose peak allocation, divided by the pairs stored after them, is reported as bytes per pair.
constexpr bool ReportsBytesPerPair(int phase) { return phase == SeqAdd || phase == SeqReadd || phase == RndAdd; }

int PhaseIndex(const std::string &name) {
    for (int phase = 0; phase < PhaseCount; ++phase)
        if (name == kPhaseNames[phase])
            return phase;
    return -1;
}

struct ContainerInfo {
    const char *name;
    bool available;
    const char *missingNote; // why the build left it out
};

constexpr std::array<ContainerInfo, 6> kContainers = {{
    {"dictionary", true, ""},
    {"std_map", true, ""},
    {"std_unordered_map", true, ""},
    {"boost_unordered_flat_map", PEER_HAVE_BOOST_FLAT_MAP != 0,
     "boost/unordered/unordered_flat_map.hpp was not found when the build was configured "
     "(Debian: libboost1.81-dev)"},
    {"absl_flat_hash_map", PEER_HAVE_ABSL != 0,
     "find_package(absl) failed when the build was configured (Debian: libabsl-dev)"},
    {"tsl_robin_map", PEER_HAVE_TSL != 0,
     "tsl/robin_map.h was not found when the build was configured (Debian: robin-map-dev)"},
}};

const ContainerInfo *FindContainer(const std::string &name) {
    for (const ContainerInfo &info : kContainers)
        if (name == info.name)
            return &info;
    return nullptr;
}

std::string KnownContainerList() {
    std::string list;
    for (const ContainerInfo &info : kContainers)
        list += (list.empty() ? "" : ", ") + std::string(info.name);
    return list;
}

/// The random key: three successive rand() values combined on 32-bit patterns, read as a
/// two's-complement int (negative whenever bit 31 is set).
int RandomKey() {
    const uint32_t value1 = static_cast<uint32_t>(std::rand());
    const uint32_t value2 = static_cast<uint32_t>(std::rand());
    const uint32_t value3 = static_cast<uint32_t>(std::rand());
    const uint32_t bits = value1 | ((value2 << 15) ^ (value3 << 17));
    return bits <= static_cast<uint32_t>(INT_MAX) ? static_cast<int>(bits)
                                                   : -static_cast<int>(~bits) - 1;
}

// ---------------------------------------------------------------------------------------------------
// Command line.
// ---------------------------------------------------------------------------------------------------
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// Strict unsigned decimal: digits only, no sign, no spaces, no overflow, within [low, high].
unsigned long long ParseNumber(const std::string &option, const std::string &text, unsigned long long low,
                               unsigned long long high) {
    if (text.empty() || text.size() > 20 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw UsageError(option + " needs a whole number between " + std::to_string(low) + " and " +
                         std::to_string(high) + ", not '" + text + "'");
    unsigned long long value = 0;
    for (char c : text) {
        const unsigned digit = static_cast<unsigned>(c - '0');
        if (value > (ULLONG_MAX - digit) / 10)
            throw UsageError(option + " value '" + text + "' is too large (at most " + std::to_string(high) + ")");
        value = value * 10 + digit;
    }
    if (value < low || value > high)
        throw UsageError(option + " needs a whole number between " + std::to_string(low) + " and " +
                         std::to_string(high) + ", not '" + text + "'");
    return value;
}

enum class FaultKind { None, Signal, Throw, Hang, Skew };

struct Fault {
    std::string container;
    int phase = -1;
    FaultKind kind = FaultKind::None;
};

Fault ParseFault(const std::string &text, bool withContainer) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream stream(text);
    while (std::getline(stream, part, ':'))
        parts.push_back(part);
    const size_t expected = withContainer ? 3 : 2;
    if (parts.size() != expected || (!text.empty() && text.back() == ':'))
        throw UsageError("--fault needs " + std::string(withContainer ? "CONTAINER:" : "") +
                         "PHASE:KIND, not '" + text + "'");
    Fault fault;
    size_t next = 0;
    if (withContainer) {
        fault.container = parts[next++];
        if (FindContainer(fault.container) == nullptr)
            throw UsageError("--fault names an unknown container '" + fault.container + "'");
    }
    fault.phase = PhaseIndex(parts[next]);
    if (fault.phase < 0)
        throw UsageError("--fault names an unknown phase '" + parts[next] + "'");
    const std::string &kind = parts[next + 1];
    if (kind == "signal")
        fault.kind = FaultKind::Signal;
    else if (kind == "throw")
        fault.kind = FaultKind::Throw;
    else if (kind == "hang")
        fault.kind = FaultKind::Hang;
    else if (kind == "skew")
        fault.kind = FaultKind::Skew;
    else
        throw UsageError("--fault kind must be signal, throw, hang or skew, not '" + kind + "'");
    return fault;
}

const char *FaultKindName(FaultKind kind) {
    switch (kind) {
    case FaultKind::Signal: return "signal";
    case FaultKind::Throw: return "throw";
    case FaultKind::Hang: return "hang";
    case FaultKind::Skew: return "skew";
    case FaultKind::None: break;
    }
    return "none";
}

struct Options {
    long long items = 20000000;
    unsigned int seed = 0;
    bool seedGiven = false;
    std::vector<std::string> containers;
    unsigned repeat = 1;
    std::string outDir = "peer-results";
    unsigned timeoutSeconds = 1800;
    bool requireChart = false;
    Fault fault;
};

void PrintHelp() {
    std::cout
        << "Usage: " << kProgram << " [options]\n"
        << "Races Dictionary<int, int> against other maps, each container in a child process of its own.\n\n"
        << "  --items N            pairs per workload (default 20000000, at most " << INT_MAX << ")\n"
        << "  --seed S             seed of the random workload (default: the calendar time)\n"
        << "  --containers A,B,... containers to race (default: all built in)\n"
        << "                       known: " << KnownContainerList() << "\n"
        << "  --repeat R           runs per container; the tables show the median (default 1)\n"
        << "  --out DIR            directory for results.csv, results.json, chart.png (default peer-results)\n"
        << "  --timeout SEC        wall-clock limit of one child; it is killed after that (default 1800)\n"
        << "  --require-chart      exit non-zero when chart.png cannot be drawn\n"
        << "  --fault C:PHASE:KIND testing aid: make container C's child fail at the start of PHASE\n"
        << "                       (KIND: signal, throw, hang, or skew = report a wrong count)\n"
        << "  --help               this text\n\n"
        << "Exit status: 0 when every container passed every check, 1 when one failed or the results\n"
        << "could not be written, 2 for a bad command line.\n";
}

/// Takes the value of an option given as "--name value" or "--name=value".
bool TakeValue(const std::vector<std::string> &args, size_t &index, const std::string &name, std::string &value) {
    const std::string &arg = args[index];
    if (arg == name) {
        if (index + 1 >= args.size())
            throw UsageError(name + " needs a value");
        value = args[++index];
        return true;
    }
    if (arg.compare(0, name.size() + 1, name + "=") == 0) {
        value = arg.substr(name.size() + 1);
        return true;
    }
    return false;
}

Options ParseOptions(const std::vector<std::string> &args) {
    Options options;
    bool containersGiven = false;
    for (size_t index = 0; index < args.size(); ++index) {
        std::string value;
        if (TakeValue(args, index, "--items", value)) {
            options.items = static_cast<long long>(ParseNumber("--items", value, 1, INT_MAX));
        } else if (TakeValue(args, index, "--seed", value)) {
            options.seed = static_cast<unsigned int>(ParseNumber("--seed", value, 0, UINT_MAX));
            options.seedGiven = true;
        } else if (TakeValue(args, index, "--repeat", value)) {
            options.repeat = static_cast<unsigned>(ParseNumber("--repeat", value, 1, 1000));
        } else if (TakeValue(args, index, "--timeout", value)) {
            options.timeoutSeconds = static_cast<unsigned>(ParseNumber("--timeout", value, 1, 7 * 24 * 3600));
        } else if (TakeValue(args, index, "--out", value)) {
            if (value.empty())
                throw UsageError("--out needs a directory");
            options.outDir = value;
        } else if (TakeValue(args, index, "--containers", value)) {
            containersGiven = true;
            options.containers.clear();
            std::string name;
            std::istringstream stream(value);
            while (std::getline(stream, name, ','))
                options.containers.push_back(name);
            if (value.empty() || value.back() == ',')
                options.containers.push_back("");
            for (const std::string &candidate : options.containers) {
                if (candidate.empty())
                    throw UsageError("--containers has an empty name in '" + value + "'");
                const ContainerInfo *info = FindContainer(candidate);
                if (info == nullptr)
                    throw UsageError("unknown container '" + candidate + "' (known: " + KnownContainerList() + ")");
                if (!info->available)
                    throw UsageError("container '" + candidate + "' is not in this build: " + info->missingNote);
                if (std::count(options.containers.begin(), options.containers.end(), candidate) > 1)
                    throw UsageError("container '" + candidate + "' is listed twice");
            }
        } else if (TakeValue(args, index, "--fault", value)) {
            options.fault = ParseFault(value, true);
        } else if (args[index] == "--require-chart") {
            options.requireChart = true;
        } else {
            throw UsageError("unknown option '" + args[index] + "'");
        }
    }
    if (!containersGiven)
        for (const ContainerInfo &info : kContainers)
            if (info.available)
                options.containers.push_back(info.name);
    if (!options.seedGiven)
        options.seed = static_cast<unsigned int>(std::time(nullptr));
    return options;
}

// ---------------------------------------------------------------------------------------------------
// The child: one container, both workloads, one report line per finished phase on the result pipe.
// Nothing inside a timed loop allocates or formats; the report lines are built in stack buffers.
// ---------------------------------------------------------------------------------------------------
struct ChildOptions {
    std::string container;
    int items = 0;
    unsigned int seed = 0;
    int resultFd = -1;
    Fault fault;
};

/// The process's peak resident set in bytes (VmHWM), read without allocating.
unsigned long long PeakResidentBytes() {
    char buffer[8192];
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        size_t used = 0;
        for (;;) {
            const ssize_t got = ::read(fd, buffer + used, sizeof buffer - 1 - used);
            if (got > 0) {
                used += static_cast<size_t>(got);
                if (used == sizeof buffer - 1)
                    break;
            } else if (got < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
        ::close(fd);
        buffer[used] = '\0';
        if (const char *line = std::strstr(buffer, "VmHWM:")) {
            const unsigned long long kib = std::strtoull(line + 6, nullptr, 10);
            if (kib != 0)
                return kib * 1024;
        }
    }
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<unsigned long long>(usage.ru_maxrss) * 1024;
}

class ChildReporter {
public:
    explicit ChildReporter(int fd) : _fd(fd) {}

    [[gnu::format(printf, 2, 3)]] void Line(const char *format, ...) {
        char buffer[1024];
        va_list arguments;
        va_start(arguments, format);
        int length = std::vsnprintf(buffer, sizeof buffer, format, arguments);
        va_end(arguments);
        if (length < 0)
            return;
        if (static_cast<size_t>(length) >= sizeof buffer) {
            length = static_cast<int>(sizeof buffer - 1);
            buffer[length - 1] = '\n';
        }
        const char *next = buffer;
        size_t left = static_cast<size_t>(length);
        while (left > 0) {
            const ssize_t written = ::write(_fd, next, left);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return; // the parent is gone; nothing useful is left to do with the line
            next += written;
            left -= static_cast<size_t>(written);
        }
    }

private:
    int _fd;
};

struct CheckFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn, gnu::format(printf, 1, 2)]] void FailCheck(const char *format, ...) {
    char buffer[256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    throw CheckFailed(buffer);
}

class ChildRun {
public:
    explicit ChildRun(const ChildOptions &options) : _options(options), _reporter(options.resultFd) {}

    int CurrentPhase() const { return _currentPhase; }
    ChildReporter &Reporter() { return _reporter; }

    /// Times one phase. `body` returns the count that the report line carries (pairs stored, or keys
    /// found for the random search).
    template <typename TBody>
    void Measure(int phase, TBody &&body) {
        _currentPhase = phase;
        InjectFault(phase);
        MemoryCounter::ResetPeak();
        const size_t liveBefore = MemoryCounter::live;
        const std::clock_t cpuBegin = std::clock();
        const auto wallBegin = std::chrono::steady_clock::now();
        size_t count = body();
        const std::clock_t cpuEnd = std::clock();
        const auto wallEnd = std::chrono::steady_clock::now();
        if (_options.fault.kind == FaultKind::Skew && _options.fault.phase == phase)
            ++count;
        const long long cpuMicroseconds =
            static_cast<long long>(cpuEnd - cpuBegin) * 1000000LL / static_cast<long long>(CLOCKS_PER_SEC);
        const long long wallNanoseconds =
            std::chrono::duration_cast<std::chrono::nanoseconds>(wallEnd - wallBegin).count();
        _reporter.Line("phase %s %lld %lld %llu %zu %zu %zu %zu\n", kPhaseNames[phase], cpuMicroseconds,
                       wallNanoseconds, PeakResidentBytes(), MemoryCounter::peak, MemoryCounter::live,
                       liveBefore, count);
    }

    template <typename TOperations>
    void Race() {
        using Map = typename TOperations::Map;
        const int items = _options.items;
        const size_t expected = static_cast<size_t>(items);
        // From here on the global operator new counts too: the dictionary's bookkeeping objects come
        // from it. The harness itself allocates nothing until the race is over.
        MemoryCounter::countGlobalNew = true;
        const size_t baseline = MemoryCounter::live;

        // Sequential workload.
        std::unique_ptr<Map> map(new Map());
        Measure(SeqAdd, [&] {
            for (int i = 0; i < items; ++i)
                TOperations::Add(*map, i, -i);
            const size_t count = TOperations::Count(*map);
            if (count != expected)
                FailCheck("seq_add stored %zu pairs instead of %zu", count, expected);
            return count;
        });
        Measure(SeqLookup, [&] {
            for (int i = 0; i < items; ++i)
                if (!TOperations::Lookup(*map, i, -i))
                    FailCheck("seq_lookup: key %d does not hold %d", i, -i);
            return TOperations::Count(*map);
        });
        Measure(SeqRemove, [&] {
            for (int i = 0; i < items; ++i)
                if (!TOperations::Remove(*map, i))
                    FailCheck("seq_remove: key %d was not removed", i);
            return TOperations::Count(*map);
        });
        Measure(SeqReadd, [&] {
            for (int i = 0; i < items; ++i)
                TOperations::Add(*map, i, -i);
            const size_t count = TOperations::Count(*map);
            if (count != expected)
                FailCheck("seq_readd stored %zu pairs instead of %zu", count, expected);
            return count;
        });
        Measure(SeqDestroy, [&] {
            const size_t count = TOperations::Count(*map);
            map.reset();
            if (MemoryCounter::live != baseline)
                FailCheck("seq_destroy left %zu bytes allocated", MemoryCounter::live - baseline);
            return count;
        });

        // Random workload: nothing but RandomKey() draws from rand() between srand and the search's end.
        std::srand(_options.seed);
        map.reset(new Map());
        Measure(RndAdd, [&] {
            for (int i = 0; i < items; ++i)
                TOperations::Set(*map, RandomKey(), i);
            return TOperations::Count(*map);
        });
        Measure(RndSearch, [&] {
            int found = 0;
            int notFound = 0;
            for (int i = 0; i < items; ++i) {
                if (TOperations::Contains(*map, RandomKey()))
                    ++found;
                else
                    ++notFound;
            }
            if (static_cast<long long>(found) + notFound != items)
                FailCheck("rnd_search counted %d found and %d not found for %d keys", found, notFound, items);
            return static_cast<size_t>(found);
        });
        Measure(RndDestroy, [&] {
            const size_t count = TOperations::Count(*map);
            map.reset();
            if (MemoryCounter::live != baseline)
                FailCheck("rnd_destroy left %zu bytes allocated", MemoryCounter::live - baseline);
            return count;
        });
        MemoryCounter::countGlobalNew = false;
    }

private:
    void InjectFault(int phase) {
        if (_options.fault.phase != phase)
            return;
        switch (_options.fault.kind) {
        case FaultKind::Signal:
            ::kill(::getpid(), SIGSEGV);
            break;
        case FaultKind::Throw:
            throw std::runtime_error("injected fault");
        case FaultKind::Hang:
            for (;;)
                ::pause();
        case FaultKind::Skew:
        case FaultKind::None:
            break;
        }
    }

    const ChildOptions &_options;
    ChildReporter _reporter;
    int _currentPhase = -1;
};

int ChildMain(const std::vector<std::string> &args) {
    ChildOptions options;
    try {
        // --child NAME --items N --seed S --result-fd FD [--fault PHASE:KIND], as the parent writes it.
        if (args.size() != 8 && args.size() != 10)
            throw UsageError("internal --child invocation with a wrong argument count");
        if (args[2] != "--items" || args[4] != "--seed" || args[6] != "--result-fd")
            throw UsageError("internal --child invocation with misplaced arguments");
        options.container = args[1];
        options.items = static_cast<int>(ParseNumber("--items", args[3], 1, INT_MAX));
        options.seed = static_cast<unsigned int>(ParseNumber("--seed", args[5], 0, UINT_MAX));
        options.resultFd = static_cast<int>(ParseNumber("--result-fd", args[7], 3, 1023));
        if (args.size() == 10) {
            if (args[8] != "--fault")
                throw UsageError("internal --child invocation with misplaced arguments");
            options.fault = ParseFault(args[9], false);
        }
        const ContainerInfo *info = FindContainer(options.container);
        if (info == nullptr || !info->available)
            throw UsageError("internal --child invocation for unknown container '" + options.container + "'");
        if (::fcntl(options.resultFd, F_GETFD) < 0)
            throw UsageError("internal --child invocation without a result pipe");
    } catch (const UsageError &error) {
        std::cerr << kProgram << ": " << error.what() << '\n';
        return 2;
    }

    ChildRun run(options);
    try {
        const std::string &name = options.container;
        if (name == "dictionary")
            run.Race<DictionaryOperations>();
        else if (name == "std_map")
            run.Race<PeerOperations<StdMap>>();
        else if (name == "std_unordered_map")
            run.Race<PeerOperations<StdUnorderedMap>>();
#if PEER_HAVE_BOOST_FLAT_MAP
        else if (name == "boost_unordered_flat_map")
            run.Race<PeerOperations<BoostFlatMap>>();
#endif
#if PEER_HAVE_ABSL
        else if (name == "absl_flat_hash_map")
            run.Race<PeerOperations<AbslFlatMap>>();
#endif
#if PEER_HAVE_TSL
        else if (name == "tsl_robin_map")
            run.Race<PeerOperations<TslRobinMap>>();
#endif
    } catch (const std::exception &error) {
        MemoryCounter::countGlobalNew = false;
        const int phase = run.CurrentPhase();
        const bool check = dynamic_cast<const CheckFailed *>(&error) != nullptr;
        run.Reporter().Line("fail %s %s%s\n", phase >= 0 ? kPhaseNames[phase] : "setup", check ? "" : "exception: ",
                            error.what());
        std::cerr << kProgram << ": " << options.container << ": " << error.what() << '\n';
        return 1;
    } catch (...) {
        const int phase = run.CurrentPhase();
        run.Reporter().Line("fail %s exception of unknown type\n", phase >= 0 ? kPhaseNames[phase] : "setup");
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------
// The parent: reference counts, spawning and watching the children, tables and files.
// ---------------------------------------------------------------------------------------------------
struct Reference {
    size_t distinctKeys = 0;
    size_t found = 0;
};

/// The random workload's expected counts, from a sorted vector of the keys.
Reference ComputeReference(int items, unsigned int seed) {
    std::vector<int> keys(static_cast<size_t>(items));
    std::srand(seed);
    for (int &key : keys)
        key = RandomKey();
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    Reference reference;
    reference.distinctKeys = keys.size();
    for (int i = 0; i < items; ++i)
        if (std::binary_search(keys.begin(), keys.end(), RandomKey()))
            ++reference.found;
    return reference;
}

struct PhaseSample {
    bool finished = false; // the child reported the phase
    double cpuMs = 0;
    double wallMs = 0;
    unsigned long long peakRss = 0;
    unsigned long long peakBytes = 0;   // peak live bytes during the phase
    unsigned long long liveBytes = 0;   // live bytes at its end
    unsigned long long count = 0;       // pairs stored, or keys found
    std::string status;                 // "ok", "mismatch", "failed: ...", "timeout"
};

using RunSamples = std::array<PhaseSample, PhaseCount>;

/// A status text safe for a CSV field without quoting.
std::string CleanStatus(std::string text) {
    for (char &c : text)
        if (c == ',' || c == '"' || static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    if (text.size() > 100)
        text.resize(100);
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

std::string SelfExecutable() {
    std::vector<char> path(4096);
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length <= 0)
        throw std::runtime_error("cannot read /proc/self/exe");
    return std::string(path.data(), static_cast<size_t>(length));
}

struct ChildExit {
    bool timedOut = false;
    int waitStatus = 0;
    bool spawned = true;
    std::string spawnError;
};

/// Runs `argv` (argv[0] is the program; a name without a slash is looked up in PATH, no shell) with
/// `resultFd`, if not negative, as its fd 3. Calls `onLine` for every line the child writes there, and
/// kills the child when `timeoutSeconds` of wall time have passed (0: no limit).
template <typename TOnLine>
ChildExit RunProcess(const std::vector<std::string> &arguments, bool withResultPipe, unsigned timeoutSeconds,
                     TOnLine &&onLine) {
    ChildExit exit;
    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    if (withResultPipe && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        exit.spawned = false;
        exit.spawnError = std::string("pipe: ") + std::strerror(errno);
        return exit;
    }
    std::cout.flush();
    std::cerr.flush();
    const pid_t pid = ::fork();
    if (pid < 0) {
        exit.spawned = false;
        exit.spawnError = std::string("fork: ") + std::strerror(errno);
        if (withResultPipe) {
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
        }
        return exit;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (withResultPipe) {
            if (pipeFds[1] == 3) {
                if (::fcntl(3, F_SETFD, 0) != 0)
                    ::_exit(127);
            } else if (::dup2(pipeFds[1], 3) != 3) {
                ::_exit(127);
            }
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    auto remainingMs = [&]() -> int {
        if (timeoutSeconds == 0)
            return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    };

    if (withResultPipe) {
        ::close(pipeFds[1]);
        std::string pending;
        char buffer[4096];
        for (;;) {
            const int waitMs = remainingMs();
            if (waitMs == 0) {
                exit.timedOut = true;
                break;
            }
            pollfd entry{pipeFds[0], POLLIN, 0};
            const int ready = ::poll(&entry, 1, waitMs);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready == 0)
                continue; // the deadline check above decides
            const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break; // end of output: the child is ending
            pending.append(buffer, static_cast<size_t>(got));
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                onLine(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
        ::close(pipeFds[0]);
    }

    // Reap the child, still within the deadline.
    for (;;) {
        if (exit.timedOut) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &exit.waitStatus, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        const pid_t done = ::waitpid(pid, &exit.waitStatus, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR) {
            exit.spawned = false;
            exit.spawnError = std::string("waitpid: ") + std::strerror(errno);
            break;
        }
        if (remainingMs() == 0)
            exit.timedOut = true;
        else
            ::usleep(5000);
    }
    return exit;
}

std::string FormatMs(double ms) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, ms >= 100 ? "%.0f" : ms >= 1 ? "%.1f" : "%.3f", ms);
    return buffer;
}

/// Runs one container once and turns its report into samples with a status each.
RunSamples RunContainer(const std::string &self, const Options &options, const std::string &container,
                        const Reference &reference, unsigned runNumber) {
    RunSamples samples;
    std::string failPhase;
    std::string failMessage;
    std::vector<std::string> arguments = {self,     "--child", container,     "--items", std::to_string(options.items),
                                          "--seed", std::to_string(options.seed), "--result-fd", "3"};
    if (options.fault.kind != FaultKind::None && options.fault.container == container) {
        arguments.push_back("--fault");
        arguments.push_back(std::string(kPhaseNames[options.fault.phase]) + ":" + FaultKindName(options.fault.kind));
    }
    std::cout << "[run " << runNumber << "/" << options.repeat << "] " << container << ": started" << std::endl;

    auto onLine = [&](const std::string &line) {
        std::istringstream stream(line);
        std::string kind;
        std::string phaseName;
        stream >> kind >> phaseName;
        const int phase = PhaseIndex(phaseName);
        if (kind == "phase" && phase >= 0) {
            long long cpuMicroseconds = 0;
            long long wallNanoseconds = 0;
            unsigned long long liveBefore = 0;
            PhaseSample &sample = samples[static_cast<size_t>(phase)];
            stream >> cpuMicroseconds >> wallNanoseconds >> sample.peakRss >> sample.peakBytes >> sample.liveBytes >>
                liveBefore >> sample.count;
            if (!stream) {
                failPhase = phaseName;
                failMessage = "unreadable report line";
                return;
            }
            static_cast<void>(liveBefore);
            sample.finished = true;
            sample.cpuMs = static_cast<double>(cpuMicroseconds) / 1000.0;
            sample.wallMs = static_cast<double>(wallNanoseconds) / 1e6;
            sample.status = "ok";
            std::string note;
            if (phase == RndAdd && sample.count != reference.distinctKeys) {
                sample.status = "mismatch";
                note = "  MISMATCH: " + std::to_string(sample.count) + " distinct keys, expected " +
                       std::to_string(reference.distinctKeys);
            } else if (phase == RndSearch && sample.count != reference.found) {
                sample.status = "mismatch";
                note = "  MISMATCH: found " + std::to_string(sample.count) + ", expected " +
                       std::to_string(reference.found);
            }
            std::cout << "[run " << runNumber << "/" << options.repeat << "] " << container << ": "
                      << phaseName << " cpu " << FormatMs(sample.cpuMs) << " ms, wall " << FormatMs(sample.wallMs)
                      << " ms" << note << std::endl;
        } else if (kind == "fail") {
            failPhase = phaseName;
            std::getline(stream, failMessage);
            if (!failMessage.empty() && failMessage.front() == ' ')
                failMessage.erase(0, 1);
        }
    };

    const ChildExit exit = RunProcess(arguments, true, options.timeoutSeconds, onLine);
    std::string unfinished;
    if (!exit.spawned)
        unfinished = "failed: " + exit.spawnError;
    else if (exit.timedOut)
        unfinished = "timeout";
    else if (WIFSIGNALED(exit.waitStatus))
        unfinished = "failed: signal " + std::to_string(WTERMSIG(exit.waitStatus));
    else if (!failMessage.empty())
        unfinished = "failed: " + failMessage;
    else if (WIFEXITED(exit.waitStatus) && WEXITSTATUS(exit.waitStatus) != 0)
        unfinished = "failed: exit " + std::to_string(WEXITSTATUS(exit.waitStatus));
    else
        unfinished = "failed: incomplete report";
    unfinished = CleanStatus(unfinished);

    bool anyUnfinished = false;
    for (PhaseSample &sample : samples)
        if (!sample.finished) {
            sample.status = unfinished;
            anyUnfinished = true;
        }
    if (anyUnfinished)
        std::cout << "[run " << runNumber << "/" << options.repeat << "] " << container << ": " << unfinished
                  << std::endl;
    else if (!failMessage.empty() || !WIFEXITED(exit.waitStatus) || WEXITSTATUS(exit.waitStatus) != 0) {
        // Every phase reported, yet the child did not end cleanly: do not pass that off as success.
        samples[RndDestroy].status = unfinished;
        std::cout << "[run " << runNumber << "/" << options.repeat << "] " << container << ": " << unfinished
                  << std::endl;
    }
    return samples;
}

double Median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

/// One row of the results: a container's phase, medians over its runs.
struct Row {
    std::string container;
    int phase = 0;
    long long items = 0;
    bool hasTimes = false;
    double cpuMs = 0;
    double wallMs = 0;
    double nsPerOp = 0;
    double peakRss = 0;
    bool hasBytesPerPair = false;
    double bytesPerPair = 0;     // peak live bytes during the phase / pairs stored after it
    double liveBytesPerPair = 0; // live bytes after the phase / pairs stored after it
    bool hasRatio = false;
    double ratio = 0; // CPU time / the dictionary's CPU time
    std::vector<double> cpuRuns;
    std::vector<double> wallRuns;
    std::string status;
};

std::vector<Row> Aggregate(const Options &options, const std::vector<std::vector<RunSamples>> &runs) {
    std::vector<Row> rows;
    for (size_t c = 0; c < options.containers.size(); ++c) {
        for (int phase = 0; phase < PhaseCount; ++phase) {
            Row row;
            row.container = options.containers[c];
            row.phase = phase;
            row.items = options.items;
            std::vector<double> rss;
            std::vector<double> bytesPerPair;
            std::vector<double> liveBytesPerPair;
            std::string failure;
            bool mismatch = false;
            for (const RunSamples &run : runs[c]) {
                const PhaseSample &sample = run[static_cast<size_t>(phase)];
                if (sample.status != "ok" && sample.status != "mismatch") {
                    if (failure.empty())
                        failure = sample.status;
                }
                if (sample.status == "mismatch")
                    mismatch = true;
                if (!sample.finished)
                    continue;
                row.cpuRuns.push_back(sample.cpuMs);
                row.wallRuns.push_back(sample.wallMs);
                rss.push_back(static_cast<double>(sample.peakRss));
                if (sample.count > 0) {
                    bytesPerPair.push_back(static_cast<double>(sample.peakBytes) / static_cast<double>(sample.count));
                    liveBytesPerPair.push_back(static_cast<double>(sample.liveBytes) /
                                               static_cast<double>(sample.count));
                }
            }
            row.status = !failure.empty() ? failure : mismatch ? "mismatch" : "ok";
            row.hasTimes = !row.cpuRuns.empty();
            if (row.hasTimes) {
                row.cpuMs = Median(row.cpuRuns);
                row.wallMs = Median(row.wallRuns);
                row.nsPerOp = row.cpuMs * 1e6 / static_cast<double>(options.items);
                row.peakRss = Median(rss);
            }
            if (ReportsBytesPerPair(phase) && !bytesPerPair.empty()) {
                row.hasBytesPerPair = true;
                row.bytesPerPair = Median(bytesPerPair);
                row.liveBytesPerPair = Median(liveBytesPerPair);
            }
            rows.push_back(row);
        }
    }
    // Same-run ratios to the dictionary.
    for (Row &row : rows) {
        for (const Row &base : rows) {
            if (base.container == "dictionary" && base.phase == row.phase && base.hasTimes && row.hasTimes &&
                base.cpuMs > 0) {
                row.hasRatio = true;
                row.ratio = row.cpuMs / base.cpuMs;
            }
        }
    }
    return rows;
}

std::string Fixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

std::string Pad(const std::string &text, size_t width, bool right) {
    if (text.size() >= width)
        return text;
    return right ? std::string(width - text.size(), ' ') + text : text + std::string(width - text.size(), ' ');
}

void PrintTables(const Options &options, const std::vector<Row> &rows) {
    std::cout << "\nMedians of " << options.repeat << " run(s), " << options.items << " items, seed " << options.seed
              << ". 'x dict' is CPU time divided by the dictionary's in the same race.\n\n";
    std::cout << Pad("phase", 12, false) << Pad("container", 26, false) << Pad("cpu ms", 11, true)
              << Pad("wall ms", 11, true) << Pad("ns/op", 9, true) << Pad("x dict", 8, true) << "  status\n";
    for (int phase = 0; phase < PhaseCount; ++phase) {
        bool first = true;
        for (const Row &row : rows) {
            if (row.phase != phase)
                continue;
            std::cout << Pad(first ? kPhaseNames[phase] : "", 12, false) << Pad(row.container, 26, false)
                      << Pad(row.hasTimes ? FormatMs(row.cpuMs) : "-", 11, true)
                      << Pad(row.hasTimes ? FormatMs(row.wallMs) : "-", 11, true)
                      << Pad(row.hasTimes ? Fixed(row.nsPerOp, 1) : "-", 9, true)
                      << Pad(row.hasRatio ? Fixed(row.ratio, 2) : "-", 8, true) << "  " << row.status << '\n';
            first = false;
        }
    }
    std::cout << "\nMemory (bytes/pair: peak of the container's own live allocations during the adding phase,\n"
                 "divided by the pairs stored after it; peak RSS: the child process's high-water mark)\n\n";
    std::cout << Pad("container", 26, false) << Pad("seq_add B/pair", 16, true) << Pad("rnd_add B/pair", 16, true)
              << Pad("peak RSS MiB", 14, true) << '\n';
    for (const std::string &container : options.containers) {
        std::string seqBytes = "-";
        std::string rndBytes = "-";
        double rss = 0;
        for (const Row &row : rows) {
            if (row.container != container)
                continue;
            if (row.phase == SeqAdd && row.hasBytesPerPair)
                seqBytes = Fixed(row.bytesPerPair, 1);
            if (row.phase == RndAdd && row.hasBytesPerPair)
                rndBytes = Fixed(row.bytesPerPair, 1);
            if (row.hasTimes)
                rss = std::max(rss, row.peakRss);
        }
        std::cout << Pad(container, 26, false) << Pad(seqBytes, 16, true) << Pad(rndBytes, 16, true)
                  << Pad(rss > 0 ? Fixed(rss / 1048576.0, 1) : "-", 14, true) << '\n';
    }
    std::cout << std::endl;
}

std::string JsonString(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", u);
            out += buffer;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string JsonNumber(double value, int decimals) { return Fixed(value, decimals); }

std::string CpuModel() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.compare(0, 10, "model name") == 0) {
            const size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string model = line.substr(colon + 1);
                model.erase(0, model.find_first_not_of(" \t"));
                return model;
            }
        }
    }
    return "unknown";
}

std::string CompilerId() {
#if defined(__clang__)
    return "Clang " __clang_version__;
#elif defined(__GNUC__)
    return "GNU " __VERSION__;
#else
    return "unknown";
#endif
}

bool MakeDirectories(const std::string &path, std::string &error) {
    std::string prefix;
    size_t position = 0;
    while (position != std::string::npos) {
        position = path.find('/', position + 1);
        prefix = path.substr(0, position);
        if (prefix.empty())
            continue;
        if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
            error = "cannot create " + prefix + ": " + std::strerror(errno);
            return false;
        }
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        error = path + " is not a directory";
        return false;
    }
    return true;
}

bool WriteCsv(const std::string &path, const std::vector<Row> &rows) {
    std::ofstream out(path, std::ios::trunc);
    out << "container,phase,items,cpu_ms,wall_ms,ns_per_op,peak_rss_bytes,bytes_per_pair,status\n";
    for (const Row &row : rows) {
        out << row.container << ',' << kPhaseNames[row.phase] << ',' << row.items << ','
            << (row.hasTimes ? Fixed(row.cpuMs, 3) : "") << ',' << (row.hasTimes ? Fixed(row.wallMs, 3) : "") << ','
            << (row.hasTimes ? Fixed(row.nsPerOp, 2) : "") << ',' << (row.hasTimes ? Fixed(row.peakRss, 0) : "")
            << ',' << (row.hasBytesPerPair ? Fixed(row.bytesPerPair, 2) : "") << ',' << row.status << '\n';
    }
    out.flush();
    return static_cast<bool>(out);
}

bool WriteJson(const std::string &path, const Options &options, const Reference &reference,
               const std::vector<Row> &rows) {
    std::ofstream out(path, std::ios::trunc);
    out << "{\n  \"program\": \"PeerBenchmark\",\n";
    out << "  \"items\": " << options.items << ",\n  \"seed\": " << options.seed << ",\n  \"repeat\": "
        << options.repeat << ",\n  \"timeout_seconds\": " << options.timeoutSeconds << ",\n";
    out << "  \"reference\": {\"rnd_distinct_keys\": " << reference.distinctKeys
        << ", \"rnd_found\": " << reference.found << "},\n";
    out << "  \"machine\": {\"cpu_model\": " << JsonString(CpuModel())
        << ", \"cores\": " << ::sysconf(_SC_NPROCESSORS_ONLN) << ", \"compiler\": " << JsonString(CompilerId())
        << ", \"build_type\": " << JsonString(PEER_BUILD_TYPE) << ", \"build_flags\": " << JsonString(PEER_BUILD_FLAGS)
        << "},\n";
    out << "  \"notes\": {\"timing\": "
        << JsonString("cpu_ms is the child's processor time (clock), wall_ms steady_clock, ns_per_op is cpu time / "
                      "items; all medians over the runs; ratio_to_dictionary is cpu_ms / the dictionary's cpu_ms")
        << ", \"memory\": "
        << JsonString("bytes_per_pair: peak of the container's own live allocations during the phase (counting "
                      "allocator, or counting memory policy plus the dictionary's global-new bookkeeping objects) "
                      "divided by the pairs stored after it; live_bytes_per_pair: live bytes after the phase / pairs; "
                      "peak_rss_bytes: the child's VmHWM at the end of the phase (cumulative over the child)")
        << "},\n";
    out << "  \"skipped\": [";
    bool first = true;
    for (const ContainerInfo &info : kContainers) {
        if (info.available)
            continue;
        out << (first ? "" : ", ") << "{\"container\": " << JsonString(info.name)
            << ", \"reason\": " << JsonString(info.missingNote) << "}";
        first = false;
    }
    out << "],\n  \"rows\": [\n";
    for (size_t index = 0; index < rows.size(); ++index) {
        const Row &row = rows[index];
        auto number = [&](bool present, double value, int decimals) {
            return present ? JsonNumber(value, decimals) : std::string("null");
        };
        auto list = [](const std::vector<double> &values) {
            std::string text = "[";
            for (size_t i = 0; i < values.size(); ++i)
                text += (i ? ", " : "") + Fixed(values[i], 3);
            return text + "]";
        };
        out << "    {\"container\": " << JsonString(row.container) << ", \"phase\": " << JsonString(kPhaseNames[row.phase])
            << ", \"items\": " << row.items << ", \"cpu_ms\": " << number(row.hasTimes, row.cpuMs, 3)
            << ", \"wall_ms\": " << number(row.hasTimes, row.wallMs, 3)
            << ", \"ns_per_op\": " << number(row.hasTimes, row.nsPerOp, 2)
            << ", \"peak_rss_bytes\": " << number(row.hasTimes, row.peakRss, 0)
            << ", \"bytes_per_pair\": " << number(row.hasBytesPerPair, row.bytesPerPair, 2)
            << ", \"live_bytes_per_pair\": " << number(row.hasBytesPerPair, row.liveBytesPerPair, 2)
            << ", \"ratio_to_dictionary\": " << number(row.hasRatio, row.ratio, 3)
            << ", \"cpu_ms_runs\": " << list(row.cpuRuns) << ", \"wall_ms_runs\": " << list(row.wallRuns)
            << ", \"status\": " << JsonString(row.status) << "}" << (index + 1 < rows.size() ? "," : "") << '\n';
    }
    out << "  ]\n}\n";
    out.flush();
    return static_cast<bool>(out);
}

/// The plot script: beside the binary first (an installed or copied tree), else the one the build knows.
std::string PlotScript(const std::string &self) {
    const size_t slash = self.rfind('/');
    const std::string beside = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/plot.py";
    if (::access(beside.c_str(), R_OK) == 0)
        return beside;
    return PEER_PLOT_SCRIPT;
}

/// Draws chart.png; false (with the reason printed) when python3, matplotlib or the script is missing.
bool DrawChart(const std::string &self, const std::string &outDir) {
    const std::string script = PlotScript(self);
    if (script.empty() || ::access(script.c_str(), R_OK) != 0) {
        std::cerr << kProgram << ": no chart: plot.py not found (looked beside the binary and at '" << script << "')\n";
        return false;
    }
    const ChildExit exit =
        RunProcess({PEER_PYTHON3, script, outDir}, false, 300, [](const std::string &) {});
    if (!exit.spawned) {
        std::cerr << kProgram << ": no chart: " << exit.spawnError << '\n';
        return false;
    }
    if (exit.timedOut) {
        std::cerr << kProgram << ": no chart: plot.py took longer than 300 s and was killed\n";
        return false;
    }
    if (WIFEXITED(exit.waitStatus) && WEXITSTATUS(exit.waitStatus) == 0)
        return true;
    if (WIFEXITED(exit.waitStatus) && WEXITSTATUS(exit.waitStatus) == 127)
        std::cerr << kProgram << ": no chart: cannot run " << PEER_PYTHON3 << " (is python3 installed?)\n";
    else if (WIFEXITED(exit.waitStatus) && WEXITSTATUS(exit.waitStatus) == 3)
        std::cerr << kProgram << ": no chart: matplotlib is not installed for " << PEER_PYTHON3
                  << " (Debian: python3-matplotlib)\n";
    else
        std::cerr << kProgram << ": no chart: plot.py failed\n";
    return false;
}

int ParentMain(const std::vector<std::string> &args) {
    Options options;
    try {
        for (const std::string &arg : args)
            if (arg == "--help" || arg == "-h") {
                PrintHelp();
                return 0;
            }
        options = ParseOptions(args);
    } catch (const UsageError &error) {
        std::cerr << kProgram << ": " << error.what() << "\nTry '" << kProgram << " --help'.\n";
        return 2;
    }

    std::string error;
    if (!MakeDirectories(options.outDir, error)) {
        std::cerr << kProgram << ": " << error << '\n';
        return 1;
    }
    const std::string self = SelfExecutable();

    std::cout << kProgram << ": " << options.items << " items, seed " << options.seed << ", " << options.repeat
              << " run(s) per container, timeout " << options.timeoutSeconds << " s per child\n";
    std::cout << "Containers:";
    for (const std::string &container : options.containers)
        std::cout << ' ' << container;
    std::cout << '\n';
    for (const ContainerInfo &info : kContainers)
        if (!info.available)
            std::cout << "Skipped " << info.name << ": " << info.missingNote << '\n';
    std::cout << "CPU: " << CpuModel() << ", " << ::sysconf(_SC_NPROCESSORS_ONLN) << " cores; " << CompilerId() << "; "
              << PEER_BUILD_TYPE << " " << PEER_BUILD_FLAGS << '\n';

    const Reference reference = ComputeReference(static_cast<int>(options.items), options.seed);
    std::cout << "Reference for the random workload: " << reference.distinctKeys << " distinct keys stored, "
              << reference.found << " of " << options.items << " searched keys found\n"
              << std::endl;

    std::vector<std::vector<RunSamples>> runs(options.containers.size());
    for (unsigned run = 1; run <= options.repeat; ++run)
        for (size_t c = 0; c < options.containers.size(); ++c)
            runs[c].push_back(RunContainer(self, options, options.containers[c], reference, run));

    const std::vector<Row> rows = Aggregate(options, runs);
    PrintTables(options, rows);

    int status = 0;
    for (const Row &row : rows)
        if (row.status != "ok")
            status = 1;
    const std::string csvPath = options.outDir + "/results.csv";
    const std::string jsonPath = options.outDir + "/results.json";
    if (!WriteCsv(csvPath, rows)) {
        std::cerr << kProgram << ": cannot write " << csvPath << '\n';
        return 1;
    }
    if (!WriteJson(jsonPath, options, reference, rows)) {
        std::cerr << kProgram << ": cannot write " << jsonPath << '\n';
        return 1;
    }
    std::cout << "Wrote " << csvPath << " and " << jsonPath << std::endl;
    if (DrawChart(self, options.outDir)) {
        std::cout << "Wrote " << options.outDir << "/chart.png" << std::endl;
    } else if (options.requireChart) {
        status = 1;
    }
    if (status != 0)
        std::cerr << kProgram << ": not every container passed every check, or the chart is missing\n";
    return status;
}

} // namespace

int main(int argc, char **argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (!args.empty() && args[0] == "--child")
            return ChildMain(args);
        return ParentMain(args);
    } catch (const std::exception &error) {
        std::cerr << kProgram << ": " << error.what() << '\n';
        return 1;
    }
}
