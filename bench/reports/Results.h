// Results.h - the race's results: one row per workload, size, container and phase, medians over the
// runs, with the ratio to the dictionary taken round by round: run r of a container is divided by run
// r of the dictionary (the same round of the race, so the same spell of the machine), and the median
// of those ratios is reported. Tables (Tables.cpp), files (Files.cpp) and charts
// (Chart.cpp) are all drawn from these rows.
#pragma once

#include <string>
#include <vector>

#include "runner/Race.h"
#include "workloads/Workload.h"

struct Row {
    const Workload *workload = nullptr;
    std::string container;
    int phase = 0;
    long long items = 0;
    bool hasTimes = false;
    double cpuMs = 0; // per round
    double wallMs = 0;
    double nsPerOp = 0;     // CPU
    double wallNsPerOp = 0;
    double rounds = 1;
    double peakRss = 0;      // VmHWM at the end of the phase
    bool hasChildPeakRss = false;
    double childPeakRss = 0; // the child's peak resident set over its whole run (wait4)
    double keyBytes = 0;     // the key arrays' share of that resident memory
    bool hasBytesPerPair = false;
    double bytesPerPair = 0;     // peak live bytes during the phase / pairs stored after it
    double liveBytesPerPair = 0; // live bytes after the phase / pairs stored after it
    bool hasRatio = false;
    double ratio = 0;     // median over the rounds of CPU time / the dictionary's CPU time
    double wallRatio = 0; // the same for wall time
    std::vector<double> cpuRuns;
    std::vector<double> wallRuns;
    std::string status;
};

double Median(std::vector<double> values);

/// The rows of one workload at one size: `runs[c]` holds the samples of `containers[c]`, one per run.
std::vector<Row> Aggregate(const Workload &workload, long long items, const std::vector<std::string> &containers,
                           const std::vector<std::vector<RunSamples>> &runs);
