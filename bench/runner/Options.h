// Options.h - the race's command line, parsed with CLI11 (CommandLine.cpp).
//
// The parent's options are the user's; the child's are the internal invocation the parent writes
// (--child NAME first, then its fixed set of options). Either parse throws UsageError with a message
// for the user; main turns that into exit status 2 (the conventions are common/Arguments.h's).
#pragma once

#include <string>
#include <vector>

#include "common/Arguments.h"

struct Workload;

using bench::UsageError;

enum class FaultKind { None, Signal, Throw, Hang, Skew };

/// A failure injected into one container's child at the start of one phase (a testing aid).
struct Fault {
    std::string container;
    std::string phase;
    FaultKind kind = FaultKind::None;
};

const char *FaultKindName(FaultKind kind);

struct Options {
    long long items = 20000000;
    unsigned int seed = 0;
    bool seedGiven = false;
    std::vector<const Workload *> workloads;
    std::vector<std::string> containers; // as given; empty: every container of each workload
    unsigned repeat = 1;
    std::string outDir = "peer-results";
    unsigned timeoutSeconds = 1800;
    bool requireChart = false;
    Fault fault;
    bool sweep = false;
    std::vector<long long> sizes; // the sweep's sizes, ascending, none above items
    unsigned minTimeMs = 200;     // the sweep repeats a size until its phases ran this long on average

    /// The containers raced in `workload`, in its order.
    std::vector<std::string> ContainersOf(const Workload &workload) const;
};

struct ChildOptions {
    std::string container;
    const Workload *workload = nullptr;
    int items = 0;
    unsigned int seed = 0;
    int resultFd = -1;
    unsigned minTimeMs = 0; // 0: one round, as the race does
    Fault fault;            // container unused
};

/// The text of --help.
std::string HelpText();
/// Parses the user's arguments (without the program name). Throws UsageError.
Options ParseOptions(const std::vector<std::string> &args);
/// Parses the internal child invocation (args[0] is "--child"). Throws UsageError.
ChildOptions ParseChildOptions(const std::vector<std::string> &args);
/// The child invocation for `container` in `workload` at `items`, the inverse of ParseChildOptions.
std::vector<std::string> ChildArguments(const Options &options, const Workload &workload,
                                        const std::string &container, long long items);
