// Parent.cpp - the parent process: the race (one size) or the sweep (a ladder of sizes), from the
// command line to the files.

#include <sys/wait.h>
#include <unistd.h>

#include <iostream>

#include "PeerContainers.h"
#include "reports/Reports.h"
#include "runner/Parent.h"
#include "runner/Process.h"
#include "runner/Race.h"

namespace {

// Turns the user's arguments into measurements, files and an exit status. ParentMain parses them
// into one Options, creates the output directory and picks RunRace or RunSweep. Either one asks
// the workloads for reference counts, then runs the children one after another through
// RunContainer, storing the samples per container in run order. Aggregate turns those samples into
// rows, which feed the tables, the exit status, the CSV and the JSON; the chart script is started
// last, once the files are written. Status 2 means a usage error, 1 a failed check, file or
// required chart.
constexpr const char *kProgram = "PeerBenchmark";

// A single workload with an empty file suffix is listed without its name, as its files carry none
// either; otherwise each workload gets its own line.
void PrintMachine(const Options &options) {
    if (options.workloads.size() == 1 && FileSuffix(*options.workloads.front()).empty()) {
        std::cout << "Containers:";
        for (const std::string &container : options.ContainersOf(*options.workloads.front()))
            std::cout << ' ' << container;
        std::cout << '\n';
    } else {
        for (const Workload *workload : options.workloads) {
            std::cout << "Workload " << workload->name << ", containers:";
            for (const std::string &container : options.ContainersOf(*workload))
                std::cout << ' ' << container;
            std::cout << '\n';
        }
    }
    for (const ContainerInfo &info : kContainers)
        if (!info.available)
            std::cout << "Skipped " << info.name << ": " << info.missingNote << '\n';
    std::cout << "CPU: " << CpuModel() << ", " << ::sysconf(_SC_NPROCESSORS_ONLN) << " cores; " << CompilerId() << "; "
              << BuildDescription() << '\n';
}

/// The container that runs `turn`-th in run `run` (from 1): the order rotates by one from run to
/// run, so no container always runs first (on a fresh machine) or right after the same neighbour.
/// runs[c] keeps the runs in run order whatever the turn, so run r of every container is a round.
size_t RotatedIndex(size_t turn, unsigned run, size_t count) { return (turn + (run - 1)) % count; }

// The comparison is exact, so "mismatch" counts against the exit status just as a timeout or a
// crash does. No rows at all gives true.
bool AllOk(const std::vector<Row> &rows) {
    for (const Row &row : rows)
        if (row.status != "ok")
            return false;
    return true;
}

/// One size, every chosen workload: results[-NAME].csv / .json / chart[-NAME].png.
int RunRace(const Options &options, const std::string &self) {
    std::cout << kProgram << ": " << options.items << " items, seed " << options.seed << ", " << options.repeat
              << " run(s) per container, timeout " << options.timeoutSeconds << " s per child\n";
    PrintMachine(options);
    // Stays 1 once set: a bad row or a missing required chart does not stop the remaining
    // workloads, while a file that cannot be written ends the race at once.
    int status = 0;
    for (const Workload *workload : options.workloads) {
        const std::vector<std::string> containers = options.ContainersOf(*workload);
        // Computed once per workload before its first child, so all its runs are checked against
        // the same counts. The workload takes an int, so the item count has to fit in one.
        const std::vector<PhaseExpectation> expectations =
            workload->expectations(static_cast<int>(options.items), options.seed);
        std::cout << "Reference for the random workload:";
        for (size_t e = 0; e < expectations.size(); ++e)
            std::cout << (e == 0 ? " " : ", ") << expectations[e].notePrefix << expectations[e].count
                      << expectations[e].noteSuffix;
        std::cout << " (" << options.items << " keys searched)\n" << std::endl;

        // RunContainer puts this directly in front of the container name, hence the trailing
        // space.
        const std::string detail = FileSuffix(*workload).empty() ? "" : std::string(workload->name) + " ";
        std::vector<std::vector<RunSamples>> runs(containers.size());
        for (unsigned run = 1; run <= options.repeat; ++run)
            for (size_t turn = 0; turn < containers.size(); ++turn) {
                // With three containers run 1 goes 0, 1, 2, run 2 goes 1, 2, 0, and run 4 is back
                // at the order of run 1.
                const size_t c = RotatedIndex(turn, run, containers.size());
                runs[c].push_back(RunContainer(self, options, *workload, containers[c], options.items, expectations,
                                               {run, options.repeat, detail}));
            }

        const std::vector<Row> rows = Aggregate(*workload, options.items, containers, runs);
        PrintRaceTables(options, *workload, rows);
        if (!AllOk(rows))
            status = 1;
        const std::string suffix = FileSuffix(*workload);
        const std::string csvPath = options.outDir + "/results" + suffix + ".csv";
        const std::string jsonPath = options.outDir + "/results" + suffix + ".json";
        if (!WriteRaceCsv(csvPath, rows)) {
            std::cerr << kProgram << ": cannot write " << csvPath << '\n';
            return 1;
        }
        if (!WriteRaceJson(jsonPath, options, *workload, expectations, rows)) {
            std::cerr << kProgram << ": cannot write " << jsonPath << '\n';
            return 1;
        }
        std::cout << "Wrote " << csvPath << " and " << jsonPath << std::endl;
        const std::string chart = "chart" + suffix + ".png";
        // The script is handed only the directory and the workload's name, no rows, so it runs
        // after both files are in place.
        if (DrawChart(self, "plot.py", {options.outDir, workload->name}, chart))
            std::cout << "Wrote " << options.outDir << "/" << chart << std::endl;
        else if (options.requireChart)
            status = 1;
    }
    return status;
}

/// Every chosen workload at every size: sweep.csv, sweep.json, sweep[-NAME].png.
int RunSweep(const Options &options, const std::string &self) {
    std::cout << kProgram << " sweep: sizes";
    for (long long size : options.sizes)
        std::cout << ' ' << size;
    std::cout << ", seed " << options.seed << ", " << options.repeat << " run(s) per container and size, at least "
              << options.minTimeMs << " ms per phase, timeout " << options.timeoutSeconds << " s per child\n";
    PrintMachine(options);
    std::cout << std::endl;

    const size_t workloadCount = options.workloads.size();
    const size_t sizeCount = options.sizes.size();
    // expectations[w][s]; samples[w][s][c][run]
    std::vector<std::vector<std::vector<PhaseExpectation>>> expectations(workloadCount);
    std::vector<std::vector<std::vector<std::vector<RunSamples>>>> samples(workloadCount);
    // Gives every workload, size and container its slot up front, so the loops below can assign
    // and append by index.
    for (size_t w = 0; w < workloadCount; ++w) {
        expectations[w].resize(sizeCount);
        samples[w].resize(sizeCount);
        for (size_t s = 0; s < sizeCount; ++s)
            samples[w][s].resize(options.ContainersOf(*options.workloads[w]).size());
    }
    // Sizes outermost: workloads that share their reference counts compute them once per size.
    for (size_t s = 0; s < sizeCount; ++s)
        for (size_t w = 0; w < workloadCount; ++w)
            expectations[w][s] = options.workloads[w]->expectations(static_cast<int>(options.sizes[s]), options.seed);
    // Runs outermost, so that a slow spell of the machine spreads over all sizes and containers.
    for (unsigned run = 1; run <= options.repeat; ++run) {
        for (size_t s = 0; s < sizeCount; ++s) {
            for (size_t w = 0; w < workloadCount; ++w) {
                const Workload &workload = *options.workloads[w];
                const std::vector<std::string> containers = options.ContainersOf(workload);
                const std::string detail = std::string(workload.name) + " " + std::to_string(options.sizes[s]) + " ";
                for (size_t turn = 0; turn < containers.size(); ++turn) {
                    // The shift depends on the run alone, so within one run every size of a
                    // workload uses the same container order.
                    const size_t c = RotatedIndex(turn, run, containers.size());
                    samples[w][s][c].push_back(RunContainer(self, options, workload, containers[c], options.sizes[s],
                                                            expectations[w][s], {run, options.repeat, detail}));
                }
            }
        }
    }

    std::vector<Row> rows;
    for (size_t w = 0; w < workloadCount; ++w)
        for (size_t s = 0; s < sizeCount; ++s) {
            // Each workload and size is aggregated on its own, so samples of different sizes are
            // not mixed. The container list has to match the one that indexed the samples.
            const std::vector<Row> sized = Aggregate(*options.workloads[w], options.sizes[s],
                                                     options.ContainersOf(*options.workloads[w]), samples[w][s]);
            rows.insert(rows.end(), sized.begin(), sized.end());
        }
    // Printed before the files are written, so the figures reach the terminal even if writing
    // fails.
    PrintSweepTables(options, rows);
    int status = AllOk(rows) ? 0 : 1;
    const std::string csvPath = options.outDir + "/sweep.csv";
    const std::string jsonPath = options.outDir + "/sweep.json";
    if (!WriteSweepCsv(csvPath, rows)) {
        std::cerr << kProgram << ": cannot write " << csvPath << '\n';
        return 1;
    }
    if (!WriteSweepJson(jsonPath, options, expectations, rows)) {
        std::cerr << kProgram << ": cannot write " << jsonPath << '\n';
        return 1;
    }
    std::cout << "Wrote " << csvPath << " and " << jsonPath << std::endl;
    // One script call covers all workloads here, whereas the race calls its script once per
    // workload. The names printed below are built from the suffixes, not returned by the script.
    if (DrawChart(self, "plot_sweep.py", {options.outDir}, "sweep chart")) {
        for (const Workload *workload : options.workloads)
            std::cout << "Wrote " << options.outDir << "/sweep" << FileSuffix(*workload) << ".png" << std::endl;
    } else if (options.requireChart) {
        status = 1;
    }
    return status;
}

} // namespace

int ParentMain(const std::vector<std::string> &args) {
    Options options;
    try {
        // Looked for ahead of the parsing, so help is shown even when other arguments are wrong.
        for (const std::string &arg : args)
            if (arg == "--help" || arg == "-h") {
                std::cout << HelpText();
                return 0;
            }
        options = ParseOptions(args);
    } catch (const UsageError &error) {
        std::cerr << kProgram << ": " << error.what() << "\nTry '" << kProgram << " --help'.\n";
        return 2;
    }

    std::string error;
    // Done before any child starts, so an unusable directory is reported before time is spent on
    // measuring.
    if (!MakeDirectories(options.outDir, error)) {
        std::cerr << kProgram << ": " << error << '\n';
        return 1;
    }
    // Resolved once, and every container's child is started from this path. If the link cannot be
    // read, the exception passes to the caller.
    const std::string self = SelfExecutable();
    const int status = options.sweep ? RunSweep(options, self) : RunRace(options, self);
    if (status != 0)
        std::cerr << kProgram << ": not every container passed every check, or a chart is missing\n";
    return status;
}
