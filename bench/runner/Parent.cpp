// Parent.cpp - the parent process: the race (one size) or the sweep (a ladder of sizes), from the
// command line to the files.
//
// Everything that can be refused is refused before the first child starts: the command line
// (status 2), the output directory and the names of the coming files, and with --require-chart
// a python3 without matplotlib (status 1). Each workload's files (the sweep's, all at once) are
// one result set, published whole (common/Run.h). The exit status is 0 only when every container
// passed every check and every requested file was written.

#include <unistd.h>

#include <iostream>

#include "PeerContainers.h"
#include "common/Interrupt.h"
#include "common/Machine.h"
#include "common/Process.h"
#include "common/Run.h"
#include "reports/Reports.h"
#include "runner/Parent.h"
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
    std::cout << "CPU: " << bench::CpuModel() << ", " << bench::OnlineCores() << " cores; " << bench::CompilerId()
              << "; " << BuildDescription() << '\n';
}

/// The container that runs `turn`-th in run `run` (from 1): the order rotates by one from run to
/// run, so no container always runs first (on a fresh machine) or right after the same neighbour.
/// runs[c] keeps the runs in run order whatever the turn, so run r of every container is a round.
size_t RotatedIndex(size_t turn, unsigned run, size_t count) { return (turn + (run - 1)) % count; }

/// Notes every container with a row that is not ok, with its first such phase.
void NoteFailures(const std::vector<Row> &rows, const std::string &detail, bench::RunOutcome &outcome) {
    std::string last;
    for (const Row &row : rows) {
        if (row.status == "ok" || row.container == last)
            continue;
        last = row.container;
        outcome.failed.push_back(detail + row.container + " (" + row.workload->phases[row.phase] + ": " +
                                           row.status + ")");
    }
}

/// One size, every chosen workload: results[-NAME].csv / .json / chart[-NAME].png.
void RunRace(const Options &options, const std::string &self, bench::RunOutcome &outcome) {
    std::cout << kProgram << ": " << options.items << " items, seed " << options.seed << ", " << options.repeat
              << " run(s) per container, timeout " << options.timeoutSeconds << " s per child\n";
    PrintMachine(options);
    size_t steps = 0;
    for (const Workload *workload : options.workloads)
        steps += options.ContainersOf(*workload).size() * options.repeat;
    bench::Progress progress(steps, static_cast<double>(steps) * StepWork(options, options.items));
    for (const Workload *workload : options.workloads) {
        const std::vector<std::string> containers = options.ContainersOf(*workload);
        const std::vector<PhaseExpectation> expectations =
            workload->expectations(static_cast<int>(options.items), options.seed);
        std::cout << "Reference for the random workload:";
        for (size_t e = 0; e < expectations.size(); ++e)
            std::cout << (e == 0 ? " " : ", ") << expectations[e].notePrefix << expectations[e].count
                      << expectations[e].noteSuffix;
        std::cout << " (" << options.items << " keys searched)" << std::endl;

        const std::string detail = FileSuffix(*workload).empty() ? "" : std::string(workload->name) + ", ";
        std::vector<std::vector<RunSamples>> runs(containers.size());
        for (unsigned run = 1; run <= options.repeat; ++run)
            for (size_t turn = 0; turn < containers.size(); ++turn) {
                const size_t c = RotatedIndex(turn, run, containers.size());
                runs[c].push_back(RunContainer(self, options, *workload, containers[c], options.items, expectations,
                                               {run, options.repeat, detail}, progress));
            }

        const std::vector<Row> rows = Aggregate(*workload, options.items, containers, runs);
        PrintRaceTables(options, *workload, rows);
        NoteFailures(rows, detail, outcome);
        const std::string suffix = FileSuffix(*workload);
        bench::PublishRun(kProgram, options.outDir,
                          {{"results" + suffix + ".csv", RaceCsv(rows)},
                           {"results" + suffix + ".json", RaceJson(options, *workload, expectations, rows)}},
                          ChartScript(self, "plot.py"), {workload->name}, {"chart" + suffix + ".png"}, outcome);
    }
}

/// Every chosen workload at every size: sweep.csv, sweep.json, sweep[-NAME].png.
void RunSweep(const Options &options, const std::string &self, bench::RunOutcome &outcome) {
    std::cout << kProgram << " sweep: sizes";
    for (long long size : options.sizes)
        std::cout << ' ' << size;
    std::cout << ", seed " << options.seed << ", " << options.repeat << " run(s) per container and size, at least "
              << options.minTimeMs << " ms per phase, timeout " << options.timeoutSeconds << " s per child\n";
    PrintMachine(options);
    std::cout << std::endl;

    const size_t workloadCount = options.workloads.size();
    const size_t sizeCount = options.sizes.size();
    size_t steps = 0;
    double work = 0;
    for (const Workload *workload : options.workloads)
        for (long long size : options.sizes) {
            const size_t children = options.ContainersOf(*workload).size() * options.repeat;
            steps += children;
            work += static_cast<double>(children) * StepWork(options, size);
        }
    bench::Progress progress(steps, work);
    // expectations[w][s]; samples[w][s][c][run]
    std::vector<std::vector<std::vector<PhaseExpectation>>> expectations(workloadCount);
    std::vector<std::vector<std::vector<std::vector<RunSamples>>>> samples(workloadCount);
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
                const std::string detail =
                    std::string(workload.name) + " " + std::to_string(options.sizes[s]) + " items, ";
                for (size_t turn = 0; turn < containers.size(); ++turn) {
                    const size_t c = RotatedIndex(turn, run, containers.size());
                    samples[w][s][c].push_back(RunContainer(self, options, workload, containers[c], options.sizes[s],
                                                            expectations[w][s], {run, options.repeat, detail},
                                                            progress));
                }
            }
        }
    }

    std::vector<Row> rows;
    for (size_t w = 0; w < workloadCount; ++w)
        for (size_t s = 0; s < sizeCount; ++s) {
            const std::vector<Row> sized = Aggregate(*options.workloads[w], options.sizes[s],
                                                     options.ContainersOf(*options.workloads[w]), samples[w][s]);
            rows.insert(rows.end(), sized.begin(), sized.end());
            NoteFailures(sized,
                         std::string(options.workloads[w]->name) + " " + std::to_string(options.sizes[s]) + " items, ",
                         outcome);
        }
    PrintSweepTables(options, rows);
    std::vector<std::string> charts;
    for (const Workload *workload : options.workloads)
        charts.push_back("sweep" + FileSuffix(*workload) + ".png");
    bench::PublishRun(kProgram, options.outDir,
                      {{"sweep.csv", SweepCsv(rows)}, {"sweep.json", SweepJson(options, expectations, rows)}},
                      ChartScript(self, "plot_sweep.py"), {}, charts, outcome);
}

/// The names of every file the run will write, for the check before it starts.
std::vector<std::string> PlannedFiles(const Options &options) {
    if (options.sweep) {
        std::vector<std::string> names = {"sweep.csv", "sweep.json"};
        for (const Workload *workload : options.workloads)
            names.push_back("sweep" + FileSuffix(*workload) + ".png");
        return names;
    }
    std::vector<std::string> names;
    for (const Workload *workload : options.workloads) {
        const std::string suffix = FileSuffix(*workload);
        names.insert(names.end(), {"results" + suffix + ".csv", "results" + suffix + ".json", "chart" + suffix + ".png"});
    }
    return names;
}

} // namespace

int ParentMain(const std::vector<std::string> &args) {
    bench::InstallInterruptHandlers();
    Options options;
    try {
        if (bench::WantsHelp(args)) {
            std::cout << HelpText();
            std::cout.flush();
            return std::cout ? bench::kExitOk : bench::kExitFailed;
        }
        options = ParseOptions(args);
    } catch (const UsageError &error) {
        return bench::ReportUsageError(kProgram, error.what());
    }

    bench::RunOutcome outcome;
    if (bench::PrepareRun(kProgram, options.outDir, PlannedFiles(options), options.requireChart, outcome) !=
        bench::kExitOk)
        return bench::kExitFailed;
    const std::string self = bench::SelfExecutable();
    if (options.sweep)
        RunSweep(options, self, outcome);
    else
        RunRace(options, self, outcome);

    return bench::FinishRun(kProgram, outcome);
}
