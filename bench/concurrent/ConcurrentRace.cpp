// ConcurrentRace.cpp - the concurrent race's parent: the command line, the children, the table,
// the files and the chart.
//
// It follows the race programs' shared outline (common/Run.h): every option is checked before any
// work (status 2; the shard count, the thread list and the key count against it included), then
// the charts' python and the output directory (status 1), then the rotation of children, one
// progress line on stderr for each, a table of medians on stdout, and results.csv, results.json
// and chart.png published whole. It knows the child only through its command line and its one
// JSON line (ConcurrentRace.h); what the children time is ConcurrentBenchmark.cpp's.

#include <algorithm>
#include <climits>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "ConcurrentRace.h"
#include "common/Arguments.h"
#include "common/Chart.h"
#include "common/Interrupt.h"
#include "common/Machine.h"
#include "common/Process.h"
#include "common/Progress.h"
#include "common/Run.h"

#ifndef CONCURRENT_PLOT_SCRIPT
// Applies only when the build passes no definition of its own, so a compile without that setting
// still succeeds.
#define CONCURRENT_PLOT_SCRIPT "plot.py"
#endif

namespace concurrent_race {
namespace {

constexpr const char *kProgram = "ConcurrentBenchmark";
// The parent's --keys and the child's use the same two bounds, so a count the parent lets through
// is also in range for the child. The upper bound is 4294967296, one more than 32 bits can hold,
// hence the wide type.
constexpr unsigned long long kMinKeys = 1000;
constexpr unsigned long long kMaxKeys = 1ull << 32;
// This exceeds kMinKeys, so the range checks alone do not guarantee a key for each thread: 1000
// keys with 1024 threads passes both ranges and is caught only by the separate comparison of keys
// with threads.
constexpr unsigned kMaxThreads = 1024;
constexpr unsigned kMaxRuns = 100;

// The initial values are the defaults. ParseOptions overwrites a member only when its option was
// given, and HelpText repeats these defaults as literal text, so the two have to change together.
struct Options {
    size_t keys = 8'000'000;
    unsigned runs = 3;
    uint64_t seed = 1;
    // 0 is handed on to the child unchanged and stands for the dictionary's own default.
    size_t shards = 0;
    // 30 runs twice as many threads as a 15-core machine has cores: how the locks fare when their
    // holders are pre-empted.
    std::vector<unsigned> threads = {1, 2, 4, 8, 15, 30};
    // The order matters: the table lists its rows in it, and the rotation of run 0 starts from it.
    std::vector<std::string> containers = AllContainers();
    std::string out = "concurrent-results";
    bool requireChart = false;
};

// Puts the separator in front of an item once the text is no longer empty, so {"a", "b"} gives "a,
// b" and an empty list gives "".
std::string JoinList(const std::vector<std::string> &items, const char *separator = ", ") {
    std::string text;
    for (const std::string &item : items)
        text += (text.empty() ? "" : separator) + item;
    return text;
}

// Writes the counts in the form --threads takes: {1, 2, 4} becomes "1,2,4".
std::string ThreadList(const std::vector<unsigned> &threads) {
    std::vector<std::string> items;
    for (const unsigned count : threads)
        items.push_back(std::to_string(count));
    return JoinList(items, ",");
}

// Works as a CLI11 validator for parent and child alike: an empty return accepts the value, and
// other text is the reason for refusing it.
std::string CheckShards(const std::string &text) {
    // The range check comes first so that the conversion below sees only text already known to be
    // a number in range.
    const std::string error = bench::CheckNumber(text, 0, kMaxShards);
    if (!error.empty())
        return "needs 0 (the dictionary's default) or a power of two up to " + std::to_string(kMaxShards) +
               ", not '" + text + "'";
    const unsigned long long value = bench::ToNumber(text);
    // Subtracting 1 flips the lowest set bit and the zeros below it, so the AND is 0 only when at
    // most one bit was set: 64 & 63 is 0 and passes, 96 & 95 is 64 and is refused. Zero needs no
    // case of its own, because 0 AND anything is 0.
    if ((value & (value - 1)) != 0)
        return "needs 0 (the dictionary's default) or a power of two up to " + std::to_string(kMaxShards) + ", not " +
               text;
    return "";
}

// Returns the reason for the first name that fails, or an empty string when the whole list is
// acceptable. For each name the tests run in the order empty, unknown, duplicate.
std::string CheckContainers(const std::string &value) {
    const std::vector<std::string> names = bench::SplitList(value, ',');
    const std::vector<std::string> &known = AllContainers();
    for (const std::string &name : names) {
        if (name.empty())
            return "has an empty name in '" + value + "'";
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            // A container left out of this build is unknown here as well; naming the left-out ones
            // in the message tells a typing error from a build without that library.
            const std::string missing = MissingContainers();
            return "unknown container '" + name + "' (known: " + JoinList(known) + ")" +
                   (missing.empty() ? "" : "; not in this build: " + missing);
        }
        // A duplicate would race twice in each run and put both results under the same key in
        // Collected, so the medians would mix them and the table would repeat the row.
        if (std::count(names.begin(), names.end(), name) > 1)
            return "container '" + name + "' is listed twice";
    }
    return "";
}

/// Whether `container` races at `threads` threads.
bool Races(const std::string &container, unsigned threads) { return container != "plain_dictionary" || threads == 1; }

// The limits are taken from the constants the validators use, but the defaults are typed out, so a
// new default in Options must be entered here too.
std::string HelpText() {
    std::ostringstream out;
    out << "Usage: " << kProgram << " [options]\n"
        << "Races ConcurrentDictionary against concurrent hash maps: five workloads on 64-bit keys, each\n"
        << "container and thread count in a child process of its own, the whole rotation --runs times.\n\n"
        << "  --keys N             keys per workload (default 8000000; " << kMinKeys << " to " << kMaxKeys
        << ", at least the\n"
        << "                       largest thread count); each thread takes N / threads of them\n"
        << "  --threads T,T,...    thread counts (default 1,2,4,8,15,30; 1 to " << kMaxThreads
        << ", each once; more\n"
        << "                       threads than cores shows how waiters fare when a lock's holder is\n"
        << "                       pre-empted)\n"
        << "  --runs R             rotations of all containers; the table and files show medians\n"
        << "                       (default 3, at most " << kMaxRuns << ")\n"
        << "  --seed S             seed of the keys and operation lists; run r uses S + r - 1 (default 1)\n"
        << "  --shards K           ConcurrentDictionary's shard count: 0 for its default (64 per hardware\n"
        << "                       thread, a power of two), or a power of two up to " << kMaxShards
        << " (default 0)\n"
        << "  --containers A,B,... containers to race (default: all of this build)\n"
        << "                       known: " << JoinList(AllContainers()) << "\n"
        << "                       (plain_dictionary, the dictionary without a lock, races at 1 thread only)\n";
    const std::string missing = MissingContainers();
    if (!missing.empty())
        out << "                       not in this build: " << missing << "\n";
    out << "  --out DIR            directory for results.csv, results.json, chart.png (default\n"
        << "                       concurrent-results; created if missing, checked before the race)\n"
        << "  --require-chart      exit with status 1 before the race when the chart cannot be drawn (no\n"
        << "                       python3 with matplotlib); without it such a race writes CSV and JSON only\n"
        << "  --help               this text\n\n"
        << "Rates are Mops/s: million operations per second over all threads, wall time from the release\n"
        << "of the threads to the last one's end; peak RSS is the child's, in MiB. Progress goes to\n"
        << "stderr, one line per child (how many of how many, time elapsed and an estimate of the time\n"
        << "left); the table of medians goes to stdout. Results are written under a temporary name and\n"
        << "renamed when complete. The chart is drawn by " << bench::ChartPython() << " (chosen when the\n"
        << "build was configured: the first python3 that imports matplotlib of the one on PATH,\n"
        << "/usr/bin/python3, /usr/local/bin/python3; -DBENCH_PYTHON3=... chooses another).\n\n"
        << bench::ExitStatusHelp();
    return out.str();
}

// Turns the command line into Options in three stages: CLI11 checks each option by itself, the
// texts that were given are converted, and then the rules that span two options are checked.
// Violations of those last rules are thrown as bench::UsageError, which ParentMain reports.
Options ParseOptions(const std::vector<std::string> &args) {
    CLI::App app(kProgram);
    bench::ConfigureApp(app);
    // Numbers and lists arrive as text: the validators see exactly what was typed, and a string
    // still empty after parsing means the option was absent and its default stays.
    std::string keys, runs, seed, shards, threads, containers;
    Options options;
    app.add_option("--keys", keys)->check(bench::Number(kMinKeys, kMaxKeys));
    app.add_option("--runs", runs)->check(bench::Number(1, kMaxRuns));
    app.add_option("--seed", seed)->check(bench::Number(0, ULLONG_MAX));
    app.add_option("--shards", shards)->check(CLI::Validator(CheckShards, ""));
    app.add_option("--threads", threads)->check(bench::NumberList(1, kMaxThreads));
    app.add_option("--containers", containers)->check(CLI::Validator(CheckContainers, ""));
    app.add_option("--out", options.out)->check(CLI::Validator(
        [](std::string &value) { return value.empty() ? std::string("needs a directory") : std::string(); }, ""));
    app.add_flag("--require-chart", options.requireChart);
    // The validators run during this call, so the conversions below work on text that has already
    // passed them.
    bench::Parse(app, args);

    if (!keys.empty())
        options.keys = static_cast<size_t>(bench::ToNumber(keys));
    if (!runs.empty())
        options.runs = static_cast<unsigned>(bench::ToNumber(runs));
    if (!seed.empty())
        options.seed = bench::ToNumber(seed);
    if (!shards.empty())
        options.shards = static_cast<size_t>(bench::ToNumber(shards));
    if (!threads.empty()) {
        // Without the clear, given counts would be appended to the defaults: --threads 2 would
        // race 1, 2, 4, 8, 15, 30 and 2.
        options.threads.clear();
        for (const std::string &count : bench::SplitList(threads, ','))
            options.threads.push_back(static_cast<unsigned>(bench::ToNumber(count)));
    }
    if (!containers.empty()) {
        options.containers = bench::SplitList(containers, ',');
        // Checked only when --containers was given. With the default list, a --threads without 1
        // merely skips plain_dictionary through Races; a user who names it would otherwise get no
        // row and no reason why.
        const bool one = std::find(options.threads.begin(), options.threads.end(), 1u) != options.threads.end();
        if (!one && std::find(options.containers.begin(), options.containers.end(), "plain_dictionary") !=
                        options.containers.end())
            throw bench::UsageError("--containers plain_dictionary races at 1 thread only, and --threads " +
                                    ThreadList(options.threads) + " has no 1");
    }
    // Compared after both options have taken their final values, since either may be a default. A
    // thread takes keys / threads keys, which is 0 in integer division when there are fewer keys
    // than threads. The dereference needs a non-empty thread list.
    const unsigned most = *std::max_element(options.threads.begin(), options.threads.end());
    if (options.keys < most)
        throw bench::UsageError("--keys " + std::to_string(options.keys) + " is fewer than the " +
                                std::to_string(most) + " threads of --threads");
    return options;
}

// Takes a copy because it sorts, which leaves the caller's values in run order for the JSON's
// mops_runs. The input must not be empty, or the even branch would index before the start; callers
// pass only vectors that received at least one result. {3, 1, 2} gives 2, and {1, 2, 4, 10} gives
// (2 + 4) / 2 = 3.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// snprintf cuts the text at the buffer's size and still ends it with a null, so an enormous value
// is shortened and does not overrun the buffer.
std::string Fixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

// With `right` set, the spaces go in front and the text ends at the column's edge, as numbers
// need. Text as wide as the column or wider comes back whole, so a long name pushes its row to the
// right and loses no characters.
std::string Pad(const std::string &text, size_t width, bool right) {
    if (text.size() >= width)
        return text;
    return right ? std::string(width - text.size(), ' ') + text : text + std::string(width - text.size(), ' ');
}

/// "12.3" or "0.031": a rate with three significant digits or one decimal, whichever is longer.
std::string Rate(double mops) { return Fixed(mops, mops >= 100 ? 0 : mops >= 10 ? 1 : mops >= 1 ? 2 : 3); }

// The result is also part of the key under which RunRace stores failures.
std::string ThreadsLabel(unsigned threads) { return std::to_string(threads) + (threads == 1 ? " thread" : " threads"); }

/// Everything the race collected: results[container][threads][workload] -> one Mops/s per run.
struct Collected {
    // Entries appear only after a successful child, so a missing key means that no run of that
    // combination succeeded, and a vector shorter than `runs` means that some failed. Being sorted
    // maps, they give the CSV and JSON rows in order of container name and rising thread count,
    // whatever order the options had.
    std::map<std::string, std::map<unsigned, std::map<std::string, std::vector<double>>>> mops;
    // In bytes. Filled in the same step as `mops` with the same keys, which is why a combination
    // found there can be looked up here with at().
    std::map<std::string, std::map<unsigned, std::vector<double>>> peakRss;
    std::map<std::string, std::string> descriptions;
    // Made an array explicitly, because a default-constructed json is null and would be written as
    // null, not [], if every child failed.
    nlohmann::json raw = nlohmann::json::array();
};

/// Runs one child; false with `error` when it fails or its result line is unreadable.
bool RunOne(const std::string &self, const Options &options, const std::string &container, unsigned threads,
            unsigned run, nlohmann::json &result, std::string &error) {
    // `run` counts from 0, so the first run uses the seed as given: seed 1 with three runs gives
    // 1, 2 and 3. The child requires each of these options and checks them again in
    // ParseChildOptions.
    const std::vector<std::string> arguments = {
        self,     "--child",  container,                      "--threads", std::to_string(threads),
        "--keys", std::to_string(options.keys), "--seed", std::to_string(options.seed + run),
        "--shards", std::to_string(options.shards), "--result-fd", "3"};
    std::string output;
    // The descriptor 3 in this call and the one passed as --result-fd have to stay the same. The
    // newlines put back between lines do no harm, since JSON treats them as white space.
    const bench::ChildExit exit =
        bench::RunProcess(arguments, 3, 0, [&](const std::string &line) { output += line + '\n'; });
    // An empty description means a clean exit. It is tested before parsing, so output from a child
    // that failed is not taken for a result.
    const std::string how = bench::DescribeExit(exit);
    if (!how.empty()) {
        error = "failed: " + how;
        return false;
    }
    try {
        result = nlohmann::json::parse(output);
        // Reads each field RunRace will use, with the type it will use, and drops the value. at()
        // throws on a missing key and get() on a wrong type, so a malformed result counts as a
        // failure of this run here and cannot throw in the middle of the race.
        for (const char *workload : kWorkloadNames)
            static_cast<void>(result.at("mops").at(workload).get<double>());
        static_cast<void>(result.at("peak_rss_bytes").get<double>());
        static_cast<void>(result.at("description").get<std::string>());
    } catch (const std::exception &e) {
        error = std::string("failed: unreadable result: ") + e.what();
        return false;
    }
    return true;
}

// Walks the options, not the collected results, so a combination whose runs all failed still gets
// a row. When only some runs failed, the cells show the median of those that succeeded.
void PrintTable(const Options &options, const Collected &collected) {
    std::cout << "\nMedians of " << options.runs << " run(s), " << options.keys << " keys per workload, seed "
              << options.seed << (options.runs > 1 ? " (+1 per run)" : "")
              << ". Mops/s: million operations per second\nover all threads (higher is faster); peak RSS of the "
                 "child process in MiB.\n\n";
    // The widths 24, 8, 11 and 14 are repeated in the rows below and must match them for the
    // columns to line up.
    std::cout << Pad("container", 24, false) << Pad("threads", 8, true);
    for (const char *workload : kWorkloadNames)
        std::cout << Pad(workload, 11, true);
    std::cout << Pad("peak RSS MiB", 14, true) << '\n';
    for (const std::string &container : options.containers) {
        for (const unsigned threads : options.threads) {
            if (!Races(container, threads))
                continue;
            std::cout << Pad(container, 24, false) << Pad(std::to_string(threads), 8, true);
            const auto byContainer = collected.mops.find(container);
            // The end test must come first, as the iterator may be dereferenced only after it.
            // When this is true, the at() calls below find their keys, because RunRace records all
            // workloads and the peak RSS of a child together.
            const bool any = byContainer != collected.mops.end() && byContainer->second.count(threads) > 0;
            for (const char *workload : kWorkloadNames) {
                std::string cell = "failed";
                if (any) {
                    const auto &runs = byContainer->second.at(threads).at(workload);
                    cell = Rate(Median(runs));
                }
                std::cout << Pad(cell, 11, true);
            }
            // Stays "-" when no run succeeded; otherwise bytes are divided by 1048576, so 52428800
            // prints as 50.
            std::string rss = "-";
            if (any)
                rss = Fixed(Median(collected.peakRss.at(container).at(threads)) / 1048576.0, 0);
            std::cout << Pad(rss, 14, true) << '\n';
        }
    }
    std::cout << std::endl;
}

// Writes one row for each workload of each combination that has a result; a combination that
// failed throughout has no row. The runs column counts the successful runs, which can be fewer
// than --runs. Names are not quoted, so a container name must not contain a comma.
std::string ResultsCsv(const Collected &collected) {
    std::ostringstream csv;
    csv << "container,threads,workload,mops_median,scaling_vs_1_thread,runs,peak_rss_bytes_median\n";
    for (const auto &[container, byThreads] : collected.mops) {
        for (const auto &[threads, byWorkload] : byThreads) {
            for (const char *workload : kWorkloadNames) {
                const auto found = byWorkload.find(workload);
                if (found == byWorkload.end())
                    continue;
                const double median = Median(found->second);
                // 0 marks a missing baseline: either 1 is not among the thread counts or the
                // container's runs at 1 thread all failed. Otherwise it is the ratio of medians,
                // so 10 Mops/s at 1 thread and 60 at 8 threads give 6.
                double scaling = 0;
                const auto one = byThreads.find(1);
                if (one != byThreads.end())
                    scaling = median / Median(one->second.at(workload));
                const double rss = Median(collected.peakRss.at(container).at(threads));
                // The cast keeps the byte count whole: a double streamed with the default six
                // digits would turn 52428800 into 5.24288e+07.
                csv << container << ',' << threads << ',' << workload << ',' << median << ',' << scaling << ','
                    << found->second.size() << ',' << static_cast<long>(rss) << '\n';
            }
        }
    }
    return csv.str();
}

// Builds the same rows as ResultsCsv and adds the rate of each run, then wraps them with the
// machine, the settings and the children's own results. A change to the rows or to the scaling
// rule belongs in both functions.
std::string ResultsJson(const Options &options, const Collected &collected) {
    nlohmann::json rows = nlohmann::json::array();
    for (const auto &[container, byThreads] : collected.mops) {
        for (const auto &[threads, byWorkload] : byThreads) {
            for (const char *workload : kWorkloadNames) {
                const auto found = byWorkload.find(workload);
                if (found == byWorkload.end())
                    continue;
                const double median = Median(found->second);
                double scaling = 0;
                const auto one = byThreads.find(1);
                if (one != byThreads.end())
                    scaling = median / Median(one->second.at(workload));
                // A braced list whose elements are all pairs starting with a string becomes a JSON
                // object, so this appends one object per row. mops_runs keeps the order in which
                // the runs finished.
                rows.push_back({{"container", container},
                                {"threads", threads},
                                {"workload", workload},
                                {"mops_median", median},
                                {"mops_runs", found->second},
                                {"scaling_vs_1_thread", scaling},
                                {"peak_rss_bytes_median", Median(collected.peakRss.at(container).at(threads))}});
            }
        }
    }
    // The seed is that of the first run, and shards is 0 when the default was used.
    // hardware_threads may be 0, which the standard library returns when it cannot tell.
    const nlohmann::json document = {
        {"machine",
         {{"cpu_model", bench::CpuModel()},
          {"hardware_threads", std::thread::hardware_concurrency()},
          {"compiler", bench::CompilerId()},
          {"build_type", bench::BuildType()},
          {"build_flags", bench::BuildFlags()}}},
        {"settings",
         {{"keys", options.keys},
          {"runs", options.runs},
          {"seed", options.seed},
          {"shards", options.shards},
          {"threads", options.threads},
          {"containers", options.containers}}},
        {"descriptions", collected.descriptions},
        {"rows", rows},
        {"raw", collected.raw}};
    return document.dump(2) + '\n';
}

// Carries one RunOutcome from the preparation through publishing to FinishRun, whose return value
// is the exit status. A failing child does not end the race: it is noted and the remaining
// children still run.
int RunRace(const Options &options) {
    bench::RunOutcome outcome;
    if (bench::PrepareRun(kProgram, options.out, {"results.csv", "results.json", "chart.png"}, options.requireChart,
                          outcome) != bench::kExitOk)
        return bench::kExitFailed;
    // The children are this same executable, started again with --child.
    const std::string self = bench::SelfExecutable();
    std::cout << kProgram << ": " << options.keys << " keys per workload, threads " << ThreadList(options.threads)
              << ", " << options.runs << " run(s), seed " << options.seed << ", shards "
              << (options.shards == 0 ? std::string("default") : std::to_string(options.shards)) << '\n'
              << "Containers: " << JoinList(options.containers, " ") << '\n';
    if (!MissingContainers().empty())
        std::cout << "Not in this build: " << MissingContainers() << '\n';
    std::cout << "CPU: " << bench::CpuModel() << ", " << bench::OnlineCores() << " cores; " << bench::CompilerId()
              << "; " << bench::BuildType() << ' ' << bench::BuildFlags() << std::endl;

    // Counts the children with the same Races test as the loops below, so the progress total
    // agrees with the steps taken. With plain_dictionary and one other container at 1 and 2
    // threads and 3 runs, it is 6 + 3 = 9.
    size_t steps = 0;
    for (const unsigned threads : options.threads)
        for (const std::string &container : options.containers)
            steps += Races(container, threads) ? options.runs : 0;
    bench::Progress progress(steps, static_cast<double>(steps));
    Collected collected;
    std::map<std::string, std::string> failures; // "container, T threads" -> first failure
    for (unsigned run = 0; run < options.runs; ++run) {
        // Rotate the order of the containers from run to run.
        std::vector<std::string> order = options.containers;
        // Containers A, B, C run as A B C in run 0, B C A in run 1, C A B in run 2 and A B C again
        // in run 3. The remainder keeps the middle iterator inside the list when there are more
        // runs than containers.
        std::rotate(order.begin(), order.begin() + static_cast<long>(run % order.size()), order.end());
        for (const unsigned threads : options.threads) {
            for (const std::string &container : order) {
                if (!Races(container, threads))
                    continue;
                const std::string label = container + ", " + ThreadsLabel(threads) + ", run " +
                                          std::to_string(run + 1) + "/" + std::to_string(options.runs);
                nlohmann::json result;
                std::string error;
                if (!RunOne(self, options, container, threads, run, result, error)) {
                    // A failed child takes its step too, otherwise the count would never reach the
                    // total.
                    progress.Step(1, label + ": " + error);
                    // emplace leaves an existing entry alone, so a combination that fails in all
                    // its runs is reported once, with the error of the earliest.
                    failures.emplace(container + ", " + ThreadsLabel(threads), error);
                    continue;
                }
                std::string rates;
                // RunOne has already proved that these fields exist. Nothing is stored before
                // that, so the vectors of one combination all have the same length.
                for (const char *workload : kWorkloadNames) {
                    const double mops = result["mops"][workload].get<double>();
                    collected.mops[container][threads][workload].push_back(mops);
                    rates += (rates.empty() ? "" : ", ") + std::string(workload) + " " + Rate(mops);
                }
                const double rss = result["peak_rss_bytes"].get<double>();
                collected.peakRss[container][threads].push_back(rss);
                collected.descriptions[container] = result["description"].get<std::string>();
                // Counted from 0, unlike the progress label: the seed of a raw entry is the
                // settings' seed plus this number.
                result["run"] = run;
                collected.raw.push_back(result);
                progress.Step(1, label + ": " + rates + " Mops/s; peak RSS " + Fixed(rss / 1048576.0, 0) + " MiB");
            }
        }
    }
    // A combination is listed even when only one of its runs failed and the table shows a median
    // for it.
    for (const auto &[which, error] : failures)
        outcome.failed.push_back(which + " (" + error + ")");

    // Printed before anything is published, so the medians are already on stdout if writing the
    // files or drawing the chart fails.
    PrintTable(options, collected);
    bench::PublishRun(kProgram, options.out,
                      {{"results.csv", ResultsCsv(collected)}, {"results.json", ResultsJson(options, collected)}},
                      CONCURRENT_PLOT_SCRIPT, {}, {"chart.png"}, outcome);
    return bench::FinishRun(kProgram, outcome);
}

} // namespace

// Reads the command line that RunOne builds. Every option is required, so a child never falls back
// on a default that could differ from the parent's settings. The limits and the Races rule are the
// parent's own, and a violation found here is thrown as bench::UsageError to the caller.
ChildOptions ParseChildOptions(const std::vector<std::string> &args) {
    CLI::App app(std::string(kProgram) + " --child");
    bench::ConfigureApp(app);
    std::string threads, keys, seed, shards, resultFd;
    ChildOptions options;
    // --child takes the container's name as its value. It has no validator here, because the test
    // below needs the thread count as well.
    app.add_option("--child", options.container)->required();
    app.add_option("--threads", threads)->required()->check(bench::Number(1, kMaxThreads));
    app.add_option("--keys", keys)->required()->check(bench::Number(kMinKeys, kMaxKeys));
    app.add_option("--seed", seed)->required()->check(bench::Number(0, ULLONG_MAX));
    app.add_option("--shards", shards)->required()->check(CLI::Validator(CheckShards, ""));
    // Starts at 3 because 0, 1 and 2 are the standard streams.
    app.add_option("--result-fd", resultFd)->required()->check(bench::Number(3, 1023));
    bench::Parse(app, args);
    options.threads = static_cast<unsigned>(bench::ToNumber(threads));
    options.keys = static_cast<size_t>(bench::ToNumber(keys));
    options.seed = bench::ToNumber(seed);
    options.shards = static_cast<size_t>(bench::ToNumber(shards));
    options.resultFd = static_cast<int>(bench::ToNumber(resultFd));
    const std::vector<std::string> &known = AllContainers();
    if (std::find(known.begin(), known.end(), options.container) == known.end() ||
        !Races(options.container, options.threads))
        throw bench::UsageError("internal --child invocation for unknown container '" + options.container + "' at " +
                                ThreadsLabel(options.threads));
    // Repeats the parent's rule, since the separate ranges still allow 1000 keys with 1024
    // threads.
    if (options.keys < options.threads)
        throw bench::UsageError("internal --child invocation with fewer keys than threads");
    return options;
}

// Handles help and usage errors itself and leaves the rest to RunRace. The try block covers only
// the reading of the command line, so an exception thrown during the race is not reported as a
// usage error.
int ParentMain(const std::vector<std::string> &args) {
    bench::InstallInterruptHandlers();
    Options options;
    try {
        // Asked before the options are parsed, so when help is wanted the other arguments are not
        // checked.
        if (bench::WantsHelp(args)) {
            std::cout << HelpText();
            // Output may still sit in the buffer; flushing first lets a failed write, to a full
            // disk for example, show in the stream state that decides the exit status.
            std::cout.flush();
            return std::cout ? bench::kExitOk : bench::kExitFailed;
        }
        options = ParseOptions(args);
    } catch (const bench::UsageError &error) {
        return bench::ReportUsageError(kProgram, error.what());
    }
    return RunRace(options);
}

} // namespace concurrent_race
