// Reports.h - what the race leaves behind: console tables, CSV, JSON and charts.
//
// The race writes, per workload, results.csv / results.json / chart.png (the int workload) or
// results-NAME.csv / results-NAME.json / chart-NAME.png (any other); the sweep writes sweep.csv and
// sweep.json for all its workloads and one chart per workload, sweep.png or sweep-NAME.png. The CSV
// text is built by hand (plain fields, statuses cleaned of commas), the JSON with nlohmann/json, the
// charts by the python scripts beside this directory (plot.py, plot_sweep.py). Writing the files,
// checked and published whole, is common/Output.h's; this header only says what is in them.
#pragma once

#include <string>
#include <vector>

#include "reports/Results.h"
#include "runner/Options.h"

/// "" for the int workload, "-NAME" for any other: the suffix of its file names.
std::string FileSuffix(const Workload &workload);

void PrintRaceTables(const Options &options, const Workload &workload, const std::vector<Row> &rows);
void PrintSweepTables(const Options &options, const std::vector<Row> &rows);

std::string RaceCsv(const std::vector<Row> &rows);
std::string RaceJson(const Options &options, const Workload &workload,
                     const std::vector<PhaseExpectation> &expectations, const std::vector<Row> &rows);
std::string SweepCsv(const std::vector<Row> &rows);
/// `expectations[w][s]` holds the reference counts of options.workloads[w] at options.sizes[s].
std::string SweepJson(const Options &options,
                      const std::vector<std::vector<std::vector<PhaseExpectation>>> &expectations,
                      const std::vector<Row> &rows);

/// The build type and flags, for the console.
std::string BuildDescription();

/// The path of the chart script `script` (plot.py or plot_sweep.py): beside the binary `self`
/// when it is there (an installed or copied tree), else the one in the source tree.
std::string ChartScript(const std::string &self, const std::string &script);
