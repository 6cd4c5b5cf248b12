// PeerBenchmark - races Dictionary against other maps, each container in a child process of its own.
//
// The program is in three rooms:
//   workloads/  what is measured: the phases, the keys, the containers each workload races
//               (Workload.h; the map workload on int and std::string keys);
//   runner/     how: the command line (CLI11), the child processes' report protocol, timing, peak
//               RSS, timeouts and failures (Child.h, Race.h), the race and the sweep;
//   reports/    what is left: console tables, CSV, JSON (nlohmann/json) and the charts.
// What it shares with ConcurrentBenchmark is in common/: the command-line conventions and exit
// statuses, child processes, SIGINT/SIGTERM, the output directory and its files, the progress
// lines and the chart scripts' python. Byte accounting is CountingMemory.h with
// CountingGlobalNew.cpp; the raced maps are PeerContainers.h.
//
// One binary plays both parts: the parent parses the user's command line and re-executes itself with
// the internal flag --child (only ever as the first argument) for every container and run.

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "runner/Child.h"
#include "runner/Parent.h"

int main(int argc, char **argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (!args.empty() && args[0] == "--child")
            return ChildMain(args);
        return ParentMain(args);
    } catch (const std::exception &error) {
        std::cerr << "PeerBenchmark: " << error.what() << '\n';
        return 1;
    }
}
