// Workloads.cpp - the list of workloads. A new workload adds its function to Workloads.h and here.

#include "workloads/Workloads.h"

const std::vector<Workload> &AllWorkloads() {
    static const std::vector<Workload> workloads = {IntWorkload(), DecimalStringWorkload(), LongStringWorkload()};
    return workloads;
}

const Workload *FindWorkload(const std::string &name) {
    for (const Workload &workload : AllWorkloads())
        if (name == workload.name)
            return &workload;
    return nullptr;
}
