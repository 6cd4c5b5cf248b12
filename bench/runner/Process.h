// Process.h - child processes for the race and the chart.
//
// RunProcess starts a program without a shell (argv only, PATH lookup for a bare name), optionally
// with a result pipe as its fd 3 whose lines it hands to a callback while the child runs, and kills
// the child once its wall-clock limit has passed, and reports the child's peak resident set as the
// kernel accounted it (wait4). The child dies with the parent (PR_SET_PDEATHSIG).
#pragma once

#include <functional>
#include <string>
#include <vector>

struct ChildExit {
    bool timedOut = false;
    int waitStatus = 0;
    unsigned long long maxRssBytes = 0; // the child's peak resident set (wait4's ru_maxrss), 0 if unknown
    bool spawned = true;
    std::string spawnError;
};

/// Runs `arguments` (arguments[0] is the program) with, when `withResultPipe`, a pipe as its fd 3;
/// calls `onLine` for every line the child writes there, and kills the child when `timeoutSeconds`
/// of wall time have passed (0: no limit).
ChildExit RunProcess(const std::vector<std::string> &arguments, bool withResultPipe, unsigned timeoutSeconds,
                     const std::function<void(const std::string &)> &onLine);

/// This program's own path (/proc/self/exe), for re-executing it as a child.
std::string SelfExecutable();
