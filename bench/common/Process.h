// Process.h - child processes of the race programs: the race's children and the chart scripts.
//
// RunProcess starts a program without a shell (argv only, PATH lookup for a bare name), optionally
// with a pipe as one of its descriptors (fd 3 for a race child's report, fd 2 for a chart script's
// messages) whose lines it hands to a callback while the child runs, kills the child once its
// wall-clock limit has passed, and reports the child's peak resident set as the kernel accounted
// it (wait4). A child never outlives the parent: it asks for SIGKILL when the parent dies
// (PR_SET_PDEATHSIG), and while it runs it is the one the SIGINT/SIGTERM handler kills and reaps
// (Interrupt.h). One child at a time.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace bench {

struct ChildExit {
    bool timedOut = false;
    int waitStatus = 0;
    unsigned long long maxRssBytes = 0; // the child's peak resident set (wait4's ru_maxrss), 0 if unknown
    bool spawned = true;
    std::string spawnError;
};

/// Runs `arguments` (arguments[0] is the program). When `pipeFd` is 2 or more, the child's
/// descriptor `pipeFd` is a pipe whose lines go to `onLine` as they come; the child is killed when
/// `timeoutSeconds` of wall time have passed (0: no limit).
ChildExit RunProcess(const std::vector<std::string> &arguments, int pipeFd, unsigned timeoutSeconds,
                     const std::function<void(const std::string &)> &onLine);

/// "exit status N", "signal N" or "timeout" for a finished child; "" for a clean exit.
std::string DescribeExit(const ChildExit &exit);

/// This program's own path (/proc/self/exe), for re-executing it as a child.
std::string SelfExecutable();

} // namespace bench
