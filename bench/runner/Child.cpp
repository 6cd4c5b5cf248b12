// Child.cpp - the child's entry point, its report lines, its peak resident set and its injected
// faults (see Child.h).

#include "runner/Child.h"

#include <sys/resource.h>
#include <signal.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace {
// Runs one container's workload in the child process and sends the outcome back as text lines.
// ChildMain parses the arguments, builds a ChildRun and hands it to the workload, whose phases
// pass through Measure; that calls InjectFault in the first round and subtracts the clock costs
// CalibrateClocks stored. Failures travel up as exceptions, from FailCheck or elsewhere, and
// ChildMain turns them into a fail line and an exit status.
constexpr const char *kProgram = "PeerBenchmark";
}

unsigned long long PeakResidentBytes() {
    char buffer[8192];
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        size_t used = 0;
        for (;;) {
            const ssize_t got = ::read(fd, buffer + used, sizeof buffer - 1 - used);
            if (got > 0) {
                used += static_cast<size_t>(got);
                // One byte stays free for the terminator that strstr and strtoull rely on, so at
                // most 8191 bytes are read.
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
            // strtoull skips the padding after the label, so a value of 2048 becomes 2097152
            // bytes. Zero means no usable number, and getrusage answers instead.
            const unsigned long long kib = std::strtoull(line + 6, nullptr, 10);
            if (kib != 0)
                return kib * 1024;
        }
    }
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<unsigned long long>(usage.ru_maxrss) * 1024;
}

void ChildReporter::Line(const char *format, ...) {
    char buffer[1024];
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    if (length < 0)
        return;
    // vsnprintf returns the length the whole text needed, so 1500 means a cut line. It goes out as
    // 1023 bytes, the last one a newline, so the next report still starts on its own line.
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

void FailCheck(const char *format, ...) {
    char buffer[256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    throw CheckFailed(buffer);
}

ChildRun::ChildRun(const ChildOptions &options)
    : _options(options), _reporter(options.resultFd), _phases(options.workload->phases.size()) {
    // Without a minimum time both clock costs stay 0 and Measure subtracts nothing.
    if (_options.minTimeMs != 0)
        CalibrateClocks();
}

void ChildRun::CalibrateClocks() {
    constexpr int kSamples = 101;
    std::vector<long long> cpu(kSamples);
    std::vector<long long> wall(kSamples);
    for (int sample = 0; sample < kSamples; ++sample) {
        // The clocks are read in the same order as in Measure, so each difference contains the
        // same overhead.
        const long long cpuBegin = CpuNanoseconds();
        const auto wallBegin = std::chrono::steady_clock::now();
        const long long cpuEnd = CpuNanoseconds();
        const auto wallEnd = std::chrono::steady_clock::now();
        cpu[static_cast<size_t>(sample)] = cpuEnd - cpuBegin;
        wall[static_cast<size_t>(sample)] =
            std::chrono::duration_cast<std::chrono::nanoseconds>(wallEnd - wallBegin).count();
    }
    // The median, element 50 of the 101 sorted samples, is not moved by a few interrupted
    // readings.
    std::nth_element(cpu.begin(), cpu.begin() + kSamples / 2, cpu.end());
    std::nth_element(wall.begin(), wall.begin() + kSamples / 2, wall.end());
    _clockCpuNs = cpu[kSamples / 2];
    _clockWallNs = wall[kSamples / 2];
}

void ChildRun::InjectFault(int phase) {
    if (_options.fault.kind == FaultKind::None || _options.workload->PhaseIndex(_options.fault.phase) != phase)
        return;
    switch (_options.fault.kind) {
    case FaultKind::Signal:
        ::kill(::getpid(), SIGSEGV);
        break;
    case FaultKind::Throw:
        throw std::runtime_error("injected fault");
    case FaultKind::Hang:
        // pause returns after a handled signal, hence the loop.
        for (;;)
            ::pause();
    // Skew acts in Measure, which alters only the reported count after storing the true one for
    // later rounds to match.
    case FaultKind::Skew:
    case FaultKind::None:
        break;
    }
}

int ChildMain(const std::vector<std::string> &args) {
    ChildOptions options;
    try {
        options = ParseChildOptions(args);
        if (::fcntl(options.resultFd, F_GETFD) < 0)
            throw UsageError("internal --child invocation without a result pipe");
    } catch (const UsageError &error) {
        std::cerr << kProgram << ": " << error.what() << '\n';
        return 2;
    }

    ChildRun run(options);
    // The phase is -1 until the first Measure, so an earlier failure is reported under "setup".
    const auto phaseName = [&](int phase) { return phase >= 0 ? options.workload->phases[phase] : "setup"; };
    try {
        options.workload->run(run, options.container);
    } catch (const std::exception &error) {
        // Counting stops first, so that allocations made while reporting the failure stay out of
        // the counters.
        MemoryCounter::countGlobalNew = false;
        const bool check = dynamic_cast<const CheckFailed *>(&error) != nullptr;
        run.Reporter().Line("fail %s %s%s\n", phaseName(run.CurrentPhase()), check ? "" : "exception: ",
                            error.what());
        std::cerr << kProgram << ": " << options.container << ": " << error.what() << '\n';
        return 1;
    } catch (...) {
        MemoryCounter::countGlobalNew = false;
        run.Reporter().Line("fail %s exception of unknown type\n", phaseName(run.CurrentPhase()));
        return 1;
    }
    return 0;
}
