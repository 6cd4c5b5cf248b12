// Reports.h - what the race leaves behind: console tables, CSV, JSON and charts.
//
// The race writes, per workload, results.csv / results.json / chart.png (the int workload) or
// results-NAME.csv / results-NAME.json / chart-NAME.png (any other); the sweep writes sweep.csv and
// sweep.json for all its workloads and one chart per workload, sweep.png or sweep-NAME.png. The CSV
// is written by hand (plain fields, statuses cleaned of commas), the JSON with nlohmann/json, the
// charts by the python scripts beside this directory (plot.py, plot_sweep.py).
#pragma once

#include <string>
#include <vector>

#include "reports/Results.h"
#include "runner/Options.h"

/// "" for the int workload, "-NAME" for any other: the suffix of its file names.
std::string FileSuffix(const Workload &workload);

void PrintRaceTables(const Options &options, const Workload &workload, const std::vector<Row> &rows);
void PrintSweepTables(const Options &options, const std::vector<Row> &rows);

bool WriteRaceCsv(const std::string &path, const std::vector<Row> &rows);
bool WriteRaceJson(const std::string &path, const Options &options, const Workload &workload,
                   const std::vector<PhaseExpectation> &expectations, const std::vector<Row> &rows);
bool WriteSweepCsv(const std::string &path, const std::vector<Row> &rows);
/// `expectations[w][s]` holds the reference counts of options.workloads[w] at options.sizes[s].
bool WriteSweepJson(const std::string &path, const Options &options,
                    const std::vector<std::vector<std::vector<PhaseExpectation>>> &expectations,
                    const std::vector<Row> &rows);

/// Machine facts for the console and the JSON.
std::string CpuModel();
std::string CompilerId();
std::string BuildDescription(); // build type and flags

/// Creates `path` and its parents; false with `error` set when it cannot.
bool MakeDirectories(const std::string &path, std::string &error);

/// Runs `script` (plot.py or plot_sweep.py) with `arguments`; false, with the reason on stderr, when
/// python3, matplotlib or the script is missing or the script fails.
bool DrawChart(const std::string &self, const std::string &script, const std::vector<std::string> &arguments,
               const std::string &chartName);
