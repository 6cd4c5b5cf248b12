// Progress.cpp - the progress lines (see Progress.h).

#include "common/Progress.h"

#include <cmath>
#include <cstdio>
#include <iostream>

namespace bench {

// Prints a progress line per finished step, with a time estimate that scales the elapsed time by
// the work still to do.
Progress::Progress(size_t steps, double totalWork)
    : _steps(steps), _totalWork(totalWork), _start(std::chrono::steady_clock::now()) {}

std::string Progress::Clock(double seconds) {
    // Rounding comes before splitting, so 59.6 s shows as "1:00" and not "0:60"; negative input
    // counts as 0.
    const long long whole = static_cast<long long>(std::llround(seconds < 0 ? 0 : seconds));
    char buffer[48];
    if (whole >= 3600)
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    else
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld", whole / 60, whole % 60);
    return buffer;
}

// If 2 of 6 units took 10 s, the other 4 are estimated at 20 s.
void Progress::Step(double work, const std::string &text) {
    ++_done;
    _doneWork += work;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count();
    std::string left;
    if (_done >= _steps)
        left = "done";
    else if (_doneWork > 0 && _totalWork > _doneWork)
        left = "about " + Clock(elapsed / _doneWork * (_totalWork - _doneWork)) + " left";
    else
        left = "time left unknown";
    const std::string total = std::to_string(_steps);
    std::string done = std::to_string(_done);
    // Pads to the width of the total, " 3/12"; the size comparison keeps the unsigned subtraction
    // from wrapping.
    done.insert(0, total.size() > done.size() ? total.size() - done.size() : 0, ' ');
    std::cerr << '[' << done << '/' << total << "] " << Clock(elapsed) << " elapsed, " << left << ": " << text
              << std::endl;
}

} // namespace bench
