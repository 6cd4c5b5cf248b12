// Tables.cpp - the console tables of the race and of the sweep.

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "reports/Reports.h"

namespace {

// Text beyond 63 characters is cut by snprintf, not written past the buffer.
std::string Fixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

// Pads with spaces on the left when `right` is set, otherwise on the right. Text as long as the
// column or longer comes back whole, so a long name pushes its line out of step but loses no
// letters. The early return also keeps the unsigned subtraction below it from wrapping around.
std::string Pad(const std::string &text, size_t width, bool right) {
    if (text.size() >= width)
        return text;
    return right ? std::string(width - text.size(), ' ') + text : text + std::string(width - text.size(), ' ');
}

/// "1k", "300k", "20M": a size as a column heading.
std::string ShortSize(long long items) {
    // Only exact multiples are shortened, so no digits are lost: 20000000 becomes "20M", 1500000
    // is no whole million and becomes "1500k", and 1234 stays "1234".
    if (items >= 1000000 && items % 1000000 == 0)
        return std::to_string(items / 1000000) + "M";
    if (items >= 1000 && items % 1000 == 0)
        return std::to_string(items / 1000) + "k";
    return std::to_string(items);
}

// Names come out once each, in the order in which they first appear in the rows, which fixes the
// line order of the tables built from them.
std::vector<std::string> ContainersInRows(const std::vector<Row> &rows) {
    std::vector<std::string> containers;
    for (const Row &row : rows)
        if (std::find(containers.begin(), containers.end(), row.container) == containers.end())
            containers.push_back(row.container);
    return containers;
}

} // namespace

// Prints two tables from the same rows: times with one line per row, then memory with one line per
// container, folded together from that container's rows.
void PrintRaceTables(const Options &options, const Workload &workload, const std::vector<Row> &rows) {
    const bool named = FileSuffix(workload) != "";
    std::cout << '\n' << (named ? "Workload " + std::string(workload.name) + ": medians" : "Medians") << " of "
              << options.repeat << " run(s), " << options.items << " items, seed " << options.seed
              << ". Wall time; 'x dict' is the wall time divided by the dictionary's in the same round\n"
                 "(median over the rounds; below 1: faster than the dictionary).\n\n";
    std::cout << Pad("phase", 12, false) << Pad("container", 26, false) << Pad("wall ms", 11, true)
              << Pad("cpu ms", 11, true) << Pad("wall ns/op", 11, true) << Pad("x dict", 8, true) << "  status\n";
    // Walking the phases outside and the rows inside groups the lines by phase, whatever order the
    // rows arrive in; within a phase they keep their order.
    for (int phase = 0; phase < workload.PhaseCount(); ++phase) {
        bool first = true;
        for (const Row &row : rows) {
            if (row.phase != phase)
                continue;
            // The phase name stands only on the first line of its group. A row without times shows
            // dashes but still prints its status, so a failed container stays visible.
            std::cout << Pad(first ? workload.phases[phase] : "", 12, false) << Pad(row.container, 26, false)
                      << Pad(row.hasTimes ? FormatMs(row.wallMs) : "-", 11, true)
                      << Pad(row.hasTimes ? FormatMs(row.cpuMs) : "-", 11, true)
                      << Pad(row.hasTimes ? Fixed(row.wallNsPerOp, 1) : "-", 11, true)
                      << Pad(row.hasRatio ? Fixed(row.wallRatio, 2) : "-", 8, true) << "  " << row.status << '\n';
            first = false;
        }
    }
    std::cout << "\nMemory (bytes/pair: peak of the container's own live allocations during the adding phase,\n"
                 "divided by the pairs stored after it; peak RSS: the child process's high-water mark over its\n"
                 "whole run, which includes the key array of the last column, the same for every container)\n\n";
    std::cout << Pad("container", 26, false) << Pad("seq_add B/pair", 16, true) << Pad("rnd_add B/pair", 16, true)
              << Pad("peak RSS MiB", 14, true) << Pad("keys MiB", 10, true) << '\n';
    const int seqAdd = workload.PhaseIndex("seq_add");
    const int rndAdd = workload.PhaseIndex("rnd_add");
    for (const std::string &container : ContainersInRows(rows)) {
        std::string seqBytes = "-";
        std::string rndBytes = "-";
        // Zero means that no figure was found, and the output below turns it into a dash.
        double rss = 0;
        double keyBytes = 0;
        for (const Row &row : rows) {
            if (row.container != container)
                continue;
            // Tested apart from hasTimes, so a row that carries no times can still contribute its
            // child's peak. The column shows the largest value met in any of the container's rows.
            if (row.hasChildPeakRss)
                rss = std::max(rss, row.childPeakRss);
            if (row.hasTimes)
                keyBytes = std::max(keyBytes, row.keyBytes);
            if (row.phase == seqAdd && row.hasBytesPerPair)
                seqBytes = Fixed(row.bytesPerPair, 1);
            if (row.phase == rndAdd && row.hasBytesPerPair)
                rndBytes = Fixed(row.bytesPerPair, 1);
            if (row.hasTimes)
                rss = std::max(rss, row.peakRss);
        }
        // Dividing by 1048576 (1024 * 1024) turns bytes into MiB: 52428800 bytes print as 50.0.
        std::cout << Pad(container, 26, false) << Pad(seqBytes, 16, true) << Pad(rndBytes, 16, true)
                  << Pad(rss > 0 ? Fixed(rss / 1048576.0, 1) : "-", 14, true)
                  << Pad(keyBytes > 0 ? Fixed(keyBytes / 1048576.0, 1) : "-", 10, true) << '\n';
    }
    std::cout << std::endl;
}

// For each workload that has rows, prints one time table per phase and then one table of bytes per
// pair, with the sizes as columns throughout.
void PrintSweepTables(const Options &options, const std::vector<Row> &rows) {
    for (const Workload *workload : options.workloads) {
        std::vector<Row> mine;
        // Workloads are compared by address, so the rows must point at the same objects as
        // options.workloads.
        for (const Row &row : rows)
            if (row.workload == workload)
                mine.push_back(row);
        if (mine.empty())
            continue;
        std::cout << "\nSweep, workload " << workload->name << ": wall ns per operation, medians of " << options.repeat
                  << " run(s), seed " << options.seed << "; '!' marks a size whose status is not ok.\n";
        const std::vector<std::string> containers = ContainersInRows(mine);
        for (int phase = 0; phase < workload->PhaseCount(); ++phase) {
            std::cout << '\n' << Pad(workload->phases[phase], 26, false);
            for (long long size : options.sizes)
                std::cout << Pad(ShortSize(size), 9, true);
            std::cout << '\n';
            for (const std::string &container : containers) {
                std::cout << Pad(container, 26, false);
                for (long long size : options.sizes) {
                    // The dash remains when no row exists for this size or the row has no times. A
                    // status other than "ok" takes precedence over a time, so a failed size shows
                    // "!" even if it was measured. Should several rows match, the last one
                    // decides.
                    std::string cell = "-";
                    for (const Row &row : mine)
                        if (row.container == container && row.phase == phase && row.items == size)
                            cell = row.status != "ok" ? "!" : row.hasTimes ? Fixed(row.wallNsPerOp, 1) : "-";
                    std::cout << Pad(cell, 9, true);
                }
                std::cout << '\n';
            }
        }
        std::cout << '\n' << Pad("rnd_add B/pair", 26, false);
        for (long long size : options.sizes)
            std::cout << Pad(ShortSize(size), 9, true);
        std::cout << '\n';
        const int rndAdd = workload->PhaseIndex("rnd_add");
        for (const std::string &container : containers) {
            std::cout << Pad(container, 26, false);
            for (long long size : options.sizes) {
                // Here the figure depends on hasBytesPerPair alone; a row without it leaves the
                // dash.
                std::string cell = "-";
                for (const Row &row : mine)
                    if (row.container == container && row.phase == rndAdd && row.items == size && row.hasBytesPerPair)
                        cell = Fixed(row.bytesPerPair, 1);
                std::cout << Pad(cell, 9, true);
            }
            std::cout << '\n';
        }
    }
    std::cout << std::endl;
}
