// Run.cpp - before, after and the end of a race (see Run.h).

#include "common/Run.h"

#include <iostream>

#include "common/Arguments.h"
#include "common/Chart.h"
#include "common/Output.h"

namespace bench {
namespace {

// Checks the conditions for a race, publishes its result files and charts, and settles the exit
// status. The three steps share one RunOutcome: PrepareRun may switch drawCharts off, PublishRun
// obeys that and appends to notWritten, and FinishRun turns the collected failures into messages
// and a status. PrepareRun therefore has to come first and FinishRun last, while PublishRun can
// run once per result set.
std::string JoinList(const std::vector<std::string> &items) {
    std::string text;
    for (const std::string &item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text;
}

} // namespace

// Charts are checked before the output directory, so a missing requirement ends the run with
// nothing created.
int PrepareRun(const char *program, const std::string &outDir, const std::vector<std::string> &fileNames,
               bool requireChart, RunOutcome &outcome) {
    std::string reason;
    if (!ChartsAvailable(reason)) {
        if (requireChart) {
            std::cerr << program << ": --require-chart: " << reason << '\n';
            return kExitFailed;
        }
        std::cerr << program << ": note: the race runs without charts: " << reason << '\n';
        outcome.drawCharts = false;
    }
    std::string error;
    if (!PrepareOutput(program, outDir, fileNames, error)) {
        std::cerr << program << ": " << error << '\n';
        return kExitFailed;
    }
    return kExitOk;
}

void PublishRun(const char *program, const std::string &outDir,
                const std::vector<std::pair<std::string, std::string>> &texts, const std::string &script,
                const std::vector<std::string> &scriptArguments, const std::vector<std::string> &charts,
                RunOutcome &outcome) {
    // Holds the names that ought to exist at the end. Charts join only while drawing is on, so a
    // race without charts does not report them as missing.
    std::vector<std::string> requested;
    for (const auto &text : texts)
        requested.push_back(text.first);
    if (outcome.drawCharts)
        requested.insert(requested.end(), charts.begin(), charts.end());

    // Lives until the function returns; its destructor then removes whatever was not committed.
    StagedFiles files(program, outDir);
    std::string error;
    const bool open = files.Open(error);
    if (!open)
        std::cerr << program << ": " << error << '\n';
    bool allStaged = open;
    // A failed text does not stop the loop, so the others are still staged and published.
    for (size_t t = 0; open && t < texts.size(); ++t) {
        if (!files.Write(texts[t].first, texts[t].second, error)) {
            std::cerr << program << ": " << error << '\n';
            allStaged = false;
        }
    }
    // The script draws from the staged texts, so one missing text, or a staging directory that did
    // not open, rules out all charts of this set.
    if (outcome.drawCharts && !allStaged) {
        for (const std::string &chart : charts)
            std::cerr << program << ": " << files.FinalPath(chart) << " not drawn: its results could not be written\n";
    } else if (outcome.drawCharts) {
        // The names are tracked before the script starts, so charts it leaves half written are
        // cleaned up.
        for (const std::string &chart : charts)
            files.Expect(chart);
        std::vector<std::string> arguments = {files.StagingDirectory()};
        arguments.insert(arguments.end(), scriptArguments.begin(), scriptArguments.end());
        const ChartResult result = DrawChart(script, arguments);
        // Complete is asked only after a successful script run, which separates a failed script
        // from one that ended well but left out a file.
        for (const std::string &chart : charts)
            if (!(result.drawn && files.Complete(chart)))
                std::cerr << program << ": " << files.FinalPath(chart) << " not drawn: "
                          << (result.drawn ? "the script did not write it" : result.reason) << '\n';
    }
    // Each staged file is complete, so it is published even when another one failed.
    for (const std::string &failure : files.Commit())
        std::cerr << program << ": " << failure << '\n';
    // Goes by what Commit really renamed: a file that was staged but could not be moved lands in
    // notWritten and makes FinishRun fail.
    std::vector<std::string> written;
    for (const std::string &name : requested) {
        if (files.IsCommitted(name))
            written.push_back(files.FinalPath(name));
        else
            outcome.notWritten.push_back(files.FinalPath(name));
    }
    if (!written.empty())
        std::cout << "Wrote " << JoinList(written) << std::endl;
}

int FinishRun(const char *program, const RunOutcome &outcome) {
    // Buffered output can fail as late as this flush, for instance on a full disk, so the stream
    // is tested only afterwards.
    std::cout.flush();
    const bool stdoutFailed = !std::cout;
    if (outcome.failed.empty() && outcome.notWritten.empty() && !stdoutFailed)
        return kExitOk;
    // The else branch is reached when only files or standard output failed, and tells the reader
    // that the containers are not to blame.
    if (!outcome.failed.empty())
        std::cerr << program << ": failed a check or did not finish: " << JoinList(outcome.failed) << '\n';
    else
        std::cerr << program << ": every container passed every check\n";
    if (!outcome.notWritten.empty())
        std::cerr << program << ": not written: " << JoinList(outcome.notWritten) << '\n';
    if (stdoutFailed)
        std::cerr << program << ": cannot write the tables to standard output\n";
    return kExitFailed;
}

} // namespace bench
