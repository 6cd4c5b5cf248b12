// Chart.h - drawing a chart with a python script (Chart.cpp).
//
// The charts are drawn by python scripts with matplotlib, run under one python3 chosen when the
// build was configured: the first of the python3 on PATH, /usr/bin/python3 and /usr/local/bin/
// python3 that can import matplotlib (-DBENCH_PYTHON3=... chooses another). The scripts share
// their exit statuses: 0 drawn, 2 unreadable results, 3 no matplotlib, 4 the chart could not be
// written. Their messages are collected, never shown raw: a failure is reported as one line,
// the script's last message (a traceback's last line, the exception).
#pragma once

#include <string>
#include <vector>

namespace bench {

/// The python3 that runs the chart scripts.
const char *ChartPython();

/// Runs ChartPython() once to see whether it can import matplotlib; false with the reason.
bool ChartsAvailable(std::string &reason);

struct ChartResult {
    bool drawn = false;
    bool noMatplotlib = false; // the script could not import matplotlib
    std::string reason;        // why not drawn, one line
};

/// Runs `script` with `arguments` under ChartPython().
ChartResult DrawChart(const std::string &script, const std::vector<std::string> &arguments);

} // namespace bench
