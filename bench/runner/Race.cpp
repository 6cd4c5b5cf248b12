// Race.cpp - running one container's child and reading its report (see Race.h).

#include "runner/Race.h"

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>

#include "common/Process.h"

namespace {

/// A status text safe for a CSV field without quoting.
std::string CleanStatus(std::string text) {
    // The cast keeps bytes from 0x80 up: as a signed char they would be negative and count as
    // control characters.
    for (char &c : text)
        if (c == ',' || c == '"' || static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    if (text.size() > 100)
        text.resize(100);
    // Trimming follows the cut, since cutting at 100 can leave a blank at the end.
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

} // namespace

// With a minimum of 200 ms the floor is 200 * 1e6 / 50 = 4,000,000, so a sweep size of 1,000
// weighs 4,000,000 while 20,000,000 weighs itself. The parent sums these same figures for the
// progress total, so both uses must stay in step.
double StepWork(const Options &options, long long items) {
    // A size of the sweep runs its phases for at least min_time_ms each; the race, about 50 ns an
    // item and phase.
    const double floor = options.sweep ? options.minTimeMs * 1e6 / 50.0 : 0.0;
    return std::max(static_cast<double>(items), floor);
}

std::string FormatMs(double ms) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, ms >= 100 ? "%.0f" : ms >= 1 ? "%.1f" : "%.3f", ms);
    return buffer;
}

RunSamples RunContainer(const std::string &self, const Options &options, const Workload &workload,
                        const std::string &container, long long items,
                        const std::vector<PhaseExpectation> &expectations, const RunLabel &label,
                        bench::Progress &progress) {
    // One sample per phase, in the workload's order. An empty status means that no readable report
    // line has come for that phase, which later steps test.
    RunSamples samples(workload.phases.size());
    std::string failPhase;
    std::string failMessage;
    std::string notes; // the mismatches, for the progress line
    std::vector<std::string> arguments = ChildArguments(options, workload, container, items);
    arguments.insert(arguments.begin(), self);
    const std::string prefix =
        label.detail + container + ", run " + std::to_string(label.run) + "/" + std::to_string(label.runs) + ": ";
    const auto start = std::chrono::steady_clock::now();

    // Runs once per report line and fills the samples by reference. A bad line does not stop the
    // child; it leaves failMessage set, which keeps the run from counting as a success.
    auto onLine = [&](const std::string &line) {
        std::istringstream stream(line);
        std::string kind;
        std::string phaseName;
        stream >> kind >> phaseName;
        const int phase = workload.PhaseIndex(phaseName);
        if (kind == "phase" && phase >= 0) {
            long long cpuMicroseconds = 0;
            long long wallNanoseconds = 0;
            unsigned long long liveBefore = 0;
            PhaseSample &sample = samples[static_cast<size_t>(phase)];
            // The fields are read by position, so their order must match what the child writes.
            stream >> cpuMicroseconds >> wallNanoseconds >> sample.peakRss >> sample.peakBytes >> sample.liveBytes >>
                liveBefore >> sample.count >> sample.keyBytes;
            if (!stream) {
                failPhase = phaseName;
                failMessage = "unreadable report line";
                return;
            }
            // Read only to step over its field and reach the count behind it.
            static_cast<void>(liveBefore);
            sample.finished = !options.sweep; // the sweep's phase is finished by its sums
            sample.cpuMs = static_cast<double>(cpuMicroseconds) / 1000.0;
            sample.wallMs = static_cast<double>(wallNanoseconds) / 1e6;
            sample.status = "ok";
            // A wrong count leaves the phase finished with its times kept. A phase without an
            // expectation stays "ok".
            for (const PhaseExpectation &expectation : expectations) {
                if (expectation.phase == phase && sample.count != expectation.count) {
                    sample.status = "mismatch";
                    notes += std::string("; MISMATCH in ") + phaseName + ": " + expectation.notePrefix +
                             std::to_string(sample.count) + expectation.noteSuffix + ", expected " +
                             std::to_string(expectation.count);
                }
            }
        } else if (kind == "total" && phase >= 0 && options.sweep) {
            PhaseSample &sample = samples[static_cast<size_t>(phase)];
            unsigned long long rounds = 0;
            long long cpuNanoseconds = 0;
            long long wallNanoseconds = 0;
            stream >> rounds >> cpuNanoseconds >> wallNanoseconds;
            // Sums are accepted only after the phase's own line, which set its status and memory
            // figures; zero rounds would divide by zero.
            if (!stream || rounds == 0 || sample.status.empty()) {
                failPhase = phaseName;
                failMessage = "unreadable report line";
                return;
            }
            sample.finished = true;
            sample.rounds = rounds;
            // Sums become a mean per round: 600,000,000 ns over 3 rounds is 200 ms. This replaces
            // the first round's time.
            sample.cpuMs = static_cast<double>(cpuNanoseconds) / 1e6 / static_cast<double>(rounds);
            sample.wallMs = static_cast<double>(wallNanoseconds) / 1e6 / static_cast<double>(rounds);
        } else if (kind == "fail") {
            failPhase = phaseName;
            std::getline(stream, failMessage);
            // The extraction of the phase name stops before the separating space, so one is
            // dropped here.
            if (!failMessage.empty() && failMessage.front() == ' ')
                failMessage.erase(0, 1);
        }
    };

    const bench::ChildExit exit = bench::RunProcess(arguments, 3, options.timeoutSeconds, onLine);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (PhaseSample &sample : samples)
        sample.childPeakRss = exit.maxRssBytes;
    // The first cause that fits wins. Timeout is tested before signal because a child killed at
    // its limit would otherwise read as a signal death, and the child's own message goes before
    // its bare exit code. The text is built even after a good run, but then goes unused.
    std::string unfinished;
    if (!exit.spawned)
        unfinished = "failed: " + exit.spawnError;
    else if (exit.timedOut)
        unfinished = "timeout";
    else if (WIFSIGNALED(exit.waitStatus))
        unfinished = "failed: signal " + std::to_string(WTERMSIG(exit.waitStatus));
    else if (!failMessage.empty())
        unfinished = "failed: " + failMessage;
    else if (WIFEXITED(exit.waitStatus) && WEXITSTATUS(exit.waitStatus) != 0)
        unfinished = "failed: exit " + std::to_string(WEXITSTATUS(exit.waitStatus));
    else
        unfinished = "failed: incomplete report";
    unfinished = CleanStatus(unfinished);

    // A sweep child that failed before its sums still measured the phases it finished in its first
    // round: those keep that one round's times, as the race keeps the phases before a failure.
    if (options.sweep)
        for (PhaseSample &sample : samples)
            if (!sample.finished && !sample.status.empty()) {
                sample.finished = true;
                sample.rounds = 1;
            }

    std::string firstUnfinished;
    for (size_t phase = 0; phase < samples.size(); ++phase)
        if (!samples[phase].finished) {
            // An earlier phase keeps its own result, so one child can yield both good and failed
            // samples.
            samples[phase].status = unfinished;
            if (firstUnfinished.empty())
                firstUnfinished = workload.phases[phase];
        }
    std::string outcome;
    if (!firstUnfinished.empty()) {
        outcome = unfinished + " (from " + firstUnfinished + " on)";
    } else if (!failMessage.empty() || !WIFEXITED(exit.waitStatus) || WEXITSTATUS(exit.waitStatus) != 0) {
        // Every phase reported, yet the child did not end cleanly: do not pass that off as success.
        samples.back().status = unfinished;
        outcome = unfinished;
    } else {
        outcome = notes.empty() ? "ok" : "mismatch";
    }
    char took[64];
    if (seconds >= 1)
        std::snprintf(took, sizeof took, ", %.2f s", seconds);
    else
        std::snprintf(took, sizeof took, ", %.0f ms", seconds * 1000);
    std::string rounds;
    // The count shown is the first phase's; other phases may have run a different number of
    // rounds.
    if (options.sweep && firstUnfinished.empty())
        rounds = ", " + std::to_string(samples.front().rounds) + " round(s)";
    // Reached after failures too, so each child advances the progress by exactly the share planned
    // for it.
    progress.Step(StepWork(options, items), prefix + outcome + rounds + took + notes);
    return samples;
}
