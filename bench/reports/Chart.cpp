// Chart.cpp - running the chart scripts (plot.py for a race, plot_sweep.py for a sweep).

#include <sys/wait.h>
#include <unistd.h>

#include <iostream>

#include "reports/Reports.h"
#include "runner/Process.h"

#ifndef PEER_SCRIPT_DIR
// Finds a chart script, runs it as a python child process and turns each way it can fail into one
// line on stderr. DrawChart asks ScriptPath for the file, hands the interpreter, the script and
// the caller's arguments to RunProcess, and then reads the returned ChildExit.
#define PEER_SCRIPT_DIR ""
#endif
#ifndef PEER_PYTHON3
#define PEER_PYTHON3 "python3"
#endif

namespace {

constexpr const char *kProgram = "PeerBenchmark";

/// The script: beside the binary first (an installed or copied tree), else the one the build knows.
std::string ScriptPath(const std::string &self, const std::string &script) {
    // A self of "/opt/bench/PeerBenchmark" gives "/opt/bench/plot.py"; a self without a slash
    // gives "./plot.py", which depends on the current directory.
    const size_t slash = self.rfind('/');
    const std::string beside = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/" + script;
    if (::access(beside.c_str(), R_OK) == 0)
        return beside;
    // This fallback path is returned without being tested, so the caller has to check that it is
    // readable.
    const std::string known = PEER_SCRIPT_DIR;
    return known.empty() ? std::string() : known + "/" + script;
}

} // namespace

bool DrawChart(const std::string &self, const std::string &script, const std::vector<std::string> &arguments,
               const std::string &chartName) {
    const std::string path = ScriptPath(self, script);
    if (path.empty() || ::access(path.c_str(), R_OK) != 0) {
        std::cerr << kProgram << ": no " << chartName << ": " << script
                  << " not found (looked beside the binary and at '" << path << "')\n";
        return false;
    }
    std::vector<std::string> command = {PEER_PYTHON3, path};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const ChildExit exit = RunProcess(command, false, 300, [](const std::string &) {});
    // The order of the tests matters: the wait status says something about the script only once
    // the child has started and was not stopped by the time limit.
    if (!exit.spawned) {
        std::cerr << kProgram << ": no " << chartName << ": " << exit.spawnError << '\n';
        return false;
    }
    if (exit.timedOut) {
        std::cerr << kProgram << ": no " << chartName << ": " << script << " took longer than 300 s and was killed\n";
        return false;
    }
    // WEXITSTATUS has a meaning only after a normal exit, hence the WIFEXITED in front of it; a
    // script ended by a signal falls through to the last message.
    if (WIFEXITED(exit.waitStatus) && WEXITSTATUS(exit.waitStatus) == 0)
        return true;
    if (WIFEXITED(exit.waitStatus) && WEXITSTATUS(exit.waitStatus) == 127)
        std::cerr << kProgram << ": no " << chartName << ": cannot run " << PEER_PYTHON3 << " (is python3 installed?)\n";
    else if (WIFEXITED(exit.waitStatus) && WEXITSTATUS(exit.waitStatus) == 3)
        std::cerr << kProgram << ": no " << chartName << ": matplotlib is not installed for " << PEER_PYTHON3
                  << " (Debian: python3-matplotlib)\n";
    else
        std::cerr << kProgram << ": no " << chartName << ": " << script << " failed\n";
    return false;
}
