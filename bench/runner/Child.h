// Child.h - the child process's side of the race: timing, counting, reporting, injected faults.
//
// A workload's run function drives one container through its phases, each one inside
// ChildRun::Measure, and the phases of one pass inside ChildRun::Rounds. Measure brackets the phase
// with the process's CPU clock and the steady clock, resets the peak of the counted allocations
// before it, and reports the finished phase as one text line on the result pipe:
//
//   phase NAME CPU_US WALL_NS PEAK_RSS PEAK_BYTES LIVE_BYTES LIVE_BEFORE COUNT KEY_BYTES
//
// PEAK_RSS is the process's VmHWM at the end of the phase (it includes the key arrays); KEY_BYTES
// what the workload's key arrays held during the phase (SetKeyBytes), so a reader can tell them from
// the container's share of the resident memory.
//
// In the race a workload runs once. In the sweep (a minimum time given) Rounds runs the whole pass
// again on a fresh container until the phases add up to that time on average, so small sizes are not
// timer noise; the first round is reported as above, and the sums follow as
//
//   total NAME ROUNDS CPU_NS WALL_NS
//
// with the cost of the clock reads themselves taken off each measurement. Every round checks the
// same counts as the first. A failed check throws CheckFailed; ChildMain reports it, or any other
// exception, as "fail PHASE MESSAGE". Nothing inside a timed loop allocates or formats; the report
// lines are built in stack buffers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "CountingMemory.h"
#include "runner/Options.h"
#include "workloads/Workload.h"

/// The process's peak resident set in bytes (VmHWM), read without allocating.
unsigned long long PeakResidentBytes();

/// Writes whole report lines to the result pipe.
class ChildReporter {
public:
    explicit ChildReporter(int fd) : _fd(fd) {}
    [[gnu::format(printf, 2, 3)]] void Line(const char *format, ...);

private:
    int _fd;
};

struct CheckFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn, gnu::format(printf, 1, 2)]] void FailCheck(const char *format, ...);

class ChildRun {
public:
    explicit ChildRun(const ChildOptions &options);

    int Items() const { return _options.items; }
    unsigned int Seed() const { return _options.seed; }
    int CurrentPhase() const { return _currentPhase; }
    ChildReporter &Reporter() { return _reporter; }
    const Workload &GetWorkload() const { return *_options.workload; }

    /// What the workload's key arrays hold from now on, reported with every phase that follows.
    void SetKeyBytes(size_t bytes) { _keyBytes = bytes; }

    /// Times one phase. `body` returns the count that the report line carries (pairs stored, or keys
    /// found for a search).
    template <typename TBody>
    void Measure(int phase, TBody &&body) {
        _currentPhase = phase;
        if (_round == 1)
            InjectFault(phase);
        MemoryCounter::ResetPeak();
        const size_t liveBefore = MemoryCounter::live;
        const long long cpuBegin = CpuNanoseconds();
        const auto wallBegin = std::chrono::steady_clock::now();
        size_t count = _RunPhase(body);
        const long long cpuEnd = CpuNanoseconds();
        const auto wallEnd = std::chrono::steady_clock::now();
        const long long cpuNanoseconds = cpuEnd - cpuBegin;
        const long long wallNanoseconds =
            std::chrono::duration_cast<std::chrono::nanoseconds>(wallEnd - wallBegin).count();
        _Phase &record = _phases[static_cast<size_t>(phase)];
        record.cpuNs += cpuNanoseconds > _clockCpuNs ? cpuNanoseconds - _clockCpuNs : 0;
        record.wallNs += wallNanoseconds > _clockWallNs ? wallNanoseconds - _clockWallNs : 0;
        if (_round == 1) {
            record.firstCount = count;
            if (_options.fault.kind == FaultKind::Skew && _options.workload->PhaseIndex(_options.fault.phase) == phase)
                ++count; // a wrong count in the report only
            _reporter.Line("phase %s %lld %lld %llu %zu %zu %zu %zu %zu\n", _options.workload->phases[phase],
                           cpuNanoseconds / 1000, wallNanoseconds, PeakResidentBytes(), MemoryCounter::peak,
                           MemoryCounter::live, liveBefore, count, _keyBytes);
        } else if (count != record.firstCount) {
            FailCheck("%s counted %zu in round %llu, %zu in the first", _options.workload->phases[phase], count,
                      _round, record.firstCount);
        }
    }

    /// Runs `pass` (every phase once, on a fresh container) once, or in the sweep as often as the
    /// minimum time asks, and then reports the sums.
    template <typename TPass>
    void Rounds(TPass &&pass) {
        _round = 1;
        pass();
        if (_options.minTimeMs == 0)
            return;
        const long long target = static_cast<long long>(_options.minTimeMs) * 1000000LL *
                                 static_cast<long long>(_phases.size());
        while (TotalCpuNs() < target && _round < kMaxRounds) {
            ++_round;
            pass();
        }
        for (size_t phase = 0; phase < _phases.size(); ++phase)
            _reporter.Line("total %s %llu %lld %lld\n", _options.workload->phases[phase], _round,
                           _phases[phase].cpuNs, _phases[phase].wallNs);
    }

    /// The processor time of the process so far, as the C library's clock() counts it.
    static long long CpuNanoseconds() {
        timespec now{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    }

private:
    static constexpr unsigned long long kMaxRounds = 100000000ULL;

    struct _Phase {
        long long cpuNs = 0;
        long long wallNs = 0;
        size_t firstCount = 0;
    };

    void InjectFault(int phase);
    /// Runs a phase's body as a function of its own. Inlined into Measure (and with it into the
    /// workload's pass, which holds every phase), the timed loop would share the registers of
    /// everything the pass keeps live across it, and the compiler's choices there would change a
    /// container's time with code that is not the container's.
    template <typename TBody>
    [[gnu::noinline]] static size_t _RunPhase(TBody &body) {
        return body();
    }

    /// Measures what Measure's clock reads cost by themselves (the sweep subtracts it).
    void CalibrateClocks();
    long long TotalCpuNs() const {
        long long total = 0;
        for (const _Phase &phase : _phases)
            total += phase.cpuNs;
        return total;
    }

    const ChildOptions &_options;
    ChildReporter _reporter;
    std::vector<_Phase> _phases;
    int _currentPhase = -1;
    unsigned long long _round = 0;
    long long _clockCpuNs = 0;
    long long _clockWallNs = 0;
    size_t _keyBytes = 0;
};

/// The child's entry point: args[0] is "--child".
int ChildMain(const std::vector<std::string> &args);
