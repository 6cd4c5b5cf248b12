// CommandLine.cpp - the parent's and the child's command lines, on CLI11.
//
// CLI11 splits the arguments ("--name value" and "--name=value"), rejects unknown options, missing
// values and stray words. Numbers go through the shared validators (common/Arguments.h) that accept
// plain decimal digits only (no sign, space, base prefix or overflow) within each option's range,
// and a repeated option takes its last value. Checks that need several options at once (a container
// or fault phase that the chosen workloads do not have) run after the parse. Every failure becomes
// one UsageError.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <ctime>
#include <sstream>

#include "PeerContainers.h"
#include "common/Chart.h"
#include "runner/Options.h"
#include "workloads/Workload.h"

namespace {

// Turns argument lists into checked Options for the parent and ChildOptions for the child, and
// builds the argument list that carries one to the other. Validators judge each option's text
// during the parse; ParseOptions then converts the strings and checks options against each other.
// ChildArguments writes what ParseChildOptions reads, so option names, ranges and fault spellings
// must agree between the two. Both parsers share ParseFault, and the container and workload tables
// supply the names accepted and listed in messages.
constexpr const char *kProgram = "PeerBenchmark";

using bench::CheckNumber;
using bench::Number;
using bench::SplitList;
using bench::ToNumber;

// Built from the container table, so it also lists containers that this build lacks;
// CheckContainers rejects those with their own note.
std::string KnownContainerList() {
    std::string list;
    for (const ContainerInfo &info : kContainers)
        list += (list.empty() ? "" : ", ") + std::string(info.name);
    return list;
}

std::string KnownWorkloadList() {
    std::string list;
    for (const Workload &workload : AllWorkloads())
        list += (list.empty() ? "" : ", ") + std::string(workload.name);
    return list;
}

// Serves as a CLI11 validator: an empty result accepts the value, any other text is the error
// message. The tests go from unknown to unavailable to repeated, so the user sees the most basic
// problem with the first bad name.
std::string CheckContainers(const std::string &value) {
    const std::vector<std::string> names = SplitList(value, ',');
    for (const std::string &candidate : names) {
        if (candidate.empty())
            return "has an empty name in '" + value + "'";
        const ContainerInfo *info = FindContainer(candidate);
        if (info == nullptr)
            return "unknown container '" + candidate + "' (known: " + KnownContainerList() + ")";
        if (!info->available)
            return "container '" + candidate + "' is not in this build: " + info->missingNote;
        // The count covers the whole list, candidate included, so one occurrence is normal. For
        // "A,B,A" it is 2 at the first A already.
        if (std::count(names.begin(), names.end(), candidate) > 1)
            return "container '" + candidate + "' is listed twice";
    }
    return "";
}

// Follows the same contract as CheckContainers. Passing it guarantees that FindWorkload finds each
// name, which ParseOptions relies on when it stores the pointers without testing them.
std::string CheckWorkloads(const std::string &value) {
    const std::vector<std::string> names = SplitList(value, ',');
    for (const std::string &candidate : names) {
        if (candidate.empty())
            return "has an empty name in '" + value + "'";
        if (FindWorkload(candidate) == nullptr)
            return "unknown workload '" + candidate + "' (known: " + KnownWorkloadList() + ")";
        if (std::count(names.begin(), names.end(), candidate) > 1)
            return "workload '" + candidate + "' is listed twice";
    }
    return "";
}

// Reports the first bad size. The upper limit is INT_MAX because the child keeps its item count in
// an int. Duplicates and unsorted lists pass, since ParseOptions sorts the ladder and removes
// repeats.
std::string CheckSizes(const std::string &value) {
    for (const std::string &size : SplitList(value, ',')) {
        const std::string error = CheckNumber(size, 1, INT_MAX);
        if (!error.empty())
            return error;
    }
    return "";
}

/// Parses "[CONTAINER:]PHASE:KIND"; the phase is checked against the workloads later.
Fault ParseFault(const std::string &text, bool withContainer) {
    // The parent's form has three parts, container, phase and kind; the child's has two, because a
    // child runs a single container and needs no name for it.
    const std::vector<std::string> parts = SplitList(text, ':');
    const size_t expected = withContainer ? 3 : 2;
    // A trailing colon is tested separately, so text such as "PHASE:throw:" is refused whatever
    // number of parts the split yields.
    if (parts.size() != expected || (!text.empty() && text.back() == ':'))
        throw UsageError("--fault needs " + std::string(withContainer ? "CONTAINER:" : "") + "PHASE:KIND, not '" +
                         text + "'");
    Fault fault;
    // `next` steps past the container when there is one, so the phase and kind are read from the
    // same two relative positions in both forms.
    size_t next = 0;
    if (withContainer) {
        fault.container = parts[next++];
        if (FindContainer(fault.container) == nullptr)
            throw UsageError("--fault names an unknown container '" + fault.container + "'");
    }
    fault.phase = parts[next];
    const std::string &kind = parts[next + 1];
    // These words must match FaultKindName, which spells the kind when the parent passes a fault
    // on. "none" is not accepted: leaving the option out is how no fault is requested.
    if (kind == "signal")
        fault.kind = FaultKind::Signal;
    else if (kind == "throw")
        fault.kind = FaultKind::Throw;
    else if (kind == "hang")
        fault.kind = FaultKind::Hang;
    else if (kind == "skew")
        fault.kind = FaultKind::Skew;
    else
        throw UsageError("--fault kind must be signal, throw, hang or skew, not '" + kind + "'");
    return fault;
}

using bench::ConfigureApp;
using bench::Parse;

} // namespace

// Gives the spelling that ParseFault reads back in the child. "none" has no counterpart there, and
// ChildArguments does not send it because it skips the option for FaultKind::None.
const char *FaultKindName(FaultKind kind) {
    switch (kind) {
    case FaultKind::Signal: return "signal";
    case FaultKind::Throw: return "throw";
    case FaultKind::Hang: return "hang";
    case FaultKind::Skew: return "skew";
    case FaultKind::None: break;
    }
    return "none";
}

// Selects the containers to run for one workload. The result follows the workload's own order, not
// the order typed after --containers, and can be empty when several workloads are chosen and the
// requested containers belong to another one.
std::vector<std::string> Options::ContainersOf(const Workload &workload) const {
    std::vector<std::string> raced;
    for (const char *name : workload.containers) {
        const ContainerInfo *info = FindContainer(name);
        // A workload may name containers that this build lacks; they are skipped silently here,
        // while asking for one by name is an error in CheckContainers.
        if (info == nullptr || !info->available)
            continue;
        // An empty request means no filter, so each available container of the workload is raced.
        if (containers.empty() || std::find(containers.begin(), containers.end(), name) != containers.end())
            raced.emplace_back(name);
    }
    return raced;
}

// Workload names, descriptions and containers come from the tables and follow them by themselves.
// The numeric defaults are mostly literals in the text, so changing one, such as the sweep's
// ladder in ParseOptions, means editing it here too.
std::string HelpText() {
    std::ostringstream out;
    out << "Usage: " << kProgram << " [options]\n"
        << "Races Dictionary against other maps, each container in a child process of its own.\n\n"
        << "  --items N            pairs per workload (default 20000000, at most " << INT_MAX << ");\n"
        << "                       with --sweep the largest size run\n"
        << "  --seed S             seed of the random workload (default: the calendar time)\n"
        << "  --workload W,...     workloads to run (default " << AllWorkloads().front().name << ")\n";
    for (const Workload &workload : AllWorkloads())
        out << "                       " << workload.name << ": " << workload.description << '\n';
    out << "  --containers A,B,... containers to race (default: all built in)\n"
        << "                       known: " << KnownContainerList() << "\n"
        << "  --repeat R           runs per container; the tables show the median (default 1)\n"
        << "  --out DIR            directory for results.csv, results.json, chart.png (default peer-results;\n"
        << "                       created if missing, checked before the race)\n"
        << "  --timeout SEC        wall-clock limit of one child in seconds; it is killed after that\n"
        << "                       (default 1800)\n"
        << "  --require-chart      exit with status 1 before the race when the charts cannot be drawn (no\n"
        << "                       python3 with matplotlib); without it such a race writes CSV and JSON only\n"
        << "  --sweep              run every workload at a ladder of sizes instead: sweep.csv, sweep.json,\n"
        << "                       sweep.png (ns per operation against size, one panel per phase)\n"
        << "  --sizes N,N,...      the sweep's sizes in items (default 1000,3000,...,10000000,20000000);\n"
        << "                       only those up to --items are run\n"
        << "  --min-time-ms MS     the sweep repeats the phases of a size until they ran MS milliseconds\n"
        << "                       each on average (default 200)\n"
        << "  --fault C:PHASE:KIND testing aid: make container C's child fail at the start of PHASE\n"
        << "                       (KIND: signal, throw, hang, or skew = report a wrong count)\n"
        << "  --help               this text\n\n"
        << "Times are wall and CPU milliseconds per phase, memory in bytes per pair and MiB. Progress goes\n"
        << "to stderr, one line per child (how many of how many, time elapsed and an estimate of the time\n"
        << "left); the tables of medians go to stdout. Results are written under a temporary name and\n"
        << "renamed when complete. Charts are drawn by " << bench::ChartPython() << " (chosen when the build\n"
        << "was configured: the first python3 that imports matplotlib of the one on PATH, /usr/bin/python3,\n"
        << "/usr/local/bin/python3; -DBENCH_PYTHON3=... chooses another).\n\n"
        << bench::ExitStatusHelp();
    return out.str();
}

// Works in two stages. The parse fills raw strings and runs the validators; the code after it
// converts them and checks combinations. The order matters there: workloads are resolved first,
// because the container and fault checks both consult them, and the item limit is set before the
// sweep's sizes are filtered by it.
Options ParseOptions(const std::vector<std::string> &args) {
    CLI::App app(kProgram);
    ConfigureApp(app);
    // Numbers are kept as text until they have been validated. A string still empty after the
    // parse leaves the default in Options untouched.
    std::string items, seed, repeat, timeout, containers, workloads, fault, sizes, minTime;
    Options options;
    app.add_option("--items", items)->type_name("N")->check(Number(1, INT_MAX));
    // The option's handle is kept so that its presence can be asked for later: a seed of 0 is
    // valid and must not be mistaken for a missing one.
    CLI::Option *seedOption = app.add_option("--seed", seed)->type_name("N")->check(Number(0, UINT_MAX));
    app.add_option("--repeat", repeat)->type_name("N")->check(Number(1, 1000));
    app.add_option("--timeout", timeout)->type_name("N")->check(Number(1, 7 * 24 * 3600));
    app.add_option("--out", options.outDir)->check(CLI::Validator(
        [](std::string &value) { return value.empty() ? std::string("needs a directory") : std::string(); },
        ""))->type_name("DIR");
    app.add_option("--containers", containers)->check(CLI::Validator(CheckContainers, ""))->type_name("A,B,...");
    app.add_option("--workload", workloads)->check(CLI::Validator(CheckWorkloads, ""))->type_name("W,...");
    // No validator is attached, because whether a phase exists depends on the workloads, which are
    // known only after the parse.
    app.add_option("--fault", fault);
    app.add_flag("--require-chart", options.requireChart);
    CLI::Option *sweepOption = app.add_flag("--sweep", options.sweep);
    // needs() makes CLI11 reject this option without --sweep, instead of letting it be ignored in
    // a plain race.
    app.add_option("--sizes", sizes)->check(CLI::Validator(CheckSizes, ""))->type_name("N,N,...")->needs(sweepOption);
    app.add_option("--min-time-ms", minTime)->type_name("N")->check(Number(1, 60000))->needs(sweepOption);
    Parse(app, args);

    if (!items.empty())
        options.items = static_cast<long long>(ToNumber(items));
    if (!repeat.empty())
        options.repeat = static_cast<unsigned>(ToNumber(repeat));
    if (!timeout.empty())
        options.timeoutSeconds = static_cast<unsigned>(ToNumber(timeout));
    if (!minTime.empty())
        options.minTimeMs = static_cast<unsigned>(ToNumber(minTime));
    options.seedGiven = seedOption->count() > 0;
    // The time is read once and stored, and ChildArguments passes the stored value on, so the
    // children started from these options share one seed.
    options.seed = options.seedGiven ? static_cast<unsigned int>(ToNumber(seed))
                                     : static_cast<unsigned int>(std::time(nullptr));
    if (workloads.empty()) {
        options.workloads.push_back(&AllWorkloads().front());
    } else {
        for (const std::string &name : SplitList(workloads, ','))
            options.workloads.push_back(FindWorkload(name));
    }
    if (!containers.empty()) {
        options.containers = SplitList(containers, ',');
        // A container must be raced by at least one chosen workload, not by all of them;
        // ContainersOf later drops it from those that do not have it. One that none of them has
        // would otherwise vanish without a message.
        for (const std::string &name : options.containers) {
            bool raced = false;
            for (const Workload *workload : options.workloads)
                raced = raced || workload->Races(name);
            if (!raced)
                throw UsageError("container '" + name + "' is not raced in the workload(s) chosen");
        }
    }
    // Presence is tested rather than the text, so an explicitly empty value still reaches
    // ParseFault.
    if (app.count("--fault") > 0) {
        options.fault = ParseFault(fault, true);
        bool known = false;
        // One workload with the phase is enough. ChildArguments leaves the fault off for workloads
        // that lack it, which keeps their children from rejecting the option.
        for (const Workload *workload : options.workloads)
            known = known || workload->PhaseIndex(options.fault.phase) >= 0;
        if (!known)
            throw UsageError("--fault names an unknown phase '" + options.fault.phase + "'");
    }
    if (options.sweep) {
        std::vector<long long> ladder = {1000,   3000,    10000,   30000,    100000,
                                         300000, 1000000, 3000000, 10000000, 20000000};
        if (!sizes.empty()) {
            ladder.clear();
            for (const std::string &size : SplitList(sizes, ','))
                ladder.push_back(static_cast<long long>(ToNumber(size)));
            // unique removes only neighbouring duplicates, so the sort has to come first:
            // 3000,1000,3000 becomes 1000,3000.
            std::sort(ladder.begin(), ladder.end());
            ladder.erase(std::unique(ladder.begin(), ladder.end()), ladder.end());
        }
        // --items acts as a ceiling, inclusive. With the default ladder and --items 50000 the
        // sizes are 1000, 3000, 10000 and 30000; with --items 500 none is left, which is reported
        // as an error rather than run as an empty sweep.
        for (long long size : ladder)
            if (size <= options.items)
                options.sizes.push_back(size);
        if (options.sizes.empty())
            throw UsageError("--sweep has no size up to --items " + std::to_string(options.items));
    }
    return options;
}

// Reads the list that ChildArguments builds. Names are checked again after the parse, with
// messages that mark the invocation as internal, since this form is not meant to be typed by a
// user.
ChildOptions ParseChildOptions(const std::vector<std::string> &args) {
    CLI::App app(std::string(kProgram) + " --child");
    ConfigureApp(app);
    std::string workload, items, seed, resultFd, minTime, fault;
    ChildOptions options;
    app.add_option("--child", options.container)->required();
    app.add_option("--workload", workload)->required();
    app.add_option("--items", items)->required()->type_name("N")->check(Number(1, INT_MAX));
    app.add_option("--seed", seed)->required()->type_name("N")->check(Number(0, UINT_MAX));
    // Descriptors 0 to 2 are the standard streams, so the result pipe starts at 3. ChildMain
    // checks afterwards that the descriptor is open.
    app.add_option("--result-fd", resultFd)->required()->type_name("N")->check(Number(3, 1023));
    app.add_option("--min-time-ms", minTime)->type_name("N")->check(Number(1, 60000));
    app.add_option("--fault", fault);
    Parse(app, args);

    options.workload = FindWorkload(workload);
    if (options.workload == nullptr)
        throw UsageError("internal --child invocation for unknown workload '" + workload + "'");
    // All three conditions matter: the name must be known, built in, and raced by this particular
    // workload, because its run function is called with that name.
    const ContainerInfo *info = FindContainer(options.container);
    if (info == nullptr || !info->available || !options.workload->Races(options.container))
        throw UsageError("internal --child invocation for unknown container '" + options.container + "'");
    // The range check has already capped the value at INT_MAX, so the narrowing to int loses
    // nothing.
    options.items = static_cast<int>(ToNumber(items));
    options.seed = static_cast<unsigned int>(ToNumber(seed));
    options.resultFd = static_cast<int>(ToNumber(resultFd));
    // Zero stands for a plain race: ChildRun then skips the clock calibration and Rounds makes a
    // single pass without total lines.
    options.minTimeMs = minTime.empty() ? 0 : static_cast<unsigned>(ToNumber(minTime));
    if (app.count("--fault") > 0) {
        options.fault = ParseFault(fault, false);
        if (options.workload->PhaseIndex(options.fault.phase) < 0)
            throw UsageError("--fault names an unknown phase '" + options.fault.phase + "'");
    }
    return options;
}

// Describes one child: one container, one workload and one size. `items` is passed separately
// because in a sweep it is a step of the ladder and not options.items.
std::vector<std::string> ChildArguments(const Options &options, const Workload &workload,
                                        const std::string &container, long long items) {
    // The descriptor is fixed at 3, so whoever starts the child must place the writing end of the
    // result pipe there.
    std::vector<std::string> arguments = {"--child",     container,
                                          "--workload",  workload.name,
                                          "--items",     std::to_string(items),
                                          "--seed",      std::to_string(options.seed),
                                          "--result-fd", "3"};
    // Sent only for the sweep, because a minimum time is what makes the child repeat its phases.
    if (options.sweep) {
        arguments.push_back("--min-time-ms");
        arguments.push_back(std::to_string(options.minTimeMs));
    }
    // Only the child of the named container receives the fault, and only in a workload that has
    // the phase; the others run normally.
    if (options.fault.kind != FaultKind::None && options.fault.container == container &&
        workload.PhaseIndex(options.fault.phase) >= 0) {
        arguments.push_back("--fault");
        // The container is dropped here, giving the two-part form, for example "PHASE:hang", that
        // ParseFault expects in the child.
        arguments.push_back(options.fault.phase + ":" + FaultKindName(options.fault.kind));
    }
    return arguments;
}
