// Chart.cpp - running the chart scripts (see Chart.h). BENCH_PYTHON3 comes from the build.

#include "common/Chart.h"

#include <sys/wait.h>
#include <unistd.h>

#include "common/Process.h"

#ifndef BENCH_PYTHON3
#define BENCH_PYTHON3 "python3"
#endif

namespace bench {
namespace {

constexpr unsigned kChartTimeoutSeconds = 300;
// Must stay equal to the exit status the chart scripts use when their import of matplotlib fails.
constexpr int kNoMatplotlib = 3;

/// Runs `command` with its stderr collected; the last non-empty line of it in `lastLine`.
ChildExit RunCollecting(const std::vector<std::string> &command, std::string &lastLine) {
    // The 2 selects stderr. Each line that is not blank overwrites the one before, so the last one
    // remains; for a python traceback that is the line naming the exception. With no such line,
    // lastLine keeps what the caller put in it.
    return RunProcess(command, 2, kChartTimeoutSeconds, [&](const std::string &line) {
        if (line.find_first_not_of(" \t\r") != std::string::npos)
            lastLine = line.substr(line.find_first_not_of(" \t"));
    });
}

} // namespace

const char *ChartPython() { return BENCH_PYTHON3; }

bool ChartsAvailable(std::string &reason) {
    std::string lastLine;
    // Python exits with 0 when the import works and with 1 after an uncaught exception, whose last
    // line then becomes part of the reason.
    const ChildExit exit = RunCollecting({ChartPython(), "-c", "import matplotlib"}, lastLine);
    if (exit.spawned && WIFEXITED(exit.waitStatus) && WEXITSTATUS(exit.waitStatus) == 0)
        return true;
    // Status 127 is the shell's convention for a command that was not found; it is told apart here
    // so that a missing python is not reported as a missing matplotlib.
    if (exit.spawned && WIFEXITED(exit.waitStatus) && WEXITSTATUS(exit.waitStatus) == 127)
        reason = std::string("cannot run ") + ChartPython();
    else
        reason = std::string(ChartPython()) + " cannot import matplotlib" +
                 (lastLine.empty() ? std::string() : " (" + lastLine + ")");
    reason += "; the charts need python3 with matplotlib (Debian: python3-matplotlib)";
    return false;
}

ChartResult DrawChart(const std::string &script, const std::vector<std::string> &arguments) {
    ChartResult result;
    // Checked first so that the reason names the script, instead of python's own message about a
    // file it cannot open.
    if (::access(script.c_str(), R_OK) != 0) {
        result.reason = "the script " + script + " is missing";
        return result;
    }
    std::vector<std::string> command = {ChartPython(), script};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::string lastLine;
    const ChildExit exit = RunCollecting(command, lastLine);
    if (exit.spawned && WIFEXITED(exit.waitStatus) && WEXITSTATUS(exit.waitStatus) == 0) {
        result.drawn = true;
        return result;
    }
    // The order matters: without a spawned child the wait status means nothing, and a child killed
    // at the time limit would otherwise fall through to the general failure at the end.
    if (!exit.spawned) {
        result.reason = exit.spawnError;
    } else if (exit.timedOut) {
        result.reason = "the script took longer than " + std::to_string(kChartTimeoutSeconds) + " s and was killed";
    } else if (WIFEXITED(exit.waitStatus) && WEXITSTATUS(exit.waitStatus) == 127) {
        result.reason = std::string("cannot run ") + ChartPython();
    } else if (WIFEXITED(exit.waitStatus) && WEXITSTATUS(exit.waitStatus) == kNoMatplotlib) {
        result.noMatplotlib = true;
        result.reason = std::string(ChartPython()) + " cannot import matplotlib (Debian: python3-matplotlib)";
    } else {
        // A script that ended without a message, for instance by a signal, is described by its
        // exit instead.
        result.reason = lastLine.empty() ? "the script failed (" + DescribeExit(exit) + ")" : lastLine;
    }
    return result;
}

} // namespace bench
