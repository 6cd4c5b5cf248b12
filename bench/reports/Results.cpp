// Results.cpp - medians and ratios (see Results.h).

#include "reports/Results.h"

#include <algorithm>

double Median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::vector<Row> Aggregate(const Workload &workload, long long items, const std::vector<std::string> &containers,
                           const std::vector<std::vector<RunSamples>> &runs) {
    std::vector<Row> rows;
    for (size_t c = 0; c < containers.size(); ++c) {
        for (int phase = 0; phase < workload.PhaseCount(); ++phase) {
            Row row;
            row.workload = &workload;
            row.container = containers[c];
            row.phase = phase;
            row.items = items;
            std::vector<double> rss;
            std::vector<double> rounds;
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
                rounds.push_back(static_cast<double>(sample.rounds));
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
                row.nsPerOp = row.cpuMs * 1e6 / static_cast<double>(items);
                row.peakRss = Median(rss);
                row.rounds = Median(rounds);
            }
            if (workload.reportsBytesPerPair[static_cast<size_t>(phase)] && !bytesPerPair.empty()) {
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
