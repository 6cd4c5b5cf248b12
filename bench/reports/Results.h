// Results.h - the race's results: one row per workload, size, container and phase, medians over the
// runs, with the same-run ratio to the dictionary. Tables (Tables.cpp), files (Files.cpp) and charts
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
    double nsPerOp = 0;
    double rounds = 1;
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

double Median(std::vector<double> values);

/// The rows of one workload at one size: `runs[c]` holds the samples of `containers[c]`, one per run.
std::vector<Row> Aggregate(const Workload &workload, long long items, const std::vector<std::string> &containers,
                           const std::vector<std::vector<RunSamples>> &runs);
