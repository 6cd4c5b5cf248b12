// Run.h - the outline both race programs follow around their race (Run.cpp).
//
//   PrepareRun    before any work: the charts' python (required with --require-chart, else a note
//                 that there will be no charts) and the output directory with the coming names;
//   PublishRun    after the race, per result set: stage the texts, draw the charts from them,
//                 publish the complete files, say which were written and which were not;
//   FinishRun     the exit status and, when it is not 0, the lines that say why: which containers
//                 failed, which files are missing, whether stdout could not be written.
//
// It knows file names, scripts and container labels as strings; what is in the files is each
// program's.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace bench {

struct RunOutcome {
    std::vector<std::string> failed;     // "std_map (seq_remove: failed: signal 11)"
    std::vector<std::string> notWritten; // requested files that are not in the output directory
    bool drawCharts = true;              // false: no python3 with matplotlib, said at the start
};

/// kExitOk, or kExitFailed after saying why on stderr.
int PrepareRun(const char *program, const std::string &outDir, const std::vector<std::string> &fileNames,
               bool requireChart, RunOutcome &outcome);

/// One result set: `texts` (file name, content) staged in `outDir`, then, when charts are drawn,
/// `script` run with the staging directory and `scriptArguments` to draw `charts` there, and every
/// complete file published. Prints "Wrote ..." on stdout and each problem on stderr.
void PublishRun(const char *program, const std::string &outDir,
                const std::vector<std::pair<std::string, std::string>> &texts, const std::string &script,
                const std::vector<std::string> &scriptArguments, const std::vector<std::string> &charts,
                RunOutcome &outcome);

/// Flushes stdout and returns the exit status; when it is not 0, says why on stderr.
int FinishRun(const char *program, const RunOutcome &outcome);

} // namespace bench
