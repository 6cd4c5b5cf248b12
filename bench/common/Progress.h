// Progress.h - the progress lines of a race program (Progress.cpp).
//
// One line on stderr per finished step (one child): how far ("[3/12]"), the time since the race
// started and an estimate of the time left, then what the step was and what it measured:
//
//   [ 3/12] 0:04 elapsed, about 0:12 left: run 1/3 std_map: ok, 1.52 s
//
// The estimate spreads the elapsed time over the work done so far; each step says how much work
// it is (its item count, say), so a ladder of sizes is estimated by size rather than by count.
// Standard output is left to the tables at the end.
#pragma once

#include <chrono>
#include <string>

namespace bench {

class Progress {
public:
    Progress(size_t steps, double totalWork);
    /// Prints the line for one more finished step of `work` units.
    void Step(double work, const std::string &text);
    /// "0:04", "1:02:03": a duration as the lines show it.
    static std::string Clock(double seconds);

private:
    size_t _steps;
    size_t _done = 0;
    double _totalWork;
    double _doneWork = 0;
    std::chrono::steady_clock::time_point _start;
};

} // namespace bench
