// Race.h - the parent's side: one child per container and run, its report turned into samples.
//
// RunContainer re-executes this binary (/proc/self/exe, argv only) with --child, so each container
// starts from a fresh heap and its peak resident memory is its own. A child that fails a check,
// throws, dies from a signal or overruns the per-child timeout (it is then killed) is recorded as
// failed for every phase it did not finish; a count that differs from the parent's reference is the
// status "mismatch". The race then goes on with the next child. Every sample of a child, finished
// or not, carries the child's peak resident set as the kernel reports it when the child is reaped.
// Each child is one step of the progress lines (common/Progress.h): its status and wall time.
#pragma once

#include <string>
#include <vector>

#include "common/Progress.h"
#include "runner/Options.h"
#include "workloads/Workload.h"

struct PhaseSample {
    bool finished = false;            // the child reported the phase (in the sweep: its sums too)
    double cpuMs = 0;                 // per round
    double wallMs = 0;                // per round
    unsigned long long rounds = 1;
    unsigned long long peakRss = 0;   // the child's VmHWM at the end of the phase
    unsigned long long childPeakRss = 0; // the child's peak resident set over its whole life (wait4)
    unsigned long long keyBytes = 0;  // what the workload's key arrays held during the phase
    unsigned long long peakBytes = 0; // peak live bytes during the phase (first round)
    unsigned long long liveBytes = 0; // live bytes at its end
    unsigned long long count = 0;     // pairs stored, or keys found
    std::string status;               // "ok", "mismatch", "failed: ...", "timeout"
};

using RunSamples = std::vector<PhaseSample>;

/// What a run is called in the progress lines: "run 2/3 " plus the workload and size where needed.
struct RunLabel {
    unsigned run = 1;
    unsigned runs = 1;
    std::string detail; // "" or e.g. "string_long 1000 items, "
};

/// Runs `container` of `workload` once at `items`, turns its report into samples and prints its
/// progress line.
RunSamples RunContainer(const std::string &self, const Options &options, const Workload &workload,
                        const std::string &container, long long items,
                        const std::vector<PhaseExpectation> &expectations, const RunLabel &label,
                        bench::Progress &progress);

/// The progress lines' measure of a child's work: its items, and at least what the sweep's minimum
/// time makes a small size cost.
double StepWork(const Options &options, long long items);

/// Milliseconds as the progress lines and tables show them.
std::string FormatMs(double ms);
