// Chart.cpp - where the race's chart scripts are (plot.py for a race, plot_sweep.py for a sweep).
// Running them is common/Chart.h's.

#include <unistd.h>

#include "reports/Reports.h"

#ifndef PEER_SCRIPT_DIR
#define PEER_SCRIPT_DIR ""
#endif

std::string ChartScript(const std::string &self, const std::string &script) {
    const size_t slash = self.rfind('/');
    const std::string beside = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/" + script;
    if (::access(beside.c_str(), R_OK) == 0)
        return beside;
    const std::string known = PEER_SCRIPT_DIR;
    return known.empty() ? script : known + "/" + script;
}
