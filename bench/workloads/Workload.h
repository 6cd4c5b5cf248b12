// Workload.h - what the race measures.
//
// A workload is a named sequence of timed phases that one child process runs on one container. It
// declares its phases, the containers it races (names from PeerContainers.h, in race order), the
// counts the parent can predict and checks against the child's reports, and the child-side function
// that drives the container. The runner (runner/) and the reports (reports/) know workloads only
// through this record, so a new workload is one more source file in workloads/ plus one line in
// Workloads.cpp; it may bring phases of its own.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class ChildRun;

/// A count the parent computed and a phase must report.
struct PhaseExpectation {
    int phase = -1;
    size_t count = 0;
    const char *referenceKey = "";  // the count's name in the results' "reference" object
    const char *notePrefix = "";     // progress note: notePrefix COUNT noteSuffix ", expected " EXPECTED
    const char *noteSuffix = "";
};

struct Workload {
    const char *name;
    const char *description; // one line, for --help and the results
    std::vector<const char *> phases;
    /// Per phase: its peak allocation, divided by the pairs stored after it, is the bytes per pair.
    std::vector<bool> reportsBytesPerPair;
    std::vector<const char *> containers;
    /// Parent side: what the phases must count for `items` and `seed`.
    std::vector<PhaseExpectation> (*expectations)(int items, unsigned int seed);
    /// Child side: races the container named `container` (one of `containers`).
    void (*run)(ChildRun &run, const std::string &container);

    int PhaseIndex(const std::string &phaseName) const {
        for (size_t phase = 0; phase < phases.size(); ++phase)
            if (phaseName == phases[phase])
                return static_cast<int>(phase);
        return -1;
    }
    int PhaseCount() const { return static_cast<int>(phases.size()); }
    bool Races(const std::string &container) const {
        for (const char *name : containers)
            if (container == name)
                return true;
        return false;
    }
};

/// Every workload, in the order --help lists them; the first is the default.
const std::vector<Workload> &AllWorkloads();
const Workload *FindWorkload(const std::string &name);
