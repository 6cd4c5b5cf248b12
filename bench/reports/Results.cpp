// Results.cpp - medians and ratios (see Results.h).

#include "reports/Results.h"

#include <algorithm>

// Condenses the samples of repeated runs into one Row per container and phase. Aggregate collects
// the values of the finished samples, reduces them with Median and derives the costs per item and
// per pair from them. RoundRatio compares a container with the dictionary round by round, which
// relies on run r of both belonging to the same round. Median sorts its own copy, so the caller's
// run order survives, and returns 0 for no values, which is why rows carry has-flags.
double Median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

namespace {

/// The median over the rounds of `value(run r of runs) / value(run r of base)`, over the rounds in
/// which both finished the phase; false when there is none.
template <typename TValue>
bool RoundRatio(const std::vector<RunSamples> &runs, const std::vector<RunSamples> &base, size_t phase,
                TValue value, double &ratio) {
    // Pairing first lets a disturbance that slows a whole round cancel out. Container times 20 and
    // 30 against 10 and 20 give 2 and 1.5, so 1.75, whereas dividing the medians 25 and 15 would
    // give about 1.67.
    std::vector<double> ratios;
    for (size_t r = 0; r < runs.size() && r < base.size(); ++r) {
        const PhaseSample &sample = runs[r][phase];
        const PhaseSample &reference = base[r][phase];
        // A reference time of 0 cannot be divided by, so that round is left out.
        if (sample.finished && reference.finished && value(reference) > 0)
            ratios.push_back(value(sample) / value(reference));
    }
    ratio = Median(ratios);
    return !ratios.empty();
}

} // namespace

// Rows come out grouped by container, with the phases in order inside each group. The caller must
// supply one entry in runs per container, a sample per phase in each run and a nonzero items; the
// rows keep a pointer to workload, which has to outlive them.
std::vector<Row> Aggregate(const Workload &workload, long long items, const std::vector<std::string> &containers,
                           const std::vector<std::vector<RunSamples>> &runs) {
    // runs[c][r] is run r of containers[c] whatever order the containers ran in, so run r of every
    // container is one round of the race.
    const auto base = std::find(containers.begin(), containers.end(), std::string("dictionary"));
    const std::vector<RunSamples> *baseRuns =
        base == containers.end() ? nullptr : &runs[static_cast<size_t>(base - containers.begin())];
    std::vector<Row> rows;
    for (size_t c = 0; c < containers.size(); ++c) {
        for (int phase = 0; phase < workload.PhaseCount(); ++phase) {
            Row row;
            row.workload = &workload;
            row.container = containers[c];
            row.phase = phase;
            row.items = items;
            std::vector<double> rss;
            std::vector<double> childRss;
            std::vector<double> keyBytes;
            std::vector<double> rounds;
            std::vector<double> bytesPerPair;
            std::vector<double> liveBytesPerPair;
            std::string failure;
            bool mismatch = false;
            for (const RunSamples &run : runs[c]) {
                const PhaseSample &sample = run[static_cast<size_t>(phase)];
                // The first failing run gives the row its status, and later failures do not
                // replace it. A mismatch is only noted, and its times still count if the phase
                // finished.
                if (sample.status != "ok" && sample.status != "mismatch") {
                    if (failure.empty())
                        failure = sample.status;
                }
                if (sample.status == "mismatch")
                    mismatch = true;
                // Read before the finished test, so a child that failed still contributes its peak
                // memory.
                if (sample.childPeakRss > 0)
                    childRss.push_back(static_cast<double>(sample.childPeakRss));
                if (!sample.finished)
                    continue;
                keyBytes.push_back(static_cast<double>(sample.keyBytes));
                row.cpuRuns.push_back(sample.cpuMs);
                row.wallRuns.push_back(sample.wallMs);
                rss.push_back(static_cast<double>(sample.peakRss));
                rounds.push_back(static_cast<double>(sample.rounds));
                // A phase that leaves no pairs stored would divide by zero, so it adds no value
                // per pair.
                if (sample.count > 0) {
                    bytesPerPair.push_back(static_cast<double>(sample.peakBytes) / static_cast<double>(sample.count));
                    liveBytesPerPair.push_back(static_cast<double>(sample.liveBytes) /
                                               static_cast<double>(sample.count));
                }
            }
            // A failure outranks a mismatch. The row may still have times, taken from the runs
            // that did finish.
            row.status = !failure.empty() ? failure : mismatch ? "mismatch" : "ok";
            row.hasTimes = !row.cpuRuns.empty();
            if (row.hasTimes) {
                row.cpuMs = Median(row.cpuRuns);
                row.wallMs = Median(row.wallRuns);
                // The factor 1e6 turns milliseconds into nanoseconds: 50 ms over 1,000,000 items
                // is 50 ns per item.
                row.nsPerOp = row.cpuMs * 1e6 / static_cast<double>(items);
                row.wallNsPerOp = row.wallMs * 1e6 / static_cast<double>(items);
                row.peakRss = Median(rss);
                row.rounds = Median(rounds);
                row.keyBytes = Median(keyBytes);
            }
            row.hasChildPeakRss = !childRss.empty();
            row.childPeakRss = Median(childRss);
            if (workload.reportsBytesPerPair[static_cast<size_t>(phase)] && !bytesPerPair.empty()) {
                row.hasBytesPerPair = true;
                row.bytesPerPair = Median(bytesPerPair);
                row.liveBytesPerPair = Median(liveBytesPerPair);
            }
            if (baseRuns != nullptr) {
                const size_t index = static_cast<size_t>(phase);
                // Both ratios must exist for the flag to be set, and the wall ratio is not
                // computed when the cpu ratio has no usable round. The dictionary is compared with
                // itself and gets 1.
                row.hasRatio =
                    RoundRatio(runs[c], *baseRuns, index, [](const PhaseSample &x) { return x.cpuMs; }, row.ratio) &&
                    RoundRatio(runs[c], *baseRuns, index, [](const PhaseSample &x) { return x.wallMs; },
                               row.wallRatio);
            }
            rows.push_back(row);
        }
    }
    return rows;
}
